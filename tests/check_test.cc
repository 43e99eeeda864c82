// patch-runner --check end to end: it judges a package as a run would meet
// it, prints the lines the run would print, and changes nothing; a package
// it passes is then applied whole by a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "held_by_a_run.h"
#include "package_layout.h"
#include "resources.h"
#include "test_util.h"

namespace {

const std::string kMarker = PATCH_TEST_MARKER;

// The crypto library starts each error line with the id of the thread,
// which differs from process to process.
std::string without_thread_ids(const std::string& err) {
  std::string out;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    size_t colon = line.find(":error:");
    out += (colon == std::string::npos ? line : line.substr(colon)) + "\n";
    start = end + 1;
  }
  return out;
}

class Check : public ::testing::Test {
 protected:
  void SetUp() override { reset_marker(kMarker); }
  void TearDown() override { reset_marker(kMarker); }

  // The plaintext package: a script that says it ran, a config file in a
  // subdirectory and a link to it.
  void write_plain(const std::string& rel) {
    dir_.write(rel + "/patch", "#!/bin/sh\necho ran >> \"$WITNESS\"\n", 0755);
    dir_.write(rel + "/etc/config", "setting=1\n", 0640);
    ::symlink("etc/config", dir_.at(rel + "/cfg").c_str());
  }

  // The same package encrypted file by file with the openssl command line.
  std::string make_with_openssl() {
    dir_.write("pkg/patch_data/patch", openssl_encrypt("#!/bin/sh\necho ran >> \"$WITNESS\"\n"), 0755);
    dir_.write("pkg/patch_data/etc/config", openssl_encrypt("setting=1\n"), 0640);
    ::symlink("etc/config", dir_.at("pkg/patch_data/cfg").c_str());
    return dir_.at("pkg");
  }

  RunResult run(const std::vector<std::string>& args, const std::string& binary = PATCH_RUNNER_E2E_BINARY) {
    RunOptions opts;
    opts.env.push_back("WITNESS=" + dir_.at("witness"));
    return run_target(binary, args, opts);
  }

  bool script_ran() const { return exists(dir_.at("witness")); }

  TempDir dir_;
};

