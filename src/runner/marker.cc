/*
 * Creates the marker file or sets its times to now, refusing symbolic links and files with several
 * names; failures are only printed.
 */
#include "marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "resources.h"

void touch_marker(const char* marker) {
  // O_NONBLOCK makes a FIFO without a reader fail here instead of hanging.
  Fd fd(::open(marker, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  int err = errno;
  struct stat st;
  if (fd.get() < 0 && err == ELOOP && ::lstat(marker, &st) == 0 && S_ISLNK(st.st_mode)) {
    std::printf("Not touching %s: it is a symbolic link\n", marker);
    return;
  }
  if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    std::printf("Not touching %s: it has another name\n", marker);
    return;
  }
  if (fd.get() < 0 || ::futimens(fd.get(), nullptr) != 0) {
    // After a failed open, err already holds the reason.
    if (fd.get() >= 0) err = errno;
    std::printf("Cannot touch %s (%d:%s)\n", marker, err, std::strerror(err));
  }
}
