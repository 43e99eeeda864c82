// The runner end to end against packages that someone else could change
// while it works: entries owned by another user, directories and files
// others may write, a link planted at the package path, patch_data swapped
// while the run goes on; then trees far deeper than any recursion could
// serve, and names that try to forge console lines. Every decoy lives in
// the test's own scratch directory.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "resources.h"
#include "run_lock.h"
#include "test_util.h"

extern char** environ;

namespace {

const std::string kMarker = PATCH_TEST_MARKER;
constexpr uid_t kNobody = 65534;
const time_t kOldTime = 1000000000;

bool slow_runner() { return target_command("x").size() > 1; }

std::string real(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
  return r ? r.get() : path;
}

// A process of its own that runs until the scope ends.
class Background {
 public:
  explicit Background(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool running() const { return pid_ > 0; }
  // Waits for the process to end: its exit status, -1 when it did not exit.
  int wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// A process of nobody's that opens `path` for writing, the way `how` says,
// and holds it until asked what it sees there (or the scope ends). Forked:
// between fork and exit the child makes system calls only.
class NobodyHolds {
 public:
  enum How { kDescriptor, kSharedMapping, kReadOnly, kReadOnlyMapping };
  NobodyHolds(const std::string& path, How how, size_t size) : seen_(size, '\0') {
    int ready[2], ask[2], tell[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(ask, O_CLOEXEC) != 0 || ::pipe2(tell, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      char ok = 0;
      int fd = -1;
      void* map = MAP_FAILED;
      // Nobody's own group as the only one: qemu-user refuses an empty
      // list.
      gid_t groups[1] = {kNobody};
      if (::setgroups(1, groups) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
        const bool reads = how == kReadOnly || how == kReadOnlyMapping;
        fd = ::open(path.c_str(), (reads ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (fd >= 0 && (how == kSharedMapping || how == kReadOnlyMapping)) {
          map = ::mmap(nullptr, size, reads ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
          ::close(fd);
          fd = -1;
        }
        ok = fd >= 0 || map != MAP_FAILED ? 1 : 0;
      }
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(ask[0], &c, 1);
      char* buf = &seen_[0];
      size_t got = map != MAP_FAILED ? size : 0;
      if (map != MAP_FAILED) buf = static_cast<char*>(map);
      while (fd >= 0 && got < size) {
        ssize_t n = ::pread(fd, buf + got, size - got, static_cast<off_t>(got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      (void)!::write(tell[1], buf, got);
      ::_exit(0);
    }
    ready_ = Fd(ready[0]);
    ask_ = Fd(ask[1]);
    tell_ = Fd(tell[0]);
    for (int fd : {ready[1], ask[0], tell[1]}) ::close(fd);
  }
  ~NobodyHolds() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  NobodyHolds(const NobodyHolds&) = delete;
  NobodyHolds& operator=(const NobodyHolds&) = delete;

  // Whether nobody has the file open (or mapped) now.
  bool holding() {
    char ok = 0;
    return pid_ > 0 && ::read(ready_.get(), &ok, 1) == 1 && ok == 1;
  }
  // What nobody reads through what it holds; it lets go of the file then.
  std::string seen() {
    if (pid_ <= 0) return "";
    (void)!::write(ask_.get(), "?", 1);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(tell_.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return got;
  }

 private:
  pid_t pid_ = -1;
  std::string seen_;
  Fd ready_{-1}, ask_{-1}, tell_{-1};
};

class Ownership : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_marker(kMarker);
    // The tests' scratch directory is found through $TMPDIR, which may be
    // reached through a link: expected lines name the resolved path.
    top_ = real(dir_.path());
  }
  void TearDown() override { reset_marker(kMarker); }

  // A package at `rel` whose script appends "ran" to the witness file and
  // ends with `tail`, with a data file in a subdirectory.
  std::string make_package(const std::string& rel, const std::string& tail = "") {
    dir_.write(rel + "/patch_data/patch", openssl_encrypt("#!/bin/sh\necho ran >> \"$WITNESS\"\n" + tail + "\n"),
               0755);
    dir_.write(rel + "/patch_data/etc/config", openssl_encrypt("setting=1\n"), 0640);
    return top_ + "/" + rel;
  }

  RunResult run(const std::string& pkg, RunOptions opts = {}) {
    opts.env.push_back("WITNESS=" + witness());
    return run_target(PATCH_RUNNER_E2E_BINARY, {pkg}, opts);
  }

  std::string witness() const { return top_ + "/witness"; }
  int script_runs() const {
    std::string w = read_file(witness());
    return static_cast<int>(std::count(w.begin(), w.end(), '\n'));
  }

  // Exit 255 with exactly one line on standard error, and nothing touched:
  // the package byte for byte as it was, no script, no marker.
  void expect_refused(const RunResult& r, const std::string& pkg, const std::string& line,
                      const std::string& before) {
    EXPECT_EQ(255, r.exit_code()) << r.out << r.err;
    EXPECT_EQ(line + "\n", r.err);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(before, describe_tree(pkg, kTreeContents | kTreeTimes));
    EXPECT_EQ(0, script_runs());
    EXPECT_FALSE(exists(kMarker));
  }

  // A marker that a run as nobody can touch: present, nobody's when we are
  // root, with old times (the marker's directory is not nobody's to write).
  void arm_marker() const {
    reset_marker(kMarker);
    dir_.write("unused", "");
    ASSERT_EQ(0, ::rename(dir_.at("unused").c_str(), kMarker.c_str()));
    struct timespec old_times[2] = {{kOldTime, 0}, {kOldTime, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, kMarker.c_str(), old_times, 0));
    if (running_as_root()) {
      ASSERT_EQ(0, ::chown(kMarker.c_str(), kNobody, kNobody));
    }
  }
  static bool marker_touched() {
    struct stat st;
    return ::stat(kMarker.c_str(), &st) == 0 && st.st_mtime != kOldTime;
  }

  TempDir dir_;
  std::string top_;
};

// --- Entries another user owns (needs root to make them) ---------------------

TEST_F(Ownership, AnEntryOwnedByAnotherUserIsRefusedBeforeAnythingIsTouched) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to give entries to another user (nobody)";
  const struct {
    const char* name;
    const char* rel;  // below the scratch directory; the package is way/pkg
    const char* shown;
  } cases[] = {
      {"a directory on the way", "way", ""},
      {"the package directory", "way/pkg", ""},
      {"patch_data", "way/pkg/patch_data", ""},
      {"a directory below", "way/pkg/patch_data/etc", "pkg/patch_data/etc"},
      {"one file", "way/pkg/patch_data/etc/config", "pkg/patch_data/etc/config"},
      {"a link", "way/pkg/patch_data/cfg", "pkg/patch_data/cfg"},
      {"the script", "way/pkg/patch_data/patch", "pkg/patch_data/patch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pkg = make_package("way/pkg");
    ASSERT_EQ(0, ::symlink("etc/config", dir_.at("way/pkg/patch_data/cfg").c_str()));
    ASSERT_EQ(0, ::lchown(dir_.at(c.rel).c_str(), kNobody, kNobody));
    std::string before = describe_tree(pkg, kTreeContents | kTreeTimes);
    RunResult r = run(pkg);
    // Below patch_data an entry is named as the caller named the package.
    std::string where = c.shown[0] == '\0' ? top_ + "/" + c.rel : top_ + "/way/" + c.shown;
    // A directory on the way is left for another; the package is given to
    // root.
    const std::string fix = std::string(c.rel) == "way" ? kFixStage : fix_owned(pkg);
    expect_refused(r, pkg, "Refusing " + pkg + ": " + where + " is owned by another user (uid 65534)" + fix, before);
    run_command({"rm", "-rf", dir_.at("way")});
  }
}

// A user who may create the entry at the package path (a shared drop
// directory, or their own download directory) plants a link to a directory
// of root's. The run must neither decrypt nor remove anything there.
TEST_F(Ownership, LinkPlantedAtThePackagePathIsRefused) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to plant a link as another user (nobody)";
  const struct {
    const char* name;
    const char* dir;
    mode_t mode;
    uid_t dir_owner;
    const char* refused;  // what the line names, below the scratch directory
  } cases[] = {
      {"a sticky drop directory, the link someone else's", "drop", 01777, 0, "drop/pkg"},
      {"someone else's download directory", "downloads", 0755, kNobody, "downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("decoy/keep", "root's own file\n", 0644);
    dir_.mkdir(c.dir, c.mode);
    std::string link = dir_.at(std::string(c.dir) + "/pkg");
    ASSERT_EQ(0, ::symlink("../decoy", link.c_str()));
    ASSERT_EQ(0, ::lchown(link.c_str(), kNobody, kNobody));
    ASSERT_EQ(0, ::chown(dir_.at(c.dir).c_str(), c.dir_owner, c.dir_owner));
    std::string before = describe_tree(dir_.at("decoy"), kTreeContents | kTreeTimes);
    std::string pkg = top_ + "/" + c.dir + "/pkg";
    RunResult r = run(pkg);
    expect_refused(
        r, dir_.at("decoy"),
        "Refusing " + pkg + ": " + top_ + "/" + c.refused + " is owned by another user (uid 65534)" + kFixStage,
        before);
    run_command({"rm", "-rf", dir_.at(c.dir), dir_.at("decoy")});
  }
}

// A user other than root runs the device's runner on a package that root
// staged: a run could not change a byte of it. A caller of --apply or
// --check is told who may apply it, nothing is touched and no marker
// says that a script failed; the plain form keeps its status.
TEST_F(Ownership, PackageOfRootsIsRefusedToAnotherUserWithWhoMayApplyIt) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to stage a package of root's and run as nobody";
  const struct {
    const char* name;
    bool staged;  // in a directory only root can enter
    mode_t pkg_mode;
  } cases[] = {
      {"in a stage only root can enter", true, 0755},
      {"a package only root can read", false, 0700},
      {"a package others may read but not write", false, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = c.staged ? "stage/pkg" : "pkg";
    std::string pkg = make_package(rel);
    ASSERT_EQ(0, ::chmod(pkg.c_str(), c.pkg_mode));
    if (c.staged) {
      ASSERT_EQ(0, ::chmod(dir_.at("stage").c_str(), 0700));
    }
    const std::string before = describe_tree(pkg, kTreeContents | kTreeTimes);
    const std::string why =
        "uid 65534 may not use it (13:Permission denied): run patch-runner as root or as the user that owns the "
        "package";
    RunOptions nobody;
    nobody.as_nobody = true;
    arm_marker();
    for (const char* form : {"--apply", "--check"}) {
      SCOPED_TRACE(form);
      RunResult r = run_target(PATCH_RUNNER_E2E_BINARY, {form, pkg}, nobody);
      EXPECT_EQ(std::string(form) == "--apply" ? 3 : 255, r.exit_code()) << r.out << r.err;
      EXPECT_EQ("Refusing " + pkg + ": " + why + "\n", r.err);
      EXPECT_EQ(std::string(form) == "--apply" ? pkg + ": refused: " + why + "\n" : "", r.out);
      EXPECT_EQ(before, describe_tree(pkg, kTreeContents | kTreeTimes));
      EXPECT_FALSE(marker_touched());
    }
    RunResult plain = run_target(PATCH_RUNNER_E2E_BINARY, {pkg}, nobody);
    EXPECT_EQ(0, plain.exit_code()) << plain.out << plain.err;
    EXPECT_EQ(std::string::npos, plain.err.find("Refusing")) << plain.err;
    EXPECT_EQ(0, script_runs());
    run_command({"rm", "-rf", dir_.at(rel), dir_.at("stage")});
  }
}

// --- Modes that let others write --------------------------------------------

TEST_F(Ownership, EntriesOthersMayWriteAreRefused) {
  const struct {
    const char* name;
    const char* rel;  // below the scratch directory; the package is way/pkg
    mode_t mode;
  } cases[] = {
      {"a directory on the way, not sticky", "way", 0777},
      {"the package directory", "way/pkg", 0757},
      {"the package directory, group", "way/pkg", 0775},
      {"patch_data", "way/pkg/patch_data", 0777},
      {"a directory below", "way/pkg/patch_data/etc", 0770},
      {"a file others can reach", "way/pkg/patch_data/etc/config", 0666},
      {"a file the group may write", "way/pkg/patch_data/etc/config", 0620},
  };
  // A file others may write is refused only where they can reach it.
  const bool reachable = others_can_reach(top_);
  if (!reachable) {
    std::printf("note: the files' rows are left out: others cannot reach %s (TMPDIR)\n", top_.c_str());
  }
  for (const auto& c : cases) {
    if (!reachable && std::string(c.rel).find("config") != std::string::npos) continue;
    SCOPED_TRACE(c.name);
    std::string pkg = make_package("way/pkg");
    ASSERT_EQ(0, ::chmod(dir_.at(c.rel).c_str(), c.mode));
    std::string before = describe_tree(pkg, kTreeContents | kTreeTimes);
    RunResult r = run(pkg);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    expect_refused(r, pkg,
                   "Refusing " + pkg + ": " + top_ + "/" + c.rel + " is writable by other users (mode " + mode + ")" +
                       (std::string(c.rel) == "way" ? kFixStage : fix_writable(pkg)),
                   before);
    run_command({"rm", "-rf", dir_.at("way")});
  }
}

// The script runs as root: one that group or others may write is refused,
// however closed the directories above it are.
TEST_F(Ownership, ScriptOthersMayWriteIsRefusedWhereverItLies) {
  const struct {
    const char* name;
    bool by_link;  // patch is a link to tool
    mode_t mode;
  } cases[] = {
      {"others may write it", false, 0757},
      {"the group may write it", false, 0775},
      {"what its name leads to", true, 0766},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pkg = make_package("stage/pkg");
    std::string file = pkg + "/patch_data/patch";
    if (c.by_link) {
      ASSERT_EQ(0, ::rename(file.c_str(), (pkg + "/patch_data/tool").c_str()));
      ASSERT_EQ(0, ::symlink("tool", file.c_str()));
      file = pkg + "/patch_data/tool";
    }
    ASSERT_EQ(0, ::chmod(file.c_str(), c.mode));
    ASSERT_EQ(0, ::chmod(dir_.at("stage").c_str(), 0700));
    std::string before = describe_tree(pkg, kTreeContents | kTreeTimes);
    RunResult r = run(pkg);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    expect_refused(
        r, pkg,
        "Refusing " + pkg + ": " + file + " is writable by other users (mode " + mode + ")" + fix_writable(pkg),
        before);
    run_command({"rm", "-rf", dir_.at("stage")});
  }
}

// A file others may write is taken only where no other user can reach it by
// any way: another mount of its file system that shows it where others can
// reach it counts, and so does not knowing the mounts. Each case runs in a
// mount namespace of its own; nothing is mounted on the machine.
TEST_F(Ownership, WritableFileShownByAnotherMountIsRefused) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to mount (in a mount namespace of the test's own)";
  if (run_command({"unshare", "-m", "true"}).exit_code() != 0) {
    GTEST_SKIP() << "cannot make a mount namespace here (unshare -m)";
  }
  const struct {
    const char* name;
    const char* mount;  // shell commands, $1: the scratch directory
    bool refused;
    bool needs_reach;  // others must reach the scratch directory
  } cases[] = {
      {"the package mounted where others reach it", "mount --bind \"$1/stage/pkg\" \"$1/public\"", true, true},
      {"a directory of patch_data mounted where others reach it",
       "mount --bind \"$1/stage/pkg/patch_data/etc\" \"$1/public\"", true, true},
      {"a single file mounted where others reach it",
       "touch \"$1/public/f\" && mount --bind \"$1/stage/pkg/patch_data/etc/shared.txt\" \"$1/public/f\"", true,
       true},
      {"no mount table to judge by", "mount -t tmpfs none /proc", true, false},
      {"the package mounted where others cannot reach it", "mount --bind \"$1/stage/pkg\" \"$1/hidden/in\"", false,
       false},
      {"another part of the file system mounted", "mount --bind \"$1/elsewhere\" \"$1/public\"", false, false},
      {"a mount above the closed directory", "mount --bind \"$1\" \"$1/public\"", false, false},
  };
  const bool reachable = others_can_reach(top_);
  if (!reachable) {
    std::printf("note: the cases that need others to reach %s (TMPDIR) are left out\n", top_.c_str());
  }
  // A memory checker or a sanitizer needs /proc for itself: without it the
  // runner it wraps dies before it says a word of its own.
#if defined(__SANITIZE_ADDRESS__)
  const bool needs_proc = true;
#else
  const bool needs_proc = std::getenv("PATCH_TEST_WRAPPER") != nullptr;
#endif
  for (const auto& c : cases) {
    if (c.needs_reach && !reachable) continue;
    if (needs_proc && std::string(c.mount).find("/proc") != std::string::npos) {
      std::printf("note: \"%s\" is left out: the runner is wrapped by a checker that needs /proc\n", c.name);
      continue;
    }
    SCOPED_TRACE(c.name);
    std::string pkg = make_package("stage/pkg");
    const std::string shared = pkg + "/patch_data/etc/shared.txt";
    dir_.write("stage/pkg/patch_data/etc/shared.txt", openssl_encrypt("for all\n"), 0666);
    ASSERT_EQ(0, ::chmod(dir_.at("stage").c_str(), 0700));
    dir_.mkdir("public", 0755);
    dir_.mkdir("hidden/in", 0755);
    ASSERT_EQ(0, ::chmod(dir_.at("hidden").c_str(), 0700));
    dir_.mkdir("elsewhere", 0755);
    std::string before = describe_tree(pkg, kTreeContents | kTreeTimes);
    std::vector<std::string> cmd = {
        "unshare", "-m", "--propagation", "private", "sh", "-c", std::string(c.mount) + " && shift && exec \"$@\"",
        "sh",      top_};
    for (const std::string& a : target_command(PATCH_RUNNER_E2E_BINARY)) cmd.push_back(a);
    cmd.push_back(pkg);
    RunOptions opts;
    opts.env.push_back("WITNESS=" + witness());
    RunResult r = run_command(cmd, opts);
    if (c.refused) {
      expect_refused(
          r, pkg, "Refusing " + pkg + ": " + shared + " is writable by other users (mode 0666)" + fix_writable(pkg),
          before);
    } else {
      EXPECT_EQ(0, r.exit_code()) << r.err;
      EXPECT_EQ("", r.err);
      EXPECT_EQ(1, script_runs());
      EXPECT_EQ("for all\n", read_file(shared));
    }
    std::remove(witness().c_str());
    for (const char* d : {"stage", "public", "hidden", "elsewhere"}) run_command({"rm", "-rf", dir_.at(d)});
  }
}

// Others may create entries in a sticky directory but not rename or remove
// ours, so a package there is applied; and a file others may write is
// applied where no other user can reach it, with the mode it was given.
TEST_F(Ownership, PackagesOthersCannotChangeAreApplied) {
  const struct {
    const char* name;
    const char* way;
    mode_t way_mode;
    mode_t file_mode;
  } cases[] = {
      {"in a sticky world-writable directory", "shared", 01777, 0644},
      {"a writable file behind a directory others cannot search", "stage", 0700, 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pkg = make_package(std::string(c.way) + "/pkg");
    dir_.write(std::string(c.way) + "/pkg/patch_data/shared.txt", openssl_encrypt("for all\n"), c.file_mode);
    ASSERT_EQ(0, ::chmod(dir_.at(c.way).c_str(), c.way_mode));
    // A writable file is taken only where every mount of its file system
    // can be judged. Where the mount table lists none (a chroot whose root
    // is no mount point, as debootstrap makes), another mount out of sight
    // may show it to others: refused, and nothing touched.
    if ((c.file_mode & S_IWOTH) != 0 && !mount_table_lists(pkg)) {
      std::printf("note: the mount table lists no mount of %s: its writable file is refused\n", pkg.c_str());
      std::string before = describe_tree(pkg, kTreeContents | kTreeTimes);
      expect_refused(run(pkg), pkg,
                     "Refusing " + pkg + ": " + pkg + "/patch_data/shared.txt is writable by other users (mode 0666)",
                     before);
      continue;
    }
    RunResult r = run(pkg);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_EQ(1, script_runs());
    EXPECT_EQ("for all\n", read_file(pkg + "/patch_data/shared.txt"));
    EXPECT_EQ(c.file_mode, file_mode(pkg + "/patch_data/shared.txt"));
    std::remove(witness().c_str());
  }
}

// A second name may be one that others can reach, so a writable file with
// one is refused even where its package name cannot be reached.
TEST_F(Ownership, WritableFileWithAnotherNameIsRefused) {
  std::string pkg = make_package("stage/pkg");
  dir_.write("stage/pkg/patch_data/shared.txt", openssl_encrypt("for all\n"), 0666);
  ASSERT_EQ(0, ::link(dir_.at("stage/pkg/patch_data/shared.txt").c_str(), dir_.at("other-name").c_str()));
  ASSERT_EQ(0, ::chmod(dir_.at("stage").c_str(), 0700));
  std::string before = describe_tree(pkg, kTreeContents | kTreeTimes);
  RunResult r = run(pkg);
  expect_refused(r, pkg,
                 "Refusing " + pkg + ": " + pkg + "/patch_data/shared.txt is writable by other users (mode 0666)" +
                     fix_writable(pkg),
                 before);
}

// A file with a second name outside the package is that outside file too:
// it is left as it is, with one line before anything is decrypted, while a
// file with both names inside is decrypted once.
TEST_F(Ownership, FileWithANameOutsideThePackageIsLeftAlone) {
  std::string pkg = make_package("pkg");
  const std::string cipher = openssl_encrypt("outside\n");
  dir_.write("decoy", cipher);
  ASSERT_EQ(0, ::link(dir_.at("decoy").c_str(), dir_.at("pkg/patch_data/linked").c_str()));
  ASSERT_EQ(0, ::link(dir_.at("pkg/patch_data/etc/config").c_str(), dir_.at("pkg/patch_data/config-too").c_str()));
  const std::string line = "Skipping " + pkg + "/patch_data/linked: it has a name outside the package\n";
  RunResult check = run_target(PATCH_RUNNER_E2E_BINARY, {"--check", pkg});
  EXPECT_EQ(1, check.exit_code());
  EXPECT_EQ(line + pkg + ": would not apply (1 problem)\n", check.out);
  RunResult r = run(pkg);
  EXPECT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ(line, r.out);
  EXPECT_EQ(cipher, read_file(dir_.at("decoy")));
  EXPECT_EQ("setting=1\n", read_file(pkg + "/patch_data/config-too"));
  EXPECT_EQ(1, script_runs());
}

// --- The script that runs is the one that was decrypted -----------------------

// Only root and the run's user may rename anything on the way to the
// script, so the path the script is started by leads to the script that
// was decrypted. Another user who could swap patch_data for a stand-in (the
// package is theirs) is refused before anything is read, even while that
// user swaps as fast as it can.
TEST_F(Ownership, PatchDataAnotherUserCouldSwapIsRefusedBeforeTheRun) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to hand the package to another user";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string pkg = make_package("pkg", "echo genuine >> \"$WITNESS\"");
    dir_.write("pkg/standin/patch", "#!/bin/sh\necho standin >> \"$WITNESS\"\n", 0755);
    ASSERT_EQ(0, run_command({"chown", "-R", "65534:65534", pkg}).exit_code());
    RunResult r;
    {
      Background racer({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "perl", "-e",
                        "chdir $ARGV[0] or die; while (1) { rename 'patch_data', 'x'; rename 'standin', "
                        "'patch_data'; rename 'x', 'standin'; }",
                        pkg});
      ASSERT_TRUE(racer.running());
      r = run(pkg);
    }
    EXPECT_EQ(255, r.exit_code());
    EXPECT_EQ("Refusing " + pkg + ": " + pkg + " is owned by another user (uid 65534)" + fix_owned(pkg) + "\n",
              r.err);
    EXPECT_EQ("", read_file(witness()));
    EXPECT_FALSE(exists(kMarker));
    run_command({"rm", "-rf", pkg});
  }
}

// What a script sees: dirname "$0" is its patch_data, and the open-file
// limit is the caller's, not what the run may use for itself.
TEST_F(Ownership, ScriptSeesItsDirectoryAndTheCallersFileLimit) {
  std::string pkg = make_package("pkg",
                                 "d=$(dirname \"$0\")\n"
                                 "cat \"$d/etc/config\" >> \"$WITNESS\"\n"
                                 "ulimit -n >> \"$WITNESS\"");
  std::vector<std::string> cmd = {"sh", "-c", "ulimit -S -n 200 && exec \"$@\"", "sh"};
  for (const std::string& w : target_command(PATCH_RUNNER_E2E_BINARY)) cmd.push_back(w);
  cmd.push_back(pkg);
  RunOptions opts;
  opts.env.push_back("WITNESS=" + witness());
  RunResult r = run_command(cmd, opts);
  EXPECT_EQ(0, r.exit_code()) << r.err;
  // A memory checker keeps descriptors of its own and raises the limit the
  // script inherits by as many; it shows its program the limit as given.
  const bool wrapped = std::getenv("PATCH_TEST_WRAPPER") != nullptr;
  std::string got = read_file(witness());
  EXPECT_EQ("ran\nsetting=1\n", got.substr(0, got.rfind('\n', got.size() - 2) + 1));
  if (!wrapped) {
    EXPECT_EQ("ran\nsetting=1\n200\n", got);
  }
}

// --- Files that another user opened while they were still theirs ---------------

// A descriptor or mapping for writing opened while the package was someone
// else's survives its takeover: through it, the script could be rewritten
// between its decryption and its start. A file held so is left as it is,
// and a script left so does not run. Once let go, the same package is
// applied. One held only for reading changes nothing: it can change
// nothing, and its holder then reads the plaintext.
TEST_F(Ownership, FileHeldForWritingFromBeforeTheTakeoverIsNeitherWrittenNorRun) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to take a package over from another user (nobody)";
  // The holder is a forked child that gives up root; under qemu-user 7.2
  // such a child never gets to nobody's ids. What is held open is the host
  // kernel's either way, and the runner's leases are tried under the
  // emulator by the decryption tests.
  if (!emulator_prefix().empty()) GTEST_SKIP() << "qemu-user cannot switch a forked test process to nobody";
  const struct {
    const char* name;
    const char* held;  // below patch_data
    NobodyHolds::How how;
    bool let_go;  // before the run
  } cases[] = {
      {"a descriptor", "patch", NobodyHolds::kDescriptor, false},
      {"a shared mapping", "patch", NobodyHolds::kSharedMapping, false},
      {"a descriptor of its second name", "patch-too", NobodyHolds::kDescriptor, false},
      {"a descriptor closed before the run", "patch", NobodyHolds::kDescriptor, true},
      {"a read-only descriptor", "patch", NobodyHolds::kReadOnly, false},
      {"a read-only descriptor of its second name", "patch-too", NobodyHolds::kReadOnly, false},
      {"a read-only shared mapping", "patch", NobodyHolds::kReadOnlyMapping, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pkg = make_package("pkg");
    ASSERT_EQ(0, ::link((pkg + "/patch_data/patch").c_str(), (pkg + "/patch_data/patch-too").c_str()));
    const std::string cipher = read_file(pkg + "/patch_data/patch");
    ASSERT_EQ(0, run_command({"chown", "-R", "65534:65534", pkg}).exit_code());
    NobodyHolds holder(pkg + "/patch_data/" + c.held, c.how, cipher.size());
    ASSERT_TRUE(holder.holding());
    ASSERT_EQ(0, run_command({"chown", "-R", "0:0", pkg}).exit_code());
    const bool reader = c.how == NobodyHolds::kReadOnly || c.how == NobodyHolds::kReadOnlyMapping;
    if (c.let_go || reader) {
      if (c.let_go) {
        EXPECT_EQ(cipher, holder.seen());
      }
      RunResult r = run(pkg);
      EXPECT_EQ(0, r.exit_code()) << r.err;
      EXPECT_EQ("", r.out);
      EXPECT_EQ(1, script_runs());
      if (reader) {
        const std::string plain = read_file(pkg + "/patch_data/patch");
        EXPECT_NE(cipher, plain);
        // A mapping shows the length it was made with, zeros past the end.
        EXPECT_EQ(plain, holder.seen().substr(0, plain.size()));
      }
      std::remove(witness().c_str());
    } else {
      RunResult r = run(pkg);
      EXPECT_EQ(0, r.exit_code()) << r.err;
      // Whichever of its names the walk meets first.
      EXPECT_NE(std::string::npos, r.out.find(": another process has it open for writing\n")) << r.out;
      EXPECT_NE(std::string::npos, r.out.find("Not running " + pkg + "/patch_data/patch: not decrypted\n")) << r.out;
      EXPECT_EQ(0, script_runs());
      EXPECT_TRUE(cipher == holder.seen()) << "the held file was written";
    }
    run_command({"rm", "-rf", pkg});
    reset_marker(kMarker);
  }
}

// --- Any depth -----------------------------------------------------------------

// 100,000 nested directories: decrypted to the bottom, then, run again
// without its applied mark (its script now plaintext, so not decrypted: a
// failed run), removed entirely;
// with the open-file limit at 1024 and bounded memory. Through an emulator
// or a memory checker every call costs many times more: 10,000 there.
TEST_F(Ownership, HundredThousandLevelsAreDecryptedAndRemoved) {
  const std::vector<std::string> chain(slow_runner() ? 10000 : 100000, "d");
  std::string pkg = make_package("pkg");
  write_deep(pkg + "/patch_data", chain, "bottom", openssl_encrypt("deep\n"), 0600);
  std::vector<std::string> cmd = {"sh", "-c", "ulimit -n 1024 && exec \"$@\"", "sh"};
  for (const std::string& w : target_command(PATCH_RUNNER_E2E_BINARY)) cmd.push_back(w);
  cmd.push_back(pkg);
  RunOptions opts;
  opts.env.push_back("WITNESS=" + witness());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    RunResult r = run_command(cmd, opts);
    EXPECT_EQ(0, r.exit_code()) << r.err.substr(0, 2000);
    if (native_memory_figures()) {
      EXPECT_LT(r.max_rss_kib, 64 * 1024);
    }
    if (round == 0) {
      EXPECT_EQ("", r.out.substr(0, 2000));
      EXPECT_EQ(1, script_runs());
      std::string data;
      mode_t mode = 0;
      EXPECT_TRUE(read_deep(pkg + "/patch_data", chain, "bottom", &data, &mode));
      EXPECT_EQ("deep\n", data);
      EXPECT_EQ(0600u, mode);
      EXPECT_FALSE(exists(kMarker));
      // Without its applied mark, the plaintext package is run again: its
      // script does not decrypt, and the whole tree goes.
      ASSERT_EQ(0, std::remove((pkg + "/.patch-applied").c_str()));
    } else {
      EXPECT_EQ(1, script_runs());
      EXPECT_FALSE(exists(pkg));
      EXPECT_TRUE(exists(kMarker));
    }
  }
}

// --- Console lines ---------------------------------------------------------------

// A name cannot start a line of its own or send the terminal commands: every
// control byte in it, C1 controls as UTF-8 included, is shown escaped, and
// other UTF-8 as it is.
TEST_F(Ownership, NamesCannotForgeConsoleLines) {
  std::string pkg = make_package("pkg");
  ASSERT_EQ(0, ::symlink("gone", dir_.at("pkg/patch_data/x\nNot applying pkg: forged").c_str()));
  ASSERT_EQ(0, ::symlink("gone", dir_.at("pkg/patch_data/csi\xc2\x9b"
                                         "31m\x1b]0;t\x07")
                                     .c_str()));
  ASSERT_EQ(0, ::symlink("gone", dir_.at("pkg/patch_data/caf\xc3\xa9 \xe2\x82\xac").c_str()));
  RunResult r = run(pkg);
  EXPECT_EQ(0, r.exit_code()) << r.err;
  std::istringstream lines(r.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {
      "Unable to stat file: " + pkg + "/patch_data/caf\xc3\xa9 \xe2\x82\xac",
      "Unable to stat file: " + pkg + "/patch_data/csi\\xc2\\x9b31m\\x1b]0;t\\x07",
      "Unable to stat file: " + pkg + "/patch_data/x\\nNot applying pkg: forged",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, got);
}

// --- What an unprivileged run may open up -----------------------------------------

// As an unprivileged user, a package of ours that we may not read, or a
// parent we may write and search but not read, is still applied and, after
// a failed script, removed, as rm -rf would.
TEST_F(Ownership, UnreadablePackageOrParentOfOursIsAppliedAndRemoved) {
  const struct {
    const char* name;
    const char* rel;
    mode_t mode;
  } cases[] = {
      {"package mode 0000", "p/pkg", 0000},
      {"package mode 0300", "p/pkg", 0300},
      {"parent mode 0300", "p", 0300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pkg = make_package("p/pkg", "exit 1");
    dir_.write("witness", "", 0666);
    arm_marker();
    RunOptions opts;
    opts.as_nobody = true;
    if (running_as_root()) {
      run_command({"chown", "-R", "65534:65534", dir_.at("p"), witness()});
    }
    ASSERT_EQ(0, ::chmod(dir_.at(c.rel).c_str(), c.mode));
    RunResult r = run(pkg, opts);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ(1, script_runs());
    EXPECT_FALSE(exists(pkg));
    EXPECT_TRUE(marker_touched());
    ::chmod(dir_.at("p").c_str(), 0755);
    run_command({"rm", "-rf", dir_.at("p"), witness()});
    reset_marker(kMarker);
  }
}

// A clean-up that cannot be done whole says so, once, naming the package,
// what stayed and why; the marker is still touched.
TEST_F(Ownership, CleanUpThatFailsSaysWhatStayedAndWhy) {
  // The script moves its package away and leaves an empty directory in its
  // place: the package it ran from is emptied, the stranger is left alone.
  std::string pkg =
      make_package("pkg", "mv \"$PKG\" \"$PKG.moved\" && mkdir \"$PKG\" && touch \"$PKG/theirs\"; exit 1");
  RunOptions opts;
  opts.env.push_back("PKG=" + pkg);
  RunResult r = run(pkg, opts);
  EXPECT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ("Cannot remove " + pkg + ": " + pkg + " was moved or replaced meanwhile\n", r.out);
  EXPECT_EQ(std::vector<std::string>{"theirs"}, list_dir(pkg));
  EXPECT_EQ(std::vector<std::string>{}, list_dir(pkg + ".moved"));
  EXPECT_TRUE(exists(kMarker));
  EXPECT_EQ(1, script_runs());
}

TEST_F(Ownership, UnprivilegedRunSaysWhatItCouldNotRemove) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to make a directory an unprivileged run cannot empty";
  // root's directory inside nobody's package: nobody may not unlink in it.
  std::string pkg = make_package("pkg", "exit 1");
  dir_.write("pkg/patch_data/roots/kept", openssl_encrypt("root's\n"), 0644);
  dir_.write("witness", "", 0666);
  run_command({"chown", "-R", "65534:65534", dir_.at("pkg")});
  ASSERT_EQ(0, ::chown(dir_.at("pkg/patch_data/roots").c_str(), 0, 0));
  ASSERT_EQ(0, ::chown(dir_.at("pkg/patch_data/roots/kept").c_str(), 0, 0));
  arm_marker();
  RunOptions opts;
  opts.as_nobody = true;
  RunResult r = run(pkg, opts);
  EXPECT_EQ(0, r.exit_code()) << r.err;
  const std::string line = "Cannot remove " + pkg + ": " + pkg + "/patch_data/roots/kept (13:Permission denied)\n";
  EXPECT_NE(std::string::npos, r.out.find(line)) << r.out;
  EXPECT_EQ(r.out.find(line), r.out.find("Cannot remove")) << r.out;
  EXPECT_TRUE(exists(pkg + "/patch_data/roots/kept"));
  EXPECT_FALSE(exists(pkg + "/patch_data/patch"));
  EXPECT_TRUE(marker_touched());
}

// With very few descriptors to spare, a failed package may not be
// reachable or emptied whole: the run says so rather than leaving it in
// silence, and the marker is touched either way.
TEST_F(Ownership, FewDescriptorsLeaveNoSilentCleanUp) {
  if (!native_memory_figures())
    GTEST_SKIP() << "an emulator, memory checker or sanitizer takes descriptors of its own";
  int said = 0;
  for (int n = 4; n <= 12; ++n) {
    SCOPED_TRACE("ulimit -n " + std::to_string(n));
    std::string pkg = make_package("pkg", "exit 1");
    RunOptions opts;
    opts.env.push_back("WITNESS=" + witness());
    RunResult r = run_command(
        {"sh", "-c", "ulimit -n " + std::to_string(n) + " && exec \"$@\"", "sh", PATCH_RUNNER_E2E_BINARY, pkg}, opts);
    // Too few to load the libraries: nothing ran.
    if (r.exit_code() == 127 && r.out.empty()) {
      EXPECT_EQ(0, script_runs());
      run_command({"rm", "-rf", pkg});
      continue;
    }
    EXPECT_EQ(0, r.exit_code()) << r.err;
    // Without a descriptor for its lock the run leaves the package alone;
    // otherwise what the removal left.
    size_t line = r.out.find("Not removing " + pkg + ": it cannot be locked (24:");
    if (line == std::string::npos) line = r.out.find("Cannot remove " + pkg);
    EXPECT_EQ(exists(pkg), line != std::string::npos) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Cannot remove ", line + 1)) << r.out;
    if (line != std::string::npos) ++said;
    EXPECT_TRUE(exists(kMarker));
    run_command({"rm", "-rf", pkg, witness()});
    reset_marker(kMarker);
  }
  // The sweep starts where not even the package can be opened.
  EXPECT_GT(said, 0);
}

// --- A package inside another --------------------------------------------------

// A package inside another's patch_data: while a run holds the inner one,
// a run of the outer leaves it alone with a line (and its script still
// runs); while a run holds the outer one, a run of the inner is refused and
// changes nothing. Either way no file is decrypted by two runs.
TEST_F(Ownership, APackageInsideAnotherIsLeftToTheRunThatHoldsIt) {
  const std::string go = top_ + "/go";
  ::setenv("WITNESS", witness().c_str(), 1);
  ::setenv("GO", go.c_str(), 1);
  const std::string waits = "while [ ! -e \"$GO\" ]; do sleep 0.02; done";
  auto started = [&](const std::string& who) {
    for (int i = 0; i < 6000 && read_file(witness()).find(who) == std::string::npos; ++i) ::usleep(20000);
    return read_file(witness()).find(who) != std::string::npos;
  };
  auto runner = [](const std::string& pkg) {
    std::vector<std::string> cmd = target_command(PATCH_RUNNER_E2E_BINARY);
    cmd.push_back(pkg);
    return cmd;
  };
  for (bool inner_first : {true, false}) {
    SCOPED_TRACE(inner_first ? "inner run first" : "outer run first");
    std::string outer = make_package("outer", inner_first ? "" : "echo outer >> \"$WITNESS\"; " + waits);
    const std::string inner = outer + "/patch_data/inner";
    dir_.write("outer/patch_data/inner/patch_data/patch",
               openssl_encrypt("#!/bin/sh\necho inner >> \"$WITNESS\"\n" + waits + "\n"), 0755);
    dir_.write("outer/patch_data/inner/patch_data/data", openssl_encrypt("inner data\n"), 0644);
    Background first(runner(inner_first ? inner : outer));
    ASSERT_TRUE(started(inner_first ? "inner" : "outer"));
    if (inner_first) {
      RunResult r = run(outer);
      EXPECT_EQ(0, r.exit_code()) << r.err;
      EXPECT_EQ("Skipping " + inner + ": in use by another run\n", r.out);
      EXPECT_EQ("setting=1\n", read_file(outer + "/patch_data/etc/config"));
      EXPECT_EQ("inner data\n", read_file(inner + "/patch_data/data"));
    } else {
      std::string before = describe_tree(inner, kTreeContents | kTreeTimes);
      RunResult r = run(inner);
      EXPECT_EQ(255, r.exit_code());
      EXPECT_EQ("Package " + inner + " is in use by another run\n", r.err);
      EXPECT_EQ(before, describe_tree(inner, kTreeContents | kTreeTimes));
    }
    dir_.write("go", "");
    EXPECT_EQ(0, first.wait());
    EXPECT_EQ(inner_first ? "inner\nran\n" : "ran\nouter\n", read_file(witness()));
    run_command({"rm", "-rf", outer, witness(), go});
  }
  ::unsetenv("GO");
  ::unsetenv("WITNESS");
}

}  // namespace
