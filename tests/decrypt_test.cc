// The decryption pass: exact plaintext and modes back, every kind of bad
// file left as it was, and the walk's handling of links and special files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "decrypt.h"
#include "fs_at.h"
#include "in_place.h"
#include "key_material.h"
#include "open_hook.h"
#include "out_of_memory.h"
#include "test_util.h"

// pwrite is wrapped at link time: when armed, the call after
// g_pwrite_pass more calls writes half of what it is given, and the next
// call fails as on a full disk; with g_pwrite_fail_rest, every call after
// that fails too.
extern "C" ssize_t __real_pwrite64(int fd, const void* p, size_t n, off_t at);
static int g_pwrite_pass = -1;  // -1: never fail
static bool g_pwrite_fail_rest = false;
static bool g_pwrite_half_done = false;
static bool g_pwrite_failed = false;
// Called before each write when set (and then cleared): someone else's
// move in the middle of a decryption.
static void (*g_before_pwrite)() = nullptr;
// When set, every write lands this many bytes behind where it is told, as
// on a file system that writes at a position of its own.
static off_t g_pwrite_shift = 0;
extern "C" ssize_t __wrap_pwrite64(int fd, const void* p, size_t n, off_t at) {
  at += g_pwrite_shift;
  if (g_before_pwrite != nullptr) {
    void (*hook)() = g_before_pwrite;
    g_before_pwrite = nullptr;
    hook();
  }
  if (g_pwrite_half_done && (!g_pwrite_failed || g_pwrite_fail_rest)) {
    g_pwrite_failed = true;
    errno = ENOSPC;
    return -1;
  }
  if (g_pwrite_pass < 0 || g_pwrite_half_done || g_pwrite_pass-- > 0) return __real_pwrite64(fd, p, n, at);
  g_pwrite_half_done = true;
  return n / 2 > 0 ? __real_pwrite64(fd, p, n / 2, at) : __wrap_pwrite64(fd, p, n, at);
}

// ftruncate is wrapped too: when armed, the next call fails as on an I/O
// error.
extern "C" int __real_ftruncate64(int fd, off_t length);
static bool g_ftruncate_fail = false;
extern "C" int __wrap_ftruncate64(int fd, off_t length) {
  if (!g_ftruncate_fail) return __real_ftruncate64(fd, length);
  g_ftruncate_fail = false;
  errno = EIO;
  return -1;
}

// fstatfs is wrapped too: when armed, it answers that the file system is of
// kind g_fs_type with g_fs_free blocks of 4096 bytes free, or fails with
// g_fs_errno when that is set.
extern "C" int __real_fstatfs64(int fd, struct statfs* buf);
static bool g_fs_armed = false;
static uint32_t g_fs_type = 0;
static uint64_t g_fs_free = 0;
static int g_fs_errno = 0;
extern "C" int __wrap_fstatfs64(int fd, struct statfs* buf) {
  if (!g_fs_armed) return __real_fstatfs64(fd, buf);
  if (g_fs_errno != 0) {
    errno = g_fs_errno;
    return -1;
  }
  if (__real_fstatfs64(fd, buf) != 0) return -1;
  buf->f_type = static_cast<decltype(buf->f_type)>(g_fs_type);
  buf->f_bsize = 4096;
  buf->f_frsize = 4096;
  buf->f_bavail = g_fs_free;
  return 0;
}

