// decrypt_bench - where the time of one in-place decryption goes, by file
// size: the whole decrypt_file_in_place() call, and its steps alone:
// reading the file a chunk at a time, the cipher, writing the plaintext back
// over the ciphertext, and opening the file and its metadata (fstat before,
// fchmod after).
//
// The files live in $PATCH_BENCH_DIR (default /dev/shm, else $TMPDIR or
// /tmp): packages sit on a RAM disk, so no disk is involved.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "decrypt.h"
#include "key_material.h"
#include "resources.h"

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Every size from one block to the largest file of a typical package.
constexpr int64_t kMinSize = 16;
constexpr int64_t kMaxSize = int64_t{64} << 20;

std::string work_dir() {
  if (const char* d = std::getenv("PATCH_BENCH_DIR")) return d;
  struct stat st;
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  if (const char* t = std::getenv("TMPDIR")) return t;
  return "/tmp";
}

// A file of its own in the work directory, removed when the benchmark ends.
class ScratchFile {
 public:
  ScratchFile() {
    static int serial = 0;
    path_ = work_dir() + "/decrypt_bench." + std::to_string(::getpid()) + "." + std::to_string(serial++);
  }
  ~ScratchFile() { ::unlink(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string random_bytes(size_t n) {
  std::mt19937_64 gen(n);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(gen() & 0xff);
  return s;
}

// Encrypts under the build's key and IV, as the package producer does.
// "" (never a valid ciphertext) when the library fails.
std::string encrypt(const std::string& plain) {
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(&out[0]);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int first = 0;
  int second = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, patch_key, patch_iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &first, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + first, &second) != 1) {
    ERR_print_errors_fp(stderr);
    return "";
  }
  out.resize(static_cast<size_t>(first + second));
  return out;
}

int put_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  f.close();
  return f ? 0 : -1;
}

std::string get_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The plaintext and ciphertext of one benchmark size.
struct Sample {
  explicit Sample(int64_t n) : plain(random_bytes(static_cast<size_t>(n))), cipher(encrypt(plain)) {}
  std::string plain;
  std::string cipher;
};

void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Timed by hand around the call alone: the framework's pause and resume
// around restoring the ciphertext would cost as much as a small file.
void BM_DecryptFileInPlace(benchmark::State& state) {
  Sample s(state.range(0));
  ScratchFile f;
  for (auto _ : state) {
    if (put_file(f.path(), s.cipher) != 0) {
      state.SkipWithError("cannot write the ciphertext");
      break;
    }
    auto start = std::chrono::steady_clock::now();
    int rc = decrypt_file_in_place(f.path());
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    if (rc != 0) {
      state.SkipWithError("decrypt_file_in_place failed");
      break;
    }
  }
  // A fast wrong answer is no result.
  if (get_file(f.path()) != s.plain) state.SkipWithError("wrong plaintext");
  finish(state);
}

// What the call does to the file besides reading and writing it: open it
// where it lies, look at it, give the mode back.
void BM_OpenStatChmod(benchmark::State& state) {
  ScratchFile f;
  if (put_file(f.path(), std::string(static_cast<size_t>(state.range(0)), 'x')) != 0)
    state.SkipWithError("cannot write the file");
  for (auto _ : state) {
    Fd fd(::open(f.path().c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || ::fchmod(fd.get(), st.st_mode & 07777) != 0) {
      state.SkipWithError("open, fstat or fchmod failed");
      break;
    }
  }
  finish(state);
}

// The reads of decrypt_file_in_place(): the file a chunk at a time into one
// buffer that is reused.
void BM_ReadChunks(benchmark::State& state) {
  Sample s(state.range(0));
  ScratchFile f;
  if (put_file(f.path(), s.cipher) != 0) state.SkipWithError("cannot write the ciphertext");
  std::string buf(kChunkSize, '\0');
  auto* b = reinterpret_cast<unsigned char*>(&buf[0]);
  const off_t len = static_cast<off_t>(s.cipher.size());
  for (auto _ : state) {
    Fd fd(::open(f.path().c_str(), O_RDONLY | O_CLOEXEC));
    for (off_t at = 0; fd.get() >= 0 && at < len; at += kChunkSize) {
      size_t n = static_cast<size_t>(std::min<off_t>(kChunkSize, len - at));
      if (::pread(fd.get(), b, n, at) != static_cast<ssize_t>(n)) {
        state.SkipWithError("reading failed");
        break;
      }
      benchmark::DoNotOptimize(b);
    }
  }
  finish(state);
}

// The cipher alone, into a buffer already in memory, with the context set
// up and freed per file as the tool does.
void BM_DecryptBuffer(benchmark::State& state) {
  Sample s(state.range(0));
  std::string out(s.cipher.size() + 64, '\0');
  auto* o = reinterpret_cast<unsigned char*>(&out[0]);
  for (auto _ : state) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int first = 0;
    int second = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, patch_key, patch_iv) != 1 ||
        EVP_DecryptUpdate(ctx.get(), o, &first, bytes(s.cipher), static_cast<int>(s.cipher.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), o + first, &second) != 1) {
      ERR_print_errors_fp(stderr);
      state.SkipWithError("decryption failed");
      break;
    }
    benchmark::DoNotOptimize(o);
  }
  if (out.compare(0, s.plain.size(), s.plain) != 0) state.SkipWithError("wrong plaintext");
  finish(state);
}

// The writes: the plaintext over the ciphertext's pages a chunk at a time,
// then the file cut to length.
void BM_WriteChunks(benchmark::State& state) {
  Sample s(state.range(0));
  ScratchFile f;
  if (put_file(f.path(), s.cipher) != 0) state.SkipWithError("cannot write the ciphertext");
  const off_t len = static_cast<off_t>(s.plain.size());
  for (auto _ : state) {
    Fd fd(::open(f.path().c_str(), O_WRONLY | O_CLOEXEC));
    for (off_t at = 0; fd.get() >= 0 && at < len; at += kChunkSize) {
      size_t n = static_cast<size_t>(std::min<off_t>(kChunkSize, len - at));
      if (::pwrite(fd.get(), bytes(s.plain) + at, n, at) != static_cast<ssize_t>(n)) {
        state.SkipWithError("writing failed");
        break;
      }
    }
    if (fd.get() < 0 || ::ftruncate(fd.get(), len) != 0) {
      state.SkipWithError("cannot open or cut the file");
      break;
    }
  }
  finish(state);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->RangeMultiplier(8)->Range(kMinSize, kMaxSize)->Unit(benchmark::kMicrosecond);
}

void sizes_real_time(benchmark::internal::Benchmark* b) {
  sizes(b);
  b->UseRealTime();
}

BENCHMARK(BM_DecryptFileInPlace)->Apply(sizes)->UseManualTime();
BENCHMARK(BM_ReadChunks)->Apply(sizes_real_time);
BENCHMARK(BM_DecryptBuffer)->Apply(sizes_real_time);
BENCHMARK(BM_WriteChunks)->Apply(sizes_real_time);
BENCHMARK(BM_OpenStatChmod)->Apply(sizes_real_time);

}  // namespace

int main(int argc, char** argv) {
  if (build_key_material(&patch_key, &patch_iv) != 0) {
    std::fprintf(stderr, "decrypt_bench: cannot build the key material\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
