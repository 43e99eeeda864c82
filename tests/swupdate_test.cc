// The SWUpdate integration (integrations/swupdate/): the script an .swu
// carries, called directly under dash and busybox ash; the host command
// that makes the .swu, read back with cpio, sha256sum and openssl; and whole
// installs through the real swupdate in standalone mode (-i), inside a
// private mount namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

const std::string kScript = PATCH_TEST_SOURCE_DIR "/integrations/swupdate/patch-package";
const std::string kSwuTool = PATCH_TEST_SOURCE_DIR "/integrations/swupdate/patch-package-swu";
const std::string kTryOut = PATCH_TEST_SOURCE_DIR "/integrations/swupdate/try-out";
const std::string kInstall = PATCH_TEST_SOURCE_DIR "/src/install/patch-install";
const std::string kMarker = PATCH_TEST_MARKER;

struct Shell {
  const char* name;
  std::vector<std::string> argv;
};
const Shell kShells[] = {{"dash", {"dash"}}, {"busybox ash", {"busybox", "ash"}}};

std::string physical(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// The last `n` bytes of `s`, or all of it.
std::string tail(const std::string& s, size_t n) { return s.substr(s.size() - std::min(s.size(), n)); }

std::string cannot_run_script() {
  for (const Shell& s : kShells) {
    if (find_program(s.argv[0]).empty()) return std::string(s.argv[0]) + " is not installed";
  }
  return "";
}

// A certificate and its key for SWUpdate's CMS signature, made once by
// openssl's own command line.
struct Signer {
  std::string key, cert;
};
const Signer& swu_signer(const std::string& name = "maker") {
  static const TempDir dir;
  // A map: references to its elements stay valid as it grows.
  static std::map<std::string, Signer> made;
  auto found = made.find(name);
  if (found != made.end()) return found->second;
  Signer s{dir.at(name + ".key"), dir.at(name + ".crt")};
  RunResult r = run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                             "-nodes", "-keyout", s.key, "-out", s.cert, "-subj", "/CN=" + name, "-days", "2"});
  EXPECT_EQ(0, r.exit_code()) << r.err;
  return made.emplace(name, s).first->second;
}

class SwuFixture {
 public:
  SwuFixture() { reset_marker(kMarker); }
  ~SwuFixture() { reset_marker(kMarker); }

  // An unsigned package's archive at `rel`.tar: its patch script notes its
  // run in the witness file and ends with `script_tail`; packed by GNU tar
  // with root's owners, as patch-pack --archive packs.
  std::string make_archive(const std::string& rel, const std::string& script_tail) const {
    std::string script = "#!/bin/sh\necho ran >> \"$WITNESS\"\n" + script_tail + "\n";
    dir_.write(rel + "/patch_data/patch", openssl_encrypt(script), 0755);
    dir_.write(rel + "/patch_data/etc/config", openssl_encrypt("setting=1\n"), 0640);
    return tar(rel, {"patch_data"});
  }

#ifdef PATCH_PACK_BINARY
  // A package signed with the tests' maker key by patch-pack, for `device`
  // (empty: any), and its archive, written by patch-pack --archive.
  std::string make_signed_archive(const std::string& rel, const std::string& version,
                                  const std::string& device) const {
    dir_.write(rel + "-src/patch", "#!/bin/sh\necho ran >> \"$WITNESS\"\n", 0755);
    dir_.write(rel + "-src/etc/config", "setting=1\n", 0640);
    std::string key = exists(dir_.at("pack.key")) ? dir_.at("pack.key")
                                                  : write_key_file(dir_, "pack.key", build_key());
    std::vector<std::string> args = {"--key-file", key,     "--sign-key",        PATCH_TEST_SIGN_KEY,
                                     "--name",     "hello", "--package-version", version};
    if (!device.empty()) args.insert(args.end(), {"--device-class", device});
    args.insert(args.end(), {"--archive", dir_.at(rel + ".tar"), dir_.at(rel + "-src"), dir_.at(rel)});
    // Under an emulator for a cross build, as every tool of the build.
    RunResult r = run_target(PATCH_PACK_BINARY, args);
    EXPECT_EQ(0, r.exit_code()) << r.out << r.err;
    return dir_.at(rel + ".tar");
  }
#endif

