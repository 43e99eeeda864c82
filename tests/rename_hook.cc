// A test build of the signed runner that kills itself at the rename that
// records a package's version, as a power cut there would stop it:
// PATCH_TEST_KILL_AT_RENAME=before kills it just before that rename,
// =after just after. Renames of the package's own records (".patch-...")
// pass untouched.
#include <signal.h>

#include <cstdlib>
#include <cstring>

extern "C" int __real_renameat(int from_dir, const char* from, int to_dir, const char* to);

extern "C" int __wrap_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  const char* when = std::getenv("PATCH_TEST_KILL_AT_RENAME");
  const bool version = std::strncmp(to, ".patch-", 7) != 0;
  if (version && when != nullptr && std::strcmp(when, "before") == 0) ::raise(SIGKILL);
  int rc = __real_renameat(from_dir, from, to_dir, to);
  if (version && when != nullptr && std::strcmp(when, "after") == 0) ::raise(SIGKILL);
  return rc;
}
