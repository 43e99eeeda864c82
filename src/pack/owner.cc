#include "owner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// The packer's file-system ids are the owner's for the life of one of
// these: the kernel then decides every permission as it would for the
// owner, access control lists included, and root's overrides are off
// (a non-zero fsuid clears them). Only file-system checks change: the
// process stays root's, so the owner can neither signal nor trace it
// meanwhile.
class AsOwner {
 public:
  AsOwner(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    if (::setgroups(groups.size(), groups.data()) != 0) {
      err_ = errno;
      restore_groups_ = false;
      return;
    }
    // setfsuid() and setfsgid() report no failure of their own; asked
    // again, they say what is in force.
    ::setfsgid(gid);
    ::setfsuid(uid);
    if (static_cast<gid_t>(::setfsgid(gid)) != gid || static_cast<uid_t>(::setfsuid(uid)) != uid) err_ = EPERM;
  }
  ~AsOwner() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    ::setfsuid(uid);
    ::setfsgid(gid);
    bool back = static_cast<uid_t>(::setfsuid(uid)) == uid && static_cast<gid_t>(::setfsgid(gid)) == gid;
    if (restore_groups_ && ::setgroups(root_groups().size(), root_groups().data()) != 0) back = false;
    // Going on with another user's ids would write the package as that
    // user: stop rather than that.
    if (!back) {
      std::fputs("patch-pack: cannot take back its own ids after acting as the source's owner\n", stderr);
      std::abort();
    }
  }
  AsOwner(const AsOwner&) = delete;
  AsOwner& operator=(const AsOwner&) = delete;

  // 0, or why the owner's ids could not be taken on.
  int error() const { return err_; }

  // The supplementary groups the packer started with, taken once.
  static const std::vector<gid_t>& root_groups() {
    static const std::vector<gid_t> groups = [] {
      int n = ::getgroups(0, nullptr);
      std::vector<gid_t> g(n > 0 ? static_cast<size_t>(n) : 0);
      if (n > 0 && ::getgroups(n, g.data()) != n) g.clear();
      return g;
    }();
    return groups;
  }

 private:
  int err_ = 0;
  bool restore_groups_ = true;
};

}  // namespace

SourceOwner::SourceOwner(const struct stat& top) {
  applies_ = ::geteuid() == 0 && top.st_uid != 0;
  if (!applies_) return;
  uid_ = top.st_uid;
  AsOwner::root_groups();
  struct passwd* pw = ::getpwuid(uid_);
  if (pw == nullptr) {
    // No account, so no groups to look up: the group of the source's top
    // only, which its owner gave it (no other user but root can give a
    // directory a group).
    name_ = "UID " + std::to_string(uid_);
    gid_ = top.st_gid;
    groups_ = {gid_};
    return;
  }
  name_ = pw->pw_name;
  gid_ = pw->pw_gid;
  int n = 32;
  for (;;) {
    groups_.assign(static_cast<size_t>(n), 0);
    int want = n;
    if (::getgrouplist(pw->pw_name, gid_, groups_.data(), &want) >= 0) {
      groups_.resize(static_cast<size_t>(want));
      break;
    }
    // Too small: `want` now says how many there are.
    n = want > n ? want : n * 2;
  }
}

int SourceOwner::can_act_as_owner() const {
  AsOwner as(uid_, gid_, groups_);
  errno = as.error();
  return as.error() == 0 ? 0 : -1;
}

Fd SourceOwner::open_as_owner(int dir_fd, const char* name, int flags) const {
  Fd fd(-1);
  int err = 0;
  {
    AsOwner as(uid_, gid_, groups_);
    err = as.error();
    if (err == 0) {
      fd.reset(::openat(dir_fd, name, flags));
      if (fd.get() < 0) err = errno;
    }
  }
  // A descriptor keeps the access it was opened with: the owner's.
  errno = err;
  return fd;
}

int SourceOwner::stat_as_owner(int dir_fd, const char* name, struct stat* st) const {
  int err = 0;
  {
    AsOwner as(uid_, gid_, groups_);
    err = as.error();
    if (err == 0 && ::fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
  }
  errno = err;
  return err == 0 ? 0 : -1;
}

std::string several_names_why(nlink_t names) {
  return "has " + std::to_string(names) +
         " names (hard links): as root, patch-pack takes only files with one name from another user's tree";
}

std::string owner_cannot_read_why(const SourceOwner& owner) {
  return owner.name() +
         " cannot read it: as root, patch-pack takes from another user's tree only what that user "
         "can read";
}
