// JSON documents from outside (metadata services, docker, configuration values):
// load, walk every value, encode again.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "kiv_buffer.h"
#include "kiv_json.h"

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool once = (kiv_json_init(), true);
  (void)once;
  std::string text(reinterpret_cast<const char *>(data), size);
  json_t *doc = kiv_json_load(text.c_str(), false);
  if (doc == NULL)
    return 0;
  walk(doc, 0);
  kiv_buffer out;
  kiv_buffer_init(&out, 0);
  kiv_json_encode_document(doc, &out);
  kiv_buffer_free(&out);
  kiv_json_release(&doc);
  return 0;
}
