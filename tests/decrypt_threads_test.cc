// A file decrypted by several threads at once: each part chained from the
// ciphertext block before it, the bytes exactly what one thread writes, and
// a failure in any part putting back the ciphertext of every byte that any
// thread wrote. The threads are asked for here (ChunkBuffers::threads), so
// this runs the same on any machine, however many cores the run may use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "decrypt.h"
#include "in_place.h"
#include "key_material.h"
#include "resources.h"
#include "test_util.h"

// pwrite and ftruncate are wrapped at link time. The wrapper notes which
// threads write, and when armed, fails the write that reaches g_fail_at:
// what comes before that offset in the same call is written, then the call
// fails as on a full disk (with g_fail_rest, every call after it too). The
// failing call first waits until g_wait_writers threads have written, so
// that the other parts have plaintext in the file to put back. g_open_at
// instead opens the file by name right before the write that reaches it.
extern "C" ssize_t __real_pwrite64(int fd, const void* p, size_t n, off_t at);
extern "C" int __real_ftruncate64(int fd, off_t length);
// pthread_create too: when armed, it starts g_threads_left more threads and
// then fails as when the system has no more to give.
extern "C" int __real_pthread_create(pthread_t* id, const pthread_attr_t* attr, void* (*run)(void*), void* arg);

namespace {

std::mutex g_mu;
std::condition_variable g_writer_seen;
std::vector<pthread_t> g_writers;
off_t g_fail_at = -1;
bool g_fail_rest = false;
bool g_failed = false;
size_t g_wait_writers = 0;
off_t g_open_at = -1;
std::string g_open_path;
int g_opener_errno = 0;
bool g_ftruncate_fail = false;
int g_threads_left = -1;  // -1: never fail

void reset_hooks() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_writers.clear();
  g_fail_at = -1;
  g_fail_rest = false;
  g_failed = false;
  g_wait_writers = 0;
  g_open_at = -1;
  g_opener_errno = 0;
  g_ftruncate_fail = false;
  g_threads_left = -1;
}

}  // namespace

extern "C" ssize_t __wrap_pwrite64(int fd, const void* p, size_t n, off_t at) {
  std::unique_lock<std::mutex> lock(g_mu);
  bool known = false;
  for (pthread_t t : g_writers) known = known || ::pthread_equal(t, ::pthread_self());
  if (!known) {
    g_writers.push_back(::pthread_self());
    g_writer_seen.notify_all();
  }
  const bool reaches = g_fail_at >= at && g_fail_at < at + static_cast<off_t>(n);
  if (g_failed && g_fail_rest) {
    errno = ENOSPC;
    return -1;
  }
  if (!g_failed && reaches) {
    g_writer_seen.wait_for(lock, std::chrono::seconds(20), [] { return g_writers.size() >= g_wait_writers; });
    if (g_fail_at > at) {
      // The bytes before the mark reach the file; the call for the rest
      // fails.
      size_t part = static_cast<size_t>(g_fail_at - at);
      lock.unlock();
      return __real_pwrite64(fd, p, part, at);
    }
    g_failed = true;
    errno = ENOSPC;
    return -1;
  }
  if (g_open_at >= at && g_open_at < at + static_cast<off_t>(n)) {
    g_writer_seen.wait_for(lock, std::chrono::seconds(20), [] { return g_writers.size() >= g_wait_writers; });
    g_open_at = -1;
    int other = ::open(g_open_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    g_opener_errno = other < 0 ? errno : 0;
    if (other >= 0) ::close(other);
  }
  lock.unlock();
  return __real_pwrite64(fd, p, n, at);
}

extern "C" int __wrap_ftruncate64(int fd, off_t length) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_ftruncate_fail) {
      g_ftruncate_fail = false;
      errno = EIO;
      return -1;
    }
  }
  return __real_ftruncate64(fd, length);
}

extern "C" int __wrap_pthread_create(pthread_t* id, const pthread_attr_t* attr, void* (*run)(void*), void* arg) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_threads_left == 0) return EAGAIN;
    if (g_threads_left > 0) --g_threads_left;
  }
  return __real_pthread_create(id, attr, run, arg);
}

