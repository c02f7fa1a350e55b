/*
 * Builds the collector's process-wide settings once, in kiv_config_init, and then serves them
 * through small getters that read the same static record. Init layers its sources in a fixed
 * order: application descriptor, defaults, command line, stored entries, then the stored library
 * configuration. Because the command line is parsed before the entries are read, a stored value
 * only fills a setting that is still empty, zero or not flagged as set. Steps depend on earlier
 * ones: the mode and instance id shape file names and the URL path, and entries can be read only
 * once the base directories are known.
 */
#include "kiv_config.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "../proto/kiv_control_proto.piqi.pb.h"
#include "jov_config_entry.h"
#include "kiv_alloc.h"
#include "kiv_build_config.h"
#include "kiv_config_cmdline.h"
#include "kiv_config_entry.h"
#include "kiv_config_update.h"
#include "kiv_lock.h"
#include "kiv_log.h"
#include "kiv_namespace.h"
#include "kiv_system.h"

// The stored transport configuration belongs to the data transport's module; a
// build without it has none to remove.
#if __has_include("kiv_transport.h")
#include "kiv_transport.h"
// Defined as 1 or 0 on both branches, so later code tests it with #if; an #ifdef would be true in
// either build.
#define KIV_HAVE_TRANSPORT 1
#else
#define KIV_HAVE_TRANSPORT 0
#endif

// The order is a precedence: kiv_config_installer_product stops at the first word whose marker
// file exists. The closing NULL ends that loop and must stay last.
const char *const kiv_config_product_words[] = {"gxl", "pdl", "fyr", "sqn", "ob", NULL};

// Starting value of reg_id_hash, copied in by kiv_config_init after the record is zeroed and
// before load_host_ids runs.
const uint8_t kiv_config_empty_sha1[20] = {
    0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
    0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09,
};

// Zero-filled at the start of each kiv_config_init. Later steps rely on that, since a NULL
// pointer, a zero port or a clear "_set" flag means that no source has supplied the value yet.
static kiv_config_state g_state;

// The library configuration applied last and stored; its version goes into the
// check-in messages.
static kiv_control_proto::config_input g_held_config;

enum { DEFAULT_RING_SIZE = 65536 };

// Hands out the live record, not a copy, so a write through the pointer shows at once in the
// getters below.
kiv_config_state *kiv_config_get_state(void)
{
    return &g_state;
}

kiv_control_proto::config_input *kiv_config_get_held_config(void)
{
    return &g_held_config;
}

const char *kiv_config_builtin_controller_host(void)
{
    return KIV_BUILD_CONTROLLER_HOST;
}

// Treats NULL and "" alike, so an option given with an empty value counts as not given wherever
// this test is used.
static bool is_empty(const char *text)
{
    return text == NULL || *text == '\0';
}

// Decides three things together: whether init loads the host ids, whether a stored library
// configuration needs a host UUID, and whether kiv_config_is_registered can answer false. Local
// mode is outside all three.
static bool mode_keeps_registration(void)
{
    return g_state.mode == KIV_MODE_AGENT || g_state.mode == KIV_MODE_REMOTE;
}

// Returns the directory with its trailing slash, or NULL if it can't be found; the caller frees it
// with kiv_free. For "./bin/app" the last slash is at index 5, so 6 bytes are copied and the
// result is "./bin/".
char *kiv_config_program_dir(const char *argv0)
{
    const char *slash = argv0 != NULL ? strrchr(argv0, '/') : NULL;
    if (slash != NULL) {
        size_t n = (size_t)(slash - argv0) + 1;
        char *dir = (char *)kiv_malloc(n + 1);
        memcpy(dir, argv0, n);
        dir[n] = '\0';
        return dir;
    }
    // Started by a bare name from PATH: the program file lies wherever the
    // kernel found it, not in the filesystem root.
    char exe[4096];
    // readlink writes no terminating NUL. Asking for one byte less than the array keeps n at 4095
    // or below, so the terminator stored at exe[n] stays in bounds.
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
    // Cuts just behind the last slash, so "/usr/bin/app" becomes "/usr/bin/", the same form as the
    // argv0 branch gives.
    end[1] = '\0';
    return kiv_strdup(exe);
}

