#include "scan.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cipher.h"
#include "dirlist.h"
#include "links.h"
#include "text.h"

namespace {

class Scan {
 public:
  Scan(const std::string& source, SourceTree* tree) : source_(source), tree_(tree) {}

  void refuse(const std::string& rel, const std::string& why) {
    std::fprintf(stderr, "patch-pack: %s: %s\n", printable(join_path(source_, rel)).c_str(), why.c_str());
    ++problems_;
  }

  void dir(const std::string& rel) {
    std::vector<std::string> names;
    // Sorted, so that messages and the package come out the same each run.
    if (sorted_names(join_path(source_, rel), &names) != 0) {
      refuse(rel, errno_text("cannot read directory"));
      return;
    }
    for (const std::string& name : names) entry(rel.empty() ? name : rel + "/" + name);
  }

  void entry(const std::string& rel) {
    SourceEntry e;
    e.rel = rel;
    std::string path = join_path(source_, rel);
    if (::lstat(path.c_str(), &e.st) != 0) {
      refuse(rel, errno_text("cannot read"));
      return;
    }
    mode_t type = e.st.st_mode & S_IFMT;
    if (type == S_IFDIR) {
      e.kind = SourceEntry::kDir;
      tree_->entries.push_back(e);
      dir(rel);
    } else if (type == S_IFREG) {
      if (!fits_package(e.st.st_size)) {
        refuse(rel, "too large (" + human_bytes(static_cast<uint64_t>(e.st.st_size)) +
                        "): encrypted it would be 2 GiB or more, and the device tool reads only smaller files");
        return;
      }
      e.kind = SourceEntry::kFile;
      tree_->entries.push_back(e);
      ++tree_->files;
      tree_->bytes += static_cast<uint64_t>(e.st.st_size);
    } else if (type == S_IFLNK) {
      LinkTarget t = resolve_link(source_, rel);
      if (read_link(path, &e.link_target) != 0) {
        refuse(rel, errno_text("cannot read the link"));
        return;
      }
      if (t != LinkTarget::kInside) {
        refuse(rel, "link to '" + printable(e.link_target) + "' " + describe(t));
        return;
      }
      e.kind = SourceEntry::kLink;
      tree_->entries.push_back(e);
    } else {
      refuse(rel, std::string(special_kind(type)) +
                      ": the device tool skips such files, so a package holds only directories, regular files "
                      "and links");
    }
  }

  void check_script() {
    struct stat st;
    std::string path = join_path(source_, "patch");
    if (::lstat(path.c_str(), &st) != 0) {
      refuse("patch", "missing: a package needs its patch script here");
    } else if (!script_problem(st).empty()) {
      refuse("patch", script_problem(st));
    }
  }

  int problems() const { return problems_; }

 private:
  std::string source_;
  SourceTree* tree_;
  int problems_ = 0;
};

}  // namespace

std::string script_problem(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file: the patch script must be one";
  // The device tool runs it as its owner (root there, who needs one x bit).
  if ((st.st_mode & S_IXUSR) == 0)
    return "not executable (mode " + mode_text(st.st_mode) + "): the device's shell would give up with status 126";
  return "";
}

int scan_source(const std::string& source, SourceTree* out) {
  SourceTree tree;
  Scan scan(source, &tree);
  SourceEntry top;
  top.kind = SourceEntry::kDir;
  if (::stat(source.c_str(), &top.st) != 0) {
    scan.refuse("", std::strerror(errno));
    return -1;
  }
  if (!S_ISDIR(top.st.st_mode)) {
    scan.refuse("", "not a directory");
    return -1;
  }
  tree.entries.push_back(top);
  scan.check_script();
  scan.dir("");
  if (scan.problems() != 0) return -1;
  *out = tree;
  return 0;
}
