// The runner under an address-space limit (`ulimit -v`), swept in small
// steps from the least it needs to start to the least a run needs to
// succeed. In between, allocations fail one place after another (the C++
// runtime, the C library, the crypto library while it reads the public key,
// checks the signature, hashes and decrypts), and each step must end in one
// of three ways only: the process cannot start (the dynamic loader says so
// and exits 127, or the key material cannot be had and it exits 255; nothing
// touched either way), the run succeeds, or it prints
// "Insufficient memory" and ends as after a failed script (package removed,
// marker touched, exit 0). Never an abort, a signal, a leftover package or
// a reason that blames a valid package.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

const std::string kMarker = PATCH_TEST_MARKER;
const std::string kScript = "#!/bin/sh\necho ran >> \"$WITNESS\"\n";
const std::string kConfig = "setting=1\n";

std::string openssl_sha256(const std::string& path) {
  RunResult r = run_command({"openssl", "dgst", "-sha256", "-r", path});
  EXPECT_EQ(0, r.exit_code()) << r.err;
  return r.out.substr(0, 64);
}

// A valid package, made once and written afresh for every step: its files as
// they lie on disk, with a signed manifest for the signed build.
struct Fixture {
  struct File {
    std::string rel;
    std::string bytes;
    mode_t mode;
  };
  std::vector<File> files;

  void write(const TempDir& dir) const {
    for (const File& f : files) dir.write("pkg/" + f.rel, f.bytes, f.mode);
    // As the manifest lists it, whatever the umask.
    ::chmod(dir.at("pkg/patch_data/etc").c_str(), 0755);
  }
};

Fixture make_fixture(bool signed_package) {
  TempDir dir;
  Fixture fx;
  fx.files = {{"patch_data/patch", openssl_encrypt(kScript), 0755},
              {"patch_data/etc/config", openssl_encrypt(kConfig), 0640},
              {"patch_data/etc/more", openssl_encrypt(std::string(40000, 'm')), 0600}};
  if (!signed_package) return fx;
  fx.write(dir);
  std::string manifest = manifest_head("memory", "1") + "dir etc 0755\n";
  for (const char* rel : {"etc/config", "etc/more", "patch"}) {
    for (const Fixture::File& f : fx.files) {
      if (f.rel != "patch_data/" + std::string(rel)) continue;
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(f.mode));
      manifest += std::string("file ") + rel + " " + mode + " " + std::to_string(f.bytes.size()) + " " +
                  openssl_sha256(dir.at("pkg/" + f.rel)) + "\n";
    }
  }
  dir.write("pkg/manifest", manifest);
  RunResult r = run_command({"openssl", "dgst", "-sha256", "-sign", PATCH_TEST_SIGN_KEY, "-out",
                             dir.at("pkg/manifest.sig"), dir.at("pkg/manifest")});
  EXPECT_EQ(0, r.exit_code()) << r.err;
  fx.files.push_back({"manifest", manifest, 0644});
  fx.files.push_back({"manifest.sig", read_file(dir.at("pkg/manifest.sig")), 0644});
  return fx;
}

// `args` to `binary` under an address-space limit of `kib` KiB.
RunResult run_limited(const std::string& binary, long kib, const std::vector<std::string>& args,
                      const std::string& witness) {
  std::vector<std::string> cmd = {"sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$@\"", "sh"};
  for (const std::string& w : target_command(binary)) cmd.push_back(w);
  cmd.insert(cmd.end(), args.begin(), args.end());
  RunOptions opts;
  opts.env.push_back("WITNESS=" + witness);
  return run_command(cmd, opts);
}

enum class Outcome { kNotStarted, kApplied, kOutOfMemory, kOther };

struct Step {
  Outcome outcome = Outcome::kOther;
  std::string what;  // the run as seen, for a failed assertion
};

