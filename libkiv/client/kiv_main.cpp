#include "kiv_main.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "../proto/host_metadata.piqi.pb.h"
#include "../proto/kiv_provision.piqi.pb.h"
#include "kiv_config.h"
#include "kiv_config_controller.h"
#include "kiv_config_entry.h"
#include "kiv_config_identity.h"
#include "kiv_config_init.h"
#include "kiv_config_provision.h"
#include "kiv_coredump.h"
#include "kiv_host_cloud.h"
#include "kiv_host_metadata.h"
#include "kiv_json.h"
#include "kiv_lock.h"
#include "kiv_log.h"
#include "kiv_main_requests.h"
#include "kiv_process.h"
#include "kiv_proto.h"
#include "kiv_socket.h"
#include "kiv_system.h"
#include "kiv_time.h"
#include "kiv_utf8.h"

#define KIV_IDLE_TIMEOUT_START 300

static kiv_main_callbacks g_callbacks;
static kiv_config_state *g_config;

// Loop state kept across passes.
static kiv_socket *g_controller_session;
static kiv_main_backoff g_backoff = {0, KIV_MAIN_RETRY_FAST, 0};
static int32_t g_idle_timeout = KIV_IDLE_TIMEOUT_START;
static bool g_hello_pending = true;
static const google::protobuf::MessageLite *g_self_update_error;
static kiv_main_start_check g_start_check;

void kiv_main_set_start_check(kiv_main_start_check check)
{
    g_start_check = check;
}

void kiv_main_set_self_update_error(const google::protobuf::MessageLite *error)
{
    g_self_update_error = error;
}

// The answer to the request that made the previous image replace itself.
static bool make_self_update_response(void)
{
    if (g_self_update_error == NULL)
        return make_simple_response("master_update");
    return kiv_proto_make_named_error_response(g_self_update_error, "master_update");
}

const kiv_main_callbacks *kiv_main_get_callbacks(void)
{
    return &g_callbacks;
}

int32_t kiv_main_get_idle_timeout(void)
{
    return g_idle_timeout;
}

void kiv_main_set_idle_timeout(int32_t seconds)
{
    g_idle_timeout = seconds;
}

bool kiv_main_init(int argc, char **argv, const kiv_app_descriptor *app)
{
    // Before anything is opened: a file of this program's own must not land
    // on a standard descriptor, where every child it starts would get it.
    kiv_system_open_standard_fds();
    kiv_locale_init();
    if (!kiv_system_init(argc > 0 && argv[0] != NULL ? argv[0] : ""))
        return false;
    kiv_json_init();
    // The configuration layer detects the host type through the metadata
    // layer; one-shot commands inside kiv_config_init may already ask for it.
    kiv_config_set_host_type_detector(kiv_host_detect_type);
    // The local log file is emptied and written only once this program may
    // run: a second master, refused, must leave the running one's file alone.
    kiv_log_hold_file();
    // Nor may it change anything else of the host: the crash-dump set-up
    // and the stored entries are the running program's.
    kiv_config_hold_changes();
    g_config = kiv_config_init(argc, argv, app);
    if (g_config == NULL) {
        kiv_log(__func__, KIV_LOG_CRITICAL, "KIV00011", 0, 0, "Initialization failed");
        kiv_log_release_file(false);
        return false;
    }
    // Before daemon mode, so that a program that may not run says so to the
    // one who started it, with its exit status; and before anything stored is
    // changed, which is the running program's to change.
    if (g_start_check != NULL && !g_start_check()) {
        kiv_log_release_file(false);
        return false;
    }
    // A stored API key must not outlive a successful provisioning.
    if (kiv_config_has_credentials())
        kiv_config_remove_api_key();
    kiv_log_release_file(true);
    // Before daemon mode, as the start-up did before the check came first:
    // the crash-dump restore at exit belongs to the process that ends the run.
    kiv_config_release_changes();
    // Daemon mode comes before the HTTP layer, so that its cookie share is made
    // in the daemon child, not in the parent that exits. Any non-zero result is
    // the errno of a failed fork.
    if (g_config->daemon_mode && kiv_system_daemonize() != 0) {
        kiv_log(__func__, KIV_LOG_CRITICAL, "KIV00010", 0, 0, "Failed to daemonize");
        return false;
    }
    if (!kiv_proto_init(g_config)) {
        kiv_log(__func__, KIV_LOG_CRITICAL, "KIV00001", 0, 0, "Failed to initizlie protocol library");
        return false;
    }
    kiv_system_install_signal_handlers();
    g_callbacks.app_message_handler = app->app_message_handler;
    g_callbacks.app_request_handler = app->app_request_handler;
    g_callbacks.post_response_hook = app->post_response_hook;
    g_callbacks.shutdown_hook = app->shutdown_hook;
    g_callbacks.idle_hook = app->idle_hook;
    return true;
}

