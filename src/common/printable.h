// printable.h - names from a package or a tree being packed, made safe to
// print: a file name must not be able to fake a message line or send
// commands to the terminal. Shared by both tools' messages.
#ifndef PATCH_COMMON_PRINTABLE_H
#define PATCH_COMMON_PRINTABLE_H

#include <string>

// `s` with bytes below 0x20, 0x7f and '\\' written as \n, \t, \\ or \xNN;
// everything else (UTF-8 included) as it is.
std::string printable(const std::string& s);

#endif
