// patch-pack end to end: what it writes (checked with `openssl enc`), what
// it refuses with nothing written, and what --verify reports on packages
// that `openssl enc` made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "manifest.h"
#include "resources.h"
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
  // The summary names the bytes it counts and the key, by id and file.
  EXPECT_EQ("packed 9 files (64.1 KiB of plaintext), 3 directories and 1 link into " + pkg + " with key " +
                openssl_key_id(other_key()) + " (key file " + key_file_ + ")\n",
            r.out);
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
      // Modes the device's ownership rule refuses wherever the package lies.
      {"directory group may write", [](const std::string& s) { ::chmod((s + "/etc").c_str(), 0775); },
       "etc: writable by other users (mode 0775): the device tool would refuse the package (chmod -R go-w ", false},
      {"script others may write", [](const std::string& s) { ::chmod((s + "/patch").c_str(), 0757); },
       "patch: writable by other users (mode 0757)", false},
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

// A file others may write is one the device takes only from a directory no
// other user can reach: packed as it is, with a warning. The top becomes
// patch_data and is held to the directories' rule; the package directory,
// which the packer makes, never lets group or others write, whatever the
// umask.
TEST_F(Pack, WarnsOfFilesOthersMayWriteAndKeepsThePackageDirectoryClosed) {
  std::string src = make_source("src");
  ::chmod(dir_.at("src/etc/config").c_str(), 0666);
  std::string pkg = dir_.at("pkg");
  std::vector<std::string> cmd = {"sh", "-c", "umask 002 && exec \"$@\"", "sh"};
  for (const auto& w : target_command(PATCH_PACK_BINARY)) cmd.push_back(w);
  cmd.insert(cmd.end(), {"--key-file", key_file_, src, pkg});
  RunResult r = run_command(cmd);
  ASSERT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ("patch-pack: warning: " + src +
                "/etc/config: writable by other users (mode 0666): the device tool takes it only from a directory "
                "no other user can reach\n",
            r.err);
  EXPECT_EQ(0666u, file_mode(pkg + "/patch_data/etc/config"));
  EXPECT_EQ(0755u, file_mode(pkg));

  ::chmod(src.c_str(), 0775);
  RunResult top = pack_with_key(src, dir_.at("pkg2"));
  EXPECT_EQ(1, top.exit_code());
  EXPECT_TRUE(contains(top.err, "patch-pack: " + src +
                                    ": writable by other users (mode 0775): the device tool would "
                                    "refuse the package (chmod -R go-w " +
                                    src + ")\n"))
      << top.err;
  EXPECT_FALSE(exists(dir_.at("pkg2")));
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
  const std::vector<std::vector<std::string>> usage_errors = {{},
                                                              {src},
                                                              {src, pkg, "extra"},
                                                              {"--bogus", src, pkg},
                                                              {"--verify"},
                                                              {src, pkg, "--key-file"},
                                                              {src, pkg, "--sign-key"},
                                                              {"--sign-key", PATCH_TEST_SIGN_KEY, "--verify", pkg},
                                                              {"--verify-key", PATCH_TEST_VERIFY_KEY, src, pkg}};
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
  EXPECT_EQ(0u, help.out.find("usage: patch-pack [--key-file FILE] [--archive ARCHIVE] SOURCE_DIR PACKAGE_DIR\n"))
      << help.out;
  EXPECT_EQ("", help.err);
  RunResult version = pack({"--version"});
  EXPECT_EQ(0, version.exit_code());
  EXPECT_EQ(0u, version.out.find("patch-pack " PATCH_TEST_VERSION "\nkey id: ")) << version.out;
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

// What another user who owns the source can do while root packs it: a
// racing process waits until the pack is building (its work directory
// appears, so the scan is done) and, while a large file is encrypted, swaps
// the directory d, still ahead, for a link to a directory outside the tree
// that holds a decoy (a file only its owner may read) under the same name.
// The decoy never reaches a package: the pack refuses, naming d (replaced,
// or gone between the two renames), with nothing written, or (the swap too
// late) packs d as it was scanned.
// (pack_unit_test's NeverPacksWhatTookTheScannedEntrysPlace makes such
// swaps at the worst moment, each time.)
TEST_F(Pack, NeverPacksADecoyBehindADirectorySwappedWhilePacking) {
  // An emulator or a memory checker makes every pack many times slower.
  const bool slow = target_command("x").size() > 1;
  const int rounds = slow ? 2 : 5;
  int refused = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir d;
    d.write("src/patch", "#!/bin/sh\nexit 0\n", 0755);
    // Packed before d, which sorts after it.
    make_sparse(d.at("src/a-large"), off_t{slow ? 16 : 128} << 20);
    d.write("src/d/secret", "the package's own\n", 0600);
    d.write("outside/secret", "decoy: never in a package\n", 0600);
    make_link(d.at("outside"), d.at("link-to-outside"));
    std::vector<std::string> cmd = {
        "sh", "-c",
        "dir=$1; shift; \"$@\" & pid=$!; i=0; "
        "until ls -A \"$dir\" | grep -q '^\\.pkg\\.part-'; do i=$((i+1)); test $i -lt 6000 || break; sleep 0.01; "
        "done; mv \"$dir/src/d\" \"$dir/away\" && mv \"$dir/link-to-outside\" \"$dir/src/d\"; wait $pid",
        "sh", d.path()};
    for (const auto& w : target_command(PATCH_PACK_BINARY)) cmd.push_back(w);
    cmd.insert(cmd.end(), {"--key-file", key_file_, d.at("src"), d.at("pkg")});
    RunResult r = run_command(cmd);
    ASSERT_TRUE(exists(d.at("away"))) << "the swap was never made\n" << r.err;
    if (r.exit_code() == 0) {
      bool ok = false;
      EXPECT_EQ("the package's own\n", openssl_decrypt(read_file(d.at("pkg/patch_data/d/secret")), other_key(), &ok));
      EXPECT_TRUE(ok);
      continue;
    }
    ++refused;
    EXPECT_EQ(1, r.exit_code()) << r.err;
    // The swap is two renames: the pack may meet d gone between them.
    const std::string replaced =
        "patch-pack: " + d.at("src/d") +
        ": replaced while packing: what is there now is not read\npatch-pack: nothing written\n";
    const std::string gone = "patch-pack: " + d.at("src/d") + ": gone while packing\npatch-pack: nothing written\n";
    EXPECT_TRUE(r.err == replaced || r.err == gone) << r.err;
    EXPECT_EQ((std::vector<std::string>{"away", "outside", "src"}), list_dir(d.path()));
  }
  // The rounds are extra: whether a swap came before d was packed is
  // luck, and pack_unit_test makes one there each time.
  if (refused == 0) std::printf("note: every swap in %d rounds came after d was packed\n", rounds);
}

