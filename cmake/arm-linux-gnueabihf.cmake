# Cross build for the device: 32-bit ARM Linux, hard-float (armhf), with
# Debian's cross compiler and the target's libraries installed multiarch
# (libssl-dev:armhf in /usr/lib/arm-linux-gnueabihf).
#
#   cmake -S . -B build-arm --toolchain cmake/arm-linux-gnueabihf.cmake
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake   # CMake < 3.21
#
# ctest runs the ARM test programs, and the tests run the ARM patch-runner,
# through qemu-arm -L /usr/arm-linux-gnueabihf. It is cmake/cross.cmake with
# Debian's prefix; -DPATCH_SYSROOT=DIR builds against a sysroot instead of
# the multiarch directories, and any other toolchain goes through
# cmake/cross.cmake itself.

if(NOT PATCH_CROSS_PREFIX AND "$ENV{PATCH_CROSS_PREFIX}" STREQUAL "")
  set(PATCH_CROSS_PREFIX arm-linux-gnueabihf-)
endif()
include("${CMAKE_CURRENT_LIST_DIR}/cross.cmake")
