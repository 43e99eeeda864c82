// out_of_memory.h - what a run does when memory runs out. A failed
// allocation anywhere (operator new, the C library, the crypto library) ends
// the run as after a failed script: one line, "Insufficient memory", then the
// package is removed and the marker touched. That clean-up needs memory of
// its own, and so does throwing std::bad_alloc (the C++ runtime takes the
// exception from the heap, and its emergency pool is itself taken from the
// heap at start-up, so it may be missing too). So the program image holds a
// reserve of address space, never touched, that is given back the moment
// memory first runs out. A process that starts at all has the reserve: it is
// mapped by exec with the rest of the program.
#ifndef PATCH_COMMON_OUT_OF_MEMORY_H
#define PATCH_COMMON_OUT_OF_MEMORY_H

// Makes a failed operator new give back the reserve before std::bad_alloc
// is thrown, so that the throw and the clean-up after it have room.
void install_out_of_memory_handler();

// Memory ran out: prints "Insufficient memory" on standard output (the
// first time only) and gives back the reserve.
void out_of_memory();

// Whether out_of_memory() was called: the run must end as after a failed
// script.
bool memory_ran_out();

// Forgets that memory ran out (the reserve stays given back): for a
// process that does more than one job, a test program.
void forget_out_of_memory();

// out_of_memory(), then std::bad_alloc: for a failed allocation inside the
// C or crypto library on a path whose callers catch std::bad_alloc.
[[noreturn]] void throw_out_of_memory();

// Empties the crypto library's error queue; whether one of its errors says
// that an allocation failed.
bool crypto_errors_say_out_of_memory();

#endif
