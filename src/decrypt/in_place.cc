// In-place decryption of one file. The file is checked before anything is
// written: its length must be a positive multiple of the block size and its
// last block must end in valid padding. Then each chunk is read, decrypted
// and written back over itself; the plaintext of a block lies exactly where
// its ciphertext was, so nothing not yet read is ever overwritten. Two
// chunk buffers serve every file, whatever its size.
#include "in_place.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "decrypt.h"
#include "out_of_memory.h"
#include "resources.h"

namespace {

constexpr int32_t kBlock = 16;

void print_errno(const char* what) {
  int err = errno;
  std::printf("%s (%d:%s)\n", what, err, std::strerror(err));
}

// A write lease on the run's own descriptor: the kernel grants it only while
// no other descriptor or mapping of the file is open anywhere, by any name,
// and tells us when someone opens the file while we hold it. Without it, a
// descriptor that another user opened while the file was still theirs would
// survive the package being taken over and let them rewrite the plaintext
// between its decryption and its use.
class WriteLease {
 public:
  // 0 with the lease held; -1 after a line naming `display`.
  int take(int fd, const std::string& display) {
    // Someone opening the file while we hold the lease sends us SIGIO,
    // whose default action would end the run half-way through a file; the
    // break is seen through F_GETLEASE instead. It stays ignored from the
    // first lease on: a notice sent just before the lease was let go may
    // still be on its way when a memory checker or an emulator passes
    // signals on late. Commands the run starts get every signal at its
    // default again.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGIO, &ignore, nullptr) != 0) {
      print_refusal(display, errno);
      return -1;
    }
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
      int err = errno;
      if (err == EAGAIN || err == EBUSY) {
        std::printf("Skipping %s: another process has it open\n", display.c_str());
      } else {
        // No lease, no way to know who else holds the file: it is left as
        // it is rather than written blind.
        print_refusal(display, err);
      }
      return -1;
    }
    fd_ = fd;
    return 0;
  }

  // Whether the lease is still ours alone: false once another process has
  // begun to open the file (its open waits for us) or the kernel has taken
  // the lease back after the break time.
  bool intact() const { return fd_ >= 0 && ::fcntl(fd_, F_GETLEASE) == F_WRLCK; }

  ~WriteLease() {
    if (fd_ < 0) return;
    ::fcntl(fd_, F_SETLEASE, F_UNLCK);
  }

 private:
  static void print_refusal(const std::string& display, int err) {
    std::printf("Skipping %s: cannot make sure that no other process has it open (%d:%s)\n", display.c_str(), err,
                std::strerror(err));
  }

  int fd_ = -1;
};

// Reads exactly `len` bytes at `offset`; a file that ended early is a failure.
int read_full(int fd, unsigned char* buf, int32_t len, off_t offset) {
  int32_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, buf + done, static_cast<size_t>(len - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // The file is shorter than it was when it was looked at.
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<int32_t>(n);
  }
  return 0;
}

// Writes `len` bytes at `offset`; *done tells how many reached the file,
// also after a failure.
int write_full(int fd, const unsigned char* buf, int32_t len, off_t offset, int32_t* done) {
  *done = 0;
  while (*done < len) {
    ssize_t n = ::pwrite(fd, buf + *done, static_cast<size_t>(len - *done), offset + *done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return -1;
    }
    *done += static_cast<int32_t>(n);
  }
  return 0;
}

// A cipher context that could not be had or set up. With a fixed cipher and
// key that happens only when an allocation fails (the library also takes
// the cipher's tables from the heap on first use): the file is not at
// fault, and the run ends for want of memory.
int cipher_unavailable() {
  ERR_clear_error();
  out_of_memory();
  return -1;
}

int take_buffers(ChunkBuffers* bufs) {
  if (!bufs->in) bufs->in.reset(new (std::nothrow) unsigned char[kChunkSize]);
  if (!bufs->out) bufs->out.reset(new (std::nothrow) unsigned char[kChunkSize]);
  if (!bufs->restore) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, patch_key, patch_iv) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1) {
      bufs->restore = std::move(ctx);
    } else {
      ERR_clear_error();
    }
  }
  return bufs->in && bufs->out && bufs->restore ? 0 : -1;
}

