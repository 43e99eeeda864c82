// Crypto library set-up and tear-down. 1.1.0 replaced the explicit calls of
// 1.0.2 with OPENSSL_init_crypto() and automatic clean-up at exit.
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "runner.h"

void crypto_setup() {
#if OPENSSL_VERSION_NUMBER < 0x10100000L
  ERR_load_crypto_strings();
  OPENSSL_add_all_algorithms_noconf();
  OPENSSL_config(nullptr);
#else
  // The default settings load the default configuration file, ignoring a
  // missing one and using the default section, as OPENSSL_config() did.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CONFIG,
                      nullptr);
#endif
}

void crypto_teardown() {
#if OPENSSL_VERSION_NUMBER < 0x10100000L
  EVP_cleanup();
  ERR_free_strings();
#endif
}
