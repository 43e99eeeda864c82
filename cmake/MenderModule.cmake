# Run by cmake --install and cpack (an install(CODE) rule in
# Packaging.cmake): writes the Mender update module as it is installed, with
# the runner of the install prefix and the build's stage directory in place
# of the source's defaults. Only at install time is the prefix known:
# `cmake --install --prefix` and cpack choose it then.
#
# In: PATCH_MENDER_MODULE_SOURCE, PATCH_MENDER_MODULE_OUTPUT,
# PATCH_MENDER_SBINDIR, PATCH_MENDER_STAGE_DIR, and CMAKE_INSTALL_PREFIX.

if(IS_ABSOLUTE "${PATCH_MENDER_SBINDIR}")
  set(_runner "${PATCH_MENDER_SBINDIR}/patch-runner")
else()
  set(_runner "${CMAKE_INSTALL_PREFIX}/${PATCH_MENDER_SBINDIR}/patch-runner")
endif()
# The paths become shell words unquoted; these characters need no quotes.
if(NOT _runner MATCHES "^/[A-Za-z0-9._/+-]*$")
  message(FATAL_ERROR "The Mender update module cannot name the runner at '${_runner}': "
                      "install prefix and sbin directory may hold only letters, digits and ._/+-")
endif()

file(READ "${PATCH_MENDER_MODULE_SOURCE}" _module)
set(_defaults "runner=\${PATCH_RUNNER:-/usr/sbin/patch-runner}\nstage=\${PATCH_STAGE_DIR:-/var/lib/patch-update/mender}\n")
string(FIND "${_module}" "${_defaults}" _at)
if(_at LESS 0)
  message(FATAL_ERROR "${PATCH_MENDER_MODULE_SOURCE}: the lines that set runner= and stage= have changed; "
                      "update cmake/MenderModule.cmake to match")
endif()
string(REPLACE "${_defaults}"
       "runner=\${PATCH_RUNNER:-${_runner}}\nstage=\${PATCH_STAGE_DIR:-${PATCH_MENDER_STAGE_DIR}}\n"
       _module "${_module}")
file(WRITE "${PATCH_MENDER_MODULE_OUTPUT}" "${_module}")

unset(_runner)
unset(_module)
unset(_defaults)
unset(_at)
