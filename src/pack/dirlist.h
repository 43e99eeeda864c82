// dirlist.h - the names in a directory, in a stable order, for the packer's
// scan and --verify's walk: messages and packages come out the same on
// every run, whatever order the file system keeps.
#ifndef PATCH_PACK_DIRLIST_H
#define PATCH_PACK_DIRLIST_H

#include <string>
#include <vector>

// The entries of `dir` but "." and "..", sorted bytewise. 0, or -1 with
// errno set when the directory cannot be opened or read to its end.
int sorted_names(const std::string& dir, std::vector<std::string>* names);

#endif
