// open_hook.h - lets a test act at the one moment a racing process can only
// hope to hit: right before the code under test opens an entry by name,
// after it has looked at it. Test programs that use it are built with
// open_hook.cc and linked with -Wl,--wrap=openat64.
#ifndef PATCH_TESTS_OPEN_HOOK_H
#define PATCH_TESTS_OPEN_HOOK_H

#include <functional>
#include <string>

// g_before_open, when set, runs once, right before the first openat() of an
// entry named g_open_name whose flags g_open_flags accepts (any flags when
// it is unset), and is then cleared.
extern std::string g_open_name;
extern std::function<bool(int flags)> g_open_flags;
extern std::function<void()> g_before_open;

// When g_before_open has set it (non-zero), that open fails with this errno
// instead of being made; it is then cleared.
extern int g_open_fails_with;

#endif
