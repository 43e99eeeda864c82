// The Mender update module (integrations/mender/patch-package) and the
// script that makes its artifacts: each state of the module called directly,
// under dash and under busybox ash, and whole deployments through the real
// mender client in standalone mode, inside a private mount namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

const std::string kModule = PATCH_TEST_SOURCE_DIR "/integrations/mender/patch-package";
const std::string kArtifactScript = PATCH_TEST_SOURCE_DIR "/integrations/mender/patch-package-artifact";
const std::string kInstall = PATCH_TEST_SOURCE_DIR "/src/install/patch-install";
const std::string kMarker = PATCH_TEST_MARKER;

// Devices run the module under busybox ash; Debian's /bin/sh is dash.
struct Shell {
  const char* name;
  std::vector<std::string> argv;
};
const Shell kShells[] = {{"dash", {"dash"}}, {"busybox ash", {"busybox", "ash"}}};

// The environment the module runs with: patch-install, the runner, the
// stage directory, the witness the patch script writes. Under busybox ash
// the module meets only busybox's applets on its PATH.
std::vector<std::string> module_env(const Shell& shell, const std::string& stage, const std::string& witness,
                                    const std::string& runner = PATCH_RUNNER_E2E_BINARY) {
  std::vector<std::string> env = {"PATCH_INSTALL=" + kInstall, "PATCH_RUNNER=" + runner, "PATCH_STAGE_DIR=" + stage,
                                  "WITNESS=" + witness};
  if (shell.argv[0] == "busybox") env.push_back("PATH=" + busybox_applets());
  return env;
}

// Why the module cannot be run here, or "".
std::string cannot_run_module() {
  // The module starts patch-runner itself, without the emulator a cross
  // build's tools need.
  if (!emulator_prefix().empty()) return "patch-runner is built for another architecture here";
  for (const Shell& s : kShells) {
    if (find_program(s.argv[0]).empty()) return std::string(s.argv[0]) + " is not installed";
  }
  return "";
}

// A package directory and the payload the module gets: its patch_data
// packed the way patch-package-artifact does.
class ModuleFixture {
 public:
  ModuleFixture() { reset_marker(kMarker); }
  ~ModuleFixture() { reset_marker(kMarker); }

  // A package at `rel` whose script notes its run in the witness file and
  // ends with `script_tail`, with a data file beside it.
  std::string make_package(const std::string& rel, const std::string& script_tail) const {
    std::string script = "#!/bin/sh\necho ran >> \"$WITNESS\"\n" + script_tail + "\n";
    dir_.write(rel + "/patch_data/patch", openssl_encrypt(script), 0755);
    dir_.write(rel + "/patch_data/etc/config", openssl_encrypt("setting=1\n"), 0640);
    return dir_.at(rel);
  }

  // FILES_DIR as the client lays it out for ArtifactInstall: the payload
  // under files/, and an empty tmp/. `owner` is the uid the archive names.
  void make_files_dir(const std::string& pkg, int owner = 0) const {
    dir_.mkdir("files_dir/files");
    dir_.mkdir("files_dir/tmp");
    std::string id = std::to_string(owner);
    RunResult r = run_command({"tar", "--owner=" + id, "--group=" + id, "--numeric-owner", "-C", pkg, "-cf",
                               files_dir() + "/files/package.tar", "patch_data"});
    ASSERT_EQ(0, r.exit_code()) << r.err;
  }

  // The module in state `name`; `runner` is the runner it is given.
  RunResult state(const Shell& shell, const std::string& name,
                  const std::string& runner = PATCH_RUNNER_E2E_BINARY) const {
    std::vector<std::string> cmd = shell.argv;
    cmd.insert(cmd.end(), {kModule, name, files_dir()});
    RunOptions opts;
    opts.env = module_env(shell, stage(), witness(), runner);
    return run_command(cmd, opts);
  }

  // A stand-in for patch-runner that notes each command line it gets, one a
  // line, in stub_calls(), answers `--apply --check` with the usage status
  // and passes `--check`, as the real one does; on `--apply PKG` it ends
  // with `apply_tail` (a line and a status, or a signal). Returns its path.
  std::string make_stub_runner(const std::string& apply_tail) const {
    return dir_.write("stub-runner",
                      "#!/bin/sh\n"
                      "printf '%s\\n' \"$*\" >>'" +
                          stub_calls() +
                          "'\n"
                          "case $* in\n"
                          "  '--apply --check') exit 2 ;;\n"
                          "  --check\\ *) exit 0 ;;\n"
                          "esac\n" +
                          apply_tail + "\n",
                      0755);
  }
  std::string stub_calls() const { return dir_.at("stub-calls"); }