  // GNU tar of `members` of the directory `rel`, with root's owners.
  std::string tar(const std::string& rel, const std::vector<std::string>& members,
                  const std::vector<std::string>& options = {}) const {
    std::vector<std::string> cmd = {"tar", "--owner=0", "--group=0", "--numeric-owner"};
    cmd.insert(cmd.end(), options.begin(), options.end());
    cmd.insert(cmd.end(), {"-C", dir_.at(rel), "-cf", dir_.at(rel + ".tar")});
    cmd.insert(cmd.end(), members.begin(), members.end());
    RunResult r = run_command(cmd);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    return dir_.at(rel + ".tar");
  }

  // patch-package-swu on `archive`, for hardware revision 1.0 and the
  // device directory dev(); signed unless `signer` is null.
  std::string make_swu(const std::string& archive, const std::string& name, const Signer* signer,
                       const std::vector<std::string>& options = {}) const {
    std::vector<std::string> cmd = {"sh", kSwuTool, "-H", "1.0", "--device-dir", dev()};
    if (signer != nullptr) cmd.insert(cmd.end(), {"-k", signer->key, "-c", signer->cert});
    cmd.insert(cmd.end(), options.begin(), options.end());
    std::string out = dir_.at(name + ".swu");
    cmd.insert(cmd.end(), {"-o", out, archive});
    RunResult r = run_command(cmd);
    EXPECT_EQ(0, r.exit_code()) << r.out << r.err;
    return r.exit_code() == 0 ? out : "";
  }

