// manifest.h - the package manifest: one line for every entry under
// patch_data (files with the SHA-256 of their encrypted bytes, size and
// mode; directories with their mode; links with their target), written by
// the packer and signed by the maker, checked by the runner before anything
// is decrypted. Format (docs/reference.md, "The manifest"):
//
//   patch-manifest 2
//   name NAME
//   version VERSION
//   device CLASS        (may be left out: any device)
//   key KEY_ID
//   dir PATH MODE
//   file PATH MODE SIZE SHA256
//   link PATH TARGET
//
// PATH is relative to patch_data; PATH and TARGET escape every byte below
// 0x21 or above 0x7e and the backslash as \xHH, so any name round-trips and
// fields split at single blanks. MODE is four octal digits. Lines after the
// naming lines are sorted by PATH, byte by byte, each PATH once. The first
// format, "patch-manifest 1", has no naming lines (package_info.h says
// what they hold); it is still read, and a device that demands signatures
// refuses it.
#ifndef PATCH_VERIFY_MANIFEST_H
#define PATCH_VERIFY_MANIFEST_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "package_info.h"

// The largest manifest a device reads; it refuses a larger one ("manifest:
// too large") before looking at anything else, so that a package cannot
// make it hold a file of any size in memory. The packer refuses to sign a
// manifest above it: such a package would be refused on every device.
constexpr size_t kMaxManifestSize = size_t{64} << 20;

struct ManifestEntry {
  enum Kind { kDir, kFile, kLink };
  Kind kind = kFile;
  std::string path;    // raw bytes, relative to patch_data
  unsigned mode = 0;   // permission bits with set-user-ID, set-group-ID, sticky
  int64_t size = 0;    // files
  std::string sha256;  // files: 64 lower-case hex digits
  std::string target;  // links, raw bytes
};

// Lists the tree under the open directory `top_fd` by descriptors, never
// following a link, hashing every regular file, sorted. 0; or -1 with
// *problem ("PATH: why") for the entry first in the walk that cannot be
// read or is neither a file, a directory nor a link.
// Files of 64 KiB or more are hashed on up to `threads` threads at once
// (0: usable_threads()); the result does not depend on how many.
int scan_tree(int top_fd, std::vector<ManifestEntry>* entries, std::string* problem, int threads = 0);

// The manifest text of sorted `entries`, in the second format naming the
// package `info` (whose fields are valid), or in the first.
std::string format_manifest(const PackageInfo& info, const std::vector<ManifestEntry>& entries);
std::string format_manifest(const std::vector<ManifestEntry>& entries);

// Reads manifest text of either format strictly. 0, with what it names in
// *info when given (an empty name for the first format); or -1 with
// *problem naming the line.
int parse_manifest(const std::string& text, std::vector<ManifestEntry>* entries, std::string* problem,
                   PackageInfo* info = nullptr);

// Every difference between what the manifest lists (sorted, as parsed) and
// the tree under the open directory `top_fd`, sorted by path, as "PATH:
// problem" with PATH relative to patch_data; an entry that cannot be read
// ends the check with its problem. Empty when they match exactly.
// Names, kinds, sizes, modes and link targets are compared first, without
// reading a file: when any differ, those differences are all that is
// reported. Only a tree that matches in all of them has its files hashed,
// and a file that has changed size since is not read. Files are hashed as
// scan_tree() hashes them, on up to `threads` threads.
std::vector<std::string> check_tree(int top_fd, const std::vector<ManifestEntry>& listed, int threads = 0);

// `raw` escaped as in the manifest, and back (-1 for a malformed text).
std::string escape_field(const std::string& raw);
int unescape_field(const std::string& text, std::string* raw);

#endif
