#include "manifest.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "file_hash.h"
#include "fs_at.h"
#include "out_of_memory.h"
#include "package_info.h"
#include "printable.h"
#include "resources.h"
#include "threads.h"
#include "tree_walk.h"

namespace {

const char kHeader[] = "patch-manifest 1";
// The second format names the package before its entries (package_info.h).
const char kHeaderNamed[] = "patch-manifest 2";
// What a walk of the tree shares from entry to entry: the walking thread's
// read buffer and digest context, the workers that hash large files beside
// it, and where each entry goes.
struct Walk {
  FileHasher hasher;
  HashPool* pool = nullptr;
  // Each entry's place in the walk, for telling which failure came first.
  uint64_t seq = 0;
  // Threads that may hash at once (0: usable_threads()).
  int threads = 0;
  // Whether files are read and hashed. When not, a file's entry holds the
  // size and mode lstat() gave, and no hash.
  bool hash = true;
  // When set, the size a file must have to be read at all (-1: none). A
  // file that is not listed, or listed with another size, differs whatever
  // its bytes; its entry holds its size and mode, and no hash.
  std::function<int64_t(const std::string& path)> size_worth_reading;
  // Takes each entry, always on the walking thread; for a directory,
  // whether to walk what is in it. A file hashed by a worker comes later
  // than the entries after it.
  std::function<bool(ManifestEntry&&)> visit;

  // Hands the entries the workers have hashed to visit().
  void take_hashed() {
    std::vector<ManifestEntry> hashed;
    pool->take_done(&hashed);
    for (ManifestEntry& m : hashed) visit(std::move(m));
  }
};

// The SHA-256 of the regular file `name` in `dir_fd`, and its size, in *e:
// 0 when they are there, 1 when a worker has the file and will hand the
// entry back (HashPool::take_done()), -1 with *problem.
int hash_file(int dir_fd, const std::string& name, Walk* w, ManifestEntry* e, std::string* problem) {
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    *problem = path_problem(e->path, "cannot be read");
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *problem = e->path + ": changed while it was read";
    return -1;
  }
  e->mode = st.st_mode & 07777;
  e->size = st.st_size;
  // Decided on the open descriptor: a file that grew since it was listed
  // is not read either.
  if (w->size_worth_reading && w->size_worth_reading(e->path) != st.st_size) return 0;
  if (st.st_size >= kHashHandOverSize && w->pool->offer(&fd, e, w->seq)) return 1;
  return hash_open_file(fd.get(), st.st_size, &w->hasher, e, problem);
}

// Hands every entry of the tree to the walk's visit(), directories before
// what is in them; ends at the first entry that cannot be read. A failure
// is recorded with the entry's place in the walk: a file a worker could not
// read ends the walk too, and the failure first in walk order is the one
// reported.
struct Scanner : TreeVisitor {
  Walk* w;
  Scanner(Walk* walk) : w(walk) {}

  WalkStep stop(std::string problem) {
    w->pool->fail(w->seq, std::move(problem));
    return WalkStep::kStop;
  }

  WalkStep visit(const WalkEntry& e) override {
    ++w->seq;
    if (w->pool->failed()) return WalkStep::kStop;
    w->take_hashed();
    ManifestEntry m;
    m.path = e.path->substr(1);
    if (e.stat_errno != 0) {
      errno = e.stat_errno;
      return stop(path_problem(m.path, "cannot be read"));
    }
    if (S_ISLNK(e.st.st_mode)) {
      m.kind = ManifestEntry::kLink;
      if (read_link_at(e.dir_fd, *e.name, &m.target) != 0) return stop(path_problem(m.path, "cannot be read"));
    } else if (S_ISREG(e.st.st_mode)) {
      m.kind = ManifestEntry::kFile;
      if (!w->hash) {
        m.size = e.st.st_size;
        m.mode = e.st.st_mode & 07777;
      } else {
        std::string problem;
        int rc = hash_file(e.dir_fd, *e.name, w, &m, &problem);
        if (rc < 0) return stop(std::move(problem));
        if (rc > 0) return WalkStep::kNext;
      }
    } else if (S_ISDIR(e.st.st_mode)) {
      m.kind = ManifestEntry::kDir;
      m.mode = e.st.st_mode & 07777;
      return w->visit(std::move(m)) ? WalkStep::kDescend : WalkStep::kNext;
    } else {
      return stop(m.path + ": not a regular file, directory or link");
    }
    w->visit(std::move(m));
    return WalkStep::kNext;
  }

