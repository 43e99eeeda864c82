// links.h - where a symbolic link in a tree leads once the tree is moved to
// the device. The device tool follows links while it decrypts, so a link
// that leaves the package would make it rewrite files outside it; the
// packer refuses such links and --verify reports them.
#ifndef PATCH_PACK_LINKS_H
#define PATCH_PACK_LINKS_H

#include <string>

enum class LinkTarget {
  kInside,    // resolves to an existing entry inside the tree
  kOutside,   // absolute, or climbs above the tree's top with ".."
  kDangling,  // leads to nothing (or through a non-directory)
  kLoop,      // too many links in a row, as the kernel's ELOOP
};

// Resolves the link at `rel` (a path below the directory `root`) the way
// the kernel would, but with `root` as the top: every link on the way is
// followed inside the tree, and an absolute target counts as outside, since
// it names the device's own files once the package has moved. Only lstat
// and readlink are used; nothing is opened.
LinkTarget resolve_link(const std::string& root, const std::string& rel);

// The contents of the link at `path`, whatever their length. 0 or -1
// (errno set).
int read_link(const std::string& path, std::string* target);

// A word for messages: "leads outside the tree", "dangles", ...
const char* describe(LinkTarget t);

#endif
