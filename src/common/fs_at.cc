#include "fs_at.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

namespace {

// As the kernel does: a chain of links this long is taken for a loop.
constexpr int kMaxLinkHops = 40;

// Directories on the way are only passed through: O_PATH needs no read
// permission, just as a lookup needs only search permission.
constexpr int kPassFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void split_into(const std::string& path, std::deque<std::string>* parts, bool front) {
  std::deque<std::string> found;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) found.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (front) {
    parts->insert(parts->begin(), found.begin(), found.end());
  } else {
    parts->insert(parts->end(), found.begin(), found.end());
  }
}

// The part of absolute `path` below `top`, or false when it lies elsewhere.
bool below_top(const std::string& path, const std::string& top, std::string* rest) {
  if (top.empty() || path.compare(0, top.size(), top) != 0) return false;
  if (top == "/") {
    *rest = path;
    return true;
  }
  if (path.size() > top.size() && path[top.size()] != '/') return false;
  *rest = path.substr(top.size());
  return true;
}

}  // namespace

namespace {

// One entry of getdents64(), as the kernel lays it out.
struct KernelDirent {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Lists `fd` from its start with getdents64() on the descriptor itself:
// the way a walk lists thousands of directories, without the copy of the
// descriptor and the checks that opendir() adds to each. 0, -1 with errno,
// or 1 when `fd` cannot be read this way (a path-only descriptor).
int list_with_getdents(int fd, ListFrom from, std::vector<std::string>* names, std::vector<unsigned char>* types) {
  if (from == ListFrom::kRewound && ::lseek(fd, 0, SEEK_SET) != 0) return errno == EBADF ? 1 : -1;
  alignas(8) char buf[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EBADF && names->empty() ? 1 : -1;
    if (n == 0) return 0;
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const KernelDirent*>(buf + at);
      if (std::strcmp(e->name, ".") != 0 && std::strcmp(e->name, "..") != 0) {
        names->push_back(e->name);
        if (types != nullptr) types->push_back(e->type);
      }
      at += e->reclen;
    }
  }
}

}  // namespace

int list_names(int dir_fd, std::vector<std::string>* names, std::vector<unsigned char>* types, ListFrom from) {
  names->clear();
  if (types != nullptr) types->clear();
  int rc = list_with_getdents(dir_fd, from, names, types);
  if (rc <= 0) return rc;
  Fd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  return list_with_getdents(fd.get(), ListFrom::kUnread, names, types) == 0 ? 0 : -1;
}

int read_link_at(int dir_fd, const std::string& name, std::string* target) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir_fd, name.c_str(), &buf[0], buf.size());
    if (n < 0) return -1;
    // A full buffer may mean a cut-off target: try again with more room.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      *target = std::move(buf);
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string real_path(const std::string& path) {
  std::string real;
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
  if (r) real = r.get();
  return real;
}

std::string join_path(const std::string& top_real, const std::vector<std::string>& rel) {
  std::string path = top_real;
  for (const std::string& name : rel) {
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
  }
  return path;
}

Fd climb_to_root(int dir_fd, const std::function<bool(int fd, const struct stat& st)>& step) {
  Fd cur(::openat(dir_fd, ".", kPassFlags));
  struct stat st;
  struct stat up_st;
  while (cur.get() >= 0 && ::fstat(cur.get(), &st) == 0) {
    if (!step(cur.get(), st)) break;
    Fd up(::openat(cur.get(), "..", kPassFlags));
    if (up.get() < 0 || ::fstat(up.get(), &up_st) != 0) break;
    // The root directory is its own parent.
    if (up_st.st_dev == st.st_dev && up_st.st_ino == st.st_ino) return cur;
    cur = std::move(up);
  }
  return Fd(-1);
}

Fd open_root_dir() {
  Fd root = climb_to_root(AT_FDCWD, [](int, const struct stat&) { return true; });
  return root.get() >= 0 ? std::move(root) : Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

Fd open_dir_as_owner(int dir_fd, const std::string& name, const struct stat& st) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const uid_t me = ::geteuid();
  Fd fd(::openat(dir_fd, name.c_str(), flags));
  if (me == 0 || st.st_uid != me || (st.st_mode & S_IRWXU) == S_IRWXU) return fd;
  if (fd.get() >= 0) {
    ::fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU);
    return fd;
  }
  if (errno != EACCES) return fd;
  // Without read permission it cannot be opened at all: a bare handle is
  // given permission through /proc (fchmod() refuses such handles).
  Fd handle(::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat hst;
  if (handle.get() < 0 || ::fstat(handle.get(), &hst) != 0 || hst.st_ino != st.st_ino || hst.st_dev != st.st_dev) {
    errno = EACCES;
    return Fd(-1);
  }
  std::string proc = "/proc/self/fd/" + std::to_string(handle.get());
  if (::chmod(proc.c_str(), (hst.st_mode & 07777) | S_IRWXU) != 0) {
    errno = EACCES;
    return Fd(-1);
  }
  return Fd(::openat(dir_fd, name.c_str(), flags));
}

