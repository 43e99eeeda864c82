#include "mode_rule.h"

#include "printable.h"

ModeVerdict judge_mode(const struct stat& st, bool script) {
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || S_ISLNK(st.st_mode)) return ModeVerdict::kAccepted;
  // Whoever may write a directory may put anything in it, swap an entry
  // the run has checked, or rename it away: the run cannot trust it from
  // any place. The script decides what root does.
  if (script || S_ISDIR(st.st_mode)) return ModeVerdict::kRefused;
  // A second name may lie where others can reach it, whatever the place of
  // this one.
  return st.st_nlink == 1 ? ModeVerdict::kIfUnreachable : ModeVerdict::kRefused;
}

std::string writable_by_others_text(mode_t mode) { return "writable by other users (mode " + mode_text(mode) + ")"; }
