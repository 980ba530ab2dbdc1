# The packager's built-in trust data: the thumbprints of the signers trusted for
# the agent setup program and the code-signing certificate of the hash list.
# Checked here so that a bad value fails the configure step, not a user's host.
# Also runs alone: cmake -DTHUMBPRINTS=a;b;... -DPEM_FILE=f -P zarn_trust_data.cmake

# Sets <outRows> to C++ string literals joined by "," and <outPem> to the PEM text.
function(zarn_trust_data thumbprints pemFile outRows outPem)
  set(rows "")
  list(LENGTH thumbprints count)
  if(count GREATER 0 AND NOT count EQUAL 5)
    message(FATAL_ERROR "ZARN_TRUSTED_SIGNER_THUMBPRINTS needs five thumbprints, not ${count}")
  endif()
  foreach(t IN LISTS thumbprints)
    string(LENGTH "${t}" len)
    if(NOT t MATCHES "^[0-9a-f]+$" OR NOT len EQUAL 40)
      message(FATAL_ERROR "ZARN_TRUSTED_SIGNER_THUMBPRINTS: '${t}' is not 40 lower-case hexadecimal characters")
    endif()
    string(APPEND rows "\"${t}\", ")
  endforeach()
  set(pem "")
  if(NOT pemFile STREQUAL "")
    if(NOT EXISTS "${pemFile}")
      message(FATAL_ERROR "ZARN_CODE_SIGNING_PEM: no file ${pemFile}")
    endif()
    file(READ "${pemFile}" text)
    string(REGEX MATCHALL "-----BEGIN [A-Z0-9 ]+-----" blocks "${text}")
    string(REGEX MATCH "-----BEGIN CERTIFICATE-----[\r\n]+[A-Za-z0-9+/=\r\n]+-----END CERTIFICATE-----"
           pem "${text}")
    list(LENGTH blocks blockCount)
    if(NOT blockCount EQUAL 1 OR pem STREQUAL "")
      message(FATAL_ERROR "ZARN_CODE_SIGNING_PEM: ${pemFile} must hold exactly one CERTIFICATE block")
    endif()
    string(APPEND pem "\n")
  endif()
  set(${outRows} "${rows}" PARENT_SCOPE)
  set(${outPem} "${pem}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zarn_trust_data("${THUMBPRINTS}" "${PEM_FILE}" rows pem)
  message("${rows}")
endif()
