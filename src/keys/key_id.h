// key_id.h - a short public name for a key and IV: the first 8 bytes of
// SHA-256 over the 32-byte key followed by the 16-byte IV, as 16 lower-case
// hex digits. patch-pack --version shows it for its key file and
// patch-runner --version for the key it is built for, so that a maker can
// tell whether the two match without either tool showing the key.
#ifndef PATCH_KEYS_KEY_ID_H
#define PATCH_KEYS_KEY_ID_H

#include <string>

constexpr int kKeyIdLen = 8;  // bytes, shown as twice as many hex digits

// The id of the 32-byte `key` and 16-byte `iv`; "" when the crypto library
// fails. Nothing of the key stays behind in memory this function owns.
std::string key_id(const unsigned char* key, const unsigned char* iv);

#endif
