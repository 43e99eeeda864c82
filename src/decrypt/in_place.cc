// In-place decryption of one file. The file is checked before anything is
// written: its length must be a positive multiple of the block size and its
// last block must end in valid padding. Then each chunk is read, decrypted
// and written back over itself; the plaintext of a block lies exactly where
// its ciphertext was, so nothing not yet read is ever overwritten. Two
// chunk buffers serve every file, whatever its size; a file of several MiB
// is split into parts of whole chunks that threads decrypt at once, each
// with two buffers of its own, taken once per walk.
#include "in_place.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "decrypt.h"
#include "out_of_memory.h"
#include "resources.h"
#include "threads.h"

namespace {

constexpr int32_t kBlock = 16;

void print_errno(const char* what) {
  int err = errno;
  std::printf("%s (%d:%s)\n", what, err, std::strerror(err));
}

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

// The decryption context in `slot`, keyed on first use, with `padding`;
// null when it cannot be had. Each use sets its chaining value.
EVP_CIPHER_CTX* keyed_decryption(CipherCtx* slot, int padding) {
  if (!*slot) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, patch_key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), padding) != 1) {
      return nullptr;
    }
    *slot = std::move(ctx);
  }
  return slot->get();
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
int check_last_block(int fd, int32_t len, const unsigned char* first, int32_t first_len, ChunkBuffers* bufs,
                     int32_t* plain_len) {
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
  EVP_CIPHER_CTX* ctx = keyed_decryption(&bufs->last_block, 1);
  if (ctx == nullptr || EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, chain) != 1) return cipher_unavailable();
  if (EVP_DecryptUpdate(ctx, out, &n1, in, len - tail_start) != 1 || EVP_DecryptFinal_ex(ctx, out + n1, &n2) != 1) {
    ERR_print_errors_fp(stderr);
    return -1;
  }
  *plain_len = tail_start + n1 + n2;
  return 0;
}

// A run of whole chunks that one thread decrypts, chained from the
// ciphertext block before it, which is read before any thread writes: CBC
// needs nothing else of the rest of the file. The first part is chained
// from the IV.
struct Part {
  int32_t begin = 0;
  int32_t end = 0;
  unsigned char chain[kBlock];
  unsigned char* in = nullptr;   // ciphertext of the chunk at hand
  unsigned char* out = nullptr;  // its plaintext
  EVP_CIPHER_CTX* ctx = nullptr;
  bool first_read = false;  // `in` holds the part's first chunk already

  // How far it got: every chunk before `at` is plaintext in the file,
  // `written` bytes of the one at `at` too, whose ciphertext is in `in`.
  int32_t at = 0;
  int32_t written = 0;
  bool wrote = false;  // whether it wrote, or tried to write, at all
  enum class Failed { kNo, kRead, kCipher, kWrite } failed = Failed::kNo;
  int err = 0;
};

// What the parts of one file share. A part that fails raises `stop`; the
// others end before their next chunk, so that the file is put back as soon
// as can be.
struct FileJob {
  int fd = -1;
  int32_t plain_len = 0;
  Part* parts = nullptr;
  int count = 0;
  std::atomic<bool> stop{false};
};

void decrypt_part(FileJob* job, Part* p) {
  p->at = p->begin;
  p->written = 0;
  while (p->at < p->end) {
    if (job->stop.load(std::memory_order_relaxed)) return;
    const int32_t n = std::min(kChunkSize, p->end - p->at);
    Part::Failed failed = Part::Failed::kNo;
    int out_n = 0;
    if (!(p->first_read && p->at == p->begin) && read_full(job->fd, p->in, n, p->at) != 0) {
      // Only a file changed under us gets here.
      failed = Part::Failed::kRead;
    } else if (EVP_DecryptUpdate(p->ctx, p->out, &out_n, p->in, n) != 1) {
      // The library's lines are in this thread's error queue: printed here.
      ERR_print_errors_fp(stderr);
      failed = Part::Failed::kCipher;
    } else {
      // The padding bytes are cut off by the truncation; never written.
      const int32_t keep = std::max(0, std::min(n, job->plain_len - p->at));
      p->wrote = true;
      if (write_full(job->fd, p->out, keep, p->at, &p->written) != 0) failed = Part::Failed::kWrite;
    }
    if (failed != Part::Failed::kNo) {
      p->err = errno;
      p->failed = failed;
      job->stop.store(true, std::memory_order_relaxed);
      return;
    }
    decrypt_counts().add(0, static_cast<uint64_t>(n));
    // The last chunk stays the one at hand: a failed cut sends it back.
    if (p->at + n == p->end) return;
    p->at += n;
    p->written = 0;
  }
}

