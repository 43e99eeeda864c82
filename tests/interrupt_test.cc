// Runs that stop part-way, as a device lives them: killed (a power cut or
// a watchdog, as far as the process can tell) at every write into the
// package in turn, stopped by a termination signal, or held by a file size
// limit; then the same package run again, as the device does after a
// reboot. A script may only ever run over exactly the package's plaintext.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "package_layout.h"
#include "resources.h"
#include "test_util.h"

namespace {

const std::string kMarker = PATCH_TEST_MARKER;

// Several files of several chunks each (the runner writes 256 KiB at a
// time), and files of one block.
std::map<std::string, std::string> plaintexts() {
  std::map<std::string, std::string> files;
  auto fill = [](size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 4099);
    return s;
  };
  files["a"] = fill(600 * 1024 + 3, 'a');
  files["b"] = fill(300 * 1024 + 16, 'b');
  files["sub/c"] = fill(1024 * 1024, 'c');
  files["sub/d"] = "small\n";
  return files;
}

// The script compares every file with its plaintext, kept outside the
// package, and says "ok" or "bad".
const char kCheckingScript[] =
    "#!/bin/sh\n"
    "d=$(dirname \"$0\")\n"
    "for f in a b sub/c sub/d; do\n"
    "  cmp -s \"$d/data/$f\" \"$EXPECT/$f\" || { echo bad >> \"$WITNESS\"; exit 1; }\n"
    "done\n"
    "echo ok >> \"$WITNESS\"\n";

class Interrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_marker(kMarker);
    for (const auto& f : plaintexts()) {
      dir_.write("expect/" + f.first, f.second);
      ciphers_[f.first] = openssl_encrypt(f.second);
    }
    script_cipher_ = openssl_encrypt(kCheckingScript);
  }
  void TearDown() override { reset_marker(kMarker); }

  // A fresh package; with `script_in_data` its patch is a link to a script
  // among the data files, so that it is decrypted at the other end of the
  // walk.
  std::string make_package(bool script_in_data) {
    run_command({"rm", "-rf", dir_.at("pkg")});
    for (const auto& f : ciphers_) dir_.write("pkg/patch_data/data/" + f.first, f.second);
    if (script_in_data) {
      dir_.write("pkg/patch_data/data/sub/zz-patch", script_cipher_, 0755);
      EXPECT_EQ(0, ::symlink("data/sub/zz-patch", dir_.at("pkg/patch_data/patch").c_str()));
    } else {
      dir_.write("pkg/patch_data/patch", script_cipher_, 0755);
    }
    return dir_.at("pkg");
  }

  RunResult run(const std::string& binary, const std::string& pkg, const std::vector<std::string>& env = {}) {
    RunOptions opts;
    opts.env = env;
    opts.env.push_back("WITNESS=" + dir_.at("witness"));
    opts.env.push_back("EXPECT=" + dir_.at("expect"));
    return run_target(binary, {pkg}, opts);
  }

  std::string witness() const { return read_file(dir_.at("witness")); }

  TempDir dir_;
  std::map<std::string, std::string> ciphers_;
  std::string script_cipher_;
};

