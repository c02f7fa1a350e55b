#include "kiv_host_metadata.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <google/protobuf/text_format.h>

#include "../proto/host_metadata.piqi.pb.h"
#include "kiv_app.h"
#include "kiv_build_config.h"
#include "kiv_config.h"
#include "kiv_dict.h"
#include "kiv_container.h"
#include "kiv_container_ecs.h"
#include "kiv_host_addr.h"
#include "kiv_host_cloud.h"
#include "kiv_lock.h"
#include "kiv_log.h"
#include "kiv_sysinfo.h"
#include "kiv_system.h"
#include "kiv_transport.h"

// Content type of the "hostmeta" upload.
#define HOST_METADATA_CONTENT_TYPE KIV_BUILD_SERVICE_DOMAIN "/protobuf"

// A failed build waits this long before the next try, doubling up to the
// record's age limit.
#define BUILD_RETRY_FIRST 30

// Module state, all under the process-wide mutex.
static host_metadata::metadata g_record;
static bool g_refresh = true;
static uint8_t g_last_digest[20];
// 64-bit: a 32-bit time wraps in 2038, and the wrapped next-upload time
// would make every check-in upload again.
static int64_t g_next_upload;
static uint8_t g_uploaded_digest[20];
static uint32_t g_build_failures;
static int64_t g_build_retry_at;

bool kiv_host_metadata_expired(int64_t timestamp, int64_t now)
{
    return now > timestamp + KIV_HOST_METADATA_MAX_AGE;
}

int64_t kiv_host_build_retry_delay(uint32_t failures)
{
    int64_t delay = BUILD_RETRY_FIRST;
    for (uint32_t i = 1; i < failures && delay < KIV_HOST_METADATA_MAX_AGE; i++)
        delay *= 2;
    return delay < KIV_HOST_METADATA_MAX_AGE ? delay : KIV_HOST_METADATA_MAX_AGE;
}

int64_t kiv_host_next_upload_time(int64_t now, int random)
{
    return now + random % 7200 + 3600;
}

bool kiv_host_upload_due(int64_t now, int64_t next_upload, const std::string &checksum,
                         const uint8_t uploaded_digest[20])
{
    bool same = checksum.size() == 20 && memcmp(checksum.data(), uploaded_digest, 20) == 0;
    return now >= next_upload || !same;
}

static bool has_metadata_mode(void)
{
    uint32_t mode = kiv_config_get_mode();
    return mode == KIV_MODE_AGENT || mode == KIV_MODE_REMOTE;
}

// The source for hosts without a cloud type: interface and container
// addresses, the public name by reverse lookup and the local host name.
static bool fetch_local_metadata(kiv_dict::dict *doc)
{
    kiv_buffer lists[KIV_ADDR_LISTS] = {};
    int err = kiv_host_add_local_addrs(lists, lists + 4);
    if (err != 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00704", 0, err, "Could not extract local metadata");
        kiv_host_free_lists(lists, KIV_ADDR_LISTS);
        return false;
    }
    kiv_container_get_local_metadata(doc, lists);
    kiv_host_add_addresses(doc, lists, true, true);
    kiv_host_free_lists(lists, KIV_ADDR_LISTS);
    kiv_log(__func__, KIV_LOG_TRACE, "KIV00705", 0, 0, "Local metadata extracted successfully");
    return true;
}

// The source that belongs to the host type adds its keys. The cloud and ECS
// types have sources of their own; every other type is described from the
// host itself.
static bool run_source(int32_t host_type, kiv_dict::dict *doc)
{
    switch (host_type) {
    case KIV_HOST_TYPE_AMAZON_EC2:
    case KIV_HOST_TYPE_MS_AZURE: {
        kiv_host_meta_source source;
        kiv_host_init_meta_source(host_type, &source);
        bool ok = fetch_api_metadata(&source, KIV_HOST_META_ADDRESS, doc);
        kiv_host_free_meta_source(&source);
        return ok;
    }
    case KIV_HOST_TYPE_CLOUDSTACK:
        return kiv_host_fetch_cloudstack_metadata(doc);
    case KIV_HOST_TYPE_AMAZON_ECS:
        return kiv_container_fetch_ecs_task_metadata(doc);
    default:
        return fetch_local_metadata(doc);
    }
}

