// Signed packages end to end: a runner built with a public key applies only
// packages whose manifest that key signed and whose tree the manifest lists
// exactly. Manifests here are written line by line with hashes from the
// `openssl dgst` command line, and signed by it: producers independent of
// the code under test.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "package_layout.h"
#include "test_util.h"

namespace {

const std::string kMarker = PATCH_TEST_MARKER;

std::string openssl_sha256(const std::string& path) {
  RunResult r = run_command({"openssl", "dgst", "-sha256", "-r", path});
  EXPECT_EQ(0, r.exit_code()) << r.err;
  return r.out.substr(0, 64);
}

class Signed : public ::testing::Test {
 protected:
  void SetUp() override { reset_marker(kMarker); }
  void TearDown() override { reset_marker(kMarker); }

  // A package at "pkg", its manifest written and signed with `sign_key`.
  // With `keep`, hard links outside the package keep its files' contents
  // visible after a failed run has removed it (a run never writes such
  // files, so a package that is to be applied has none).
  std::string make_signed(const std::string& sign_key = PATCH_TEST_SIGN_KEY, bool keep = true) {
    dir_.write("pkg/patch_data/patch", openssl_encrypt(script_), 0755);
    dir_.write("pkg/patch_data/etc/config", openssl_encrypt("setting=1\n"), 0640);
    dir_.write("pkg/patch_data/etc/odd name\\x", openssl_encrypt("odd\n"), 0600);
    ::chmod(dir_.at("pkg/patch_data/etc").c_str(), 0750);
    EXPECT_EQ(0, ::symlink("etc/config", dir_.at("pkg/patch_data/cfg").c_str()));
    for (const char* rel : {"patch", "etc/config"}) {
      if (!keep) break;
      std::string name = std::string("keep_") + (rel[0] == 'p' ? "patch" : "config");
      EXPECT_EQ(0, ::link(dir_.at("pkg/patch_data/" + std::string(rel)).c_str(), dir_.at(name).c_str()));
    }
    write_manifest();
    sign(sign_key);
    return dir_.at("pkg");
  }

  void write_manifest() {
    auto file_line = [&](const std::string& path, const std::string& escaped, const char* mode) {
      std::string full = dir_.at("pkg/patch_data/" + path);
      return "file " + escaped + " " + mode + " " + std::to_string(read_file(full).size()) + " " +
             openssl_sha256(full) + "\n";
    };
    std::string text = head_;
    text += "link cfg etc/config\n";
    text += "dir etc 0750\n";
    text += file_line("etc/config", "etc/config", "0640");
    text += file_line("etc/odd name\\x", "etc/odd\\x20name\\x5cx", "0600");
    text += file_line("patch", "patch", "0755");
    dir_.write("pkg/manifest", text, 0644);
  }

  void sign(const std::string& key) {
    RunResult r = run_command(
        {"openssl", "dgst", "-sha256", "-sign", key, "-out", dir_.at("pkg/manifest.sig"), dir_.at("pkg/manifest")});
    ASSERT_EQ(0, r.exit_code()) << r.err;
  }

  // The runner keeps its applied versions in "state".
  RunResult run(const std::string& pkg, const std::vector<std::string>& args = {},
                const std::string& binary = PATCH_RUNNER_SIGNED_E2E_BINARY, std::vector<std::string> env = {}) {
    RunOptions opts;
    opts.env = std::move(env);
    opts.env.push_back("WITNESS=" + dir_.at("witness"));
    opts.env.push_back("PATCH_TEST_STATE_DIR=" + dir_.at("state"));
    std::vector<std::string> all = args;
    all.push_back(pkg);
    return run_target(binary, all, opts);
  }

  bool script_ran() const { return exists(dir_.at("witness")); }

  // The version the device counts as applied under `name` (lower case):
  // its record, "NAME%", else a record of before, named NAME; "" when none.
  std::string recorded(const std::string& name) const {
    for (const std::string& file : {name + "%", name}) {
      if (exists(dir_.at("state/" + file))) return read_file(dir_.at("state/" + file));
    }
    return "";
  }