void handle_shutdown(uint8_t forced)
{
    kiv_log(__func__, KIV_LOG_TRACE, "KIV00094", 0, 0, "%s shutdown requested",
            forced ? "Forced" : "Graceful");
    if (g_callbacks.shutdown_hook == NULL || g_callbacks.shutdown_hook()) {
        kiv_log(__func__, KIV_LOG_INFO, "KIV00095", 0, 0, "%s shutdown", "Graceful");
    } else if (forced) {
        kiv_log(__func__, KIV_LOG_WARNING, "KIV00095", 0, 0, "%s shutdown", "Forced");
    } else {
        // Refused: the flag stays set and the loop asks again at its next step.
        return;
    }
    kiv_log_flush_repeated();
    kiv_proto_cleanup(g_config);
    exit(0);
}

void kiv_main_reset_controller_socket(bool clear_cookies)
{
    if (g_controller_session == NULL)
        return;
    kiv_log(__func__, KIV_LOG_TRACE, "KIV00076", 0, 0, "Resetting persistent controller connection");
    kiv_socket_close(g_controller_session, clear_cookies);
    g_controller_session = NULL;
}

int32_t handle_idle(int32_t seconds, bool continue_on_1, bool shutdown_snapshot)
{
    int32_t status = 0;
    // Counted in milliseconds: whole seconds read across a second boundary
    // would take a one-second sleep for two and end the wait a call early.
    int64_t left_ms = (int64_t)seconds * 1000;
    while (left_ms > 0) {
        int64_t start = kiv_time_monotonic_ms();
        if (g_callbacks.idle_hook == NULL && !shutdown_snapshot) {
            // With no hook to call every second, an idle program that serves
            // only requests sleeps in longer steps, ended by a shutdown signal.
            // The step stays short enough for a signal that another thread
            // took (which then cannot end the sleep) to be seen in time.
            int64_t step = left_ms < KIV_MAIN_IDLE_STEP_MS ? left_ms : KIV_MAIN_IDLE_STEP_MS;
            if (kiv_system_sleep_ms_unless_shutdown((uint32_t)step))
                return 0;
            left_ms -= kiv_time_monotonic_ms() - start;
            continue;
        }
        status = g_callbacks.idle_hook != NULL ? g_callbacks.idle_hook(1) : 0;
        int64_t spent = kiv_time_monotonic_ms() - start;
        if (spent < 0)
            spent = 0;
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV00093", 0, 0, "Spent in idle_handler: %d s, status: %d",
                (int)(spent / 1000), status);
        if (status != 0 && (!continue_on_1 || status != KIV_MAIN_STATUS_MESSAGE))
            return status;
        if (kiv_system_is_shutdown() != shutdown_snapshot)
            return status;
        if (spent < 1000) {
            // A quick hook leaves the rest of its second to sleep; a sleep cut
            // short by a signal counts only what it slept.
            kiv_system_sleep_ms((uint32_t)(1000 - spent));
            spent = kiv_time_monotonic_ms() - start;
        }
        left_ms -= spent;
    }
    return status;
}