// Probes the program's directory for a marker file named after each product word and the mode,
// such as "zo-gxl-agent". The result points into the static table and must not be freed; NULL
// means no directory or no marker, and init then falls back to the descriptor's product.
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

// Needs the parsed command line and the final instance id: the override flags shield level, mode
// and buffer size from the defaults here, and the id names the log file beside the program. If the
// program directory is unknown, log->file is left as it was.
static void init_log_config(const char *argv0)
{
    kiv_log_config *log = &g_state.log_config;
    // A slave or daemon process writes nothing to stderr but defaults to the more detailed DEBUG
    // level; an interactive one logs to stderr at INFO.
    bool quiet = g_state.slave_mode || g_state.daemon_mode;
    log->to_stderr = !quiet;
    if (log->level_override)
        kiv_log(__func__, KIV_LOG_TRACE, "KIV00100", 0, 0,
                "Ignoring stored/remotely requested %s due to local override", "log_config.level");
    else
        log->level = quiet ? KIV_LOG_DEBUG : KIV_LOG_INFO;
    if (log->mode_override)
        kiv_log(__func__, KIV_LOG_TRACE, "KIV00100", 0, 0,
                "Ignoring stored/remotely requested %s due to local override", "log_config.mode");
    else
        log->mode = KIV_LOG_MODE_EMBED;
    if (log->max_buffer_size_override)
        kiv_log(__func__, KIV_LOG_TRACE, "KIV00100", 0, 0,
                "Ignoring stored/remotely requested %s due to local override",
                "log_config.max_buffer_size");
    else
        log->max_buffer_size = DEFAULT_RING_SIZE;
    if (!is_empty(g_state.instance_id)) {
        char *dir = kiv_config_program_dir(argv0);
        if (dir != NULL) {
            log->file = kiv_strdup_printf("%s/%s.log", dir, g_state.instance_id);
            kiv_free(dir);
        }
    }
    kiv_log_configure(log);
}

// Stops at the first failing test, so one error is logged per run even if several values are
// missing. It runs after all fallbacks have been applied, and before init touches the namespace or
// runs a command.
static bool check_config(void)
{
    // The range test relies on the agent and remote modes being the lowest and highest valid
    // values; a new mode outside them would be refused here.
    if (g_state.mode < KIV_MODE_AGENT || g_state.mode > KIV_MODE_REMOTE) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00111", 0, 0, "Unknown collector mode %u", g_state.mode);
        return false;
    }
    if (is_empty(g_state.product)) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00113", 0, 0, "Product code not specified in context");
        return false;
    }
    if (is_empty(g_state.instance_id)) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00114", 0, 0, "Instance id not specified in context");
        return false;
    }
    // kiv_config_make_url_path gives "" only for an empty first part, so this really tests the
    // descriptor's url_service.
    if (is_empty(g_state.controller_url_path)) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00115", 0, 0, "Controller service not specified in context");
        return false;
    }
    // An empty --root-dir names no directory: its entries would land in /etc.
    if (is_empty(g_state.base_dirs[0])) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00110", 0, 0,
                "Could not determine the base path; please install the package using the supplied "
                "installer or provide the base path explicitly with --root-dir");
        return false;
    }
    return true;
}

// Ports in entries are read as unsigned decimals and cut to 16 bits; the parse is
// 64-bit on every build so that both builds cut the same value.
static uint16_t entry_port(const char *text)
{
    // "65616" gives 65616 - 65536 = 80. Text that doesn't start with a number gives 0, which
    // choose_controller treats as a port not yet set.
    return (uint16_t)strtoull(text, NULL, 10);
}

static void log_command_line_override(const char *func, const char *what)
{
    kiv_log(func, KIV_LOG_TRACE, "KIV00102", 0, 0, "Ignoring stored %s due to command line override", what);
}

