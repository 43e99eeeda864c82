// The manifest and its signature in-process: names of any bytes round-trip,
// malformed manifests are refused, signatures from the openssl command line
// are accepted for the key kinds the device verifies and only for those.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "manifest.h"
#include "open_hook.h"
#include "out_of_memory.h"
#include "resources.h"
#include "signature.h"
#include "test_util.h"

namespace {

// The crypto library's allocations, counted while armed (g_allocs >= 0):
// the one numbered g_fail_at fails. Installed before the library's first
// allocation, after which it refuses other allocation functions.
long g_allocs = -1;
long g_fail_at = 0;
bool g_failed = false;

bool fail_this_one() {
  if (g_allocs < 0 || ++g_allocs != g_fail_at) return false;
  g_failed = true;
  return true;
}
void* counted_malloc(size_t n, const char*, int) { return fail_this_one() ? nullptr : std::malloc(n); }
void* counted_realloc(void* p, size_t n, const char*, int) { return fail_this_one() ? nullptr : std::realloc(p, n); }
void counted_free(void* p, const char*, int) { std::free(p); }
const bool g_counting = CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free) == 1;

// The hash of a file by the sha256sum command: the packer and the runner
// share the code under test, so neither can vouch for it.
std::string sha256sum(const std::string& path) {
  RunResult r = run_command({"sha256sum", path});
  EXPECT_EQ(0, r.exit_code()) << r.err;
  return r.out.substr(0, 64);
}

