// The packer's modules in-process: command line, link resolution, the
// streamed cipher (against `openssl enc`), the progress line, message text,
// the order in which a package is made durable and put in place, and
// entries of the source swapped between the scan and the build.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cipher.h"
#include "fs_at.h"
#include "links.h"
#include "mode_rule.h"
#include "open_hook.h"
#include "options.h"
#include "ownership.h"
#include "pack.h"
#include "progress.h"
#include "test_util.h"
#include "text.h"

// syncfs and rename are wrapped: while g_calls is set, each call is noted
// there in order (syncfs with the device it syncs, rename with its new
// name), and with g_syncfs_fail every syncfs fails as on an I/O error.
extern "C" int __real_syncfs(int fd);
extern "C" int __real_rename(const char* from, const char* to);
static std::vector<std::string>* g_calls = nullptr;
static bool g_syncfs_fail = false;
extern "C" int __wrap_syncfs(int fd) {
  if (g_calls != nullptr) {
    struct stat st;
    g_calls->push_back("syncfs " + (::fstat(fd, &st) == 0 ? std::to_string(st.st_dev) : std::string("?")));
  }
  if (g_syncfs_fail) {
    errno = EIO;
    return -1;
  }
  return __real_syncfs(fd);
}
extern "C" int __wrap_rename(const char* from, const char* to) {
  if (g_calls != nullptr) g_calls->push_back(std::string("rename ") + to);
  return __real_rename(from, to);
}

// mkdtemp is wrapped: g_before_build runs once, when the pack makes the
// directory it builds the package in, after the scan of the source and
// before any of it is opened again. The open hook is armed there too (so
// that the scan's own opens do not count): right before the first open of
// an entry named g_open_name (a bare O_PATH handle does not count), after
// the pack has looked at it.
extern "C" char* __real_mkdtemp(char* templ);
static std::function<void()> g_before_build;
extern "C" char* __wrap_mkdtemp(char* templ) {
  if (g_before_build) {
    std::function<void()> once = std::move(g_before_build);
    g_before_build = nullptr;
    once();
  }
  return __real_mkdtemp(templ);
}

