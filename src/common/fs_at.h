// fs_at.h - file system access relative to open directory descriptors, for
// trees that someone else may shape (a package from an untrusted source).
// Entries are named relative to a directory held open, never by a path that
// is looked up again, so a directory swapped for a link between two calls
// sends nothing elsewhere, and depth is not limited by PATH_MAX. Shared by
// the decryption walk and the runner.
#ifndef PATCH_COMMON_FS_AT_H
#define PATCH_COMMON_FS_AT_H

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "resources.h"

// Where list_names() starts reading its descriptor.
enum class ListFrom {
  kRewound,  // from the start, wherever earlier reads left the offset
  kUnread,   // where it stands: a descriptor just opened, read by no one
};

// The names in the directory `dir_fd` ("." and ".." left out), in the order
// the directory delivers them. `dir_fd` is read from its start (see
// ListFrom), and its offset is left wherever the listing ended; a path-only
// descriptor is listed through a descriptor of its own. 0, or -1 with errno
// when the directory cannot be read (names listed up to a read error are
// kept). `types`, when given, gets the type of each name as the directory
// reports it (DT_REG, DT_DIR, ...; DT_UNKNOWN where the file system does not
// say).
int list_names(int dir_fd, std::vector<std::string>* names, std::vector<unsigned char>* types = nullptr,
               ListFrom from = ListFrom::kRewound);

// The target of the symbolic link `name` in `dir_fd`, of any length.
int read_link_at(int dir_fd, const std::string& name, std::string* target);

// Where a path leads when it is resolved inside a tree and nowhere else.
enum class Beneath {
  kFound,    // inside the tree
  kOutside,  // a link or ".." leads above the tree's top
  kMissing,  // a component is missing or no directory (errno says why)
  kRefused,  // the check said no to something on the way
};

struct Resolved {
  Fd dir{-1};                    // the directory that holds the final entry
  std::string name;              // the entry in `dir`, not a link; "." for `dir` itself
  std::vector<std::string> rel;  // `dir` below the top, one name per component (when the start was the top)
};

// Looks at each directory the resolver enters and each link it follows
// (`st` from lstat(), `where` its absolute path): 0 to go on, -1 to refuse.
using PathCheck = std::function<int(const struct stat& st, const std::string& where)>;

// Resolves `path` one component at a time. A relative path starts at the
// directory `start_fd`, `start_depth` levels below the top `top_fd`. Links
// are followed, but ".." and link targets never climb above the top (at the
// root directory, as the kernel does, ".." stays where it is). An absolute
// target counts as inside when it names a place under `top_real`, the top's
// absolute path without links. Every directory on the way is opened with
// O_NOFOLLOW and checked to be the one looked at, so what is found is what
// was checked; ".." is taken from the directory at hand, so a link costs
// what its own components cost, whatever the depth. The tree must be one
// that no one else can change meanwhile.
Beneath resolve_beneath(int top_fd, const std::string& top_real, int start_fd, size_t start_depth,
                        const std::string& path, Resolved* out, const PathCheck* check = nullptr);

// Climbs from the directory open as `dir_fd` through ".." to the root
// directory, calling `step` with each directory on the way, `dir_fd`'s own
// first and the root last, as a bare handle (O_PATH) and its fstat(); stops
// as soon as `step` returns false. The root as a bare handle when the climb
// reached it, else -1.
Fd climb_to_root(int dir_fd, const std::function<bool(int fd, const struct stat& st)>& step);

// The root directory, as a bare handle (O_PATH). Found by climbing from the
// working directory rather than opened by its name: an emulator that serves
// a target's files from a directory of its own answers "/" with that
// directory. -1 when neither way finds it.
Fd open_root_dir();

// The directory `name` in `dir_fd` (whose lstat() is `st`) opened for
// listing. One of ours that lacks read or search permission is given it
// first (an unprivileged owner may do that; root needs no permission bits).
Fd open_dir_as_owner(int dir_fd, const std::string& name, const struct stat& st);

// The absolute path of `path` with every link and ".." resolved; "" when it
// cannot be resolved.
std::string real_path(const std::string& path);

// `top_real` followed by each component of `rel`.
std::string join_path(const std::string& top_real, const std::vector<std::string>& rel);

#endif
