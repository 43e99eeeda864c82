// patch-install (src/install/patch-install), under dash and under busybox
// ash with busybox's applets: archives judged before anything is unpacked,
// the stage directory, the outcomes of the runner, --check, --keep and
// --remove, and the archives patch-pack --archive writes.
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

const std::string kInstall = PATCH_TEST_SOURCE_DIR "/src/install/patch-install";
const std::string kMarker = PATCH_TEST_MARKER;

// Devices run it under busybox ash, with busybox's tar and awk; Debian's
// /bin/sh is dash, with GNU tar and mawk.
struct Shell {
  const char* name;
  std::vector<std::string> argv;
};
const Shell kShells[] = {{"dash", {"dash"}}, {"busybox ash", {"busybox", "ash"}}};
bool is_busybox(const Shell& s) { return s.argv[0] == "busybox"; }

// The shells of kShells that run here. Where /bin/sh is bound to busybox
// (the suite's part ash), Debian's dash, which /bin/sh links to, is busybox
// too: only busybox ash is tried then.
const std::vector<Shell>& shells() {
  static const std::vector<Shell> found = [] {
    std::vector<Shell> ok;
    for (const Shell& shell : kShells) {
      std::vector<std::string> cmd = shell.argv;
      cmd.insert(cmd.end(), {"-c", "exit 0"});
      if (run_command(cmd).exit_code() == 0) {
        ok.push_back(shell);
      } else {
        std::cout << "[  SKIPPED ] " << shell.name << ": it does not run here\n";
      }
    }
    return ok;
  }();
  return found;
}

// Why patch-install cannot be run here, or "".
std::string cannot_run() {
  // It starts patch-runner itself, without the emulator a cross build's
  // tools need.
  if (!emulator_prefix().empty()) return "patch-runner is built for another architecture here";
  if (run_command({"sh", "-c", "command -v python3"}).exit_code() != 0) return "python3 is not installed";
  if (shells().empty()) return "neither dash nor busybox ash runs here";
  return "";
}

// Builds a tar with python's tarfile, an independent producer that writes
// any entry, device nodes included, without root: `sh -c` of this with
// ARCHIVE and then a list of entries, TYPE:NAME[:LINK[:MODE]] (TYPE one of
// f d l h c b p).
const char kTarfile[] =
    "import sys, tarfile, io\n"
    "t = tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT)\n"
    "kinds = dict(f=tarfile.REGTYPE, d=tarfile.DIRTYPE, l=tarfile.SYMTYPE, h=tarfile.LNKTYPE,\n"
    "             c=tarfile.CHRTYPE, b=tarfile.BLKTYPE, p=tarfile.FIFOTYPE)\n"
    "for spec in sys.argv[2:]:\n"
    "    kind, name, link, mode = (spec.split(':') + ['', ''])[:4]\n"
    "    i = tarfile.TarInfo(name)\n"
    "    i.type = kinds[kind]\n"
    "    i.linkname = link\n"
    "    i.mode = int(mode, 8) if mode else (0o755 if kind == 'd' else 0o644)\n"
    "    data = b'owned\\n' if kind == 'f' else b''\n"
    "    i.size = len(data)\n"
    "    t.addfile(i, io.BytesIO(data))\n"
    "t.close()\n";

class InstallFixture {
 public:
  InstallFixture() { reset_marker(kMarker); }
  ~InstallFixture() { reset_marker(kMarker); }

  // A package at `rel` whose script notes its run in the witness file and
  // ends with `script_tail`, with a data file beside it, encrypted by the
  // openssl command line.
  std::string make_package(const std::string& rel, const std::string& script_tail = "exit 0") const {
    std::string script = "#!/bin/sh\necho ran >> \"$WITNESS\"\n" + script_tail + "\n";
    dir_.write(rel + "/patch_data/patch", openssl_encrypt(script), 0755);
    dir_.write(rel + "/patch_data/etc/config", openssl_encrypt("setting=1\n"), 0640);
    return dir_.at(rel);
  }

  // The package's patch_data archived by GNU tar, entries owned by `owner`.
  std::string make_archive(const std::string& pkg, const std::string& name = "pkg.tar", int owner = 0) const {
    std::string id = std::to_string(owner);
    std::string archive = dir_.at(name);
    RunResult r = run_command(
        {"tar", "--owner=" + id, "--group=" + id, "--numeric-owner", "-C", pkg, "-cf", archive, "patch_data"});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    return archive;
  }

