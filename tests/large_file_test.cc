// Large files through the built runner. On the 32-bit device a size that
// passes through `long` or a 32-bit `off_t` turns negative or wraps to a
// small number: files of 2 GiB or more must be refused and left alone. Files
// below that must decrypt exactly in memory that does not grow with them,
// and a write that fails half-way must leave exactly the ciphertext.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// The first `n` bytes only: the whole file does not fit into a 32-bit
// process.
[[maybe_unused]] std::string read_file_head(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string buf(n, '\0');
  in.read(&buf[0], static_cast<std::streamsize>(n));
  buf.resize(static_cast<size_t>(in.gcount()));
  return buf;
}

[[maybe_unused]] ino_t inode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A package whose one data file holds `size` bytes of plaintext, made and
// encrypted by the command line tools from files, never held in memory here:
// the test program may be a 32-bit one. Returns the package directory;
// the plaintext is left at dir/plain for comparison.
std::string make_large_package(const TempDir& dir, long long size, const std::string& script_tail) {
  const KeyPair& key = build_key();
  dir.write("pkg/patch_data/patch", openssl_encrypt("#!/bin/sh\n" + script_tail + "\n"), 0755);
  // A counter-mode key stream: bytes that differ everywhere, the same each run.
  std::string cmd = "head -c " + std::to_string(size) +
                    " /dev/zero | openssl enc -aes-128-ctr -K 000102030405060708090a0b0c0d0e0f -iv 0 > " +
                    dir.at("plain") + " && openssl enc -aes-256-cbc -K " + to_hex(key.key, 32) + " -iv " +
                    to_hex(key.iv, 16) + " -in " + dir.at("plain") + " -out " + dir.at("pkg/patch_data/big") +
                    " && chmod 0640 " + dir.at("pkg/patch_data/big");
  RunResult r = run_command({"sh", "-c", cmd});
  EXPECT_EQ(0, r.exit_code()) << r.err;
  return dir.at("pkg");
}

bool files_equal(const std::string& a, const std::string& b) {
  return run_command({"cmp", "-s", a, b}).exit_code() == 0;
}

// The runner under `ulimits` (sh syntax), SIGXFSZ ignored so that a write
// past the file size limit fails with EFBIG instead of killing it.
[[maybe_unused]] RunResult run_limited(const std::string& pkg, const std::string& ulimits) {
  std::string cmd = ulimits + "; trap '' XFSZ; exec";
  for (const std::string& word : target_command(PATCH_RUNNER_E2E_BINARY)) cmd += " '" + word + "'";
  return run_command({"sh", "-c", cmd + " \"$0\"", pkg});
}

// True when the runner starts through an emulator or valgrind.
[[maybe_unused]] bool under_a_wrapper() { return target_command("x").size() > 1; }

#ifndef PATCH_SLOW_TESTS
TEST(LargeFile, RunnerRefusesFilesOfTwoGibibytesOrMoreAndLeavesThemAlone) {
  const struct {
    const char* name;
    long long size;
  } cases[] = {
      // INT32_MIN as a signed 32-bit size.
      {"2 GiB", 0x80000000LL},
      // 16 as a 32-bit size: its first block, a valid ciphertext, would be
      // decrypted and the file cut to 4 bytes.
      {"4 GiB + 16", 0x100000010LL},
  };
  const std::string head = openssl_encrypt("tail");
  ASSERT_EQ(16u, head.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string witness = dir.at("witness");
    dir.write("pkg/patch_data/patch", openssl_encrypt("#!/bin/sh\necho ran > \"$WITNESS\"\n"), 0755);
    dir.write("pkg/patch_data/small", openssl_encrypt("small"), 0640);
    // Sparse: costs no disk space.
    std::string big = dir.write("pkg/patch_data/big", head, 0600);
    ASSERT_EQ(0, ::truncate(big.c_str(), c.size));
    struct utimbuf old_times = {1000000000, 1000000000};
    ASSERT_EQ(0, ::utime(big.c_str(), &old_times));
    ino_t before = inode_of(big);

    RunOptions opts;
    opts.env.push_back("WITNESS=" + witness);
    std::vector<std::string> cmd = target_command(PATCH_RUNNER_E2E_BINARY);
    cmd.push_back(dir.at("pkg"));
    RunResult r = run_command(cmd, opts);

    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("get file size fail (27:File too large)\n", r.out);
    EXPECT_EQ("", r.err);
    struct stat st;
    ASSERT_EQ(0, ::stat(big.c_str(), &st));
    EXPECT_EQ(c.size, static_cast<long long>(st.st_size));
    EXPECT_EQ(1000000000, st.st_mtime);
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(before, st.st_ino);
    EXPECT_EQ(head, read_file_head(big, head.size()));
    // The rest of the package is served as usual.
    EXPECT_EQ("small", read_file(dir.at("pkg/patch_data/small")));
    EXPECT_EQ("ran\n", read_file(witness));
  }
}

TEST(LargeFile, DecryptsAFileLargerThanTheMemoryTheRunnerMayUse) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  if (under_a_wrapper()) GTEST_SKIP() << "an emulator or valgrind needs more address space than the limit allows";
  TempDir dir;
  // Twice this file, as a whole-file design needs, is far beyond the limit.
  std::string pkg = make_large_package(dir, 96LL << 20, "exit 0");
  RunResult r = run_limited(pkg, "ulimit -v 65536");
  EXPECT_EQ(0, r.exit_code()) << r.out << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_TRUE(files_equal(dir.at("plain"), pkg + "/patch_data/big"));
  EXPECT_EQ(0640u, file_mode(pkg + "/patch_data/big"));
}

TEST(LargeFile, WriteStoppedByTheFileSizeLimitLeavesExactlyTheCiphertext) {
  TempDir dir;
  std::string pkg = make_large_package(dir, (3LL << 20) + 5, "exit 0");
  std::string cipher = dir.at("cipher");
  ASSERT_EQ(0, run_command({"cp", pkg + "/patch_data/big", cipher}).exit_code());
  ino_t before = inode_of(pkg + "/patch_data/big");
  // 1 MiB in 512-byte blocks: the plaintext cannot be written past it.
  RunResult r = run_limited(pkg, "ulimit -f 2048");
  EXPECT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ("fwrite fail (27:File too large)\n", r.out);
  EXPECT_TRUE(files_equal(cipher, pkg + "/patch_data/big")) << "the ciphertext was not put back exactly";
  EXPECT_EQ(before, inode_of(pkg + "/patch_data/big"));
  EXPECT_EQ(0640u, file_mode(pkg + "/patch_data/big"));
}

#else
// Slow under an emulator: built into a test program of its own, labelled so
// that a quick run can leave it out; the helpers above serve both programs.
TEST(LargeFileSlow, DecryptsAFileOfMoreThanOneGibibyteExactly) {
  TempDir dir;
  std::string pkg = make_large_package(dir, (1LL << 30) + 1000, "exit 0");
  RunResult r = run_target(PATCH_RUNNER_E2E_BINARY, {pkg});
  EXPECT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_TRUE(files_equal(dir.at("plain"), pkg + "/patch_data/big"));
}
#endif

}  // namespace
