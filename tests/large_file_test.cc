// Files of 2 GiB or more through the built runner. On the 32-bit device a
// size that passes through `long` or a 32-bit `off_t` turns negative or wraps
// to a small number; the runner must refuse such a file and leave it alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// The first `n` bytes only: the whole file does not fit into a 32-bit
// process.
std::string read_file_head(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string buf(n, '\0');
  in.read(&buf[0], static_cast<std::streamsize>(n));
  buf.resize(static_cast<size_t>(in.gcount()));
  return buf;
}

ino_t inode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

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

}  // namespace
