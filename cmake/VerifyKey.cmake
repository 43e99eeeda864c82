# The public key patch-runner checks package signatures with (the setting
# PATCH_VERIFY_KEY): checked at configure time and compiled into the tool.
# A public key is no secret; what matters is that the device can verify
# with it: RSA of 2048 bits or more, or EC on P-256 or P-384. Needs
# KeyTables.cmake (patch_write_if_changed) included first.

find_program(PATCH_OPENSSL_COMMAND openssl DOC "openssl command line, used to check PATCH_VERIFY_KEY")

# Writes <out_cc> defining patch_verify_key_pem(): the key of <key_file> as
# PEM text, or "" when <key_file> is empty (no verification). Stops with
# FATAL_ERROR naming the file when it is not a key the device can use.
function(patch_verify_key_source key_file out_cc)
  set(pem "")
  if(NOT key_file STREQUAL "")
    if(NOT EXISTS "${key_file}" OR IS_DIRECTORY "${key_file}")
      message(FATAL_ERROR "PATCH_VERIFY_KEY ${key_file}: not found")
    endif()
    if(NOT PATCH_OPENSSL_COMMAND)
      message(FATAL_ERROR "PATCH_VERIFY_KEY ${key_file}: the openssl command line is needed to check it")
    endif()
    execute_process(COMMAND "${PATCH_OPENSSL_COMMAND}" pkey -pubin -in "${key_file}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE pem ERROR_QUIET)
    execute_process(COMMAND "${PATCH_OPENSSL_COMMAND}" pkey -pubin -in "${key_file}" -noout -text
                    RESULT_VARIABLE text_rc OUTPUT_VARIABLE text ERROR_QUIET)
    if(NOT rc EQUAL 0 OR NOT text_rc EQUAL 0)
      message(FATAL_ERROR "PATCH_VERIFY_KEY ${key_file}: not a PEM public key")
    endif()
    if(text MATCHES "RSA-PSS")
      message(FATAL_ERROR "PATCH_VERIFY_KEY ${key_file}: an RSA-PSS key; packages are signed with PKCS#1 v1.5")
    elseif(text MATCHES "Modulus:")
      string(REGEX MATCH "Public-Key: \\(([0-9]+) bit\\)" _ "${text}")
      if(NOT CMAKE_MATCH_1 OR CMAKE_MATCH_1 LESS 2048)
        message(FATAL_ERROR "PATCH_VERIFY_KEY ${key_file}: an RSA key of ${CMAKE_MATCH_1} bits; 2048 or more are needed")
      endif()
    elseif(NOT text MATCHES "ASN1 OID: (prime256v1|secp384r1)")
      message(FATAL_ERROR "PATCH_VERIFY_KEY ${key_file}: neither an RSA key nor an EC key on P-256 or P-384")
    endif()
  endif()
  string(CONCAT content "// Generated from PATCH_VERIFY_KEY by cmake/VerifyKey.cmake: do not edit.\n"
                "const char* patch_verify_key_pem() {\n  return R\"PEM(${pem})PEM\";\n}\n")
  patch_write_if_changed("${out_cc}" "${content}")
endfunction()
