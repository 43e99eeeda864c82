#include "remove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fs_at.h"
#include "package_layout.h"
#include "printable.h"
#include "resources.h"
#include "tree_walk.h"

namespace {

// Empties the tree post-order: a directory goes once everything in it went.
struct Remover : TreeVisitor {
  int rc = 0;
  std::vector<std::string> last;
  std::string failure;  // the first thing that stayed, and why
  RunLock* lock = nullptr;

  // Names are kept raw while the walk goes; only the one reported is
  // escaped.
  void failed(const std::string& path, const std::string& why) {
    if (rc == 0) failure = printable(path) + why;
    rc = -1;
  }
  void failed(const std::string& path, int err) {
    failed(path, " (" + std::to_string(err) + ":" + std::strerror(err) + ")");
  }

  WalkStep visit(const WalkEntry& e) override {
    if (e.depth == 1 && std::find(last.begin(), last.end(), *e.name) != last.end()) return WalkStep::kNext;
    if (e.stat_errno != 0) {
      failed(*e.path, e.stat_errno);
    } else if (S_ISDIR(e.st.st_mode)) {
      if (lock == nullptr || !lock->held_by_another_run(e.dir_fd, e.name->c_str(), e.st)) return WalkStep::kDescend;
      failed(*e.path, " is in use by another run");
    } else if (::unlinkat(e.dir_fd, e.name->c_str(), 0) != 0) {
      failed(*e.path, errno);
    }
    return WalkStep::kNext;
  }

  WalkStep leave(const WalkEntry& e) override {
    if (::unlinkat(e.dir_fd, e.name->c_str(), AT_REMOVEDIR) != 0) failed(*e.path, errno);
    return WalkStep::kNext;
  }

  // A mount point stays, and so does what is mounted on it; so does a
  // directory that cannot be opened (the removal of its parent then fails).
  WalkStep cannot_walk(const WalkEntry& e, int err) override {
    if (err == EXDEV) {
      failed(*e.path, " is a mount point");
    } else {
      failed(*e.path, err);
    }
    return WalkStep::kNext;
  }

  Fd open_dir(const WalkEntry& e) override { return open_dir_as_owner(e.dir_fd, *e.name, e.st); }
};

void remove_tree(int parent_fd, const std::string& name, int dir_fd, const struct stat& st, const std::string& shown,
                 Remover* r) {
  // Listing and emptying the top needs read, write and search permission.
  Fd top = open_dir_as_owner(parent_fd, name, st);
  struct stat now;
  if (top.get() < 0 || ::fstat(top.get(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
    top = Fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (top.get() < 0) {
    r->failed(shown, errno);
    return;
  }
  if (walk_tree(top.get(), shown, false, r, PathStyle::kRaw) != 0)
    r->failed(shown, " could not be walked to its end");
  // Only once everything else went: what stays is still recorded.
  if (!r->last.empty() && r->rc == 0) {
    if (::syncfs(top.get()) != 0) r->failed(shown, errno);
    for (const std::string& entry : r->last) {
      if (r->rc == 0 && ::unlinkat(top.get(), entry.c_str(), 0) != 0 && errno != ENOENT) {
        r->failed(shown + "/" + entry, errno);
      } else if (r->rc == 0 && r->lock != nullptr && entry == kRunLockName) {
        r->lock->forget_removed();
      }
    }
  }
  top.reset();
  // Only while the entry is still the directory that was emptied.
  if (::fstatat(parent_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
      now.st_dev != st.st_dev) {
    r->failed(shown, " was moved or replaced meanwhile");
    return;
  }
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) r->failed(shown, errno);
}

}  // namespace

int remove_package(int parent_fd, const std::string& name, int dir_fd, const std::vector<std::string>& last,
                   const std::string& shown, std::string* failure, RunLock* lock) {
  Remover r;
  r.last = last;
  r.lock = lock;
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) {
    r.failed(shown, errno);
  } else {
    remove_tree(parent_fd, name, dir_fd, st, shown, &r);
  }
  if (failure != nullptr) *failure = r.failure;
  return r.rc;
}
