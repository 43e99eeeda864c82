// The decryption pass over the tree. Every entry is named relative to its
// directory, held open, and opened with O_NOFOLLOW; links are resolved by
// hand below the top, so neither a link in the package nor a swap while we
// run can take the walk outside the tree.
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
#include "out_of_memory.h"
#include "printable.h"
#include "resources.h"
#include "stop_signal.h"
#include "tree_walk.h"

unsigned char* patch_key = nullptr;
unsigned char* patch_iv = nullptr;

DecryptCounts& decrypt_counts() {
  static DecryptCounts counts;
  return counts;
}

namespace {

struct Decryptor : TreeVisitor {
  int top_fd;
  std::string top_real;
  FileIds seen;  // files already taken in this walk (hard links)
  FileIds* decrypted;
  const FileIds* leave_alone = nullptr;  // reported already; never written
  ChunkBuffers bufs;
  bool judge_only = false;  // look as a run would, write nothing
  int problems = 0;         // entries a run leaves as they are, each with its line
  std::string first_left;   // the first of them, as shown

  void left_as_it_is(const std::string& path) {
    if (problems++ == 0) first_left = path;
  }

  Decryptor(int fd, const std::string& real, FileIds* done) : top_fd(fd), top_real(real), decrypted(done) {}

  // 0 when the file was decrypted (or, judging, would be); -1 after a line.
  int decrypt_entry(int dir_fd, const std::string& name, const std::string& path) {
    // Opened for reading first: only a descriptor that writes nothing can
    // ask the kernel whether anyone else has the file open for writing
    // (open_for_rewrite()). O_NONBLOCK: should the entry have turned into a
    // FIFO since it was looked at, the open must not wait for a writer. The
    // type is checked on the open descriptor, so nothing but a regular file
    // is ever read or written.
    Fd read_fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (read_fd.get() < 0) {
      int err = errno;
      std::printf("Open file fail %s (%d:%s)\n", path.c_str(), err, std::strerror(err));
      return -1;
    }
    if (::fstat(read_fd.get(), &st) != 0) {
      std::printf("Unable to stat file: %s\n", path.c_str());
      return -1;
    }
    if (!S_ISREG(st.st_mode)) {
      std::printf("Skipping %s: not a regular file\n", path.c_str());
      return -1;
    }
    // A second decryption would take the plaintext for ciphertext and could
    // corrupt it.
    if (!seen.insert({st.st_dev, st.st_ino}).second) return 0;
    if (leave_alone != nullptr && leave_alone->count({st.st_dev, st.st_ino}) != 0) return 0;
    // A check opens the file for writing too, as the run would: a file the
    // run cannot open so is a problem to report.
    Fd fd(-1);
    int rc = open_for_rewrite(dir_fd, name.c_str(), read_fd.get(), st, path, &fd);
    read_fd.reset();
    if (rc == 0) {
      rc = judge_only ? check_open_file(fd.get(), st, path, &bufs) : decrypt_open_file(fd.get(), st, path, &bufs);
    }
    if (rc == 0 && decrypted != nullptr) decrypted->insert({st.st_dev, st.st_ino});
    decrypt_counts().add(1, judge_only ? static_cast<uint64_t>(st.st_size) : 0);
    return rc;
  }

  // Every place inside the tree is walked under its own name, so a link is
  // only looked at: where it leads is decrypted when the walk gets there.
  // One that leads outside, dangles or reaches a FIFO or device is reported.
  int check_link(const WalkEntry& e) {
    std::string link;
    Resolved target;
    Beneath where = read_link_at(e.dir_fd, *e.name, &link) == 0
                        ? resolve_beneath(top_fd, top_real, e.dir_fd, e.depth - 1, link, &target)
                        : Beneath::kMissing;
    struct stat st;
    if (where == Beneath::kOutside) {
      std::printf("Skipping %s: link leads outside the package\n", e.path->c_str());
    } else if (where != Beneath::kFound ||
               ::fstatat(target.dir.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      std::printf("Unable to stat file: %s\n", e.path->c_str());
    } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      std::printf("Skipping %s: not a regular file\n", e.path->c_str());
    } else {
      return 0;
    }
    return -1;
  }

