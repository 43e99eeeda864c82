// patch-pack: makes encrypted patch packages on the build host and checks
// them before they ship; see README.md and `patch-pack --help`.
#include <openssl/crypto.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "key_file.h"
#include "options.h"
#include "pack.h"
#include "text.h"
#include "verify.h"

#ifndef PATCH_PACK_DEFAULT_KEY_FILE
#error "PATCH_PACK_DEFAULT_KEY_FILE must be set by the build"
#endif

namespace {

const int kDone = 0;
const int kFailed = 1;
const int kUsage = 2;

// A report nobody received is a failure: `patch-pack --verify pkg > full`
// must not look like a clean package.
int flush_stdout(int rc) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::perror("patch-pack: standard output");
    return kFailed;
  }
  return rc;
}

// The key stays in this process only; it never goes on a command line,
// where other users could read it.
struct KeyWipe {
  KeyPair* key;
  ~KeyWipe() { OPENSSL_cleanse(key, sizeof *key); }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Options opts;
  std::string error;
  if (parse_options(args, &opts, &error) != 0) {
    std::fprintf(stderr, "patch-pack: %s\nTry 'patch-pack --help' for more information.\n", error.c_str());
    return kUsage;
  }
  if (opts.command == Command::kHelp) {
    std::fputs(usage_text().c_str(), stdout);
    return flush_stdout(kDone);
  }
  if (opts.command == Command::kVersion) {
    std::printf("patch-pack %s\n", PATCH_PACK_VERSION);
    return flush_stdout(kDone);
  }

  std::string key_file = opts.key_file;
  if (key_file.empty()) {
    key_file = PATCH_PACK_DEFAULT_KEY_FILE;
    if (key_file.empty()) {
      std::fprintf(stderr, "patch-pack: no key file: this build has no default, give --key-file FILE\n");
      return kUsage;
    }
    if (PATCH_PACK_DEFAULT_IS_DEV_KEY) {
      std::fprintf(stderr,
                   "patch-pack: warning: no --key-file, using the development key %s: anyone with the "
                   "sources can read such packages and make ones its devices accept\n",
                   printable(key_file).c_str());
    } else {
      std::fprintf(stderr, "patch-pack: warning: no --key-file, using the build's default key file %s\n",
                   printable(key_file).c_str());
    }
  }
  KeyPair key{};
  KeyWipe wipe{&key};
  if (read_key_file(key_file, &key, &error) != 0) {
    std::fprintf(stderr, "patch-pack: %s\n", printable(error).c_str());
    return kFailed;
  }

  if (opts.command == Command::kVerify) {
    return flush_stdout(verify_package(opts.package, key) == 0 ? kDone : kFailed);
  }

  catch_stop_signals();
  PackSummary s;
  if (pack_tree(opts.source, opts.package, key, &s) != 0) {
    // What was written is gone; end as the signal would have ended us, so
    // that a shell sees the interruption.
    if (int sig = caught_signal()) {
      OPENSSL_cleanse(&key, sizeof key);
      std::signal(sig, SIG_DFL);
      std::raise(sig);
    }
    return kFailed;
  }
  std::printf("packed %s (%s), %s and %s into %s\n", counted(s.files, "file").c_str(), human_bytes(s.bytes).c_str(),
              counted(s.dirs, "directory", "directories").c_str(), counted(s.links, "link").c_str(),
              printable(opts.package).c_str());
  return flush_stdout(kDone);
}
