#include "options.h"

#include "text.h"

std::string usage_text() {
  return "usage: patch-pack [--key-file FILE] SOURCE_DIR PACKAGE_DIR\n"
         "       patch-pack --verify [--key-file FILE] PACKAGE_DIR\n"
         "       patch-pack --help | --version\n"
         "\n"
         "Makes PACKAGE_DIR/patch_data from the tree SOURCE_DIR, every regular file\n"
         "encrypted whole (AES-256-CBC, PKCS#7, the key file's key and IV), modes,\n"
         "times and symbolic links kept. SOURCE_DIR needs an executable script\n"
         "`patch`; PACKAGE_DIR must not exist or be empty. Nothing is written when\n"
         "the source cannot be packed, and the package appears only when complete.\n"
         "\n"
         "  --verify         check PACKAGE_DIR instead: every file decrypts under\n"
         "                   the key, `patch` is there and executable, nothing the\n"
         "                   device tool skips; one line per problem, then a summary\n"
         "  --key-file FILE  key file (key=HEX and iv=HEX lines); without it the\n"
         "                   build's default key file is used, with a warning\n"
         "  --help           show this text\n"
         "  --version        show the version\n"
         "\n"
         "Exit status: 0 done, 1 failed or problems found, 2 usage error.\n";
}

int parse_options(const std::vector<std::string>& args, Options* out, std::string* error) {
  Options o;
  bool verify = false;
  bool key_given = false;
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
    } else if (a == "--help" || a == "-h") {
      out->command = Command::kHelp;
      return 0;
    } else if (a == "--version") {
      out->command = Command::kVersion;
      return 0;
    } else if (a == "--verify") {
      verify = true;
    } else if (a == "--key-file" || a.compare(0, 11, "--key-file=") == 0) {
      std::string value;
      if (a == "--key-file") {
        if (i + 1 == args.size()) {
          *error = "--key-file needs a FILE";
          return -1;
        }
        value = args[++i];
      } else {
        value = a.substr(11);
      }
      if (value.empty()) {
        *error = "--key-file needs a FILE, not an empty name";
        return -1;
      }
      if (key_given) {
        *error = "--key-file given twice";
        return -1;
      }
      key_given = true;
      o.key_file = value;
    } else {
      *error = "unknown option '" + printable(a) + "'";
      return -1;
    }
  }
  size_t want = verify ? 1 : 2;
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
  o.command = verify ? Command::kVerify : Command::kPack;
  if (verify) {
    o.package = operands[0];
  } else {
    o.source = operands[0];
    o.package = operands[1];
  }
  *out = o;
  return 0;
}
