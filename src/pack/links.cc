#include "links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// As the kernel's limit on links followed in one lookup.
const int kMaxHops = 40;

using Parts = std::vector<std::string>;

std::string path_of(const std::string& root, const Parts& parts) {
  std::string p = root;
  for (const std::string& s : parts) p += "/" + s;
  return p;
}

// Walks `target` starting in the directory *at (components below root). On
// kInside, *at names the entry reached and *is_dir says whether it is a
// directory.
LinkTarget walk(const std::string& root, const std::string& target, Parts* at, bool* is_dir, int* hops) {
  if (target.empty()) return LinkTarget::kDangling;
  if (target[0] == '/') return LinkTarget::kOutside;
  *is_dir = true;
  size_t start = 0;
  while (start <= target.size()) {
    size_t slash = target.find('/', start);
    if (slash == std::string::npos) slash = target.size();
    std::string part = target.substr(start, slash - start);
    start = slash + 1;
    // Even "x/" or "x/." needs x to be a directory.
    if (!*is_dir) return LinkTarget::kDangling;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at->empty()) return LinkTarget::kOutside;
      at->pop_back();
      continue;
    }
    Parts next = *at;
    next.push_back(part);
    std::string path = path_of(root, next);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return LinkTarget::kDangling;
    if (S_ISLNK(st.st_mode)) {
      if (++*hops > kMaxHops) return LinkTarget::kLoop;
      std::string inner;
      if (read_link(path, &inner) != 0) return LinkTarget::kDangling;
      // The inner link is resolved from the directory it sits in, which is
      // where we are; *at becomes what it leads to.
      LinkTarget t = walk(root, inner, at, is_dir, hops);
      if (t != LinkTarget::kInside) return t;
      continue;
    }
    *at = next;
    *is_dir = S_ISDIR(st.st_mode);
  }
  return LinkTarget::kInside;
}

}  // namespace

LinkTarget resolve_link(const std::string& root, const std::string& rel) {
  Parts at;
  size_t start = 0;
  for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    if (slash > start) at.push_back(rel.substr(start, slash - start));
  }
  std::string target;
  if (read_link(path_of(root, at) + "/" + rel.substr(start), &target) != 0) return LinkTarget::kDangling;
  bool is_dir = true;
  int hops = 1;
  return walk(root, target, &at, &is_dir, &hops);
}

int read_link(const std::string& path, std::string* target) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), &buf[0], buf.size());
    if (n < 0) return -1;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      *target = buf;
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

const char* describe(LinkTarget t) {
  switch (t) {
    case LinkTarget::kInside:
      return "stays inside the tree";
    case LinkTarget::kOutside:
      return "leads outside the tree (the device would follow it out of the package)";
    case LinkTarget::kDangling:
      return "dangles: it leads to nothing";
    case LinkTarget::kLoop:
      return "is part of a link loop";
  }
  return "";
}
