# Cross build with any GCC cross toolchain: a compiler prefix and, for a
# toolchain that keeps the target's libraries and headers apart from the
# build machine's (Yocto SDK, Buildroot, a vendor's kit), a sysroot.
#
#   cmake -S . -B build-device --toolchain cmake/cross.cmake \
#     -DPATCH_CROSS_PREFIX=/opt/tc/bin/arm-linux-gnueabihf- \
#     -DPATCH_SYSROOT=/opt/tc/arm-linux-gnueabihf/sysroot
#
# PATCH_CROSS_PREFIX   what the compilers' names start with (a directory
#                      may lead it): PREFIXgcc, PREFIXg++, PREFIXobjcopy, ...
#                      CMAKE_C_COMPILER and CMAKE_CXX_COMPILER, when given,
#                      win over it.
# PATCH_SYSROOT        the target's root with its libraries and headers,
#                      OpenSSL's among them (or CMAKE_SYSROOT itself). Then
#                      libraries, headers and CMake packages are looked for
#                      there only, never on the build machine; build tools
#                      (openssl, cpack) are the build machine's.
#                      Empty: Debian's multiarch layout, where the target's
#                      libraries are installed beside the build machine's
#                      (libssl-dev:armhf in /usr/lib/arm-linux-gnueabihf).
# PATCH_CROSS_PROCESSOR  CMAKE_SYSTEM_PROCESSOR; by default told from the
#                      prefix (arm, aarch64, i686, x86_64, riscv64, mips, ...).
#
# Each may also come from the environment variable of the same name. With
# qemu-user installed, ctest runs the target's programs through
# qemu-PROCESSOR -L SYSROOT (CMAKE_CROSSCOMPILING_EMULATOR).

# try_compile projects read this file again with none of the cache: the
# settings go along.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PATCH_CROSS_PREFIX PATCH_SYSROOT PATCH_CROSS_PROCESSOR)
foreach(_patch_var IN ITEMS PATCH_CROSS_PREFIX PATCH_SYSROOT PATCH_CROSS_PROCESSOR)
  if(NOT DEFINED ${_patch_var} AND DEFINED ENV{${_patch_var}})
    set(${_patch_var} "$ENV{${_patch_var}}")
  endif()
endforeach()
if(NOT PATCH_CROSS_PREFIX AND NOT CMAKE_CXX_COMPILER)
  message(FATAL_ERROR "cmake/cross.cmake: set PATCH_CROSS_PREFIX to the cross compilers' prefix "
                      "(e.g. -DPATCH_CROSS_PREFIX=arm-linux-gnueabihf-)")
endif()

# The GNU triplet: the prefix's file name without its trailing "-".
get_filename_component(_patch_triplet "${PATCH_CROSS_PREFIX}" NAME)
string(REGEX REPLACE "-$" "" _patch_triplet "${_patch_triplet}")

if(NOT PATCH_CROSS_PROCESSOR)
  string(REGEX MATCH "^[^-]+" PATCH_CROSS_PROCESSOR "${_patch_triplet}")
  if(PATCH_CROSS_PROCESSOR MATCHES "^arm")
    set(PATCH_CROSS_PROCESSOR arm)
  elseif(PATCH_CROSS_PROCESSOR MATCHES "^i[3-6]86$")
    set(PATCH_CROSS_PROCESSOR i686)
  endif()
endif()
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR "${PATCH_CROSS_PROCESSOR}")

if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER "${PATCH_CROSS_PREFIX}gcc")
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER "${PATCH_CROSS_PREFIX}g++")
endif()

# Debian's multiarch name of the target, under which a Debian-style root
# keeps its libraries (usr/lib/arm-linux-gnueabihf). Without it,
# find_library() and FindOpenSSL look in the build machine's library
# directories and link the x86-64 libcrypto, which only fails later, at link
# time, with a confusing "file in wrong format". A sysroot laid out
# otherwise (usr/lib alone, as Yocto's and Buildroot's) is searched there too.
set(CMAKE_LIBRARY_ARCHITECTURE "${_patch_triplet}")

# Build tools (openssl, cpack, dpkg-deb) are the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
if(PATCH_SYSROOT)
  set(CMAKE_SYSROOT "${PATCH_SYSROOT}")
endif()
if(CMAKE_SYSROOT)
  # The compilers get --sysroot; libraries, headers and packages come from
  # the sysroot alone, so that a library missing there fails here rather
  # than the build machine's copy standing in for it.
  list(APPEND CMAKE_FIND_ROOT_PATH "${CMAKE_SYSROOT}")
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  # FindOpenSSL asks pkg-config first: the sysroot's .pc files, with their
  # paths moved into it.
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
  set(ENV{PKG_CONFIG_LIBDIR}
      "${CMAKE_SYSROOT}/usr/lib/${_patch_triplet}/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
  set(_patch_emulator_root "${CMAKE_SYSROOT}")
else()
  # Debian's cross compilers keep the target's C library in /usr/TRIPLET,
  # and the multiarch packages (libssl-dev:armhf) put theirs in the build
  # machine's /usr/lib/TRIPLET: both are searched.
  list(APPEND CMAKE_FIND_ROOT_PATH "/usr/${_patch_triplet}")
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
  # The build machine's .pc files would name the build machine's libcrypto.
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${_patch_triplet}/pkgconfig:/usr/share/pkgconfig")
  unset(ENV{PKG_CONFIG_SYSROOT_DIR})
  set(_patch_emulator_root "/usr/${_patch_triplet}")
endif()
unset(ENV{PKG_CONFIG_PATH})
# This file is read again for each language and each try_compile.
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)

# -L gives the emulator the target's loader and C library; the loader finds
# the other libraries below the same root first.
if(PATCH_CROSS_PROCESSOR STREQUAL "i686")
  set(_patch_qemu qemu-i386)
else()
  set(_patch_qemu "qemu-${PATCH_CROSS_PROCESSOR}")
endif()
find_program(PATCH_QEMU "${_patch_qemu}")
if(PATCH_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PATCH_QEMU};-L;${_patch_emulator_root}")
endif()

unset(_patch_var)
unset(_patch_triplet)
unset(_patch_qemu)
unset(_patch_emulator_root)