  // An archive of the entries `specs` (see kTarfile), made by python.
  std::string make_tarfile(const std::vector<std::string>& specs, const std::string& name = "hostile.tar") const {
    std::string archive = dir_.at(name);
    std::vector<std::string> cmd = {"python3", "-c", kTarfile, archive};
    cmd.insert(cmd.end(), specs.begin(), specs.end());
    RunResult r = run_command(cmd);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    return archive;
  }

  // patch-install with `args`, on `stage` (default stage()) with `runner`.
  RunResult install(const Shell& shell, const std::vector<std::string>& args,
                    const std::string& runner = PATCH_RUNNER_E2E_BINARY, const std::string& stage = "") const {
    std::vector<std::string> cmd = shell.argv;
    cmd.push_back(kInstall);
    cmd.insert(cmd.end(), args.begin(), args.end());
    RunOptions opts;
    opts.env = {"PATCH_RUNNER=" + runner, "PATCH_STAGE_DIR=" + (stage.empty() ? this->stage() : stage),
                "WITNESS=" + witness()};
    if (is_busybox(shell)) opts.env.push_back("PATH=" + busybox_applets());
    return run_command(cmd, opts);
  }

  // A stand-in for patch-runner that notes each command line it gets in
  // stub_calls(), answers `--apply --check` with the usage status and
  // passes `--check`, as the real one does; on `--apply PKG` it ends with
  // `apply_tail`.
  std::string make_stub_runner(const std::string& apply_tail) const {
    return dir_.write("stub-runner",
                      "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + stub_calls() +
                          "'\ncase $* in\n  '--apply --check') exit 2 ;;\n  --check\\ *) exit 0 ;;\nesac\n" +
                          apply_tail + "\n",
                      0755);
  }
  std::string stub_calls() const { return dir_.at("stub-calls"); }