void kiv_main_backoff_reset(kiv_main_backoff *backoff)
{
    backoff->failure_count = 0;
    backoff->retry_interval = KIV_MAIN_RETRY_FAST;
}

bool kiv_main_backoff_failure(kiv_main_backoff *backoff, kiv_main_switch_fn switch_controller,
                              int32_t *delay)
{
    backoff->failure_count++;
    bool clear_cookies = false;
    if (backoff->retry_interval == KIV_MAIN_RETRY_FAST) {
        if (backoff->failure_count % 3 == 0) {
            backoff->backup_toggle = !backoff->backup_toggle;
            bool switched = switch_controller(backoff->backup_toggle != 0);
            if (switched && backoff->failure_count == 3) {
                kiv_log("kiv_main_start_loop", KIV_LOG_WARNING, "KIV00015", 0, 0,
                        "Reached maximum FAST retries, switching to backup controller");
                clear_cookies = true;
            } else {
                kiv_log("kiv_main_start_loop", KIV_LOG_WARNING, "KIV00016", 0, 0,
                        "Reached maximum FAST retries on failed controller connection, switching to slow");
                backoff->retry_interval = KIV_MAIN_RETRY_SLOW;
                clear_cookies = switched;
            }
        }
    } else {
        backoff->backup_toggle = !backoff->backup_toggle;
        clear_cookies = switch_controller(backoff->backup_toggle != 0);
    }
    uint32_t base = backoff->retry_interval;
    *delay = (int32_t)((uint32_t)rand() % base + base / 2 + 1);
    return clear_cookies;
}

static bool switch_controller(bool to_backup)
{
    return kiv_config_switch_controller(to_backup);
}

// Opens the controller session under the shared system lock; the host's
// credentials must be there. False (logged) when no session could be made.
static bool connect_controller(void)
{
    kiv_shared_lock_guard lock;
    if (!kiv_config_has_credentials()) {
        kiv_log("kiv_main_start_loop", KIV_LOG_ERROR, "KIV00070", 0, 0, "No SSL credentials to connect yet");
        return false;
    }
    g_controller_session = kiv_socket_connect();
    if (g_controller_session == NULL) {
        kiv_log("kiv_main_start_loop", KIV_LOG_ERROR, "KIV00051", 0, 0, "[COMM] kiv_socket_connect() failed");
        return false;
    }
    return true;
}

// The master provisions a host without credentials, one attempt per pass;
// a failure idles for the service's retry hint. Called under the shared lock.
static bool provision_master(void)
{
    kiv_provision::error_description desc;
    kiv_config_load_api_key();
    if (kiv_config_provision_host(-1, &desc))
        return true;
    g_idle_timeout = (int32_t)kiv_config_provision_retry_wait(desc.retry_wait_hint());
    kiv_log("kiv_main_start_loop", KIV_LOG_INFO, "KIV00060", 0, 0, "Will make another attempt in %d seconds",
            g_idle_timeout);
    if (desc.error_code() == "request_error") {
        g_backoff.backup_toggle = !g_backoff.backup_toggle;
        kiv_config_switch_controller(g_backoff.backup_toggle != 0);
    }
    kiv_log("kiv_main_start_loop", KIV_LOG_ERROR, "KIV00070", 0, 0, "No SSL credentials to connect yet");
    return false;
}

static int state_disconnected(void)
{
    kiv_log("kiv_main_start_loop", KIV_LOG_TRACE, "KIV00050", 0, 0, "[STATE] KIV_DISCONNECTED");
    if (g_controller_session == NULL) {
        // One hold of the lock across provisioning and connecting, so that no
        // other program of the host provisions in between.
        kiv_shared_lock_guard lock;
        if (kiv_config_is_master() && !kiv_config_has_credentials() && !provision_master())
            return KIV_IDLE;
        // Without credentials there is nothing to connect with: the failure's
        // back-off paces the next look.
        if (!connect_controller())
            return KIV_FAILED;
    }
    return kiv_config_get_self_update() ? KIV_SELF_UPDATE : KIV_SEND_FIRST_MESSAGE;
}

