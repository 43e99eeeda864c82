// Packages that patch-pack makes, applied by the runner: random source trees
// come back as they were, in contents, modes and links. Each case has its
// own fixed seed, printed on failure, so that it can be replayed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

const std::string kMarker = PATCH_TEST_MARKER;

// Relative path from the directory `from_dir` to `to` (both below the top).
std::string relative(const std::string& from_dir, const std::string& to) {
  std::string up;
  std::string rest = from_dir;
  while (!rest.empty() && to.compare(0, rest.size() + 1, rest + "/") != 0) {
    size_t slash = rest.rfind('/');
    rest = slash == std::string::npos ? "" : rest.substr(0, slash);
    up += "../";
  }
  return up + (rest.empty() ? to : to.substr(rest.size() + 1));
}

// A random tree under `top`: nested directories, dot files, sizes around the
// cipher's block and the packer's read chunk, the modes that matter, links
// inside the tree (also to directories and to other links).
void make_random_tree(const TempDir& dir, const std::string& top, unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* const kNames[] = {"a", "b", ".hidden", "with space", "x.conf", "lib", "..dots", "z"};
  const size_t kSizes[] = {0, 1, 15, 16, 17, 31, 32, 33, 100, 4096, 65535, 65536, 65537, 200000};
  const mode_t kFileModes[] = {0644, 0750, 04755, 02755, 0600, 0700};
  const mode_t kDirModes[] = {0755, 0750, 0700, 0555};

  dir.write(top + "/patch", "#!/bin/sh\nexit 0\n", 0755);
  std::vector<std::string> dirs = {""};
  std::vector<std::string> targets;  // entries that links may point at
  int entries = 8 + static_cast<int>(pick(16));
  for (int i = 0; i < entries; ++i) {
    std::string parent = dirs[pick(dirs.size())];
    std::string rel = (parent.empty() ? "" : parent + "/") + kNames[pick(8)] + std::to_string(i);
    int kind = static_cast<int>(pick(10));
    if (kind < 2 && parent.size() < 60) {
      dir.mkdir(top + "/" + rel);
      dirs.push_back(rel);
      targets.push_back(rel);
    } else if (kind < 4 && !targets.empty()) {
      std::string target = relative(parent, targets[pick(targets.size())]);
      ASSERT_EQ(0, ::symlink(target.c_str(), dir.at(top + "/" + rel).c_str())) << rel;
      targets.push_back(rel);
    } else {
      std::string data(kSizes[pick(sizeof kSizes / sizeof kSizes[0])], '\0');
      for (char& c : data) c = static_cast<char>(rng());
      dir.write(top + "/" + rel, data, kFileModes[pick(sizeof kFileModes / sizeof kFileModes[0])]);
      targets.push_back(rel);
    }
  }
  // Modes last, deepest first: a read-only directory must still be filled.
  for (size_t i = dirs.size(); i-- > 1;) {
    ::chmod(dir.at(top + "/" + dirs[i]).c_str(), kDirModes[pick(sizeof kDirModes / sizeof kDirModes[0])]);
  }
}

class PackRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override { reset_marker(kMarker); }
  void TearDown() override { reset_marker(kMarker); }
};

TEST_F(PackRoundTrip, RandomTreesComeBackAsTheyWere) {
  // The key the runner was built with.
  TempDir keys;
  std::string key_file = write_key_file(keys, "build.key", build_key());
  for (unsigned seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    make_random_tree(dir, "src", seed);
    std::string src = dir.at("src");
    std::string pkg = dir.at("pkg");
    RunResult packed = run_target(PATCH_PACK_BINARY, {"--key-file", key_file, src, pkg});
    ASSERT_EQ(0, packed.exit_code()) << packed.err;
    EXPECT_EQ("", packed.err);
    EXPECT_EQ(describe_tree(src, kTreeTimes), describe_tree(pkg + "/patch_data", kTreeTimes));
    // What --verify passes, the device applies.
    RunResult verified = run_target(PATCH_PACK_BINARY, {"--verify", "--key-file", key_file, pkg});
    EXPECT_EQ(0, verified.exit_code()) << verified.out;

    RunResult applied = run_target(PATCH_RUNNER_E2E_BINARY, {pkg});
    EXPECT_EQ(0, applied.exit_code()) << applied.err;
    EXPECT_FALSE(exists(kMarker)) << applied.out << applied.err;
    EXPECT_EQ("", applied.out);
    EXPECT_EQ("", applied.err);
    EXPECT_EQ(describe_tree(src, kTreeContents), describe_tree(pkg + "/patch_data", kTreeContents));
  }
}

