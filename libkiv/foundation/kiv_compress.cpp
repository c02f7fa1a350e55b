/*
 * Feeds input through zlib's deflate and appends the compressed bytes to the end of a growing
 * buffer. A reset creates or reuses the stream and must come first; then data and flush calls
 * follow in any number, and a finish ends the stream, after which another reset is needed before
 * more data. Those calls all run through one internal loop that grows the buffer until zlib has no
 * more to give. The stored level is the shared state: it is above 0 exactly while a zlib stream is
 * set up, and at 0 input is copied as it is.
 */
#include "kiv_compress.h"

#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "kiv_alloc.h"
#include "kiv_buffer.h"
#include "kiv_log.h"
#include "kiv_system.h"

struct kiv_compress {
    z_stream stream;
    // The level in effect, not the one last asked for: it stays 0 when zlib could not be set up.
    int32_t level;
};

// Output is produced in steps of at least this many bytes.
static const uint32_t kStep = 16384;

static voidpf zlib_alloc(voidpf, uInt items, uInt size)
{
    // zlib takes a NULL answer as Z_MEM_ERROR; an impossible product is one.
    uint64_t n = (uint64_t)items * size;
    // Two 32-bit factors cannot overflow 64 bits, so the product is exact; the test can only fire
    // where size_t is narrower than that.
    if (n > SIZE_MAX)
        return Z_NULL;
    return kiv_malloc((size_t)n);
}

static void zlib_free(voidpf, voidpf block)
{
    free(block);
}

static const char *zlib_message(const z_stream *stream)
{
    // zlib leaves msg NULL for many errors, and the callers print the result with %s.
    return stream->msg != NULL ? stream->msg : "";
}

// With a NULL `stream` the new object is reachable only through the return value. A level of 0, or
// a failed set-up, returns before the dictionary is looked at, so it is then ignored.
kiv_compress *kiv_compress_reset_ex(kiv_compress **stream, int32_t level, const void *dictionary,
                                    uint32_t dictionary_length)
{
    kiv_compress *c = stream != NULL ? *stream : NULL;
    if (c == NULL) {
        c = (kiv_compress *)kiv_calloc(1, sizeof *c);
        if (stream != NULL)
            *stream = c;
    }
    if (level < 0)
        level = 0;
    if (level > 9)
        level = 9;

    // A fresh object is zeroed and so has level 0: a first request for level 6 takes the else
    // branch and initializes, a second one for 6 only resets.
    if (level == c->level) {
        if (level == 0)
            return c;
        // Keeps zlib's memory and level but forgets the history and any preset dictionary, which
        // is why the dictionary is set again below.
        int rc = deflateReset(&c->stream);
        if (rc != Z_OK) {
            kiv_system_fatal(rc, "Could not reset the compression stream: %s", zlib_message(&c->stream));
            abort();
        }
    } else {
        if (c->level > 0)
            deflateEnd(&c->stream);
        memset(&c->stream, 0, sizeof c->stream);
        // Cleared before the new set-up, so that every early return leaves a level that matches
        // the absence of a zlib stream.
        c->level = 0;
        if (level == 0)
            return c;
        // deflateInit reads these three fields, so they are filled in after the memset and before
        // the call.
        c->stream.zalloc = zlib_alloc;
        c->stream.zfree = zlib_free;
        c->stream.opaque = Z_NULL;
        int rc = deflateInit(&c->stream, level);
        if (rc != Z_OK) {
            // A stream that cannot be set up still carries the data, uncompressed.
            kiv_log(__func__, KIV_LOG_WARNING, "KIV01800", 0, 0,
                    "Could not initialize compression level %d: (%d) %s", level, rc,
                    zlib_message(&c->stream));
            memset(&c->stream, 0, sizeof c->stream);
            return c;
        }
        c->level = level;
    }

    // zlib accepts a dictionary here only before the first deflate call after an init or reset.
    if (dictionary != NULL && dictionary_length != 0) {
        int rc = deflateSetDictionary(&c->stream, (const Bytef *)dictionary, dictionary_length);
        if (rc != Z_OK) {
            kiv_system_fatal(rc, "Could not set the compression stream dictionary: %s",
                             zlib_message(&c->stream));
            abort();
        }
    }
    return c;
}