// The "host_metadata" section when there is a record; with `upload`, the
// master also sends the record to the ingestion endpoints first. A hello
// builds a stale record at once, even in a failed build's back-off: after a
// registration it must carry the new host UUID.
static bool append_host_metadata(bool upload, bool hello)
{
    host_metadata::metadata *record = kiv_host_get_metadata(hello);
    if (record == NULL)
        return true;
    if (upload)
        kiv_host_send_metadata(record);
    bool appended = kiv_proto_append_message_section("host_metadata", record);
    kiv_host_unlock_metadata();
    return appended;
}

static int state_send_first_message(void)
{
    kiv_log("kiv_main_start_loop", KIV_LOG_TRACE, "KIV00068", 0, 0, "[COMM] KIV_SEND_FIRST_MESSAGE");
    bool registered = kiv_config_is_registered();
    bool built;
    if (registered) {
        built = make_complex_message(g_hello_pending ? "kiv_hello" : "kiv_ready");
        // "kiv_ready" carries the record only when it is due for a rebuild.
        if (built && (g_hello_pending || kiv_host_metadata_stale()))
            built = append_host_metadata(true, g_hello_pending);
    } else {
        built = make_simple_message("kiv_unregistered");
        if (built)
            built = append_host_metadata(false, false);
        const char *deployment = kiv_config_get_deployment_json();
        if (built && deployment != NULL)
            built = kiv_proto_append_section("deployment_json", deployment, (int32_t)strlen(deployment));
        g_hello_pending = true;
    }
    if (built && kiv_main_send(g_controller_session, 0)) {
        if (registered && g_hello_pending) {
            // First exchange after start or after registration: the host type
            // is taken anew and the host metadata rebuilt at its next use.
            kiv_config_clear_host_type_cache();
            kiv_host_invalidate_metadata();
            g_hello_pending = false;
        }
        return KIV_CONNECTED;
    }
    kiv_log("kiv_main_start_loop", KIV_LOG_ERROR, "KIV00064", 0, 0, "[COMM] failed to send the first message");
    return KIV_FAILED;
}

static int state_send_coredump(void)
{
    kiv_log("kiv_main_start_loop", KIV_LOG_DEBUG, "KIV00072", 0, 0, "[STATE] KIV_SEND_COREDUMP");
    char path[4096];
    int fd = -1;
    if (kiv_config_get_compression_level() > 0 && kiv_system_get_coredump_file(path, &fd)) {
        kiv_log("kiv_main_start_loop", KIV_LOG_DEBUG, "KIV00073", 0, 0, "Coredump file \"%s\" was found.", path);
        bool sent = kiv_send_coredump(g_controller_session, path, fd);
        close(fd);
        if (sent) {
            if (remove(path) != 0)
                kiv_log("kiv_main_start_loop", KIV_LOG_DEBUG, "KIV00074", 0, errno,
                        "Coredump %s was not deleted. Probably it will be sent one more time", path);
        } else {
            kiv_log("kiv_main_start_loop", KIV_LOG_DEBUG, "KIV00075", 0, 0,
                    "Error sending the coredump \"%s\".", path);
        }
    }
    return KIV_RECEIVE_PACKET;
}

