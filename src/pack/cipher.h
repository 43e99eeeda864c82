// cipher.h - the package file format, streamed. Every file under
// patch_data is, whole, one AES-256-CBC ciphertext with PKCS#7 padding under
// the key file's key and IV, with no header, salt or trailer: what
// `openssl enc -aes-256-cbc -K KEY -iv IV` writes. The packer encrypts into
// it and --verify checks against it, a chunk at a time, so memory stays
// small whatever the size of a file.
#ifndef PATCH_PACK_CIPHER_H
#define PATCH_PACK_CIPHER_H

#include <cstdint>
#include <functional>
#include <string>

#include "key_file.h"

// The device tool holds sizes in signed 32 bits: a package file must be
// smaller than 2 GiB.
const int64_t kMaxPackageFileSize = INT32_MAX;

// Size of the ciphertext of `plain_size` bytes: padding always adds 1 to 16.
int64_t encrypted_size(int64_t plain_size);

// True when a source file of `plain_size` bytes still makes a package file
// the device tool reads.
bool fits_package(int64_t plain_size);

// Told the bytes read since its last call; a non-zero result stops the
// stream (an interrupted pack).
using ChunkDone = std::function<int(uint64_t)>;

// Reads `in_fd` to its end and writes its ciphertext to `out_fd`. 0 when all
// of it was written; -1 with *error saying what failed ("cannot read: ...",
// "cannot write: ...", "grew to 2 GiB or more while being read",
// "interrupted"). The descriptors stay open.
int encrypt_stream(int in_fd, int out_fd, const KeyPair& key, const ChunkDone& done, std::string* error);

// Reads `in_fd` to its end and decrypts it, keeping nothing. 0 when it is a
// valid ciphertext under the key; -1 with *error saying why not. A wrong key
// shows as bad padding in all but about 1 file in 256: the format has no
// other check.
int check_decrypts(int in_fd, const KeyPair& key, const ChunkDone& done, std::string* error);

#endif
