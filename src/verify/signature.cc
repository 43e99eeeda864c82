#include "signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "manifest.h"
#include "out_of_memory.h"
#include "printable.h"
#include "resources.h"

namespace {

// Far above any real signature; a package cannot make the device read a
// file of any size into memory (kMaxManifestSize says the same for the
// manifest).
constexpr off_t kMaxSignature = 64 << 10;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The curve of an EC key, as a NID; NID_undef for anything else.
int curve_of(EVP_PKEY* key) {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  char name[64];
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1) return NID_undef;
  int nid = OBJ_sn2nid(name);
  return nid != NID_undef ? nid : OBJ_txt2nid(name);
#else
  EC_KEY* ec = EVP_PKEY_get1_EC_KEY(key);
  if (ec == nullptr) return NID_undef;
  int nid = EC_GROUP_get_curve_name(EC_KEY_get0_group(ec));
  EC_KEY_free(ec);
  return nid;
#endif
}

// Reads the regular file `name` in `dir_fd` whole, refusing anything above
// `max` bytes. 0, or -1 with *problem.
int read_small_file(int dir_fd, const char* name, off_t max, std::string* data, std::string* problem) {
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    *problem = std::string(name) + ": " + (errno == ENOENT ? "missing" : std::strerror(errno));
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *problem = std::string(name) + ": not a regular file";
    return -1;
  }
  if (st.st_size > max) {
    *problem = std::string(name) + ": too large";
    return -1;
  }
  data->assign(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < data->size()) {
    ssize_t n = ::read(fd.get(), &(*data)[done], data->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *problem = std::string(name) + ": cannot be read";
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Whether the error queue can hold an error. The library takes it from the
// heap at its first use and, when it cannot, drops every error: a failed
// allocation would then look like a signature that does not match.
bool error_queue_works() {
  ERR_clear_error();
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  ERR_raise(ERR_LIB_USER, 1);
#else
  ERR_put_error(ERR_LIB_USER, 0, 1, __FILE__, __LINE__);
#endif
  return ERR_get_error() != 0;
}

}  // namespace

Pkey public_key_from_pem(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(const_cast<char*>(pem.data()), static_cast<int>(pem.size())));
  if (!bio) throw_out_of_memory();
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  // A key that could not be built for want of memory is no bad key.
  if (crypto_errors_say_out_of_memory() && !key) throw_out_of_memory();
  return key;
}

Pkey private_key_from_file(const std::string& path, std::string* problem) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    int err = errno;
    ERR_clear_error();
    *problem = path + ": cannot be read (" + std::strerror(err) + ")";
    return Pkey();
  }
  // No passphrase prompt: signing runs unattended.
  Pkey key(PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  ERR_clear_error();
  if (!key) *problem = path + ": not an unencrypted PEM private key";
  return key;
}

int check_key_kind(EVP_PKEY* key, std::string* why) {
  switch (EVP_PKEY_base_id(key)) {
    case EVP_PKEY_RSA:
      if (EVP_PKEY_bits(key) >= 2048) return 0;
      *why = "an RSA key of " + std::to_string(EVP_PKEY_bits(key)) + " bits (2048 or more are needed)";
      return -1;
    case EVP_PKEY_EC: {
      int nid = curve_of(key);
      if (nid == NID_X9_62_prime256v1 || nid == NID_secp384r1) return 0;
      *why = "an EC key on a curve other than P-256 or P-384";
      return -1;
    }
    default:
      *why = "neither an RSA nor an EC key";
      return -1;
  }
}

int verify_signature(EVP_PKEY* key, const std::string& data, const std::string& sig) {
  if (!error_queue_works()) return -1;
  MdCtx ctx = new_md_ctx();
  // The context is used once: the final step may work on it in place. Left
  // to copy it, a copy that fails for want of memory puts nothing on the
  // error queue and reads like a wrong signature.
  if (ctx) EVP_MD_CTX_set_flags(ctx.get(), EVP_MD_CTX_FLAG_FINALISE);
  // Setting up and hashing fail only for want of memory: the key is one the
  // device can verify with, checked when the tool was built.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestVerifyUpdate(ctx.get(), data.data(), data.size()) != 1) {
    ERR_clear_error();
    return -1;
  }
  int rc = EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
  // A bad signature is an answer, not an error to report later; a failed
  // allocation while checking it is no answer at all.
  if (crypto_errors_say_out_of_memory()) return -1;
  return rc == 1 ? 1 : 0;
}

int sign_data(EVP_PKEY* key, const std::string& data, std::string* sig) {
  MdCtx ctx = new_md_ctx();
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSignUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1) {
    return -1;
  }
  sig->assign(len, '\0');
  if (EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char*>(&(*sig)[0]), &len) != 1) return -1;
  sig->resize(len);
  return 0;
}

std::string public_key_fingerprint(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  int ok = EVP_Digest(der, static_cast<size_t>(len), md, &md_len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return ok == 1 ? hex_text(md, md_len) : "";
}

std::string signed_package_info(int package_fd, EVP_PKEY* key, PackageInfo* info,
                                std::vector<ManifestEntry>* listed) {
  std::string manifest;
  std::string sig;
  std::string problem;
  if (read_small_file(package_fd, "manifest", static_cast<off_t>(kMaxManifestSize), &manifest, &problem) != 0 ||
      read_small_file(package_fd, "manifest.sig", kMaxSignature, &sig, &problem) != 0) {
    return problem;
  }
  int verified = verify_signature(key, manifest, sig);
  if (verified < 0) throw_out_of_memory();
  if (verified != 1) return "manifest.sig: not a signature of manifest by this key";
  std::vector<ManifestEntry> entries;
  if (parse_manifest(manifest, listed != nullptr ? listed : &entries, &problem, info) != 0) return problem;
  return "";
}

std::vector<std::string> check_signed_package(int package_fd, int data_fd, EVP_PKEY* key, const PackageJudge& judge,
                                              PackageInfo* info) {
  std::vector<ManifestEntry> listed;
  PackageInfo named;
  std::string problem = signed_package_info(package_fd, key, &named, &listed);
  if (!problem.empty()) return {problem};
  if (judge) {
    problem = judge(named);
    if (!problem.empty()) return {problem};
  }
  if (info != nullptr) *info = named;
  std::vector<std::string> problems = check_tree(data_fd, listed);
  for (std::string& p : problems) p = "patch_data/" + p;
  return problems;
}
