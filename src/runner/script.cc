#include "script.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <vector>

std::string shell_quote(const std::string& s) {
  std::string quoted = "'";
  for (char c : s) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string script_path(const std::string& dir_real, int dir_fd, const std::string& name) {
  std::string path = dir_real;
  if (path.back() != '/') path += '/';
  path += name;
  // The ownership rule keeps every directory on the way in the hands of
  // root and the run's user, so the path leads where the run resolved it.
  if (path.size() < PATH_MAX) return path;
  const std::string held = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(dir_fd);
  struct stat dir_st;
  struct stat via_proc;
  if (::fstat(dir_fd, &dir_st) == 0 && ::stat(held.c_str(), &via_proc) == 0 && via_proc.st_dev == dir_st.st_dev &&
      via_proc.st_ino == dir_st.st_ino) {
    return held + "/" + name;
  }
  return path;
}

namespace {

// posix_spawn() of /bin/sh, with `lock_fd` (unless -1) as kScriptLockFd in
// the child. It is put there in the child only: ours keeps close-on-exec,
// and no other command we start inherits it. Its own number is handed on
// by lifting close-on-exec for the spawn alone (nothing else runs in this
// process then): a copy onto itself keeps the flag on some C libraries.
int spawn_shell(char* const argv[], const posix_spawnattr_t* attr, int lock_fd, pid_t* pid) {
  if (lock_fd < 0) return ::posix_spawn(pid, "/bin/sh", nullptr, attr, argv, environ);
  if (lock_fd == kScriptLockFd) {
    if (::fcntl(lock_fd, F_SETFD, 0) != 0) return errno;
    int rc = ::posix_spawn(pid, "/bin/sh", nullptr, attr, argv, environ);
    ::fcntl(lock_fd, F_SETFD, FD_CLOEXEC);
    return rc;
  }
  posix_spawn_file_actions_t actions;
  int rc = ::posix_spawn_file_actions_init(&actions);
  if (rc != 0) return rc;
  rc = ::posix_spawn_file_actions_adddup2(&actions, lock_fd, kScriptLockFd);
  if (rc == 0) rc = ::posix_spawn(pid, "/bin/sh", &actions, attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

int run_command(const std::string& command, int lock_fd) {
  // The command inherits our stdout: flush first, or a redirected log
  // shows its output before our earlier lines.
  std::fflush(stdout);
  posix_spawnattr_t attr;
  if (::posix_spawnattr_init(&attr) != 0) {
    errno = ENOMEM;
    return -1;
  }
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  struct sigaction ignore {};
  struct sigaction old_int {};
  struct sigaction old_quit {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  char sh[] = "sh";
  char dash_c[] = "-c";
  std::vector<char> cmd(command.begin(), command.end());
  cmd.push_back('\0');
  char* argv[] = {sh, dash_c, cmd.data(), nullptr};
  pid_t pid = -1;
  int rc = spawn_shell(argv, &attr, lock_fd, &pid);
  ::posix_spawnattr_destroy(&attr);
  int status = -1;
  if (rc != 0) {
    errno = rc;
  } else {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        status = -1;
        break;
      }
    }
  }
  int err = errno;
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  errno = err;
  return status;
}
