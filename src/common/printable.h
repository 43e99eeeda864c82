// printable.h - text for people and files: names from a package or a tree
// being packed, made safe to print (a file name must not be able to fake a
// message line or send commands to the terminal), and bytes as hex.
#ifndef PATCH_COMMON_PRINTABLE_H
#define PATCH_COMMON_PRINTABLE_H

#include <cstddef>
#include <string>

// `s` with bytes below 0x20, 0x7f and '\\' written as \n, \t, \\ or \xNN,
// and as \xNN too every byte that is not part of well-formed UTF-8 and the
// bytes of the code points a terminal acts on (the C1 controls U+0080 to
// U+009F, the bidirectional controls U+202A to U+202E and U+2066 to
// U+2069); everything else (other UTF-8 included) as it is.
std::string printable(const std::string& s);

// "0644", "4755": the permission bits of `mode` (set-user-ID, set-group-ID
// and sticky included) as four octal digits.
std::string mode_text(unsigned mode);

// `len` bytes as lower-case hex digits, two a byte, high half first.
std::string hex_text(const unsigned char* bytes, size_t len);

#endif