struct PartThread {
  FileJob* job = nullptr;
  int index = 0;
};

void* part_thread(void* arg) {
  const PartThread* t = static_cast<const PartThread*>(arg);
  decrypt_part(t->job, &t->job->parts[t->index]);
  return nullptr;
}

// The threads that decrypt all parts but the first, one each; joined before
// the file is looked at again, however the function that started them
// returns.
class PartThreads {
 public:
  ~PartThreads() {
    for (int i = 1; i < started_; ++i) ::pthread_join(ids_[i], nullptr);
  }
  // Starts a thread for each part from the second on, until one cannot be
  // started; the number of parts that have a thread (the first counts as
  // the caller's).
  int start(FileJob* job) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return started_;
    // They call nothing deep: a small stack keeps the address space a
    // 32-bit device needs small too.
    ::pthread_attr_setstacksize(&attr, kStackSize);
    while (started_ < job->count) {
      args_[started_] = {job, started_};
      if (::pthread_create(&ids_[started_], &attr, part_thread, &args_[started_]) != 0) break;
      ++started_;
    }
    ::pthread_attr_destroy(&attr);
    return started_;
  }

 private:
  static constexpr size_t kStackSize = 256 * 1024;
  pthread_t ids_[kMaxDecryptThreads];
  PartThread args_[kMaxDecryptThreads];
  int started_ = 1;
};

// Puts back the ciphertext over what part `p` wrote: the first `written`
// bytes of the chunk at `at`, whose ciphertext is still in p->in, and every
// whole chunk before it in the part, whose ciphertext CBC encryption of the
// written plaintext from the part's chaining value gives back exactly. Only
// bytes that were overwritten are written, so the restore needs no new
// space and stays below any file size limit the failed write met.
int restore_part(int fd, Part* p, EVP_CIPHER_CTX* ctx) {
  int32_t done = 0;
  if (p->written > 0 && write_full(fd, p->in, p->written, p->at, &done) != 0) return -1;
  if (p->at == p->begin) return 0;
  // Back to the part's chaining value; the cipher and key stay as they
  // were set up.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, p->chain) != 1) {
    ERR_clear_error();
    errno = EIO;
    return -1;
  }
  for (off_t at = p->begin; at < p->at; at += kChunkSize) {
    int n = 0;
    if (read_full(fd, p->out, kChunkSize, at) != 0 || EVP_EncryptUpdate(ctx, p->in, &n, p->out, kChunkSize) != 1 ||
        write_full(fd, p->in, kChunkSize, at, &done) != 0) {
      return -1;
    }
  }
  return 0;
}

// Restores every part after a failure that was reported already; names the
// file as damaged, once, when even that fails. A part whose restore fails
// does not keep the others from theirs.
void put_back(int fd, Part* parts, int count, ChunkBuffers* bufs, const std::string& display) {
  int err = 0;
  for (int i = 0; i < count; ++i) {
    if (restore_part(fd, &parts[i], bufs->restore.get()) != 0 && err == 0) err = errno != 0 ? errno : EIO;
  }
  if (err != 0) std::printf("File damaged %s: restore fail (%d:%s)\n", display.c_str(), err, std::strerror(err));
}

// Sizes are signed 32-bit all the way through the cipher calls.
int check_size(const struct stat& st) {
  if (st.st_size > INT32_MAX) {
    errno = EFBIG;
    print_errno("get file size fail");
    return -1;
  }
  return 0;
}