namespace {

TEST(PackOptions, ParsesEachFormOfTheCommandLine) {
  const struct {
    std::vector<std::string> args;
    Command command;
    std::string key_file, source, package;
  } cases[] = {
      {{"src", "pkg"}, Command::kPack, "", "src", "pkg"},
      {{"--key-file", "k", "src", "pkg"}, Command::kPack, "k", "src", "pkg"},
      {{"--key-file=k", "src", "pkg"}, Command::kPack, "k", "src", "pkg"},
      {{"src", "--key-file", "k", "pkg"}, Command::kPack, "k", "src", "pkg"},
      {{"--verify", "pkg"}, Command::kVerify, "", "", "pkg"},
      {{"pkg", "--key-file", "--x", "--verify"}, Command::kVerify, "--x", "", "pkg"},
      {{"--", "-src", "--verify"}, Command::kPack, "", "-src", "--verify"},
      {{"-", "pkg"}, Command::kPack, "", "-", "pkg"},
      {{"--help"}, Command::kHelp, "", "", ""},
      {{"src", "-h", "--bogus"}, Command::kHelp, "", "", ""},
      {{"--version", "a", "b", "c"}, Command::kVersion, "", "", ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Options o;
    std::string error;
    ASSERT_EQ(0, parse_options(c.args, &o, &error)) << error;
    EXPECT_EQ(c.command, o.command);
    if (c.command == Command::kHelp || c.command == Command::kVersion) continue;
    EXPECT_EQ(c.key_file, o.key_file);
    EXPECT_EQ(c.source, o.source);
    EXPECT_EQ(c.package, o.package);
  }
}

TEST(PackOptions, TakesSigningKeysForTheirCommandAndAKeyFileBeforeVersion) {
  const struct {
    std::vector<std::string> args;
    Command command;
    std::string key_file, sign_key, verify_key;
  } cases[] = {
      {{"--sign-key", "priv.pem", "--name", "n", "--package-version", "1", "src", "pkg"},
       Command::kPack,
       "",
       "priv.pem",
       ""},
      {{"src", "--sign-key=priv.pem", "--name=n", "pkg", "--key-file", "k", "--package-version=1"},
       Command::kPack,
       "k",
       "priv.pem",
       ""},
      {{"--verify", "--verify-key", "pub.pem", "pkg"}, Command::kVerify, "", "", "pub.pem"},
      {{"pkg", "--verify-key=--verify", "--verify"}, Command::kVerify, "", "", "--verify"},
      // --version shows the key id of the key file given before it.
      {{"--key-file", "k", "--version"}, Command::kVersion, "k", "", ""},
      {{"--version", "--key-file", "k"}, Command::kVersion, "", "", ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Options o;
    std::string error;
    ASSERT_EQ(0, parse_options(c.args, &o, &error)) << error;
    EXPECT_EQ(c.command, o.command);
    EXPECT_EQ(c.key_file, o.key_file);
    EXPECT_EQ(c.sign_key, o.sign_key);
    EXPECT_EQ(c.verify_key, o.verify_key);
  }
}

TEST(PackOptions, RejectsUsageErrorsWithAReason) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "expected SOURCE_DIR and PACKAGE_DIR"},
      {{"src"}, "expected SOURCE_DIR and PACKAGE_DIR"},
      {{"a", "b", "c"}, "not also 'c'"},
      {{"--verify"}, "--verify takes one PACKAGE_DIR"},
      {{"--verify", "a", "b"}, "not also 'b'"},
      {{"--bogus", "a", "b"}, "unknown option '--bogus'"},
      {{"-k", "a", "b"}, "unknown option '-k'"},
      {{"a", "b", "--key-file"}, "--key-file needs a FILE"},
      {{"--key-file=", "a", "b"}, "not an empty name"},
      {{"--key-file", "k", "--key-file=k", "a", "b"}, "--key-file given twice"},
      {{"", "pkg"}, "a directory name is empty"},
      {{"--bogus\x1b[2J", "a", "b"}, "unknown option '--bogus\\x1b[2J'"},
      {{"a", "b", "--sign-key"}, "--sign-key needs a PRIVATE.pem"},
      {{"--sign-key=", "a", "b"}, "--sign-key needs a PRIVATE.pem, not an empty name"},
      {{"--sign-key", "k", "--sign-key", "k", "a", "b"}, "--sign-key given twice"},
      {{"--verify", "--verify-key", "p", "--verify-key=p", "a"}, "--verify-key given twice"},
      {{"--verify", "a", "--verify-key"}, "--verify-key needs a PUBLIC.pem"},
      {{"--verify", "--sign-key", "k", "a"}, "with --verify, give --verify-key"},
      {{"--verify-key", "p", "a", "b"}, "--verify-key goes with --verify"},
      {{"--sign-key", "k", "a", "b"}, "--sign-key needs --name and --package-version"},
      {{"--sign-key", "k", "--name", "n", "a", "b"}, "--sign-key needs --name and --package-version"},
      {{"--name", "n", "--package-version", "1", "a", "b"}, "--name, --package-version and --device-class go with"},
      {{"--sign-key", "k", "--name", "n", "--package-version", "1", "--name", "m", "a", "b"}, "--name given twice"},
      {{"--sign-key", "k", "--name", ".hidden", "--package-version", "1", "a", "b"}, "--name takes 1 to 64"},
      {{"--sign-key", "k", "--name", "n/../x", "--package-version", "1", "a", "b"}, "not 'n/../x'"},
      {{"--sign-key", "k", "--name", "n", "--package-version", "1", "--device-class", "a b", "a", "b"},
       "--device-class takes"},
      {{"--sign-key", "k", "--name", "n", "--package-version", "1.02", "a", "b"}, "not '1.02'"},
      {{"--sign-key", "k", "--name", "n", "--package-version", "v1", "a", "b"}, "--package-version takes dotted"},
      {{"--sign-key", "k", "--name", "n", "--package-version=", "a", "b"}, "--package-version needs a VERSION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Options o;
    std::string error;
    EXPECT_EQ(-1, parse_options(c.args, &o, &error));
    EXPECT_NE(std::string::npos, error.find(c.error)) << error;
  }
}

class Links : public ::testing::Test {
 protected:
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(0, ::symlink(target.c_str(), dir_.at("root/" + rel).c_str())) << rel;
  }
  TempDir dir_;
};

