/*
 * Turns key file text into a key and IV pair. read_key_file() loads the whole file and hands it to
 * parse_key_text(), which goes line by line, passes the values to take_value() and stops at the
 * first error. Results build up in a local pair that is copied to the caller only once both values
 * have been seen, so a failed parse leaves *out untouched.
 */
#include "key_file.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "printable.h"

namespace {

// '\r' counts as blank so that CRLF files parse: getline() removes only the '\n'.
std::string strip(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One value being collected. `bytes` points into the pair under construction, `len` counts bytes
// rather than digits, and `line` doubles as the "already seen" flag, 0 meaning not yet.
struct Field {
  const char* name;
  unsigned char* bytes;
  int len;
  int line;
};

// Makes all its checks before the first write, so a rejected value leaves f->bytes alone. The
// caller must set f->line after a 0 return, or a repeat would go unnoticed.
int take_value(Field* f, const std::string& value, const std::string& where, std::string* error) {
  for (char c : value) {
    if (hex_value(c) < 0) {
      *error = where + std::string(f->name) + " has a character that is not a hex digit";
      return -1;
    }
  }
  if (value.size() != static_cast<size_t>(2 * f->len)) {
    *error = where + f->name + " has " + std::to_string(value.size()) + " hex digits, expected " +
             std::to_string(2 * f->len);
    return -1;
  }
  if (f->line != 0) {
    *error = where + f->name + " given twice (first on line " + std::to_string(f->line) + ")";
    return -1;
  }
  // High digit first: "a3" gives 10 * 16 + 3 = 163.
  for (int i = 0; i < f->len; ++i)
    f->bytes[i] = static_cast<unsigned char>(hex_value(value[2 * i]) * 16 + hex_value(value[2 * i + 1]));
  return 0;
}

}  // namespace

std::string to_hex(const unsigned char* bytes, int len) { return hex_text(bytes, static_cast<size_t>(len)); }

int parse_key_text(const std::string& text, const std::string& name, KeyPair* out, std::string* error) {
  KeyPair pair{};
  Field key{"key", pair.key, 32, 0};
  Field iv{"iv", pair.iv, 16, 0};
  std::istringstream in(text);
  std::string raw;
  int n = 0;
  while (std::getline(in, raw)) {
    ++n;
    std::string line = strip(raw);
    if (line.empty() || line[0] == '#') continue;
    std::string where = name + ":" + std::to_string(n) + ": ";
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      std::string setting = strip(line.substr(0, eq));
      for (char& c : setting) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = strip(line.substr(eq + 1));
      if (setting == "salt") continue;
      Field* f = setting == "key" ? &key : setting == "iv" ? &iv : nullptr;
      if (f == nullptr) {
        *error = where + "unknown setting '" + setting + "' (expected key= or iv=)";
        return -1;
      }
      if (take_value(f, value, where, error) != 0) return -1;
      f->line = n;
      continue;
    }
    size_t gap = line.find_first_of(" \t");
    // Exactly two words pass: what follows the first gap, once stripped, must hold no further
    // blank.
    if (gap == std::string::npos || strip(line.substr(gap)).find_first_of(" \t") != std::string::npos) {
      *error = where + "expected key=HEX, iv=HEX or 'KEYHEX IVHEX'";
      return -1;
    }
    if (take_value(&key, line.substr(0, gap), where, error) != 0) return -1;
    key.line = n;
    if (take_value(&iv, strip(line.substr(gap)), where, error) != 0) return -1;
    iv.line = n;
  }
  if (key.line == 0) {
    *error = name + ": no key";
    return -1;
  }
  if (iv.line == 0) {
    *error = name + ": no iv";
    return -1;
  }
  *out = pair;
  return 0;
}

int read_key_file(const std::string& path, KeyPair* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved first, since building the message could change errno.
    int err = errno;
    *error = path + ": cannot open (" + std::strerror(err) + ")";
    return -1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse_key_text(text.str(), path, out, error);
}
