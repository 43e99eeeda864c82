#include "runner.h"

#include <ftw.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "decrypt.h"
#include "key_material.h"

namespace {

// A directory without write or search permission cannot be emptied, nor one
// without read permission listed: open up the ones we own first.
int open_up_directory(const char* path, const struct stat* st, int type, struct FTW*) {
  if ((type == FTW_D || type == FTW_DNR) && (st->st_mode & S_IRWXU) != S_IRWXU) ::chmod(path, (st->st_mode & 07777) | S_IRWXU);
  return 0;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  // Keep going after a failure: remove as much as can be removed.
  std::remove(path);
  return 0;
}

// The command inherits our stdout. Flush first, or a redirected log shows
// its output before our earlier lines.
int run_command(const std::string& command) {
  std::fflush(stdout);
  return std::system(command.c_str());
}

// Each file takes two fresh buffers of its size. By default glibc hands large
// ones back to the kernel on free, so every file pays the page faults of
// memory it had a moment ago. Keep freed memory for the next file instead;
// the peak stays that of the largest file.
void keep_freed_memory() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(4 * 1024 * 1024 * sizeof(long)));
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

// The patch script must not find its memory held by buffers we are done with.
void release_freed_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace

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

int remove_tree(const std::string& path) {
  // FTW_PHYS: links are removed themselves and never followed.
  ::nftw(path.c_str(), open_up_directory, 16, FTW_PHYS);
  // FTW_DEPTH: contents before their directory.
  if (::nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0) return -1;
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? -1 : 0;
}

int run_patch(const std::string& package_dir, const std::string& marker_file) {
  if (build_key_material(&patch_key, &patch_iv) != 0) return -1;

  crypto_setup();
  keep_freed_memory();
  decrypt_tree(package_dir + "/patch_data");
  release_freed_memory();
  crypto_teardown();

  // A script starts through its #! line, whose interpreter gets the path as
  // an argument: one that begins with a dash would be read as options.
  std::string script = package_dir + "/patch_data/patch";
  if (script[0] == '-') script = "./" + script;
  int status = run_command(shell_quote(script));
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;

  remove_tree(package_dir);
  run_command("touch " + shell_quote(marker_file));
  return 0;
}