// Decrypts the last block (with the block before it, or the IV, as chaining
// value) with padding on, so that a bad file fails in the very call, with
// the very error lines, that a decryption of the whole file would. `first`
// holds the file's first chunk (null: read what is needed). 0 with the
// plaintext length in *plain_len.
int check_last_block(int fd, int32_t len, const unsigned char* first, int32_t first_len, int32_t* plain_len) {
  // From the last block's start, or for a length that is no multiple of the
  // block size, from a block boundary before its ragged end.
  int32_t tail_start = len >= kBlock ? (len - kBlock) / kBlock * kBlock : 0;
  int32_t from = tail_start >= kBlock ? tail_start - kBlock : 0;
  unsigned char tail[3 * kBlock];
  const unsigned char* bytes = tail;
  if (first != nullptr && len <= first_len) {
    bytes = first + from;
  } else if (read_full(fd, tail, len - from, from) != 0) {
    print_errno("fread fail");
    return -1;
  }
  const unsigned char* chain = tail_start >= kBlock ? bytes : patch_iv;
  const unsigned char* in = bytes + (tail_start - from);
  unsigned char out[3 * kBlock];
  int n1 = 0;
  int n2 = 0;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, patch_key, chain) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 1) != 1) {
    return cipher_unavailable();
  }
  if (EVP_DecryptUpdate(ctx.get(), out, &n1, in, len - tail_start) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n1, &n2) != 1) {
    ERR_print_errors_fp(stderr);
    return -1;
  }
  *plain_len = tail_start + n1 + n2;
  return 0;
}

// Puts back the ciphertext over what was written before a failure: the
// first `written` bytes of the chunk at `chunk_at`, whose ciphertext is still
// in bufs->in, and every whole chunk before it, whose ciphertext CBC
// encryption of the written plaintext from the IV gives back exactly. Only
// bytes that were overwritten are written, so the restore needs no new
// space and stays below any file size limit the failed write met.
int restore(int fd, off_t chunk_at, int32_t written, ChunkBuffers* bufs) {
  int32_t done = 0;
  if (written > 0 && write_full(fd, bufs->in.get(), written, chunk_at, &done) != 0) return -1;
  if (chunk_at == 0) return 0;
  // Back to the IV; the cipher and key stay as they were set up.
  EVP_CIPHER_CTX* ctx = bufs->restore.get();
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, patch_iv) != 1) {
    ERR_clear_error();
    errno = EIO;
    return -1;
  }
  for (off_t at = 0; at < chunk_at; at += kChunkSize) {
    int n = 0;
    if (read_full(fd, bufs->out.get(), kChunkSize, at) != 0 ||
        EVP_EncryptUpdate(ctx, bufs->in.get(), &n, bufs->out.get(), kChunkSize) != 1 ||
        write_full(fd, bufs->in.get(), kChunkSize, at, &done) != 0) {
      return -1;
    }
  }
  return 0;
}

// Restores after a failure that was reported already; names the file as
// damaged when even that fails.
void put_back(int fd, off_t chunk_at, int32_t written, ChunkBuffers* bufs, const std::string& display) {
  if (restore(fd, chunk_at, written, bufs) != 0) {
    int err = errno;
    std::printf("File damaged %s: restore fail (%d:%s)\n", display.c_str(), err, std::strerror(err));
  }
}

// One line for the failed call, then the restore.
void undo_write(int fd, off_t chunk_at, int32_t written, ChunkBuffers* bufs, const std::string& display,
                const char* what) {
  print_errno(what);
  put_back(fd, chunk_at, written, bufs, display);
}

// 0 with the plaintext in the file; -1 after a printed failure. *wrote says
// whether the file was written to at all.
// Sizes are signed 32-bit all the way through the cipher calls.
int check_size(const struct stat& st) {
  if (st.st_size > INT32_MAX) {
    errno = EFBIG;
    print_errno("get file size fail");
    return -1;
  }
  return 0;
}