static int state_failed(bool shutdown_snapshot, int32_t *result)
{
    kiv_log("kiv_main_start_loop", KIV_LOG_TRACE, "KIV00057", 0, 0, "[STATE] KIV_FAILED");
    kiv_host_invalidate_metadata();
    bool clear_cookies = kiv_main_backoff_failure(&g_backoff, switch_controller, &g_idle_timeout);
    // The session goes after every failure, its cookies with it when the
    // controller changed.
    kiv_main_reset_controller_socket(clear_cookies);
    if (kiv_config_is_master()) {
        kiv_log("kiv_main_start_loop", KIV_LOG_TRACE, "KIV00080", 0, 0, "Change state KIV_FAILED->KIV_IDLE for master");
        return KIV_IDLE;
    }
    int32_t status = handle_idle(g_idle_timeout, true, shutdown_snapshot);
    if (status == KIV_MAIN_STATUS_NONE || status == KIV_MAIN_STATUS_MESSAGE)
        return KIV_DISCONNECTED;
    if (status == KIV_MAIN_STATUS_SHUTDOWN)
        return KIV_SHUTDOWN;
    *result = KIV_MAIN_UNEXPECTED;
    return KIV_SHUTDOWN;
}

static int state_idle(bool shutdown_snapshot, bool *done, int32_t *result)
{
    kiv_log("kiv_main_start_loop", KIV_LOG_TRACE, "KIV00064", 0, 0, "[STATE] KIV_IDLE");
    if (g_controller_session != NULL && kiv_config_connect_id_changed()) {
        kiv_log("kiv_main_start_loop", KIV_LOG_INFO, "KIV00086", 0, 0, "connect id changed, closing socket");
        kiv_main_reset_controller_socket(false);
    }
    if (kiv_config_is_master()) {
        *done = true;
        *result = 0;
        return KIV_IDLE;
    }
    bool credentials = kiv_config_has_credentials();
    int32_t status = handle_idle(g_idle_timeout, !credentials, shutdown_snapshot);
    if (status == KIV_MAIN_STATUS_MESSAGE) {
        if (!credentials)
            return KIV_DISCONNECTED;
        // The hook built a message while the session was dropped: open a new
        // one for it rather than send on none.
        if (g_controller_session == NULL && !connect_controller())
            return KIV_FAILED;
        return KIV_SEND_MESSAGE;
    }
    if (status == KIV_MAIN_STATUS_SHUTDOWN)
        return KIV_SHUTDOWN;
    if (status == KIV_MAIN_STATUS_NONE)
        return KIV_DISCONNECTED;
    *done = true;
    *result = KIV_MAIN_UNEXPECTED;
    return KIV_IDLE;
}

