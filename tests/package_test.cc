// Install rules and the Debian package, as a device image builder sees them:
// what `cmake --install` puts where, and what `cpack -G DEB` writes, read
// back with dpkg-deb.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "key_file.h"
#include "test_util.h"

namespace {

// Every non-directory below `root`, relative to it.
void list_files(const std::string& root, const std::string& rel, std::set<std::string>* out) {
  DIR* d = ::opendir((root + rel).c_str());
  if (d == nullptr) return;
  while (const struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = rel + "/" + name;
    struct stat st;
    if (::lstat((root + child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      list_files(root, child, out);
    } else {
      out->insert(child.substr(1));
    }
  }
  ::closedir(d);
}

const char kModule[] = "share/mender/modules/v3/patch-package";
const char kSwuScript[] = "share/patch-update/swupdate/patch-package";

// The tools and their man pages, below `prefix` ("" or "usr/").
std::set<std::string> expected_files(const std::string& prefix) {
  std::set<std::string> files = {prefix + "sbin/patch-runner", prefix + "share/man/man8/patch-runner.8",
                                 prefix + "sbin/patch-install", prefix + "share/man/man8/patch-install.8"};
  if (PATCH_TEST_HAS_PACK) {
    files.insert(prefix + "bin/patch-pack");
    files.insert(prefix + "share/man/man1/patch-pack.1");
  }
  if (PATCH_TEST_HAS_MENDER_MODULE) {
    files.insert(prefix + kModule);
    if (PATCH_TEST_HAS_PACK) {
      files.insert(prefix + "bin/patch-package-artifact");
      files.insert(prefix + "share/man/man1/patch-package-artifact.1");
    }
  }
  if (PATCH_TEST_HAS_SWUPDATE_TOOL && PATCH_TEST_HAS_PACK) {
    files.insert(prefix + "bin/patch-package-swu");
    files.insert(prefix + kSwuScript);
    files.insert(prefix + "share/man/man1/patch-package-swu.1");
  }
  return files;
}

// `source` as installed: each `from` replaced by its `to`.
std::string installed_script(const std::string& source,
                             const std::vector<std::pair<std::string, std::string>>& settings) {
  std::string want = read_file(source);
  for (const auto& [from, to] : settings) {
    size_t at = want.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos) want.replace(at, from.size(), to);
  }
  return want;
}

// patch-install and the Mender update module are the source's, but for the
// programs they start (those installed under `prefix`) and the build's
// stage directories; and the artifact script is the source's.
void expect_scripts(const std::string& usr, const std::string& prefix) {
  EXPECT_EQ(installed_script(
                PATCH_TEST_SOURCE_DIR "/src/install/patch-install",
                {{"${PATCH_RUNNER:-/usr/sbin/patch-runner}", "${PATCH_RUNNER:-" + prefix + "/sbin/patch-runner}"},
                 {"${PATCH_STAGE_DIR:-/var/lib/patch-update/stage}",
                  "${PATCH_STAGE_DIR:-" PATCH_TEST_INSTALL_STAGE_DIR "}"}}),
            read_file(usr + "/sbin/patch-install"));
  EXPECT_EQ(0755u, file_mode(usr + "/sbin/patch-install"));
  // The SWUpdate script goes into each .swu as it is: it names no
  // installed path.
  if (PATCH_TEST_HAS_SWUPDATE_TOOL && PATCH_TEST_HAS_PACK) {
    for (const auto& [source, installed] :
         {std::pair<std::string, std::string>{"patch-package-swu", "bin/patch-package-swu"},
          {"patch-package", kSwuScript}}) {
      EXPECT_EQ(read_file(PATCH_TEST_SOURCE_DIR "/integrations/swupdate/" + source),
                read_file(usr + "/" + installed));
      EXPECT_EQ(0755u, file_mode(usr + "/" + installed));
    }
  }
  if (!PATCH_TEST_HAS_MENDER_MODULE) return;
  EXPECT_EQ(installed_script(
                PATCH_TEST_SOURCE_DIR "/integrations/mender/patch-package",
                {{"${PATCH_INSTALL:-/usr/sbin/patch-install}", "${PATCH_INSTALL:-" + prefix + "/sbin/patch-install}"},
                 {"${PATCH_STAGE_DIR:-/var/lib/patch-update/mender}",
                  "${PATCH_STAGE_DIR:-" PATCH_TEST_MENDER_STAGE_DIR "}"}}),
            read_file(usr + "/" + kModule));
  EXPECT_EQ(0755u, file_mode(usr + "/" + kModule));
  if (PATCH_TEST_HAS_PACK) {
    EXPECT_EQ(read_file(PATCH_TEST_SOURCE_DIR "/integrations/mender/patch-package-artifact"),
              read_file(usr + "/bin/patch-package-artifact"));
    EXPECT_EQ(0755u, file_mode(usr + "/bin/patch-package-artifact"));
  }
}

// Each installed man page is the one in the source tree, readable by all;
// `gz` when the Debian package has it compressed, as Debian asks.
void expect_man_pages(const std::string& usr, bool gz = false) {
  auto page = [&](const std::string& rel) {
    std::string path = usr + "/share/man/" + rel + (gz ? ".gz" : "");
    EXPECT_EQ(0644u, file_mode(path)) << path;
    return gz ? run_command({"gzip", "-d", "-c", path}).out : read_file(path);
  };
  EXPECT_EQ(read_file(PATCH_TEST_SOURCE_DIR "/man/patch-runner.8"), page("man8/patch-runner.8"));
  EXPECT_EQ(read_file(PATCH_TEST_SOURCE_DIR "/man/patch-install.8"), page("man8/patch-install.8"));
  if (PATCH_TEST_HAS_PACK) {
    EXPECT_EQ(read_file(PATCH_TEST_SOURCE_DIR "/man/patch-pack.1"), page("man1/patch-pack.1"));
  }
}

// The build id the linker gave `binary`, read with readelf; "" for none.
std::string build_id(const std::string& binary) {
  std::string notes = run_command({"readelf", "-n", binary}).out;
  size_t at = notes.find("Build ID: ");
  if (at == std::string::npos) return "";
  at += 10;
  return notes.substr(at, notes.find('\n', at) - at);
}

// dpkg's name for the architecture this test program was compiled for, which
// is the one the tools were compiled for; "" when not known here.
std::string compiled_deb_arch() {
#if defined(__arm__) && defined(__ARM_PCS_VFP)
  return "armhf";
#elif defined(__arm__)
  return "armel";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__) && defined(__LP64__)
  return "amd64";
#elif defined(__i386__)
  return "i386";
#else
  return "";
#endif
}

bool built_with_dev_key() {
  KeyPair dev{};
  std::string error;
  if (read_key_file(PATCH_TEST_SOURCE_DIR "/keys/dev.key", &dev, &error) != 0) return false;
  return to_hex(dev.key, 32) == to_hex(build_key().key, 32) && to_hex(dev.iv, 16) == to_hex(build_key().iv, 16);
}

TEST(Install, PutsTheRunnerInSbinForRootOnlyAndThePackerInBin) {
  TempDir dir;
  RunResult r = run_command({PATCH_TEST_CMAKE, "--install", PATCH_TEST_BUILD_DIR, "--prefix", dir.at("usr")});
  ASSERT_EQ(0, r.exit_code()) << r.out << r.err;
  std::set<std::string> files;
  list_files(dir.at("usr"), "", &files);
  // Nothing else: no test programs, no GoogleTest, no headers.
  EXPECT_EQ(expected_files(""), files);
  // Whoever can read the runner can recover the key it is built for.
  EXPECT_EQ(0700u, file_mode(dir.at("usr/sbin/patch-runner")));
  EXPECT_EQ(read_file(PATCH_RUNNER_BINARY), read_file(dir.at("usr/sbin/patch-runner")));
  if (PATCH_TEST_HAS_PACK) {
    EXPECT_EQ(0755u, file_mode(dir.at("usr/bin/patch-pack")));
  }
  expect_man_pages(dir.at("usr"));
  expect_scripts(dir.at("usr"), dir.at("usr"));
}

TEST(DebianPackage, HoldsTheToolsAndNamesTheBuildSettings) {
  TempDir dir;
  RunResult r = run_command(
      {PATCH_TEST_CPACK, "-G", "DEB", "--config", PATCH_TEST_BUILD_DIR "/CPackConfig.cmake", "-B", dir.at("out")});
  ASSERT_EQ(0, r.exit_code()) << r.out << r.err;
  std::set<std::string> made;
  list_files(dir.at("out"), "", &made);
  std::string deb;
  for (const auto& f : made) {
    if (f.find('/') == std::string::npos && f.size() > 4 && f.compare(f.size() - 4, 4, ".deb") == 0) {
      EXPECT_TRUE(deb.empty()) << "second package " << f;
      deb = dir.at("out/" + f);
    }
  }
  ASSERT_FALSE(deb.empty()) << r.out;

  auto field = [&](const char* name) {
    RunResult f = run_command({"dpkg-deb", "-f", deb, name});
    EXPECT_EQ(0, f.exit_code()) << f.err;
    return f.out;
  };
  EXPECT_EQ("patch-update\n", field("Package"));
  EXPECT_EQ(PATCH_TEST_VERSION "\n", field("Version"));
  if (!compiled_deb_arch().empty()) {
    EXPECT_EQ(compiled_deb_arch() + "\n", field("Architecture"));
  }
  EXPECT_NE(std::string::npos, field("Depends").find("libssl"));
  std::string description = field("Description");
  std::string summary = description.substr(0, description.find('\n'));
  bool dev = built_with_dev_key();
  EXPECT_EQ(dev, summary.find("DEVELOPMENT KEY") != std::string::npos) << summary;
  EXPECT_NE(std::string::npos, description.find("\n  marker file: " PATCH_TEST_MARKER_DEFAULT "\n")) << description;
  EXPECT_NE(std::string::npos,
            description.find("\n  patch-install stage directory: " PATCH_TEST_INSTALL_STAGE_DIR "\n"))
      << description;
  EXPECT_NE(std::string::npos, description.find(dev ? "\n  development key: yes" : "\n  development key: no\n"))
      << description;
  EXPECT_EQ(PATCH_TEST_HAS_MENDER_MODULE,
            description.find("\n  Mender update module: /usr/" + std::string(kModule) +
                             "\n  Mender stage directory: " PATCH_TEST_MENDER_STAGE_DIR "\n") != std::string::npos)
      << description;

  // Contents with owners and modes: "-rwx------ root/root  SIZE DATE TIME ./usr/sbin/patch-runner".
  RunResult list = run_command({"dpkg-deb", "-c", deb});
  ASSERT_EQ(0, list.exit_code()) << list.err;
  std::set<std::string> files;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string mode, owner, size, date, time, path;
    words >> mode >> owner >> size >> date >> time >> path;
    if (mode.empty()) continue;
    EXPECT_EQ("root/root", owner) << line;
    if (mode[0] == 'd') continue;
    files.insert(path.substr(2));
    if (path == "./usr/sbin/patch-runner") {
      EXPECT_EQ("-rwx------", mode);
    } else if (path == "./usr/bin/patch-pack" || path == "./usr/bin/patch-package-artifact" ||
               path == "./usr/sbin/patch-install" || path == "./usr/" + std::string(kModule) ||
               path == "./usr/bin/patch-package-swu" || path == "./usr/" + std::string(kSwuScript)) {
      EXPECT_EQ("-rwxr-xr-x", mode);
    } else {
      EXPECT_EQ("-rw-r--r--", mode) << path;
    }
  }
  // The Debian package has its man pages compressed and its documents
  // besides.
  std::set<std::string> want;
  for (const std::string& f : expected_files("usr/")) {
    want.insert(f.compare(0, 14, "usr/share/man/") == 0 ? f + ".gz" : f);
  }
  want.insert({"usr/share/doc/patch-update/copyright", "usr/share/doc/patch-update/changelog.gz",
               "usr/share/lintian/overrides/patch-update"});
  EXPECT_EQ(want, files) << list.out;

  ASSERT_EQ(0, run_command({"dpkg-deb", "-x", deb, dir.at("root")}).exit_code());
  // Stripped, so not the same bytes: the same link of the build tree's
  // runner, as its build id says, and smaller.
  std::string id = build_id(PATCH_RUNNER_BINARY);
  EXPECT_NE("", id);
  EXPECT_EQ(id, build_id(dir.at("root/usr/sbin/patch-runner")));
  EXPECT_LT(read_file(dir.at("root/usr/sbin/patch-runner")).size(), read_file(PATCH_RUNNER_BINARY).size());
  expect_man_pages(dir.at("root/usr"), true);
  expect_scripts(dir.at("root/usr"), "/usr");
}

}  // namespace
