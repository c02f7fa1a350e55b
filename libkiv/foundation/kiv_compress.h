#pragma once
#include <cstdint>

struct kiv_buffer;

// Deflate stream (zlib format, as the HTTP content encoding "deflate" carries
// it) that appends its output to a kiv_buffer. Level 0 sets up no zlib stream
// and copies data unchanged. Failures after set-up end the process.
struct kiv_compress;

// Flush types of kiv_compress_data and kiv_compress_flush; any other value
// finishes the stream.
enum {
    KIV_COMPRESS_NO_FLUSH = 0,
    KIV_COMPRESS_FULL_FLUSH = 2,
    KIV_COMPRESS_SYNC_FLUSH = 3,
    KIV_COMPRESS_FINISH = 4,
};

// Creates the stream when *stream is NULL, else resets it, for `level`
// (clamped to 0..9); a dictionary with a non-zero length is preset.
kiv_compress *kiv_compress_reset_ex(kiv_compress **stream, int32_t level, const void *dictionary,
                                    uint32_t dictionary_length);
kiv_compress *kiv_compress_reset(kiv_compress **stream, int32_t level);
int32_t kiv_compress_get_level(const kiv_compress *stream);
// "deflate" above level 0, else NULL.
const char *kiv_compress_get_encoding(const kiv_compress *stream);
void kiv_compress_data(kiv_compress *stream, const void *bytes, uint32_t length, int flush,
                       kiv_buffer *out);
void kiv_compress_flush(kiv_compress *stream, kiv_buffer *out, int flush);
void kiv_compress_finish(kiv_compress *stream, kiv_buffer *out);
void kiv_compress_free(kiv_compress **stream);
