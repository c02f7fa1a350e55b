/*
 * Wraps jansson so that callers parse, inspect, build and encode JSON through kiv types.
 * kiv_json_init has to run before any other call here, since it decides how jansson's memory is
 * allocated and freed. A parsed or newly built value belongs to the caller until it is released or
 * handed to a container, while what the getters return is only borrowed from it. Encoders append
 * to a kiv_buffer, and both document encoders share one helper that undoes a partial append.
 */
#include "kiv_json.h"

#include <cstdlib>
#include <cstring>
#include <jansson.h>

#include "kiv_alloc.h"
#include "kiv_buffer.h"
#include "kiv_log.h"

// Bytes of the document shown around a parse error. Documents can carry
// tokens and keys, so the record never holds more than a small window.
static const size_t kExcerptBefore = 16;
static const size_t kExcerptAfter = 8;

static void *json_alloc(size_t n)
{
    return kiv_malloc(n);
}

static void json_release_block(void *block)
{
    free(block);
}

void kiv_json_init(void)
{
    // Must come before jansson allocates anything, or a block from one allocator would be released
    // by the other. The free() of json_dumps text further down relies on this pairing too.
    json_set_alloc_funcs(json_alloc, json_release_block);
    json_object_seed(0);
}

json_t *kiv_json_load(const char *text, bool error_level)
{
    if (text == NULL)
        text = "";
    json_error_t error;
    json_t *value = json_loads(text, JSON_DECODE_ANY | JSON_ALLOW_NUL, &error);
    if (value != NULL)
        return value;

    size_t length = strlen(text);
    size_t position = error.position > 0 ? (size_t)error.position : 0;
    // The offset is clamped to the text, so the window arithmetic below cannot underflow or read
    // past the end. For offset 40 in 100 bytes, from is 24 and to is 48.
    size_t at = position < length ? position : length;
    size_t from = at > kExcerptBefore ? at - kExcerptBefore : 0;
    size_t to = length - at > kExcerptAfter ? at + kExcerptAfter : length;
    // Worst case is 16 + 8 bytes of text, two "..." marks and the NUL, 31 of the 32 bytes.
    char excerpt[kExcerptBefore + kExcerptAfter + 8];
    size_t n = 0;
    if (from > 0) {
        memcpy(excerpt, "...", 3);
        n = 3;
    }
    memcpy(excerpt + n, text + from, to - from);
    n += to - from;
    if (to < length) {
        memcpy(excerpt + n, "...", 3);
        n += 3;
    }
    excerpt[n] = '\0';
    // jansson's text ends in "near '<token>'", which can quote up to its whole
    // buffer of an unterminated string; the excerpt already shows the place.
    char *near = strstr(error.text, " near ");
    if (near != NULL)
        *near = '\0';
    kiv_log(__func__, error_level ? KIV_LOG_ERROR : KIV_LOG_TRACE, "KIV01900", 0, 0,
            "Failed to parse JSON: %s at offset %d in document '%s'", error.text, (int)error.position,
            excerpt);
    return NULL;
}

void kiv_json_release(json_t **value)
{
    if (value == NULL || *value == NULL)
        return;
    // Drops one reference only; a value also held elsewhere lives on. Pointers borrowed from it
    // must not be used once the last reference is gone.
    json_decref(*value);
    *value = NULL;
}

size_t kiv_json_size(const json_t *value)
{
    if (json_is_object(value))
        return json_object_size(value);
    if (json_is_array(value))
        return json_array_size(value);
    return 0;
}

int kiv_json_get_value(const json_t *value, kiv_json_value *out)
{
    kiv_json_value scratch;
    // Callers that only want the type may pass NULL; the content then goes to a throwaway union.
    if (out == NULL)
        out = &scratch;
    memset(out, 0, sizeof *out);
    if (value == NULL)
        return KIV_JSON_NONE;
    switch (json_typeof(value)) {
    case JSON_OBJECT:
        // The cast only drops const to fit the union; no reference is taken, so the caller must
        // not release it.
        out->json = (json_t *)value;
        return KIV_JSON_OBJECT;
    case JSON_ARRAY:
        out->json = (json_t *)value;
        return KIV_JSON_ARRAY;
    case JSON_STRING:
        out->str.text = json_string_value(value);
        out->str.length = json_string_length(value);
        return KIV_JSON_STRING;
    case JSON_INTEGER:
        out->integer = (int64_t)json_integer_value(value);
        return KIV_JSON_INTEGER;
    case JSON_REAL:
        out->real = json_real_value(value);
        return KIV_JSON_REAL;
    case JSON_TRUE:
        out->boolean = 1;
        return KIV_JSON_BOOL;
    case JSON_FALSE:
        out->boolean = 0;
        return KIV_JSON_BOOL;
    case JSON_NULL:
        return KIV_JSON_NULL;
    }
    return KIV_JSON_NONE;
}

