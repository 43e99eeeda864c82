#include "run_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "package_layout.h"
#include "resources.h"

// What the syncs below cost is measured against a build without them
// (bench/run); no other build leaves them out.
#ifdef PATCH_BENCH_NO_SYNC
namespace {
int bench_no_sync(int) { return 0; }
}  // namespace
#define fsync bench_no_sync
#define syncfs bench_no_sync
#endif

RunState run_state(int pkg_fd) {
  struct stat st;
  if (::fstatat(pkg_fd, kAppliedName, &st, AT_SYMLINK_NOFOLLOW) == 0) return RunState::kApplied;
  if (::fstatat(pkg_fd, kRunRecordName, &st, AT_SYMLINK_NOFOLLOW) == 0) return RunState::kInterrupted;
  return RunState::kFresh;
}

int create_run_record(int pkg_fd) {
  Fd fd(::openat(pkg_fd, kRunRecordName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0 || ::fsync(pkg_fd) != 0) return -1;
  return 0;
}

int mark_applied(int pkg_fd) {
  struct stat st;
  if (::fstat(pkg_fd, &st) == 0 && st.st_nlink == 0) return 0;
  if (::syncfs(pkg_fd) != 0) return -1;
  if (::renameat(pkg_fd, kRunRecordName, pkg_fd, kAppliedName) != 0) {
    // The script may have taken the record away; the package is applied
    // all the same.
    if (errno != ENOENT) return -1;
    Fd fd(::openat(pkg_fd, kAppliedName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return -1;
  }
  return ::fsync(pkg_fd);
}