TEST_F(Links, ResolvesWithTheTreeAsItsTop) {
  dir_.write("root/a/file", "x");
  dir_.mkdir("root/a/sub");
  dir_.write("root/top", "x");
  dir_.write("outside", "x");
  const struct {
    const char* rel;
    std::string target;
    LinkTarget want;
  } cases[] = {
      {"a/same_dir", "file", LinkTarget::kInside},
      {"a/up", "../top", LinkTarget::kInside},
      {"a/dir", "sub", LinkTarget::kInside},
      {"root_itself", ".", LinkTarget::kInside},
      {"a/chain", "same_dir", LinkTarget::kInside},
      // ".." after a link to a directory leaves the directory it led to.
      {"a/through_link", "dir/../file", LinkTarget::kInside},
      {"a/out", "../../outside", LinkTarget::kOutside},
      // Back in by the tree's own name: inside on this host, outside once
      // the tree is patch_data on the device.
      {"a/out_and_in", "../../root/top", LinkTarget::kOutside},
      {"absolute_inside", dir_.at("root/top"), LinkTarget::kOutside},
      {"absolute", "/etc/passwd", LinkTarget::kOutside},
      {"a/chain_out", "out", LinkTarget::kOutside},
      {"through_dir_link", "a/dir/../../..", LinkTarget::kOutside},
      {"a/missing", "nothing", LinkTarget::kDangling},
      {"a/below_file", "file/x", LinkTarget::kDangling},
      {"a/file_as_dir", "file/", LinkTarget::kDangling},
      {"loop1", "loop2", LinkTarget::kLoop},
      {"loop2", "loop1", LinkTarget::kLoop},
      {"self", "self", LinkTarget::kLoop},
  };
  for (const auto& c : cases) link(c.target, c.rel);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rel) + " -> " + c.target);
    EXPECT_EQ(describe(c.want), describe(resolve_link(dir_.at("root"), c.rel)));
  }
}

TEST(PackCipher, SizesStayBelowWhatTheDeviceReads) {
  EXPECT_EQ(16, encrypted_size(0));
  EXPECT_EQ(16, encrypted_size(15));
  EXPECT_EQ(32, encrypted_size(16));
  // The largest plaintext whose ciphertext is still below 2 GiB.
  const int64_t largest = (int64_t{1} << 31) - 17;
  EXPECT_EQ((int64_t{1} << 31) - 16, encrypted_size(largest));
  EXPECT_TRUE(fits_package(largest));
  EXPECT_FALSE(fits_package(largest + 1));
  EXPECT_FALSE(fits_package(int64_t{1} << 32));
}

// A file holding `data`, opened for reading.
int open_with(const TempDir& dir, const std::string& name, const std::string& data) {
  return ::open(dir.write(name, data).c_str(), O_RDONLY | O_CLOEXEC);
}

TEST(PackCipher, StreamsMatchOpensslAcrossBlockAndChunkBoundaries) {
  KeyPair key{};
  for (int i = 0; i < 32; ++i) key.key[i] = static_cast<unsigned char>(i * 7 + 1);
  for (int i = 0; i < 16; ++i) key.iv[i] = static_cast<unsigned char>(200 - i);
  const size_t chunk = 64 * 1024;
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, chunk - 1, chunk, chunk + 1, 2 * chunk + 15}) {
    SCOPED_TRACE(size);
    std::string plain(size, '\0');
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>((i * 31) ^ (i >> 8));
    TempDir dir;
    int in = open_with(dir, "plain", plain);
    int out = ::open(dir.at("cipher").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string error;
    uint64_t reported = 0;
    auto count = [&](uint64_t n) {
      reported += n;
      return 0;
    };
    ASSERT_EQ(0, encrypt_stream(in, out, key, count, &error)) << error;
    ::close(in);
    ::close(out);
    EXPECT_EQ(size, reported);
    std::string cipher = read_file(dir.at("cipher"));
    EXPECT_EQ(openssl_encrypt(plain, key), cipher);

    int back = open_with(dir, "check", cipher);
    EXPECT_EQ(0, check_decrypts(back, key, nullptr, &error)) << error;
    ::close(back);
  }
}

