/*
 * Keeps one small file per package name in a state directory and reads, lists and replaces those
 * files through a held directory descriptor. open() must succeed with a directory present before
 * prepare() can work; without one, lookups and listings come back empty rather than failing. An
 * update takes two steps: prepare() writes and syncs a locked file under a temporary name, then
 * commit() renames it over the record or discard() removes it. Between the two, the object carries
 * the descriptor and both file names, so one object has at most one update pending.
 */
#include "applied_versions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "ownership.h"
#include "package_info.h"

namespace {

std::string errno_text(const char* what) {
  // Taken before any string is built, since allocation may change errno.
  int err = errno;
  return std::string(what) + " (" + std::to_string(err) + ":" + std::strerror(err) + ")";
}

// A version file is a version and a newline; anything longer is not one.
constexpr size_t kMaxVersionFile = 512;

}  // namespace

// A return of 0 does not mean the directory is open: when it or its parent is missing and may_make
// is false, dir_ stays closed. Callers tell the two apart with is_open().
int AppliedVersions::open(const std::string& dir, bool may_make, std::string* why) {
  dir_.reset();
  const size_t slash = dir.rfind('/');
  // The path must have a slash and a last part: "state" and "/data/state/" both fail with EINVAL.
  // "/data/state" splits into "/data" and "state", and "/state" into "/" and "state".
  if (slash == std::string::npos || slash + 1 == dir.size()) {
    errno = EINVAL;
    *why = errno_text("cannot be opened");
    return -1;
  }
  const std::string parent = slash == 0 ? "/" : dir.substr(0, slash);
  const std::string name = dir.substr(slash + 1);
  // The path is the device's own configuration: only its last part may
  // have to be made, and only that part is judged.
  Fd up(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (up.get() < 0) {
    if (errno == ENOENT && !may_make) return 0;
    *why = errno_text(may_make ? "cannot be made" : "cannot be opened");
    return -1;
  }
  // An existing entry is accepted here whatever it is; the open below refuses a link or a
  // non-directory in its place.
  if (may_make && ::mkdirat(up.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = errno_text("cannot be made");
    return -1;
  }
  Fd fd(::openat(up.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    if (errno == ENOENT && !may_make) return 0;
    *why = errno_text("cannot be opened");
    return -1;
  }
  // Judged by the stat of the open descriptor, so the directory judged is the very one kept in
  // dir_.
  std::string distrusted = distrust(st, false, true);
  if (!distrusted.empty()) {
    *why = distrusted;
    return -1;
  }
  dir_ = std::move(fd);
  return 0;
}

// For example, "Abc" becomes "%abc%" and "abc" becomes "abc%".
std::string record_file_name(const std::string& name) {
  std::string file;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      file += '%';
      file += static_cast<char>(c - 'A' + 'a');
    } else {
      file += c;
    }
  }
  return file + "%";
}

bool record_name_of(const std::string& file, std::string* name) {
  if (file.size() < 2 || file.back() != '%') return false;
  std::string decoded;
  // Stops before the closing %, which is no part of the name. In "%abc%" the first % takes the 'a'
  // after it and gives 'A', then "bc" is copied.
  for (size_t i = 0; i + 1 < file.size(); ++i) {
    const char c = file[i];
    // The encoding never yields an upper-case letter; accepting one would let two files decode to
    // the same name.
    if (c >= 'A' && c <= 'Z') return false;
    if (c != '%') {
      decoded += c;
      continue;
    }
    const char next = file[++i];
    // The first test refuses a % whose partner would be the closing one, as in "a%%".
    if (i + 1 == file.size() || next < 'a' || next > 'z') return false;
    decoded += static_cast<char>(next - 'a' + 'A');
  }
  if (!valid_label(decoded)) return false;
  *name = decoded;
  return true;
}

int AppliedVersions::applied(const std::string& name, std::string* version, std::string* why) const {
  if (dir_.get() < 0) return 0;
  const int rc = read_record(record_file_name(name), version, why);
  // The plain name is tried only when the encoded record is absent. An encoded record that cannot
  // be read returns -1, so an older record never stands in for it.
  return rc != 0 ? rc : read_record(name, version, why);
}

int AppliedVersions::list(std::vector<Entry>* entries) const {
  entries->clear();
  if (dir_.get() < 0) return 0;
  // Opened anew through "." so that reading has its own position and closing the stream leaves
  // dir_ open.
  Fd fd(::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Dir dir(fd.get() >= 0 ? ::fdopendir(fd.get()) : nullptr);
  if (!dir) return -1;
  // The stream owns the descriptor from here on; keeping it in fd too would close it twice.
  fd.release();
  std::map<std::string, std::string> own;     // name -> file
  std::map<std::string, std::string> before;  // records of before
  errno = 0;
  while (struct dirent* e = ::readdir(dir.get())) {
    const std::string file = e->d_name;
    std::string name;
    if (record_name_of(file, &name)) {
      own[name] = file;
    } else if (valid_label(file)) {
      before[file] = file;
    }
    // readdir() returns null both at the end and on error, so errno must be zero before each call
    // for the test after the loop to tell them apart.
    errno = 0;
  }
  if (errno != 0) return -1;
  // emplace() leaves an existing key alone, so a name's encoded record wins over its plain one.
  for (const auto& b : before) own.emplace(b.first, b.second);
  for (const auto& o : own) {
    Entry entry;
    entry.name = o.first;
    // One bad record does not end the listing. A file that vanished since the directory was read
    // gives 0 here, and its entry has both version and why empty.
    if (read_record(o.second, &entry.version, &entry.why) != 1) entry.version.clear();
    entries->push_back(std::move(entry));
  }
  return 0;
}

int AppliedVersions::read_record(const std::string& name, std::string* version, std::string* why) const {
  // O_NONBLOCK keeps a FIFO under this name from blocking the open before its type can be checked.
  Fd fd(::openat(dir_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 && errno == ENOENT) return 0;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    *why = name + " " + errno_text("cannot be read");
    return -1;
  }
  // Said as it is: no call failed, and the errno an earlier call left
  // would name the wrong cause.
  if (!S_ISREG(st.st_mode)) {
    *why = name + " is not a regular file";
    return -1;
  }
  char buf[kMaxVersionFile + 1];
  ssize_t n = -1;
  do {
    n = ::pread(fd.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *why = name + " " + errno_text("cannot be read");
    return -1;
  }
  std::string text(buf, static_cast<size_t>(n));
  // The newline is required, so a file that lost its end is refused instead of giving a shortened
  // version.
  if (text.empty() || text.back() != '\n' || !valid_version(text.substr(0, text.size() - 1))) {
    *why = name + " holds no version";
    return -1;
  }
  *version = text.substr(0, text.size() - 1);
  return 1;
}

int AppliedVersions::prepare(const std::string& name, const std::string& version) {
  // Drops any earlier pending update first, even if this call then fails.
  discard();
  if (dir_.get() < 0) {
    errno = EBADF;
    return -1;
  }
  // Names never start with a dot (valid_label()): the file made ready
  // cannot be another package's record. One that a power cut left is
  // written over; one that another run holds is that run's.
  const std::string file = record_file_name(name);
  const std::string fresh = "." + file + ".new";
  const std::string text = version + "\n";
  Fd fd(::openat(dir_.get(), fresh.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  // The open does not truncate, because the file may be another run's: its contents are cleared
  // only once the lock is held. When the lock is refused, the file is left in place for its
  // holder.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return -1;
  ssize_t n = -1;
  if (::ftruncate(fd.get(), 0) == 0) {
    do {
      n = ::pwrite(fd.get(), text.data(), text.size(), 0);
    } while (n < 0 && errno == EINTR);
    // A short write sets no errno, so one is supplied for the caller.
    if (n >= 0 && static_cast<size_t>(n) != text.size()) errno = ENOSPC;
  }
  if (n < 0 || static_cast<size_t>(n) != text.size() || ::fsync(fd.get()) != 0) {
    int err = errno;
    ::unlinkat(dir_.get(), fresh.c_str(), 0);
    errno = err;
    return -1;
  }
  ready_ = std::move(fd);
  ready_name_ = fresh;
  name_ = file;
  return 0;
}

int AppliedVersions::commit() {
  if (ready_.get() < 0) {
    errno = EBADF;
    return -1;
  }
  // The file stays locked until it is in place: no other run can take it
  // for one of its own meanwhile.
  int rc = ::renameat(dir_.get(), ready_name_.c_str(), dir_.get(), name_.c_str());
  if (rc == 0) rc = ::fsync(dir_.get());
  // Saved because the cleanup below may overwrite the errno the caller is to see.
  int err = errno;
  if (rc != 0) ::unlinkat(dir_.get(), ready_name_.c_str(), 0);
  ready_.reset();
  errno = err;
  return rc;
}

void AppliedVersions::discard() {
  // With nothing pending this does nothing, so prepare() and the destructor may call it at any
  // time; commit() clears ready_, so a finished update is not touched.
  if (ready_.get() < 0) return;
  ::unlinkat(dir_.get(), ready_name_.c_str(), 0);
  ready_.reset();
}
