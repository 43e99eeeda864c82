#include "remove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "fs_at.h"
#include "resources.h"
#include "tree_walk.h"

namespace {

// Empties the tree post-order: a directory goes once everything in it went.
struct Remover : TreeVisitor {
  int rc = 0;
  std::string last;

  WalkStep visit(const WalkEntry& e) override {
    if (e.depth == 1 && !last.empty() && *e.name == last) return WalkStep::kNext;
    if (e.stat_errno != 0) {
      rc = -1;
    } else if (S_ISDIR(e.st.st_mode)) {
      return WalkStep::kDescend;
    } else if (::unlinkat(e.dir_fd, e.name->c_str(), 0) != 0) {
      rc = -1;
    }
    return WalkStep::kNext;
  }

  WalkStep leave(const WalkEntry& e) override {
    if (::unlinkat(e.dir_fd, e.name->c_str(), AT_REMOVEDIR) != 0) rc = -1;
    return WalkStep::kNext;
  }

  // A mount point stays, and so does what is mounted on it; so does a
  // directory that cannot be opened (the removal of its parent then fails).
  WalkStep cannot_walk(const WalkEntry&, int) override {
    rc = -1;
    return WalkStep::kNext;
  }

  Fd open_dir(const WalkEntry& e) override { return open_dir_as_owner(e.dir_fd, *e.name, e.st); }
};

}  // namespace

int remove_package(int parent_fd, const std::string& name, int dir_fd, const std::string& last) {
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) return -1;
  Remover r;
  r.last = last;
  // Listing and emptying the top needs read, write and search permission.
  Fd top = open_dir_as_owner(parent_fd, name, st);
  struct stat now;
  if (top.get() < 0 || ::fstat(top.get(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
    top = Fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (top.get() < 0 || walk_tree(top.get(), "", false, &r, PathStyle::kRaw) != 0) r.rc = -1;
  // Only once everything else went: what stays is still recorded.
  if (!last.empty() && top.get() >= 0 && r.rc == 0) {
    if (::syncfs(top.get()) != 0 || (::unlinkat(top.get(), last.c_str(), 0) != 0 && errno != ENOENT)) r.rc = -1;
  }
  top.reset();
  // Only while the entry is still the directory that was emptied.
  if (::fstatat(parent_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
      now.st_dev != st.st_dev) {
    return -1;
  }
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) r.rc = -1;
  return r.rc;
}
