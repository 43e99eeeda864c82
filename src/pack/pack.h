// pack.h - makes a package: checks SOURCE_DIR (scan.h) and PACKAGE_DIR,
// writes the package into a private directory beside PACKAGE_DIR, and
// renames it into place at the end. PACKAGE_DIR therefore either does not
// change or holds the whole package, also when the pack fails, is
// interrupted, or the machine stops (the data is synced before the rename).
#ifndef PATCH_PACK_PACK_H
#define PATCH_PACK_PACK_H

#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "key_file.h"
#include "package_info.h"

struct PackSummary {
  uint64_t files = 0, bytes = 0, dirs = 0, links = 0;
};

// 0 when PACKAGE_DIR holds the package; -1 after printing why not on
// stderr, with nothing left behind: not at `package`, not beside it. With a
// `sign_key` (one check_key_kind() accepts), the package also holds
// `manifest`, naming the package as `info` says and listing patch_data as
// written, and `manifest.sig`, its signature; both are written before the
// package is put in place.
int pack_tree(const std::string& source, const std::string& package, const KeyPair& key, EVP_PKEY* sign_key,
              const PackageInfo* info, PackSummary* summary);

// Makes SIGINT, SIGTERM and SIGHUP stop a running pack, which then removes
// what it wrote and returns -1. The caller ends with the same signal
// (caught_signal()) so that its own caller sees how it ended.
void catch_stop_signals();
// The stop signal received so far, 0 if none.
int caught_signal();

#endif
