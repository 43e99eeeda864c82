// Crypto library set-up and tear-down. 1.1.0 replaced the explicit calls of
// 1.0.2 with OPENSSL_init_crypto() and automatic clean-up at exit.
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdint>

#include "runner.h"

void crypto_setup() {
#if OPENSSL_VERSION_NUMBER < 0x10100000L
  ERR_load_crypto_strings();
  OPENSSL_add_all_algorithms_noconf();
  OPENSSL_config(nullptr);
#else
  // Loading the configuration as part of the library's initialisation would
  // drop the errors of a bad file. Loaded by hand, they stay queued, and the
  // first report of library errors shows them ahead of its own. NO_LOAD_CONFIG
  // keeps later implicit initialisations from loading it a second time.
  uint64_t opts = OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                  OPENSSL_INIT_NO_LOAD_CONFIG;
#ifdef OPENSSL_INIT_NO_ATEXIT
  // Without the library's clean-up at exit: it would free its thousands of
  // tables and error texts one by one just before the process goes, which
  // frees them all at once, and on a slow core (or an emulated one) that
  // costs about as much as loading the configuration. Everything stays
  // reachable to the end, so memory checkers see no leak; what a provider
  // or engine that the configuration loaded holds open, the kernel closes.
  opts |= OPENSSL_INIT_NO_ATEXIT;
#endif
  OPENSSL_init_crypto(opts, nullptr);
  CONF_modules_load_file(nullptr, nullptr, CONF_MFLAGS_IGNORE_MISSING_FILE | CONF_MFLAGS_DEFAULT_SECTION);
#endif
}

void crypto_teardown() {
#if OPENSSL_VERSION_NUMBER < 0x10100000L
  EVP_cleanup();
  ERR_free_strings();
#endif
}
