#include "options.h"

#include <utility>

#include "package_info.h"
#include "text.h"

namespace {

// An option that takes a value: "--name VALUE" or "--name=VALUE". 1 when
// args[*i] is `name` in either form, with *value set (and *i past the
// value); 0 when it is another argument; -1 with *error.
int option_value(const std::vector<std::string>& args, size_t* i, const std::string& name, std::string* value,
                 std::string* error) {
  const std::string& a = args[*i];
  const std::string what = name == "--key-file"          ? "FILE"
                           : name == "--sign-key"        ? "PRIVATE.pem"
                           : name == "--verify-key"      ? "PUBLIC.pem"
                           : name == "--package-version" ? "VERSION"
                           : name == "--device-class"    ? "CLASS"
                           : name == "--archive"         ? "FILE"
                                                         : "NAME";
  if (a == name) {
    if (*i + 1 == args.size()) {
      *error = name + " needs a " + what;
      return -1;
    }
    *value = args[++*i];
  } else if (a.compare(0, name.size() + 1, name + "=") == 0) {
    *value = a.substr(name.size() + 1);
  } else {
    return 0;
  }
  if (value->empty()) {
    *error = name + " needs a " + what + ", not an empty name";
    return -1;
  }
  return 1;
}

}  // namespace

std::string usage_text() {
  return "usage: patch-pack [--key-file FILE] [--archive ARCHIVE] SOURCE_DIR PACKAGE_DIR\n"
         "       patch-pack [--key-file FILE] --sign-key PRIVATE.pem --name NAME\n"
         "                  --package-version VERSION [--device-class CLASS]\n"
         "                  [--archive ARCHIVE] SOURCE_DIR PACKAGE_DIR\n"
         "       patch-pack --archive ARCHIVE PACKAGE_DIR\n"
         "       patch-pack --verify [--key-file FILE] [--verify-key PUBLIC.pem] PACKAGE_DIR\n"
         "       patch-pack [--key-file FILE] --version\n"
         "       patch-pack --help\n"
         "\n"
         "Makes PACKAGE_DIR/patch_data from the tree SOURCE_DIR, every regular file\n"
         "encrypted whole (AES-256-CBC, PKCS#7, the key file's key and IV), modes,\n"
         "times and symbolic links kept. SOURCE_DIR needs an executable script\n"
         "`patch`; PACKAGE_DIR must not exist or be empty. Nothing is written when\n"
         "the source cannot be packed, and the package appears only when complete.\n"
         "\n"
         "  --archive ARCHIVE\n"
         "                   also write the package as one tar archive, for\n"
         "                   patch-install on the device: patch_data (and manifest\n"
         "                   and manifest.sig), owned by uid and gid 0; with\n"
         "                   PACKAGE_DIR alone, archive a package made before.\n"
         "                   ARCHIVE must not exist. Needs GNU tar\n"
         "  --verify         check PACKAGE_DIR instead: every file decrypts under\n"
         "                   the key, `patch` is there and executable, nothing the\n"
         "                   device tool skips; one line per problem, then a summary\n"
         "  --key-file FILE  key file (key=HEX and iv=HEX lines); without it the\n"
         "                   build's default key file is used, with a warning\n"
         "  --sign-key PRIVATE.pem\n"
         "                   also write PACKAGE_DIR/manifest (every entry under\n"
         "                   patch_data) and manifest.sig, its signature with this\n"
         "                   unencrypted PEM key (RSA of 2048 bits or more, or EC\n"
         "                   P-256 or P-384), for devices that demand signed packages\n"
         "  --name NAME, --package-version VERSION, --device-class CLASS\n"
         "                   with --sign-key: what the manifest names the package\n"
         "                   (NAME and CLASS: letters, digits and ._+-; VERSION:\n"
         "                   dotted numbers, 1.10 newer than 1.9). Devices refuse it\n"
         "                   when made for another class or key, or not newer than\n"
         "                   the version they applied under NAME. No CLASS: any\n"
         "  --verify-key PUBLIC.pem\n"
         "                   with --verify: also check manifest.sig against this\n"
         "                   public key and the tree against the manifest, and\n"
         "                   show what the manifest names the package\n"
         "  --help           show this text\n"
         "  --version        show the version and the key id of the key file (the\n"
         "                   start of SHA-256 over key and IV; patch-runner --version\n"
         "                   shows the same for the key it is built for)\n"
         "\n"
         "Exit status: 0 done, 1 failed or problems found, 2 usage error.\n";
}

