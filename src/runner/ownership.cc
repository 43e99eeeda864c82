#include "ownership.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "fs_at.h"
#include "out_of_memory.h"
#include "printable.h"
#include "resources.h"
#include "tree_walk.h"

std::string distrust(const struct stat& st, bool on_the_way, bool reachable, uid_t me) {
  if (st.st_uid != 0 && st.st_uid != me) {
    return "is owned by another user (uid " + std::to_string(st.st_uid) + ")";
  }
  const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!writable || S_ISLNK(st.st_mode)) return "";
  bool ok = false;
  if (S_ISDIR(st.st_mode)) {
    ok = on_the_way && (st.st_mode & S_ISVTX) != 0;
  } else {
    // A second name elsewhere may be one that others can reach.
    ok = !reachable && st.st_nlink == 1;
  }
  return ok ? "" : "is writable by other users (mode " + mode_text(st.st_mode) + ")";
}

namespace {

// One line of /proc/self/mountinfo.
struct Mount {
  unsigned long id = 0;
  dev_t dev = 0;
  std::string root;   // the directory of the file system mounted there
  std::string point;  // where, in our view
};

// The kernel writes space, tab, newline and backslash in a path as \ooo.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto octal = [&](size_t j, char hi) { return j < s.size() && s[j] >= '0' && s[j] <= hi; };
    if (s[i] == '\\' && octal(i + 1, '3') && octal(i + 2, '7') && octal(i + 3, '7')) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every mount in our view; false when the table cannot be read.
bool read_mounts(std::vector<Mount>* mounts) {
  File f(std::fopen("/proc/self/mountinfo", "re"));
  if (!f) return false;
  char* line = nullptr;
  size_t cap = 0;
  bool ok = true;
  while (::getline(&line, &cap, f.get()) > 0) {
    std::istringstream in(line);
    Mount m;
    unsigned long parent = 0;
    std::string dev, root, point;
    unsigned major = 0, minor = 0;
    if (!(in >> m.id >> parent >> dev >> root >> point) || std::sscanf(dev.c_str(), "%u:%u", &major, &minor) != 2) {
      ok = false;
      break;
    }
    m.dev = makedev(major, minor);
    m.root = unescape(root);
    m.point = unescape(point);
    mounts->push_back(std::move(m));
  }
  std::free(line);
  return ok && !mounts->empty();
}

// The number of components of an absolute path ("/" has none).
size_t depth_of(const std::string& path) {
  size_t n = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/' && (i == 0 || path[i - 1] == '/')) ++n;
  }
  return n;
}

// Whether `path` is `top` or lies below it.
bool at_or_below(const std::string& path, const std::string& top) {
  if (top == "/") return true;
  return path.compare(0, top.size(), top) == 0 && (path.size() == top.size() || path[top.size()] == '/');
}

// Where the directory `fd` is in our view; "" when that is not known.
std::string path_of(int fd) {
  char buf[PATH_MAX + 1];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(proc.c_str(), buf, PATH_MAX);
  if (n <= 0 || buf[0] != '/') return "";
  std::string path(buf, static_cast<size_t>(n));
  if (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0) return "";
  return path;
}

// The mount that `fd` lies on (0: not known).
unsigned long mount_id_of(int fd) {
#ifdef STATX_MNT_ID
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0) {
    return static_cast<unsigned long>(sx.stx_mnt_id);
  }
#else
  (void)fd;
#endif
  return 0;
}

// Whether others can search every directory from / down to the directory
// `fd` (and into it); `*open_levels` (when given): how many levels up from
// `fd` the climb went before it met a directory they may not search.
bool climb_is_open(int fd, size_t* open_levels = nullptr) {
  bool open = true;
  size_t levels = 0;
  climb_to_root(fd, [&](int, const struct stat& st) {
    open = (st.st_mode & (S_IXGRP | S_IXOTH)) != 0;
    if (open) ++levels;
    return open;
  });
  if (open_levels != nullptr) *open_levels = levels;
  return open;
}

// Whether others can reach what the mount `m` shows, at its mount point.
// Assumed when the mount point cannot be looked at.
bool mount_reachable(const Mount& m) {
  Fd at(::open(m.point.c_str(), O_PATH | O_CLOEXEC));
  struct stat st;
  if (at.get() < 0 || ::fstat(at.get(), &st) != 0 || st.st_dev != m.dev) return true;
  const unsigned long id = mount_id_of(at.get());
  if (id != 0 && id != m.id) return true;
  if (S_ISDIR(st.st_mode)) return climb_is_open(at.get());
  // A single file mounted there: others reach it when they reach its
  // directory.
  Fd parent(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  return parent.get() < 0 || climb_is_open(parent.get());
}

// Whether another mount of the file system of the directory `dir_fd` lets
// others reach it, or something below it, where the way through our own
// mount does not: the climb from it found the first directory that others
// may not search `denied_at` levels up (0: the directory itself).
bool reachable_elsewhere(int dir_fd, size_t denied_at) {
  struct stat st;
  std::vector<Mount> mounts;
  if (::fstat(dir_fd, &st) != 0 || !read_mounts(&mounts)) return true;
  std::vector<const Mount*> same;
  for (const Mount& m : mounts) {
    if (m.dev == st.st_dev) same.push_back(&m);
  }
  // Not in the table at all: nothing is known of where else it shows.
  if (same.empty()) return true;
  if (same.size() == 1) return false;
  // Our own mount: by its id where the kernel tells it; where it does not
  // (kernels before 5.8, emulators), the one whose mount point is the
  // longest that our path lies under (of several at one point, the last
  // listed, which covers the others).
  const unsigned long mine_id = mount_id_of(dir_fd);
  const std::string path = path_of(dir_fd);
  const Mount* mine = nullptr;
  for (const Mount* m : same) {
    if (mine_id != 0) {
      if (m->id == mine_id) mine = m;
    } else if (!path.empty() && at_or_below(path, m->point) &&
               (mine == nullptr || m->point.size() >= mine->point.size())) {
      mine = m;
    }
  }
  // Where the directory lies in its file system, and how many levels of
  // the climb stayed on our own mount.
  std::string in_fs;
  size_t on_mine = 0;
  if (mine != nullptr && !path.empty() && at_or_below(path, mine->point)) {
    std::string rest = mine->point == "/" ? path : path.substr(mine->point.size());
    in_fs = mine->root == "/" ? (rest.empty() ? "/" : rest) : mine->root + rest;
    on_mine = depth_of(path) - depth_of(mine->point);
  }
  for (const Mount* m : same) {
    if (m == mine) continue;
    if (!in_fs.empty()) {
      // A mount of some other part of the file system shows nothing of ours.
      const bool shows_ours = at_or_below(in_fs, m->root);
      if (!shows_ours && !at_or_below(m->root, in_fs)) continue;
      // The closed directory is on the way from that mount's top too.
      if (shows_ours && denied_at <= std::min(depth_of(in_fs) - depth_of(m->root), on_mine)) continue;
    }
    if (mount_reachable(*m)) return true;
  }
  return false;
}

}  // namespace

