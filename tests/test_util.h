// test_util.h - fixtures shared by the test suites: scratch directories,
// file helpers, running commands (the built tools, `openssl enc`) without
// fork(), which the ARM emulator cannot run.
#ifndef PATCH_TESTS_TEST_UTIL_H
#define PATCH_TESTS_TEST_UTIL_H

#include <sys/types.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "key_file.h"

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// by the destructor, also after a failed assertion. Mode 0755 so that a test
// that drops privileges can still reach what is inside.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string at(const std::string& rel) const;
  // Writes `data` to `rel` (parent directories created), sets `mode`.
  std::string write(const std::string& rel, const std::string& data, mode_t mode = 0644) const;
  std::string mkdir(const std::string& rel, mode_t mode = 0755) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
bool exists(const std::string& path);       // lstat succeeds
mode_t file_mode(const std::string& path);  // permission bits incl. suid/sgid/sticky
void make_dirs(const std::string& path);
// Makes sure the runner's marker file is absent and its directory exists, so
// each end-to-end test starts from no marker.
void reset_marker(const std::string& marker);

struct RunOptions {
  std::string cwd;               // empty: the test's own
  std::vector<std::string> env;  // extra NAME=VALUE entries (override)
  bool as_nobody = false;        // run as uid/gid 65534 when we are root
  std::string stdin_file;        // empty: /dev/null
};

struct RunResult {
  int status = -1;        // wait status
  std::string out;        // standard output
  std::string err;        // standard error
  long max_rss_kib = 0;   // peak resident memory of the command (and what it waited for)
  int exit_code() const;  // WEXITSTATUS, or -1 when it did not exit
};

RunResult run_command(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Whether the peak memory of a built tool tells what it takes on a device:
// not through an emulator or a memory checker, nor in a sanitizer build,
// which all count memory of their own.
bool native_memory_figures();

// The command prefix that runs a binary built for the target (the emulator
// when cross-compiling), then the binary.
std::vector<std::string> target_command(const std::string& binary);

// The emulator command that runs binaries built for the target, without
// PATCH_TEST_WRAPPER; empty when they run natively.
std::vector<std::string> emulator_prefix();

// A directory holding busybox's applets for the commands the device's shell
// scripts (patch-install, the Mender module) start, and the touch of the
// marker that the runner starts after a failed script: as a PATH, a device
// without coreutils, so that an option one of them lacks shows. "" (after a
// failed assertion) when busybox is missing.
std::string busybox_applets();

// Whether users other than the owner may search every directory from / down
// to `dir` and `dir` itself: where they cannot (a private TMPDIR), the
// device takes files that others may write.
bool others_can_reach(const std::string& dir);

// Whether this process's mount table (/proc/self/mountinfo) lists a mount
// of the file system that `path` lies on. Inside a chroot whose root is no
// mount point it lists none of the mounts outside, and a run cannot judge
// by which ways others reach that file system.
bool mount_table_lists(const std::string& path);

// "" when a test may mount file systems in a private mount namespace here;
// else why not (it needs root, and unshare -m allowed).
std::string why_no_private_mounts();

// The command that runs `script` through sh in a private mount namespace
// of its own: what follows it on the command line is the script's "$@".
std::vector<std::string> private_mount_shell(const std::string& script);

// Shell lines for a patch script that send `signal` (a name: TERM, KILL)
// to the runner that started it: the nearest ancestor whose command line
// names a patch-runner (an emulator or memory checker running one
// included), however many shells lie between.
std::string signal_runner_lines(const std::string& signal);

// What a refusal by the ownership rule says to do, after its reason: for
// an entry of the package `pkg` (as the run was given it) that another
// user owns, one that others may write, and a directory on the way.
std::string fix_owned(const std::string& pkg);
std::string fix_writable(const std::string& pkg);
extern const char* const kFixStage;

// The key and IV the build was configured with (PATCH_KEY_FILE).
const KeyPair& build_key();

// AES-256-CBC with PKCS#7 of `plain` by the `openssl enc` command line,
// an independent producer of what the tools must read.
std::string openssl_encrypt(const std::string& plain, const KeyPair& key);
std::string openssl_encrypt(const std::string& plain);  // build_key()
// The reverse, "" plus *ok=false when openssl rejects the input.
std::string openssl_decrypt(const std::string& cipher, const KeyPair& key, bool* ok);

// The key id of `k` (the first 8 bytes of SHA-256 over key and IV, as hex),
// computed by the openssl command line.
std::string openssl_key_id(const KeyPair& k);

// The head of a signed manifest naming the package, for the build's key:
// "patch-manifest 2", then the name, version, device class (left out when
// empty) and key id lines.
std::string manifest_head(const std::string& name, const std::string& version, const std::string& device = "");

// What an in-process call prints on standard output and standard error,
// from construction to restore() (or destruction): descriptors 1 and 2 go
// to temporary files meanwhile.
class Capture {
 public:
  Capture();
  ~Capture() { restore(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  void restore();
  std::string out, err;

 private:
  std::FILE* out_;
  std::FILE* err_;
  int saved_out_ = -1, saved_err_ = -1;
};

// True when the process runs as root; tests that need an unprivileged
// process use RunOptions::as_nobody or a NobodyScope.
bool running_as_root();

// Makes the process's effective ids nobody's for the scope (root only), so
// that permission checks apply to in-process calls.
class NobodyScope {
 public:
  NobodyScope();
  ~NobodyScope();
  NobodyScope(const NobodyScope&) = delete;
  NobodyScope& operator=(const NobodyScope&) = delete;

 private:
  bool active_ = false;
};

// Writes a key file ("key=HEX", "iv=HEX" lines) for `key` at `rel`.
std::string write_key_file(const TempDir& dir, const std::string& rel, const KeyPair& key, mode_t mode = 0600);

// Runs a binary built for the target (through the emulator when
// cross-compiling) with `args`.
RunResult run_target(const std::string& binary, const std::vector<std::string>& args, const RunOptions& opts = {});

// What describe_tree() lists besides each entry's path, type and mode.
enum TreeDetail {
  kTreeContents = 1,  // file contents (hashed when long, only the size from
                      // 64 MiB on: tests use sparse files that large), link
                      // targets
  kTreeTimes = 2,     // modification times, nanoseconds
};

// A listing of the tree at `dir` without following links: one sorted line
// per entry ("." for `dir` itself), so that two trees are equal in what
// `detail` asks for exactly when their listings are. A failed assertion
// shows the lines that differ.
std::string describe_tree(const std::string& dir, int detail);

// The names in a directory, sorted; empty when it cannot be read.
std::vector<std::string> list_dir(const std::string& dir);

// A chain of directories below the directory `top`, one per name in `dirs`,
// with `data` in `file` at the bottom. Made by descriptors, level by level,
// so that the chain may reach deeper than PATH_MAX.
void write_deep(const std::string& top, const std::vector<std::string>& dirs, const std::string& file,
                const std::string& data, mode_t mode = 0644);
// The contents and mode of `file` at the bottom of such a chain; false when
// some part of it is missing or unreadable.
bool read_deep(const std::string& top, const std::vector<std::string>& dirs, const std::string& file,
               std::string* data, mode_t* mode = nullptr);

// The path of `name` on the command search path, "" when it is not there.
std::string find_program(const std::string& name);

// The long options (--name) that a usage text names, and those that the
// tagged paragraphs of a man page (the line after each .TP) describe, so
// that a test can hold the two to each other.
std::set<std::string> usage_long_options(const std::string& usage);
std::set<std::string> man_page_long_options(const std::string& page_path);

#endif
