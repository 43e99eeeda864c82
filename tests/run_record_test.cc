// What a package says about the runs on it: the record of a run under way
// is an empty file (so a full file system still takes it), it becomes the
// applied mark once the script exited 0, and a package with that mark is
// never decrypted again, whoever runs it how often. A file system where not
// even an empty file can be made (read-only, no free inodes) is said so in
// one line, and the package is left as it is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "package_layout.h"
#include "test_util.h"

namespace {

const std::string kMarker = PATCH_TEST_MARKER;

class RunRecord : public ::testing::Test {
 public:
  void SetUp() override { reset_marker(kMarker); }
  void TearDown() override { reset_marker(kMarker); }

  // A package whose script notes that it ran and whether the record of its
  // run lies beside patch_data, empty.
  std::string make_package(const std::string& rel) {
    const std::string script =
        "#!/bin/sh\n"
        "r=\"$(dirname \"$0\")/../.patch-run-in-progress\"\n"
        "if test -f \"$r\" && test ! -s \"$r\"; then echo 'ran, recorded' >> \"$WITNESS\"; fi\n";
    dir_.write(rel + "/patch_data/patch", openssl_encrypt(script), 0755);
    dir_.write(rel + "/patch_data/etc/config", openssl_encrypt("setting=1\n"), 0640);
    return dir_.at(rel);
  }

  RunResult run(const std::vector<std::string>& args) {
    RunOptions opts;
    opts.env.push_back("WITNESS=" + witness());
    return run_target(PATCH_RUNNER_E2E_BINARY, args, opts);
  }

  std::string witness() const { return dir_.at("witness"); }

  TempDir dir_;
};

// A retry by the device's update logic, an operator's second run: an
// applied package is plaintext, and decrypting it again would garble about
// one file in 256 and start the script over its own garbage.
TEST_F(RunRecord, AppliedPackageIsNeverDecryptedAgain) {
  std::string pkg = make_package("pkg");
  RunResult first = run({pkg});
  EXPECT_EQ(0, first.exit_code()) << first.err;
  EXPECT_EQ("", first.out);
  EXPECT_EQ("ran, recorded\n", read_file(witness()));
  EXPECT_EQ((std::vector<std::string>{kAppliedName, "patch_data"}), list_dir(pkg));
  EXPECT_EQ("", read_file(pkg + "/" + kAppliedName));

  const std::string before = describe_tree(dir_.path(), kTreeContents | kTreeTimes);
  const std::string line = "Not applying " + pkg + ": it is applied already\n";
  for (int retry = 0; retry < 2; ++retry) {
    RunResult again = run({pkg});
    EXPECT_EQ(0, again.exit_code()) << again.err;
    EXPECT_EQ(line, again.out);
    EXPECT_EQ("", again.err);
  }
  RunResult check = run({"--check", pkg});
  EXPECT_EQ(1, check.exit_code()) << check.err;
  EXPECT_EQ(line + pkg + ": would not apply (1 problem)\n", check.out);
  EXPECT_EQ(before, describe_tree(dir_.path(), kTreeContents | kTreeTimes));
  EXPECT_FALSE(exists(kMarker));
  EXPECT_EQ("setting=1\n", read_file(pkg + "/patch_data/etc/config"));

#ifdef PATCH_PACK_BINARY
  RunResult verify =
      run_target(PATCH_PACK_BINARY, {"--key-file", write_key_file(dir_, "pack.key", build_key()), "--verify", pkg});
  EXPECT_NE(0, verify.exit_code());
  EXPECT_NE(std::string::npos,
            (verify.out + verify.err)
                .find(pkg + "/" + kAppliedName + ": the device tool applied this package: its files are plaintext"))
      << verify.out << verify.err;
#endif
}

// patch-runner --apply tells its caller what came of the run, in its last
// line and its exit status; without it the statuses stay as they were.
TEST_F(RunRecord, ApplyFormSaysWhatCameOfTheRun) {
  const struct {
    const char* name;
    std::function<std::string(RunRecord*)> make;  // the package, ready
    int status;                                   // with --apply
    std::string outcome;
    int plain_status;  // without
  } cases[] = {
      {"applied", [](RunRecord* t) { return t->make_package("pkg"); }, 0, "applied", 0},
      {"script failed",
       [](RunRecord* t) {
         std::string pkg = t->make_package("pkg");
         t->dir_.write("pkg/patch_data/patch", openssl_encrypt("#!/bin/sh\nexit 3\n"), 0755);
         return pkg;
       },
       1, "not applied", 0},
      {"script failed, the record's names inside patch_data",
       [](RunRecord* t) {
         // Only the package directory's own entries of these names are
         // kept for last: anywhere else they are package files.
         std::string pkg = t->make_package("pkg");
         t->dir_.write("pkg/patch_data/patch", openssl_encrypt("#!/bin/sh\nexit 3\n"), 0755);
         for (const char* name : {kRunRecordName, kRunLockName}) {
           t->dir_.write(std::string("pkg/patch_data/") + name, "", 0600);
           t->dir_.write(std::string("pkg/patch_data/etc/") + name, "", 0600);
         }
         return pkg;
       },
       1, "not applied", 0},
      {"script never ran",
       [](RunRecord* t) {
         std::string pkg = t->make_package("pkg");
         t->dir_.write("pkg/patch_data/patch", "#!/bin/sh\nexit 0\n", 0755);
         return pkg;
       },
       1, "not applied", 0},
      {"refused",
       [](RunRecord* t) {
         std::string pkg = t->make_package("pkg");
         ::chmod(pkg.c_str(), 0777);
         return pkg;
       },
       3, "refused", 255},
      {"applied already",
       [](RunRecord* t) {
         std::string pkg = t->make_package("pkg");
         t->dir_.write(std::string("pkg/") + kAppliedName, "", 0600);
         return pkg;
       },
       4, "applied already", 0},
  };
  for (bool with_apply : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_apply ? " --apply" : ""));
      std::string pkg = c.make(this);
      RunResult r = with_apply ? run({"--apply", pkg}) : run({pkg});
      const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
      if (with_apply) {
        EXPECT_EQ(c.status, r.exit_code()) << r.out << r.err;
        // What a run that did not apply says after the outcome, its reason,
        // is Runner.ApplyLastLineSaysWhyThePackageWasNotApplied's to check.
        const std::string said = r.out.size() < 2 ? r.out : last;
        const std::string head = pkg + ": " + c.outcome;
        EXPECT_TRUE(said == head + "\n" ||
                    (c.status != 0 && c.status != 4 && said.compare(0, head.size() + 2, head + ": ") == 0))
            << said;
      } else {
        EXPECT_EQ(c.plain_status, r.exit_code()) << r.out << r.err;
        EXPECT_EQ(std::string::npos, r.out.find(pkg + ": " + c.outcome + "\n")) << r.out;
      }
      EXPECT_EQ(c.outcome == "not applied", !exists(pkg));
      run_command({"rm", "-rf", pkg, witness()});
      reset_marker(kMarker);
    }
  }
  RunResult usage = run({"--apply"});
  EXPECT_EQ(2, usage.exit_code());
  EXPECT_EQ("patch-runner: --apply needs a PACKAGE_DIR\n", usage.err.substr(0, usage.err.find('\n') + 1));
}

