// A test build of the runner that meets a copy-on-write file system with
// no space left: such a file system needs new blocks for every overwrite,
// so once the first chunk of a large file is written, each later write
// into that file fails with ENOSPC, the writes that would put its
// ciphertext back included. Files below PATCH_TEST_FULL_FROM bytes (512
// KiB when unset) are written as usual.
#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>

extern "C" ssize_t __real_pwrite64(int fd, const void* p, size_t n, off_t at);

extern "C" ssize_t __wrap_pwrite64(int fd, const void* p, size_t n, off_t at) {
  static const off_t from = [] {
    const char* v = std::getenv("PATCH_TEST_FULL_FROM");
    return static_cast<off_t>(v != nullptr ? std::atoll(v) : 512 * 1024);
  }();
  static dev_t dev = 0;
  static ino_t ino = 0;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_dev == dev && st.st_ino == ino) {
      errno = ENOSPC;
      return -1;
    }
    if (st.st_size >= from) {
      dev = st.st_dev;
      ino = st.st_ino;
    }
  }
  return __real_pwrite64(fd, p, n, at);
}
