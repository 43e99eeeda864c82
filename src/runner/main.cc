// patch-runner PACKAGE_DIR: decrypts PACKAGE_DIR/patch_data in place and runs
// its patch script; see README.md and `patch-runner --help`.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "applied_versions.h"
#include "key_id.h"
#include "key_material.h"
#include "out_of_memory.h"
#include "printable.h"
#include "runner.h"
#include "signature.h"
#include "stop_signal.h"
#include "system_log.h"

// The public key packages must be signed with, "" for none: generated from
// the build setting PATCH_VERIFY_KEY.
const char* patch_verify_key_pem();

#ifndef PATCH_MARKER_FILE
#error "PATCH_MARKER_FILE must be set by the build"
#endif
#ifndef PATCH_RUNNER_VERSION
#error "PATCH_RUNNER_VERSION must be set by the build"
#endif
// Signed packages made for another device class are refused; "": any.
#ifndef PATCH_DEVICE_CLASS
#define PATCH_DEVICE_CLASS ""
#endif
// Where the versions of applied signed packages are kept; "": nowhere.
#ifndef PATCH_STATE_DIR
#define PATCH_STATE_DIR ""
#endif

namespace {

// Every usage error shows the same text, which names every form.
constexpr const char* kUsage =
    "usage: patch-runner PACKAGE_DIR\n"
    "       patch-runner --apply PACKAGE_DIR\n"
    "       patch-runner --check PACKAGE_DIR\n"
    "       patch-runner --help | -h | --version | --status\n";

// Status of a usage error: nothing was looked at or touched. A run without
// any argument keeps the 255 it always had.
constexpr int kUsageStatus = 2;

// On standard error: what was wrong with the command line (if `why`), then
// the usage text.
int usage_error(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "patch-runner: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return kUsageStatus;
}

void print_help() {
  std::fputs(kUsage, stdout);
  std::printf(
      "\n"
      "Applies the patch package PACKAGE_DIR: decrypts every file under\n"
      "PACKAGE_DIR/patch_data in place (AES-256-CBC, the key this tool is built\n"
      "for), then runs PACKAGE_DIR/patch_data/patch. When the script fails or\n"
      "cannot run, removes PACKAGE_DIR and touches %s.\n",
      PATCH_MARKER_FILE);
  if (patch_verify_key_pem()[0] != '\0') {
    std::printf(
        "This build applies only packages whose manifest is signed with its\n"
        "public key and whose tree is exactly what the manifest lists; any other\n"
        "is not decrypted, and is removed as after a failed script.\n");
  }
  std::printf(
      "\n"
      "  --apply    the same run, for callers that want to know what came of it:\n"
      "             a last line 'PACKAGE_DIR: OUTCOME' and its exit status:\n"
      "             0 applied, 1 not applied (the script failed or never ran;\n"
      "             the package was removed where it could be), 2 usage,\n"
      "             3 refused (nothing touched), 4 applied already; after\n"
      "             'not applied' and 'refused' the line says why:\n"
      "             'PACKAGE_DIR: not applied: REASON'. A failed script is not\n"
      "             rolled back: what it changed stays\n"
      "  --check    judge PACKAGE_DIR as a run would meet it and change nothing:\n"
      "             the same lines for each problem, then 'PACKAGE_DIR: would\n"
      "             apply' (exit 0) or 'would not apply (N problems)' (exit 1)\n"
      "  --help     show this text\n"
      "  --version  show the version, whether packages must be signed (with the\n"
      "             SHA-256 fingerprint of the public key) and the key id\n"
      "  --status   list the signed packages this device applied: one line\n"
      "             'NAME VERSION' each, after a line naming the directory\n"
      "             they are kept in (signed builds; others keep none)\n"
      "\n"
      "--help, -h, --version and --status stand alone; --apply and --check count\n"
      "anywhere; the package is the first other argument. Any other argument\n"
      "that starts with '-' is a usage error (exit 2, nothing touched): a\n"
      "package whose name starts with '-' is named ./-name. Under --apply and\n"
      "--check a PACKAGE_DIR that does not exist, or is no directory, is\n"
      "refused (exit 3 under --apply) and nothing is touched.\n"
      "A package that a run applied is left as it is: a second run says so and\n"
      "exits 0.\n"
      "Each run (not --check) leaves one line in the system log (daemon.*,\n"
      "ident patch-runner): what came of it and why, and the name and version\n"
      "of a signed package; a device without a system log gets none.\n"
      "Exit status without --apply: 0 once the run got past its start, whatever\n"
      "the script did (a missing PACKAGE_DIR too: the marker is touched);\n"
      "2 for a usage error;\n"
      "255 when the key cannot be built, no argument was given, PACKAGE_DIR\n"
      "resolves to /, another user could change it (it must be owned by root\n"
      "or by the user running this, and writable by no one else) or another\n"
      "run holds it.\n");
}

// What this build is set up with.
RunSettings build_settings() {
  RunSettings s;
  s.marker_file = PATCH_MARKER_FILE;
  s.verify_key_pem = patch_verify_key_pem();
  s.device_class = PATCH_DEVICE_CLASS;
  s.state_dir = PATCH_STATE_DIR;
#ifdef PATCH_TEST_PROGRESS_DELAY
  s.progress_delay = PATCH_TEST_PROGRESS_DELAY;
#endif
#ifdef PATCH_TEST_STATE_DIR_FROM_ENV
  // Test builds only: each test keeps its own versions, or none.
  const char* dir = std::getenv("PATCH_TEST_STATE_DIR");
  s.state_dir = dir != nullptr ? dir : "";
#endif
  return s;
}

// The id of the key this tool is built for, never the key itself; "" when
// the key material cannot be built.
std::string built_key_id() {
  unsigned char* key = nullptr;
  unsigned char* iv = nullptr;
  if (build_key_material(&key, &iv) != 0) return "";
  std::string id = key_id(key, iv);
  OPENSSL_cleanse(key, kKeyMaterialBufLen);
  OPENSSL_cleanse(iv, kKeyMaterialBufLen);
  std::free(key);
  std::free(iv);
  return id;
}

// 0 when everything was shown; -1 when the build cannot do its work (a
// public key it cannot read, key material it cannot build).
int print_version() {
  int rc = 0;
  std::printf("patch-runner %s\n", PATCH_RUNNER_VERSION);
  crypto_setup();
  const std::string pem = patch_verify_key_pem();
  if (pem.empty()) {
    std::printf("signatures: not checked (built without PATCH_VERIFY_KEY)\n");
  } else {
    Pkey key = public_key_from_pem(pem);
    std::string fingerprint = key ? public_key_fingerprint(key.get()) : "";
    if (fingerprint.empty()) {
      std::printf("signatures: required, but the built-in public key cannot be read\n");
      rc = -1;
    } else {
      std::printf("signatures: required, public key SHA-256 %s\n", fingerprint.c_str());
    }
    const RunSettings settings = build_settings();
    std::printf("device class: %s\n", settings.device_class.empty() ? "any" : settings.device_class.c_str());
    std::printf("applied versions: %s\n", settings.state_dir.empty() ? "not kept" : settings.state_dir.c_str());
  }
  std::string id = built_key_id();
  if (id.empty()) {
    std::printf("key id: unknown (the key cannot be built)\n");
    rc = -1;
  } else {
    std::printf("key id: %s\n", id.c_str());
  }
  crypto_teardown();
  return rc;
}

// 0 when every applied version was listed; 1 when the directory or a
// record cannot be read (each said).
int print_status() {
  const RunSettings settings = build_settings();
  if (settings.verify_key_pem.empty()) {
    std::printf("applied versions: none kept (built without PATCH_VERIFY_KEY)\n");
    return 0;
  }
  if (settings.state_dir.empty()) {
    std::printf("applied versions: none kept (built without PATCH_STATE_DIR)\n");
    return 0;
  }
  const std::string dir = printable(settings.state_dir);
  AppliedVersions versions;
  std::string why;
  std::vector<AppliedVersions::Entry> entries;
  if (versions.open(settings.state_dir, false, &why) != 0) {
    std::printf("applied versions: %s %s\n", dir.c_str(), why.c_str());
    return 1;
  }
  if (versions.list(&entries) != 0) {
    std::printf("applied versions: %s cannot be listed (%d:%s)\n", dir.c_str(), errno, std::strerror(errno));
    return 1;
  }
  std::printf("applied versions: %s%s\n", dir.c_str(), entries.empty() ? " (none)" : "");
  int rc = 0;
  for (const AppliedVersions::Entry& e : entries) {
    if (e.version.empty()) {
      std::printf("%s: %s\n", e.name.c_str(), e.why.c_str());
      rc = 1;
    } else {
      std::printf("%s %s\n", e.name.c_str(), e.version.c_str());
    }
  }
  return rc;
}

// Started with standard input, output or error closed (as a daemon may
// start us), the first file we open would get that descriptor, and our
// lines or the crypto library's would be written into a package file, or
// the script would read one as its input. Each closed one is opened on
// /dev/null, or, where that cannot be opened, on an empty pipe. -1 only
// when neither can be had.
int open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (got < 0) {
      int ends[2];
      if (::pipe(ends) != 0) return -1;
      // The lowest free descriptors: `fd` is one of them.
      const int keep = fd == 0 ? ends[0] : ends[1];
      const int drop = fd == 0 ? ends[1] : ends[0];
      if (keep != fd) {
        if (::dup2(keep, fd) != fd) return -1;
        ::close(keep);
      }
      // Where the other end got `fd`, dup2() replaced it already.
      if (drop != fd) ::close(drop);
      continue;
    }
    if (got != fd) {
      if (::dup2(got, fd) != fd) return -1;
      ::close(got);
    }
  }
  return 0;
}

