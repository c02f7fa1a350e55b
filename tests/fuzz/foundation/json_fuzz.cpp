// JSON documents from outside (metadata services, docker, configuration values):
// load, walk every value, encode again. Beyond the sanitizers: what is
// encoded loads again and encodes to the same text, and a text escaped as a
// JSON string reads back as a string.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "config/fuzz_library.h"
#include "kiv_buffer.h"
#include "kiv_json.h"

static void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "json: %s\n", what);
        abort();
    }
}

static void walk(const json_t *value, int depth)
{
    if (depth > 64)
        return;
    kiv_json_value v;
    int type = kiv_json_get_value(value, &v);
    if (type != KIV_JSON_ARRAY && type != KIV_JSON_OBJECT)
        return;
    size_t n = kiv_json_size(value);
    for (size_t i = 0; i < n; i++) {
        const char *key = NULL;
        kiv_json_value item;
        int t = kiv_json_get_item(value, i, &key, &item);
        if (t == KIV_JSON_ARRAY || t == KIV_JSON_OBJECT)
            walk(item.json, depth + 1);
    }
}

static std::string text_of(const kiv_buffer &b)
{
    return std::string(reinterpret_cast<const char *>(b.data), b.size);
}

// A text as a JSON string: escaped, quoted, loaded again.
static void check_escaped(const std::string &text)
{
    kiv_buffer out;
    kiv_buffer_init(&out, 0);
    kiv_json_encode_document_as_string(text.c_str(), &out);
    check(out.size > 0 && out.data[out.size - 1] == '\0', "an escaped text is not NUL-terminated");
    std::string quoted = "\"" + std::string(reinterpret_cast<const char *>(out.data)) + "\"";
    kiv_buffer_free(&out);
    json_t *back = kiv_json_load(quoted.c_str(), false);
    check(back != NULL, "an escaped text is no JSON string");
    kiv_json_value v;
    check(kiv_json_get_value(back, &v) == KIV_JSON_STRING, "an escaped text reads back as another type");
    kiv_json_release(&back);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Texts that cannot be encoded are logged at error level: kept off
    // standard error, where they would cost more than the input.
    static bool once = (kiv_json_init(), fuzz_quiet_log(), true);
    (void)once;
    std::string text(reinterpret_cast<const char *>(data), size);
    check_escaped(text);
    json_t *doc = kiv_json_load(text.c_str(), false);
    if (doc == NULL)
        return 0;
    walk(doc, 0);
    kiv_buffer out;
    kiv_buffer_init(&out, 0);
    if (kiv_json_encode_document(doc, &out)) {
        std::string first = text_of(out);
        json_t *again = kiv_json_load(first.c_str(), false);
        check(again != NULL, "an encoded document does not load");
        kiv_buffer_clear(&out);
        check(kiv_json_encode_document(again, &out) && text_of(out) == first,
              "an encoded document encodes to another text");
        kiv_json_release(&again);
    }
    kiv_buffer_free(&out);
    kiv_json_release(&doc);
    return 0;
}
