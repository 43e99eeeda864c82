// script.h - starting the package's patch script, and any command, the way
// system() would: through /bin/sh -c, waited for, with the caller's
// environment, working directory and standard streams.
#ifndef PATCH_RUNNER_SCRIPT_H
#define PATCH_RUNNER_SCRIPT_H

#include <string>

// `s` as one shell word: single-quoted, each ' written as '\''.
std::string shell_quote(const std::string& s);

// The path the script `name` in the directory `dir_real` (absolute, no
// links), held open as `dir_fd`, is started by: its own path, so that $0,
// dirname "$0" and the shell's diagnostics name the package as it lies on
// the device. Only a path too long for the kernel to run goes through the
// held descriptor (/proc/PID/fd/N/NAME); without /proc it is tried as it is.
std::string script_path(const std::string& dir_real, int dir_fd, const std::string& name);

// Runs `command` through /bin/sh -c and waits for it. The command gets the
// default disposition of every signal and an empty signal mask, whatever
// ours are; meanwhile we ignore SIGINT and SIGQUIT, as system() does, so
// that a key pressed for the command does not stop us. Our stdout is
// flushed first. The wait status, or -1 with errno when the shell could not
// be started.
// `lock_fd`, unless -1, is handed to the command as descriptor
// kScriptLockFd: the package stays locked for as long as the command, or
// anything it leaves running with that descriptor, lives, even should we
// be killed before it ends.
constexpr int kScriptLockFd = 9;
int run_command(const std::string& command, int lock_fd = -1);

#endif