Beneath resolve_beneath(int top_fd, const std::string& top_real, int start_fd, size_t start_depth,
                        const std::string& path, Resolved* out, const PathCheck* check) {
  const bool top_is_root = top_real == "/";
  // `rel` names the way down from the top; it is known once the walk has
  // been at the top, and before that only below the start.
  std::vector<std::string> rel;
  size_t depth = start_depth;
  std::deque<std::string> pending;
  Fd cur(-1);
  if (!path.empty() && path[0] == '/') {
    std::string rest;
    if (!below_top(path, top_real, &rest)) return Beneath::kOutside;
    depth = 0;
    cur = Fd(::openat(top_fd, ".", kPassFlags));
    split_into(rest, &pending, false);
  } else {
    cur = Fd(::openat(start_fd, ".", kPassFlags));
    split_into(path, &pending, false);
  }
  if (cur.get() < 0) return Beneath::kMissing;
  int hops = 0;
  // Each link followed, with the directory it lies in and what was left of
  // the path after it: met again so, the resolution would only go round
  // the same way until the hops ran out. A link that climbs far and comes
  // back to itself costs its whole length on every round.
  struct Followed {
    dev_t dev;
    ino_t ino;
    dev_t dir_dev;
    ino_t dir_ino;
    std::deque<std::string> rest;
  };
  std::vector<Followed> followed;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (depth == 0) {
        if (top_is_root) continue;
        return Beneath::kOutside;
      }
      --depth;
      if (!rel.empty()) rel.pop_back();
      cur = Fd(::openat(cur.get(), "..", kPassFlags));
      if (cur.get() < 0) return Beneath::kMissing;
      continue;
    }
    struct stat st;
    if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Beneath::kMissing;
    if (S_ISLNK(st.st_mode) || (!pending.empty() && S_ISDIR(st.st_mode))) {
      if (check != nullptr &&
          (*check)(st, join_path(top_real, rel) + (rel.empty() && top_is_root ? "" : "/") + name) != 0) {
        return Beneath::kRefused;
      }
    }
    if (S_ISLNK(st.st_mode)) {
      if (++hops > kMaxLinkHops) {
        errno = ELOOP;
        return Beneath::kMissing;
      }
      struct stat dir_st;
      if (::fstat(cur.get(), &dir_st) != 0) return Beneath::kMissing;
      for (const Followed& f : followed) {
        if (f.dev == st.st_dev && f.ino == st.st_ino && f.dir_dev == dir_st.st_dev && f.dir_ino == dir_st.st_ino &&
            f.rest == pending) {
          errno = ELOOP;
          return Beneath::kMissing;
        }
      }
      followed.push_back({st.st_dev, st.st_ino, dir_st.st_dev, dir_st.st_ino, pending});
      std::string target;
      if (read_link_at(cur.get(), name, &target) != 0) return Beneath::kMissing;
      if (!target.empty() && target[0] == '/') {
        std::string rest;
        if (!below_top(target, top_real, &rest)) return Beneath::kOutside;
        rel.clear();
        depth = 0;
        cur = Fd(::openat(top_fd, ".", kPassFlags));
        if (cur.get() < 0) return Beneath::kMissing;
        target = rest;
      }
      split_into(target, &pending, true);
      continue;
    }
    if (pending.empty()) {
      out->dir = std::move(cur);
      out->name = std::move(name);
      out->rel = std::move(rel);
      return Beneath::kFound;
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return Beneath::kMissing;
    }
    Fd next(::openat(cur.get(), name.c_str(), kPassFlags));
    struct stat now;
    if (next.get() < 0 || ::fstat(next.get(), &now) != 0) return Beneath::kMissing;
    // Only the directory that was looked at (and checked).
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      errno = ESTALE;
      return Beneath::kMissing;
    }
    cur = std::move(next);
    ++depth;
    rel.push_back(std::move(name));
  }
  // The path ended on a directory already entered ("", ".", "..", "sub/").
  out->dir = std::move(cur);
  out->name = ".";
  out->rel = std::move(rel);
  return Beneath::kFound;
}
