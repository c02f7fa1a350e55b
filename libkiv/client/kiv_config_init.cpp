#include "kiv_config_init.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "../proto/kiv_control_proto.piqi.pb.h"
#include "jov_config_entry.h"
#include "kiv_alloc.h"
#include "kiv_buffer.h"
#include "kiv_build_config.h"
#include "kiv_config.h"
#include "kiv_config_cmdline.h"
#include "kiv_config_entry.h"
#include "kiv_config_identity.h"
#include "kiv_config_update.h"
#include "kiv_crypt.h"
#include "kiv_http.h"
#include "kiv_log.h"
#include "kiv_namespace.h"
#include "kiv_system.h"
#include "kiv_transport.h"

// The state belongs to the configuration layer; start-up is what fills it.
static kiv_config_state &g_state = *kiv_config_get_state();

enum { DEFAULT_RING_SIZE = 65536 };

// While held, what the configuration step would change on the host waits for
// the release: a program that may still be refused its start (a second
// master) changes nothing there.
static bool g_changes_held;
static char *g_proxy_to_restrict;        // the directory of a use_proxy to narrow
static bool g_library_config_to_remove;  // an earlier registration's, with the transport's

void kiv_config_hold_changes(void)
{
    g_changes_held = true;
    kiv_config_hold_crash_dump_mode();
}

static void remove_library_config(void)
{
    char *name = kiv_config_conf_name(".kiv");
    kiv_config_remove_entry(name);
    kiv_free(name);
    kiv_transport_config_remove();
}

void kiv_config_release_changes(void)
{
    g_changes_held = false;
    if (g_proxy_to_restrict != NULL)
        jov_config_restrict_entry(g_proxy_to_restrict, "use_proxy");
    kiv_free(g_proxy_to_restrict);
    g_proxy_to_restrict = NULL;
    if (g_library_config_to_remove)
        remove_library_config();
    g_library_config_to_remove = false;
    kiv_config_release_crash_dump_mode();
}

static bool is_empty(const char *text)
{
    return text == NULL || *text == '\0';
}

static bool mode_keeps_registration(void)
{
    return g_state.mode == KIV_MODE_AGENT || g_state.mode == KIV_MODE_REMOTE;
}

int32_t kiv_config_run_log_level(void)
{
    const kiv_log_config *log = &g_state.log_config;
    if (log->level_override || g_state.kiv_config_loaded)
        return log->level;
    return g_state.slave_mode || g_state.daemon_mode ? KIV_LOG_DEBUG : KIV_LOG_INFO;
}

static void init_log_config(const char *argv0)
{
    kiv_log_config *log = &g_state.log_config;
    // A one-shot command is run by a person, who reads its standard error;
    // the local file belongs to the program's own run, which may be going on.
    bool one_shot = kiv_config_command_given();
    bool quiet = !one_shot && (g_state.slave_mode || g_state.daemon_mode);
    log->to_stderr = !quiet;
    if (log->level_override)
        kiv_log(__func__, KIV_LOG_TRACE, "KIV00100", 0, 0,
                "Ignoring stored/remotely requested %s due to local override", "log_config.level");
    else
        log->level = one_shot ? KIV_LOG_INFO : kiv_config_run_log_level();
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
    if (!one_shot && !is_empty(g_state.instance_id)) {
        char *dir = kiv_config_program_dir(argv0);
        if (dir != NULL) {
            kiv_free(const_cast<char *>(log->file));
            log->file = kiv_strdup_printf("%s/%s.log", dir, g_state.instance_id);
            kiv_free(dir);
        }
    }
    kiv_log_configure(log);
}

static bool check_config(void)
{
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
    return (uint16_t)strtoull(text, NULL, 10);
}

static void log_command_line_override(const char *func, const char *what)
{
    kiv_log(func, KIV_LOG_TRACE, "KIV00102", 0, 0, "Ignoring stored %s due to command line override", what);
}