// One run of the package under `kib` KiB, told apart by everything it left.
Step run_step(const std::string& binary, const Fixture& fx, long kib) {
  reset_marker(kMarker);
  TempDir dir;
  fx.write(dir);
  const std::string pkg = dir.at("pkg");
  const std::string witness = dir.at("witness");
  RunResult r = run_limited(binary, kib, {pkg}, witness);
  const bool ran = exists(witness);
  const bool marker = exists(kMarker);
  const bool kept = exists(pkg);
  const bool record = exists(pkg + "/.patch-run-in-progress");
  Step s;
  s.what = "ulimit -v " + std::to_string(kib) + ": status " + std::to_string(r.status) +
           (WIFSIGNALED(r.status) ? " (signal " + std::to_string(WTERMSIG(r.status)) + ")" : "") + ", out [" + r.out +
           "], err [" + r.err.substr(0, 400) + "], package " + (kept ? "kept" : "removed") +
           (record ? " with its run record" : "") + (marker ? ", marker touched" : "") + (ran ? ", script ran" : "");
  // Exit 255: the key material (two small buffers, taken first) could not
  // be had, and then nothing at all is touched.
  if ((r.exit_code() == 127 || r.exit_code() == 255) && !ran && !marker && kept && !record &&
      read_file(pkg + "/patch_data/etc/config") == fx.files[1].bytes &&
      (r.out.empty() || (r.exit_code() == 255 && r.out == "Insufficient memory\n"))) {
    s.outcome = Outcome::kNotStarted;
  } else if (r.exit_code() == 0 && r.out.empty() && r.err.empty() && ran && !marker && kept && !record &&
             read_file(pkg + "/patch_data/etc/config") == kConfig) {
    s.outcome = Outcome::kApplied;
  } else if (r.exit_code() == 0 && r.out == "Insufficient memory\n" && r.err.empty() && !ran && marker && !kept) {
    s.outcome = Outcome::kOutOfMemory;
  }
  return s;
}

// The least limit, in `step` KiB, within [lo, hi] at which `ok` holds,
// taking it to hold from there on; hi when it holds nowhere below.
long least_limit(long lo, long hi, long step, const std::function<bool(long)>& ok) {
  while (hi - lo > step) {
    long mid = lo + (hi - lo) / 2 / step * step;
    if (ok(mid)) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return hi;
}

bool cannot_limit_address_space(std::string* why) {
#if defined(__SANITIZE_ADDRESS__)
  *why = "AddressSanitizer reserves terabytes of address space: no limit lets it start";
  return true;
#endif
  if (target_command("x").size() > 1) {
    *why = "an emulator or valgrind maps memory of its own: the limit would measure it, not the runner";
    return true;
  }
  return false;
}

class Memory : public ::testing::Test {
 protected:
  void SetUp() override { reset_marker(kMarker); }
  void TearDown() override { reset_marker(kMarker); }

  void sweep(const std::string& binary, bool signed_package) {
    const Fixture fx = make_fixture(signed_package);
    const std::string witness = dir_.at("witness");
    // Where the process gets as far as main(): --help needs nothing more.
    const long start = least_limit(1024, 1024 * 1024, 4, [&](long kib) {
      RunResult r = run_limited(binary, kib, {"--help"}, witness);
      return r.exit_code() == 0 && r.out.find("usage: patch-runner") == 0;
    });
    const long applies = least_limit(
        start, 1024 * 1024, 4, [&](long kib) { return run_step(binary, fx, kib).outcome == Outcome::kApplied; });
    ASSERT_LT(start, applies) << "the run succeeds wherever the process starts: nothing to sweep";
    // Allocations fail at a few points that lie tens of KiB apart; steps of
    // 8 KiB meet each of them, a few hundred runs at most.
    const long step = std::max(8L, (applies - start) / 256 / 4 * 4);
    int out_of_memory = 0;
    for (long kib = start - 16; kib <= applies + 64; kib += step) {
      Step s = run_step(binary, fx, kib);
      EXPECT_NE(Outcome::kOther, s.outcome) << s.what;
      if (s.outcome == Outcome::kOutOfMemory) ++out_of_memory;
    }
    std::printf("swept %ld to %ld KiB in steps of %ld: %d ran out of memory\n", start - 16, applies + 64, step,
                out_of_memory);
    // Otherwise the sweep proved nothing about running out of memory.
    EXPECT_GT(out_of_memory, 0) << "no step between " << start << " and " << applies << " KiB ran out of memory";
  }

  TempDir dir_;
};

TEST_F(Memory, RunOutOfMemoryEndsAsAFailedRunWithOneLine) {
  std::string why;
  if (cannot_limit_address_space(&why)) GTEST_SKIP() << why;
  sweep(PATCH_RUNNER_E2E_BINARY, false);
}

TEST_F(Memory, SignedRunOutOfMemoryNeverBlamesTheSignature) {
  std::string why;
  if (cannot_limit_address_space(&why)) GTEST_SKIP() << why;
  sweep(PATCH_RUNNER_SIGNED_E2E_BINARY, true);
}

}  // namespace
