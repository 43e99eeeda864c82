// mode_rule.h - the part of the device tool's ownership rule that a mode
// alone decides: which entries inside a package group or others may write.
// The runner applies it on the device (with owners and the way to the
// package, ownership.h); the packer holds sources and packages to it before
// they ship, so that a package it passes is not one the device refuses for
// its modes.
#ifndef PATCH_COMMON_MODE_RULE_H
#define PATCH_COMMON_MODE_RULE_H

#include <sys/stat.h>

#include <string>

enum class ModeVerdict {
  kAccepted,       // group and others may not write it, or it is a link
  kRefused,        // refused wherever the package lies
  kIfUnreachable,  // a file with one name: taken only where no other user
                   // can reach it (such as a package in a 0700 directory)
};

// How the device judges the mode of an entry inside a package (the package
// directory, patch_data and everything in them) whose lstat() is `st`.
// `script`: it is the patch script (`st` then from stat(): a link's target),
// which runs as root and so is refused wherever it lies.
ModeVerdict judge_mode(const struct stat& st, bool script);

// The device's own words for such a mode: "writable by other users (mode
// 0775)".
std::string writable_by_others_text(mode_t mode);

#endif