  // Where SWUpdate writes the archive, a physical path.
  std::string dev() const { return physical(dir_.path()) + "/dev"; }
  std::string stage() const { return physical(dir_.path()) + "/stage"; }
  std::string witness() const { return dir_.at("witness"); }
  std::string state() const { return dir_.at("state"); }
  int script_runs() const {
    std::string w = exists(witness()) ? read_file(witness()) : "";
    return static_cast<int>(std::count(w.begin(), w.end(), '\n'));
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// The script as SWUpdate's shellscript handler calls it, with `install` as
// patch-install.
RunResult run_script(const Shell& shell, const SwuFixture& f, const std::string& phase,
                     const std::string& install = kInstall, const std::string& dir = "") {
  std::vector<std::string> cmd = shell.argv;
  cmd.insert(cmd.end(), {kScript, phase, dir.empty() ? f.dev() : dir});
  RunOptions opts;
  // SWUpdate's INFO descriptor named but not open: the line goes to
  // standard output instead, and an applied package stays applied.
  opts.env = {"PATCH_INSTALL=" + install, "WITNESS=" + f.witness(), "SWUPDATE_INFO_FD=9"};
  // Under busybox ash the script and patch-install meet only busybox's
  // applets, as on a device without coreutils.
  if (shell.argv[0] == "busybox") opts.env.push_back("PATH=" + busybox_applets());
  return run_command(cmd, opts);
}

// A stand-in for patch-install that notes each command line in `calls`,
// passes --remove (the check of the stage directory), and otherwise ends
// with `tail_lines` (lines and a status, or a signal).
std::string make_stub_install(const SwuFixture& f, const std::string& tail_lines) {
  return f.dir().write("stub-install",
                       "#!/bin/sh\nprintf '%s\\n' \"$PATCH_STAGE_DIR: $*\" >>'" + f.dir().at("calls") +
                           "'\ncase $* in *--remove) exit 0 ;; esac\n" + tail_lines + "\n",
                       0755);
}

// Before SWUpdate writes the archive: the stage directory made private,
// the package of the previous install and an archive an install broken
// off after the write removed, by patch-install itself.
TEST(SwupdateScript, PreinstMakesThePrivateStageAndClearsWhatAnEarlierInstallLeft) {
  std::string why = cannot_run_script();
  if (!why.empty()) GTEST_SKIP() << why;
  for (const Shell& shell : kShells) {
    SCOPED_TRACE(shell.name);
    SwuFixture f;
    RunResult r = run_script(shell, f, "preinst");
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("", r.out + r.err);
    struct stat st {};
    ASSERT_EQ(0, ::lstat(f.dev().c_str(), &st));
    EXPECT_EQ(040700u, static_cast<unsigned>(st.st_mode));
    f.dir().write("dev/package.tar", "left over");
    f.dir().write("dev/package/patch_data/patch", "the plaintext of the last patch");
    r = run_script(shell, f, "preinst");
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ((std::vector<std::string>{}), list_dir(f.dev()));
    // A phase of a later SWUpdate changes nothing.
    f.dir().write("dev/package.tar", "the archive");
    r = run_script(shell, f, "postfailure");
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ((std::vector<std::string>{"package.tar"}), list_dir(f.dev()));
  }
}

// postinst succeeds only on patch-install's 0 and 4; every other status,
// and a signal, fails the install with patch-install's lines and the
// reason on standard error, which SWUpdate logs as ERROR lines.
TEST(SwupdateScript, TakesTheOutcomeFromTheStatusOfPatchInstall) {
  std::string why = cannot_run_script();
  if (!why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    std::string last;  // patch-install's last line, after "patch-install: ", "" for none
    std::string end;
    bool applied;
    std::string line;  // the script's last line, after the archive's path
  } cases[] = {
      {"applied", "S/package applied", "exit 0", true, " applied"},
      {"applied already", "S/package applied already: an earlier run applied it, nothing was done", "exit 4", true,
       " applied already: an earlier run applied it, nothing was done"},
      {"not applied",
       "S/package not applied: the patch script exited with status 3; patch-runner removed the package where it "
       "could",
       "exit 1", false,
       " not applied: the patch script exited with status 3; patch-runner removed the package where it could"},
      {"not applied, no reason", "", "exit 1", false, " not applied: its patch script failed or never ran"},
      {"usage", "", "exit 2", false, " not applied: patch-install did not take its command line (status 2)"},
      {"refused by the runner's check", "S/package not applied: patch-runner --check refused it (status 1)", "exit 3",
       false, " not applied: patch-install refused it (status 3): patch-runner --check refused it (status 1)"},
      {"an archive refused", "refusing @: entry patch_data/x sets the set-user-ID bit", "exit 3", false,
       " not applied: patch-install refused it (status 3): entry patch_data/x sets the set-user-ID bit"},
      {"stopped by SIGTERM", "", "kill -s TERM $$", false,
       " counted as failed: patch-install was stopped by signal 15"},
      {"a status it does not give", "", "exit 5", false,
       " counted as failed: patch-install exited with status 5, which it does not give"},
  };
  for (const Shell& shell : kShells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell.name) + ": " + c.name);
      SwuFixture f;
      const std::string archive = f.dev() + "/package.tar";
      std::string last = c.last;
      if (last.rfind("S/", 0) == 0) last.replace(0, 1, f.dev());
      if (last.find('@') != std::string::npos) last.replace(last.find('@'), 1, archive);
      std::string stub = make_stub_install(
          f, "echo one; echo two >&2; " + (last.empty() ? "" : "echo 'patch-install: " + last + "' >&2; ") + c.end);
      ASSERT_EQ(0, run_script(shell, f, "preinst", stub).exit_code());
      f.dir().write("dev/package.tar", "the archive SWUpdate wrote");

      RunResult r = run_script(shell, f, "postinst", stub);
      EXPECT_EQ(c.applied ? 0 : 1, r.exit_code()) << r.err;
      // patch-install works on the SWUpdate stage, whatever the
      // environment names.
      EXPECT_EQ(f.dev() + ": --name patch-package --remove\n" + f.dev() + ": " + archive + "\n",
                read_file(f.dir().at("calls")));
      // patch-install's lines in the order written, then the script's.
      std::string lines = "one\ntwo\n" + (last.empty() ? "" : "patch-install: " + last + "\n");
      std::string own = "patch-package: " + archive + c.line + "\n";
      if (c.applied) {
        EXPECT_EQ(lines + own, r.out);
        EXPECT_EQ("", r.err);
      } else {
        // A shell may add its own note of a child killed by a signal.
        EXPECT_EQ("", r.out);
        EXPECT_EQ(0u, r.err.find(lines)) << r.err;
        EXPECT_EQ(own, tail(r.err, own.size())) << r.err;
      }
      // The archive has done its work either way.
      EXPECT_EQ((std::vector<std::string>{}), list_dir(f.dev()));
    }
  }
}

