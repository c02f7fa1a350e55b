#pragma once
#include <cstddef>
#include <cwchar>

// Allocation that never returns a failure: an exhausted heap ends the process
// (kiv_system_fatal with code 12, then abort), so callers do not test results.
void *kiv_malloc(size_t n);                 // n == 0: NULL, nothing allocated
void *kiv_calloc(size_t count, size_t size); // either 0: NULL
void *kiv_realloc(void *block, size_t n);    // n == 0: frees, NULL
char *kiv_strdup(const char *text);          // NULL gives ""
wchar_t *kiv_wcsdup(const wchar_t *text);    // NULL gives L""
void kiv_free(void *block);

// OpenSSL's memory hooks (installed by kiv_system_init).
void *kiv_crypto_malloc(size_t n, const char *file, int line);
void *kiv_crypto_realloc(void *block, size_t n, const char *file, int line);
void kiv_crypto_free(void *block, const char *file, int line);