  WalkStep cannot_walk(const WalkEntry& e, int err) override {
    ++w->seq;
    // A directory that could not be listed for want of memory is no fault
    // of the tree.
    if (err == ENOMEM) throw_out_of_memory();
    std::string path = e.depth == 0 ? "." : e.path->substr(1);
    if (err == EXDEV) return stop(path + ": a mount point");
    errno = err;
    return stop(path_problem(path, e.depth == 0 ? "cannot be listed" : "cannot be opened"));
  }
};

int scan_dir(int top_fd, Walk* w, std::string* problem) {
  // Workers only where files are read; started at the first large file.
  HashPool pool(!w->hash ? 1 : w->threads > 0 ? w->threads : usable_threads());
  w->pool = &pool;
  Scanner s(w);
  const int walked = walk_tree(top_fd, "", false, &s, PathStyle::kRaw);
  pool.finish();
  w->take_hashed();
  w->pool = nullptr;
  if (pool.ran_out_of_memory()) throw_out_of_memory();
  *problem = pool.first_problem();
  return walked == 0 && problem->empty() ? 0 : -1;
}

bool valid_path(const std::string& path) {
  if (path.empty() || path[0] == '/' || path.back() == '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return path.find('\0') == std::string::npos;
}

bool parse_mode(const std::string& s, unsigned* mode) {
  if (s.size() != 4) return false;
  unsigned m = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return false;
    m = m * 8 + static_cast<unsigned>(c - '0');
  }
  *mode = m;
  return true;
}

bool parse_size(const std::string& s, int64_t* size) {
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *size = v;
  return true;
}