  // The package an earlier install applied, in a private stage.
  void stage_applied_package() const {
    dir_.mkdir("stage", 0700);
    dir_.write("stage/package/patch_data/old", "plaintext of the last patch\n", 0600);
    ::chmod(staged().c_str(), 0700);
  }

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

// The last line of `text`, with its line break.
std::string last_line(const std::string& text) {
  size_t start = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
  return start == std::string::npos ? text : text.substr(start + 1);
}

// Root unpacks with the archive's modes, so every entry is judged from the
// listing first: a refused archive leaves the stage as it was, the package
// an earlier install applied included, and writes nowhere. The archives come
// from python's tarfile; patch-install lists them with the tar on its PATH,
// GNU tar under dash and busybox tar under busybox ash, which differ in
// what they print for absolute and climbing names.
TEST(PatchInstall, RefusesHostileArchivesBeforeUnpacking) {
  std::string why = cannot_run();
  if (!why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    std::vector<std::string> entries;  // DECOY: the decoy directory
    std::string entry;                 // the entry the line names
    std::string why;
    std::string busybox_entry = "", busybox_why = "";  // "" when as with GNU tar
  } cases[] = {
      {"the package directory itself", {"d:.::0777", "d:patch_data"}, ".", "names the package directory itself"},
      {"a set-user-ID file",
       {"d:patch_data", "f:patch_data/patch::4755"},
       "patch_data/patch",
       "sets the set-user-ID bit"},
      {"a set-group-ID directory",
       {"d:patch_data", "d:patch_data/etc::2755"},
       "patch_data/etc",
       "sets the set-group-ID bit"},
      {"a FIFO", {"d:patch_data", "p:patch_data/fifo"}, "patch_data/fifo", "is a FIFO"},
      {"a character device", {"d:patch_data", "c:patch_data/null"}, "patch_data/null", "is a device node"},
      {"a block device", {"d:patch_data", "b:patch_data/disk"}, "patch_data/disk", "is a device node"},
      {"something beside patch_data",
       {"d:patch_data", "f:notes"},
       "notes",
       "is outside patch_data, manifest and manifest.sig"},
      {"patch_data as a file", {"f:patch_data"}, "patch_data", "is not a directory"},
      {"a manifest that is a link", {"d:patch_data", "l:manifest:DECOY/victim"}, "manifest", "is not a regular file"},
      {"an absolute name",
       {"d:patch_data", "f:DECOY/victim"},
       "DECOY/victim",
       "is an absolute path",
       "-DECOY/victim",
       "is outside patch_data, manifest and manifest.sig"},
      {"a name that climbs out",
       {"d:patch_data", "f:patch_data/../victim"},
       "patch_data/../victim",
       "climbs out with ..",
       "victim",
       "is outside patch_data, manifest and manifest.sig"},
      {"an empty component", {"d:patch_data", "f:patch_data//x"}, "patch_data//x", "has a . or empty component"},
      {"a . component", {"d:patch_data", "f:patch_data/./x"}, "patch_data/./x", "has a . or empty component"},
      {"a hard link to outside patch_data",
       {"d:patch_data", "h:patch_data/zz:etc/passwd"},
       "patch_data/zz",
       "is a hard link to etc/passwd, outside patch_data"},
      {"a hard link that climbs",
       {"d:patch_data", "f:patch_data/a", "h:patch_data/zz:patch_data/../victim"},
       // GNU tar shows the target as it would make the link, without the
       // climbing part.
       "patch_data/zz",
       "is a hard link to victim, outside patch_data",
       "patch_data/zz",
       "is a hard link to patch_data/../victim, outside patch_data"},
      // Some busybox releases write through a link an earlier entry made.
      {"an entry below a symbolic link",
       {"d:patch_data", "l:patch_data/lib:DECOY", "f:patch_data/lib/victim"},
       "patch_data/lib/victim",
       "lies below the symbolic link patch_data/lib"},
      // The link comes after the entry: the listing is judged whole.
      {"an entry below a later symbolic link",
       {"d:patch_data", "d:patch_data/lib", "f:patch_data/lib/x", "l:patch_data/lib:DECOY"},
       "patch_data/lib",
       "takes the place of a symbolic link"},
      {"an entry deep below a symbolic link",
       {"d:patch_data", "l:patch_data/a:DECOY", "f:patch_data/a/b/c/victim"},
       "patch_data/a/b/c/victim",
       "lies below the symbolic link patch_data/a"},
      {"an entry in place of a symbolic link",
       {"d:patch_data", "l:patch_data/lib:DECOY/victim", "f:patch_data/lib"},
       "patch_data/lib",
       "takes the place of a symbolic link"},
      {"a hard link through a symbolic link",
       {"d:patch_data", "l:patch_data/lib:DECOY", "h:patch_data/zz:patch_data/lib/victim"},
       "patch_data/zz",
       "is a hard link through a symbolic link (patch_data/lib/victim)"},
      {"a hard link to a symbolic link",
       {"d:patch_data", "l:patch_data/lib:DECOY/victim", "h:patch_data/zz:patch_data/lib"},
       "patch_data/zz",
       "is a hard link through a symbolic link (patch_data/lib)"},
  };
  for (const Shell& shell : shells()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell.name) + ": " + c.name);
      InstallFixture f;
      std::string decoy = f.dir().mkdir("decoy", 0777);
      f.dir().write("decoy/victim", "left alone\n");
      std::vector<std::string> entries;
      for (std::string e : c.entries) {
        size_t at = e.find("DECOY");
        if (at != std::string::npos) e.replace(at, 5, decoy);
        entries.push_back(e);
      }
      std::string archive = f.make_tarfile(entries);
      f.stage_applied_package();
      const std::string before = describe_tree(f.stage(), kTreeContents);

      RunResult r = f.install(shell, {archive});
      EXPECT_EQ(3, r.exit_code());
      std::string entry = c.entry;
      std::string reason = c.why;
      if (is_busybox(shell) && !c.busybox_why.empty()) {
        entry = c.busybox_entry;
        reason = c.busybox_why;
      }
      if (entry.compare(0, 5, "DECOY") == 0) entry = decoy + entry.substr(5);
      // busybox drops the leading "/".
      if (entry.compare(0, 6, "-DECOY") == 0) entry = decoy.substr(1) + entry.substr(6);
      EXPECT_EQ("patch-install: refusing " + archive + ": entry " + entry + " " + reason + "\n", r.err);
      EXPECT_EQ("", r.out);
      EXPECT_EQ(before, describe_tree(f.stage(), kTreeContents));
      EXPECT_EQ(0700u, file_mode(f.staged()));
      EXPECT_EQ((std::vector<std::string>{"victim"}), list_dir(decoy));
      EXPECT_EQ("left alone\n", read_file(decoy + "/victim"));
      EXPECT_EQ(0, f.script_runs());
    }
  }
}

