// file_hash.h - the SHA-256 of a package's files for its manifest: on the
// walking thread, or, for files large enough to be worth the hand-over, on
// worker threads, so that a signed run and the packer hash with every core
// the process may use (usable_threads()). The walk stays one thread: it
// opens each file where it lists it and hands over the open descriptor,
// and it alone sees the results, as if it had hashed every file itself.
#ifndef PATCH_VERIFY_FILE_HASH_H
#define PATCH_VERIFY_FILE_HASH_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "manifest.h"
#include "resources.h"

// Files are read this many bytes at a time, into one buffer per thread.
constexpr size_t kHashReadChunk = 256 * 1024;

// Files smaller than this are hashed by the walking thread: handing them
// over would cost about as much as hashing them.
constexpr int64_t kHashHandOverSize = 64 * 1024;

// What one thread hashes with: a read buffer and a digest context.
struct FileHasher {
  std::vector<unsigned char> buf = std::vector<unsigned char>(kHashReadChunk);
  MdCtx md = new_md_ctx();
};

// "PATH: WHAT (the text of errno)": how the manifest's walk and its hashing
// say that an entry cannot be read.
std::string path_problem(const std::string& path, const char* what);

// Reads the open regular file `fd` up to `size` (what fstat() gave) and
// sets e->sha256 and e->size. 0; or -1 with *problem ("PATH: why", PATH
// being e->path). A file that is shorter than `size` "changed while it was
// read". When the crypto library cannot have the memory it needs, memory
// ran out (out_of_memory.h) and std::bad_alloc is thrown. With
// `first_failure`, the hash is given up before any read once a failure
// earlier in the walk than `seq` is recorded there: -1 and no problem.
int hash_open_file(int fd, int64_t size, FileHasher* h, ManifestEntry* e, std::string* problem,
                   const std::atomic<uint64_t>* first_failure = nullptr, uint64_t seq = 0);

// Worker threads for the walk of one tree, started at the first file handed
// over. Entries carry their place in the walk (`seq`, rising): after a
// failure, only the failure first in that order is reported, as a walk on
// one thread would have stopped there, and files after it are left unread.
class HashPool {
 public:
  // Up to `threads` threads hash at once, the walking thread included.
  explicit HashPool(int threads);
  // Stops the workers, dropping what they have not started (after an
  // exception; a finished walk calls finish() first).
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // Takes over the open file `*fd` (of e->size bytes, as fstat() gave) to
  // be hashed into `*e` on a worker. False, with both untouched, when no
  // worker can take it now: the caller hashes it itself.
  bool offer(Fd* fd, ManifestEntry* e, uint64_t seq);
  // Entries hashed since the last call, in any order.
  void take_done(std::vector<ManifestEntry>* out);
  // Waits until every file handed over is hashed or given up.
  void finish();

  // Records `problem` as the failure at `seq`; the first in walk order is
  // kept.
  void fail(uint64_t seq, std::string problem);
  // Whether any failure has been recorded.
  bool failed() const { return first_failure_.load(std::memory_order_acquire) != kNone; }
  // After finish(): the failure first in walk order ("" when none), and
  // whether memory ran out on a worker.
  std::string first_problem();
  bool ran_out_of_memory() const { return ran_out_.load(); }

 private:
  struct Job {
    Fd fd;
    ManifestEntry entry;
    uint64_t seq;
  };
  struct Worker {
    HashPool* pool;
    FileHasher hasher;
    pthread_t id;
  };
  static constexpr uint64_t kNone = UINT64_MAX;
  // Descriptors left for the walk itself, beside what workers hold.
  static constexpr int kWalkDescriptors = 8;

  static void* run(void* arg);
  void work(Worker* w);
  void start_workers();
  int spare_descriptors() const;
  // fail(), with mu_ held.
  void keep_first_failure(uint64_t seq, std::string problem);

  const int threads_;
  bool started_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::mutex mu_;
  std::condition_variable wake_;  // a job was queued, or the pool stops
  std::condition_variable idle_;  // a job finished
  std::deque<Job> queue_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<ManifestEntry> done_;
  std::atomic<size_t> done_count_{0};
  std::atomic<uint64_t> first_failure_{kNone};
  std::string first_problem_;
  std::atomic<bool> ran_out_{false};
};

#endif