// Takes a size for the log file from the entry and ignores it unless it starts with a digit, which
// keeps out the signs and blanks strtoull would accept. "200" sets 200, "12abc" sets 12, and "0"
// or a value above UINT32_MAX changes nothing.
static void read_debug_log_entry(void)
{
    const char *text = kiv_config_load_string_entry("debug_log");
    if (text == NULL || *text < '0' || *text > '9')
        return;
    // strtoull leaves errno alone on success, so an old ERANGE would otherwise reject a good
    // value.
    errno = 0;
    unsigned long long mbytes = strtoull(text, NULL, 10);
    if (mbytes == 0 || mbytes > UINT32_MAX || errno == ERANGE)
        return;
    if (g_state.log_file_mbytes_set) {
        log_command_line_override(__func__, "log_config.log_file_mbytes");
    } else {
        g_state.log_config.file_mbytes = (uint32_t)mbytes;
        g_state.log_file_mbytes_set = 1;
    }
    // The logger was first configured before the base directories were known, when no entry could
    // be read; this second call passes on the file size.
    kiv_log_configure(&g_state.log_config);
}

// Fills each controller setting by itself from the first source that has it. For the host that is
// the command line, "home_controller_host", "controller_host", then the built-in name. A port with
// no entry stays 0.
static void choose_controller(void)
{
    if (is_empty(g_state.home_controller_host)) {
        const char *host = NULL;
        char *stored = NULL;
        const char *text = kiv_config_load_string_entry("home_controller_host");
        if (is_empty(text))
            text = kiv_config_load_string_entry("controller_host");
        if (!is_empty(text))
            host = stored = kiv_strdup(text);
        else
            host = KIV_BUILD_CONTROLLER_HOST;
        // The host may be an allocated empty string here, so it is released before being replaced.
        // The home and current hosts then get separate copies, so either can later be freed or
        // changed alone.
        kiv_free(g_state.home_controller_host);
        kiv_free(g_state.controller_host);
        g_state.home_controller_host = kiv_strdup(host);
        g_state.controller_host = kiv_strdup(host);
        // Compares names rather than sources: a stored entry that spells the built-in host exactly
        // also counts as the default.
        g_state.default_controller_host = strcmp(host, KIV_BUILD_CONTROLLER_HOST) == 0;
        kiv_free(stored);
    }
    if (g_state.controller_port == 0) {
        const char *text = kiv_config_load_string_entry("home_controller_port");
        if (is_empty(text))
            text = kiv_config_load_string_entry("controller_port");
        if (!is_empty(text)) {
            g_state.home_controller_port = entry_port(text);
            g_state.controller_port = g_state.home_controller_port;
        }
    }
    if (is_empty(g_state.backup_controller_host)) {
        const char *text = kiv_config_load_string_entry("backup_controller_host");
        if (!is_empty(text))
            g_state.backup_controller_host = kiv_strdup(text);
    }
    if (g_state.backup_controller_port == 0) {
        const char *text = kiv_config_load_string_entry("backup_controller_port");
        if (!is_empty(text))
            g_state.backup_controller_port = entry_port(text);
    }
}

// Applies three stored options, each only if its "_set" flag is clear. The flag is then raised for
// the stored value too, so it means "has a value" and not "came from the command line".
static void read_stored_options(void)
{
    // A present but empty entry is still handed to kiv_config_parse_proxy, unlike
    // "use_direct_transport" below, where empty text is ignored.
    const char *text = kiv_config_load_string_entry("use_proxy");
    if (text != NULL) {
        if (g_state.proxy_url_set) {
            log_command_line_override(__func__, "proxy_url");
        } else {
            g_state.proxy_url = kiv_config_parse_proxy(text);
            g_state.proxy_url_set = 1;
        }
    }
    text = kiv_config_load_string_entry("use_direct_transport");
    if (!is_empty(text)) {
        if (g_state.use_direct_transport_set) {
            log_command_line_override(__func__, "use_direct_transport");
        } else {
            // "0" switches the option off, and so does text without a leading number, since it
            // parses as 0.
            g_state.use_direct_transport = strtoull(text, NULL, 10) != 0;
            g_state.use_direct_transport_set = 1;
        }
    }
    text = kiv_config_load_string_entry("host_type");
    int32_t host_type = 0;
    if (text != NULL && kiv_config_parse_host_type(text, &host_type) && host_type != 0) {
        if (g_state.host_type_set) {
            log_command_line_override(__func__, "host_type");
        } else {
            g_state.host_type = host_type;
            g_state.host_type_set = 1;
        }
    }
}

