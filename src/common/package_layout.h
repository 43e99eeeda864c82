// package_layout.h - names in a package directory that both tools know.
// All of them live beside patch_data, never in it: the walk, the manifest
// and the packer do not see them, and patch-pack never ships them.
#ifndef PATCH_COMMON_PACKAGE_LAYOUT_H
#define PATCH_COMMON_PACKAGE_LAYOUT_H

// The record a run keeps while the package holds part of its plaintext:
// made, on disk, before the first byte of the package is written. A package
// that has it was interrupted. An empty file: its name is the record, so it
// needs no data block and a full file system can still hold it.
constexpr char kRunRecordName[] = ".patch-run-in-progress";

// The run record once the script exited 0 and everything was on disk, renamed
// in one step: the package is applied, its files are plaintext, and no run
// may decrypt them again.
constexpr char kAppliedName[] = ".patch-applied";

// The lock of the runs on this package (mode 0600: only root and the run's
// user may open it, and only they may write the directory it is in).
constexpr char kRunLockName[] = ".patch-run-lock";

#endif
