#include "printable.h"

#include <cstdio>

namespace {

void append_hex(std::string* out, const std::string& s, size_t from, size_t len) {
  for (size_t i = from; i < from + len; ++i) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(s[i]));
    *out += hex;
  }
}

// The length of the well-formed UTF-8 sequence at `at` (2 to 4 bytes) and
// its code point, or 0 when the bytes there are none: a stray continuation
// byte, a cut sequence, an overlong form, a surrogate or a value past
// U+10FFFF.
size_t utf8_sequence(const std::string& s, size_t at, unsigned* code) {
  const unsigned char lead = static_cast<unsigned char>(s[at]);
  size_t len = 0;
  unsigned value = 0;
  unsigned least = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2;
    value = lead & 0x1f;
    least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3;
    value = lead & 0x0f;
    least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4;
    value = lead & 0x07;
    least = 0x10000;
  } else {
    return 0;
  }
  if (at + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[at + i]);
    if ((c & 0xc0) != 0x80) return 0;
    value = (value << 6) | (c & 0x3f);
  }
  if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  *code = value;
  return len;
}

// Code points a terminal acts on rather than shows: the C1 controls
// (U+009B is CSI, as ESC [ is), and the bidirectional embeddings,
// overrides and isolates, which can make the rest of a line read in
// another order than it is written.
bool drives_the_terminal(unsigned code) {
  return (code >= 0x80 && code <= 0x9f) || (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string printable(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A byte that is no part of well-formed UTF-8 (the raw 8-bit CSI
      // 0x9b among them, which terminals that take C1 controls obey) is
      // written as hex, as a sequence that drives the terminal is.
      unsigned code = 0;
      const size_t len = utf8_sequence(s, i, &code);
      if (len == 0) {
        append_hex(&out, s, i, 1);
      } else if (drives_the_terminal(code)) {
        append_hex(&out, s, i, len);
        i += len - 1;
      } else {
        out.append(s, i, len);
        i += len - 1;
      }
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      append_hex(&out, s, i, 1);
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