// Must run after load_host_ids, because in agent and remote mode the host UUID decides between
// applying the stored configuration and deleting it. Local mode applies it without a registration.
static void apply_stored_library_config(void)
{
    char *name = kiv_config_conf_name(".kiv");
    if (!kiv_config_load_structured_entry(name, &g_held_config)) {
        kiv_log(__func__, KIV_LOG_TRACE, "KIV00101", 0, 0, "Stored KIV library config is not available");
    } else if (!mode_keeps_registration() || g_state.host_uuid != NULL) {
        // kiv_config_get_kiv_config_version returns NULL until this flag is set.
        g_state.kiv_config_loaded = 1;
        kiv_config_update(g_held_config, false);
    } else {
        // A configuration of an earlier registration must not outlive it.
        kiv_log(__func__, KIV_LOG_INFO, "KIV00109", 0, 0, "Agent is not registered, ignoring stored KIV config");
        g_held_config.Clear();
        kiv_config_remove_entry(name);
#if KIV_HAVE_TRANSPORT
        kiv_transport_config_remove();
#endif
    }
    kiv_free(name);
}

// Returns the static record, which the caller must not free, or NULL if check_config refuses the
// result. The descriptor must not be NULL; its title, version and hooks are kept as plain pointers
// and so must outlive the configuration.
kiv_config_state *kiv_config_init(int argc, char **argv, const kiv_app_descriptor *app)
{
    const char *argv0 = argc > 0 && argv[0] != NULL ? argv[0] : "";

    // 1. Descriptor.
    memset(&g_state, 0, sizeof g_state);
    // The message lives outside g_state, so the memset doesn't reset it.
    g_held_config.Clear();
    g_state.title = app->title;
    g_state.version = app->version;
    g_state.print_config_hook = app->print_config_hook;
    g_state.app_config_version_hook = app->app_config_version_hook;
    g_state.shared_dir = "";
    g_state.shared_dir2 = "";
    g_state.url_service = app->url_service != NULL ? app->url_service : "";
    g_state.url_segment = app->url_segment != NULL ? app->url_segment : "";
    g_state.product = app->product != NULL ? app->product : "";
    g_state.mode = app->mode;
    // A program name containing "-remote" overrides the descriptor's mode. This has to precede the
    // marker search below, which builds the mode word into the file names.
    if (strstr(argv0, "-remote") != NULL)
        g_state.mode = KIV_MODE_REMOTE;
    g_state.is_master = app->is_master;
    g_state.app_direct_transport = app->app_direct_transport;
    memcpy(g_state.reg_id_hash, kiv_config_empty_sha1, sizeof g_state.reg_id_hash);

    // 2. Installer product.
    const char *installer = kiv_config_installer_product(argv0, kiv_config_get_mode_name());
    // The installer's word serves only the search for base directories; g_state.product keeps the
    // descriptor's value.
    if (installer == NULL)
        installer = g_state.product;

    // 3. Defaults.
    g_state.use_http = 1;
    // Set before the command line is parsed, so that options can overwrite them.
    g_state.use_https = 1;
    g_state.https_verify_server = 1;
    g_state.proxy_url = "";
    g_state.prov_timeout = -1;
    g_state.use_direct_transport = 1;
    // A parent with process id 1 means the process was started by init or adopted by it;
    // init_log_config then keeps stderr quiet.
    g_state.daemon_mode = getppid() == 1;

    // 4. Command line.
    kiv_config_parse_command_line(argc, argv, app);

    // 5.
    if (g_state.instance_id == NULL)
        g_state.instance_id = kiv_strdup(app->name);
    if (g_state.cust_uuid == NULL)
        g_state.cust_uuid = KIV_CONFIG_NULL_UUID;

    // 6, 7.
    init_log_config(argv0);
    // The path contains the product, mode and instance id, so it can be built only after the id
    // has received its default.
    g_state.controller_url_path = kiv_config_make_url_path(g_state.url_service, NULL, NULL);

    // 8. Base directories, then every entry below can be read.
    jov_config_find_base_dirs(g_state.base_dirs, &g_state.shared_dir, installer, kiv_config_get_mode_name());

    // 9.
    read_debug_log_entry();

    // 10. Paths.
    char *ca = jov_config_entry_path("ca_crt.pem");
    g_state.ca_cert_path = ca;
    bool agent = g_state.mode == KIV_MODE_AGENT;
    // Every mode other than agent, local included, uses the "remote_" file names.
    g_state.host_cert_path = jov_config_shared_entry_path(agent ? "host_crt.pem" : "remote_crt.pem");
    g_state.host_key_path = jov_config_shared_entry_path(agent ? "host_key.pem" : "remote_key.pem");

    // 11. Registration.
    if (mode_keeps_registration())
        load_host_ids();

    // 12 to 16.
    choose_controller();
    read_stored_options();
    apply_stored_library_config();

    // 17.
    if (!check_config())
        return NULL;

    // 18.
    kiv_namespace_init();
    update_crash_dump_mode();
    load_deployment_json();

    // 19.
    kiv_config_run_command();
    return &g_state;
}

