// package_info.h - what a signed package says it is: its name, its version,
// the device class it is made for and the id of the key its files are
// encrypted with. The packer writes them at the head of the manifest, under
// the maker's signature; a device reads them before it touches a file, so
// that a package made for another device or key, or one older than what
// the device applied under the same name (a replay, a downgrade), is
// refused whole and at once instead of file by file.
#ifndef PATCH_VERIFY_PACKAGE_INFO_H
#define PATCH_VERIFY_PACKAGE_INFO_H

#include <string>

struct PackageInfo {
  std::string name;     // empty: a manifest of the first format, which names nothing
  std::string version;  // dotted non-negative integers
  std::string device;   // device class; empty: any device
  std::string key_id;   // 16 lower-case hex digits (key_id.h)
};

// A package name or device class: 1 to 64 letters, digits and "._+-", the
// first a letter or a digit. Devices keep a file named for each package, so
// a name can never be a path, a hidden file or an option.
bool valid_label(const std::string& text);

// Dotted non-negative integers ("1", "1.10", "2.0.3"): at most 16 parts of
// at most 18 digits each, no sign, no leading zero but in "0".
bool valid_version(const std::string& text);

// Compares two valid versions part by part, numerically, a missing part
// counting as 0 (1.10 is newer than 1.9; 1.2 and 1.2.0 are the same):
// below 0 when `a` is older, 0 when the same, above 0 when newer.
int compare_versions(const std::string& a, const std::string& b);

// 16 lower-case hex digits.
bool valid_key_id(const std::string& text);

// "name NAME, version VERSION, device class CLASS|any, key KEY_ID".
std::string describe_package(const PackageInfo& info);

#endif
