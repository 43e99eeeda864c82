# Run by cmake --install and cpack (install(CODE) rules in Packaging.cmake):
# writes a device script as it is installed, with the programs of the
# install prefix and the build's directories in place of the source's
# defaults. Only at install time is the prefix known: `cmake --install
# --prefix` and cpack choose it then.
#
# In: PATCH_SCRIPT_SOURCE, PATCH_SCRIPT_OUTPUT, PATCH_SCRIPT_SBINDIR,
# CMAKE_INSTALL_PREFIX, and PATCH_SCRIPT_SETTINGS, a list of WORD=VALUE:
# the source's line `WORD=${ENV:-DEFAULT}` gets VALUE for DEFAULT. A VALUE
# of sbin/NAME is the program NAME in the sbin directory of the prefix.

if(IS_ABSOLUTE "${PATCH_SCRIPT_SBINDIR}")
  set(_sbin "${PATCH_SCRIPT_SBINDIR}")
else()
  set(_sbin "${CMAKE_INSTALL_PREFIX}/${PATCH_SCRIPT_SBINDIR}")
endif()

file(READ "${PATCH_SCRIPT_SOURCE}" _script)
foreach(_setting IN LISTS PATCH_SCRIPT_SETTINGS)
  string(REGEX MATCH "^([a-z_]+)=(.*)$" _ "${_setting}")
  set(_word "${CMAKE_MATCH_1}")
  set(_value "${CMAKE_MATCH_2}")
  if(_value MATCHES "^sbin/(.*)$")
    set(_value "${_sbin}/${CMAKE_MATCH_1}")
  endif()
  # The paths become shell words unquoted; these characters need no quotes.
  if(NOT _value MATCHES "^/[A-Za-z0-9._/+-]*$")
    message(FATAL_ERROR "${PATCH_SCRIPT_SOURCE} cannot name '${_value}' (${_word}): install prefix, sbin "
                        "directory and directories may hold only letters, digits and ._/+-")
  endif()
  string(REGEX MATCH "\n${_word}=\\\${[A-Z_]+:-[^}\n]*}\n" _line "${_script}")
  if(NOT _line)
    message(FATAL_ERROR "${PATCH_SCRIPT_SOURCE}: no line ${_word}=\${VARIABLE:-DEFAULT}; "
                        "update cmake/InstalledScript.cmake or Packaging.cmake to match")
  endif()
  string(REGEX REPLACE ":-[^}\n]*}" ":-${_value}}" _new "${_line}")
  string(REPLACE "${_line}" "${_new}" _script "${_script}")
endforeach()
file(WRITE "${PATCH_SCRIPT_OUTPUT}" "${_script}")

unset(_sbin)
unset(_script)
unset(_setting)
unset(_word)
unset(_value)
unset(_line)
unset(_new)
