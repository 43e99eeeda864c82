/*
 * Rebuilds the key and IV from tables that list, for each hex digit, the positions it occupies.
 * Loaders fill the rows, count_rows() gives them their lengths, expand_text() writes each digit at
 * its positions, and pack_text() folds the text into bytes within the same buffer. On success the
 * caller owns both calloc() buffers; on failure both outputs are null.
 */
#include "key_material.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "key_tables.h"

unsigned char hex_digit(int value) {
  if (value >= 0 && value <= 9) return static_cast<unsigned char>('0' + value);
  if (value >= 10 && value <= 15) return static_cast<unsigned char>('a' + value - 10);
  return 255;
}

namespace {

// Sets each row's count slot to its number of entries and turns entry 255
// (position 0) into 0. Rows of `width` bytes hold at most width - 1 entries.
void count_rows(unsigned char* table, int width) {
  for (int d = 0; d < 16; ++d) {
    unsigned char* row = table + d * width;
    if (row[1] == 0) continue;
    int j = 1;
    while (j <= width - 1) {
      if (row[j] == 0) break;
      // 0 ends a row, so position 0 is stored as 255 until it has been counted: {0, 255, 7, 0}
      // becomes {2, 0, 7, 0}.
      if (row[j] == 255) row[j] = 0;
      ++j;
    }
    row[0] = static_cast<unsigned char>(j - 1);
  }
}

// Needs count_rows() first: row[0] bounds the loop, and a 0 among the entries now means position
// 0.
void expand_text(const unsigned char* table, int width, const unsigned char* order, const int* slot,
                 unsigned char* text) {
  for (int d = 0; d < 16; ++d) {
    const unsigned char* row = table + d * width;
    for (int j = 1; j <= row[0]; ++j) text[row[j]] = order[slot[d]];
  }
}

// A zero byte (an unlisted position) enters the packing as 0.
int char_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c;
}

// Works in place because byte i is written only after digits 2i and 2i + 1 are read, and later
// digits lie beyond it. "3f" packs to 3 * 16 | 15 = 63.
void pack_text(unsigned char* buf, int len) {
  for (int i = 0; i < len; ++i) {
    int hi = char_value(buf[2 * i]);
    int lo = char_value(buf[2 * i + 1]);
    buf[i] = static_cast<unsigned char>(((hi * 16) % 256) | lo);
  }
  buf[len] = 0;
}

}  // namespace

int build_key_material_from(KeyTableLoader load_key, IvTableLoader load_iv, unsigned char** key_out,
                            unsigned char** iv_out) {
  unsigned char key_rows[16][kKeyRowLen];
  unsigned char iv_rows[16][kIvRowLen];
  // Cleared so that slots a loader leaves alone read as the end of the row.
  std::memset(key_rows, 0, sizeof key_rows);
  std::memset(iv_rows, 0, sizeof iv_rows);
  load_key(key_rows);
  load_iv(iv_rows);

  *key_out = nullptr;
  *iv_out = nullptr;
  auto* key = static_cast<unsigned char*>(std::calloc(1, kKeyMaterialBufLen));
  if (key == nullptr) return -1;
  auto* iv = static_cast<unsigned char*>(std::calloc(1, kKeyMaterialBufLen));
  if (iv == nullptr) {
    std::free(key);
    return -1;
  }

  // The digit order is shuffled, but slot[v] always points at hex_digit(v),
  // so the tables alone decide the key and IV.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  count_rows(&key_rows[0][0], kKeyRowLen);
  count_rows(&iv_rows[0][0], kIvRowLen);
  unsigned char order[16] = {};
  int slot[16] = {};
  for (int k = 0; k < 16; ++k) {
    for (;;) {
      int v = std::rand() % 16;
      unsigned char c = hex_digit(v);
      // Redraws a digit already among the first k, so `order` ends up holding all 16 once each and
      // every slot[] entry is set.
      if (std::memchr(order, c, static_cast<size_t>(k)) != nullptr) continue;
      order[k] = c;
      slot[v] = k;
      break;
    }
  }
  expand_text(&key_rows[0][0], kKeyRowLen, order, slot, key);
  expand_text(&iv_rows[0][0], kIvRowLen, order, slot, iv);
  pack_text(key, kKeyLen);
  pack_text(iv, kIvLen);

  *key_out = key;
  *iv_out = iv;
  return 0;
}

int build_key_material(unsigned char** key_out, unsigned char** iv_out) {
  return build_key_material_from(load_key_positions, load_iv_positions, key_out, iv_out);
}
