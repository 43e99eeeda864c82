#include "scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "cipher.h"
#include "fs_at.h"
#include "links.h"
#include "mode_rule.h"
#include "owner.h"
#include "text.h"
#include "tree_walk.h"

namespace {

class Scan : public TreeVisitor {
 public:
  Scan(const std::string& source, SourceTree* tree) : source_(source), tree_(tree) {}

  // From another user's tree, as root: only what that user could read.
  void set_owner(const SourceOwner* owner) { owner_ = owner; }

  void refuse(const std::string& rel, const std::string& why) {
    std::fprintf(stderr, "patch-pack: %s: %s\n", printable(join_path(source_, rel)).c_str(), why.c_str());
    ++problems_;
  }

  // The packer writes every mode as the source has it (a package may need
  // a file of mode 0666 on the device), so a mode the device tool refuses
  // wherever the package lies would make a package no device applies: it
  // is refused here like every other such entry, before anything is
  // written. A file that group or others may write is taken by the device
  // from a directory only root may enter, where packages are unpacked: it
  // is packed, with a warning, since anywhere else it is refused.
  void judge(const std::string& rel, const struct stat& st, bool script) {
    // Every name of a file is packed as a file of its own: in the package
    // each has one name, whatever it has here.
    struct stat packed = st;
    if (S_ISREG(st.st_mode)) packed.st_nlink = 1;
    const std::string fix = " (chmod -R go-w " + printable(source_) + ")";
    switch (judge_mode(packed, script)) {
      case ModeVerdict::kAccepted:
        break;
      case ModeVerdict::kRefused:
        refuse(rel, writable_by_others_text(st.st_mode) + ": the device tool would refuse the package" + fix);
        break;
      case ModeVerdict::kIfUnreachable:
        std::fprintf(stderr,
                     "patch-pack: warning: %s: %s: the device tool takes it only from a directory no other user "
                     "can reach\n",
                     printable(join_path(source_, rel)).c_str(), writable_by_others_text(st.st_mode).c_str());
        break;
    }
  }

  // Entries come sorted within each directory, so that messages come out
  // the same each run.
  WalkStep visit(const WalkEntry& w) override {
    SourceEntry e;
    e.rel = w.path->substr(1);
    if (w.stat_errno != 0) {
      errno = w.stat_errno;
      refuse(e.rel, errno_text("cannot read"));
      return WalkStep::kNext;
    }
    e.st = w.st;
    mode_t type = e.st.st_mode & S_IFMT;
    if (type == S_IFDIR) {
      judge(e.rel, e.st, false);
      e.kind = SourceEntry::kDir;
      tree_->entries.push_back(std::move(e));
      return WalkStep::kDescend;
    }
    if (type == S_IFREG) {
      if (owner_ != nullptr && !owner_may_read_file(w, e.rel)) return WalkStep::kNext;
      if (!fits_package(e.st.st_size)) {
        refuse(e.rel, "too large (" + human_bytes(static_cast<uint64_t>(e.st.st_size)) +
                          "): encrypted it would be 2 GiB or more, and the device tool reads only smaller files");
        return WalkStep::kNext;
      }
      // The script's mode is judged as the script's.
      if (e.rel != "patch") judge(e.rel, e.st, false);
      e.kind = SourceEntry::kFile;
      tree_->entries.push_back(std::move(e));
      ++tree_->files;
      tree_->bytes += static_cast<uint64_t>(w.st.st_size);
    } else if (type == S_IFLNK) {
      struct stat st;
      if (owner_ != nullptr && owner_->stat_as_owner(w.dir_fd, w.name->c_str(), &st) != 0) {
        refuse(e.rel, owner_refused_why(errno));
        return WalkStep::kNext;
      }
      if (read_link_at(w.dir_fd, *w.name, &e.link_target) != 0) {
        refuse(e.rel, errno_text("cannot read the link"));
        return WalkStep::kNext;
      }
      LinkTarget t = resolve_link(source_, e.rel);
      if (t != LinkTarget::kInside) {
        refuse(e.rel, "link to '" + printable(e.link_target) + "' " + describe(t));
        return WalkStep::kNext;
      }
      e.kind = SourceEntry::kLink;
      tree_->entries.push_back(std::move(e));
    } else {
      refuse(e.rel, std::string(special_kind(type)) +
                        ": the device tool skips such files, so a package holds only directories, regular files "
                        "and links");
    }
    return WalkStep::kNext;
  }

  WalkStep cannot_walk(const WalkEntry& w, int err) override {
    std::string rel = w.depth == 0 ? "" : w.path->substr(1);
    refuse(rel, owner_ != nullptr && (err == EACCES || err == EPERM) ? owner_refused_why(err) : cannot_walk_why(err));
    return WalkStep::kNext;
  }

