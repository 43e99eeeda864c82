// patch-runner PACKAGE_DIR: decrypts PACKAGE_DIR/patch_data in place and runs
// its patch script; see README.md.
#include <cstdio>
#include <new>

#include "runner.h"

// The public key packages must be signed with, "" for none: generated from
// the build setting PATCH_VERIFY_KEY.
const char* patch_verify_key_pem();

#ifndef PATCH_MARKER_FILE
#error "PATCH_MARKER_FILE must be set by the build"
#endif

int main(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) {
    std::fprintf(stderr, "usage: patch-runner PACKAGE_DIR\n");
    return -1;
  }
  try {
    return run_patch(argv[1], PATCH_MARKER_FILE, patch_verify_key_pem());
  } catch (const std::bad_alloc&) {
    // Only the argument's copy can get here: the run catches the rest.
    std::puts("Insufficient memory");
    return -1;
  }
}
