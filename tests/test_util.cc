/*
 * Supports the tests with scratch directories, child processes, openssl runs and text snapshots of
 * directory trees. Most helpers meet in run_command(), which sends a child's output to files in a
 * TempDir and hands it back as strings; the TempDir destructor in turn falls back on run_command()
 * for trees that nftw() cannot delete. run_target() puts the wrapper and emulator words in front
 * of the tool and then takes the same path. Capture and NobodyScope change state of the whole
 * process, descriptors 1 and 2 and the effective ids, until they are undone.
 */
#include "test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {

// nftw() reports a directory it cannot read as FTW_DNR, so both types get the owner bits.
// Returning 0 keeps the walk going.
int make_removable(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_D || type == FTW_DNR) ::chmod(path, (st->st_mode & 07777) | 0700);
  return 0;
}

// A failed removal does not stop the walk; the destructor looks afterwards whether anything is
// left.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

std::string tmp_root() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

}  // namespace

TempDir::TempDir() {
  std::string templ = tmp_root() + "/patch-test.XXXXXX";
  // mkdtemp() writes the final name over the X's, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp() makes the directory 0700; the wider mode lets commands run as another user enter it.
  path_ = buf.data();
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // Tests leave unreadable or read-only directories behind; open them up
  // first so that everything can go.
  ::nftw(path_.c_str(), make_removable, 16, FTW_PHYS);
  ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  // nftw() names every entry by its full path and cannot reach past
  // PATH_MAX; rm walks by descriptors and can.
  if (exists(path_)) {
    // Starting the command can throw, and an exception must not leave a destructor.
    try {
      run_command({"rm", "-rf", "--", path_});
    } catch (const std::exception&) {
    }
  }
}

std::string TempDir::at(const std::string& rel) const { return path_ + "/" + rel; }

// Makes each prefix that ends before a slash, then the whole path: "/a/b" gives "/a" and "/a/b".
// Starting at 1 skips the leading slash. Errors are ignored, since a prefix often exists already;
// a real failure shows when the caller uses the directory.
void make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  }
}

void reset_marker(const std::string& marker) {
  make_dirs(marker.substr(0, marker.rfind('/')));
  std::remove(marker.c_str());
}

// The mode is set by chmod after the data is written, so the umask has no say and even a mode
// without write permission works.
std::string TempDir::write(const std::string& rel, const std::string& data, mode_t mode) const {
  std::string p = at(rel);
  size_t slash = p.rfind('/');
  make_dirs(p.substr(0, slash));
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  // Closing flushes the buffer, so the check below also catches an error that shows only then,
  // such as a full disk.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + p);
  ::chmod(p.c_str(), mode);
  return p;
}

// Only the last directory gets the mode; parents made on the way are 0755.
std::string TempDir::mkdir(const std::string& rel, mode_t mode) const {
  std::string p = at(rel);
  make_dirs(p);
  ::chmod(p.c_str(), mode);
  return p;
}

// A file that cannot be opened reads as "", just like an empty one; use exists() to tell them
// apart.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Looks at the entry itself, so a dangling symbolic link counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Follows links, unlike exists(). The failure value cannot be mistaken for a mode, since real ones
// are masked to 07777.
mode_t file_mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

int RunResult::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

bool running_as_root() { return ::geteuid() == 0; }

