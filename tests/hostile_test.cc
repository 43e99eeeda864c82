// The runner end to end against packages and callers that try to send it
// elsewhere: odd forms of the package path, the root directory, mounts and
// swaps inside the package while it works, a second run, trees deeper than
// PATH_MAX, a standard output nobody reads, and directories it may not
// enter. Every decoy lives in the test's own scratch directory.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fs_at.h"
#include "held_by_a_run.h"
#include "open_hook.h"
#include "printable.h"
#include "remove.h"
#include "resources.h"
#include "test_util.h"

extern char** environ;

namespace {

const std::string kMarker = PATCH_TEST_MARKER;
// The times an armed marker starts with; a touch replaces them.
const time_t kOldTime = 1000000000;

// True when the runner goes through a wrapper or an emulator, which makes
// each run many times slower: the stress cases then do fewer rounds.
bool slow_runner() { return target_command("x").size() > 1; }

std::string script_with(const std::string& tail) { return "#!/bin/sh\necho ran >> \"$WITNESS\"\n" + tail + "\n"; }

// --- The racer ---------------------------------------------------------------
//
// Swaps entries of a directory with stand-ins while the runner works
// through it. Each entry NAME has its stand-in made beforehand as
// "swap-NAME"; the racer exchanges the two names over and over, so that the
// runner finds now the entry, now the stand-in under the same name. It
// keeps pace with the runner, which takes the entries in the order the
// directory lists them, and works on the two entries just ahead of it,
// where a swap can land between the runner's look at an entry and its
// opening it.
//
// It is a process of its own: this program started again with
// PATCH_TEST_RACER in its environment, which then races instead of testing.
// A thread would do, but threads crash this program under the ARM emulator.

volatile std::sig_atomic_t racer_stop = 0;

std::vector<std::string> split_names(const std::string& joined) {
  std::vector<std::string> names;
  std::istringstream in(joined);
  for (std::string name; std::getline(in, name, ',');) names.push_back(name);
  return names;
}

// Whether the runner has yet to get to the entry at `path`. "dirs": a
// directory that still holds its file "file" (nothing outside has one);
// "files": a regular file that still starts with the ciphertext `head`,
// looked at without following a link or waiting on a FIFO.
bool runner_ahead(const std::string& kind, const std::string& head, const std::string& path) {
  if (kind == "dirs") return exists(path + "/file");
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::string buf(head.size(), '\0');
  bool ahead = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
               ::pread(fd, &buf[0], buf.size(), 0) == static_cast<ssize_t>(buf.size()) && buf == head;
  ::close(fd);
  return ahead;
}

// One atomic exchange where the file system has it; elsewhere three
// renames, which leave the name empty for a moment.
bool exchange_entry(const std::string& dir, const std::string& name) {
  std::string a = dir + "/" + name;
  std::string b = dir + "/swap-" + name;
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  std::string tmp = dir + "/tmp-" + name;
  return std::rename(a.c_str(), tmp.c_str()) == 0 && std::rename(b.c_str(), a.c_str()) == 0 &&
         std::rename(tmp.c_str(), b.c_str()) == 0;
}

// The racer's main: races until SIGTERM, then writes how many exchanges it
// made to PATCH_TEST_RACER_COUNT.
[[noreturn]] void race(const std::string& kind) {
  std::signal(SIGTERM, [](int) { racer_stop = 1; });
  const std::string dir = std::getenv("PATCH_TEST_RACER_DIR");
  const std::string head = std::getenv("PATCH_TEST_RACER_HEAD");
  const std::vector<std::string> names = split_names(std::getenv("PATCH_TEST_RACER_NAMES"));
  std::vector<std::string> order;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const struct dirent* e = ::readdir(d)) {
      if (std::find(names.begin(), names.end(), e->d_name) != names.end()) order.push_back(e->d_name);
    }
    ::closedir(d);
  }
  auto ahead = [&](size_t i) {
    return runner_ahead(kind, head, dir + "/" + order[i]) || runner_ahead(kind, head, dir + "/swap-" + order[i]);
  };
  if (std::FILE* ready = std::fopen(std::getenv("PATCH_TEST_RACER_READY"), "w")) std::fclose(ready);

  const size_t n = order.size();
  size_t done = 0;  // entries the runner is past
  long exchanges = 0;
  for (long turn = 0; racer_stop == 0; ++turn) {
    // An entry the runner skipped stays "ahead"; the next ones tell.
    for (size_t k = 3; k >= 1; --k) {
      if (done + k <= n && !ahead(done + k - 1)) {
        done += k;
        break;
      }
    }
    if (done >= n) {
      ::usleep(1000);
      continue;
    }
    if (exchange_entry(dir, order[std::min(n - 1, done + static_cast<size_t>(turn % 2))])) ++exchanges;
  }
  if (std::FILE* f = std::fopen(std::getenv("PATCH_TEST_RACER_COUNT"), "w")) {
    std::fprintf(f, "%ld\n", exchanges);
    std::fclose(f);
  }
  std::_Exit(0);
}

// Takes over before main() when this program is started as the racer.
struct RacerMode {
  RacerMode() {
    if (const char* kind = std::getenv("PATCH_TEST_RACER")) race(kind);
  }
} racer_mode;

