// key_material.h - the AES-256 key and IV that every package file is
// encrypted under. Neither value is stored in the tool: at start-up the
// runner calls build_key_material(), which expands two position tables
// (generated from the key file at build time) into hex text and packs that
// text into bytes.
#ifndef PATCH_KEYS_KEY_MATERIAL_H
#define PATCH_KEYS_KEY_MATERIAL_H

constexpr int kKeyLen = 32;
constexpr int kIvLen = 16;
constexpr int kKeyRowLen = 64;  // count slot + up to 63 entries
constexpr int kIvRowLen = 32;   // count slot + up to 31 entries
// Every position an entry can name (0..254) lies inside this buffer.
constexpr int kKeyMaterialBufLen = 1025;

// Fill the rows of a zero-filled table with entries: row d lists the
// positions of the hex text that hold digit d, position 0 written as 255,
// the first 0 ending the row.
using KeyTableLoader = void (*)(unsigned char (*rows)[kKeyRowLen]);
using IvTableLoader = void (*)(unsigned char (*rows)[kIvRowLen]);

// Hands out two new buffers of kKeyMaterialBufLen bytes: *key_out holds the
// key in bytes 0..31 followed by a zero byte, *iv_out the IV in bytes 0..15
// followed by a zero byte. The caller owns them. 0 on success; -1 when a
// buffer cannot be taken, with both outputs null. Prints nothing.
int build_key_material(unsigned char** key_out, unsigned char** iv_out);

// The same from tables of the caller's choosing; build_key_material() uses
// the build's generated tables.
int build_key_material_from(KeyTableLoader load_key, IvTableLoader load_iv, unsigned char** key_out,
                            unsigned char** iv_out);

// '0'..'9' for 0..9, 'a'..'f' for 10..15, 255 for anything else.
unsigned char hex_digit(int value);

#endif
