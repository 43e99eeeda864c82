// What the tools say about themselves: patch-runner --help and --version
// (which touch nothing, and stand alone), its usage errors (a mistyped
// option is never a package), the key id
// and public key fingerprint --version shows (computed here with the
// openssl command line), and the man pages and the reference (docs/reference.md), which must document
// every option --help lists.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

const std::string kMarker = PATCH_TEST_MARKER;

// What every usage error prints, after a line that says what was wrong.
const std::string kUsage =
    "usage: patch-runner PACKAGE_DIR\n       patch-runner --apply PACKAGE_DIR\n"
    "       patch-runner --check PACKAGE_DIR\n       patch-runner --help | -h | --version\n";

// The first 64 hex digits `openssl dgst -sha256 -r` prints for the output of
// the shell command `producer`.
std::string openssl_sha256_of(const std::string& producer, const std::vector<std::string>& args) {
  std::vector<std::string> cmd = {"sh", "-c", producer + " | openssl dgst -sha256 -r", "sh"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  RunResult r = run_command(cmd);
  EXPECT_EQ(0, r.exit_code()) << r.err;
  return r.out.substr(0, 64);
}

// The key id of the build's key.
std::string expected_key_id() { return openssl_key_id(build_key()); }

std::string public_key_fingerprint(const std::string& pub) {
  return openssl_sha256_of("openssl pkey -pubin -in \"$1\" -outform DER", {pub});
}

class RunnerCli : public ::testing::Test {
 protected:
  void SetUp() override { reset_marker(kMarker); }
  void TearDown() override { reset_marker(kMarker); }

  // A package at `rel` whose script appends `rel` to the witness file.
  void make_package(const std::string& rel) {
    dir_.write(rel + "/patch_data/patch", openssl_encrypt("#!/bin/sh\necho '" + rel + "' >> \"$WITNESS\"\n"), 0755);
    dir_.write(rel + "/patch_data/etc/config", openssl_encrypt("setting=1\n"), 0640);
  }

  RunResult run(const std::string& binary, const std::vector<std::string>& args) {
    RunOptions opts;
    opts.cwd = dir_.path();
    opts.env.push_back("WITNESS=" + dir_.at("witness"));
    return run_target(binary, args, opts);
  }

  TempDir dir_;
};

// Packages named like the options lie in the working directory: neither
// option may apply, decrypt or remove them.
TEST_F(RunnerCli, HelpAndVersionPrintAndTouchNothing) {
  make_package("--help");
  make_package("-h");
  make_package("--version");
  const std::string before = describe_tree(dir_.path(), kTreeContents | kTreeTimes);
  const struct {
    const char* binary;
    const char* arg;
    std::string starts;
  } cases[] = {
      {PATCH_RUNNER_E2E_BINARY, "--help", kUsage},
      {PATCH_RUNNER_E2E_BINARY, "-h", "usage: patch-runner PACKAGE_DIR\n"},
      {PATCH_RUNNER_E2E_BINARY, "--version", "patch-runner " PATCH_TEST_VERSION "\n"},
      {PATCH_RUNNER_SIGNED_E2E_BINARY, "--help", "usage: patch-runner PACKAGE_DIR\n"},
      {PATCH_RUNNER_SIGNED_E2E_BINARY, "--version", "patch-runner " PATCH_TEST_VERSION "\n"},
      // The installed build, marker path and all.
      {PATCH_RUNNER_BINARY, "--help", "usage: patch-runner PACKAGE_DIR\n"},
      {PATCH_RUNNER_BINARY, "--version", "patch-runner " PATCH_TEST_VERSION "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.binary) + " " + c.arg);
    RunResult r = run(c.binary, {c.arg});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ(0u, r.out.find(c.starts)) << r.out;
    EXPECT_EQ("", r.err);
    EXPECT_EQ(before, describe_tree(dir_.path(), kTreeContents | kTreeTimes));
    EXPECT_FALSE(exists(kMarker));
  }
  // The marker the build names is what --help says a failed script touches.
  EXPECT_NE(std::string::npos,
            run(PATCH_RUNNER_BINARY, {"--help"}).out.find("touches " PATCH_TEST_MARKER_DEFAULT ".\n"));
}

TEST_F(RunnerCli, APackageNamedLikeAnOptionIsReachedAsAPath) {
  const struct {
    std::vector<std::string> args;
    std::string package;
  } cases[] = {
      {{"./--help"}, "--help"},   {{"./--version"}, "--version"}, {{"./-h"}, "-h"},
      {{"./--check"}, "--check"}, {{"./--aply"}, "--aply"},       {{"./-", "ignored"}, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    make_package(c.package);
    RunResult r = run(PATCH_RUNNER_E2E_BINARY, c.args);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(c.package + "\n", read_file(dir_.at("witness")));
    EXPECT_EQ("setting=1\n", read_file(dir_.at(c.package + "/patch_data/etc/config")));
    EXPECT_FALSE(exists(kMarker));
    run_command({"rm", "-rf", "--", dir_.at(c.package), dir_.at("witness")});
  }
}

// --check anywhere asks for a check of the one package named, never for a
// run: written after the package, it used to apply it.
TEST_F(RunnerCli, CheckAnywhereOnTheLineIsACheck) {
  make_package("pkg");
  const std::string before = describe_tree(dir_.path(), kTreeContents | kTreeTimes);
  const std::vector<std::string> forms[] = {
      {"--check", "pkg"}, {"pkg", "--check"}, {"pkg", "ignored", "--check"}, {"--check", "pkg", "ignored"}};
  for (const auto& args : forms) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    RunResult r = run(PATCH_RUNNER_E2E_BINARY, args);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("pkg: would apply\n", r.out);
    EXPECT_EQ(before, describe_tree(dir_.path(), kTreeContents | kTreeTimes));
    EXPECT_FALSE(exists(kMarker));
  }
}

// A mistyped option, an option out of its place or a form without its
// package is a usage error: usage on standard error, status 2, nothing
// read or touched. Decoy packages carry the names a mistake would have
// been taken for, and the package named beside it must stay as it is.
TEST_F(RunnerCli, MistypedOrMisplacedOptionsAreUsageErrorsThatTouchNothing) {
  const struct {
    std::vector<std::string> args;
    std::string why;  // the line before the usage text
  } cases[] = {
      {{"--aply", "pkg"}, "unknown option --aply (a package of that name is ./--aply)"},
      {{"-apply", "pkg"}, "unknown option -apply (a package of that name is ./-apply)"},
      {{"--chek", "pkg"}, "unknown option --chek (a package of that name is ./--chek)"},
      {{"pkg", "--aply"}, "unknown option --aply (a package of that name is ./--aply)"},
      {{"--apply", "pkg", "--force"}, "unknown option --force (a package of that name is ./--force)"},
      {{"-"}, "unknown option - (a package of that name is ./-)"},
      {{"--help", "pkg"}, "--help stands alone"},
      {{"-h", "pkg"}, "-h stands alone"},
      {{"--version", "--help"}, "--version stands alone"},
      {{"pkg", "--version"}, "--version stands alone"},
      {{"--apply", "--check", "pkg"}, "--check and --apply exclude each other"},
      {{"--check"}, "--check needs a PACKAGE_DIR"},
      {{"--apply"}, "--apply needs a PACKAGE_DIR"},
  };
  for (const char* decoy : {"pkg", "--aply", "-apply", "--chek", "--force", "-", "--help", "-h", "--version"}) {
    make_package(decoy);
  }
  const std::string before = describe_tree(dir_.path(), kTreeContents | kTreeTimes);
  for (const char* binary : {PATCH_RUNNER_E2E_BINARY, PATCH_RUNNER_SIGNED_E2E_BINARY}) {
    for (const auto& c : cases) {
      std::string line;
      for (const std::string& a : c.args) line += " " + a;
      SCOPED_TRACE(binary + line);
      RunResult r = run(binary, c.args);
      EXPECT_EQ(2, r.exit_code());
      EXPECT_EQ("patch-runner: " + c.why + "\n" + kUsage, r.err);
      EXPECT_EQ("", r.out);
      EXPECT_EQ(before, describe_tree(dir_.path(), kTreeContents | kTreeTimes));
      EXPECT_FALSE(exists(kMarker));
    }
  }
  // Without any argument: the same text, and the status the plain form
  // always had.
  RunResult none = run(PATCH_RUNNER_E2E_BINARY, {});
  EXPECT_EQ(255, none.exit_code());
  EXPECT_EQ(kUsage, none.err);
}

// Under --apply and --check a package directory that is not there is
// refused, nothing touched: the caller named a package, and a marker would
// say that a script failed. The plain form keeps what its callers rely on.
TEST_F(RunnerCli, ApplyAndCheckRefuseAMissingPackageDirectory) {
  dir_.write("file", "not a package");
  ::symlink("nowhere", dir_.at("dangling").c_str());
  ::symlink("file", dir_.at("to-file").c_str());
  const struct {
    std::string arg;
    std::string why;
  } cases[] = {
      {"missing", "no such package directory"},
      {"missing/below", "no such package directory"},
      {"file/below", "no such package directory"},
      {"dangling", "no such package directory"},
      {"", "no such package directory"},
      {"file", "no such package directory: it is not a directory"},
      {"to-file", "no such package directory: it is not a directory"},
  };
  const std::string before = describe_tree(dir_.path(), kTreeContents | kTreeTimes);
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.arg + "'");
    RunResult apply = run(PATCH_RUNNER_E2E_BINARY, {"--apply", c.arg});
    EXPECT_EQ(3, apply.exit_code());
    EXPECT_EQ("Refusing " + c.arg + ": " + c.why + "\n", apply.err);
    EXPECT_EQ(c.arg + ": refused: " + c.why + "\n", apply.out);
    RunResult check = run(PATCH_RUNNER_E2E_BINARY, {c.arg, "--check"});
    EXPECT_EQ(255, check.exit_code());
    EXPECT_EQ("Refusing " + c.arg + ": " + c.why + "\n", check.err);
    EXPECT_EQ("", check.out);
    EXPECT_EQ(before, describe_tree(dir_.path(), kTreeContents | kTreeTimes));
    EXPECT_FALSE(exists(kMarker));

    RunResult plain = run(PATCH_RUNNER_E2E_BINARY, {c.arg});
    EXPECT_EQ(0, plain.exit_code());
    EXPECT_EQ("Not running " + c.arg + "/patch_data/patch: no such file\n", plain.out);
    EXPECT_EQ("Can't open " + c.arg + "/patch_data\n", plain.err);
    EXPECT_EQ(before, describe_tree(dir_.path(), kTreeContents | kTreeTimes));
    EXPECT_TRUE(exists(kMarker));
    reset_marker(kMarker);
  }
}

