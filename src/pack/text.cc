/*
 * Builds text for messages: joined paths, errno as words, names for special files.
 */
#include "text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

std::string join_path(const std::string& base, const std::string& rel) {
  return rel.empty() ? base : base + "/" + rel;
}

std::string errno_text(const std::string& what) {
  // Saved first, since building the string may change errno.
  int err = errno;
  return what + ": " + std::strerror(err);
}

const char* special_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device node";
}
