/*
 * Holds the process-wide configuration state and answers questions about it: identity,
 * directories, controller address, host type and URL paths. The getters hand out pointers into
 * that one state rather than copies, so a text obtained from one stays valid only until its field
 * is replaced or the state is reset. Some answers are derived on the spot from several fields,
 * such as the installation type, the registration test and the transport choice. Host type lookup
 * is the one getter path that may do slow work; it takes the process-wide lock just around the
 * registered detector and the cached answer. Plain getters read without locking.
 */
#include "kiv_config.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <openssl/crypto.h>

#include "../proto/kiv_control_proto.piqi.pb.h"
#include "kiv_alloc.h"
#include "kiv_build_config.h"
#include "kiv_crypt.h"
#include "kiv_lock.h"
#include "kiv_log.h"
#include "kiv_process.h"
#include "kiv_system.h"

const char *const kiv_config_product_words[] = {"gxl", "pdl", "fyr", "sqn", "ob", NULL};

const uint8_t kiv_config_empty_sha1[20] = {
    0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
    0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09,
};

static kiv_config_state g_state;

// The library configuration applied last and stored; its version goes into the
// check-in messages.
static kiv_control_proto::config_input g_held_config;

// Registered by the client at start-up: detection lives in the host metadata,
// above this layer.
static kiv_config_host_type_detector g_host_type_detector;

kiv_config_state *kiv_config_get_state(void)
{
    return &g_state;
}

kiv_control_proto::config_input *kiv_config_get_held_config(void)
{
    return &g_held_config;
}

// Pointers obtained earlier from the getters dangle after this call. The registered host type
// detector is kept, because it lives outside the state.
void kiv_config_reset_state(void)
{
    // The envelope holds the certificate and key paths freed below.
    kiv_crypt_set_host_files(NULL, NULL);
    // Visits unused slots and the terminator too, so it relies on kiv_free accepting NULL.
    for (char *&dir : g_state.base_dirs)
        kiv_free(dir);
    if (g_state.api_key != NULL)
        OPENSSL_cleanse(g_state.api_key, strlen(g_state.api_key));   // a secret must not linger
    // The stored size is needed here: the buffer holds several NUL-terminated texts, and strlen
    // would stop after the first option and leave its value unwiped.
    if (g_state.secret_options != NULL)
        OPENSSL_cleanse(g_state.secret_options, g_state.secret_options_size);
    // Must list each `char *` text the state owns besides base_dirs; a new owned field missing
    // here would leak, since the memset below drops its pointer. The cast is for log_config.file,
    // which is declared const although the state owns its copy.
    char *owned[] = {g_state.instance_id, g_state.api_key, g_state.secret_options, g_state.host_uuid, g_state.role_instance_uuid,
                     g_state.proxy_url, g_state.controller_host, g_state.home_controller_host,
                     g_state.backup_controller_host, g_state.controller_url_path, g_state.host_cert_path,
                     g_state.host_key_path, g_state.ca_cert_path, g_state.deployment_json,
                     const_cast<char *>(g_state.log_config.file)};
    for (char *text : owned)
        kiv_free(text);
    // Also clears kiv_config_loaded, so the held configuration emptied next is no longer reported
    // as valid, and sets the mode to 0, which is none of the KIV_MODE_* values.
    memset(&g_state, 0, sizeof g_state);
    g_held_config.Clear();
}

const char *kiv_config_builtin_controller_host(void)
{
    return KIV_BUILD_CONTROLLER_HOST;
}

static bool is_empty(const char *text)
{
    return text == NULL || *text == '\0';
}

// Modes in which a missing host UUID means "not registered". Local mode, and a mode not yet set,
// need no registration.
static bool mode_keeps_registration(void)
{
    return g_state.mode == KIV_MODE_AGENT || g_state.mode == KIV_MODE_REMOTE;
}

char *kiv_config_program_dir(const char *argv0)
{
    const char *slash = argv0 != NULL ? strrchr(argv0, '/') : NULL;
    if (slash != NULL) {
        // Counts the slash itself: for "/opt/a/prog" the last slash is at offset 6, so n is 7 and
        // the result is "/opt/a/".
        size_t n = (size_t)(slash - argv0) + 1;
        char *dir = (char *)kiv_malloc(n + 1);
        memcpy(dir, argv0, n);
        dir[n] = '\0';
        return dir;
    }
    // Started by a bare name from PATH: the program file lies wherever the
    // kernel found it, not in the filesystem root.
    char exe[4096];
    // readlink adds no terminator, so one byte of the buffer is held back for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        kiv_log(__func__, KIV_LOG_TRACE, "KIV00119", 0, errno,
                "Unable to find the directory of the program file");
        return NULL;
    }
    exe[n] = '\0';
    char *end = strrchr(exe, '/');
    if (end == NULL)
        return NULL;
    end[1] = '\0';
    return kiv_strdup(exe);
}

