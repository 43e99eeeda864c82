#include "open_hook.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

std::string g_open_name;
std::function<bool(int flags)> g_open_flags;
std::function<void()> g_before_open;
int g_open_fails_with = 0;

extern "C" int __real_openat64(int dir_fd, const char* name, int flags, ...);
extern "C" int __wrap_openat64(int dir_fd, const char* name, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  if (g_before_open && g_open_name == name && (!g_open_flags || g_open_flags(flags))) {
    std::function<void()> once = std::move(g_before_open);
    g_before_open = nullptr;
    once();
    if (g_open_fails_with != 0) {
      errno = g_open_fails_with;
      g_open_fails_with = 0;
      return -1;
    }
  }
  return __real_openat64(dir_fd, name, flags, mode);
}
