// ownership.h - the rule that keeps a package out of other users' hands
// while a run works on it. Every check the run makes (inside the package,
// decrypted by this run, signed) holds only for a tree that nobody else can
// change meanwhile, so before anything is touched the run makes sure that
// only root and the user it runs as can:
//   - directories on the way to the package, the package directory,
//     patch_data and every directory below it: owned by root or the run's
//     user, not writable by group or others (a sticky directory on the way,
//     such as /tmp, may be: others cannot rename or remove what is in it);
//   - links on the way, and every entry below patch_data: owned by root or
//     the run's user; a file writable by group or others only where no
//     other user can reach it and it has no other name. Unreachable means:
//     some directory from / down denies group and others search, and every
//     other mount of its file system that shows it (judged from
//     /proc/self/mountinfo; without it, none counts as unreachable) is
//     closed to them too;
//   - the patch script, whatever lies above it: not writable by group or
//     others.
// Group ownership gives no trust, root's group included: group write is
// refused whatever the group.
#ifndef PATCH_RUNNER_OWNERSHIP_H
#define PATCH_RUNNER_OWNERSHIP_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decrypt.h"
#include "run_lock.h"

// "" when the entry whose lstat() is `st` may stay as it is; otherwise why
// not ("is owned by another user (uid 1000)", "is writable by other users
// (mode 0777)"). `on_the_way`: a directory passed on the way to the package.
// `reachable`: whether other users can reach the entry's name. `me`: the
// run's user.
std::string distrust(const struct stat& st, bool on_the_way, bool reachable, uid_t me = ::geteuid());

// Whether users other than the owner can search their way from / to the
// directory `dir_fd` and into it (every directory on the way up lets group
// or others search), or to something below it through another mount of
// its file system. Assumed when the mount table cannot be read.
bool reachable_by_others(int dir_fd);

// What a run leaves as it is, each with a line, before anything is written.
struct LeftAlone {
  FileIds ids;  // never to be written or entered
  // Files with more names than the tree holds: they have one elsewhere,
  // and writing them would write there too. One name of each, printable.
  std::vector<std::string> named_elsewhere;
  // Directories that another run holds (a package inside this one).
  std::vector<std::string> in_use;
  // The regular files of the tree, each once however many names it has,
  // and their bytes: what a progress line counts towards.
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Checks every entry below the open directory `top_fd` (shown as
// `top_shown`, printable), whose entries others can reach when `reachable`,
// counts the names of each file that has more than one and, with a `lock`,
// asks of each directory whether another run holds it. 0 when all may stay
// (what must be left alone in *left); -1 with the first entry that may not
// in *where and the reason in *why.
int check_tree_owners(int top_fd, const std::string& top_shown, bool reachable, const RunLock* lock,
                      std::string* where, std::string* why, LeftAlone* left);

#endif
