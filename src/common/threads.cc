#include "threads.h"

#include <openssl/opensslv.h>
#include <sched.h>

#include <algorithm>

// The build's cap (CMake PATCH_DECRYPT_THREADS); 0: none of its own. A
// build that does not say works with one thread, as before there were more.
#ifndef PATCH_DECRYPT_THREADS
#define PATCH_DECRYPT_THREADS 1
#endif

int usable_threads() {
#if OPENSSL_VERSION_NUMBER < 0x10100000L
  return 1;
#else
  int allowed = PATCH_DECRYPT_THREADS > 0 ? std::min(PATCH_DECRYPT_THREADS, kMaxThreads) : kMaxThreads;
  // The cores this process may run on, not those the machine has: a run
  // confined to one core gains nothing from a second thread.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) allowed = std::min(allowed, CPU_COUNT(&cpus));
  return std::max(1, allowed);
#endif
}