kiv_compress *kiv_compress_reset(kiv_compress **stream, int32_t level)
{
    return kiv_compress_reset_ex(stream, level, NULL, 0);
}

int32_t kiv_compress_get_level(const kiv_compress *stream)
{
    return stream != NULL ? stream->level : 0;
}

// Follows the level in effect, so ask after the reset: when set-up failed this gives NULL,
// matching the uncompressed data.
const char *kiv_compress_get_encoding(const kiv_compress *stream)
{
    return kiv_compress_get_level(stream) > 0 ? "deflate" : NULL;
}

static int zlib_flush_mode(int flush)
{
    switch (flush) {
    case KIV_COMPRESS_NO_FLUSH:
        return Z_NO_FLUSH;
    case KIV_COMPRESS_FULL_FLUSH:
        return Z_FULL_FLUSH;
    case KIV_COMPRESS_SYNC_FLUSH:
        return Z_SYNC_FLUSH;
    default:
        return Z_FINISH;
    }
}

static void compress(kiv_compress *c, const void *bytes, uint32_t length, uint32_t first_step,
                     int mode, kiv_buffer *out)
{
    if (c->level == 0) {
        kiv_buffer_append(out, bytes, length);
        return;
    }
    if (length == 0 && mode == Z_NO_FLUSH)
        return;

    z_stream *z = &c->stream;
    z->next_in = (Bytef *)bytes;
    z->avail_in = length;
    // Large input gets a larger first step to save rounds: 1,048,576 bytes ask for 131,072 at
    // once, while anything up to 131,072 bytes starts with 16,384.
    uint32_t step = first_step > kStep ? first_step : kStep;
    int rc;
    for (;;) {
        kiv_buffer_reserve(out, (uint64_t)out->size + step);
        // Set again in each round, because reserving may move the buffer's data.
        z->next_out = out->data + out->size;
        z->avail_out = step;
        rc = deflate(z, mode);
        if (rc == Z_OK || rc == Z_STREAM_END)
            out->size += step - z->avail_out;
        // Z_BUF_ERROR means no progress was possible although there was room:
        // asking again would only loop (input after the end of the stream).
        if (rc != Z_OK)
            break;
        // Room left over and no input left mean that zlib has written all it will for this mode.
        // Finishing goes on until Z_STREAM_END instead.
        if (z->avail_out > 0 && z->avail_in == 0 && mode != Z_FINISH)
            break;
        step = kStep;
    }
    // The stream outlives this call, the caller's input and the output position need not.
    z->next_in = Z_NULL;
    z->next_out = Z_NULL;

    bool ok = mode == Z_FINISH ? rc == Z_STREAM_END : rc == Z_OK;
    // zlib answers a flush with nothing new to flush (a repeated flush) with
    // Z_BUF_ERROR; the stream is intact and everything is already out.
    if (!ok && rc == Z_BUF_ERROR && length == 0 && mode != Z_FINISH)
        ok = true;
    if (!ok) {
        kiv_system_fatal(rc, "Could not compress %d bytes of data: %s", (int)length, zlib_message(z));
        abort();
    }
}

void kiv_compress_data(kiv_compress *stream, const void *bytes, uint32_t length, int flush,
                       kiv_buffer *out)
{
    compress(stream, bytes, length, length / 8, zlib_flush_mode(flush), out);
}

void kiv_compress_flush(kiv_compress *stream, kiv_buffer *out, int flush)
{
    compress(stream, NULL, 0, 0, zlib_flush_mode(flush), out);
}

void kiv_compress_finish(kiv_compress *stream, kiv_buffer *out)
{
    compress(stream, NULL, 0, 0, Z_FINISH, out);
}

void kiv_compress_free(kiv_compress **stream)
{
    if (stream == NULL || *stream == NULL)
        return;
    if ((*stream)->level > 0)
        deflateEnd(&(*stream)->stream);
    // With the pointer cleared afterwards, a second free does nothing and a later reset creates a
    // new stream.
    kiv_free(*stream);
    *stream = NULL;
}