// Stopped at every write in turn, then run again: either the first run got
// through and its script found exactly the plaintext, or the second one
// refused the package as interrupted, removed it and touched the marker.
// Never a script over a file that is part plaintext or decrypted twice.
TEST_F(Interrupt, RunStoppedAtAnyWriteIsRefusedByTheNextRun) {
  const struct {
    const char* name;
    const char* signal;
    int want_sig;
  } kinds[] = {{"killed", "KILL", SIGKILL}, {"terminated", "TERM", SIGTERM}, {"hung up", "HUP", SIGHUP}};
  for (const auto& kind : kinds) {
    for (bool script_in_data : {false, true}) {
      int refused = 0;
      int completed = 0;
      for (int n = 1; n < 64 && completed == 0; ++n) {
        SCOPED_TRACE(std::string(kind.name) + (script_in_data ? ", script among the data" : ", script first") +
                     ", stopped at write " + std::to_string(n));
        std::remove(dir_.at("witness").c_str());
        reset_marker(kMarker);
        std::string pkg = make_package(script_in_data);
        RunResult first = run(
            PATCH_RUNNER_STOP_E2E_BINARY, pkg,
            {"PATCH_TEST_STOP_AT_WRITE=" + std::to_string(n), std::string("PATCH_TEST_STOP_SIGNAL=") + kind.signal});
        if (WIFEXITED(first.status)) {
          // No write n: the run went through.
          EXPECT_EQ(0, first.exit_code()) << first.out << first.err;
          EXPECT_EQ("ok\n", witness());
          EXPECT_FALSE(exists(pkg + "/" + kRunRecordName));
          ++completed;
          continue;
        }
        ASSERT_TRUE(WIFSIGNALED(first.status)) << first.status;
        EXPECT_EQ(kind.want_sig, WTERMSIG(first.status));
        EXPECT_EQ("", witness());
        EXPECT_TRUE(exists(pkg + "/" + kRunRecordName));
        if (kind.want_sig != SIGKILL) {
          // The file being written when the signal came was finished: every
          // file is whole, ciphertext or plaintext (a hang-up, as when the
          // terminal that started the run goes away, is no different).
          for (const auto& f : plaintexts()) {
            std::string now = read_file(pkg + "/patch_data/data/" + f.first);
            EXPECT_TRUE(now == f.second || now == ciphers_[f.first]) << f.first << " is mixed";
          }
        }
        RunResult second = run(PATCH_RUNNER_E2E_BINARY, pkg);
        EXPECT_EQ(0, second.exit_code()) << second.err;
        EXPECT_EQ("Not applying " + pkg + ": an earlier run was interrupted\n", second.out);
        EXPECT_EQ("", witness());
        EXPECT_FALSE(exists(pkg));
        EXPECT_TRUE(exists(kMarker));
        ++refused;
      }
      std::printf("%s, script %s: %d runs stopped and refused next time, %d went through\n", kind.name,
                  script_in_data ? "among the data" : "first", refused, completed);
      EXPECT_EQ(1, completed);
      EXPECT_GT(refused, 4);
    }
  }
}

// A file large enough to be split across threads, with a termination
// signal raised at a write into it, whichever thread makes that write: the
// run ends by the signal only once every part is written, and the file is
// all plaintext.
TEST_F(Interrupt, TerminationDuringASplitFileWaitsForEveryPart) {
  std::string plain(4 << 20, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 31 + i / 4099);
  const std::string cipher = openssl_encrypt(plain);
  for (int n : {4, 9, 15}) {
    SCOPED_TRACE("stopped at write " + std::to_string(n));
    std::remove(dir_.at("witness").c_str());
    reset_marker(kMarker);
    run_command({"rm", "-rf", dir_.at("pkg")});
    const std::string big = dir_.write("pkg/patch_data/big", cipher, 0640);
    dir_.write("pkg/patch_data/patch", openssl_encrypt("#!/bin/sh\necho ran >> \"$WITNESS\"\n"), 0755);
    RunResult r = run(PATCH_RUNNER_STOP_E2E_BINARY, dir_.at("pkg"),
                      {"PATCH_TEST_STOP_AT_WRITE=" + std::to_string(n), "PATCH_TEST_STOP_SIGNAL=TERM"});
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.out << r.err;
    EXPECT_EQ(SIGTERM, WTERMSIG(r.status));
    EXPECT_EQ("", witness());
    // The script is one write at most: the signal came amid the large file.
    EXPECT_TRUE(plain == read_file(big)) << "the file was left part plaintext";
    EXPECT_EQ(0640u, file_mode(big));
  }
}

