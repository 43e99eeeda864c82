// amounts.h - how the tools put counts into their messages: "3 files",
// "1.5 MiB".
#ifndef PATCH_COMMON_AMOUNTS_H
#define PATCH_COMMON_AMOUNTS_H

#include <cstdint>
#include <string>

// "1 file", "3 files": `n` and the noun, plural unless n is 1 (`plural`,
// or the noun with an "s").
std::string counted(uint64_t n, const char* noun, const char* plural = nullptr);

// A byte count for people: "512 B", "3.0 KiB", "1.5 MiB", "2.0 GiB".
std::string human_bytes(uint64_t n);

#endif