bool parse_sha256(const std::string& s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::string> split_blanks(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(' ', start);
    fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

const char* kind_name(ManifestEntry::Kind k) {
  switch (k) {
    case ManifestEntry::kDir:
      return "directory";
    case ManifestEntry::kFile:
      return "file";
    case ManifestEntry::kLink:
      return "link";
  }
  return "?";
}

}  // namespace

std::string escape_field(const std::string& raw) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    if (c <= 0x20 || c >= 0x7f || c == '\\') {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int unescape_field(const std::string& text, std::string* raw) {
  raw->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7f) return -1;
    if (c != '\\') {
      *raw += static_cast<char>(c);
      continue;
    }
    if (i + 3 >= text.size() || text[i + 1] != 'x') return -1;
    int v = 0;
    for (size_t j = i + 2; j < i + 4; ++j) {
      char h = text[j];
      int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    // Only what must be escaped may be: one spelling per name.
    if (v > 0x20 && v < 0x7f && v != '\\') return -1;
    *raw += static_cast<char>(v);
    i += 3;
  }
  return 0;
}

int scan_tree(int top_fd, std::vector<ManifestEntry>* entries, std::string* problem, int threads) {
  entries->clear();
  Walk w;
  w.threads = threads;
  w.visit = [entries](ManifestEntry&& e) {
    entries->push_back(std::move(e));
    return true;
  };
  if (scan_dir(top_fd, &w, problem) != 0) return -1;
  std::sort(entries->begin(), entries->end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
  return 0;
}

namespace {

// `text` (the header) followed by a line for each of the sorted `entries`.
std::string format_entries(std::string text, const std::vector<ManifestEntry>& entries) {
  for (const ManifestEntry& e : entries) {
    switch (e.kind) {
      case ManifestEntry::kDir:
        text += "dir " + escape_field(e.path) + " " + mode_text(e.mode) + "\n";
        break;
      case ManifestEntry::kFile:
        text += "file " + escape_field(e.path) + " " + mode_text(e.mode) + " " + std::to_string(e.size) + " " +
                e.sha256 + "\n";
        break;
      case ManifestEntry::kLink:
        text += "link " + escape_field(e.path) + " " + escape_field(e.target) + "\n";
        break;
    }
  }
  return text;
}

}  // namespace

std::string format_manifest(const std::vector<ManifestEntry>& entries) {
  return format_entries(std::string(kHeader) + "\n", entries);
}

std::string format_manifest(const PackageInfo& info, const std::vector<ManifestEntry>& entries) {
  std::string text = std::string(kHeaderNamed) + "\nname " + info.name + "\nversion " + info.version + "\n";
  if (!info.device.empty()) text += "device " + info.device + "\n";
  text += "key " + info.key_id + "\n";
  return format_entries(std::move(text), entries);
}

int parse_manifest(const std::string& text, std::vector<ManifestEntry>* entries, std::string* problem,
                   PackageInfo* info) {
  entries->clear();
  PackageInfo named;
  // The lines that name the package, in this order, before any entry;
  // "device" may be left out. `next` is the first one still to come.
  static const char* const kNaming[] = {"name", "version", "device", "key"};
  size_t next = sizeof kNaming / sizeof kNaming[0];
  size_t start = 0;
  int line_no = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ++line_no;
    std::string where = "manifest line " + std::to_string(line_no);
    if (end == std::string::npos) {
      *problem = where + ": no line end";
      return -1;
    }
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line_no == 1) {
      if (line == kHeaderNamed) {
        next = 0;
      } else if (line != kHeader) {
        *problem = where + ": not a manifest of this format";
        return -1;
      }
      continue;
    }
    std::vector<std::string> f = split_blanks(line);
    if (next < 4) {
      if (next == 2 && f.size() == 2 && f[0] == "key") next = 3;
      std::string* fields[] = {&named.name, &named.version, &named.device, &named.key_id};
      bool ok = f.size() == 2 && f[0] == kNaming[next];
      if (ok) *fields[next] = f[1];
      ok = ok && (next == 1 ? valid_version(f[1]) : next == 3 ? valid_key_id(f[1]) : valid_label(f[1]));
      if (!ok) {
        *problem = where + ": malformed " + (next == 2 && (f.empty() || f[0] != "device") ? "key" : kNaming[next]);
        return -1;
      }
      ++next;
      continue;
    }
    ManifestEntry e;
    bool ok = f.size() >= 2 && unescape_field(f[1], &e.path) == 0 && valid_path(e.path);
    if (ok && f[0] == "dir" && f.size() == 3) {
      e.kind = ManifestEntry::kDir;
      ok = parse_mode(f[2], &e.mode);
    } else if (ok && f[0] == "file" && f.size() == 5) {
      e.kind = ManifestEntry::kFile;
      ok = parse_mode(f[2], &e.mode) && parse_size(f[3], &e.size) && parse_sha256(f[4]);
      e.sha256 = f[4];
    } else if (ok && f[0] == "link" && f.size() == 3) {
      e.kind = ManifestEntry::kLink;
      ok = unescape_field(f[2], &e.target) == 0 && !e.target.empty();
    } else {
      ok = false;
    }
    if (!ok) {
      *problem = where + ": malformed";
      return -1;
    }
    if (!entries->empty() && !(entries->back().path < e.path)) {
      *problem = where + ": out of order or repeated";
      return -1;
    }
    entries->push_back(std::move(e));
  }
  if (line_no == 0) {
    *problem = "manifest: empty";
    return -1;
  }
  if (next < 4) {
    *problem = "manifest: ends before it names the package";
    return -1;
  }
  if (info != nullptr) *info = std::move(named);
  return 0;
}

