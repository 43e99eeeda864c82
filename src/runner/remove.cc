#include "remove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "fs_at.h"
#include "resources.h"

namespace {

// Which mount `name` in `dir_fd` belongs to. A bind mount of a directory of
// the same file system has the same device number, so the mount id is asked
// for first: statx() where the kernel has it, else a file handle. -1 when
// neither tells.
long long mount_id(int dir_fd, const char* name) {
#ifdef STATX_MNT_ID
  struct statx stx;
  // Some emulators say they filled in the mount id and leave it 0, which no
  // real mount has.
  if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID, &stx) == 0 &&
      (stx.stx_mask & STATX_MNT_ID) != 0 && stx.stx_mnt_id != 0) {
    return static_cast<long long>(stx.stx_mnt_id);
  }
#endif
  union {
    struct file_handle fh;
    char room[sizeof(struct file_handle) + MAX_HANDLE_SZ];
  } handle;
  handle.fh.handle_bytes = MAX_HANDLE_SZ;
  int id = 0;
  if (::name_to_handle_at(dir_fd, name, &handle.fh, &id, 0) == 0) return id;
  return -1;
}

struct Top {
  dev_t dev;
  long long mount;  // -1: unknown, the device number decides alone
};

bool same_mount(const Top& top, int dir_fd, const char* name, const struct stat& st) {
  if (st.st_dev != top.dev) return false;
  if (top.mount < 0) return true;
  long long id = mount_id(dir_fd, name);
  return id < 0 || id == top.mount;
}

// Lets us list and empty a directory of ours whatever its mode. Root needs
// no permission bits; a directory owned by someone else stays as it is.
void open_up(int fd, const struct stat& st) {
  if (::geteuid() != 0 && st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU) {
    ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  }
}

// The subdirectory `name` opened for listing. One without read or search
// permission cannot be opened at all: it is opened as a bare handle, given
// permission through /proc (fchmod() refuses such handles) and opened again.
Fd open_subdir(int dir_fd, const std::string& name, const struct stat& st) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  Fd fd(::openat(dir_fd, name.c_str(), flags));
  if (fd.get() >= 0 || errno != EACCES || ::geteuid() == 0 || st.st_uid != ::geteuid()) return fd;
  Fd handle(::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat hst;
  if (handle.get() < 0 || ::fstat(handle.get(), &hst) != 0 || hst.st_ino != st.st_ino || hst.st_dev != st.st_dev) {
    return Fd(-1);
  }
  std::string proc = "/proc/self/fd/" + std::to_string(handle.get());
  if (::chmod(proc.c_str(), (hst.st_mode & 07777) | S_IRWXU) != 0) return Fd(-1);
  return Fd(::openat(dir_fd, name.c_str(), flags));
}

int empty_dir(const Top& top, int dir_fd) {
  struct stat st;
  if (::fstat(dir_fd, &st) == 0) open_up(dir_fd, st);
  std::vector<std::string> names;
  int rc = 0;
  try {
    rc = list_names(dir_fd, &names);
  } catch (const std::bad_alloc&) {
    std::puts("Insufficient memory");
    return -1;
  }
  for (const std::string& name : names) {
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      rc = -1;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(dir_fd, name.c_str(), 0) != 0) rc = -1;
      continue;
    }
    // A mount point stays, and so does what is mounted on it.
    if (!same_mount(top, dir_fd, name.c_str(), st)) {
      rc = -1;
      continue;
    }
    Fd sub = open_subdir(dir_fd, name, st);
    struct stat sub_st;
    // Only the directory that was looked at: not one swapped in since.
    if (sub.get() < 0 || ::fstat(sub.get(), &sub_st) != 0 || sub_st.st_ino != st.st_ino ||
        sub_st.st_dev != st.st_dev) {
      rc = -1;
      continue;
    }
    if (empty_dir(top, sub.get()) != 0) rc = -1;
    sub.reset();
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) rc = -1;
  }
  return rc;
}

}  // namespace

int remove_package(int parent_fd, const std::string& name, int dir_fd) {
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) return -1;
  Top top{st.st_dev, -1};
  {
    long long id = mount_id(dir_fd, ".");
    top.mount = id;
  }
  int rc = empty_dir(top, dir_fd);
  struct stat now;
  if (::fstatat(parent_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
      now.st_dev != st.st_dev) {
    return -1;
  }
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) rc = -1;
  return rc;
}