// How many of bufs->parts, up to `wanted`, are ready or can be made ready
// now: the file is split into one part more than that.
int take_part_buffers(ChunkBuffers* bufs, int wanted) {
  int ready = 0;
  try {
    while (ready < wanted) {
      if (static_cast<size_t>(ready) == bufs->parts.size()) {
        PartBuffers pb;
        pb.in.reset(new (std::nothrow) unsigned char[kChunkSize]);
        pb.out.reset(new (std::nothrow) unsigned char[kChunkSize]);
        if (!pb.in || !pb.out || keyed_decryption(&pb.decrypt, 0) == nullptr) {
          ERR_clear_error();
          break;
        }
        bufs->parts.push_back(std::move(pb));
      }
      ++ready;
    }
  } catch (const std::bad_alloc&) {
    // A thread more is no need: the file is decrypted with those there are.
  }
  return ready;
}

// 0 with the plaintext in the file; -1 after a printed failure. *wrote says
// whether the file was written to at all.
int decrypt_chunks(int fd, const struct stat& st, const std::string& display, ChunkBuffers* bufs, bool* wrote) {
  *wrote = false;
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
  if (check_last_block(fd, len, bufs->in.get(), first_len, bufs, &plain_len) != 0) return -1;

  // Padding is off: the last block was checked above, and the plaintext of
  // every chunk comes out at once, the same size as its ciphertext.
  EVP_CIPHER_CTX* ctx = keyed_decryption(&bufs->first_part, 0);
  if (ctx == nullptr || EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, patch_iv) != 1) {
    return cipher_unavailable();
  }

  // The parts start at chunk boundaries, as evenly spread as whole chunks
  // allow, and each one's chaining value is read before anything is
  // written: the block before a part is the last one its neighbour writes.
  Part parts[kMaxDecryptThreads];
  int count = decrypt_parts(len, bufs->threads);
  if (count > 1) count = 1 + take_part_buffers(bufs, count - 1);
  const int32_t chunks = (len + kChunkSize - 1) / kChunkSize;
  for (int i = 0; i < count; ++i) {
    Part& p = parts[i];
    p.begin = static_cast<int32_t>(static_cast<int64_t>(chunks) * i / count) * kChunkSize;
    p.end = i + 1 < count ? static_cast<int32_t>(static_cast<int64_t>(chunks) * (i + 1) / count) * kChunkSize : len;
    p.at = p.begin;
    if (i == 0) {
      std::memcpy(p.chain, patch_iv, kBlock);
      p.in = bufs->in.get();
      p.out = bufs->out.get();
      p.ctx = ctx;
      p.first_read = true;
      continue;
    }
    PartBuffers& pb = bufs->parts[static_cast<size_t>(i - 1)];
    p.in = pb.in.get();
    p.out = pb.out.get();
    p.ctx = pb.decrypt.get();
    if (read_full(fd, p.chain, kBlock, p.begin - kBlock) != 0) {
      print_errno("fread fail");
      return -1;
    }
    if (EVP_DecryptInit_ex(p.ctx, nullptr, nullptr, nullptr, p.chain) != 1) return cipher_unavailable();
  }

  FileJob job;
  job.fd = fd;
  job.plain_len = plain_len;
  job.parts = parts;
  job.count = count;
  {
    PartThreads threads;
    const int started = count > 1 ? threads.start(&job) : 1;
    // The first part, and those whose thread could not be started, are
    // this thread's.
    decrypt_part(&job, &parts[0]);
    for (int i = started; i < count; ++i) decrypt_part(&job, &parts[i]);
  }
  for (int i = 0; i < count; ++i) *wrote = *wrote || parts[i].wrote;
  // What failed first in the file is what one thread would have met.
  for (int i = 0; i < count; ++i) {
    const Part& p = parts[i];
    if (p.failed == Part::Failed::kNo) continue;
    errno = p.err;
    if (p.failed == Part::Failed::kRead) print_errno("fread fail");
    if (p.failed == Part::Failed::kWrite) print_errno("fwrite fail");
    put_back(fd, parts, count, bufs, display);
    return -1;
  }

  if (::ftruncate(fd, plain_len) != 0) {
    print_errno("ftruncate fail");
    put_back(fd, parts, count, bufs, display);
    return -1;
  }
  return 0;
}

