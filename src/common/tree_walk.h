// tree_walk.h - the one walk over a directory tree that every job shares:
// the ownership check, the manifest, decryption, the removal, and the
// packer's scan and read of its source. It works
// the way fts serves find, rm and du: entries are named relative to their
// open directory and looked at without following links; an explicit stack
// on the heap replaces recursion, each level keeps only its own name and
// the names still to visit, and no more than a few descriptors are open
// whatever the depth (the first two levels below the top stay open where
// the open-file limit is roomy; deeper, a finished directory is left
// through "..", checked to be the directory that was entered). The walk
// stays on the top's mount: another file system, or a bind mount, inside
// the tree is reported and not entered. Depth is a matter of disk space, not of the stack or of the
// open-file limit.
#ifndef PATCH_COMMON_TREE_WALK_H
#define PATCH_COMMON_TREE_WALK_H

#include <sys/stat.h>

#include <string>

#include "resources.h"

// One entry as the walk meets it.
struct WalkEntry {
  int dir_fd = -1;                  // the directory that holds it
  const std::string* name;          // its name in dir_fd
  const std::string* path;          // how messages show it (printable)
  struct stat st {};                // lstat() of it, when stat_errno is 0 and not type_only
  int stat_errno = 0;               // why it could not be looked at
  size_t depth = 0;                 // 1 for an entry of the top
  bool reachable_by_others = true;  // every directory from the top down lets group and others search
  // A regular file as its directory lists it, not looked at (see
  // TreeVisitor::needs_file_stat()): st holds S_IFREG and nothing else.
  bool type_only = false;
};

enum class WalkStep {
  kNext,     // go on with the next entry
  kDescend,  // a directory: walk what is in it, then leave() it
  kStop,     // end the walk here
};

class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // Every entry, directories before what is in them.
  virtual WalkStep visit(const WalkEntry& e) = 0;
  // A directory that visit() descended into, after everything in it.
  // `e.dir_fd` holds the directory (it is no longer open itself).
  virtual WalkStep leave(const WalkEntry&) { return WalkStep::kNext; }
  // A directory that could not be entered, listed or left (`err`), or one
  // on another mount (`err` EXDEV): nothing in it was visited.
  virtual WalkStep cannot_walk(const WalkEntry& e, int err) = 0;
  // Opens the directory `e` for listing. Overridden where a directory that
  // cannot be opened as it is may be opened up first.
  virtual Fd open_dir(const WalkEntry& e);
  // Whether visit() needs the lstat() of a regular file. A visitor that
  // opens each file and looks at the open descriptor anyway says no: then
  // a file that its directory lists as regular is passed on type_only,
  // one system call less per file. Where the file system does not list
  // types, or the walk is sorted, every entry is looked at as before.
  virtual bool needs_file_stat() const { return true; }
};

// How WalkEntry::path spells names: escaped for messages, or as they are.
enum class PathStyle { kPrintable, kRaw };

// In which order the entries of a directory are visited: as the directory
// delivers them (cheapest), or sorted bytewise, for a tool whose messages
// and output must come out the same on every run, whatever order the file
// system keeps.
enum class WalkOrder { kAsListed, kSorted };

// Walks the tree below the open directory `top_fd` (shown as `top_path`,
// written in `style` already) depth first, each directory's entries in
// `order`. `top_reachable` says whether other users can reach
// the entries of the top. 0 when the walk went to its end; -1 when the top could not be
// listed (reported through cannot_walk() with depth 0), a visitor stopped
// it, or it could not find its way back up.
int walk_tree(int top_fd, const std::string& top_path, bool top_reachable, TreeVisitor* v,
              PathStyle style = PathStyle::kPrintable, WalkOrder order = WalkOrder::kAsListed);

// Which mount `name` in `dir_fd` is on ("" for `dir_fd` itself): statx()
// where the kernel has it, else a file handle's mount id. -1 when neither
// tells; then only the device number tells mounts apart.
long long mount_id(int dir_fd, const char* name);

#endif
