// Hashing a package's files on several threads: the manifest comes out as
// one thread makes it (and as sha256sum hashes the files), a failure is the
// one first in the walk whichever thread met it, and files held by workers
// never cost the walk a descriptor it needs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "manifest.h"
#include "out_of_memory.h"
#include "resources.h"
#include "test_util.h"

// read() through the test: files whose inode is in g_fail_reads fail with
// EIO, the one in g_slow_read only after a pause, so that a later file's
// failure is met first. Both are set before any thread starts. The threads
// that read regular files are noted.
std::set<ino_t> g_fail_reads;
ino_t g_slow_read = 0;
std::mutex g_readers_mu;
std::set<std::thread::id> g_readers;

extern "C" ssize_t __real_read(int fd, void* buf, size_t n);
extern "C" ssize_t __wrap_read(int fd, void* buf, size_t n) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::lock_guard<std::mutex> lock(g_readers_mu);
    g_readers.insert(std::this_thread::get_id());
  }
  if (!g_fail_reads.empty() && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && g_fail_reads.count(st.st_ino)) {
    if (st.st_ino == g_slow_read) ::usleep(200 * 1000);
    errno = EIO;
    return -1;
  }
  return __real_read(fd, buf, n);
}

// The digest fails on any thread but the test's own while this is set, as
// it does when the library cannot have memory.
std::atomic<bool> g_fail_digest_off_main{false};
std::thread::id g_main_thread;

extern "C" int __real_EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t n);
extern "C" int __wrap_EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t n) {
  if (g_fail_digest_off_main && std::this_thread::get_id() != g_main_thread) return 0;
  return __real_EVP_DigestUpdate(ctx, data, n);
}

namespace {

// Sizes around the hand-over size (64 KiB) and the read chunk (256 KiB).
const std::vector<std::pair<std::string, size_t>> kFiles = {
    {"empty", 0},
    {"one", 1},
    {"a/under", 65535},
    {"a/at", 65536},
    {"a/over", 65537},
    {"a/b/chunk", 262144},
    {"a/b/chunk+1", 262145},
    {"a/b/c/big", (1 << 20) + 5},
    {"d/1", 300000},
    {"d/2", 300001},
    {"d/3", 300002},
    {"d/4", 300003},
    {"d/5", 300004},
    {"d/6", 700000},
};

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return s;
}

void make_tree(const TempDir& dir) {
  unsigned seed = 1;
  for (const auto& f : kFiles) dir.write(f.first, pattern(f.second, seed++), 0640);
}

Fd open_dir(const std::string& path) { return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// path -> SHA-256, as sha256sum gives it.
std::map<std::string, std::string> sha256sum(const TempDir& dir) {
  std::vector<std::string> argv = {"sha256sum", "--"};
  for (const auto& f : kFiles) argv.push_back(f.first);
  RunOptions opts;
  opts.cwd = dir.path();
  RunResult r = run_command(argv, opts);
  EXPECT_EQ(0, r.exit_code()) << r.err;
  std::map<std::string, std::string> sums;
  std::istringstream lines(r.out);
  std::string sum, path;
  while (lines >> sum >> path) sums[path] = sum;
  return sums;
}

const int kThreads[] = {1, 2, 3, 8};

TEST(HashThreads, ManifestIsTheSameWhateverTheThreads) {
  TempDir dir;
  make_tree(dir);
  const std::map<std::string, std::string> sums = sha256sum(dir);
  ASSERT_EQ(kFiles.size(), sums.size());
  Fd top = open_dir(dir.path());
  ASSERT_GE(top.get(), 0);
  for (int threads : kThreads) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::vector<ManifestEntry> entries;
    std::string problem;
    {
      std::lock_guard<std::mutex> lock(g_readers_mu);
      g_readers.clear();
    }
    ASSERT_EQ(0, scan_tree(top.get(), &entries, &problem, threads)) << problem;
    {
      // More threads than one did read files.
      std::lock_guard<std::mutex> lock(g_readers_mu);
      EXPECT_EQ(threads > 1, g_readers.size() > 1);
    }
    size_t files = 0;
    for (const ManifestEntry& e : entries) {
      if (e.kind != ManifestEntry::kFile) continue;
      ++files;
      EXPECT_EQ(sums.at(e.path), e.sha256) << e.path;
    }
    EXPECT_EQ(kFiles.size(), files);
    EXPECT_TRUE(check_tree(top.get(), entries, threads).empty());
  }
}

