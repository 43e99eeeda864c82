// fs_at.h - file system access relative to open directory descriptors, for
// trees that someone else may shape (a package from an untrusted source).
// Entries are named relative to a directory held open, never by a path that
// is looked up again, so a directory swapped for a link between two calls
// sends nothing elsewhere, and depth is not limited by PATH_MAX. Shared by
// the decryption walk and the runner.
#ifndef PATCH_COMMON_FS_AT_H
#define PATCH_COMMON_FS_AT_H

#include <string>
#include <vector>

#include "resources.h"

// The names in the directory `dir_fd` ("." and ".." left out), in the order
// the directory delivers them. The listing has a descriptor of its own, so
// `dir_fd` may be used meanwhile. 0, or -1 with errno when the directory
// cannot be read (names listed up to a read error are kept).
int list_names(int dir_fd, std::vector<std::string>* names);

// The target of the symbolic link `name` in `dir_fd`, of any length.
int read_link_at(int dir_fd, const std::string& name, std::string* target);

// Where a path leads when it is resolved inside a tree and nowhere else.
enum class Beneath {
  kFound,    // inside the tree
  kOutside,  // a link or ".." leads above the tree's top
  kMissing,  // a component is missing or no directory (errno says why)
};

struct Resolved {
  Fd dir{-1};                    // the directory that holds the final entry
  std::string name;              // the entry in `dir`, not a link; "." for `dir` itself
  std::vector<std::string> rel;  // `dir` below the top, one name per component
};

// Resolves `path` one component at a time, starting at `base` (a directory
// below the top, as component names) for a relative path. Links are
// followed, but ".." and link targets never climb above the top. An absolute
// target counts as inside when it names a place under `top_real`, the top's
// absolute path without links. Every directory on the way is opened with
// O_NOFOLLOW, so what is found is what was checked.
Beneath resolve_beneath(int top_fd, const std::string& top_real, const std::vector<std::string>& base,
                        const std::string& path, Resolved* out);

// The absolute path of `path` with every link and ".." resolved; "" when it
// cannot be resolved.
std::string real_path(const std::string& path);

// `top_real` followed by each component of `rel`.
std::string join_path(const std::string& top_real, const std::vector<std::string>& rel);

#endif