  std::string files_dir() const { return dir_.at("files_dir"); }
  std::string stage() const { return dir_.at("stage"); }
  std::string staged() const { return dir_.at("stage/package"); }
  std::string witness() const { return dir_.at("witness"); }
  int script_runs() const {
    std::string w = read_file(witness());
    return static_cast<int>(std::count(w.begin(), w.end(), '\n'));
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

TEST(MenderModule, AnswersNoToRollbackAndRebootAndLeavesOtherStatesAlone) {
  std::string why = cannot_run_module();
  if (!why.empty()) GTEST_SKIP() << why;
  for (const Shell& shell : kShells) {
    SCOPED_TRACE(shell.name);
    ModuleFixture f;
    f.make_files_dir(f.make_package("src", "exit 0"));
    for (const char* query : {"SupportsRollback", "NeedsArtifactReboot"}) {
      RunResult r = f.state(shell, query);
      EXPECT_EQ(0, r.exit_code()) << query << r.err;
      EXPECT_EQ("No\n", r.out) << query;
    }
    // Download must not read stream-next: the client then stores the
    // payload under files/ itself. None of these may start the runner.
    for (const char* other : {"Download", "ArtifactCommit", "ArtifactRollback", "ArtifactFailure",
                              "ArtifactVerifyReboot", "ArtifactReboot", "Cleanup", "AStateOfALaterClient"}) {
      RunResult r = f.state(shell, other);
      EXPECT_EQ(0, r.exit_code()) << other << r.err;
      EXPECT_EQ("", r.out) << other;
      EXPECT_EQ("", r.err) << other;
    }
    EXPECT_FALSE(exists(f.stage()));
    EXPECT_EQ(0, f.script_runs());
  }
}

// ArtifactInstall exits 0 only when the package was applied, as the status
// of patch-runner --apply says; Cleanup then removes a package that was
// staged but not applied, and keeps an applied one. These run the real
// runner; the outcomes it gives only in rare cases are below, on a stub.
TEST(MenderModule, InstallFailsUnlessThePackageApplies) {
  std::string why = cannot_run_module();
  if (!why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    const char* tail;
    bool undecryptable;  // a file --check refuses
    bool applied;
    bool kept_by_install;
    bool marker;
    int runs;
    bool record;       // the run's record is left beside patch_data
    std::string line;  // the module's last line, after the package path
  } cases[] = {
      {"script succeeds", "exit 0", false, true, true, false, 1, false, " applied\n"},
      {"script fails", "exit 3", false, false, false, true, 1, false,
       " not applied: the patch script exited with status 3; patch-runner removed the package where it could\n"},
      {"check refuses", "exit 0", true, false, true, false, 0, false,
       " not applied: patch-runner --check refused it (status 1)\n"},
      // Killed mid-run, the runner leaves its run record and a package that
      // looks whole, decrypted and unmarked. The script climbs to it past
      // the shells between (shell builtins only: busybox's PATH here has
      // no cat or ps).
      {"runner killed during the script",
       "p=$PPID\n"
       "while [ \"$p\" -gt 1 ] && read -r comm </proc/$p/comm; do\n"
       "  case $comm in patch-runner*) kill -s KILL \"$p\"; exit 0 ;; esac\n"
       "  while read -r key value; do [ \"$key\" = PPid: ] && break; done </proc/$p/status\n"
       "  p=$value\n"
       "done",
       false, false, true, false, 1, true, " counted as failed: patch-runner was stopped by signal 9\n"},
  };
  for (const Shell& shell : kShells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell.name) + ": " + c.name);
      ModuleFixture f;
      std::string src = f.make_package("src", c.tail);
      if (c.undecryptable) f.dir().write("src/patch_data/truncated", "not a whole block", 0644);
      f.make_files_dir(src);

      RunResult r = f.state(shell, "ArtifactInstall");
      EXPECT_EQ(c.applied ? 0 : 1, r.exit_code()) << r.err;
      // Standard output belongs to the client's queries; all lines go to
      // standard error, where the client logs them.
      EXPECT_EQ("", r.out);
      std::string last = "patch-package: " + f.staged() + c.line;
      EXPECT_EQ(last, r.err.substr(r.err.size() - std::min(r.err.size(), last.size()))) << r.err;
      EXPECT_EQ(c.runs, f.script_runs());
      EXPECT_EQ(c.marker, exists(kMarker));
      ASSERT_EQ(c.kept_by_install, exists(f.staged()));
      EXPECT_EQ(c.record, exists(f.staged() + "/.patch-run-in-progress"));
      if (c.applied) {
        EXPECT_EQ("setting=1\n", read_file(f.staged() + "/patch_data/etc/config"));
        EXPECT_EQ(0640u, file_mode(f.staged() + "/patch_data/etc/config"));
      } else if (c.kept_by_install && c.runs == 0) {
        // Refused by the check: not one byte decrypted.
        EXPECT_EQ(describe_tree(src + "/patch_data", kTreeContents),
                  describe_tree(f.staged() + "/patch_data", kTreeContents));
      }

      RunResult cleanup = f.state(shell, "Cleanup");
      EXPECT_EQ(0, cleanup.exit_code()) << cleanup.err;
      EXPECT_EQ(c.applied, exists(f.staged()));
      EXPECT_EQ(
          c.kept_by_install && !c.applied ? "patch-package: removed " + f.staged() + ", which was not applied\n" : "",
          cleanup.err);
      if (c.applied) {
        EXPECT_EQ("setting=1\n", read_file(f.staged() + "/patch_data/etc/config"));
      }
      EXPECT_EQ(c.runs, f.script_runs());
    }
  }
}

// Each status of patch-runner --apply, and a runner stopped by a signal,
// decides the deployment by itself, whatever is on disk: a stub runner
// gives them, touching nothing, and the package it leaves staged is kept
// or removed by Cleanup as the status says.
TEST(MenderModule, TakesTheOutcomeFromTheStatusOfApply) {
  std::string why = cannot_run_module();
  if (!why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    std::string said;  // the stub's last line on standard output, after "PKG: "; "" for none
    std::string end;   // how the stub ends
    bool applied;
    std::string line;  // the module's last line, after the package path
  } cases[] = {
      {"applied", "applied", "exit 0", true, " applied\n"},
      {"not applied, the package left in place", "not applied: the patch script was killed by signal 9", "exit 1",
       false,
       " not applied: the patch script was killed by signal 9; patch-runner removed the package where it could\n"},
      // A runner whose last line gives no reason.
      {"not applied, no reason given", "not applied", "exit 1", false,
       " not applied: its patch script failed or never ran, patch-runner removed the package where it could\n"},
      {"usage", "", "echo 'usage: patch-runner --check|--apply PACKAGE_DIR' >&2; exit 2", false,
       " not applied: patch-runner did not take its command line (status 2)\n"},
      {"refused", "refused: another run holds it", "exit 3", false,
       " not applied: patch-runner refused it (status 3): another run holds it\n"},
      {"refused, no reason given", "refused", "exit 3", false, " not applied: patch-runner refused it (status 3)\n"},
      {"applied already", "applied already", "exit 4", true,
       " applied already: an earlier run applied it, nothing was done\n"},
      {"stopped by SIGTERM", "", "kill -s TERM $$", false,
       " counted as failed: patch-runner was stopped by signal 15\n"},
      {"killed by SIGKILL", "", "kill -s KILL $$", false,
       " counted as failed: patch-runner was stopped by signal 9\n"},
      {"a status --apply does not give", "", "exit 5", false,
       " counted as failed: patch-runner exited with status 5, which --apply does not give\n"},
      // What the runner gives without --apply when it refuses a run.
      {"the refusal of a run without --apply", "", "exit 255", false,
       " counted as failed: patch-runner exited with status 255, which --apply does not give\n"},
  };
  for (const Shell& shell : kShells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell.name) + ": " + c.name);
      ModuleFixture f;
      f.make_files_dir(f.make_package("src", "exit 0"));
      std::string stub = f.make_stub_runner((c.said.empty() ? "" : "echo \"$2: " + c.said + "\"; ") + c.end);

      RunResult r = f.state(shell, "ArtifactInstall", stub);
      EXPECT_EQ(c.applied ? 0 : 1, r.exit_code()) << r.err;
      EXPECT_EQ("", r.out);
      // The runner's last line reaches the log, just before the module's.
      std::string last = (c.said.empty() ? "" : f.staged() + ": " + c.said + "\n") + "patch-package: " + f.staged() +
                         c.line;
      EXPECT_EQ(last, r.err.substr(r.err.size() - std::min(r.err.size(), last.size()))) << r.err;
      EXPECT_EQ("--apply --check\n--check " + f.staged() + "\n--apply " + f.staged() + "\n",
                read_file(f.stub_calls()));
      EXPECT_TRUE(exists(f.staged() + "/patch_data/patch"));
      EXPECT_EQ(0, f.script_runs());

      RunResult cleanup = f.state(shell, "Cleanup", stub);
      EXPECT_EQ(0, cleanup.exit_code()) << cleanup.err;
      EXPECT_EQ(c.applied ? "" : "patch-package: removed " + f.staged() + ", which was not applied\n", cleanup.err);
      EXPECT_EQ(c.applied, exists(f.staged()));
    }
  }
}