// Under a file size limit a write fails with EFBIG instead of ending the
// process half-way: the file gets its ciphertext back, and the run goes
// on. The limit is set on a process whose SIGXFSZ has its default action.
TEST_F(Interrupt, FileSizeLimitFailsTheWriteAndRestoresTheFile) {
  struct sigaction now {};
  ASSERT_EQ(0, ::sigaction(SIGXFSZ, nullptr, &now));
  ASSERT_NE(SIG_IGN, now.sa_handler) << "the test itself must not ignore SIGXFSZ";
  std::string pkg = make_package(false);
  dir_.write("pkg/patch_data/patch", openssl_encrypt("#!/bin/sh\necho ran >> \"$WITNESS\"\n"), 0755);
  std::vector<std::string> cmd = {"prlimit", "--fsize=262144:262144"};
  for (const std::string& w : target_command(PATCH_RUNNER_E2E_BINARY)) cmd.push_back(w);
  cmd.push_back(pkg);
  RunOptions opts;
  opts.env.push_back("WITNESS=" + dir_.at("witness"));
  RunResult r = run_command(cmd, opts);
  ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status);
  EXPECT_EQ(0, r.exit_code()) << r.err;
  // Files above the limit keep their ciphertext; the rest is decrypted.
  EXPECT_NE(std::string::npos, r.out.find("fwrite fail (27:File too large)\n")) << r.out;
  for (const auto& f : plaintexts()) {
    std::string want = ciphers_[f.first].size() > 262144 ? ciphers_[f.first] : f.second;
    EXPECT_TRUE(want == read_file(pkg + "/patch_data/data/" + f.first)) << f.first;
  }
  EXPECT_EQ("ran\n", witness());
}

// Where the outcome counts (--apply), a package that is not whole never
// has its script run: a file whose write failed, held back by a file size
// limit or by a full copy-on-write file system that could not even take
// its ciphertext back, ends the run as after a failed script, with a line
// that names what was not decrypted. The plain form runs the script all
// the same, as it always did.
TEST_F(Interrupt, ApplyRunsNoScriptOverAPackageThatIsNotWhole) {
  const std::string pkg = dir_.at("pkg");
  const struct {
    const char* name;
    std::vector<std::string> prefix;
    std::string binary;
    std::string line;  // the first file's failure, as printed
    int more;          // files not decrypted beside the first
  } cases[] = {
      {"a file size limit",
       {"prlimit", "--fsize=262144:262144"},
       PATCH_RUNNER_E2E_BINARY,
       "fwrite fail (27:File too large)\n",
       2},
      {"a full copy-on-write file system",
       {},
       PATCH_RUNNER_FULL_E2E_BINARY,
       ": restore fail (28:No space left on device)\n",
       1},
  };
  for (const auto& c : cases) {
    for (bool apply : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (apply ? ", --apply" : ", plain"));
      std::remove(dir_.at("witness").c_str());
      reset_marker(kMarker);
      make_package(false);
      dir_.write("pkg/patch_data/patch", openssl_encrypt("#!/bin/sh\necho ran >> \"$WITNESS\"\n"), 0755);
      std::vector<std::string> cmd = c.prefix;
      for (const std::string& w : target_command(c.binary)) cmd.push_back(w);
      if (apply) cmd.push_back("--apply");
      cmd.push_back(pkg);
      RunOptions opts;
      opts.env.push_back("WITNESS=" + dir_.at("witness"));
      RunResult r = run_command(cmd, opts);
      ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status);
      EXPECT_NE(std::string::npos, r.out.find(c.line)) << r.out;
      if (!apply) {
        EXPECT_EQ(0, r.exit_code()) << r.err;
        EXPECT_EQ("ran\n", witness());
        continue;
      }
      EXPECT_EQ(1, r.exit_code()) << r.out << r.err;
      const std::string head = "Not running " + pkg + "/patch_data/patch: " + pkg + "/patch_data/data/";
      const size_t at = r.out.find(head);
      ASSERT_NE(std::string::npos, at) << r.out;
      // The last line gives the same words as the reason.
      const std::string said = r.out.substr(at + 12, r.out.find('\n', at) + 1 - (at + 12));
      const std::string tail = " and " + std::to_string(c.more) + " more were not decrypted\n" + pkg +
                               ": not applied: " + said;
      EXPECT_EQ(tail, r.out.substr(r.out.size() - std::min(r.out.size(), tail.size()))) << r.out;
      EXPECT_EQ("", witness());
      EXPECT_FALSE(exists(pkg));
      EXPECT_TRUE(exists(kMarker));
    }
  }
}