// 0 when the kernel grants a read lease on `fd`, open for reading only;
// the errno of the refusal otherwise. It grants one only while no
// descriptor or mapping of the file is open for writing anywhere, by any
// process and under any of its names: it looks at the file's count of
// writers, which a shared writable mapping keeps up after its descriptor is
// closed. Readers do not count, and need not: they cannot change what is
// decrypted. The lease is given back at once.
int lease_shows_no_writer(int fd) {
  // A writer that opens the file while we hold the lease sends us SIGIO,
  // whose default action would end the run half-way through the tree. It
  // stays ignored from the first lease on: a notice sent just before the
  // lease was given back may still be on its way when a memory checker or
  // an emulator passes signals on late. Commands the run starts get every
  // signal at its default again.
  static std::atomic<bool> sigio_ignored{false};
  if (!sigio_ignored.load(std::memory_order_acquire)) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGIO, &ignore, nullptr) != 0) return errno;
    sigio_ignored.store(true, std::memory_order_release);
  }
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return errno;
  // Given back before the file is opened for writing: that open would
  // break our own lease, and being non-blocking, fail.
  if (::fcntl(fd, F_SETLEASE, F_UNLCK) != 0) return errno;
  return 0;
}

// File systems that write a changed block somewhere new and free the old one
// only once the change is committed, so that rewriting a file takes as many
// free blocks as the file has (f_type of fstatfs()):
constexpr uint32_t kOutOfPlace[] = {
    0x9123683e,  // btrfs
    0xf2f52010,  // f2fs
    0x24051905,  // UBIFS
    0x000072b6,  // JFFS2
    0x00003434,  // NILFS2
    0xca451a4e,  // bcachefs
    0x2fc12fc1,  // ZFS
    0x5941ff53,  // YAFFS2
    // overlayfs: a file is written on the upper layer, whose kind it does
    // not tell; it reports the upper layer's free space, so that is asked
    // for, as if the upper layer wrote out of place.
    0x794c7630,
};

// 0 when rewriting the file open as `fd` (fstat() `st`) cannot run out of
// space half-way for want of blocks the file has now: its file system
// writes in place, or has as many free blocks as the file has, counted in
// the units fstatfs() counts free blocks in. No margin is added: the
// plaintext is never longer than the ciphertext, what another process takes
// meanwhile no fixed margin could bound, and a failed write is still put
// back. -1 after a line naming `display`.
int check_room(int fd, const struct stat& st, const std::string& display, ChunkBuffers* bufs) {
  // A file system that writes in place stays one: it is asked once per
  // device. The free space of one that does not is asked for every file,
  // since the blocks earlier files gave up may not be free yet.
  if (bufs->in_place_known && bufs->in_place_dev == st.st_dev) return 0;
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) {
    int err = errno;
    std::printf("Skipping %s: cannot tell the free space of its file system (%d:%s)\n", display.c_str(), err,
                std::strerror(err));
    return -1;
  }
  const uint32_t type = static_cast<uint32_t>(fs.f_type);
  if (std::find(std::begin(kOutOfPlace), std::end(kOutOfPlace), type) == std::end(kOutOfPlace)) {
    bufs->in_place_known = true;
    bufs->in_place_dev = st.st_dev;
    return 0;
  }
  const uint64_t unit = fs.f_frsize > 0 ? static_cast<uint64_t>(fs.f_frsize)
                                        : static_cast<uint64_t>(fs.f_bsize > 0 ? fs.f_bsize : 1);
  const uint64_t blocks = (static_cast<uint64_t>(st.st_size) + unit - 1) / unit;
  if (static_cast<uint64_t>(fs.f_bavail) >= blocks) return 0;
  // Fewer free blocks than the file has, which is below 2^31 bytes: the
  // products cannot overflow.
  std::printf("Skipping %s: rewriting it needs %llu bytes free on its file system, %llu are free\n", display.c_str(),
              static_cast<unsigned long long>(blocks * unit),
              static_cast<unsigned long long>(static_cast<uint64_t>(fs.f_bavail) * unit));
  return -1;
}

}  // namespace

int decrypt_threads_allowed() { return usable_threads(); }

