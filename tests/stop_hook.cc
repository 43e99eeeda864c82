// A test build of the runner that stops itself at its Nth write into a
// package file, as a power cut, a watchdog or a kill would stop it:
// PATCH_TEST_STOP_AT_WRITE=N names the write, PATCH_TEST_STOP_SIGNAL the
// signal (TERM or HUP; anything else is KILL), raised just before that
// write.
#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>

extern "C" ssize_t __real_pwrite64(int fd, const void* p, size_t n, off_t at);

extern "C" ssize_t __wrap_pwrite64(int fd, const void* p, size_t n, off_t at) {
  static long left = [] {
    const char* v = std::getenv("PATCH_TEST_STOP_AT_WRITE");
    return v != nullptr ? std::atol(v) : 0L;
  }();
  if (left > 0 && --left == 0) {
    const char* s = std::getenv("PATCH_TEST_STOP_SIGNAL");
    int sig = SIGKILL;
    if (s != nullptr && std::strcmp(s, "TERM") == 0) sig = SIGTERM;
    if (s != nullptr && std::strcmp(s, "HUP") == 0) sig = SIGHUP;
    ::raise(sig);
  }
  return __real_pwrite64(fd, p, n, at);
}
