// bench-tool - helpers of the benchmark harness (bench/run) that need the
// crypto library; timing is bench-measure's job.
//
//   bench-tool encrypt-tree KEY_FILE SRC DST
//     Writes every regular file under SRC to the same path under DST as one
//     AES-256-CBC + PKCS#7 ciphertext under the key file's key and IV, with
//     its mode; directories are made with their modes. The bytes are those
//     of `openssl enc -aes-256-cbc -K KEY -iv IV`, without starting one
//     process per file.
//   bench-tool key-hex KEY_FILE
//     Prints the key and the IV as hex, one per line.
//   bench-tool sha256 DIR
//     Hashes every regular file under DIR with SHA-256, read in chunks of
//     256 KiB, and prints `DIGEST PATH` for each (PATH relative to DIR): one
//     pass over the package by the crypto library the signed runner's
//     manifest check uses, its floor.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "key_file.h"
#include "resources.h"

namespace {

void print_errno(const char* what, const std::string& path) {
  int err = errno;
  std::fprintf(stderr, "bench-tool: %s %s: %s\n", what, path.c_str(), std::strerror(err));
}

int read_all(const std::string& path, std::vector<unsigned char>* out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    print_errno("cannot open", path);
    return -1;
  }
  out->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = ::read(fd.get(), out->data() + done, out->size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      print_errno("cannot read", path);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

int write_all(const std::string& path, const unsigned char* data, size_t len, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    print_errno("cannot create", path);
    return -1;
  }
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd.get(), data + done, len - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      print_errno("cannot write", path);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  // The umask must not change the mode the dataset asks for.
  if (::fchmod(fd.get(), mode) != 0 || ::close(fd.release()) != 0) {
    print_errno("cannot finish", path);
    return -1;
  }
  return 0;
}

int encrypt_file(const KeyPair& key, const std::string& src, const std::string& dst, mode_t mode) {
  std::vector<unsigned char> plain;
  if (read_all(src, &plain) != 0) return -1;
  if (plain.size() > 0x7fffffffu - 16) {
    std::fprintf(stderr, "bench-tool: %s is too large\n", src.c_str());
    return -1;
  }
  std::vector<unsigned char> cipher(plain.size() + 16);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int first = 0;
  int second = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.key, key.iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher.data(), &first, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher.data() + first, &second) != 1) {
    ERR_print_errors_fp(stderr);
    return -1;
  }
  return write_all(dst, cipher.data(), static_cast<size_t>(first + second), mode);
}

int encrypt_tree(const KeyPair& key, const std::string& src, const std::string& dst, mode_t dir_mode) {
  // Owner access first, so that the directory can be filled; its own mode
  // once it is complete.
  if (::mkdir(dst.c_str(), 0700) != 0 && errno != EEXIST) {
    print_errno("cannot create", dst);
    return -1;
  }
  Dir d(::opendir(src.c_str()));
  if (!d) {
    print_errno("cannot open", src);
    return -1;
  }
  while (const struct dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string from = src + "/" + e->d_name;
    std::string to = dst + "/" + e->d_name;
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) {
      print_errno("cannot stat", from);
      return -1;
    }
    int rc = -1;
    if (S_ISDIR(st.st_mode)) {
      rc = encrypt_tree(key, from, to, st.st_mode & 07777);
    } else if (S_ISREG(st.st_mode)) {
      rc = encrypt_file(key, from, to, st.st_mode & 07777);
    } else {
      std::fprintf(stderr, "bench-tool: %s is neither a file nor a directory\n", from.c_str());
    }
    if (rc != 0) return -1;
  }
  if (::chmod(dst.c_str(), dir_mode) != 0) {
    print_errno("cannot set the mode of", dst);
    return -1;
  }
  return 0;
}

constexpr size_t kHashChunk = 256 * 1024;

// What the manifest check does per file, without its bookkeeping: the size
// from fstat(), then reads of that much and no more.
int hash_file(const std::string& path, EVP_MD_CTX* ctx, std::vector<unsigned char>* buf, std::string* hex) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    print_errno("cannot open", path);
    return -1;
  }
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    ERR_print_errors_fp(stderr);
    return -1;
  }
  off_t total = 0;
  while (total < st.st_size) {
    size_t want = buf->size();
    if (static_cast<off_t>(want) > st.st_size - total) want = static_cast<size_t>(st.st_size - total);
    ssize_t n = ::read(fd.get(), buf->data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      print_errno("cannot read", path);
      return -1;
    }
    if (EVP_DigestUpdate(ctx, buf->data(), static_cast<size_t>(n)) != 1) {
      ERR_print_errors_fp(stderr);
      return -1;
    }
    total += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &md_len) != 1) {
    ERR_print_errors_fp(stderr);
    return -1;
  }
  *hex = to_hex(md, static_cast<int>(md_len));
  return 0;
}

int hash_tree(const std::string& dir, const std::string& rel, EVP_MD_CTX* ctx, std::vector<unsigned char>* buf) {
  Dir d(::opendir(dir.c_str()));
  if (!d) {
    print_errno("cannot open", dir);
    return -1;
  }
  while (const struct dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string path = dir + "/" + e->d_name;
    std::string name = rel.empty() ? std::string(e->d_name) : rel + "/" + e->d_name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      print_errno("cannot stat", path);
      return -1;
    }
    if (S_ISDIR(st.st_mode)) {
      if (hash_tree(path, name, ctx, buf) != 0) return -1;
    } else if (S_ISREG(st.st_mode)) {
      std::string hex;
      if (hash_file(path, ctx, buf, &hex) != 0) return -1;
      std::printf("%s %s\n", hex.c_str(), name.c_str());
    }
  }
  return 0;
}

int load_key(const char* path, KeyPair* key) {
  std::string error;
  if (read_key_file(path, key, &error) != 0) {
    std::fprintf(stderr, "bench-tool: %s\n", error.c_str());
    return -1;
  }
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench-tool encrypt-tree KEY_FILE SRC DST\n"
               "       bench-tool key-hex KEY_FILE\n"
               "       bench-tool sha256 DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "encrypt-tree" && argc == 5) {
    KeyPair key;
    if (load_key(argv[2], &key) != 0) return 1;
    struct stat st;
    if (::stat(argv[3], &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "bench-tool: %s is not a directory\n", argv[3]);
      return 1;
    }
    return encrypt_tree(key, argv[3], argv[4], st.st_mode & 07777) == 0 ? 0 : 1;
  }
  if (cmd == "key-hex" && argc == 3) {
    KeyPair key;
    if (load_key(argv[2], &key) != 0) return 1;
    std::printf("%s\n%s\n", to_hex(key.key, 32).c_str(), to_hex(key.iv, 16).c_str());
    return 0;
  }
  if (cmd == "sha256" && argc == 3) {
    MdCtx ctx = new_md_ctx();
    std::vector<unsigned char> buf(kHashChunk);
    if (!ctx) {
      ERR_print_errors_fp(stderr);
      return 1;
    }
    if (hash_tree(argv[2], "", ctx.get(), &buf) != 0) return 1;
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return usage();
}
