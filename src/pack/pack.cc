#include "pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cipher.h"
#include "manifest.h"
#include "progress.h"
#include "resources.h"
#include "scan.h"
#include "signature.h"
#include "text.h"
#include "tree_walk.h"

namespace {

volatile std::sig_atomic_t g_signal = 0;

void on_stop_signal(int sig) { g_signal = sig; }

void complain(const std::string& path, const std::string& why) {
  std::fprintf(stderr, "patch-pack: %s: %s\n", printable(path).c_str(), why.c_str());
}

bool is_inside(const std::string& dir, const std::string& path) {
  return path == dir || dir == "/" || path.compare(0, dir.size() + 1, dir + "/") == 0;
}

std::string real_path(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return "";
  std::string s = r;
  std::free(r);
  return s;
}

// Where the package goes, with the links on the way resolved, so that the
// rename replaces the directory the user named, not a link to it.
struct Destination {
  std::string parent;  // the directory that will hold the package
  std::string name;
  std::string full;
  bool exists = false;  // an empty directory, to be replaced
  mode_t mode = 0;
};

// 1 when `dir` has no entries, 0 when it has, -1 when it cannot be read.
int is_empty_dir(const std::string& dir) {
  Dir d(::opendir(dir.c_str()));
  if (!d) return -1;
  while (const struct dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return 0;
  }
  return 1;
}

int find_destination(const std::string& package, Destination* d) {
  std::string p = package;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  std::string resolved;
  if (::stat(p.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      complain(package, "exists and is not a directory");
      return -1;
    }
    int empty = is_empty_dir(p);
    if (empty != 1) {
      complain(package, empty == 0 ? "exists and is not empty: a package goes into a new or empty directory"
                                   : errno_text("cannot read"));
      return -1;
    }
    resolved = real_path(p);
    if (resolved.empty() || resolved == "/") {
      complain(package, resolved.empty() ? errno_text("cannot resolve") : "cannot replace /");
      return -1;
    }
    d->exists = true;
    d->mode = st.st_mode & 07777;
  } else if (errno == ENOENT) {
    if (::lstat(p.c_str(), &st) == 0) {
      complain(package, "is a symbolic link to nothing");
      return -1;
    }
    size_t slash = p.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    std::string real_parent = real_path(parent);
    if (real_parent.empty()) {
      int err = errno;
      std::string what = "cannot create it in " + printable(parent);
      errno = err;
      complain(package, errno_text(what));
      return -1;
    }
    resolved = (real_parent == "/" ? "" : real_parent) + "/" + p.substr(slash + 1);
  } else {
    complain(package, std::strerror(errno));
    return -1;
  }
  size_t slash = resolved.rfind('/');
  d->parent = slash == 0 ? "/" : resolved.substr(0, slash);
  d->name = resolved.substr(slash + 1);
  d->full = resolved;
  return 0;
}

// Writes the package into a fresh private directory beside the destination.
// Everything it creates is recorded first, so that a failure, or a stop
// signal, removes exactly that and nothing else.
//
// The source is read through a second walk by descriptors from the
// directory the scan held, each entry opened in its directory as listed and
// never through a link: the scan's look at a path and our opening it are
// two moments, and whoever owns the source may swap a directory for a link
// in between (to a file only root may read, when root packs). An entry that
// is not the one scanned is not read, and the pack is refused.
class Builder : public TreeVisitor {
 public:
  // `shown` is the package as the user named it, for messages.
  Builder(const std::string& source, const SourceTree& tree, const KeyPair& key, EVP_PKEY* sign_key,
          const PackageInfo* info, const std::string& shown)
      : source_(source), tree_(tree), key_(key), sign_key_(sign_key), info_(info), shown_(shown) {}
  ~Builder() { remove_created(); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  int build(const Destination& dest, PackSummary* summary) {
    // Dot name, so that a listing of the destination's directory does not
    // show work in progress as a package. Short enough for NAME_MAX.
    std::string templ = (dest.parent == "/" ? "" : dest.parent) + "/." + dest.name.substr(0, 200) + ".part-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
      complain(dest.parent, errno_text("cannot make a directory to build the package in"));
      return -1;
    }
    temp_ = buf.data();
    created_.push_back({temp_, true});

    Progress progress(progress_stream(), "packing", tree_.files, tree_.bytes);
    progress_ = &progress;
    summary_ = summary;
    met_.assign(tree_.entries.size(), false);
    met_[0] = true;  // the top: tree_.top, never looked up again
    if (write_entry(tree_.entries[0], -1, "") != 0) return -1;
    walk_tree(tree_.top.get(), "", false, this, PathStyle::kRaw, WalkOrder::kSorted);
    progress_ = nullptr;
    if (failed_) {
      progress.hide();
      return -1;
    }
    for (size_t i = 0; i < met_.size(); ++i) {
      if (!met_[i]) {
        progress.hide();
        complain(join_path(source_, tree_.entries[i].rel), "gone while packing");
        return -1;
      }
    }
    progress.finish();
    // Children before parents: a directory without search permission
    // would keep us out of what is below it.
    for (auto it = tree_.entries.rbegin(); it != tree_.entries.rend(); ++it) {
      if (it->kind == SourceEntry::kDir && set_attributes(*it, -1, target(it->rel)) != 0) return -1;
    }
    if (sign_key_ != nullptr && write_signed_manifest() != 0) return -1;
    mode_t mask = ::umask(0);
    ::umask(mask);
    // Group and others never get write access to the package directory,
    // whatever the umask or the directory it replaces allowed: the device
    // tool refuses a package whose directory they may write.
    mode_t top_mode = (dest.exists ? dest.mode : 0777 & ~mask) & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    if (::chmod(temp_.c_str(), top_mode) != 0) {
      complain(temp_, errno_text("cannot set the mode"));
      return -1;
    }
    return put_in_place(dest);
  }

