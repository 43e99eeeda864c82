// text.h - how patch-pack puts names and numbers into its messages. Paths
// and link targets come from the trees being packed or checked, so they are
// shown with control characters escaped: a file name must not be able to
// fake a message line or send commands to the terminal.
#ifndef PATCH_PACK_TEXT_H
#define PATCH_PACK_TEXT_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "printable.h"

// "1 file", "3 files": `n` and the noun, plural unless n is 1 (`plural`,
// or the noun with an "s").
std::string counted(uint64_t n, const char* noun, const char* plural = nullptr);

// A byte count for people: "512 B", "3.0 KiB", "1.5 MiB", "2.0 GiB".
std::string human_bytes(uint64_t n);

// "a FIFO", "a socket", "a device node": what an entry that is neither a
// directory, a regular file nor a link is, for messages.
const char* special_kind(mode_t mode);

// "what: <strerror(errno)>". Takes errno on entry: build `what` without
// calls that may change it.
std::string errno_text(const std::string& what);

// `base` + "/" + `rel`, or `base` when rel is empty.
std::string join_path(const std::string& base, const std::string& rel);

#endif