// The racer over the entries `names` of `dir`, started by the test and
// ready to race when the constructor returns.
class Racer {
 public:
  Racer(const TempDir& scratch, const std::string& dir, const std::string& kind,
        const std::vector<std::string>& names, const std::string& head = "")
      : ready_(scratch.at("racer-ready")), count_(scratch.at("racer-count")) {
    char self[4096];
    ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return;
    std::vector<std::string> args = emulator_prefix();
    args.push_back(std::string(self, static_cast<size_t>(len)));
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ",") + name;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.insert(env.end(), {"PATCH_TEST_RACER=" + kind, "PATCH_TEST_RACER_DIR=" + dir, "PATCH_TEST_RACER_HEAD=" + head,
                           "PATCH_TEST_RACER_NAMES=" + joined, "PATCH_TEST_RACER_READY=" + ready_,
                           "PATCH_TEST_RACER_COUNT=" + count_});
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
      return;
    }
    // The emulator takes its time to start a program.
    for (int waited = 0; !exists(ready_) && waited < 60000; ++waited) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      ::usleep(1000);
    }
  }
  ~Racer() { stop(); }
  Racer(const Racer&) = delete;
  Racer& operator=(const Racer&) = delete;

  bool ready() const { return pid_ > 0 && exists(ready_); }
  // Stops it; how often it exchanged an entry and its stand-in.
  long stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return std::atol(read_file(count_).c_str());
  }

 private:
  std::string ready_;
  std::string count_;
  pid_t pid_ = -1;
};

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_marker(kMarker);
    // Writable for a script that runs as nobody.
    dir_.write("witness", "", 0666);
  }
  void TearDown() override { reset_marker(kMarker); }

  // A package at `d`/`rel` whose script appends "ran" to the witness file
  // and ends with `tail`, with an encrypted data file.
  std::string make_package(const TempDir& d, const std::string& rel, const std::string& tail) {
    d.write(rel + "/patch_data/patch", openssl_encrypt(script_with(tail)), 0755);
    d.write(rel + "/patch_data/etc/config", config_cipher(), 0640);
    return d.at(rel);
  }
  const std::string& config_cipher() {
    if (config_cipher_.empty()) config_cipher_ = openssl_encrypt("setting=1\n");
    return config_cipher_;
  }

  std::vector<std::string> runner() const { return target_command(PATCH_RUNNER_E2E_BINARY); }
  RunResult run(const std::vector<std::string>& args, RunOptions opts = {}) {
    std::vector<std::string> cmd = runner();
    cmd.insert(cmd.end(), args.begin(), args.end());
    opts.env.push_back("WITNESS=" + witness());
    return run_command(cmd, opts);
  }

  std::string witness() const { return dir_.at("witness"); }
  void reset_witness() const { dir_.write("witness", "", 0666); }
  int script_runs() const {
    std::string w = read_file(witness());
    int n = 0;
    for (size_t at = w.find("ran\n"); at != std::string::npos; at = w.find("ran\n", at + 1)) ++n;
    return n;
  }

  // A marker that a run as nobody can touch: present, nobody's when we are
  // root, with old times. The marker's directory is not nobody's to write.
  void arm_marker() const {
    reset_marker(kMarker);
    std::FILE* f = std::fopen(kMarker.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fclose(f);
    struct utimbuf old_times = {kOldTime, kOldTime};
    ASSERT_EQ(0, ::utime(kMarker.c_str(), &old_times));
    if (running_as_root()) {
      ASSERT_EQ(0, ::chown(kMarker.c_str(), 65534, 65534));
    }
  }
  // Whether a run touched the marker since reset_marker() or arm_marker().
  static bool marker_touched() {
    struct stat st;
    return ::stat(kMarker.c_str(), &st) == 0 && st.st_mtime != kOldTime;
  }

  TempDir dir_;
  std::string config_cipher_;
};

// --- The package path -----------------------------------------------------

// Whatever form the caller gives, the run decrypts, and after a failed
// script removes, the directory the path resolves to; a link to the package
// is not "the package", and "." cannot be removed by its name.
TEST_F(Hostile, EveryFormOfThePackagePathActsOnTheDirectoryItResolvesTo) {
  const struct {
    const char* name;
    std::string arg;
    std::string cwd;  // below the round's scratch directory
  } forms[] = {
      {"a link to the package", "pkg-link", ""},
      {"dot, from inside the package", ".", "pkg"},
      {"down and back up", "pkg/patch_data/sub/../..", ""},
      {"trailing dot", "pkg/.", ""},
  };
  for (const auto& f : forms) {
    for (const char* tail : {"exit 0", "exit 1"}) {
      SCOPED_TRACE(std::string(f.name) + " / " + tail);
      TempDir d;
      reset_marker(kMarker);
      reset_witness();
      std::string pkg = make_package(d, "pkg", tail);
      d.mkdir("pkg/patch_data/sub");
      ASSERT_EQ(0, ::symlink("gone", d.at("pkg/patch_data/dangling").c_str()));
      ASSERT_EQ(0, ::symlink("pkg", d.at("pkg-link").c_str()));
      d.write("pkg-decoy/keep", config_cipher());
      d.write("pkg-decoy/patch_data/patch", openssl_encrypt(script_with("exit 1")), 0755);
      std::string decoy_before = describe_tree(d.at("pkg-decoy"), kTreeContents);

      RunOptions opts;
      opts.cwd = f.cwd.empty() ? d.path() : d.at(f.cwd);
      RunResult r = run({f.arg}, opts);

      EXPECT_EQ(0, r.exit_code()) << r.err;
      EXPECT_EQ(1, script_runs());
      // Shown as given, not as resolved.
      EXPECT_NE(std::string::npos, r.out.find("Unable to stat file: " + f.arg + "/patch_data/dangling\n")) << r.out;
      bool failed = std::string(tail) == "exit 1";
      if (failed) {
        EXPECT_FALSE(exists(pkg)) << describe_tree(pkg, 0);
        EXPECT_TRUE(marker_touched());
      } else {
        EXPECT_EQ("setting=1\n", read_file(pkg + "/patch_data/etc/config"));
        EXPECT_FALSE(marker_touched());
      }
      EXPECT_EQ(decoy_before, describe_tree(d.at("pkg-decoy"), kTreeContents));
    }
  }
}