  // A directory of another user's tree is listed with that user's ids: what
  // the user could not list is refused, and nothing below it is looked at.
  Fd open_dir(const WalkEntry& e) override {
    if (owner_ == nullptr) return TreeVisitor::open_dir(e);
    return owner_->open_as_owner(e.dir_fd, e.name->c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }

  int problems() const { return problems_; }

  // Why the owner's ids could not open or look at an entry (`err`).
  std::string owner_refused_why(int err) const {
    if (err == EACCES || err == EPERM) return owner_cannot_read_why(*owner_);
    if (err == ELOOP || err == ENOENT || err == ENOTDIR) return kReplacedWhy;
    errno = err;
    return errno_text("cannot read");
  }

 private:
  // Whether the file `w` of another user's tree may be packed by root: it
  // has one name, and that user can open it for reading, as it was
  // looked at. Refuses it with one line when not.
  bool owner_may_read_file(const WalkEntry& w, const std::string& rel) {
    if (w.st.st_nlink > 1) {
      refuse(rel, several_names_why(w.st.st_nlink));
      return false;
    }
    // Opened, never read: O_NONBLOCK in case it is now a FIFO.
    Fd fd =
        owner_->open_as_owner(w.dir_fd, w.name->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      refuse(rel, owner_refused_why(errno));
      return false;
    }
    if (!same_entry(st, w.st)) {
      refuse(rel, kReplacedWhy);
      return false;
    }
    if (st.st_nlink > 1) {
      refuse(rel, several_names_why(st.st_nlink));
      return false;
    }
    return true;
  }

  std::string source_;
  SourceTree* tree_;
  const SourceOwner* owner_ = nullptr;
  int problems_ = 0;
};

}  // namespace

const char kReplacedWhy[] = "replaced while packing: what is there now is not read";

std::string cannot_walk_why(int err) {
  // The walk opens a directory without following a link and only if it is
  // the one it looked at: these say something else took its place.
  if (err == ESTALE || err == ELOOP || err == ENOTDIR) return kReplacedWhy;
  if (err == EXDEV) return "a mount point: a package holds only what is on the source's own file system";
  errno = err;
  return errno_text("cannot read directory");
}

std::string script_problem(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file: the patch script must be one";
  // The device tool runs it as its owner (root there, who needs one x bit).
  if ((st.st_mode & S_IXUSR) == 0)
    return "not executable (mode " + mode_text(st.st_mode) + "): the device's shell would give up with status 126";
  return "";
}

bool same_entry(const struct stat& now, const struct stat& scanned) {
  return (now.st_mode & S_IFMT) == (scanned.st_mode & S_IFMT) && now.st_dev == scanned.st_dev &&
         now.st_ino == scanned.st_ino;
}

const SourceEntry* find_entry(const SourceTree& tree, const std::string& rel) {
  auto it = std::lower_bound(tree.entries.begin(), tree.entries.end(), rel,
                             [](const SourceEntry& e, const std::string& r) { return e.rel < r; });
  return it != tree.entries.end() && it->rel == rel ? &*it : nullptr;
}

int scan_source(const std::string& source, SourceTree* out) {
  SourceTree tree;
  Scan scan(source, &tree);
  // The one lookup by name: the source as the user named it, links on the
  // way included. Everything below is reached from this descriptor.
  tree.top = Fd(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  SourceEntry top;
  top.kind = SourceEntry::kDir;
  if (tree.top.get() < 0 || ::fstat(tree.top.get(), &top.st) != 0) {
    scan.refuse("", errno == ENOTDIR ? "not a directory" : std::strerror(errno));
    return -1;
  }
  tree.entries.push_back(top);
  // The script first: its absence is the likeliest mistake.
  struct stat st;
  if (::fstatat(tree.top.get(), "patch", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    scan.refuse("patch", "missing: a package needs its patch script here");
  } else if (!script_problem(st).empty()) {
    scan.refuse("patch", script_problem(st));
  } else {
    scan.judge("patch", st, true);
  }
  // The top becomes patch_data, with its mode.
  scan.judge("", top.st, false);
  // Run as root over another user's tree, everything below is looked at
  // with that user's ids as well; the top first.
  SourceOwner owner(top.st);
  bool walk = true;
  if (owner.applies()) {
    scan.set_owner(&owner);
    if (owner.can_act_as_owner() != 0) {
      int err = errno;
      std::string what = "cannot take on the ids of its owner " + owner.name() + " to see what that user can read";
      errno = err;
      scan.refuse("", errno_text(what));
      walk = false;
    } else {
      // Listing the top needs read and search permission, as for the
      // owner's own run.
      Fd as_owner = owner.open_as_owner(tree.top.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (as_owner.get() < 0) {
        scan.refuse("", scan.owner_refused_why(errno));
        walk = false;
      }
    }
  }
  if (walk) walk_tree(tree.top.get(), "", false, &scan, PathStyle::kRaw, WalkOrder::kSorted);
  if (scan.problems() != 0) return -1;
  std::sort(tree.entries.begin(), tree.entries.end(),
            [](const SourceEntry& a, const SourceEntry& b) { return a.rel < b.rel; });
  *out = std::move(tree);
  return 0;
}