static bool build_record(int32_t host_type)
{
    host_metadata::metadata fresh;
    kiv_dict::dict *doc = fresh.mutable_data();
    kiv_global_lock_guard guard;
    kiv_host_start_lookups();

    kiv_dict_add_str(doc, "version", "1");
    kiv_dict_add_str(doc, "os_type", "unix");
    const char *os = kiv_system_get_os_version_info();
    if (os != NULL)
        kiv_dict_add_str(doc, "os_details", os);
    kiv_dict_add_str(doc, "host_type", kiv_config_host_type_word(host_type));
    int32_t inst_type = kiv_config_get_inst_type();
    if (inst_type == 1 || inst_type == 2)
        kiv_dict_add_bool(doc, "is_role", inst_type == 2);

    if (!run_source(host_type, doc))
        return false;

    uint64_t mem_mb;
    if (kiv_system_get_total_mem_mb(&mem_mb))
        kiv_dict_add_int(doc, "total_mem_mb", (int32_t)(uint32_t)mem_mb);
    uint32_t cpus;
    if (kiv_system_get_cpu_count(&cpus))
        kiv_dict_add_int(doc, "num_logical_processors", (int32_t)cpus);
    const char *uuid = kiv_config_get_host_uuid();
    if (uuid != NULL)
        fresh.set_host_uuid(uuid);

    // The checksum covers the host UUID and the document only, so an
    // unchanged host keeps its checksum from build to build.
    std::string bytes;
    fresh.SerializePartialToString(&bytes);
    uint8_t digest[20];
    if (kiv_system_sha1(bytes.data(), bytes.size(), digest) != 0)
        return false;
    if (memcmp(digest, g_last_digest, sizeof(digest)) != 0) {
        // A changed document also drops the status of the last upload.
        g_record.CopyFrom(fresh);
        memcpy(g_last_digest, digest, sizeof(digest));
    }
    g_record.set_data_checksum(digest, sizeof(digest));
    g_record.set_timestamp((uint64_t)(int64_t)time(NULL));
    g_refresh = false;
    return true;
}

bool kiv_host_fetch_metadata(void)
{
    if (!has_metadata_mode())
        return false;
    // Read before the build takes the mutex: finding the type may probe the
    // network, which the configuration layer does outside the lock.
    int32_t host_type = kiv_config_get_host_type();
    kiv_global_lock_guard guard;
    if (build_record(host_type)) {
        g_build_failures = 0;
        g_build_retry_at = 0;
        return true;
    }
    g_build_failures++;
    g_build_retry_at = (int64_t)time(NULL) + kiv_host_build_retry_delay(g_build_failures);
    return false;
}

host_metadata::metadata *kiv_host_get_metadata(bool at_once)
{
    if (!has_metadata_mode())
        return NULL;
    // A build holds the mutex through every network wait of its sources; after
    // a failure the previous record serves the periodic rebuilds until the
    // back-off has passed, so a source that is down does not stall every
    // check-in. A caller that needs the record as it is now (the hello after a
    // registration must carry the host UUID) builds at once.
    bool rebuild;
    {
        kiv_global_lock_guard guard;
        rebuild = kiv_host_metadata_stale() && (at_once || (int64_t)time(NULL) >= g_build_retry_at);
    }
    if (rebuild)
        kiv_host_fetch_metadata();
    kiv_mutex_lock_global();
    if (g_record.has_data_checksum())
        return &g_record;
    kiv_mutex_unlock_global();
    return NULL;
}

void kiv_host_unlock_metadata(void)
{
    kiv_mutex_unlock_global();
}

void kiv_host_invalidate_metadata(void)
{
    kiv_global_lock_guard guard;
    g_refresh = true;
}

bool kiv_host_metadata_stale(void)
{
    kiv_global_lock_guard guard;
    return g_refresh || kiv_host_metadata_expired((int64_t)g_record.timestamp(), (int64_t)time(NULL));
}

void kiv_host_print_metadata(void)
{
    kiv_global_lock_guard guard;
    std::string text;
    google::protobuf::TextFormat::PrintToString(g_record, &text);
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

bool kiv_host_send_metadata(host_metadata::metadata *record)
{
    if (record == NULL || !kiv_config_is_master())
        return true;
    kiv_global_lock_guard guard;
    if (!kiv_host_upload_due((int64_t)time(NULL), g_next_upload, record->data_checksum(), g_uploaded_digest))
        return true;
    record->clear_transport_status();
    if (!kiv_transport_enabled(KIV_HOST_METADATA_TYPE))
        return true;
    std::string bytes;
    record->SerializePartialToString(&bytes);
    if (!kiv_transport_send(bytes.data(), (int32_t)bytes.size(), KIV_HOST_METADATA_TYPE,
                            HOST_METADATA_CONTENT_TYPE, record->mutable_transport_status()))
        return false;
    g_next_upload = kiv_host_next_upload_time((int64_t)time(NULL), rand());
    size_t n = record->data_checksum().size();
    memcpy(g_uploaded_digest, record->data_checksum().data(), n < 20 ? n : 20);
    return true;
}