// SWUpdate writes the archive as root through the path it is given: a
// directory others can change (or a link on the way) could send that write
// anywhere. preinst fails then, so that nothing is written or run.
TEST(SwupdateScript, RefusesADirectoryOthersCanChange) {
  std::string why = cannot_run_script();
  if (!why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    mode_t up_mode;
    mode_t dev_mode;
    bool link;
    std::string refusal;  // after "refusing DIR: "
  } cases[] = {
      {"open to others", 0755, 0755, false, "@ is open to other users (mode drwxr-xr-x, not drwx------)"},
      {"group-writable", 0755, 0770, false, "@ is writable by other users"},
      {"a parent writable by others", 0777, 0700, false, "^ is writable by other users"},
      {"reached through a link", 0755, 0700, true, "it is reached through a symbolic link (it is @)"},
  };
  for (const Shell& shell : kShells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell.name) + ": " + c.name);
      SwuFixture f;
      std::string up = physical(f.dir().mkdir("up", c.up_mode));
      ::chmod(up.c_str(), c.up_mode);
      std::string real = f.dir().mkdir("up/dev", c.dev_mode);
      ::chmod(real.c_str(), c.dev_mode);
      std::string dir = up + "/dev";
      if (c.link) {
        dir = physical(f.dir().path()) + "/link";
        ASSERT_EQ(0, ::symlink(real.c_str(), dir.c_str()));
      }
      f.dir().write("up/dev/package.tar", "the archive");
      std::string refusal = c.refusal;
      for (auto& [mark, with] : {std::pair<char, std::string>{'@', up + "/dev"}, {'^', up}}) {
        if (refusal.find(mark) != std::string::npos) refusal.replace(refusal.find(mark), 1, with);
      }
      RunResult r = run_script(shell, f, "preinst", kInstall, dir);
      EXPECT_EQ(1, r.exit_code());
      EXPECT_EQ("patch-package: refusing " + dir + ": " + refusal + "\n", r.err);
      EXPECT_TRUE(exists(real + "/package.tar"));
    }
  }
}

// patch-package-swu: sw-description first, in the crc format SWUpdate
// reads, with the SHA-256 of each member; the archive as it was given; and
// a CMS signature openssl verifies against the certificate.
TEST(PatchPackageSwu, WritesSwDescriptionFirstWithTheHashesAndItsSignature) {
  if (find_program("cpio").empty()) GTEST_SKIP() << "cpio is not installed (scripts/install-deps swupdate)";
  SwuFixture f;
  std::string archive = f.make_archive("pkg", "exit 0");
  const Signer& signer = swu_signer();
  std::string swu = f.make_swu(archive, "p", &signer, {"--version", "2.5", "-H", "1.1"});
  ASSERT_FALSE(swu.empty());
  EXPECT_EQ("070702", read_file(swu).substr(0, 6));
  // Padded with zeros to 1 MiB, in a member sw-description does not name.
  RunResult list = run_command({"cpio", "--quiet", "-it", "-F", swu});
  EXPECT_EQ("sw-description\nsw-description.sig\npatch-package\npackage.tar\npadding\n", list.out) << list.err;
  EXPECT_LE(1048576u, read_file(swu).size());
  std::string unpadded = f.make_swu(archive, "unpadded", &signer, {"--no-padding"});
  list = run_command({"cpio", "--quiet", "-it", "-F", unpadded});
  EXPECT_EQ("sw-description\nsw-description.sig\npatch-package\npackage.tar\n", list.out) << list.err;

  std::string out = f.dir().mkdir("out");
  RunOptions in_out;
  in_out.cwd = out;
  ASSERT_EQ(0, run_command({"cpio", "--quiet", "-id", "-F", swu}, in_out).exit_code());
  EXPECT_EQ(read_file(archive), read_file(out + "/package.tar"));
  EXPECT_EQ(read_file(kScript), read_file(out + "/patch-package"));
  EXPECT_EQ(std::string(1048576 - read_file(archive).size(), '\0'), read_file(out + "/padding"));
  std::string desc = read_file(out + "/sw-description");
  EXPECT_EQ(std::string::npos, desc.find("padding"));
  for (const char* member : {"package.tar", "patch-package"}) {
    RunResult sum = run_command({"sha256sum", out + "/" + member});
    EXPECT_NE(std::string::npos, desc.find("sha256 = \"" + sum.out.substr(0, 64) + "\";")) << member << desc;
  }
  for (const std::string& line : std::vector<std::string>{
           "version = \"2.5\";", "hardware-compatibility: [ \"1.0\", \"1.1\" ];", "type = \"rawfile\";",
           "path = \"" + f.dev() + "/package.tar\";", "type = \"shellscript\";", "data = \"" + f.dev() + "\";"}) {
    EXPECT_NE(std::string::npos, desc.find(line)) << line << desc;
  }
  RunResult verify =
      run_command({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", out + "/sw-description.sig",
                   "-content", out + "/sw-description", "-CAfile", signer.cert, "-out", "/dev/null"});
  EXPECT_EQ(0, verify.exit_code()) << verify.err;
}

