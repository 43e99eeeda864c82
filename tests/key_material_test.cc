// Key material: the build's tables give the key file's key and IV, the table
// rules hold for hand-made tables, and the binary carries no image of either.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "key_file.h"
#include "key_material.h"
#include "test_util.h"

// calloc and free are wrapped at link time so that a test can make the Nth
// allocation fail and see what was given back.
extern "C" void* __real_calloc(size_t n, size_t size);
extern "C" void __real_free(void* p);
static int g_fail_calloc_in = -1;  // calls to let through first; -1: never fail
static void* g_last_freed = nullptr;
static void* g_last_taken = nullptr;
extern "C" void* __wrap_calloc(size_t n, size_t size) {
  if (g_fail_calloc_in >= 0 && g_fail_calloc_in-- == 0) return nullptr;
  g_last_taken = __real_calloc(n, size);
  return g_last_taken;
}
extern "C" void __wrap_free(void* p) {
  g_last_freed = p;
  __real_free(p);
}

namespace {

struct Material {
  unsigned char* key = nullptr;
  unsigned char* iv = nullptr;
  ~Material() {
    std::free(key);
    std::free(iv);
  }
};

std::string bytes(const unsigned char* p, int n) { return std::string(reinterpret_cast<const char*>(p), n); }

TEST(KeyMaterial, BuildTablesGiveTheKeyFilesKeyAndIv) {
  Material m;
  ASSERT_EQ(0, build_key_material(&m.key, &m.iv));
  ASSERT_NE(nullptr, m.key);
  ASSERT_NE(nullptr, m.iv);
  EXPECT_EQ(to_hex(build_key().key, 32), to_hex(m.key, 32));
  EXPECT_EQ(to_hex(build_key().iv, 16), to_hex(m.iv, 16));
  EXPECT_EQ(0, m.key[32]);
  EXPECT_EQ(0, m.iv[16]);
}

TEST(KeyMaterial, SameResultWhateverTheRandomSeed) {
  Material a;
  ASSERT_EQ(0, build_key_material(&a.key, &a.iv));
  // build_key_material seeds from the clock; a different sequence of draws
  // must not change the outcome.
  for (unsigned seed : {1u, 2u, 12345u}) {
    std::srand(seed);
    Material b;
    ASSERT_EQ(0, build_key_material(&b.key, &b.iv));
    EXPECT_EQ(bytes(a.key, 33), bytes(b.key, 33));
    EXPECT_EQ(bytes(a.iv, 17), bytes(b.iv, 17));
  }
}

TEST(KeyMaterial, FailedAllocationHandsOutNothingAndKeepsNothing) {
  for (int fail_at : {0, 1}) {
    SCOPED_TRACE(fail_at == 0 ? "key buffer" : "iv buffer");
    unsigned char* key = reinterpret_cast<unsigned char*>(&fail_at);
    unsigned char* iv = key;
    g_last_freed = nullptr;
    g_last_taken = nullptr;
    g_fail_calloc_in = fail_at;
    int rc = build_key_material(&key, &iv);
    g_fail_calloc_in = -1;
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(nullptr, key);
    EXPECT_EQ(nullptr, iv);
    // After the IV buffer failed, the key buffer taken before it is freed.
    if (fail_at == 1) {
      EXPECT_NE(nullptr, g_last_taken);
      EXPECT_EQ(g_last_taken, g_last_freed);
    }
  }
}

TEST(KeyMaterial, HexDigitMapsValuesAndRejectsTheRest) {
  const struct {
    int value;
    unsigned char want;
  } cases[] = {{0, '0'}, {9, '9'}, {10, 'a'}, {15, 'f'}, {16, 255}, {-1, 255}, {-200, 255}, {1000, 255}};
  for (const auto& c : cases) EXPECT_EQ(c.want, hex_digit(c.value)) << c.value;
}

// Hand-made tables: each case fills key rows; the IV table stays empty.
using KeyRows = unsigned char (*)[kKeyRowLen];
using IvRows = unsigned char (*)[kIvRowLen];
void no_iv(IvRows) {}

std::string key_from(KeyTableLoader load) {
  Material m;
  if (build_key_material_from(load, no_iv, &m.key, &m.iv) != 0) return "fail";
  return to_hex(m.key, 32);
}

std::string expect_hex(std::vector<std::pair<int, char>> digits) {
  std::string text(64, '\0');
  for (auto& d : digits) text[d.first] = d.second;
  // An unlisted position packs as value 0.
  std::string out;
  for (char c : text) out += c == '\0' ? '0' : c;
  return out;
}

TEST(KeyMaterial, TableRules) {
  const struct {
    const char* name;
    KeyTableLoader load;
    std::string want;
  } cases[] = {
      {"all rows empty: every position packs as 0", [](KeyRows) {}, std::string(64, '0')},
      {"entry 255 names position 0",
       [](KeyRows r) {
         r[7][1] = 255;
         r[7][2] = 3;
       },
       expect_hex({{0, '7'}, {3, '7'}})},
      {"entry 0 ends the row; later entries are not written",
       [](KeyRows r) {
         r[5][1] = 1;
         r[5][2] = 0;
         r[5][3] = 2;
       },
       expect_hex({{1, '5'}})},
      {"empty row (element 1 is 0) writes nothing even with later entries", [](KeyRows r) { r[9][2] = 4; },
       std::string(64, '0')},
      {"position in two rows takes the higher digit",
       [](KeyRows r) {
         r[2][1] = 10;
         r[12][1] = 10;
       },
       expect_hex({{10, 'c'}})},
      {"entries beyond the text do not change the key",
       [](KeyRows r) {
         r[15][1] = 64;
         r[15][2] = 254;
         r[15][3] = 63;
       },
       expect_hex({{63, 'f'}})},
      {"full row of 63 entries with no ending 0 is used whole",
       [](KeyRows r) {
         for (int j = 1; j <= 63; ++j) r[11][j] = static_cast<unsigned char>(j);
       },
       "0" + std::string(63, 'b')},
      {"unlisted high half then a digit gives the low nibble", [](KeyRows r) { r[6][1] = 5; },
       expect_hex({{5, '6'}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, key_from(c.load));
  }
}

TEST(KeyMaterial, FullIvRowIsUsedWhole) {
  Material m;
  ASSERT_EQ(0, build_key_material_from([](KeyRows) {},
                                       [](IvRows r) {
                                         for (int j = 1; j <= 31; ++j) r[3][j] = static_cast<unsigned char>(j);
                                         r[4][1] = 255;
                                       },
                                       &m.key, &m.iv));
  EXPECT_EQ("4" + std::string(31, '3'), to_hex(m.iv, 16));
  EXPECT_EQ(0, m.iv[16]);
}

// The key file reader shared by the packer and the tests.
TEST(KeyFile, AcceptsBothFormsAndRejectsMalformedFiles) {
  const std::string k = "874d47e88dff8aba4a094f35756d8a0395dec54f0a54a48e45ae797d13f5b716";
  const std::string v = "be4c089890e070b67c659f942b9b96c7";
  std::string upper_k = k;
  for (char& c : upper_k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"key= and iv= lines", "key=" + k + "\niv=" + v + "\n", nullptr},
      {"openssl enc -P output", "salt=0011223344556677\nkey=" + upper_k + "\niv =" + v + "\n", nullptr},
      {"comments, blank lines, blanks", "# dev\n\n  key = " + k + "  \r\n\tiv=" + v, nullptr},
      {"one line", k + "   " + v + "\n", nullptr},
      {"short key", "key=" + k.substr(2) + "\niv=" + v, "key has 62 hex digits, expected 64"},
      {"non-hex digit", "key=" + k + "\niv=" + v.substr(1) + "g", "iv has a character that is not a hex digit"},
      {"missing iv", "key=" + k + "\n", "no iv"},
      {"missing key", "iv=" + v + "\n", "no key"},
      {"doubled key", "key=" + k + "\nkey=" + k + "\niv=" + v, ":2: key given twice"},
      {"unknown setting", "pass=abc\n", "unknown setting 'pass'"},
      {"empty file", "", "no key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyPair pair{};
    std::string error;
    int rc = parse_key_text(c.text, "f.key", &pair, &error);
    if (c.error == nullptr) {
      ASSERT_EQ(0, rc) << error;
      EXPECT_EQ(k, to_hex(pair.key, 32));
      EXPECT_EQ(v, to_hex(pair.iv, 16));
    } else {
      EXPECT_EQ(-1, rc);
      EXPECT_NE(std::string::npos, error.find(c.error)) << error;
      EXPECT_EQ(0u, error.rfind("f.key", 0)) << error;
    }
  }
}

// The configure step reads the same format: a malformed file must stop it,
// naming the file and the fault.
TEST(KeyFile, ConfigureScriptRejectsWhatTheReaderRejects) {
  TempDir dir;
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"key=" + std::string(64, 'a') + "\n", "no iv"},
      {"key=" + std::string(63, 'a') + "\niv=" + std::string(32, 'b'), "key has 63 hex digits"},
      {"iv=" + std::string(32, 'b') + "\nkey=" + std::string(64, 'a') + "\niv=" + std::string(32, 'b'),
       "iv given twice"},
      {std::string(64, 'a') + " " + std::string(31, 'b') + "x", "not a hex digit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string key_file = dir.write("bad.key", c.text);
    RunResult r = run_command({"cmake", "-DKEY_FILE=" + key_file, "-DOUTPUT=" + dir.at("out.cc"), "-P",
                               std::string(PATCH_TEST_SOURCE_DIR) + "/cmake/KeyTables.cmake"});
    EXPECT_NE(0, r.exit_code());
    // CMake wraps long messages; compare with blanks folded.
    std::string err;
    for (char ch : r.err) {
      bool blank = ch == ' ' || ch == '\n';
      if (!blank || (!err.empty() && err.back() != ' ')) err += blank ? ' ' : ch;
    }
    EXPECT_NE(std::string::npos, err.find(key_file)) << r.err;
    EXPECT_NE(std::string::npos, err.find(c.error)) << r.err;
    EXPECT_FALSE(exists(dir.at("out.cc")));
  }
}

// Anyone who can read the device's binary must not find the key, the IV or
// a position table in it; neither may the build cache hold them.
TEST(KeyMaterial, BinaryAndCacheHoldNoImageOfKeyOrTables) {
  const KeyPair& k = build_key();
  std::vector<std::string> needles = {bytes(k.key, 32), bytes(k.iv, 16)};
  for (auto hex : {to_hex(k.key, 32), to_hex(k.iv, 16)}) {
    needles.push_back(hex);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    needles.push_back(hex);
    // Halves too, in case a compiler splits a constant.
    needles.push_back(hex.substr(0, hex.size() / 2));
  }
  // Each table row as the bytes the generator writes (position 0 as 255).
  int rows = 0;
  for (auto hex : {to_hex(k.key, 32), to_hex(k.iv, 16)}) {
    for (int d = 0; d < 16; ++d) {
      std::string row;
      for (size_t pos = 0; pos < hex.size(); ++pos) {
        if (hex[pos] == "0123456789abcdef"[d]) row += static_cast<char>(pos == 0 ? 255 : pos);
      }
      // Shorter runs turn up in any binary by chance.
      if (row.size() >= 4) {
        needles.push_back(row);
        ++rows;
      }
    }
  }
  ASSERT_GT(rows, 4);
  for (const char* file : {PATCH_RUNNER_BINARY, PATCH_TEST_BUILD_DIR "/CMakeCache.txt"}) {
    std::string content = read_file(file);
    ASSERT_GT(content.size(), 1000u) << file;
    for (size_t i = 0; i < needles.size(); ++i) {
      EXPECT_EQ(std::string::npos, content.find(needles[i])) << file << " holds needle " << i;
    }
  }
}

}  // namespace
