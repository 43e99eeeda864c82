// Resolution inside a tree and opening up our own directories, in-process:
// where each form of path leads, what is opened when a directory on the way
// is swapped while the resolver passes it, and which modes are opened up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fs_at.h"
#include "printable.h"
#include "resources.h"
#include "test_util.h"

namespace {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};

FileId id_at(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return {st.st_dev, st.st_ino};
}

FileId id_of(const std::string& path) { return id_at(AT_FDCWD, path); }

const char* text(Beneath b) {
  switch (b) {
    case Beneath::kFound:
      return "found";
    case Beneath::kOutside:
      return "outside";
    case Beneath::kMissing:
      return "missing";
    case Beneath::kRefused:
      return "refused";
  }
  return "?";
}

std::string joined(const std::vector<std::string>& rel) {
  std::string s;
  for (const std::string& name : rel) s += "/" + name;
  return s;
}

// The tree every case resolves in: top/sub/b/file, reached by plain
// components, relative and absolute links, and links whose target is longer
// than any first guess at its size.
TEST(ResolveBeneath, EachFormOfPathLeadsToWhatItNames) {
  TempDir d;
  d.write("top/sub/b/file", "x");
  d.mkdir("top/a");
  d.write("outside/file", "decoy");
  const std::string top = real_path(d.at("top"));
  ASSERT_FALSE(top.empty());
  std::string dots;
  while (dots.size() < 300) dots += "./";
  const struct {
    const char* link;
    std::string target;
  } links[] = {
      {"a/abs", top + "/sub/b"},  // absolute, in a subdirectory
      {"abs_file", top + "/sub/b/file"},
      {"abs_top", top},
      {"long", dots + "sub/b/file"},
      {"long_abs", top + "/" + dots + "sub/b/file"},
      {"a/up", "../sub"},
      {"out", real_path(d.at("outside")) + "/file"},
      {"a/climb", "../../outside/file"},
  };
  for (const auto& l : links) ASSERT_EQ(0, ::symlink(l.target.c_str(), d.at("top/" + std::string(l.link)).c_str()));

  const struct {
    std::string path;
    Beneath want;
    std::string rel;   // where the final entry is, below the top
    std::string name;  // and its name there
    std::string is;    // what it is, below the top ("" for the top itself)
  } cases[] = {
      {"sub/b/file", Beneath::kFound, "/sub/b", "file", "sub/b/file"},
      // The way down starts again at the top at an absolute link.
      {"a/abs/file", Beneath::kFound, "/sub/b", "file", "sub/b/file"},
      {"a/abs", Beneath::kFound, "/sub", "b", "sub/b"},
      {"abs_file", Beneath::kFound, "/sub/b", "file", "sub/b/file"},
      {"abs_top/a/up/b/file", Beneath::kFound, "/sub/b", "file", "sub/b/file"},
      {top + "/a/abs/file", Beneath::kFound, "/sub/b", "file", "sub/b/file"},
      // Targets longer than 256 bytes, read whole.
      {"long", Beneath::kFound, "/sub/b", "file", "sub/b/file"},
      {"long_abs", Beneath::kFound, "/sub/b", "file", "sub/b/file"},
      {"a/..", Beneath::kFound, "", ".", ""},
      {"..", Beneath::kOutside, "", "", ""},
      {"out", Beneath::kOutside, "", "", ""},
      {"a/climb", Beneath::kOutside, "", "", ""},
      {real_path(d.at("outside")) + "/file", Beneath::kOutside, "", "", ""},
      {"a/abs/missing/file", Beneath::kMissing, "", "", ""},
      {"sub/b/file/x", Beneath::kMissing, "", "", ""},
  };
  Fd top_fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(top_fd.get(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Resolved out;
    Beneath got = resolve_beneath(top_fd.get(), top, top_fd.get(), 0, c.path, &out);
    EXPECT_STREQ(text(c.want), text(got));
    if (got != Beneath::kFound || c.want != Beneath::kFound) continue;
    EXPECT_EQ(c.rel, joined(out.rel));
    EXPECT_EQ(c.name, out.name);
    EXPECT_TRUE(id_of(c.is.empty() ? top : top + "/" + c.is) == id_at(out.dir.get(), out.name));
  }
}

// Links that lead back to themselves are a loop however far they climb on
// the way; a link met again with another path left after it is none, and
// a chain of as many links as the kernel follows (40) resolves, one more
// does not.
TEST(ResolveBeneath, LinksThatGoRoundEndAsALoop) {
  TempDir d;
  d.write("top/sub/b/file", "x");
  const std::string top = real_path(d.at("top"));
  ASSERT_FALSE(top.empty());
  const struct {
    const char* link;
    std::string target;
  } links[] = {
      {"self", "self"}, {"sub/b/climbing", "../../sub/b/climbing"}, {"ping", "sub/pong"}, {"sub/pong", "../ping"},
      {"s", "sub"},
  };
  for (const auto& l : links) ASSERT_EQ(0, ::symlink(l.target.c_str(), d.at("top/" + std::string(l.link)).c_str()));
  for (int i = 0; i < 41; ++i) {
    const std::string next = i == 40 ? "sub/b/file" : "chain" + std::to_string(i + 1);
    ASSERT_EQ(0, ::symlink(next.c_str(), d.at("top/chain" + std::to_string(i)).c_str()));
  }
  const struct {
    std::string path;
    Beneath want;
  } cases[] = {
      {"self", Beneath::kMissing},       {"sub/b/climbing", Beneath::kMissing},   {"ping", Beneath::kMissing},
      {"sub/pong/x", Beneath::kMissing}, {"s/b/../../s/b/file", Beneath::kFound}, {"chain1", Beneath::kFound},
      {"chain0", Beneath::kMissing},
  };
  Fd top_fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(top_fd.get(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Resolved out;
    errno = 0;
    Beneath got = resolve_beneath(top_fd.get(), top, top_fd.get(), 0, c.path, &out);
    EXPECT_STREQ(text(c.want), text(got));
    if (c.want == Beneath::kMissing) {
      EXPECT_EQ(ELOOP, errno);
    } else if (got == Beneath::kFound) {
      EXPECT_TRUE(id_of(top + "/sub/b/file") == id_at(out.dir.get(), out.name));
    }
  }
}

// The check is called for each directory on the way before it is opened; a
// swap made right there, the way a racing process would, must not take the
// resolver anywhere but the directory that was checked.
TEST(ResolveBeneath, PassesOnlyThroughTheDirectoryThatWasChecked) {
  const struct {
    const char* name;
    std::function<void(const TempDir&)> swap;  // replaces top/sub
  } cases[] = {
      {"a link to a decoy directory",
       [](const TempDir& d) {
         ASSERT_EQ(0, std::rename(d.at("top/sub").c_str(), d.at("away").c_str()));
         ASSERT_EQ(0, ::symlink(d.at("decoy").c_str(), d.at("top/sub").c_str()));
       }},
      {"the directory itself, moved out, behind a link",
       [](const TempDir& d) {
         ASSERT_EQ(0, std::rename(d.at("top/sub").c_str(), d.at("outside").c_str()));
         ASSERT_EQ(0, ::symlink(d.at("outside").c_str(), d.at("top/sub").c_str()));
       }},
      {"another directory in its place",
       [](const TempDir& d) {
         ASSERT_EQ(0, std::rename(d.at("top/sub").c_str(), d.at("away").c_str()));
         ASSERT_EQ(0, std::rename(d.at("decoy").c_str(), d.at("top/sub").c_str()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.write("top/sub/file", "inside");
    d.write("decoy/file", "decoy");
    const std::string top = real_path(d.at("top"));
    Fd top_fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(top_fd.get(), 0);
    int swaps = 0;
    PathCheck check = [&](const struct stat& st, const std::string& where) {
      if (S_ISDIR(st.st_mode) && where == top + "/sub" && swaps++ == 0) c.swap(d);
      return 0;
    };
    Resolved out;
    Beneath got = resolve_beneath(top_fd.get(), top, top_fd.get(), 0, "sub/file", &out, &check);
    EXPECT_EQ(1, swaps);
    EXPECT_STREQ("missing", text(got)) << "found " << out.name << " in " << joined(out.rel);
  }
}

// As the owner, every directory of ours that lacks read, write or search
// permission is given them, whatever else its mode says; one that has them
// all is left as it is.
TEST(OpenDirAsOwner, OpensUpEveryModeThatLacksAnOwnerPermission) {
  const mode_t modes[] = {0, 0100, 0300, 0500, 0555, 0600, 0700, 0755, 01500};
  TempDir d;
  for (mode_t mode : modes) d.write(mode_text(mode) + "/file", "x");
  if (running_as_root()) {
    RunResult own = run_command({"chown", "-R", "65534:65534", d.path()});
    ASSERT_EQ(0, own.exit_code()) << own.err;
  }
  for (mode_t mode : modes) ASSERT_EQ(0, ::chmod(d.at(mode_text(mode)).c_str(), mode));
  Fd parent(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(parent.get(), 0);
  // Root needs no permission bits: the owner has to be an ordinary user.
  NobodyScope nobody;
  for (mode_t mode : modes) {
    const std::string name = mode_text(mode);
    SCOPED_TRACE(name);
    struct stat st;
    ASSERT_EQ(0, ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW));
    Fd fd = open_dir_as_owner(parent.get(), name, st);
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);
    EXPECT_TRUE(id_of(d.at(name)) == id_at(fd.get(), "."));
    EXPECT_EQ(mode_text(mode | 0700), mode_text(file_mode(d.at(name))));
    // What the removal needs next: what is in it can go.
    EXPECT_EQ(0, ::unlinkat(fd.get(), "file", 0)) << std::strerror(errno);
  }
}

}  // namespace