// A user's tree packed by root: root reads any file, and the user may have
// put into the tree a second name of a file only root may read (a hard
// link, where fs.protected_hardlinks is off), or root may have put one
// there. From another user's tree root packs only files with one name that
// the user can read, and refuses the rest, one line each, writing nothing.
// Files of root's that the user can read, by others' or by its group's
// bits, are packed. An owner without an account here is taken to be in the
// group of the tree's top only.
TEST_F(Pack, RootPacksFromAnotherUsersTreeOnlyWhatThatUserCanRead) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to pack a tree another user owns";
  struct passwd* pw = ::getpwuid(65534);
  const struct {
    const char* name;
    std::string owner;  // for chown
    std::string shown;  // in the lines
  } owners[] = {
      {"nobody", "65534:65534", pw != nullptr ? pw->pw_name : "UID 65534"},
      {"an owner without an account", "4012345:65534", "UID 4012345"},
  };
  ASSERT_EQ(nullptr, ::getpwuid(4012345)) << "UID 4012345 has an account here";
  for (const auto& o : owners) {
    SCOPED_TRACE(o.name);
    TempDir d;
    const std::string src = d.at("src");
    d.write("src/patch", "#!/bin/sh\nexit 0\n", 0755);
    d.write("src/d/own", "the owner's own\n", 0600);
    d.write("src/twice-a", "the owner's own, by two names\n", 0600);
    ASSERT_EQ(0, ::link(d.at("src/twice-a").c_str(), d.at("src/twice-b").c_str()));
    ASSERT_EQ(0, run_command({"chown", "-R", o.owner, src}).exit_code());
    // Root's, made after the chown.
    d.write("src/d/for-all", "root's, for all to read\n", 0644);
    d.write("src/d/for-the-group", "root's, for the group\n", 0640);
    ASSERT_EQ(0, ::chown(d.at("src/d/for-the-group").c_str(), 0, 65534));
    const std::string secret = d.write("secret", "root's only: never in a package\n", 0600);
    ASSERT_EQ(0, ::link(secret.c_str(), d.at("src/d/linked").c_str()));
    d.write("src/root-only", "root's only\n", 0600);
    d.write("src/locked/inner", "root's, in a directory only root may list\n", 0644);
    ::chmod(d.at("src/locked").c_str(), 0700);
    d.write("src/unsearchable/inner", "root's, in a directory others may list, not enter\n", 0644);
    make_link("../patch", d.at("src/unsearchable/link"));
    ::chmod(d.at("src/unsearchable").c_str(), 0744);
    const std::string before = describe_tree(d.path(), kTreeContents | kTreeTimes);

    RunResult r = pack({"--key-file", key_file_, src, d.at("pkg")});
    EXPECT_EQ(1, r.exit_code());
    const std::string names =
        ": has 2 names (hard links): as root, patch-pack takes only files with one name from "
        "another user's tree\n";
    const std::string unreadable =
        ": " + o.shown +
        " cannot read it: as root, patch-pack takes from another user's tree only what that user "
        "can read\n";
    EXPECT_EQ("patch-pack: " + src + "/d/linked" + names +                     //
                  "patch-pack: " + src + "/locked" + unreadable +              //
                  "patch-pack: " + src + "/root-only" + unreadable +           //
                  "patch-pack: " + src + "/twice-a" + names +                  //
                  "patch-pack: " + src + "/twice-b" + names +                  //
                  "patch-pack: " + src + "/unsearchable/inner" + unreadable +  //
                  "patch-pack: " + src + "/unsearchable/link" + unreadable +   //
                  "patch-pack: nothing written\n",
              r.err);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(before, describe_tree(d.path(), kTreeContents | kTreeTimes));

    // Without them, the rest is packed, root's readable files included.
    for (const char* rel : {"src/d/linked", "src/root-only", "src/twice-b"})
      ASSERT_EQ(0, std::remove(d.at(rel).c_str()));
    ASSERT_EQ(0, run_command({"rm", "-rf", "--", d.at("src/locked"), d.at("src/unsearchable")}).exit_code());
    r = pack({"--key-file", key_file_, src, d.at("pkg")});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    bool ok = false;
    EXPECT_EQ("root's, for the group\n",
              openssl_decrypt(read_file(d.at("pkg/patch_data/d/for-the-group")), other_key(), &ok));
    EXPECT_TRUE(ok);
  }
}

