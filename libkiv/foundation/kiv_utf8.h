#pragma once
#include <cstdint>
#include <string>

// UTF-8 <-> wide strings (32-bit characters) through one process-wide UTF-8
// conversion facet. An invalid or incomplete input sequence becomes one U+FFFD
// per run of bad input units. A length of -1 means "up to the terminator"; a
// NULL input counts as empty.

// Once per process: the standard library's global locale becomes the classic
// locale with the environment's character classification, the C library's
// locale LC_ALL "C" with LC_CTYPE from the environment, and the facet is made.
void kiv_locale_init(void);

// Characters written including the terminating zero, or 0 when the output does
// not fit in out_chars.
uint32_t kiv_utf8_to_wide(const char *in, int32_t length, wchar_t *out, uint32_t out_chars);
// Bytes written including the NUL, or 0 when the output does not fit.
uint32_t kiv_wide_to_utf8(const wchar_t *in, int32_t length, char *out, uint32_t out_size);

std::wstring kiv_utf8_to_wide_string(const char *in, int32_t length);
std::string kiv_wide_to_utf8_string(const wchar_t *in, int32_t length);