TEST(PatchPackageSwu, HelpListsTheOptionsTheManPageDescribes) {
  RunResult r = run_command({"sh", kSwuTool, "--help"});
  ASSERT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0u, r.out.find("usage: patch-package-swu [--version VERSION]")) << r.out;
  std::set<std::string> listed = usage_long_options(r.out);
  EXPECT_EQ(listed, man_page_long_options(PATCH_TEST_SOURCE_DIR "/man/patch-package-swu.1"));
  EXPECT_EQ(1u, listed.count("--patch-install"));
}

#ifdef PATCH_PACK_BINARY
TEST(PatchPackageSwu, TakesTheVersionFromTheManifest) {
  if (find_program("cpio").empty()) GTEST_SKIP() << "cpio is not installed (scripts/install-deps swupdate)";
  SwuFixture f;
  std::string swu = f.make_swu(f.make_signed_archive("pkg", "3.14", "test-board"), "p", nullptr);
  ASSERT_FALSE(swu.empty());
  RunOptions from_swu;
  from_swu.stdin_file = swu;
  RunResult desc = run_command({"cpio", "--quiet", "-i", "--to-stdout", "sw-description"}, from_swu);
  EXPECT_NE(std::string::npos, desc.out.find("version = \"3.14\";")) << desc.out;
  EXPECT_EQ(std::string::npos, desc.out.find("sw-description.sig"));
}
#endif

TEST(PatchPackageSwu, RefusesWhatIsNoPackageArchiveAndBadValues) {
  if (find_program("cpio").empty()) GTEST_SKIP() << "cpio is not installed (scripts/install-deps swupdate)";
  SwuFixture f;
  std::string archive = f.make_archive("pkg", "exit 0");
  f.dir().write("other/readme", "no package\n");
  std::string other = f.tar("other", {"readme"});
  std::string junk = f.dir().write("junk.tar", "not a tar archive at all");
  const Signer& signer = swu_signer();
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // the first line
  } cases[] = {
      {"no patch_data",
       {"-o", f.dir().at("o.swu"), other},
       1,
       "patch-package-swu: " + other + " is not a package archive: it has no patch_data"},
      {"no tar", {"-o", f.dir().at("o.swu"), junk}, 1, "patch-package-swu: " + junk + " is not a tar archive"},
      {"no output", {archive}, 2, "patch-package-swu: no output file (-o)"},
      {"key without certificate",
       {"-k", signer.key, "-o", f.dir().at("o.swu"), archive},
       2,
       "patch-package-swu: -k and -c go together: SWUpdate checks a CMS signature against the certificate"},
      {"a device directory the shell would split",
       {"--device-dir", "/var/lib/a b", "-o", f.dir().at("o.swu"), archive},
       2,
       "patch-package-swu: --device-dir must be letters, digits and ._/+-, not '/var/lib/a b'"},
      {"a relative device directory",
       {"--device-dir", "var/lib", "-o", f.dir().at("o.swu"), archive},
       2,
       "patch-package-swu: --device-dir must be an absolute path (not the root directory), not 'var/lib'"},
      {"a quote in the description",
       {"--description", "say \"hi\"", "-o", f.dir().at("o.swu"), archive},
       2,
       "patch-package-swu: a description holds no quote, backslash or line break"},
      {"an unknown option",
       {"--sign", "-o", f.dir().at("o.swu"), archive},
       2,
       "patch-package-swu: unknown option --sign"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> cmd = {"sh", kSwuTool};
    cmd.insert(cmd.end(), c.args.begin(), c.args.end());
    RunResult r = run_command(cmd);
    EXPECT_EQ(c.status, r.exit_code());
    EXPECT_EQ(c.err, r.err.substr(0, r.err.find('\n')));
    EXPECT_FALSE(exists(f.dir().at("o.swu")));
  }
}

// Why an install through swupdate cannot be tried here, or "".
std::string cannot_install() {
  // patch-install starts patch-runner itself, without the emulator a cross
  // build's tools need.
  if (!emulator_prefix().empty()) return "patch-runner is built for another architecture here";
  for (const char* program : {"swupdate", "cpio"}) {
    if (find_program(program).empty())
      return std::string(program) + " is not installed (scripts/install-deps swupdate)";
  }
  return why_no_private_mounts();
}

// The device: SWUpdate's configuration and hardware revision of its own,
// bound over the machine's where the machine has them, in a private mount
// namespace, so that nothing of the machine's is read; its temporary
// files (the scripts it runs, its sockets) in a directory of its own.
class Device {
 public:
  Device(const SwuFixture& f, const std::string& runner) : f_(f), runner_(runner) {
    f.dir().write("device/swupdate.cfg", "globals :\n{\n\tpublic-key-file = \"" + swu_signer().cert + "\";\n};\n");
    f.dir().write("device/hwrevision", "test-board 1.0\n");
    f.dir().write("device/sw-versions", "");
    f.dir().mkdir("device/tmp");
  }

