#include "runner.h"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "applied_versions.h"
#include "decrypt.h"
#include "fs_at.h"
#include "in_place.h"
#include "key_id.h"
#include "key_material.h"
#include "marker.h"
#include "out_of_memory.h"
#include "ownership.h"
#include "package_info.h"
#include "package_layout.h"
#include "printable.h"
#include "progress_line.h"
#include "remove.h"
#include "resources.h"
#include "run_lock.h"
#include "run_record.h"
#include "script.h"
#include "signature.h"
#include "stop_signal.h"

namespace {

// The patch script must not find its memory held by buffers we are done with.
void release_freed_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// What a run holds of its package: the directory, opened once, and where it
// sits, so that it can be removed without looking its path up again.
struct Package {
  std::string real;  // absolute, no links
  Fd dir{-1};
  Fd parent{-1};
  std::string name;    // of `dir` in `parent`
  int open_errno = 0;  // why it could not be opened, when it is there
  RunLock lock;
  int lock_errno = 0;  // why the lock could not be made, when it is there

  // As it was before it was looked up.
  void reset() {
    lock.release();
    dir.reset();
    parent.reset();
    real.clear();
    name.clear();
    open_errno = 0;
    lock_errno = 0;
  }
};

// patch_data, opened below the package.
struct Data {
  Fd top{-1};
  std::string real;
  std::string shown;
  LeftAlone left;  // files with a name outside patch_data, other runs' packages
};

// Writing a file with a name outside the package would write there too,
// and another run's package is that run's: both are left alone, each with
// a line, before anything is written.
int report_left_alone(const Data& data) {
  for (const std::string& shown : data.left.named_elsewhere) {
    std::printf("Skipping %s: it has a name outside the package\n", shown.c_str());
  }
  for (const std::string& shown : data.left.in_use) {
    std::printf("Skipping %s: in use by another run\n", shown.c_str());
  }
  return static_cast<int>(data.left.named_elsewhere.size() + data.left.in_use.size());
}

// `text` with errno's number and text after it: "TEXT (N:STRERROR)".
std::string with_errno(const std::string& text) {
  int err = errno;
  return text + " (" + std::to_string(err) + ":" + std::strerror(err) + ")";
}

int print_errno_line(const std::string& text) {
  std::printf("%s\n", with_errno(text).c_str());
  return -1;
}

// The line of a run that does not apply its package, and the same words
// for the caller's last line (patch-runner --apply): the reason is told
// where it is known, never guessed from the output afterwards.
void not_applying(const std::string& shown, const std::string& why, std::string* reason) {
  std::printf("Not applying %s: %s\n", shown.c_str(), why.c_str());
  *reason = why;
}

// The same for a script that does not start; the reason names the script.
void not_running(const std::string& script_shown, const std::string& why, std::string* reason) {
  std::printf("Not running %s: %s\n", script_shown.c_str(), why.c_str());
  *reason = script_shown + ": " + why;
}

constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// A directory of the package, `name` in `dir_fd`, opened for listing: as
// it is when nothing may change, else opened up first where it is ours.
Fd open_package_dir(int dir_fd, const std::string& name, const struct stat& st, bool change_nothing) {
  return change_nothing ? Fd(::openat(dir_fd, name.c_str(), kOpenDirFlags)) : open_dir_as_owner(dir_fd, name, st);
}

// Whether a run holds a directory above the one open as `dir_fd`; errno
// EWOULDBLOCK when it does.
bool held_above(const RunLock& lock, int dir_fd) {
  bool held = false;
  bool first = true;
  climb_to_root(dir_fd, [&](int fd, const struct stat& st) {
    held = !first && lock.held_by_another_run(fd, ".", st);
    first = false;
    return !held;
  });
  if (held) errno = EWOULDBLOCK;
  return held;
}

// A refusal: its line on standard error, and its words in *refused for the
// caller's last line.
void refuse_because(const std::string& shown, const std::string& because, std::string* refused) {
  std::fprintf(stderr, "Refusing %s: %s\n", shown.c_str(), because.c_str());
  *refused = because;
}

void refuse(const std::string& shown, const std::string& where, const std::string& why, std::string* refused) {
  refuse_because(shown, printable(where) + " " + why, refused);
}

bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// A refusal by the ownership rule, with what the maker does about it: an
// entry of the package is given to root or closed to others; a directory
// on the way is left for one that only root may enter.
void refuse_owner(const std::string& shown, const std::string& where, const std::string& why, bool in_package,
                  std::string* refused) {
  std::string fix;
  if (!in_package) {
    fix =
        "stage the package in a directory only root can enter (mkdir -m 0700 DIR, then unpack it there with "
        "tar -o)";
  } else if (starts_with(why, "is owned by another user")) {
    fix = "give it to root (chown -R root: " + shown + "), or unpack it as root with tar -o";
  } else if (starts_with(why, "is writable by other users")) {
    fix = "chmod -R go-w " + shown;
  }
  refuse_because(shown, printable(where) + " " + why + (fix.empty() ? "" : ": " + fix), refused);
}

// A package that this run's user may not open or write: only root, or the
// user that owns it, can apply it, and a run as anyone else would fail on
// every file.
void refuse_access(const std::string& shown, std::string* refused) {
  refuse_because(shown,
                 with_errno("uid " + std::to_string(::geteuid()) + " may not use it") +
                     ": run patch-runner as root or as the user that owns the package",
                 refused);
}

// Resolves the package directory from / one component at a time, each
// directory and link on the way checked before it is trusted, then opens
// and locks it. 0, or -1 after a line on standard error (its words in
// *refused) when the run must not go on. A package that is missing or
// cannot be opened is no such reason, unless `refuse_missing` asks for a
// missing one to be refused: else the run goes on and counts as failed.
int open_package(const std::string& given, const std::string& shown, bool change_nothing, bool refuse_missing,
                 Package* pkg, std::string* refused) {
  // A caller that named a package gets told that there is none, before a
  // marker says that a script failed.
  auto missing = [&](const char* why) {
    if (!refuse_missing) return 0;
    refuse_because(shown, why, refused);
    return -1;
  };
  // An empty path names nothing (the kernel says ENOENT), not the working
  // directory.
  if (given.empty()) return missing("no such package directory");
  std::string abs = given;
  if (abs[0] != '/') {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return 0;
    abs = std::string(cwd.get()) + "/" + given;
  }
  // A package that may be there but cannot be reached cannot be removed
  // either: the clean-up says so. A caller that must know what came of the
  // run is told instead, before anything is touched, that this user cannot
  // apply it.
  auto unreached = [&] {
    if (errno == EACCES && refuse_missing && ::geteuid() != 0) {
      refuse_access(shown, refused);
      return -1;
    }
    if (errno != ENOENT && errno != ENOTDIR) pkg->open_errno = errno;
    return 0;
  };
  Fd root = open_root_dir();
  struct stat st;
  if (root.get() < 0 || ::fstat(root.get(), &st) != 0) return unreached();
  std::string where = "/";
  std::string why = distrust(st, true, true);
  PathCheck check = [&](const struct stat& s, const std::string& at) {
    where = at;
    why = distrust(s, true, true);
    return why.empty() ? 0 : -1;
  };
  Resolved found;
  Beneath at = why.empty() ? resolve_beneath(root.get(), "/", root.get(), 0, abs, &found, &check) : Beneath::kRefused;
  if (at == Beneath::kRefused) {
    refuse_owner(shown, where, why, false, refused);
    return -1;
  }
  if (at == Beneath::kMissing && (errno == ENOENT || errno == ENOTDIR)) return missing("no such package directory");
  if (at == Beneath::kMissing) return unreached();
  if (at != Beneath::kFound) return 0;
  if (found.name == ".") {
    if (found.rel.empty()) {
      refuse_because(shown, "the package directory is the root directory", refused);
      return -1;
    }
    found.name = found.rel.back();
    found.rel.pop_back();
    found.dir = Fd(::openat(found.dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (found.dir.get() < 0) return unreached();
  }
  pkg->real = join_path("/", found.rel);
  if (pkg->real.back() != '/') pkg->real += '/';
  pkg->real += found.name;
  if (::fstatat(found.dir.get(), found.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return missing("no such package directory");
  }
  if (!S_ISDIR(st.st_mode)) return missing("no such package directory: it is not a directory");
  why = distrust(st, false, true);
  if (!why.empty()) {
    refuse_owner(shown, pkg->real, why, true, refused);
    return -1;
  }
  pkg->dir = open_package_dir(found.dir.get(), found.name, st, change_nothing);
  struct stat now;
  if (pkg->dir.get() < 0 || ::fstat(pkg->dir.get(), &now) != 0) {
    pkg->dir.reset();
    return unreached();
  }
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    pkg->dir.reset();
    return 0;
  }
  // One run per package: a second one would decrypt plaintext again and run
  // the script twice. Nor inside another run's package, nor around one: of
  // two runs, each takes its own lock before it looks for the other's, so
  // one of them sees the other (the outer one when it checks what it will
  // walk). The lock goes with our descriptors, which the commands we start
  // do not inherit. A lock that cannot be made (a read-only file system, no
  // free inodes) is no refusal: such a package cannot be written, and the
  // run says so; a check changes nothing and needs none.
  std::string lock_why;
  if (pkg->lock.take(pkg->dir.get(), change_nothing, &lock_why) != 0) {
    int err = errno;
    if (err == EPERM && !lock_why.empty()) {
      refuse(shown, pkg->real + "/" + kRunLockName, lock_why, refused);
      return -1;
    }
    if (err == EACCES && refuse_missing && ::geteuid() != 0) {
      errno = err;
      refuse_access(shown, refused);
      return -1;
    }
    if (err != EWOULDBLOCK) pkg->lock_errno = err;
  } else if (!lock_why.empty()) {
    std::printf("Locking %s: %s/%s %s\n", shown.c_str(), printable(pkg->real).c_str(), kRunLockName,
                lock_why.c_str());
  }
  if ((!pkg->lock.held() && pkg->lock_errno == 0) || held_above(pkg->lock, pkg->dir.get())) {
    std::fprintf(stderr, "Package %s is in use by another run\n", shown.c_str());
    *refused = "another run holds it";
    return -1;
  }
  pkg->parent = std::move(found.dir);
  pkg->name = found.name;
  return 0;
}

// Opens patch_data, which must lie inside the package, and checks that no
// one else can change it, nor the manifest and its signature. 0 with
// data->top open, or with data->top -1 after a line (unless `quiet`) when
// there is no patch_data to decrypt (the run goes on as failed); -1 after a
// refusal (its words in *refused).
int open_data(const Package& pkg, const std::string& shown, bool signed_build, bool quiet, bool change_nothing,
              Data* data, std::string* refused) {
  data->shown = shown + "/patch_data";
  const std::string script_shown = data->shown + "/patch";
  if (pkg.dir.get() < 0) {
    std::fprintf(stderr, "Can't open %s\n", data->shown.c_str());
    std::printf("Not running %s: no such file\n", script_shown.c_str());
    return 0;
  }
  const bool reachable = reachable_by_others(pkg.dir.get());
  std::string where;
  std::string why;
  PathCheck check = [&](const struct stat& s, const std::string& at) {
    where = at;
    why = distrust(s, false, reachable);
    return why.empty() ? 0 : -1;
  };
  if (signed_build) {
    for (const char* name : {"manifest", "manifest.sig"}) {
      struct stat st;
      if (::fstatat(pkg.dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && check(st, pkg.real + "/" + name) != 0) {
        refuse_owner(shown, where, why, true, refused);
        return -1;
      }
    }
  }
  Resolved found;
  Beneath at = resolve_beneath(pkg.dir.get(), pkg.real, pkg.dir.get(), 0, "patch_data", &found, &check);
  if (at == Beneath::kRefused) {
    refuse_owner(shown, where, why, true, refused);
    return -1;
  }
  struct stat st;
  if (at == Beneath::kFound && ::fstatat(found.dir.get(), found.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    std::vector<std::string> rel = found.rel;
    if (found.name != ".") rel.push_back(found.name);
    data->real = join_path(pkg.real, rel);
    why = distrust(st, false, reachable);
    if (!why.empty()) {
      refuse_owner(shown, data->real, why, true, refused);
      return -1;
    }
    data->top = open_package_dir(found.dir.get(), found.name, st, change_nothing);
  }
  if (!quiet && at == Beneath::kOutside) {
    std::printf("Skipping %s: link leads outside the package\n", data->shown.c_str());
  } else if (!quiet && data->top.get() < 0) {
    std::fprintf(stderr, "Can't open %s\n", data->shown.c_str());
  }
  if (data->top.get() < 0) {
    if (!quiet) std::printf("Not running %s: no such file\n", script_shown.c_str());
    return 0;
  }
  if (check_tree_owners(data->top.get(), data->shown, reachable_by_others(data->top.get()), &pkg.lock, &where, &why,
                        &data->left) != 0) {
    refuse_owner(shown, where, why, true, refused);
    data->top.reset();
    return -1;
  }
  return 0;
}

bool script_decrypted(const Data& data, const FileIds& decrypted, std::string* script, std::string* reason);

// Whether the patch script can be started where it lies: a file system
// mounted noexec (usual for /tmp and RAM disks) starts no program, and the
// shell would say "Permission denied" only once every file is decrypted.
// 0, or -1 after a line (its words in *reason). The script lies on the
// file system of patch_data: the walk never enters another mount.
int script_can_start(const Data& data, std::string* reason) {
  struct statvfs vfs;
  if (::fstatvfs(data.top.get(), &vfs) != 0 || (vfs.f_flag & ST_NOEXEC) == 0) return 0;
  not_running(data.shown + "/patch", "its file system is mounted noexec", reason);
  return -1;
}

// Whether a rewrite in place can be trusted where patch_data lies: a FUSE
// file system may write elsewhere than a write names, and is tried once,
// on the lock file, before anything is decrypted. 0, or -1 after a line
// (its words in *reason).
int writes_hold(const Package& pkg, const Data& data, const std::string& shown, std::string* reason) {
  if (!writes_through_a_program(data.top.get())) return 0;
  Fd scratch = pkg.lock.open_to_try();
  if (scratch.get() < 0 && errno == 0) return 0;  // a check beside another: nothing to try on
  const int rc = scratch.get() < 0 ? -1 : writes_land_where_told(scratch.get());
  if (rc == 0) return 0;
  not_applying(shown,
               rc < 0 ? with_errno("cannot make sure that its file system writes data where it is told")
                      : "its file system does not write data where it is told",
               reason);
  return -1;
}

// What a signed run learns of its package, kept to the end of the run.
struct Signed {
  PackageInfo info;
  AppliedVersions versions;
  PackageNamed named;  // as soon as the signature holds, whatever is judged after
};

// Why the package that `info` names may not follow the version `applied`
// under its name ("" for none): "" when it is newer.
std::string not_newer(const PackageInfo& info, const std::string& applied) {
  if (applied.empty() || compare_versions(info.version, applied) > 0) return "";
  return "version " + info.version + " of " + info.name + " is not newer than version " + applied +
         ", applied before";
}

// Whether the package that `info` names is made for this device and key:
// "" when it is, else why not.
std::string made_for_problem(const PackageInfo& info, const RunSettings& settings) {
  if (info.name.empty()) {
    return "manifest: names no package and version (an older format); pack it again with --name and "
           "--package-version";
  }
  if (!settings.device_class.empty() && !info.device.empty() && info.device != settings.device_class) {
    return "made for " + info.device + ", this device is " + settings.device_class;
  }
  const std::string ours = key_id(patch_key, patch_iv);
  if (ours.empty()) throw_out_of_memory();
  if (info.key_id != ours) return "made for key " + info.key_id + ", this device has key " + ours;
  return "";
}

// Whether the package that `info` names may be applied on this device: ""
// when it may, else why not. A state directory that cannot be used is no
// reason: a device without persistent storage keeps working, with a line.
std::string package_problem(const PackageInfo& info, const RunSettings& settings, bool change_nothing,
                            AppliedVersions* versions) {
  std::string problem = made_for_problem(info, settings);
  if (!problem.empty() || settings.state_dir.empty()) return problem;
  std::string why;
  std::string applied;
  if (versions->open(settings.state_dir, !change_nothing, &why) != 0 ||
      versions->applied(info.name, &applied, &why) < 0) {
    std::printf("Not checking versions: %s %s\n", printable(settings.state_dir).c_str(), why.c_str());
    return "";
  }
  return not_newer(info, applied);
}

// The first problem of a signed package, "" when it is the one that was
// signed and may be applied here (unsigned builds: always "").
std::string signature_problem(const Package& pkg, const Data& data, const RunSettings& settings, bool change_nothing,
                              Signed* found) {
  if (settings.verify_key_pem.empty()) return "";
  // An unsigned package is the likeliest mistake of a maker new to signed
  // devices: say what the device takes, and how it is made.
  struct stat st;
  if (::fstatat(pkg.dir.get(), "manifest", &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
      ::fstatat(pkg.dir.get(), "manifest.sig", &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return "it is not signed (no manifest): this device takes only packages signed with its key; make them "
           "with patch-pack --sign-key";
  }
  Pkey key = public_key_from_pem(settings.verify_key_pem);
  if (!key) return "the built-in public key cannot be read";
  PackageJudge judge = [&](const PackageInfo& info) {
    found->named = {info.name, info.version};
    return package_problem(info, settings, change_nothing, &found->versions);
  };
  std::vector<std::string> problems =
      check_signed_package(pkg.dir.get(), data.top.get(), key.get(), judge, &found->info);
  return problems.empty() ? "" : printable(problems.front());
}

// Whether the applied mark of the package may be believed: "" when it
// may, else why not. Unsigned builds believe it: whoever can write such a
// package can do anything to it. In a signed build the mark lies beside
// what the signature covers, so whoever delivers a package can deliver one
// with a mark; only the version that a run on this device recorded under
// the package's name, this one or a newer one, vouches for it.
std::string mark_problem(const Package& pkg, const RunSettings& settings, PackageNamed* named = nullptr) {
  if (settings.verify_key_pem.empty()) return "";
  // Only here is the library needed for an applied package.
  struct CryptoScope {
    CryptoScope() { crypto_setup(); }
    ~CryptoScope() { crypto_teardown(); }
  } crypto;
  Pkey key = public_key_from_pem(settings.verify_key_pem);
  if (!key) return "the built-in public key cannot be read";
  const std::string unvouched = "it is marked applied, but no run on this device applied it";
  PackageInfo info;
  if (!signed_package_info(pkg.dir.get(), key.get(), &info).empty()) return unvouched;
  if (named != nullptr) *named = {info.name, info.version};
  if (!made_for_problem(info, settings).empty() || settings.state_dir.empty()) return unvouched;
  AppliedVersions versions;
  std::string why;
  std::string applied;
  if (versions.open(settings.state_dir, false, &why) != 0 || versions.applied(info.name, &applied, &why) <= 0 ||
      compare_versions(applied, info.version) < 0) {
    return unvouched;
  }
  return "";
}

// Before anything is written: the version of a signed package is made
// ready to be recorded, so that once its script exited 0 only a rename is
// left, which needs no new space. A package whose version cannot be made
// ready is not applied: applied unrecorded, it could be applied again, and
// an older one after it. 0, or -1 after a line (its words in *reason).
int prepare_version(Signed* found, const RunSettings& settings, const std::string& shown, std::string* reason) {
  const PackageInfo& info = found->info;
  if (info.name.empty() || !found->versions.is_open()) return 0;
  if (found->versions.prepare(info.name, info.version) != 0) {
    if (errno == EWOULDBLOCK) {
      not_applying(shown, "another run is applying a package named " + info.name, reason);
    } else {
      not_applying(shown,
                   with_errno("version " + info.version + " of " + info.name + " cannot be recorded in " +
                              printable(settings.state_dir)),
                   reason);
    }
    return -1;
  }
  // Another run of the same name may have recorded a version since this
  // one was judged; it cannot now until this run is done.
  std::string applied;
  std::string why;
  std::string problem;
  if (found->versions.applied(info.name, &applied, &why) > 0) problem = not_newer(info, applied);
  if (!problem.empty()) {
    found->versions.discard();
    not_applying(shown, problem, reason);
    return -1;
  }
  return 0;
}

// Once the script of a signed package exited 0: its version is the one
// applied under its name from now on.
void record_version(Signed* found, const RunSettings& settings) {
  if (found->info.name.empty() || !found->versions.is_open()) return;
  if (found->versions.commit() != 0) {
    print_errno_line("Cannot record version " + found->info.version + " of " + found->info.name + " in " +
                     printable(settings.state_dir));
  }
}

// Names the first entry that a run left as it was, when the package must
// be whole for its script to run. 0 when it is whole; -1 after the line
// (its words in *reason).
int check_whole(const Data& data, int left_alone, const NotDecrypted& left, std::string* reason) {
  const int count = left_alone + left.count;
  if (count == 0) return 0;
  std::string first = left.first;
  if (!data.left.named_elsewhere.empty()) {
    first = data.left.named_elsewhere.front();
  } else if (!data.left.in_use.empty()) {
    first = data.left.in_use.front();
  }
  const std::string script_shown = data.shown + "/patch";
  if (first.empty()) {
    not_running(script_shown, std::to_string(count) + " entries were not decrypted", reason);
  } else if (count == 1) {
    not_running(script_shown, first + " was not decrypted", reason);
  } else {
    not_running(script_shown, first + " and " + std::to_string(count - 1) + " more were not decrypted", reason);
  }
  return -1;
}

// Decrypts patch_data (after the signature check, in a signed build).
// Returns whether the patch script may run: it is one of the files
// decrypted, with `script` set to the path to run it by, and, where the
// package must be whole, every other entry was decrypted too.
// When it may not, *reason says why.
bool decrypt_package(const Package& pkg, const Data& data, const std::string& shown, const RunSettings& settings,
                     Signed* found, std::string* script, std::string* reason) {
  std::string problem = signature_problem(pkg, data, settings, false, found);
  if (!problem.empty()) {
    not_applying(shown, problem, reason);
    return false;
  }
  if (script_can_start(data, reason) != 0 || writes_hold(pkg, data, shown, reason) != 0 ||
      prepare_version(found, settings, shown, reason) != 0) {
    return false;
  }

  const int left_alone = report_left_alone(data);
  // Nothing is written yet: a termination signal may take effect at once.
  stop_now();
  if (create_run_record(pkg.dir.get()) != 0) {
    not_applying(shown, with_errno("the run cannot be recorded"), reason);
    return false;
  }
  FileIds decrypted;
  NotDecrypted left;
  {
    ProgressLine line("decrypting", data.left.files, data.left.bytes, settings.progress_delay);
    decrypt_tree(data.top.get(), data.real, data.shown, &decrypted, &data.left.ids, &left);
  }
  // Stopped part-way: the record stays, and the next run refuses the
  // package.
  stop_now();
  // The walk ended where memory ran out; that was said already.
  if (memory_ran_out()) return false;

  // A signed package promises its whole tree, and a caller of --apply acts
  // on the outcome: neither may report applied a script that ran over a
  // file that is not its plaintext.
  const bool whole_only = settings.whole_only || !settings.verify_key_pem.empty();
  if (!script_decrypted(data, decrypted, script, reason)) return false;
  return !whole_only || check_whole(data, left_alone, left, reason) == 0;
}

// Whether the patch script is one of the files in `decrypted`, with a line
// when it is not (its words in *reason), and `script` set to the path to
// run it by.
bool script_decrypted(const Data& data, const FileIds& decrypted, std::string* script, std::string* reason) {
  const std::string script_shown = data.shown + "/patch";
  // Only a script that this run turned from ciphertext into plaintext may
  // run: one that was never encrypted would otherwise run without the key.
  Resolved found;
  struct stat st;
  Beneath script_at = resolve_beneath(data.top.get(), data.real, data.top.get(), 0, "patch", &found);
  if (script_at == Beneath::kMissing ||
      (script_at == Beneath::kFound &&
       ::fstatat(found.dir.get(), found.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)) {
    not_running(script_shown, "no such file", reason);
    return false;
  }
  if (script_at != Beneath::kFound || decrypted.count({st.st_dev, st.st_ino}) == 0) {
    not_running(script_shown, "not decrypted", reason);
    return false;
  }
  *script = script_path(data.real, data.top.get(), "patch");
  return true;
}

}  // namespace

int run_patch(const std::string& package_dir, const RunSettings& settings, RunOutcome* outcome, std::string* reason,
              PackageNamed* named) {
  *outcome = RunOutcome::kNotApplied;
  reason->clear();
  *named = PackageNamed();
  // Two small buffers, taken first: only a failed allocation stops them.
  // Without key material nothing is touched at all: no decryption, no
  // script, no removal, no marker.
  if (build_key_material(&patch_key, &patch_iv) != 0) {
    *reason = "the key cannot be built";
    return -1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // A file size limit fails the write (which is then undone) instead of
  // ending the run in the middle of a file.
  std::signal(SIGXFSZ, SIG_IGN);
  defer_stop_signals();

  Package pkg;
  Data data;
  std::string shown;
  std::string mark_refused;
  RunState state = RunState::kFresh;
  // When memory runs out on the way, the package is looked up once more,
  // quietly, with what the reserve gave back: it is then removed as after a
  // failed script, and a package that must be refused still is.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      shown = printable(package_dir);
      if (open_package(package_dir, shown, false, settings.refuse_missing, &pkg, reason) != 0) return -1;
      if (pkg.dir.get() >= 0) state = run_state(pkg.dir.get());
      // An applied package is plaintext: a retry must leave it as it is.
      // A mark that no run of this device made is tampering, and the
      // package goes as after a failed script.
      if (state == RunState::kApplied) {
        mark_refused = mark_problem(pkg, settings, named);
        if (mark_refused.empty()) {
          std::printf("Not applying %s: it is applied already\n", shown.c_str());
          *outcome = RunOutcome::kAppliedAlready;
          return 0;
        }
        not_applying(shown, mark_refused, reason);
        break;
      }
      // Without its lock the run cannot know that no other run works on
      // the package: it neither reads nor removes it.
      if (pkg.dir.get() >= 0 && !pkg.lock.held()) break;
      const bool quiet = state == RunState::kInterrupted || attempt > 0;
      if (open_data(pkg, shown, !settings.verify_key_pem.empty(), quiet, false, &data, reason) != 0) return -1;
      // Without patch_data there is no script; open_data() said so unless
      // it was quiet.
      if (data.top.get() < 0) *reason = data.shown + "/patch: no such file";
      break;
    } catch (const std::bad_alloc&) {
      out_of_memory();
      data = Data();
      pkg.reset();
    }
  }

  bool run_script = false;
  std::string script;
  Signed found;
  if (state == RunState::kApplied) {
    // Refused above, with its line.
  } else if (state == RunState::kInterrupted) {
    // Its files may be part plaintext: decrypting them again would garble
    // them, and no script may run over them.
    not_applying(shown, "an earlier run was interrupted", reason);
  } else if (pkg.lock_errno != 0) {
    errno = pkg.lock_errno;
    not_applying(shown, with_errno("the run cannot be recorded"), reason);
  } else if (data.top.get() >= 0 && !memory_ran_out()) {
    crypto_setup();
    try {
      run_script = decrypt_package(pkg, data, shown, settings, &found, &script, reason);
    } catch (const std::bad_alloc&) {
      out_of_memory();
    }
    // Wherever memory ran out, in the walk or in the crypto library, the
    // package is not whole: no script runs over it.
    if (memory_ran_out()) run_script = false;
    // Its line was "Insufficient memory", printed where it ran out.
    if (memory_ran_out()) *reason = "insufficient memory";
    release_freed_memory();
    crypto_teardown();
    // Only for the trace: memory that runs out here changes nothing.
    try {
      *named = found.named;
    } catch (const std::bad_alloc&) {
    }
  } else if (memory_ran_out()) {
    // Ran out while the package was looked up: the quiet second look may
    // have found no patch_data, which is not why.
    *reason = "insufficient memory";
  }

  if (run_script) {
    int status = -1;
    try {
      // The script holds the package's lock as long as it runs: a run
      // that follows ours, should we be killed meanwhile, must not take
      // the package from under it.
      status = run_command(shell_quote(script), pkg.lock.fd());
      if (status == -1 && errno == ENOMEM) {
        out_of_memory();
        *reason = "insufficient memory";
      } else if (status == -1) {
        not_running(data.shown + "/patch", with_errno("cannot start /bin/sh"), reason);
      } else if (WIFEXITED(status)) {
        *reason = "the patch script exited with status " + std::to_string(WEXITSTATUS(status));
      } else if (WIFSIGNALED(status)) {
        *reason = "the patch script was killed by signal " + std::to_string(WTERMSIG(status));
      }
    } catch (const std::bad_alloc&) {
      out_of_memory();
      *reason = "insufficient memory";
    }
    // The record stays until the script is done: a run stopped meanwhile
    // must not be followed by one that takes the plaintext for ciphertext.
    // Once the script has ended, what came of it is recorded first: a stop
    // signal that arrived meanwhile waits for the caller (main()), and the
    // next run never finds an ended script taken for an interrupted one.
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      // Recorded before the package is marked applied: a power cut between
      // the two leaves an interrupted package, never an applied one whose
      // version the device forgot.
      record_version(&found, settings);
      if (mark_applied(pkg.dir.get()) != 0) {
        print_errno_line("Package " + shown + " is applied, but its run record stays");
      }
      *outcome = RunOutcome::kApplied;
      reason->clear();
      return 0;
    }
  }

  found.versions.discard();
  data.top.reset();
  try {
    std::string failure;
    if (pkg.dir.get() >= 0 && !pkg.lock.held()) {
      errno = pkg.lock_errno;
      print_errno_line("Not removing " + shown + ": it cannot be locked");
    } else if (pkg.dir.get() >= 0 && pkg.parent.get() >= 0 &&
               remove_package(pkg.parent.get(), pkg.name, pkg.dir.get(), {kRunRecordName, kRunLockName}, package_dir,
                              &failure, &pkg.lock) != 0) {
      std::printf("Cannot remove %s: %s\n", shown.c_str(), failure.c_str());
    } else if (pkg.dir.get() < 0 && pkg.open_errno != 0) {
      errno = pkg.open_errno;
      print_errno_line("Cannot remove " + shown);
    }
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
  touch_marker(settings.marker_file.c_str());
  return 0;
}

int check_package(const std::string& package_dir, const RunSettings& settings) {
  if (build_key_material(&patch_key, &patch_iv) != 0) return -1;
  std::signal(SIGPIPE, SIG_IGN);
  Package pkg;
  Data data;
  std::string shown;
  RunState state = RunState::kFresh;
  int problems = 0;
  try {
    shown = printable(package_dir);
    std::string refused;
    if (open_package(package_dir, shown, true, settings.refuse_missing, &pkg, &refused) != 0) return -1;
    if (pkg.dir.get() >= 0) state = run_state(pkg.dir.get());
    if (state == RunState::kApplied) {
      const std::string refused = mark_problem(pkg, settings);
      std::printf("Not applying %s: %s\n", shown.c_str(),
                  refused.empty() ? "it is applied already" : refused.c_str());
      ++problems;
    } else if (open_data(pkg, shown, !settings.verify_key_pem.empty(), state == RunState::kInterrupted, true, &data,
                         &refused) != 0) {
      return -1;
    } else if (state == RunState::kInterrupted) {
      std::printf("Not applying %s: an earlier run was interrupted\n", shown.c_str());
      ++problems;
    } else if (data.top.get() < 0) {
      ++problems;
    } else {
      crypto_setup();
      Signed found;
      std::string problem = signature_problem(pkg, data, settings, true, &found);
      if (!problem.empty()) {
        std::printf("Not applying %s: %s\n", shown.c_str(), problem.c_str());
        ++problems;
      } else {
        FileIds would_decrypt;
        std::string script;
        problems += report_left_alone(data);
        {
          ProgressLine line("checking", data.left.files, data.left.bytes, settings.progress_delay);
          problems += judge_tree(data.top.get(), data.real, data.shown, &would_decrypt, &data.left.ids);
        }
        std::string why;
        if (!script_decrypted(data, would_decrypt, &script, &why)) ++problems;
        if (script_can_start(data, &why) != 0) ++problems;
        if (writes_hold(pkg, data, shown, &why) != 0) ++problems;
      }
      crypto_teardown();
    }
  } catch (const std::bad_alloc&) {
    out_of_memory();
    ++problems;
  }
  if (problems == 0) {
    std::printf("%s: would apply\n", shown.c_str());
  } else {
    std::printf("%s: would not apply (%d problem%s)\n", shown.c_str(), problems, problems == 1 ? "" : "s");
  }
  return problems == 0 ? 0 : 1;
}