TEST_F(RunnerCli, VersionShowsTheSignatureKeyAndTheKeyIdNeverTheKey) {
  const std::string id = "key id: " + expected_key_id() + "\n";
  const struct {
    const char* binary;
    std::string signatures;
  } cases[] = {
      {PATCH_RUNNER_E2E_BINARY, "signatures: not checked (built without PATCH_VERIFY_KEY)\n"},
      {PATCH_RUNNER_SIGNED_E2E_BINARY, "signatures: required, public key SHA-256 " +
                                           public_key_fingerprint(PATCH_TEST_VERIFY_KEY) +
                                           "\ndevice class: test-board\napplied versions: not kept\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binary);
    RunResult r = run(c.binary, {"--version"});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("patch-runner " PATCH_TEST_VERSION "\n" + c.signatures + id, r.out);
    EXPECT_EQ(std::string::npos, r.out.find(to_hex(build_key().key, 32)));
    EXPECT_EQ(std::string::npos, r.out.find(to_hex(build_key().iv, 16)));
  }
  // The installed build shows the same id for the same key.
  RunResult installed = run(PATCH_RUNNER_BINARY, {"--version"});
  EXPECT_EQ(0, installed.exit_code());
  EXPECT_NE(std::string::npos, installed.out.find("\n" + id)) << installed.out;
#ifdef PATCH_PACK_BINARY
  // patch-pack names the build's key file by the same id.
  TempDir keys;
  std::string key_file = write_key_file(keys, "build.key", build_key());
  RunResult pack = run_target(PATCH_PACK_BINARY, {"--key-file", key_file, "--version"});
  EXPECT_EQ(0, pack.exit_code()) << pack.err;
  EXPECT_NE(std::string::npos, pack.out.find("\nkey id: " + expected_key_id() + " (")) << pack.out;
#endif
}

// "--name" words in `text`, each once.
std::set<std::string> long_options(const std::string& text) {
  std::set<std::string> found;
  auto word_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
    if (at > 0 && word_char(text[at - 1])) continue;
    size_t end = at + 2;
    if (end >= text.size() || text[end] < 'a' || text[end] > 'z') continue;
    while (end < text.size() && word_char(text[end])) ++end;
    found.insert(text.substr(at, end - at));
  }
  return found;
}

