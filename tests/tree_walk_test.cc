// The walk every job shares, in-process: a directory swapped between the
// look at it and its opening is reported and not entered, whatever took
// its place; a directory moved out while it is walked does not take the
// rest of the walk with it; the order a walk sorted by name visits entries
// in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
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

}  // namespace
