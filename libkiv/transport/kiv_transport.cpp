/*
 * Uploads data blocks by HTTP POST to the endpoints of a stored transport configuration, and
 * stores, checks, loads and removes that configuration. Storing writes only the file; functions
 * that need the configuration first reload it if the hash of its bytes has changed, so a new one
 * takes effect on their next call. A send compresses the data if asked, then tries endpoints in
 * turn, starting with the one that last accepted data, until one answers 2xx, the list ends or
 * time runs out. The configuration, session and back-off are process-wide and outlive a call.
 * Functions holding the global lock call others that take it again, so that lock must allow
 * nesting.
 */
#include "kiv_transport.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "../proto/kiv_control_proto.piqi.pb.h"
#include "../proto/transport.piqi.pb.h"
#include "jov_config_entry.h"
#include "kiv_alloc.h"
#include "kiv_buffer.h"
#include "kiv_compress.h"
#include "kiv_config.h"
#include "kiv_config_controller.h"
#include "kiv_config_entry.h"
#include "kiv_http.h"
#include "kiv_lock.h"
#include "kiv_log.h"
#include "kiv_path.h"
#include "kiv_process.h"
#include "kiv_system.h"
#include "kiv_time.h"

// The compression buffer is kept between sends unless it grew past this.
#define COMPRESS_BUFFER_LIMIT (8u * 1024u * 1024u)
// At most this much of an error body goes into the status details.
#define DETAILS_LIMIT 1000
// Longest query text put on an upload path.
#define QUERY_LIMIT 255
// Shown instead of a header value: header values are usually tokens.
#define HEADER_VALUE_MASK "********"

// Process-wide transport state; every field is guarded by the process-wide mutex.
struct transport_state {
    // Reached through current_config(), which creates it once; unloading clears the object but
    // does not delete it.
    kiv_control_proto::transport_config_input *config;
    uint8_t digest[20];             // SHA-1 of the stored bytes loaded; zeros: none
    char **header_lines;            // "key: value" per request header
    int32_t header_count;
    kiv_http_conn conn;             // parameters of the transport session
    char conn_host[256];            // our copy: the controller's host may be freed by a redirect
    // When open between calls, it belongs to the endpoint at start_index: each failed attempt
    // closes it and unloading resets both. prepare_session relies on this and compares no
    // endpoint.
    kiv_socket *session;
    // This and session_max_retries are the settings the open session was made with; a send asking
    // for others gets a new session.
    int32_t session_connect_timeout_ms;
    uint32_t session_max_retries;
    int32_t start_index;            // the endpoint that last accepted data
    // Wait still owed after an error reply, counted from backoff_start; 0 means none. It is shared
    // by all endpoints and carries over to the next call.
    uint32_t backoff_ms;
    int64_t backoff_start;          // kiv_time_monotonic_ms
    kiv_compress *stream;
    kiv_buffer compressed;
};

// Static storage starts zeroed: no session, no header lines, no back-off and the first endpoint as
// the starting point.
static transport_state g_transport;

// Never returns NULL, but the object may be empty; callers that need a loaded configuration call
// update_transport_config() first. It takes no lock itself, so the caller must hold the global
// one.
static kiv_control_proto::transport_config_input *current_config(void)
{
    // Made on first use rather than during static initialisation, where the
    // generated classes may not be registered yet.
    if (g_transport.config == NULL)
        g_transport.config = new kiv_control_proto::transport_config_input();
    return g_transport.config;
}

// The text belongs to the configuration in memory and lasts only until that is cleared or
// replaced, so use it under the lock.
static const char *config_version_text(void)
{
    const kiv_control_proto::transport_config_input *config = current_config();
    return config->has_config_version() ? config->config_version().c_str() : "";
}

static void free_lines(char **lines, int32_t count)
{
    for (int32_t i = 0; i < count; i++)
        kiv_free(lines[i]);
    kiv_free(lines);
}