// Every allocation through operator new (strings, containers, the chunk
// buffers) counts down g_new_pass when armed; the one that finds it at zero
// fails. The replacements pair malloc with free, which GCC, seeing only the
// inlined free, takes for a mismatch.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 11
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
static int g_new_pass = -1;  // -1: never fail
static bool g_new_failed = false;
void* operator new(size_t n) {
  if (g_new_pass >= 0 && g_new_pass-- == 0) {
    g_new_failed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n > 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

struct KeyMaterialEnv : ::testing::Environment {
  void SetUp() override { ASSERT_EQ(0, build_key_material(&patch_key, &patch_iv)); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new KeyMaterialEnv);

// Bytes that differ from chunk to chunk and block to block, so that a chunk
// written at the wrong place or twice shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// The lines the crypto library prints for `content` decrypted whole, in one
// update and one final call: what any way of decrypting it must print.
std::string whole_file_errors(const std::string& content) {
  std::vector<unsigned char> out(content.size() + 32);
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Capture cap;
  if (EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, patch_key, patch_iv) != 1 ||
      EVP_DecryptUpdate(ctx, out.data(), &n1, reinterpret_cast<const unsigned char*>(content.data()),
                        static_cast<int>(content.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2) != 1) {
    ERR_print_errors_fp(stderr);
  }
  EVP_CIPHER_CTX_free(ctx);
  cap.restore();
  return cap.err;
}

// The lines of `text`, sorted: the walk takes entries in directory order.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

ino_t inode(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

const struct {
  const char* name;
  std::string plain;
} kSizes[] = {{"one_byte", "x"},
              {"block_minus_one", std::string(15, 'a')},
              {"one_block", std::string(16, 'a')},
              {"block_plus_one", std::string(17, 'b')},
              {"binary", std::string("\0\xff\x10\x10\x10", 5)},
              {"many_blocks", std::string(100003, 'z')}};

TEST(DecryptFile, RestoresPlaintextAtBlockBoundaries) {
  for (const auto& c : kSizes) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.write("f", openssl_encrypt(c.plain));
    ino_t before = inode(path);
    ASSERT_EQ(0, decrypt_file_in_place(path));
    EXPECT_EQ(c.plain, read_file(path));
    EXPECT_EQ(before, inode(path));
  }
}

TEST(DecryptFile, EmptyPlaintextLeavesAnEmptyFileQuietly) {
  TempDir dir;
  std::string path = dir.write("f", openssl_encrypt(""), 0750);
  ASSERT_EQ(16u, read_file(path).size());
  Capture cap;
  EXPECT_EQ(0, decrypt_file_in_place(path));
  cap.restore();
  EXPECT_EQ("", read_file(path));
  EXPECT_EQ(0750u, file_mode(path));
  EXPECT_EQ("", cap.out);
  EXPECT_EQ("", cap.err);
}

TEST(DecryptFile, KeepsModeIncludingSetUserId) {
  for (mode_t mode : {0750, 04755, 02711, 0400}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    std::string path = dir.write("f", openssl_encrypt("#!/bin/sh\n"), mode);
    ASSERT_EQ(mode, file_mode(path));
    // Mode 0400 is only writable for root; as another user the file must
    // be left alone instead.
    if (!running_as_root() && !(mode & 0200)) continue;
    ASSERT_EQ(0, decrypt_file_in_place(path));
    EXPECT_EQ("#!/bin/sh\n", read_file(path));
    EXPECT_EQ(mode, file_mode(path));
  }
}

TEST(DecryptFile, BadFilesStayUnchangedWithTheLibrarysError) {
  KeyPair wrong = build_key();
  wrong.key[0] ^= 1;
  std::string good = openssl_encrypt("some plaintext");
  std::string flipped = good;
  flipped.back() ^= 0x55;
  std::string big = openssl_encrypt(pattern(2 * kChunkSize + 7));
  std::string big_flipped = big;
  big_flipped.back() ^= 0x55;
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"not a multiple of 16", good.substr(0, 15)},
      {"bad padding", flipped},
      {"wrong key", openssl_encrypt(std::string(40, 'k'), wrong)},
      {"never encrypted", std::string(32, 'p')},
      {"large, not a multiple of 16", big.substr(0, big.size() - 5)},
      {"large, one byte over", big + "x"},
      {"large, bad padding", big_flipped},
      {"large, never encrypted", pattern(kChunkSize + 4096)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.write("f", c.content, 0640);
    std::string expected_err = whole_file_errors(c.content);
    ASSERT_NE(std::string::npos, expected_err.find(":error:")) << "the case decrypts";
    Capture cap;
    EXPECT_EQ(-1, decrypt_file_in_place(path));
    cap.restore();
    EXPECT_TRUE(c.content == read_file(path)) << "the file changed";
    EXPECT_EQ(0640u, file_mode(path));
    EXPECT_EQ("", cap.out);
    EXPECT_EQ(expected_err, cap.err);
  }
}

// judge_tree() over the directory `dir`, as a check runs it: the number of
// problems, with what it printed in *cap (restored).
int judge_dir(const std::string& dir, FileIds* would, Capture* cap) {
  Fd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int problems = -1;
  if (top.get() >= 0) {
    problems = judge_tree(top.get(), dir, dir, would);
  } else {
    ADD_FAILURE() << "cannot open " << dir << ": " << std::strerror(errno);
  }
  cap->restore();
  return problems;
}

// A check of the directory `dir`, then a run over it, as the runner meets a
// tree in both: what the check found and printed, and what the run
// returned and printed.
struct CheckThenRun {
  int problems = -1;
  FileIds would;
  std::string judged;  // the check's standard output
  int rc = -1;
  std::string out, err;  // the run's
};
CheckThenRun check_then_decrypt(const std::string& dir) {
  CheckThenRun r;
  Capture judged;
  r.problems = judge_dir(dir, &r.would, &judged);
  r.judged = judged.out;
  Capture run;
  r.rc = decrypt_tree(dir);
  run.restore();
  r.out = run.out;
  r.err = run.err;
  return r;
}

// One walk serves every file with the same cipher state, set anew for each:
// a file that failed (bad padding, another key) leaves nothing behind for
// the next, and each file, checked or decrypted, starts from its own IV.
TEST(DecryptTree, BadFilesAmongGoodOnesChangeNothingForTheOthers) {
  KeyPair wrong = build_key();
  wrong.key[0] ^= 1;
  std::string flipped = openssl_encrypt(pattern(100));
  flipped.back() ^= 0x55;
  std::string big_flipped = openssl_encrypt(pattern(2 * kChunkSize + 7));
  big_flipped.back() ^= 0x55;
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"bad1", flipped}, {"bad2", openssl_encrypt(pattern(33), wrong)}, {"bad3", big_flipped}};
  const std::vector<size_t> sizes = {0, 15, 16, 100, kChunkSize - 1, kChunkSize + 1, 2 * kChunkSize + 7};
  TempDir dir;
  for (const auto& b : bad) dir.write("pd/" + b.first, b.second);
  for (size_t i = 0; i < sizes.size(); ++i) {
    dir.write("pd/good" + std::to_string(i), openssl_encrypt(pattern(sizes[i])));
  }

  FileIds would;
  Capture judged;
  int problems = judge_dir(dir.at("pd"), &would, &judged);
  EXPECT_EQ(static_cast<int>(bad.size()), problems) << judged.err;
  EXPECT_EQ(sizes.size(), would.size());

  Capture run;
  EXPECT_EQ(0, decrypt_tree(dir.at("pd")));
  run.restore();
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_TRUE(pattern(sizes[i]) == read_file(dir.at("pd/good" + std::to_string(i)))) << "good" << i;
  }
  for (const auto& b : bad) EXPECT_TRUE(b.second == read_file(dir.at("pd/" + b.first))) << b.first << " changed";
}

TEST(DecryptFile, UnwritableFileKeepsCiphertextAndMode) {
  TempDir dir;
  std::string cipher = openssl_encrypt("data");
  std::string path = dir.write("f", cipher, 0444);
  int rc;
  Capture cap;
  {
    NobodyScope nobody;
    rc = decrypt_file_in_place(path);
  }
  cap.restore();
  EXPECT_EQ(-1, rc);
  EXPECT_EQ(cipher, read_file(path));
  EXPECT_EQ(0444u, file_mode(path));
  EXPECT_EQ("Open file fail " + path + " (13:Permission denied)\n", cap.out);
}

// Arms the pwrite wrapper for one call of decrypt_file_in_place().
int decrypt_with_failing_write(const std::string& path, int pass, bool fail_rest) {
  g_pwrite_pass = pass;
  g_pwrite_fail_rest = fail_rest;
  g_pwrite_half_done = false;
  g_pwrite_failed = false;
  int rc = decrypt_file_in_place(path);
  g_pwrite_pass = -1;
  g_pwrite_fail_rest = false;
  return rc;
}

