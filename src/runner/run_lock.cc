#include "run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ownership.h"

namespace {

// Every name of a directory (a bind mount, a path through links) shares
// its lock.
std::string lock_name(const struct stat& st) {
  char name[64];
  std::snprintf(name, sizeof name, "pkg-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return name;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

void RunLock::release() {
  if (dir_.get() < 0 || file_.get() < 0) return;
  // Only the last holder removes the name, and only while it is still the
  // file it holds: the next run then locks a new file, and a run that
  // opened the old one meanwhile sees that it is no longer at the name.
  struct stat held;
  struct stat now;
  if (::flock(file_.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(file_.get(), &held) == 0 &&
      ::fstatat(dir_.get(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, now)) {
    ::unlinkat(dir_.get(), name_.c_str(), 0);
  }
  file_.reset();
  name_.clear();
}

int RunLock::open_dir(const std::string& path, std::string* why) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return 0;
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  // The path is the device's own configuration; only its last part may
  // have to be made.
  Fd up(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (up.get() < 0) return 0;
  ::mkdirat(up.get(), name.c_str(), 0700);
  Fd dir(::openat(up.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) return 0;
  // Another user who could remove our lock files could let two runs in.
  std::string reason = distrust(st, false, true);
  if (!reason.empty()) {
    *why = path + " " + reason;
    return -1;
  }
  dir_ = std::move(dir);
  return 0;
}

int RunLock::take(int dir_fd, bool shared) {
  const int how = (shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  if (dir_.get() < 0) return ::flock(dir_fd, how);
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) return -1;
  const std::string name = lock_name(st);
  // A last holder may remove the name between our open and our lock: a
  // lock on a file no longer at the name keeps no one out, so try again.
  for (int tries = 0; tries < 16; ++tries) {
    Fd file(::openat(dir_.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (file.get() < 0 || ::flock(file.get(), how) != 0) return -1;
    struct stat held;
    struct stat now;
    if (::fstat(file.get(), &held) == 0 && ::fstatat(dir_.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(held, now)) {
      file_ = std::move(file);
      name_ = name;
      return 0;
    }
  }
  errno = EWOULDBLOCK;
  return -1;
}

bool RunLock::held_by_another_run(int at_fd, const char* name, const struct stat& st) const {
  Fd fd(-1);
  if (dir_.get() >= 0) {
    const std::string lock = lock_name(st);
    if (lock == name_) return false;
    fd = Fd(::openat(dir_.get(), lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  } else {
    fd = Fd(::openat(at_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat now;
    if (fd.get() >= 0 && (::fstat(fd.get(), &now) != 0 || !same_file(now, st))) return false;
  }
  return fd.get() >= 0 && ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}
