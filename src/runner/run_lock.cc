#include "run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "ownership.h"
#include "package_layout.h"
#include "printable.h"

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// "" for a file that a run of ours may have made; otherwise why no run
// made it. A lock file that others may open is one they may flock, and so
// hold every run back; one with a second name may be reached through it.
// Its mode counts unless `mode_counts` is false (a file system that keeps
// no modes, judged otherwise).
std::string foreign_lock(const struct stat& st, bool mode_counts = true) {
  char why[80];
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    std::snprintf(why, sizeof why, "is owned by another user (uid %u)", static_cast<unsigned>(st.st_uid));
    return why;
  }
  if (mode_counts && (st.st_mode & 077) != 0) {
    std::snprintf(why, sizeof why, "may be opened by other users (mode %04o)",
                  static_cast<unsigned>(st.st_mode & 07777));
    return why;
  }
  if (st.st_nlink != 1) return "has more than one name";
  return "";
}

// Removes the lock file open as `file` from the directory `dir` where no
// one else holds it and it is still the file at the name; where we made
// it and nothing else changed the directory since (its modification time
// is still `made_at`), the directory gets its times `before` back.
void remove_if_last(int dir, int file, bool made_it, const struct timespec& made_at,
                    const struct timespec before[2]) {
  struct stat held;
  struct stat now;
  if (::flock(file, LOCK_EX | LOCK_NB) != 0 || ::fstat(file, &held) != 0 ||
      ::fstatat(dir, kRunLockName, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(held, now)) {
    return;
  }
  struct stat dir_st;
  const bool restore = made_it && ::fstat(dir, &dir_st) == 0 && same_time(dir_st.st_mtim, made_at);
  if (::unlinkat(dir, kRunLockName, 0) == 0 && restore) ::futimens(dir, before);
}

// Some file systems keep no modes of their own (vfat and exfat, through
// FUSE or not, show every file with the mode of a mount option, and ignore
// or refuse chmod): there a lock file shows what others may do with it,
// whatever mode a run gave it. Others who may open it may flock it and
// hold every run back, so it is taken only where they cannot reach it, as
// any file of a package that others may write. What to say of the lock
// file whose lstat() is `st` in the directory `dir_fd`, and in *refuse
// whether it must not be taken.
std::string mode_not_kept(int dir_fd, const struct stat& st, bool* refuse) {
  const std::string mode = mode_text(st.st_mode);
  *refuse = reachable_by_others(dir_fd);
  if (*refuse) {
    return "may be opened by other users (mode " + mode +
           "): its file system does not keep the mode 0600 it was made with";
  }
  return "has mode " + mode +
         ": its file system does not keep the mode 0600 it was made with, and no other user can reach the package";
}

// Whether the file system of `dir_fd` is one that may keep no modes: a
// lock file found there (left by a run that was killed, or by an older
// build) cannot show the mode it was made with.
bool may_keep_no_modes(int dir_fd) {
  constexpr uint32_t kKinds[] = {0x65735546 /* FUSE */, 0x4d44 /* vfat */, 0x2011bab0 /* exfat */};
  struct statfs fs;
  if (::fstatfs(dir_fd, &fs) != 0) return false;
  const uint32_t type = static_cast<uint32_t>(fs.f_type);
  return std::find(std::begin(kKinds), std::end(kKinds), type) != std::end(kKinds);
}

// The lock file we have just made with mode 0600, open as `fd`, shows
// `st`: "" when it keeps that mode, else mode_not_kept().
std::string made_mode_not_kept(int dir_fd, int fd, struct stat* st, bool* refuse) {
  *refuse = false;
  if ((st->st_mode & 077) == 0) return "";
  // The umask of the run cannot add bits; a file system that sets the mode
  // only on chmod may still keep it.
  if (::fchmod(fd, 0600) == 0 && ::fstat(fd, st) == 0 && (st->st_mode & 077) == 0) return "";
  return mode_not_kept(dir_fd, *st, refuse);
}

}  // namespace

void RunLock::release() {
  if (file_.get() < 0) return;
  // Only the last holder removes the name, and only while it is still the
  // file it holds: the next run then locks a new file, and a run that
  // opened the old one meanwhile sees that it is no longer at the name.
  // Where nothing but our lock file changed the directory (a check, a
  // refused run), it gets its times back: a package a check looked at is
  // left as it was found.
  remove_if_last(dir_.get(), file_.get(), made_it_, made_at_, before_);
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
    bool refuse = false;
    std::string not_kept;
    // Looked at before it is opened: opening a device node or a FIFO that
    // was put there may do more than open it.
    if (::fstatat(dir.get(), kRunLockName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      *why = foreign_lock(st, false);
      if (why->empty() && (st.st_mode & 077) != 0) {
        if (may_keep_no_modes(dir.get())) {
          not_kept = mode_not_kept(dir.get(), st, &refuse);
          if (refuse) *why = not_kept;
        } else {
          *why = foreign_lock(st);
        }
      }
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
    // O_EXCL tells whether this run made the file: only of a file it made
    // does a run know what mode it was given.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (missing ? O_CREAT | O_EXCL : 0);
    Fd file(::openat(dir.get(), kRunLockName, flags, 0600));
    if (file.get() < 0 && (errno == EEXIST || errno == ENOENT)) continue;  // made or removed meanwhile
    struct stat held;
    struct stat after;
    if (file.get() < 0 || ::fstat(file.get(), &held) != 0 || (missing && ::fstat(dir.get(), &after) != 0)) {
      return -1;
    }
    // A file system that keeps no modes is judged by who can reach the
    // package; what else the file shows of it counts as ever.
    if (missing) not_kept = made_mode_not_kept(dir.get(), file.get(), &held, &refuse);
    *why = refuse ? not_kept : foreign_lock(held, not_kept.empty());
    if (!why->empty()) {
      // Never left behind: the next run would meet it as a file no run made.
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      if (missing) remove_if_last(dir.get(), file.get(), true, after.st_mtim, times);
      errno = EPERM;
      return -1;
    }
    *why = not_kept;
    if (::flock(file.get(), how) != 0) return -1;
    struct stat now;
    if (::fstatat(dir.get(), kRunLockName, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, now)) {
      made_it_ = missing;
      if (made_it_) {
        before_[0] = before.st_atim;
        before_[1] = before.st_mtim;
        made_at_ = after.st_mtim;
      }
      shared_ = shared;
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

Fd RunLock::open_to_try() const {
  errno = 0;
  if (file_.get() < 0 || (shared_ && !made_it_)) return Fd(-1);
  Fd fd(::openat(dir_.get(), kRunLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat held;
  struct stat now;
  if (fd.get() < 0 || ::fstat(file_.get(), &held) != 0 || ::fstat(fd.get(), &now) != 0) return Fd(-1);
  if (!same_file(held, now) || !S_ISREG(now.st_mode)) {
    errno = ESTALE;
    return Fd(-1);
  }
  return fd;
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
