#include "ownership.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include "fs_at.h"
#include "out_of_memory.h"
#include "printable.h"
#include "resources.h"
#include "tree_walk.h"

std::string distrust(const struct stat& st, bool on_the_way, bool reachable) {
  const uid_t me = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != me) {
    return "is owned by another user (uid " + std::to_string(st.st_uid) + ")";
  }
  const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!writable || S_ISLNK(st.st_mode)) return "";
  bool ok = false;
  if (S_ISDIR(st.st_mode)) {
    ok = on_the_way && (st.st_mode & S_ISVTX) != 0;
  } else {
    // A second name elsewhere may be one that others can reach.
    ok = !reachable && st.st_nlink == 1;
  }
  return ok ? "" : "is writable by other users (mode " + mode_text(st.st_mode) + ")";
}

bool reachable_by_others(int dir_fd) {
  bool reachable = true;
  climb_to_root(dir_fd, [&](int, const struct stat& st) {
    reachable = (st.st_mode & (S_IXGRP | S_IXOTH)) != 0;
    return reachable;
  });
  return reachable;
}

namespace {

struct Names {
  nlink_t seen = 0;
  nlink_t total = 0;
  std::string shown;
};

struct OwnerCheck : TreeVisitor {
  std::string* where;
  std::string* why;
  const RunLock* lock = nullptr;
  LeftAlone* left = nullptr;
  // Only files with more than one name are counted.
  std::map<std::pair<dev_t, ino_t>, Names> names;
  OwnerCheck(std::string* w, std::string* y) : where(w), why(y) {}

  WalkStep visit(const WalkEntry& e) override {
    // What vanished cannot be changed; the passes after this one report it.
    if (e.stat_errno != 0) return WalkStep::kNext;
    std::string reason = distrust(e.st, false, e.reachable_by_others);
    if (!reason.empty()) {
      *where = *e.path;
      *why = reason;
      return WalkStep::kStop;
    }
    if (S_ISREG(e.st.st_mode) && e.st.st_nlink > 1) {
      Names& n = names[{e.st.st_dev, e.st.st_ino}];
      if (n.seen++ == 0) n.shown = *e.path;
      n.total = e.st.st_nlink;
    }
    if (!S_ISDIR(e.st.st_mode)) return WalkStep::kNext;
    // Another run's package is that run's to change: nothing in it is
    // looked at, decrypted or removed.
    if (lock != nullptr && lock->held_by_another_run(e.dir_fd, e.name->c_str(), e.st)) {
      left->ids.insert({e.st.st_dev, e.st.st_ino});
      left->in_use.push_back(*e.path);
      return WalkStep::kNext;
    }
    return WalkStep::kDescend;
  }

  // A directory that cannot be read here cannot be decrypted either; the
  // decryption reports it. Nothing on another mount is entered by any pass.
  // One that could not be listed for want of memory was not checked: the
  // run must not go on to decrypt it.
  WalkStep cannot_walk(const WalkEntry&, int err) override {
    if (err == ENOMEM) throw_out_of_memory();
    return WalkStep::kNext;
  }
};

}  // namespace

int check_tree_owners(int top_fd, const std::string& top_shown, bool reachable, const RunLock* lock,
                      std::string* where, std::string* why, LeftAlone* left) {
  OwnerCheck c(where, why);
  c.lock = lock;
  c.left = left;
  walk_tree(top_fd, top_shown, reachable, &c);
  if (!why->empty()) return -1;
  for (const auto& n : c.names) {
    if (n.second.seen < n.second.total) {
      left->ids.insert(n.first);
      left->named_elsewhere.push_back(n.second.shown);
    }
  }
  return 0;
}