  // swupdate ARGS... as root, as the device runs it.
  RunResult swupdate(const std::vector<std::string>& args) const {
    std::vector<std::string> cmd = private_mount_shell(
        "for f in swupdate.cfg hwrevision sw-versions; do\n"
        "  if [ -e /etc/$f ]; then mount --bind \"$D/$f\" /etc/$f || exit 125; fi\n"
        "done\n"
        "exec swupdate -v -f \"$D/swupdate.cfg\" -H test-board:1.0 \"$@\"");
    cmd.insert(cmd.end(), args.begin(), args.end());
    RunOptions opts;
    // swupdate passes its environment on to the script.
    opts.env = {"D=" + f_.dir().at("device"),    "TMPDIR=" + f_.dir().at("device/tmp"),
                "PATCH_INSTALL=" + kInstall,     "PATCH_RUNNER=" + runner_,
                "PATCH_STAGE_DIR=" + f_.stage(), "PATCH_TEST_STATE_DIR=" + f_.state(),
                "WITNESS=" + f_.witness()};
    return run_command(cmd, opts);
  }
  RunResult install(const std::string& swu) const { return swupdate({"-i", swu}); }

 private:
  const SwuFixture& f_;
  std::string runner_;
};

// What swupdate reports is what its server is told: an install fails
// unless the package applied, with the script's line in swupdate's log.
TEST(SwupdateInstall, FailsUnlessThePackageApplies) {
  std::string why = cannot_install();
  if (!why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    const char* tail;
    bool applied;
    bool marker;
    std::string line;  // the script's line, after the archive's path
  } cases[] = {
      {"script succeeds", "exit 0", true, false, " applied"},
      {"script fails", "exit 3", false, true,
       " not applied: the patch script exited with status 3; patch-runner removed the package where it could"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwuFixture f;
    std::string swu = f.make_swu(f.make_archive("pkg", c.tail), "p", &swu_signer());
    ASSERT_FALSE(swu.empty());
    Device device(f, PATCH_RUNNER_E2E_BINARY);
    RunResult r = device.install(swu);
    EXPECT_EQ(c.applied ? 0 : 1, r.exit_code()) << r.out << r.err;
    std::string line = "patch-package: " + f.dev() + "/package.tar" + c.line;
    if (c.applied) {
      EXPECT_NE(std::string::npos, r.out.find("[INFO ] : SWUPDATE running :  [read_lines_notify] : " + line + "\n"))
          << r.out;
      EXPECT_NE(std::string::npos, r.out.find("SWUPDATE successful !")) << r.out;
    } else {
      EXPECT_NE(std::string::npos, r.err.find("ERROR : " + line + "\n")) << r.err;
      EXPECT_NE(std::string::npos, r.err.find("SWUpdate *failed* !")) << r.err;
    }
    EXPECT_EQ(1, f.script_runs());
    EXPECT_EQ(c.marker, exists(kMarker));
    // The archive has done its work; the applied package stays in the
    // SWUpdate stage, which stays private; the environment's stage is
    // not used.
    EXPECT_EQ(c.applied ? std::vector<std::string>{"package"} : std::vector<std::string>{}, list_dir(f.dev()));
    EXPECT_EQ(0700u, file_mode(f.dev()));
    EXPECT_FALSE(exists(f.stage()));
    if (c.applied) {
      EXPECT_EQ("setting=1\n", read_file(f.dev() + "/package/patch_data/etc/config"));
    }
  }
}

// A package the device's runner or patch-install refuses fails the install,
// and nothing of it runs: another device class, a version not newer than
// the one applied, an archive entry that must not be unpacked.
TEST(SwupdateInstall, FailsForAPackageTheDeviceRefuses) {
  std::string why = cannot_install();
  if (!why.empty()) GTEST_SKIP() << why;
#ifndef PATCH_PACK_BINARY
  GTEST_SKIP() << "patch-pack is not built";
#else
  struct Case {
    const char* name;
    std::string (*make)(const SwuFixture&);
    std::string reason;  // in swupdate's log
  };
  const Case cases[] = {
      {"another device class", [](const SwuFixture& f) { return f.make_signed_archive("pkg", "2.0", "other-board"); },
       "other-board"},
      {"an older version",
       [](const SwuFixture& f) {
         // Version 2.0 is applied first, through swupdate as well.
         std::string newer = f.make_swu(f.make_signed_archive("new", "2.0", "test-board"), "new", &swu_signer());
         RunResult r = Device(f, PATCH_RUNNER_SIGNED_E2E_BINARY).install(newer);
         EXPECT_EQ(0, r.exit_code()) << r.err;
         return f.make_signed_archive("pkg", "1.0", "test-board");
       },
       "not newer than"},
      {"a set-user-ID entry",
       [](const SwuFixture& f) {
         f.make_signed_archive("pkg", "2.0", "test-board");
         f.dir().write("pkg/patch_data/tool", "", 04755);
         ::chmod(f.dir().at("pkg/patch_data/tool").c_str(), 04755);
         return f.tar("pkg", {"patch_data", "manifest", "manifest.sig"});
       },
       "set-user-ID"},
      {"an entry climbing out with ..",
       [](const SwuFixture& f) {
         f.make_signed_archive("pkg", "2.0", "test-board");
         f.dir().write("escape", "decoy\n");
         return f.tar("pkg", {"patch_data", "manifest", "manifest.sig", "../escape"}, {"-P"});
       },
       ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwuFixture f;
    std::string archive = c.make(f);
    int runs_before = f.script_runs();
    std::string swu = f.make_swu(archive, "p", &swu_signer());
    ASSERT_FALSE(swu.empty());
    RunResult r = Device(f, PATCH_RUNNER_SIGNED_E2E_BINARY).install(swu);
    EXPECT_EQ(1, r.exit_code()) << r.out << r.err;
    std::string line = "ERROR : patch-package: " + f.dev() + "/package.tar not applied: ";
    size_t at = r.err.find(line);
    ASSERT_NE(std::string::npos, at) << r.err;
    // Refused before the script could run; why stands in the lines before.
    EXPECT_EQ(line + "patch-install refused it (status 3)", r.err.substr(at, line.size() + 35)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.reason)) << r.err;
    EXPECT_EQ(runs_before, f.script_runs());
    // Unpacked in the stage, ../escape would land beside the package.
    EXPECT_FALSE(exists(f.dev() + "/escape"));
    EXPECT_EQ((std::vector<std::string>{}), list_dir(f.dev()));
  }
#endif
}

// swupdate -c checks the image (its signature, sw-description, the
// hardware revision) and stops: no script runs, nothing is written, and
// its status says whether the image would be taken.
TEST(SwupdateInstall, CheckOnlyChangesNothing) {
  std::string why = cannot_install();
  if (!why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    bool sign;
    std::string revision;
    int status;
  } cases[] = {{"an image it takes", true, "1.0", 0},
               {"an image for another hardware revision", true, "2.0", 1},
               {"an unsigned image", false, "1.0", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwuFixture f;
    std::vector<std::string> cmd = {"sh", kSwuTool, "-H", c.revision, "--device-dir", f.dev()};
    if (c.sign) cmd.insert(cmd.end(), {"-k", swu_signer().key, "-c", swu_signer().cert});
    std::string swu = f.dir().at("p.swu");
    cmd.insert(cmd.end(), {"-o", swu, f.make_archive("pkg", "exit 0")});
    RunResult made = run_command(cmd);
    ASSERT_EQ(0, made.exit_code()) << made.err;
    Device device(f, PATCH_RUNNER_E2E_BINARY);
    // All but swupdate's own temporary directory (its sockets).
    auto tree = [&] {
      std::istringstream in(describe_tree(f.dir().path(), kTreeContents | kTreeTimes));
      std::string kept;
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("device/tmp", 0) != 0) kept += line + "\n";
      }
      return kept;
    };
    std::string before = tree();
    RunResult r = device.swupdate({"-c", "-i", swu});
    EXPECT_EQ(c.status, r.exit_code()) << r.out << r.err;
    // swupdate notes every command it runs.
    EXPECT_EQ(std::string::npos, (r.out + r.err).find("run_system_cmd")) << r.out << r.err;
    EXPECT_EQ(before, tree());
    EXPECT_FALSE(exists(kMarker));
  }
}