// The package lies on a file system of its own (a tmpfs in a private mount
// namespace), in one of the states a device's storage may be in; the
// result is copied out for the checks below.
TEST_F(RunRecord, FullFileSystemStillTakesTheRecord) {
  const std::string why = why_no_private_mounts();
  if (!why.empty()) GTEST_SKIP() << why;

  const std::string fill_blocks = "{ cat /dev/zero > \"$M/fill\"; true; } 2>/dev/null";
  const std::string fill_inodes = "i=0; while touch \"$M/f$i\" 2>/dev/null; do i=$((i+1)); done";
  // A lock file that a run stopped by a power cut left behind is taken
  // again as it is: then the lock needs no new inode, but the record does.
  const std::string lock_left = "(umask 077 && : > \"$M/pkg/.patch-run-lock\") && ";
  enum Result { kApplies, kNoLock, kNoRecord };
  const struct {
    const char* name;
    std::string mount;  // mounts the file system at $M, with the package at $M/pkg
    Result result;
    std::string errno_text;
  } states[] = {
      {"no free block", "mount -t tmpfs -o size=1m tmpfs \"$M\" && cp -a \"$SRC\" \"$M/pkg\" && " + fill_blocks,
       kApplies, ""},
      {"no free inode", "mount -t tmpfs -o nr_inodes=64 tmpfs \"$M\" && cp -a \"$SRC\" \"$M/pkg\" && " + fill_inodes,
       kNoLock, "28:No space left on device"},
      {"no free inode, a lock file left behind",
       "mount -t tmpfs -o nr_inodes=64 tmpfs \"$M\" && cp -a \"$SRC\" \"$M/pkg\" && " + lock_left + fill_inodes,
       kNoRecord, "28:No space left on device"},
      {"read-only", "mount -t tmpfs tmpfs \"$M\" && cp -a \"$SRC\" \"$M/pkg\" && mount -o remount,ro \"$M\"", kNoLock,
       "30:Read-only file system"},
  };
  for (const auto& state : states) {
    SCOPED_TRACE(state.name);
    TempDir d;
    make_package("src");
    const std::string cipher = read_file(dir_.at("src/patch_data/etc/config"));
    d.mkdir("mnt");
    std::vector<std::string> cmd =
        private_mount_shell(state.mount + " && \"$@\" \"$M/pkg\"; echo \"status $?\"; cp -a \"$M/pkg\" \"$OUT\"");
    for (const std::string& w : target_command(PATCH_RUNNER_E2E_BINARY)) cmd.push_back(w);
    RunOptions opts;
    opts.env = {"WITNESS=" + witness(), "SRC=" + dir_.at("src"), "M=" + d.at("mnt"), "OUT=" + d.at("out")};
    RunResult r = run_command(cmd, opts);
    const std::string shown = d.at("mnt/pkg");
    if (state.result == kApplies) {
      EXPECT_EQ("status 0\n", r.out) << r.err;
      EXPECT_EQ("ran, recorded\n", read_file(witness()));
      EXPECT_EQ("setting=1\n", read_file(d.at("out/patch_data/etc/config")));
      EXPECT_TRUE(exists(d.at(std::string("out/") + kAppliedName)));
      EXPECT_FALSE(exists(kMarker));
    } else if (state.result == kNoRecord) {
      // No run may write a byte without its record: the package is not
      // applied, nothing in it decrypted.
      EXPECT_EQ("Not applying " + shown + ": the run cannot be recorded (" + state.errno_text + ")\nstatus 0\n",
                r.out)
          << r.err;
      EXPECT_EQ("", read_file(witness()));
      EXPECT_FALSE(exists(d.at("out")));
      EXPECT_TRUE(exists(kMarker));
    } else {
      // Without even its lock, the run cannot know that no other run works
      // on the package: it is left as it is, and the marker tells.
      EXPECT_EQ("Not applying " + shown + ": the run cannot be recorded (" + state.errno_text + ")\n" +
                    "Not removing " + shown + ": it cannot be locked (" + state.errno_text + ")\nstatus 0\n",
                r.out)
          << r.err;
      EXPECT_EQ("", read_file(witness()));
      EXPECT_EQ(cipher, read_file(d.at("out/patch_data/etc/config")));
      EXPECT_EQ(std::vector<std::string>{"patch_data"}, list_dir(d.at("out")));
      EXPECT_TRUE(exists(kMarker));
    }
    std::remove(witness().c_str());
    reset_marker(kMarker);
    run_command({"rm", "-rf", dir_.at("src")});
  }
}

