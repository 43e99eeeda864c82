/*
 * Streams a file through AES-256-CBC in chunks, for packing and for checking alike. encrypt_stream
 * and check_decrypts are thin fronts to run_cipher, which repeats read, cipher, write and progress
 * callback until the input ends, then finishes with the padding. Checking passes -1 as the output
 * descriptor, so the plaintext exists only in the reused buffer. A failure returns -1 with its
 * reason in *error and leaves whatever was already written for the caller to deal with.
 */
#include "cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "resources.h"
#include "text.h"

namespace {

const size_t kChunk = 64 * 1024;
const int kBlock = 16;

// The library's reason for the last failure, leaving its queue empty for the
// next file.
std::string library_error(const char* what) {
  unsigned long code = ERR_peek_last_error();
  std::string reason = code != 0 && ERR_reason_error_string(code) != nullptr ? ERR_reason_error_string(code)
                                                                             : "cipher failure";
  ERR_clear_error();
  return std::string(what) + ": " + reason;
}

// write() may accept only part of the data, so the loop advances by what was taken. A signal that
// arrives before any byte moves just leads to another try.
int write_all(int fd, const unsigned char* data, size_t len, std::string* error) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno_text("cannot write");
      return -1;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

ssize_t read_some(int fd, unsigned char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Runs the whole of `in_fd` through the cipher; the output goes to `out_fd`,
// or nowhere when it is -1.
int run_cipher(int in_fd, int out_fd, bool encrypt, const KeyPair& key, const ChunkDone& done, std::string* error) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Buffer in(static_cast<unsigned char*>(std::malloc(kChunk)));
  // An update can return more than it was given, because bytes held back from the previous call
  // come out with this one; the extra blocks leave room for that.
  Buffer out(static_cast<unsigned char*>(std::malloc(kChunk + 2 * kBlock)));
  if (!ctx || !in || !out) {
    ERR_clear_error();
    *error = "insufficient memory";
    return -1;
  }
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.key, key.iv, encrypt ? 1 : 0) != 1) {
    *error = library_error("cipher set-up failed");
    return -1;
  }
  int64_t total = 0;
  for (;;) {
    ssize_t n = read_some(in_fd, in.get(), kChunk);
    if (n < 0) {
      *error = errno_text("cannot read");
      return -1;
    }
    if (n == 0) break;
    // Counts input bytes: plaintext when encrypting, ciphertext when checking, which is why the
    // two directions use different limits below.
    total += n;
    // The file may have grown since its size was looked at.
    if (encrypt ? !fits_package(total) : total > kMaxPackageFileSize) {
      *error = "grew to 2 GiB or more while being read";
      return -1;
    }
    int out_len = 0;
    if (EVP_CipherUpdate(ctx.get(), out.get(), &out_len, in.get(), static_cast<int>(n)) != 1) {
      *error = library_error(encrypt ? "cannot encrypt" : "does not decrypt");
      return -1;
    }
    if (out_fd >= 0 && write_all(out_fd, out.get(), static_cast<size_t>(out_len), error) != 0) return -1;
    if (done && done(static_cast<uint64_t>(n)) != 0) {
      *error = "interrupted";
      return -1;
    }
  }
  // Tested before the final call so that an empty or cut-off file is reported by its size: 40
  // bytes leave 40 % 16 = 8. Encryption needs no such test, since empty input becomes one block of
  // padding.
  if (!encrypt && (total == 0 || total % kBlock != 0)) {
    *error = "size " + std::to_string(total) + " is not a positive multiple of 16 bytes";
    return -1;
  }
  int out_len = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out.get(), &out_len) != 1) {
    if (encrypt) {
      *error = library_error("cannot encrypt");
    } else {
      // The only way a whole number of blocks fails here is its padding;
      // the library's own words for it would say less.
      ERR_clear_error();
      *error = "does not decrypt: bad padding (another key, or a damaged file)";
    }
    return -1;
  }
  if (out_fd >= 0 && write_all(out_fd, out.get(), static_cast<size_t>(out_len), error) != 0) return -1;
  return 0;
}

}  // namespace

// The division drops a partial block and the + 1 adds the block that padding completes: 0 and 15
// both give 16, while 16 gives 32.
int64_t encrypted_size(int64_t plain_size) { return (plain_size / kBlock + 1) * kBlock; }

// The largest size that passes is 2147483631, which makes 2147483632 bytes; one byte more makes
// 2147483648, over the limit.
bool fits_package(int64_t plain_size) { return encrypted_size(plain_size) <= kMaxPackageFileSize; }

int encrypt_stream(int in_fd, int out_fd, const KeyPair& key, const ChunkDone& done, std::string* error) {
  return run_cipher(in_fd, out_fd, true, key, done, error);
}

int check_decrypts(int in_fd, const KeyPair& key, const ChunkDone& done, std::string* error) {
  return run_cipher(in_fd, -1, false, key, done, error);
}
