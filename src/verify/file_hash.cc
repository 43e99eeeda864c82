#include "file_hash.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "out_of_memory.h"
#include "printable.h"

std::string path_problem(const std::string& path, const char* what) {
  int err = errno;
  return path + ": " + what + " (" + std::strerror(err) + ")";
}

int hash_open_file(int fd, int64_t size, FileHasher* h, ManifestEntry* e, std::string* problem,
                   const std::atomic<uint64_t>* first_failure, uint64_t seq) {
  // SHA-256 fails only when the library cannot have the memory it needs:
  // that says nothing about the file.
  EVP_MD_CTX* ctx = h->md.get();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    throw_out_of_memory();
  }
  // The size fstat() gave, no more: a read that would only find the end
  // costs a system call for each of many small files.
  int64_t total = 0;
  while (total < size) {
    if (first_failure != nullptr && first_failure->load(std::memory_order_acquire) < seq) return -1;
    size_t want = static_cast<size_t>(std::min<int64_t>(size - total, static_cast<int64_t>(h->buf.size())));
    ssize_t n = ::read(fd, h->buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *problem = path_problem(e->path, "cannot be read");
      return -1;
    }
    if (n == 0) {
      *problem = e->path + ": changed while it was read";
      return -1;
    }
    total += n;
    if (EVP_DigestUpdate(ctx, h->buf.data(), static_cast<size_t>(n)) != 1) {
      ERR_clear_error();
      throw_out_of_memory();
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &md_len) != 1) {
    ERR_clear_error();
    throw_out_of_memory();
  }
  e->size = total;
  e->sha256 = hex_text(md, md_len);
  return 0;
}

HashPool::HashPool(int threads) : threads_(threads) {}

HashPool::~HashPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    queue_.clear();
    // Behind this "failure" is every file: a worker gives up the one it
    // hashes at its next read rather than finish a large file no one waits
    // for.
    first_failure_.store(0, std::memory_order_release);
  }
  wake_.notify_all();
  for (auto& w : workers_) ::pthread_join(w->id, nullptr);
}

void* HashPool::run(void* arg) {
  Worker* w = static_cast<Worker*>(arg);
  w->pool->work(w);
  return nullptr;
}

// How many descriptors workers may hold at once: each holds the file it
// hashes and may have one more waiting. The walk's own (the directories it
// is in, the next it opens, the next file) must stay free whatever the
// workers hold, and a device's open-file limit may be low: as many as
// could be opened right now, less a margin for the walk, up to what the
// workers could use.
int HashPool::spare_descriptors() const {
  const int wanted = 2 * (threads_ - 1) + kWalkDescriptors;
  std::vector<Fd> probe;
  probe.reserve(static_cast<size_t>(wanted));
  while (static_cast<int>(probe.size()) < wanted) {
    Fd fd(::open("/", O_PATH | O_CLOEXEC));
    if (fd.get() < 0) break;
    probe.push_back(std::move(fd));
  }
  return std::max(0, static_cast<int>(probe.size()) - kWalkDescriptors);
}

void HashPool::start_workers() {
  started_ = true;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return;
  // They call nothing deep: a small stack keeps the address space a 32-bit
  // device needs small too.
  ::pthread_attr_setstacksize(&attr, 256 * 1024);
  // Workers that cannot be had, for threads or descriptors, leave their
  // files to the walking thread: never a failure. (Memory that runs out
  // here has been said, as anywhere: the run ends once the walk is done.)
  const int workers = std::min(threads_ - 1, spare_descriptors() / 2);
  try {
    while (static_cast<int>(workers_.size()) < workers) {
      std::unique_ptr<Worker> w(new Worker{this, FileHasher{}, pthread_t{}});
      if (!w->hasher.md) break;
      if (::pthread_create(&w->id, &attr, run, w.get()) != 0) break;
      workers_.push_back(std::move(w));
    }
  } catch (const std::bad_alloc&) {
  }
  ::pthread_attr_destroy(&attr);
}

bool HashPool::offer(Fd* fd, ManifestEntry* e, uint64_t seq) {
  if (threads_ < 2) return false;
  if (!started_) start_workers();
  std::lock_guard<std::mutex> lock(mu_);
  // No more waiting than there are workers: each waiting file holds a
  // descriptor, and the open-file limit of a device may be low. With every
  // worker busy and one file waiting for each, the walking thread does
  // better to hash this one itself than to wait.
  if (workers_.empty() || queue_.size() >= workers_.size()) return false;
  queue_.push_back(Job{Fd(fd->release()), std::move(*e), seq});
  wake_.notify_one();
  return true;
}

void HashPool::work(Worker* w) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    std::string problem;
    int rc = -1;
    try {
      rc = hash_open_file(job.fd.get(), job.entry.size, &w->hasher, &job.entry, &problem, &first_failure_, job.seq);
    } catch (const std::bad_alloc&) {
      // Said where it happened (out_of_memory()); the walk ends with it once
      // every worker is done.
      ran_out_.store(true);
    }
    job.fd = Fd(-1);
    lock.lock();
    if (rc == 0) {
      done_.push_back(std::move(job.entry));
      done_count_.fetch_add(1, std::memory_order_release);
    } else if (!problem.empty()) {
      keep_first_failure(job.seq, std::move(problem));
    }
    --running_;
    idle_.notify_all();
  }
}

void HashPool::take_done(std::vector<ManifestEntry>* out) {
  if (done_count_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& e : done_) out->push_back(std::move(e));
  done_.clear();
  done_count_.store(0, std::memory_order_release);
}

void HashPool::finish() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0 && queue_.empty(); });
}

void HashPool::fail(uint64_t seq, std::string problem) {
  std::lock_guard<std::mutex> lock(mu_);
  keep_first_failure(seq, std::move(problem));
}

void HashPool::keep_first_failure(uint64_t seq, std::string problem) {
  if (seq >= first_failure_.load(std::memory_order_relaxed)) return;
  first_failure_.store(seq, std::memory_order_release);
  first_problem_ = std::move(problem);
}

std::string HashPool::first_problem() {
  std::lock_guard<std::mutex> lock(mu_);
  return first_problem_;
}
