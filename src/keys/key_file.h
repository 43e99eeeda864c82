// key_file.h - reads the key file that a build and the packer share: lines
// `key=<64 hex>` and `iv=<32 hex>` (blanks around '=' allowed, a `salt=`
// line from `openssl enc -P` ignored), or one line `<64 hex> <32 hex>`;
// blank lines and '#' lines ignored. The device tool never reads it: the
// build turns it into position tables (cmake/KeyTables.cmake).
#ifndef PATCH_KEYS_KEY_FILE_H
#define PATCH_KEYS_KEY_FILE_H

#include <string>

struct KeyPair {
  unsigned char key[32];
  unsigned char iv[16];
};

// 0 with *out filled; -1 with *error saying what is wrong and where
// ("FILE:LINE: ..."). Nothing is printed.
int read_key_file(const std::string& path, KeyPair* out, std::string* error);

// Parses key file text; `name` is used in error messages.
int parse_key_text(const std::string& text, const std::string& name, KeyPair* out, std::string* error);

// Lower-case hex of `len` bytes.
std::string to_hex(const unsigned char* bytes, int len);

#endif