TEST(DecryptFile, FailedWriteHalfWayPutsBackExactlyTheCiphertext) {
  const struct {
    const char* name;
    size_t plain;
    int pass;  // writes that succeed before the failing one
  } cases[] = {
      {"one chunk, first write", 50000, 0},
      {"third chunk of four", 3 * kChunkSize + 1000, 2},
      {"last chunk", 2 * kChunkSize + 40, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string cipher = openssl_encrypt(pattern(c.plain));
    std::string path = dir.write("f", cipher, 04750);
    std::string link = dir.at("hard");
    ASSERT_EQ(0, ::link(path.c_str(), link.c_str()));
    ino_t before = inode(path);
    Capture cap;
    int rc = decrypt_with_failing_write(path, c.pass, false);
    cap.restore();
    EXPECT_TRUE(g_pwrite_failed);
    EXPECT_EQ(-1, rc);
    EXPECT_EQ("fwrite fail (28:No space left on device)\n", cap.out);
    EXPECT_EQ("", cap.err);
    EXPECT_TRUE(cipher == read_file(path)) << "the ciphertext was not put back exactly";
    EXPECT_EQ(before, inode(path));
    EXPECT_EQ(read_file(path), read_file(link));
    EXPECT_EQ(04750u, file_mode(path));
  }
}

// A file that a descriptor or mapping holds open for writing (under another
// name of it too) is neither read for decryption nor written: whoever holds
// it could rewrite the plaintext after the check, before it is used. One
// held only for reading is decrypted as if no one held it: its holder can
// change nothing, and reads the plaintext. A check judges each the same.
TEST(DecryptFile, FileHeldForWritingIsLeftAsItIsFileHeldForReadingIsNot) {
  enum Hold { kFd, kSharedMapping, kPrivateMapping };
  const struct {
    const char* name;
    bool other_name;
    int flags;
    Hold hold;
    bool writer;
  } cases[] = {
      {"a descriptor for reading and writing", false, O_RDWR, kFd, true},
      {"a descriptor for writing only", false, O_WRONLY, kFd, true},
      {"a shared writable mapping, its descriptor closed", false, O_RDWR, kSharedMapping, true},
      {"a descriptor for writing of its other name", true, O_RDWR, kFd, true},
      {"a descriptor for reading", false, O_RDONLY, kFd, false},
      {"a descriptor for reading of its other name", true, O_RDONLY, kFd, false},
      {"a shared read-only mapping, its descriptor closed", false, O_RDONLY, kSharedMapping, false},
      // Its pages are copied when written: the file never is.
      {"a private writable mapping of a descriptor for reading", false, O_RDONLY, kPrivateMapping, false},
  };
  const std::string plain = pattern(2 * kChunkSize + 5000);
  const std::string cipher = openssl_encrypt(plain);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.write("pd/f", cipher, 0640);
    ASSERT_EQ(0, ::link(path.c_str(), dir.at("other").c_str()));
    Fd held(::open((c.other_name ? dir.at("other") : path).c_str(), c.flags | O_CLOEXEC));
    ASSERT_GE(held.get(), 0);
    void* map = MAP_FAILED;
    if (c.hold != kFd) {
      const int prot = c.flags == O_RDWR || c.hold == kPrivateMapping ? PROT_READ | PROT_WRITE : PROT_READ;
      map = ::mmap(nullptr, cipher.size(), prot, c.hold == kSharedMapping ? MAP_SHARED : MAP_PRIVATE, held.get(), 0);
      ASSERT_NE(MAP_FAILED, map);
      held.reset();
    }
    const std::string refused = c.writer ? "Skipping " + path + ": another process has it open for writing\n" : "";
    FileIds would;
    Capture judged;
    EXPECT_EQ(c.writer ? 1 : 0, judge_dir(dir.at("pd"), &would, &judged));
    EXPECT_EQ(refused, judged.out);
    EXPECT_EQ(c.writer ? 0u : 1u, would.size());

    Capture cap;
    int rc = decrypt_file_in_place(path);
    cap.restore();
    EXPECT_EQ(refused, cap.out);
    EXPECT_EQ("", cap.err);
    EXPECT_EQ(0640u, file_mode(path));
    if (c.writer) {
      EXPECT_EQ(-1, rc);
      EXPECT_TRUE(cipher == read_file(path)) << "the file was written";
    } else {
      EXPECT_EQ(0, rc);
      EXPECT_TRUE(plain == read_file(path)) << "the file was not decrypted";
      // What the reader sees now is the plaintext, through what it held.
      std::string seen(plain.size(), '\0');
      if (map != MAP_FAILED) {
        seen.assign(static_cast<const char*>(map), plain.size());
      } else {
        EXPECT_EQ(static_cast<ssize_t>(plain.size()), ::pread(held.get(), &seen[0], plain.size(), 0));
      }
      EXPECT_TRUE(plain == seen) << "the reader does not see the plaintext";
    }
    if (map != MAP_FAILED) ::munmap(map, cipher.size());
  }
}

