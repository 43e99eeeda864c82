# Install rules and Debian packaging (cpack -G DEB).
#
#   cmake --install build --prefix /usr      # sbin/patch-runner, bin/patch-pack, their man pages,
#                                            # share/mender/modules/v3/patch-package
#   cd build && cpack -G DEB                  # patch-update_<version>_<arch>.deb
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

# The Mender update module goes where the client looks for modules of its
# protocol v3, named for the payload type it serves. It names the runner by
# its installed path, which is known only once the install prefix is: the
# copy is written at install time.
if(PATCH_INSTALL_MENDER_MODULE)
  set(_patch_module_out "${PROJECT_BINARY_DIR}/generated/mender/patch-package")
  install(CODE "set(PATCH_MENDER_MODULE_SOURCE [==[${PROJECT_SOURCE_DIR}/integrations/mender/patch-package]==])
set(PATCH_MENDER_MODULE_OUTPUT [==[${_patch_module_out}]==])
set(PATCH_MENDER_SBINDIR [==[${CMAKE_INSTALL_SBINDIR}]==])
set(PATCH_MENDER_STAGE_DIR [==[${PATCH_MENDER_STAGE_DIR}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/MenderModule.cmake]==])")
  install(PROGRAMS "${_patch_module_out}" DESTINATION "${CMAKE_INSTALL_DATADIR}/mender/modules/v3")
  # Its host side, beside the packer whose packages it wraps.
  if(TARGET patch-pack)
    install(PROGRAMS "${PROJECT_SOURCE_DIR}/integrations/mender/patch-package-artifact"
            DESTINATION "${CMAKE_INSTALL_BINDIR}")
    install(FILES "${PROJECT_SOURCE_DIR}/man/patch-package-artifact.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  endif()
  unset(_patch_module_out)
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

# The runtime library packages the tool links against, by OpenSSL release
# (Debian 13 renamed libssl3 to libssl3t64).
if(OPENSSL_VERSION VERSION_GREATER_EQUAL 3)
  set(_patch_deb_ssl "libssl3 | libssl3t64")
elseif(OPENSSL_VERSION VERSION_GREATER_EQUAL 1.1)
  set(_patch_deb_ssl "libssl1.1")
else()
  set(_patch_deb_ssl "libssl1.0.2")
endif()
set(PATCH_DEB_DEPENDS "libc6, ${_patch_deb_ssl}" CACHE STRING
    "Depends: field of the Debian package")
set(PATCH_PACKAGE_CONTACT "patch-update maintainers <root@localhost>" CACHE STRING
    "Maintainer: field of the Debian package")

if(PATCH_USES_DEV_KEY)
  set(_patch_key_note "yes: anyone can make packages for this build; never install it on a device")
  set(_patch_summary_note " (DEVELOPMENT KEY)")
else()
  set(_patch_key_note "no")
  set(_patch_summary_note "")
endif()

set(CPACK_PACKAGE_NAME "patch-update")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${PATCH_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "applies encrypted patch packages on the device${_patch_summary_note}")
set(CPACK_GENERATOR "DEB")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${PATCH_DEB_ARCHITECTURE}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${PATCH_DEB_DEPENDS}")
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
 development key: ${_patch_key_note}
${_patch_mender_note}")

unset(_patch_deb_arch)
unset(_patch_deb_arches)
unset(_patch_deb_ssl)
unset(_patch_key_note)
unset(_patch_summary_note)
unset(_patch_mender_note)
unset(_i)

include(CPack)
