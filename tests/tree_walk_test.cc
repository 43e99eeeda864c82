// The walk every job shares, in-process: a directory swapped between the
// look at it and its opening is reported and not entered, whatever took
// its place; a directory moved out while it is walked does not take the
// rest of the walk with it; the order a walk sorted by name visits entries
// in; a directory listed whole, every time it is walked; which entries a
// visitor that opens files itself gets without a look at them, and that a
// look tells what lstat() tells.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "resources.h"
#include "test_util.h"
#include "tree_walk.h"

namespace {

// Descends into every directory and notes what it meets. Right after it has
// looked at the entry `victim` (for a directory: before the walk opens it),
// it makes the swap: as a racing process would, only at the worst moment.
struct SwappingVisitor : TreeVisitor {
  std::string victim;
  std::function<void()> swap;
  std::vector<std::string> visited;
  std::vector<std::string> not_walked;

  WalkStep visit(const WalkEntry& e) override {
    visited.push_back(*e.path);
    if (*e.path == victim && swap) {
      std::function<void()> once = std::move(swap);
      swap = nullptr;
      once();
    }
    return e.stat_errno == 0 && S_ISDIR(e.st.st_mode) ? WalkStep::kDescend : WalkStep::kNext;
  }
  WalkStep cannot_walk(const WalkEntry& e, int) override {
    not_walked.push_back(*e.path);
    return WalkStep::kNext;
  }
};

TEST(WalkTree, NeverEntersADirectorySwappedAfterItWasLookedAt) {
  const struct {
    const char* name;
    std::function<void(const TempDir&)> swap;  // replaces top/sub/victim
  } cases[] = {
      {"another directory in its place",
       [](const TempDir& d) {
         ASSERT_EQ(0, std::rename(d.at("top/sub/victim").c_str(), d.at("away").c_str()));
         ASSERT_EQ(0, std::rename(d.at("decoy").c_str(), d.at("top/sub/victim").c_str()));
       }},
      {"a link to a decoy directory",
       [](const TempDir& d) {
         ASSERT_EQ(0, std::rename(d.at("top/sub/victim").c_str(), d.at("away").c_str()));
         ASSERT_EQ(0, ::symlink(d.at("decoy").c_str(), d.at("top/sub/victim").c_str()));
       }},
      {"the directory itself, moved out, behind a link",
       [](const TempDir& d) {
         ASSERT_EQ(0, std::rename(d.at("top/sub/victim").c_str(), d.at("away").c_str()));
         ASSERT_EQ(0, ::symlink(d.at("away").c_str(), d.at("top/sub/victim").c_str()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.write("top/sub/victim/file", "inside");
    d.write("top/sub/victim/deeper/file", "inside");
    d.write("top/z/file", "inside");
    d.write("decoy/file", "decoy");
    d.write("decoy/dir/file", "decoy");
    Fd top(::open(d.at("top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(top.get(), 0);
    SwappingVisitor v;
    v.victim = "/sub/victim";
    v.swap = [&] { c.swap(d); };
    EXPECT_EQ(0, walk_tree(top.get(), "", true, &v, PathStyle::kRaw));
    EXPECT_FALSE(v.swap) << "the swap was never made";
    EXPECT_EQ(std::vector<std::string>{"/sub/victim"}, v.not_walked);
    for (const std::string& path : v.visited) {
      EXPECT_EQ(std::string::npos, path.find("/sub/victim/")) << path;
    }
    // The rest of the tree is walked as usual.
    std::vector<std::string> want = {"/sub", "/sub/victim", "/z", "/z/file"};
    std::vector<std::string> got = v.visited;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(want, got);
  }
}

// A directory moved out of the tree while the walk is inside it: ".." then
// leads to where it went, which holds a decoy of the same name as the
// entry still to visit. The way back up is found from the top instead, and
// the rest of the tree is walked where it is.
TEST(WalkTree, WayBackUpFromADirectoryMovedOutIsFoundFromTheTop) {
  TempDir d;
  d.write("top/a/b/file", "inside");
  d.write("top/a/c/real", "inside");
  d.write("away/c/decoy", "decoy");
  Fd top(::open(d.at("top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(top.get(), 0);
  SwappingVisitor v;
  v.victim = "/a/b/file";
  v.swap = [&] { ASSERT_EQ(0, std::rename(d.at("top/a/b").c_str(), d.at("away/b").c_str())); };
  EXPECT_EQ(0, walk_tree(top.get(), "", true, &v, PathStyle::kRaw, WalkOrder::kSorted));
  EXPECT_FALSE(v.swap) << "the swap was never made";
  EXPECT_EQ((std::vector<std::string>{"/a", "/a/b", "/a/b/file", "/a/c", "/a/c/real"}), v.visited);
  EXPECT_EQ(std::vector<std::string>{}, v.not_walked);
}

// The same deeper than the levels the walk keeps open: the way back up to
// the parent goes through "..", which leads to where the directory went. A
// parent reached so is checked to be the one entered, or the walk would go
// on among the decoys there.
TEST(WalkTree, WayBackUpThroughDotDotIsCheckedBelowTheLevelsKeptOpen) {
  TempDir d;
  d.write("top/a/b/c/d/file", "inside");
  d.write("top/a/b/c/e/real", "inside");
  d.write("away/e/decoy", "decoy");
  Fd top(::open(d.at("top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(top.get(), 0);
  SwappingVisitor v;
  v.victim = "/a/b/c/d/file";
  v.swap = [&] { ASSERT_EQ(0, std::rename(d.at("top/a/b/c/d").c_str(), d.at("away/d").c_str())); };
  EXPECT_EQ(0, walk_tree(top.get(), "", true, &v, PathStyle::kRaw, WalkOrder::kSorted));
  EXPECT_FALSE(v.swap) << "the swap was never made";
  EXPECT_EQ(
      (std::vector<std::string>{"/a", "/a/b", "/a/b/c", "/a/b/c/d", "/a/b/c/d/file", "/a/b/c/e", "/a/b/c/e/real"}),
      v.visited);
  EXPECT_EQ(std::vector<std::string>{}, v.not_walked);
}

// Whatever order the file system keeps (here: names made neither sorted
// nor in reverse, at every level), a sorted walk visits each directory's
// names bytewise sorted, each directory before what is in it.
TEST(WalkTree, SortedWalkVisitsEachDirectorysNamesInByteOrder) {
  TempDir d;
  for (const char* rel : {"top/\xc3\xa9", "top/b", "top/a-z/f", "top/a/y", "top/a/x", "top/a/z", "top/a/w/2",
                          "top/a/w/3", "top/a/w/1", "top/B"}) {
    d.write(rel, "");
  }
  Fd top(::open(d.at("top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(top.get(), 0);
  SwappingVisitor v;
  EXPECT_EQ(0, walk_tree(top.get(), "", true, &v, PathStyle::kRaw, WalkOrder::kSorted));
  EXPECT_EQ((std::vector<std::string>{"/B", "/a", "/a/w", "/a/w/1", "/a/w/2", "/a/w/3", "/a/x", "/a/y", "/a/z",
                                      "/a-z", "/a-z/f", "/b", "/\xc3\xa9"}),
            v.visited);
}

// A directory that takes many reads of the kernel's listing is listed
// whole, and so is the top however often it is walked (the checks walk
// the same open package directory one after the other) and whatever kind
// of descriptor holds it.
TEST(WalkTree, ListsEveryNameOfALargeDirectoryOnEveryWalk) {
  TempDir d;
  std::vector<std::string> want;
  for (int i = 0; i < 1500; ++i) {
    std::string name = "/" + std::to_string(i) + std::string(60, 'n');
    d.write("top" + name, "");
    want.push_back(name);
  }
  d.write("top/sub/inner", "");
  want.push_back("/sub");
  want.push_back("/sub/inner");
  std::sort(want.begin(), want.end());
  for (int flags : {O_RDONLY, O_PATH}) {
    Fd top(::open(d.at("top").c_str(), flags | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(top.get(), 0);
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE((flags == O_PATH ? "a path-only descriptor, walk " : "a descriptor for reading, walk ") +
                   std::to_string(round));
      SwappingVisitor v;
      EXPECT_EQ(0, walk_tree(top.get(), "", true, &v, PathStyle::kRaw));
      std::sort(v.visited.begin(), v.visited.end());
      EXPECT_TRUE(want == v.visited) << v.visited.size() << " entries visited of " << want.size();
      EXPECT_EQ(std::vector<std::string>{}, v.not_walked);
    }
  }
}

// What a visitor that needs no look at regular files gets: each one its
// directory lists as regular, type_only. Everything else (a directory, a
// link, a FIFO) is looked at as always, so that nothing but a regular
// file is ever passed on as one; a sorted walk looks at every entry.
struct TypeVisitor : TreeVisitor {
  bool stat_files = true;
  std::map<std::string, WalkEntry> seen;  // st and type_only of each path
  WalkStep visit(const WalkEntry& e) override {
    WalkEntry copy = e;
    copy.name = nullptr;
    copy.path = nullptr;
    seen[*e.path] = copy;
    return e.stat_errno == 0 && S_ISDIR(e.st.st_mode) ? WalkStep::kDescend : WalkStep::kNext;
  }
  WalkStep cannot_walk(const WalkEntry&, int) override { return WalkStep::kNext; }
  bool needs_file_stat() const override { return stat_files; }
};

TEST(WalkTree, ListedTypeStandsInForALookOnlyAtRegularFiles) {
  TempDir d;
  d.write("top/file", "12345");
  d.write("top/dir/inner", "123");
  ASSERT_EQ(0, ::mkfifo(d.at("top/fifo").c_str(), 0600));
  ASSERT_EQ(0, ::symlink("file", d.at("top/link").c_str()));
  Fd top(::open(d.at("top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(top.get(), 0);
  const struct {
    const char* name;
    bool stat_files;
    WalkOrder order;
    bool files_type_only;
  } cases[] = {
      {"files looked at", true, WalkOrder::kAsListed, false},
      {"files as listed", false, WalkOrder::kAsListed, true},
      {"files as listed, but sorted", false, WalkOrder::kSorted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TypeVisitor v;
    v.stat_files = c.stat_files;
    EXPECT_EQ(0, walk_tree(top.get(), "", true, &v, PathStyle::kRaw, c.order));
    ASSERT_EQ(5u, v.seen.size());
    for (const char* path : {"/file", "/dir/inner"}) {
      const WalkEntry& e = v.seen[path];
      EXPECT_TRUE(S_ISREG(e.st.st_mode)) << path;
      EXPECT_EQ(c.files_type_only, e.type_only) << path;
      // Either the whole lstat(), or the type and nothing else.
      EXPECT_EQ(c.files_type_only ? 0 : std::string(path) == "/file" ? 5 : 3, e.st.st_size) << path;
      EXPECT_EQ(c.files_type_only, e.st.st_ino == 0) << path;
    }
    const struct {
      const char* path;
      mode_t type;
    } others[] = {{"/dir", S_IFDIR}, {"/fifo", S_IFIFO}, {"/link", S_IFLNK}};
    for (const auto& o : others) {
      const WalkEntry& e = v.seen[o.path];
      EXPECT_EQ(o.type, e.st.st_mode & S_IFMT) << o.path;
      EXPECT_FALSE(e.type_only) << o.path;
      // However the walk looked (a directory may be looked at together
      // with its mount), it tells what lstat() tells.
      struct stat want;
      ASSERT_EQ(0, ::lstat(d.at(std::string("top") + o.path).c_str(), &want)) << o.path;
      const auto fields = [](const struct stat& st) {
        return std::make_tuple(st.st_dev, st.st_ino, st.st_mode, st.st_nlink, st.st_uid, st.st_gid, st.st_size,
                               st.st_blocks, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                               st.st_ctim.tv_nsec);
      };
      EXPECT_EQ(fields(want), fields(e.st)) << o.path;
    }
  }
}

}  // namespace