bool reachable_by_others(int dir_fd) {
  size_t level = 0;
  return climb_is_open(dir_fd, &level) || reachable_elsewhere(dir_fd, level);
}

namespace {

struct Names {
  nlink_t seen = 0;
  nlink_t total = 0;
  std::string shown;
};

struct OwnerCheck : TreeVisitor {
  std::string* where;
  std::string* why;
  const RunLock* lock = nullptr;
  LeftAlone* left = nullptr;
  // Only files with more than one name are counted.
  std::map<std::pair<dev_t, ino_t>, Names> names;
  // Files that group or others may write, taken because no one else can
  // reach them; by the name first met.
  std::map<std::pair<dev_t, ino_t>, std::string> writable;
  // Asked once for the whole walk rather than once per entry.
  const uid_t me = ::geteuid();
  OwnerCheck(std::string* w, std::string* y) : where(w), why(y) {}

  void count_file(const struct stat& st) {
    ++left->files;
    left->bytes += static_cast<uint64_t>(st.st_size);
  }

  WalkStep visit(const WalkEntry& e) override {
    // What vanished cannot be changed; the passes after this one report it.
    if (e.stat_errno != 0) return WalkStep::kNext;
    std::string reason = distrust(e.st, false, e.reachable_by_others, me);
    if (!reason.empty()) {
      *where = *e.path;
      *why = reason;
      return WalkStep::kStop;
    }
    if (S_ISREG(e.st.st_mode) && (e.st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      writable.emplace(std::make_pair(e.st.st_dev, e.st.st_ino), *e.path);
    }
    if (S_ISREG(e.st.st_mode) && e.st.st_nlink > 1) {
      Names& n = names[{e.st.st_dev, e.st.st_ino}];
      if (n.seen++ == 0) {
        n.shown = *e.path;
        count_file(e.st);
      }
      n.total = e.st.st_nlink;
    } else if (S_ISREG(e.st.st_mode)) {
      count_file(e.st);
    }
    if (!S_ISDIR(e.st.st_mode)) return WalkStep::kNext;
    // Another run's package is that run's to change: nothing in it is
    // looked at, decrypted or removed.
    if (lock != nullptr && lock->held_by_another_run(e.dir_fd, e.name->c_str(), e.st)) {
      left->ids.insert({e.st.st_dev, e.st.st_ino});
      left->in_use.push_back(*e.path);
      return WalkStep::kNext;
    }
    return WalkStep::kDescend;
  }

  // A directory that cannot be read here cannot be decrypted either; the
  // decryption reports it. Nothing on another mount is entered by any pass.
  // One that could not be listed for want of memory was not checked: the
  // run must not go on to decrypt it.
  WalkStep cannot_walk(const WalkEntry&, int err) override {
    if (err == ENOMEM) throw_out_of_memory();
    return WalkStep::kNext;
  }
};

}  // namespace

int check_tree_owners(int top_fd, const std::string& top_shown, bool reachable, const RunLock* lock,
                      std::string* where, std::string* why, LeftAlone* left) {
  OwnerCheck c(where, why);
  c.lock = lock;
  c.left = left;
  walk_tree(top_fd, top_shown, reachable, &c);
  if (!why->empty()) return -1;
  // The script runs as root: whoever may write it decides what root does,
  // and a way to it that this run cannot see (a mount elsewhere, a
  // directory someone still holds open) would be enough. It is taken only
  // when group and others may not write it, wherever it lies. What the
  // script's name leads to outside the tree is never run.
  struct stat script;
  if (!c.writable.empty() && ::fstatat(top_fd, "patch", &script, 0) == 0) {
    auto w = c.writable.find({script.st_dev, script.st_ino});
    if (w != c.writable.end()) {
      *where = w->second;
      *why = "is writable by other users (mode " + mode_text(script.st_mode) + ")";
      return -1;
    }
  }
  for (const auto& n : c.names) {
    if (n.second.seen < n.second.total) {
      left->ids.insert(n.first);
      left->named_elsewhere.push_back(n.second.shown);
    }
  }
  return 0;
}