// Packages a run applies whole: --check says so, touches nothing, and the
// run that follows decrypts every file and starts the script.
TEST_F(Check, PackageThatPassesIsThenAppliedWhole) {
  const struct {
    const char* name;
    std::function<std::string()> make;
  } cases[] = {
      {"made by openssl enc", [this] { return make_with_openssl(); }},
#ifdef PATCH_PACK_BINARY
      {"made by patch-pack",
       [this] {
         write_plain("src");
         RunResult r = run_target(PATCH_PACK_BINARY, {"--key-file", write_key_file(dir_, "pack.key", build_key()),
                                                      dir_.at("src"), dir_.at("pkg")});
         EXPECT_EQ(0, r.exit_code()) << r.err;
         return dir_.at("pkg");
       }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_command({"rm", "-rf", dir_.at("pkg"), dir_.at("src"), dir_.at("witness")});
    std::string pkg = c.make();
    std::string before = describe_tree(pkg, kTreeContents | kTreeTimes);
    RunResult check = run({"--check", pkg});
    EXPECT_EQ(0, check.exit_code()) << check.err;
    EXPECT_EQ(pkg + ": would apply\n", check.out);
    EXPECT_EQ("", check.err);
    EXPECT_EQ(before, describe_tree(pkg, kTreeContents | kTreeTimes));
    EXPECT_FALSE(script_ran());
    RunResult r = run({pkg});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ("ran\n", read_file(dir_.at("witness")));
    EXPECT_EQ("setting=1\n", read_file(pkg + "/patch_data/etc/config"));
    EXPECT_FALSE(exists(kMarker));
  }
}

// Faults made by hand: --check prints exactly the lines the run prints for
// them (same streams), counts them, changes nothing, and exits 1.
TEST_F(Check, FaultsAreReportedWithTheRunsOwnLines) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> fault;
    int problems;
  } cases[] = {
      {"length not a multiple of 16",
       [this](const std::string&) { dir_.write("pkg/patch_data/etc/config", std::string(33, 'x'), 0640); }, 1},
      {"bad padding",
       [this](const std::string&) {
         std::string c = openssl_encrypt(std::string(40, 'p'));
         c[c.size() - 1] ^= 0x55;
         dir_.write("pkg/patch_data/etc/config", c, 0640);
       },
       1},
      {"empty file", [this](const std::string&) { dir_.write("pkg/patch_data/etc/empty", "", 0644); }, 1},
      {"a link outside",
       [this](const std::string& pkg) { ::symlink("../../outside", (pkg + "/patch_data/out").c_str()); }, 1},
      {"a FIFO", [](const std::string& pkg) { ::mkfifo((pkg + "/patch_data/fifo").c_str(), 0644); }, 1},
      {"a dangling link", [](const std::string& pkg) { ::symlink("gone", (pkg + "/patch_data/gone").c_str()); }, 1},
      {"no script", [](const std::string& pkg) { std::remove((pkg + "/patch_data/patch").c_str()); }, 1},
      {"a script never encrypted",
       [this](const std::string&) { dir_.write("pkg/patch_data/patch", "#!/bin/sh\necho plain\n", 0755); }, 2},
      {"an interrupted run's record",
       [this](const std::string&) { dir_.write(std::string("pkg/") + kRunRecordName, ""); }, 1},
      {"no patch_data",
       [](const std::string& pkg) {
         run_command({"rm", "-rf", pkg + "/patch_data"});
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_command({"rm", "-rf", dir_.at("pkg"), dir_.at("witness")});
    reset_marker(kMarker);
    std::string pkg = make_with_openssl();
    c.fault(pkg);
    std::string before = describe_tree(dir_.path(), kTreeContents | kTreeTimes);
    RunResult check = run({"--check", pkg});
    EXPECT_EQ(1, check.exit_code()) << check.out << check.err;
    EXPECT_EQ(before, describe_tree(dir_.path(), kTreeContents | kTreeTimes));
    EXPECT_FALSE(exists(kMarker));
    std::string summary = pkg + ": would not apply (" + std::to_string(c.problems) +
                          (c.problems == 1 ? " problem)\n" : " problems)\n");
    ASSERT_GE(check.out.size(), summary.size());
    EXPECT_EQ(summary, check.out.substr(check.out.size() - summary.size()));
    // The run itself prints the same.
    RunResult r = run({pkg});
    EXPECT_EQ(r.out, check.out.substr(0, check.out.size() - summary.size()));
    EXPECT_EQ(without_thread_ids(r.err), without_thread_ids(check.err));
  }
}

// What refuses a run refuses a check, with the same line and status 255:
// another run holding the package, a package others may change.
TEST_F(Check, WhatRefusesARunRefusesACheck) {
  std::string pkg = make_with_openssl();
  {
    HeldByARun held(pkg);
    ASSERT_TRUE(held.locked());
    RunResult check = run({"--check", pkg});
    EXPECT_EQ(255, check.exit_code());
    EXPECT_EQ("Package " + pkg + " is in use by another run\n", check.err);
  }
  ASSERT_EQ(0, ::chmod(pkg.c_str(), 0777));
  RunResult check = run({"--check", pkg});
  RunResult r = run({pkg});
  EXPECT_EQ(255, check.exit_code());
  EXPECT_EQ(255, r.exit_code());
  EXPECT_NE("", check.err);
  EXPECT_EQ(r.err, check.err);
  EXPECT_EQ("", check.out);
}

// A signed build checks the signature and the tree against the manifest
// before anything else, as its run does.
TEST_F(Check, SignedBuildChecksTheSignatureFirst) {
#ifndef PATCH_PACK_BINARY
  GTEST_SKIP() << "needs patch-pack to sign the package";
#else
  write_plain("src");
  RunResult p = run_target(PATCH_PACK_BINARY, {"--key-file", write_key_file(dir_, "pack.key", build_key()),
                                               "--sign-key", PATCH_TEST_SIGN_KEY, "--name", "checked",
                                               "--package-version", "1", dir_.at("src"), dir_.at("pkg")});
  ASSERT_EQ(0, p.exit_code()) << p.err;
  std::string pkg = dir_.at("pkg");
  RunResult good = run({"--check", pkg}, PATCH_RUNNER_SIGNED_E2E_BINARY);
  EXPECT_EQ(0, good.exit_code()) << good.out << good.err;
  EXPECT_EQ(pkg + ": would apply\n", good.out);
  dir_.write("pkg/patch_data/etc/config", openssl_encrypt("setting=2\n"), 0640);
  RunResult bad = run({"--check", pkg}, PATCH_RUNNER_SIGNED_E2E_BINARY);
  EXPECT_EQ(1, bad.exit_code());
  EXPECT_EQ(
      "Not applying " + pkg + ": patch_data/etc/config: contents differ\n" + pkg + ": would not apply (1 problem)\n",
      bad.out);
  EXPECT_TRUE(exists(pkg));
  EXPECT_FALSE(exists(kMarker));
#endif
}

}  // namespace
