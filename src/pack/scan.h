// scan.h - reads the source tree of a pack and decides whether the device
// tool could apply it, before anything is written: a regular, executable
// `patch` at the top; only directories, regular files and symbolic links
// (the device tool skips everything else); links that stay inside the tree
// (it follows them); files whose ciphertext stays below 2 GiB; modes the
// device's ownership rule refuses wherever the package lies (a directory or
// the script that group or others may write, mode_rule.h), with a warning
// for a file they may write, which the device takes only from a directory
// no other user can reach.
//
// The source may belong to someone else, who can change it while root packs
// it. So the tree is read by descriptors (the shared walk in tree_walk.h),
// never through a link, and the scan keeps what it found (kind, device,
// inode): the build reads only entries that are still the ones scanned.
// Run as root over another user's tree, the scan also refuses every file
// with more than one name and everything that user could not read
// (owner.h).
#ifndef PATCH_PACK_SCAN_H
#define PATCH_PACK_SCAN_H

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "resources.h"

struct SourceEntry {
  enum Kind { kDir, kFile, kLink };
  std::string rel;  // raw path below the source; "" for the source itself
  Kind kind;
  struct stat st;           // as the scan found it, without following a link
  std::string link_target;  // kLink only
};

struct SourceTree {
  Fd top{-1};  // the source directory, held from the scan to the end of the build
  // Sorted by rel, bytewise: parents before their children.
  std::vector<SourceEntry> entries;
  uint64_t files = 0;
  uint64_t bytes = 0;  // plaintext, regular files only
};

// What keeps the device's shell from running a patch script with this
// stat: "" for a regular file its owner may execute.
std::string script_problem(const struct stat& st);

// Opens `source` and reads the tree below it without following links. 0
// when it can be packed; -1 after printing every reason it cannot on stderr,
// one line each ("patch-pack: PATH: reason").
int scan_source(const std::string& source, SourceTree* out);

// The entry the scan found at `rel`; null when it found none.
const SourceEntry* find_entry(const SourceTree& tree, const std::string& rel);

// Whether `now` is still the entry the scan found as `scanned`: same kind,
// device and inode.
bool same_entry(const struct stat& now, const struct stat& scanned);

// Why an entry that is no longer the one scanned (a link, another file or
// directory in its place) is not packed.
extern const char kReplacedWhy[];

// Why the walk could not go into a directory (tree_walk.h's cannot_walk()
// with `err`): another mount, a swap, or the system's error.
std::string cannot_walk_why(int err);

#endif
