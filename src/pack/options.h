// options.h - the command line of patch-pack. main() parses it once; a
// usage error ends the run with status 2 before anything is read or written.
#ifndef PATCH_PACK_OPTIONS_H
#define PATCH_PACK_OPTIONS_H

#include <string>
#include <vector>

enum class Command { kPack, kArchive, kVerify, kHelp, kVersion };

struct Options {
  Command command = Command::kPack;
  std::string key_file;    // empty: --key-file not given
  std::string sign_key;    // kPack: private key to sign the manifest with; empty: unsigned
  std::string verify_key;  // kVerify: public key to check the signature with; empty: not checked
  // kPack with a sign_key: what the signed manifest names the package
  std::string name;          // required, a valid label (package_info.h)
  std::string version;       // required, a valid version
  std::string device_class;  // empty: any device
  std::string source;        // kPack only
  std::string package;       // kPack, kArchive and kVerify
  std::string archive;       // kArchive, and kPack when --archive is given: the archive to write
};

// Parses the arguments after the program name. Options may stand anywhere
// before "--"; --key-file, --sign-key, --verify-key, --name,
// --package-version and --device-class take the next argument or "=VALUE".
// --sign-key needs --name and --package-version, which go with it only.
// --archive FILE with SOURCE_DIR and PACKAGE_DIR packs and then archives;
// with PACKAGE_DIR alone it archives a package made before (kArchive). --help and --version end the parse where they
// stand
// (--version keeps a --key-file given before it: it shows that file's key
// id). 0 with *out filled; -1 with *error saying what is wrong (without the
// program name).
int parse_options(const std::vector<std::string>& args, Options* out, std::string* error);

// The --help text, ending in a newline.
std::string usage_text();

#endif
