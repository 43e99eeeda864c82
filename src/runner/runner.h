// runner.h - the patch run: key material, crypto library set-up, the
// decryption pass, tear-down, the patch script, and the clean-up after a
// failed script. main() only checks its argument and calls run_patch().
#ifndef PATCH_RUNNER_RUNNER_H
#define PATCH_RUNNER_RUNNER_H

#include <string>

// What a build of the tool is set up with.
struct RunSettings {
  std::string marker_file;      // touched after a failed script
  std::string verify_key_pem;   // packages must be signed with it; empty: no signature check
  std::string device_class;     // signed packages made for another class are refused; empty: any
  std::string state_dir;        // where applied versions are kept; empty: nowhere
  double progress_delay = 1.0;  // seconds before a terminal shows the progress line
  // The script runs only over a whole package: every file decrypted. Set
  // for --apply, whose caller acts on the outcome; a build with a verify
  // key always works so.
  bool whole_only = false;
  // A package directory that is not there, or is no directory, is refused
  // like one another user could change, with nothing touched, instead of
  // counting as a failed script. Set for --apply and --check, whose
  // callers named a package that must exist; the plain form keeps touching
  // the marker, which callers of it rely on. So is a package that the
  // run's user (not root) may not read or write: it could change nothing.
  bool refuse_missing = false;
};

// Runs the package at `package_dir` (relative paths are relative to the
// working directory). The directory is resolved once, locked against a
// second run (run_lock.h), and everything after works on what was
// resolved; messages show paths as given. A package that an earlier run
// applied is left as it is (run_record.h). After a failed patch script, or
// one that this run did not decrypt, the package directory is removed and
// the marker file touched.
// With a verify key, nothing is decrypted unless the package's manifest is
// signed with that key, names a package made for this device class and
// key, newer than the version applied under its name (applied_versions.h),
// and the tree is exactly what it lists; otherwise the run ends as after a
// failed script. The version is made ready to be recorded before anything
// is decrypted (a package whose version cannot be recorded is not applied),
// and recorded once the script exited 0. An applied mark is believed only
// where the recorded version vouches for it.
// 0 after every run that got past the start, with what came of it in
// *outcome; -1 when the key material cannot be built, the directory
// resolves to "/", another user could change the package, another run
// holds it, or (with refuse_missing) there is no such directory or the
// run's user may not use it: nothing else happens then.
// *reason says why a run that did not apply its package did not, or why
// it was refused, in the words of the line printed for that cause (the
// part after "Not applying PACKAGE_DIR: ", or after "Not running ", or the
// refusal after "Refusing PACKAGE_DIR: "); "" after an applied run, or when
// the cause is not known.
enum class RunOutcome {
  kApplied,         // the script exited 0
  kNotApplied,      // the script failed or never ran; the package was removed where it could be
  kAppliedAlready,  // an earlier run applied it; nothing done
};
// What the package's signed manifest names it, for the trace a run leaves;
// empty where that is not known (unsigned builds, a signature that does
// not hold, a run refused before the manifest was read).
struct PackageNamed {
  std::string name;
  std::string version;
};
int run_patch(const std::string& package_dir, const RunSettings& settings, RunOutcome* outcome, std::string* reason,
              PackageNamed* named);

// Judges the package at `package_dir` as run_patch() would meet it, and
// changes nothing: the same refusals, the ownership rule, the records of an
// interrupted or an applied run, the signature and manifest (signed builds), every file
// under patch_data (size, length, padding of the last block) and the
// script; the same lines for each problem, then a summary line. The package
// is held with a shared lock meanwhile. 0 when a run would decrypt every
// file and start the script, 1 when not, -1 for what refuses a run.
int check_package(const std::string& package_dir, const RunSettings& settings);

// Loads the library's error texts, cipher and digest tables and its default
// configuration (a missing file is ignored; errors of a bad one stay queued
// for the first report). The outcome is not looked at.
void crypto_setup();
// Undoes crypto_setup() where the library needs it.
void crypto_teardown();

#endif
