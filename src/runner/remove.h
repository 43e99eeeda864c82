// remove.h - removal of the package directory after a failed patch script,
// done the way `rm -rf` does it: by descriptors, never by a path that is
// looked up again, so nothing swapped in meanwhile sends it elsewhere.
#ifndef PATCH_RUNNER_REMOVE_H
#define PATCH_RUNNER_REMOVE_H

#include <string>
#include <vector>

#include "run_lock.h"

// Removes everything in the directory open as `dir_fd`, then the directory
// itself, the entry `name` of the directory open as `parent_fd` (only while
// that entry is still the same directory). Links are removed, never
// followed; what is mounted inside stays, with its mount point; directories
// we own that lack read, write or search permission are opened up first.
// Goes on after a failure. The entries `last` of the directory go only
// after everything else, in their order, and only once the removal of the
// rest is on disk: a power cut meanwhile leaves them beside what is left.
// 0 when all is gone; -1 otherwise, with `*failure` (when given) saying
// what stayed first and why, its path starting with `shown`.
// A directory that another run holds (when `lock` is given) stays; the
// lock's own file, one of `last`, is let go once its name is gone.
int remove_package(int parent_fd, const std::string& name, int dir_fd, const std::vector<std::string>& last = {},
                   const std::string& shown = "", std::string* failure = nullptr, RunLock* lock = nullptr);

#endif