// The runner's lines on both streams reach the log in the order written,
// and its reason, from its last line, ends the module's own line, also
// when that last line lacks its line break.
TEST(MenderModule, RepeatsTheRunnersReasonAfterItsLinesInOrder) {
  std::string why = cannot_run_module();
  if (!why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    std::string last;  // how the stub prints its last line
    std::string end;
    std::string line;  // the module's line, after the package path
  } cases[] = {
      {"not applied", "echo \"$2: not applied: the patch script exited with status 2\"", "exit 1",
       " not applied: the patch script exited with status 2; patch-runner removed the package where it could\n"},
      {"refused, no line break", "printf '%s' \"$2: refused: another run holds it\"", "exit 3",
       " not applied: patch-runner refused it (status 3): another run holds it\n"},
  };
  for (const Shell& shell : kShells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell.name) + ": " + c.name);
      ModuleFixture f;
      f.make_files_dir(f.make_package("src", "exit 0"));
      std::string stub = f.make_stub_runner("echo one; echo two >&2; echo three; " + c.last + "; " + c.end);
      RunResult r = f.state(shell, "ArtifactInstall", stub);
      EXPECT_EQ(1, r.exit_code()) << r.err;
      const std::string said = c.line.find("refused") != std::string::npos ? "refused: another run holds it"
                                                                           : "not applied: the patch script exited "
                                                                             "with status 2";
      const std::string tail = "one\ntwo\nthree\n" + f.staged() + ": " + said + "\npatch-package: " + f.staged() +
                               c.line;
      EXPECT_EQ(tail, r.err.substr(r.err.size() - std::min(r.err.size(), tail.size()))) << r.err;
    }
  }
}

// A runner from before --apply would take "--apply" for the package's name
// and exit 0 whatever came of it, so that every deployment counted as
// applied: the module asks first and unpacks nothing for it.
TEST(MenderModule, RefusesARunnerThatDoesNotKnowApply) {
  std::string why = cannot_run_module();
  if (!why.empty()) GTEST_SKIP() << why;
  for (const Shell& shell : kShells) {
    SCOPED_TRACE(shell.name);
    ModuleFixture f;
    f.make_files_dir(f.make_package("src", "exit 0"));
    // Every command line ends with 0, as an older runner's run does.
    std::string stub =
        f.dir().write("old-runner", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + f.stub_calls() + "'\n", 0755);
    RunResult r = f.state(shell, "ArtifactInstall", stub);
    EXPECT_EQ(1, r.exit_code());
    EXPECT_EQ(
        "patch-package: cannot use " + stub + ": it does not know --apply (--apply --check gave status 0, not 2)\n",
        r.err);
    EXPECT_EQ("--apply --check\n", read_file(f.stub_calls()));
    EXPECT_FALSE(exists(f.stage()));
  }
}

// The probe's one good answer is the usage status: a runner that fails it
// any other way (an older one that checks a package named "--apply", a
// missing interpreter, a crash) is not taken to know --apply either.
TEST(MenderModule, TakesOnlyTheUsageStatusForKnowingApply) {
  std::string why = cannot_run_module();
  if (!why.empty()) GTEST_SKIP() << why;
  for (int status : {1, 3, 127, 255}) {
    for (const Shell& shell : kShells) {
      SCOPED_TRACE(std::string(shell.name) + ": status " + std::to_string(status));
      ModuleFixture f;
      f.make_files_dir(f.make_package("src", "exit 0"));
      std::string stub = f.dir().write(
          "old-runner",
          "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + f.stub_calls() + "'\nexit " + std::to_string(status) + "\n", 0755);
      RunResult r = f.state(shell, "ArtifactInstall", stub);
      EXPECT_EQ(1, r.exit_code());
      EXPECT_EQ("patch-package: cannot use " + stub + ": it does not know --apply (--apply --check gave status " +
                    std::to_string(status) + ", not 2)\n",
                r.err);
      EXPECT_EQ("--apply --check\n", read_file(f.stub_calls()));
      EXPECT_FALSE(exists(f.stage()));
    }
  }
}

// The next deployment replaces the package an earlier one applied.
TEST(MenderModule, InstallReplacesThePreviouslyAppliedPackage) {
  std::string why = cannot_run_module();
  if (!why.empty()) GTEST_SKIP() << why;
  ModuleFixture f;
  f.dir().write("stage/package/patch_data/old", "plaintext of the last patch\n");
  ::chmod(f.stage().c_str(), 0700);
  f.make_files_dir(f.make_package("src", "exit 0"));
  RunResult r = f.state(kShells[0], "ArtifactInstall");
  EXPECT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ((std::vector<std::string>{"etc", "patch"}), list_dir(f.staged() + "/patch_data"));
  EXPECT_EQ(1, f.script_runs());
}

// Unpacking runs as root; a stage directory that someone else can change
// could have a link swapped in under tar. Nothing is unpacked then.
// `refusal` names the directory at fault ("up" or "stage") and why; ""
// when the stage is accepted.
void expect_stage(const Shell& shell, mode_t up_mode, mode_t stage_mode, uid_t stage_owner,
                  const std::string& refusal, uid_t up_owner = ::geteuid()) {
  ModuleFixture f;
  f.make_files_dir(f.make_package("src", "exit 0"));
  std::string up = f.dir().mkdir("up", up_mode);
  std::string stage = f.dir().mkdir("up/stage", stage_mode);
  if (stage_owner != ::geteuid()) {
    ASSERT_EQ(0, ::chown(stage.c_str(), stage_owner, stage_owner));
  }
  if (up_owner != ::geteuid()) {
    ASSERT_EQ(0, ::chown(up.c_str(), up_owner, up_owner));
  }
  std::vector<std::string> cmd = shell.argv;
  cmd.insert(cmd.end(), {kModule, "ArtifactInstall", f.files_dir()});
  RunOptions opts;
  opts.env = module_env(shell, stage, f.witness());
  RunResult r = run_command(cmd, opts);
  if (refusal.empty()) {
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ(1, f.script_runs());
    return;
  }
  EXPECT_EQ(1, r.exit_code()) << r.err;
  std::string named = refusal.compare(0, 3, "up ") == 0 ? up + refusal.substr(2) : stage + refusal.substr(5);
  EXPECT_EQ("patch-package: refusing " + stage + ": " + named + "\n", r.err);
  EXPECT_EQ(std::vector<std::string>{}, list_dir(stage));
  EXPECT_EQ(0, f.script_runs());
}

TEST(MenderModule, RefusesAStageDirectoryOthersCanChange) {
  std::string why = cannot_run_module();
  if (!why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    mode_t up_mode;
    mode_t stage_mode;
    std::string refusal;
  } cases[] = {
      {"private", 0755, 0700, ""},
      {"sticky parent, as /tmp", 01777, 0700, ""},
      {"stage writable by others", 0755, 0777, "stage is writable by other users"},
      {"stage writable by its group", 0755, 0770, "stage is writable by other users"},
      // The sticky bit spares a directory above the stage, never the stage:
      // others could still add names there for tar and rm to meet.
      {"stage sticky and writable by all, as /tmp", 0755, 01777, "stage is writable by other users"},
      // Others who can enter it could reach a directory below that a
      // payload left writable, and swap it for a link under tar or rm.
      {"stage open to others", 0755, 0755, "stage is open to other users (mode drwxr-xr-x, not drwx------)"},
      {"stage open to its group", 0755, 0750, "stage is open to other users (mode drwxr-x---, not drwx------)"},
      {"parent writable by others", 0777, 0700, "up is writable by other users"},
  };
  for (const Shell& shell : kShells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell.name) + ": " + c.name);
      expect_stage(shell, c.up_mode, c.stage_mode, ::geteuid(), c.refusal);
    }
  }
}

