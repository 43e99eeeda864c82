// The tree walk and in-place decryption of one file.
#include "decrypt.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "resources.h"

unsigned char* patch_key = nullptr;
unsigned char* patch_iv = nullptr;

namespace {

// Files and directories already taken in this walk, by device and inode.
using Seen = std::set<std::pair<dev_t, ino_t>>;

// Decrypts `in` into `out` (at least in_len + 64 bytes). 0 with the
// plaintext length in *out_len; -1 after printing the library's errors.
int decrypt_buffer(const unsigned char* in, int32_t in_len, unsigned char* out, int* out_len) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int first = 0;
  int second = 0;
  if (!ctx) {
    ERR_print_errors_fp(stderr);
    return -1;
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 1);
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, patch_key, patch_iv) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &first, in, in_len) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + first, &second) != 1) {
    ERR_print_errors_fp(stderr);
    return -1;
  }
  *out_len = first + second;
  return 0;
}

int walk(const std::string& dir, Seen* seen) {
  Dir d(::opendir(dir.c_str()));
  if (!d) {
    std::fprintf(stderr, "Can't open %s\n", dir.c_str());
    return -1;
  }
  // A read error of the stream ends the directory like its end does.
  while (const struct dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      std::printf("Unable to stat file: %s\n", path.c_str());
      continue;
    }
    // A second decryption would take the plaintext for ciphertext and could
    // corrupt it; a second descent through a link cycle would never end.
    if (!seen->insert({st.st_dev, st.st_ino}).second) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(path, seen);
    } else {
      decrypt_file_in_place(path);
    }
  }
  return 0;
}

}  // namespace

int decrypt_tree(const std::string& dir) {
  Seen seen;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) seen.insert({st.st_dev, st.st_ino});
  return walk(dir, &seen);
}

int decrypt_file_in_place(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    std::printf("Unable to stat file: %s\n", path.c_str());
    return -1;
  }
  // FIFOs, sockets and devices are never opened: a FIFO would block the
  // walk, and a device is no package file to rewrite.
  if (!S_ISREG(st.st_mode)) {
    std::printf("Skipping %s: not a regular file\n", path.c_str());
    return -1;
  }
  unsigned char* raw = nullptr;
  int32_t in_len = 0;
  if (read_whole_file(path, &raw, &in_len) != 0) return -1;
  Buffer in(raw);
  Buffer out(static_cast<unsigned char*>(std::malloc(static_cast<size_t>(in_len) + 64)));
  if (!out) {
    std::puts("Insufficient memory");
    return -1;
  }
  int plain_len = 0;
  if (decrypt_buffer(in.get(), in_len, out.get(), &plain_len) != 0) return -1;
  // The ciphertext is kept until the plaintext is safely in the file, so a
  // failed write can put it back.
  int rc = write_whole_file(path, out.get(), plain_len, in.get(), in_len);
  // Writing clears set-user-ID and set-group-ID for ordinary users, so the
  // mode is set again after a failed write too.
  if (::chmod(path.c_str(), st.st_mode & 07777) != 0 && rc == 0) ::chmod(path.c_str(), 0755);
  return rc;
}
