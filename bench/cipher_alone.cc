// cipher-alone - what AES-256-CBC decryption alone costs on this machine (or
// emulated core): MIB MiB of memory decrypted through the EVP calls the
// runner makes, a chunk at a time, from one buffer into another, nothing
// read or written. Prints the seconds the cipher calls took (CLOCK_MONOTONIC
// around them; the set-up and filling the buffers is not counted) and the
// bytes:
//
//   cipher-alone MIB [CHUNK_KIB]      (CHUNK_KIB: 256, the runner's chunk)
//   0.812345 67108864
//
// bench/run times it beside the ARM runner on a file of the same size: the
// runner's speed as a share of the cipher's.
#include <openssl/evp.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

double now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: cipher-alone MIB [CHUNK_KIB]\n");
    return 2;
  }
  const long mib = std::atol(argv[1]);
  const long chunk = (argc == 3 ? std::atol(argv[2]) : 256) * 1024;
  if (mib <= 0 || chunk <= 0 || chunk % 16 != 0 || chunk > (1L << 30)) {
    std::fprintf(stderr, "cipher-alone: MIB and CHUNK_KIB must be positive\n");
    return 2;
  }
  std::unique_ptr<unsigned char[]> in(new unsigned char[static_cast<size_t>(chunk)]);
  std::unique_ptr<unsigned char[]> out(new unsigned char[static_cast<size_t>(chunk)]);
  // Any bytes decrypt with padding off; the key and IV do not change the cost.
  for (long i = 0; i < chunk; ++i) in[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 131 + i / 977);
  unsigned char key[32];
  unsigned char iv[16];
  std::memset(key, 0x5a, sizeof key);
  std::memset(iv, 0xa5, sizeof iv);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    std::fprintf(stderr, "cipher-alone: cannot set up the cipher\n");
    return 1;
  }
  const long long total = static_cast<long long>(mib) << 20;
  // One untimed chunk first: the library's tables and the buffers' pages.
  int n = 0;
  EVP_DecryptUpdate(ctx, out.get(), &n, in.get(), static_cast<int>(chunk));
  const double start = now();
  for (long long done = 0; done < total; done += chunk) {
    const int len = static_cast<int>(total - done < chunk ? total - done : chunk);
    if (EVP_DecryptUpdate(ctx, out.get(), &n, in.get(), len) != 1) {
      std::fprintf(stderr, "cipher-alone: decryption failed\n");
      return 1;
    }
  }
  const double took = now() - start;
  EVP_CIPHER_CTX_free(ctx);
  std::printf("%.6f %lld\n", took, total);
  return 0;
}
