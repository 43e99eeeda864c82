#include "fs_at.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Opens the directory `rel` below the top again, one component at a time.
Fd open_below(int top_fd, const std::vector<std::string>& rel) {
  Fd cur(::openat(top_fd, ".", kPassFlags));
  for (const std::string& name : rel) {
    if (cur.get() < 0) break;
    cur = Fd(::openat(cur.get(), name.c_str(), kPassFlags));
  }
  return cur;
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

int list_names(int dir_fd, std::vector<std::string>* names) {
  names->clear();
  Fd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  Dir d(::fdopendir(fd.get()));
  if (!d) return -1;
  fd.release();
  // readdir() tells its end from an error only through errno.
  errno = 0;
  while (const struct dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
    errno = 0;
  }
  return errno == 0 ? 0 : -1;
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

Beneath resolve_beneath(int top_fd, const std::string& top_real, const std::vector<std::string>& base,
                        const std::string& path, Resolved* out) {
  std::vector<std::string> rel = base;
  std::deque<std::string> pending;
  if (!path.empty() && path[0] == '/') {
    std::string rest;
    if (!below_top(path, top_real, &rest)) return Beneath::kOutside;
    rel.clear();
    split_into(rest, &pending, false);
  } else {
    split_into(path, &pending, false);
  }
  Fd cur = open_below(top_fd, rel);
  if (cur.get() < 0) return Beneath::kMissing;
  int hops = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (rel.empty()) return Beneath::kOutside;
      rel.pop_back();
      cur = open_below(top_fd, rel);
      if (cur.get() < 0) return Beneath::kMissing;
      continue;
    }
    struct stat st;
    if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Beneath::kMissing;
    if (S_ISLNK(st.st_mode)) {
      if (++hops > kMaxLinkHops) {
        errno = ELOOP;
        return Beneath::kMissing;
      }
      std::string target;
      if (read_link_at(cur.get(), name, &target) != 0) return Beneath::kMissing;
      if (!target.empty() && target[0] == '/') {
        std::string rest;
        if (!below_top(target, top_real, &rest)) return Beneath::kOutside;
        rel.clear();
        cur = open_below(top_fd, rel);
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
    cur = Fd(::openat(cur.get(), name.c_str(), kPassFlags));
    if (cur.get() < 0) return Beneath::kMissing;
    rel.push_back(std::move(name));
  }
  // The path ended on a directory already entered ("", ".", "..", "sub/").
  out->dir = std::move(cur);
  out->name = ".";
  out->rel = std::move(rel);
  return Beneath::kFound;
}
