#include "stop_signal.h"

#include <signal.h>

#include <csignal>
#include <cstdio>

namespace {

volatile std::sig_atomic_t g_pending = 0;

const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void note(int sig) {
  if (g_pending == 0) g_pending = sig;
}

}  // namespace

void defer_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = note;
  sigemptyset(&sa.sa_mask);
  // Calls in progress go on: a read or write cut short by the signal would
  // be a failure to report for no reason.
  sa.sa_flags = SA_RESTART;
  for (int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);
}

bool stop_requested() { return g_pending != 0; }

void stop_now() {
  int sig = g_pending;
  if (sig == 0) return;
  std::fflush(stdout);
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}
