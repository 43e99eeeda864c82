#include "run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "package_layout.h"

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// "" for a file that a run of ours may have made; otherwise why no run
// made it. A lock file that others may open is one they may flock, and so
// hold every run back; one with a second name may be reached through it.
std::string foreign_lock(const struct stat& st) {
  char why[80];
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    std::snprintf(why, sizeof why, "is owned by another user (uid %u)", static_cast<unsigned>(st.st_uid));
    return why;
  }
  if ((st.st_mode & 077) != 0) {
    std::snprintf(why, sizeof why, "may be opened by other users (mode %04o)",
                  static_cast<unsigned>(st.st_mode & 07777));
    return why;
  }
  if (st.st_nlink != 1) return "has more than one name";
  return "";
}

}  // namespace

void RunLock::release() {
  if (file_.get() < 0) return;
  // Only the last holder removes the name, and only while it is still the
  // file it holds: the next run then locks a new file, and a run that
  // opened the old one meanwhile sees that it is no longer at the name.
  struct stat held;
  struct stat now;
  if (::flock(file_.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(file_.get(), &held) == 0 &&
      ::fstatat(dir_.get(), kRunLockName, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, now)) {
    // Where nothing but our lock file changed the directory (a check, a
    // refused run), it gets its times back: a package a check looked at
    // is left as it was found.
    struct stat dir_st;
    const bool restore = made_it_ && ::fstat(dir_.get(), &dir_st) == 0 && same_time(dir_st.st_mtim, made_at_);
    if (::unlinkat(dir_.get(), kRunLockName, 0) == 0 && restore) ::futimens(dir_.get(), before_);
  }
  file_.reset();
  dir_.reset();
  made_it_ = false;
}

int RunLock::take(int dir_fd, bool shared, std::string* why) {
  const int how = (shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  struct stat dir_st;
  if (::fstat(dir_fd, &dir_st) != 0) return -1;
  Fd dir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 3));
  if (dir.get() < 0) return -1;
  // A last holder may remove the name between our open and our lock: a
  // lock on a file no longer at the name keeps no one out, so try again.
  for (int tries = 0; tries < 16; ++tries) {
    struct stat st;
    bool missing = false;
    // Looked at before it is opened: opening a device node or a FIFO that
    // was put there may do more than open it.
    if (::fstatat(dir.get(), kRunLockName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      *why = foreign_lock(st);
      if (!why->empty()) {
        errno = EPERM;
        return -1;
      }
    } else if (errno != ENOENT) {
      return -1;
    } else {
      missing = true;
    }
    struct stat before;
    if (missing && ::fstat(dir.get(), &before) != 0) return -1;
    Fd file(
        ::openat(dir.get(), kRunLockName, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    struct stat held;
    if (file.get() < 0 || ::fstat(file.get(), &held) != 0) return -1;
    *why = foreign_lock(held);
    if (!why->empty()) {
      errno = EPERM;
      return -1;
    }
    if (::flock(file.get(), how) != 0) return -1;
    struct stat now;
    if (::fstatat(dir.get(), kRunLockName, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, now)) {
      struct stat after;
      made_it_ = missing && ::fstat(dir.get(), &after) == 0;
      if (made_it_) {
        before_[0] = before.st_atim;
        before_[1] = before.st_mtim;
        made_at_ = after.st_mtim;
      }
      file_ = std::move(file);
      dir_ = std::move(dir);
      dev_ = dir_st.st_dev;
      ino_ = dir_st.st_ino;
      return 0;
    }
  }
  errno = EWOULDBLOCK;
  return -1;
}

bool RunLock::held_by_another_run(int at_fd, const char* name, const struct stat& st) const {
  if (file_.get() >= 0 && st.st_dev == dev_ && st.st_ino == ino_) return false;
  // Most directories have no lock file: one look by name says so. Whatever
  // the name leads to by then, no lock file there means no run holds it;
  // one that is found is looked at again through the directory itself.
  struct stat any;
  const std::string lock_path = std::string(name) + "/" + kRunLockName;
  if (::fstatat(at_fd, lock_path.c_str(), &any, AT_SYMLINK_NOFOLLOW) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return false;
  }
  Fd dir(::openat(at_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat now;
  if (dir.get() < 0 || ::fstat(dir.get(), &now) != 0 || !same_file(now, st)) return false;
  struct stat lock_st;
  if (::fstatat(dir.get(), kRunLockName, &lock_st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(lock_st.st_mode)) {
    return false;
  }
  Fd fd(::openat(dir.get(), kRunLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return fd.get() >= 0 && ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}