int kiv_json_object_get(const json_t *value, const char *key, kiv_json_value *out)
{
    // A missing member, a NULL key and a non-object all become NULL here and so read as
    // KIV_JSON_NONE, distinct from a member that is present but null.
    const json_t *member = json_is_object(value) && key != NULL ? json_object_get(value, key) : NULL;
    return kiv_json_get_value(member, out);
}

int kiv_json_get_item(const json_t *value, size_t n, const char **key, kiv_json_value *out)
{
    // Cleared up front because the early returns below never reach kiv_json_get_value, which
    // otherwise does it.
    if (out != NULL)
        memset(out, 0, sizeof *out);
    if (json_is_array(value))
        return kiv_json_get_value(json_array_get(value, n), out);
    if (!json_is_object(value) || key == NULL)
        return KIV_JSON_NONE;
    *key = NULL;
    // Members have no index, so each call walks from the first one; visiting a whole object this
    // way takes quadratic time.
    void *it = json_object_iter((json_t *)value);
    for (size_t i = 0; it != NULL && i < n; i++)
        it = json_object_iter_next((json_t *)value, it);
    if (it == NULL)
        return KIV_JSON_NONE;
    *key = json_object_iter_key(it);
    return kiv_json_get_value(json_object_iter_value(it), out);
}

static int append_to_buffer(const char *bytes, size_t size, void *data)
{
    kiv_buffer *out = (kiv_buffer *)data;
    // Written as a subtraction so that the check itself cannot wrap. A non-zero result makes
    // jansson stop the dump and report failure.
    if (size > UINT32_MAX - out->size)
        return -1;
    kiv_buffer_append(out, bytes, (uint32_t)size);
    return 0;
}

static bool encode(const json_t *value, kiv_buffer *out, size_t flags)
{
    if (value == NULL)
        return false;
    // The dump arrives in pieces, so a failure can come after some were appended; restoring the
    // size hides them and keeps what the buffer held before.
    uint32_t before = out->size;
    if (json_dump_callback(value, append_to_buffer, out, JSON_COMPACT | JSON_ENCODE_ANY | flags) != 0) {
        out->size = before;
        return false;
    }
    return true;
}

bool kiv_json_encode_document(const json_t *value, kiv_buffer *out)
{
    return encode(value, out, JSON_SORT_KEYS);
}

bool kiv_json_encode_ordered(const json_t *value, kiv_buffer *out)
{
    return encode(value, out, 0);
}

json_t *kiv_json_new_object(void)
{
    return json_object();
}

json_t *kiv_json_new_array(void)
{
    return json_array();
}

json_t *kiv_json_new_string(const char *text)
{
    return text != NULL ? json_string(text) : NULL;
}

json_t *kiv_json_new_integer(int64_t n)
{
    return json_integer((json_int_t)n);
}

bool kiv_json_add(json_t *container, const char *key, json_t *value)
{
    if (value == NULL || container == NULL) {
        // json_decref ignores NULL, so this serves both a missing value and a missing container.
        json_decref(value);
        return false;
    }
    // jansson's _new calls take the value over also when they fail.
    if (key != NULL && json_is_object(container))
        return json_object_set_new(container, key, value) == 0;
    if (key == NULL && json_is_array(container))
        return json_array_append_new(container, value) == 0;
    // Reached when key and container do not match: a key with an array, or no key with an object.
    json_decref(value);
    return false;
}

void kiv_json_encode_document_as_string(const char *text, kiv_buffer *out)
{
    json_t *value = text != NULL ? json_string(text) : NULL;
    char *encoded = value != NULL ? json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY) : NULL;
    size_t n = encoded != NULL ? strlen(encoded) : 0;
    // Strips the surrounding quotes: a"b is encoded as "a\"b", 6 bytes, of which the middle 4 are
    // appended.
    if (n >= 2 && encoded[0] == '"' && encoded[n - 1] == '"' && n - 2 <= UINT32_MAX - out->size) {
        kiv_buffer_append(out, encoded + 1, (uint32_t)(n - 2));
    } else {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV01901", 0, 0, "Failed to JSON-encode string: '%s'",
                text != NULL ? text : "");
    }
    free(encoded);
    json_decref(value);
    // Appends the literal's own terminator, so the buffer gains a NUL even after a failure.
    kiv_buffer_append(out, "", 1);
}