// Runs the command to its end. Because output goes to files rather than pipes, the child cannot
// block on a full pipe and the parent only has to wait. as_nobody has an effect only when the
// tests run as root.
RunResult run_command(const std::vector<std::string>& argv_in, const RunOptions& opts) {
  std::vector<std::string> args;
  if (opts.as_nobody && running_as_root()) {
    args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  args.insert(args.end(), argv_in.begin(), argv_in.end());

  TempDir io;
  std::string out_path = io.at("out");
  std::string err_path = io.at("err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order they are added: the opens come before the chdir, so a relative
  // stdin_file is resolved against the caller's directory, not opts.cwd. They also precede
  // setpriv, so output files are opened with the caller's rights.
  posix_spawn_file_actions_addopen(&fa, 0, opts.stdin_file.empty() ? "/dev/null" : opts.stdin_file.c_str(), O_RDONLY,
                                   0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool overridden = false;
    for (const auto& o : opts.env) {
      // Compares the name including its '=', so "PATH=/x" replaces "PATH=..." but leaves
      // "PATHEXT=..." alone. Every entry of opts.env must contain an '='.
      if (entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) overridden = true;
    }
    if (!overridden) env_strings.push_back(entry);
  }
  env_strings.insert(env_strings.end(), opts.env.begin(), opts.env.end());

  // argv and envp point into the strings of args and env_strings, so neither vector may change
  // before the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  RunResult r;
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp() returns the error number itself instead of setting errno.
  if (rc != 0) {
    r.err = std::string("spawn failed: ") + std::strerror(rc);
    return r;
  }
  struct rusage ru {};
  // wait4() gives the resource use of this one child, where getrusage() would give the maximum
  // over all children waited for so far.
  while (::wait4(pid, &r.status, 0, &ru) < 0 && errno == EINTR) {
  }
  r.max_rss_kib = ru.ru_maxrss;
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

std::string busybox_applets() {
  // Both statics are set up once, in this order, because the lambda puts its links into applets.
  // Busybox picks the applet by the name it is called with, so a link per name is enough.
  static const TempDir applets;
  static const bool linked = [] {
    RunResult r = run_command({"sh", "-c", "command -v busybox"});
    std::string busybox = r.out.substr(0, r.out.find('\n'));
    if (r.exit_code() != 0 || busybox.empty()) return false;
    for (const char* name : {"ls", "dirname", "mkdir", "rm", "tar", "id", "touch", "awk", "cat"}) {
      if (::symlink(busybox.c_str(), applets.at(name).c_str()) != 0) return false;
    }
    return true;
  }();
  if (!linked) ADD_FAILURE() << "cannot link busybox's applets into " << applets.path();
  return linked ? applets.path() : "";
}

// Checks every prefix, so "/tmp/x" means "/tmp" and then "/tmp/x". Execute permission for either
// group or others is enough: 0750 passes, 0700 fails.
bool others_can_reach(const std::string& dir) {
  for (size_t end = 1; end <= dir.size(); ++end) {
    if (end < dir.size() && dir[end] != '/') continue;
    struct stat st;
    if (::stat(dir.substr(0, end).c_str(), &st) != 0 || (st.st_mode & (S_IXGRP | S_IXOTH)) == 0) return false;
  }
  return true;
}

// Some file systems, such as btrfs with its subvolumes, report a device number in stat() that the
// mount table does not show; the result is then false although the path exists.
bool mount_table_lists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // Each line: id, parent id, major:minor, ...
  const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers;
    if (fields >> id >> parent >> numbers && numbers == dev) return true;
  }
  return false;
}

// Returns "" when private mounts work, otherwise the reason. It tries a real unshare, since root
// in a container may still be refused.
std::string why_no_private_mounts() {
  if (!running_as_root()) return "needs root to mount inside a private mount namespace (unshare -m)";
  RunResult probe = run_command({"unshare", "-m", "--propagation", "private", "true"});
  if (probe.exit_code() != 0) return "unshare -m is not allowed here: " + probe.err;
  return "";
}

// The last "sh" becomes $0 of the script, so words appended by the caller arrive as $1, $2 and so
// on.
std::vector<std::string> private_mount_shell(const std::string& script) {
  return {"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh"};
}

// Shell lines that climb from the shell through its parents to the nearest one whose command line
// contains patch-runner, and signal it. The parent is read before the test, so the shell never
// matches itself. The climb ends at pid 1 or when no parent can be read, and then nothing is
// signalled.
std::string signal_runner_lines(const std::string& signal) {
  return "p=$$ runner=\n"
         "while [ \"$p\" -gt 1 ] 2>/dev/null; do\n"
         "  p=$(sed -n 's/^PPid:[[:space:]]*//p' \"/proc/$p/status\")\n"
         "  case \"$(tr '\\000' ' ' < \"/proc/$p/cmdline\")\" in *patch-runner*) runner=$p; break ;; esac\n"
         "done\n"
         "[ -n \"$runner\" ] && kill -" +
         signal + " \"$runner\"\n";
}

std::string fix_owned(const std::string& pkg) {
  return ": give it to root (chown -R root: " + pkg + "), or unpack it as root with tar -o";
}

std::string fix_writable(const std::string& pkg) { return ": chmod -R go-w " + pkg; }

const char* const kFixStage =
    ": stage the package in a directory only root can enter (mkdir -m 0700 DIR, then unpack it there with tar -o)";

std::vector<std::string> target_command(const std::string& binary) {
  std::vector<std::string> cmd;
  // PATCH_TEST_WRAPPER (blank-separated words) goes in front of the tool,
  // e.g. "valgrind --error-exitcode=99": the memory checker then watches the
  // tool itself in every end-to-end case, not the test program.
  if (const char* wrapper = std::getenv("PATCH_TEST_WRAPPER")) {
    // Words are split at blanks with no quoting, so a single argument cannot contain one.
    std::istringstream words(wrapper);
    for (std::string word; words >> word;) cmd.push_back(word);
  }
  std::istringstream emulator(PATCH_TEST_EMULATOR);
  for (std::string word; emulator >> word;) cmd.push_back(word);
  cmd.push_back(binary);
  return cmd;
}

bool native_memory_figures() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  // One word means neither wrapper nor emulator stands in front, either of which would add its own
  // memory to the figures.
  return target_command("x").size() == 1;
#endif
}