// A script keeps its package for as long as it runs. Killed while its
// script runs (a watchdog, the memory killer), the runner leaves the
// script going; a run started meanwhile finds the package in use and
// leaves it alone, and only once the script has ended does the next run
// refuse the package as interrupted.
TEST_F(Interrupt, RunKilledDuringItsScriptLeavesThePackageToTheScript) {
  script_cipher_ = openssl_encrypt("#!/bin/sh\n" + signal_runner_lines("KILL") +
                                   "i=0\n"
                                   "while [ ! -e \"$GO\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                                   "echo ran >> \"$WITNESS\"\n");
  const std::string pkg = make_package(false);
  const std::vector<std::string> env = {"GO=" + dir_.at("go")};
  RunResult first = run(PATCH_RUNNER_E2E_BINARY, pkg, env);
  ASSERT_TRUE(WIFSIGNALED(first.status) && WTERMSIG(first.status) == SIGKILL) << first.out << first.err;
  RunResult second = run(PATCH_RUNNER_E2E_BINARY, pkg, env);
  RunResult check = run_target(PATCH_RUNNER_E2E_BINARY, {"--check", pkg});
  dir_.write("go", "");
  EXPECT_EQ(255, second.exit_code()) << second.out;
  EXPECT_EQ("", second.out);
  EXPECT_EQ("Package " + pkg + " is in use by another run\n", second.err);
  EXPECT_EQ("Package " + pkg + " is in use by another run\n", check.err);
  EXPECT_TRUE(exists(pkg + "/patch_data/patch"));
  EXPECT_FALSE(exists(kMarker));

  // The script's end lets the lock go.
  Fd lock(::open((pkg + "/" + kRunLockName).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(lock.get(), 0);
  int tries = 0;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && ++tries < 600) ::usleep(100 * 1000);
  lock.reset();
  EXPECT_EQ("ran\n", witness());
  RunResult third = run(PATCH_RUNNER_E2E_BINARY, pkg, env);
  EXPECT_EQ(0, third.exit_code()) << third.err;
  EXPECT_EQ("Not applying " + pkg + ": an earlier run was interrupted\n", third.out);
  EXPECT_FALSE(exists(pkg));
  EXPECT_TRUE(exists(kMarker));
}

// A runner that is not killed lets its lock go at its end, even when its
// script left a process running that holds it: the next run finds the
// package applied, not in use.
TEST_F(Interrupt, RunEndingNormallyLetsTheLockGoWhateverItsScriptLeftRunning) {
  script_cipher_ = openssl_encrypt(
      "#!/bin/sh\n"
      "sleep 60 &\n"
      "echo $! > \"$SLEEPER\"\n"
      "echo ran >> \"$WITNESS\"\n");
  const std::string pkg = make_package(false);
  RunResult first = run(PATCH_RUNNER_E2E_BINARY, pkg, {"SLEEPER=" + dir_.at("sleeper")});
  RunResult second = run(PATCH_RUNNER_E2E_BINARY, pkg);
  const std::string sleeper = read_file(dir_.at("sleeper"));
  if (!sleeper.empty()) ::kill(std::stoi(sleeper), SIGKILL);
  EXPECT_EQ(0, first.exit_code()) << first.out << first.err;
  EXPECT_EQ("ran\n", witness());
  EXPECT_EQ(0, second.exit_code()) << second.err;
  EXPECT_EQ("Not applying " + pkg + ": it is applied already\n", second.out);
  EXPECT_EQ("", second.err);
  EXPECT_FALSE(exists(pkg + "/" + kRunLockName));
}

}  // namespace
