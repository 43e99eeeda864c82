// run_lock.h - one run per package, and no run inside the package of
// another, held by locks that no other user can take or block. A package
// directory is no place for the lock: whoever may open a directory may
// flock it, and so could hold every update back. The lock is a file in a
// directory of the runner's own (a build setting, made 0700 when missing),
// named after the package directory's device and inode. Where that
// directory cannot be had (no parent, no right to make it), the package
// directory itself is flocked, which anyone who can open it can block.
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

  // Opens the lock directory at `path`, making it when missing. 0 also when
  // it cannot be had (locks fall back to the package directory); -1 with
  // the reason in *why when it is there but another user could change it.
  int open_dir(const std::string& path, std::string* why);

  // Takes the lock of the directory open (for reading) as `dir_fd`,
  // exclusive for a run or shared for a check, without waiting. 0, or -1
  // with errno (EWOULDBLOCK: a run holds it, or a check when `shared` is
  // false).
  int take(int dir_fd, bool shared);

  // Whether a run other than ours holds the directory `name` in `at_fd`,
  // whose lstat() is `st`. A check's shared lock does not count.
  bool held_by_another_run(int at_fd, const char* name, const struct stat& st) const;

 private:
  Fd dir_{-1};   // the lock directory; -1 when locks fall back
  Fd file_{-1};  // our lock file while we hold it
  std::string name_;
};

#endif