// Links that stay inside patch_data are part of packages: the listing lets
// them through, and the package applies.
TEST(PatchInstall, AppliesAnArchiveWithLinksWithinPatchData) {
  std::string why = cannot_run();
  if (!why.empty()) GTEST_SKIP() << why;
  for (const Shell& shell : shells()) {
    SCOPED_TRACE(shell.name);
    InstallFixture f;
    std::string src = f.make_package("src");
    ASSERT_EQ(0, ::symlink("etc/config", (src + "/patch_data/config-link").c_str()));
    ASSERT_EQ(0, ::symlink("etc", (src + "/patch_data/etc-link").c_str()));
    ASSERT_EQ(0, ::link((src + "/patch_data/etc/config").c_str(), (src + "/patch_data/config-hard").c_str()));
    RunResult r = f.install(shell, {f.make_archive(src)});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("patch-install: " + f.staged() + " applied\n", last_line(r.err));
    EXPECT_EQ("setting=1\n", read_file(f.staged() + "/patch_data/config-link"));
    EXPECT_EQ("setting=1\n", read_file(f.staged() + "/patch_data/config-hard"));
    EXPECT_EQ(1, f.script_runs());
  }
}

// The outcome is the real runner's: applied, a failed script, a package
// --check refuses. What was staged but not applied is gone afterwards,
// whoever removed it; the runner's lines come first, then ours with the
// runner's reason.
TEST(PatchInstall, EndsAsTheRunnerSaysAndRemovesWhatWasNotApplied) {
  std::string why = cannot_run();
  if (!why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    const char* tail;
    bool undecryptable;
    int status;
    bool marker;
    int runs;
    std::string runner_line;  // the runner's last line, after the package path
    std::string line;         // ours, after the package path
  } cases[] = {
      {"script succeeds", "exit 0", false, 0, false, 1, ": applied\n", " applied\n"},
      {"script fails", "exit 3", false, 1, true, 1, ": not applied: the patch script exited with status 3\n",
       " not applied: the patch script exited with status 3; patch-runner removed the package where it could\n"},
      {"check refuses", "exit 0", true, 3, false, 0, ": would not apply (1 problem)\n",
       " not applied: patch-runner --check refused it (status 1)\n"},
  };
  for (const Shell& shell : shells()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell.name) + ": " + c.name);
      InstallFixture f;
      std::string src = f.make_package("src", c.tail);
      if (c.undecryptable) f.dir().write("src/patch_data/truncated", "not a whole block", 0644);
      RunResult r = f.install(shell, {f.make_archive(src)});
      EXPECT_EQ(c.status, r.exit_code()) << r.err;
      EXPECT_EQ("", r.out);
      std::string tail = f.staged() + c.runner_line + "patch-install: " + f.staged() + c.line;
      EXPECT_EQ(tail, r.err.substr(r.err.size() - std::min(r.err.size(), tail.size()))) << r.err;
      EXPECT_EQ(c.runs, f.script_runs());
      EXPECT_EQ(c.marker, exists(kMarker));
      EXPECT_EQ(c.status == 0, exists(f.staged()));
      // Only our package went: the stage holds nothing of ours.
      EXPECT_EQ(c.status == 0 ? std::vector<std::string>{"package"} : std::vector<std::string>{},
                list_dir(f.stage()));
      if (c.status == 0) {
        EXPECT_EQ("setting=1\n", read_file(f.staged() + "/patch_data/etc/config"));
        EXPECT_EQ(0640u, file_mode(f.staged() + "/patch_data/etc/config"));
        EXPECT_EQ(0700u, file_mode(f.staged()));
      }
    }
  }
}

// Each status of patch-runner --apply, and a runner stopped by a signal,
// decides the outcome by itself: a stub gives them, touching nothing.
// Without --keep a package that was not applied is removed; with it, it
// stays for the caller, whose standard output names it.
TEST(PatchInstall, TakesTheOutcomeFromTheStatusOfApply) {
  std::string why = cannot_run();
  if (!why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    std::string said;  // the stub's last line, after "PKG: "; "" for none
    std::string end;
    int status;
    std::string line;
  } cases[] = {
      {"applied", "applied", "exit 0", 0, " applied\n"},
      {"not applied", "not applied: the patch script was killed by signal 9", "exit 1", 1,
       " not applied: the patch script was killed by signal 9; patch-runner removed the package where it could\n"},
      {"not applied, no reason given", "not applied", "exit 1", 1,
       " not applied: its patch script failed or never ran, patch-runner removed the package where it could\n"},
      {"usage", "", "exit 2", 3, " not applied: patch-runner did not take its command line (status 2)\n"},
      {"refused", "refused: another run holds it", "exit 3", 3,
       " not applied: patch-runner refused it (status 3): another run holds it\n"},
      {"applied already", "applied already", "exit 4", 4,
       " applied already: an earlier run applied it, nothing was done\n"},
      {"stopped by SIGTERM", "", "kill -s TERM $$", 1, " counted as failed: patch-runner was stopped by signal 15\n"},
      {"a status --apply does not give", "", "exit 5", 1,
       " counted as failed: patch-runner exited with status 5, which --apply does not give\n"},
  };
  for (const Shell& shell : shells()) {
    for (bool keep : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(shell.name) + (keep ? ", --keep: " : ": ") + c.name);
        InstallFixture f;
        std::string archive = f.make_archive(f.make_package("src"));
        std::string stub = f.make_stub_runner((c.said.empty() ? "" : "echo \"$2: " + c.said + "\"; ") + c.end);
        std::vector<std::string> args = {archive};
        if (keep) args.insert(args.begin(), "--keep");
        RunResult r = f.install(shell, args, stub);
        EXPECT_EQ(c.status, r.exit_code()) << r.err;
        EXPECT_EQ(keep ? f.staged() + "\n" : "", r.out);
        std::string tail = (c.said.empty() ? "" : f.staged() + ": " + c.said + "\n") +
                           "patch-install: " + f.staged() + c.line;
        EXPECT_EQ(tail, r.err.substr(r.err.size() - std::min(r.err.size(), tail.size()))) << r.err;
        EXPECT_EQ("--apply --check\n--check " + f.staged() + "\n--apply " + f.staged() + "\n",
                  read_file(f.stub_calls()));
        bool applied = c.status == 0 || c.status == 4;
        EXPECT_EQ(applied || keep, exists(f.staged() + "/patch_data/patch"));
      }
    }
  }
}