  TempDir dir_;
  std::string script_ = "#!/bin/sh\necho ran >> \"$WITNESS\"\n";
  std::string head_ = manifest_head("fixture", "1.0", "test-board");
};

TEST_F(Signed, PackageSignedByTheMakerIsApplied) {
  std::string pkg = make_signed(PATCH_TEST_SIGN_KEY, false);
  RunResult r = run(pkg);
  EXPECT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_TRUE(script_ran());
  EXPECT_EQ("setting=1\n", read_file(pkg + "/patch_data/etc/config"));
  EXPECT_EQ("odd\n", read_file(pkg + "/patch_data/etc/odd name\\x"));
  EXPECT_FALSE(exists(kMarker));
}

TEST_F(Signed, AnythingButTheSignedTreeIsRefusedWithNothingDecrypted) {
  std::string other_key = dir_.at("other.pem");
  ASSERT_EQ(0, run_command({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                            other_key})
                   .exit_code());
  const struct {
    const char* name;
    std::function<void()> tamper;
    std::string problem;
  } cases[] = {
      {"a flipped byte",
       [this] {
         std::string f = dir_.at("pkg/patch_data/etc/config");
         std::string c = read_file(f);
         c[3] ^= 1;
         dir_.write("pkg/patch_data/etc/config", c, 0640);
       },
       "patch_data/etc/config: contents differ"},
      {"a file added", [this] { dir_.write("pkg/patch_data/extra", openssl_encrypt("x")); },
       "patch_data/extra: not in the manifest"},
      {"a file removed", [this] { std::remove(dir_.at("pkg/patch_data/etc/config").c_str()); },
       "patch_data/etc/config: missing"},
      {"a file renamed",
       [this] {
         std::rename(dir_.at("pkg/patch_data/etc/config").c_str(), dir_.at("pkg/patch_data/etc/conf").c_str());
       },
       "patch_data/etc/conf: not in the manifest"},
      {"a mode changed", [this] { ::chmod(dir_.at("pkg/patch_data/patch").c_str(), 04755); },
       "patch_data/patch: mode 4755, the manifest lists 0755"},
      {"a directory's mode changed", [this] { ::chmod(dir_.at("pkg/patch_data/etc").c_str(), 0700); },
       "patch_data/etc: mode 0700, the manifest lists 0750"},
      {"a link added", [this] { ::symlink("patch", dir_.at("pkg/patch_data/again").c_str()); },
       "patch_data/again: not in the manifest"},
      {"a link retargeted",
       [this] {
         std::remove(dir_.at("pkg/patch_data/cfg").c_str());
         ::symlink("patch", dir_.at("pkg/patch_data/cfg").c_str());
       },
       "patch_data/cfg: link target differs"},
      {"the manifest edited",
       [this] {
         std::string m = read_file(dir_.at("pkg/manifest"));
         m.replace(m.find("dir etc 0750"), 12, "dir etc 0755");
         dir_.write("pkg/manifest", m);
       },
       "manifest.sig: not a signature of manifest by this key"},
      {"the signature missing", [this] { std::remove(dir_.at("pkg/manifest.sig").c_str()); },
       "manifest.sig: missing"},
      {"the signature truncated",
       [this] {
         std::string s = read_file(dir_.at("pkg/manifest.sig"));
         dir_.write("pkg/manifest.sig", s.substr(0, s.size() / 2));
       },
       "manifest.sig: not a signature of manifest by this key"},
      {"signed with another key", [&] { sign(other_key); }, "manifest.sig: not a signature of manifest by this key"},
      {"unsigned",
       [this] {
         std::remove(dir_.at("pkg/manifest.sig").c_str());
         std::remove(dir_.at("pkg/manifest").c_str());
       },
       "it is not signed (no manifest): this device takes only packages signed with its key; make them with "
       "patch-pack --sign-key"},
      {"the manifest alone missing", [this] { std::remove(dir_.at("pkg/manifest").c_str()); }, "manifest: missing"},
      {"the manifest a link",
       [this] {
         std::rename(dir_.at("pkg/manifest").c_str(), dir_.at("manifest").c_str());
         ::symlink("../manifest", dir_.at("pkg/manifest").c_str());
       },
       "manifest: Too many levels of symbolic links"},
  };
  const std::string config_cipher = openssl_encrypt("setting=1\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pkg = make_signed();
    c.tamper();
    RunResult r = run(pkg);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("Not applying " + pkg + ": " + c.problem + "\n", r.out);
    EXPECT_FALSE(script_ran());
    EXPECT_EQ(openssl_encrypt("#!/bin/sh\necho ran >> \"$WITNESS\"\n"), read_file(dir_.at("keep_patch")));
    if (std::string(c.name) != "a flipped byte") {
      EXPECT_EQ(config_cipher, read_file(dir_.at("keep_config")));
    }
    EXPECT_FALSE(exists(pkg));
    EXPECT_TRUE(exists(kMarker));
    // A fresh package for the next case.
    reset_marker(kMarker);
    for (const char* f : {"keep_patch", "keep_config", "manifest", "witness"}) std::remove(dir_.at(f).c_str());
    run_command({"rm", "-rf", "--", pkg});
  }
}

// Sparse files cost a hostile package no disk space, whatever their size,
// but hashing one costs seconds. A tree that differs from the manifest in
// names or sizes is refused without a byte of its files read, by the run
// and by --check alike. The kernel counts the bytes read: a shell that has
// waited for the runner sees the runner's reads in its own /proc/PID/io. A
// CPU limit ends a runner that hashes, so that a fault fails the test in
// seconds rather than minutes.
TEST_F(Signed, TreeOfAnotherShapeIsRefusedWithoutReadingItsFiles) {
  constexpr off_t kBig = (off_t{2} << 30) - 16;
  const struct {
    const char* name;
    std::function<void()> shape;
    std::string problem;
  } cases[] = {
      {"20 unlisted files",
       [this] {
         for (int i = 0; i < 20; ++i) {
           std::string name = "pkg/patch_data/big" + std::string(i < 10 ? "0" : "") + std::to_string(i);
           ASSERT_EQ(0, ::truncate(dir_.write(name, "").c_str(), kBig));
         }
       },
       "patch_data/big00: not in the manifest"},
      {"a listed file of another size",
       [this] {
         ASSERT_EQ(0, ::truncate(dir_.write("pkg/patch_data/big", "").c_str(), kBig));
         std::string m = read_file(dir_.at("pkg/manifest"));
         m.insert(head_.size(), "file big 0644 " + std::to_string(kBig - 16) + " " + std::string(64, 'a') + "\n");
         dir_.write("pkg/manifest", m);
         sign(PATCH_TEST_SIGN_KEY);
       },
       "patch_data/big: contents differ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pkg = make_signed(PATCH_TEST_SIGN_KEY, false);
    c.shape();
    // The check first: the run removes the package.
    for (bool check : {true, false}) {
      SCOPED_TRACE(check ? "--check" : "run");
      std::vector<std::string> cmd = {"sh", "-c", "ulimit -t 20 && \"$@\"; s=$?; cat /proc/$$/io >&2; exit $s", "sh"};
      for (const std::string& w : target_command(PATCH_RUNNER_SIGNED_E2E_BINARY)) cmd.push_back(w);
      if (check) cmd.push_back("--check");
      cmd.push_back(pkg);
      RunOptions opts;
      opts.env.push_back("WITNESS=" + dir_.at("witness"));
      RunResult r = run_command(cmd, opts);
      std::string refused = "Not applying " + pkg + ": " + c.problem + "\n";
      EXPECT_EQ(check ? refused + pkg + ": would not apply (1 problem)\n" : refused, r.out);
      EXPECT_EQ(check ? 1 : 0, r.exit_code()) << r.err;
      size_t at = r.err.find("rchar: ");
      ASSERT_NE(std::string::npos, at) << r.err;
      // The runner itself, its libraries, an emulator's or a memory
      // checker's files: far below one of the files.
      EXPECT_LT(std::stoll(r.err.substr(at + 7)), 256LL << 20);
      EXPECT_EQ(check, exists(pkg));
    }
    EXPECT_FALSE(script_ran());
    EXPECT_TRUE(exists(kMarker));
    reset_marker(kMarker);
  }
}

// 100,000 levels added to a signed package below a directory the manifest
// does not list: one problem, no crash, and the package removed entirely.
// Through an emulator or a memory checker every call costs many times
// more: 10,000 there.
TEST_F(Signed, UnlistedTreeOfAnyDepthIsRefusedAndRemoved) {
  const bool slow = target_command("x").size() > 1;
  std::string pkg = make_signed();
  const std::vector<std::string> chain(slow ? 10000 : 100000, "d");
  write_deep(pkg + "/patch_data", chain, "bottom", openssl_encrypt("deep\n"), 0600);
  std::vector<std::string> cmd = {"sh", "-c", "ulimit -n 1024 && exec \"$@\"", "sh"};
  for (const std::string& w : target_command(PATCH_RUNNER_SIGNED_E2E_BINARY)) cmd.push_back(w);
  cmd.push_back(pkg);
  RunOptions opts;
  opts.env.push_back("WITNESS=" + dir_.at("witness"));
  RunResult r = run_command(cmd, opts);
  EXPECT_EQ(0, r.exit_code()) << r.err.substr(0, 2000);
  EXPECT_EQ("Not applying " + pkg + ": patch_data/d: not in the manifest\n", r.out.substr(0, 2000));
  if (native_memory_figures()) {
    EXPECT_LT(r.max_rss_kib, 64 * 1024);
  }
  EXPECT_FALSE(script_ran());
  EXPECT_FALSE(exists(pkg));
  EXPECT_TRUE(exists(kMarker));
}

// What a signed manifest names the package is judged before anything is
// touched: a package made for another device class or key, or not newer
// than the version the device applied under its name (a replay, a
// downgrade), and one whose manifest names nothing, are refused whole, as
// a tampered one is; --check says the same.
TEST_F(Signed, PackageForAnotherDeviceOrKeyOrNotNewerIsRefusedWhole) {
  const std::string our_key = openssl_key_id(build_key());
  const struct {
    const char* name;
    std::string head;
    std::string applied;  // recorded before, "" for none
    std::string problem;
  } cases[] = {
      {"another device class", manifest_head("fixture", "2.0", "other-board"), "",
       "made for other-board, this device is test-board"},
      {"another key", "patch-manifest 2\nname fixture\nversion 2.0\nkey 0123456789abcdef\n", "",
       "made for key 0123456789abcdef, this device has key " + our_key},
      {"the version applied", manifest_head("fixture", "2.0"), "2.0\n",
       "version 2.0 of fixture is not newer than version 2.0, applied before"},
      {"the same version spelled longer", manifest_head("fixture", "2.0"), "2\n",
       "version 2.0 of fixture is not newer than version 2, applied before"},
      {"an older version, by number not by text", manifest_head("fixture", "1.9", "test-board"), "1.10\n",
       "version 1.9 of fixture is not newer than version 1.10, applied before"},
      {"a manifest that names nothing", "patch-manifest 1\n", "",
       "manifest: names no package and version (an older format); pack it again with --name and "
       "--package-version"},
  };
  const std::string script_cipher = openssl_encrypt(script_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    head_ = c.head;
    std::string pkg = make_signed();
    if (!c.applied.empty()) dir_.write("state/fixture", c.applied, 0600);
    const std::string refused = "Not applying " + pkg + ": " + c.problem + "\n";
    RunResult check = run(pkg, {"--check"});
    EXPECT_EQ(1, check.exit_code()) << check.err;
    EXPECT_EQ(refused + pkg + ": would not apply (1 problem)\n", check.out);
    RunResult r = run(pkg);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ(refused, r.out);
    EXPECT_EQ("", r.err);
    EXPECT_FALSE(script_ran());
    EXPECT_EQ(script_cipher, read_file(dir_.at("keep_patch")));
    EXPECT_FALSE(exists(pkg));
    EXPECT_TRUE(exists(kMarker));
    EXPECT_EQ(c.applied, recorded("fixture"));
    reset_marker(kMarker);
    for (const char* f : {"keep_patch", "keep_config", "state/fixture"}) std::remove(dir_.at(f).c_str());
  }
}

// A newer version, or a first one, applies and becomes the version applied
// under its name; a package made for any device class applies anywhere.
TEST_F(Signed, NewerVersionIsAppliedAndRecorded) {
  const struct {
    std::string applied, version, device;
  } cases[] = {{"", "1.0", ""}, {"1.9\n", "1.10", "test-board"}, {"1.2\n", "1.2.0.1", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    head_ = manifest_head("fixture", c.version, c.device);
    std::string pkg = make_signed(PATCH_TEST_SIGN_KEY, false);
    if (!c.applied.empty()) dir_.write("state/fixture", c.applied, 0600);
    RunResult r = run(pkg);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(script_ran());
    EXPECT_EQ(c.version + "\n", recorded("fixture"));
    // Made by the run where missing, for root and the run's user only.
    struct stat st;
    ASSERT_EQ(0, ::stat(dir_.at("state").c_str(), &st));
    if (c.applied.empty()) {
      EXPECT_EQ(0700u, st.st_mode & 07777);
    }
    // A record of before stays; the new one is what counts from now on.
    EXPECT_EQ(c.version + "\n", read_file(dir_.at("state/fixture%")));
    const std::vector<std::string> files = c.applied.empty() ? std::vector<std::string>{"fixture%"}
                                                             : std::vector<std::string>{"fixture", "fixture%"};
    EXPECT_EQ(files, list_dir(dir_.at("state")));
    run_command({"rm", "-rf", "--", pkg, dir_.at("state"), dir_.at("witness")});
  }
}

// A version is recorded only once its script exited 0, and whole: killed
// just before the rename that records it, the device still has the version
// before; killed just after, the new one. Never a part of either, never
// none.
TEST_F(Signed, VersionIsRecordedWholeAndOnlyAfterTheScriptSucceeded) {
  head_ = manifest_head("fixture", "2.0");
  script_ = "#!/bin/sh\necho ran >> \"$WITNESS\"\nexit 1\n";
  dir_.write("state/fixture", "1.0\n", 0600);
  RunResult failed = run(make_signed(PATCH_TEST_SIGN_KEY, false));
  EXPECT_EQ(0, failed.exit_code()) << failed.err;
  EXPECT_TRUE(script_ran());
  EXPECT_EQ("1.0\n", recorded("fixture"));
  EXPECT_TRUE(exists(kMarker));

  script_ = "#!/bin/sh\necho ran >> \"$WITNESS\"\n";
  for (const char* when : {"before", "after"}) {
    SCOPED_TRACE(when);
    run_command({"rm", "-rf", "--", dir_.at("pkg")});
    std::string pkg = make_signed(PATCH_TEST_SIGN_KEY, false);
    RunResult r =
        run(pkg, {}, PATCH_RUNNER_SIGNED_KILL_E2E_BINARY, {std::string("PATCH_TEST_KILL_AT_RENAME=") + when});
    ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << r.out << r.err;
    EXPECT_EQ(std::string(when) == "before" ? "1.0\n" : "2.0\n", recorded("fixture"));
    // The version comes first, the mark after it: cut at either point, the
    // package is an interrupted one, never applied with its version
    // forgotten (which would let it, and an older one, apply again).
    EXPECT_FALSE(exists(pkg + "/" + kAppliedName));
    EXPECT_TRUE(exists(pkg + "/" + kRunRecordName));
  }
  // What the kill left behind holds no version, and stops nothing: killed
  // before the rename, the same version applies again.
  dir_.write("state/fixture%", "1.0\n", 0600);
  run_command({"rm", "-rf", "--", dir_.at("pkg")});
  RunResult again = run(make_signed(PATCH_TEST_SIGN_KEY, false), {}, PATCH_RUNNER_SIGNED_KILL_E2E_BINARY,
                        {"PATCH_TEST_KILL_AT_RENAME=before"});
  ASSERT_TRUE(WIFSIGNALED(again.status));
  run_command({"rm", "-rf", "--", dir_.at("pkg")});
  RunResult r = run(make_signed(PATCH_TEST_SIGN_KEY, false));
  EXPECT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_EQ("2.0\n", recorded("fixture"));
}

// A device whose state directory cannot be used (no persistent storage, a
// read-only file system, a directory others could change) says so in one
// line and applies the package: its versions are then not checked.
TEST_F(Signed, UnusableStateDirectoryIsSaidAndTheRunGoesOn) {
  const std::string kNotRecorded = "Cannot record version 1.0 of fixture in " + dir_.at("state") +
                                   " (21:Is a directory)\n";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string why;
    std::string after;  // what the run says once the script exited 0
  } cases[] = {
      {"a file at its name", [this] { dir_.write("state", "not a directory\n"); },
       "cannot be opened (20:Not a directory)", ""},
      {"writable by others",
       [this] {
         ::mkdir(dir_.at("state").c_str(), 0700);
         ::chmod(dir_.at("state").c_str(), 0777);
       },
       "is writable by other users (mode 0777)", ""},
      {"holding a garbled version", [this] { dir_.write("state/fixture", "1.x\n", 0600); },
       "fixture holds no version", ""},
      // Said without an errno: none tells why (the mkdir of the directory
      // left EEXIST behind).
      {"a directory at a version's name",
       [this] {
         ::mkdir(dir_.at("state").c_str(), 0700);
         ::mkdir(dir_.at("state/fixture%").c_str(), 0700);
       },
       "fixture% is not a regular file", kNotRecorded},
      {"a FIFO at the name of a record of before",
       [this] {
         ::mkdir(dir_.at("state").c_str(), 0700);
         ::mkfifo(dir_.at("state/fixture").c_str(), 0600);
       },
       "fixture is not a regular file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    std::string pkg = make_signed(PATCH_TEST_SIGN_KEY, false);
    RunResult r = run(pkg);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("Not checking versions: " + dir_.at("state") + " " + c.why + "\n" + c.after, r.out);
    EXPECT_TRUE(script_ran());
    EXPECT_FALSE(exists(kMarker));
    run_command({"rm", "-rf", "--", pkg, dir_.at("state"), dir_.at("witness")});
  }
}

// A termination signal that comes while the script runs (a service
// manager stopping us, the terminal that started us closing) ends the run
// only once what came of the script is recorded: the mark and the version
// of a script that exited 0 are there, and the same package delivered
// again is applied already, never run twice nor taken for interrupted.
TEST_F(Signed, StopSignalDuringTheScriptWaitsForItsOutcomeToBeRecorded) {
  const struct {
    const char* name;
    int sig;
    bool apply;
  } cases[] = {{"TERM", SIGTERM, false}, {"HUP", SIGHUP, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = "#!/bin/sh\n" + signal_runner_lines(c.name) + "echo ran >> \"$WITNESS\"\n";
    std::string pkg = make_signed(PATCH_TEST_SIGN_KEY, false);
    RunResult r = run(pkg, c.apply ? std::vector<std::string>{"--apply"} : std::vector<std::string>{});
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.out << r.err;
    EXPECT_EQ(c.sig, WTERMSIG(r.status));
    EXPECT_EQ(c.apply ? pkg + ": applied\n" : "", r.out);
    EXPECT_EQ("ran\n", read_file(dir_.at("witness")));
    EXPECT_EQ("1.0\n", recorded("fixture"));
    EXPECT_FALSE(exists(kMarker));
    RunResult again = run(pkg, {"--apply"});
    EXPECT_EQ(4, again.exit_code()) << again.out << again.err;
    EXPECT_EQ("Not applying " + pkg + ": it is applied already\n" + pkg + ": applied already\n", again.out);
    EXPECT_EQ("ran\n", read_file(dir_.at("witness")));
    run_command({"rm", "-rf", "--", pkg, dir_.at("state"), dir_.at("witness")});
  }
}

// The applied mark lies beside what the signature covers: a package that
// arrives with one (of any kind) was not applied by a run here unless the
// device recorded its name at its version or a newer one. Otherwise the
// mark is tampering, and the package goes as after a failed script.
TEST_F(Signed, DeliveredAppliedMarkIsBelievedOnlyWhereTheDeviceRecordedTheVersion) {
  const std::string mark = std::string("pkg/") + kAppliedName;
  const struct {
    const char* name;
    std::function<void()> make;
    std::string recorded;  // "" for none
    bool believed;
  } cases[] = {
      {"a file, nothing recorded", [&] { dir_.write(mark, ""); }, "", false},
      {"a directory", [&] { ::mkdir(dir_.at(mark).c_str(), 0700); }, "", false},
      {"a dangling link", [&] { ::symlink("nowhere", dir_.at(mark).c_str()); }, "", false},
      {"a FIFO", [&] { ::mkfifo(dir_.at(mark).c_str(), 0600); }, "", false},
      {"an older version recorded", [&] { dir_.write(mark, ""); }, "0.9\n", false},
      {"this version recorded", [&] { dir_.write(mark, ""); }, "1.0\n", true},
      {"a newer version recorded", [&] { dir_.write(mark, ""); }, "1.1\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pkg = make_signed(PATCH_TEST_SIGN_KEY, false);
    c.make();
    if (!c.recorded.empty()) dir_.write("state/fixture", c.recorded, 0600);
    const std::string line =
        "Not applying " + pkg + ": " +
        (c.believed ? "it is applied already" : "it is marked applied, but no run on this device applied it") + "\n";
    RunResult check = run(pkg, {"--check"});
    EXPECT_EQ(1, check.exit_code());
    EXPECT_EQ(line + pkg + ": would not apply (1 problem)\n", check.out);
    RunResult r = run(pkg, {"--apply"});
    EXPECT_EQ(c.believed ? 4 : 1, r.exit_code()) << r.out << r.err;
    EXPECT_EQ(line + pkg +
                  (c.believed ? ": applied already\n"
                              : ": not applied: it is marked applied, but no run on this device applied it\n"),
              r.out);
    EXPECT_FALSE(script_ran());
    EXPECT_EQ(c.believed, exists(pkg));
    EXPECT_EQ(!c.believed, exists(kMarker));
    EXPECT_EQ(c.recorded, recorded("fixture"));
    reset_marker(kMarker);
    run_command({"rm", "-rf", "--", pkg, dir_.at("state")});
  }
}

// --status lists what the device applied, by the names the packages gave
// (records of before too, where a name has no other), and says which
// records it cannot read. It makes and changes nothing.
TEST_F(Signed, StatusListsTheAppliedNamesAndVersions) {
  const std::string state = dir_.at("state");
  RunOptions with_state;
  with_state.env.push_back("PATCH_TEST_STATE_DIR=" + state);
  RunResult none = run_target(PATCH_RUNNER_SIGNED_E2E_BINARY, {"--status"}, with_state);
  EXPECT_EQ(0, none.exit_code()) << none.err;
  EXPECT_EQ("applied versions: " + state + " (none)\n", none.out);
  EXPECT_FALSE(exists(state));

  dir_.write("state/hello%", "1.0\n", 0600);
  dir_.write("state/%base-%fixes%", "2\n", 0600);
  dir_.write("state/Old", "3\n", 0600);
  dir_.write("state/hello", "0.9\n", 0600);  // of before, and no longer counts
  dir_.write("state/.hello%.new", "1.1\n", 0600);
  dir_.mkdir("state/fixture%", 0700);
  ::chmod(state.c_str(), 0700);
  const std::string before = describe_tree(state, kTreeContents | kTreeTimes);
  RunResult r = run_target(PATCH_RUNNER_SIGNED_E2E_BINARY, {"--status"}, with_state);
  EXPECT_EQ(1, r.exit_code()) << r.err;
  EXPECT_EQ(
      "applied versions: " + state + "\nBase-Fixes 2\nOld 3\nfixture: fixture% is not a regular file\nhello 1.0\n",
      r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(before, describe_tree(state, kTreeContents | kTreeTimes));

  ::chmod(state.c_str(), 0777);
  r = run_target(PATCH_RUNNER_SIGNED_E2E_BINARY, {"--status"}, with_state);
  EXPECT_EQ(1, r.exit_code());
  EXPECT_EQ("applied versions: " + state + " is writable by other users (mode 0777)\n", r.out);

  r = run_target(PATCH_RUNNER_E2E_BINARY, {"--status"}, with_state);
  EXPECT_EQ(0, r.exit_code());
  EXPECT_EQ("applied versions: none kept (built without PATCH_VERIFY_KEY)\n", r.out);
  r = run_target(PATCH_RUNNER_SIGNED_E2E_BINARY, {"--status"});
  EXPECT_EQ("applied versions: none kept (built without PATCH_STATE_DIR)\n", r.out);
  r = run_target(PATCH_RUNNER_SIGNED_E2E_BINARY, {"--status", "pkg"});
  EXPECT_EQ(2, r.exit_code());
  EXPECT_EQ("", r.out);
}

// A datagram socket bound in a test's own directory, standing in for the
// device's system log (/dev/log).
class LogSocket {
 public:
  explicit LogSocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) return;
    // Every process of the run may send to it, whatever its user.
    bound_ = ::chmod(path.c_str(), 0666) == 0;
  }
  ~LogSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  LogSocket(const LogSocket&) = delete;
  LogSocket& operator=(const LogSocket&) = delete;
  bool bound() const { return bound_; }
  // Every entry that arrived since the last call.
  std::vector<std::string> entries() {
    std::vector<std::string> got;
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0) got.emplace_back(buf, static_cast<size_t>(n));
    return got;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// The text of a system log entry "<PRI>TIMESTAMP patch-runner[PID]: TEXT",
// with its priority: "<PRI>TEXT"; "" when it is not one of the runner's.
std::string log_text(const std::string& entry) {
  const size_t close = entry.find('>');
  const size_t ident = entry.find(" patch-runner[");
  const size_t text = ident == std::string::npos ? ident : entry.find("]: ", ident);
  if (entry.empty() || entry[0] != '<' || close == std::string::npos || text == std::string::npos) return "";
  for (size_t i = ident + 14; i < text; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(entry[i]))) return "";
  }
  return entry.substr(0, close + 1) + entry.substr(text + 3);
}

// Every run leaves one line in the system log: what came of it and why,
// and the signed name and version of its package where the run knows
// them; a check leaves none. The test's own socket is /dev/log in a
// private mount namespace, so the runner logs through the C library's
// syslog() as on a device. Where there is no system log, a run says
// nothing more and nothing less.
TEST_F(Signed, EachRunLeavesOneLineInTheSystemLog) {
  const std::string why = why_no_private_mounts();
  if (!why.empty()) GTEST_SKIP() << why;
  LogSocket log(dir_.at("log"));
  ASSERT_TRUE(log.bound());
  // /dev of the namespace holds the few device nodes a run uses and, with
  // LOG set, the test's socket as its log.
  const std::string shell =
      "mkdir \"$T/dev\" && mount --rbind /dev \"$T/dev\" && mount -t tmpfs -o mode=0755 tmpfs /dev || exit 77\n"
      "for n in null zero full random urandom tty; do\n"
      "  touch \"/dev/$n\" && mount --bind \"$T/dev/$n\" \"/dev/$n\" || exit 77\n"
      "done\n"
      "ln -s /proc/self/fd /dev/fd\n"
      "if [ -n \"$LOG\" ]; then touch /dev/log && mount --bind \"$LOG\" /dev/log || exit 77; fi\n"
      "exec \"$@\"";
  int sessions = 0;
  auto run_logged = [&](const std::vector<std::string>& args, bool with_log) {
    std::vector<std::string> cmd = private_mount_shell(shell);
    for (const std::string& w : target_command(PATCH_RUNNER_SIGNED_E2E_BINARY)) cmd.push_back(w);
    cmd.insert(cmd.end(), args.begin(), args.end());
    RunOptions opts;
    opts.env = {"WITNESS=" + dir_.at("witness"), "PATCH_TEST_STATE_DIR=" + dir_.at("state"),
                "T=" + dir_.at("ns" + std::to_string(++sessions)),
                "LOG=" + std::string(with_log ? dir_.at("log") : "")};
    ::mkdir(opts.env[2].substr(2).c_str(), 0700);
    return run_command(cmd, opts);
  };
  const std::string pkg = dir_.at("pkg");
  const std::string named = " (package fixture, version 1.0)";
  const struct {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> args;  // before the package
    int status;
    std::vector<std::string> logged;  // "<PRI>TEXT", daemon facility
  } cases[] = {
      {"applied",
       [&] { make_signed(PATCH_TEST_SIGN_KEY, false); },
       {"--apply"},
       0,
       {"<30>" + pkg + ": applied" + named}},
      {"applied already, the plain form", [] {}, {}, 0, {"<30>" + pkg + ": applied already" + named}},
      {"checked", [] {}, {"--check"}, 1, {}},
      {"a replay",
       [&] {
         run_command({"rm", "-rf", "--", pkg});
         make_signed(PATCH_TEST_SIGN_KEY, false);
       },
       {},
       0,
       {"<27>" + pkg + ": not applied: version 1.0 of fixture is not newer than version 1.0, applied before" +
        named}},
      {"refused before its manifest is read",
       [&] {
         make_signed(PATCH_TEST_SIGN_KEY, false);
         ::chmod(pkg.c_str(), 0777);
       },
       {"--apply"},
       3,
       {"<28>" + pkg + ": refused: " + pkg + " is writable by other users (mode 0777): chmod -R go-w " + pkg}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    std::vector<std::string> args = c.args;
    args.push_back(pkg);
    RunResult r = run_logged(args, true);
    ASSERT_NE(77, r.exit_code()) << "cannot set up /dev in a private mount namespace: " << r.err;
    EXPECT_EQ(c.status, r.exit_code()) << r.out << r.err;
    std::vector<std::string> logged;
    for (const std::string& e : log.entries()) logged.push_back(log_text(e));
    EXPECT_EQ(c.logged, logged);
  }
  // No system log: the same run, the same lines, nothing about the log.
  run_command({"rm", "-rf", "--", pkg, dir_.at("state")});
  make_signed(PATCH_TEST_SIGN_KEY, false);
  RunResult r = run_logged({"--apply", pkg}, false);
  EXPECT_EQ(0, r.exit_code()) << r.out << r.err;
  EXPECT_EQ(pkg + ": applied\n", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(std::vector<std::string>{}, log.entries());
}

// A state directory that folds case (vfat here, through fusefat; exfat
// and ext4 with casefold do the same): packages whose names differ only in
// case each have a version of their own. Where every name shared one file,
// case 1 was refused as not newer than Case's 5, and each run overwrote
// the version of the others.
TEST_F(Signed, NamesThatDifferOnlyInCaseKeepVersionsOfTheirOwnWhereTheDirectoryFoldsCase) {
  std::string why = why_no_private_mounts();
  if (why.empty() && run_command({"sh", "-c", "command -v fusefat && command -v mkfs.vfat"}).exit_code() != 0) {
    why = "needs fusefat and mkfs.vfat (Debian packages fusefat, dosfstools)";
  }
  if (!why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    const char* version;
    int status;
    std::string last;  // after "PKG: "
  } runs[] = {
      {"Case", "5", 0, "applied"},
      {"case", "1", 0, "applied"},
      {"CASE", "2", 0, "applied"},
      {"case", "1", 1, "not applied: version 1 of case is not newer than version 1, applied before"},
      {"Case", "4", 1, "not applied: version 4 of Case is not newer than version 5, applied before"},
      {"CASE", "3", 0, "applied"},
  };
  std::string pkgs;
  std::string expected;
  for (size_t i = 0; i < sizeof runs / sizeof runs[0]; ++i) {
    head_ = manifest_head(runs[i].name, runs[i].version);
    make_signed(PATCH_TEST_SIGN_KEY, false);
    const std::string pkg = dir_.at("pkg" + std::to_string(i));
    ASSERT_EQ(0, ::rename(dir_.at("pkg").c_str(), pkg.c_str()));
    pkgs += " " + pkg;
    expected += pkg + ": " + runs[i].last + "\nstatus " + std::to_string(runs[i].status) + "\n";
  }
  expected += "%c%a%s%e% 3\n%case% 5\ncase% 1\nCASE 3\nCase 5\ncase 1\n";
  ASSERT_EQ(0, run_command({"mkfs.vfat", "-C", dir_.at("vfat.img"), "8192"}).exit_code());
  dir_.mkdir("mnt", 0700);
  std::string runner;
  for (const std::string& w : target_command(PATCH_RUNNER_SIGNED_E2E_BINARY)) runner += w + " ";
  RunOptions opts;
  opts.env = {"WITNESS=" + dir_.at("witness"),
              "PATCH_TEST_STATE_DIR=" + dir_.at("mnt/state"),
              "M=" + dir_.at("mnt"),
              "IMG=" + dir_.at("vfat.img"),
              "RUNNER=" + runner,
              "PKGS=" + pkgs};
  RunResult r = run_command(
      private_mount_shell(
          "fusefat -o rw+ \"$IMG\" \"$M\" >/dev/null || exit 77\n"
          "touch \"$M/probe\" && [ -e \"$M/PROBE\" ] || { umount \"$M\"; exit 78; }\n"
          "for p in $PKGS; do\n"
          "  out=$($RUNNER --apply \"$p\"); s=$?; printf '%s\\n' \"$out\" | tail -n 1; echo \"status $s\"\n"
          "done\n"
          "cd \"$M/state\" && for f in *; do echo \"$f $(cat \"$f\")\"; done\n"
          "cd / && $RUNNER --status | tail -n +2\n"
          "cd / && umount \"$M\""),
      opts);
  if (r.exit_code() == 77) GTEST_SKIP() << "fusefat cannot mount here: " << r.err;
  if (r.exit_code() == 78) GTEST_SKIP() << "the vfat image does not fold case here";
  EXPECT_EQ(expected, r.out) << r.err;
}

// A full state file system (no free inode; on ext4 the reserved blocks
// keep only bytes for root) never switches the downgrade guard off: the
// version is made ready before anything is decrypted, and a package whose
// version cannot be is not applied. The state directory is a tmpfs of its
// own in a private mount namespace.
TEST_F(Signed, StateFileSystemWithoutAFreeInodeKeepsThePackageFromApplying) {
  const std::string why = why_no_private_mounts();
  if (!why.empty()) GTEST_SKIP() << why;
  head_ = manifest_head("fixture", "2.0");
  const std::string pkg = make_signed();
  const std::string script_cipher = read_file(dir_.at("keep_patch"));
  ::mkdir(dir_.at("state").c_str(), 0700);
  std::vector<std::string> cmd = private_mount_shell(
      "mount -t tmpfs -o nr_inodes=2,mode=0700 tmpfs \"$S\" && echo 1.0 > \"$S/fixture\" && "
      "\"$@\"; echo \"status $?\"; cat \"$S/fixture\"; ls -A \"$S\"");
  for (const std::string& w : target_command(PATCH_RUNNER_SIGNED_E2E_BINARY)) cmd.push_back(w);
  cmd.push_back("--apply");
  cmd.push_back(pkg);
  RunOptions opts;
  opts.env = {"WITNESS=" + dir_.at("witness"), "PATCH_TEST_STATE_DIR=" + dir_.at("state"), "S=" + dir_.at("state")};
  RunResult r = run_command(cmd, opts);
  EXPECT_EQ("Not applying " + pkg + ": version 2.0 of fixture cannot be recorded in " + dir_.at("state") +
                " (28:No space left on device)\n" + pkg +
                ": not applied: version 2.0 of fixture cannot be recorded in " + dir_.at("state") +
                " (28:No space left on device)\nstatus 1\n1.0\nfixture\n",
            r.out)
      << r.err;
  EXPECT_FALSE(script_ran());
  EXPECT_EQ(script_cipher, read_file(dir_.at("keep_patch"))) << "the script was decrypted";
  EXPECT_FALSE(exists(pkg));
  EXPECT_TRUE(exists(kMarker));
}

}  // namespace
