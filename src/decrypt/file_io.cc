// Whole-file reader and in-place writer used by the decryption pass.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "decrypt.h"
#include "resources.h"

namespace {

void print_errno(const char* what) {
  int err = errno;
  std::printf("%s (%d:%s)\n", what, err, std::strerror(err));
}

void print_open_fail(const std::string& path) {
  int err = errno;
  std::printf("Open file fail %s (%d:%s)\n", path.c_str(), err, std::strerror(err));
}

// Hands the descriptor over to a stream, which closes it from then on.
File adopt(Fd* fd, const char* mode, const std::string& path) {
  File f(::fdopen(fd->get(), mode));
  if (!f) {
    print_open_fail(path);
  } else {
    fd->release();
  }
  return f;
}

// Writes all of data to the stream and flushes it, so that a full disk or an
// I/O error shows here rather than unseen at close.
int write_all(std::FILE* f, const unsigned char* data, int32_t len) {
  int32_t done = 0;
  while (done < len) {
    size_t n = std::fwrite(data + done, 1, static_cast<size_t>(len - done), f);
    if (n == 0) {
      print_errno("fwrite fail");
      return -1;
    }
    done += static_cast<int32_t>(n);
  }
  if (std::fflush(f) != 0) {
    print_errno("fwrite fail");
    return -1;
  }
  return 0;
}

}  // namespace

int read_whole_file(const std::string& path, unsigned char** buf, int32_t* len) {
  if (buf == nullptr || len == nullptr) {
    std::puts("Invalid input parameters");
    return -1;
  }
  *buf = nullptr;
  *len = 0;

  // O_NONBLOCK: should the path have turned into a FIFO since it was looked
  // at, the open must not wait for a writer. The type is checked on the open
  // descriptor, so nothing but a regular file is ever read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    print_open_fail(path);
    return -1;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    print_open_fail(path);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    std::printf("Skipping %s: not a regular file\n", path.c_str());
    return -1;
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    print_open_fail(path);
    return -1;
  }
  File f = adopt(&fd, "r", path);
  if (!f) return -1;

  if (::fseeko(f.get(), 0, SEEK_END) != 0) {
    print_errno("seek file to end fail");
    return -1;
  }
  off_t size = ::ftello(f.get());
  if (size == -1) {
    print_errno("get file size fail");
    return -1;
  }
  // Sizes are signed 32-bit all the way through the cipher calls.
  if (size > INT32_MAX) {
    errno = EFBIG;
    print_errno("get file size fail");
    return -1;
  }
  if (::fseeko(f.get(), 0, SEEK_SET) != 0) {
    print_errno("seek file to end start");
    return -1;
  }
  // malloc(0) may return null; one spare byte keeps an empty file no failure.
  Buffer data(static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size) + 1)));
  if (!data) {
    std::puts("Insufficient memory");
    return -1;
  }
  if (std::fread(data.get(), 1, static_cast<size_t>(size), f.get()) != static_cast<size_t>(size)) {
    print_errno("fread fail");
    return -1;
  }
  *buf = data.release();
  *len = static_cast<int32_t>(size);
  return 0;
}

int write_whole_file(const std::string& path, const unsigned char* data, int32_t len,
                     const unsigned char* undo, int32_t undo_len) {
  if (data == nullptr || len < 0) {
    std::puts("Invalid input parameters");
    return -1;
  }
  // No O_TRUNC: the old contents stay until the new ones are complete.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    print_open_fail(path);
    return -1;
  }
  File f = adopt(&fd, "w", path);
  if (!f) return -1;

  int rc = write_all(f.get(), data, len);
  if (rc == 0 && ::ftruncate(::fileno(f.get()), len) != 0) {
    print_errno("ftruncate fail");
    rc = -1;
  }
  if (std::fclose(f.release()) != 0 && rc == 0) {
    print_errno("fwrite fail");
    rc = -1;
  }
  if (rc != 0 && undo != nullptr) write_whole_file(path, undo, undo_len);
  return rc;
}