int decrypt_parts(int32_t len, int threads) {
#if OPENSSL_VERSION_NUMBER < 0x10100000L
  (void)len;
  (void)threads;
  return 1;
#else
  const int most = std::min(threads, kMaxDecryptThreads);
  return std::max(1, std::min(most, static_cast<int>(len / kMinPartSize)));
#endif
}

int open_for_rewrite(int dir_fd, const char* name, int read_fd, const struct stat& st, const std::string& display,
                     Fd* out) {
  const int lease_err = lease_shows_no_writer(read_fd);
  // Opened whatever the lease said: a file the run could not open for
  // writing is reported as such, whoever else holds it.
  Fd fd(::openat(dir_fd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    std::printf("Open file fail %s (%d:%s)\n", display.c_str(), err, std::strerror(err));
    return -1;
  }
  if (lease_err == EAGAIN || lease_err == EBUSY) {
    std::printf("Skipping %s: another process has it open for writing\n", display.c_str());
    return -1;
  }
  if (lease_err != 0) {
    // No lease, no way to know who else may write the file: it is left as
    // it is rather than written blind.
    std::printf("Skipping %s: cannot make sure that no other process has it open for writing (%d:%s)\n",
                display.c_str(), lease_err, std::strerror(lease_err));
    return -1;
  }
  // The name is looked up a second time. Whatever it names now, only root
  // and the run's user could have put there, but it is not the file that
  // was found free of writers.
  struct stat now;
  if (::fstat(fd.get(), &now) != 0) {
    std::printf("Unable to stat file: %s\n", display.c_str());
    return -1;
  }
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    std::printf("Skipping %s: it was replaced while it was being opened\n", display.c_str());
    return -1;
  }
  *out = std::move(fd);
  return 0;
}

int decrypt_open_file(int fd, const struct stat& st, const std::string& display, ChunkBuffers* bufs) {
  if (check_size(st) != 0 || check_room(fd, st, display, bufs) != 0) return -1;
  bool wrote = false;
  int rc = decrypt_chunks(fd, st, display, bufs, &wrote);
  // Writing clears set-user-ID and set-group-ID for ordinary users, so the
  // mode is set again after a failed write too.
  if (wrote && ::fchmod(fd, st.st_mode & 07777) != 0 && rc == 0) ::fchmod(fd, 0755);
  return rc;
}

bool writes_through_a_program(int dir_fd) {
  constexpr uint32_t kFuse = 0x65735546;
  struct statfs fs;
  return ::fstatfs(dir_fd, &fs) == 0 && static_cast<uint32_t>(fs.f_type) == kFuse;
}

int writes_land_where_told(int fd) {
  unsigned char first[32];
  unsigned char second[16];
  unsigned char got[48];
  std::memset(first, 'a', sizeof first);
  std::memset(second, 'b', sizeof second);
  // A short write says no errno: it is a full file system.
  errno = ENOSPC;
  if (::pwrite(fd, first, sizeof first, 0) != static_cast<ssize_t>(sizeof first) ||
      ::pread(fd, got, sizeof second, 0) != static_cast<ssize_t>(sizeof second) ||
      ::pwrite(fd, second, sizeof second, 0) != static_cast<ssize_t>(sizeof second) || ::fdatasync(fd) != 0) {
    const int err = errno;
    ::ftruncate(fd, 0);
    errno = err;
    return -1;
  }
  // The written pages are clean now: dropped, they are read from the file
  // system again.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  const ssize_t n = ::pread(fd, got, sizeof got, 0);
  const int err = errno;
  if (::ftruncate(fd, 0) != 0 || n < 0) {
    errno = n < 0 ? err : errno;
    return -1;
  }
  const bool landed = n == static_cast<ssize_t>(sizeof first) && std::memcmp(got, second, sizeof second) == 0 &&
                      std::memcmp(got + sizeof second, first + sizeof second, sizeof first - sizeof second) == 0;
  return landed ? 0 : 1;
}

int check_open_file(int fd, const struct stat& st, const std::string& display, ChunkBuffers* bufs) {
  if (check_size(st) != 0 || check_room(fd, st, display, bufs) != 0) return -1;
  int32_t plain_len = 0;
  return check_last_block(fd, static_cast<int32_t>(st.st_size), nullptr, 0, bufs, &plain_len);
}
