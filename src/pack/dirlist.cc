/*
 * Collects a directory's names and sorts them once the read is complete; a failed read leaves a
 * partial, unsorted list.
 */
#include "dirlist.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "resources.h"

int sorted_names(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  Dir d(::opendir(dir.c_str()));
  if (!d) return -1;
  // readdir() tells its end from an error only through errno.
  errno = 0;
  while (const struct dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
    // Storing a name may change errno, so it is cleared before the next readdir().
    errno = 0;
  }
  if (errno != 0) return -1;
  std::sort(names->begin(), names->end());
  return 0;
}
