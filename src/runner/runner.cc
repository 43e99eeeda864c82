#include "runner.h"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "decrypt.h"
#include "fs_at.h"
#include "key_material.h"
#include "printable.h"
#include "remove.h"
#include "resources.h"
#include "signature.h"

namespace {

// The command inherits our stdout. Flush first, or a redirected log shows
// its output before our earlier lines. We ignore SIGPIPE so that a console
// that went away cannot stop the run half-way; the command gets the usual
// default back (an ignored signal stays ignored across exec).
int run_command(const std::string& command) {
  std::fflush(stdout);
  std::signal(SIGPIPE, SIG_DFL);
  int status = std::system(command.c_str());
  std::signal(SIGPIPE, SIG_IGN);
  return status;
}

// The patch script must not find its memory held by buffers we are done with.
void release_freed_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// Each level of a deep tree holds a directory open while it is walked.
void allow_deep_trees() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// What a run holds of its package: the directory, opened once, and where it
// sits, so that it can be removed without looking its path up again.
struct Package {
  std::string real;  // absolute, no links
  Fd dir{-1};
  Fd parent{-1};
  std::string name;  // of `dir` in `parent`
};

// Opens patch_data, which must lie inside the package, and decrypts it.
// Returns whether the patch script is one of the files it decrypted, with
// `script` set to the path to run it by.
bool decrypt_package(const Package& pkg, const std::string& shown, const std::string& verify_key_pem,
                     std::string* script) {
  const std::string data_shown = shown + "/patch_data";
  const std::string script_shown = data_shown + "/patch";
  Resolved data;
  Beneath where = pkg.dir.get() < 0 ? Beneath::kMissing
                                    : resolve_beneath(pkg.dir.get(), pkg.real, {}, "patch_data", &data);
  Fd top(-1);
  if (where == Beneath::kFound) {
    top =
        Fd(::openat(data.dir.get(), data.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  }
  if (where == Beneath::kOutside) {
    std::printf("Skipping %s: link leads outside the package\n", data_shown.c_str());
  } else if (top.get() < 0) {
    std::fprintf(stderr, "Can't open %s\n", data_shown.c_str());
  }
  if (top.get() < 0) {
    std::printf("Not running %s: no such file\n", script_shown.c_str());
    return false;
  }
  std::vector<std::string> rel = data.rel;
  if (data.name != ".") rel.push_back(data.name);
  const std::string data_real = join_path(pkg.real, rel);

  // The lock is held from here to the end: the tree that is checked is the
  // tree that is decrypted.
  if (!verify_key_pem.empty()) {
    Pkey key = public_key_from_pem(verify_key_pem);
    std::vector<std::string> problems = key ? check_signed_package(pkg.dir.get(), top.get(), key.get())
                                            : std::vector<std::string>{"the built-in public key cannot be read"};
    if (!problems.empty()) {
      std::printf("Not applying %s: %s\n", shown.c_str(), printable(problems.front()).c_str());
      return false;
    }
  }

  FileIds decrypted;
  decrypt_tree(top.get(), data_real, data_shown, &decrypted);

  // Only a script that this run turned from ciphertext into plaintext may
  // run: one that was never encrypted would otherwise run without the key.
  Resolved found;
  struct stat st;
  Beneath script_at = resolve_beneath(top.get(), data_real, {}, "patch", &found);
  if (script_at == Beneath::kMissing ||
      (script_at == Beneath::kFound &&
       ::fstatat(found.dir.get(), found.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)) {
    std::printf("Not running %s: no such file\n", script_shown.c_str());
    return false;
  }
  if (script_at != Beneath::kFound || decrypted.count({st.st_dev, st.st_ino}) == 0) {
    std::printf("Not running %s: not decrypted\n", script_shown.c_str());
    return false;
  }
  *script = data_real + "/patch";
  return true;
}

// Resolves and opens the package directory. 0, or -1 after a line on
// standard error when the run must not go on. A directory that cannot be
// opened is no such reason: the run goes on and counts as failed.
int open_package(const std::string& shown, Package* pkg) {
  pkg->real = real_path(shown);
  if (pkg->real.empty()) return 0;
  if (pkg->real == "/") {
    std::fprintf(stderr, "Refusing %s: the package directory is the root directory\n", shown.c_str());
    return -1;
  }
  pkg->dir = Fd(::open(pkg->real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (pkg->dir.get() < 0) return 0;
  // One run per package: a second one would decrypt plaintext again and run
  // the script twice. The lock goes with our descriptor, which the commands
  // we start do not inherit.
  if (::flock(pkg->dir.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      std::fprintf(stderr, "Package %s is in use by another run\n", shown.c_str());
    } else {
      std::fprintf(stderr, "Package %s cannot be locked (%d:%s)\n", shown.c_str(), err, std::strerror(err));
    }
    return -1;
  }
  size_t slash = pkg->real.rfind('/');
  std::string parent = slash == 0 ? "/" : pkg->real.substr(0, slash);
  pkg->name = pkg->real.substr(slash + 1);
  pkg->parent = Fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  return 0;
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

int run_patch(const std::string& package_dir, const std::string& marker_file, const std::string& verify_key_pem) {
  if (build_key_material(&patch_key, &patch_iv) != 0) return -1;
  std::signal(SIGPIPE, SIG_IGN);
  allow_deep_trees();

  Package pkg;
  std::string touch;
  try {
    // Built before anything is touched, so that the clean-up after a failed
    // script cannot fail for want of memory.
    touch = "touch " + shell_quote(marker_file);
    if (open_package(package_dir, &pkg) != 0) return -1;
  } catch (const std::bad_alloc&) {
    std::puts("Insufficient memory");
    return -1;
  }

  bool run_script = false;
  std::string script;
  crypto_setup();
  try {
    run_script = decrypt_package(pkg, package_dir, verify_key_pem, &script);
  } catch (const std::bad_alloc&) {
    std::puts("Insufficient memory");
    run_script = false;
  }
  release_freed_memory();
  crypto_teardown();

  if (run_script) {
    int status = -1;
    try {
      status = run_command(shell_quote(script));
    } catch (const std::bad_alloc&) {
      std::puts("Insufficient memory");
    }
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  }

  if (pkg.dir.get() >= 0 && pkg.parent.get() >= 0) remove_package(pkg.parent.get(), pkg.name, pkg.dir.get());
  run_command(touch);
  return 0;
}