// The result points into the static product table, not into the freed directory text, so the
// caller must not free it. When several markers exist, the table's order decides.
const char *kiv_config_installer_product(const char *argv0, const char *mode_word)
{
    char *dir = kiv_config_program_dir(argv0);
    if (dir == NULL)
        return NULL;
    const char *found = NULL;
    for (int i = 0; kiv_config_product_words[i] != NULL && found == NULL; i++) {
        char *marker = kiv_strdup_printf("%s/zo-%s-%s", dir, kiv_config_product_words[i], mode_word);
        if (access(marker, F_OK) == 0)
            found = kiv_config_product_words[i];
        kiv_free(marker);
    }
    kiv_free(dir);
    return found;
}

const char *kiv_config_get_host_uuid(void)
{
    return g_state.host_uuid;
}

const char *kiv_config_get_role_instance_uuid(void)
{
    return g_state.role_instance_uuid;
}

// Worked out from the mode and the UUIDs alone; a type given with --inst-type is not consulted.
// The numbers match that option's: 1 host, 2 role, 3 appliance, with 0 for an agent that has no
// host UUID yet.
int32_t kiv_config_get_inst_type(void)
{
    if (g_state.mode != KIV_MODE_AGENT)
        return 3;
    if (g_state.host_uuid == NULL)
        return 0;
    return g_state.role_instance_uuid != NULL ? 2 : 1;
}

// Unlike the numeric getter, this prefers the type given with --inst-type and falls back on mode
// and UUIDs only for 0. An agent without a host UUID is still called "host" here, where the number
// would be 0.
const char *kiv_config_get_inst_type_name(void)
{
    switch (g_state.inst_type) {
    case 3: return "appliance";
    case 2: return "role";
    case 1: return "host";
    default: break;
    }
    if (g_state.mode != KIV_MODE_AGENT)
        return "appliance";
    if (g_state.host_uuid != NULL && g_state.role_instance_uuid != NULL)
        return "role";
    return "host";
}

const char *kiv_config_get_cust_uuid(void)
{
    return g_state.cust_uuid;
}

const char *kiv_config_get_base_dir(void)
{
    return g_state.base_dirs[0] != NULL ? g_state.base_dirs[0] : "";
}

const char *const *kiv_config_get_base_dirs(void)
{
    return g_state.base_dirs;
}

const char *kiv_config_get_shared_dir(void)
{
    return g_state.shared_dir;
}

const char *kiv_config_get_base_reg_path(void)
{
    return g_state.reg_paths[0] != NULL ? g_state.reg_paths[0] : "";
}

const char *kiv_config_get_second_shared_dir(void)
{
    return g_state.shared_dir2;
}

const char *kiv_config_get_cert_path(void)
{
    return g_state.host_cert_path;
}

const char *kiv_config_get_key_path(void)
{
    return g_state.host_key_path;
}

const char *kiv_config_get_instance_id(void)
{
    return g_state.instance_id;
}

uint32_t kiv_config_get_mode(void)
{
    return g_state.mode;
}

void kiv_config_set_mode(uint32_t mode)
{
    g_state.mode = mode;
    kiv_system_set_lower_child_priority(mode == KIV_MODE_AGENT);
}

const char *kiv_config_mode_word(uint32_t mode)
{
    switch (mode) {
    case KIV_MODE_AGENT: return "agent";
    case KIV_MODE_LOCAL: return "local";
    case KIV_MODE_REMOTE: return "remote";
    default: return "unknown";
    }
}

const char *kiv_config_get_mode_name(void)
{
    return kiv_config_mode_word(g_state.mode);
}

const char *kiv_config_get_url_service(void)
{
    return g_state.url_service;
}

const char *kiv_config_get_url_segment(void)
{
    return g_state.url_segment;
}

const char *kiv_config_get_product(void)
{
    return g_state.product;
}

const char *kiv_config_get_deployment_json(void)
{
    return g_state.deployment_json;
}

bool kiv_config_is_registered(void)
{
    if (!mode_keeps_registration())
        return true;
    return g_state.host_uuid != NULL;
}

uint32_t kiv_config_get_compression_level(void)
{
    return g_state.compression_level;
}

