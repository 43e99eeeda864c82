// The decryption pass: exact plaintext and modes back, every kind of bad
// file left as it was, and the walk's handling of links and special files.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decrypt.h"
#include "key_material.h"
#include "test_util.h"

// fwrite is wrapped at link time: when armed, the call writes half of what
// it is given and then fails as a full disk would.
extern "C" size_t __real_fwrite(const void* p, size_t size, size_t n, FILE* f);
static int g_fail_fwrite_after = -1;  // calls to let through; -1: never fail
extern "C" size_t __wrap_fwrite(const void* p, size_t size, size_t n, FILE* f) {
  if (g_fail_fwrite_after < 0 || g_fail_fwrite_after-- > 0) return __real_fwrite(p, size, n, f);
  size_t half = n / 2;
  __real_fwrite(p, size, half, f);
  std::fflush(f);
  errno = ENOSPC;
  return 0;
}

namespace {

struct KeyMaterialEnv : ::testing::Environment {
  void SetUp() override { ASSERT_EQ(0, build_key_material(&patch_key, &patch_iv)); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new KeyMaterialEnv);

// Captures what a call prints on stdout and stderr.
class Capture {
 public:
  Capture() {
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    ::dup2(::fileno(out_), 1);
    ::dup2(::fileno(err_), 2);
  }
  ~Capture() { restore(); }
  void restore() {
    if (saved_out_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = -1;
    out = slurp(out_);
    err = slurp(err_);
  }
  std::string out, err;

 private:
  static std::string slurp(FILE* f) {
    std::string s;
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  }
  FILE* out_;
  FILE* err_;
  int saved_out_ = -1, saved_err_ = -1;
};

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
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"not a multiple of 16", good.substr(0, 15)},
      {"bad padding", flipped},
      {"wrong key", openssl_encrypt(std::string(40, 'k'), wrong)},
      {"never encrypted", std::string(32, 'p')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.write("f", c.content, 0640);
    Capture cap;
    EXPECT_EQ(-1, decrypt_file_in_place(path));
    cap.restore();
    EXPECT_EQ(c.content, read_file(path));
    EXPECT_EQ(0640u, file_mode(path));
    EXPECT_EQ("", cap.out);
    EXPECT_NE(std::string::npos, cap.err.find(":error:")) << cap.err;
  }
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

TEST(DecryptFile, FailedWriteHalfWayPutsTheCiphertextBack) {
  TempDir dir;
  std::string plain(50000, 'q');
  std::string cipher = openssl_encrypt(plain);
  std::string path = dir.write("f", cipher, 04750);
  std::string link = dir.at("hard");
  ASSERT_EQ(0, ::link(path.c_str(), link.c_str()));
  ino_t before = inode(path);
  Capture cap;
  g_fail_fwrite_after = 0;
  int rc = decrypt_file_in_place(path);
  g_fail_fwrite_after = -1;
  cap.restore();
  EXPECT_EQ(-1, rc);
  EXPECT_EQ("fwrite fail (28:No space left on device)\n", cap.out);
  EXPECT_EQ(cipher, read_file(path));
  EXPECT_EQ(cipher, read_file(link));
  EXPECT_EQ(before, inode(path));
  EXPECT_EQ(04750u, file_mode(path));
}

TEST(WriteWholeFile, ReportsAFailureThatShowsOnlyAtFlush) {
  // /dev/full accepts buffered writes and fails when they are flushed.
  Capture cap;
  int rc = write_whole_file("/dev/full", reinterpret_cast<const unsigned char*>("abc"), 3);
  cap.restore();
  EXPECT_EQ(-1, rc);
  EXPECT_EQ("fwrite fail (28:No space left on device)\n", cap.out);
}

TEST(WriteWholeFile, ReplacesContentsAndRejectsBadArguments) {
  TempDir dir;
  std::string path = dir.write("f", "a longer old content");
  EXPECT_EQ(0, write_whole_file(path, reinterpret_cast<const unsigned char*>("new"), 3));
  EXPECT_EQ("new", read_file(path));
  EXPECT_EQ(0, write_whole_file(dir.at("created"), reinterpret_cast<const unsigned char*>("x"), 1));
  EXPECT_EQ("x", read_file(dir.at("created")));
  Capture cap;
  EXPECT_EQ(-1, write_whole_file(path, nullptr, 3));
  EXPECT_EQ(-1, write_whole_file(path, reinterpret_cast<const unsigned char*>("x"), -1));
  cap.restore();
  EXPECT_EQ("Invalid input parameters\nInvalid input parameters\n", cap.out);
  EXPECT_EQ("new", read_file(path));
}

TEST(ReadWholeFile, ReadsExactlyAndReportsFailures) {
  TempDir dir;
  std::string path = dir.write("f", std::string("a\0b", 3));
  unsigned char* buf = nullptr;
  int32_t len = -5;
  ASSERT_EQ(0, read_whole_file(path, &buf, &len));
  EXPECT_EQ(std::string("a\0b", 3), std::string(reinterpret_cast<char*>(buf), len));
  std::free(buf);

  std::string empty = dir.write("e", "");
  buf = nullptr;
  ASSERT_EQ(0, read_whole_file(empty, &buf, &len));
  EXPECT_NE(nullptr, buf);
  EXPECT_EQ(0, len);
  std::free(buf);

  Capture cap;
  EXPECT_EQ(-1, read_whole_file(path, nullptr, &len));
  EXPECT_EQ(-1, read_whole_file(dir.at("missing"), &buf, &len));
  cap.restore();
  EXPECT_EQ(nullptr, buf);
  EXPECT_EQ(0, len);
  EXPECT_EQ("Invalid input parameters\nOpen file fail " + dir.at("missing") +
                " (2:No such file or directory)\n",
            cap.out);
}

TEST(ReadWholeFile, RefusesFilesOfTwoGibibytesOrMore) {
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

TEST(DecryptTree, FollowsLinksAndDecryptsEachFileOnce) {
  TempDir dir;
  // This plaintext's tail looks like valid padding: decrypted twice it
  // would silently lose bytes rather than fail.
  std::string plain = std::string(15, 'x') + std::string(16, '\x10') + "tail";
  dir.write("pd/f", openssl_encrypt(plain));
  ASSERT_EQ(0, ::link(dir.at("pd/f").c_str(), dir.at("pd/hard").c_str()));
  ASSERT_EQ(0, ::symlink("f", dir.at("pd/soft").c_str()));
  dir.write("outside/o", openssl_encrypt("outside"));
  ASSERT_EQ(0, ::symlink("../outside/o", dir.at("pd/to_outside").c_str()));
  dir.write("pd/sub/s", openssl_encrypt("sub"));
  ASSERT_EQ(0, ::symlink("sub", dir.at("pd/subdir_link").c_str()));
  ASSERT_EQ(0, ::symlink("..", dir.at("pd/sub/cycle").c_str()));
  ASSERT_EQ(0, ::symlink("nowhere", dir.at("pd/dangling").c_str()));
  Capture cap;
  EXPECT_EQ(0, decrypt_tree(dir.at("pd")));
  cap.restore();
  EXPECT_EQ(plain, read_file(dir.at("pd/f")));
  EXPECT_EQ("outside", read_file(dir.at("outside/o")));
  EXPECT_EQ("sub", read_file(dir.at("pd/sub/s")));
  EXPECT_EQ("Unable to stat file: " + dir.at("pd/dangling") + "\n", cap.out);
  EXPECT_EQ("", cap.err);
}

TEST(DecryptTree, NeverOpensSpecialFiles) {
  TempDir dir;
  dir.write("pd/a", openssl_encrypt("A"));
  ASSERT_EQ(0, ::mkfifo(dir.at("pd/fifo").c_str(), 0644));
  ASSERT_EQ(0, ::mkfifo(dir.at("other_fifo").c_str(), 0644));
  ASSERT_EQ(0, ::symlink("../other_fifo", dir.at("pd/fifo_link").c_str()));
  ASSERT_EQ(0, ::symlink("/dev/null", dir.at("pd/dev_link").c_str()));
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
  for (const char* name : {"fifo", "fifo_link", "dev_link", "sock"}) {
    std::string line = "Skipping " + dir.at("pd/" + std::string(name)) + ": not a regular file\n";
    EXPECT_NE(std::string::npos, cap.out.find(line)) << cap.out;
  }
}

TEST(DecryptTree, ReportsUnopenableDirectoriesAndKeepsWalking) {
  TempDir dir;
  dir.write("pd/locked/x", openssl_encrypt("x"));
  // World-writable so that the unprivileged walk may rewrite it.
  dir.write("pd/z", openssl_encrypt("Z"), 0666);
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

}  // namespace