// Unlike target_command(), this leaves out the wrapper.
std::vector<std::string> emulator_prefix() {
  std::vector<std::string> cmd;
  std::istringstream emulator(PATCH_TEST_EMULATOR);
  for (std::string word; emulator >> word;) cmd.push_back(word);
  return cmd;
}

const KeyPair& build_key() {
  // Read once and shared. If the lambda throws, the static stays uninitialized and the next call
  // tries again.
  static KeyPair key = [] {
    KeyPair k{};
    std::string error;
    if (read_key_file(PATCH_TEST_KEY_FILE, &k, &error) != 0) throw std::runtime_error(error);
    return k;
  }();
  return key;
}

namespace {

// Failure is reported through ok, not thrown, because a decryption that fails can be the result a
// test wants.
std::string openssl_enc(const std::string& input, const KeyPair& key, bool decrypt, bool* ok) {
  TempDir dir;
  std::string in = dir.write("in", input);
  std::vector<std::string> cmd = {"openssl", "enc", "-aes-256-cbc"};
  if (decrypt) cmd.push_back("-d");
  cmd.insert(cmd.end(), {"-K", to_hex(key.key, 32), "-iv", to_hex(key.iv, 16), "-in", in, "-out", dir.at("out")});
  RunResult r = run_command(cmd);
  *ok = r.exit_code() == 0;
  return *ok ? read_file(dir.at("out")) : "";
}

}  // namespace

std::string openssl_encrypt(const std::string& plain, const KeyPair& key) {
  bool ok = false;
  std::string c = openssl_enc(plain, key, false, &ok);
  if (!ok) throw std::runtime_error("openssl enc failed");
  return c;
}

std::string openssl_encrypt(const std::string& plain) { return openssl_encrypt(plain, build_key()); }

std::string openssl_decrypt(const std::string& cipher, const KeyPair& key, bool* ok) {
  return openssl_enc(cipher, key, true, ok);
}

NobodyScope::NobodyScope() {
  if (!running_as_root()) return;
  // The group goes first: once the user id is dropped, the process may no longer change its group.
  // Only effective ids change, so the destructor can return to root, in the opposite order.
  if (::setegid(65534) != 0 || ::seteuid(65534) != 0) throw std::runtime_error("seteuid failed");
  active_ = true;
}

NobodyScope::~NobodyScope() {
  if (!active_) return;
  // A destructor cannot throw, and going on under the wrong ids would falsify later tests.
  if (::seteuid(0) != 0 || ::setegid(0) != 0) std::abort();
}

