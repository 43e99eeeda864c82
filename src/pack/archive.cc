#include "archive.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "resources.h"
#include "text.h"

extern char** environ;

namespace {

void complain(const std::string& path, const std::string& why) {
  std::fprintf(stderr, "patch-pack: %s: %s\n", printable(path).c_str(), why.c_str());
}

// A temporary file, removed on every way out: once the archive is in
// place it is a second name of it.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Runs `argv` (argv[0] looked up on PATH) with standard input from
// /dev/null and waits for it; 0 when it exited with status 0.
int run_tool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    std::fprintf(stderr, "patch-pack: %s\n", errno_text("cannot run " + argv[0]).c_str());
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "patch-pack: %s was killed by signal %d\n", argv[0].c_str(), WTERMSIG(status));
  } else {
    std::fprintf(stderr, "patch-pack: %s exited with status %d\n", argv[0].c_str(), WEXITSTATUS(status));
  }
  return -1;
}

bool is_kind(const std::string& path, mode_t kind) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

}  // namespace

int write_archive(const std::string& package, const std::string& archive) {
  if (!is_kind(join_path(package, "patch_data"), S_IFDIR)) {
    complain(package, "is not a package: it has no patch_data directory");
    return -1;
  }
  std::vector<std::string> members = {"patch_data"};
  for (const char* name : {"manifest", "manifest.sig"}) {
    std::string path = join_path(package, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      complain(path, errno_text("cannot read"));
      return -1;
    }
    if (!S_ISREG(st.st_mode)) {
      complain(path, "is not a regular file");
      return -1;
    }
    members.push_back(name);
  }
  struct stat st;
  if (::lstat(archive.c_str(), &st) == 0) {
    complain(archive, "exists: the archive goes to a new file");
    return -1;
  }
  if (errno != ENOENT) {
    complain(archive, errno_text("cannot use"));
    return -1;
  }

  // Beside the archive, so that the rename stays on one file system.
  TempFile temp;
  {
    std::string pattern = archive + ".tmp-XXXXXX";
    Fd fd(::mkstemp(&pattern[0]));
    if (fd.get() < 0) {
      complain(archive, errno_text("cannot write beside it"));
      return -1;
    }
    temp.path = pattern;
  }
  // Sorted, with fixed owners: the same package makes the same archive,
  // and a listing shows nothing of the host. The device takes no owners
  // from it anyway.
  std::vector<std::string> argv = {"tar", "--format=gnu", "--sort=name", "--owner=0", "--group=0", "--numeric-owner",
                                   "-C",  package,        "-cf",         temp.path};
  argv.insert(argv.end(), members.begin(), members.end());
  if (run_tool(argv) != 0) {
    complain(archive, "not written: tar failed (GNU tar 1.28 or later is needed)");
    return -1;
  }
  // Its data on the disk before its name: a crash leaves the whole
  // archive or none.
  Fd fd(::open(temp.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0 || ::fchmod(fd.get(), 0644) != 0) {
    complain(temp.path, errno_text("cannot sync"));
    return -1;
  }
  // link() then unlink(), not rename(): an archive that appeared meanwhile
  // is never replaced.
  if (::link(temp.path.c_str(), archive.c_str()) != 0) {
    complain(archive, errno_text("cannot create"));
    return -1;
  }
  std::string dir = archive.find('/') == std::string::npos ? "." : archive.substr(0, archive.rfind('/') + 1);
  Fd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() >= 0) ::fsync(parent.get());
  return 0;
}