// --check judges the archive, the stage and a copy of the package, which
// it removes: the package applied before stays as it was, to the file
// times, and no script runs.
TEST(PatchInstall, CheckChangesNothing) {
  std::string why = cannot_run();
  if (!why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    bool undecryptable;
    bool hostile;
    int status;
    std::string line;  // after the archive's name
  } cases[] = {
      {"would apply", false, false, 0, " would apply: patch-runner --check passed it\n"},
      {"the runner's check refuses", true, false, 3,
       " would not apply: patch-runner --check refused it (status 1)\n"},
      {"a hostile archive", false, true, 3, ": entry patch_data/fifo is a FIFO\n"},
  };
  for (const Shell& shell : shells()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell.name) + ": " + c.name);
      InstallFixture f;
      std::string src = f.make_package("src");
      if (c.undecryptable) f.dir().write("src/patch_data/truncated", "not a whole block", 0644);
      std::string archive = c.hostile ? f.make_tarfile({"d:patch_data", "p:patch_data/fifo"}) : f.make_archive(src);
      f.stage_applied_package();
      const std::string before = describe_tree(f.staged(), kTreeContents | kTreeTimes);
      RunResult r = f.install(shell, {"--check", archive});
      EXPECT_EQ(c.status, r.exit_code()) << r.err;
      EXPECT_EQ("", r.out);
      EXPECT_EQ("patch-install: " + std::string(c.hostile ? "refusing " : "") + archive + c.line, last_line(r.err));
      EXPECT_EQ(before, describe_tree(f.staged(), kTreeContents | kTreeTimes));
      EXPECT_EQ(std::vector<std::string>{"package"}, list_dir(f.stage()));
      EXPECT_EQ(0, f.script_runs());
    }
  }
}

// Unpacking and removing run as root; a stage directory that someone else
// can change could have a link swapped in under tar or rm. Nothing is
// copied or unpacked then. `refusal` names the directory at fault ("up" or
// "stage") and why; "" when the stage is accepted.
void expect_stage(const Shell& shell, mode_t up_mode, mode_t stage_mode, uid_t stage_owner,
                  const std::string& refusal) {
  InstallFixture f;
  std::string archive = f.make_archive(f.make_package("src"));
  std::string up = f.dir().mkdir("up", up_mode);
  std::string stage = f.dir().mkdir("up/stage", stage_mode);
  if (stage_owner != ::geteuid()) {
    ASSERT_EQ(0, ::chown(stage.c_str(), stage_owner, stage_owner));
  }
  RunResult r = f.install(shell, {archive}, PATCH_RUNNER_E2E_BINARY, stage);
  if (refusal.empty()) {
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ(1, f.script_runs());
    return;
  }
  EXPECT_EQ(3, r.exit_code()) << r.err;
  std::string named = refusal.compare(0, 3, "up ") == 0 ? up + refusal.substr(2) : stage + refusal.substr(5);
  EXPECT_EQ("patch-install: refusing " + stage + ": " + named + "\n", r.err);
  EXPECT_EQ(std::vector<std::string>{}, list_dir(stage));
  EXPECT_EQ(0, f.script_runs());
}

