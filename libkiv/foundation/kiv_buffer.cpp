/*
 * Keeps a growable run of bytes that callers append to, patch at a position, insert into or fill
 * from a file. Room is made by kiv_buffer_reserve, with sums taken in 64 bits so that an oversized
 * request is caught, not wrapped. Reserving can move the block, so the writers form their target
 * address only afterwards.
 */
#include "kiv_buffer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "kiv_alloc.h"
#include "kiv_path.h"
#include "kiv_system.h"

// Sizes are 32-bit on the wire and in files; a request that cannot be held in
// 32 bits is as impossible as an exhausted heap and ends the same way.
static uint32_t checked_size(uint64_t n)
{
    if (n > UINT32_MAX) {
        kiv_system_fatal(12, "%s", "realloc()");
        abort();
    }
    return (uint32_t)n;
}

uint8_t *kiv_buffer_init(kiv_buffer *buf, uint32_t capacity)
{
    buf->data = (uint8_t *)kiv_malloc(capacity);
    buf->capacity = capacity;
    buf->size = 0;
    return buf->data;
}

// Leaves a valid empty buffer, which can be filled again without kiv_buffer_init.
void kiv_buffer_free(kiv_buffer *buf)
{
    kiv_free(buf->data);
    buf->data = NULL;
    buf->size = 0;
    buf->capacity = 0;
}

void kiv_buffer_clear(kiv_buffer *buf)
{
    buf->size = 0;
}

void kiv_buffer_reset(kiv_buffer *buf, uint32_t capacity)
{
    // Unlike kiv_buffer_reserve this can also shrink the block; capacity 0 frees it and leaves
    // data NULL.
    if (capacity != buf->capacity) {
        buf->data = (uint8_t *)kiv_realloc(buf->data, capacity);
        buf->capacity = capacity;
    }
    buf->size = 0;
}

void kiv_buffer_reserve(kiv_buffer *buf, uint64_t need)
{
    if (buf->capacity >= need)
        return;
    // Growth follows the bytes in use: with size and capacity 1000, a need of 1004 allocates 1250,
    // while a need of 3000 allocates exactly 3000.
    uint64_t grown = (uint64_t)buf->size * 5 / 4;
    // The quarter on top may not fit in 32 bits although the need does: then
    // the largest capacity there is will do.
    if (grown > UINT32_MAX)
        grown = UINT32_MAX;
    uint32_t capacity = checked_size(need > grown ? need : grown);
    buf->data = (uint8_t *)kiv_realloc(buf->data, capacity);
    buf->capacity = capacity;
}

// Counts n more bytes as used without setting them; the caller has to fill them.
void kiv_buffer_grow(kiv_buffer *buf, uint32_t n)
{
    uint64_t need = (uint64_t)buf->size + n;
    kiv_buffer_reserve(buf, need);
    buf->size = checked_size(need);
}

// The source must not lie inside this buffer, since growing may move the block before the copy.
void kiv_buffer_append(kiv_buffer *buf, const void *bytes, uint32_t n)
{
    uint32_t at = buf->size;
    kiv_buffer_grow(buf, n);
    if (n != 0)
        memcpy(buf->data + at, bytes, n);
}

static void store_be32(uint8_t *p, uint32_t value)
{
    p[0] = (uint8_t)(value >> 24);
    p[1] = (uint8_t)(value >> 16);
    p[2] = (uint8_t)(value >> 8);
    p[3] = (uint8_t)value;
}

uint32_t kiv_buffer_get_be32(const uint8_t *p)
{
    // The casts matter: a plain byte promotes to int, and 0x80 or more shifted by 24 would not fit
    // in it.
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

void kiv_buffer_append_be32(kiv_buffer *buf, uint32_t value)
{
    uint8_t be[4];
    store_be32(be, value);
    kiv_buffer_append(buf, be, 4);
}

// Leaves size alone, so bytes written beyond it are stored but not counted as used.
void kiv_buffer_put(kiv_buffer *buf, uint32_t position, const void *bytes, uint32_t n)
{
    kiv_buffer_reserve(buf, (uint64_t)position + n);
    if (n != 0)
        memcpy(buf->data + position, bytes, n);
}

void kiv_buffer_put_be32(kiv_buffer *buf, uint32_t position, uint32_t value)
{
    uint8_t be[4];
    store_be32(be, value);
    kiv_buffer_put(buf, position, be, 4);
}

void kiv_buffer_insert(kiv_buffer *buf, uint32_t position, const void *bytes, uint32_t n)
{
    // The tail moves up first: with size 10, position 4 and n 3, bytes 4 to 9 go to 7 to 12 and
    // size becomes 13. The ranges can overlap, hence memmove.
    if (position < buf->size) {
        uint32_t old_size = buf->size;
        kiv_buffer_grow(buf, n);
        memmove(buf->data + position + n, buf->data + position, old_size - position);
    } else {
        // At or past the end nothing moves; size 10, position 12 and n 3 give size 15, with bytes
        // 10 and 11 not set here.
        uint32_t end = checked_size((uint64_t)position + n);
        kiv_buffer_reserve(buf, end);
        buf->size = end;
    }
    if (n != 0)
        memcpy(buf->data + position, bytes, n);
}

uint8_t *kiv_buffer_end(kiv_buffer *buf)
{
    return buf->data + buf->size;
}

int kiv_buffer_read_file(kiv_buffer *buf, const char *path, bool text)
{
    FILE *f = fopen(path != NULL ? path : "", text ? "r" : "rb");
    if (f == NULL)
        return errno;
    uint32_t before = buf->size;
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
        // Files under /proc report size 0 although they have content; they are
        // read as what their status says (nothing), callers read them otherwise.
        uint32_t want = checked_size((uint64_t)st.st_size);
        kiv_buffer_reserve(buf, (uint64_t)buf->size + want);
        size_t got = fread(buf->data + buf->size, 1, want, f);
        // Counts what was really read, as the file may have shrunk since fstat.
        buf->size += (uint32_t)got;
    } else {
        for (;;) {
            kiv_buffer_reserve(buf, (uint64_t)buf->size + 2048);
            size_t got = fread(buf->data + buf->size, 1, 2048, f);
            buf->size += (uint32_t)got;
            // fread returns a short count only at end of file or on an error, which ferror tells
            // apart below.
            if (got < 2048)
                break;
        }
    }
    int result = 0;
    if (ferror(f)) {
        // EIO stands in for an unset errno, so that a failed read cannot be reported as 0.
        result = errno != 0 ? errno : EIO;
        buf->size = before;
    }
    fclose(f);
    return result;
}

int kiv_buffer_write_file(const kiv_buffer *buf, const char *path, bool text)
{
    return kiv_path_write_file(buf->data, buf->size, path, text, 0666);
}