// What decrypt_chunks() does when the lease broke: one line, and the file
// goes back to its ciphertext, so that whoever opens it next finds nothing
// this run will use.
void give_up_to_opener(int fd, off_t chunk_at, int32_t written, ChunkBuffers* bufs, const std::string& display) {
  std::printf("Skipping %s: another process opened it during decryption\n", display.c_str());
  put_back(fd, chunk_at, written, bufs, display);
}

int decrypt_chunks(int fd, const struct stat& st, const std::string& display, ChunkBuffers* bufs,
                   const WriteLease& lease, bool* wrote) {
  *wrote = false;
  if (check_size(st) != 0) return -1;
  const int32_t len = static_cast<int32_t>(st.st_size);
  if (take_buffers(bufs) != 0) {
    out_of_memory();
    return -1;
  }
  const int32_t first_len = std::min(len, kChunkSize);
  if (read_full(fd, bufs->in.get(), first_len, 0) != 0) {
    print_errno("fread fail");
    return -1;
  }
  int32_t plain_len = 0;
  if (check_last_block(fd, len, bufs->in.get(), first_len, &plain_len) != 0) return -1;

  // Padding is off: the last block was checked above, and the plaintext of
  // every chunk comes out at once, the same size as its ciphertext.
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, patch_key, patch_iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return cipher_unavailable();
  }
  int32_t at = 0;
  int32_t written = 0;
  while (at < len) {
    const int32_t n = std::min(kChunkSize, len - at);
    if (at > 0 && read_full(fd, bufs->in.get(), n, at) != 0) {
      // Only a file changed under us gets here; what was written goes back.
      undo_write(fd, at, 0, bufs, display, "fread fail");
      return -1;
    }
    int out_n = 0;
    if (EVP_DecryptUpdate(ctx.get(), bufs->out.get(), &out_n, bufs->in.get(), n) != 1) {
      ERR_print_errors_fp(stderr);
      put_back(fd, at, 0, bufs, display);
      return -1;
    }
    // The padding bytes are cut off by the truncation below; never written.
    const int32_t keep = std::max(0, std::min(n, plain_len - at));
    // An opener waits for us only up to the lease break time; the rest is
    // not written once one has shown up.
    if (!lease.intact()) {
      give_up_to_opener(fd, at, 0, bufs, display);
      return -1;
    }
    *wrote = true;
    if (write_full(fd, bufs->out.get(), keep, at, &written) != 0) {
      undo_write(fd, at, written, bufs, display, "fwrite fail");
      return -1;
    }
    if (at + n == len) break;
    at += n;
  }
  if (::ftruncate(fd, plain_len) != 0) {
    undo_write(fd, at, written, bufs, display, "ftruncate fail");
    return -1;
  }
  // Checked once more with the file whole: an opener let in after this
  // point finds the plaintext. The last chunk goes back whole, the padding
  // that the truncation cut off included.
  if (!lease.intact()) {
    give_up_to_opener(fd, at, std::min(kChunkSize, len - at), bufs, display);
    return -1;
  }
  return 0;
}

}  // namespace

int decrypt_open_file(int fd, const struct stat& st, const std::string& display, ChunkBuffers* bufs) {
  // Taken before the file is read: what is checked is then what is written
  // over, and no one else can write it meanwhile. Given back once the mode
  // is set again.
  WriteLease lease;
  if (lease.take(fd, display) != 0) return -1;
  bool wrote = false;
  int rc = decrypt_chunks(fd, st, display, bufs, lease, &wrote);
  // Writing clears set-user-ID and set-group-ID for ordinary users, so the
  // mode is set again after a failed write too.
  if (wrote && ::fchmod(fd, st.st_mode & 07777) != 0 && rc == 0) ::fchmod(fd, 0755);
  return rc;
}

int check_open_file(int fd, const struct stat& st, const std::string& display) {
  // Whether the lease would be granted now, said as the run would say it.
  {
    WriteLease lease;
    if (lease.take(fd, display) != 0) return -1;
  }
  int32_t plain_len = 0;
  if (check_size(st) != 0) return -1;
  return check_last_block(fd, static_cast<int32_t>(st.st_size), nullptr, 0, &plain_len);
}