// Judging takes the lease a run would take on each file, and holds none of
// them afterwards: a program that opens a file after a check must not wait
// for the lease to be broken (a non-blocking open would fail outright).
TEST(JudgeTree, HoldsNoLeaseOnceDone) {
  TempDir dir;
  const std::vector<std::string> names = {"a", "sub/b", "sub/c"};
  for (const std::string& name : names) dir.write("pd/" + name, openssl_encrypt(pattern(100)), 0600);
  FileIds would;
  Capture cap;
  int problems = judge_dir(dir.at("pd"), &would, &cap);
  EXPECT_EQ(0, problems) << cap.out << cap.err;
  EXPECT_EQ(names.size(), would.size());
  for (const std::string& name : names) {
    Fd fd(::open(dir.at("pd/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_GE(fd.get(), 0) << name << ": " << std::strerror(errno);
  }
}

// Someone who opens the file while it is being written finds no lease to
// wait for, and the run goes on: a reader changes nothing of what is
// decrypted.
const char* g_opened_path = nullptr;
int g_opener_errno = 0;
int g_writes_before_open = 0;
void open_on_cue() {
  if (g_writes_before_open-- > 0) {
    g_before_pwrite = open_on_cue;
    return;
  }
  int fd = ::open(g_opened_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  g_opener_errno = fd < 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
}

TEST(DecryptFile, FileOpenedDuringDecryptionIsDecryptedAllTheSame) {
  const struct {
    const char* name;
    size_t plain;
    int writes_before;  // writes that pass before the one the open comes in
  } cases[] = {
      {"during the first of three chunks", 2 * kChunkSize + 100, 0},
      {"during the second of three chunks", 2 * kChunkSize + 100, 1},
      {"during the only write, before the padding is cut", 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.write("f", openssl_encrypt(pattern(c.plain)), 0750);
    g_opened_path = path.c_str();
    g_opener_errno = -1;
    g_writes_before_open = c.writes_before;
    g_before_pwrite = open_on_cue;
    Capture cap;
    int rc = decrypt_file_in_place(path);
    g_before_pwrite = nullptr;
    cap.restore();
    // The opener got in at once: no lease of the run's stood in its way.
    EXPECT_EQ(0, g_opener_errno);
    EXPECT_EQ(0, rc);
    EXPECT_EQ("", cap.out);
    EXPECT_EQ("", cap.err);
    EXPECT_TRUE(pattern(c.plain) == read_file(path)) << "the file was not decrypted";
    EXPECT_EQ(0750u, file_mode(path));
    // A writer's notice of the brief lease would come as SIGIO, whose
    // default would end the run: it is ignored from the first lease on.
    struct sigaction now {};
    ASSERT_EQ(0, ::sigaction(SIGIO, nullptr, &now));
    EXPECT_TRUE(now.sa_handler == SIG_IGN);
  }
}

// Another process that opens the package's files for reading over and over,
// without waiting (each open would break a lease for writing), while a
// check and then a run go over them: every file is judged good and
// decrypted.
TEST(DecryptTree, FilesOpenedForReadingInALoopAreDecrypted) {
  TempDir dir;
  std::vector<std::string> paths;
  std::vector<std::string> plains;
  for (int i = 0; i < 24; ++i) {
    plains.push_back(pattern(static_cast<size_t>(kChunkSize + 1000 * i)));
    paths.push_back(dir.write("pd/f" + std::to_string(i), openssl_encrypt(plains.back()), 0644));
  }
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  pid_t opener = ::fork();
  ASSERT_GE(opener, 0);
  if (opener == 0) {
    ::close(ready[0]);
    for (bool told = false;; told = true) {
      for (const std::string& p : paths) {
        int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
      if (!told) ::close(ready[1]);
    }
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(0, ::read(ready[0], &byte, 1));  // the loop has gone round once
  ::close(ready[0]);
  const CheckThenRun r = check_then_decrypt(dir.at("pd"));
  ::kill(opener, SIGKILL);
  int status = 0;
  ::waitpid(opener, &status, 0);
  EXPECT_EQ(0, r.problems) << r.judged;
  EXPECT_EQ(paths.size(), r.would.size());
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ("", r.out);
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_TRUE(plains[i] == read_file(paths[i])) << paths[i];
}

// Where no lease can be had, nothing tells whether another process holds
// the file for writing: it is left as it is, with the reason, and a check
// says the same. An ordinary user gets no lease on a file of root's,
// writable though it is.
TEST(DecryptFile, FileWithoutALeaseIsLeftAsItIs) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to give an ordinary user a file it does not own";
  TempDir dir;
  const std::string cipher = openssl_encrypt("root's\n");
  const std::string path = dir.write("pd/f", cipher, 0666);
  const std::string line =
      "Skipping " + path +
      ": cannot make sure that no other process has it open for writing (13:Permission denied)\n";
  FileIds would;
  int problems = -1;
  std::string judged;
  int rc = 0;
  Capture cap;
  {
    NobodyScope nobody;
    {
      Capture check;
      problems = judge_dir(dir.at("pd"), &would, &check);
      judged = check.out;
    }
    rc = decrypt_file_in_place(path);
  }
  cap.restore();
  EXPECT_EQ(1, problems);
  EXPECT_EQ(line, judged);
  EXPECT_EQ(-1, rc);
  EXPECT_EQ(line, cap.out);
  EXPECT_TRUE(cipher == read_file(path));
}

// On a file system that writes out of place, rewriting a file takes as many
// free blocks as it has: with fewer, a write would fail half-way and
// putting the ciphertext back could fail too. Such a file is left as it is
// before anything is written, with what it needs, and a check says the same.
// Each file is judged by its own size; a file system that writes in place
// needs nothing free.
TEST(DecryptTree, FileWithoutRoomToBeRewrittenOutOfPlaceIsLeftAsItIs) {
  // 10000 bytes of plaintext are 10016 of ciphertext: three blocks of 4096.
  const std::string plain = pattern(10000);
  const std::string small_plain = pattern(100);
  const struct {
    const char* name;
    uint32_t type;
    uint64_t free_blocks;
    int err;
    std::string f_line, small_line;  // after "Skipping PATH", or "" when decrypted
  } cases[] = {
      {"btrfs, room for exactly the file", 0x9123683e, 3, 0, "", ""},
      {"btrfs, one block short", 0x9123683e, 2, 0,
       ": rewriting it needs 12288 bytes free on its file system, 8192 are free\n", ""},
      {"f2fs, one block short", 0xf2f52010, 2, 0,
       ": rewriting it needs 12288 bytes free on its file system, 8192 are free\n", ""},
      {"UBIFS, nothing free", 0x24051905, 0, 0,
       ": rewriting it needs 12288 bytes free on its file system, 0 are free\n",
       ": rewriting it needs 4096 bytes free on its file system, 0 are free\n"},
      {"ext4, nothing free: it writes in place", 0xef53, 0, 0, "", ""},
      {"its kind cannot be told", 0, 0, EIO,
       ": cannot tell the free space of its file system (5:Input/output error)\n",
       ": cannot tell the free space of its file system (5:Input/output error)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string cipher = openssl_encrypt(plain);
    const std::string small_cipher = openssl_encrypt(small_plain);
    const std::string f = dir.write("pd/f", cipher, 04750);
    const std::string small = dir.write("pd/small", small_cipher, 0640);
    std::vector<std::string> lines;
    if (!c.f_line.empty()) lines.push_back("Skipping " + f + c.f_line.substr(0, c.f_line.size() - 1));
    if (!c.small_line.empty()) lines.push_back("Skipping " + small + c.small_line.substr(0, c.small_line.size() - 1));
    std::sort(lines.begin(), lines.end());
    g_fs_armed = true;
    g_fs_type = c.type;
    g_fs_free = c.free_blocks;
    g_fs_errno = c.err;
    const CheckThenRun r = check_then_decrypt(dir.at("pd"));
    g_fs_armed = false;
    EXPECT_EQ(static_cast<int>(lines.size()), r.problems);
    EXPECT_EQ(lines, sorted_lines(r.judged));
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(lines, sorted_lines(r.out));
    EXPECT_EQ("", r.err);
    EXPECT_TRUE((c.f_line.empty() ? plain : cipher) == read_file(f));
    EXPECT_TRUE((c.small_line.empty() ? small_plain : small_cipher) == read_file(small));
    EXPECT_EQ(04750u, file_mode(f));
    EXPECT_EQ(0640u, file_mode(small));
  }
}

// The same failures as an owner other than root, at a write or at the cut
// to the plaintext's length: the file's first write took set-user-ID and
// set-group-ID away, and they must come back with the ciphertext.
TEST(DecryptFile, OwnerGetsCiphertextAndModeBackAfterAFailedWriteOrCut) {
  const std::string kWrite = "fwrite fail (28:No space left on device)\n";
  const std::string kCut = "ftruncate fail (5:Input/output error)\n";
  const struct {
    const char* name;
    size_t plain;
    int write_pass;  // writes that succeed before the failing one; -1: none fails
    const std::string& line;
  } cases[] = {
      {"write, one chunk", 50000, 0, kWrite},
      {"write, second chunk of three", 2 * kChunkSize + 100, 1, kWrite},
      {"cut, one chunk", 50000, -1, kCut},
      {"cut, plaintext in the last chunk", 2 * kChunkSize + 40, -1, kCut},
      {"cut, padding alone in the last chunk", 2 * kChunkSize, -1, kCut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string cipher = openssl_encrypt(pattern(c.plain));
    std::string path = dir.write("f", cipher, 06750);
    if (running_as_root()) {
      ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
    }
    ASSERT_EQ(0, ::chmod(path.c_str(), 06750));
    ino_t before = inode(path);
    int rc;
    Capture cap;
    {
      NobodyScope nobody;
      g_ftruncate_fail = c.write_pass < 0;
      rc = decrypt_with_failing_write(path, c.write_pass, false);
      EXPECT_FALSE(g_ftruncate_fail) << "the file was never cut";
      g_ftruncate_fail = false;
    }
    cap.restore();
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(c.line, cap.out);
    EXPECT_EQ("", cap.err);
    EXPECT_TRUE(cipher == read_file(path)) << "the ciphertext was not put back exactly";
    EXPECT_EQ(before, inode(path));
    EXPECT_EQ(06750u, file_mode(path));
  }
}

TEST(DecryptFile, RestoreThatFailsTooNamesTheFileAsDamaged) {
  TempDir dir;
  std::string path = dir.write("f", openssl_encrypt(pattern(2 * kChunkSize)), 0640);
  Capture cap;
  EXPECT_EQ(-1, decrypt_with_failing_write(path, 1, true));
  cap.restore();
  EXPECT_EQ("fwrite fail (28:No space left on device)\nFile damaged " + path +
                ": restore fail (28:No space left on device)\n",
            cap.out);
  EXPECT_EQ(0640u, file_mode(path));
}

TEST(DecryptFile, ChunkEdgesComeBackExactly) {
  // Sizes of plaintext around the chunk size and its multiples: the last
  // chunk may hold plaintext and padding, or padding only.
  const size_t sizes[] = {15,
                          16,
                          kChunkSize - 17,
                          kChunkSize - 16,
                          kChunkSize - 1,
                          kChunkSize,
                          kChunkSize + 1,
                          2 * kChunkSize - 16,
                          2 * kChunkSize,
                          2 * kChunkSize + 15,
                          3 * kChunkSize + 16};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    TempDir dir;
    std::string plain = pattern(size);
    std::string path = dir.write("f", openssl_encrypt(plain), 0751);
    ino_t before = inode(path);
    Capture cap;
    EXPECT_EQ(0, decrypt_file_in_place(path));
    cap.restore();
    EXPECT_EQ("", cap.out + cap.err);
    EXPECT_TRUE(plain == read_file(path)) << "plaintext differs";
    EXPECT_EQ(before, inode(path));
    EXPECT_EQ(0751u, file_mode(path));
  }
}

TEST(DecryptFile, RefusesFilesOfTwoGibibytesOrMore) {
  TempDir dir;
  std::string path = dir.at("big");
  std::string cipher = openssl_encrypt("tail");
  dir.write("big", cipher);
  // Sparse: costs no disk space.
  ASSERT_EQ(0, ::truncate(path.c_str(), 0x80000000LL));
  Capture cap;
  EXPECT_EQ(-1, decrypt_file_in_place(path));
  cap.restore();
  EXPECT_EQ("get file size fail (27:File too large)\n", cap.out);
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0x80000000LL, static_cast<long long>(st.st_size));
}

TEST(DecryptTree, DecryptsNestedTreeWithDotFilesAndModes) {
  TempDir dir;
  const struct {
    const char* rel;
    std::string plain;
    mode_t mode;
  } files[] = {{"patch", "#!/bin/sh\nexit 0\n", 0755},
               {".hidden", "dot file", 0600},
               {"a/b/c/deep", std::string(4097, 'd'), 0750},
               {"a/suid", "s", 04755},
               {"a/.dotdir/x", "in a dot dir", 0644}};
  for (const auto& f : files) dir.write("pd/" + std::string(f.rel), openssl_encrypt(f.plain), f.mode);
  Capture cap;
  EXPECT_EQ(0, decrypt_tree(dir.at("pd")));
  cap.restore();
  EXPECT_EQ("", cap.out);
  EXPECT_EQ("", cap.err);
  for (const auto& f : files) {
    SCOPED_TRACE(f.rel);
    EXPECT_EQ(f.plain, read_file(dir.at("pd/" + std::string(f.rel))));
    EXPECT_EQ(f.mode, file_mode(dir.at("pd/" + std::string(f.rel))));
  }
}

TEST(DecryptTree, FollowsLinksInsideTheTreeAndDecryptsEachFileOnce) {
  TempDir dir;
  // This plaintext's tail looks like valid padding: decrypted twice it
  // would silently lose bytes rather than fail.
  std::string plain = std::string(15, 'x') + std::string(16, '\x10') + "tail";
  dir.write("pd/f", openssl_encrypt(plain));
  ASSERT_EQ(0, ::link(dir.at("pd/f").c_str(), dir.at("pd/hard").c_str()));
  ASSERT_EQ(0, ::symlink("f", dir.at("pd/soft").c_str()));
  dir.write("pd/sub/s", openssl_encrypt("sub"));
  ASSERT_EQ(0, ::symlink("sub", dir.at("pd/subdir_link").c_str()));
  ASSERT_EQ(0, ::symlink("..", dir.at("pd/sub/cycle").c_str()));
  ASSERT_EQ(0, ::symlink("../sub/./../f", dir.at("pd/sub/up_and_back").c_str()));
  dir.write("pd/deep/er/t", openssl_encrypt("target"));
  // Relative to where the link really is, not to the way the walk came.
  ASSERT_EQ(0, ::symlink("deep/er", dir.at("pd/er_link").c_str()));
  ASSERT_EQ(0, ::symlink("../er/t", dir.at("pd/deep/er/self").c_str()));
  // Absolute, but into the tree.
  dir.write("pd/abs_target", openssl_encrypt("abs"));
  ASSERT_EQ(0, ::symlink(dir.at("pd/abs_target").c_str(), dir.at("pd/abs").c_str()));
  ASSERT_EQ(0, ::symlink("nowhere", dir.at("pd/dangling").c_str()));
  ASSERT_EQ(0, ::symlink("loop", dir.at("pd/loop").c_str()));
  Capture cap;
  EXPECT_EQ(0, decrypt_tree(dir.at("pd")));
  cap.restore();
  EXPECT_EQ(plain, read_file(dir.at("pd/f")));
  EXPECT_EQ("sub", read_file(dir.at("pd/sub/s")));
  EXPECT_EQ("target", read_file(dir.at("pd/deep/er/t")));
  EXPECT_EQ("abs", read_file(dir.at("pd/abs_target")));
  EXPECT_EQ(sorted_lines("Unable to stat file: " + dir.at("pd/dangling") +
                         "\nUnable to stat file: " + dir.at("pd/loop") + "\n"),
            sorted_lines(cap.out));
  EXPECT_EQ("", cap.err);
}

TEST(DecryptTree, LinksThatLeadOutsideAreNeitherOpenedNorWalked) {
  TempDir dir;
  dir.mkdir("pkg");
  // Decoys outside the tree: a valid ciphertext, and many files of random
  // bytes, of which about one in 256 would pass the padding check.
  std::string outside_cipher = openssl_encrypt("must stay encrypted");
  dir.write("outside/valid", outside_cipher);
  for (int i = 0; i < 300; ++i) dir.write("outside/many/" + std::to_string(i), pattern(16 * (1 + i % 5) + i));
  dir.write("pkg/sibling", openssl_encrypt("beside patch_data"));
  std::string before = describe_tree(dir.at("outside"), kTreeContents);
  const struct {
    const char* name;
    std::string target;
  } links[] = {
      {"absolute_file", dir.at("outside/valid")},
      {"absolute_dir", dir.at("outside/many")},
      {"relative_file", "../../outside/valid"},
      {"relative_dir", "../../outside/many"},
      {"beside_the_tree", "../sibling"},
      {"via_inner_dir", "inner/../../../outside/valid"},
      {"root", "/"},
      {"chain", "relative_dir"},
  };
  dir.write("pkg/pd/inner/keep", openssl_encrypt("inside"));
  for (const auto& l : links)
    ASSERT_EQ(0, ::symlink(l.target.c_str(), dir.at("pkg/pd/" + std::string(l.name)).c_str()));
  ASSERT_EQ(0, ::symlink("../../../outside/valid", dir.at("pkg/pd/inner/up").c_str()));
  Capture cap;
  EXPECT_EQ(0, decrypt_tree(dir.at("pkg/pd")));
  cap.restore();
  std::string expected;
  for (const auto& l : links)
    expected += "Skipping " + dir.at("pkg/pd/") + l.name + ": link leads outside the package\n";
  expected += "Skipping " + dir.at("pkg/pd/inner/up") + ": link leads outside the package\n";
  EXPECT_EQ(sorted_lines(expected), sorted_lines(cap.out));
  EXPECT_EQ("", cap.err);
  EXPECT_EQ(before, describe_tree(dir.at("outside"), kTreeContents));
  EXPECT_EQ(openssl_encrypt("beside patch_data"), read_file(dir.at("pkg/sibling")));
  EXPECT_EQ("inside", read_file(dir.at("pkg/pd/inner/keep")));
}

TEST(DecryptTree, NeverOpensSpecialFiles) {
  TempDir dir;
  dir.write("pd/a", openssl_encrypt("A"));
  ASSERT_EQ(0, ::mkfifo(dir.at("pd/fifo").c_str(), 0644));
  dir.mkdir("pd/sub");
  ASSERT_EQ(0, ::mkfifo(dir.at("pd/sub/other_fifo").c_str(), 0644));
  ASSERT_EQ(0, ::symlink("sub/other_fifo", dir.at("pd/fifo_link").c_str()));
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = dir.at("pd/sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(0, ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ::close(sock);
  dir.write("pd/z", openssl_encrypt("Z"));
  Capture cap;
  // A FIFO opened for reading would wait here for a writer forever.
  EXPECT_EQ(0, decrypt_tree(dir.at("pd")));
  cap.restore();
  EXPECT_EQ("A", read_file(dir.at("pd/a")));
  EXPECT_EQ("Z", read_file(dir.at("pd/z")));
  std::string expected;
  for (const char* name : {"fifo", "fifo_link", "sock", "sub/other_fifo"}) {
    expected += "Skipping " + dir.at("pd/" + std::string(name)) + ": not a regular file\n";
  }
  EXPECT_EQ(sorted_lines(expected), sorted_lines(cap.out));
}

TEST(DecryptTree, ReportsUnopenableDirectoriesAndKeepsWalking) {
  TempDir dir;
  dir.write("pd/locked/x", openssl_encrypt("x"));
  // The unprivileged walk's own, so that it may rewrite it.
  dir.write("pd/z", openssl_encrypt("Z"));
  if (running_as_root()) {
    ASSERT_EQ(0, ::chown(dir.at("pd/z").c_str(), 65534, 65534));
  }
  ::chmod(dir.at("pd/locked").c_str(), 0);
  int rc;
  Capture cap;
  {
    // Root opens any directory; the check needs an ordinary user.
    NobodyScope nobody;
    rc = decrypt_tree(dir.at("pd"));
  }
  cap.restore();
  EXPECT_EQ(0, rc);
  EXPECT_EQ("Can't open " + dir.at("pd/locked") + "\n", cap.err);
  EXPECT_EQ("Z", read_file(dir.at("pd/z")));

  Capture missing;
  EXPECT_EQ(-1, decrypt_tree(dir.at("nope")));
  missing.restore();
  EXPECT_EQ("Can't open " + dir.at("nope") + "\n", missing.err);
}

// A directory that cannot be opened for want of memory is no missing
// directory: the walk ends as out of memory, with that line and no
// "Can't open", and decrypts nothing more.
TEST(DecryptTree, DirectoryNotOpenedForWantOfMemoryEndsTheWalk) {
  TempDir dir;
  dir.write("pd/sub/x", openssl_encrypt("x"));
  forget_out_of_memory();
  g_open_name = "sub";
  g_open_flags = [](int flags) { return (flags & O_DIRECTORY) != 0 && (flags & O_PATH) == 0; };
  g_before_open = [] { g_open_fails_with = ENOMEM; };
  Capture cap;
  decrypt_tree(dir.at("pd"));
  cap.restore();
  g_before_open = nullptr;
  g_open_flags = nullptr;
  EXPECT_TRUE(memory_ran_out());
  EXPECT_EQ("Insufficient memory\n", cap.out);
  EXPECT_EQ("", cap.err);
  forget_out_of_memory();
}

TEST(DecryptTree, ServesPathsLongerThanAnyFixedBuffer) {
  TempDir dir;
  std::string rel = "pd";
  // 14 levels of 200 characters: well past 1024 bytes, inside PATH_MAX.
  for (int i = 0; i < 14; ++i) rel += "/" + std::string(200, static_cast<char>('a' + i));
  dir.write(rel + "/f", openssl_encrypt("deep"));
  Capture cap;
  EXPECT_EQ(0, decrypt_tree(dir.at("pd")));
  cap.restore();
  EXPECT_EQ("", cap.out);
  EXPECT_EQ("deep", read_file(dir.at(rel + "/f")));
}

TEST(DecryptTree, WhenEveryFileFailsTheWalkStillSucceeds) {
  TempDir dir;
  dir.write("pd/a", "");
  dir.write("pd/b", std::string(17, 'b'));
  dir.write("pd/c/d", std::string(32, 'c'));
  Capture cap;
  EXPECT_EQ(0, decrypt_tree(dir.at("pd")));
  cap.restore();
  EXPECT_EQ("", read_file(dir.at("pd/a")));
  EXPECT_EQ(std::string(17, 'b'), read_file(dir.at("pd/b")));
  EXPECT_EQ(std::string(32, 'c'), read_file(dir.at("pd/c/d")));
}

TEST(DecryptTree, RunningOutOfMemoryNeverAbortsOrLeavesAFileHalfDone) {
  // Each round fails a later allocation, until a round needs no more than
  // were let through: every place the walk allocates gets its turn.
  const struct {
    const char* rel;
    std::string plain;
    std::string cipher;
  } files[] = {{"a", "first", openssl_encrypt("first")},
               {"sub/b", "second", openssl_encrypt("second")},
               {"sub/deeper/c", "third", openssl_encrypt("third")}};
  bool reached_the_end = false;
  for (int pass = 0; pass < 2000 && !reached_the_end; ++pass) {
    SCOPED_TRACE(pass);
    TempDir dir;
    for (const auto& f : files) dir.write("pd/" + std::string(f.rel), f.cipher);
    ASSERT_EQ(0, ::symlink("sub/b", dir.at("pd/link").c_str()));
    std::string top = dir.at("pd");
    Capture cap;
    forget_out_of_memory();
    g_new_failed = false;
    g_new_pass = pass;
    int rc = -1;
    EXPECT_NO_THROW(rc = decrypt_tree(top));
    g_new_pass = -1;
    cap.restore();
    if (!g_new_failed) {
      EXPECT_EQ(0, rc);
    }
    EXPECT_EQ(g_new_failed ? "Insufficient memory\n" : "", cap.out);
    EXPECT_EQ("", cap.err);
    for (const auto& f : files) {
      std::string now = read_file(dir.at("pd/" + std::string(f.rel)));
      if (!g_new_failed) {
        EXPECT_EQ(f.plain, now) << f.rel;
      }
      EXPECT_TRUE(now == f.plain || now == f.cipher) << f.rel << " is neither plaintext nor ciphertext";
    }
    reached_the_end = !g_new_failed;
  }
  EXPECT_TRUE(reached_the_end);
}

TEST(DecryptFile, DecidesOnTheOpenDescriptorThatItIsARegularFile) {
  // The walk looks at an entry before it opens it; what is opened may have
  // been swapped since. decrypt_file_in_place() opens without looking first,
  // so the check on the open descriptor is all that stands here.
  TempDir dir;
  std::string fifo = dir.at("fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
  Capture cap;
  // Were the FIFO read, this would wait for a writer forever.
  EXPECT_EQ(-1, decrypt_file_in_place(fifo));
  cap.restore();
  EXPECT_EQ("Skipping " + fifo + ": not a regular file\n", cap.out);

  std::string target = dir.write("target", openssl_encrypt("t"));
  ASSERT_EQ(0, ::symlink("target", dir.at("link").c_str()));
  Capture link_cap;
  EXPECT_EQ(-1, decrypt_file_in_place(dir.at("link")));
  link_cap.restore();
  EXPECT_EQ("Open file fail " + dir.at("link") + " (40:Too many levels of symbolic links)\n", link_cap.out);
  EXPECT_EQ(openssl_encrypt("t"), read_file(target));
}

// The walk looks at each file before it opens it, for reading first and
// then, by the same name, for writing. What the file is swapped for right
// before either open is neither followed nor read nor written: the opens do
// not follow a link, the kind is decided on the descriptor, and what is
// opened for writing must be the file that was found free of writers.
TEST(DecryptTree, FileSwappedRightBeforeItIsOpenedIsNeitherFollowedNorRead) {
  const std::string cipher = openssl_encrypt("a package file");
  const auto link_outside = [](const TempDir& d) {
    ASSERT_EQ(0, ::symlink(d.at("outside/cipher").c_str(), d.at("pd/f").c_str()));
  };
  const auto fifo = [](const TempDir& d) { ASSERT_EQ(0, ::mkfifo(d.at("pd/f").c_str(), 0644)); };
  const auto other_file = [](const TempDir& d) {
    ASSERT_EQ(0, ::link(d.at("outside/cipher").c_str(), d.at("pd/f").c_str()));
  };
  const struct {
    const char* name;
    int access;                                // the open the swap comes before
    std::function<void(const TempDir&)> swap;  // replaces pd/f
    std::string before, after;                 // the line, around the path
  } cases[] = {
      {"a link to a ciphertext outside", O_RDONLY, link_outside, "Open file fail ",
       " (40:Too many levels of symbolic links)\n"},
      {"a FIFO", O_RDONLY, fifo, "Skipping ", ": not a regular file\n"},
      {"a link, before the open for writing", O_RDWR, link_outside, "Open file fail ",
       " (40:Too many levels of symbolic links)\n"},
      {"a FIFO, before the open for writing", O_RDWR, fifo, "Skipping ",
       ": it was replaced while it was being opened\n"},
      {"another file, before the open for writing", O_RDWR, other_file, "Skipping ",
       ": it was replaced while it was being opened\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("outside/cipher", cipher);
    for (const char* name : {"a", "f", "z"}) dir.write("pd/" + std::string(name), cipher);
    const int access = c.access;
    g_open_flags = [access](int flags) { return (flags & O_ACCMODE) == access; };
    g_open_name = "f";
    g_before_open = [&] {
      ASSERT_EQ(0, std::rename(dir.at("pd/f").c_str(), dir.at("away").c_str()));
      c.swap(dir);
    };
    Capture cap;
    int rc = decrypt_tree(dir.at("pd"));
    cap.restore();
    EXPECT_FALSE(g_before_open) << "the swap was never made";
    g_before_open = nullptr;
    EXPECT_EQ(0, rc);
    EXPECT_EQ(c.before + dir.at("pd/f") + c.after, cap.out);
    EXPECT_EQ("", cap.err);
    EXPECT_TRUE(read_file(dir.at("outside/cipher")) == cipher) << "the ciphertext outside changed";
    EXPECT_EQ("a package file", read_file(dir.at("pd/a")));
    EXPECT_EQ("a package file", read_file(dir.at("pd/z")));
    EXPECT_TRUE(read_file(dir.at("away")) == cipher);
  }
}

TEST(DecryptFile, OwnerRewritingItsSetUserIdFileGetsTheModeBack) {
  // The kernel clears set-user-ID and set-group-ID when anyone without
  // CAP_FSETID writes to a file; the mode must be given back afterwards.
  // Root keeps the bits, so an owner other than root is needed.
  TempDir dir;
  std::string path = dir.write("f", openssl_encrypt("#!/bin/sh\n"), 06755);
  if (running_as_root()) {
    ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
  }
  ASSERT_EQ(0, ::chmod(path.c_str(), 06755));
  int rc;
  {
    NobodyScope nobody;
    rc = decrypt_file_in_place(path);
  }
  EXPECT_EQ(0, rc);
  EXPECT_EQ("#!/bin/sh\n", read_file(path));
  EXPECT_EQ(06755u, file_mode(path));
}

}  // namespace

// The try a run makes of a FUSE file system before it decrypts anything: a
// write that lands elsewhere than told is found, a file system that cannot
// take the few bytes is no pass, and the scratch file is left empty.
TEST(WriteProbe, TellsWhetherWritesLandWhereTold) {
  TempDir d;
  const std::string path = d.write("scratch", "", 0600);
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  EXPECT_EQ(0, writes_land_where_told(fd.get()));
  EXPECT_EQ("", read_file(path));
  g_pwrite_shift = 16;
  EXPECT_EQ(1, writes_land_where_told(fd.get()));
  g_pwrite_shift = 0;
  EXPECT_EQ("", read_file(path));
  g_pwrite_pass = 0;
  errno = 0;
  EXPECT_EQ(-1, writes_land_where_told(fd.get()));
  EXPECT_EQ(ENOSPC, errno);
  g_pwrite_pass = -1;
  g_pwrite_half_done = false;
  g_pwrite_failed = false;
  EXPECT_EQ("", read_file(path));
  // Where nothing but the kernel writes, nothing is tried.
  Fd dir(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(writes_through_a_program(dir.get()));
}
