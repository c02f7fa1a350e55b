# Writes OUT: the PEM files of FILES, joined in order, as the byte array
# master_ca_bundle with its length.
set(hex "")
foreach(f ${FILES})
  file(READ ${f} part HEX)
  string(APPEND hex ${part})
endforeach()
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from: ${FILES}\n#include <cstdint>\n\n"
  "extern const uint8_t master_ca_bundle[];\nextern const uint32_t master_ca_bundle_size;\n"
  "const uint8_t master_ca_bundle[] = {\n${bytes}0};\n"
  "const uint32_t master_ca_bundle_size = ${size};\n")