// What came of a run, in the words of `patch-runner --apply`, and its
// status there.
struct Told {
  const char* text;
  int status;
};

Told told(int rc, RunOutcome outcome) {
  static const struct {
    RunOutcome outcome;
    Told told;
  } kOutcomes[] = {{RunOutcome::kApplied, {"applied", 0}},
                   {RunOutcome::kNotApplied, {"not applied", 1}},
                   {RunOutcome::kAppliedAlready, {"applied already", 4}}};
  for (const auto& o : kOutcomes) {
    if (rc == 0 && o.outcome == outcome) return o.told;
  }
  return {"refused", 3};
}

// "PACKAGE_DIR: OUTCOME", and why, where the run knows, unless the package
// applied (now or before).
std::string outcome_line(const char* package, Told t, const std::string& reason) {
  std::string line = printable(package) + ": " + t.text;
  if (t.status != 0 && t.status != 4 && !reason.empty()) line += ": " + reason;
  return line;
}

// What `patch-runner --apply` says of a run, as its last line and its exit
// status.
int report_outcome(const char* package, int rc, RunOutcome outcome, const std::string& reason) {
  const Told t = told(rc, outcome);
  std::printf("%s\n", outcome_line(package, t, reason).c_str());
  std::fflush(stdout);
  return t.status;
}