int parse_options(const std::vector<std::string>& args, Options* out, std::string* error) {
  Options o;
  bool verify = false;
  std::vector<std::string> operands;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_done || a.size() < 2 || a[0] != '-') {
      operands.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      out->command = Command::kHelp;
      return 0;
    }
    if (a == "--version") {
      out->command = Command::kVersion;
      out->key_file = o.key_file;
      return 0;
    }
    if (a == "--verify") {
      verify = true;
      continue;
    }
    bool taken = false;
    for (const auto& opt :
         {std::make_pair("--key-file", &o.key_file), std::make_pair("--sign-key", &o.sign_key),
          std::make_pair("--verify-key", &o.verify_key), std::make_pair("--name", &o.name),
          std::make_pair("--package-version", &o.version), std::make_pair("--device-class", &o.device_class),
          std::make_pair("--archive", &o.archive)}) {
      std::string value;
      int found = option_value(args, &i, opt.first, &value, error);
      if (found < 0) return -1;
      if (found == 0) continue;
      if (!opt.second->empty()) {
        *error = std::string(opt.first) + " given twice";
        return -1;
      }
      *opt.second = value;
      taken = true;
      break;
    }
    if (!taken) {
      *error = "unknown option '" + printable(a) + "'";
      return -1;
    }
  }
  if (verify && !o.sign_key.empty()) {
    *error = "--sign-key signs a new package; with --verify, give --verify-key";
    return -1;
  }
  if (verify && !o.archive.empty()) {
    *error = "--archive goes with packing, not with --verify";
    return -1;
  }
  // A package made before is archived as it is: there is nothing to key
  // or sign.
  const bool archive_only = !verify && !o.archive.empty() && operands.size() == 1;
  if (archive_only && (!o.key_file.empty() || !o.sign_key.empty())) {
    *error = "--archive with PACKAGE_DIR alone archives a package as it is: no --key-file or --sign-key";
    return -1;
  }
  if (!verify && !o.verify_key.empty()) {
    *error = "--verify-key goes with --verify";
    return -1;
  }
  // What a signed package is, the device reads before anything else; an
  // unsigned one has no manifest to say it in.
  if (o.sign_key.empty() && (!o.name.empty() || !o.version.empty() || !o.device_class.empty())) {
    *error = "--name, --package-version and --device-class go with --sign-key";
    return -1;
  }
  if (!o.sign_key.empty() && (o.name.empty() || o.version.empty())) {
    *error = "--sign-key needs --name and --package-version: devices refuse a signed package that names neither";
    return -1;
  }
  for (const std::string* label : {&o.name, &o.device_class}) {
    if (!label->empty() && !valid_label(*label)) {
      *error = std::string(label == &o.name ? "--name" : "--device-class") +
               " takes 1 to 64 letters, digits and ._+-, the first a letter or digit, not '" + printable(*label) +
               "'";
      return -1;
    }
  }
  if (!o.version.empty() && !valid_version(o.version)) {
    *error = "--package-version takes dotted numbers such as 1.4.2 (no leading zeros, at most 16 parts), not '" +
             printable(o.version) + "'";
    return -1;
  }
  size_t want = verify || archive_only ? 1 : 2;
  if (operands.size() != want) {
    *error = verify ? "--verify takes one PACKAGE_DIR" : "expected SOURCE_DIR and PACKAGE_DIR";
    if (operands.size() > want) *error += ", not also '" + printable(operands[want]) + "'";
    return -1;
  }
  for (const std::string& op : operands) {
    if (op.empty()) {
      *error = "a directory name is empty";
      return -1;
    }
  }
  o.command = verify ? Command::kVerify : archive_only ? Command::kArchive : Command::kPack;
  if (verify || archive_only) {
    o.package = operands[0];
  } else {
    o.source = operands[0];
    o.package = operands[1];
  }
  *out = o;
  return 0;
}
