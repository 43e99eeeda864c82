#include "tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "fs_at.h"
#include "printable.h"

namespace {

// A directory being walked. Only the current level holds a descriptor (and
// the top, which the caller owns); the others are known by name and by
// (device, inode), so that the way back up can be checked.
struct Level {
  std::string name;                  // in the parent; "." for the top
  std::vector<std::string> names;    // what is in it, taken one by one
  std::vector<unsigned char> types;  // their types as listed, when asked for
  size_t next = 0;
  dev_t dev = 0;  // as visit() saw it
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  Fd owned{-1};
  int fd = -1;
  size_t parent_path_len = 0;
  bool reachable = true;
};

// The directory of `levels`' last entry opened again from the top, name by
// name, each checked to be the directory that was walked. For a way back up
// that ".." cannot give (a directory without search permission).
Fd reopen_from_top(const std::vector<Level>& levels) {
  Fd cur(::openat(levels.front().fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (size_t i = 1; i < levels.size() && cur.get() >= 0; ++i) {
    cur = Fd(::openat(cur.get(), levels[i].name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (cur.get() >= 0 &&
        (::fstat(cur.get(), &st) != 0 || st.st_dev != levels[i].dev || st.st_ino != levels[i].ino)) {
      errno = ESTALE;
      return Fd(-1);
    }
  }
  return cur;
}

// The parent of the directory `child_fd` through "..", if it is still the
// directory `want` that was entered.
Fd open_parent(int child_fd, const Level& want) {
  Fd up(::openat(child_fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (up.get() < 0 || ::fstat(up.get(), &st) != 0) return Fd(-1);
  if (st.st_dev != want.dev || st.st_ino != want.ino) {
    errno = ESTALE;
    return Fd(-1);
  }
  return up;
}

const std::string kTopName = ".";

// How many directories below the top stay open while the walk is deeper
// in: coming back up to one of them takes no look through "..". Only where
// the open-file limit leaves room for them (a device may set it low).
constexpr size_t kKeptLevels = 2;
constexpr rlim_t kRoomyLimit = 64;

size_t levels_kept_open() {
  struct rlimit rl;
  return ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur >= kRoomyLimit ? kKeptLevels : 0;
}

// list_names(), in the walk's order; the listed types where that order is
// the directory's own.
int list_level(int dir_fd, ListFrom from, WalkOrder order, Level* l) {
  int rc = list_names(dir_fd, &l->names, order == WalkOrder::kAsListed ? &l->types : nullptr, from);
  if (order == WalkOrder::kSorted) std::sort(l->names.begin(), l->names.end());
  return rc;
}

// The mount id of a file handle of `name` in `dir_fd`: where statx() does
// not tell it (kernels before 5.8, some emulators). -1 when this fails too.
long long handle_mount_id(int dir_fd, const char* name) {
  union {
    struct file_handle fh;
    char room[sizeof(struct file_handle) + MAX_HANDLE_SZ];
  } handle;
  handle.fh.handle_bytes = MAX_HANDLE_SZ;
  int id = 0;
  if (::name_to_handle_at(dir_fd, name, &handle.fh, &id, 0) == 0) return id;
  return -1;
}

#ifdef STATX_MNT_ID
// The mount id in a statx() answer, -1 when it is not in it. Some emulators
// say they filled it in and leave it 0, which no real mount has.
long long told_mount(const struct statx& x) {
  return (x.stx_mask & STATX_MNT_ID) != 0 && x.stx_mnt_id != 0 ? static_cast<long long>(x.stx_mnt_id) : -1;
}

// What lstat() would say, from a statx() answer that holds every field of
// STATX_BASIC_STATS.
void stat_from_statx(const struct statx& x, struct stat* st) {
  *st = {};
  st->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  st->st_ino = static_cast<ino_t>(x.stx_ino);
  st->st_mode = x.stx_mode;
  st->st_nlink = static_cast<nlink_t>(x.stx_nlink);
  st->st_uid = x.stx_uid;
  st->st_gid = x.stx_gid;
  st->st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
  st->st_size = static_cast<off_t>(x.stx_size);
  st->st_blksize = static_cast<blksize_t>(x.stx_blksize);
  st->st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
  st->st_atim.tv_sec = static_cast<time_t>(x.stx_atime.tv_sec);
  st->st_atim.tv_nsec = static_cast<long>(x.stx_atime.tv_nsec);
  st->st_mtim.tv_sec = static_cast<time_t>(x.stx_mtime.tv_sec);
  st->st_mtim.tv_nsec = static_cast<long>(x.stx_mtime.tv_nsec);
  st->st_ctim.tv_sec = static_cast<time_t>(x.stx_ctime.tv_sec);
  st->st_ctim.tv_nsec = static_cast<long>(x.stx_ctime.tv_nsec);
}
#endif

// lstat() of `name` in `dir_fd`. `with_mount` (a directory the walk may
// enter, where mount ids tell mounts apart): also the mount it is on, which
// the walk checks before it enters; statx() tells both in one call.
// `*mount` is -1 where it was not asked for or not told.
int look_at(int dir_fd, const std::string& name, bool with_mount, struct stat* st, long long* mount) {
  *mount = -1;
#ifdef STATX_MNT_ID
  // Every field that lstat() fills in is asked for: an answer holds only
  // what was asked. One without them all is looked at again with lstat().
  constexpr unsigned kAsked = STATX_BASIC_STATS | STATX_MNT_ID;
  struct statx x;
  if (with_mount && ::statx(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kAsked, &x) == 0 &&
      (x.stx_mask & STATX_BASIC_STATS) == STATX_BASIC_STATS) {
    stat_from_statx(x, st);
    *mount = told_mount(x);
    // statx() was asked already: only the file handle is left to ask.
    if (*mount < 0) *mount = handle_mount_id(dir_fd, name.c_str());
    return 0;
  }
#else
  (void)with_mount;
#endif
  return ::fstatat(dir_fd, name.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

void remember(const struct stat& st, Level* l) {
  l->dev = st.st_dev;
  l->ino = st.st_ino;
  l->mode = st.st_mode;
  l->uid = st.st_uid;
}

struct stat recall(const Level& l) {
  struct stat st {};
  st.st_dev = l.dev;
  st.st_ino = l.ino;
  st.st_mode = l.mode;
  st.st_uid = l.uid;
  return st;
}

}  // namespace

Fd TreeVisitor::open_dir(const WalkEntry& e) {
  return Fd(::openat(e.dir_fd, e.name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

long long mount_id(int dir_fd, const char* name) {
#ifdef STATX_MNT_ID
  struct statx stx;
  if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID, &stx) == 0) {
    const long long id = told_mount(stx);
    if (id >= 0) return id;
  }
#endif
  return handle_mount_id(dir_fd, name);
}

int walk_tree(int top_fd, const std::string& top_path, bool top_reachable, TreeVisitor* v, PathStyle style,
              WalkOrder order) {
  std::vector<Level> levels;
  levels.emplace_back();
  Level& top = levels.back();
  top.name = kTopName;
  top.fd = top_fd;
  top.reachable = top_reachable;
  std::string path = top_path;
  struct stat top_st {};
  const bool by_type = !v->needs_file_stat();
  if (::fstat(top_fd, &top_st) != 0 ||
      (list_level(top_fd, ListFrom::kRewound, order, &top) != 0 && top.names.empty())) {
    int err = errno;
    WalkEntry e;
    e.dir_fd = top_fd;
    e.name = &kTopName;
    e.path = &path;
    e.st = top_st;
    v->cannot_walk(e, err);
    return -1;
  }
  remember(top_st, &top);
  // A bind mount of a directory of the same file system has the same device
  // number: the mount id tells it apart.
  const dev_t top_dev = top_st.st_dev;
  const long long top_mount = mount_id(top_fd, ".");
  const size_t kept = levels_kept_open();

  while (!levels.empty()) {
    Level& cur = levels.back();
    if (cur.next < cur.names.size()) {
      const unsigned char type = cur.next < cur.types.size() ? cur.types[cur.next]
                                                             : static_cast<unsigned char>(DT_UNKNOWN);
      // Taken out of the list, so that memory shrinks as the walk goes on.
      std::string name = std::move(cur.names[cur.next++]);
      const size_t base_len = path.size();
      path += '/';
      path += style == PathStyle::kPrintable ? printable(name) : name;
      WalkEntry e;
      e.dir_fd = cur.fd;
      e.name = &name;
      e.path = &path;
      e.depth = levels.size();
      e.reachable_by_others = cur.reachable;
      long long mount = -1;
      if (type == DT_REG && by_type) {
        e.st.st_mode = S_IFREG;
        e.type_only = true;
      } else if (look_at(cur.fd, name, type == DT_DIR && top_mount >= 0, &e.st, &mount) != 0) {
        e.stat_errno = errno;
      }
      WalkStep step = v->visit(e);
      if (step == WalkStep::kDescend && e.stat_errno == 0 && S_ISDIR(e.st.st_mode)) {
        if (e.st.st_dev == top_dev && top_mount >= 0 && mount < 0) mount = mount_id(cur.fd, name.c_str());
        if (e.st.st_dev != top_dev || (top_mount >= 0 && mount >= 0 && mount != top_mount)) {
          step = v->cannot_walk(e, EXDEV);
        } else {
          Level sub;
          sub.owned = v->open_dir(e);
          int err = sub.owned.get() < 0 ? errno : 0;
          struct stat now;
          if (err == 0 && ::fstat(sub.owned.get(), &now) != 0) err = errno;
          // Only the directory that was looked at: not one swapped in since.
          if (err == 0 && (now.st_dev != e.st.st_dev || now.st_ino != e.st.st_ino)) err = ESTALE;
          if (err == 0 && list_level(sub.owned.get(), ListFrom::kUnread, order, &sub) != 0 && sub.names.empty())
            err = errno;
          if (err != 0) {
            step = v->cannot_walk(e, err);
          } else {
            sub.name = std::move(name);
            remember(e.st, &sub);
            sub.fd = sub.owned.get();
            sub.parent_path_len = base_len;
            sub.reachable = cur.reachable && (e.st.st_mode & (S_IXGRP | S_IXOTH)) != 0;
            // The parent is found again through ".." when this one is done,
            // unless it is one of the few kept open.
            if (levels.size() > 1 + kept) {
              cur.owned.reset();
              cur.fd = -1;
            }
            if (cur.next == cur.names.size()) {
              std::vector<std::string>().swap(cur.names);
              std::vector<unsigned char>().swap(cur.types);
              cur.next = 0;
            }
            levels.push_back(std::move(sub));
            continue;
          }
        }
      }
      path.resize(base_len);
      if (step == WalkStep::kStop) return -1;
      continue;
    }
    if (levels.size() == 1) break;

    // This directory is done: back to its parent, then leave() it.
    Level done = std::move(levels.back());
    levels.pop_back();
    Level& parent = levels.back();
    if (parent.fd < 0) {
      Fd up = open_parent(done.fd, parent);
      if (up.get() < 0) up = reopen_from_top(levels);
      if (up.get() < 0) {
        int err = errno;
        WalkEntry e;
        e.dir_fd = done.fd;
        e.name = &kTopName;
        e.path = &path;
        e.st = recall(done);
        e.depth = levels.size();
        v->cannot_walk(e, err);
        return -1;
      }
      parent.fd = up.get();
      parent.owned = std::move(up);
    }
    done.owned.reset();
    WalkEntry e;
    e.dir_fd = parent.fd;
    e.name = &done.name;
    e.path = &path;
    e.st = recall(done);
    e.depth = levels.size();
    e.reachable_by_others = parent.reachable;
    WalkStep step = v->leave(e);
    path.resize(done.parent_path_len);
    if (step == WalkStep::kStop) return -1;
  }
  return 0;
}
