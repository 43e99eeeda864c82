#include "out_of_memory.h"

#include <openssl/err.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>

namespace {

// Enough for what follows a failure: the exception, the removal of a
// package, the line, and starting the shell that touches the marker (its
// stack alone is some 70 KiB); the heap grows by 128 KiB or more at a time.
constexpr size_t kReserveSize = 512 * 1024;

// Zero-initialised, so it costs address space, never memory: no page of it
// is ever touched. Page-aligned, so that it can be unmapped whole.
alignas(4096) char g_reserve[kReserveSize];

// Memory may run out on any thread that decrypts or hashes, and on two at
// once: the reserve is given back and the line printed once.
std::atomic<bool> g_ran_out{false};
std::atomic<bool> g_reserve_released{false};

// The leak checker of a sanitizer build reads the whole data segment at
// exit, and a hole in it crashes the checker. Such a build cannot run under
// an address-space limit anyway, so it keeps the reserve mapped.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnmapReserve = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnmapReserve = false;
#else
constexpr bool kUnmapReserve = true;
#endif
#else
constexpr bool kUnmapReserve = true;
#endif

void release_reserve() {
  if (g_reserve_released.exchange(true)) return;
  if (!kUnmapReserve) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(g_reserve) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(g_reserve) + sizeof g_reserve) / page * page;
  if (end > start) ::munmap(reinterpret_cast<void*>(start), end - start);
}

void on_failed_new() {
  out_of_memory();
  throw std::bad_alloc();
}

}  // namespace

void install_out_of_memory_handler() { std::set_new_handler(on_failed_new); }

void out_of_memory() {
  // The reserve first: the line may need a buffer for standard output.
  release_reserve();
  if (g_ran_out.exchange(true)) return;
  std::puts("Insufficient memory");
}

bool memory_ran_out() { return g_ran_out; }

void forget_out_of_memory() { g_ran_out = false; }

void throw_out_of_memory() {
  out_of_memory();
  throw std::bad_alloc();
}

bool crypto_errors_say_out_of_memory() {
  bool ran_out = false;
  while (unsigned long e = ERR_get_error()) {
    // The reason of an allocation failure is the same number in every
    // library; OpenSSL 3 keeps errno values of failed system calls apart.
    if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE || (ERR_GET_LIB(e) == ERR_LIB_SYS && ERR_GET_REASON(e) == ENOMEM)) {
      ran_out = true;
    }
  }
  return ran_out;
}
