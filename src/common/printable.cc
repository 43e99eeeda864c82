/*
 * Builds plain text from raw values in single passes that keep no state: control bytes in a string
 * become escapes, bytes become hex pairs, and mode bits become octal.
 */
#include "printable.h"

#include <cstdio>

std::string printable(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Past the end this is 0, so a lone c2 as the last byte is no C1 pair and is copied unchanged.
    unsigned char next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    // The C1 controls in UTF-8 (U+0080 to U+009F): a terminal that reads
    // UTF-8 takes U+009B for CSI, as it takes ESC [.
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      char hex[9];
      std::snprintf(hex, sizeof hex, "\\x%02x\\x%02x", c, next);
      out += hex;
      ++i;
      continue;
    }
    // Doubling keeps the output unambiguous: a newline prints as \n, while a real backslash
    // followed by n prints as \\n.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string hex_text(const unsigned char* bytes, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string mode_text(unsigned mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}
