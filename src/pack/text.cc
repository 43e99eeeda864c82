#include "text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

std::string counted(uint64_t n, const char* noun, const char* plural) {
  if (n == 1) return "1 " + std::string(noun);
  return std::to_string(n) + " " + (plural != nullptr ? plural : noun + std::string("s"));
}

std::string human_bytes(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  int unit = 0;
  while (v >= 1024 && unit < 3) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

std::string join_path(const std::string& base, const std::string& rel) {
  return rel.empty() ? base : base + "/" + rel;
}

std::string errno_text(const std::string& what) {
  int err = errno;
  return what + ": " + std::strerror(err);
}

const char* special_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device node";
}