TEST(MenderModule, RefusesAStageDirectoryOfAnotherUser) {
  std::string why = cannot_run_module();
  if (!why.empty()) GTEST_SKIP() << why;
  if (!running_as_root()) GTEST_SKIP() << "needs root to give the stage directory to another user (nobody)";
  // A directory above the stage that another user owns is theirs to
  // rename, and a link they put in its place would lead tar and rm
  // elsewhere: only root's and our own are trusted on the way up.
  const struct {
    const char* name;
    uid_t stage_owner;
    uid_t up_owner;
    std::string refusal;
  } cases[] = {
      {"the stage", 65534, ::geteuid(), "stage is owned by another user (uid 65534)"},
      {"a directory above it", ::geteuid(), 65534, "up is owned by another user (uid 65534)"},
  };
  for (const Shell& shell : kShells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell.name) + ": " + c.name);
      expect_stage(shell, 0755, 0700, c.stage_owner, c.refusal, c.up_owner);
    }
  }
}

// The runner applies only packages no other user can change: the owners the
// archive names must not reach the disk when root unpacks it.
TEST(MenderModule, TakesNoOwnersFromTheArchive) {
  std::string why = cannot_run_module();
  if (!why.empty()) GTEST_SKIP() << why;
  if (!running_as_root()) GTEST_SKIP() << "needs root: only root's tar would give files the archive's owners";
  ModuleFixture f;
  f.make_files_dir(f.make_package("src", "exit 0"), 1234);
  RunResult r = f.state(kShells[1], "ArtifactInstall");
  EXPECT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ(1, f.script_runs());
  struct stat st {};
  ASSERT_EQ(0, ::lstat((f.staged() + "/patch_data/etc/config").c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ(0u, st.st_gid);
}

// Root unpacks the payload with its modes, so everything in it is judged
// from its listing first: a refused payload leaves the stage as it was,
// the package an earlier deployment applied included, and writes nowhere.
// The archives come from GNU tar; the module lists them with the tar on its
// PATH (GNU tar under dash, busybox tar under busybox ash), which differ in
// what they print for absolute and climbing names.
TEST(MenderModule, RefusesHostilePayloadsBeforeUnpacking) {
  std::string why = cannot_run_module();
  if (!why.empty()) GTEST_SKIP() << why;
  // Each `make` is run as `sh -c make sh SRC ARCHIVE DECOY OTHER FORGE`: SRC
  // holds a package, DECOY is a directory outside it, OTHER an empty
  // directory, FORGE the perl script below.
  // Gives the archive's last entry the group name "0 0 2020-01-01 00:00
  // patch_data/" (32 characters, no NUL) and its header checksum anew.
  const std::string forge =
      "my ($f) = @ARGV; open(my $h, '+<', $f) or die; binmode $h; my ($off, $last, $b) = (0, -1);"
      "while (read($h, $b, 512) == 512 && unpack('Z100', $b) ne '') {"
      "  $last = $off; $off += 512 + 512 * int((oct(substr($b, 124, 12)) + 511) / 512); seek($h, $off, 0); }"
      "die 'empty' if $last < 0; seek($h, $last, 0); read($h, $b, 512);"
      "substr($b, 297, 32) = pack('a32', '0 0 2020-01-01 00:00 patch_data/'); substr($b, 148, 8) = ' ' x 8;"
      "substr($b, 148, 8) = sprintf('%06o', unpack('%32C*', $b)) . \"\\0 \"; seek($h, $last, 0); print $h $b;";
  const struct {
    const char* name;
    std::string make;
    std::string entry;  // the entry the line names, then why
    std::string gnu_why;
    std::string busybox_why;  // "" when as with GNU tar
    bool needs_root;
  } cases[] = {
      {"the package directory itself, made writable by all", "chmod 0777 \"$1\" && tar -C \"$1\" -cf \"$2\" .", ".",
       "names the package directory itself", "", false},
      {"a set-user-ID file", "chmod 4755 \"$1/patch_data/patch\" && tar -C \"$1\" -cf \"$2\" patch_data",
       "patch_data/patch", "sets the set-user-ID bit", "", false},
      {"a set-group-ID directory", "chmod 2755 \"$1/patch_data/etc\" && tar -C \"$1\" -cf \"$2\" patch_data",
       "patch_data/etc", "sets the set-group-ID bit", "", false},
      {"a FIFO", "mkfifo \"$1/patch_data/fifo\" && tar -C \"$1\" -cf \"$2\" patch_data", "patch_data/fifo",
       "is a FIFO", "", false},
      {"a device node", "mknod -m 0666 \"$1/patch_data/null\" c 1 3 && tar -C \"$1\" -cf \"$2\" patch_data",
       "patch_data/null", "is a device node", "", true},
      {"something beside patch_data", "echo notes > \"$1/notes\" && tar -C \"$1\" -cf \"$2\" patch_data notes",
       "notes", "is outside patch_data, manifest and manifest.sig", "", false},
      // busybox tar strips the leading "/" and "../" in its listing as it
      // does when unpacking: what is left lies outside patch_data.
      {"an absolute name",
       "tar -P --transform \"s,^patch_data/etc/config\\$,$3/config,\" -C \"$1\" -cf \"$2\" patch_data",
       "DECOY/config", "is an absolute path", "is outside patch_data, manifest and manifest.sig", false},
      {"a name that climbs out",
       "tar -P --transform 's,^patch_data/etc/config$,patch_data/../config,' -C \"$1\" -cf \"$2\" patch_data",
       "patch_data/../config", "climbs out with ..", "is outside patch_data, manifest and manifest.sig", false},
      // Only the hard link's target is renamed (flags: not regular names,
      // not symbolic link targets, hard link targets).
      {"a hard link to outside patch_data",
       "ln \"$1/patch_data/etc/config\" \"$1/patch_data/zz\" && "
       "tar --sort=name --transform 's,^patch_data/etc/config$,etc/passwd,RSh' -C \"$1\" -cf \"$2\" patch_data",
       "patch_data/zz", "is a hard link to etc/passwd, outside patch_data", "", false},
      // Some busybox releases write through a link an earlier entry made.
      {"an entry below a symbolic link of the archive",
       "ln -s \"$3\" \"$1/patch_data/lib\" && tar -C \"$1\" -cf \"$2\" patch_data && "
       "mkdir -p \"$4/patch_data/lib\" && echo owned > \"$4/patch_data/lib/x\" && "
       "tar -C \"$4\" -rf \"$2\" patch_data/lib/x",
       "patch_data/lib/x", "lies below the symbolic link patch_data/lib", "", false},
      // The owner and group that tar -tv prints before the name are the
      // archive's text: here the group reads like "0 SIZE DATE TIME
      // patch_data/", so that a parser of the line would take the name to
      // begin there. perl rewrites the last entry's group and checksum.
      {"a group name that reads like the rest of a listing line",
       "ln -s \"$3\" \"$1/patch_data/lib\" && tar -C \"$1\" -cf \"$2\" patch_data && "
       "mkdir -p \"$4/patch_data/lib\" && echo owned > \"$4/patch_data/lib/x\" && "
       "tar -C \"$4\" -rf \"$2\" patch_data/lib/x && perl -e \"$5\" \"$2\"",
       "patch_data/lib/x", "lies below the symbolic link patch_data/lib", "", false},
      {"an entry in place of a symbolic link of the archive",
       "ln -s \"$3/victim\" \"$1/patch_data/lib\" && tar -C \"$1\" -cf \"$2\" patch_data && "
       "mkdir -p \"$4/patch_data\" && echo owned > \"$4/patch_data/lib\" && "
       "tar -C \"$4\" -rf \"$2\" patch_data/lib",
       "patch_data/lib", "takes the place of a symbolic link", "", false},
  };
  for (const Shell& shell : kShells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell.name) + ": " + c.name);
      if (c.needs_root && !running_as_root()) {
        std::cout << "[  SKIPPED ] " << c.name << ": needs root to make a device node\n";
        continue;
      }
      ModuleFixture f;
      std::string src = f.make_package("src", "exit 0");
      std::string decoy = f.dir().mkdir("decoy", 0777);
      f.dir().write("decoy/victim", "left alone\n");
      f.dir().mkdir("files_dir/files");
      f.dir().mkdir("files_dir/tmp");
      std::string payload = f.files_dir() + "/files/package.tar";
      RunResult made = run_command({"sh", "-c", c.make, "sh", src, payload, decoy, f.dir().mkdir("other"), forge});
      ASSERT_EQ(0, made.exit_code()) << made.err;
      // The package an earlier deployment applied.
      f.dir().mkdir("stage", 0700);
      f.dir().write("stage/package/patch_data/old", "plaintext of the last patch\n", 0600);
      ::chmod(f.staged().c_str(), 0700);
      const std::string before = describe_tree(f.stage(), kTreeContents);

      RunResult r = f.state(shell, "ArtifactInstall");
      EXPECT_EQ(1, r.exit_code());
      std::string entry = c.entry.compare(0, 5, "DECOY") == 0 ? decoy + c.entry.substr(5) : c.entry;
      std::string reason = c.gnu_why;
      if (shell.argv[0] == "busybox" && !c.busybox_why.empty()) {
        reason = c.busybox_why;
        if (entry[0] == '/') entry = entry.substr(1);
        if (entry.compare(0, 14, "patch_data/../") == 0) entry = entry.substr(14);
      }
      EXPECT_EQ("patch-package: refusing " + payload + ": entry " + entry + " " + reason + "\n", r.err);
      EXPECT_EQ(before, describe_tree(f.stage(), kTreeContents));
      EXPECT_EQ(0700u, file_mode(f.staged()));
      EXPECT_EQ((std::vector<std::string>{"victim"}), list_dir(decoy));
      EXPECT_EQ("left alone\n", read_file(decoy + "/victim"));
      EXPECT_EQ(0, f.script_runs());
      // Nothing was staged: Cleanup leaves the applied package alone.
      RunResult cleanup = f.state(shell, "Cleanup");
      EXPECT_EQ(0, cleanup.exit_code()) << cleanup.err;
      EXPECT_EQ(before, describe_tree(f.stage(), kTreeContents));
    }
  }
}

