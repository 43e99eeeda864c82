// patch-pack end to end: what it writes (checked with `openssl enc`), what
// it refuses with nothing written, and what --verify reports on packages
// that `openssl enc` made.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

const char kDevKey[] = PATCH_TEST_SOURCE_DIR "/keys/dev.key";

// Not the build's key, so that a test sees which key was used.
KeyPair other_key() {
  KeyPair k{};
  for (int i = 0; i < 32; ++i) k.key[i] = static_cast<unsigned char>(0xa0 + i);
  for (int i = 0; i < 16; ++i) k.iv[i] = static_cast<unsigned char>(0x10 * i + 3);
  return k;
}

void make_fifo(const std::string& path) { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0644)) << path; }

void make_socket(const std::string& path) {
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path) << path;
  std::strcpy(addr.sun_path, path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr)) << path;
  ::close(fd);  // the socket file stays
}

void make_sparse(const std::string& path, off_t size) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f) << path;
  ASSERT_EQ(0, ::ftruncate(::fileno(f), size));
  std::fclose(f);
}

void make_link(const std::string& target, const std::string& path) {
  ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str())) << path;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

class Pack : public ::testing::Test {
 protected:
  void SetUp() override { key_file_ = write_key_file(dir_, "keys/other.key", other_key()); }

  RunResult pack(const std::vector<std::string>& args, const RunOptions& opts = {}) {
    return run_target(PATCH_PACK_BINARY, args, opts);
  }
  // Packs `src` into `pkg` with the other key.
  RunResult pack_with_key(const std::string& src, const std::string& pkg, const RunOptions& opts = {}) {
    return pack({"--key-file", key_file_, src, pkg}, opts);
  }

  // A source that packs: an executable patch script and a nested file.
  std::string make_source(const std::string& rel) {
    dir_.write(rel + "/patch", "#!/bin/sh\nexit 0\n", 0755);
    dir_.write(rel + "/etc/config", "setting=1\n", 0640);
    return dir_.at(rel);
  }

  TempDir dir_;
  std::string key_file_;
};