TEST(PatchInstall, RefusesAStageDirectoryOthersCanChange) {
  std::string why = cannot_run();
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
      {"stage sticky and writable by all", 0755, 01777, "stage is writable by other users"},
      {"stage open to others", 0755, 0755, "stage is open to other users (mode drwxr-xr-x, not drwx------)"},
      {"parent writable by others", 0777, 0700, "up is writable by other users"},
  };
  for (const Shell& shell : shells()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell.name) + ": " + c.name);
      expect_stage(shell, c.up_mode, c.stage_mode, ::geteuid(), c.refusal);
    }
  }
}

TEST(PatchInstall, RefusesAStageDirectoryOfAnotherUser) {
  std::string why = cannot_run();
  if (!why.empty()) GTEST_SKIP() << why;
  if (!running_as_root()) GTEST_SKIP() << "needs root to give the stage directory to another user (nobody)";
  for (const Shell& shell : shells()) {
    SCOPED_TRACE(shell.name);
    expect_stage(shell, 0755, 0700, 65534, "stage is owned by another user (uid 65534)");
  }
}

// The stage directory and the directories made above it are private, and
// the stage is checked again before --remove removes anything.
TEST(PatchInstall, MakesTheStagePrivateAndRemoveChecksItFirst) {
  std::string why = cannot_run();
  if (!why.empty()) GTEST_SKIP() << why;
  for (const Shell& shell : shells()) {
    SCOPED_TRACE(shell.name);
    InstallFixture f;
    std::string archive = f.make_archive(f.make_package("src"));
    std::string stage = f.dir().at("made/by/install/stage");
    RunResult r = f.install(shell, {archive}, PATCH_RUNNER_E2E_BINARY, stage);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    for (const char* dir : {"made", "made/by", "made/by/install", "made/by/install/stage"}) {
      EXPECT_EQ(0700u, file_mode(f.dir().at(dir))) << dir;
    }
    ::chmod(stage.c_str(), 0755);
    RunResult opened = f.install(shell, {"--remove"}, PATCH_RUNNER_E2E_BINARY, stage);
    EXPECT_EQ(3, opened.exit_code());
    EXPECT_EQ("patch-install: refusing " + stage + ": " + stage +
                  " is open to other users (mode drwxr-xr-x, not drwx------)\n",
              opened.err);
    EXPECT_TRUE(exists(stage + "/package/patch_data/patch"));
    ::chmod(stage.c_str(), 0700);
    RunResult removed = f.install(shell, {"--remove"}, PATCH_RUNNER_E2E_BINARY, stage);
    EXPECT_EQ(0, removed.exit_code()) << removed.err;
    EXPECT_EQ("", removed.err);
    EXPECT_FALSE(exists(stage + "/package"));
  }
}

// The archive is read from a copy in the stage: whoever can change the file
// given cannot swap in another between the listing and the unpacking. A tar
// on the PATH replaces the file with a hostile archive once it has been
// listed.
TEST(PatchInstall, UnpacksTheArchiveItChecked) {
  std::string why = cannot_run();
  if (!why.empty()) GTEST_SKIP() << why;
  InstallFixture f;
  std::string archive = f.make_archive(f.make_package("src"));
  std::string evil = f.make_archive(f.make_package("evil"), "evil.tar");
  f.dir().write("extra/notes", "beside patch_data\n");
  ASSERT_EQ(0, run_command({"tar", "-C", f.dir().at("extra"), "-rf", evil, "notes"}).exit_code());
  std::string real_tar = run_command({"sh", "-c", "command -v tar"}).out;
  real_tar = real_tar.substr(0, real_tar.find('\n'));
  f.dir().write("bin/tar",
                "#!/bin/sh\nfor a in \"$@\"; do case $a in -tvf) cp '" + evil + "' '" + archive +
                    "' ;; esac; done\nexec '" + real_tar + "' \"$@\"\n",
                0755);
  RunOptions opts;
  opts.env = {"PATCH_RUNNER=" PATCH_RUNNER_E2E_BINARY, "PATCH_STAGE_DIR=" + f.stage(), "WITNESS=" + f.witness(),
              "PATH=" + f.dir().at("bin") + ":/usr/bin:/bin"};
  std::vector<std::string> cmd = shells().front().argv;
  cmd.insert(cmd.end(), {kInstall, archive});
  RunResult r = run_command(cmd, opts);
  EXPECT_EQ(0, r.exit_code()) << r.err;
  // The file was replaced, but what was unpacked is what was listed.
  EXPECT_EQ(read_file(evil), read_file(archive));
  EXPECT_EQ((std::vector<std::string>{".patch-applied", "patch_data"}), list_dir(f.staged()));
}

