# Cross build for the device: 32-bit ARM Linux, hard-float (armhf), with
# Debian's cross compiler and the target's libraries installed multiarch
# (libssl-dev:armhf in /usr/lib/arm-linux-gnueabihf).
#
#   cmake -S . -B build-arm --toolchain cmake/arm-linux-gnueabihf.cmake
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake   # CMake < 3.21
#
# ctest runs the ARM test programs, and the tests run the ARM patch-runner,
# through qemu-arm.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(PATCH_TARGET_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${PATCH_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PATCH_TARGET_TRIPLET}-g++)

# Without the multiarch name, find_library() and FindOpenSSL look in the
# host's library directories and link the x86-64 libcrypto, which only fails
# later, at link time, with a confusing "file in wrong format".
set(CMAKE_LIBRARY_ARCHITECTURE ${PATCH_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${PATCH_TARGET_TRIPLET})
# Build tools (openssl, cpack, dpkg-deb) are the host's; libraries and
# headers come from the cross sysroot or the multiarch directories.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# FindOpenSSL asks pkg-config first; the host's .pc files would name the
# host's libcrypto.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${PATCH_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# -L gives the emulator the target's loader and libc; libcrypto is found by
# the loader in /usr/lib/arm-linux-gnueabihf.
find_program(PATCH_QEMU_ARM qemu-arm)
if(PATCH_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PATCH_QEMU_ARM};-L;/usr/${PATCH_TARGET_TRIPLET}")
endif()
