// package_layout.h - names in a package directory that both tools know.
#ifndef PATCH_COMMON_PACKAGE_LAYOUT_H
#define PATCH_COMMON_PACKAGE_LAYOUT_H

// The record a run keeps beside patch_data while the package holds part of
// its plaintext: written, on disk, before the first byte of the package is,
// removed once the run is done. A package that has it was interrupted.
constexpr char kRunRecordName[] = ".patch-run-in-progress";

#endif