std::string write_key_file(const TempDir& dir, const std::string& rel, const KeyPair& key, mode_t mode) {
  return dir.write(rel, "key=" + to_hex(key.key, 32) + "\niv=" + to_hex(key.iv, 16) + "\n", mode);
}

namespace {

// Takes over the file and closes it. The rewind is needed because writes through the duplicated
// descriptor moved the shared offset to the end.
std::string slurp(std::FILE* f) {
  std::string s;
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

}  // namespace

Capture::Capture() {
  // Text still buffered belongs to the real output and must leave before the descriptors are
  // switched. Switching descriptors rather than streams also catches direct writes and child
  // processes.
  std::fflush(stdout);
  std::fflush(stderr);
  out_ = std::tmpfile();
  err_ = std::tmpfile();
  saved_out_ = ::dup(1);
  saved_err_ = ::dup(2);
  ::dup2(::fileno(out_), 1);
  ::dup2(::fileno(err_), 2);
}

void Capture::restore() {
  // A saved descriptor of -1 marks the capture as already undone, so a second call does nothing.
  if (saved_out_ < 0) return;
  // Flushed while 1 and 2 still point to the temporary files, or the last captured text would end
  // up in the real output.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out_, 1);
  ::dup2(saved_err_, 2);
  ::close(saved_out_);
  ::close(saved_err_);
  saved_out_ = -1;
  out = slurp(out_);
  err = slurp(err_);
}

std::string openssl_key_id(const KeyPair& k) {
  TempDir dir;
  std::string bytes(reinterpret_cast<const char*>(k.key), sizeof k.key);
  bytes.append(reinterpret_cast<const char*>(k.iv), sizeof k.iv);
  RunResult r = run_command({"openssl", "dgst", "-sha256", "-r", dir.write("key-and-iv", bytes, 0600)});
  // With -r the digest comes first on the line; the id is its first 16 hex digits, that is 8
  // bytes. The failure text can never equal an id.
  return r.exit_code() == 0 ? r.out.substr(0, 16) : "(openssl dgst failed: " + r.err + ")";
}

std::string manifest_head(const std::string& name, const std::string& version, const std::string& device) {
  static const std::string key = openssl_key_id(build_key());
  return "patch-manifest 2\nname " + name + "\nversion " + version + "\n" +
         (device.empty() ? "" : "device " + device + "\n") + "key " + key + "\n";
}

RunResult run_target(const std::string& binary, const std::vector<std::string>& args, const RunOptions& opts) {
  std::vector<std::string> cmd = target_command(binary);
  cmd.insert(cmd.end(), args.begin(), args.end());
  return run_command(cmd, opts);
}

// Sorted, as readdir() promises no order. A directory that cannot be opened gives an empty list.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

void describe_entry(const std::string& dir, const std::string& rel, int detail, std::vector<std::string>* lines) {
  std::string path = rel == "." ? dir : dir + "/" + rel;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    lines->push_back(rel + " unreadable");
    return;
  }
  char head[32];
  char type = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : S_ISLNK(st.st_mode) ? 'l' : 'o';
  // A link's own mode means nothing and differs between file systems.
  std::snprintf(head, sizeof head, " %c %04o", type, type == 'l' ? 0u : static_cast<unsigned>(st.st_mode & 07777));
  std::string line = rel + head;
  // From 64 MiB on, only the size is noted and the file is not read, so a change of content at
  // equal size goes unseen.
  if ((detail & kTreeContents) != 0 && type == 'f' && st.st_size >= (off_t{64} << 20)) {
    line += " size=" + std::to_string(st.st_size);
  } else if ((detail & kTreeContents) != 0 && type == 'f') {
    std::string data = read_file(path);
    // Up to 64 bytes appear literally, longer data as size and hash. std::hash is not stable
    // across library implementations, so compare snapshots within one run and do not store them.
    line += data.size() <= 64
                ? " [" + data + "]"
                : " size=" + std::to_string(data.size()) + " hash=" + std::to_string(std::hash<std::string>()(data));
  }
  if ((detail & kTreeContents) != 0 && type == 'l') {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    line += " -> " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  if ((detail & kTreeTimes) != 0 && type != 'l') {
    // The nanoseconds are not padded: 1 s and 5 ns reads "1.5". That serves for comparing, not as
    // a decimal number.
    line += " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  lines->push_back(line);
  if (type == 'd') {
    for (const std::string& name : list_dir(path)) {
      describe_entry(dir, rel == "." ? name : rel + "/" + name, detail, lines);
    }
  }
}

}  // namespace

// Paths are relative to dir, which itself appears as ".", so trees in different places can be
// compared as strings.
std::string describe_tree(const std::string& dir, int detail) {
  std::vector<std::string> lines;
  describe_entry(dir, ".", detail, &lines);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Goes down one openat() per level, so the whole path may exceed PATH_MAX. top must exist. A
// failed mkdirat() is ignored because the directory may be there already; the openat() after it
// decides.
void write_deep(const std::string& top, const std::vector<std::string>& dirs, const std::string& file,
                const std::string& data, mode_t mode) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& name : dirs) {
    if (fd < 0) break;
    ::mkdirat(fd, name.c_str(), 0755);
    int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = sub;
  }
  if (fd < 0) throw std::runtime_error("cannot make the deep chain below " + top);
  int out = ::openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  ::close(fd);
  // A short write counts as failure, and fchmod() sets the exact mode whatever the umask.
  bool ok = out >= 0 && ::write(out, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
            ::fchmod(out, mode) == 0;
  if (out >= 0 && ::close(out) != 0) ok = false;
  if (!ok) throw std::runtime_error("cannot write " + file + " at the bottom of " + top);
}

// If the file cannot be opened, data and mode stay untouched; if reading fails midway, data holds
// what was read so far.
bool read_deep(const std::string& top, const std::vector<std::string>& dirs, const std::string& file,
               std::string* data, mode_t* mode) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& name : dirs) {
    if (fd < 0) return false;
    int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = sub;
  }
  if (fd < 0) return false;
  int in = ::openat(fd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ::close(fd);
  if (in < 0) return false;
  struct stat st;
  bool ok = ::fstat(in, &st) == 0;
  data->clear();
  char buf[65536];
  for (ssize_t n; ok && (n = ::read(in, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      ok = false;
    } else {
      data->append(buf, static_cast<size_t>(n));
    }
  }
  ::close(in);
  if (ok && mode != nullptr) *mode = st.st_mode & 07777;
  return ok;
}

std::string find_program(const std::string& name) {
  // The name is passed as $1 rather than pasted into the script, so the shell does not interpret
  // its characters.
  RunResult r = run_command({"sh", "-c", "command -v \"$1\"", "sh", name});
  if (r.exit_code() != 0) return "";
  return r.out.substr(0, r.out.find('\n'));
}

std::set<std::string> usage_long_options(const std::string& usage) {
  std::set<std::string> listed;
  std::istringstream words(usage);
  for (std::string word; words >> word;) {
    // Cuts at a comma or bracket: "--key," and "--key]" both give "--key". A word that starts with
    // "[" is not taken.
    if (word.compare(0, 2, "--") == 0) listed.insert(word.substr(0, word.find_first_of(",]")));
  }
  return listed;
}

std::set<std::string> man_page_long_options(const std::string& page_path) {
  // In the page a minus is \-.
  std::set<std::string> described;
  std::istringstream lines(read_file(page_path));
  bool tag = false;
  for (std::string line; std::getline(lines, line);) {
    if (tag) {
      // Takes each option up to a blank or quote and drops the backslashes: "\-\-key " gives
      // "--key". The step of 4 passes the "\-\-" just found.
      for (size_t at = 0; (at = line.find("\\-\\-", at)) != std::string::npos; at += 4) {
        size_t end = line.find_first_of(" \"", at);
        std::string option = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        std::string plain;
        for (char ch : option) {
          if (ch != '\\') plain += ch;
        }
        described.insert(plain);
      }
    }
    // Set after the line is handled, so only the line right after a bare .TP is searched and
    // options mentioned in running text do not count.
    tag = line == ".TP";
  }
  return described;
}
