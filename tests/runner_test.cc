// The runner end to end: the built binary on packages whose files the
// `openssl enc` command line encrypted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "applied_versions.h"
#include "decrypt.h"
#include "fs_at.h"
#include "held_by_a_run.h"
#include "package_layout.h"
#include "progress_line.h"
#include "script.h"
#include "test_util.h"

namespace {

const std::string kMarker = PATCH_TEST_MARKER;

// `path` without links, as the runner names what it refuses.
std::string real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? real.get() : path;
}

class Runner : public ::testing::Test {
 protected:
  void SetUp() override { reset_marker(kMarker); }
  void TearDown() override { reset_marker(kMarker); }

  // A package at `rel` whose script appends its name to the witness file and
  // ends with `script_tail`; a data file and a decoy directory beside it.
  std::string make_package(const std::string& rel, const std::string& script_tail, mode_t script_mode = 0755) {
    // Afresh: a package an earlier case applied is marked so, and left alone.
    run_command({"rm", "-rf", "--", dir_.at(rel)});
    std::string script = "#!/bin/sh\necho ran >> \"$WITNESS\"\n" + script_tail + "\n";
    dir_.write(rel + "/patch_data/patch", openssl_encrypt(script), script_mode);
    dir_.write(rel + "/patch_data/etc/config", openssl_encrypt("setting=1\n"), 0640);
    return dir_.at(rel);
  }

  RunResult run(const std::vector<std::string>& args, RunOptions opts = {}) {
    std::vector<std::string> cmd = target_command(PATCH_RUNNER_E2E_BINARY);
    cmd.insert(cmd.end(), args.begin(), args.end());
    opts.env.push_back("WITNESS=" + witness());
    return run_command(cmd, opts);
  }

  std::string witness() const { return dir_.at("witness"); }
  int script_runs() const {
    std::string w = read_file(witness());
    return static_cast<int>(std::count(w.begin(), w.end(), '\n'));
  }

  TempDir dir_;
};

TEST_F(Runner, SuccessfulScriptKeepsTheDecryptedPackage) {
  std::string pkg = make_package("pkg", "test \"$(cat \"$(dirname \"$0\")/etc/config\")\" = setting=1");
  RunResult r = run({pkg});
  EXPECT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ(1, script_runs());
  EXPECT_EQ("setting=1\n", read_file(pkg + "/patch_data/etc/config"));
  EXPECT_EQ(0640u, file_mode(pkg + "/patch_data/etc/config"));
  EXPECT_EQ(0755u, file_mode(pkg + "/patch_data/patch"));
  EXPECT_FALSE(exists(kMarker));
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
}

