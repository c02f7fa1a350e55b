#pragma once
#include <cstdint>

// Hexadecimal text <-> bytes. A length of -1 means "up to the NUL". Results are
// counts or -1; nothing is written past out_size.

// Accepts only pairs of hex digits (either case): no sign, no white space.
int32_t kiv_hex_decode(const char *text, int32_t length, uint8_t *out, uint32_t out_size);
// Lower-case digits, NUL-terminated; the count excludes the NUL.
int32_t kiv_hex_encode(const void *bytes, int32_t length, char *out, uint32_t out_size);