// A power cut may come between any two calls. Before the first byte of
// the package is written, the record and the directory that names it are
// on disk, or the next run would take half-decrypted files for ciphertext;
// before the record becomes the mark, every decrypted byte is on disk, or
// the next run would find a mark over ciphertext; the mark itself is made
// durable by a sync of the directory.
TEST_F(RunRecord, RecordAndMarkReachTheDiskInOrder) {
  std::string pkg = make_package("pkg");
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(pkg.c_str(), nullptr), &std::free);
  ASSERT_TRUE(real);
  const std::string dir = real.get();
  const std::string log = dir_.at("sync.log");
  RunOptions opts;
  opts.env = {"WITNESS=" + witness(), "PATCH_TEST_SYNC_LOG=" + log};
  RunResult r = run_target(PATCH_RUNNER_SYNC_E2E_BINARY, {pkg}, opts);
  ASSERT_EQ(0, r.exit_code()) << r.out << r.err;
  ASSERT_EQ("ran, recorded\n", read_file(witness()));

  std::vector<std::string> calls;
  std::string text = read_file(log);
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    calls.push_back(text.substr(at, end - at));
  }
  auto first = [&](const std::string& line) { return std::find(calls.begin(), calls.end(), line) - calls.begin(); };
  const long n = static_cast<long>(calls.size());
  long first_write = n;
  long last_write = -1;
  for (long i = 0; i < n; ++i) {
    if (calls[i].compare(0, 7 + dir.size() + 12, "pwrite " + dir + "/patch_data/") == 0) {
      first_write = std::min(first_write, i);
      last_write = i;
    }
  }
  const std::string all = "calls:\n" + text;
  ASSERT_LT(first_write, n) << all;
  EXPECT_LT(first("fsync " + dir + "/" + kRunRecordName), first_write) << all;
  EXPECT_LT(first("fsync " + dir), first_write) << all;

  const long mark = first(std::string("renameat ") + kRunRecordName + " " + kAppliedName);
  ASSERT_LT(mark, n) << all;
  long synced = -1;
  for (long i = last_write + 1; i < mark; ++i) {
    if (calls[i] == "syncfs " + dir) synced = i;
  }
  EXPECT_NE(-1, synced) << "no syncfs of the package between its last write and the mark\n" << all;
  EXPECT_NE(calls.end(), std::find(calls.begin() + mark, calls.end(), "fsync " + dir)) << all;
}

}  // namespace