const char *kiv_config_get_host_uuid(void)
{
    return g_state.host_uuid;
}

const char *kiv_config_get_role_instance_uuid(void)
{
    return g_state.role_instance_uuid;
}

// Outside agent mode the answer is 3. An agent gives 0 without a host UUID, 1 with one, and 2 if
// it also has a role instance UUID.
int32_t kiv_config_get_inst_type(void)
{
    if (g_state.mode != KIV_MODE_AGENT)
        return 3;
    if (g_state.host_uuid == NULL)
        return 0;
    return g_state.role_instance_uuid != NULL ? 2 : 1;
}

// A type recorded in inst_type wins; only other values fall through to the derivation below. There
// an unregistered agent is named "host", although kiv_config_get_inst_type returns 0 for it.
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

// Gives "" in place of NULL, so callers can use the result as text before the directories have
// been found.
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

// These words become part of URL paths, marker file names and the base directory search, so
// changing one changes which files and paths are used.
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

// Local mode keeps no registration and therefore always counts as registered.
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

// The text belongs to the held message, so the pointer is good only until that configuration is
// changed or cleared; copy it to keep it.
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

// Depends on the application's descriptor and the process role: a slave that is not the master.
// The use_direct_transport option is reported separately by kiv_config_get_direct_transport.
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

// A configured type wins and is returned without locking; the detected value is shared with
// kiv_config_clear_host_type_cache and is read under the global lock.
int32_t kiv_config_get_host_type(void)
{
    if (g_state.host_type != 0)
        return g_state.host_type;
    // Detection by probing the metadata services arrives with the host metadata;
    // until then an unconfigured type stays undetected (0, "unknown").
    kiv_global_lock_guard guard;
    return g_state.detected_host_type;
}

// Resets only the detected value. A type set by option or entry stays in force.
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

const char *kiv_config_get_host_type_name(void)
{
    return kiv_config_host_type_word(kiv_config_get_host_type());
}

// Joins the parts and skips an empty a or b along with its slash. With first "svc", product "gxl",
// agent mode, instance "i1" and a "x", the result is "/svc/gxl/agent/i1/x". The caller owns the
// string, even when it is empty.
char *kiv_config_make_url_path(const char *first, const char *a, const char *b)
{
    if (is_empty(first))
        return kiv_strdup("");
    bool has_a = !is_empty(a), has_b = !is_empty(b);
    return kiv_strdup_printf("/%s/%s/%s/%s%s%s%s%s", first, g_state.product, kiv_config_get_mode_name(),
                             g_state.instance_id != NULL ? g_state.instance_id : "", has_a ? "/" : "",
                             has_a ? a : "", has_b ? "/" : "", has_b ? b : "");
}

// Instance "i1" with suffix ".kiv" gives "i1.kiv.conf", so instances with different ids keep
// separate entries. The caller frees the result.
char *kiv_config_conf_name(const char *suffix)
{
    return kiv_strdup_printf("%s%s.conf", g_state.instance_id != NULL ? g_state.instance_id : "",
                             suffix != NULL ? suffix : "");
}