// The run's line in the system log: the outcome as --apply tells it, and
// the package's signed name and version where they are known.
void log_outcome(const char* package, int rc, RunOutcome outcome, const std::string& reason,
                 const PackageNamed& named) {
  const Told t = told(rc, outcome);
  std::string line = outcome_line(package, t, reason);
  if (!named.name.empty()) line += " (package " + named.name + ", version " + named.version + ")";
  log_run(t.status == 0 || t.status == 4 ? LogLevel::kInfo
          : t.status == 3                ? LogLevel::kWarning
                                         : LogLevel::kError,
          line);
}

// An answer nobody received is a failure.
int flush_stdout(int rc) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::perror("patch-runner: standard output");
    return -1;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (open_standard_streams() != 0) return -1;
  install_out_of_memory_handler();
  if (argc < 2 || argv[1] == nullptr) {
    usage_error("");
    return -1;
  }
  // --check anywhere asks for a check, never a run: a check written after
  // the package must not apply it. The package is the first other
  // argument; the rest are ignored, as they always were. An option this
  // tool does not know is a mistyped one, never a package: taken for one,
  // `--aply PKG` would run a package named "--aply", count as a failed
  // script and touch the marker, and leave PKG alone.
  bool check = false;
  bool apply = false;
  const char* alone = nullptr;  // --help, -h, --version or --status
  const char* package = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--check") == 0) {
      check = true;
    } else if (std::strcmp(arg, "--apply") == 0) {
      apply = true;
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--version") == 0 ||
               std::strcmp(arg, "--status") == 0) {
      if (alone == nullptr) alone = arg;
    } else if (arg[0] == '-') {
      return usage_error("unknown option " + printable(arg) + " (a package of that name is ./" + printable(arg) +
                         ")");
    } else if (package == nullptr) {
      package = arg;
    }
  }
  if (alone != nullptr && argc > 2) return usage_error(std::string(alone) + " stands alone");
  if (alone != nullptr && (std::strcmp(alone, "--help") == 0 || std::strcmp(alone, "-h") == 0)) {
    print_help();
    return flush_stdout(0);
  }
  if (alone != nullptr) {
    try {
      return flush_stdout(std::strcmp(alone, "--status") == 0 ? print_status() : print_version());
    } catch (const std::bad_alloc&) {
      out_of_memory();
      return flush_stdout(-1);
    }
  }
  if (check && apply) return usage_error("--check and --apply exclude each other");
  if ((check || apply) && package == nullptr) {
    return usage_error(std::string(check ? "--check" : "--apply") + " needs a PACKAGE_DIR");
  }
  if (check) {
    try {
      RunSettings settings = build_settings();
      settings.refuse_missing = true;
      return flush_stdout(check_package(package, settings));
    } catch (const std::bad_alloc&) {
      out_of_memory();
      return flush_stdout(-1);
    }
  }
  RunOutcome outcome = RunOutcome::kNotApplied;
  std::string reason;
  PackageNamed named;
  int rc = -1;
  auto settings = [apply] {
    RunSettings s = build_settings();
    s.whole_only = apply;
    s.refuse_missing = apply;
    return s;
  };
  try {
    rc = run_patch(package, settings(), &outcome, &reason, &named);
  } catch (const std::bad_alloc&) {
    // Only the copies of the arguments can get here: the run catches the
    // rest. With the reserve given back they fit, and the run, knowing that
    // memory ran out, goes straight to the clean-up.
    try {
      rc = run_patch(package, settings(), &outcome, &reason, &named);
    } catch (const std::bad_alloc&) {
      rc = -1;
    }
  }
  // The trace comes first: a caller that reads the last line may find the
  // log line there already.
  try {
    log_outcome(package, rc, outcome, reason, named);
  } catch (const std::bad_alloc&) {
  }
  if (apply) {
    try {
      rc = report_outcome(package, rc, outcome, reason);
    } catch (const std::bad_alloc&) {
      rc = report_outcome(package, rc, outcome, "");
    }
  }
  // A termination signal that came while the script ran ends us only now,
  // with what came of the script recorded and told.
  stop_now();
  return rc;
}
