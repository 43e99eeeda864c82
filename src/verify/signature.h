// signature.h - the maker's signature over the package manifest: RSA of 2048
// bits or more with PKCS#1 v1.5, or ECDSA on P-256 or P-384 (DER), both over
// SHA-256, exactly what `openssl dgst -sha256 -sign KEY.pem` writes. Shared
// by the runner (which verifies with a public key built into it) and the
// packer (which signs and checks).
#ifndef PATCH_VERIFY_SIGNATURE_H
#define PATCH_VERIFY_SIGNATURE_H

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "manifest.h"
#include "package_info.h"

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A public key from PEM text (SubjectPublicKeyInfo); null when it is none.
// Throws std::bad_alloc when the key could not be read for want of memory.
Pkey public_key_from_pem(const std::string& pem);
// A private key from a PEM file; null with *problem when it cannot be read.
Pkey private_key_from_file(const std::string& path, std::string* problem);

// 0 when the device can verify signatures of `key`'s kind; -1 with *why.
int check_key_kind(EVP_PKEY* key, std::string* why);

// 1 when `sig` is `key`'s signature over `data`; 0 when it is not; -1 when
// that could not be told (an allocation failed).
int verify_signature(EVP_PKEY* key, const std::string& data, const std::string& sig);
// 0 with the signature over `data` in *sig; -1 when the library fails.
int sign_data(EVP_PKEY* key, const std::string& data, std::string* sig);

// SHA-256 over the key's DER SubjectPublicKeyInfo, as lower-case hex: the
// same as `openssl pkey -pubin -outform DER | sha256sum`.
std::string public_key_fingerprint(EVP_PKEY* key);

// Says whether a package that names itself `info` in a manifest whose
// signature holds may be applied here: "" when it may, else the problem.
using PackageJudge = std::function<std::string(const PackageInfo& info)>;

// Reads the manifest of the package open as `package_fd` and checks its
// signature against `key`, the tree left aside: "" with what the manifest
// names in *info (and its entries in *listed, when given), else the
// problem. Throws std::bad_alloc as check_signed_package() does.
std::string signed_package_info(int package_fd, EVP_PKEY* key, PackageInfo* info,
                                std::vector<ManifestEntry>* listed = nullptr);

// Checks the package open as `package_fd` against `key`: the signature in
// manifest.sig over manifest, then, with a `judge`, what the manifest says
// the package is (*info gets it when given), then the tree under the open
// directory `data_fd` (patch_data) against the manifest, exactly. Every
// problem found, in order, as "WHAT: problem" (nothing more is looked at
// after a bad signature or manifest, or a package the judge refuses);
// empty when the package is the one that was signed.
// Throws std::bad_alloc when memory runs out, in the crypto library too:
// a check that could not be made is never reported as a bad package.
std::vector<std::string> check_signed_package(int package_fd, int data_fd, EVP_PKEY* key,
                                              const PackageJudge& judge = nullptr, PackageInfo* info = nullptr);

#endif