// The runner applies only packages no other user can change: the owners the
// archive names must not reach the disk when root unpacks it.
TEST(PatchInstall, TakesNoOwnersFromTheArchive) {
  std::string why = cannot_run();
  if (!why.empty()) GTEST_SKIP() << why;
  if (!running_as_root()) GTEST_SKIP() << "needs root: only root's tar would give files the archive's owners";
  for (const Shell& shell : shells()) {
    SCOPED_TRACE(shell.name);
    InstallFixture f;
    RunResult r = f.install(shell, {f.make_archive(f.make_package("src"), "pkg.tar", 1234)});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    struct stat st {};
    ASSERT_EQ(0, ::lstat((f.staged() + "/patch_data/etc/config").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0u, st.st_gid);
  }
}

// A runner from before --apply would take "--apply" for the package's name
// and exit 0 whatever came of it: patch-install asks first, and neither
// makes the stage nor unpacks anything for it.
TEST(PatchInstall, RefusesWhatCannotBeRun) {
  std::string why = cannot_run();
  if (!why.empty()) GTEST_SKIP() << why;
  InstallFixture f;
  std::string archive = f.make_archive(f.make_package("src"));
  std::string old =
      f.dir().write("old-runner", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + f.stub_calls() + "'\n", 0755);
  const struct {
    const char* name;
    std::string archive, runner, err;
  } cases[] = {
      {"a runner without --apply", archive, old,
       "patch-install: cannot use " + old + ": it does not know --apply (--apply --check gave status 0, not 2)\n"},
      {"no runner", archive, f.dir().at("none"),
       "patch-install: cannot run " + f.dir().at("none") + ": missing or not executable\n"},
      {"no archive", f.dir().at("none.tar"), PATCH_RUNNER_E2E_BINARY,
       "patch-install: refusing " + f.dir().at("none.tar") + ": no such file, or not a regular file\n"},
      {"no tar archive", f.dir().write("junk.tar", "not a tar archive\n"), PATCH_RUNNER_E2E_BINARY,
       "patch-install: cannot list " + f.dir().at("junk.tar") + ": not a tar archive\n"},
  };
  for (const Shell& shell : shells()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell.name) + ": " + c.name);
      ::unlink(f.stub_calls().c_str());
      ASSERT_EQ(0, run_command({"rm", "-rf", f.stage()}).exit_code());
      RunResult r = f.install(shell, {c.archive}, c.runner);
      EXPECT_EQ(3, r.exit_code());
      EXPECT_EQ(c.err, r.err);
      if (c.runner == old) {
        EXPECT_EQ("--apply --check\n", read_file(f.stub_calls()));
      }
      EXPECT_EQ(std::string(c.name) == "no tar archive", exists(f.stage()));
      EXPECT_EQ(std::vector<std::string>{}, list_dir(f.stage()));
    }
  }
}

TEST(PatchInstall, UsageErrorsTouchNothing) {
  std::string why = cannot_run();
  if (!why.empty()) GTEST_SKIP() << why;
  InstallFixture f;
  std::string archive = f.make_archive(f.make_package("src"));
  const struct {
    std::vector<std::string> args;
    std::string first;
  } cases[] = {
      {{}, "patch-install: no ARCHIVE\n"},
      {{archive, archive}, "patch-install: one ARCHIVE expected\n"},
      {{"--aply", archive}, "patch-install: unknown option --aply\n"},
      {{"--name"}, "patch-install: --name needs a value\n"},
      {{"--remove", archive}, "patch-install: --remove takes no ARCHIVE, --check or --keep\n"},
  };
  for (const Shell& shell : shells()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell.name) + ": " + c.first);
      RunResult r = f.install(shell, c.args);
      EXPECT_EQ(2, r.exit_code());
      EXPECT_EQ(c.first + "Try 'patch-install --help'.\n", r.err);
      EXPECT_FALSE(exists(f.stage()));
    }
  }
  RunResult help = f.install(shells().front(), {"--help"});
  EXPECT_EQ(0, help.exit_code());
  EXPECT_EQ(0u, help.out.find("usage: patch-install [--check]")) << help.out;
  // --name gives our lines another name; the runner's stay as they are.
  RunResult named = f.install(shells().front(), {"--name", "my-updater", archive});
  EXPECT_EQ(0, named.exit_code()) << named.err;
  EXPECT_EQ("my-updater: " + f.staged() + " applied\n", last_line(named.err));
  EXPECT_NE(std::string::npos, named.err.find("\n" + f.staged() + ": applied\n")) << named.err;
}

