// patch-pack: makes encrypted patch packages on the build host and checks
// them before they ship; see README.md and `patch-pack --help`.
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "archive.h"
#include "key_file.h"
#include "key_id.h"
#include "options.h"
#include "pack.h"
#include "resources.h"
#include "signature.h"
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

// A PEM public key file is a few KiB; anything far larger is no key.
const size_t kMaxPublicKeyFile = 1 << 20;

// The key a signature is made or checked with must be one the device can
// verify with: a package signed otherwise would be refused on every device.
// Null after a line on stderr naming the file and the fault.
Pkey load_sign_key(const std::string& path) {
  std::string problem;
  Pkey key = private_key_from_file(path, &problem);
  if (key && check_key_kind(key.get(), &problem) != 0) {
    problem = path + ": " + problem + ": devices cannot verify its signatures";
    key.reset();
  }
  if (!key) std::fprintf(stderr, "patch-pack: %s\n", printable(problem).c_str());
  return key;
}

Pkey load_verify_key(const std::string& path) {
  std::string pem;
  File f(std::fopen(path.c_str(), "re"));
  if (f) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0 && pem.size() <= kMaxPublicKeyFile) pem.append(buf, n);
  }
  if (!f || std::ferror(f.get())) {
    int err = errno;
    std::string what = printable(path) + ": cannot read";
    errno = err;
    std::fprintf(stderr, "patch-pack: %s\n", errno_text(what).c_str());
    return Pkey();
  }
  Pkey key = pem.size() <= kMaxPublicKeyFile ? public_key_from_pem(pem) : Pkey();
  std::string why;
  if (!key) {
    std::fprintf(stderr, "patch-pack: %s: not a PEM public key\n", printable(path).c_str());
  } else if (check_key_kind(key.get(), &why) != 0) {
    std::fprintf(stderr, "patch-pack: %s: %s: devices cannot verify with it\n", printable(path).c_str(), why.c_str());
    key.reset();
  }
  return key;
}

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
  }
  // A stop signal reaches tar too; what was written beside the archive is
  // removed before we end as the signal would have ended us.
  if (opts.command == Command::kArchive) {
    catch_stop_signals();
    if (write_archive(opts.package, opts.archive) != 0) {
      if (int sig = caught_signal()) {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
      }
      return flush_stdout(kFailed);
    }
    std::printf("archived %s into %s\n", printable(opts.package).c_str(), printable(opts.archive).c_str());
    return flush_stdout(kDone);
  }

  std::string key_file = opts.key_file;
  if (key_file.empty()) {
    key_file = PATCH_PACK_DEFAULT_KEY_FILE;
    if (key_file.empty()) {
      std::fprintf(stderr, "patch-pack: no key file: this build has no default, give --key-file FILE\n");
      return flush_stdout(kUsage);
    }
    // --version names the file it shows the key id of: no warning there.
    if (opts.command != Command::kVersion && PATCH_PACK_DEFAULT_IS_DEV_KEY) {
      std::fprintf(stderr,
                   "patch-pack: warning: no --key-file, using the development key %s: anyone with the "
                   "sources can read such packages and make ones its devices accept\n",
                   printable(key_file).c_str());
    } else if (opts.command != Command::kVersion) {
      std::fprintf(stderr, "patch-pack: warning: no --key-file, using the build's default key file %s\n",
                   printable(key_file).c_str());
    }
  }
  KeyPair key{};
  KeyWipe wipe{&key};
  if (read_key_file(key_file, &key, &error) != 0) {
    std::fprintf(stderr, "patch-pack: %s\n", printable(error).c_str());
    return flush_stdout(kFailed);
  }

  // Every report names the key it was made with, by id and file.
  const std::string id = key_id(key.key, key.iv);
  if (id.empty()) {
    std::fprintf(stderr, "patch-pack: cannot compute the key id: the crypto library failed\n");
    return flush_stdout(kFailed);
  }
  const std::string key_label = "key " + id + " (key file " + printable(key_file) + ")";
  if (opts.command == Command::kVersion) {
    std::printf("key id: %s (key file %s)\n", id.c_str(), printable(key_file).c_str());
    return flush_stdout(kDone);
  }

  if (opts.command == Command::kVerify) {
    Pkey verify_key;
    if (!opts.verify_key.empty()) {
      verify_key = load_verify_key(opts.verify_key);
      if (!verify_key) return kFailed;
    }
    return flush_stdout(verify_package(opts.package, key, key_label, verify_key.get()) == 0 ? kDone : kFailed);
  }

  // Before anything is written: a key that cannot sign, or signs what no
  // device accepts, stops the pack here.
  Pkey sign_key;
  if (!opts.sign_key.empty()) {
    sign_key = load_sign_key(opts.sign_key);
    if (!sign_key) return kFailed;
  }

  PackageInfo info{opts.name, opts.version, opts.device_class, id};
  // Nothing is packed for an archive that could not be written.
  struct stat archive_st;
  if (!opts.archive.empty() && ::lstat(opts.archive.c_str(), &archive_st) == 0) {
    std::fprintf(stderr, "patch-pack: %s: exists: the archive goes to a new file\n", printable(opts.archive).c_str());
    return flush_stdout(kFailed);
  }

  catch_stop_signals();
  PackSummary s;
  if (pack_tree(opts.source, opts.package, key, sign_key.get(), sign_key ? &info : nullptr, &s) != 0) {
    // What was written is gone; end as the signal would have ended us, so
    // that a shell sees the interruption.
    if (int sig = caught_signal()) {
      OPENSSL_cleanse(&key, sizeof key);
      std::signal(sig, SIG_DFL);
      std::raise(sig);
    }
    return kFailed;
  }
  std::printf("packed %s (%s of plaintext), %s and %s into %s with %s\n", counted(s.files, "file").c_str(),
              human_bytes(s.bytes).c_str(), counted(s.dirs, "directory", "directories").c_str(),
              counted(s.links, "link").c_str(), printable(opts.package).c_str(), key_label.c_str());
  if (sign_key) {
    std::printf("signed: public key SHA-256 %s\n", public_key_fingerprint(sign_key.get()).c_str());
    std::printf("package: %s\n", describe_package(info).c_str());
  }
  if (!opts.archive.empty()) {
    // The package stays: the archive is one more form of it.
    if (write_archive(opts.package, opts.archive) != 0) {
      if (int sig = caught_signal()) {
        OPENSSL_cleanse(&key, sizeof key);
        std::signal(sig, SIG_DFL);
        std::raise(sig);
      }
      return flush_stdout(kFailed);
    }
    std::printf("archived %s into %s\n", printable(opts.package).c_str(), printable(opts.archive).c_str());
  }
  return flush_stdout(kDone);
}
