/*
 * Decides whether a package's label, version and key id are well formed, and orders two versions
 * without turning them into integers. The comparison walks both texts one dotted part at a time
 * and leans on the form the version check enforces, so both arguments must have passed it first.
 */
#include "package_info.h"

#include <cstddef>

namespace {

// Plain ranges rather than the library's isalnum: the locale plays no part, and a negative char is
// simply refused.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr size_t kMaxLabel = 64;
constexpr size_t kMaxVersionParts = 16;
constexpr size_t kMaxPartDigits = 18;

// The parts of a valid version.
size_t next_part(const std::string& v, size_t from, std::string* part) {
  size_t dot = v.find('.', from);
  size_t end = dot == std::string::npos ? v.size() : dot;
  *part = v.substr(from, end - from);
  // Past the last part this is v.size(), which ends the caller's loop.
  return dot == std::string::npos ? v.size() : dot + 1;
}

}  // namespace

bool valid_label(const std::string& text) {
  if (text.empty() || text.size() > kMaxLabel || !is_alnum(text[0])) return false;
  for (char c : text) {
    if (!is_alnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  }
  return true;
}

bool valid_version(const std::string& text) {
  size_t parts = 0;
  size_t digits = 0;
  // Runs one step past the text so that its end closes the last part as a dot does; "", "1." and
  // "1..2" all fail on a part without digits.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (digits == 0 || ++parts > kMaxVersionParts) return false;
      digits = 0;
      continue;
    }
    // A leading zero would give one version two spellings.
    if (!is_digit(text[i]) || ++digits > kMaxPartDigits || (digits == 2 && text[i - 1] == '0')) return false;
  }
  return true;
}

int compare_versions(const std::string& a, const std::string& b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() || j < b.size()) {
    std::string pa = "0";
    std::string pb = "0";
    if (i < a.size()) i = next_part(a, i, &pa);
    if (j < b.size()) j = next_part(b, j, &pb);
    // Without leading zeros, the longer number is the larger.
    if (pa.size() != pb.size()) return pa.size() < pb.size() ? -1 : 1;
    // Equal lengths make text order numeric order.
    int c = pa.compare(pb);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

bool valid_key_id(const std::string& text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

std::string describe_package(const PackageInfo& info) {
  return "name " + info.name + ", version " + info.version + ", device class " +
         (info.device.empty() ? "any" : info.device) + ", key " + info.key_id;
}
