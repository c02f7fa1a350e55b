# The master's built-in CA bundle, shared by the configuration (which shows it
# and makes the build depend on its files) and embed_ca_bundle.cmake (which
# writes it at build time), so that both see the same files in the same order.

# OUT: the files that ITEMS (a list of PEM files and directories) name, in
# order; a directory gives its *.crt files sorted by name (byte order, never
# the locale's), so that the bundle's bytes do not depend on the machine.
# A missing item or a directory without one certificate file is an error.
function(kiv_ca_bundle_files out)
  set(files "")
  foreach(item ${ARGN})
    if(IS_DIRECTORY "${item}")
      file(GLOB found LIST_DIRECTORIES false "${item}/*.crt")
      if(NOT found)
        message(FATAL_ERROR "CA bundle: no *.crt file in ${item}")
      endif()
      list(SORT found COMPARE STRING CASE SENSITIVE ORDER ASCENDING)
      list(APPEND files ${found})
    elseif(EXISTS "${item}")
      list(APPEND files "${item}")
    else()
      message(FATAL_ERROR "CA bundle: ${item} does not exist "
        "(the default is the distribution's public set: install the package ca-certificates, "
        "or set KIV_MASTER_CA_BUNDLE)")
    endif()
  endforeach()
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

# TEXT_OUT: the bundle, each file followed by a newline when it does not end
# in one (so that two PEM blocks never run together); COUNT_OUT and
# SHA256_OUT: its number of certificates and the SHA-256 of its bytes.
function(kiv_ca_bundle_read text_out count_out sha256_out)
  kiv_ca_bundle_files(files ${ARGN})
  set(text "")
  foreach(f ${files})
    file(READ "${f}" part)
    if(NOT part MATCHES "\n$")
      string(APPEND part "\n")
    endif()
    string(APPEND text "${part}")
  endforeach()
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" begins "${text}")
  list(LENGTH begins count)
  string(SHA256 sha256 "${text}")
  set(${text_out} "${text}" PARENT_SCOPE)
  set(${count_out} ${count} PARENT_SCOPE)
  set(${sha256_out} ${sha256} PARENT_SCOPE)
endfunction()