// The tree's owner packs a file with several names as before, one copy for
// each name; so does root its own tree. As root, the owner is nobody.
TEST_F(Pack, OwnerPacksFilesWithSeveralNames) {
  const struct {
    const char* name;
    bool as_nobody;
  } packers[] = {{"the packer's own tree", false}, {"nobody's tree, packed by nobody", true}};
  for (const auto& p : packers) {
    if (p.as_nobody && !running_as_root()) continue;
    SCOPED_TRACE(p.name);
    TempDir d;
    d.write("src/patch", "#!/bin/sh\nexit 0\n", 0755);
    d.write("src/a", "one file, two names\n", 0600);
    ASSERT_EQ(0, ::link(d.at("src/a").c_str(), d.at("src/b").c_str()));
    const std::string key = d.write("key", read_file(key_file_), 0644);
    d.mkdir("out", 0755);
    RunOptions opts;
    opts.as_nobody = p.as_nobody;
    if (p.as_nobody) {
      ASSERT_EQ(0, run_command({"chown", "-R", "65534:65534", d.at("src"), d.at("out")}).exit_code());
    }
    RunResult r = pack({"--key-file", key, d.at("src"), d.at("out/pkg")}, opts);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("", r.err);
    for (const char* name : {"a", "b"}) {
      bool ok = false;
      EXPECT_EQ("one file, two names\n",
                openssl_decrypt(read_file(d.at("out/pkg/patch_data/") + name), other_key(), &ok));
      EXPECT_TRUE(ok) << name;
    }
  }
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
  EXPECT_EQ("3 files, 64 bytes of ciphertext, 0 problems with key " + openssl_key_id(build_key()) + " (key file " +
                key_file_ + ")\n",
            r.out);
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
    EXPECT_TRUE(contains(r.out, " bytes of ciphertext, 1 problem with key ")) << r.out;
    EXPECT_EQ(before, describe_tree(dir_.at("pkg"), kTreeContents | kTreeTimes));
  }
}