 private:
  struct Created {
    std::string path;
    bool dir;
  };

  std::string target(const std::string& rel) const { return join_path(temp_ + "/patch_data", rel); }

  WalkStep visit(const WalkEntry& w) override {
    if (g_signal != 0) return stop();
    std::string rel = w.path->substr(1);
    const SourceEntry* e = find_entry(tree_, rel);
    // New since the scan: not checked, so not packed. One that vanished is
    // named once the walk is done.
    if (e == nullptr || w.stat_errno == ENOENT) return WalkStep::kNext;
    if (w.stat_errno != 0) {
      errno = w.stat_errno;
      complain(join_path(source_, rel), errno_text("cannot read"));
      return stop();
    }
    if (!same_entry(w.st, e->st)) {
      complain(join_path(source_, rel), kReplacedWhy);
      return stop();
    }
    met_[static_cast<size_t>(e - tree_.entries.data())] = true;
    if (write_entry(*e, w.dir_fd, *w.name) != 0) return stop();
    return e->kind == SourceEntry::kDir ? WalkStep::kDescend : WalkStep::kNext;
  }

  WalkStep cannot_walk(const WalkEntry& w, int err) override {
    complain(join_path(source_, w.depth == 0 ? "" : w.path->substr(1)), cannot_walk_why(err));
    return stop();
  }

  WalkStep stop() {
    failed_ = true;
    return WalkStep::kStop;
  }

  // Writes `e`, found as `name` in the source directory `dir_fd` (-1 for
  // the top).
  int write_entry(const SourceEntry& e, int dir_fd, const std::string& name) {
    PackSummary* summary = summary_;
    std::string dst = target(e.rel);
    created_.push_back({dst, e.kind == SourceEntry::kDir});
    switch (e.kind) {
      case SourceEntry::kDir:
        // Private until the end; its own mode may forbid writing into it.
        if (::mkdir(dst.c_str(), 0700) != 0) {
          complain(dst, errno_text("cannot create"));
          return -1;
        }
        if (!e.rel.empty()) ++summary->dirs;
        return 0;
      case SourceEntry::kLink: {
        if (::symlink(e.link_target.c_str(), dst.c_str()) != 0) {
          complain(dst, errno_text("cannot create"));
          return -1;
        }
        ++summary->links;
        struct timespec times[2] = {e.st.st_atim, e.st.st_mtim};
        // Some file systems keep no link times; the link is what matters.
        ::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return 0;
      }
      case SourceEntry::kFile:
        if (encrypt_file(e, dir_fd, name, dst) != 0) return -1;
        ++summary->files;
        summary->bytes += static_cast<uint64_t>(e.st.st_size);
        return 0;
    }
    return -1;
  }

