// threads.h - how many threads a run may keep busy at once. Decryption
// splits a large file across them, and the manifest check hashes files on
// them; both ask here, so one build setting and one answer cover both.
#ifndef PATCH_COMMON_THREADS_H
#define PATCH_COMMON_THREADS_H

// The most threads any one job uses, whatever the build setting and the
// number of cores: each holds buffers of its own, so this is what bounds
// the memory they take.
constexpr int kMaxThreads = 8;

// The cores sched_getaffinity() lets this process use, no more than the
// build's PATCH_DECRYPT_THREADS (0: no cap of its own) and kMaxThreads. At
// least 1; builds against OpenSSL before 1.1.0, whose locking callbacks the
// tools do not set up, always 1.
int usable_threads();

#endif