TEST_F(Pack, WritesFilesThatOpensslDecryptsWithModesTimesAndLinks) {
  std::string src = make_source("src");
  const size_t chunk = 64 * 1024;
  std::vector<std::pair<std::string, size_t>> files = {
      {"empty", 0},
      {"one", 1},
      {"d/fifteen", 15},
      {"d/sixteen", 16},
      {"d/e/seventeen", 17},
      {".hidden", 33},
      {"chunk_plus_one", chunk + 1},
  };
  for (const auto& f : files) {
    std::string data(f.second, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + f.first.size());
    dir_.write("src/" + f.first, data, 0644);
  }
  ::chmod(dir_.at("src/one").c_str(), 04755);
  ::chmod(dir_.at("src/d").c_str(), 0750);
  make_link("../etc/config", dir_.at("src/d/config-link"));
  std::string pkg = dir_.at("pkg");

  RunResult r = pack_with_key(src, pkg);
  ASSERT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ("", r.err) << "no warning with --key-file, no progress off a terminal";
  files.push_back({"patch", 17});
  files.push_back({"etc/config", 10});
  // 65626 bytes of plaintext.
  EXPECT_EQ("packed 9 files (64.1 KiB), 3 directories and 1 link into " + pkg + "\n", r.out);
  // Same entries, modes and times; the contents differ.
  EXPECT_EQ(describe_tree(src, kTreeTimes), describe_tree(pkg + "/patch_data", kTreeTimes));
  char target[64] = {};
  ASSERT_GT(::readlink((pkg + "/patch_data/d/config-link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ("../etc/config", target);
  for (const auto& f : files) {
    SCOPED_TRACE(f.first);
    std::string cipher = read_file(pkg + "/patch_data/" + f.first);
    EXPECT_EQ((f.second / 16 + 1) * 16, cipher.size());
    bool ok = false;
    EXPECT_EQ(read_file(src + "/" + f.first), openssl_decrypt(cipher, other_key(), &ok));
    EXPECT_TRUE(ok);
  }
  EXPECT_EQ(std::vector<std::string>{"patch_data"}, list_dir(pkg));
  EXPECT_EQ((std::vector<std::string>{"keys", "pkg", "src"}), list_dir(dir_.path())) << "nothing left beside it";
}

// Each way a source cannot become a package the device tool applies. The
// tool names the reason and writes nothing, beside the destination either.
TEST_F(Pack, RefusesSourcesTheDeviceCouldNotApplyAndWritesNothing) {
  const struct {
    const char* name;
    std::function<void(const std::string& src)> spoil;
    std::string message;  // after "patch-pack: SRC/"
    bool needs_root;
  } cases[] = {
      {"no patch script", [](const std::string& s) { std::remove((s + "/patch").c_str()); }, "patch: missing", false},
      {"patch is a directory",
       [](const std::string& s) {
         std::remove((s + "/patch").c_str());
         make_dirs(s + "/patch");
       },
       "patch: not a regular file", false},
      {"patch is a link",
       [](const std::string& s) {
         std::rename((s + "/patch").c_str(), (s + "/real-patch").c_str());
         make_link("real-patch", s + "/patch");
       },
       "patch: not a regular file", false},
      {"patch not executable", [](const std::string& s) { ::chmod((s + "/patch").c_str(), 0644); },
       "patch: not executable (mode 0644)", false},
      {"FIFO with a hostile name", [](const std::string& s) { make_fifo(s + "/etc/bad\n\x1b[2Jname"); },
       "etc/bad\\n\\x1b[2Jname: a FIFO", false},
      {"socket", [](const std::string& s) { make_socket(s + "/sock"); }, "sock: a socket", false},
      {"device node",
       [](const std::string& s) { ASSERT_EQ(0, ::mknod((s + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3))); },
       "null: a device node", true},
      {"link out of the tree", [](const std::string& s) { make_link("../../outside", s + "/etc/out"); },
       "etc/out: link to '../../outside' leads outside the tree", false},
      {"link out by the tree's own name", [](const std::string& s) { make_link("../src/patch", s + "/p"); },
       "p: link to '../src/patch' leads outside", false},
      {"absolute link into the tree", [](const std::string& s) { make_link(s + "/etc/config", s + "/abs"); },
       "abs: link to '/", false},
      {"dangling link", [](const std::string& s) { make_link("nothing", s + "/etc/gone"); },
       "etc/gone: link to 'nothing' dangles", false},
      {"link loop",
       [](const std::string& s) {
         make_link("b", s + "/a");
         make_link("a", s + "/b");
       },
       "a: link to 'b' is part of a link loop", false},
      {"encrypted size 2 GiB", [](const std::string& s) { make_sparse(s + "/big", (off_t{1} << 31) - 16); },
       "big: too large (2.0 GiB)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !running_as_root()) {
      std::printf("skipped case '%s': making a device node needs root\n", c.name);
      continue;
    }
    TempDir dir;
    dir.write("src/patch", "#!/bin/sh\nexit 0\n", 0755);
    dir.write("src/etc/config", "setting=1\n");
    std::string src = dir.at("src");
    c.spoil(src);
    RunResult r = pack_with_key(src, dir.at("pkg"));
    EXPECT_EQ(1, r.exit_code()) << r.err;
    EXPECT_TRUE(contains(r.err, "patch-pack: " + src + "/" + c.message)) << r.err;
    EXPECT_TRUE(contains(r.err, "patch-pack: nothing written\n")) << r.err;
    EXPECT_FALSE(contains(r.err, "\x1b")) << "raw escape on the terminal";
    EXPECT_EQ(std::vector<std::string>{"src"}, list_dir(dir.path()));
    EXPECT_EQ("", r.out);
  }
}

TEST_F(Pack, RefusesADestinationThatIsNotNewOrEmpty) {
  const struct {
    const char* name;
    std::string package;  // below the test's directory
    std::function<void(const TempDir&)> make;
    std::string message;
  } cases[] = {
      {"directory with contents", "pkg", [](const TempDir& d) { d.write("pkg/keep", "keep"); },
       "pkg: exists and is not empty"},
      {"file", "pkg", [](const TempDir& d) { d.write("pkg", "keep"); }, "pkg: exists and is not a directory"},
      {"link to nothing", "pkg", [](const TempDir& d) { make_link("gone", d.at("pkg")); },
       "pkg: is a symbolic link to nothing"},
      {"missing parent", "no/pkg", [](const TempDir&) {}, "no/pkg: cannot create it in"},
      {"inside the source", "src/out", [](const TempDir&) {}, "src/out: lies inside SOURCE_DIR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("src/patch", "#!/bin/sh\n", 0755);
    c.make(dir);
    std::string before = describe_tree(dir.path(), kTreeContents | kTreeTimes);
    RunResult r = pack_with_key(dir.at("src"), dir.at(c.package));
    EXPECT_EQ(1, r.exit_code());
    EXPECT_TRUE(contains(r.err, "patch-pack: " + dir.at(c.message))) << r.err;
    EXPECT_EQ(before, describe_tree(dir.path(), kTreeContents | kTreeTimes));
  }
}

TEST_F(Pack, FillsAnEmptyDirectoryOrANewOneByAnyName) {
  std::string src = make_source("src");
  dir_.mkdir("empty", 0711);
  dir_.mkdir("target");
  make_link("target", dir_.at("link"));
  const struct {
    const char* name;
    std::vector<std::string> args;  // after the key file options
    std::string package;            // where the package lands
    mode_t mode;                    // of the package directory
  } cases[] = {
      {"empty directory keeps its mode", {src, dir_.at("empty")}, "empty", 0711},
      {"trailing slash", {src, dir_.at("new") + "/"}, "new", 0750},
      {"link to an empty directory", {src, dir_.at("link")}, "target", 0755},
      {"relative, leading dash", {"--", "src", "-pkg"}, "-pkg", 0750},
  };
  RunOptions opts;
  opts.cwd = dir_.path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new package directory gets the mode mkdir would give it.
    std::vector<std::string> cmd = {"sh", "-c", "umask 027 && exec \"$@\"", "sh"};
    for (const auto& w : target_command(PATCH_PACK_BINARY)) cmd.push_back(w);
    cmd.insert(cmd.end(), {"--key-file", key_file_});
    cmd.insert(cmd.end(), c.args.begin(), c.args.end());
    RunResult r = run_command(cmd, opts);
    ASSERT_EQ(0, r.exit_code()) << r.err;
    std::string pkg = dir_.at(c.package);
    EXPECT_EQ(c.mode, file_mode(pkg));
    EXPECT_EQ("setting=1\n", [&] {
      bool ok = false;
      return openssl_decrypt(read_file(pkg + "/patch_data/etc/config"), other_key(), &ok);
    }());
  }
  char target[16] = {};
  EXPECT_GT(::readlink(dir_.at("link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ("target", target) << "the link still leads to the package";
}

TEST_F(Pack, KeyFileDefaultsToTheDevelopmentKeyWithAWarning) {
  std::string src = make_source("src");
  RunResult r = pack({src, dir_.at("pkg")});
  ASSERT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ(std::string("patch-pack: warning: no --key-file, using the development key ") + kDevKey +
                ": anyone with the sources can read such packages and make ones its devices accept\n",
            r.err);
  KeyPair dev{};
  std::string error;
  ASSERT_EQ(0, read_key_file(kDevKey, &dev, &error)) << error;
  bool ok = false;
  EXPECT_EQ("setting=1\n", openssl_decrypt(read_file(dir_.at("pkg/patch_data/etc/config")), dev, &ok));
  EXPECT_TRUE(ok);
  EXPECT_EQ(std::string::npos, r.err.find(to_hex(dev.key, 32))) << "the key itself is never shown";
}

TEST_F(Pack, BadKeyFileFailsBeforeAnythingIsWritten) {
  std::string src = make_source("src");
  dir_.write("short.key", "# a comment\nkey=00112233\niv=" + std::string(32, '0') + "\n");
  const struct {
    std::string key_file, message;
  } cases[] = {{dir_.at("missing.key"), dir_.at("missing.key") + ": cannot open (No such file or directory)"},
               {dir_.at("short.key"), dir_.at("short.key") + ":2: key has 8 hex digits, expected 64"}};
  for (const auto& c : cases) {
    for (const bool verify : {false, true}) {
      SCOPED_TRACE(c.message + (verify ? " (verify)" : ""));
      RunResult r = verify ? pack({"--verify", "--key-file", c.key_file, src})
                           : pack({"--key-file", c.key_file, src, dir_.at("pkg")});
      EXPECT_EQ(1, r.exit_code());
      EXPECT_EQ("patch-pack: " + c.message + "\n", r.err);
      EXPECT_EQ("", r.out);
      EXPECT_FALSE(exists(dir_.at("pkg")));
    }
  }
}

TEST_F(Pack, UsageErrorsExitWithTwoAndHelpAndVersionWithZero) {
  std::string src = make_source("src");
  const std::string pkg = dir_.at("pkg");
  const std::vector<std::vector<std::string>> usage_errors = {
      {}, {src}, {src, pkg, "extra"}, {"--bogus", src, pkg}, {"--verify"}, {src, pkg, "--key-file"}};
  for (const auto& args : usage_errors) {
    std::string joined;
    for (const auto& a : args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    RunResult r = pack(args);
    EXPECT_EQ(2, r.exit_code());
    EXPECT_TRUE(contains(r.err, "\nTry 'patch-pack --help' for more information.\n")) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_FALSE(exists(dir_.at("pkg")));
  }
  RunResult help = pack({"--help"});
  EXPECT_EQ(0, help.exit_code());
  EXPECT_EQ(0u, help.out.find("usage: patch-pack [--key-file FILE] SOURCE_DIR PACKAGE_DIR\n")) << help.out;
  EXPECT_EQ("", help.err);
  RunResult version = pack({"--version"});
  EXPECT_EQ(0, version.exit_code());
  EXPECT_EQ("patch-pack " PATCH_TEST_VERSION "\n", version.out);
  // Output that cannot be written is a failure, not silence.
  std::vector<std::string> cmd = {"sh", "-c", "exec \"$@\" > /dev/full", "sh"};
  for (const auto& w : target_command(PATCH_PACK_BINARY)) cmd.push_back(w);
  cmd.push_back("--help");
  EXPECT_EQ(1, run_command(cmd).exit_code());
}

// A file the packer cannot read, after others were already written: all of
// it goes again. As root, the pack runs as nobody so that permissions apply.
TEST_F(Pack, FailureHalfWayRemovesWhatWasWritten) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  dir.write("src/patch", "#!/bin/sh\n", 0755);
  dir.write("src/a/file", std::string(100000, 'a'));
  ::chmod(dir.at("src/a").c_str(), 0555);
  dir.write("src/zz-unreadable", "secret", 0000);
  std::string key_copy = dir.write("key", read_file(key_file_), 0644);
  RunOptions opts;
  opts.as_nobody = true;
  RunResult r = pack({"--key-file", key_copy, dir.at("src"), dir.at("pkg")}, opts);
  EXPECT_EQ(1, r.exit_code());
  EXPECT_TRUE(contains(r.err, "patch-pack: " + dir.at("src/zz-unreadable") + ": cannot open: Permission denied\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "patch-pack: nothing written\n")) << r.err;
  EXPECT_EQ((std::vector<std::string>{"key", "src"}), list_dir(dir.path()));
}

// A stop signal while the package is being built: what was written goes,
// and the tool ends by that signal. The signal is sent once the build
// directory appears beside the destination, however slowly the tool starts
// (an emulator, a memory checker).
TEST_F(Pack, InterruptedPackLeavesNothing) {
  std::string src = make_source("src");
  make_sparse(dir_.at("src/large"), off_t{512} << 20);
  std::vector<std::string> cmd = {
      "sh", "-c",
      "dir=$1; shift; \"$@\" & pid=$!; i=0; "
      "until ls -A \"$dir\" | grep -q '^\\.pkg\\.part-'; do i=$((i+1)); test $i -lt 3000 || break; sleep 0.02; done; "
      "kill -TERM $pid; wait $pid",
      "sh", dir_.path()};
  for (const auto& w : target_command(PATCH_PACK_BINARY)) cmd.push_back(w);
  cmd.insert(cmd.end(), {"--key-file", key_file_, src, dir_.at("pkg")});
  RunResult r = run_command(cmd);
  if (r.exit_code() == 0) GTEST_SKIP() << "the pack finished before the signal came";
  EXPECT_EQ(128 + SIGTERM, r.exit_code()) << r.err;
  // The shell may add its own word about the signal after ours.
  EXPECT_EQ(0u, r.err.find("patch-pack: interrupted\npatch-pack: nothing written\n")) << r.err;
  EXPECT_EQ((std::vector<std::string>{"keys", "src"}), list_dir(dir_.path()));
}

// --verify on packages whose files `openssl enc` made, under the build's key.
class Verify : public ::testing::Test {
 public:
  void SetUp() override {
    // Readable by all: one case checks as nobody.
    key_file_ = write_key_file(dir_, "build.key", build_key(), 0644);
    dir_.write("pkg/patch_data/patch", openssl_encrypt("#!/bin/sh\nexit 0\n"), 0755);
    dir_.write("pkg/patch_data/etc/config", openssl_encrypt("setting=1\n"), 0644);
    dir_.write("pkg/patch_data/empty", openssl_encrypt(""), 0640);
    make_link("etc/config", data("config-link"));
    // One file to the device tool, which decrypts it once.
    ::link(data("etc/config").c_str(), data("etc/hard").c_str());
  }

  std::string data(const std::string& rel) const { return dir_.at("pkg/patch_data/" + rel); }

  RunResult verify(const RunOptions& opts = {}) {
    return run_target(PATCH_PACK_BINARY, {"--verify", "--key-file", key_file_, dir_.at("pkg")}, opts);
  }

  TempDir dir_;
  std::string key_file_;
};

TEST_F(Verify, AcceptsAPackageThatOpensslMade) {
  RunResult r = verify();
  EXPECT_EQ(0, r.exit_code());
  EXPECT_EQ("3 files, 64 bytes, 0 problems\n", r.out);
  EXPECT_EQ("", r.err);
}

TEST_F(Verify, ReportsEachProblemOnItsOwnLineAndChangesNothing) {
  const struct {
    const char* name;
    std::function<void(const Verify&)> spoil;
    std::string line;  // after "PKG/patch_data/"
    bool as_nobody;
  } cases[] = {
      {"cut short", [](const Verify& v) { ::truncate(v.data("etc/config").c_str(), 15); },
       "etc/config: size 15 is not a positive multiple of 16 bytes", false},
      {"empty file", [](const Verify& v) { ::truncate(v.data("empty").c_str(), 0); },
       "empty: size 0 is not a positive multiple of 16 bytes", false},
      {"another key",
       [](const Verify& v) { v.dir_.write("pkg/patch_data/etc/config", openssl_encrypt("x", other_key())); },
       "etc/config: does not decrypt: bad padding (another key, or a damaged file)", false},
      {"never encrypted", [](const Verify& v) { v.dir_.write("pkg/patch_data/empty", "sixteen bytes..\n"); },
       "empty: does not decrypt: bad padding", false},
      {"no patch script", [](const Verify& v) { std::remove(v.data("patch").c_str()); },
       "patch: missing: the device's shell would find no patch script (status 127)", false},
      {"patch not executable", [](const Verify& v) { ::chmod(v.data("patch").c_str(), 0644); },
       "patch: not executable (mode 0644): the device's shell would give up with status 126", false},
      {"patch is a directory",
       [](const Verify& v) {
         std::remove(v.data("patch").c_str());
         make_dirs(v.data("patch"));
       },
       "patch: not a regular file", false},
      {"FIFO", [](const Verify& v) { make_fifo(v.data("etc/fifo")); }, "etc/fifo: a FIFO: the device tool skips it",
       false},
      {"socket", [](const Verify& v) { make_socket(v.data("sock")); }, "sock: a socket: the device tool skips it",
       false},
      {"dangling link", [](const Verify& v) { make_link("nothing", v.data("etc/gone")); },
       "etc/gone: link to 'nothing' dangles", false},
      {"link out of the package", [](const Verify& v) { make_link("../../x", v.data("etc/out")); },
       "etc/out: link to '../../x' leads outside the tree", false},
      {"2 GiB", [](const Verify& v) { make_sparse(v.data("big"), off_t{1} << 31); },
       "big: 2 GiB or larger (2147483648 bytes): the device tool refuses it", false},
      {"unreadable", [](const Verify& v) { ::chmod(v.data("empty").c_str(), 0); },
       "empty: cannot read: Permission denied", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_command({"rm", "-rf", dir_.at("pkg")});
    SetUp();
    c.spoil(*this);
    std::string before = describe_tree(dir_.at("pkg"), kTreeContents | kTreeTimes);
    RunOptions opts;
    opts.as_nobody = c.as_nobody;
    RunResult r = verify(opts);
    EXPECT_EQ(1, r.exit_code());
    EXPECT_EQ(0u, r.out.find(data(c.line))) << r.out;
    EXPECT_EQ(2, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
    EXPECT_TRUE(contains(r.out, " bytes, 1 problem\n")) << r.out;
    EXPECT_EQ(before, describe_tree(dir_.at("pkg"), kTreeContents | kTreeTimes));
  }
}

TEST_F(Verify, PackageWithoutPatchDataHasOneProblem) {
  run_command({"rm", "-rf", dir_.at("pkg/patch_data")});
  RunResult r = verify();
  EXPECT_EQ(1, r.exit_code());
  EXPECT_EQ(dir_.at("pkg/patch_data") + ": missing: a package keeps its files here\n0 files, 0 bytes, 1 problem\n",
            r.out);
}

}  // namespace