int32_t kiv_main_start_loop(void)
{
    int state = KIV_DISCONNECTED;
    kiv_proto::header *header = NULL;
    const uint8_t *body = NULL;

    for (;;) {
        bool shutdown_snapshot = kiv_system_is_shutdown();
        if (shutdown_snapshot || state == KIV_SHUTDOWN)
            handle_shutdown(state == KIV_SHUTDOWN);

        switch (state) {
        case KIV_DISCONNECTED:
            state = state_disconnected();
            break;

        case KIV_SEND_FIRST_MESSAGE:
            state = state_send_first_message();
            break;

        case KIV_CONNECTED:
            kiv_log(__func__, KIV_LOG_TRACE, "KIV00052", 0, 0, "[STATE] KIV_CONNECTED");
            state = kiv_config_is_master() && kiv_config_log_level_is_debug() ? KIV_SEND_COREDUMP
                                                                               : KIV_RECEIVE_PACKET;
            break;

        case KIV_SEND_COREDUMP:
            state = state_send_coredump();
            break;

        case KIV_RECEIVE_PACKET:
            kiv_log(__func__, KIV_LOG_TRACE, "KIV00053", 0, 0, "[STATE] KIV_RECEIVE_PACKET");
            header = kiv_proto_receive_packet(g_controller_session, &body);
            if (header != NULL) {
                kiv_main_backoff_reset(&g_backoff);
                kiv_log_stop_temporary_file();
                state = KIV_PROCESS_PACKET;
            } else {
                kiv_log(__func__, KIV_LOG_ERROR, "KIV00059", 0, 0, "[COMM] kiv_proto_receive_packet() failed");
                state = KIV_FAILED;
            }
            break;

        case KIV_PROCESS_PACKET: {
            kiv_log(__func__, KIV_LOG_TRACE, "KIV00054", 0, 0, "[STATE] KIV_PROCESS_PACKET");
            bool unexpected = false;
            if (header->has_request()) {
                int32_t status = handle_request(header->request(), body);
                state = KIV_SEND_RESPONSE;
                unexpected = status != 0;
            } else if (header->has_message()) {
                int32_t status = handle_message(header->message(), body);
                if (status == KIV_MAIN_STATUS_MESSAGE)
                    state = KIV_SEND_MESSAGE;
                else if (status == KIV_MAIN_STATUS_SHUTDOWN)
                    state = KIV_SHUTDOWN;
                else if (status == KIV_MAIN_STATUS_NONE)
                    state = KIV_IDLE;
                else
                    unexpected = true;
            } else {
                kiv_proto_make_protocol_error(kiv_proto::protocol_error_code_bad_request,
                                              "bad packet: request or message expected");
                state = KIV_SEND_RESPONSE;
            }
            kiv_proto_trim_receive_buffer();
            body = NULL;
            if (unexpected)
                return KIV_MAIN_UNEXPECTED;
            break;
        }

        case KIV_SEND_RESPONSE: {
            kiv_log(__func__, KIV_LOG_TRACE, "KIV00055", 0, 0, "[STATE] KIV_SEND_RESPONSE");
            bool sent = kiv_main_send(g_controller_session, 0);
            if (sent) {
                state = KIV_RECEIVE_PACKET;
            } else {
                kiv_log(__func__, KIV_LOG_ERROR, "KIV00061", 0, 0, "[COMM] failed to send response packet");
                state = KIV_FAILED;
            }
            if (g_callbacks.post_response_hook != NULL && header != NULL && header->has_request() &&
                strncmp(header->request().name().c_str(), "kiv_", 4) != 0)
                g_callbacks.post_response_hook(header->request().name().c_str(), sent);
            break;
        }

        case KIV_SEND_MESSAGE:
            kiv_log(__func__, KIV_LOG_TRACE, "KIV00056", 0, 0, "[STATE] KIV_SEND_MESSAGE");
            if (kiv_main_send(g_controller_session, 0)) {
                state = KIV_RECEIVE_PACKET;
            } else {
                kiv_log(__func__, KIV_LOG_ERROR, "KIV00062", 0, 0, "[COMM] failed to send message packet");
                state = KIV_FAILED;
            }
            break;

        case KIV_SELF_UPDATE:
            kiv_log(__func__, KIV_LOG_TRACE, "KIV00058", 0, 0, "[COMM] KIV_SELF_UPDATE");
            // Answers the request that made the previous version replace itself
            // before this one checks in.
            if (make_self_update_response() && kiv_main_send(g_controller_session, 0)) {
                g_config->self_update = 0;
                g_self_update_error = NULL;
                state = KIV_SEND_FIRST_MESSAGE;
            } else {
                kiv_log(__func__, KIV_LOG_ERROR, "KIV00059", 0, 0, "[COMM] KIV_SELF_UPDATE");
                state = KIV_FAILED;
            }
            break;

        case KIV_IDLE: {
            bool done = false;
            int32_t result = 0;
            state = state_idle(shutdown_snapshot, &done, &result);
            if (done)
                return result;
            break;
        }

        case KIV_FAILED: {
            int32_t result = 0;
            state = state_failed(shutdown_snapshot, &result);
            if (result != 0)
                return result;
            break;
        }

        case KIV_SHUTDOWN:
            // Reached only through handle_shutdown above, which does not return
            // for a forced shutdown.
            break;

        default:
            return KIV_MAIN_UNEXPECTED;
        }
    }
}

int32_t kiv_main_run_once(int32_t *idle_timeout)
{
    int32_t result = kiv_main_start_loop();
    if (idle_timeout != NULL)
        *idle_timeout = g_idle_timeout;
    return result;
}