#ifdef PATCH_PACK_BINARY
// What patch-pack --archive writes, read back by python's tarfile: the
// package's entries and nothing else, owned by uid and gid 0, and
// patch-install applies it.
TEST(PatchPackArchive, HoldsThePackageOwnedByRootAndApplies) {
  std::string why = cannot_run();
  if (!why.empty()) GTEST_SKIP() << why;
  for (bool sign : {false, true}) {
    SCOPED_TRACE(sign ? "signed" : "unsigned");
    InstallFixture f;
    std::string key = write_key_file(f.dir(), "build.key", build_key());
    f.dir().write("src/patch", "#!/bin/sh\necho ran >> \"$WITNESS\"\n", 0755);
    f.dir().write("src/etc/config", "setting=1\n", 0640);
    std::string archive = f.dir().at("pkg.tar");
    std::vector<std::string> cmd = {PATCH_PACK_BINARY, "--key-file", key, "--archive", archive};
    if (sign) {
      cmd.insert(cmd.end(), {"--sign-key", PATCH_TEST_SIGN_KEY, "--name", "demo", "--package-version", "1.0"});
    }
    cmd.insert(cmd.end(), {f.dir().at("src"), f.dir().at("pkg")});
    RunResult packed = run_target(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()));
    ASSERT_EQ(0, packed.exit_code()) << packed.err;
    EXPECT_NE(std::string::npos, packed.out.find("archived " + f.dir().at("pkg") + " into " + archive + "\n"))
        << packed.out;
    RunResult list = run_command({"python3", "-c",
                                  "import sys, tarfile\n"
                                  "for m in tarfile.open(sys.argv[1]):\n"
                                  "    print(m.name, m.uid, m.gid, m.type.decode())\n",
                                  archive});
    ASSERT_EQ(0, list.exit_code()) << list.err;
    std::string want =
        "patch_data 0 0 5\npatch_data/etc 0 0 5\npatch_data/etc/config 0 0 0\npatch_data/patch 0 0 0\n" +
        std::string(sign ? "manifest 0 0 0\nmanifest.sig 0 0 0\n" : "");
    EXPECT_EQ(want, list.out);
    if (!sign) {
      RunResult r = f.install(shells().back(), {archive});
      EXPECT_EQ(0, r.exit_code()) << r.err;
      EXPECT_EQ(1, f.script_runs());
      EXPECT_EQ("setting=1\n", read_file(f.staged() + "/patch_data/etc/config"));
    }
    // The same package archived again, on its own, makes the same bytes,
    // whoever owns its files and whatever else lies beside patch_data; an
    // archive is never overwritten.
    f.dir().write("pkg/.patch-run-in-progress", "");
    f.dir().write("pkg/notes.txt", "left on the host\n");
    if (running_as_root()) {
      ASSERT_EQ(0, run_command({"chown", "-R", "1234:1234", f.dir().at("pkg")}).exit_code());
    }
    RunResult again = run_target(PATCH_PACK_BINARY, {"--archive", f.dir().at("again.tar"), f.dir().at("pkg")});
    EXPECT_EQ(0, again.exit_code()) << again.err;
    EXPECT_EQ(read_file(archive), read_file(f.dir().at("again.tar")));
    RunResult twice = run_target(PATCH_PACK_BINARY, {"--archive", archive, f.dir().at("pkg")});
    EXPECT_EQ(1, twice.exit_code());
    EXPECT_EQ("patch-pack: " + archive + ": exists: the archive goes to a new file\n", twice.err);
  }
}

TEST(PatchPackArchive, RefusesWhatIsNoPackage) {
  TempDir dir;
  dir.write("src/patch", "#!/bin/sh\n", 0755);
  RunResult r = run_target(PATCH_PACK_BINARY, {"--archive", dir.at("a.tar"), dir.at("src")});
  EXPECT_EQ(1, r.exit_code());
  EXPECT_EQ("patch-pack: " + dir.at("src") + ": is not a package: it has no patch_data directory\n", r.err);
  EXPECT_FALSE(exists(dir.at("a.tar")));
  RunResult verify = run_target(PATCH_PACK_BINARY, {"--verify", "--archive", dir.at("a.tar"), dir.at("src")});
  EXPECT_EQ(2, verify.exit_code());
  EXPECT_NE(std::string::npos, verify.err.find("--archive goes with packing, not with --verify")) << verify.err;
  EXPECT_EQ((std::vector<std::string>{"src"}), list_dir(dir.path()));
}
#endif

}  // namespace
