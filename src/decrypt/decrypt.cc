// The tree walk. Every entry is named relative to its directory, held open,
// and opened with O_NOFOLLOW; links are resolved by hand below the top, so
// neither a link in the package nor a swap while we run can take the walk
// outside the tree.
#include "decrypt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "fs_at.h"
#include "in_place.h"
#include "resources.h"

unsigned char* patch_key = nullptr;
unsigned char* patch_iv = nullptr;

namespace {

struct Walk {
  int top_fd;
  std::string top_real;
  FileIds seen;  // files and directories already taken in this walk
  FileIds* decrypted;
  ChunkBuffers bufs;
};

void walk_dir(Walk* w, int dir_fd, const std::vector<std::string>& rel, const std::string& display);

void decrypt_entry(Walk* w, int dir_fd, const std::string& name, const std::string& path) {
  // O_NONBLOCK: should the entry have turned into a FIFO since it was looked
  // at, the open must not wait for a writer. The type is checked on the open
  // descriptor, so nothing but a regular file is ever read or written.
  Fd fd(::openat(dir_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0) {
    int err = errno;
    std::printf("Open file fail %s (%d:%s)\n", path.c_str(), err, std::strerror(err));
    return;
  }
  if (::fstat(fd.get(), &st) != 0) {
    std::printf("Unable to stat file: %s\n", path.c_str());
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    std::printf("Skipping %s: not a regular file\n", path.c_str());
    return;
  }
  // A second decryption would take the plaintext for ciphertext and could
  // corrupt it.
  if (!w->seen.insert({st.st_dev, st.st_ino}).second) return;
  if (decrypt_open_file(fd.get(), st, path, &w->bufs) == 0 && w->decrypted != nullptr) {
    w->decrypted->insert({st.st_dev, st.st_ino});
  }
}

void visit(Walk* w, int dir_fd, const std::vector<std::string>& rel, const std::string& name,
           const std::string& path) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    std::printf("Unable to stat file: %s\n", path.c_str());
    return;
  }
  int at_fd = dir_fd;
  const std::string* at_name = &name;
  const std::vector<std::string>* at_rel = &rel;
  Resolved target;
  if (S_ISLNK(st.st_mode)) {
    std::string link;
    Beneath where = read_link_at(dir_fd, name, &link) == 0
                        ? resolve_beneath(w->top_fd, w->top_real, rel, link, &target)
                        : Beneath::kMissing;
    if (where == Beneath::kOutside) {
      std::printf("Skipping %s: link leads outside the package\n", path.c_str());
      return;
    }
    if (where == Beneath::kMissing ||
        ::fstatat(target.dir.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      std::printf("Unable to stat file: %s\n", path.c_str());
      return;
    }
    at_fd = target.dir.get();
    at_name = &target.name;
    at_rel = &target.rel;
  }
  if (S_ISDIR(st.st_mode)) {
    Fd sub(::openat(at_fd, at_name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (sub.get() < 0 || ::fstat(sub.get(), &st) != 0) {
      std::fprintf(stderr, "Can't open %s\n", path.c_str());
      return;
    }
    // A second descent through a link cycle would never end.
    if (!w->seen.insert({st.st_dev, st.st_ino}).second) return;
    std::vector<std::string> sub_rel = *at_rel;
    if (*at_name != ".") sub_rel.push_back(*at_name);
    walk_dir(w, sub.get(), sub_rel, path);
  } else if (S_ISREG(st.st_mode)) {
    decrypt_entry(w, at_fd, *at_name, path);
  } else {
    // FIFOs, sockets and devices are never opened: a FIFO would block the
    // walk, and a device is no package file to rewrite.
    std::printf("Skipping %s: not a regular file\n", path.c_str());
  }
}

void walk_dir(Walk* w, int dir_fd, const std::vector<std::string>& rel, const std::string& display) {
  std::vector<std::string> names;
  // A read error ends the directory like its end does.
  try {
    if (list_names(dir_fd, &names) != 0 && names.empty()) {
      std::fprintf(stderr, "Can't open %s\n", display.c_str());
      return;
    }
  } catch (const std::bad_alloc&) {
    std::puts("Insufficient memory");
    return;
  }
  for (const std::string& name : names) {
    // Running out of memory ends the work on this entry only.
    try {
      visit(w, dir_fd, rel, name, display + "/" + name);
    } catch (const std::bad_alloc&) {
      std::puts("Insufficient memory");
    }
  }
}

}  // namespace

int decrypt_tree(int top_fd, const std::string& top_real, const std::string& display, FileIds* decrypted) {
  try {
    Walk w{top_fd, top_real, {}, decrypted, {}};
    struct stat st;
    if (::fstat(top_fd, &st) == 0) w.seen.insert({st.st_dev, st.st_ino});
    walk_dir(&w, top_fd, {}, display);
  } catch (const std::bad_alloc&) {
    std::puts("Insufficient memory");
  }
  return 0;
}

int decrypt_tree(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    std::fprintf(stderr, "Can't open %s\n", dir.c_str());
    return -1;
  }
  try {
    return decrypt_tree(fd.get(), real_path(dir), dir, nullptr);
  } catch (const std::bad_alloc&) {
    std::puts("Insufficient memory");
    return -1;
  }
}

int decrypt_file_in_place(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    std::printf("Unable to stat file: %s\n", path.c_str());
    return -1;
  }
  FileIds done;
  Walk w{dir.get(), "", {}, &done, {}};
  decrypt_entry(&w, dir.get(), name, path);
  return done.empty() ? -1 : 0;
}
