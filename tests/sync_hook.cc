// A test build of the runner that notes, in order, each call that makes
// its work durable or visible: fsync and syncfs with the path of their
// descriptor, renameat with its names, and each write into a file with the
// file's path. PATCH_TEST_SYNC_LOG names the file the lines are appended
// to; without it nothing is noted. A power cut may come between any two
// calls, so the order is what a test of crash safety checks.
#include <fcntl.h>
#include <limits.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string fd_path(int fd) {
  char buf[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  return n < 0 ? "?" : std::string(buf, static_cast<size_t>(n));
}

void note(const std::string& line) {
  const char* log = std::getenv("PATCH_TEST_SYNC_LOG");
  if (log == nullptr) return;
  int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) < 0) {
    // Nothing to be done: the test sees the line missing.
  }
  ::close(fd);
}

}  // namespace

extern "C" int __real_fsync(int fd);
extern "C" int __real_syncfs(int fd);
extern "C" int __real_renameat(int from_dir, const char* from, int to_dir, const char* to);
extern "C" ssize_t __real_pwrite64(int fd, const void* p, size_t n, off_t at);

extern "C" int __wrap_fsync(int fd) {
  note("fsync " + fd_path(fd));
  return __real_fsync(fd);
}

extern "C" int __wrap_syncfs(int fd) {
  note("syncfs " + fd_path(fd));
  return __real_syncfs(fd);
}

extern "C" int __wrap_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  note(std::string("renameat ") + from + " " + to);
  return __real_renameat(from_dir, from, to_dir, to);
}

extern "C" ssize_t __wrap_pwrite64(int fd, const void* p, size_t n, off_t at) {
  note("pwrite " + fd_path(fd));
  return __real_pwrite64(fd, p, n, at);
}
