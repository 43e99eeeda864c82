#include "verify.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "cipher.h"
#include "dirlist.h"
#include "key_id.h"
#include "links.h"
#include "mode_rule.h"
#include "package_info.h"
#include "package_layout.h"
#include "progress.h"
#include "resources.h"
#include "scan.h"
#include "signature.h"
#include "text.h"

namespace {

// One entry of the package: a problem found while walking, or a file whose
// contents are to be checked.
struct Item {
  std::string path;
  std::string problem;
  bool file = false;
  bool note = false;  // shown where it was found, but not counted
};

class Check {
 public:
  Check(const std::string& package, const std::string& root) : package_(package), root_(root) {}

  void problem(const std::string& path, const std::string& why) { items_.push_back({path, why, false}); }

  // The device's ownership rule, for the modes of an entry of the package
  // whose stat is `st`. Owners are not judged: the package belongs to
  // whoever made it here, and on the device to whoever unpacked it (root,
  // when the archive's owners are not taken), so what holds here says
  // nothing of what the device will find. Modes travel with the package.
  void modes(const std::string& path, const struct stat& st, bool script) {
    const std::string fix = " (chmod -R go-w " + printable(package_) + ")";
    switch (judge_mode(st, script)) {
      case ModeVerdict::kAccepted:
        return;
      case ModeVerdict::kRefused:
        problem(path, writable_by_others_text(st.st_mode) + ": the device tool refuses the package" + fix);
        return;
      case ModeVerdict::kIfUnreachable:
        // Taken from a stage directory that only root may enter, where
        // packages are meant to be unpacked: not a problem, but a package
        // left anywhere else is refused for it.
        items_.push_back({path,
                          writable_by_others_text(st.st_mode) +
                              ": the device tool takes it only from a directory no other user can reach" + fix,
                          false, true});
        return;
    }
  }

  // What the device's signature check finds in `package`, whose patch_data
  // is `data_fd`: lines "WHAT: problem", WHAT relative to the package and
  // unescaped.
  // What the manifest names the package is shown once its signature holds;
  // a device whose key is `our_key_id` would refuse what the judge finds.
  void signature(const std::string& package, int data_fd, EVP_PKEY* key, const std::string& our_key_id) {
    Fd pkg(::open(package.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (pkg.get() < 0) {
      problem(package, errno_text("cannot read"));
      return;
    }
    PackageJudge judge = [&](const PackageInfo& info) -> std::string {
      if (info.name.empty()) {
        return "manifest: names no package and version (an older format): devices that demand signatures "
               "refuse it";
      }
      std::printf("package: %s\n", describe_package(info).c_str());
      if (info.key_id != our_key_id) {
        return "manifest: made for key " + info.key_id + ", this key file has key " + our_key_id;
      }
      return "";
    };
    for (const std::string& line : check_signed_package(pkg.get(), data_fd, key, judge)) {
      // The split shows the same text as the whole line: printable() works
      // byte by byte, and ": " needs no escape.
      size_t colon = line.find(": ");
      std::string what = colon == std::string::npos ? line : line.substr(0, colon);
      std::string why = colon == std::string::npos ? "" : line.substr(colon + 2);
      problem(join_path(package, what), printable(why));
    }
  }

  // The device tool runs patch_data/patch through its shell, following
  // links as it does everywhere.
  void script() {
    std::string path = root_ + "/patch";
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      problem(path, "missing: the device's shell would find no patch script (status 127)");
      return;
    }
    // A link that dangles or leaves the package is reported by the walk.
    if (S_ISLNK(st.st_mode) &&
        (resolve_link(root_, "patch") != LinkTarget::kInside || ::stat(path.c_str(), &st) != 0))
      return;
    std::string why = script_problem(st);
    if (!why.empty()) {
      problem(path, why);
      return;
    }
    modes(path, st, true);
    script_ = {st.st_dev, st.st_ino};
  }

  void walk(const std::string& rel) {
    std::string dir = join_path(root_, rel);
    std::vector<std::string> names;
    if (sorted_names(dir, &names) != 0) {
      problem(dir, errno_text("cannot read directory"));
      return;
    }
    for (const std::string& name : names) entry(rel.empty() ? name : rel + "/" + name);
  }

  void entry(const std::string& rel) {
    std::string path = join_path(root_, rel);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      problem(path, errno_text("cannot read"));
      return;
    }
    mode_t type = st.st_mode & S_IFMT;
    if (type == S_IFLNK) {
      // What it leads to inside the package is checked where it lies.
      LinkTarget t = resolve_link(root_, rel);
      std::string target;
      if (t != LinkTarget::kInside && read_link(path, &target) == 0)
        problem(path, "link to '" + printable(target) + "' " + describe(t));
      return;
    }
    if (type != S_IFDIR && type != S_IFREG) {
      problem(path, std::string(special_kind(type)) + ": the device tool skips it");
      return;
    }
    // The device tool takes each file and directory once; hard links are
    // one file to it.
    if (!seen_.insert({st.st_dev, st.st_ino}).second) return;
    // The script's mode was judged as the script's.
    if (std::make_pair(st.st_dev, st.st_ino) != script_) modes(path, st, false);
    if (type == S_IFDIR) {
      walk(rel);
      return;
    }
    ++files_;
    bytes_ += static_cast<uint64_t>(st.st_size);
    if (st.st_size > kMaxPackageFileSize) {
      problem(path, "2 GiB or larger (" + std::to_string(st.st_size) + " bytes): the device tool refuses it");
      return;
    }
    items_.push_back({path, "", true});
  }