// A package directory that resolves to "/" would have the whole file
// system removed after its (missing) script failed. Should the refusal ever
// break, the damage is kept small: the run is nobody's when we are root.
TEST_F(Hostile, PackageDirectoryThatResolvesToTheRootIsRefused) {
  ASSERT_EQ(0, ::symlink("/", dir_.at("root-link").c_str()));
  std::string up;
  for (size_t i = 0; i <= static_cast<size_t>(std::count(dir_.path().begin(), dir_.path().end(), '/')); ++i) {
    up += "../";
  }
  const struct {
    std::string arg;
    std::string cwd;  // empty: the scratch directory
  } forms[] = {
      {"//", ""}, {"/tmp/..", ""}, {"/.", ""}, {"root-link", ""}, {"root-link/tmp/..", ""}, {up, ""}, {".", "/"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.arg + " from " + (f.cwd.empty() ? dir_.path() : f.cwd));
    arm_marker();
    reset_witness();
    RunOptions opts;
    opts.as_nobody = true;
    opts.cwd = f.cwd.empty() ? dir_.path() : f.cwd;
    RunResult r = run({f.arg}, opts);
    EXPECT_EQ(255, r.exit_code());
    EXPECT_EQ("Refusing " + f.arg + ": the package directory is the root directory\n", r.err);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(0, script_runs());
    EXPECT_FALSE(marker_touched());
  }
  EXPECT_TRUE(exists(dir_.at("root-link")));
}

// --- Mounts inside the package ----------------------------------------------

// The mounts below live in a private mount namespace, made by unshare -m.
bool can_mount(std::string* why) {
  if (!running_as_root()) {
    *why = "needs root to mount inside a private mount namespace (unshare -m)";
    return false;
  }
  RunResult probe = run_command({"unshare", "-m", "--propagation", "private", "true"});
  if (probe.exit_code() != 0) {
    *why = "unshare -m is not allowed here: " + probe.err;
    return false;
  }
  return true;
}

class Mounts : public Hostile {
 protected:
  // Runs a failing package whose script mounts `mount_command` (a command
  // line ending in the mount point, "$d/mnt", with $d the script's
  // directory) and writes "alive" into what it mounted, inside a private
  // mount namespace. Returns what `check`, run in that namespace after the
  // runner, printed.
  std::string run_mounting(const std::string& mount_command, const std::string& check) {
    pkg_ = make_package(dir_, "pkg",
                        "d=$(dirname \"$0\")\n"
                        "mkdir \"$d/mnt\" && " +
                            mount_command +
                            " || exit 2\n"
                            "echo alive > \"$d/mnt/alive\" && echo mounted >> \"$WITNESS\"\n"
                            "exit 1");
    std::vector<std::string> cmd = {
        "unshare", "-m", "--propagation", "private", "sh", "-c", "\"$@\"; echo \"status $?\"; " + check, "sh"};
    for (const auto& w : runner()) cmd.push_back(w);
    cmd.push_back(pkg_);
    RunOptions opts;
    opts.env = {"WITNESS=" + witness(), "OUTSIDE=" + dir_.at("outside"), "PKG=" + pkg_};
    RunResult r = run_command(cmd, opts);
    EXPECT_EQ("ran\nmounted\n", read_file(witness())) << r.err;
    // The rest of the package went; only the mount point is left.
    EXPECT_EQ(std::vector<std::string>{"mnt"}, list_dir(pkg_ + "/patch_data"));
    EXPECT_TRUE(marker_touched());
    return r.out;
  }

  // The removal says what it left.
  std::string kept_line() const {
    return "Cannot remove " + pkg_ + ": " + pkg_ + "/patch_data/mnt is a mount point\n";
  }

  std::string pkg_;
};

// What the failed script mounted inside its package stays, mount point and
// all; a tmpfs can only be looked into from within the namespace.
TEST_F(Mounts, RemovalLeavesAnotherFileSystemMountedInside) {
  std::string why;
  if (!can_mount(&why)) GTEST_SKIP() << why;
  std::string out = run_mounting("mount -t tmpfs tmpfs \"$d/mnt\"", "cat \"$PKG/patch_data/mnt/alive\"");
  EXPECT_EQ(kept_line() + "status 0\nalive\n", out);
}

// A bind mount of a directory outside shares the package's file system and
// device number: only the mount itself tells it apart.
TEST_F(Mounts, RemovalLeavesABindMountOfTheSameFileSystem) {
  std::string why;
  if (!can_mount(&why)) GTEST_SKIP() << why;
  dir_.write("outside/keep", config_cipher(), 0600);
  dir_.write("outside/sub/deeper", "deeper", 0644);
  std::string outside_before = describe_tree(dir_.at("outside"), kTreeContents);
  std::string out = run_mounting("mount --bind \"$OUTSIDE\" \"$d/mnt\"", "ls \"$PKG/patch_data/mnt\"");
  EXPECT_EQ(kept_line() + "status 0\nalive\nkeep\nsub\n", out);
  // "alive" went into the directory outside, through the mount.
  EXPECT_EQ("alive\n", read_file(dir_.at("outside/alive")));
  ASSERT_EQ(0, std::remove(dir_.at("outside/alive").c_str()));
  EXPECT_EQ(outside_before, describe_tree(dir_.at("outside"), kTreeContents));
}

// A package on a file system mounted noexec (usual for /tmp and RAM disks)
// could never start its script: a check says so, and a run says so before
// it decrypts anything, and ends as after a failed script.
TEST_F(Mounts, PackageOnANoexecFileSystemIsNeitherDecryptedNorRun) {
  std::string why;
  if (!can_mount(&why)) GTEST_SKIP() << why;
  make_package(dir_, "src", "");
  // A file that does not decrypt says, on standard error, whether a walk
  // reached it: a check does, a run must not.
  dir_.write("src/patch_data/ragged", std::string(17, 'x'));
  std::vector<std::string> cmd = private_mount_shell(
      "mount -t tmpfs -o noexec tmpfs \"$M\" && cp -a \"$SRC\" \"$M/pkg\" && "
      "\"$@\" --check \"$M/pkg\" 2>/dev/null; echo \"status $?\"; "
      "\"$@\" --apply \"$M/pkg\" 2>&1; echo \"status $?\"; ls -A \"$M\"");
  for (const auto& w : runner()) cmd.push_back(w);
  RunOptions opts;
  TempDir mnt;
  opts.env = {"WITNESS=" + witness(), "SRC=" + dir_.at("src"), "M=" + mnt.path()};
  RunResult r = run_command(cmd, opts);
  const std::string pkg = mnt.at("pkg");
  const std::string line = "Not running " + pkg + "/patch_data/patch: its file system is mounted noexec\n";
  EXPECT_EQ(line + pkg + ": would not apply (2 problems)\nstatus 1\n" + line + pkg + ": not applied: " + pkg +
                "/patch_data/patch: its file system is mounted noexec\nstatus 1\n",
            r.out)
      << r.err;
  EXPECT_EQ(0, script_runs());
  EXPECT_TRUE(marker_touched());
}

