// verify.h - patch-pack --verify: reads a package, changes nothing, and
// reports what would go wrong when the device tool applies it: files that
// do not decrypt under the key (not a positive multiple of 16 bytes, bad
// padding, 2 GiB or more), a missing or non-executable `patch`, entries
// the device tool skips (FIFOs, sockets, devices, dangling links), links
// that would lead it out of the package, modes the device's ownership rule
// refuses (mode_rule.h) and what runs of the device tool leave beside
// patch_data.
#ifndef PATCH_PACK_VERIFY_H
#define PATCH_PACK_VERIFY_H

#include <openssl/evp.h>

#include <string>

#include "key_file.h"

// Prints one line per problem on stdout ("PATH: problem"), then a summary
// ("N files, M bytes of ciphertext, K problems with KEY_LABEL", the label
// naming the key by id and file). With a `verify_key`, the package must
// also be signed with it the way the device checks: manifest.sig a
// signature of manifest, and patch_data exactly what manifest lists; each
// difference is a problem line of its own, ahead of the others. 0 when
// there was no problem; -1 otherwise.
int verify_package(const std::string& package, const KeyPair& key, const std::string& key_label,
                   EVP_PKEY* verify_key);

#endif