TEST_F(Runner, FailedScriptRemovesThePackageAndTouchesTheMarker) {
  const struct {
    const char* name;
    std::string tail;
    mode_t mode;
    int runs;  // how often the script body ran
  } cases[] = {
      {"exit 1", "exit 1", 0755, 1},
      {"exit 7", "exit 7", 0755, 1},
      {"killed by a signal", "kill -TERM $$", 0755, 1},
      {"interrupt", "kill -INT $$; sleep 5", 0755, 1},
      {"not executable (126)", "exit 0", 0644, 0},
      // The shell that runs the script is its parent, unless it replaced
      // itself by the script; either way the wait status is a signal's.
      {"its shell killed by a signal",
       "case \"$(tr '\\0' ' ' < /proc/$PPID/cmdline)\" in 'sh -c '*) kill -KILL $PPID ;; *) kill -KILL $$ ;; esac\n"
       "exit 0",
       0755, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(kMarker.c_str());
    std::remove(witness().c_str());
    std::string pkg = make_package("pkg", c.tail, c.mode);
    dir_.write("pkg-decoy/keep", "keep");
    // A link inside the package to a directory outside it: removed, never
    // followed.
    dir_.write("outside/keep", "keep");
    ASSERT_EQ(0, ::symlink(dir_.at("outside").c_str(), (pkg + "/link").c_str()));
    ::chmod((pkg + "/patch_data/etc").c_str(), 0555);
    RunResult r = run({pkg});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ(c.runs, script_runs());
    EXPECT_FALSE(exists(pkg));
    EXPECT_TRUE(exists(kMarker));
    EXPECT_EQ("keep", read_file(dir_.at("pkg-decoy/keep")));
    EXPECT_EQ("keep", read_file(dir_.at("outside/keep")));
  }
}

TEST_F(Runner, ScriptThatThisRunDidNotDecryptNeverRuns) {
  const std::string plain_script = "#!/bin/sh\necho ran >> \"$WITNESS\"\nexit 0\n";
  const struct {
    const char* name;
    std::function<void(const TempDir&)> make;  // makes "pkg"
    std::string line;                          // after the package path
  } cases[] = {
      {"no script", [](const TempDir& d) { d.write("pkg/patch_data/other", openssl_encrypt("x")); },
       "/patch_data/patch: no such file"},
      {"never encrypted", [&](const TempDir& d) { d.write("pkg/patch_data/patch", plain_script, 0755); },
       "/patch_data/patch: not decrypted"},
      {"link to a script outside",
       [&](const TempDir& d) {
         d.write("elsewhere/patch", openssl_encrypt(plain_script), 0755);
         d.mkdir("pkg/patch_data");
         ASSERT_EQ(0, ::symlink(d.at("elsewhere/patch").c_str(), d.at("pkg/patch_data/patch").c_str()));
       },
       "/patch_data/patch: not decrypted"},
      {"a FIFO",
       [](const TempDir& d) {
         d.mkdir("pkg/patch_data");
         ASSERT_EQ(0, ::mkfifo(d.at("pkg/patch_data/patch").c_str(), 0755));
       },
       "/patch_data/patch: not decrypted"},
      {"no patch_data", [](const TempDir& d) { d.mkdir("pkg"); }, "/patch_data/patch: no such file"},
      {"patch_data leads outside",
       [&](const TempDir& d) {
         d.write("elsewhere/patch", openssl_encrypt(plain_script), 0755);
         d.mkdir("pkg");
         ASSERT_EQ(0, ::symlink("../elsewhere", d.at("pkg/patch_data").c_str()));
       },
       "/patch_data/patch: no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    reset_marker(kMarker);
    c.make(dir);
    RunResult r = run({dir.at("pkg")});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ(0, script_runs());
    EXPECT_NE(std::string::npos, r.out.find("Not running " + dir.at("pkg") + c.line + "\n")) << r.out;
    EXPECT_FALSE(exists(dir.at("pkg")));
    EXPECT_TRUE(exists(kMarker));
    if (exists(dir.at("elsewhere/patch"))) {
      EXPECT_EQ(openssl_encrypt(plain_script), read_file(dir.at("elsewhere/patch")));
    }
  }
}

// patch and patch_data may be links that stay inside the package, absolute
// ones too (naming the resolved place); a script reached through them runs
// like any other, wherever on the way an absolute link starts the way down
// afresh, and whatever the length of a link's target.
TEST_F(Runner, ScriptReachedThroughLinksWithinThePackageRuns) {
  const std::string script = openssl_encrypt("#!/bin/sh\necho ran >> \"$WITNESS\"\nexit 0\n");
  std::string dots;
  while (dots.size() < 300) dots += "./";
  const struct {
    const char* name;
    const char* arg;  // the package as given
    // Makes the package, given the real path of the scratch directory.
    std::function<void(const TempDir&, const std::string&)> make;
  } cases[] = {
      {"patch, an absolute link", "pkg",
       [&](const TempDir& d, const std::string& real) {
         d.write("pkg/patch_data/sub/b/real-patch", script, 0755);
         ASSERT_EQ(
             0, ::symlink((real + "/pkg/patch_data/sub/b/real-patch").c_str(), d.at("pkg/patch_data/patch").c_str()));
       }},
      {"patch, a link whose target is longer than 256 bytes", "pkg",
       [&](const TempDir& d, const std::string&) {
         d.write("pkg/patch_data/sub/b/real-patch", script, 0755);
         ASSERT_EQ(0, ::symlink((dots + "sub/b/real-patch").c_str(), d.at("pkg/patch_data/patch").c_str()));
       }},
      {"patch_data, an absolute link", "pkg",
       [&](const TempDir& d, const std::string& real) {
         d.write("pkg/data/patch", script, 0755);
         ASSERT_EQ(0, ::symlink((real + "/pkg/data").c_str(), d.at("pkg/patch_data").c_str()));
       }},
      {"patch_data through an absolute link in a subdirectory", "pkg",
       [&](const TempDir& d, const std::string& real) {
         d.write("pkg/store/data/sub/b/real-patch", script, 0755);
         d.mkdir("pkg/sub");
         ASSERT_EQ(0, ::symlink((real + "/pkg/store").c_str(), d.at("pkg/sub/abs").c_str()));
         ASSERT_EQ(0, ::symlink("sub/abs/data", d.at("pkg/patch_data").c_str()));
         ASSERT_EQ(
             0, ::symlink((real + "/pkg/store/data/sub/b/real-patch").c_str(), d.at("pkg/store/data/patch").c_str()));
       }},
      {"the package through an absolute link on its path", "via/abs/pkg",
       [&](const TempDir& d, const std::string& real) {
         d.write("store/pkg/patch_data/sub/b/real-patch", script, 0755);
         ASSERT_EQ(0, ::symlink((real + "/store/pkg/patch_data/sub/b/real-patch").c_str(),
                                d.at("store/pkg/patch_data/patch").c_str()));
         d.mkdir("via");
         ASSERT_EQ(0, ::symlink((real + "/store").c_str(), d.at("via/abs").c_str()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    reset_marker(kMarker);
    std::remove(witness().c_str());
    const std::string real = real_path(dir.path());
    ASSERT_FALSE(real.empty());
    c.make(dir, real);
    RunResult r = run({dir.at(c.arg)});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ(1, script_runs());
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(exists(dir.at(c.arg)));
    EXPECT_FALSE(exists(kMarker));
  }
}

TEST_F(Runner, MissingPatchDataIsReportedAndThePackageRemoved) {
  dir_.mkdir("bare");
  RunResult r = run({dir_.at("bare")});
  EXPECT_EQ(0, r.exit_code());
  EXPECT_EQ("Can't open " + dir_.at("bare") + "/patch_data\n", r.err);
  EXPECT_FALSE(exists(dir_.at("bare")));
  EXPECT_TRUE(exists(kMarker));
}

TEST_F(Runner, PackagePathIsNeverInterpretedByTheShell) {
  const char* names[] = {"with blank", "single'quote", "double\"quote", "dollar$HOME",   "semi;colon",
                         "star*",      "back`id`tick", "new\nline",     "-leading-dash", "$(touch pwned)"};
  for (const char* name : names) {
    for (const char* tail : {"exit 0", "exit 1"}) {
      SCOPED_TRACE(std::string(name) + " / " + tail);
      std::remove(witness().c_str());
      std::remove(kMarker.c_str());
      std::string pkg = make_package(name, tail);
      // Decoys that a glob or a split word would hit.
      dir_.write("with/keep", "keep");
      dir_.write("star/keep", "keep");
      dir_.write("startle/keep", "keep");
      RunOptions opts;
      opts.cwd = dir_.path();
      // Relative, so that the name reaches the tool as given; one with a
      // leading dash is written ./-name, as it must be (a bare -name is an
      // unknown option).
      RunResult r = run({name[0] == '-' ? std::string("./") + name : std::string(name)}, opts);
      EXPECT_EQ(0, r.exit_code()) << r.err;
      EXPECT_EQ(1, script_runs());
      bool failed = std::string(tail) == "exit 1";
      EXPECT_EQ(!failed, exists(pkg));
      EXPECT_EQ(failed, exists(kMarker));
      for (const char* d : {"with/keep", "star/keep", "startle/keep"}) EXPECT_TRUE(exists(dir_.at(d))) << d;
      EXPECT_FALSE(exists(dir_.at("pwned")));
      if (!failed) {
        EXPECT_EQ("setting=1\n", read_file(pkg + "/patch_data/etc/config"));
        dir_.write("x", "");
        RunResult rm = run_command({"rm", "-rf", "--", pkg});
        ASSERT_EQ(0, rm.exit_code());
      }
    }
  }
}

TEST_F(Runner, TrailingSlashLongPathAndExtraArgumentsChangeNothing) {
  std::string long_rel = std::string(250, 'l') + "/" + std::string(250, 'm') + "/" + std::string(200, 'n');
  const struct {
    const char* name;
    std::string rel;
    std::string suffix;
    std::vector<std::string> extra;
  } cases[] = {{"trailing slash", "p1", "/", {}},
               {"path longer than 512 bytes", long_rel, "", {}},
               {"extra arguments", "p3", "", {"ignored", "more"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* tail : {"exit 0", "exit 3"}) {
      std::remove(kMarker.c_str());
      std::string pkg = make_package(c.rel, tail);
      std::vector<std::string> args = {pkg + c.suffix};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      RunResult r = run(args);
      EXPECT_EQ(0, r.exit_code()) << r.err;
      bool failed = std::string(tail) != "exit 0";
      EXPECT_EQ(!failed, exists(pkg)) << tail;
      EXPECT_EQ(failed, exists(kMarker)) << tail;
      if (!failed) {
        EXPECT_EQ("setting=1\n", read_file(pkg + "/patch_data/etc/config"));
      }
    }
  }
}

TEST_F(Runner, EmptyArgumentRemovesNothingAndStillLeavesTheMarker) {
  dir_.write("keep", "keep");
  RunOptions opts;
  opts.cwd = dir_.path();
  RunResult r = run({""}, opts);
  EXPECT_EQ(0, r.exit_code());
  EXPECT_NE(std::string::npos, r.err.find("Can't open /patch_data\n")) << r.err;
  EXPECT_TRUE(exists(dir_.at("keep")));
  EXPECT_TRUE(exists(kMarker));
}

TEST_F(Runner, WithoutArgumentPrintsUsageAndTouchesNothing) {
  RunOptions opts;
  opts.cwd = dir_.path();
  RunResult r = run({}, opts);
  EXPECT_EQ(255, r.exit_code());
  EXPECT_EQ(0u, r.err.find("usage: patch-runner PACKAGE_DIR\n")) << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_FALSE(exists(kMarker));
  EXPECT_FALSE(exists(dir_.at("(null)")));
}

// The last line of --apply says why a package was not applied, or why it
// was refused, in the words of the line the run printed for that cause;
// the plain form prints no such line.
TEST_F(Runner, ApplyLastLineSaysWhyThePackageWasNotApplied) {
  const std::string pkg = dir_.at("pkg");
  const std::string script = pkg + "/patch_data/patch";
  // Kills the process the runner waits for with SIGKILL: the script itself
  // where /bin/sh ran it in its place, else the shell that started it.
  const std::string kill_waited =
      "read -r parent </proc/$PPID/comm\n"
      "case $parent in sh | dash | bash | ash | busybox) kill -s KILL $PPID ;; *) kill -s KILL $$ ;; esac";
  const struct {
    const char* name;
    std::function<void()> make;  // after make_package("pkg", "exit 0")
    int status;
    std::string last;  // after "PKG: "
  } cases[] = {
      {"script exits 1", [&] { make_package("pkg", "exit 1"); }, 1,
       "not applied: the patch script exited with status 1"},
      {"script killed", [&] { make_package("pkg", kill_waited); }, 1,
       "not applied: the patch script was killed by signal 9"},
      {"no patch_data",
       [&] {
         run_command({"rm", "-rf", "--", pkg + "/patch_data"});
       },
       1, "not applied: " + script + ": no such file"},
      {"no script", [&] { std::remove(script.c_str()); }, 1, "not applied: " + script + ": no such file"},
      {"script never encrypted", [&] { dir_.write("pkg/patch_data/patch", "#!/bin/sh\nexit 0\n", 0755); }, 1,
       "not applied: " + script + ": not decrypted"},
      {"an entry that does not decrypt", [&] { dir_.write("pkg/patch_data/short", "not a whole block", 0644); }, 1,
       "not applied: " + script + ": " + pkg + "/patch_data/short was not decrypted"},
      {"interrupted earlier run", [&] { dir_.write(std::string("pkg/") + kRunRecordName, "", 0600); }, 1,
       "not applied: an earlier run was interrupted"},
      {"writable by others", [&] { ::chmod(pkg.c_str(), 0777); }, 3,
       "refused: " + real_path(pkg) + " is writable by other users (mode 0777)" + fix_writable(pkg)},
      {"applied", [] {}, 0, "applied"},
      {"applied already", [&] { dir_.write(std::string("pkg/") + kAppliedName, "", 0600); }, 4, "applied already"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_package("pkg", "exit 0");
    c.make();
    RunResult r = run({"--apply", pkg});
    EXPECT_EQ(c.status, r.exit_code()) << r.out << r.err;
    const std::string last = pkg + ": " + c.last + "\n";
    EXPECT_EQ(last, r.out.substr(r.out.size() - std::min(r.out.size(), last.size()))) << r.out;
    // The reason is the line printed for the cause, where there is one.
    const std::string reason = c.last.substr(c.last.find(": ") + 2);
    if (c.last.compare(0, 12, "not applied:") == 0 && reason.compare(0, 11, "the patch s") != 0) {
      const std::string said = reason.compare(0, pkg.size(), pkg) == 0 ? "Not running " + reason
                                                                       : "Not applying " + pkg + ": " + reason;
      EXPECT_NE(std::string::npos, r.out.find(said + "\n")) << r.out;
    }
    if (c.status == 3) {
      EXPECT_EQ("Refusing " + pkg + ": " + reason + "\n", r.err);
    }
    reset_marker(kMarker);
  }
  // Another run holds the package.
  make_package("pkg", "exit 0");
  {
    HeldByARun held(pkg);
    ASSERT_TRUE(held.locked());
    RunResult r = run({"--apply", pkg});
    EXPECT_EQ(3, r.exit_code());
    EXPECT_EQ(pkg + ": refused: another run holds it\n", r.out);
  }
  // The plain form's lines stay as they were: no last line.
  make_package("pkg", "exit 1");
  RunResult plain = run({pkg});
  EXPECT_EQ(0, plain.exit_code());
  EXPECT_EQ("", plain.out);
}

TEST_F(Runner, ExistingMarkerGetsItsTimesRenewed) {
  dir_.write("old", "");
  ASSERT_EQ(0, std::rename(dir_.at("old").c_str(), kMarker.c_str()));
  {
    std::FILE* f = std::fopen(kMarker.c_str(), "w");
    std::fputs("left by an earlier run\n", f);
    std::fclose(f);
  }
  struct utimbuf old_times = {1000000000, 1000000000};
  ASSERT_EQ(0, ::utime(kMarker.c_str(), &old_times));
  std::string pkg = make_package("pkg", "exit 1");
  RunResult r = run({pkg});
  EXPECT_EQ(0, r.exit_code());
  struct stat st;
  ASSERT_EQ(0, ::stat(kMarker.c_str(), &st));
  EXPECT_GT(st.st_mtime, 1000000000);
  EXPECT_EQ("left by an earlier run\n", read_file(kMarker));
}

// Whatever watches the marker takes it as word that the failed package is
// gone: the marker is touched only after the removal. One inotify queue
// watching both directories gives the order of the two events.
TEST_F(Runner, MarkerIsTouchedOnlyOnceThePackageIsGone) {
  std::string pkg = make_package("pkg", "exit 1");
  Fd queue(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_GE(queue.get(), 0);
  const std::string marker_dir = kMarker.substr(0, kMarker.rfind('/'));
  const std::string marker_name = kMarker.substr(kMarker.rfind('/') + 1);
  int pkg_watch = ::inotify_add_watch(queue.get(), dir_.path().c_str(), IN_DELETE);
  int marker_watch = ::inotify_add_watch(queue.get(), marker_dir.c_str(), IN_CREATE | IN_ATTRIB);
  ASSERT_GE(pkg_watch, 0);
  ASSERT_GE(marker_watch, 0);
  RunResult r = run({pkg});
  EXPECT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ(1, script_runs());
  std::vector<std::string> order;
  alignas(struct inotify_event) char buf[4096];
  ssize_t n;
  while ((n = ::read(queue.get(), buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(p);
      const std::string name = ev->len > 0 ? ev->name : "";
      if (ev->wd == pkg_watch && name == "pkg") order.push_back("package removed");
      if (ev->wd == marker_watch && name == marker_name) order.push_back("marker touched");
      p += sizeof(struct inotify_event) + ev->len;
    }
  }
  ASSERT_FALSE(order.empty());
  EXPECT_EQ("package removed", order.front());
  EXPECT_NE(order.end(), std::find(order.begin(), order.end(), "marker touched"));
  EXPECT_FALSE(exists(pkg));
}

// Where others may write in the marker's directory, what they leave at its
// name is not followed, and an existing file is never truncated: the
// marker is made or renewed as touch would, else one line says why not.
TEST_F(Runner, MarkerIsNeverTouchedThroughALink) {
  const struct utimbuf old_times = {1000000000, 1000000000};
  const struct {
    const char* name;
    std::function<void()> plant;
    std::string line;
  } cases[] = {
      {"link to a file that is not there",
       [&] { ASSERT_EQ(0, ::symlink(dir_.at("decoy").c_str(), kMarker.c_str())); },
       "Not touching " + kMarker + ": it is a symbolic link\n"},
      {"link to a file",
       [&] {
         dir_.write("decoy", "not yours\n");
         ASSERT_EQ(0, ::utime(dir_.at("decoy").c_str(), &old_times));
         ASSERT_EQ(0, ::symlink(dir_.at("decoy").c_str(), kMarker.c_str()));
       },
       "Not touching " + kMarker + ": it is a symbolic link\n"},
      {"hard link to a file",
       [&] {
         dir_.write("decoy", "not yours\n");
         ASSERT_EQ(0, ::utime(dir_.at("decoy").c_str(), &old_times));
         ASSERT_EQ(0, ::link(dir_.at("decoy").c_str(), kMarker.c_str()));
       },
       "Not touching " + kMarker + ": it has another name\n"},
      {"directory", [&] { ASSERT_EQ(0, ::mkdir(kMarker.c_str(), 0755)); },
       "Cannot touch " + kMarker + " (21:Is a directory)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pkg = make_package("pkg", "exit 1");
    c.plant();
    RunResult r = run({pkg});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ(c.line, r.out);
    EXPECT_FALSE(exists(pkg));
    struct stat st;
    if (::lstat(dir_.at("decoy").c_str(), &st) == 0) {
      EXPECT_EQ("not yours\n", read_file(dir_.at("decoy")));
      EXPECT_EQ(1000000000, st.st_mtime);
    }
    ::rmdir(kMarker.c_str());
    std::remove(kMarker.c_str());
    reset_marker(kMarker);
    std::remove(dir_.at("decoy").c_str());
    std::remove(witness().c_str());
  }
  // The same failure with nothing planted makes the marker.
  std::string pkg = make_package("pkg", "exit 1");
  EXPECT_EQ("", run({pkg}).out);
  EXPECT_TRUE(exists(kMarker));
}

// The script is started by its package's own path, resolved: $0, dirname
// and the shell's own diagnostics name the package as it lies on the
// device, and the common ways of finding the package from $0 work (a
// logical cd .. included). A link on the way is resolved.
TEST_F(Runner, ScriptSeesItsPackageByItsOwnPath) {
  std::string pkg = make_package("pkg",
                                 "echo \"$0\" >> \"$WITNESS\"\n"
                                 "cd \"$(dirname \"$0\")/..\" && pwd >> \"$WITNESS\"\n"
                                 "dirname \"$(dirname \"$0\")\" >> \"$WITNESS\"\n"
                                 "no_such_command_here");
  ASSERT_EQ(0, ::symlink("pkg", dir_.at("via-link").c_str()));
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(pkg.c_str(), nullptr), &std::free);
  ASSERT_TRUE(real);
  const std::string script = std::string(real.get()) + "/patch_data/patch";
  RunResult r = run({dir_.at("via-link")});
  EXPECT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ("ran\n" + script + "\n" + real.get() + "\n" + real.get() + "\n", read_file(witness()));
  EXPECT_NE(std::string::npos, r.err.find(script + ":")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("/proc/")) << r.err;
}

// Started with a standard stream closed (as a daemon may start it), the run
// writes nothing into the package through the descriptor the stream left
// free, and the script reads no package file as its input. The package has
// a file that does not decrypt (the crypto library's lines on standard
// error) and a FIFO (a line on standard output).
TEST_F(Runner, ClosedStandardStreamsNeverReachThePackage) {
  const std::string bad = "not a whole block";
  for (const char* closed : {"<&-", ">&-", "2>&-"}) {
    SCOPED_TRACE(closed);
    // A memory checker opens its log first, where the closed input was.
    if (std::getenv("PATCH_TEST_WRAPPER") != nullptr && std::string(closed) == "<&-") continue;
    std::string pkg = make_package("pkg", "echo \"stdin $(readlink /proc/self/fd/0)\" >> \"$WITNESS\"");
    dir_.write("pkg/patch_data/bad", bad, 0644);
    ASSERT_EQ(0, ::mkfifo(dir_.at("pkg/patch_data/fifo").c_str(), 0644));
    std::vector<std::string> cmd = {"sh", "-c", std::string("exec \"$@\" ") + closed, "sh"};
    for (const std::string& w : target_command(PATCH_RUNNER_E2E_BINARY)) cmd.push_back(w);
    cmd.push_back(pkg);
    RunOptions opts;
    opts.env.push_back("WITNESS=" + witness());
    RunResult r = run_command(cmd, opts);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("ran\nstdin /dev/null\n", read_file(witness()));
    EXPECT_EQ("setting=1\n", read_file(pkg + "/patch_data/etc/config"));
    EXPECT_EQ(bad, read_file(pkg + "/patch_data/bad"));
    EXPECT_EQ("#!/bin/sh\necho ran >> \"$WITNESS\"\necho \"stdin $(readlink /proc/self/fd/0)\" >> \"$WITNESS\"\n",
              read_file(pkg + "/patch_data/patch"));
    std::remove(witness().c_str());
  }
}

TEST_F(Runner, MarkerPathReachesTouchAsOneWord) {
  const std::string odd = PATCH_TEST_ODD_MARKER;
  reset_marker(odd);
  std::string ram_disk = odd.substr(0, odd.rfind('/'));
  std::string pkg = make_package("pkg", "exit 1");
  RunOptions opts;
  opts.cwd = ram_disk;
  opts.env.push_back("WITNESS=" + witness());
  RunResult r = run_target(PATCH_RUNNER_ODD_MARKER_E2E_BINARY, {pkg}, opts);
  EXPECT_EQ(0, r.exit_code()) << r.err;
  EXPECT_FALSE(exists(pkg));
  EXPECT_TRUE(exists(odd)) << r.err;
  // Nothing but the marker: no word of a split path made a file of its own.
  EXPECT_EQ(std::vector<std::string>{odd.substr(odd.rfind('/') + 1)}, list_dir(ram_disk));
  reset_marker(odd);
}

TEST_F(Runner, RedirectedLogKeepsOurLinesBeforeTheScriptsOutput) {
  std::string pkg = make_package("pkg", "echo script says hi");
  ASSERT_EQ(0, ::symlink("gone", (pkg + "/patch_data/dangling").c_str()));
  RunResult r = run({pkg});
  EXPECT_EQ(0, r.exit_code());
  EXPECT_EQ("Unable to stat file: " + pkg + "/patch_data/dangling\nscript says hi\n", r.out);
}

TEST_F(Runner, BadOrMissingOpensslConfigDoesNotStopTheRun) {
  std::string bad_conf = dir_.write("bad.cnf", "openssl_conf = init\n[init\nthis is = not = valid [[[\n");
  for (const std::string& conf : {dir_.at("missing.cnf"), bad_conf}) {
    SCOPED_TRACE(conf);
    std::remove(witness().c_str());
    std::string pkg = make_package("pkg", "exit 0");
    dir_.write("pkg/patch_data/damaged", std::string(17, 'd'));
    RunOptions opts;
    opts.env.push_back("OPENSSL_CONF=" + conf);
    RunResult r = run({pkg}, opts);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ(1, script_runs());
    EXPECT_EQ("setting=1\n", read_file(pkg + "/patch_data/etc/config"));
    // The broken file's errors wait in the library's queue and come out
    // with the first report, ahead of its own line.
    size_t conf_error = r.err.find("configuration file routines");
    size_t own_error = r.err.find("wrong final block length");
    ASSERT_NE(std::string::npos, own_error) << r.err;
    if (conf == bad_conf) {
      EXPECT_LT(conf_error, own_error) << r.err;
    } else {
      EXPECT_EQ(std::string::npos, conf_error) << r.err;
    }
  }
}

TEST_F(Runner, FailedDecryptionStillRunsTheScript) {
  std::string pkg = make_package("pkg", "exit 0");
  dir_.write("pkg/patch_data/empty", "");
  RunResult r = run({pkg});
  EXPECT_EQ(0, r.exit_code());
  EXPECT_EQ(1, script_runs());
  EXPECT_NE(std::string::npos, r.err.find("wrong final block length")) << r.err;
  EXPECT_EQ("", read_file(pkg + "/patch_data/empty"));
}

// On a terminal a run and a check show how far they have got on one line,
// redrawn in place and cleared at the end; every line they print still
// stands alone, as it does off a terminal. (The test build shows the line
// from the first file on, not after a second.) A pseudo-terminal made by
// python3's pty module stands in for the terminal; stdout and stderr both
// go to it.
TEST_F(Runner, ProgressOnATerminalNeverGluesToALine) {
  if (run_command({"python3", "-c", "import pty"}).exit_code() != 0) GTEST_SKIP() << "python3 with pty is missing";
  auto package = [this](const std::string& rel) {
    std::string pkg = make_package(rel, "echo script done");
    for (int i = 0; i < 4; ++i) {
      dir_.write(rel + "/patch_data/f" + std::to_string(i), openssl_encrypt(std::string(300000, 'a' + i)), 0644);
    }
    dir_.write(rel + "/patch_data/g-short", "not a multiple of 16");  // the crypto library's lines
    EXPECT_EQ(0, ::mkfifo(dir_.at(rel + "/patch_data/h-fifo").c_str(), 0644));
    return pkg;
  };
  // Each line the text holds, with every progress line cut out; those
  // seen in *shown.
  auto lines_of = [](std::string text, const std::string& verb, int* shown) {
    for (size_t at; (at = text.find("\r" + verb + ": ")) != std::string::npos;) {
      size_t end = text.find('\r', at + 1);
      if (end == std::string::npos) end = text.size();
      text.erase(at, end - at);
      ++*shown;
    }
    std::multiset<std::string> lines;
    std::string line;
    for (char c : text) {
      if (c == '\n') {
        // A cleared line leaves blanks behind its carriage returns.
        size_t cut = line.find_last_of('\r');
        if (cut != std::string::npos) line.erase(0, cut + 1);
        // The crypto library's lines start with the id of the thread.
        size_t error = line.find(":error:");
        if (error != std::string::npos) line.erase(0, error);
        lines.insert(line);
        line.clear();
      } else {
        line += c;
      }
    }
    EXPECT_EQ("", line) << "a line left unended";
    return lines;
  };
  for (const char* verb : {"checking", "decrypting"}) {
    SCOPED_TRACE(verb);
    const bool check = std::string(verb) == "checking";
    std::vector<std::string> args;
    if (check) args.push_back("--check");
    std::vector<std::string> plain_args = args;
    plain_args.push_back(package("plain"));
    RunResult plain = run(plain_args);
    std::vector<std::string> cmd = {"python3", "-c", "import pty, sys; sys.exit(pty.spawn(sys.argv[1:]) >> 8)"};
    for (const std::string& w : target_command(PATCH_RUNNER_E2E_BINARY)) cmd.push_back(w);
    cmd.insert(cmd.end(), args.begin(), args.end());
    cmd.push_back(package("tty"));
    RunOptions opts;
    opts.env.push_back("WITNESS=" + witness());
    RunResult tty = run_command(cmd, opts);
    EXPECT_EQ(plain.exit_code(), tty.exit_code()) << tty.out;
    int shown = 0;
    std::string tty_out = tty.out;
    for (size_t at; (at = tty_out.find("\r\n")) != std::string::npos;) tty_out.replace(at, 2, "\n");
    std::multiset<std::string> on_tty = lines_of(tty_out, verb, &shown);
    EXPECT_GE(shown, 1) << tty.out;
    int none = 0;
    std::string both = plain.out + plain.err;
    const std::string from = dir_.at("plain");
    for (size_t at; (at = both.find(from)) != std::string::npos;) both.replace(at, from.size(), dir_.at("tty"));
    EXPECT_EQ(lines_of(both, verb, &none), on_tty) << tty.out;
    EXPECT_EQ(0, none) << "no line off a terminal";
  }
}

// The default build's marker lives on the device's RAM disk, and nothing a
// run needs lies in /run: a read-only /run that still holds the lock
// directory of an older build, or one that another user filled, changes
// nothing. A private mount namespace with a tmpfs at each place lets the
// real paths be used without touching the machine's.
TEST_F(Runner, DefaultBuildTouchesTheRamDiskMarkerWhateverRunLooksLike) {
  if (std::string(PATCH_TEST_MARKER_DEFAULT) != "/mnt/ramdisk/remove_quib")
    GTEST_SKIP() << "built with another marker path: " << PATCH_TEST_MARKER_DEFAULT;
  if (!running_as_root()) GTEST_SKIP() << "needs root for a private mount namespace (unshare -m)";
  RunResult probe = run_command({"unshare", "-m", "true"});
  if (probe.exit_code() != 0) GTEST_SKIP() << "unshare -m is not allowed here: " << probe.err;

  const struct {
    const char* name;
    const char* run_dir;
  } states[] = {
      {"read-only, holding a lock directory",
       "mount -t tmpfs tmpfs /run && mkdir -m 0700 /run/patch-runner && mount -o remount,ro /run"},
      {"full", "mount -t tmpfs -o size=64k tmpfs /run && { cat /dev/zero > /run/fill; true; } 2>/dev/null"},
  };
  for (const auto& state : states) {
    for (const char* tail : {"exit 0", "exit 1"}) {
      SCOPED_TRACE(std::string(state.name) + " / " + tail);
      std::string pkg = make_package("pkg", tail);
      std::vector<std::string> cmd = {"unshare",
                                      "-m",
                                      "sh",
                                      "-c",
                                      "mount -t tmpfs tmpfs /mnt && mkdir /mnt/ramdisk && " +
                                          std::string(state.run_dir) +
                                          " && \"$@\"; "
                                          "if test -f /mnt/ramdisk/remove_quib; then echo marker; fi",
                                      "sh"};
      for (const auto& w : target_command(PATCH_RUNNER_BINARY)) cmd.push_back(w);
      cmd.push_back(pkg);
      RunOptions opts;
      opts.env.push_back("WITNESS=" + witness());
      RunResult r = run_command(cmd, opts);
      bool failed = std::string(tail) == "exit 1";
      EXPECT_EQ(failed ? "marker\n" : "", r.out) << r.err;
      EXPECT_EQ("", r.err);
      EXPECT_EQ(!failed, exists(pkg));
      if (!failed) {
        EXPECT_EQ("setting=1\n", read_file(pkg + "/patch_data/etc/config"));
      }
      std::remove(witness().c_str());
    }
  }
}

// The bundled example, packed by patch-pack with the build's key, applies
// and decrypts to its sources.
TEST_F(Runner, BundledExampleDecryptsToItsSources) {
#ifndef PATCH_PACK_BINARY
  GTEST_SKIP() << "built without patch-pack (PATCH_BUILD_PACK=OFF)";
#else
  const std::string src = PATCH_TEST_SOURCE_DIR "/examples/hello-src";
  std::string key_file = write_key_file(dir_, "build.key", build_key());
  RunResult packed = run_target(PATCH_PACK_BINARY, {"--key-file", key_file, src, dir_.at("hello")});
  ASSERT_EQ(0, packed.exit_code()) << packed.err;
  RunResult r = run({dir_.at("hello")});
  EXPECT_EQ(0, r.exit_code());
  EXPECT_NE(std::string::npos, r.out.find("hello patch: version helper says 2.1.0")) << r.out << r.err;
  EXPECT_FALSE(exists(kMarker));
  for (const char* f : {"patch", "etc/motd", "bin/version"}) {
    EXPECT_EQ(read_file(src + "/" + f), read_file(dir_.at("hello/patch_data/") + f)) << f;
  }
#endif
}

TEST(ShellQuote, QuotesEveryCharacterAsOneWord) {
  const struct {
    std::string in, want;
  } cases[] = {{"", "''"}, {"a b", "'a b'"}, {"it's", "'it'\\''s'"}, {"$x;`y`*\n", "'$x;`y`*\n'"}};
  for (const auto& c : cases) EXPECT_EQ(c.want, shell_quote(c.in));
  // And the shell agrees: echo of the quoted word gives the word back.
  for (const std::string word : {"it's a \"test\" $HOME `id` ; *", "-n"}) {
    RunResult r = run_command({"sh", "-c", "printf '%s' " + shell_quote(word)});
    EXPECT_EQ(word, r.out);
  }
}

}  // namespace

namespace {

// A script may take away the record of its run, or its whole package (a
// one-shot package that cleans up after itself). Its exit 0 still applies
// the package: nothing is said, no marker touched, and a package that is
// still there is marked applied, so a second run never decrypts its
// plaintext again nor removes it.
TEST_F(Runner, ScriptThatTakesAwayItsRecordOrPackageIsApplied) {
  const struct {
    const char* name;
    std::string tail;
    bool package_stays;
  } cases[] = {
      {"record removed", std::string("rm \"$(dirname \"$0\")/../") + kRunRecordName + "\"", true},
      {"package removed", "p=\"$(cd \"$(dirname \"$0\")/..\" && pwd)\" && rm -rf \"$p\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(witness().c_str());
    std::string pkg = make_package("pkg", c.tail);
    RunResult r = run({pkg});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(1, script_runs());
    EXPECT_FALSE(exists(kMarker));
    EXPECT_EQ(c.package_stays, exists(pkg));
    if (!c.package_stays) continue;
    EXPECT_EQ((std::vector<std::string>{kAppliedName, "patch_data"}), list_dir(pkg));
    RunResult again = run({pkg});
    EXPECT_EQ(0, again.exit_code()) << again.err;
    EXPECT_EQ("Not applying " + pkg + ": it is applied already\n", again.out);
    EXPECT_EQ(1, script_runs());
    EXPECT_EQ("setting=1\n", read_file(pkg + "/patch_data/etc/config"));
  }
}

// The script is named to the shell by a path when one fits (below
// PATH_MAX with its terminating zero), else through the descriptor the run
// holds: a script at any of the lengths around that limit runs.
TEST_F(Runner, ScriptRunsWhateverTheLengthOfItsPath) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir_.path().c_str(), nullptr), &std::free);
  ASSERT_TRUE(real);
  const std::string top = real.get();
  const std::string tail = "/pkg/patch_data/patch";
  for (size_t length :
       {static_cast<size_t>(PATH_MAX) - 1, static_cast<size_t>(PATH_MAX), static_cast<size_t>(PATH_MAX) + 1}) {
    SCOPED_TRACE(length);
    std::remove(witness().c_str());
    run_command({"rm", "-rf", "--", dir_.at("d")});
    // Directories of 199 characters, the last one cut to reach `length`.
    std::vector<std::string> chain;
    size_t left = length - top.size() - tail.size();
    ASSERT_GT(left, 2u + 2u);  // room for "/d" and one more level
    chain.push_back("d");
    left -= 2;
    while (left > 201) {
      chain.push_back(std::string(199, 'x'));
      left -= 200;
    }
    chain.push_back(std::string(left - 1, 'y'));
    std::string pkg = top;
    for (const std::string& c : chain) pkg += "/" + c;
    pkg += "/pkg";
    ASSERT_EQ(length, pkg.size() + tail.size() - 4);
    std::vector<std::string> dirs = chain;
    dirs.push_back("pkg");
    dirs.push_back("patch_data");
    write_deep(top, dirs, "patch", openssl_encrypt("#!/bin/sh\necho ran >> \"$WITNESS\"\n"), 0755);
    RunResult r = run({pkg});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ(1, script_runs());
    std::string script;
    dirs.pop_back();
    EXPECT_TRUE(read_deep(top, dirs, kAppliedName, &script)) << "the package is applied and stays";
  }
}

// Signals blocked in whoever started the run are not the script's to
// inherit: a shell with SIGALRM or SIGUSR1 blocked passes them on to what
// it starts, and then `timeout` in a script cannot stop its child.
TEST_F(Runner, ScriptStartsWithNoSignalBlocked) {
  // dash clears the mask it starts with, so a mask the runner passed on
  // shows only under a shell that keeps it, as busybox ash does: there,
  // busybox is bound over /bin/sh in a private mount namespace, and the
  // shell that starts the runner is busybox's too.
  const std::string busybox = run_command({"sh", "-c", "command -v busybox"}).out;
  std::string why_not_ash = why_no_private_mounts();
  if (why_not_ash.empty() && busybox.empty()) why_not_ash = "busybox is not installed";
  const struct {
    const char* name;
    bool under_ash;
  } shells[] = {{"/bin/sh", false}, {"busybox ash as /bin/sh", true}};
  for (const auto& shell : shells) {
    SCOPED_TRACE(shell.name);
    if (shell.under_ash && !why_not_ash.empty()) {
      std::printf("note: not tried under busybox ash: %s\n", why_not_ash.c_str());
      continue;
    }
    run_command({"rm", "-rf", "--", dir_.at("pkg"), witness(), witness() + ".sigblk"});
    const std::string pkg =
        make_package("pkg",
                     "while read -r k v; do test \"$k\" = SigBlk: && echo \"$v\" >> \"$WITNESS.sigblk\"; "
                     "done < /proc/self/status; true");
    sigset_t blocked;
    sigset_t old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGALRM);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(0, ::sigprocmask(SIG_BLOCK, &blocked, &old));
    RunResult r;
    if (shell.under_ash) {
      const std::string bb = busybox.substr(0, busybox.find('\n'));
      std::vector<std::string> cmd = {
          "unshare", "-m", "--propagation", "private", bb, "sh", "-c", "mount --bind \"$BB\" /bin/sh && exec \"$@\"",
          "sh"};
      for (const std::string& w : target_command(PATCH_RUNNER_E2E_BINARY)) cmd.push_back(w);
      cmd.push_back(pkg);
      RunOptions opts;
      opts.env = {"WITNESS=" + witness(), "BB=" + bb};
      r = run_command(cmd, opts);
    } else {
      r = run({pkg});
    }
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ(1, script_runs());
    const std::string mask = read_file(witness() + ".sigblk");
    ASSERT_FALSE(mask.empty()) << "the script found no SigBlk line";
    const unsigned long long bits = std::strtoull(mask.c_str(), nullptr, 16);
    EXPECT_EQ(0u, bits & ((1ull << (SIGALRM - 1)) | (1ull << (SIGUSR1 - 1)))) << mask;
  }
}

// A version record the device cannot read is no evidence that nothing was
// applied: a link at its name (never followed) or a file the run may not
// read is said, not taken for a package never applied, which would let
// any version in.
TEST(AppliedVersionsRecord, RecordThatCannotBeReadIsSaid) {
  const struct {
    const char* name;
    bool unprivileged;  // the run may not read what root may
    void (*make)(const TempDir& d);
    std::string why;
  } cases[] = {
      {"a link to a version", false,
       [](const TempDir& d) {
         d.write("elsewhere", "1.0\n", 0600);
         EXPECT_EQ(0, ::symlink(d.at("elsewhere").c_str(), d.at("state/fixture").c_str()));
       },
       "fixture cannot be read (40:Too many levels of symbolic links)"},
      {"unreadable", true, [](const TempDir& d) { d.write("state/fixture", "1.0\n", 0000); },
       "fixture cannot be read (13:Permission denied)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.mkdir("state", 0755);
    c.make(d);
    AppliedVersions versions;
    std::string why;
    ASSERT_EQ(0, versions.open(d.at("state"), false, &why)) << why;
    std::string version;
    std::unique_ptr<NobodyScope> nobody;
    if (c.unprivileged && running_as_root()) nobody.reset(new NobodyScope);
    EXPECT_EQ(-1, versions.applied("fixture", &version, &why));
    nobody.reset();
    EXPECT_EQ(c.why, why);
  }
}

// Names that differ only in case, or in a trailing dot, are one name to a
// directory that folds case (vfat, exfat, ext4 with casefold) or drops
// trailing dots (vfat): their records must still be files of their own,
// and each file must give its name back.
TEST(AppliedVersionsRecord, NamesThatDifferOnlyInCaseNeverShareAFile) {
  const std::vector<std::string> names = {"Case", "case", "CASE", "cASE", "a", "a.", "A.", "a..", "Base-Fixes_2+x.1"};
  // What such a directory makes of a file name.
  auto folded = [](std::string f) {
    for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!f.empty() && f.back() == '.') f.pop_back();
    return f;
  };
  std::set<std::string> seen;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string file = record_file_name(name);
    EXPECT_EQ(file, folded(file));
    EXPECT_TRUE(seen.insert(folded(file)).second) << file;
    // Never the name itself: records of before are named so.
    EXPECT_NE(name, file);
    std::string back;
    EXPECT_TRUE(record_name_of(file, &back)) << file;
    EXPECT_EQ(name, back);
  }
  EXPECT_EQ("%case%", record_file_name("Case"));
  // No record of this form: records of before, files made ready, and what
  // no name gives.
  for (const char* file : {"case", "Case", ".case%.new", "%", "%%", "%1%", "a%b", "%Case%", "-a%", "a%%"}) {
    std::string name = "unchanged";
    EXPECT_FALSE(record_name_of(file, &name)) << file;
    EXPECT_EQ("unchanged", name);
  }
}

// What a terminal shows after `text`: each carriage return goes back to
// the start of the line, each character writes over the one there.
std::string terminal_line(const std::string& text) {
  std::string screen;
  size_t col = 0;
  for (char c : text) {
    if (c == '\r') {
      col = 0;
      continue;
    }
    if (col < screen.size()) {
      screen[col] = c;
    } else {
      screen += c;
    }
    ++col;
  }
  return screen.substr(0, screen.find_last_not_of(' ') + 1);
}

// The progress line is redrawn in place; a shorter one (1.0 MiB after
// 900.0 KiB) must blank the rest of the longer one before it, or the
// terminal shows a count with stray characters after it.
TEST(ProgressLineOnATerminal, ShorterLineLeavesNothingOfTheLongerOne) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  // A chroot without /dev/pts mounted has no pseudo-terminals to give.
  if (master.get() < 0) GTEST_SKIP() << "no pseudo-terminal here: posix_openpt: " << std::strerror(errno);
  ASSERT_EQ(0, ::grantpt(master.get()));
  ASSERT_EQ(0, ::unlockpt(master.get()));
  Fd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(slave.get(), 0);
  std::fflush(stderr);
  Fd saved_err(::dup(STDERR_FILENO));
  ASSERT_EQ(STDERR_FILENO, ::dup2(slave.get(), STDERR_FILENO));
  std::string shown;
  {
    ProgressLine line("decrypting", 2, 2 << 20, 0);
    decrypt_counts().add(0, 900 << 10);
    // Past the least time between two draws.
    ::usleep(300000);
    decrypt_counts().add(0, 124 << 10);
    // Read before the line is cleared at its end.
    const std::string last = "1.0 MiB of 2.0 MiB";
    char buf[4096];
    for (int waits = 0; waits < 50; ++waits) {
      struct pollfd p = {master.get(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) {
        if (shown.find(last) != std::string::npos) break;
        continue;
      }
      ssize_t n = ::read(master.get(), buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, static_cast<size_t>(n));
    }
  }
  ::dup2(saved_err.get(), STDERR_FILENO);
  ASSERT_NE(std::string::npos, shown.find("900.0 KiB of 2.0 MiB")) << shown;
  EXPECT_EQ("decrypting: 0 of 2 files, 1.0 MiB of 2.0 MiB", terminal_line(shown)) << shown;
}

}  // namespace
