# cmake -DITEMS=<PEM files and directories> -DOUT=<file.cpp> -P embed_ca_bundle.cmake
# Writes OUT: the bundle of ITEMS (see ca_bundle.cmake) as the byte array
# master_ca_bundle with its length, and beside it OUT's name with .pem for
# .cpp: the same bytes as a file, for anyone who wants to see what is built in.
include(${CMAKE_CURRENT_LIST_DIR}/ca_bundle.cmake)
kiv_ca_bundle_read(text count sha256 ${ITEMS})
string(REGEX REPLACE "\\.cpp$" ".pem" pem "${OUT}")
file(WRITE "${pem}" "${text}")
file(READ "${pem}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}" "// Generated from: ${ITEMS}\n"
  "// ${count} certificates, ${size} bytes, SHA-256 ${sha256}\n#include <cstdint>\n\n"
  "extern const uint8_t master_ca_bundle[];\nextern const uint32_t master_ca_bundle_size;\n"
  "const uint8_t master_ca_bundle[] = {\n${bytes}0};\n"
  "const uint32_t master_ca_bundle_size = ${size};\n")
message(STATUS "Embedded master CA bundle: ${count} certificates, ${size} bytes, SHA-256 ${sha256}")