// Links that stay inside patch_data are part of packages (patch-pack
// copies symbolic links as links, tar packs a file with two names as a hard
// link): the listing lets them through.
TEST(MenderModule, AppliesAPayloadWithLinksWithinPatchData) {
  std::string why = cannot_run_module();
  if (!why.empty()) GTEST_SKIP() << why;
  for (const Shell& shell : kShells) {
    SCOPED_TRACE(shell.name);
    ModuleFixture f;
    std::string src = f.make_package("src", "exit 0");
    ASSERT_EQ(0, ::symlink("etc/config", (src + "/patch_data/config-link").c_str()));
    ASSERT_EQ(0, ::symlink("etc", (src + "/patch_data/etc-link").c_str()));
    ASSERT_EQ(0, ::link((src + "/patch_data/etc/config").c_str(), (src + "/patch_data/config-hard").c_str()));
    f.make_files_dir(src);
    RunResult r = f.state(shell, "ArtifactInstall");
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("patch-package: " + f.staged() + " applied\n", r.err.substr(r.err.rfind("patch-package: ")));
    EXPECT_EQ("setting=1\n", read_file(f.staged() + "/patch_data/config-link"));
    EXPECT_EQ("setting=1\n", read_file(f.staged() + "/patch_data/config-hard"));
    EXPECT_EQ(1, f.script_runs());
  }
}

// The stage directory and the package directory are 0700, the directories
// the module makes above the stage too, and the stage is checked again
// before Cleanup removes anything: rm -rf is safe only where nobody else can
// enter.
TEST(MenderModule, KeepsTheStagePrivateAndChecksItBeforeEachRemoval) {
  std::string why = cannot_run_module();
  if (!why.empty()) GTEST_SKIP() << why;
  for (const Shell& shell : kShells) {
    SCOPED_TRACE(shell.name);
    ModuleFixture f;
    std::string src = f.make_package("src", "exit 0");
    // Refused by the check: the package stays for Cleanup to remove.
    f.dir().write("src/patch_data/truncated", "not a whole block", 0644);
    f.make_files_dir(src);
    std::string stage = f.dir().at("made/by/module/stage");
    std::vector<std::string> cmd = shell.argv;
    cmd.insert(cmd.end(), {kModule, "ArtifactInstall", f.files_dir()});
    RunOptions opts;
    opts.env = module_env(shell, stage, f.witness());
    RunResult r = run_command(cmd, opts);
    EXPECT_EQ(1, r.exit_code()) << r.err;
    for (const char* dir : {"made", "made/by", "made/by/module", "made/by/module/stage"}) {
      EXPECT_EQ(0700u, file_mode(f.dir().at(dir))) << dir;
    }
    EXPECT_EQ(0700u, file_mode(stage + "/package"));

    cmd = shell.argv;
    cmd.insert(cmd.end(), {kModule, "Cleanup", f.files_dir()});
    ::chmod(stage.c_str(), 0755);
    RunResult opened = run_command(cmd, opts);
    EXPECT_EQ(1, opened.exit_code());
    EXPECT_EQ("patch-package: refusing " + stage + ": " + stage +
                  " is open to other users (mode drwxr-xr-x, not drwx------)\n",
              opened.err);
    EXPECT_TRUE(exists(stage + "/package/patch_data/patch"));

    ::chmod(stage.c_str(), 0700);
    RunResult cleanup = run_command(cmd, opts);
    EXPECT_EQ(0, cleanup.exit_code()) << cleanup.err;
    EXPECT_FALSE(exists(stage + "/package"));
  }
}