// The options a man page describes: the first word of each tagged paragraph
// (.TP) of its OPTIONS section, with roff's escaped hyphens undone.
std::set<std::string> man_page_options(const std::string& page) {
  std::set<std::string> found;
  size_t start = page.find("\n.SH OPTIONS\n");
  if (start == std::string::npos) return found;
  size_t end = page.find("\n.SH ", start + 1);
  std::string section = page.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::string plain;
  for (size_t i = 0; i < section.size(); ++i) {
    if (section.compare(i, 2, "\\-") == 0) {
      plain += '-';
      ++i;
    } else {
      plain += section[i];
    }
  }
  for (size_t at = plain.find("\n.TP\n"); at != std::string::npos; at = plain.find("\n.TP\n", at + 1)) {
    size_t line = at + 5;
    std::string tag = plain.substr(line, plain.find('\n', line) - line);
    std::set<std::string> words = long_options(tag.substr(0, tag.find(' ', tag.find("--"))));
    found.insert(words.begin(), words.end());
  }
  return found;
}

// The reference's section under `heading`, up to the next one of its level.
std::string readme_section(const std::string& heading) {
  std::string readme = read_file(PATCH_TEST_SOURCE_DIR "/docs/reference.md");
  size_t start = readme.find("\n## " + heading + "\n");
  if (start == std::string::npos) return "";
  size_t end = readme.find("\n## ", start + 1);
  return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(Docs, ManPagesAndTheReadmeDescribeEveryOptionHelpLists) {
  struct Tool {
    std::string binary, man_page, readme_heading;
    bool script;  // a shell script: run by sh, and without --version
  };
  std::vector<Tool> tools = {{PATCH_RUNNER_BINARY, "man/patch-runner.8", "What a run does", false},
                             {PATCH_TEST_SOURCE_DIR "/src/install/patch-install", "man/patch-install.8",
                              "Staging a package from one archive: patch-install", true}};
#ifdef PATCH_PACK_BINARY
  tools.push_back({PATCH_PACK_BINARY, "man/patch-pack.1", "Making packages: patch-pack", false});
#endif
  for (const Tool& t : tools) {
    SCOPED_TRACE(t.man_page);
    RunResult help = t.script ? run_command({"sh", t.binary, "--help"}) : run_target(t.binary, {"--help"});
    ASSERT_EQ(0, help.exit_code()) << help.err;
    std::set<std::string> listed = long_options(help.out);
    EXPECT_TRUE(listed.count("--help") && (t.script || listed.count("--version"))) << help.out;
    // Exactly: an option the page describes and the tool lacks is as stale
    // as one the tool has and the page lacks.
    EXPECT_EQ(listed, man_page_options(read_file(PATCH_TEST_SOURCE_DIR "/" + t.man_page)));
    std::set<std::string> in_readme = long_options(readme_section(t.readme_heading));
    for (const std::string& option : listed) {
      EXPECT_TRUE(in_readme.count(option)) << option << " is not in docs/reference.md's section " << t.readme_heading;
    }
  }
}

}  // namespace
