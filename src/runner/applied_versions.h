// applied_versions.h - the device's memory of the version of each signed
// package it applied, kept in a directory of its own (the build setting
// PATCH_STATE_DIR). A package whose version is not newer than the one
// applied under its name is a replay or a downgrade, and is refused before
// anything is touched.
//
// One file for each package name holds its version and a newline, named
// so that no two names can share it (record_file_name()). It is
// replaced whole: the new version is written to a file beside it and synced
// before the package is touched, and renamed into place once its script
// exited 0, the directory synced. A power cut at any instant leaves the old
// version or the new one, never a part of either; a version is recorded
// only after its script exited 0, and recording it then needs no new
// space, so a full file system cannot let a package apply unrecorded. The directory is made 0700 when missing and
// must be kept from other users as a package is: whoever could write it
// could take a version away and let an older package in again.
#ifndef PATCH_RUNNER_APPLIED_VERSIONS_H
#define PATCH_RUNNER_APPLIED_VERSIONS_H

#include <string>
#include <vector>

#include "resources.h"

// The name of the file that holds the version of the package `name` (a
// valid label). Each upper-case letter X is written %x and a % ends it,
// so that the name has no upper-case letter and never ends in a dot: on a
// directory that folds case (vfat, exfat, ext4 with casefold) or drops a
// trailing dot (vfat), Case, case and CASE (and a and a.) still get files
// of their own. No record of before, which was named by the package name
// itself, has this form.
std::string record_file_name(const std::string& name);

// The package name whose record is the file `file`: true with *name, false
// when `file` is no record of this form.
bool record_name_of(const std::string& file, std::string* name);

class AppliedVersions {
 public:
  AppliedVersions() = default;
  AppliedVersions(const AppliedVersions&) = delete;
  AppliedVersions& operator=(const AppliedVersions&) = delete;
  ~AppliedVersions() { discard(); }

  // Opens the directory `dir`, making it (mode 0700) when it is missing
  // and `may_make`. 0 when it is open, or missing and not to be made (then
  // nothing was applied); -1 with *why ("cannot be made (30:Read-only file
  // system)", "is writable by other users (mode 0777)").
  int open(const std::string& dir, bool may_make, std::string* why);

  // The version applied under `name` (a valid label): 1 with *version, 0
  // when none was, -1 with *why. Where `name` has no record of its own
  // form, a record of before, named by the package name, counts: on a
  // directory that folds case it may be that of a name that differs only
  // in case, and which one wrote it is not known, so it keeps counting
  // for every such name until that name records a version.
  int applied(const std::string& name, std::string* version, std::string* why) const;

  // Every name with a record and its version, sorted by name (a record
  // of before only where its name has none of its own form); a record
  // that cannot be read has "" as its version and says why. 0, or -1 with
  // errno when the directory cannot be listed.
  struct Entry {
    std::string name;
    std::string version;
    std::string why;  // when version is ""
  };
  int list(std::vector<Entry>* entries) const;

  // Writes `version` for `name` beside its file and syncs it, held by this
  // run until commit() or discard(). 0, or -1 with errno: EWOULDBLOCK
  // when another run holds a version of the same name ready.
  int prepare(const std::string& name, const std::string& version);

  // Puts the version prepare() made ready in place of the one before,
  // durably. 0, or -1 with errno; then the recorded version is still the
  // one before.
  int commit();

  // Drops a version made ready that is not to be recorded.
  void discard();

  bool is_open() const { return dir_.get() >= 0; }

 private:
  // The version in the record `file`: 1, 0 when there is none, -1 with
  // *why.
  int read_record(const std::string& file, std::string* version, std::string* why) const;

  Fd dir_{-1};
  Fd ready_{-1};  // the version made ready, locked
  std::string ready_name_;
  std::string name_;  // the record's file
};

#endif