// rm -rf under busybox follows a directory swapped for a link while it
// removes; what keeps Cleanup safe is that nobody else can get at anything
// below the stage, even when the payload made its directories writable by
// all.
TEST(MenderModule, LeavesOtherUsersNoWayIntoWhatCleanupRemoves) {
  std::string why = cannot_run_module();
  if (!why.empty()) GTEST_SKIP() << why;
  if (!running_as_root()) GTEST_SKIP() << "needs root to try the stage as another user (nobody)";
  const Shell& busybox = kShells[1];
  ModuleFixture f;
  std::string src = f.make_package("src", "exit 0");
  // Refused by the check, so that Cleanup has it to remove.
  f.dir().write("src/patch_data/truncated", "not a whole block", 0644);
  ASSERT_EQ(0, ::chmod((src + "/patch_data").c_str(), 0777));
  ASSERT_EQ(0, ::chmod((src + "/patch_data/etc").c_str(), 0777));
  f.make_files_dir(src);
  std::string decoy = f.dir().mkdir("decoy", 0777);
  f.dir().write("decoy/keep", "root's\n", 0644);
  // The temp dir itself must let nobody reach the stage's parent, as /var/lib does.
  ASSERT_EQ(0, ::chmod(f.dir().path().c_str(), 0755));

  RunResult install = f.state(busybox, "ArtifactInstall");
  EXPECT_EQ(1, install.exit_code()) << install.err;
  ASSERT_TRUE(exists(f.staged() + "/patch_data/etc/config"));
  EXPECT_EQ(0777u, file_mode(f.staged() + "/patch_data/etc"));

  RunOptions as_nobody;
  as_nobody.as_nobody = true;
  std::string etc = f.staged() + "/patch_data/etc";
  RunResult swap = run_command(
      {"sh", "-c", "mv \"$1\" \"$1.gone\" || rm -rf \"$1\"; ln -s \"$2\" \"$1\"", "sh", etc, decoy}, as_nobody);
  EXPECT_NE(0, swap.exit_code());
  EXPECT_NE(std::string::npos, swap.err.find("ermission denied")) << swap.err;
  struct stat st {};
  ASSERT_EQ(0, ::lstat(etc.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  RunResult cleanup = f.state(busybox, "Cleanup");
  EXPECT_EQ(0, cleanup.exit_code()) << cleanup.err;
  EXPECT_FALSE(exists(f.staged()));
  EXPECT_EQ("root's\n", read_file(decoy + "/keep"));
}

// The client makes FILES_DIR, files/ and tmp/ before ArtifactInstall; a
// layout without one of them ends with the module's own line, before the
// stage directory is made.
TEST(MenderModule, RefusesAFilesDirTheClientDidNotLayOut) {
  std::string why = cannot_run_module();
  if (!why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    const char* missing;
  } cases[] = {{"no tmp", "files_dir/tmp"}, {"no files", "files_dir/files"}, {"no FILES_DIR", "files_dir"}};
  for (const Shell& shell : kShells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell.name) + ": " + c.name);
      ModuleFixture f;
      f.make_files_dir(f.make_package("src", "exit 0"));
      ASSERT_EQ(0, run_command({"rm", "-rf", f.dir().at(c.missing)}).exit_code());
      RunResult r = f.state(shell, "ArtifactInstall");
      EXPECT_EQ(1, r.exit_code());
      EXPECT_EQ("patch-package: " + f.dir().at(c.missing) +
                    " is missing or not a directory: FILES_DIR is not laid out as the client lays it out\n",
                r.err);
      EXPECT_FALSE(exists(f.stage()));
    }
  }
}

TEST(MenderModule, RefusesAnArtifactWithoutAPackage) {
  std::string why = cannot_run_module();
  if (!why.empty()) GTEST_SKIP() << why;
  ModuleFixture f;
  f.dir().write("files_dir/files/rootfs.ext4", "not ours");
  f.dir().mkdir("files_dir/tmp");
  RunResult r = f.state(kShells[0], "ArtifactInstall");
  EXPECT_EQ(1, r.exit_code());
  EXPECT_EQ("patch-package: no package.tar in the artifact: not a patch-package payload\n", r.err);
  EXPECT_FALSE(exists(f.stage()));
}

// Why a deployment through the mender client cannot be tried here, or "".
std::string cannot_deploy() {
  std::string why = cannot_run_module();
  if (!why.empty()) return why;
  if (!running_as_root()) return "needs root to bind the client's paths in a private mount namespace (unshare -m)";
  for (const char* program : {"mender", "mender-artifact", "unshare"}) {
    if (find_program(program).empty())
      return std::string(program) + " is not installed (scripts/install-deps mender)";
  }
  for (const char* dir : {"/etc/mender", "/usr/share/mender/modules"}) {
    struct stat st {};
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
      return std::string(dir) + " is missing (Debian package mender-client)";
  }
  RunResult probe = run_command({"unshare", "-m", "--propagation", "private", "true"});
  if (probe.exit_code() != 0) return "unshare -m is not allowed here: " + probe.err;
  return "";
}

// patch-package-artifact on `pkg`, for the device type test-device; "" when
// it failed (a failed assertion says why).
std::string make_artifact(const ModuleFixture& f, const std::string& pkg, const std::string& name,
                          const std::string& signing_key = "", const std::vector<std::string>& options = {}) {
  std::vector<std::string> cmd = {"sh", kArtifactScript, "-n", name, "-t", "test-device"};
  if (!signing_key.empty()) cmd.insert(cmd.end(), {"-k", signing_key});
  cmd.insert(cmd.end(), options.begin(), options.end());
  std::string out = f.dir().at(name + ".mender");
  cmd.insert(cmd.end(), {"-o", out, pkg});
  RunResult r = run_command(cmd);
  EXPECT_EQ(0, r.exit_code()) << r.out << r.err;
  return r.exit_code() == 0 ? out : "";
}

// A device for the mender client in standalone mode, made in the test's
// temp dir: /etc/mender (mender.conf, artifact_info), the data directory
// (device_type, the client's database) and the modules directory holding
// patch-package. The client meets the first and the last at their own
// paths, bound there in a private mount namespace, so that nothing of the
// machine's is used or changed; the data directory is given by --data (its
// usual place is a link to /data/mender, which need not exist here).
class Device {
 public:
  // `shell`: the interpreter the module's first line names, "" for /bin/sh.
  // `conf`: the contents of mender.conf.
  Device(const ModuleFixture& f, const std::string& shell, const std::string& conf = "{}\n") : f_(f) {
    f.dir().write("device/etc/mender.conf", conf);
    f.dir().write("device/etc/artifact_info", "artifact_name=factory-image\n");
    f.dir().write("device/data/device_type", "device_type=test-device\n");
    std::string module = read_file(kModule);
    if (!shell.empty()) module = "#!" + shell + module.substr(module.find('\n'));
    f.dir().write("device/modules/v3/patch-package", module, 0755);
  }

  RunResult install(const std::string& artifact) const { return mender({"install", artifact}); }

  // The artifact name the client reports to the server.
  std::string artifact_name() const {
    RunResult r = mender({"show-artifact"});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    return r.out;
  }

  // What the device provides, one KEY=VALUE a line, sorted.
  std::vector<std::string> provides() const {
    RunResult r = mender({"show-provides"});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }

 private:
  RunResult mender(const std::vector<std::string>& args) const {
    std::vector<std::string> cmd = {"unshare",
                                    "-m",
                                    "--propagation",
                                    "private",
                                    "sh",
                                    "-c",
                                    "mount --bind \"$1\" /etc/mender && "
                                    "mount --bind \"$2\" /usr/share/mender/modules && shift 2 && exec \"$@\"",
                                    "sh",
                                    f_.dir().at("device/etc"),
                                    f_.dir().at("device/modules"),
                                    "mender",
                                    "--no-syslog",
                                    "--data",
                                    f_.dir().at("device/data")};
    cmd.insert(cmd.end(), args.begin(), args.end());
    RunOptions opts;
    // The client passes its environment on to the module.
    opts.env = {"PATCH_INSTALL=" + kInstall, "PATCH_RUNNER=" PATCH_RUNNER_E2E_BINARY, "PATCH_STAGE_DIR=" + f_.stage(),
                "WITNESS=" + f_.witness()};
    return run_command(cmd, opts);
  }

