// bench-measure LOG COMMAND [ARG...] - runs COMMAND (searched in PATH) with
// standard input from /dev/null and standard output and error appended to
// LOG, waits for it and prints one line: wall seconds, user CPU seconds,
// system CPU seconds, peak resident KiB, exit status (128 + signal when
// killed). CPU time and peak memory include the children COMMAND waited for.
//
// A new process starts its peak resident figure from that of the process
// that started it, so this program stays small (no crypto library, nothing
// but libc) and starts COMMAND itself: its own few pages are the floor of
// every figure, and bench/run reports that floor.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&a_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&a_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
  bool ok_;
};

double seconds(const struct timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

double now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// posix_spawn, not fork: a forked copy would start the child from all of
// this process's pages rather than from the few the spawn shares.
int measure(const char* log, char** argv) {
  SpawnActions actions;
  if (!actions.ok() || ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
      ::posix_spawn_file_actions_addopen(actions.get(), 1, log, O_WRONLY | O_CREAT | O_APPEND, 0644) != 0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), 1, 2) != 0) {
    std::fprintf(stderr, "bench-measure: cannot set up the child's streams\n");
    return -1;
  }
  double start = now();
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv, environ);
  if (rc != 0) {
    std::fprintf(stderr, "bench-measure: cannot start %s: %s\n", argv[0], std::strerror(rc));
    return -1;
  }
  int status = 0;
  struct rusage ru;
  while (::wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      int err = errno;
      std::fprintf(stderr, "bench-measure: cannot wait for %s: %s\n", argv[0], std::strerror(err));
      return -1;
    }
  }
  double wall = now() - start;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.6f %.6f %.6f %ld %d\n", wall, seconds(ru.ru_utime), seconds(ru.ru_stime), ru.ru_maxrss, code);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench-measure LOG COMMAND [ARG...]\n");
    return 2;
  }
  return measure(argv[1], argv + 2) == 0 ? 0 : 1;
}