// vfat and exfat through FUSE keep no Unix owners or modes: mounted
// uid=0,gid=0,umask=022, every file shows root's 0755, the lock file the
// run makes with 0600 included. Where no other user can reach the package
// (a 0700 directory above the mount), the run says so and goes on;
// where others can, it refuses with that reason. It never leaves its lock
// file behind, so a later run meets the same judgement, not a file that no
// run made; one left by a run that was killed is judged the same way.
// fusefat writes at a position of its own after a read, whatever
// offset a write names (the way a rewrite in place writes): a check says
// so, and only exfat is applied here.
TEST_F(Mounts, LockFileOnAFuseFileSystemWithoutModes) {
  std::string why;
  if (!can_mount(&why)) GTEST_SKIP() << why;
  if (!exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse: the kernel has no FUSE";
  const struct {
    const char* kind;
    const char* tools;
    const char* mount;
    bool apply;
  } kinds[] = {
      {"vfat", "mkfs.vfat fusefat", "mkfs.vfat img >/dev/null && fusefat -o rw+,uid=0,gid=0,umask=022 img mnt",
       false},
      {"exfat", "mkfs.exfat mount.exfat-fuse losetup",
       "mkfs.exfat img >/dev/null && dev=$(losetup -f --show img) && "
       "mount.exfat-fuse -o uid=0,gid=0,umask=022 \"$dev\" mnt",
       true},
  };
  make_package(dir_, "src", "exit 0");
  make_package(dir_, "fail", "exit 1");
  int ran = 0;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    RunResult tools = run_command({"sh", "-c",
                                   std::string("for t in ") + k.tools +
                                       "; do command -v $t >/dev/null || PATH=$PATH:/usr/sbin:/sbin "
                                       "command -v $t >/dev/null || echo $t; done"});
    if (!tools.out.empty()) {
      std::printf("skipped %s: missing %s", k.kind, tools.out.c_str());
      continue;
    }
    ++ran;
    reset_witness();
    TempDir m;
    std::string script =
        std::string(
            "PATH=$PATH:/usr/sbin:/sbin; chmod 0700 \"$M\" && cd \"$M\" && truncate -s 32M img && mkdir mnt && ") +
        "{ " + k.mount + "; } >/dev/null 2>&1 || { echo cannot mount; exit 1; }\n" +
        "trap 'cd /; fusermount -u \"$M/mnt\"; [ -z \"$dev\" ] || losetup -d \"$dev\"' EXIT\n"
        "cp -r \"$SRC\" mnt/pkg && cp -r \"$SRC\" mnt/pkg2\n"
        "\"$@\" --check mnt/pkg; echo \"status $?\"; ls -A mnt/pkg\n";
    if (k.apply) {
      // A file unlinked while it is open stays, under a hidden name, until
      // it is closed: the lock file must be let go before its directory
      // can go.
      script +=
          "\"$@\" --apply mnt/pkg; echo \"status $?\"; ls -A mnt/pkg; cat mnt/pkg/patch_data/etc/config\n"
          "cp -r \"$FAIL\" mnt/pkg3 && \"$@\" --apply mnt/pkg3 | grep -v ^Locking; echo \"status $?\"; ls -A mnt\n"
          // A lock file left by a run that was killed shows 0755 too.
          "cp -r \"$SRC\" mnt/pkg4 && : > mnt/pkg4/.patch-run-lock && \"$@\" --apply mnt/pkg4; "
          "echo \"status $?\"; ls -A mnt/pkg4\n";
    }
    script +=
        "chmod 0755 \"$M\"\n"
        "for i in 1 2; do \"$@\" --apply mnt/pkg2 2>&1; echo \"status $?\"; ls -A mnt/pkg2; done\n";
    std::vector<std::string> cmd = private_mount_shell(script);
    for (const auto& w : runner()) cmd.push_back(w);
    RunOptions opts;
    opts.env = {"WITNESS=" + witness(), "SRC=" + dir_.at("src"), "FAIL=" + dir_.at("fail"), "M=" + m.path()};
    RunResult r = run_command(cmd, opts);
    const std::string not_kept = " its file system does not keep the mode 0600 it was made with";
    const std::string locking = "Locking mnt/pkg: " + m.at("mnt/pkg/.patch-run-lock") + " has mode 0755:" + not_kept +
                                ", and no other user can reach the package\n";
    std::string expected = locking +
                           (k.apply ? "mnt/pkg: would apply\nstatus 0\npatch_data\n"
                                    : "Not applying mnt/pkg: its file system does not write data where it is told\n"
                                      "mnt/pkg: would not apply (1 problem)\nstatus 1\npatch_data\n");
    if (k.apply) {
      expected += locking + "mnt/pkg: applied\nstatus 0\n.patch-applied\npatch_data\nsetting=1\n";
      expected += "mnt/pkg3: not applied: the patch script exited with status 1\nstatus 0\npkg\npkg2\n";
      expected +=
          "Locking mnt/pkg4: " + m.at("mnt/pkg4/.patch-run-lock") + " has mode 0755:" + not_kept +
          ", and no other user can reach the package\nmnt/pkg4: applied\nstatus 0\n.patch-applied\npatch_data\n";
    }
    // The parent of the temporary directory may be closed to others (a
    // private TMPDIR): the package is then still out of their reach.
    const std::string up = m.path().substr(0, m.path().rfind('/'));
    if (others_can_reach(up.empty() ? "/" : up)) {
      const std::string refusal = m.at("mnt/pkg2/.patch-run-lock") +
                                  " may be opened by other users (mode 0755):" + not_kept + "\n";
      for (int i = 0; i < 2; ++i) {
        expected += "Refusing mnt/pkg2: " + refusal + "mnt/pkg2: refused: " + refusal + "status 3\npatch_data\n";
      }
    } else {
      std::printf("not refused, %s: others cannot reach %s\n", k.kind, up.c_str());
      const std::string pkg2 = "Locking mnt/pkg2: " + m.at("mnt/pkg2/.patch-run-lock") +
                               " has mode 0755:" + not_kept + ", and no other user can reach the package\n";
      expected += pkg2 + "mnt/pkg2: applied\nstatus 0\n.patch-applied\npatch_data\n";
      expected +=
          "Not applying mnt/pkg2: it is applied already\nmnt/pkg2: applied already\nstatus 4\n"
          ".patch-applied\npatch_data\n";
    }
    EXPECT_EQ(expected, r.out) << r.err;
    EXPECT_EQ(k.apply ? 3 : 0, script_runs());
    EXPECT_EQ(k.apply, marker_touched());
    reset_marker(kMarker);
  }
  if (ran == 0) GTEST_SKIP() << "no FUSE file system without owners can be made here";
}

