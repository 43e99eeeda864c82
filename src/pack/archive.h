// archive.h - writes a package as the one tar archive that patch-install
// stages on the device: patch_data, and manifest and manifest.sig when the
// package has them, every entry owned by uid and gid 0, nothing else of the
// package directory (no `.` entry, no run records). GNU tar writes it,
// names sorted, so that the same package makes the same archive.
#ifndef PATCH_PACK_ARCHIVE_H
#define PATCH_PACK_ARCHIVE_H

#include <string>

// 0 when `archive` holds the archive of the package `package`; -1 after a
// line on stderr saying why not, with nothing left at `archive` or beside
// it. `archive` must not exist: it is written beside, synced and renamed
// into place, so that it appears only when complete.
int write_archive(const std::string& package, const std::string& archive);

#endif
