# Run by cpack -G DEB (CPACK_INSTALL_SCRIPTS and CPACK_PRE_BUILD_SCRIPTS,
# set in Packaging.cmake) on its staging tree, never by `cmake --install`:
# what a Debian package has and a device image installed with
# `cmake --install` does not need.
#
#   CPACK_PATCH_DEB_STEP docs   (before the project's files are staged)
#       the copyright file, the changelog and the lintian overrides, in
#       usr/share/doc/patch-update and usr/share/lintian/overrides
#   CPACK_PATCH_DEB_STEP man    (after they are staged; CMake 3.19 or later)
#       the man pages compressed with gzip -9n, as Debian's policy asks
#       (gzip keeps their modes)
#   CPACK_PATCH_DEB_STEP dbgsym (once the packages are made; CMake 3.19 or later)
#       the -dbgsym package made again with dpkg-deb: CPack (3.25 at least)
#       writes its md5sums with the staging tree's absolute paths, which
#       `dpkg --verify` then reports as missing, and its debug files
#       executable; Debian's own dbgsym packages also point their
#       documentation directory at the main package's
#
# Each step is its own small script in the build tree that sets the step
# and includes this file.

set(_usr "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(_read OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

if(CPACK_PATCH_DEB_STEP STREQUAL "docs")
  # file(INSTALL) puts these below DESTDIR, which cpack points at its
  # staging tree.
  file(INSTALL "${CPACK_PATCH_DEB_DOCS_DIR}/copyright" "${CPACK_PATCH_DEB_DOCS_DIR}/changelog.gz"
       DESTINATION "${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/patch-update" FILE_PERMISSIONS ${_read})
  file(INSTALL "${CPACK_PATCH_DEB_LINTIAN_OVERRIDES}"
       DESTINATION "${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides" FILE_PERMISSIONS ${_read}
       RENAME "patch-update")
elseif(CPACK_PATCH_DEB_STEP STREQUAL "man")
  file(GLOB _pages LIST_DIRECTORIES false "${_usr}/share/man/man*/*")
  foreach(_page IN LISTS _pages)
    if(_page MATCHES "\\.gz$")
      continue()
    endif()
    # -n: no name or time stamp in the header, so the bytes follow the text.
    execute_process(COMMAND gzip -9 -n -f "${_page}" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "gzip could not compress ${_page}")
    endif()
  endforeach()
elseif(CPACK_PATCH_DEB_STEP STREQUAL "dbgsym")
  find_program(_dpkg_deb dpkg-deb)
  foreach(_ddeb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT _ddeb MATCHES "\\.ddeb$")
      continue()
    endif()
    if(NOT _dpkg_deb)
      message(WARNING "dpkg-deb not found: ${_ddeb} keeps the md5sums CPack wrote")
      break()
    endif()
    set(_tree "${_ddeb}.tree")
    file(REMOVE_RECURSE "${_tree}")
    execute_process(COMMAND "${_dpkg_deb}" -R "${_ddeb}" "${_tree}" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "dpkg-deb could not unpack ${_ddeb}")
    endif()
    file(GLOB_RECURSE _debug LIST_DIRECTORIES false RELATIVE "${_tree}" "${_tree}/usr/*")
    list(SORT _debug)
    set(_sums "")
    foreach(_f IN LISTS _debug)
      if(IS_SYMLINK "${_tree}/${_f}")
        continue()
      endif()
      file(MD5 "${_tree}/${_f}" _md5)
      string(APPEND _sums "${_md5}  ${_f}\n")
      file(CHMOD "${_tree}/${_f}" PERMISSIONS ${_read})
    endforeach()
    file(WRITE "${_tree}/DEBIAN/md5sums" "${_sums}")
    file(CHMOD "${_tree}/DEBIAN/md5sums" PERMISSIONS ${_read})
    file(MAKE_DIRECTORY "${_tree}/usr/share/doc")
    file(CREATE_LINK "patch-update" "${_tree}/usr/share/doc/patch-update-dbgsym" SYMBOLIC)
    execute_process(COMMAND "${_dpkg_deb}" --root-owner-group --build "${_tree}" "${_ddeb}"
                    OUTPUT_QUIET RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "dpkg-deb could not make ${_ddeb} again")
    endif()
    file(REMOVE_RECURSE "${_tree}")
  endforeach()
else()
  message(FATAL_ERROR "DebStage.cmake: unknown step '${CPACK_PATCH_DEB_STEP}'")
endif()
