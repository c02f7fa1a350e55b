#pragma once
#include <cstdint>

// Standard base64 with '=' padding and no line breaks. A length of -1 means
// "up to the NUL". Results are counts or -1; nothing is written past out_size.

// Writes length / 4 * 3 bytes (one or two zero bytes stand for '=' padding).
int32_t kiv_base64_decode(const char *text, int32_t length, uint8_t *out, uint32_t out_size);
// Writes the NUL-terminated text; the count excludes the NUL.
int32_t kiv_base64_encode(const void *bytes, int32_t length, char *out, uint32_t out_size);
