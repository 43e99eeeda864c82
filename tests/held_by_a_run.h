// held_by_a_run.h - a package directory held as a run holds it, through the
// runner's own lock, for tests of what a second run or a check does
// meanwhile.
#ifndef PATCH_TESTS_HELD_BY_A_RUN_H
#define PATCH_TESTS_HELD_BY_A_RUN_H

#include <fcntl.h>

#include <string>

#include "resources.h"
#include "run_lock.h"

class HeldByARun {
 public:
  explicit HeldByARun(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    std::string why;
    locked_ = fd_.get() >= 0 && lock_.take(fd_.get(), false, &why) == 0;
  }
  bool locked() const { return locked_; }

 private:
  Fd fd_;
  RunLock lock_;
  bool locked_ = false;
};

#endif
