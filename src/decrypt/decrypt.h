// decrypt.h - turns every encrypted file under a package tree back into
// plaintext, in place. The runner calls decrypt_tree() once, after the key
// material is ready and the crypto library is set up, and before the patch
// script starts.
//
// Each file is one AES-256-CBC ciphertext with PKCS#7 padding under
// patch_key / patch_iv, no header or trailer. Failures are printed where they
// happen (see README) and end the work on that one file or directory only.
#ifndef PATCH_DECRYPT_DECRYPT_H
#define PATCH_DECRYPT_DECRYPT_H

#include <cstdint>
#include <string>

// The key material (32-byte key, 16-byte IV), set once by the runner before
// decrypt_tree() is first called and never changed.
extern unsigned char* patch_key;
extern unsigned char* patch_iv;

// Walks `dir` depth-first, decrypting every regular file in place. Symbolic
// links are followed; a file or directory reached a second time (hard links,
// links within the tree, link cycles) is skipped quietly, and entries that are
// neither regular files nor directories are never opened.
// 0 once the directory has been read to its end, whatever happened to its
// entries; -1 when it cannot be opened.
int decrypt_tree(const std::string& dir);

// Decrypts one file and writes the plaintext back into the same file, then
// gives it its mode back (0755 when that fails). 0 when the plaintext has
// been written; -1 otherwise, with the file holding its ciphertext and mode.
int decrypt_file_in_place(const std::string& path);

// Reads the whole regular file into a new malloc'd buffer (*buf, freed by
// the caller) and its size into *len. Files of 2 GiB or more are refused.
// 0 on success; -1 with *buf null and *len 0 (unless an out-pointer was null).
int read_whole_file(const std::string& path, unsigned char** buf, int32_t* len);

// Replaces the contents of `path` with `len` bytes of `data` inside the file
// itself (same inode, owner, group, links; a missing file is created): the
// old bytes are overwritten and the file is cut to `len` only once every
// byte is out and flushed. If writing fails after the file was opened and
// `undo` is given, the file is written back to those `undo_len` bytes, so a
// failure never leaves it half-written. 0 when everything reached the file
// and the stream closed cleanly; -1 otherwise.
int write_whole_file(const std::string& path, const unsigned char* data, int32_t len,
                     const unsigned char* undo = nullptr, int32_t undo_len = 0);

#endif