  // Decrypts every file found; prints each problem in walk order.
  int report(const KeyPair& key, const std::string& key_label) {
    Progress progress(progress_stream(), "checking", files_, bytes_);
    int problems = 0;
    for (const Item& item : items_) {
      std::string why = item.problem;
      if (item.file) {
        check_file(item.path, key, &progress, &why);
        progress.file_done();
      }
      if (why.empty()) continue;
      progress.hide();
      std::printf("%s: %s\n", printable(item.path).c_str(), why.c_str());
      if (!item.note) ++problems;
    }
    progress.finish();
    std::printf("%s, %s of ciphertext, %s with %s\n", counted(files_, "file").c_str(),
                counted(bytes_, "byte").c_str(), counted(static_cast<uint64_t>(problems), "problem").c_str(),
                key_label.c_str());
    return problems == 0 ? 0 : -1;
  }

 private:
  static void check_file(const std::string& path, const KeyPair& key, Progress* progress, std::string* why) {
    // O_NONBLOCK: a FIFO swapped in since the walk must not hang the check.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      *why = errno_text("cannot read");
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      *why = "is no longer a regular file";
      return;
    }
    auto count = [progress](uint64_t n) {
      progress->add_bytes(n);
      return 0;
    };
    check_decrypts(fd.get(), key, count, why);
  }

  std::string package_;
  std::string root_;
  std::vector<Item> items_;
  std::pair<dev_t, ino_t> script_{0, 0};
  std::set<std::pair<dev_t, ino_t>> seen_;
  uint64_t files_ = 0, bytes_ = 0;
};

}  // namespace

int verify_package(const std::string& package, const KeyPair& key, const std::string& key_label,
                   EVP_PKEY* verify_key) {
  std::string root = package + "/patch_data";
  Check check(package, root);
  struct stat st;
  // O_NONBLOCK: nothing a package holds may hang the check.
  Fd data(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  // Without patch_data there is no tree to hold against the manifest; its
  // absence is the problem reported below.
  if (verify_key != nullptr && data.get() >= 0)
    check.signature(package, data.get(), verify_key, key_id(key.key, key.iv));
  // A signed package checked without the key could be anyone's: say so
  // where the key's verdict would stand, so that a clean summary is not
  // taken for a checked signature.
  struct stat sig_st;
  const std::string manifest = package + "/manifest";
  const std::string manifest_sig = package + "/manifest.sig";
  const bool is_signed = ::lstat(manifest.c_str(), &st) == 0 && ::lstat(manifest_sig.c_str(), &sig_st) == 0;
  if (verify_key == nullptr && is_signed) std::printf("signature: not checked (no --verify-key)\n");
  // The package directory itself, as the device finds it once unpacked.
  if (::stat(package.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) check.modes(package, st, false);
  // A device that demands signatures judges these as it judges files.
  for (const std::string& path : {manifest, manifest_sig}) {
    if (::lstat(path.c_str(), &st) == 0) check.modes(path, st, false);
  }
  const std::string record = package + "/" + kRunRecordName;
  if (::lstat(record.c_str(), &st) == 0) {
    check.problem(record, "a run of the device tool was interrupted: the files may be part plaintext");
  }
  const std::string applied = package + "/" + kAppliedName;
  if (::lstat(applied.c_str(), &st) == 0) {
    check.problem(applied, "the device tool applied this package: its files are plaintext");
  }
  // A run makes its lock beside patch_data and takes it away when it ends;
  // one left there means a run holds the package now, or one ended without
  // cleaning up. A package is shipped without it: a lock that is not one
  // the device's run could have made stops every run on the package.
  const std::string lock = package + "/" + kRunLockName;
  if (::lstat(lock.c_str(), &st) == 0) {
    check.problem(lock, "the device tool's run lock: a run holds this package or ended without removing it");
  }
  if (::stat(root.c_str(), &st) != 0) {
    check.problem(root, errno == ENOENT || errno == ENOTDIR ? "missing: a package keeps its files here"
                                                            : errno_text("cannot read"));
  } else if (!S_ISDIR(st.st_mode)) {
    check.problem(root, "not a directory: a package keeps its files in one");
  } else {
    check.modes(root, st, false);
    check.script();
    check.walk("");
  }
  return check.report(key, key_label);
}