namespace {

// The first difference between what the manifest lists and what was found,
// "" when there is none. A file found without a hash was not read: only
// its size tells its contents apart.
std::string difference(const ManifestEntry& want, const ManifestEntry& have) {
  if (want.kind != have.kind) {
    return have.path + ": a " + kind_name(have.kind) + ", the manifest lists a " + kind_name(want.kind);
  }
  if (want.kind == ManifestEntry::kLink && want.target != have.target) return have.path + ": link target differs";
  if (want.kind == ManifestEntry::kFile &&
      (want.size != have.size || (!have.sha256.empty() && want.sha256 != have.sha256))) {
    return have.path + ": contents differ";
  }
  if (want.kind != ManifestEntry::kLink && want.mode != have.mode) {
    return have.path + ": mode " + mode_text(have.mode) + ", the manifest lists " + mode_text(want.mode);
  }
  return "";
}

// The listed entry for `path`; null when the manifest does not list it.
const ManifestEntry* listed_at(const std::vector<ManifestEntry>& listed, const std::string& path) {
  auto it = std::lower_bound(listed.begin(), listed.end(), path,
                             [](const ManifestEntry& e, const std::string& p) { return e.path < p; });
  return it != listed.end() && it->path == path ? &*it : nullptr;
}

// One walk of check_tree(): with `hash`, files of the listed size are read
// and hashed; without, nothing is read but links.
std::vector<std::string> compare_tree(int top_fd, const std::vector<ManifestEntry>& listed, bool hash, int threads) {
  // Entries are compared as they are found, each with its line by binary
  // search: the tree's own listing is never held, which for a package of
  // many small files would cost as much memory as the manifest again.
  std::vector<std::pair<std::string, std::string>> problems;  // path, line
  std::vector<bool> seen(listed.size());
  Walk w;
  w.hash = hash;
  w.threads = threads;
  w.size_worth_reading = [&listed](const std::string& path) -> int64_t {
    const ManifestEntry* want = listed_at(listed, path);
    return want != nullptr && want->kind == ManifestEntry::kFile ? want->size : -1;
  };
  w.visit = [&](ManifestEntry&& have) {
    const ManifestEntry* want = listed_at(listed, have.path);
    // What is in an unlisted directory is unlisted too: one line says it,
    // however deep the directory goes.
    if (want == nullptr) {
      problems.emplace_back(have.path, have.path + ": not in the manifest");
      return false;
    }
    seen[static_cast<size_t>(want - listed.data())] = true;
    std::string diff = difference(*want, have);
    if (!diff.empty()) problems.emplace_back(have.path, std::move(diff));
    return true;
  };
  std::string problem;
  if (scan_dir(top_fd, &w, &problem) != 0) return {problem};
  for (size_t i = 0; i < listed.size(); ++i) {
    if (!seen[i]) problems.emplace_back(listed[i].path, listed[i].path + ": missing");
  }
  std::sort(problems.begin(), problems.end());
  std::vector<std::string> lines;
  for (auto& p : problems) lines.push_back(std::move(p.second));
  return lines;
}

}  // namespace

std::vector<std::string> check_tree(int top_fd, const std::vector<ManifestEntry>& listed, int threads) {
  // Names, kinds, sizes, modes and link targets first, from what lstat()
  // and readlink() tell: a tree that differs in any of them is refused
  // without a byte of its files read. Hashing is what costs, and a tree
  // shaped to be refused (large sparse files that are not listed, or
  // listed with another size) must not cost minutes of it.
  std::vector<std::string> lines = compare_tree(top_fd, listed, false, threads);
  if (!lines.empty()) return lines;
  // The tree may have changed since: the second walk compares everything
  // again, and still reads no file whose size is not the listed one.
  return compare_tree(top_fd, listed, true, threads);
}
