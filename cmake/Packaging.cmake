# Install rules and Debian packaging (cpack -G DEB).
#
#   cmake --install build --prefix /usr      # sbin/patch-runner, sbin/patch-install, bin/patch-pack,
#                                            # their man pages, share/mender/modules/v3/patch-package
#   cd build && cpack -G DEB                  # patch-update_<version>_<arch>.deb and
#                                             # patch-update-dbgsym_<version>_<arch>.ddeb
#
# The .deb carries stripped binaries, with their debug symbols split off
# into the -dbgsym package (PATCH_DEB_DBGSYM), Depends computed from the
# binaries by dpkg-shlibdeps, a maintainer (PATCH_DEB_MAINTAINER) and a
# copyright file (PATCH_DEB_COPYRIGHT_FILE) in usr/share/doc/patch-update.
# `cmake --install` stays as it was: unstripped, no Debian documents.
#
# The package is for the build's target architecture (armhf from the ARM
# cross build). The build settings a device cares about, the marker path and
# whether the development key was used, are written into its description,
# where they can be read without running the tool (its --version shows the
# key id and the signature key, not the marker path).

include(GNUInstallDirs)

# Root only: whoever can read or run the tool can recover the key it is
# built for.
install(TARGETS patch-runner RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}"
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(FILES "${PROJECT_SOURCE_DIR}/man/patch-runner.8" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
if(TARGET patch-pack)
  install(TARGETS patch-pack RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(FILES "${PROJECT_SOURCE_DIR}/man/patch-pack.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()

# Device scripts name the runner and their directories by installed paths,
# known only once the install prefix is: the copies are written at install
# time. patch_install_script(SOURCE OUTPUT DESTINATION SETTINGS...), as
# cmake/InstalledScript.cmake takes them.
function(patch_install_script source output destination)
  install(CODE "set(PATCH_SCRIPT_SOURCE [==[${source}]==])
set(PATCH_SCRIPT_OUTPUT [==[${output}]==])
set(PATCH_SCRIPT_SBINDIR [==[${CMAKE_INSTALL_SBINDIR}]==])
set(PATCH_SCRIPT_SETTINGS [==[${ARGN}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/InstalledScript.cmake]==])")
  install(PROGRAMS "${output}" DESTINATION "${destination}")
endfunction()

# patch-install stages a package from one archive and runs the runner on it.
patch_install_script("${PROJECT_SOURCE_DIR}/src/install/patch-install"
                     "${PROJECT_BINARY_DIR}/generated/install/patch-install" "${CMAKE_INSTALL_SBINDIR}"
                     "runner=sbin/patch-runner" "stage=${PATCH_INSTALL_STAGE_DIR}")
install(FILES "${PROJECT_SOURCE_DIR}/man/patch-install.8" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")

# The Mender update module goes where the client looks for modules of its
# protocol v3, named for the payload type it serves. It hands the payload to
# patch-install, on a stage directory of its own.
if(PATCH_INSTALL_MENDER_MODULE)
  patch_install_script("${PROJECT_SOURCE_DIR}/integrations/mender/patch-package"
                       "${PROJECT_BINARY_DIR}/generated/mender/patch-package"
                       "${CMAKE_INSTALL_DATADIR}/mender/modules/v3" "install=sbin/patch-install"
                       "stage=${PATCH_MENDER_STAGE_DIR}")
  # Its host side, beside the packer whose packages it wraps.
  if(TARGET patch-pack)
    install(PROGRAMS "${PROJECT_SOURCE_DIR}/integrations/mender/patch-package-artifact"
            DESTINATION "${CMAKE_INSTALL_BINDIR}")
    install(FILES "${PROJECT_SOURCE_DIR}/man/patch-package-artifact.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  endif()
endif()

# The SWUpdate integration's host side, beside the packer whose packages it
# wraps: patch-package-swu, and the script it puts into each .swu, where it
# looks for it (../share/patch-update/swupdate from its own directory). The
# device needs only patch-install: the script comes with every .swu.
if(PATCH_INSTALL_SWUPDATE_TOOL AND TARGET patch-pack)
  install(PROGRAMS "${PROJECT_SOURCE_DIR}/integrations/swupdate/patch-package-swu"
          DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(PROGRAMS "${PROJECT_SOURCE_DIR}/integrations/swupdate/patch-package"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/patch-update/swupdate")
  install(FILES "${PROJECT_SOURCE_DIR}/man/patch-package-swu.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()

# dpkg's name for the target architecture. CPack would ask the host's dpkg,
# which names the build machine, not the target of a cross build.
set(_patch_deb_arch "")
if(CMAKE_CROSSCOMPILING)
  set(_patch_deb_arches
      arm-linux-gnueabihf armhf arm-linux-gnueabi armel aarch64-linux-gnu arm64
      i386-linux-gnu i386 x86_64-linux-gnu amd64 riscv64-linux-gnu riscv64)
  list(FIND _patch_deb_arches "${CMAKE_LIBRARY_ARCHITECTURE}" _i)
  if(_i GREATER_EQUAL 0)
    math(EXPR _i "${_i} + 1")
    list(GET _patch_deb_arches ${_i} _patch_deb_arch)
  endif()
else()
  find_program(PATCH_DPKG dpkg)
  if(PATCH_DPKG)
    execute_process(COMMAND "${PATCH_DPKG}" --print-architecture
                    OUTPUT_VARIABLE _patch_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
set(PATCH_DEB_ARCHITECTURE "${_patch_deb_arch}" CACHE STRING
    "Debian architecture of the package (default: the build's target)")
if(NOT PATCH_DEB_ARCHITECTURE)
  message(WARNING "Debian architecture of ${CMAKE_LIBRARY_ARCHITECTURE} unknown: "
                  "set -DPATCH_DEB_ARCHITECTURE=<arch> before running cpack -G DEB")
endif()

# Depends: dpkg-shlibdeps reads the libraries each binary needs and names
# the packages (and versions) that hold them, libstdc++6 and libgcc-s1
# included; PATCH_DEB_EXTRA_DEPENDS adds to that. A cross build's libraries are
# found through the loader configuration that libc6:<arch> installs
# (/etc/ld.so.conf.d/<triplet>.conf); the directories of the toolchain's
# sysroot are given as well, for a sysroot whose libraries dpkg does not
# know (those are then left out of Depends with a warning).
set(PATCH_DEB_EXTRA_DEPENDS "" CACHE STRING
    "Depends: of the Debian package besides what dpkg-shlibdeps computes from the binaries")
set(PATCH_DEB_SHLIBDEPS ON CACHE BOOL
    "Compute Depends: of the Debian package with dpkg-shlibdeps (needs dpkg-dev)")
if(PATCH_DEB_SHLIBDEPS)
  find_program(PATCH_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT PATCH_DPKG_SHLIBDEPS)
    message(WARNING "dpkg-shlibdeps not found (Debian package dpkg-dev): the Debian package would "
                    "depend on nothing but PATCH_DEB_EXTRA_DEPENDS ('${PATCH_DEB_EXTRA_DEPENDS}'). Install dpkg-dev, or "
                    "set -DPATCH_DEB_SHLIBDEPS=OFF and name the libraries in PATCH_DEB_EXTRA_DEPENDS.")
  endif()
endif()

# The maintainer: Debian's own DEBFULLNAME and DEBEMAIL when they are set at
# the first configure, else a placeholder in the reserved .invalid domain,
# which says plainly that nobody answers there.
if(NOT "$ENV{DEBEMAIL}" STREQUAL "")
  set(_patch_deb_maintainer "$ENV{DEBEMAIL}")
  if(NOT "$ENV{DEBFULLNAME}" STREQUAL "" AND NOT _patch_deb_maintainer MATCHES "<")
    set(_patch_deb_maintainer "$ENV{DEBFULLNAME} <${_patch_deb_maintainer}>")
  endif()
else()
  set(_patch_deb_maintainer "patch-update maintainers <maintainers@patch-update.invalid>")
endif()
set(PATCH_DEB_MAINTAINER "${_patch_deb_maintainer}" CACHE STRING
    "Maintainer: field of the Debian package (Name <address>)")
if(NOT PATCH_DEB_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "PATCH_DEB_MAINTAINER must read 'Name <user@host>', not '${PATCH_DEB_MAINTAINER}'")
endif()

# The copyright file, installed as usr/share/doc/patch-update/copyright. A
# file whose name ends in .in is a template: @PATCH_DEB_COPYRIGHT_HOLDER@,
# @PATCH_DEB_COPYRIGHT_YEARS@ and @PATCH_DEB_MAINTAINER@ are filled in. The
# default names no license: all rights are reserved to the holder.
set(PATCH_DEB_COPYRIGHT_FILE "${PROJECT_SOURCE_DIR}/packaging/copyright.in" CACHE FILEPATH
    "Copyright file of the Debian package (machine-readable debian/copyright format; .in: a template)")
set(PATCH_DEB_COPYRIGHT_HOLDER "the patch-update authors" CACHE STRING
    "Copyright holder named by the default copyright file")
# string(TIMESTAMP) follows SOURCE_DATE_EPOCH when it is set.
string(TIMESTAMP PATCH_DEB_COPYRIGHT_YEARS "%Y" UTC)
get_filename_component(_patch_copyright "${PATCH_DEB_COPYRIGHT_FILE}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
if(NOT EXISTS "${_patch_copyright}" OR IS_DIRECTORY "${_patch_copyright}")
  message(FATAL_ERROR "PATCH_DEB_COPYRIGHT_FILE: no file '${_patch_copyright}'")
endif()
set(_patch_deb_docs "${PROJECT_BINARY_DIR}/generated/deb")
if(_patch_copyright MATCHES "\\.in$")
  configure_file("${_patch_copyright}" "${_patch_deb_docs}/copyright" @ONLY)
else()
  configure_file("${_patch_copyright}" "${_patch_deb_docs}/copyright" COPYONLY)
endif()
# Every Debian package carries a changelog; this one has a single entry for
# the version, dated at configure time (or SOURCE_DATE_EPOCH). The package
# version has no Debian revision, so it is a native package's changelog.gz.
string(TIMESTAMP PATCH_DEB_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.in" "${_patch_deb_docs}/changelog" @ONLY)
# -n: no name or time stamp in the gzip header, so that the bytes depend on
# the text alone.
execute_process(COMMAND gzip -9 -n -c "${_patch_deb_docs}/changelog"
                OUTPUT_FILE "${_patch_deb_docs}/changelog.gz" RESULT_VARIABLE _patch_rc)
if(NOT _patch_rc EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${_patch_deb_docs}/changelog")
endif()
# cpack runs these steps on its staging tree (cmake/DebStage.cmake); a
# device image made with `cmake --install` has none of them.
set(CPACK_PATCH_DEB_DOCS_DIR "${_patch_deb_docs}")
set(CPACK_PATCH_DEB_LINTIAN_OVERRIDES "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides")
foreach(_step IN ITEMS docs man dbgsym)
  file(WRITE "${_patch_deb_docs}/${_step}.cmake"
       "set(CPACK_PATCH_DEB_STEP ${_step})\ninclude([==[${PROJECT_SOURCE_DIR}/cmake/DebStage.cmake]==])\n")
endforeach()
set(CPACK_INSTALL_SCRIPTS "${_patch_deb_docs}/docs.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${_patch_deb_docs}/man.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${_patch_deb_docs}/dbgsym.cmake")

if(PATCH_USES_DEV_KEY)
  # Two lines: Debian asks for description lines of 80 characters at most.
  set(_patch_key_note "yes: anyone can make packages for this build;
   never install it on a device")
  set(_patch_summary_note " (DEVELOPMENT KEY)")
else()
  set(_patch_key_note "no")
  set(_patch_summary_note "")
endif()

set(CPACK_PACKAGE_NAME "patch-update")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${PATCH_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "applies encrypted patch packages on the device${_patch_summary_note}")
set(CPACK_GENERATOR "DEB")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${PATCH_DEB_ARCHITECTURE}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${PATCH_DEB_EXTRA_DEPENDS}")
if(PATCH_DEB_SHLIBDEPS AND PATCH_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  if(CMAKE_CROSSCOMPILING)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
    foreach(_dir IN ITEMS "${CMAKE_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}"
                          "${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}"
                          "${CMAKE_SYSROOT}/lib" "${CMAKE_SYSROOT}/usr/lib")
      if(IS_DIRECTORY "${_dir}")
        list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${_dir}")
      endif()
    endforeach()
  endif()
endif()
# Stripped binaries; their debug symbols go to the -dbgsym package (a .ddeb
# beside the .deb), found by build id under /usr/lib/debug/.build-id. The
# target's objcopy and readelf do the splitting: the host's may not know
# its machine.
set(PATCH_DEB_DBGSYM ON CACHE BOOL
    "Split the debug symbols of the Debian package's binaries into a -dbgsym package (OFF: strip them)")
# A build without debug information (Release, MinSizeRel) has no symbols to
# split off: its -dbgsym package would hold debug files without any, which
# helps no debugger. Such a build is stripped, and says so.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _patch_build_type)
set(_patch_flags " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_patch_build_type}} ")
string(REGEX MATCHALL " -g[^ ]*" _patch_g_flags "${_patch_flags}")
list(FILTER _patch_g_flags EXCLUDE REGEX "^ -g0$")
set(PATCH_DEB_HAS_DEBUG_INFO OFF)
if(_patch_g_flags)
  set(PATCH_DEB_HAS_DEBUG_INFO ON)
endif()
if(PATCH_DEB_DBGSYM AND NOT PATCH_DEB_HAS_DEBUG_INFO)
  message(STATUS "Debian package: the build has no debug information (CMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}): "
                 "its binaries are stripped and no -dbgsym package is made (RelWithDebInfo makes one)")
endif()
# For scripts/deb-test, which checks that the package has what was asked.
if(PATCH_DEB_DBGSYM AND PATCH_DEB_HAS_DEBUG_INFO)
  set(PATCH_DEB_MAKES_DBGSYM ON CACHE INTERNAL "")
else()
  set(PATCH_DEB_MAKES_DBGSYM OFF CACHE INTERNAL "")
endif()
if(PATCH_DEB_MAKES_DBGSYM)
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
  if(CMAKE_OBJCOPY)
    set(CPACK_OBJCOPY_EXECUTABLE "${CMAKE_OBJCOPY}")
  endif()
  if(CMAKE_READELF)
    set(CPACK_READELF_EXECUTABLE "${CMAKE_READELF}")
  endif()
else()
  set(CPACK_STRIP_FILES ON)
endif()
# Control files get fixed modes, whatever the umask of the build.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The long description under the summary. "." stands for an empty line;
# lines that start with a blank are shown as they are, not re-wrapped. The
# text ends in a newline because CPack strips the blanks of the last line.
if(PATCH_INSTALL_MENDER_MODULE)
  # cpack -G DEB installs under /usr.
  set(_patch_mender_note " Mender update module: /usr/${CMAKE_INSTALL_DATADIR}/mender/modules/v3/patch-package
 Mender stage directory: ${PATCH_MENDER_STAGE_DIR}
")
else()
  set(_patch_mender_note "")
endif()
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "patch-runner PACKAGE_DIR decrypts every file of an encrypted patch package
in place (AES-256-CBC) and runs its patch script.
.
Build settings:
 marker file: ${PATCH_MARKER_FILE}
 patch-install stage directory: ${PATCH_INSTALL_STAGE_DIR}
 development key: ${_patch_key_note}
${_patch_mender_note}")

unset(_patch_deb_arch)
unset(_patch_deb_arches)
unset(_patch_deb_maintainer)
unset(_patch_deb_docs)
unset(_patch_copyright)
unset(_patch_rc)
unset(_dir)
unset(_step)
unset(_patch_key_note)
unset(_patch_summary_note)
unset(_patch_mender_note)
unset(_i)

include(CPack)