namespace {

struct KeyMaterialEnv : ::testing::Environment {
  void SetUp() override { ASSERT_EQ(0, build_key_material(&patch_key, &patch_iv)); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new KeyMaterialEnv);

// Bytes that differ from block to block, so that a part chained from the
// wrong block, or written at the wrong place, shows.
std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

ino_t inode(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// decrypt_open_file() on `path` with `threads` threads allowed, as the walk
// calls it.
int decrypt_with_threads(const std::string& path, int threads) {
  Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return -2;
  ChunkBuffers bufs;
  bufs.threads = threads;
  return decrypt_open_file(fd.get(), st, path, &bufs);
}

size_t writers() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_writers.size();
}

constexpr size_t kMiB = 1 << 20;

TEST(DecryptThreads, EveryThreadCountWritesExactlyThePlaintext) {
  // Plaintext sizes around blocks, chunks and the edges of the parts: one
  // block, a chunk less a block and more a block, the least size that is
  // split, parts of uneven numbers of chunks, many chunks with a short
  // tail, the padding alone in the last chunk.
  const size_t sizes[] = {15,
                          kChunkSize - 16,
                          kChunkSize + 16,
                          2 * kMinPartSize - 17,
                          2 * kMinPartSize - 16,
                          2 * kMinPartSize,
                          2 * kMinPartSize + kChunkSize + 1,
                          3 * kMinPartSize + 17,
                          4 * kMinPartSize - 16,
                          5 * kMinPartSize + 3 * kChunkSize + 100};
  uint32_t seed = 1;
  for (size_t size : sizes) {
    const std::string plain = pattern(size, seed++);
    // The command line's ciphertext: a producer of its own.
    const std::string cipher = openssl_encrypt(plain);
    TempDir dir;
    const std::string ref = dir.write("one", cipher, 0640);
    ASSERT_EQ(0, decrypt_with_threads(ref, 1));
    const std::string one_thread = read_file(ref);
    ASSERT_TRUE(plain == one_thread) << size << " bytes, one thread";
    for (int threads : {2, 3, 4, kMaxDecryptThreads}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(threads) + " threads");
      const std::string path = dir.write("f", cipher, 04751);
      const ino_t before = inode(path);
      Capture cap;
      EXPECT_EQ(0, decrypt_with_threads(path, threads));
      cap.restore();
      EXPECT_EQ("", cap.out + cap.err);
      EXPECT_TRUE(one_thread == read_file(path)) << "differs from one thread's";
      EXPECT_EQ(before, inode(path));
      EXPECT_EQ(04751u, file_mode(path));
    }
  }
}

TEST(DecryptThreads, SmallFilesStayWithOneThreadLargeOnesGetEvery) {
  const struct {
    const char* name;
    size_t plain;
    int threads;
    size_t writers;
  } cases[] = {
      {"below two parts", 2 * kMinPartSize - 17, 4, 1}, {"two parts", 2 * kMinPartSize, 4, 2},
      {"room for four", 8 * kMinPartSize, 4, 4},        {"three allowed", 8 * kMinPartSize, 3, 3},
      {"one allowed", 8 * kMinPartSize, 1, 1},
  };
#if OPENSSL_VERSION_NUMBER < 0x10100000L
  GTEST_SKIP() << "builds against OpenSSL before 1.1.0 decrypt with one thread";
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string plain = pattern(c.plain, 7);
    const std::string path = dir.write("f", openssl_encrypt(plain), 0600);
    reset_hooks();
    EXPECT_EQ(0, decrypt_with_threads(path, c.threads));
    EXPECT_EQ(c.writers, writers());
    EXPECT_TRUE(plain == read_file(path));
  }
  const int allowed = decrypt_threads_allowed();
  cpu_set_t cpus;
  ASSERT_EQ(0, ::sched_getaffinity(0, sizeof cpus, &cpus));
  EXPECT_GE(allowed, 1);
  EXPECT_LE(allowed, std::min(kMaxDecryptThreads, CPU_COUNT(&cpus)));
}

// Threads that cannot be started leave their parts to the calling thread,
// which decrypts them after its own: the file comes out the same.
TEST(DecryptThreads, PartsWithoutAThreadAreTheCallersToo) {
#if OPENSSL_VERSION_NUMBER < 0x10100000L
  GTEST_SKIP() << "builds against OpenSSL before 1.1.0 decrypt with one thread";
#endif
  const std::string plain = pattern(8 * kMinPartSize + 3000, 17);
  const std::string cipher = openssl_encrypt(plain);
  for (int started : {0, 1, 2}) {
    SCOPED_TRACE(std::to_string(started) + " of 3 threads started");
    TempDir dir;
    const std::string path = dir.write("f", cipher, 0600);
    reset_hooks();
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_threads_left = started;
    }
    Capture cap;
    EXPECT_EQ(0, decrypt_with_threads(path, 4));
    cap.restore();
    EXPECT_EQ("", cap.out + cap.err);
    EXPECT_EQ(static_cast<size_t>(started) + 1, writers());
    EXPECT_TRUE(plain == read_file(path)) << "the plaintext differs";
    reset_hooks();
  }
}

