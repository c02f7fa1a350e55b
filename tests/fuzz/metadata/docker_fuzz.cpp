// The docker command's output. The first byte picks what it answers: the
// container list ("ps"), a container's inspect record or an image's. The
// records are asked for by the ids below, as the source asks for the ids the
// list gave.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kiv_container.h"
#include "kiv_dict.h"
#include "kiv_host_addr.h"
#include "kiv_log.h"

namespace {

const std::string kId(64, 'a');
const std::string kImage = "sha256:" + std::string(64, '1');

const kiv_dict::value *get(const kiv_dict::dict *d, const char *key)
{
    const kiv_dict::elem *e = kiv_dict_find(d, key, false);
    return e != NULL ? &e->value() : NULL;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = (kiv_log_set_level(KIV_LOG_CRITICAL), true);
    (void)once;
    if (size == 0)
        return 0;
    std::string output((const char *)data + 1, size - 1);
    kiv_dict::dict meta;
    switch (data[0] % 3) {
    case 0:
        // Only full ids, each once.
        for (const std::string &id : kiv_container_docker_ps_ids(output))
            if (!kiv_container_is_docker_id(id.c_str()))
                abort();
        break;
    case 1: {
        kiv_dict::list *containers = NULL;
        std::vector<std::string> images;
        kiv_buffer addrs[4] = {};
        kiv_buffer host[KIV_ADDR_LISTS] = {};
        int32_t pid = 0;
        kiv_dict::dict *c =
            kiv_container_docker_add_container(output, kId, &meta, &containers, &images, addrs, host, &pid);
        // A taken record is the one asked for, of a running container; only
        // a well-formed image id is inspected next.
        if (c != NULL && (pid <= 0 || get(c, "id") == NULL || get(c, "id")->str() != kId ||
                          get(c, "pid") == NULL || get(c, "pid")->i() != pid))
            abort();
        for (const std::string &image : images)
            if (!kiv_container_is_docker_image_id(image.c_str()))
                abort();
        kiv_host_free_lists(addrs, 4);
        kiv_host_free_lists(host, KIV_ADDR_LISTS);
        break;
    }
    default: {
        kiv_dict::list *list = NULL;
        if (kiv_container_docker_add_image(output, kImage, &meta, &list)) {
            const kiv_dict::dict &entry = list->elem(list->elem_size() - 1).dict();
            if (get(&entry, "id") == NULL || get(&entry, "id")->str() != kImage)
                abort();
        }
        break;
    }
    }
    return 0;
}