TEST(Manifest, AnyNameRoundTripsThroughTheTreeAndTheText) {
  TempDir dir;
  const std::string names[] = {"plain",     "with blank", "new\nline", "back\\slash",
                               "tab\there", "\x01\xff",   "x20 \\x20"};
  for (const std::string& n : names) dir.write("pd/d/" + n, n);
  ASSERT_EQ(0, ::symlink("with blank", dir.at("pd/d/link\\x").c_str()));
  ::chmod(dir.at("pd/d/plain").c_str(), 04751);
  Fd top(::open(dir.at("pd").c_str(), O_RDONLY | O_DIRECTORY));
  std::vector<ManifestEntry> scanned;
  std::string problem;
  ASSERT_EQ(0, scan_tree(top.get(), &scanned, &problem)) << problem;
  std::string text = format_manifest(scanned);
  // One entry a line, whatever the names hold.
  EXPECT_EQ(2u + std::size(names) + 1, static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  std::vector<ManifestEntry> parsed;
  ASSERT_EQ(0, parse_manifest(text, &parsed, &problem)) << problem;
  EXPECT_TRUE(check_tree(top.get(), parsed).empty());
  EXPECT_EQ(text, format_manifest(parsed));
  for (const ManifestEntry& e : parsed) {
    if (e.path == "d/plain") {
      EXPECT_EQ(04751u, e.mode);
      EXPECT_EQ(5, e.size);
    }
    if (e.path == "d/link\\x") {
      EXPECT_EQ("with blank", e.target);
    }
  }
}

// Larger than the walk's read buffer (256 KiB) twice over and not a
// multiple of it: every byte, to the last, is in the hash. The walk's
// listing must be sha256sum's, and a byte changed anywhere must differ from
// that listing as the packer would sign it.
TEST(Manifest, FileIsHashedWholeAsSha256sumDoes) {
  TempDir dir;
  std::string data(600 * 1024 + 5, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
  const std::string big = dir.write("pd/big", data, 0644);
  const std::string text = "patch-manifest 1\nfile big 0644 " + std::to_string(data.size()) + " " + sha256sum(big) +
                           "\n";
  Fd top(::open(dir.at("pd").c_str(), O_RDONLY | O_DIRECTORY));
  std::vector<ManifestEntry> scanned;
  std::string problem;
  ASSERT_EQ(0, scan_tree(top.get(), &scanned, &problem)) << problem;
  EXPECT_EQ(text, format_manifest(scanned));
  std::vector<ManifestEntry> listed;
  ASSERT_EQ(0, parse_manifest(text, &listed, &problem)) << problem;
  EXPECT_EQ(std::vector<std::string>{}, check_tree(top.get(), listed));
  const size_t offsets[] = {0, 256 * 1024 - 1, 256 * 1024, 512 * 1024 + 3, data.size() - 1};
  for (size_t at : offsets) {
    SCOPED_TRACE("byte " + std::to_string(at) + " changed");
    std::string changed = data;
    changed[at] ^= 0x40;
    dir.write("pd/big", changed, 0644);
    EXPECT_EQ(std::vector<std::string>{"big: contents differ"}, check_tree(top.get(), scanned));
  }
}

// Each row lists one entry of a small tree wrongly; the rest of the listing
// is what sha256sum and stat say. An entry of another kind is reported
// whatever its mode: an empty directory and a file share theirs here.
TEST(Manifest, CheckTreeReportsAnEntryListedWrongly) {
  TempDir dir;
  const std::string f = dir.write("pd/f", "contents\n", 0644);
  dir.write("pd/x", "#!/bin/sh\n", 0755);
  dir.mkdir("pd/d", 0755);
  const std::string sha = sha256sum(f);
  const std::string empty_sha = sha256sum(dir.write("empty", ""));
  std::string last_wrong = sha;
  last_wrong.back() = last_wrong.back() == '0' ? '1' : '0';
  std::string first_wrong = sha;
  first_wrong.front() = first_wrong.front() == '0' ? '1' : '0';
  auto f_line = [&](const char* size, const std::string& hash) {
    return "file f 0644 " + std::string(size) + " " + hash + "\n";
  };
  const std::string d_ok = "dir d 0755\n";
  const std::string f_ok = f_line("9", sha);
  const std::string x_ok = "file x 0755 10 " + sha256sum(dir.at("pd/x")) + "\n";
  const struct {
    const char* name;
    std::string d, f, x;
    std::vector<std::string> problems;
  } cases[] = {
      {"as it is", d_ok, f_ok, x_ok, {}},
      {"hash wrong in its last digit", d_ok, f_line("9", last_wrong), x_ok, {"f: contents differ"}},
      {"hash wrong in its first digit", d_ok, f_line("9", first_wrong), x_ok, {"f: contents differ"}},
      {"size one more", d_ok, f_line("10", sha), x_ok, {"f: contents differ"}},
      {"a directory for a file", d_ok, f_ok, "dir x 0755\n", {"x: a file, the manifest lists a directory"}},
      {"an empty file for a directory",
       "file d 0755 0 " + empty_sha + "\n",
       f_ok,
       x_ok,
       {"d: a directory, the manifest lists a file"}},
      {"a link for a file", d_ok, "link f contents\n", x_ok, {"f: a file, the manifest lists a link"}},
  };
  Fd top(::open(dir.at("pd").c_str(), O_RDONLY | O_DIRECTORY));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ManifestEntry> listed;
    std::string problem;
    ASSERT_EQ(0, parse_manifest("patch-manifest 1\n" + c.d + c.f + c.x, &listed, &problem)) << problem;
    EXPECT_EQ(c.problems, check_tree(top.get(), listed));
  }
}

// A file swapped for a FIFO between the walk's look at it and its opening
// for hashing is reported, never read: the open must not wait for a
// writer that never comes, which would hang the run with its lock held.
TEST(Manifest, FileSwappedForAFifoBeforeItIsHashedIsReported) {
  TempDir dir;
  for (const char* name : {"a", "f", "z"}) dir.write(std::string("pd/") + name, "contents\n", 0644);
  Fd top(::open(dir.at("pd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<ManifestEntry> listed;
  std::string problem;
  ASSERT_EQ(0, scan_tree(top.get(), &listed, &problem)) << problem;
  g_open_name = "f";
  g_open_flags = [](int flags) { return (flags & O_ACCMODE) == O_RDONLY && (flags & O_DIRECTORY) == 0; };
  g_before_open = [&] {
    ASSERT_EQ(0, std::rename(dir.at("pd/f").c_str(), dir.at("away").c_str()));
    ASSERT_EQ(0, ::mkfifo(dir.at("pd/f").c_str(), 0644));
  };
  EXPECT_EQ(std::vector<std::string>{"f: changed while it was read"}, check_tree(top.get(), listed));
  EXPECT_FALSE(g_before_open) << "the swap was never made";
  g_before_open = nullptr;
  g_open_flags = nullptr;
}

// Bytes this process has read so far with read() and its kin, as the
// kernel counts them; -1 where it does not. Sparse files are read from no
// disk, so only this count tells whether they were read.
long long bytes_read() {
  std::string io = read_file("/proc/self/io");
  size_t at = io.find("rchar: ");
  return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

// Each row is a tree of large sparse files (no disk space, but seconds of
// hashing each) that differs from its listing in name, size or mode, or
// holds an unlisted file beside listed ones of the right size: it is
// refused with what differs, and not a byte of any file is read.
TEST(Manifest, TreeOfAnotherShapeIsRefusedWithoutReadingAFile) {
  if (bytes_read() < 0) GTEST_SKIP() << "/proc/self/io does not count this process's reads";
  constexpr off_t kBig = (off_t{2} << 30) - 16;
  const std::string any_hash(64, 'a');
  const std::string big_line = "file big 0644 " + std::to_string(kBig) + " " + any_hash + "\n";
  const struct {
    const char* name;
    std::vector<std::string> sparse;  // files of kBig bytes, mode 0644
    std::string listing;              // after the header
    std::vector<std::string> problems;
  } cases[] = {
      {"unlisted files", {"big", "big2"}, "", {"big: not in the manifest", "big2: not in the manifest"}},
      {"a listed file one block shorter",
       {"big"},
       "file big 0644 " + std::to_string(kBig - 16) + " " + any_hash + "\n",
       {"big: contents differ"}},
      {"a listed file of the right size and another mode",
       {"big"},
       "file big 0600 " + std::to_string(kBig) + " " + any_hash + "\n",
       {"big: mode 0644, the manifest lists 0600"}},
      {"listed files of the right size beside an unlisted one",
       {"big", "other"},
       big_line,
       {"other: not in the manifest"}},
      {"listed files of the right size beside a missing one",
       {"big"},
       big_line + "file missing 0644 1 " + any_hash + "\n",
       {"missing: missing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.mkdir("pd");
    for (const std::string& name : c.sparse) {
      ASSERT_EQ(0, ::truncate(dir.write("pd/" + name, "").c_str(), kBig));
    }
    Fd top(::open(dir.at("pd").c_str(), O_RDONLY | O_DIRECTORY));
    std::vector<ManifestEntry> listed;
    std::string problem;
    ASSERT_EQ(0, parse_manifest("patch-manifest 1\n" + c.listing, &listed, &problem)) << problem;
    long long before = bytes_read();
    EXPECT_EQ(c.problems, check_tree(top.get(), listed));
    // A single read of any of the files (the walk reads 256 KiB at a time)
    // would count more than this.
    EXPECT_LT(bytes_read() - before, 64 << 10);
  }
}

TEST(Manifest, MalformedTextIsRefused) {
  const std::string sha(64, 'a');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another header", "patch-manifest 2\n"},
      {"header with a digit more", "patch-manifest 10\ndir a 0755\n"},
      {"header with a trailing blank", "patch-manifest 1 \ndir a 0755\n"},
      {"no line end", "patch-manifest 1\ndir a 0755"},
      {"unknown kind", "patch-manifest 1\nfifo a 0644\n"},
      {"field missing", "patch-manifest 1\nfile a 0644 1\n"},
      {"field too many", "patch-manifest 1\ndir a 0755 x\n"},
      {"two blanks", "patch-manifest 1\ndir  a 0755\n"},
      {"mode not octal", "patch-manifest 1\ndir a 0855\n"},
      {"mode too short", "patch-manifest 1\ndir a 755\n"},
      {"size with a sign", "patch-manifest 1\nfile a 0644 +1 " + sha + "\n"},
      {"size with leading zero", "patch-manifest 1\nfile a 0644 01 " + sha + "\n"},
      {"hash upper case", "patch-manifest 1\nfile a 0644 1 " + std::string(64, 'A') + "\n"},
      {"absolute path", "patch-manifest 1\ndir /a 0755\n"},
      {"dot dot", "patch-manifest 1\ndir a/../b 0755\n"},
      {"empty component", "patch-manifest 1\ndir a//b 0755\n"},
      {"needless escape", "patch-manifest 1\ndir \\x61 0755\n"},
      {"broken escape", "patch-manifest 1\ndir a\\x2 0755\n"},
      {"raw tab", "patch-manifest 1\ndir a\tb 0755\n"},
      {"out of order", "patch-manifest 1\ndir b 0755\ndir a 0755\n"},
      {"repeated", "patch-manifest 1\ndir a 0755\ndir a 0755\n"},
      {"empty link target", "patch-manifest 1\nlink a \n"},
      // The second format's naming lines: all but the device, in order,
      // each value as the packer would take it.
      {"named, no name", "patch-manifest 2\nversion 1\nkey " + std::string(16, 'a') + "\n"},
      {"named, no key", "patch-manifest 2\nname a\nversion 1\ndir a 0755\n"},
      {"named, out of order", "patch-manifest 2\nversion 1\nname a\nkey " + std::string(16, 'a') + "\n"},
      {"named, an entry first",
       "patch-manifest 2\ndir a 0755\nname a\nversion 1\nkey " + std::string(16, 'a') + "\n"},
      {"named, name a path", "patch-manifest 2\nname ../a\nversion 1\nkey " + std::string(16, 'a') + "\n"},
      {"named, version with a letter", "patch-manifest 2\nname a\nversion 1a\nkey " + std::string(16, 'a') + "\n"},
      {"named, empty device", "patch-manifest 2\nname a\nversion 1\ndevice \nkey " + std::string(16, 'a') + "\n"},
      {"named, short key", "patch-manifest 2\nname a\nversion 1\nkey " + std::string(15, 'a') + "\n"},
      {"named, key upper case", "patch-manifest 2\nname a\nversion 1\nkey " + std::string(16, 'A') + "\n"},
      {"named twice", "patch-manifest 2\nname a\nname b\nversion 1\nkey " + std::string(16, 'a') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ManifestEntry> parsed;
    std::string problem;
    EXPECT_EQ(-1, parse_manifest(c.text, &parsed, &problem));
    EXPECT_FALSE(problem.empty());
  }
}

// The second format names the package before its entries, the device class
// only when there is one; both formats read back as written.
TEST(Manifest, NamedManifestRoundTrips) {
  const std::vector<ManifestEntry> entries = {{ManifestEntry::kDir, "etc", 0755, 0, "", ""}};
  const std::string key(16, 'c');
  for (const PackageInfo& info :
       {PackageInfo{"base", "1.10", "", key}, PackageInfo{"a-b_c+d.e", "0", "board-7", key}}) {
    SCOPED_TRACE(info.name);
    const std::string text = format_manifest(info, entries);
    EXPECT_EQ("patch-manifest 2\nname " + info.name + "\nversion " + info.version + "\n" +
                  (info.device.empty() ? "" : "device " + info.device + "\n") + "key " + key + "\ndir etc 0755\n",
              text);
    std::vector<ManifestEntry> parsed;
    PackageInfo read;
    std::string problem;
    ASSERT_EQ(0, parse_manifest(text, &parsed, &problem, &read)) << problem;
    EXPECT_EQ(describe_package(info), describe_package(read));
    EXPECT_EQ(text, format_manifest(read, parsed));
  }
  std::vector<ManifestEntry> parsed;
  PackageInfo read{"stale", "9", "x", key};
  std::string problem;
  ASSERT_EQ(0, parse_manifest(format_manifest(entries), &parsed, &problem, &read)) << problem;
  EXPECT_EQ("", read.name) << "the first format names nothing";
}

// Versions compare part by part as numbers, a missing part as 0; only
// dotted numbers without leading zeros are versions.
TEST(PackageInfo, VersionsCompareByNumberPartByPart) {
  const struct {
    const char *a, *b;
    int order;
  } cases[] = {{"1.10", "1.9", 1},       {"1.9", "1.10", -1}, {"2", "10", -1},       {"1.2", "1.2.0", 0},
               {"1.2.0.1", "1.2", 1},    {"0", "0.0.0", 0},   {"3.0", "2.99.99", 1}, {"123456789012345678", "99", 1},
               {"1.0.10", "1.0.9.9", 1}, {"7", "7", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(c.order, compare_versions(c.a, c.b));
    EXPECT_EQ(-c.order, compare_versions(c.b, c.a));
  }
  for (const char* good : {"0", "1", "1.0", "10.200.3000", "123456789012345678"}) {
    EXPECT_TRUE(valid_version(good)) << good;
  }
  for (const char* bad : {"", ".", "1.", ".1", "1..2", "01", "1.02", "-1", "+1", "1a", "1 2", "v1",
                          "1234567890123456789", "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17"}) {
    EXPECT_FALSE(valid_version(bad)) << bad;
  }
}

// A key made by the openssl command line, its public half as PEM text.
struct KeyPairFiles {
  std::string priv, pub_pem;
};
KeyPairFiles make_key(const TempDir& dir, const std::string& name, const std::vector<std::string>& genpkey) {
  std::vector<std::string> cmd = {"openssl", "genpkey"};
  cmd.insert(cmd.end(), genpkey.begin(), genpkey.end());
  cmd.insert(cmd.end(), {"-out", dir.at(name + ".pem")});
  EXPECT_EQ(0, run_command(cmd).exit_code()) << name;
  RunResult pub = run_command({"openssl", "pkey", "-in", dir.at(name + ".pem"), "-pubout"});
  EXPECT_EQ(0, pub.exit_code()) << name;
  return {dir.at(name + ".pem"), pub.out};
}

TEST(Signature, AcceptsWhatOpensslSignsForTheKindsTheDeviceVerifies) {
  TempDir dir;
  const struct {
    const char* name;
    std::vector<std::string> genpkey;
    bool usable;
  } kinds[] = {
      {"rsa2048", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, true},
      {"p256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, true},
      {"p384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}, true},
      {"rsa1024", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"}, false},
      {"p521", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"}, false},
      {"ed25519", {"-algorithm", "ED25519"}, false},
  };
  std::string data = dir.write("manifest", "patch-manifest 1\ndir a 0755\n");
  std::string other_data = "patch-manifest 1\ndir a 0750\n";
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    KeyPairFiles key = make_key(dir, k.name, k.genpkey);
    Pkey pub = public_key_from_pem(key.pub_pem);
    ASSERT_TRUE(pub);
    std::string why;
    EXPECT_EQ(k.usable ? 0 : -1, check_key_kind(pub.get(), &why)) << why;
    if (!k.usable) continue;
    std::string sig_path = dir.at(std::string(k.name) + ".sig");
    ASSERT_EQ(0, run_command({"openssl", "dgst", "-sha256", "-sign", key.priv, "-out", sig_path, data}).exit_code());
    std::string sig = read_file(sig_path);
    EXPECT_EQ(1, verify_signature(pub.get(), read_file(data), sig));
    EXPECT_EQ(0, verify_signature(pub.get(), other_data, sig));
    // And ours is what openssl accepts.
    std::string problem;
    Pkey priv = private_key_from_file(key.priv, &problem);
    ASSERT_TRUE(priv) << problem;
    std::string ours;
    ASSERT_EQ(0, sign_data(priv.get(), read_file(data), &ours));
    dir.write("ours.sig", ours);
    std::string pub_path = dir.write("pub.pem", key.pub_pem);
    RunResult r =
        run_command({"openssl", "dgst", "-sha256", "-verify", pub_path, "-signature", dir.at("ours.sig"), data});
    EXPECT_EQ("Verified OK\n", r.out);
    // The fingerprint is the SHA-256 of the key's DER form.
    RunResult der =
        run_command({"sh", "-c", "openssl pkey -pubin -in \"$0\" -outform DER | openssl dgst -sha256 -r", pub_path});
    EXPECT_EQ(der.out.substr(0, 64), public_key_fingerprint(pub.get()));
  }
}

// A package "pkg": `manifest`, manifest.sig unless `sig` is null, and an
// empty patch_data.
void make_package(const TempDir& dir, const std::string& manifest, const std::string* sig) {
  run_command({"rm", "-rf", "--", dir.at("pkg")});
  dir.mkdir("pkg/patch_data");
  dir.write("pkg/manifest", manifest);
  if (sig != nullptr) dir.write("pkg/manifest.sig", *sig);
}

// What check_signed_package() finds in "pkg" with the tests' verify key.
std::vector<std::string> check_package(const TempDir& dir) {
  Pkey key = public_key_from_pem(read_file(PATCH_TEST_VERIFY_KEY));
  EXPECT_TRUE(key);
  Fd pkg(::open(dir.at("pkg").c_str(), O_RDONLY | O_DIRECTORY));
  Fd data(::open(dir.at("pkg/patch_data").c_str(), O_RDONLY | O_DIRECTORY));
  return check_signed_package(pkg.get(), data.get(), key.get());
}

// `text` signed by the openssl command line with the private key `key`.
std::string openssl_sign(const TempDir& dir, const std::string& key, const std::string& text) {
  std::string in = dir.write("to-sign", text);
  RunResult r = run_command({"openssl", "dgst", "-sha256", "-sign", key, "-out", dir.at("signed"), in});
  EXPECT_EQ(0, r.exit_code()) << r.err;
  return read_file(dir.at("signed"));
}

// The manifest is the signer's word only once the signature holds: before
// that its text, malformed or not, is not looked at.
TEST(SignedPackage, SignatureIsCheckedBeforeTheManifestIsParsed) {
  TempDir dir;
  const std::string malformed = "patch-manifest 1\nfile a\n";
  const std::string other_key =
      make_key(dir, "other", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}).priv;
  const std::string by_the_key = openssl_sign(dir, PATCH_TEST_SIGN_KEY, malformed);
  const std::string by_another_key = openssl_sign(dir, other_key, malformed);
  const std::string of_other_text = openssl_sign(dir, PATCH_TEST_SIGN_KEY, "patch-manifest 1\n");
  const std::string not_a_signature = "not a signature";
  const struct {
    const char* name;
    const std::string* sig;
    std::string problem;
  } cases[] = {
      {"signed by the key", &by_the_key, "manifest line 2: malformed"},
      {"no signature", nullptr, "manifest.sig: missing"},
      {"signed by another key", &by_another_key, "manifest.sig: not a signature of manifest by this key"},
      {"a signature of other text", &of_other_text, "manifest.sig: not a signature of manifest by this key"},
      {"not a signature", &not_a_signature, "manifest.sig: not a signature of manifest by this key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_package(dir, malformed, c.sig);
    EXPECT_EQ(std::vector<std::string>{c.problem}, check_package(dir));
  }
}

// Each allocation the crypto library makes while it checks a good
// signature fails in turn, one per round, the error queue's own included
// (the thread's queue is freed before each round): the check then throws
// std::bad_alloc, never reports a package that was signed as badly signed.
TEST(SignedPackage, AllocationFailureInTheCheckIsNeverABadSignature) {
  if (!g_counting) GTEST_SKIP() << "the crypto library allocated before the test could count its allocations";
  TempDir dir;
  const std::string manifest = "patch-manifest 1\n";
  const std::string sig = openssl_sign(dir, PATCH_TEST_SIGN_KEY, manifest);
  make_package(dir, manifest, &sig);
  Pkey key = public_key_from_pem(read_file(PATCH_TEST_VERIFY_KEY));
  ASSERT_TRUE(key);
  Fd pkg(::open(dir.at("pkg").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd data(::open(dir.at("pkg/patch_data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(std::vector<std::string>{}, check_signed_package(pkg.get(), data.get(), key.get()));
  int ran_out = 0;
  for (long n = 1; n < 10000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    OPENSSL_thread_stop();
    g_failed = false;
    g_fail_at = n;
    g_allocs = 0;
    std::vector<std::string> problems;
    bool threw = false;
    try {
      problems = check_signed_package(pkg.get(), data.get(), key.get());
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    g_allocs = -1;
    EXPECT_EQ(std::vector<std::string>{}, problems);
    if (!g_failed) {
      // Every allocation of a check has failed once.
      EXPECT_FALSE(threw);
      break;
    }
    if (threw) ++ran_out;
  }
  EXPECT_GT(ran_out, 0);
  std::printf("%d allocations of the check failed in turn\n", ran_out);
}

// OpenSSL reports a failed allocation as ERR_R_MALLOC_FAILURE, and a
// system call that failed for want of memory (an fopen() of its
// configuration, of a key) by its errno, ENOMEM. Either is out of memory,
// never a bad key or signature; a system call that failed otherwise, or a
// reason of another library that happens to be the number 12, is not.
TEST(SignedPackage, CryptoErrorsThatSayOutOfMemory) {
  const struct {
    const char* name;
    int lib;
    int reason;
    bool out_of_memory;
  } cases[] = {
      {"a system call, ENOMEM", ERR_LIB_SYS, ENOMEM, true},
      {"a system call, ENOENT", ERR_LIB_SYS, ENOENT, false},
      {"an allocation", ERR_LIB_EVP, ERR_R_MALLOC_FAILURE, true},
      {"another library's reason 12", ERR_LIB_EVP, ENOMEM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    ERR_raise(c.lib, c.reason);
#else
    ERR_put_error(c.lib, 0, c.reason, __FILE__, __LINE__);
#endif
    EXPECT_EQ(c.out_of_memory, crypto_errors_say_out_of_memory());
    EXPECT_EQ(0u, ERR_peek_error()) << "the queue is left empty";
  }
}

// The limits in signature.cc: a package cannot make the device read a file
// of any size into memory. Sparse files keep the sizes cheap.
TEST(SignedPackage, ManifestOrSignatureAboveItsLimitIsRefused) {
  constexpr off_t kManifestLimit = 64 << 20;
  constexpr off_t kSignatureLimit = 64 << 10;
  TempDir dir;
  const struct {
    const char* name;
    off_t manifest_size, sig_size;
    std::string problem;
  } cases[] = {
      {"manifest above the limit", kManifestLimit + 1, 256, "manifest: too large"},
      {"manifest at the limit", kManifestLimit, 256, "manifest.sig: not a signature of manifest by this key"},
      {"signature above the limit", 100, kSignatureLimit + 1, "manifest.sig: too large"},
      {"signature at the limit", 100, kSignatureLimit, "manifest.sig: not a signature of manifest by this key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string no_bytes;
    make_package(dir, no_bytes, &no_bytes);
    ASSERT_EQ(0, ::truncate(dir.at("pkg/manifest").c_str(), c.manifest_size));
    ASSERT_EQ(0, ::truncate(dir.at("pkg/manifest.sig").c_str(), c.sig_size));
    EXPECT_EQ(std::vector<std::string>{c.problem}, check_package(dir));
  }
}

}  // namespace

// The most a name, device class or version may be is what the packer
// writes and the device reads; one more is refused by both, which share
// these checks.
TEST(PackageInfo, LimitsHoldTheirMostAndRefuseOneMore) {
  auto dotted = [](size_t parts) {
    std::string v = "1";
    for (size_t i = 1; i < parts; ++i) v += ".1";
    return v;
  };
  const struct {
    const char* name;
    bool (*check)(const std::string&);
    std::string text;
    bool valid;
  } cases[] = {
      {"label of 64", valid_label, "a" + std::string(63, 'b'), true},
      {"label of 65", valid_label, "a" + std::string(64, 'b'), false},
      {"version of 16 parts", valid_version, dotted(16), true},
      {"version of 17 parts", valid_version, dotted(17), false},
      {"part of 18 digits", valid_version, "1." + std::string(18, '9'), true},
      {"part of 19 digits", valid_version, "1." + std::string(19, '9'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.valid, c.check(c.text)) << c.text;
  }
}
