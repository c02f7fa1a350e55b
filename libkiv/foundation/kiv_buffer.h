#pragma once
#include <cstdint>

// Growable byte buffer. `size` bytes of `data` are in use; `capacity` are
// allocated. A zero-filled record is a valid empty buffer. The content is never
// NUL-terminated implicitly. Pointers into `data` are valid until the next call
// that may reserve room.
struct kiv_buffer {
    uint8_t *data;
    uint32_t size;
    uint32_t capacity;
};

uint8_t *kiv_buffer_init(kiv_buffer *buf, uint32_t capacity);
void kiv_buffer_free(kiv_buffer *buf);
void kiv_buffer_clear(kiv_buffer *buf);
void kiv_buffer_reset(kiv_buffer *buf, uint32_t capacity);
// Grows to the larger of `need` and size * 5 / 4; never shrinks.
void kiv_buffer_reserve(kiv_buffer *buf, uint64_t need);
void kiv_buffer_grow(kiv_buffer *buf, uint32_t n);
void kiv_buffer_append(kiv_buffer *buf, const void *bytes, uint32_t n);
void kiv_buffer_append_be32(kiv_buffer *buf, uint32_t value);
void kiv_buffer_put(kiv_buffer *buf, uint32_t position, const void *bytes, uint32_t n);
void kiv_buffer_put_be32(kiv_buffer *buf, uint32_t position, uint32_t value);
void kiv_buffer_insert(kiv_buffer *buf, uint32_t position, const void *bytes, uint32_t n);
uint8_t *kiv_buffer_end(kiv_buffer *buf);
// Appends a whole file; 0 or an errno value (the buffer is unchanged on error).
int kiv_buffer_read_file(kiv_buffer *buf, const char *path, bool text);
// Writes the used bytes through kiv_path_write_file; 0 or an errno value.
int kiv_buffer_write_file(const kiv_buffer *buf, const char *path, bool text);

// Big-endian 32-bit read, the counterpart of the *_be32 writers.
uint32_t kiv_buffer_get_be32(const uint8_t *p);
