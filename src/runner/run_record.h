// run_record.h - what a package directory says, on disk, about the runs on
// it. Decryption in place cannot be atomic, and plaintext decrypted again is
// garbage, so a run records that it is under way before it writes the first
// byte, and turns that record into the applied mark in one step once the
// script has exited 0 and everything is on disk. A run that finds the record
// knows that an earlier run stopped part-way; one that finds the mark knows
// that the package was applied, and leaves it alone. Both are empty files:
// their names are the records, so they need no data block and a full file
// system still takes them (a read-only one, or one without free inodes,
// does not).
#ifndef PATCH_RUNNER_RUN_RECORD_H
#define PATCH_RUNNER_RUN_RECORD_H

enum class RunState {
  kFresh,        // neither record: a package as it was shipped
  kInterrupted,  // an earlier run stopped part-way
  kApplied,      // an earlier run applied it
};

// What the package directory open as `pkg_fd` holds. Any entry of either
// name counts: no package is shipped with one.
RunState run_state(int pkg_fd);

// Makes the record, file and directory synced. 0, or -1 with errno.
int create_run_record(int pkg_fd);

// Once everything written is on disk, renames the record to the applied
// mark and syncs the directory. A package directory that is gone (the
// script removed it) needs no mark. 0, or -1 with errno.
int mark_applied(int pkg_fd);

#endif
