// in_place.h - decryption of one open file where it lies, a chunk at a time,
// shared by the tree walk and decrypt_file_in_place().
#ifndef PATCH_DECRYPT_IN_PLACE_H
#define PATCH_DECRYPT_IN_PLACE_H

#include <sys/stat.h>

#include <memory>
#include <string>

#include "resources.h"

// The two chunk buffers, taken at the first file and kept for the next ones,
// and the cipher context that puts ciphertext back after a failed write, set
// up with them: a restore must not depend on memory that may have run out.
struct ChunkBuffers {
  std::unique_ptr<unsigned char[]> in;   // ciphertext as read
  std::unique_ptr<unsigned char[]> out;  // its plaintext
  CipherCtx restore;                     // AES-256-CBC encryption under the key, no padding
};

// Decrypts the regular file open for reading and writing as `fd`, whose
// fstat() is `st`, in place, and gives it its mode back. `display` names it
// in messages. Nothing is read or written unless a write lease on `fd` is
// granted (no other descriptor or mapping of the file is open anywhere); it
// is held until the file is whole, and a file that someone opens meanwhile
// gets its ciphertext back. 0 when the plaintext is in the file; -1
// otherwise, with the file's bytes and mode as they were (unless a restore
// failed, which is reported as damage).
int decrypt_open_file(int fd, const struct stat& st, const std::string& display, ChunkBuffers* bufs);

// What decrypt_open_file() checks before it writes anything, and nothing
// more: the lease, the size, the length and the padding of the last block,
// reading only the last two blocks. 0 when the file would decrypt; -1 after
// the lines the decryption would print.
int check_open_file(int fd, const struct stat& st, const std::string& display);

#endif
