// key_tables.h - the build's position tables, generated from the key file
// (PATCH_KEY_FILE) into the build tree. Each call writes the entries one by
// one into the caller's zero-filled rows; no image of a table is kept.
#ifndef PATCH_KEYS_KEY_TABLES_H
#define PATCH_KEYS_KEY_TABLES_H

void load_key_positions(unsigned char (*rows)[64]);
void load_iv_positions(unsigned char (*rows)[32]);

#endif