// A header key or value must stay on its own line: CR or LF would let a
// configuration add header lines (or a body) of its own, and NUL would cut it.
static bool header_text_ok(const std::string &text)
{
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the
    // string would end before it.
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// The account id, an endpoint's host and its path go into the request's URL
// as they are: a NUL would cut them (uploads would name another account or
// reach another host), and a control byte or blank makes a URL that no
// request can use, so that a configuration reported as taken could never
// send anything.
static bool url_text_ok(const std::string &text)
{
    for (unsigned char c : text) {
        // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, compare as
        // large values and pass; as signed chars they would be negative and refused. An empty text
        // passes, so callers that need content test for it separately.
        if (c <= 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

// Whether every request header would stay one header line. A stored
// configuration is held to this too: one written by an older version was
// never checked for it.
static bool request_headers_safe(const transport_config::config &config)
{
    // Without request headers this is the empty default dictionary, so the loop does not run and
    // the answer is true.
    const kiv_dict::dict &headers = config.request_headers();
    for (int i = 0; i < headers.elem_size(); i++) {
        const kiv_dict::elem &elem = headers.elem(i);
        if (!header_text_ok(elem.key()) || !header_text_ok(elem.value().str()))
            return false;
    }
    return true;
}

// The reason a set of request headers is refused, or NULL.
static const char *check_request_headers(const transport_config::config &config)
{
    // Stricter than request_headers_safe(): a new configuration must also have a non-empty key and
    // a string value for each header, while a stored one lacking a value still loads and gets an
    // empty one.
    if (!config.has_request_headers())
        return NULL;
    const kiv_dict::dict &headers = config.request_headers();
    for (int i = 0; i < headers.elem_size(); i++) {
        const kiv_dict::elem &elem = headers.elem(i);
        if (elem.key().empty() || !header_text_ok(elem.key()))
            return "Invalid header key in transport config";
        if (!elem.has_value() || !elem.value().has_str() || !header_text_ok(elem.value().str()))
            return "Invalid header value in transport config";
    }
    return NULL;
}

// Does nothing when no session is open, so failure paths can call it without checking. The caller
// holds the global lock.
static void close_session(void)
{
    if (g_transport.session != NULL) {
        kiv_http_close(g_transport.session);
        g_transport.session = NULL;
    }
}

static void unload_transport_config(void)
{
    kiv_global_lock_guard lock;
    g_transport.backoff_ms = 0;
    g_transport.backoff_start = 0;
    g_transport.start_index = 0;
    // The session goes before the header lines are freed, because the connection parameters it was
    // made from point at them.
    close_session();
    free_lines(g_transport.header_lines, g_transport.header_count);
    g_transport.header_lines = NULL;
    g_transport.header_count = 0;
    kiv_control_proto::transport_config_input *config = current_config();
    if (config->has_config_version())
        kiv_log(__func__, KIV_LOG_TRACE, "KIV01600", 0, 0, "Unloaded transport config (%s)",
                config->config_version().c_str());
    // Forgetting the digest makes the next update parse the stored bytes again, even if they are
    // the ones just unloaded.
    memset(g_transport.digest, 0, sizeof(g_transport.digest));
    config->Clear();
}

// Loads "transport.conf" when its bytes changed since the last load. False
// when there is no usable configuration; a configuration already in memory
// stays there.
static bool update_transport_config(void)
{
    static const char *const func = "update_transport_config";
    kiv_global_lock_guard lock;
    const uint8_t *bytes = NULL;
    // A negative length means there is nothing to load. Length 0 goes on to be hashed and parsed
    // like other content.
    int32_t length = kiv_config_load_binary_entry(KIV_TRANSPORT_CONFIG_ENTRY, &bytes);
    if (length < 0 || (length > 0 && bytes == NULL))
        return false;

    uint8_t digest[20];
    kiv_system_sha1(bytes, (size_t)length, digest);
    // Unchanged bytes keep everything as it is, including the open session, the remembered
    // endpoint and a pending back-off. This is what makes it cheap enough to call before each use.
    if (memcmp(digest, g_transport.digest, sizeof(digest)) == 0) {
        kiv_log(func, KIV_LOG_TRACE, "KIV01602", 0, 0, "Transport config is up to date (%s)",
                config_version_text());
        return true;
    }

    // Parsing goes into a local object so that bad bytes cannot damage the configuration in use.
    // The digest is not updated on failure either, so the next call tries the same bytes again and
    // logs the error again.
    kiv_control_proto::transport_config_input parsed;
    if (!parsed.ParseFromArray(bytes, length) || !request_headers_safe(parsed.config())) {
        kiv_log(func, KIV_LOG_ERROR, "KIV01604", 0, 0, "Could not parse transport config");
        return false;
    }

    // Unloading comes before the swap because it clears the object in memory; the other way round
    // it would wipe the new configuration. It also resets start_index, which might lie beyond the
    // end of a shorter endpoint list.
    unload_transport_config();
    kiv_control_proto::transport_config_input *config = current_config();
    config->Swap(&parsed);
    memcpy(g_transport.digest, digest, sizeof(digest));

    const transport_config::config &c = config->config();
    int32_t count = c.has_request_headers() ? c.request_headers().elem_size() : 0;
    // The lines are joined once per load and reused by later sessions. Key "X-A" with value "b"
    // becomes "X-A: b"; a missing value gives "X-A: ".
    g_transport.header_lines = count > 0 ? (char **)kiv_calloc((size_t)count, sizeof(char *)) : NULL;
    for (int32_t i = 0; i < count; i++) {
        const kiv_dict::elem &elem = c.request_headers().elem(i);
        const char *value = elem.value().has_str() ? elem.value().str().c_str() : "";
        g_transport.header_lines[i] = kiv_strdup_printf("%s: %s", elem.key().c_str(), value);
    }
    g_transport.header_count = count;

    kiv_log(func, KIV_LOG_TRACE, "KIV01603", 0, 0, "Loaded new transport config (%s)", config_version_text());
    return true;
}

// Validates and stores, but does not touch the configuration in memory: the next
// update_transport_config() sees other bytes and loads them. False comes with a reason in `error`,
// and a refused input leaves the stored file alone.
bool kiv_transport_config_set(const kiv_control_proto::transport_config_input *input,
                              kiv_control_proto::transport_config_error *error)
{
    error->Clear();
    // An input without a configuration is checked as an empty one and so fails on the missing
    // account id.
    const transport_config::config &config =
        input->has_config() ? input->config() : transport_config::config::default_instance();

    const char *reason = NULL;
    if (config.account_id().empty() || !url_text_ok(config.account_id()))
        reason = "No valid account ID in transport config";
    else if (config.endpoints_size() == 0)
        reason = "No endpoints in transport config";
    // The loop condition stops at the first refused endpoint, so the reason reported is that of
    // the earliest problem found.
    for (int i = 0; reason == NULL && i < config.endpoints_size(); i++) {
        const transport::uri &endpoint = config.endpoints(i);
        // (A schema number outside the enum arrives as unknown data, so the
        // endpoint reads as controller-relative rather than failing here.)
        if (endpoint.has_schema() && endpoint.schema() != transport::http &&
            endpoint.schema() != transport::https)
            reason = "Unsupported protocol for transport endpoint";
        else if (endpoint.has_host() && (endpoint.host().empty() || !url_text_ok(endpoint.host())))
            reason = "Invalid host for transport endpoint";
        else if (!url_text_ok(endpoint.uri_ref()))
            reason = "Invalid path for transport endpoint";
        else if (endpoint.port() > 65535)
            reason = "Invalid port for transport endpoint";
    }
    // The port test above matters because sending narrows the port to 16 bits: 65536 would become
    // 0 and 70000 would become 4464. Headers are checked last, once account and endpoints have
    // passed.
    if (reason == NULL)
        reason = check_request_headers(config);
    if (reason != NULL) {
        error->set_reason(reason);
        return false;
    }

    {
        // Held over both the write and the change of access rights, so that other holders of this
        // lock see the two as one step.
        kiv_shared_lock_guard lock;
        std::string bytes;
        input->SerializePartialToString(&bytes);
        // Created readable by its owner only from the start: the request headers
        // usually carry access tokens.
        const char *dir = jov_config_get_base_dir();
        if (!jov_config_store_entry(dir, KIV_TRANSPORT_CONFIG_ENTRY, bytes.data(), (int32_t)bytes.size(),
                                    true, 0600))
            error->set_reason("Failed to save transport config");
        if (dir != NULL && *dir != '\0') {
            // Also narrows a file left by an older version that stored it wider.
            char *path = jov_config_entry_file(dir, KIV_TRANSPORT_CONFIG_ENTRY);
            if (access(path, F_OK) == 0)
                kiv_system_restrict_access(path);
            kiv_free(path);
        }
    }
    // `error` was cleared on entry and refused input has already returned, so a reason here can
    // only come from the failed store.
    if (error->has_reason())
        return false;
    kiv_log(__func__, KIV_LOG_TRACE, "KIV01601", 0, 0, "Saved new transport config (%s)",
            input->has_config_version() ? input->config_version().c_str() : "");
    return true;
}

void kiv_transport_config_remove(void)
{
    // Taken before the global lock, which the load and the unload each take inside it; keep this
    // order in new code. Loading first lets the unload trace name the stored version even if
    // nothing was in memory yet.
    kiv_shared_lock_guard lock;
    update_transport_config();
    kiv_config_remove_entry(KIV_TRANSPORT_CONFIG_ENTRY);
    unload_transport_config();
}

// True only if the stored configuration lists exactly this type. No usable configuration counts as
// disabled.
bool kiv_transport_enabled(const char *type)
{
    kiv_global_lock_guard lock;
    if (!update_transport_config()) {
        kiv_log(__func__, KIV_LOG_TRACE, "KIV01606", 0, 0, "Transport for data type %s is disabled (no config)",
                type);
        return false;
    }
    const transport_config::config &config = current_config()->config();
    bool enabled = false;
    for (int i = 0; !enabled && i < config.enabled_types_size(); i++)
        enabled = config.enabled_types(i) == type;
    kiv_log(__func__, KIV_LOG_TRACE, "KIV01605", 0, 0, "Transport for data type %s is %s in config", type,
            enabled ? "enabled" : "disabled");
    return enabled;
}

// The results point into the shared state: the caller must not free them, and they last only until
// the configuration is unloaded or replaced. On false the outputs are left unset.
bool kiv_transport_get_config(const char **account_id, int32_t *header_count, const char *const **headers)
{
    kiv_global_lock_guard lock;
    if (!update_transport_config())
        return false;
    *account_id = current_config()->config().account_id().c_str();
    *header_count = g_transport.header_count;
    *headers = g_transport.header_lines;
    return true;
}

// NULL means either no usable configuration or one without a version; the caller cannot tell these
// apart.
const char *kiv_transport_config_version(void)
{
    kiv_global_lock_guard lock;
    if (!update_transport_config())
        return NULL;
    const kiv_control_proto::transport_config_input *config = current_config();
    return config->has_config_version() ? config->config_version().c_str() : NULL;
}

static bool is_explicit(const transport::uri &endpoint)
{
    // Both parts are needed. An endpoint with only one of them counts as relative to the
    // controller: its scheme or host is ignored, while its port and path still apply.
    return endpoint.has_schema() && endpoint.has_host();
}

void kiv_transport_print_config(void)
{
    kiv_global_lock_guard lock;
    if (!update_transport_config())
        return;
    const transport_config::config &config = current_config()->config();
    printf("\n*** transport config ***\n\n");
    printf("account_id = %s\n", config.account_id().c_str());
    if (config.has_request_headers()) {
        const kiv_dict::dict &headers = config.request_headers();
        for (int i = 0; i < headers.elem_size(); i++) {
            const kiv_dict::elem &elem = headers.elem(i);
            // An empty value is printed as empty and not masked, so the output shows that a header
            // has no value without revealing one that has.
            bool empty = !elem.value().has_str() || elem.value().str().empty();
            printf("headers_%d = %s: %s\n", i, elem.key().c_str(), empty ? "" : HEADER_VALUE_MASK);
        }
    }

    kiv_http_conn controller;
    memset(&controller, 0, sizeof(controller));
    kiv_config_init_http_conn(&controller);
    for (int i = 0; i < config.endpoints_size(); i++) {
        const transport::uri &endpoint = config.endpoints(i);
        const char *scheme;
        const char *host;
        uint32_t port;
        // Resolves the address much as fill_conn() does for a real session, so the two should
        // change together. Here the controller's virtual host, if set, is shown in place of its
        // host.
        if (is_explicit(endpoint)) {
            scheme = endpoint.schema() == transport::https ? "https" : "http";
            host = endpoint.host().c_str();
            port = endpoint.port();
        } else {
            scheme = controller.use_tls ? "https" : "http";
            host = controller.virtual_host != NULL ? controller.virtual_host : controller.host;
            port = endpoint.port() != 0 ? endpoint.port() : controller.port;
        }
        char port_text[16] = "";
        if (port != 0)
            snprintf(port_text, sizeof(port_text), ":%hu", (unsigned short)port);
        printf("endpoints_%d = %s://%s%s%s\n", i, scheme, host != NULL ? host : "", port_text,
               endpoint.uri_ref().c_str());
    }
    printf("enabled_types = ");
    for (int i = 0; i < config.enabled_types_size(); i++)
        printf("%s%s", i == 0 ? "" : ",", config.enabled_types(i).c_str());
    printf("\n");
    printf("version = %s\n", config_version_text());
}

// ---------------------------------------------------------------------------
// Sending

static const char *conn_scheme(void)
{
    return g_transport.conn.use_tls ? "https" : "http";
}

static const char *conn_host(void)
{
    return g_transport.conn.host != NULL ? g_transport.conn.host : "";
}

static std::string text_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
static std::string text_printf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char *formatted = kiv_vstrdup_printf(format, ap);
    va_end(ap);
    // The text is copied before the C buffer is freed, so callers need not release anything.
    std::string text(formatted);
    kiv_free(formatted);
    return text;
}

// The connection parameters of a new session to `endpoint`.
static void fill_conn(const transport::uri &endpoint, int32_t connect_timeout_ms, int32_t timeout_ms,
                      uint32_t max_retries)
{
    // Fills the shared parameters and opens nothing. The log and status texts read scheme, host
    // and port from here too, so this must run before they are built.
    kiv_http_conn *conn = &g_transport.conn;
    memset(conn, 0, sizeof(*conn));
    kiv_config_init_http_conn(conn);
    snprintf(g_transport.conn_host, sizeof(g_transport.conn_host), "%s", conn->host != NULL ? conn->host : "");
    conn->host = g_transport.conn_host;
    conn->headers = g_transport.header_lines;
    conn->header_count = g_transport.header_count;
    conn->base_path = NULL;
    // With max_retries 0, redirects and retries after server errors are switched off as well,
    // leaving a single plain attempt.
    conn->follow_redirects = max_retries != 0;
    conn->retry_on_server_errors = max_retries != 0;
    conn->connect_timeout_ms = connect_timeout_ms;
    conn->transfer_timeout_ms = timeout_ms;
    // The send loop judges the status code itself and wants the error body, so an error reply has
    // to come back as an answer and not as a failed request.
    conn->ignore_http_errors = 1;
    conn->max_retries = max_retries;
    // Of a reply only the start of an error body is ever read: the rest is
    // dropped as it comes, however much an endpoint sends.
    conn->reply_limit = DETAILS_LIMIT;
    conn->reply_truncate = 1;
    if (is_explicit(endpoint)) {
        // conn->host already points at this buffer, so overwriting the text is enough. The virtual
        // host is dropped because it belongs to the controller. The port is replaced even by 0,
        // whereas a controller-relative endpoint keeps the controller's port unless it names its
        // own.
        snprintf(g_transport.conn_host, sizeof(g_transport.conn_host), "%s", endpoint.host().c_str());
        conn->use_tls = endpoint.schema() == transport::https;
        conn->virtual_host = NULL;
        conn->port = (uint16_t)endpoint.port();
    } else if (endpoint.port() != 0) {
        conn->port = (uint16_t)endpoint.port();
    }
}

// Makes sure a session for `endpoint` is open. The result is one of the
// request_error values; KIV_TRANSPORT_ANSWERED means a session is ready.
static int32_t prepare_session(const transport::uri &endpoint, int32_t index, int32_t connect_timeout_ms,
                               int32_t timeout_ms, uint32_t max_retries, transport::status *status)
{
    static const char *const func = "kiv_transport_send_ex";
    // Checked before a kept session is reused too: one made while direct
    // transport was on must not go on reaching an explicit endpoint.
    if (is_explicit(endpoint) && !kiv_config_get_direct_transport()) {
        // A session left from before must not survive the setting. The parameters are filled only
        // so that the message can name the endpoint.
        close_session();
        fill_conn(endpoint, connect_timeout_ms, timeout_ms, max_retries);
        std::string details = text_printf("Transport endpoint (%d) %s://%s:%hu is disabled by local config", index,
                                          conn_scheme(), conn_host(), g_transport.conn.port);
        status->set_request_error(KIV_TRANSPORT_DISABLED);
        status->set_details(details);
        kiv_log(func, KIV_LOG_TRACE, "KIV01613", 0, 0, "%s", details.c_str());
        return KIV_TRANSPORT_DISABLED;
    }
    // The transfer time-out is not compared, since each request is given its own remaining time; a
    // different one is no reason to reconnect.
    if (g_transport.session != NULL) {
        if (g_transport.session_connect_timeout_ms == connect_timeout_ms &&
            g_transport.session_max_retries == max_retries)
            return KIV_TRANSPORT_ANSWERED;
        kiv_log(func, KIV_LOG_TRACE, "KIV01616", 0, 0,
                "Connection settings have changed, resetting existing connection handle");
        close_session();
    }

    fill_conn(endpoint, connect_timeout_ms, timeout_ms, max_retries);
    g_transport.session = kiv_http_connect(&g_transport.conn);
    if (g_transport.session == NULL) {
        std::string details = text_printf("Cound not set up transport endpoint (%d) %s://%s:%hu", index,
                                          conn_scheme(), conn_host(), g_transport.conn.port);
        status->set_request_error(KIV_TRANSPORT_NO_SESSION);
        status->set_details(details);
        kiv_log(func, KIV_LOG_ERROR, "KIV01608", 0, 0, "%s", details.c_str());
        return KIV_TRANSPORT_NO_SESSION;
    }
    g_transport.session_connect_timeout_ms = connect_timeout_ms;
    g_transport.session_max_retries = max_retries;
    return KIV_TRANSPORT_ANSWERED;
}

// Reads the start of an error body into the status details (dropped again
// when fewer bytes arrive than were announced).
static void read_error_details(transport::status *status)
{
    // A count below 1 leaves the details empty, as the caller has just cleared them.
    int32_t unread = kiv_http_get_remaining(g_transport.session);
    if (unread < 1)
        return;
    // An announced 5000 bytes are cut to 1000, while 200 are read whole. The buffer gets no
    // terminating NUL, so the text is passed on with its length.
    int32_t want = unread < DETAILS_LIMIT ? unread : DETAILS_LIMIT;
    char text[DETAILS_LIMIT];
    int32_t got = kiv_http_recv(g_transport.session, text, want);
    if (got == want)
        status->set_details(text, (size_t)got);
    else
        status->clear_details();
}

bool kiv_transport_send_ex(const void *data, int32_t length, const char *type, bool check_enabled,
                           const char *content_type, const char *const *headers, int32_t header_count,
                           const char *query, int32_t compression_level, int32_t connect_timeout_ms,
                           int32_t timeout_ms, uint32_t max_retries, uint32_t max_backoff_ms,
                           transport::status *status)
{
    static const char *const func = "kiv_transport_send_ex";
    // Taken before the lock, so time spent waiting for another send counts against this call's
    // time-out.
    int64_t start = kiv_time_monotonic_ms();
    // These defaults are what the caller sees if the call ends before an endpoint is tried.
    status->set_response_code(0);
    status->set_request_error(KIV_TRANSPORT_NOT_SENT);
    status->clear_details();
    if (length < 0)
        length = 0;
    if (header_count < 0)
        header_count = 0;

    // Held until return, through sleeps and transfers, so sends run one after another and no other
    // thread can replace the configuration, session or compression buffer in use.
    kiv_global_lock_guard lock;
    bool usable = check_enabled ? kiv_transport_enabled(type) : update_transport_config();
    if (!usable) {
        std::string details = std::string("No transport config or data type ") + type + " is not enabled";
        status->set_details(details);
        kiv_log(func, KIV_LOG_TRACE, "KIV01607", 0, 0, "%s", details.c_str());
        return false;
    }

    const void *body = data;
    int32_t body_len = length;
    kiv_compress_reset(&g_transport.stream, compression_level);
    // The level is read back from the stream; at 0 the caller's bytes go out as they are.
    // Otherwise `body` points into the shared buffer, which must stay untouched until the loop is
    // done.
    if (kiv_compress_get_level(g_transport.stream) != 0) {
        kiv_buffer_clear(&g_transport.compressed);
        kiv_compress_data(g_transport.stream, data, (uint32_t)length, KIV_COMPRESS_FINISH, &g_transport.compressed);
        body = g_transport.compressed.data;
        body_len = (int32_t)g_transport.compressed.size;
    }

    // Per-request lines: Content-Type, Content-Encoding when deflated, then the caller's.
    int32_t line_count = 0;
    // The two extra slots are for Content-Type and Content-Encoding: 3 caller headers need up to
    // 5. The caller's lines are copied so that free_lines() can release all of them alike.
    char **lines = (char **)kiv_calloc((size_t)header_count + 2, sizeof(char *));
    lines[line_count++] = kiv_strdup_printf("Content-Type: %s", content_type != NULL ? content_type : "");
    const char *encoding = kiv_compress_get_encoding(g_transport.stream);
    if (encoding != NULL)
        lines[line_count++] = kiv_strdup_printf("Content-Encoding: %s", encoding);
    for (int32_t i = 0; i < header_count; i++)
        lines[line_count++] = kiv_strdup(headers[i]);

    const transport_config::config &config = current_config()->config();
    int32_t endpoint_count = config.endpoints_size();
    // Room for the question mark, 255 characters and the NUL, 257 bytes in all. Longer query text
    // is cut at 255.
    char query_text[QUERY_LIMIT + 2] = "";
    if (query != NULL && *query != '\0')
        snprintf(query_text, sizeof(query_text), "?%.*s", QUERY_LIMIT, query);

    bool sent = false;
    int32_t i = g_transport.start_index;
    bool first = true;
    while (i < endpoint_count) {
        const transport::uri &endpoint = config.endpoints(i);
        // The time-out covers the whole call, all endpoints and sleeps included. The back-off may
        // have been set by an earlier call.
        uint32_t remaining = kiv_time_remaining_ms(start, timeout_ms > 0 ? (uint32_t)timeout_ms : 0);
        uint32_t backoff_left = kiv_time_remaining_ms(g_transport.backoff_start, g_transport.backoff_ms);
        kiv_log(func, KIV_LOG_TRACE, "KIV01612", 0, 0, "Remaining times for request: %u ms timeout, %u ms back-off",
                remaining, backoff_left);
        // With 5000 ms left and 8000 ms of back-off the call gives up at once instead of sleeping
        // in vain. Equal values give up too, as no time would remain for the request.
        if (remaining == 0 || remaining <= backoff_left) {
            static const char *const text =
                "Transfer timeout has expired or back-off period exceeds remaining timeout";
            kiv_log(func, KIV_LOG_ERROR, "KIV01614", 0, 0, "%s", text);
            // On later rounds the status already tells why the previous endpoint failed, which is
            // more useful than the time-out, so it is kept.
            if (first) {
                status->set_request_error(KIV_TRANSPORT_TIMEOUT);
                status->set_details(text);
            }
            break;
        }
        if (backoff_left != 0) {
            kiv_log(func, KIV_LOG_TRACE, "KIV01615", 0, 0, "Retry-After: sleeping for %u ms", backoff_left);
            kiv_system_sleep_ms(backoff_left);
            // The sleep is charged to the request: 120000 ms left with 30000 ms slept gives it
            // 90000 ms.
            remaining -= backoff_left;
        }
        g_transport.backoff_ms = 0;

        if (prepare_session(endpoint, i, connect_timeout_ms, timeout_ms, max_retries, status) ==
            KIV_TRANSPORT_ANSWERED) {
            // For uri_ref "/up", account "acct", type "logs" and query "a=b" the path is
            // "/up/acct/data/logs?a=b".
            std::string path = endpoint.uri_ref() + "/" + config.account_id() + "/data/" + type + query_text;
            int32_t r = kiv_http_request(g_transport.session, path.c_str(), lines, line_count, body, body_len, NULL,
                                         0, (int32_t)remaining, KIV_HTTP_POST, false);
            // A request without an answer sets no back-off, so the next endpoint is tried at once.
            if (r < 0) {
                std::string details = text_printf("Could not transport data to endpoint (%d) %s://%s:%hu%s", i,
                                                  conn_scheme(), conn_host(), g_transport.conn.port, path.c_str());
                status->set_request_error(KIV_TRANSPORT_REQUEST_FAILED);
                status->set_details(details);
                kiv_log(func, KIV_LOG_ERROR, "KIV01609", 0, 0, "%s", details.c_str());
            } else {
                int32_t code = kiv_http_get_response_code(g_transport.session);
                status->set_response_code(code);
                status->set_request_error(KIV_TRANSPORT_ANSWERED);
                status->clear_details();
                if (code >= 200 && code <= 299) {
                    kiv_log(func, KIV_LOG_TRACE, "KIV01610", 0, 0, "Successfully sent data to (%d) %s://%s:%hu%s", i,
                            conn_scheme(), conn_host(), g_transport.conn.port, path.c_str());
                    // The session stays open and the index is remembered, so the next send starts
                    // here on the same session.
                    g_transport.start_index = i;
                    sent = true;
                    break;
                }
                g_transport.backoff_start = kiv_time_monotonic_ms();
                uint32_t retry_after = kiv_http_get_retry_after(g_transport.session);
                // The server's wish is capped: 3600000 ms against a limit of 900000 gives 900000,
                // and no wish gives 0. The wait applies to the next attempt whichever endpoint it
                // goes to.
                g_transport.backoff_ms = retry_after < max_backoff_ms ? retry_after : max_backoff_ms;
                // The body must be read before close_session() below, which ends the session it
                // comes from.
                read_error_details(status);
                kiv_log(func, KIV_LOG_ERROR, "KIV01611", 0, 0,
                        "Received %d response transporting to endpoint (%d) %s://%s:%hu%s: %s", code, i,
                        conn_scheme(), conn_host(), g_transport.conn.port, path.c_str(),
                        status->has_details() ? status->details().c_str() : "");
            }
        }

        // This endpoint failed: after a failure at the remembered one, run
        // through all endpoints from the first (which tries it once more in turn).
        close_session();
        // With three endpoints and 2 remembered, the attempts go 2, 0, 1, 2; with 0 remembered
        // they go 0, 1, 2. Setting start_index to 0 makes the restart happen at most once, so the
        // loop ends.
        if (g_transport.start_index != 0) {
            g_transport.start_index = 0;
            i = 0;
        } else {
            i++;
        }
        first = false;
    }

    // Only now may the buffer go, since `body` pointed into it during the loop. A smaller one is
    // kept for the next send.
    if (g_transport.compressed.size > COMPRESS_BUFFER_LIMIT)
        kiv_buffer_free(&g_transport.compressed);
    free_lines(lines, line_count);
    return sent;
}

bool kiv_transport_send(const void *data, int32_t length, const char *type, const char *content_type,
                        transport::status *status)
{
    // The numbers are a 30 s connect time-out, 120 s for the whole call, 10 retries and a back-off
    // cap of 15 minutes. The cap exceeds the time-out on purpose of the check in the loop: after a
    // Retry-After of 600 s, calls return a time-out at once until less than 120 s of it is left.
    return kiv_transport_send_ex(data, length, type, true, content_type, NULL, 0, NULL,
                                 (int32_t)kiv_config_get_compression_level(), 30000, 120000, 10, 900000, status);
}