// --- Swaps while the runner works -------------------------------------------

// While a failed package is removed, its directories are swapped for links
// to a directory outside, again and again. The removal opens each directory
// itself, not whatever its name leads to a moment later, so nothing outside
// goes.
// (Removal.EmptiesOnlyTheDirectoryItLookedAt below makes such swaps at the
// worst moment, each time.)
TEST_F(Hostile, RemovalNeverFollowsADirectorySwappedForALink) {
  const int rounds = slow_runner() ? 4 : 25;
  const int dirs = 40;
  const std::string script = openssl_encrypt(script_with("exit 1"));
  long exchanges = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir d;
    reset_marker(kMarker);
    // No entry outside is called "file": the racer's look through a link
    // must not take the outside for a directory still to be removed.
    for (int i = 0; i < 8; ++i) d.write("outside/keep" + std::to_string(i), config_cipher());
    d.write("outside/inner/keep", config_cipher());
    const std::string outside = d.at("outside");
    const std::string outside_before = describe_tree(outside, kTreeContents);
    d.write("pkg/patch_data/patch", script, 0755);
    std::vector<std::string> names;
    for (int i = 0; i < dirs; ++i) {
      names.push_back("d" + std::to_string(i));
      d.write("pkg/patch_data/" + names.back() + "/file", config_cipher());
      ASSERT_EQ(0, ::symlink(outside.c_str(), d.at("pkg/patch_data/swap-" + names.back()).c_str()));
    }

    Racer racer(d, d.at("pkg/patch_data"), "dirs", names);
    ASSERT_TRUE(racer.ready());
    RunResult r = run({d.at("pkg")});
    exchanges += racer.stop();
    ASSERT_EQ(outside_before, describe_tree(outside, kTreeContents)) << r.out << r.err;
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_TRUE(marker_touched());
  }
  // The rounds are extra: whether a swap landed is luck, and the case
  // below makes one each time.
  if (exchanges == 0) std::printf("note: no swap landed in %d rounds\n", rounds);
}

// While a package is decrypted, its files are swapped for a link to a valid
// ciphertext outside the package or for a FIFO. The outside file stays as
// it is, byte for byte, and no run waits on a FIFO.
// (decrypt_test's FileSwappedRightBeforeItIsOpenedIsNeitherFollowedNorRead
// makes such swaps at the worst moment, each time.)
TEST_F(Hostile, DecryptionNeverFollowsAFileSwappedForALinkOrAFifo) {
  const int rounds = slow_runner() ? 4 : 25;
  const int files = 256;
  std::string plain;
  for (int i = 0; plain.size() < 16 * 1024 - 100; ++i) plain += "line " + std::to_string(i) + " of a package file\n";
  const std::string cipher = openssl_encrypt(plain);
  const std::string script = openssl_encrypt(script_with("exit 0"));
  long exchanges = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir d;
    reset_marker(kMarker);
    reset_witness();
    const std::string outside = d.write("outside/cipher", cipher, 0644);
    d.write("pkg/patch_data/patch", script, 0755);
    std::vector<std::string> names;
    for (int i = 0; i < files; ++i) {
      names.push_back("f" + std::to_string(i));
      d.write("pkg/patch_data/data/" + names.back(), cipher, 0644);
      std::string stand_in = d.at("pkg/patch_data/data/swap-" + names.back());
      ASSERT_EQ(0, i % 2 == 0 ? ::symlink(outside.c_str(), stand_in.c_str()) : ::mkfifo(stand_in.c_str(), 0644));
    }

    std::vector<std::string> cmd = {"timeout", "-k", "5", "60"};
    for (const auto& w : runner()) cmd.push_back(w);
    cmd.push_back(d.at("pkg"));
    RunOptions opts;
    opts.env.push_back("WITNESS=" + witness());
    Racer racer(d, d.at("pkg/patch_data/data"), "files", names, cipher.substr(0, 16));
    ASSERT_TRUE(racer.ready());
    RunResult r = run_command(cmd, opts);
    exchanges += racer.stop();
    ASSERT_TRUE(read_file(outside) == cipher) << "the ciphertext outside the package changed\n" << r.out << r.err;
    // 124: timeout had to stop it.
    ASSERT_EQ(0, r.exit_code()) << r.out << r.err;
    EXPECT_EQ(1, script_runs());
  }
  // The rounds are extra: whether a swap landed is luck, and decrypt_test
  // makes one each time.
  if (exchanges == 0) std::printf("note: no swap landed in %d rounds\n", rounds);
}