TEST(PackCipher, CheckNamesWhyAFileDoesNotDecrypt) {
  KeyPair key = build_key();
  KeyPair other = key;
  other.key[0] ^= 0x5a;
  std::string good = openssl_encrypt(std::string(40, 'p'), key);
  std::string damaged = good;
  damaged.back() = static_cast<char>(damaged.back() ^ 0x01);
  const struct {
    const char* name;
    std::string data;
    const char* error;
  } cases[] = {
      {"empty", "", "size 0 is not a positive multiple of 16 bytes"},
      {"cut short", good.substr(0, good.size() - 1), "size 47 is not a positive multiple of 16 bytes"},
      {"another key", openssl_encrypt(std::string(40, 'p'), other), "bad padding"},
      {"damaged last block", damaged, "bad padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int fd = open_with(dir, "f", c.data);
    std::string error;
    EXPECT_EQ(-1, check_decrypts(fd, key, nullptr, &error));
    ::close(fd);
    EXPECT_NE(std::string::npos, error.find(c.error)) << error;
  }
}

TEST(PackCipher, StopsWhenTheCallerSaysSo) {
  TempDir dir;
  int in = open_with(dir, "plain", std::string(200000, 'x'));
  int out = ::open(dir.at("cipher").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string error;
  int calls = 0;
  auto stop_at_second = [&](uint64_t) { return ++calls == 2 ? 1 : 0; };
  EXPECT_EQ(-1, encrypt_stream(in, out, build_key(), stop_at_second, &error));
  ::close(in);
  ::close(out);
  EXPECT_EQ(2, calls);
  EXPECT_EQ("interrupted", error);
}

double g_now = 0;
double fake_clock() { return g_now; }

// What the progress line wrote since the last call.
class ProgressOutput {
 public:
  ProgressOutput() : f_(std::tmpfile()) {}
  ~ProgressOutput() { std::fclose(f_); }
  std::FILE* stream() const { return f_; }
  std::string take() {
    std::fflush(f_);
    std::string all = read_all();
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }

 private:
  std::string read_all() {
    std::rewind(f_);
    std::string s;
    for (int c; (c = std::fgetc(f_)) != EOF;) s += static_cast<char>(c);
    return s;
  }
  std::FILE* f_;
  size_t seen_ = 0;
};

TEST(PackProgress, AppearsAfterASecondAndRedrawsAtMostFiveTimesASecond) {
  ProgressOutput out;
  g_now = 100;
  Progress p(out.stream(), "packing", 3, 3 * 1024 * 1024, fake_clock);
  p.add_bytes(1024 * 1024);
  p.file_done();
  g_now = 100.9;
  p.add_bytes(512 * 1024);
  EXPECT_EQ("", out.take()) << "a short run shows nothing";
  g_now = 101.0;
  p.add_bytes(512 * 1024);
  EXPECT_EQ("\rpacking: 1 of 3 files, 2.0 MiB of 3.0 MiB", out.take());
  g_now = 101.1;
  p.file_done();
  EXPECT_EQ("", out.take());
  g_now = 101.2;
  p.add_bytes(1024 * 1024);
  EXPECT_EQ("\rpacking: 2 of 3 files, 3.0 MiB of 3.0 MiB", out.take());
  // Other output erases the line; the next update draws it again at once.
  p.hide();
  EXPECT_EQ("\r" + std::string(41, ' ') + "\r", out.take());
  g_now = 101.25;
  p.file_done();
  EXPECT_EQ("\rpacking: 3 of 3 files, 3.0 MiB of 3.0 MiB", out.take());
  p.finish();
  EXPECT_EQ("\rpacking: 3 of 3 files, 3.0 MiB of 3.0 MiB\n", out.take());
}

TEST(PackProgress, ShortRunShowsNothing) {
  ProgressOutput out;
  g_now = 5;
  Progress quick(out.stream(), "checking", 1, 10, fake_clock);
  g_now = 5.5;
  quick.add_bytes(10);
  quick.file_done();
  quick.hide();
  quick.finish();
  EXPECT_EQ("", out.take());
  EXPECT_EQ("checking: 0 of 1 file, 999 B of 1.5 KiB", progress_text("checking", 0, 1, 999, 1536));
}

// After a power cut on the build host the package is whole or not there:
// its file system is synced before the rename that gives it its name, and a
// sync that fails gives it none.
TEST(PackTree, SyncsThePackageBeforeItsRenameIntoPlace) {
  for (bool sync_fails : {false, true}) {
    SCOPED_TRACE(sync_fails ? "sync fails" : "sync succeeds");
    TempDir dir;
    dir.write("src/patch", "#!/bin/sh\nexit 0\n", 0755);
    dir.write("src/etc/config", "setting=1\n");
    struct stat st;
    ASSERT_EQ(0, ::stat(dir.path().c_str(), &st));
    const std::string sync_here = "syncfs " + std::to_string(st.st_dev);
    std::vector<std::string> calls;
    PackSummary summary;
    g_calls = &calls;
    g_syncfs_fail = sync_fails;
    int rc = pack_tree(dir.at("src"), dir.at("pkg"), build_key(), nullptr, nullptr, &summary);
    g_calls = nullptr;
    g_syncfs_fail = false;
    std::string order;
    for (const std::string& call : calls) order += call + "\n";
    if (sync_fails) {
      EXPECT_EQ(-1, rc);
      EXPECT_EQ(sync_here + "\n", order);
      // Nothing beside the source: neither the package nor its work directory.
      EXPECT_EQ(std::vector<std::string>{"src"}, list_dir(dir.path()));
      continue;
    }
    ASSERT_EQ(0, rc);
    EXPECT_EQ(sync_here + "\nrename " + real_path(dir.at("pkg")) + "\n", order);
    EXPECT_EQ(std::vector<std::string>{"patch_data"}, list_dir(dir.at("pkg")));
  }
}

// Another user who owns the source can swap its entries while root packs
// it: between the scan and the build, or between the build's look at an
// entry and its opening it. Nothing from outside the tree gets into a
// package, whatever took the entry's place: the pack is refused, naming the
// entry, and writes nothing; or, where the entry scanned is still the one
// held open, that is what is packed.
TEST(PackTree, NeverPacksWhatTookTheScannedEntrysPlace) {
  const auto dir_to_link = [](const TempDir& d) {
    ASSERT_EQ(0, std::rename(d.at("src/d").c_str(), d.at("away").c_str()));
    ASSERT_EQ(0, ::symlink(d.at("outside").c_str(), d.at("src/d").c_str()));
  };
  const auto dir_to_dir = [](const TempDir& d) {
    ASSERT_EQ(0, std::rename(d.at("src/d").c_str(), d.at("away").c_str()));
    ASSERT_EQ(0, std::rename(d.at("outside").c_str(), d.at("src/d").c_str()));
  };
  const auto file_to_link = [](const TempDir& d) {
    ASSERT_EQ(0, std::rename(d.at("src/d/secret").c_str(), d.at("away").c_str()));
    ASSERT_EQ(0, ::symlink(d.at("outside/secret").c_str(), d.at("src/d/secret").c_str()));
  };
  const auto file_to_hard_link = [](const TempDir& d) {
    ASSERT_EQ(0, std::rename(d.at("src/d/secret").c_str(), d.at("away").c_str()));
    ASSERT_EQ(0, ::link(d.at("outside/secret").c_str(), d.at("src/d/secret").c_str()));
  };
  const struct {
    const char* name;
    const char* before_open;  // "": the swap is made once the scan is done
    std::function<void(const TempDir&)> swap;
    const char* refused;  // the entry named; "": packed as scanned
    const char* why = "replaced while packing: what is there now is not read";
  } cases[] = {
      {"after the scan, a directory for a link to a directory outside", "", dir_to_link, "d"},
      {"after the scan, a directory for one moved in from outside", "", dir_to_dir, "d"},
      {"after the scan, a file for a link to a file outside", "", file_to_link, "d/secret"},
      {"after the scan, a file for a hard link to a file outside", "", file_to_hard_link, "d/secret"},
      {"at its opening, a directory for a link to a directory outside", "d", dir_to_link, "d"},
      {"at its opening, a directory for one moved in from outside", "d", dir_to_dir, "d"},
      {"at its opening, a file for a link to a file outside", "secret", file_to_link, "d/secret"},
      {"at its opening, a file for a hard link to a file outside", "secret", file_to_hard_link, "d/secret"},
      {"after the scan, a file removed", "",
       [](const TempDir& d) { ASSERT_EQ(0, std::remove(d.at("src/d/secret").c_str())); }, "d/secret",
       "gone while packing"},
      // The file is opened in the directory held open, wherever that now is.
      {"at a file's opening, its directory for a link to a directory outside", "secret", dir_to_link, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.write("src/patch", "#!/bin/sh\nexit 0\n", 0755);
    d.write("src/d/secret", "the package's own\n");
    d.write("outside/secret", "decoy: never in a package\n", 0600);
    std::function<void()> swap = [&] { c.swap(d); };
    if (*c.before_open == '\0') {
      g_before_build = swap;
    } else {
      g_before_build = [&] {
        g_open_flags = [](int flags) { return (flags & O_PATH) == 0; };
        g_open_name = c.before_open;
        g_before_open = swap;
      };
    }
    PackSummary summary;
    testing::internal::CaptureStderr();
    int rc = pack_tree(d.at("src"), d.at("pkg"), build_key(), nullptr, nullptr, &summary);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(g_before_build || g_before_open) << "the swap was never made";
    g_before_build = nullptr;
    g_before_open = nullptr;
    if (*c.refused == '\0') {
      ASSERT_EQ(0, rc) << err;
      bool ok = false;
      EXPECT_EQ("the package's own\n", openssl_decrypt(read_file(d.at("pkg/patch_data/d/secret")), build_key(), &ok));
      EXPECT_TRUE(ok);
      continue;
    }
    EXPECT_EQ(-1, rc);
    EXPECT_EQ("patch-pack: " + d.at("src/") + c.refused + ": " + c.why + "\npatch-pack: nothing written\n", err);
    EXPECT_FALSE(exists(d.at("pkg")));
    for (const std::string& name : list_dir(d.path())) EXPECT_NE(0u, name.find(".pkg.part-")) << "left behind";
  }
}

// Root packing a tree another user owns opens each file with that user's
// ids, right after the walk looked at it, to tell whether the user could
// read it. The user may swap the file in that moment, and back before the
// build: the open must find the file that was looked at, or a file only
// root may read would pass on the strength of the user's own. (The swap
// runs inside that open, with the user's file-system ids: the user's own
// doing.)
TEST(PackTree, OwnerCheckMustFindTheFileThatWasLookedAt) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to pack a tree another user owns";
  TempDir d;
  d.write("src/patch", "#!/bin/sh\nexit 0\n", 0755);
  d.write("owner/own", "the owner's own\n", 0644);
  ASSERT_EQ(0, run_command({"chown", "-R", "65534:65534", d.at("src"), d.at("owner")}).exit_code());
  d.write("src/f", "root's only: never in a package\n", 0600);
  g_open_flags = [](int flags) { return (flags & O_PATH) == 0; };
  g_open_name = "f";
  g_before_open = [&] {
    ASSERT_EQ(0, std::rename(d.at("src/f").c_str(), d.at("owner/root-only").c_str())) << std::strerror(errno);
    ASSERT_EQ(0, std::rename(d.at("owner/own").c_str(), d.at("src/f").c_str())) << std::strerror(errno);
  };
  g_before_build = [&] {
    ASSERT_EQ(0, std::rename(d.at("src/f").c_str(), d.at("owner/own").c_str()));
    ASSERT_EQ(0, std::rename(d.at("owner/root-only").c_str(), d.at("src/f").c_str()));
  };
  PackSummary summary;
  testing::internal::CaptureStderr();
  int rc = pack_tree(d.at("src"), d.at("pkg"), build_key(), nullptr, nullptr, &summary);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(g_before_open) << "the swap was never made";
  g_before_open = nullptr;
  g_before_build = nullptr;
  g_open_flags = nullptr;
  EXPECT_EQ(-1, rc);
  EXPECT_EQ("patch-pack: " + d.at("src/f") +
                ": replaced while packing: what is there now is not read\npatch-pack: nothing written\n",
            err);
  EXPECT_FALSE(exists(d.at("pkg")));
}

// The packer judges modes by the rule the device applies (ownership.h):
// for every kind, mode and count of names, an entry inside a package is
// accepted, refused or taken only where others cannot reach it exactly as
// the runner's own check decides, both where others can reach the
// package and where they cannot.
TEST(PackModeRule, AgreesWithTheDevicesOwnershipCheck) {
  const mode_t kinds[] = {S_IFREG, S_IFDIR, S_IFLNK, S_IFIFO};
  const mode_t modes[] = {0644, 0755, 0600, 0664, 0646, 0666, 0777, 0775, 01777, 02775, 04757, 0620, 0602};
  for (mode_t kind : kinds) {
    for (mode_t mode : modes) {
      for (nlink_t names : {1, 2}) {
        SCOPED_TRACE(std::to_string(kind) + " " + mode_text(mode) + " " + std::to_string(names));
        struct stat st {};
        st.st_mode = kind | mode;
        st.st_nlink = names;
        st.st_uid = 0;
        const bool reachable_ok = distrust(st, false, true, 0).empty();
        const bool unreachable_ok = distrust(st, false, false, 0).empty();
        ModeVerdict want = reachable_ok     ? ModeVerdict::kAccepted
                           : unreachable_ok ? ModeVerdict::kIfUnreachable
                                            : ModeVerdict::kRefused;
        EXPECT_EQ(want, judge_mode(st, false));
        if (!reachable_ok) {
          EXPECT_NE(std::string::npos, distrust(st, false, true, 0).find(writable_by_others_text(st.st_mode)));
        }
      }
    }
  }
  // The script: refused whenever group or others may write it, whatever its
  // names (check_tree_owners() refuses it after the walk).
  struct stat script {};
  script.st_mode = S_IFREG | 0755;
  script.st_nlink = 1;
  EXPECT_EQ(ModeVerdict::kAccepted, judge_mode(script, true));
  script.st_mode = S_IFREG | 0775;
  EXPECT_EQ(ModeVerdict::kRefused, judge_mode(script, true));
}

TEST(PackText, EscapesWhatCouldFakeALineOrDriveTheTerminal) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"two\nlines", "two\\nlines"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"back\\slash", "back\\\\slash"},
      // UTF-8 that shows as text stays as it is, of every length.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // The 8-bit CSI, raw or as UTF-8, and the other C1 controls.
      {"\x9b"
       "31mred",
       "\\x9b31mred"},
      {"\xc2\x9b"
       "31m \xc2\x85",
       "\\xc2\\x9b31m \\xc2\\x85"},
      // Bidirectional overrides and isolates: the name below would read
      // "exe.txt" with the override shown as it is.
      {"\xe2\x80\xaetxt.exe", "\\xe2\\x80\\xaetxt.exe"},
      {"a\xe2\x81\xa6"
       "b\xe2\x81\xa9",
       "a\\xe2\\x81\\xa6b\\xe2\\x81\\xa9"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
       "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
      // Their neighbours are text.
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      // Bytes that are no UTF-8: stray, cut short, overlong, a surrogate,
      // past U+10FFFF.
      {"\x80\xff", "\\x80\\xff"},
      {"cut\xe2\x82", "cut\\xe2\\x82"},
      {"\xc0\xaf \xe0\x80\xaf", "\\xc0\\xaf \\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, printable(c.in)) << printable(c.in);
}

}  // namespace
