// owner.h - what root packs from a tree that another user owns. That user
// shapes the tree, and root can read any file: a hard link to a file only
// root may read (possible where fs.protected_hardlinks is off), or a file
// that root put there, would go into a package the user can then read. So
// when patch-pack runs as root over another user's source, it takes only
// files with one name, and only what that user could read: the kernel
// judges, each entry opened with the user's own ids for the time of one
// open. Run by the tree's owner (root over root's tree included), nothing
// of this applies.
#ifndef PATCH_PACK_OWNER_H
#define PATCH_PACK_OWNER_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "resources.h"

class SourceOwner {
 public:
  // For a source whose top fstat() gave `top`. Whether the checks apply:
  // the packer runs as root and another user owns the source.
  explicit SourceOwner(const struct stat& top);

  bool applies() const { return applies_; }
  // "alice", or "UID 1234" for an owner without an account here.
  const std::string& name() const { return name_; }

  // 0 when the owner's ids can be taken on and given back; -1 with errno
  // when they cannot (then nothing the owner may read can be told).
  int can_act_as_owner() const;

  // `name` in `dir_fd` opened with `flags` under the owner's ids: -1 with
  // errno (EACCES where the owner may not) when it cannot be.
  Fd open_as_owner(int dir_fd, const char* name, int flags) const;
  // fstatat(AT_SYMLINK_NOFOLLOW) under the owner's ids: whether the owner
  // can reach the entry at all (search permission on its directory).
  int stat_as_owner(int dir_fd, const char* name, struct stat* st) const;

 private:
  bool applies_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<gid_t> groups_;
  std::string name_;
};

// Why `path`'s entry is not packed from another user's tree: a file with
// more than one name, or one the owner cannot read.
std::string several_names_why(nlink_t names);
std::string owner_cannot_read_why(const SourceOwner& owner);

#endif
