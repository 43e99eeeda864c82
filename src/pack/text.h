// text.h - how patch-pack puts names and numbers into its messages. Paths
// and link targets come from the trees being packed or checked, so they are
// shown with control characters escaped: a file name must not be able to
// fake a message line or send commands to the terminal.
#ifndef PATCH_PACK_TEXT_H
#define PATCH_PACK_TEXT_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "amounts.h"
#include "printable.h"

// "a FIFO", "a socket", "a device node": what an entry that is neither a
// directory, a regular file nor a link is, for messages.
const char* special_kind(mode_t mode);

// "what: <strerror(errno)>". Takes errno on entry: build `what` without
// calls that may change it.
std::string errno_text(const std::string& what);

// `base` + "/" + `rel`, or `base` when rel is empty.
std::string join_path(const std::string& base, const std::string& rel);

#endif
