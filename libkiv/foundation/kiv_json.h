#pragma once
#include <cstddef>
#include <cstdint>

struct json_t;   // jansson's reference-counted value
struct kiv_buffer;

// Result of kiv_json_get_value.
enum kiv_json_type {
    KIV_JSON_NONE = 0,   // no value (NULL)
    KIV_JSON_NULL = 1,
    KIV_JSON_BOOL = 2,
    KIV_JSON_INTEGER = 3,
    KIV_JSON_REAL = 4,
    KIV_JSON_STRING = 5,
    KIV_JSON_ARRAY = 6,
    KIV_JSON_OBJECT = 7,
};

// Content of a value, by its type; every pointer is borrowed from the value.
union kiv_json_value {
    json_t *json;   // object, array
    struct {
        const char *text;   // UTF-8, NUL-terminated (may hold NULs from "\u0000")
        size_t length;      // in bytes
    } str;
    int64_t integer;
    double real;
    uint8_t boolean;   // 1 true, 0 false
};

// Once at start-up: jansson allocates with kiv_malloc and frees with free, and
// its hash seed is set (0: jansson picks one).
void kiv_json_init(void);
// Parses any JSON value; NULL on failure, logged (KIV01900) at error level when
// `error_level` is set, else at trace level.
json_t *kiv_json_load(const char *text, bool error_level);
void kiv_json_release(json_t **value);
// Members of an object or elements of an array; 0 for anything else.
size_t kiv_json_size(const json_t *value);
int kiv_json_get_value(const json_t *value, kiv_json_value *out);
int kiv_json_object_get(const json_t *value, const char *key, kiv_json_value *out);
// The n-th member of an object (its key through `key`, required) or element of
// an array; 0 when n is out of range or the value is neither.
int kiv_json_get_item(const json_t *value, size_t n, const char **key, kiv_json_value *out);
// Appends the compact text (keys sorted, any value at the top), no NUL.
bool kiv_json_encode_document(const json_t *value, kiv_buffer *out);
// Appends the text JSON-escaped without the quotes, then one NUL byte (also
// when the text cannot be encoded, KIV01901).
void kiv_json_encode_document_as_string(const char *text, kiv_buffer *out);

// A writer for the small documents the agent sends: every text goes in as a
// JSON value, so the encoder escapes it. New values are owned by the caller
// until added to a container (kiv_json_release); NULL on failure (a string
// that is not UTF-8, exhausted memory).
json_t *kiv_json_new_object(void);
json_t *kiv_json_new_array(void);
json_t *kiv_json_new_string(const char *text);
json_t *kiv_json_new_integer(int64_t n);
// Adds `value` to an object under `key`, or appends it to an array when `key`
// is NULL; the container takes the value over, also on failure (released).
// A NULL value fails.
bool kiv_json_add(json_t *container, const char *key, json_t *value);
// Appends the compact text with the members in the order they were added, no NUL.
bool kiv_json_encode_ordered(const json_t *value, kiv_buffer *out);