// What the device's ownership rule refuses for its modes wherever the
// package lies, and a lock a run left beside patch_data: one problem each,
// in the device's words.
TEST_F(Verify, ReportsModesTheDeviceRefusesAndALeftLock) {
  const std::string fix = ": the device tool refuses the package (chmod -R go-w " + dir_.at("pkg") + ")";
  const struct {
    const char* name;
    std::function<void(const Verify&)> spoil;
    std::string line;  // below the test's directory
  } cases[] = {
      {"directory group may write", [](const Verify& v) { ::chmod(v.data("etc").c_str(), 0775); },
       "pkg/patch_data/etc: writable by other users (mode 0775)" + fix},
      {"patch_data others may write", [](const Verify& v) { ::chmod(v.data("").c_str(), 0757); },
       "pkg/patch_data: writable by other users (mode 0757)" + fix},
      {"package directory", [](const Verify& v) { ::chmod(v.dir_.at("pkg").c_str(), 0775); },
       "pkg: writable by other users (mode 0775)" + fix},
      {"script group may write", [](const Verify& v) { ::chmod(v.data("patch").c_str(), 0775); },
       "pkg/patch_data/patch: writable by other users (mode 0775)" + fix},
      {"script through a link",
       [](const Verify& v) {
         std::rename(v.data("patch").c_str(), v.data("run").c_str());
         ::chmod(v.data("run").c_str(), 0777);
         make_link("run", v.data("patch"));
       },
       "pkg/patch_data/patch: writable by other users (mode 0777)" + fix},
      // etc/config has a second name, etc/hard, which may be reachable.
      {"file with two names", [](const Verify& v) { ::chmod(v.data("etc/config").c_str(), 0664); },
       "pkg/patch_data/etc/config: writable by other users (mode 0664)" + fix},
      {"run lock", [](const Verify& v) { v.dir_.write("pkg/.patch-run-lock", "", 0600); },
       "pkg/.patch-run-lock: the device tool's run lock: a run holds this package or ended without removing it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_command({"rm", "-rf", dir_.at("pkg")});
    SetUp();
    c.spoil(*this);
    RunResult r = verify();
    EXPECT_EQ(1, r.exit_code());
    EXPECT_EQ(dir_.at(c.line) + "\n" + "3 files, 64 bytes of ciphertext, 1 problem with key " +
                  openssl_key_id(build_key()) + " (key file " + key_file_ + ")\n",
              r.out);
  }
}

// A file with one name that others may write is taken by the device from a
// directory no other user can reach: shown, but not counted. The manifest
// and its signature are judged as files.
TEST_F(Verify, FilesOthersMayWriteAreShownButNotCounted) {
  ::chmod(data("empty").c_str(), 0666);
  dir_.write("pkg/manifest", "", 0646);
  const std::string fix = ": the device tool takes it only from a directory no other user can reach (chmod -R go-w " +
                          dir_.at("pkg") + ")\n";
  RunResult r = verify();
  EXPECT_EQ(0, r.exit_code());
  EXPECT_EQ(dir_.at("pkg/manifest") + ": writable by other users (mode 0646)" + fix + data("empty") +
                ": writable by other users (mode 0666)" + fix +
                "3 files, 64 bytes of ciphertext, 0 problems with key " + openssl_key_id(build_key()) +
                " (key file " + key_file_ + ")\n",
            r.out);
}

TEST_F(Verify, PackageWithoutPatchDataHasOneProblem) {
  run_command({"rm", "-rf", dir_.at("pkg/patch_data")});
  RunResult r = verify();
  EXPECT_EQ(1, r.exit_code());
  EXPECT_EQ(dir_.at("pkg/patch_data") +
                ": missing: a package keeps its files here\n0 files, 0 bytes of ciphertext, " +
                "1 problem with key " + openssl_key_id(build_key()) + " (key file " + key_file_ + ")\n",
            r.out);
}

// SHA-256 of the file at `path`, by the openssl command line.
std::string openssl_sha256(const std::string& path) {
  RunResult r = run_command({"openssl", "dgst", "-sha256", "-r", path});
  EXPECT_EQ(0, r.exit_code()) << r.err;
  return r.out.substr(0, 64);
}

TEST_F(Pack, VersionShowsTheKeyIdOfTheKeyFileNeverTheKey) {
  KeyPair dev{};
  std::string error;
  ASSERT_EQ(0, read_key_file(kDevKey, &dev, &error)) << error;
  const struct {
    const char* name;
    std::vector<std::string> args;
    KeyPair key;
    std::string file;
  } cases[] = {
      {"the default development key", {"--version"}, dev, kDevKey},
      {"--key-file", {"--key-file", key_file_, "--version"}, other_key(), key_file_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = pack(c.args);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("patch-pack " PATCH_TEST_VERSION "\nkey id: " + openssl_key_id(c.key) + " (key file " + c.file + ")\n",
              r.out);
    EXPECT_EQ("", r.err);
    EXPECT_FALSE(contains(r.out, to_hex(c.key.key, 32)));
    EXPECT_FALSE(contains(r.out, to_hex(c.key.iv, 16)));
  }
  RunResult missing = pack({"--key-file", dir_.at("missing.key"), "--version"});
  EXPECT_EQ(1, missing.exit_code());
  EXPECT_EQ("patch-pack " PATCH_TEST_VERSION "\n", missing.out);
  EXPECT_TRUE(contains(missing.err, "missing.key: cannot open")) << missing.err;
}

// Signing with --sign-key, checked with the openssl command line and with
// --verify --verify-key; keys made by `openssl genpkey`.
class PackSigned : public Pack {
 protected:
  // A private key made with `openssl genpkey ARGS`, at `name`.pem, and its
  // public half at `name`.pub; the path of the private key.
  std::string make_key(const std::string& name, std::vector<std::string> args) {
    std::string pem = dir_.at("keys/" + name + ".pem");
    args.insert(args.begin(), {"openssl", "genpkey"});
    args.insert(args.end(), {"-out", pem});
    RunResult r = run_command(args);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    r = run_command({"openssl", "pkey", "-in", pem, "-pubout", "-out", dir_.at("keys/" + name + ".pub")});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    return pem;
  }

  static std::string public_of(const std::string& pem) { return pem.substr(0, pem.size() - 4) + ".pub"; }

  // The SHA-256 of the DER public key, by the openssl command line.
  static std::string fingerprint(const std::string& pub) {
    RunResult r =
        run_command({"sh", "-c", "openssl pkey -pubin -in \"$1\" -outform DER | openssl dgst -sha256 -r", "sh", pub});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    return r.out.substr(0, 64);
  }

  static bool openssl_verifies(const std::string& pub, const std::string& pkg) {
    RunResult r = run_command(
        {"openssl", "dgst", "-sha256", "-verify", pub, "-signature", pkg + "/manifest.sig", pkg + "/manifest"});
    return r.exit_code() == 0 && r.out == "Verified OK\n";
  }

  RunResult verify(const std::string& pkg, const std::string& pub) {
    return pack({"--verify", "--key-file", key_file_, "--verify-key", pub, pkg});
  }

  // make_source() with a directory mode of its own and a file of two
  // blocks, packed and signed with `sign_key`.
  std::string make_signed(const std::string& sign_key) {
    std::string src = make_source("src");
    dir_.write("src/etc/blocks", std::string(20, 'b'), 0600);
    ::chmod(dir_.at("src/etc").c_str(), 0750);
    std::string pkg = dir_.at("pkg");
    RunResult r = pack({"--key-file", key_file_, "--sign-key", sign_key, "--name", "pack-test", "--package-version",
                        "3.1", src, pkg});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    return pkg;
  }
};

TEST_F(PackSigned, SignsAManifestOfTheTreeThatOpensslAndVerifyAccept) {
  const struct {
    const char* name;
    std::string pem;
  } keys[] = {
      {"EC P-256", PATCH_TEST_SIGN_KEY},
      {"EC P-384", make_key("p384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"})},
      {"RSA 2048", make_key("rsa2048", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"})},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    std::string pub = public_of(k.pem);
    std::string src = make_source("src");
    ::chmod(dir_.at("src/etc").c_str(), 0750);
    std::string pkg = dir_.at("pkg");
    RunResult r = pack(
        {"--key-file", key_file_, "--sign-key", k.pem, "--name", "pack-test", "--package-version", "3.1", src, pkg});
    ASSERT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("", r.err);
    const std::string key_id = openssl_key_id(other_key());
    const std::string with_key = " with key " + key_id + " (key file " + key_file_ + ")\n";
    EXPECT_EQ("packed 2 files (27 B of plaintext), 1 directory and 0 links into " + pkg + with_key +
                  "signed: public key SHA-256 " + fingerprint(pub) +
                  "\npackage: name pack-test, version 3.1, device class any, key " + key_id + "\n",
              r.out);
    EXPECT_EQ((std::vector<std::string>{"manifest", "manifest.sig", "patch_data"}), list_dir(pkg));
    EXPECT_TRUE(openssl_verifies(pub, pkg));
    // The manifest as the README spells it, hashes by openssl.
    std::string data = pkg + "/patch_data/";
    EXPECT_EQ(
        "patch-manifest 2\n"
        "name pack-test\n"
        "version 3.1\n"
        "key " +
            key_id +
            "\n"
            "dir etc 0750\n"
            "file etc/config 0640 16 " +
            openssl_sha256(data + "etc/config") +
            "\n"
            "file patch 0755 32 " +
            openssl_sha256(data + "patch") + "\n",
        read_file(pkg + "/manifest"));
    RunResult v = verify(pkg, pub);
    EXPECT_EQ(0, v.exit_code()) << v.out << v.err;
    EXPECT_EQ("package: name pack-test, version 3.1, device class any, key " + key_id +
                  "\n2 files, 48 bytes of ciphertext, 0 problems" + with_key,
              v.out);
    EXPECT_EQ("", v.err);
    run_command({"rm", "-rf", pkg, src});
  }
}

// Without --verify-key the summary says nothing of the signature, so the
// line before it does; a manifest without a signature is no signed package.
TEST_F(PackSigned, VerifyWithoutAKeySaysTheSignatureWasNotChecked) {
  std::string pkg = make_signed(PATCH_TEST_SIGN_KEY);
  const std::string summary = "3 files, 80 bytes of ciphertext, 0 problems with key " + openssl_key_id(other_key()) +
                              " (key file " + key_file_ + ")\n";
  RunResult r = pack({"--verify", "--key-file", key_file_, pkg});
  EXPECT_EQ(0, r.exit_code()) << r.out;
  EXPECT_EQ("signature: not checked (no --verify-key)\n" + summary, r.out);
  RunResult checked = verify(pkg, public_of(PATCH_TEST_SIGN_KEY));
  EXPECT_EQ(0, checked.exit_code()) << checked.out;
  EXPECT_FALSE(contains(checked.out, "signature: not checked")) << checked.out;
  std::remove((pkg + "/manifest.sig").c_str());
  r = pack({"--verify", "--key-file", key_file_, pkg});
  EXPECT_EQ(summary, r.out);
}

// A maker who signs elsewhere re-signs `manifest` with `openssl dgst`: that
// signature is the one --verify holds the package to.
TEST_F(PackSigned, VerifyAcceptsAManifestSignedByTheOpensslCommandLine) {
  std::string pkg = make_signed(PATCH_TEST_SIGN_KEY);
  std::string rsa = make_key("rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
  RunResult s =
      run_command({"openssl", "dgst", "-sha256", "-sign", rsa, "-out", pkg + "/manifest.sig", pkg + "/manifest"});
  ASSERT_EQ(0, s.exit_code()) << s.err;

  const std::string named = "package: name pack-test, version 3.1, device class any, key " +
                            openssl_key_id(other_key()) + "\n";
  RunResult v = verify(pkg, public_of(rsa));
  EXPECT_EQ(0, v.exit_code()) << v.out << v.err;
  const std::string with_key = " with key " + openssl_key_id(other_key()) + " (key file " + key_file_ + ")\n";
  EXPECT_EQ(named + "3 files, 80 bytes of ciphertext, 0 problems" + with_key, v.out);
  // Checked with another key file, the package is one its devices refuse
  // whole (its files do not decrypt under that key either).
  KeyPair third = other_key();
  third.iv[0] ^= 1;
  RunResult with_third = pack(
      {"--verify", "--key-file", write_key_file(dir_, "keys/third.key", third), "--verify-key", public_of(rsa), pkg});
  EXPECT_EQ(1, with_third.exit_code());
  EXPECT_EQ(0u, with_third.out.find(named + pkg + "/manifest: made for key " + openssl_key_id(other_key()) +
                                    ", this key file has key " + openssl_key_id(third) + "\n"))
      << with_third.out;
  RunResult old = verify(pkg, PATCH_TEST_VERIFY_KEY);
  EXPECT_EQ(1, old.exit_code());
  EXPECT_EQ(pkg +
                "/manifest.sig: not a signature of manifest by this key\n3 files, 80 bytes of ciphertext, 1 problem" +
                with_key,
            old.out);
}

TEST_F(PackSigned, RefusesKeysDevicesCannotVerifyBeforeWritingAnything) {
  const std::string encrypted = dir_.at("keys/encrypted.pem");
  ASSERT_EQ(0, run_command({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-aes-256-cbc", "-pass", "pass:secret", "-out", encrypted})
                   .exit_code());
  const struct {
    const char* name;
    std::string pem;
    std::string message;
  } cases[] = {
      {"RSA 1024", make_key("rsa1024", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"}),
       "an RSA key of 1024 bits (2048 or more are needed): devices cannot verify its signatures"},
      {"EC P-521", make_key("p521", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"}),
       "an EC key on a curve other than P-256 or P-384: devices cannot verify its signatures"},
      {"Ed25519", make_key("ed25519", {"-algorithm", "ED25519"}),
       "neither an RSA nor an EC key: devices cannot verify its signatures"},
      {"encrypted", encrypted, "not an unencrypted PEM private key"},
      {"a public key", PATCH_TEST_VERIFY_KEY, "not an unencrypted PEM private key"},
      {"missing", dir_.at("keys/missing.pem"), "cannot be read (No such file or directory)"},
  };
  std::string src = make_source("src");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = describe_tree(dir_.path(), kTreeContents | kTreeTimes);
    RunResult r = pack({"--key-file", key_file_, "--sign-key", c.pem, "--name", "pack-test", "--package-version",
                        "3.1", src, dir_.at("pkg")});
    EXPECT_EQ(1, r.exit_code());
    EXPECT_EQ("patch-pack: " + c.pem + ": " + c.message + "\n", r.err);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(before, describe_tree(dir_.path(), kTreeContents | kTreeTimes)) << "nothing written";
  }
  // The same keys cannot be what --verify checks against either.
  RunResult v = pack({"--verify", "--key-file", key_file_, "--verify-key", public_of(dir_.at("keys/p521.pem")), src});
  EXPECT_EQ(1, v.exit_code());
  EXPECT_TRUE(contains(v.err, "p521.pub: an EC key on a curve other than P-256 or P-384")) << v.err;
  EXPECT_EQ("", v.out);
}

// Signing stops exactly where devices stop reading: a tree whose manifest
// is as large as a device reads is signed, one whose manifest is a byte
// larger is refused and nothing is written. The bulk is many names of
// bytes above 0x7e, each written as four characters (\xHH) in the
// manifest, at the bottom of a chain of directories with such names, as
// hard links to one empty file; files with plain names of chosen lengths
// make up the last bytes.
TEST_F(PackSigned, SignsAManifestUpToTheDevicesLimitAndNoLarger) {
  std::string src = make_source("src");
  std::string pkg = dir_.at("pkg");
  const std::string name(250, '\xe9');
  // As deep as the package's own paths (the work directory beside it has a
  // longer name than the source) stay within PATH_MAX.
  std::vector<std::string> chain;
  std::string bottom = src;
  while (dir_.path().size() + 64 + (chain.size() + 2) * (name.size() + 1) < PATH_MAX) {
    chain.push_back(name);
    bottom += "/" + name;
  }
  write_deep(src, chain, "f", "");
  // The manifest the package will have: the source's, with each file's
  // size that of its ciphertext (PKCS#7 adds 1 to 16 bytes).
  auto manifest_size = [&] {
    Fd top(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<ManifestEntry> entries;
    std::string problem;
    EXPECT_EQ(0, scan_tree(top.get(), &entries, &problem)) << problem;
    for (ManifestEntry& e : entries) {
      if (e.kind == ManifestEntry::kFile) e.size = (e.size / 16 + 1) * 16;
    }
    return format_manifest(PackageInfo{"pack-test", "3.1", "", openssl_key_id(other_key())}, entries).size();
  };
  auto add_link = [&](size_t i) {
    ASSERT_EQ(0, ::link((bottom + "/f").c_str(), (bottom + "/" + name + std::to_string(i)).c_str())) << i;
  };
  add_link(0);
  const size_t one = manifest_size();
  add_link(1);
  const size_t line = manifest_size() - one;
  // Each later name is up to three digits longer.
  const size_t links = (kMaxManifestSize - one - 2048) / (line + 3);
  for (size_t i = 2; i <= links; ++i) add_link(i);
  // The rest, in lines of 80 to 333 bytes: "file NAME 0644 16 SHA256", so
  // that a name can still grow by one byte.
  const size_t rest = kMaxManifestSize - manifest_size();
  ASSERT_GE(rest, 2048u);
  ASSERT_LT(rest, 65536u);
  const size_t fillers = (rest + 332) / 333;
  std::vector<std::string> filler_names;
  for (size_t i = 0; i < fillers; ++i) {
    const size_t len = (rest - 79 * fillers) / fillers + (i < (rest - 79 * fillers) % fillers ? 1 : 0);
    std::string filler = "fill" + std::to_string(i) + "-";
    filler.resize(len, 'x');
    filler_names.push_back(filler);
    dir_.write("src/" + filler, "", 0644);
  }
  ASSERT_EQ(kMaxManifestSize, manifest_size());

  RunResult r = pack({"--key-file", key_file_, "--sign-key", PATCH_TEST_SIGN_KEY, "--name", "pack-test",
                      "--package-version", "3.1", src, pkg + "/"});
  EXPECT_EQ(0, r.exit_code()) << r.err.substr(0, 300);
  struct stat st;
  ASSERT_EQ(0, ::stat((pkg + "/manifest").c_str(), &st));
  EXPECT_EQ(static_cast<off_t>(kMaxManifestSize), st.st_size);
  EXPECT_TRUE(openssl_verifies(public_of(PATCH_TEST_SIGN_KEY), pkg));
  ASSERT_EQ(0, run_command({"rm", "-rf", pkg}).exit_code());

  const std::string& longer = filler_names.front();
  ASSERT_EQ(0, ::rename((src + "/" + longer).c_str(), (src + "/" + longer + "x").c_str()));
  ASSERT_EQ(kMaxManifestSize + 1, manifest_size());
  r = pack({"--key-file", key_file_, "--sign-key", PATCH_TEST_SIGN_KEY, "--name", "pack-test", "--package-version",
            "3.1", src, pkg + "/"});
  EXPECT_EQ(1, r.exit_code());
  EXPECT_EQ(0u, r.err.find("patch-pack: " + pkg + "/manifest: too large (")) << r.err.substr(0, 300);
  EXPECT_TRUE(contains(r.err, " entries): devices refuse a manifest above 64.0 MiB\npatch-pack: nothing written\n"))
      << r.err.substr(0, 300);
  EXPECT_EQ("", r.out);
  EXPECT_EQ((std::vector<std::string>{"keys", "src"}), list_dir(dir_.path()));
}

TEST_F(PackSigned, VerifyKeyReportsEachDifferenceFromTheSignedTree) {
  const struct {
    const char* name;
    std::function<void(const TempDir&)> tamper;
    std::vector<std::string> lines;  // after "PKG/"
  } cases[] = {
      // The first block of two: the plaintext changes, the padding does not.
      {"a flipped byte",
       [](const TempDir& d) {
         std::string c = read_file(d.at("pkg/patch_data/etc/blocks"));
         c[3] ^= 1;
         d.write("pkg/patch_data/etc/blocks", c, 0600);
       },
       {"patch_data/etc/blocks: contents differ"}},
      {"a file added",
       [](const TempDir& d) { d.write("pkg/patch_data/extra", openssl_encrypt("x", other_key())); },
       {"patch_data/extra: not in the manifest"}},
      {"a file added with a control character in its name",
       [](const TempDir& d) { d.write("pkg/patch_data/new\nline", openssl_encrypt("x", other_key())); },
       {"patch_data/new\\nline: not in the manifest"}},
      {"a file gone and one added",
       [](const TempDir& d) {
         std::rename(d.at("pkg/patch_data/etc/blocks").c_str(), d.at("pkg/patch_data/blocks").c_str());
       },
       {"patch_data/blocks: not in the manifest", "patch_data/etc/blocks: missing"}},
      {"a mode changed",
       [](const TempDir& d) { ::chmod(d.at("pkg/patch_data/patch").c_str(), 0700); },
       {"patch_data/patch: mode 0700, the manifest lists 0755"}},
      {"the manifest edited",
       [](const TempDir& d) {
         std::string m = read_file(d.at("pkg/manifest"));
         m.replace(m.find("dir etc 0750"), 12, "dir etc 0755");
         d.write("pkg/manifest", m);
       },
       {"manifest.sig: not a signature of manifest by this key"}},
      {"the signature gone",
       [](const TempDir& d) { std::remove(d.at("pkg/manifest.sig").c_str()); },
       {"manifest.sig: missing"}},
      {"unsigned",
       [](const TempDir& d) {
         std::remove(d.at("pkg/manifest.sig").c_str());
         std::remove(d.at("pkg/manifest").c_str());
       },
       {"manifest: missing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pkg = make_signed(PATCH_TEST_SIGN_KEY);
    c.tamper(dir_);
    std::string before = describe_tree(pkg, kTreeContents | kTreeTimes);
    RunResult r = verify(pkg, PATCH_TEST_VERIFY_KEY);
    EXPECT_EQ(1, r.exit_code());
    std::string want;
    for (const auto& line : c.lines) want += pkg + "/" + line + "\n";
    // A manifest whose signature holds is named first.
    std::string out = r.out;
    if (out.compare(0, 9, "package: ") == 0) out.erase(0, out.find('\n') + 1);
    EXPECT_EQ(want, out.substr(0, out.rfind('\n', out.size() - 2) + 1));
    EXPECT_TRUE(contains(r.out, ", " + std::to_string(c.lines.size()) +
                                    (c.lines.size() == 1 ? " problem with key " : " problems with key ")))
        << r.out;
    EXPECT_EQ(before, describe_tree(pkg, kTreeContents | kTreeTimes)) << "--verify changes nothing";
    run_command({"rm", "-rf", pkg, dir_.at("src")});
  }
}

}  // namespace