// The failing write in each part in turn, at its first chunk and further
// in, with every other part's threads holding plaintext in the file by
// then: all of it goes back, whichever thread wrote it.
TEST(DecryptThreads, FailedWriteInAnyPartPutsBackEveryByteAnyThreadWrote) {
#if OPENSSL_VERSION_NUMBER < 0x10100000L
  GTEST_SKIP() << "builds against OpenSSL before 1.1.0 decrypt with one thread";
#endif
  const std::string plain = pattern(6 * kMinPartSize + 1000, 11);
  const std::string cipher = openssl_encrypt(plain);
  const off_t len = static_cast<off_t>(cipher.size());
  for (int threads : {2, 3, 4}) {
    for (int part = 0; part < threads; ++part) {
      // Where part `part` begins, to within a chunk.
      const off_t begin = len * part / threads;
      for (off_t into : {off_t{4000}, off_t{kChunkSize} + 4000}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, part " + std::to_string(part) + ", " +
                     std::to_string(begin + into));
        TempDir dir;
        const std::string path = dir.write("f", cipher, 04750);
        ASSERT_EQ(0, ::link(path.c_str(), dir.at("hard").c_str()));
        const ino_t before = inode(path);
        reset_hooks();
        {
          std::lock_guard<std::mutex> lock(g_mu);
          g_fail_at = begin + into;
          g_wait_writers = static_cast<size_t>(threads);
        }
        Capture cap;
        int rc = decrypt_with_threads(path, threads);
        cap.restore();
        EXPECT_EQ(static_cast<size_t>(threads), writers());
        EXPECT_TRUE(g_failed) << "the write never failed";
        EXPECT_EQ(-1, rc);
        EXPECT_EQ("fwrite fail (28:No space left on device)\n", cap.out);
        EXPECT_EQ("", cap.err);
        EXPECT_TRUE(cipher == read_file(path)) << "the ciphertext was not put back exactly";
        EXPECT_EQ(before, inode(path));
        EXPECT_EQ(read_file(path), read_file(dir.at("hard")));
        EXPECT_EQ(04750u, file_mode(path));
      }
    }
  }
}

// Every other way a split file fails once threads have written: the cut to
// the plaintext's length and a restore that fails as well. An opener that
// comes while the threads write is no failure: it can only read.
TEST(DecryptThreads, CutOpenerAndFailedRestoreAcrossParts) {
#if OPENSSL_VERSION_NUMBER < 0x10100000L
  GTEST_SKIP() << "builds against OpenSSL before 1.1.0 decrypt with one thread";
#endif
  const std::string plain = pattern(4 * kMinPartSize + 40, 13);
  const std::string cipher = openssl_encrypt(plain);
  const off_t len = static_cast<off_t>(cipher.size());
  enum Kind { kCut, kOpener, kDamaged };
  const struct {
    const char* name;
    Kind kind;
  } cases[] = {{"the cut fails", kCut}, {"opened in the last part", kOpener}, {"the restore fails too", kDamaged}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.write("f", cipher, 0750);
    reset_hooks();
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_ftruncate_fail = c.kind == kCut;
      if (c.kind == kOpener) {
        g_open_at = len - kChunkSize - 100;
        g_open_path = path;
        g_wait_writers = 3;
      }
      if (c.kind == kDamaged) {
        g_fail_at = len / 2 + 100;
        g_fail_rest = true;
        g_wait_writers = 3;
      }
    }
    Capture cap;
    int rc = decrypt_with_threads(path, 3);
    cap.restore();
    EXPECT_EQ(c.kind == kOpener ? 0 : -1, rc);
    EXPECT_EQ(3u, writers());
    EXPECT_EQ("", cap.err);
    if (c.kind == kCut) {
      EXPECT_FALSE(g_ftruncate_fail) << "the file was never cut";
      EXPECT_EQ("ftruncate fail (5:Input/output error)\n", cap.out);
    }
    if (c.kind == kOpener) {
      // The opener got in at once, and the file is decrypted all the same.
      EXPECT_EQ(-1, g_open_at) << "the opener never came";
      EXPECT_EQ(0, g_opener_errno);
      EXPECT_EQ("", cap.out);
      EXPECT_TRUE(plain == read_file(path)) << "the file was not decrypted";
    } else if (c.kind == kDamaged) {
      EXPECT_EQ("fwrite fail (28:No space left on device)\nFile damaged " + path +
                    ": restore fail (28:No space left on device)\n",
                cap.out);
    } else {
      EXPECT_TRUE(cipher == read_file(path)) << "the ciphertext was not put back exactly";
    }
    EXPECT_EQ(0750u, file_mode(path));
  }
}

}  // namespace