// The removal's swaps again, each made at the worst moment: in-process,
// after the removal has looked at a directory and right before it opens it
// to empty it. What took the directory's place is left as it is, wherever
// it came from; the rest of the package goes.
TEST(Removal, EmptiesOnlyTheDirectoryItLookedAt) {
  const struct {
    const char* name;
    std::function<void(const TempDir&)> swap;  // replaces pkg/patch_data/victim
    const char* kept;                          // what must stay as the swap left it
  } cases[] = {
      {"a link to a directory outside",
       [](const TempDir& d) {
         ASSERT_EQ(0, std::rename(d.at("pkg/patch_data/victim").c_str(), d.at("away").c_str()));
         ASSERT_EQ(0, ::symlink(d.at("outside").c_str(), d.at("pkg/patch_data/victim").c_str()));
       },
       "outside"},
      {"the directory itself, moved out, behind a link",
       [](const TempDir& d) {
         ASSERT_EQ(0, std::rename(d.at("pkg/patch_data/victim").c_str(), d.at("outside/victim").c_str()));
         ASSERT_EQ(0, ::symlink(d.at("outside/victim").c_str(), d.at("pkg/patch_data/victim").c_str()));
       },
       "outside"},
      {"a directory moved in from elsewhere",
       [](const TempDir& d) {
         ASSERT_EQ(0, std::rename(d.at("pkg/patch_data/victim").c_str(), d.at("away").c_str()));
         ASSERT_EQ(0, std::rename(d.at("outside").c_str(), d.at("pkg/patch_data/victim").c_str()));
       },
       "pkg/patch_data/victim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.write("pkg/patch_data/patch", "#!/bin/sh\n", 0755);
    d.write("pkg/patch_data/victim/file", "package");
    d.write("pkg/patch_data/victim/deeper/file", "package");
    d.write("pkg/patch_data/z/file", "package");
    d.write("outside/keep", "outside");
    d.write("outside/sub/keep", "outside");
    std::string kept_after_swap;
    g_open_flags = [](int flags) { return (flags & O_DIRECTORY) != 0 && (flags & O_PATH) == 0; };
    g_open_name = "victim";
    g_before_open = [&] {
      c.swap(d);
      kept_after_swap = describe_tree(d.at(c.kept), kTreeContents);
    };
    Fd parent(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd pkg(::open(d.at("pkg").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(parent.get(), 0);
    ASSERT_GE(pkg.get(), 0);
    int rc = remove_package(parent.get(), "pkg", pkg.get());
    EXPECT_FALSE(g_before_open) << "the swap was never made";
    g_before_open = nullptr;
    // The package cannot go whole: what is in victim's place stays.
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(kept_after_swap, describe_tree(d.at(c.kept), kTreeContents));
    EXPECT_EQ(std::vector<std::string>{"victim"}, list_dir(d.at("pkg/patch_data")));
  }
}

// --- A second run -----------------------------------------------------------

// A run that finds the package locked by another run (here: the test) does
// nothing at all; once the lock is gone, a run goes ahead as usual. The lock
// is the directory's, so a run that names it through a link is held too.
TEST_F(Hostile, RunOnAPackageLockedByAnotherRunTouchesNothing) {
  for (const char* tail : {"exit 0", "exit 1"}) {
    for (const char* via : {"pkg", "pkg-link"}) {
      SCOPED_TRACE(std::string(tail) + " / " + via);
      TempDir d;
      reset_marker(kMarker);
      reset_witness();
      std::string pkg = make_package(d, "pkg", tail);
      ASSERT_EQ(0, ::symlink("pkg", d.at("pkg-link").c_str()));
      std::string arg = d.at(via);
      {
        HeldByARun lock(pkg);
        ASSERT_TRUE(lock.locked());
        RunResult r = run({arg});
        EXPECT_EQ(255, r.exit_code());
        EXPECT_EQ("Package " + arg + " is in use by another run\n", r.err);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(config_cipher(), read_file(pkg + "/patch_data/etc/config"));
        EXPECT_EQ(openssl_encrypt(script_with(tail)), read_file(pkg + "/patch_data/patch"));
        EXPECT_EQ(0, script_runs());
        EXPECT_FALSE(marker_touched());
      }
      RunResult r = run({arg});
      EXPECT_EQ(0, r.exit_code()) << r.err;
      EXPECT_EQ(1, script_runs());
      bool failed = std::string(tail) == "exit 1";
      EXPECT_EQ(failed, !exists(pkg));
      EXPECT_EQ(failed, marker_touched());
      if (!failed) {
        EXPECT_EQ("setting=1\n", read_file(pkg + "/patch_data/etc/config"));
      }
    }
  }
}

// A package inside another's patch_data that a run holds (here: the test)
// is that run's: the outer run neither decrypts nor removes anything in
// it, with a line, whether its own script succeeds or fails. After a
// failure the rest of the outer package goes, but its run record stays:
// part of the package is left, and the next run must not take it for a
// fresh or an applied one.
TEST_F(Hostile, PackageInsideAnotherThatARunHoldsIsLeftToThatRun) {
  for (const char* tail : {"exit 0", "exit 1"}) {
    SCOPED_TRACE(tail);
    TempDir d;
    reset_marker(kMarker);
    reset_witness();
    std::string outer = make_package(d, "outer", tail);
    std::string inner = make_package(d, "outer/patch_data/inner", "exit 0");
    HeldByARun lock(inner);
    ASSERT_TRUE(lock.locked());
    const std::string inner_before = describe_tree(inner, kTreeContents);
    RunResult r = run({outer});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ(1, script_runs());
    EXPECT_EQ(inner_before, describe_tree(inner, kTreeContents));
    const std::string skipped = "Skipping " + inner + ": in use by another run\n";
    if (std::string(tail) == "exit 0") {
      EXPECT_EQ(skipped, r.out);
      EXPECT_EQ("setting=1\n", read_file(outer + "/patch_data/etc/config"));
      EXPECT_EQ((std::vector<std::string>{".patch-applied", "patch_data"}), list_dir(outer));
      EXPECT_FALSE(exists(kMarker));
    } else {
      EXPECT_EQ(skipped + "Cannot remove " + outer + ": " + inner + " is in use by another run\n", r.out);
      EXPECT_EQ(std::vector<std::string>{"inner"}, list_dir(outer + "/patch_data"));
      EXPECT_EQ((std::vector<std::string>{".patch-run-in-progress", "patch_data"}), list_dir(outer));
      EXPECT_TRUE(exists(kMarker));
    }
  }
}

// Inside patch_data, where the ways up to it let others in: a sticky
// directory others may write (anyone may add files before the script
// runs), and a file the group may write below a directory that only the
// group may search (the group can still reach it).
TEST_F(Hostile, EntriesInsidePatchDataThatOthersCouldChangeAreRefused) {
  const struct {
    const char* name;
    const char* dir;  // below patch_data, with `dir_mode`
    mode_t dir_mode;
    const char* file;  // in it, with `file_mode`; refused when given
    mode_t file_mode;
  } cases[] = {
      {"a sticky directory others may write", "tmp", 01777, nullptr, 0},
      {"a file the group may write, the group may search", "etc", 0710, "config", 0620},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    reset_marker(kMarker);
    reset_witness();
    std::string pkg = make_package(d, "pkg", "exit 0");
    const std::string dir = pkg + "/patch_data/" + c.dir;
    d.mkdir(std::string("pkg/patch_data/") + c.dir);
    std::string refused = dir;
    mode_t refused_mode = c.dir_mode;
    if (c.file != nullptr) {
      refused = dir + "/" + c.file;
      refused_mode = c.file_mode;
      ASSERT_EQ(0, ::chmod(refused.c_str(), c.file_mode));
    }
    ASSERT_EQ(0, ::chmod(dir.c_str(), c.dir_mode));
    // The group's way in matters only where it reaches the package.
    bool reachable = true;
    for (std::string up = pkg; up.size() > 1; up = up.substr(0, std::max<size_t>(1, up.rfind('/')))) {
      reachable = reachable && (file_mode(up) & (S_IXGRP | S_IXOTH)) != 0;
    }
    if (!reachable) {
      std::printf("note: \"%s\" is left out: others cannot reach %s\n", c.name, pkg.c_str());
      continue;
    }
    const std::string before = describe_tree(pkg, kTreeContents | kTreeTimes);
    RunResult r = run({pkg});
    EXPECT_EQ(255, r.exit_code()) << r.out << r.err;
    EXPECT_EQ("Refusing " + pkg + ": " + refused + " is writable by other users (mode " + mode_text(refused_mode) +
                  ")" + fix_writable(pkg) + "\n",
              r.err);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(before, describe_tree(pkg, kTreeContents | kTreeTimes));
    EXPECT_EQ(0, script_runs());
    EXPECT_FALSE(exists(kMarker));
  }
}

// Anyone who may open a package directory may flock it: such a lock, on
// the package or on a directory above it, holds no run back.
TEST_F(Hostile, LockOnThePackageDirectoryByAnyoneHoldsNoRunBack) {
  std::string pkg = make_package(dir_, "way/pkg", "exit 0");
  Fd on_pkg(::open(pkg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd on_way(::open(dir_.at("way").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(0, ::flock(on_pkg.get(), LOCK_EX | LOCK_NB));
  ASSERT_EQ(0, ::flock(on_way.get(), LOCK_EX | LOCK_NB));
  reset_witness();
  RunResult r = run({pkg});
  EXPECT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(1, script_runs());
  EXPECT_EQ("setting=1\n", read_file(pkg + "/patch_data/etc/config"));
}

// A file at the lock's name that no run made (here: one that others may
// open, and so flock) refuses a run and a check before anything is touched.
TEST_F(Hostile, LockFileThatNoRunMadeRefusesTheRun) {
  std::string pkg = make_package(dir_, "pkg", "exit 1");
  dir_.write("pkg/.patch-run-lock", "", 0644);
  const std::string before = describe_tree(pkg, kTreeContents | kTreeTimes);
  for (const std::vector<std::string>& args : {std::vector<std::string>{pkg}, {"--check", pkg}}) {
    SCOPED_TRACE(args[0]);
    reset_witness();
    RunResult r = run(args);
    EXPECT_EQ(255, r.exit_code());
    EXPECT_EQ("Refusing " + pkg + ": " + pkg + "/.patch-run-lock may be opened by other users (mode 0644)\n", r.err);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(before, describe_tree(pkg, kTreeContents | kTreeTimes));
    EXPECT_EQ(0, script_runs());
    EXPECT_FALSE(marker_touched());
  }
}

// --- Depth -------------------------------------------------------------------

// A file more than PATH_MAX below the package is reached like any other:
// decrypted exactly when the script succeeds, removed with the package when
// it fails.
TEST_F(Hostile, TreeDeeperThanPathMaxIsHandledToTheBottom) {
  std::vector<std::string> chain;
  size_t depth = 0;
  for (char c = 'a'; chain.size() < 25; ++c) {
    chain.push_back(std::string(200, c));
    depth += 201;
  }
  ASSERT_GT(depth, static_cast<size_t>(PATH_MAX));
  const std::string plain = "at the bottom\n";
  const std::string cipher = openssl_encrypt(plain);
  for (const char* tail : {"exit 0", "exit 1"}) {
    SCOPED_TRACE(tail);
    TempDir d;
    reset_marker(kMarker);
    reset_witness();
    std::string pkg = make_package(d, "pkg", tail);
    write_deep(pkg + "/patch_data", chain, "bottom", cipher, 0640);
    RunResult r = run({pkg});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ(1, script_runs());
    if (std::string(tail) == "exit 0") {
      std::string got;
      mode_t mode = 0;
      ASSERT_TRUE(read_deep(pkg + "/patch_data", chain, "bottom", &got, &mode));
      EXPECT_EQ(plain, got);
      EXPECT_EQ(0640u, mode);
      EXPECT_EQ("", r.out);
    } else {
      EXPECT_FALSE(exists(pkg)) << list_dir(pkg + "/patch_data").size() << " entries left in patch_data";
      EXPECT_TRUE(marker_touched());
    }
  }
}

// --- Standard output without a reader -----------------------------------------

// Makes SIGPIPE's default disposition the one our children start with for
// the scope, whatever the test program was started with: an ignored signal
// would stay ignored across posix_spawn() and hide what is tested.
class DefaultSigpipe {
 public:
  DefaultSigpipe() : old_(std::signal(SIGPIPE, SIG_DFL)) {}
  ~DefaultSigpipe() { std::signal(SIGPIPE, old_); }
  DefaultSigpipe(const DefaultSigpipe&) = delete;
  DefaultSigpipe& operator=(const DefaultSigpipe&) = delete;

 private:
  void (*old_)(int);
};

class DeadPipe : public Hostile {
 protected:
  // Runs a failing package with standard output a pipe whose reader has
  // exited. A dangling link makes the runner write a line before it starts
  // the script, which writes the SigIgn mask it started with to the witness
  // file. Returns the runner's exit status as the shell saw it.
  std::string run_into_dead_pipe() {
    pkg_ = make_package(dir_, "pkg",
                        "while read -r key value; do\n"
                        "  if [ \"$key\" = SigIgn: ]; then echo \"sigign $value\" >> \"$WITNESS\"; fi\n"
                        "done < /proc/$$/status\n"
                        "exit 1");
    EXPECT_EQ(0, ::symlink("gone", (pkg_ + "/patch_data/dangling").c_str()));
    DefaultSigpipe sigpipe;
    std::vector<std::string> cmd = {"sh", "-c", "( sleep 1; \"$@\" 2>\"$ERR\"; echo $? > \"$STATUS\" ) | true", "sh"};
    for (const auto& w : runner()) cmd.push_back(w);
    cmd.push_back(pkg_);
    RunOptions opts;
    opts.env = {"WITNESS=" + witness(), "ERR=" + dir_.at("err"), "STATUS=" + dir_.at("status")};
    RunResult r = run_command(cmd, opts);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    return read_file(dir_.at("status"));
  }
  std::string runner_err() const { return read_file(dir_.at("err")); }

  std::string pkg_;
};

TEST_F(DeadPipe, RunOutlivesAStandardOutputWithoutReader) {
  // 141 = 128 + SIGPIPE: killed by its first write.
  EXPECT_EQ("0\n", run_into_dead_pipe()) << runner_err();
  EXPECT_EQ(1, script_runs());
  EXPECT_FALSE(exists(pkg_));
  EXPECT_TRUE(marker_touched());
}

TEST_F(DeadPipe, ScriptStartsWithSigpipeAtItsDefault) {
  run_into_dead_pipe();
  std::string w = read_file(witness());
  size_t at = w.find("sigign ");
  ASSERT_NE(std::string::npos, at) << w << runner_err();
  unsigned long long mask = std::strtoull(w.c_str() + at + 7, nullptr, 16);
  // Bit 12 is signal 13, SIGPIPE.
  EXPECT_EQ(0ull, mask & 0x1000ull) << w;
}

// --- An ordinary user ----------------------------------------------------------

// Directories of the running user that it may not list or enter, one inside
// the other, are opened up and emptied: nothing of the failed package stays.
TEST_F(Hostile, RemovalEmptiesLockedDirectoriesOfTheRunningUser) {
  // As root the run is nobody's, so the package and its parent must be too.
  dir_.mkdir("home", 0755);
  std::string pkg = make_package(dir_, "home/pkg", "exit 1");
  dir_.write("home/pkg/patch_data/locked/inner/file", "plain", 0644);
  dir_.write("home/pkg/patch_data/locked/file", "plain", 0644);
  if (running_as_root()) {
    RunResult own = run_command({"chown", "-R", "65534:65534", dir_.at("home")});
    ASSERT_EQ(0, own.exit_code()) << own.err;
  }
  ASSERT_EQ(0, ::chmod((pkg + "/patch_data/locked/inner").c_str(), 0));
  ASSERT_EQ(0, ::chmod((pkg + "/patch_data/locked").c_str(), 0));
  arm_marker();
  RunOptions opts;
  opts.as_nobody = true;
  RunResult r = run({pkg}, opts);
  EXPECT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ(1, script_runs());
  EXPECT_FALSE(exists(pkg)) << describe_tree(pkg, 0);
  EXPECT_TRUE(marker_touched());
}

// The same for every mode of our own that lacks any of read, write and
// search: read-only ones (0555, 0500) can be listed but not emptied, the
// others not even listed. The package directory itself is read-only too.
TEST_F(Hostile, RemovalOpensUpEveryDirectoryOfTheRunningUserThatLacksAPermission) {
  const mode_t modes[] = {0555, 0500, 0300, 0100, 0600};
  dir_.mkdir("home", 0755);
  std::string pkg = make_package(dir_, "home/pkg", "exit 1");
  for (mode_t mode : modes) {
    const std::string rel = "home/pkg/patch_data/m" + mode_text(mode);
    dir_.write(rel + "/file", "plain", 0644);
    dir_.write(rel + "/inner/file", "plain", 0644);
  }
  if (running_as_root()) {
    RunResult own = run_command({"chown", "-R", "65534:65534", dir_.at("home")});
    ASSERT_EQ(0, own.exit_code()) << own.err;
  }
  // Children first: a parent without search permission would keep us out.
  for (mode_t mode : modes) {
    const std::string dir = pkg + "/patch_data/m" + mode_text(mode);
    ASSERT_EQ(0, ::chmod((dir + "/inner").c_str(), mode));
    ASSERT_EQ(0, ::chmod(dir.c_str(), mode));
  }
  ASSERT_EQ(0, ::chmod(pkg.c_str(), 0555));
  arm_marker();
  RunOptions opts;
  opts.as_nobody = true;
  RunResult r = run({pkg}, opts);
  EXPECT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ(1, script_runs());
  EXPECT_FALSE(exists(pkg)) << describe_tree(pkg, 0) << r.out;
  EXPECT_TRUE(marker_touched());
}

}  // namespace