static void read_debug_log_entry(void)
{
    const char *text = kiv_config_load_string_entry("debug_log");
    if (text == NULL || *text < '0' || *text > '9')
        return;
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
    kiv_log_configure(&g_state.log_config);
}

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
        kiv_free(g_state.home_controller_host);
        kiv_free(g_state.controller_host);
        g_state.home_controller_host = kiv_strdup(host);
        g_state.controller_host = kiv_strdup(host);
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
        if (!is_empty(text)) {
            kiv_free(g_state.backup_controller_host);
            g_state.backup_controller_host = kiv_strdup(text);
        }
    }
    if (g_state.backup_controller_port == 0) {
        const char *text = kiv_config_load_string_entry("backup_controller_port");
        if (!is_empty(text))
            g_state.backup_controller_port = entry_port(text);
    }
}

// The stored proxy. One that holds the proxy's user and password is narrowed
// to its owner where it was found: an older version wrote it readable by all.
static const char *load_stored_proxy(void)
{
    for (const char *const *dir = jov_config_get_base_dirs(); *dir != NULL; dir++) {
        const char *text = jov_config_load_string_entry_from(*dir, "use_proxy");
        if (text == NULL)
            continue;
        if (kiv_http_url_has_user(text)) {
            if (g_changes_held) {
                kiv_free(g_proxy_to_restrict);
                g_proxy_to_restrict = kiv_strdup(*dir);
            } else {
                jov_config_restrict_entry(*dir, "use_proxy");
            }
        }
        return text;
    }
    return NULL;
}

