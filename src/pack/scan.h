// scan.h - reads the source tree of a pack and decides whether the device
// tool could apply it, before anything is written: a regular, executable
// `patch` at the top; only directories, regular files and symbolic links
// (the device tool skips everything else); links that stay inside the tree
// (it follows them); files whose ciphertext stays below 2 GiB.
#ifndef PATCH_PACK_SCAN_H
#define PATCH_PACK_SCAN_H

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

struct SourceEntry {
  enum Kind { kDir, kFile, kLink };
  std::string rel;  // path below the source; "" for the source itself
  Kind kind;
  struct stat st;           // lstat (stat for the source itself)
  std::string link_target;  // kLink only
};

struct SourceTree {
  // Parents before their children, names sorted within a directory.
  std::vector<SourceEntry> entries;
  uint64_t files = 0;
  uint64_t bytes = 0;  // plaintext, regular files only
};

// What keeps the device's shell from running a patch script with this
// stat: "" for a regular file its owner may execute.
std::string script_problem(const struct stat& st);

// Reads `source` without following links below it. 0 when it can be
// packed; -1 after printing every reason it cannot on stderr, one line each
// ("patch-pack: PATH: reason").
int scan_source(const std::string& source, SourceTree* out);

#endif
