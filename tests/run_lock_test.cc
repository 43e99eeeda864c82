// The run lock itself: one run per package directory, checks beside each
// other but not beside a run, nothing left in the package once the last
// holder is gone, and no file at the lock's name that no run made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "package_layout.h"
#include "resources.h"
#include "run_lock.h"
#include "test_util.h"

// Runs once, right before the next flock() of the code under test (the
// program is linked with -Wl,--wrap=flock).
std::function<void()> g_before_flock;

extern "C" int __real_flock(int fd, int op);
extern "C" int __wrap_flock(int fd, int op) {
  if (g_before_flock) {
    std::function<void()> once = std::move(g_before_flock);
    g_before_flock = nullptr;
    once();
  }
  return __real_flock(fd, op);
}

// While set, the lock file shows what vfat or exfat through FUSE show of
// every file (mode 0755 whatever was asked for), and chmod of it succeeds
// without effect (the program is linked with -Wl,--wrap=fstat64,
// -Wl,--wrap=fstatat64 and -Wl,--wrap=fchmod).
bool g_no_modes = false;

namespace {

bool is_lock_file(int fd) {
  char buf[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string path(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  const std::string tail = std::string("/") + kRunLockName;
  return path.size() > tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
}

void show_no_modes(struct stat* st) {
  if (S_ISREG(st->st_mode)) st->st_mode = (st->st_mode & ~07777u) | 0755;
}

}  // namespace

extern "C" int __real_fstat64(int fd, struct stat* st);
extern "C" int __wrap_fstat64(int fd, struct stat* st) {
  int rc = __real_fstat64(fd, st);
  if (rc == 0 && g_no_modes && is_lock_file(fd)) show_no_modes(st);
  return rc;
}

extern "C" int __real_fstatat64(int dir, const char* name, struct stat* st, int flags);
extern "C" int __wrap_fstatat64(int dir, const char* name, struct stat* st, int flags) {
  int rc = __real_fstatat64(dir, name, st, flags);
  if (rc == 0 && g_no_modes && std::string(name) == kRunLockName) show_no_modes(st);
  return rc;
}

extern "C" int __real_fchmod(int fd, mode_t mode);
extern "C" int __wrap_fchmod(int fd, mode_t mode) {
  if (g_no_modes && is_lock_file(fd)) return 0;
  return __real_fchmod(fd, mode);
}

namespace {

class RunLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("pkg/x", "");
    ASSERT_EQ(0, ::stat(pkg().c_str(), &st_));
  }
  std::string pkg() const { return dir_.at("pkg"); }
  std::string lock_file() const { return dir_.at(std::string("pkg/") + kRunLockName); }
  // Each holder opens the package for itself, as each run does.
  Fd open_pkg() const { return Fd(::open(pkg().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

  TempDir dir_;
  struct stat st_ {};
};

TEST_F(RunLockTest, OneRunPerDirectoryAndChecksOnlyBesideEachOther) {
  std::string why;
  {
    RunLock run;
    RunLock second;
    RunLock check;
    Fd run_pkg = open_pkg();
    Fd second_pkg = open_pkg();
    Fd check_pkg = open_pkg();
    ASSERT_EQ(0, run.take(run_pkg.get(), false, &why));
    EXPECT_EQ(-1, second.take(second_pkg.get(), false, &why));
    EXPECT_EQ(EWOULDBLOCK, errno);
    EXPECT_EQ(-1, check.take(check_pkg.get(), true, &why));
    EXPECT_EQ(EWOULDBLOCK, errno);
    EXPECT_TRUE(check.held_by_another_run(AT_FDCWD, pkg().c_str(), st_));
    EXPECT_FALSE(run.held_by_another_run(AT_FDCWD, pkg().c_str(), st_));
    // Only root and the run's user may open the file, so only they can
    // flock it; the directory anyone may flock, and that holds nothing.
    struct stat lock_st;
    ASSERT_EQ(0, ::lstat(lock_file().c_str(), &lock_st));
    EXPECT_TRUE(S_ISREG(lock_st.st_mode));
    EXPECT_EQ(0600u, lock_st.st_mode & 07777);
    EXPECT_EQ(::geteuid(), lock_st.st_uid);
    Fd other(::open(pkg().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(0, ::flock(other.get(), LOCK_EX | LOCK_NB));
  }
  EXPECT_EQ(std::vector<std::string>{"x"}, list_dir(pkg()));

  RunLock check;
  RunLock other_check;
  RunLock run;
  Fd check_pkg = open_pkg();
  Fd other_check_pkg = open_pkg();
  Fd run_pkg = open_pkg();
  EXPECT_EQ(0, check.take(check_pkg.get(), true, &why));
  EXPECT_EQ(0, other_check.take(other_check_pkg.get(), true, &why));
  EXPECT_FALSE(run.held_by_another_run(AT_FDCWD, pkg().c_str(), st_));
  EXPECT_EQ(-1, run.take(run_pkg.get(), false, &why));
  // The first check to end leaves the file to the other, which still holds
  // it: a run started now is still kept out.
  check.release();
  EXPECT_TRUE(exists(lock_file()));
  EXPECT_EQ(-1, run.take(run_pkg.get(), false, &why));
  other_check.release();
  EXPECT_FALSE(exists(lock_file()));
  EXPECT_EQ(0, run.take(run_pkg.get(), false, &why));
}

// The last holder may remove the file between a taker's open and its lock:
// a lock on a file no longer at its name keeps no one out, so the taker
// must lock the file that is at the name, not the one it opened.
TEST_F(RunLockTest, LockOnAFileNoLongerAtItsNameIsNotKept) {
  std::string why;
  RunLock check;
  Fd check_pkg = open_pkg();
  ASSERT_EQ(0, check.take(check_pkg.get(), true, &why));
  g_before_flock = [&] { check.release(); };
  RunLock run;
  Fd run_pkg = open_pkg();
  ASSERT_EQ(0, run.take(run_pkg.get(), false, &why));
  EXPECT_FALSE(g_before_flock);  // the release came between open and lock
  RunLock second;
  Fd second_pkg = open_pkg();
  EXPECT_EQ(-1, second.take(second_pkg.get(), false, &why));
  EXPECT_EQ(EWOULDBLOCK, errno);
}

// A file no run made at the lock's name is refused, never used: others who
// may open it may flock it and hold every run back; a second name may be
// reachable by them; opening a FIFO or a device may do more than open it.
TEST_F(RunLockTest, FileThatNoRunMadeIsRefused) {
  const struct {
    const char* name;
    bool needs_root;
    std::string (*make)(TempDir& d, const std::string& at);
    std::string why;
  } cases[] = {
      {"mode 0644", false, [](TempDir& d, const std::string&) { return d.write("pkg/.patch-run-lock", "", 0644); },
       "may be opened by other users (mode 0644)"},
      {"a FIFO", false,
       [](TempDir&, const std::string& at) { return ::mkfifo(at.c_str(), 0600) == 0 ? at : std::string(); },
       "is not a regular file"},
      {"a link", false,
       [](TempDir& d, const std::string& at) {
         d.write("decoy", "", 0600);
         return ::symlink(d.at("decoy").c_str(), at.c_str()) == 0 ? at : std::string();
       },
       "is not a regular file"},
      {"a second name", false,
       [](TempDir& d, const std::string& at) {
         d.write("pkg/.patch-run-lock", "", 0600);
         return ::link(at.c_str(), d.at("other-name").c_str()) == 0 ? at : std::string();
       },
       "has more than one name"},
      {"owned by nobody", true,
       [](TempDir& d, const std::string& at) {
         d.write("pkg/.patch-run-lock", "", 0600);
         return ::chown(at.c_str(), 65534, 65534) == 0 ? at : std::string();
       },
       "is owned by another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !running_as_root()) {
      std::printf("skipped \"%s\": needs root to give the file to another user\n", c.name);
      continue;
    }
    TempDir d;
    d.write("pkg/x", "");
    const std::string at = d.at(std::string("pkg/") + kRunLockName);
    ASSERT_EQ(at, c.make(d, at));
    Fd fd(::open(d.at("pkg").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (bool shared : {false, true}) {
      RunLock lock;
      std::string why;
      EXPECT_EQ(-1, lock.take(fd.get(), shared, &why));
      EXPECT_EQ(EPERM, errno);
      EXPECT_EQ(c.why, why);
    }
  }
}

}  // namespace

namespace {

// A process with the run's rights may put a file of its own at the lock's
// name while a run holds the old one (an operator's cleanup, a second
// runner of another build). A run that then takes the new file holds the
// package; the first run must not take that file's name away when it
// ends, or a third run makes a new file and works beside the second.
TEST_F(RunLockTest, ReleaseLeavesAFileItDoesNotHold) {
  std::string why;
  RunLock first;
  Fd first_pkg = open_pkg();
  ASSERT_EQ(0, first.take(first_pkg.get(), false, &why));
  dir_.write("replacement", "", 0600);
  ASSERT_EQ(0, ::rename(dir_.at("replacement").c_str(), lock_file().c_str()));
  struct stat replaced;
  ASSERT_EQ(0, ::lstat(lock_file().c_str(), &replaced));

  RunLock second;
  Fd second_pkg = open_pkg();
  ASSERT_EQ(0, second.take(second_pkg.get(), false, &why));
  first.release();
  struct stat now;
  ASSERT_EQ(0, ::lstat(lock_file().c_str(), &now));
  EXPECT_EQ(replaced.st_ino, now.st_ino);
  RunLock third;
  Fd third_pkg = open_pkg();
  EXPECT_EQ(-1, third.take(third_pkg.get(), false, &why));
  EXPECT_EQ(EWOULDBLOCK, errno);
  second.release();
  EXPECT_FALSE(exists(lock_file()));
}

}  // namespace

namespace {

// On a file system that keeps no modes, the lock file a run makes with mode
// 0600 shows 0755. Where no other user can reach the package, the lock is
// taken and the run says what it found; where others can, the run refuses
// with that reason. Either way the file it made goes with it: a file left
// behind would be met by every later run as one that no run made.
TEST_F(RunLockTest, LockFileOnAFileSystemWithoutModes) {
  struct NoModes {
    NoModes() { g_no_modes = true; }
    ~NoModes() { g_no_modes = false; }
  } no_modes;
  const std::string not_kept = ": its file system does not keep the mode 0600 it was made with";
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0700));
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "check" : "run");
    RunLock lock;
    Fd fd = open_pkg();
    std::string why;
    ASSERT_EQ(0, lock.take(fd.get(), shared, &why)) << why;
    EXPECT_EQ("has mode 0755" + not_kept + ", and no other user can reach the package", why);
    EXPECT_TRUE(exists(lock_file()));
    lock.release();
    EXPECT_EQ(std::vector<std::string>{"x"}, list_dir(pkg()));
  }
  const std::string up = dir_.path().substr(0, dir_.path().rfind('/'));
  if (!others_can_reach(up.empty() ? "/" : up)) {
    std::printf("skipped the reachable package: others cannot reach %s\n", up.c_str());
    return;
  }
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
  for (bool shared : {false, true, false}) {
    SCOPED_TRACE(shared ? "check" : "run");
    RunLock lock;
    Fd fd = open_pkg();
    std::string why;
    EXPECT_EQ(-1, lock.take(fd.get(), shared, &why));
    EXPECT_EQ(EPERM, errno);
    EXPECT_EQ("may be opened by other users (mode 0755)" + not_kept, why);
    EXPECT_EQ(std::vector<std::string>{"x"}, list_dir(pkg()));
  }
}

}  // namespace