// The modes --verify holds a package to are the device's: what it counts as
// a problem the runner refuses, wherever the package lies; a file it shows
// without counting is refused where others can reach the package and
// applied from a directory they cannot.
TEST_F(PackRoundTrip, VerifyJudgesModesAsTheDeviceDoes) {
  TempDir keys;
  std::string key_file = write_key_file(keys, "build.key", build_key());
  const struct {
    const char* name;
    const char* entry;  // below patch_data, opened to group or others after packing
    mode_t mode;
    bool problem;
  } cases[] = {
      {"directory", "lib", 0775, true},
      {"script", "patch", 0757, true},
      {"file with one name", "lib/data", 0666, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool staged : {false, true}) {
      SCOPED_TRACE(staged ? "in a 0700 directory" : "where others can reach it");
      TempDir dir;
      dir.write("src/patch", "#!/bin/sh\nexit 0\n", 0755);
      dir.write("src/lib/data", "data\n", 0644);
      std::string pkg = dir.at(staged ? "stage/pkg" : "pkg");
      if (staged) dir.mkdir("stage", 0700);
      RunResult packed = run_target(PATCH_PACK_BINARY, {"--key-file", key_file, dir.at("src"), pkg});
      ASSERT_EQ(0, packed.exit_code()) << packed.err;
      ASSERT_EQ(0, ::chmod((pkg + "/patch_data/" + c.entry).c_str(), c.mode));

      RunResult verified = run_target(PATCH_PACK_BINARY, {"--verify", "--key-file", key_file, pkg});
      EXPECT_EQ(c.problem ? 1 : 0, verified.exit_code()) << verified.out;
      EXPECT_NE(std::string::npos, verified.out.find(pkg + "/patch_data/" + c.entry + ": writable by other users"))
          << verified.out;

      reset_marker(kMarker);
      RunResult applied = run_target(PATCH_RUNNER_E2E_BINARY, {pkg});
      // Not staged is reachable only where the test's TMPDIR is; nothing
      // writable is taken where the mount table lists no mount of the
      // package's file system (a chroot whose root is no mount point).
      const bool refused = c.problem || (!staged && others_can_reach(dir.path())) || !mount_table_lists(pkg);
      EXPECT_EQ(refused, applied.err.find("Refusing " + pkg + ": ") == 0) << applied.err;
      EXPECT_EQ(refused, applied.err.find("is writable by other users") != std::string::npos) << applied.err;
      EXPECT_EQ(refused, applied.exit_code() != 0) << applied.err;
    }
  }
}

// The same trees signed with --sign-key and applied by a runner that demands
// signed packages: the manifest the packer writes is the tree the device
// finds, for every name, mode and link a tree can hold, and names the
// package as the device reads it: each newer version applies, and an older
// one signed again later (a downgrade) does not.
TEST_F(PackRoundTrip, SignedRandomTreesAreAcceptedByARunnerThatChecksSignatures) {
  TempDir keys;
  std::string key_file = write_key_file(keys, "build.key", build_key());
  RunOptions opts;
  opts.env.push_back("PATCH_TEST_STATE_DIR=" + keys.at("state"));
  auto pack = [&](const std::string& src, const std::string& pkg, const std::string& version) {
    return run_target(PATCH_PACK_BINARY,
                      {"--key-file", key_file, "--sign-key", PATCH_TEST_SIGN_KEY, "--name", "round-trip",
                       "--package-version", version, "--device-class", "test-board", src, pkg});
  };
  for (unsigned seed = 101; seed <= 108; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    make_random_tree(dir, "src", seed);
    std::string src = dir.at("src");
    std::string pkg = dir.at("pkg");
    RunResult packed = pack(src, pkg, "1." + std::to_string(seed));
    ASSERT_EQ(0, packed.exit_code()) << packed.err;

    RunResult applied = run_target(PATCH_RUNNER_SIGNED_E2E_BINARY, {pkg}, opts);
    EXPECT_EQ(0, applied.exit_code()) << applied.err;
    EXPECT_EQ("", applied.out);
    EXPECT_EQ("", applied.err);
    EXPECT_FALSE(exists(kMarker));
    EXPECT_EQ(describe_tree(src, kTreeContents), describe_tree(pkg + "/patch_data", kTreeContents));
  }
  EXPECT_EQ("1.108\n", read_file(keys.at("state/round-trip%")));
  TempDir dir;
  make_random_tree(dir, "src", 101);
  ASSERT_EQ(0, pack(dir.at("src"), dir.at("pkg"), "1.101").exit_code());
  RunResult replayed = run_target(PATCH_RUNNER_SIGNED_E2E_BINARY, {dir.at("pkg")}, opts);
  EXPECT_EQ(0, replayed.exit_code()) << replayed.err;
  EXPECT_EQ("Not applying " + dir.at("pkg") + ": version 1.101 of round-trip is not newer than version 1.108, " +
                "applied before\n",
            replayed.out);
  EXPECT_FALSE(exists(dir.at("pkg")));
  EXPECT_TRUE(exists(kMarker));
  reset_marker(kMarker);
}

}  // namespace
