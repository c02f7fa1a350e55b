// The replies of a cloud metadata service, through the rules of a host
// record build. The first byte picks the provider (EC2, Azure, CloudStack);
// the rest are the replies to the items in the order the build asks for
// them, separated by NUL bytes. A reply of the single byte 0x01 fails its
// fetch; once the input is used up, every item is empty (the service's 404).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kiv_buffer.h"
#include "kiv_config.h"
#include "kiv_dict.h"
#include "kiv_host_addr.h"
#include "kiv_host_cloud.h"
#include "kiv_json.h"
#include "kiv_log.h"

namespace {

struct Replies {
    const uint8_t *at;
    const uint8_t *end;
    uint32_t asked;
};

bool canned(void *context, const char *path, kiv_buffer *reply)
{
    Replies *r = (Replies *)context;
    // Every path fits the fetcher's 256 bytes with its terminator.
    if (strlen(path) >= 256)
        abort();
    // A build asks for a bounded number of items: the interfaces and their
    // address indexes come from replies, but each reply is bytes of the input.
    if (++r->asked > 100000)
        abort();
    const uint8_t *stop = r->at;
    while (stop < r->end && *stop != 0)
        stop++;
    const uint8_t *value = r->at;
    size_t n = (size_t)(stop - r->at);
    r->at = stop < r->end ? stop + 1 : r->end;
    if (n == 1 && value[0] == 1)
        return false;
    kiv_buffer_append(reply, value, (uint32_t)n);
    kiv_buffer_append(reply, "", 1);
    return true;
}

// Every text of the document is one line: a reply's line breaks end its value.
bool one_line_texts(const kiv_dict::value &value)
{
    if (value.has_str() && value.str().find_first_of("\r\n") != std::string::npos)
        return false;
    if (value.has_list())
        for (const kiv_dict::value &item : value.list().elem())
            if (!one_line_texts(item))
                return false;
    if (value.has_dict())
        for (const kiv_dict::elem &e : value.dict().elem())
            if (!one_line_texts(e.value()))
                return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = (kiv_json_init(), kiv_log_set_level(KIV_LOG_CRITICAL), true);
    (void)once;
    if (size == 0)
        return 0;
    static const int32_t kTypes[] = {KIV_HOST_TYPE_AMAZON_EC2, KIV_HOST_TYPE_MS_AZURE, KIV_HOST_TYPE_CLOUDSTACK};
    kiv_host_meta_source source;
    kiv_host_init_meta_source(kTypes[data[0] % 3], &source);
    Replies replies = {data + 1, data + size, 0};
    kiv_dict::dict doc;
    kiv_buffer lists[KIV_ADDR_LISTS] = {};
    kiv_host_apply_meta_replies(&source, canned, &replies, &doc, lists);
    for (const kiv_dict::elem &e : doc.elem())
        if (!one_line_texts(e.value()))
            abort();
    kiv_host_free_lists(lists, KIV_ADDR_LISTS);
    kiv_host_free_meta_source(&source);
    return 0;
}