static void read_stored_options(void)
{
    const char *text = load_stored_proxy();
    if (text != NULL) {
        if (g_state.proxy_url_set) {
            log_command_line_override(__func__, "proxy_url");
        } else {
            kiv_free(g_state.proxy_url);
            g_state.proxy_url = kiv_config_parse_proxy(text);
            g_state.proxy_url_set = 1;
        }
    }
    text = kiv_config_load_string_entry("use_direct_transport");
    if (!is_empty(text)) {
        if (g_state.use_direct_transport_set) {
            log_command_line_override(__func__, "use_direct_transport");
        } else {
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

static void apply_stored_library_config(void)
{
    char *name = kiv_config_conf_name(".kiv");
    if (!kiv_config_load_structured_entry(name, kiv_config_get_held_config())) {
        kiv_log(__func__, KIV_LOG_TRACE, "KIV00101", 0, 0, "Stored KIV library config is not available");
    } else if (!mode_keeps_registration() || g_state.host_uuid != NULL) {
        g_state.kiv_config_loaded = 1;
        kiv_config_update(*kiv_config_get_held_config(), false);
    } else {
        // A configuration of an earlier registration must not outlive it.
        kiv_log(__func__, KIV_LOG_INFO, "KIV00109", 0, 0, "Agent is not registered, ignoring stored KIV config");
        kiv_config_get_held_config()->Clear();
        if (g_changes_held)
            g_library_config_to_remove = true;
        else
            remove_library_config();
    }
    kiv_free(name);
}

kiv_config_state *kiv_config_init(int argc, char **argv, const kiv_app_descriptor *app)
{
    const char *argv0 = argc > 0 && argv[0] != NULL ? argv[0] : "";

    // Who the program is: its descriptor, and remote mode by the program file
    // name.
    kiv_config_reset_state();
    g_state.title = app->title;
    g_state.version = app->version;
    g_state.print_config_hook = app->print_config_hook;
    g_state.app_config_version_hook = app->app_config_version_hook;
    g_state.shared_dir = "";
    g_state.shared_dir2 = "";
    g_state.url_service = app->url_service != NULL ? app->url_service : "";
    g_state.url_segment = app->url_segment != NULL ? app->url_segment : "";
    g_state.product = app->product != NULL ? app->product : "";
    kiv_config_set_mode(strstr(argv0, "-remote") != NULL ? (uint32_t)KIV_MODE_REMOTE : app->mode);
    g_state.is_master = app->is_master;
    g_state.app_direct_transport = app->app_direct_transport;
    memcpy(g_state.reg_id_hash, kiv_config_empty_sha1, sizeof g_state.reg_id_hash);

    // The product of an installer marker beside the program picks the base
    // directories; without one, the descriptor's product does.
    const char *installer = kiv_config_installer_product(argv0, kiv_config_get_mode_name());
    if (installer == NULL)
        installer = g_state.product;

    // Defaults that the command line and the stored entries may change.
    g_state.use_http = 1;
    g_state.use_https = 1;
    g_state.https_verify_server = 1;
    g_state.proxy_url = kiv_strdup("");
    g_state.prov_timeout = -1;
    g_state.use_direct_transport = 1;
    g_state.daemon_mode = getppid() == 1;

    // The command line (its errors and the informational commands end the
    // process here).
    kiv_config_parse_command_line(argc, argv, app);

    // What the command line left open.
    if (g_state.instance_id == NULL)
        g_state.instance_id = kiv_strdup(app->name);
    if (g_state.cust_uuid == NULL)
        g_state.cust_uuid = KIV_CONFIG_NULL_UUID;

    // Logging before the first entry is read, so that every record of the
    // start-up reaches the log.
    init_log_config(argv0);
    g_state.controller_url_path = kiv_config_make_url_path(g_state.url_service, NULL, NULL);

    // Base directories, then every entry below can be read.
    jov_config_find_base_dirs(g_state.base_dirs, &g_state.shared_dir, installer, kiv_config_get_mode_name());

    // The size of the local log file, unless the command line set it.
    read_debug_log_entry();

    // The controller's CA bundle and the host's own certificate and key; the
    // CMS envelope is told the latter.
    char *ca = jov_config_entry_path("ca_crt.pem");
    g_state.ca_cert_path = ca;
    bool agent = g_state.mode == KIV_MODE_AGENT;
    g_state.host_cert_path = jov_config_shared_entry_path(agent ? "host_crt.pem" : "remote_crt.pem");
    g_state.host_key_path = jov_config_shared_entry_path(agent ? "host_key.pem" : "remote_key.pem");
    kiv_crypt_set_host_files(g_state.host_cert_path, g_state.host_key_path);

    // The stored registration, in the modes that keep one.
    if (mode_keeps_registration())
        load_host_ids();

    // The controller, the stored options, then the stored library
    // configuration, which depends on the registration read above.
    choose_controller();
    read_stored_options();
    apply_stored_library_config();

    // Nothing that follows works without a mode, product, instance, service
    // and base directory.
    if (!check_config())
        return NULL;

    // Namespaces, the crash-dump decision and the deployment description.
    kiv_namespace_init();
    update_crash_dump_mode();
    load_deployment_json();

    // A host that runs unverified must be told from one that does not, in any
    // log, at any level (the master passes the option on to its instances, so
    // each of them says it too), before the first connection of any run: a
    // one-shot command's too.
    if (!g_state.https_verify_server)
        kiv_log_always(__func__, KIV_LOG_WARNING, "KIV00019",
                       "Server certificates are not verified (--no-https-verify-server): any server is "
                       "accepted as the controller, for provisioning, the update area and the data transport");

    // A one-shot command runs on the finished state and ends the process.
    kiv_config_run_command();
    return &g_state;
}

void load_deployment_json(void)
{
    kiv_config_state *state = kiv_config_get_state();
    char *path = kiv_config_entry_path("deployment.json");
    kiv_buffer text = {};
    int err = kiv_buffer_read_file(&text, path, true);
    if (err != 0) {
        kiv_log(__func__, err == ENOENT ? KIV_LOG_TRACE : KIV_LOG_ERROR, "KIV00088", 0, err,
                "Failed to read data from config file %s", path);
    } else {
        char *json = (char *)kiv_malloc((size_t)text.size + 1);
        if (text.size > 0)
            memcpy(json, text.data, text.size);
        json[text.size] = '\0';
        kiv_free(state->deployment_json);
        state->deployment_json = json;
    }
    kiv_buffer_free(&text);
    kiv_free(path);
}
