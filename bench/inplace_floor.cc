// inplace-floor KEY_FILE PACKAGE_DIR - the least work that decrypting a
// package in place can be: every regular file under PACKAGE_DIR/patch_data
// is mapped shared, decrypted over itself in one pass, cut to its plaintext
// and given its mode again; then the patch script runs through /bin/sh, as
// the runner does. No copy of a file's bytes is ever made, so its time and
// peak memory are what bench/run sets patch-runner against.
//
// It keeps none of the runner's guarantees (a failure half-way leaves a
// file half decrypted; links and hard links are not handled) and is never
// meant for a device. Exit status 0 when every file decrypted and the script
// exited 0, else 1 (2: usage).
#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "key_file.h"

extern char** environ;

namespace {

// Own handle owners rather than the runner's: this program must not change
// when the runner's internals do.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirClose>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

class Mapping {
 public:
  Mapping(void* p, size_t len) : p_(p), len_(len) {}
  ~Mapping() { unmap(); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  bool ok() const { return p_ != MAP_FAILED; }
  unsigned char* data() const { return static_cast<unsigned char*>(p_); }
  // The file is cut only once its pages are no longer mapped.
  void unmap() {
    if (p_ != MAP_FAILED) ::munmap(p_, len_);
    p_ = MAP_FAILED;
  }

 private:
  void* p_;
  size_t len_;
};

const size_t kBlock = 16;
// EVP takes int lengths; the mapping is decrypted in pieces of this size
// (a whole number of blocks, so the chaining carries on across them).
const size_t kPiece = size_t{1} << 30;

void report_errno(const std::string& what, const std::string& path) {
  int err = errno;
  std::fprintf(stderr, "inplace-floor: %s %s: %s\n", what.c_str(), path.c_str(), std::strerror(err));
}

int decrypt_file(int dir, const char* name, const std::string& path, const KeyPair& key, EVP_CIPHER_CTX* ctx) {
  Fd fd(::openat(dir, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    report_errno("cannot open", path);
    return -1;
  }
  size_t size = static_cast<size_t>(st.st_size);
  if (size == 0 || size % kBlock != 0) {
    std::fprintf(stderr, "inplace-floor: %s: not a whole number of blocks\n", path.c_str());
    return -1;
  }
  Mapping map(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd.get(), 0), size);
  if (!map.ok()) {
    report_errno("cannot map", path);
    return -1;
  }
  // The key schedule was made once in main(); each file only starts the
  // chain again. Padding off: with it on, EVP holds the last block back and
  // needs room for it elsewhere; here every block is decrypted in place and
  // the padding is checked by hand below.
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, key.iv) != 1 || EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    ERR_print_errors_fp(stderr);
    return -1;
  }
  unsigned char* p = map.data();
  for (size_t done = 0; done < size;) {
    int len = static_cast<int>(size - done < kPiece ? size - done : kPiece);
    int out = 0;
    if (EVP_DecryptUpdate(ctx, p + done, &out, p + done, len) != 1 || out != len) {
      ERR_print_errors_fp(stderr);
      std::fprintf(stderr, "inplace-floor: %s: cannot decrypt\n", path.c_str());
      return -1;
    }
    done += static_cast<size_t>(len);
  }
  unsigned pad = p[size - 1];
  bool pad_ok = pad >= 1 && pad <= kBlock;
  for (unsigned i = 1; pad_ok && i <= pad; ++i) pad_ok = p[size - i] == pad;
  if (!pad_ok) {
    // The plaintext is already over the ciphertext: the file is lost, which
    // this program accepts (see the top of the file).
    std::fprintf(stderr, "inplace-floor: %s: bad padding\n", path.c_str());
    return -1;
  }
  map.unmap();
  if (::ftruncate(fd.get(), static_cast<off_t>(size - pad)) != 0 || ::fchmod(fd.get(), st.st_mode & 07777) != 0) {
    report_errno("cannot finish", path);
    return -1;
  }
  if (::close(fd.release()) != 0) {
    report_errno("cannot close", path);
    return -1;
  }
  return 0;
}

// Returns the number of files that failed. `dir_fd` is taken over.
int walk(int dir_fd, const std::string& path, const KeyPair& key, EVP_CIPHER_CTX* ctx) {
  Dir d(::fdopendir(dir_fd));
  if (!d) {
    report_errno("cannot open", path);
    ::close(dir_fd);
    return 1;
  }
  int failed = 0;
  while (const struct dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string child = path + "/" + e->d_name;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        report_errno("cannot stat", child);
        ++failed;
        continue;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      int sub = ::openat(::dirfd(d.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        report_errno("cannot open", child);
        ++failed;
        continue;
      }
      failed += walk(sub, child, key, ctx);
    } else if (type == DT_REG) {
      if (decrypt_file(::dirfd(d.get()), e->d_name, child, key, ctx) != 0) ++failed;
    } else {
      std::fprintf(stderr, "inplace-floor: %s: skipped, not a file or directory\n", child.c_str());
      ++failed;
    }
  }
  return failed;
}

// Exit status of `/bin/sh SCRIPT`, or -1.
int run_script(const std::string& script) {
  std::string sh = "/bin/sh";
  char* argv[] = {&sh[0], const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ);
  if (rc != 0) {
    std::fprintf(stderr, "inplace-floor: cannot start /bin/sh: %s\n", std::strerror(rc));
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      report_errno("cannot wait for", script);
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: inplace-floor KEY_FILE PACKAGE_DIR\n");
    return 2;
  }
  KeyPair key;
  std::string error;
  if (read_key_file(argv[1], &key, &error) != 0) {
    std::fprintf(stderr, "inplace-floor: %s\n", error.c_str());
    return 1;
  }
  std::string data = std::string(argv[2]) + "/patch_data";
  int top = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) {
    report_errno("cannot open", data);
    return 1;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.key, key.iv) != 1) {
    ::close(top);
    ERR_print_errors_fp(stderr);
    return 1;
  }
  int failed = walk(top, data, key, ctx.get());
  ctx.reset();
  // Not needed past the walk: the script has no business finding it.
  OPENSSL_cleanse(&key, sizeof key);
  int status = run_script(data + "/patch");
  if (failed != 0) std::fprintf(stderr, "inplace-floor: %d files failed\n", failed);
  if (status != 0) std::fprintf(stderr, "inplace-floor: the patch script failed (%d)\n", status);
  return failed == 0 && status == 0 ? 0 : 1;
}