TEST(HashThreads, ChangedContentsAreFoundWhicheverThreadHashes) {
  TempDir dir;
  make_tree(dir);
  Fd top = open_dir(dir.path());
  std::vector<ManifestEntry> listed;
  std::string problem;
  ASSERT_EQ(0, scan_tree(top.get(), &listed, &problem, 1)) << problem;
  // One byte in the middle of two large files and of a small one; sizes
  // and modes stay, so only their hashes tell.
  for (const char* rel : {"a/b/c/big", "d/4", "one"}) {
    std::string data = read_file(dir.at(rel));
    data[data.size() / 2] ^= 1;
    dir.write(rel, data, 0640);
  }
  for (int threads : kThreads) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    EXPECT_EQ(
        (std::vector<std::string>{"a/b/c/big: contents differ", "d/4: contents differ", "one: contents differ"}),
        check_tree(top.get(), listed, threads));
  }
}

// The entries of `path` in the order readdir() gives them: the walk's order.
std::vector<std::string> listed_order(const std::string& path) {
  std::vector<std::string> names;
  Dir d(::opendir(path.c_str()));
  while (struct dirent* de = d ? ::readdir(d.get()) : nullptr) {
    std::string name = de->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

TEST(HashThreads, TheFailureFirstInTheWalkIsReported) {
  TempDir dir;
  for (int i = 0; i < 8; ++i) dir.write("f" + std::to_string(i), pattern(300000, static_cast<unsigned>(i)), 0640);
  const std::vector<std::string> order = listed_order(dir.path());
  ASSERT_EQ(8u, order.size());
  // Every read fails; the first file's only after a pause, long after a
  // later file's failure was met.
  for (const std::string& name : order) {
    struct stat st;
    ASSERT_EQ(0, ::stat(dir.at(name).c_str(), &st));
    g_fail_reads.insert(st.st_ino);
    if (name == order.front()) g_slow_read = st.st_ino;
  }
  Fd top = open_dir(dir.path());
  for (int threads : kThreads) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::vector<ManifestEntry> entries;
    std::string problem;
    EXPECT_EQ(-1, scan_tree(top.get(), &entries, &problem, threads));
    EXPECT_EQ(order.front() + ": cannot be read (Input/output error)", problem);
  }
  g_fail_reads.clear();
  g_slow_read = 0;
}

// Descriptors open in this process now.
int open_descriptors() { return static_cast<int>(list_dir("/proc/self/fd").size()) - 1; }

TEST(HashThreads, FilesHeldByWorkersLeaveTheWalkTheDescriptorsItNeeds) {
  TempDir dir;
  make_tree(dir);
  Fd top = open_dir(dir.path());
  struct rlimit was;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &was));
  std::vector<ManifestEntry> one;
  std::string problem;
  ASSERT_EQ(0, scan_tree(top.get(), &one, &problem, 1)) << problem;
  // The lowest limit one thread gets by with: every descriptor a worker
  // holds beyond it would be one the walk cannot have.
  rlim_t limit = static_cast<rlim_t>(open_descriptors());
  for (;; ++limit) {
    ASSERT_LT(limit, static_cast<rlim_t>(open_descriptors() + 32)) << "no limit lets one thread through";
    struct rlimit low = {limit, was.rlim_max};
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    std::vector<ManifestEntry> entries;
    if (scan_tree(top.get(), &entries, &problem, 1) == 0) break;
  }
  std::vector<ManifestEntry> many;
  const int rc = scan_tree(top.get(), &many, &problem, 8);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &was));
  ASSERT_EQ(0, rc) << problem << " (limit " << limit << ")";
  EXPECT_EQ(format_manifest(one), format_manifest(many));
}

// Memory that runs out on a worker ends the walk as it would on the walking
// thread: the line, then std::bad_alloc from scan_tree() itself.
TEST(HashThreads, MemoryThatRunsOutOnAWorkerEndsTheWalk) {
  TempDir dir;
  make_tree(dir);
  Fd top = open_dir(dir.path());
  g_main_thread = std::this_thread::get_id();
  g_fail_digest_off_main = true;
  bool thrown = false;
  std::vector<ManifestEntry> entries;
  std::string problem;
  Capture cap;
  try {
    scan_tree(top.get(), &entries, &problem, 2);
  } catch (const std::bad_alloc&) {
    thrown = true;
  }
  cap.restore();
  g_fail_digest_off_main = false;
  forget_out_of_memory();
  EXPECT_TRUE(thrown);
  EXPECT_EQ("Insufficient memory\n", cap.out);
}

}  // namespace