  int encrypt_file(const SourceEntry& e, int dir_fd, const std::string& name, const std::string& dst) {
    Progress* progress = progress_;
    std::string src = join_path(source_, e.rel);
    // O_NOFOLLOW and O_NONBLOCK: should the entry have been swapped for a
    // link or a FIFO since it was looked at, it is not followed and we do
    // not hang; anything but the file scanned is not read.
    Fd in(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (in.get() < 0 && errno == ELOOP) {
      complain(src, kReplacedWhy);
      return -1;
    }
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0) {
      complain(src, errno_text("cannot open"));
      return -1;
    }
    if (!same_entry(st, e.st)) {
      complain(src, kReplacedWhy);
      return -1;
    }
    Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
      complain(dst, errno_text("cannot create"));
      return -1;
    }
    std::string why;
    ChunkDone done = [progress](uint64_t n) {
      progress->add_bytes(n);
      return static_cast<int>(g_signal);
    };
    if (encrypt_stream(in.get(), out.get(), key_, done, &why) != 0) {
      if (g_signal == 0) complain(src, why);
      return -1;
    }
    // The mode goes on after the last write, which would clear set-user-ID
    // and set-group-ID again.
    SourceEntry now = e;
    now.st = st;
    if (set_attributes(now, out.get(), dst) != 0) return -1;
    if (::close(out.release()) != 0) {
      complain(dst, errno_text("cannot write"));
      return -1;
    }
    progress->file_done();
    return 0;
  }

