/*
 * Puts the C heap behind wrappers that end the process when it is exhausted, so a NULL result
 * means only that zero bytes were asked for. The OpenSSL hooks forward to the same wrappers and
 * ignore the file and line passed to them.
 */
#include "kiv_alloc.h"

#include <cstdlib>
#include <cstring>

#include "kiv_system.h"

[[noreturn]] static void out_of_memory(const char *what)
{
    // The abort() keeps the noreturn promise even if kiv_system_fatal comes back.
    kiv_system_fatal(12, "%s", what);
    abort();
}

void *kiv_malloc(size_t n)
{
    // malloc(0) may answer NULL, which the test below would take for an exhausted heap.
    if (n == 0)
        return NULL;
    void *p = malloc(n);
    if (p == NULL)
        out_of_memory("malloc()");
    return p;
}

void *kiv_calloc(size_t count, size_t size)
{
    if (count == 0 || size == 0)
        return NULL;
    void *p = calloc(count, size);
    if (p == NULL)
        out_of_memory("calloc()");
    return p;
}

void *kiv_realloc(void *block, size_t n)
{
    if (n == 0) {
        free(block);
        return NULL;
    }
    void *p = realloc(block, n);
    if (p == NULL)
        out_of_memory("realloc()");
    return p;
}

char *kiv_strdup(const char *text)
{
    char *p = strdup(text != NULL ? text : "");
    if (p == NULL)
        out_of_memory("strdup()");
    return p;
}

wchar_t *kiv_wcsdup(const wchar_t *text)
{
    wchar_t *p = wcsdup(text != NULL ? text : L"");
    if (p == NULL)
        out_of_memory("wcsdup()");
    return p;
}

void kiv_free(void *block)
{
    free(block);
}

void *kiv_crypto_malloc(size_t n, const char *, int)
{
    return kiv_malloc(n);
}

void *kiv_crypto_realloc(void *block, size_t n, const char *, int)
{
    return kiv_realloc(block, n);
}

void kiv_crypto_free(void *block, const char *, int)
{
    kiv_free(block);
}
