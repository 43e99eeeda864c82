/*
 * Hashes key and IV joined in one stack buffer and returns the start of the digest as hex.
 */
#include "key_id.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "printable.h"

namespace {

constexpr int kKeyBytes = 32;
constexpr int kIvBytes = 16;

}  // namespace

std::string key_id(const unsigned char* key, const unsigned char* iv) {
  unsigned char both[kKeyBytes + kIvBytes];
  std::memcpy(both, key, kKeyBytes);
  std::memcpy(both + kKeyBytes, iv, kIvBytes);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  int ok = EVP_Digest(both, sizeof both, md, &md_len, EVP_sha256(), nullptr);
  // Wiped before the result is checked, so the failure return leaves no copy either; a plain
  // memset() could be optimised away.
  OPENSSL_cleanse(both, sizeof both);
  if (ok != 1 || md_len < static_cast<unsigned>(kKeyIdLen)) return "";
  return hex_text(md, static_cast<size_t>(kKeyIdLen));
}
