// decrypt.h - turns every encrypted file under a package tree back into
// plaintext, in place. The runner calls decrypt_tree() once, after the key
// material is ready and the crypto library is set up, and before the patch
// script starts.
//
// Each file is one AES-256-CBC ciphertext with PKCS#7 padding under
// patch_key / patch_iv, no header or trailer. Failures are printed where they
// happen (see docs/reference.md) and end the work on that one file or directory only.
#ifndef PATCH_DECRYPT_DECRYPT_H
#define PATCH_DECRYPT_DECRYPT_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

// The key material (32-byte key, 16-byte IV), set once by the runner before
// decrypt_tree() is first called and never changed.
extern unsigned char* patch_key;
extern unsigned char* patch_iv;

// Files and directories by device and inode.
using FileIds = std::set<std::pair<dev_t, ino_t>>;

// Files are read, decrypted and written back this many bytes at a time,
// through two buffers taken once per walk: memory does not grow with the
// file. A file up to this size is read whole before anything is written.
constexpr int32_t kChunkSize = 256 * 1024;

// Walks the open directory `top_fd` depth-first and decrypts every regular
// file in place. `top_real` is the top's absolute path without links;
// `display` is how the top is shown in messages. A symbolic link is followed
// only when it leads to a place inside the tree; one that leads outside is
// reported and left alone. A file or directory reached a second time (hard
// links, links within the tree, link cycles) is skipped quietly, and entries
// that are neither regular files nor directories are never read. Each file
// whose plaintext was written is added to `decrypted` (unless null); files
// in `leave_alone` (unless null) are left as they are and directories in it
// are not entered, without a line.
// A termination signal deferred with defer_stop_signals() ends the walk
// once the file at hand is whole again.
// *left (unless null) tells what the walk left as it was, each entry with
// its line: a caller that must have the whole tree decrypted looks there.
// 0 once the top has been read to its end, whatever happened to its entries.
struct NotDecrypted {
  int count = 0;      // entries left as they were (files left alone by the caller not counted)
  std::string first;  // the first of them, as shown
};
int decrypt_tree(int top_fd, const std::string& top_real, const std::string& display, FileIds* decrypted,
                 const FileIds* leave_alone = nullptr, NotDecrypted* left = nullptr);

// Walks the tree as decrypt_tree() does and prints the same lines for what a
// run would not decrypt, but writes nothing: each file is opened as the run
// opens it, and only its size and its last two blocks are looked at. Files
// that would be decrypted are added to `would_decrypt`. The number of
// entries a run would leave as they are.
int judge_tree(int top_fd, const std::string& top_real, const std::string& display, FileIds* would_decrypt,
               const FileIds* leave_alone = nullptr);

// The same for the directory at `dir` (opened following links).
// -1 when it cannot be opened.
int decrypt_tree(const std::string& dir);

// Decrypts the regular file at `path` (the last component is not followed)
// and writes the plaintext back into the same file, then gives it its mode
// back (0755 when that fails). Nothing is written before the whole file is
// known to decrypt; a write that fails half-way puts the overwritten bytes
// back. 0 when the plaintext has been written; -1 otherwise, with the file
// holding its ciphertext and mode.
int decrypt_file_in_place(const std::string& path);

// How far decryption has got in this process, whichever thread did the
// work: the regular files taken and the ciphertext bytes decrypted (in a
// judging walk, the bytes of the files judged). A progress line reads them;
// nothing else depends on them. `changed`, when set, is called after each
// count, by the thread that counted: it must be cheap and thread-safe.
struct DecryptCounts {
  std::atomic<uint64_t> files{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<void (*)()> changed{nullptr};

  void add(uint64_t new_files, uint64_t new_bytes) {
    if (new_files != 0) files.fetch_add(new_files, std::memory_order_relaxed);
    if (new_bytes != 0) bytes.fetch_add(new_bytes, std::memory_order_relaxed);
    if (void (*hook)() = changed.load(std::memory_order_relaxed)) hook();
  }
};
DecryptCounts& decrypt_counts();

#endif
