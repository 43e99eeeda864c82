// in_place.h - decryption of one open file where it lies, a chunk at a time,
// shared by the tree walk and decrypt_file_in_place().
#ifndef PATCH_DECRYPT_IN_PLACE_H
#define PATCH_DECRYPT_IN_PLACE_H

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "resources.h"
#include "threads.h"

// The most threads that decrypt one file, whatever the build setting and
// the number of cores: each holds two chunk buffers of its own, so this is
// what bounds the memory the parts take (3.5 MiB of buffers at most beside
// the first thread's).
constexpr int kMaxDecryptThreads = kMaxThreads;

// The least a part of a file is: smaller files are decrypted by one thread,
// where starting more would cost more than they give.
constexpr int32_t kMinPartSize = 1 << 20;

// The threads a run may decrypt with: usable_threads().
int decrypt_threads_allowed();

// How many parts a file of `len` bytes is decrypted in, each by a thread of
// its own, with `threads` threads allowed: 1 below two parts of
// kMinPartSize, otherwise as many as `threads` and kMinPartSize allow.
int decrypt_parts(int32_t len, int threads);

// What each thread but the first decrypts with: its chunk buffers and a
// cipher context set up with the key. Taken at the first file that is
// split, kept for the next ones.
struct PartBuffers {
  std::unique_ptr<unsigned char[]> in;
  std::unique_ptr<unsigned char[]> out;
  CipherCtx decrypt;
};

// The two chunk buffers, taken at the first file and kept for the next ones,
// and the cipher context that puts ciphertext back after a failed write, set
// up with them: a restore must not depend on memory that may have run out.
struct ChunkBuffers {
  std::unique_ptr<unsigned char[]> in;   // ciphertext as read
  std::unique_ptr<unsigned char[]> out;  // its plaintext
  CipherCtx restore;                     // AES-256-CBC encryption under the key, no padding
  // Decryption under the key, keyed once and given each file's chaining
  // value: a context per file would look the cipher up and expand the key
  // again for every file.
  CipherCtx last_block;  // padding on: each file's last block
  CipherCtx first_part;  // no padding: the part of each file that starts it
  // Threads a file may be decrypted by (decrypt_threads_allowed() unless
  // set otherwise), and the buffers of all but the first. Buffers that
  // cannot be had mean fewer threads, never a failure.
  int threads = decrypt_threads_allowed();
  std::vector<PartBuffers> parts;
  // The last device whose file system was found to write in place: it
  // needs no look at its free space again.
  bool in_place_known = false;
  dev_t in_place_dev = 0;
};

// Opens the regular file `name` in the directory `dir_fd` for reading and
// writing, once the kernel has said that no descriptor or mapping of it is
// open for writing anywhere (a read lease on `read_fd`, given back at once).
// `read_fd` is the same name opened read-only with O_NOFOLLOW | O_NONBLOCK,
// `st` its fstat(): a read-only descriptor is no writer, as our own
// descriptor for writing would be, so the lease is asked for on it first.
// Readers are let be, before and during decryption: they cannot change what
// is decrypted. No one can begin to write meanwhile but root and the run's
// user: whoever else held the file for writing from before the package was
// taken over is found here. 0 with the descriptor in *out, the same file as
// `read_fd`; -1 after a line naming `display`, with nothing read or
// written.
int open_for_rewrite(int dir_fd, const char* name, int read_fd, const struct stat& st, const std::string& display,
                     Fd* out);

// Decrypts the regular file open for reading and writing as `fd` (by
// open_for_rewrite()), whose fstat() is `st`, in place, and gives it its mode
// back. `display` names it in messages. On a file system that writes out of
// place, nothing is written unless it has as many free blocks as the file
// has. A file of several MiB is split into parts that threads decrypt at
// once (decrypt_parts()); the call returns once every part is written, and
// what is written is what one thread would write. 0 when the plaintext is in
// the file; -1 otherwise, with the file's bytes and mode as they were
// (unless a restore failed, which is reported as damage).
int decrypt_open_file(int fd, const struct stat& st, const std::string& display, ChunkBuffers* bufs);

// What decrypt_open_file() checks before it writes anything, and nothing
// more: the size, the free space, the length and the padding of the last
// block, reading only the last two blocks. 0 when the file would decrypt;
// -1 after the lines the decryption would print.
int check_open_file(int fd, const struct stat& st, const std::string& display, ChunkBuffers* bufs);

// Whether the file system of the directory `dir_fd` may not write data
// where a write names: a FUSE file system is a program of its own, and
// some keep a position per open file and write there whatever offset the
// write names (fusefat 0.1a, after a read), so a rewrite in place would
// scatter the plaintext and still count as done.
bool writes_through_a_program(int dir_fd);

// Tries that on `fd`, an empty regular file of ours open for reading and
// writing on such a file system, with the pattern of a rewrite in place
// (a read, then a write before the read's end), reading back what the
// file system kept rather than what the page cache holds; the file is left
// empty. 0 when the data landed where it was told, 1 when it did not, -1
// with errno when it could not be tried (a full file system).
int writes_land_where_told(int fd);

#endif