bool kiv_config_get_debug_http(void)
{
    return g_state.debug_http;
}

const char *kiv_config_get_version(void)
{
    return g_state.version;
}

const char *kiv_config_get_app_config_version(void)
{
    return g_state.app_config_version_hook != NULL ? g_state.app_config_version_hook() : NULL;
}

// The text belongs to the held message, so changing or clearing that message invalidates it.
const char *kiv_config_get_kiv_config_version(void)
{
    if (!g_state.kiv_config_loaded || !g_held_config.has_config_version())
        return NULL;
    return g_held_config.config_version().c_str();
}

const char *kiv_config_get_controller_host(void)
{
    return g_state.controller_host;
}

uint16_t kiv_config_get_controller_port(void)
{
    return g_state.controller_port;
}

bool kiv_config_get_direct_transport(void)
{
    return g_state.use_direct_transport;
}

// Computes whether the conditions hold: the program permits it, runs in slave mode and is not the
// master. kiv_config_get_direct_transport instead reports the stored setting.
bool kiv_config_use_direct_transport(void)
{
    return g_state.app_direct_transport && g_state.slave_mode && !g_state.is_master;
}

bool kiv_config_get_self_update(void)
{
    return g_state.self_update;
}

bool kiv_config_log_level_is_debug(void)
{
    return g_state.log_config.level == KIV_LOG_DEBUG;
}

bool kiv_config_is_master(void)
{
    return g_state.is_master;
}

void kiv_config_set_host_type_detector(kiv_config_host_type_detector detect)
{
    kiv_global_lock_guard guard;
    g_host_type_detector = detect;
}

// A configured type wins and needs no lock. Otherwise the detector pointer is copied under the
// lock, so that it can be called after the lock is released.
int32_t kiv_config_get_host_type(void)
{
    if (g_state.host_type != 0)
        return g_state.host_type;
    kiv_config_host_type_detector detect;
    {
        kiv_global_lock_guard guard;
        if (g_state.detected_host_type != 0 || g_host_type_detector == NULL)
            return g_state.detected_host_type;
        detect = g_host_type_detector;
    }
    // Detection probes metadata services over the network: never under the
    // process-wide lock. Two threads may both probe; the first answer stays.
    int32_t detected = detect();
    kiv_global_lock_guard guard;
    // Checked again because another thread may have stored its answer during the probe; both then
    // return the same value.
    if (g_state.detected_host_type == 0)
        g_state.detected_host_type = detected;
    return g_state.detected_host_type;
}

// Forgets only the detected answer; a configured type still takes precedence.
void kiv_config_clear_host_type_cache(void)
{
    kiv_global_lock_guard guard;
    g_state.detected_host_type = 0;
}

const char *kiv_config_host_type_word(int32_t host_type)
{
    switch (host_type) {
    case KIV_HOST_TYPE_STANDALONE: return "standalone";
    case KIV_HOST_TYPE_AMAZON_EC2: return "amazon_ec2";
    case KIV_HOST_TYPE_CLOUDSTACK: return "cloudstack";
    case KIV_HOST_TYPE_MS_AZURE: return "ms_azure";
    case KIV_HOST_TYPE_AMAZON_ECS: return "amazon_ecs";
    default: return "unknown";
    }
}

// May block while the host type is being detected.
const char *kiv_config_get_host_type_name(void)
{
    return kiv_config_host_type_word(kiv_config_get_host_type());
}

char *kiv_config_make_url_path(const char *first, const char *a, const char *b)
{
    if (is_empty(first))
        return kiv_strdup("");
    bool has_a = !is_empty(a), has_b = !is_empty(b);
    // Each optional part brings its own slash, so an absent one leaves no empty segment: "svc",
    // product "gxl", agent mode, instance "i1" and a = "x" give "/svc/gxl/agent/i1/x". With only b
    // given, b takes that place. The product must be set beforehand.
    return kiv_strdup_printf("/%s/%s/%s/%s%s%s%s%s", first, g_state.product, kiv_config_get_mode_name(),
                             g_state.instance_id != NULL ? g_state.instance_id : "", has_a ? "/" : "",
                             has_a ? a : "", has_b ? "/" : "", has_b ? b : "");
}

// Instance "i1" with suffix "-x" gives "i1-x.conf"; with both NULL the name is just ".conf".
char *kiv_config_conf_name(const char *suffix)
{
    return kiv_strdup_printf("%s%s.conf", g_state.instance_id != NULL ? g_state.instance_id : "",
                             suffix != NULL ? suffix : "");
}
