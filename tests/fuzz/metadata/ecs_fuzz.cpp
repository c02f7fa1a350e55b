// The task document of the ECS task-metadata endpoint, through the rules that
// turn it into host keys and container entries.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "kiv_buffer.h"
#include "kiv_container_ecs.h"
#include "kiv_dict.h"
#include "kiv_host_addr.h"
#include "kiv_json.h"
#include "kiv_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = (kiv_json_init(), kiv_log_set_level(KIV_LOG_CRITICAL), true);
    (void)once;
    std::string reply((const char *)data, size);
    kiv_dict::dict doc;
    kiv_buffer lists[KIV_ADDR_LISTS] = {};
    kiv_buffer macs = {};
    kiv_container_apply_ecs_task(reply.c_str(), &doc, lists, &macs);
    kiv_host_free_lists(lists, KIV_ADDR_LISTS);
    kiv_buffer_free(&macs);
    return 0;
}