  // The manifest is made from patch_data as it now stands, modes and times
  // final, read back the way the device reads it: what is signed is what
  // was written, not what we meant to write.
  int write_signed_manifest() {
    std::string data_dir = temp_ + "/patch_data";
    Fd top(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (top.get() < 0) {
      complain(data_dir, errno_text("cannot open"));
      return -1;
    }
    std::vector<ManifestEntry> entries;
    std::string problem;
    if (scan_tree(top.get(), &entries, &problem) != 0) {
      complain(data_dir, "cannot list it for the manifest: " + printable(problem));
      return -1;
    }
    std::string manifest = format_manifest(*info_, entries);
    // Known only now, from the tree as written: a device would refuse the
    // package unread, so it is not signed and not put in place.
    if (manifest.size() > kMaxManifestSize) {
      complain(shown_ + "/manifest", "too large (" + human_bytes(manifest.size()) + ", " +
                                         counted(entries.size(), "entry", "entries") +
                                         "): devices refuse a manifest above " + human_bytes(kMaxManifestSize));
      return -1;
    }
    std::string sig;
    if (sign_data(sign_key_, manifest, &sig) != 0) {
      complain(temp_ + "/manifest", "cannot be signed: the crypto library failed");
      return -1;
    }
    if (g_signal != 0) return -1;
    if (write_whole(temp_ + "/manifest", manifest) != 0 || write_whole(temp_ + "/manifest.sig", sig) != 0) return -1;
    return 0;
  }

  // A new file at `path` holding `data`; recorded first, so that a failure
  // takes it away again.
  int write_whole(const std::string& path, const std::string& data) {
    created_.push_back({path, false});
    Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) {
      complain(path, errno_text("cannot create"));
      return -1;
    }
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(out.get(), data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;
        complain(path, errno_text("cannot write"));
        return -1;
      }
      done += static_cast<size_t>(n);
    }
    if (::close(out.release()) != 0) {
      complain(path, errno_text("cannot write"));
      return -1;
    }
    return 0;
  }

  // Mode and times of `e` onto the copy (through `fd` when it is open).
  int set_attributes(const SourceEntry& e, int fd, const std::string& dst) {
    mode_t want = e.st.st_mode & 07777;
    struct stat got;
    if ((fd >= 0 ? ::fchmod(fd, want) : ::chmod(dst.c_str(), want)) != 0 ||
        (fd >= 0 ? ::fstat(fd, &got) : ::stat(dst.c_str(), &got)) != 0) {
      complain(dst, errno_text("cannot set the mode"));
      return -1;
    }
    // An ordinary user's chmod drops set-group-ID without a word when the
    // file's group is not one of the user's.
    if ((got.st_mode & 07777) != want) {
      complain(join_path(source_, e.rel),
               "cannot keep mode " + mode_text(want) + " in the package (got " + mode_text(got.st_mode) + ")");
      return -1;
    }
    struct timespec times[2] = {e.st.st_atim, e.st.st_mtim};
    if ((fd >= 0 ? ::futimens(fd, times) : ::utimensat(AT_FDCWD, dst.c_str(), times, 0)) != 0) {
      complain(dst, errno_text("cannot set the times"));
      return -1;
    }
    return 0;
  }

  int put_in_place(const Destination& dest) {
    // On disk before it has its name: after a crash the package is either
    // whole or not there.
    Fd dir(::open(temp_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::syncfs(dir.get()) != 0) {
      complain(temp_, errno_text("cannot sync"));
      return -1;
    }
    if (g_signal != 0) return -1;
    if (::rename(temp_.c_str(), dest.full.c_str()) != 0) {
      complain(dest.full, errno == ENOTEMPTY || errno == EEXIST
                              ? std::string("was filled by someone else while packing")
                              : errno_text("cannot put the package in place"));
      return -1;
    }
    created_.clear();
    Fd parent(::open(dest.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() >= 0) ::fsync(parent.get());
    return 0;
  }

  void remove_created() {
    // Directories may have their final modes already; open them up, parents
    // first, so that everything below can go.
    for (const Created& c : created_) {
      if (c.dir) ::chmod(c.path.c_str(), 0700);
    }
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      if (it->dir) {
        ::rmdir(it->path.c_str());
      } else {
        ::unlink(it->path.c_str());
      }
    }
    created_.clear();
  }

  std::string source_;
  const SourceTree& tree_;
  const KeyPair& key_;
  EVP_PKEY* sign_key_;
  const PackageInfo* info_;
  std::string shown_;
  std::string temp_;
  std::vector<Created> created_;
  // While the source is walked: where to count, and which scanned entries
  // the walk has met (by index into tree_.entries).
  Progress* progress_ = nullptr;
  PackSummary* summary_ = nullptr;
  std::vector<bool> met_;
  bool failed_ = false;
};

}  // namespace

void catch_stop_signals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal ignored on entry (a background job of a shell without job
    // control) stays ignored, as for any command.
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

int caught_signal() { return g_signal; }

int pack_tree(const std::string& source, const std::string& package, const KeyPair& key, EVP_PKEY* sign_key,
              const PackageInfo* info, PackSummary* summary) {
  Destination dest;
  if (find_destination(package, &dest) != 0) return -1;
  std::string real_source = real_path(source);
  if (!real_source.empty() && is_inside(real_source, dest.full)) {
    complain(package, "lies inside SOURCE_DIR " + printable(source) + ": the package would pack itself");
    return -1;
  }
  SourceTree tree;
  if (scan_source(source, &tree) != 0) {
    std::fprintf(stderr, "patch-pack: nothing written\n");
    return -1;
  }
  PackSummary s;
  int rc;
  {
    std::string shown = package;
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    Builder builder(source, tree, key, sign_key, info, shown);
    rc = builder.build(dest, &s);
  }  // a failed build is removed here
  if (rc != 0) {
    if (g_signal != 0) std::fprintf(stderr, "patch-pack: interrupted\n");
    std::fprintf(stderr, "patch-pack: nothing written\n");
    return -1;
  }
  *summary = s;
  return 0;
}