// Debian's swupdate takes only images whose sw-description is signed by
// the certificate it is given, and whose members have the SHA-256 that
// sw-description names: nothing of any other reaches the script.
TEST(SwupdateInstall, TakesOnlyImagesSignedForItsCertificateAndWhole) {
  std::string why = cannot_install();
  if (!why.empty()) GTEST_SKIP() << why;
  const Signer& ours = swu_signer();
  const Signer& other = swu_signer("other");
  const struct {
    const char* name;
    const Signer* signer;
    bool tamper;  // the archive changed after signing
    bool installed;
  } cases[] = {
      {"signed for it", &ours, false, true},
      {"signed by another", &other, false, false},
      {"unsigned", nullptr, false, false},
      {"its archive changed after signing", &ours, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwuFixture f;
    std::string swu = f.make_swu(f.make_archive("pkg", "exit 0"), "p", c.signer);
    ASSERT_FALSE(swu.empty());
    if (c.tamper) {
      // Unpacked and packed again by cpio, with one byte of the archive
      // changed and everything else as it was.
      std::string out = f.dir().mkdir("out");
      RunOptions in_out;
      in_out.cwd = out;
      ASSERT_EQ(0, run_command({"cpio", "--quiet", "-id", "-F", swu}, in_out).exit_code());
      std::string tar = read_file(out + "/package.tar");
      tar[600] = static_cast<char>(tar[600] ^ 1);
      f.dir().write("out/package.tar", tar);
      RunResult packed =
          run_command({"sh", "-c",
                       "printf '%s\\n' sw-description sw-description.sig patch-package package.tar padding | "
                       "cpio --quiet -o -H crc -F \"$1\"",
                       "sh", swu},
                      in_out);
      ASSERT_EQ(0, packed.exit_code()) << packed.err;
    }
    RunResult r = Device(f, PATCH_RUNNER_E2E_BINARY).install(swu);
    EXPECT_EQ(c.installed ? 0 : 1, r.exit_code()) << r.out << r.err;
    EXPECT_EQ(c.installed ? 1 : 0, f.script_runs());
    EXPECT_FALSE(exists(f.dev() + "/package.tar"));
  }
}

// An image whose archive patch-package-swu encrypted for SWUpdate installs
// only where swupdate has the key file (-K); elsewhere nothing of it runs.
TEST(SwupdateInstall, DecryptsAnEncryptedImageOnlyWithItsKey) {
  std::string why = cannot_install();
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir keys;
  auto key_file = [&](const std::string& name) {
    RunResult key = run_command({"openssl", "rand", "-hex", "32"});
    RunResult iv = run_command({"openssl", "rand", "-hex", "16"});
    return keys.write(name, key.out.substr(0, 64) + " " + iv.out.substr(0, 32) + "\n", 0600);
  };
  std::string ours = key_file("ours.key");
  std::string other = key_file("other.key");
  const struct {
    const char* name;
    std::string device_key;  // "" for none
    bool installed;
  } cases[] = {{"the device has the key", ours, true},
               {"the device has another key", other, false},
               {"the device has no key", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwuFixture f;
    std::string archive = f.make_archive("pkg", "exit 0");
    std::string swu = f.make_swu(archive, "p", &swu_signer(), {"-K", ours});
    ASSERT_FALSE(swu.empty());
    std::vector<std::string> args;
    if (!c.device_key.empty()) args = {"-K", c.device_key};
    args.insert(args.end(), {"-i", swu});
    RunResult r = Device(f, PATCH_RUNNER_E2E_BINARY).swupdate(args);
    EXPECT_EQ(c.installed ? 0 : 1, r.exit_code()) << r.out << r.err;
    EXPECT_EQ(c.installed ? 1 : 0, f.script_runs());
    if (c.installed) {
      EXPECT_EQ("setting=1\n", read_file(f.dev() + "/package/patch_data/etc/config"));
    }
  }
}

// The try-out the guide points to, on this build's tools.
TEST(SwupdateTryOut, RunsTheWholeFlowGreen) {
  std::string why = cannot_install();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string build = PATCH_TEST_BUILD_DIR;
  for (const char* built : {"/patch-runner", "/src/pack/patch-pack"}) {
    if (::access((build + built).c_str(), X_OK) != 0) GTEST_SKIP() << build << built << " is not built";
  }
  RunResult r = run_command({"sh", kTryOut, build});
  EXPECT_EQ(0, r.exit_code()) << r.out << r.err;
  for (const char* line :
       {"\ninstalled\n", "\nWelcome to firmware 2.1.0\n", "\nrefused by swupdate; the script did not run\n",
        "/package.tar not applied: the patch script exited with status 1;", "\nfailed, as its script did\n",
        "\n== done: hello applied, hello-rev2 refused, broken failed\n"}) {
    EXPECT_NE(std::string::npos, r.out.find(line)) << line << r.out;
  }
}

}  // namespace
