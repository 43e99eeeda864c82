// run_lock.h - one run per package, and no run inside the package of
// another, held by a lock that no other user can take, hold or remove. The
// lock is an flock on a file of mode 0600 in the package directory itself
// (package_layout.h): the ownership rule already keeps that directory to
// root and the run's user, so nobody else can open, remove or replace the
// file, and the lock works wherever the run can write the package at all,
// whatever state the rest of the device is in (a read-only root, a full or
// missing /run). Every path to the directory reaches the same file. The
// last holder removes it and, where nothing else changed the directory,
// gives the directory its times back, so a package that was only checked
// (or refused) is left as it was found.
#ifndef PATCH_RUNNER_RUN_LOCK_H
#define PATCH_RUNNER_RUN_LOCK_H

#include <sys/stat.h>

#include <string>

#include "resources.h"

class RunLock {
 public:
  RunLock() = default;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock() { release(); }

  // Lets the lock go; the lock file goes too when no one else holds it.
  void release();

  // Takes the lock of the package directory open as `dir_fd`, exclusive
  // for a run or shared for a check, without waiting. 0, with *why empty or
  // what to tell of a lock file whose file system does not keep the mode
  // it was made with, where no other user can reach the package ("has mode
  // 0755: ..."; so too of one found there on a file system that may keep
  // no modes). -1 with errno: EWOULDBLOCK when a run holds it (or a
  // check, when `shared` is false); EPERM with the reason in *why when a
  // file no run made is at the lock's name ("is owned by another user (uid
  // N)", ...), or the file shows a mode that lets others reach it;
  // otherwise why the file cannot be made or opened (a read-only file
  // system, no free inodes). A file we made and refused is removed again.
  int take(int dir_fd, bool shared, std::string* why);

  // The lock file's name went with the package: lets the descriptor go
  // without the name, which another run may hold by now. A FUSE file
  // system keeps a file unlinked while open under a hidden name until it
  // is closed, and that would keep the package directory from going.
  void forget_removed() {
    file_.reset();
    dir_.reset();
    made_it_ = false;
  }

  bool held() const { return file_.get() >= 0; }

  // The lock file opened for reading and writing, for a run to try its
  // file system with: only while no one else may do the same (we hold it
  // alone, or made it); -1 with errno 0 otherwise, or with errno when it
  // cannot be opened (or the name no longer leads to it: ESTALE).
  Fd open_to_try() const;

  // The descriptor that holds the lock, -1 when none: whatever inherits it
  // holds the lock too, for as long as it keeps it open.
  int fd() const { return file_.get(); }

  // Whether a run other than ours holds the directory `name` in `at_fd`,
  // whose lstat() is `st`. A check's shared lock does not count.
  bool held_by_another_run(int at_fd, const char* name, const struct stat& st) const;

 private:
  Fd dir_{-1};   // the package directory while we hold its lock
  Fd file_{-1};  // our lock file while we hold it
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  // When we made the lock file: the directory's times before, and its
  // modification time right after.
  bool made_it_ = false;
  bool shared_ = false;
  struct timespec before_[2]{};
  struct timespec made_at_ {};
};

#endif
