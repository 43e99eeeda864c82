// resources.h - owners for OS and OpenSSL handles, shared by the tools, so
// that every way out of a function releases them.
#ifndef PATCH_COMMON_RESOURCES_H
#define PATCH_COMMON_RESOURCES_H

#include <dirent.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const {
#if OPENSSL_VERSION_NUMBER < 0x10100000L
    EVP_MD_CTX_destroy(c);
#else
    EVP_MD_CTX_free(c);
#endif
  }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A new digest context; 1.1.0 renamed the calls.
inline MdCtx new_md_ctx() {
#if OPENSSL_VERSION_NUMBER < 0x10100000L
  return MdCtx(EVP_MD_CTX_create());
#else
  return MdCtx(EVP_MD_CTX_new());
#endif
}

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirClose>;

struct MemFree {
  void operator()(unsigned char* p) const { std::free(p); }
};
// malloc'd bytes, so that a failed allocation is a null result to report
// rather than an exception.
using Buffer = std::unique_ptr<unsigned char, MemFree>;

// A raw descriptor until a stream takes it over.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

#endif