  const ModuleFixture& f_;
};

// What the client reports is what the server shows: a deployment fails
// unless the package applied, with the module's line in its log.
TEST(MenderDeployment, FailsUnlessThePackageApplies) {
  std::string why = cannot_deploy();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string busybox = find_program("busybox");
  const struct {
    const char* name;
    std::string shell;
    const char* tail;
    bool undecryptable;
    bool applied;
    bool marker;
    int runs;
    std::string line;
  } cases[] = {
      {"script succeeds, dash", "", "exit 0", false, true, false, 1, " applied"},
      {"script succeeds, busybox ash", busybox + " ash", "exit 0", false, true, false, 1, " applied"},
      {"script fails", "", "exit 3", false, false, true, 1,
       " not applied: the patch script exited with status 3; patch-runner removed the package where it could"},
      {"check refuses", "", "exit 0", true, false, false, 0,
       " not applied: patch-runner --check refused it (status 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleFixture f;
    std::string pkg = f.make_package("pkg", c.tail);
    if (c.undecryptable) f.dir().write("pkg/patch_data/truncated", "not a whole block", 0644);
    std::string artifact = make_artifact(f, pkg, "patch-1");
    ASSERT_FALSE(artifact.empty());
    Device device(f, c.shell);
    RunResult r = device.install(artifact);
    EXPECT_EQ(c.applied, r.exit_code() == 0) << r.out << r.err;
    // Without rollback, a failed install may have changed the device.
    EXPECT_EQ(c.applied ? "patch-1\n" : "patch-1_INCONSISTENT\n", device.artifact_name());
    std::string log = r.out + r.err;
    EXPECT_NE(std::string::npos, log.find("patch-package: " + f.staged() + c.line)) << log;
    EXPECT_EQ(c.runs, f.script_runs());
    EXPECT_EQ(c.marker, exists(kMarker));
    // Cleanup has run: only an applied package stays.
    EXPECT_EQ(c.applied, exists(f.staged()));
    if (c.applied) {
      EXPECT_EQ("setting=1\n", read_file(f.staged() + "/patch_data/etc/config"));
      EXPECT_EQ(0640u, file_mode(f.staged() + "/patch_data/etc/config"));
    }
  }
}

// The client checks mender-artifact's own signature before the module sees
// anything, once its configuration names a key.
TEST(MenderDeployment, ClientWithAKeyInstallsOnlyArtifactsSignedWithIt) {
  std::string why = cannot_deploy();
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir keys;
  // mender-artifact reads EC keys in their traditional PEM form only.
  std::string ours = keys.at("ours.pem");
  std::string other = keys.at("other.pem");
  ASSERT_EQ(0,
            run_command({"openssl", "pkey", "-in", PATCH_TEST_SIGN_KEY, "-traditional", "-out", ours}).exit_code());
  ASSERT_EQ(
      0, run_command({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", other}).exit_code());
  const struct {
    const char* name;
    std::string key;
    bool installed;
  } cases[] = {{"signed with its key", ours, true}, {"signed with another", other, false}, {"unsigned", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleFixture f;
    std::string artifact = make_artifact(f, f.make_package("pkg", "exit 0"), "patch-1", c.key);
    ASSERT_FALSE(artifact.empty());
    Device device(f, "", "{\"ArtifactVerifyKey\": \"" PATCH_TEST_VERIFY_KEY "\"}\n");
    RunResult r = device.install(artifact);
    EXPECT_EQ(c.installed, r.exit_code() == 0) << r.out << r.err;
    // A refused artifact never reaches the module.
    EXPECT_EQ(c.installed ? 1 : 0, f.script_runs());
    EXPECT_EQ(c.installed, exists(f.staged()));
  }
}

// The metadata options reach the client: an artifact that depends on what
// the device does not provide is refused before the module runs; an
// applied one's provides are stored, and its clears-provides remove those
// of earlier ones.
TEST(MenderDeployment, ClientChecksDependsAndStoresProvides) {
  std::string why = cannot_deploy();
  if (!why.empty()) GTEST_SKIP() << why;
  ModuleFixture f;
  std::string pkg = f.make_package("pkg", "exit 0");
  Device device(f, "");
  // Each step's artifact is named for what the device reports once it is
  // installed.
  const struct {
    const char* name;
    const char* artifact;
    std::vector<std::string> options;
    bool installed;
    std::string artifact_after;
    std::vector<std::string> provides_after;
  } steps[] = {
      {"needs version 1, the device has none",
       "product-2-early",
       {"--software-name", "product", "--software-version", "2", "--depends", "rootfs-image.product.version:1"},
       false,
       "factory-image\n",
       {}},
      {"version 1 with a board revision",
       "product-1",
       {"--software-name", "product", "--software-version", "1", "--provides", "board.rev:b", "--provides",
        "board.fix:none"},
       true,
       "product-1\n",
       {"artifact_name=product-1", "board.fix=none", "board.rev=b", "rootfs-image.product.version=1"}},
      {"needs board revision c",
       "fix-for-c",
       {"--depends", "board.rev:c"},
       false,
       "product-1\n",
       {"artifact_name=product-1", "board.fix=none", "board.rev=b", "rootfs-image.product.version=1"}},
      {"version 2 on version 1, clearing the fix",
       "product-2",
       {"--software-name", "product", "--software-version", "2", "--depends", "rootfs-image.product.version:1",
        "--depends", "board.rev:b", "--clears-provides", "board.fix", "--clears-provides", "rootfs-image.product.*"},
       true,
       "product-2\n",
       {"artifact_name=product-2", "board.rev=b", "rootfs-image.product.version=2"}},
  };
  int runs = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    std::string artifact = make_artifact(f, pkg, step.artifact, "", step.options);
    ASSERT_FALSE(artifact.empty());
    RunResult r = device.install(artifact);
    EXPECT_EQ(step.installed, r.exit_code() == 0) << r.out << r.err;
    if (step.installed) ++runs;
    // A refused artifact never reaches the module.
    EXPECT_EQ(runs, f.script_runs());
    EXPECT_EQ(step.installed, (r.out + r.err).find("patch-package: " + f.staged() + " applied") != std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(step.artifact_after, device.artifact_name());
    EXPECT_EQ(step.provides_after, device.provides());
  }
}

// The try-out the README points to: pack, artifact, install with the real
// client in a private mount namespace, the outcome. It runs on this build's
// runner and packer.
TEST(MenderTryOut, RunsTheWholeFlowGreen) {
  std::string why = cannot_deploy();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string build = PATCH_TEST_BUILD_DIR;
  for (const char* built : {"/patch-runner", "/src/pack/patch-pack"}) {
    if (::access((build + built).c_str(), X_OK) != 0) GTEST_SKIP() << build << built << " is not built";
  }
  RunResult r = run_command({"sh", PATCH_TEST_SOURCE_DIR "/integrations/mender/try-out", build});
  EXPECT_EQ(0, r.exit_code()) << r.out << r.err;
  for (const char* line :
       {"\ninstalled\n", "\nhello-1\n", "\nrootfs-image.hello.version=1\n", "\nWelcome to firmware 2.1.0\n",
        "\nrefused by the client; the module did not run\n", "\n== done: hello-1 applied, hello-3 refused\n"}) {
    EXPECT_NE(std::string::npos, r.out.find(line)) << line << r.out;
  }
  EXPECT_NE(std::string::npos, r.err.find("patch-package: ")) << r.err;
}

// The payload holds the package as patch-pack wrote it and nothing else of
// the directory, owned by uid and gid 0 whoever packed it.
TEST(PatchPackageArtifact, PacksThePackageWithRootOwnersAndNothingElse) {
  if (find_program("mender-artifact").empty())
    GTEST_SKIP() << "mender-artifact is not installed (scripts/install-deps mender)";
  ModuleFixture f;
  std::string pkg = f.make_package("pkg", "exit 0");
  f.dir().write("pkg/manifest", "patch-manifest 1\n");
  f.dir().write("pkg/manifest.sig", "signature");
  f.dir().write("pkg/.patch-run-in-progress", "");
  f.dir().write("pkg/notes.txt", "left on the host\n");
  // Whoever packs, the archive names uid and gid 0: as root, the files get
  // another owner first.
  if (running_as_root()) {
    ASSERT_EQ(0, run_command({"chown", "-R", "1234:1234", pkg}).exit_code());
  }
  std::string out = f.dir().at("odd.mender");
  // A device type the script must pass on as one word.
  RunResult r =
      run_command({"sh", kArtifactScript, "-n", "patch-7", "-t", "board-a", "-t", "it's board b", "-o", out, pkg});
  ASSERT_EQ(0, r.exit_code()) << r.err;

  RunResult read = run_command({"mender-artifact", "read", out});
  ASSERT_EQ(0, read.exit_code()) << read.err;
  EXPECT_NE(std::string::npos, read.out.find("Name: patch-7\n")) << read.out;
  EXPECT_NE(std::string::npos, read.out.find("Compatible devices: '[board-a it's board b]'")) << read.out;
  EXPECT_NE(std::string::npos, read.out.find("Type:   patch-package\n")) << read.out;

  // An artifact is a tar; its payload is data/0000.tar.gz, holding package.tar.
  RunResult list =
      run_command({"sh", "-c", "tar -xOf \"$1\" data/0000.tar.gz | tar -xzOf - package.tar | tar -tvf -", "sh", out});
  ASSERT_EQ(0, list.exit_code()) << list.err;
  std::vector<std::string> entries;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string mode, owner, size, date, time, path;
    words >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ("0/0", owner) << line;
    entries.push_back(path);
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ((std::vector<std::string>{"manifest", "manifest.sig", "patch_data/", "patch_data/etc/",
                                      "patch_data/etc/config", "patch_data/patch"}),
            entries);
}

// Every value reaches mender-artifact as one word, whatever quotes, blanks
// or command text it holds: none of it is run.
TEST(PatchPackageArtifact, PassesEachValueOnAsOneWord) {
  if (find_program("mender-artifact").empty())
    GTEST_SKIP() << "mender-artifact is not installed (scripts/install-deps mender)";
  TempDir dir;
  dir.write("pkg/patch_data/patch", "#!/bin/sh\n", 0755);
  const std::string injected = dir.at("INJECTED");
  const std::string tail = "; touch " + injected + "; echo $(touch " + injected + ") '\"";
  const struct {
    const char* option;
    std::string value;
    std::string shown;  // in `mender-artifact read`
  } cases[] = {
      {"--provides", "note:two words" + tail, "note: two words" + tail},
      {"--depends", "board.rev:c" + tail, "board.rev: c" + tail},
      {"--software-version", "2" + tail, "2" + tail},
      {"-t", "board" + tail, "board" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const std::string out = dir.at("a.mender");
    std::remove(out.c_str());
    std::vector<std::string> cmd = {"sh", kArtifactScript, "-n", "p", "-o", out, c.option, c.value};
    if (std::string(c.option) != "-t") cmd.insert(cmd.end(), {"-t", "d"});
    if (std::string(c.option) == "--software-version") cmd.insert(cmd.end(), {"--software-name", "product"});
    cmd.push_back(dir.at("pkg"));
    RunResult r = run_command(cmd);
    ASSERT_EQ(0, r.exit_code()) << r.err;
    EXPECT_FALSE(exists(injected));
    RunResult read = run_command({"mender-artifact", "read", out});
    ASSERT_EQ(0, read.exit_code()) << read.err;
    EXPECT_NE(std::string::npos, read.out.find(c.shown)) << read.out;
  }
}

TEST(PatchPackageArtifact, RefusesWhatIsNoPackage) {
  if (find_program("mender-artifact").empty())
    GTEST_SKIP() << "mender-artifact is not installed (scripts/install-deps mender)";
  TempDir dir;
  dir.write("src/patch", "#!/bin/sh\n", 0755);
  std::string out = dir.at("a.mender");
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"not a package",
       {"-n", "p", "-t", "d", "-o", out, dir.at("src")},
       1,
       "patch-package-artifact: " + dir.at("src") + " is not a package: it has no patch_data directory\n"},
      {"no device type", {"-n", "p", "-o", out, dir.at("src")}, 2, "patch-package-artifact: no device type (-t)\n"},
      {"no name", {"-t", "d", "-o", out, dir.at("src")}, 2, "patch-package-artifact: no artifact name (-n)\n"},
      {"no output", {"-n", "p", "-t", "d", dir.at("src")}, 2, "patch-package-artifact: no output file (-o)\n"},
      {"an option without its value",
       {"-n", "p", "-t", "d", dir.at("src"), "-o"},
       2,
       "patch-package-artifact: -o needs a value\n"},
      {"an unknown option",
       {"--sign", "-n", "p", "-t", "d", "-o", out, dir.at("src")},
       2,
       "patch-package-artifact: unknown option --sign\n"},
      {"provides without a key",
       {"-n", "p", "-t", "d", "--provides", "x", "-o", out, dir.at("src")},
       2,
       "patch-package-artifact: --provides takes KEY:VALUE, not 'x'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> cmd = {"sh", kArtifactScript};
    cmd.insert(cmd.end(), c.args.begin(), c.args.end());
    RunResult r = run_command(cmd);
    EXPECT_EQ(c.status, r.exit_code());
    EXPECT_EQ(c.err, r.err.substr(0, c.err.size()));
    EXPECT_FALSE(exists(out));
  }
}

// --help prints the usage on standard output, and the man page describes
// every option it lists.
TEST(PatchPackageArtifact, HelpListsTheOptionsTheManPageDescribes) {
  RunResult r = run_command({"sh", kArtifactScript, "--help"});
  ASSERT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0u, r.out.find("usage: patch-package-artifact -n ARTIFACT_NAME")) << r.out;
  EXPECT_EQ(0, run_command({"sh", kArtifactScript, "-h"}).exit_code());
  std::set<std::string> listed = usage_long_options(r.out);
  std::set<std::string> described = man_page_long_options(PATCH_TEST_SOURCE_DIR "/man/patch-package-artifact.1");
  EXPECT_EQ(listed, described);
  EXPECT_EQ(1u, listed.count("--clears-provides"));
}

}  // namespace