  WalkStep visit(const WalkEntry& e) override {
    // A termination signal waits until the file at hand is whole again,
    // then ends the walk here. So does running out of memory: the run then
    // ends as after a failed script.
    if (stop_requested() || memory_ran_out()) return WalkStep::kStop;
    try {
      if (e.stat_errno != 0) {
        std::printf("Unable to stat file: %s\n", e.path->c_str());
        left_as_it_is(*e.path);
      } else if (S_ISDIR(e.st.st_mode)) {
        const bool left = leave_alone != nullptr && leave_alone->count({e.st.st_dev, e.st.st_ino}) != 0;
        return left ? WalkStep::kNext : WalkStep::kDescend;
      } else if (S_ISLNK(e.st.st_mode)) {
        if (check_link(e) != 0) left_as_it_is(*e.path);
      } else if (S_ISREG(e.st.st_mode)) {
        if (decrypt_entry(e.dir_fd, *e.name, *e.path) != 0) left_as_it_is(*e.path);
        if (stop_requested() || memory_ran_out()) return WalkStep::kStop;
      } else {
        // FIFOs, sockets and devices are never opened: a FIFO would block
        // the walk, and a device is no package file to rewrite.
        std::printf("Skipping %s: not a regular file\n", e.path->c_str());
        left_as_it_is(*e.path);
      }
    } catch (const std::bad_alloc&) {
      out_of_memory();
      ++problems;
      return WalkStep::kStop;
    }
    return WalkStep::kNext;
  }

  // decrypt_entry() opens every file and looks at what it opened.
  bool needs_file_stat() const override { return false; }

  WalkStep cannot_walk(const WalkEntry& e, int err) override {
    left_as_it_is(*e.path);
    if (err == EXDEV) {
      std::printf("Skipping %s: a mount point\n", e.path->c_str());
    } else if (err == ENOMEM) {
      out_of_memory();
      return WalkStep::kStop;
    } else {
      std::fprintf(stderr, "Can't open %s\n", e.path->c_str());
    }
    return WalkStep::kNext;
  }
};

}  // namespace

int decrypt_tree(int top_fd, const std::string& top_real, const std::string& display, FileIds* decrypted,
                 const FileIds* leave_alone, NotDecrypted* left) {
  try {
    Decryptor d(top_fd, top_real, decrypted);
    d.leave_alone = leave_alone;
    try {
      walk_tree(top_fd, display, true, &d);
    } catch (const std::bad_alloc&) {
      out_of_memory();
      ++d.problems;
    }
    if (left != nullptr) {
      left->count = d.problems;
      left->first = std::move(d.first_left);
    }
  } catch (const std::bad_alloc&) {
    out_of_memory();
    if (left != nullptr) ++left->count;
  }
  return 0;
}

int judge_tree(int top_fd, const std::string& top_real, const std::string& display, FileIds* would_decrypt,
               const FileIds* leave_alone) {
  Decryptor d(top_fd, top_real, would_decrypt);
  d.judge_only = true;
  d.leave_alone = leave_alone;
  try {
    walk_tree(top_fd, display, true, &d);
  } catch (const std::bad_alloc&) {
    out_of_memory();
    ++d.problems;
  }
  return d.problems;
}

int decrypt_tree(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    std::fprintf(stderr, "Can't open %s\n", printable(dir).c_str());
    return -1;
  }
  try {
    return decrypt_tree(fd.get(), real_path(dir), printable(dir), nullptr);
  } catch (const std::bad_alloc&) {
    out_of_memory();
    return -1;
  }
}

int decrypt_file_in_place(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    std::printf("Unable to stat file: %s\n", printable(path).c_str());
    return -1;
  }
  FileIds done;
  Decryptor d(dir.get(), "", &done);
  d.decrypt_entry(dir.get(), name, printable(path));
  return done.empty() ? -1 : 0;
}
