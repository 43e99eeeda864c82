/*
 * Formats counts with their nouns, and byte sizes in binary units, as text.
 */
#include "amounts.h"

#include <cstdio>

std::string counted(uint64_t n, const char* noun, const char* plural) {
  if (n == 1) return "1 " + std::string(noun);
  // Zero lands here too; a null plural just appends "s" to the noun.
  return std::to_string(n) + " " + (plural != nullptr ? plural : noun + std::string("s"));
}

std::string human_bytes(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  int unit = 0;
  // Stops at TiB, the last entry of kUnits, so 2048 TiB stays "2048.0 TiB".
  while (v >= 1024 && unit < 3) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}
