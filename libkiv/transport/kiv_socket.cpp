// HTTP(S) sessions over libcurl: session set-up, the request loop with its
// retries and redirects, streamed and buffered replies, protocol switches.
#include "kiv_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "kiv_alloc.h"
#include "kiv_buffer.h"
#include "kiv_config.h"
#include "kiv_config_controller.h"
#include "kiv_http.h"
#include "kiv_http_debug.h"
#include "kiv_lock.h"
#include "kiv_log.h"
#include "kiv_path.h"
#include "kiv_redirect.h"
#include "kiv_socket_internal.h"
#include "kiv_system.h"
#include "kiv_time.h"

#define SUBJECT_PREFIX "X-SSL-Certificate-Subject: "
#define ENCODING_PREFIX "Content-Encoding: "
#define DEFAULT_TIMEOUT_MS 120000

static CURLSH *g_share;

// ---------------------------------------------------------------- helpers

static void copy_text(char *out, size_t size, const char *text)
{
    if (size == 0)
        return;
    size_t n = text ? strlen(text) : 0;
    if (n >= size)
        n = size - 1;
    if (n)
        memcpy(out, text, n);
    out[n] = '\0';
}

static const char *easy_error(const kiv_socket *s, CURLcode rc)
{
    return s->error_text[0] ? s->error_text : curl_easy_strerror(rc);
}

static void alloc_failed(void)
{
    kiv_system_fatal(12, "Failed to allocate slist element");
    abort();
}

static curl_slist *slist_append(curl_slist *list, const char *line)
{
    curl_slist *out = curl_slist_append(list, line);
    if (!out)
        alloc_failed();
    return out;
}

// A URL fit for a log line: its user information masked, and its path too when
// the path carries a credential.
static void loggable_url(const kiv_socket *s, const char *url, char *out, size_t size)
{
    kiv_http_mask_url(url, s && s->secret_path, out, size);
}

static bool setopt_failed(kiv_socket *s, const char *func, const char *name, CURLcode rc)
{
    kiv_log(func, s->log_level, "KIV00302", 0, 0, "Unable to set %s: (%d) %s", name, (int)rc,
            easy_error(s, rc));
    return false;
}

#define SET(s, func, opt, val)                                                  \
    do {                                                                        \
        CURLcode rc_ = curl_easy_setopt((s)->easy, opt, val);                   \
        if (rc_ != CURLE_OK)                                                    \
            return setopt_failed((s), (func), #opt, rc_);                       \
    } while (0)

// ---------------------------------------------------------------- process set-up

static void share_lock(CURL *, curl_lock_data, curl_lock_access, void *)
{
    kiv_mutex_lock_global();
}

static void share_unlock(CURL *, curl_lock_data, void *)
{
    kiv_mutex_unlock_global();
}

static void *curl_malloc_cb(size_t n)
{
    return kiv_malloc(n);
}

static void curl_free_cb(void *p)
{
    free(p);
}

static void *curl_realloc_cb(void *p, size_t n)
{
    return kiv_realloc(p, n);
}

static char *curl_strdup_cb(const char *text)
{
    return kiv_strdup(text);
}

static void *curl_calloc_cb(size_t count, size_t size)
{
    return kiv_calloc(count, size);
}

bool kiv_socket_init(void)
{
    // Both a program and the protocol library's start-up set the library up:
    // a second share handle would split the cookie store between sessions
    // made before and after it, and the first would never be freed.
    if (g_share != NULL)
        return true;
    CURLcode rc = curl_global_init_mem(CURL_GLOBAL_ALL, curl_malloc_cb, curl_free_cb,
                                       curl_realloc_cb, curl_strdup_cb, curl_calloc_cb);
    if (rc != CURLE_OK) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00348", 0, 0, "Failed to initialize cURL library (%d)",
                (int)rc);
        return false;
    }
    g_share = curl_share_init();
    if (!g_share) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00349", 0, 0, "Failed to initialize cURL share handle");
        curl_global_cleanup();
        return false;
    }
    const char *name = "CURLSHOPT_LOCKFUNC";
    CURLSHcode sc = curl_share_setopt(g_share, CURLSHOPT_LOCKFUNC, share_lock);
    if (sc == CURLSHE_OK) {
        name = "CURLSHOPT_UNLOCKFUNC";
        sc = curl_share_setopt(g_share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    }
    if (sc == CURLSHE_OK) {
        name = "CURLSHOPT_SHARE";
        sc = curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
    if (sc != CURLSHE_OK) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00350", 0, 0, "Unable to set %s: (%d) %s", name, (int)sc,
                curl_share_strerror(sc));
        curl_share_cleanup(g_share);
        g_share = NULL;
        curl_global_cleanup();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- header list

static bool install_headers(kiv_socket *s, const char *func)
{
    SET(s, func, CURLOPT_HTTPHEADER, s->header_list);
    return true;
}

static bool append_curl_header(kiv_socket *s, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

static bool append_curl_header(kiv_socket *s, const char *format, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, format);
    int n = kiv_vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= sizeof(line)) {
        kiv_log(__func__, s->log_level, "KIV00325", 0, 0, "Unable to add header %s", format);
        return false;
    }
    curl_easy_setopt(s->easy, CURLOPT_HTTPHEADER, (curl_slist *)NULL);
    s->header_list = slist_append(s->header_list, line);
    return install_headers(s, "append_curl_header");
}

// Unlinks the first line that starts with `text` (equals it, with `exact`).
static int32_t remove_curl_header(kiv_socket *s, const char *text, bool exact)
{
    curl_easy_setopt(s->easy, CURLOPT_HTTPHEADER, (curl_slist *)NULL);
    size_t n = strlen(text);
    for (curl_slist **link = &s->header_list; *link; link = &(*link)->next) {
        curl_slist *item = *link;
        bool hit = exact ? strcmp(item->data, text) == 0 : strncmp(item->data, text, n) == 0;
        if (hit) {
            *link = item->next;
            item->next = NULL;
            curl_slist_free_all(item);
            break;
        }
    }
    return install_headers(s, "remove_curl_header") ? 0 : -1;
}

static bool set_identity_headers(kiv_socket *s, const char *encoding)
{
    const char *cn = kiv_config_get_host_uuid();
    if (!cn || !*cn)
        cn = "00000000-0000-0000-0000-000000000000";
    if (s->send_cert_subject) {
        remove_curl_header(s, SUBJECT_PREFIX, false);
        const char *cust = kiv_config_get_cust_uuid();
        if (!append_curl_header(s, SUBJECT_PREFIX "/C=US/ST=%s/O=%s/OU=%s/OU=%s/CN=%s",
                                KIV_CERT_SUBJECT_STATE, KIV_CERT_SUBJECT_ORG, cust ? cust : "",
                                kiv_config_get_inst_type_name(), cn))
            return false;
    }
    if (s->send_role_inst_id) {
        const char *role = kiv_config_get_role_instance_uuid();
        if (role) {
            if (!append_curl_header(s, "X-Role-Inst-ID: %s", role))
                return false;
            s->send_role_inst_id = 0;
        }
    }
    const char *wanted = encoding ? encoding : "";
    if (strcmp(wanted, s->content_encoding) == 0)
        return true;
    remove_curl_header(s, ENCODING_PREFIX, false);
    if (encoding && !append_curl_header(s, ENCODING_PREFIX "%s", encoding))
        return false;
    copy_text(s->content_encoding, sizeof(s->content_encoding), wanted);
    return true;
}

// ---------------------------------------------------------------- hops

// Installs the route of a hop: CONNECT_TO its real target when the URL names
// another host (the virtual host), none otherwise.
static bool set_route(kiv_socket *s, const kiv_redirect_hop *hop)
{
    curl_slist *list = NULL;
    if (hop->routed) {
        char entry[300];
        kiv_snprintf(entry, sizeof(entry), "::%s:%hu", hop->target.host, hop->target.port);
        list = slist_append(NULL, entry);
    }
    CURLcode rc = curl_easy_setopt(s->easy, CURLOPT_CONNECT_TO, list);
    if (rc != CURLE_OK) {
        curl_slist_free_all(list);
        return setopt_failed(s, "set_route", "CURLOPT_CONNECT_TO", rc);
    }
    curl_slist_free_all(s->connect_to);
    s->connect_to = list;
    return true;
}

// Installs the header list of a hop: the session's own, or (`own` false) a
// copy that keeps only the lines that may cross origins.
static bool set_hop_headers(kiv_socket *s, bool own)
{
    static const char *F = "kiv_socket_send_request";
    if (own) {
        if (!s->hop_headers)
            return true;
        if (!install_headers(s, F))
            return false;
        curl_slist_free_all(s->hop_headers);
        s->hop_headers = NULL;
        return true;
    }
    curl_slist *list = NULL;
    for (const curl_slist *l = s->header_list; l; l = l->next)
        if (kiv_redirect_header_crosses(l->data))
            list = slist_append(list, l->data);
    CURLcode rc = curl_easy_setopt(s->easy, CURLOPT_HTTPHEADER, list);
    if (rc != CURLE_OK) {
        curl_slist_free_all(list);
        return setopt_failed(s, F, "CURLOPT_HTTPHEADER", rc);
    }
    curl_slist_free_all(s->hop_headers);
    s->hop_headers = list;
    return true;
}

// Points the next transfer at a hop: its URL, its route, and the header list
// its target may have.
static bool install_hop(kiv_socket *s, const kiv_redirect_hop *hop)
{
    SET(s, "install_hop", CURLOPT_URL, hop->url);
    return set_route(s, hop) && set_hop_headers(s, hop->credentials);
}

// ---------------------------------------------------------------- response state

static void reset_response(kiv_socket *s, bool free_buffer)
{
    kiv_socket_response *r = &s->response;
    r->read_offset = 0;
    r->user_buf = NULL;
    r->user_room = 0;
    r->consumed = 0;
    r->result = 0;
    r->writer_paused = 0;
    r->redirect = 0;
    r->redirect_cut = 0;
    r->announced_empty = 0;
    r->remaining = -1;
    r->received = 0;
    // Replies can hold keys (provisioning); nothing of them stays in memory.
    if (r->buffer.data && r->buffer.size)
        memset(r->buffer.data, 0, r->buffer.size);
    if (free_buffer || r->buffer.capacity > KIV_HTTP_BUFFER_LIMIT)
        kiv_buffer_free(&r->buffer);
    else
        kiv_buffer_clear(&r->buffer);
}

static void clear_captured(kiv_socket *s)
{
    if (s->captured_headers.capacity > KIV_HTTP_BUFFER_LIMIT)
        kiv_buffer_free(&s->captured_headers);
    else
        kiv_buffer_clear(&s->captured_headers);
}

// ---------------------------------------------------------------- TLS context

static int select_h2(SSL *, unsigned char **out, unsigned char *outlen, const unsigned char *in,
                     unsigned int inlen, void *)
{
    static unsigned char h2[] = {'h', '2'};
    for (unsigned int i = 0; i < inlen;) {
        unsigned int n = in[i];
        if (i + 1 + n <= inlen && n == 2 && memcmp(in + i + 1, "h2", 2) == 0)
            break;
        i += 1 + n;
    }
    *out = h2;
    *outlen = 2;
    return SSL_TLSEXT_ERR_OK;
}

static CURLcode tls_context_callback(CURL *, void *ctx, void *)
{
    static const unsigned char alpn[] = {2, 'h', '2'};
    SSL_CTX *c = (SSL_CTX *)ctx;
    SSL_CTX_set_alpn_protos(c, alpn, sizeof(alpn));
#ifndef OPENSSL_NO_NEXTPROTONEG
    SSL_CTX_set_next_proto_select_cb(c, select_h2, NULL);
#else
    (void)select_h2;
#endif
    return CURLE_OK;
}

// ---------------------------------------------------------------- callbacks

// Seconds since the epoch of an HTTP date in any of its three forms, or -1.
// Parsed by hand: libcurl's parser returns a time_t that the i386 libcurl
// keeps in 32 bits (a program built with 64-bit time cannot take it safely),
// and strptime would read month names in the process's locale.
static int64_t parse_http_date(const char *text)
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char mon[4] = "";
    int day = 0, year = 0, hh = 0, mm = 0, ss = 0, used = -1;
    // Six fields, then the whole text used (%n is only reached when the
    // literal tail matched).
    auto whole = [&](int fields) { return fields == 6 && used >= 0 && text[used] == '\0'; };
    // Sun, 06 Nov 1994 08:49:37 GMT
    bool ok = whole(sscanf(text, "%*3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", &day, mon, &year, &hh, &mm,
                           &ss, &used));
    if (!ok) {
        // Sunday, 06-Nov-94 08:49:37 GMT
        used = -1;
        ok = whole(sscanf(text, "%*[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", &day, mon, &year, &hh, &mm, &ss,
                          &used));
        if (ok)
            year += year < 70 ? 2000 : 1900;
    }
    if (!ok) {
        // Sun Nov  6 08:49:37 1994
        used = -1;
        ok = whole(sscanf(text, "%*3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", mon, &day, &hh, &mm, &ss, &year,
                          &used));
    }
    const char *m = ok && strlen(mon) == 3 ? strstr(months, mon) : NULL;
    if (!m || (m - months) % 3 != 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60 || year < 1970)
        return -1;
    // Days since 1970-01-01 of the civil date, in 64-bit arithmetic of our
    // own: timegm's time_t is 32 bits wide in the i386 build and cannot hold a
    // date past 2038, which must read the same in both builds.
    int64_t y = year;
    int64_t mon_index = (m - months) / 3;          // 0 = January
    if (mon_index < 2)
        y -= 1;
    int64_t era = y / 400;
    int64_t yoe = y - era * 400;
    int64_t mp = (mon_index + 10) % 12;            // March = 0
    int64_t doy = (153 * mp + 2) / 5 + day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + hh * 3600 + mm * 60 + ss;
}

uint32_t kiv_socket_retry_after_ms(const char *value, int64_t now)
{
    const char *p = value;
    while (*p == ' ' || *p == '\t')
        p++;
    bool digits = *p != '\0';
    for (const char *q = p; *q; q++)
        if (*q < '0' || *q > '9')
            digits = false;
    uint64_t ms = 0;
    if (digits) {
        errno = 0;
        unsigned long long secs = strtoull(p, NULL, 10);
        ms = (errno == ERANGE || secs > UINT32_MAX) ? UINT32_MAX : secs * 1000ull;
    } else {
        int64_t when = parse_http_date(p);
        if (when < 0 || when <= now)
            return 0;
        ms = (uint64_t)(when - now) * 1000ull;
    }
    return ms > UINT32_MAX ? UINT32_MAX : (uint32_t)ms;
}

// libcurl hands the header callback a line as a pointer and a length, with
// nothing promised after it, not even a NUL (the byte after it is often one,
// in its buffer, but that is luck). So a value taken from a line is a pointer
// into it and a length too, and no read of either goes past its length or
// stops at a NUL.

static bool is_blank(char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

static bool starts_with(const char *line, size_t n, const char *prefix)
{
    size_t p = strlen(prefix);
    return n >= p && memcmp(line, prefix, p) == 0;
}

// The bytes from `from` to `end` without the blanks around them (the line
// end among them).
static void trimmed(const char *from, const char *end, const char **value, size_t *len)
{
    while (from < end && is_blank(*from))
        from++;
    while (end > from && is_blank(end[-1]))
        end--;
    *value = from;
    *len = (size_t)(end - from);
}

// Whether the line is the header `name` (given with its colon, matched in any
// case); its value is what follows the colon, trimmed.
static bool header_named(const char *line, size_t n, const char *name, const char **value, size_t *len)
{
    size_t name_len = strlen(name);
    if (n < name_len || strncasecmp(line, name, name_len) != 0)
        return false;
    trimmed(line + name_len, line + n, value, len);
    return true;
}

static bool value_is(const char *value, size_t len, const char *word)
{
    return len == strlen(word) && strncasecmp(value, word, len) == 0;
}

static void read_retry_after(kiv_socket *s, const char *v, size_t len)
{
    char value[64];
    if (len > sizeof(value) - 1)
        len = sizeof(value) - 1;
    memcpy(value, v, len);
    value[len] = '\0';
    // The wall clock in 64 bits: a date past 2038 is as far off in both builds.
    uint32_t ms = kiv_socket_retry_after_ms(value, kiv_time_now());
    if (ms == 0)
        return;
    s->retry_after_ms = ms;
    kiv_log("header_callback", KIV_LOG_TRACE, "KIV00363", 0, 0,
            "Requested Retry-After: %s (%u ms from now)", value, s->retry_after_ms);
}

// A buffered reply may not announce more than the session holds.
static bool announced_length_fits(kiv_socket *s, const char *value, size_t n)
{
    char text[32];
    size_t len = 0;
    while (len < n && value[len] >= '0' && value[len] <= '9')
        len++;
    if (len == 0)
        return true;   // no number: libcurl judges the header
    if (len >= sizeof(text))
        len = sizeof(text) - 1;   // 31 digits: past any limit all the same
    memcpy(text, value, len);
    text[len] = '\0';
    errno = 0;
    unsigned long long announced = strtoull(text, NULL, 10);
    if (errno != ERANGE && announced <= s->reply_limit)
        return true;
    kiv_log("header_callback", s->log_level, "KIV00391", 0, 0,
            "Session %p reply of %s bytes exceeds the limit of %u bytes", (void *)s, text, s->reply_limit);
    return false;
}

// The response code of the header block being read: libcurl's own (a proxy's
// answer to CONNECT ends a header block as well but is no reply; its code
// stays out of the response code).
static long block_code(kiv_socket *s)
{
    long code = 0;
    if (curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
        code = 0;
    return code;
}

// A new header block begins with its status line: nothing of an earlier
// block's counts, and whether it is a redirect that the loop may follow (read
// up to its headers only) is known from here on.
static void start_header_block(kiv_socket *s, const char *line, size_t n, long code)
{
    kiv_socket_response *r = &s->response;
    s->got_content_encoding = 0;
    s->location[0] = '\0';
    s->location_too_long = 0;
    r->redirect = s->follow_redirects && code >= 300 && code <= 399;
    r->http1 = starts_with(line, n, "HTTP/1.");
    r->length_lines = 0;
    r->announced_empty = 0;
    r->coded = 0;
}

// Notes a redirect's Content-Length line: does every one say 0?
static void note_redirect_length(kiv_socket *s, const char *v, size_t len)
{
    kiv_socket_response *r = &s->response;
    size_t zeros = 0;
    while (zeros < len && v[zeros] == '0')
        zeros++;
    bool empty = zeros > 0 && zeros == len;
    r->announced_empty = (r->length_lines == 0 || r->announced_empty) && empty;
    if (r->length_lines < UINT8_MAX)
        r->length_lines++;
}

// Keeps the first Location of a redirect's header block, as sent.
static void keep_location(kiv_socket *s, const char *v, size_t len)
{
    if (s->location[0] || s->location_too_long)
        return;
    if (len >= sizeof(s->location)) {
        s->location_too_long = 1;
        return;
    }
    memcpy(s->location, v, len);
    s->location[len] = '\0';
}

static void capture_header(kiv_socket *s, const char *line, size_t n)
{
    const char *colon = (const char *)memchr(line, ':', n);
    if (!colon)
        return;
    size_t name_len = (size_t)(colon - line);
    const char *v;
    size_t len;
    trimmed(colon + 1, line + n, &v, &len);
    uint32_t at = s->captured_headers.size;
    kiv_buffer_grow(&s->captured_headers, (uint32_t)(name_len + 1 + len + 1));
    char *out = (char *)s->captured_headers.data + at;
    for (size_t i = 0; i < name_len; i++)
        out[i] = (char)((line[i] >= 'A' && line[i] <= 'Z') ? line[i] + 32 : line[i]);
    out[name_len] = ':';
    memcpy(out + name_len + 1, v, len);
    out[name_len + 1 + len] = '\0';
}

size_t kiv_socket_header_line(kiv_socket *s, const char *line, size_t n, long code)
{
    kiv_socket_response *r = &s->response;
    const char *v;
    size_t len;
    // A redirect ends its transfer once its headers are in: its body, however
    // long it claims or takes to be, is never waited for. The loop follows or
    // refuses its Location at once.
    bool cut = false;
    if (starts_with(line, n, "HTTP/")) {
        start_header_block(s, line, n, code);
    } else if (header_named(line, n, "Content-Encoding:", &v, &len)) {
        // Only a lone identity leaves the body as sent: libcurl decodes
        // whatever is listed after one.
        if (len && !value_is(v, len, "identity"))
            s->got_content_encoding = 1;
    } else if (header_named(line, n, "Content-Length:", &v, &len)) {
        if (r->redirect)
            note_redirect_length(s, v, len);
        else if (!s->streaming && !s->reply_truncate && !announced_length_fits(s, v, len))
            return 0;   // the transfer fails at once, before any of the body comes
    } else if (r->redirect && header_named(line, n, "Transfer-Encoding:", &v, &len)) {
        r->coded = 1;
    } else if (r->redirect && header_named(line, n, "Location:", &v, &len)) {
        keep_location(s, v, len);
    }
    if (!s->got_via && header_named(line, n, "Via:", &v, &len)) {
        s->got_via = 1;
    } else if ((s->follow_redirects || s->retry_on_server_errors) && s->retry_after_ms == 0 &&
               header_named(line, n, "Retry-After:", &v, &len)) {
        read_retry_after(s, v, len);
    } else if ((n == 2 && line[0] == '\r' && line[1] == '\n') || (n == 1 && line[0] == '\n')) {
        // (libcurl takes a bare line feed as a line end too.)
        if (r->redirect) {
            // Only an HTTP/1 reply whose every length says 0 and that has no
            // transfer coding is complete with its headers in libcurl's eyes
            // too (and keeps its connection); libcurl would wait for any
            // other's body, even one announced empty beside a chunked coding.
            cut = !(r->http1 && r->announced_empty && !r->coded);
        } else if ((s->streaming && code >= 200) || (s->upgrade && code == 101)) {
            kiv_log("header_callback", KIV_LOG_DEBUG, "KIV00375", 0, 0,
                    "Session %p response headers received, pausing transfer", (void *)s);
            curl_easy_pause(s->easy, CURLPAUSE_ALL);
            s->headers_paused = 1;
        }
    }
    if (s->capture_headers)
        capture_header(s, line, n);
    if (cut) {
        r->redirect_cut = 1;
        return 0;   // libcurl ends the transfer (a write error the loop knows)
    }
    return n;
}

static size_t header_callback(char *data, size_t size, size_t nitems, void *arg)
{
    kiv_socket *s = (kiv_socket *)arg;
    return kiv_socket_header_line(s, data, size * nitems, block_code(s));
}

static size_t writer_callback(char *data, size_t size, size_t nmemb, void *arg)
{
    kiv_socket *s = (kiv_socket *)arg;
    kiv_socket_response *r = &s->response;
    size_t n = size * nmemb;
    if (r->redirect) {
        // A redirect that said it had no body sends one after all: it is
        // not waited for either.
        r->redirect_cut = 1;
        return 0;
    }
    if (!s->streaming) {
        r->received += n;
        size_t keep = n;
        if ((uint64_t)r->buffer.size + n > s->reply_limit) {
            if (!s->reply_truncate) {
                // Failing the transfer keeps a runaway reply (no length, or a
                // false one) from growing the process.
                kiv_log("writer_callback", s->log_level, "KIV00392", 0, 0,
                        "Session %p reply exceeds the limit of %u bytes", (void *)s, s->reply_limit);
                return 0;
            }
            keep = s->reply_limit - r->buffer.size;
        }
        if (keep)
            kiv_buffer_append(&r->buffer, data, (uint32_t)keep);
        return n;
    }
    kiv_log("writer_callback", KIV_LOG_DEBUG, "KIV00373", 0, 0,
            "Session %p socket got %llu bytes, user len %llu, read offset %llu", (void *)s,
            (unsigned long long)n, (unsigned long long)(r->user_room > 0 ? r->user_room : 0),
            (unsigned long long)r->consumed);
    r->writer_paused = 0;
    if (n < r->consumed) {
        // libcurl hands a paused chunk over again from its start; this part
        // reached the caller before.
        r->consumed -= (uint32_t)n;
        return n;
    }
    size_t fresh = n - r->consumed;
    size_t room = r->user_room > 0 ? (size_t)r->user_room : 0;
    if (fresh > room) {
        if (room) {
            memcpy(r->user_buf, data + r->consumed, room);
            r->user_buf += room;
        }
        r->consumed += (uint32_t)room;
        r->user_room = 0;
        r->writer_paused = 1;
        kiv_log("writer_callback", KIV_LOG_DEBUG, "KIV00374", 0, 0,
                "Session %p caller buffer is full, pausing transfer", (void *)s);
        return CURL_WRITEFUNC_PAUSE;
    }
    if (fresh) {
        memcpy(r->user_buf, data + r->consumed, fresh);
        r->user_buf += fresh;
    }
    r->consumed = 0;
    r->user_room -= (int32_t)fresh;
    return n;
}

static size_t read_callback(char *buf, size_t size, size_t nitems, void *arg)
{
    kiv_socket *s = (kiv_socket *)arg;
    kiv_socket_upload *u = &s->upload;
    size_t room = size * nitems;
    size_t given = 0;
    uint32_t hlen = u->header_len > 0 ? (uint32_t)u->header_len : 0;
    uint32_t blen = u->body_len > 0 ? (uint32_t)u->body_len : 0;
    if (u->offset < hlen && room) {
        size_t n = hlen - u->offset;
        if (n > room)
            n = room;
        memcpy(buf, u->header + u->offset, n);
        u->offset += (uint32_t)n;
        given += n;
        room -= n;
    }
    if (u->offset >= hlen && u->offset < hlen + blen && room) {
        size_t n = hlen + blen - u->offset;
        if (n > room)
            n = room;
        memcpy(buf + given, u->body + (u->offset - hlen), n);
        u->offset += (uint32_t)n;
        given += n;
    }
    return given;
}

static int seek_callback(void *arg, curl_off_t offset, int origin)
{
    kiv_socket *s = (kiv_socket *)arg;
    kiv_socket_upload *u = &s->upload;
    int64_t total = (int64_t)(u->header_len > 0 ? u->header_len : 0) +
                    (u->body_len > 0 ? u->body_len : 0);
    if (origin != SEEK_SET || offset < 0 || offset > total)
        return CURL_SEEKFUNC_CANTSEEK;
    u->offset = (uint32_t)offset;
    return CURL_SEEKFUNC_OK;
}

static int sockopt_callback(void *arg, curl_socket_t fd, curlsocktype purpose)
{
    kiv_socket *s = (kiv_socket *)arg;
    kiv_log("sockopt_callback", KIV_LOG_DEBUG, "KIV00376", 0, 0, "Session %p opened socket %lld",
            (void *)s, (long long)fd);
    if (purpose == CURLSOCKTYPE_IPCXN)
        s->fd = (int32_t)fd;
    return CURL_SOCKOPT_OK;
}

static int closesocket_callback(void *arg, curl_socket_t fd)
{
    kiv_socket *s = (kiv_socket *)arg;
    kiv_log("closesocket_callback", KIV_LOG_DEBUG, "KIV00377", 0, 0, "Session %p closing socket %lld",
            (void *)s, (long long)fd);
    if (s->fd == (int32_t)fd)
        s->fd = -1;
    return close(fd);
}

// ---------------------------------------------------------------- session creation

static void free_session(kiv_socket *s)
{
    if (s->multi) {
        if (s->easy)
            curl_multi_remove_handle(s->multi, s->easy);
        curl_multi_cleanup(s->multi);
    }
    if (s->easy)
        curl_easy_cleanup(s->easy);
    curl_slist_free_all(s->header_list);
    curl_slist_free_all(s->connect_to);
    curl_slist_free_all(s->hop_headers);
    kiv_buffer_free(&s->captured_headers);
    memset(&s->upload, 0, sizeof(s->upload));
    reset_response(s, true);
    kiv_free(s);
}

static void join_share(kiv_socket *s, const char *func)
{
    kiv_global_lock_guard guard;
    CURLcode rc = curl_easy_setopt(s->easy, CURLOPT_SHARE, g_share);
    if (rc != CURLE_OK)
        setopt_failed(s, func, "CURLOPT_SHARE", rc);
}

static bool multi_set(kiv_socket *s, CURLMoption opt, const char *name, long value)
{
    CURLMcode mc = curl_multi_setopt(s->multi, opt, value);
    if (mc != CURLM_OK) {
        kiv_log("kiv_socket_connect_ex", s->log_level, "KIV00365", 0, 0, "Unable to set %s: (%d) %s",
                name, (int)mc, curl_multi_strerror(mc));
        return false;
    }
    return true;
}

static bool configure_session(kiv_socket *s, const kiv_http_conn *conn, bool send_cert_subject,
                              bool send_role_inst_id, bool debug, int32_t connect_ms, int32_t transfer_ms)
{
    static const char *F = "kiv_socket_connect_ex";
    SET(s, F, CURLOPT_ERRORBUFFER, s->error_text);
    if (conn->share_cookies) {
        s->share_cookies = 1;
        join_share(s, F);
        SET(s, F, CURLOPT_COOKIEFILE, "");
    }
    SET(s, F, CURLOPT_MAXCONNECTS, 1L);
    if (!multi_set(s, CURLMOPT_MAXCONNECTS, "CURLMOPT_MAXCONNECTS", 1) ||
        !multi_set(s, CURLMOPT_PIPELINING, "CURLMOPT_PIPELINING", 0) ||
        !multi_set(s, CURLMOPT_MAX_CONCURRENT_STREAMS, "CURLMOPT_MAX_CONCURRENT_STREAMS", 1))
        return false;
    SET(s, F, CURLOPT_MAXAGE_CONN, 600L);
    if (conn->unix_socket_path)
        SET(s, F, CURLOPT_UNIX_SOCKET_PATH, conn->unix_socket_path);

    s->scheme_mode = conn->use_tls ? 2 : 3;
    if (!kiv_redirect_init(&s->redirect, conn))
        return false;
    copy_text(s->default_path, sizeof(s->default_path), conn->base_path ? conn->base_path : "");

    for (int32_t i = 0; i < conn->header_count; i++)
        s->header_list = slist_append(s->header_list, conn->headers[i]);
    if (conn->accept_type && *conn->accept_type) {
        copy_text(s->content_type, sizeof(s->content_type), conn->accept_type);
        s->check_content_type = 1;
        char line[64];
        kiv_snprintf(line, sizeof(line), "Accept: %s", conn->accept_type);
        s->header_list = slist_append(s->header_list, line);
    }
    // No 100-continue round trip before a body.
    s->header_list = slist_append(s->header_list, "Expect:");
    SET(s, F, CURLOPT_HTTPHEADER, s->header_list);

    s->send_cert_subject = send_cert_subject;
    s->send_role_inst_id = send_role_inst_id;
    s->content_encoding[0] = '\0';
    if (!set_identity_headers(s, NULL))
        return false;

    CURLcode rc = curl_easy_setopt(s->easy, CURLOPT_ACCEPT_ENCODING, conn->accept_encoding ? "" : NULL);
    if (rc != CURLE_OK)
        setopt_failed(s, F, "CURLOPT_ACCEPT_ENCODING", rc);
    else
        s->decode_content = conn->accept_encoding ? 1 : 0;

    long version = CURL_HTTP_VERSION_1_1;
    if (conn->http_version == 1)
        version = CURL_HTTP_VERSION_1_0;
    else if (conn->http_version == 2)
        version = CURL_HTTP_VERSION_2_0;
    else if (conn->http_version == 3)
        version = CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
    SET(s, F, CURLOPT_HTTP_VERSION, version);
    // NPN is gone from libcurl; ALPN carries the choice of HTTP/2.
    SET(s, F, CURLOPT_SSL_ENABLE_ALPN, (conn->use_tls && conn->http_version == 2) ? 1L : 0L);
    if (conn->use_tls && conn->http_version == 3)
        SET(s, F, CURLOPT_SSL_CTX_FUNCTION, tls_context_callback);
    // libcurl 7.88 fails the second request on a reused HTTP/2 connection
    // made with prior knowledge ("Error in the HTTP2 framing layer" before
    // anything is sent): such a session opens a connection per request
    // (cheap: they go to local unix sockets).
    if (conn->http_version == 3)
        SET(s, F, CURLOPT_FORBID_REUSE, 1L);
    SET(s, F, CURLOPT_TCP_NODELAY, 1L);
    if (conn->proxy) {
        char shown[512];
        loggable_url(NULL, conn->proxy, shown, sizeof(shown));   // its credentials masked
        kiv_log(F, KIV_LOG_TRACE, "KIV00351", 0, 0, "Using explicit proxy: %s", shown);
        SET(s, F, CURLOPT_PROXY, conn->proxy);
    } else {
        kiv_log(F, KIV_LOG_TRACE, "KIV00352", 0, 0, "Using default proxy");
    }
    SET(s, F, CURLOPT_FOLLOWLOCATION, 0L);
    if (conn->use_tls) {
        if (conn->verify_peer) {
            char current[4096];
            const char *ca = conn->ca_path;
            if (ca) {
                kiv_snprintf(current, sizeof(current), "%s.current", ca);
                if (access(current, R_OK) == 0)
                    ca = current;
            }
            SET(s, F, CURLOPT_CAINFO, ca);
            if (ca) {
                // The configured file is the whole of the trust: libcurl
                // would also search its built-in CA directory (the system's
                // store), which would let any CA there vouch for a peer.
                SET(s, F, CURLOPT_CAPATH, (char *)NULL);
                // Without a directory libcurl may keep the file's store for a
                // day; a renewed bundle takes effect with the next connection.
                SET(s, F, CURLOPT_CA_CACHE_TIMEOUT, 0L);
            }
            SET(s, F, CURLOPT_SSL_VERIFYPEER, 1L);
            SET(s, F, CURLOPT_SSL_VERIFYHOST, 2L);
        } else {
            SET(s, F, CURLOPT_SSL_VERIFYPEER, 0L);
            SET(s, F, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        if (conn->use_client_cert) {
            SET(s, F, CURLOPT_SSLCERT, conn->cert_path);
            SET(s, F, CURLOPT_SSLKEY, conn->key_path);
        }
    }
    if (debug) {
        curl_easy_setopt(s->easy, CURLOPT_DEBUGFUNCTION, kiv_http_debug_callback);
        // The debug output masks the request path wherever it shows when the
        // path is a credential.
        const char *secret_path = s->secret_path && s->default_path[0] ? s->default_path : NULL;
        curl_easy_setopt(s->easy, CURLOPT_DEBUGDATA, secret_path);
        curl_easy_setopt(s->easy, CURLOPT_VERBOSE, 1L);
    }
    SET(s, F, CURLOPT_CONNECTTIMEOUT_MS, (long)connect_ms);
    s->timeout_ms = transfer_ms;
    SET(s, F, CURLOPT_NOPROGRESS, 1L);
    SET(s, F, CURLOPT_NOSIGNAL, 1L);
    // Reads of up to 100 KiB instead of 16 KiB: a large reply costs a sixth
    // of the receive calls.
    SET(s, F, CURLOPT_BUFFERSIZE, 102400L);
    return true;
}

kiv_socket *kiv_socket_connect_ex(const kiv_http_conn *conn, bool send_cert_subject,
                                  bool send_role_inst_id, bool debug)
{
    int32_t connect_ms = conn->connect_timeout_ms < 1 ? DEFAULT_TIMEOUT_MS : conn->connect_timeout_ms;
    int32_t transfer_ms = conn->transfer_timeout_ms < 1 ? DEFAULT_TIMEOUT_MS : conn->transfer_timeout_ms;
    kiv_socket *s = (kiv_socket *)kiv_calloc(1, sizeof(kiv_socket));
    s->fd = -1;
    s->response.remaining = -1;
    s->log_level = conn->quiet ? KIV_LOG_TRACE : KIV_LOG_ERROR;
    s->capture_headers = conn->capture_headers;
    s->ignore_http_errors = conn->ignore_http_errors;
    s->follow_redirects = conn->follow_redirects;
    s->retry_on_server_errors = conn->retry_on_server_errors;
    s->max_retries = conn->max_retries ? conn->max_retries : 10;
    s->secret_path = conn->secret_path;
    // Below UINT32_MAX: the buffer counts its bytes in 32 bits.
    s->reply_limit = conn->reply_limit ? conn->reply_limit : KIV_HTTP_REPLY_LIMIT;
    if (s->reply_limit > UINT32_MAX - 1)
        s->reply_limit = UINT32_MAX - 1;
    s->reply_truncate = conn->reply_truncate;
    s->multi = curl_multi_init();
    if (!s->multi) {
        kiv_log("kiv_socket_connect_ex", s->log_level, "KIV00366", 0, 0, "Unable to do curl_multi_init");
        free_session(s);
        return NULL;
    }
    s->easy = curl_easy_init();
    if (!s->easy) {
        kiv_log("kiv_socket_connect_ex", s->log_level, "KIV00300", 0, 0, "Unable to do curl_easy_init");
        free_session(s);
        return NULL;
    }
    if (!configure_session(s, conn, send_cert_subject, send_role_inst_id, debug, connect_ms,
                           transfer_ms)) {
        free_session(s);
        return NULL;
    }
    return s;
}

kiv_socket *kiv_socket_connect(void)
{
    static char proto_version[] = "X-Proto-Version: 1.0";
    static char content_type[] = "Content-Type: application/x-kiv-proto";
    static char accept[] = "application/x-kiv-proto";
    static char *headers[] = {proto_version, content_type};
    kiv_http_conn conn;
    memset(&conn, 0, sizeof(conn));
    kiv_config_init_http_conn(&conn);
    conn.headers = headers;
    conn.header_count = 2;
    conn.share_cookies = 1;
    conn.accept_type = accept;
    conn.reply_limit = KIV_HTTP_CONTROL_REPLY_LIMIT;
    if (conn.use_tls && conn.key_path)
        kiv_system_restrict_access(conn.key_path);
    uint32_t mode = kiv_config_get_mode();
    bool subject = !conn.use_tls && (mode == KIV_MODE_AGENT || mode == KIV_MODE_REMOTE);
    return kiv_socket_connect_ex(&conn, subject, mode == KIV_MODE_AGENT, kiv_config_get_debug_http());
}

void kiv_socket_close(kiv_socket *s, bool clear_cookies)
{
    if (!s)
        return;
    if (clear_cookies) {
        kiv_log(__func__, KIV_LOG_TRACE, "KIV00353", 0, 0, "Clearing HTTP session cookies");
        CURLcode rc = curl_easy_setopt(s->easy, CURLOPT_COOKIELIST, "ALL");
        if (rc != CURLE_OK)
            setopt_failed(s, __func__, "CURLOPT_COOKIELIST", rc);
    }
    free_session(s);
}

// ---------------------------------------------------------------- accessors

int32_t kiv_socket_get_scheme_mode(const kiv_socket *s)
{
    return s->scheme_mode;
}

uint32_t kiv_socket_get_response_size(const kiv_socket *s)
{
    return s->response.buffer.size;
}

const uint8_t *kiv_socket_get_response_data(const kiv_socket *s)
{
    return s->response.buffer.data;
}

int32_t kiv_socket_get_remaining(const kiv_socket *s)
{
    if (s->streaming) {
        if (s->response.remaining < 0)
            return -1;
        return s->response.remaining > INT32_MAX ? INT32_MAX : (int32_t)s->response.remaining;
    }
    if (s->response.read_offset > s->response.buffer.size)
        return INT32_MAX;
    uint32_t left = s->response.buffer.size - s->response.read_offset;
    return left > INT32_MAX ? INT32_MAX : (int32_t)left;
}

const char *kiv_socket_get_content_type(const kiv_socket *s)
{
    return s->content_type;
}

bool kiv_socket_got_via(const kiv_socket *s)
{
    return s->got_via != 0;
}

const char *kiv_socket_get_redirect_host(const kiv_socket *s, uint16_t *port)
{
    if (!s->move_pending)
        return NULL;
    if (port)
        *port = s->move.named.port_named ? s->move.named.port : 0;
    return s->move.named.host;
}

int32_t kiv_socket_get_response_code(const kiv_socket *s)
{
    return s->response_code;
}

uint32_t kiv_socket_get_retry_after(const kiv_socket *s)
{
    return s->retry_after_ms;
}

int32_t kiv_socket_get_fd(const kiv_socket *s)
{
    if (!s->headers_paused)
        return -1;
    if (s->response.remaining == 0)
        return -1;
    curl_socket_t fd = CURL_SOCKET_BAD;
    // libcurl knows the connection it reads; our own record is the fall-back.
    if (curl_easy_getinfo(s->easy, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD)
        return (int32_t)fd;
    return s->fd;
}

void kiv_socket_set_log_level(kiv_socket *s, int32_t level)
{
    s->log_level = level < 1 ? 1 : (level > 6 ? 6 : level);
}

int32_t kiv_socket_get_log_level(const kiv_socket *s)
{
    return s->log_level;
}

int32_t kiv_socket_get_timeout(const kiv_socket *s)
{
    return s->timeout_ms;
}

int32_t kiv_socket_get_transfer_result(const kiv_socket *s)
{
    return s->response.result;
}

const char *kiv_socket_get_header(const kiv_socket *s, const char *name)
{
    const kiv_buffer *b = &s->captured_headers;
    size_t n = strlen(name);
    uint32_t pos = 0;
    while (pos < b->size) {
        const char *entry = (const char *)b->data + pos;
        size_t len = strnlen(entry, b->size - pos);
        if (len > n && entry[n] == ':' && memcmp(entry, name, n) == 0)
            return entry + n + 1;
        pos += (uint32_t)len + 1;
    }
    return NULL;
}

const char *kiv_socket_get_base_url(const kiv_socket *s)
{
    return s->redirect.base_url;
}

// ---------------------------------------------------------------- the request loop

uint32_t kiv_socket_retry_delay(uint32_t attempt, uint32_t previous_ms, uint32_t retry_after_ms,
                                bool redirect, uint32_t random)
{
    if (retry_after_ms != 0 || redirect || attempt <= 1)
        return retry_after_ms;
    if (previous_ms != 0) {
        uint64_t next = (uint64_t)previous_ms * (random % 3 + 1);
        return next > UINT32_MAX ? UINT32_MAX : (uint32_t)next;
    }
    return 1000;
}

static void sleep_ms(uint32_t ms)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(ms / 1000);
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// libcurl 7.88 keeps a pointer to the last header of a transfer after the
// next transfer on the same handle has freed it: a reply whose first header
// line is folded (starts with a blank) is then joined onto freed memory. So
// every transfer after the first runs on a fresh copy of the handle. The
// copy has every option; connections stay with the session's multi handle
// and cookies with the share, so both carry over.
static bool renew_easy(kiv_socket *s, const char *func)
{
    CURL *fresh = curl_easy_duphandle(s->easy);
    if (!fresh) {
        kiv_log(func, s->log_level, "KIV00300", 0, 0, "Unable to do curl_easy_duphandle");
        return false;
    }
    curl_multi_remove_handle(s->multi, s->easy);
    curl_easy_cleanup(s->easy);
    s->easy = fresh;
    // A copy starts on a cookie store of its own.
    if (s->share_cookies)
        join_share(s, func);
    return true;
}

static bool perform_curl_request(kiv_socket *s)
{
    static const char *F = "perform_curl_request";
    if (s->easy_used && !renew_easy(s, F))
        return false;
    s->easy_used = 1;
    curl_multi_remove_handle(s->multi, s->easy);
    s->headers_paused = 0;
    curl_easy_pause(s->easy, CURLPAUSE_CONT);
    CURLMcode mc = curl_multi_add_handle(s->multi, s->easy);
    if (mc != CURLM_OK) {
        kiv_log(F, s->log_level, "KIV00367", 0, 0, "Unable to associate curl handle %p: (%d) %s",
                (void *)s->easy, (int)mc, curl_multi_strerror(mc));
        return false;
    }
    for (;;) {
        // Waits up to 1000 ms for activity; with no descriptor to watch it
        // sleeps as long as libcurl asks (at most 1000 ms), so a waiting
        // transfer neither spins nor notices its reply a second late.
        int numfds = 0;
        mc = curl_multi_poll(s->multi, NULL, 0, 1000, &numfds);
        int running = 0;
        if (mc == CURLM_OK)
            mc = curl_multi_perform(s->multi, &running);
        if (mc != CURLM_OK) {
            kiv_log(F, s->log_level, "KIV00368", 0, 0, "Unable to transfer data for session %p: (%d) %s",
                    (void *)s, (int)mc, curl_multi_strerror(mc));
            return false;
        }
        if (s->headers_paused) {
            // The caller reads the rest at its own pace, without our time-out.
            CURLcode rc = curl_easy_setopt(s->easy, CURLOPT_TIMEOUT_MS, 0L);
            if (rc != CURLE_OK)
                setopt_failed(s, F, "CURLOPT_TIMEOUT_MS", rc);
            return true;
        }
        if (running)
            continue;
        int left = 0;
        CURLMsg *msg;
        while ((msg = curl_multi_info_read(s->multi, &left)) != NULL) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            if (msg->data.result == CURLE_WRITE_ERROR && s->response.redirect_cut) {
                // Ended by us once a redirect's headers were in: its reply
                // is complete as far as the loop is concerned.
                s->error_text[0] = '\0';
                return true;
            }
            if (msg->data.result != CURLE_OK) {
                s->response.result = (int32_t)msg->data.result;
                kiv_log(F, s->log_level, "KIV00313", 0, 0, "Unable to transfer data for session %p: (%d) %s",
                        (void *)s, (int)msg->data.result, easy_error(s, msg->data.result));
                return false;
            }
            return true;
        }
    }
}

static bool prepare_upload(kiv_socket *s, int32_t method)
{
    static const char *F = "prepare_upload";
    curl_off_t total = (curl_off_t)(s->upload.header_len > 0 ? s->upload.header_len : 0) +
                       (s->upload.body_len > 0 ? s->upload.body_len : 0);
    SET(s, F, CURLOPT_UPLOAD, 0L);
    SET(s, F, CURLOPT_INFILESIZE_LARGE, (curl_off_t)-1);
    SET(s, F, CURLOPT_POST, 0L);
    SET(s, F, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)-1);
    if (method == KIV_HTTP_POST) {
        SET(s, F, CURLOPT_POST, 1L);
        SET(s, F, CURLOPT_POSTFIELDSIZE_LARGE, total);
    } else if (method == KIV_HTTP_PUT) {
        SET(s, F, CURLOPT_UPLOAD, 1L);
        SET(s, F, CURLOPT_INFILESIZE_LARGE, total);
    }
    if (method == KIV_HTTP_POST || method == KIV_HTTP_PUT) {
        SET(s, F, CURLOPT_READDATA, s);
        SET(s, F, CURLOPT_READFUNCTION, read_callback);
        SET(s, F, CURLOPT_SEEKDATA, s);
        SET(s, F, CURLOPT_SEEKFUNCTION, seek_callback);
    } else {
        SET(s, F, CURLOPT_READDATA, (void *)NULL);
        SET(s, F, CURLOPT_READFUNCTION, (curl_read_callback)NULL);
        SET(s, F, CURLOPT_SEEKDATA, (void *)NULL);
        SET(s, F, CURLOPT_SEEKFUNCTION, (curl_seek_callback)NULL);
        SET(s, F, CURLOPT_HTTPGET, 1L);
    }
    return true;
}

static bool has_upgrade_header(const kiv_socket *s)
{
    for (const curl_slist *l = s->header_list; l; l = l->next) {
        const char *d = l->data;
        if (strncasecmp(d, "Upgrade:", 8) == 0)
            return true;
        if (strncasecmp(d, "Connection:", 11) == 0 && strstr(d + 11, "upgrade"))
            return true;
    }
    return false;
}

static bool set_callbacks(kiv_socket *s)
{
    static const char *F = "kiv_socket_send_request";
    SET(s, F, CURLOPT_WRITEDATA, s);
    SET(s, F, CURLOPT_WRITEFUNCTION, writer_callback);
    SET(s, F, CURLOPT_HEADERDATA, s);
    SET(s, F, CURLOPT_HEADERFUNCTION, header_callback);
    SET(s, F, CURLOPT_SOCKOPTDATA, s);
    SET(s, F, CURLOPT_SOCKOPTFUNCTION, sockopt_callback);
    SET(s, F, CURLOPT_CLOSESOCKETDATA, s);
    SET(s, F, CURLOPT_CLOSESOCKETFUNCTION, closesocket_callback);
    return true;
}

static bool is_retryable(long code)
{
    return code == 429 || code == 500 || code == 502 || code == 503 || code == 504;
}

// Points the next attempt at the redirect's target. False: the redirect is
// refused (logged).
static bool follow_redirect(kiv_socket *s, long code, uint32_t attempts, uint32_t remaining)
{
    static const char *F = "kiv_socket_send_request";
    const char *refused =
        kiv_redirect_next_hop(&s->redirect, &s->hop, code, s->location, s->location_too_long, &s->next);
    if (refused) {
        kiv_log(F, s->log_level, "KIV00360", 0, 0, "Redirect response %ld refused: %s", code, refused);
        return false;
    }
    if (!install_hop(s, &s->next))
        return false;
    s->hop = s->next;
    if (s->hop.permanent) {
        s->move = s->next;
        s->move_pending = 1;
    }
    char shown[512];
    loggable_url(s, s->hop.url, shown, sizeof(shown));
    kiv_log(F, KIV_LOG_TRACE, "KIV00361", 0, 0,
            "Following (%ld) redirect to \"%s\" (%s:%hu) (#%u, timeout %u ms)", code, shown, s->hop.named.host,
            s->hop.named.port, attempts, remaining);
    return true;
}

// Checks the final response; `success`: its status passed the status rule
// (else the status is an ignored failure and only the length is checked).
static bool check_response(kiv_socket *s, long code, bool success)
{
    static const char *F = "kiv_socket_send_request";
    if (success && s->move_pending) {
        // A permanent move: later requests go to its target.
        if (!kiv_redirect_move(&s->redirect, &s->move)) {
            kiv_log(F, s->log_level, "KIV00360", 0, 0, "Redirect response refused: its target URL is too long");
            return false;
        }
    }
    if (success && s->upgrade && s->headers_paused && code == 101) {
        if (s->scheme_mode == 2) {
            struct curl_tlssessioninfo *info = NULL;
            CURLcode rc = curl_easy_getinfo(s->easy, CURLINFO_TLS_SSL_PTR, &info);
            if (rc != CURLE_OK || !info || info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) {
                kiv_log(F, s->log_level, "KIV00386", 0, 0,
                        "Failed to get TLS handle after protocol switch: (%d) %s", rc ? (int)rc : 1,
                        rc ? easy_error(s, rc) : "no OpenSSL handle");
                return false;
            }
            s->tls = (ssl_st *)info->internals;
        }
        curl_socket_t fd = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(s->easy, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD)
            s->fd = (int32_t)fd;
        if (s->fd < 0) {
            kiv_log(F, s->log_level, "KIV00387", 0, 0, "Failed to get socket fd after protocol switch");
            return false;
        }
        int flags = fcntl(s->fd, F_GETFL);
        if (flags < 0 || fcntl(s->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            kiv_log(F, s->log_level < KIV_LOG_WARNING ? KIV_LOG_WARNING : s->log_level, "KIV00388", 0,
                    errno, "Failed to set non-blocking mode after protocol switch");
        }
        reset_response(s, true);
        s->streaming = 1;
        s->switched = 1;
        return true;
    }
    char *type = NULL;
    CURLcode rc = curl_easy_getinfo(s->easy, CURLINFO_CONTENT_TYPE, &type);
    if (rc != CURLE_OK) {
        kiv_log(F, s->log_level, "KIV00344", 0, 0, "Unable to get content type info: (%d) %s", (int)rc,
                easy_error(s, rc));
        return false;
    }
    if (s->check_content_type) {
        if (type && success) {
            size_t media = strcspn(type, ";");
            while (media && (type[media - 1] == ' ' || type[media - 1] == '\t'))
                media--;
            if (media != strlen(s->content_type) || strncasecmp(type, s->content_type, media) != 0) {
                kiv_log(F, s->log_level, "KIV00345", 0, 0,
                        "Response Content-Type \"%s\" does not match Accept type \"%s\"", type,
                        s->content_type);
                return false;
            }
        }
    } else {
        copy_text(s->content_type, sizeof(s->content_type), type ? type : "");
    }
    curl_off_t length = -1;
    rc = curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (rc != CURLE_OK) {
        kiv_log(F, s->log_level, "KIV00307", 0, 0, "Unable to get content length info: (%d) %s", (int)rc,
                easy_error(s, rc));
        return false;
    }
    // The length of an encoded body counts the encoded bytes, not what the
    // decoder hands us.
    if (s->decode_content && s->got_content_encoding)
        length = -1;
    s->response.remaining = length < 0 ? -1 : (int64_t)length;
    // A redirect that was not followed after all: it has no body to give.
    if (s->response.redirect_cut)
        s->response.remaining = 0;
    if (!s->streaming && !s->response.redirect_cut && length >= 0 && (uint64_t)length != s->response.received) {
        kiv_log(F, s->log_level, "KIV00340", 0, 0, "Content-Length %llu does not match the actual data size %llu",
                (unsigned long long)length, (unsigned long long)s->response.received);
        return false;
    }
    return true;
}

static bool run_request(kiv_socket *s, int32_t method, const char *path, int32_t timeout_ms)
{
    static const char *F = "kiv_socket_send_request";
    int64_t start = kiv_time_monotonic_ms();
    s->upgrade = has_upgrade_header(s) ? 1 : 0;

    // URLs are limited to 255 characters; one that does not fit is refused
    // rather than cut, since a cut URL names another resource.
    s->move_pending = 0;
    const char *p = path ? path : s->default_path;
    if (!kiv_redirect_first_hop(&s->redirect, p, &s->hop)) {
        kiv_log(F, KIV_LOG_ERROR, "KIV00390", 0, 0, "URL for session %p is longer than %u characters",
                (void *)s, (unsigned)(KIV_REDIRECT_URL_SIZE - 1));
        return false;
    }
    if (!install_hop(s, &s->hop) || !set_callbacks(s) || !prepare_upload(s, method))
        return false;

    s->got_via = 0;
    uint32_t total_ms = (uint32_t)(timeout_ms ? timeout_ms : s->timeout_ms);
    uint32_t attempt_ms = total_ms;
    uint32_t attempts = 0;
    uint32_t delay = 0;
    long code = 0;
    for (;;) {
        SET(s, F, CURLOPT_TIMEOUT_MS, (long)attempt_ms);
        s->error_text[0] = '\0';
        if (!s->check_content_type)
            s->content_type[0] = '\0';
        clear_captured(s);
        s->retry_after_ms = 0;
        s->got_content_encoding = 0;
        if (!perform_curl_request(s))
            return false;
        CURLcode rc = curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
        if (rc != CURLE_OK) {
            kiv_log(F, s->log_level, "KIV00314", 0, 0, "Unable to get response code: (%d) %s", (int)rc,
                    easy_error(s, rc));
            return false;
        }
        if ((code >= 200 && code <= 299) || (s->upgrade && code <= 199))
            break;
        bool redirect = code >= 300 && code <= 399;
        if (attempts >= s->max_retries) {
            kiv_log(F, KIV_LOG_TRACE, "KIV00357", 0, 0, "No more retries available (%u allowed)",
                    s->max_retries);
            break;
        }
        if ((redirect && !s->follow_redirects) || (!redirect && !(is_retryable(code) && s->retry_on_server_errors))) {
            kiv_log(F, KIV_LOG_TRACE, "KIV00358", 0, 0, "Retries for response %ld not enabled", code);
            break;
        }
        attempts++;
        // Always measured against the call's whole time-out, from its start.
        uint32_t remaining = kiv_time_remaining_ms(start, total_ms);
        delay = kiv_socket_retry_delay(attempts, delay, s->retry_after_ms, redirect, (uint32_t)rand());
        if (delay >= remaining) {
            kiv_log(F, KIV_LOG_TRACE, "KIV00359", 0, 0,
                    "Retrying response %ld would exceed remaining transfer timeout (%u ms left, %u ms requested)",
                    code, remaining, delay);
            break;
        }
        if (redirect) {
            if (!follow_redirect(s, code, attempts, remaining))
                break;
        } else {
            char shown[512];
            loggable_url(s, s->hop.url, shown, sizeof(shown));
            kiv_log(F, KIV_LOG_TRACE, "KIV00364", 0, 0, "Retrying (%ld) failed request \"%s\" (#%u, timeout %u ms)",
                    code, shown, attempts, remaining);
        }
        uint32_t slept = delay / 1000 * 1000;
        if (delay) {
            kiv_log(F, KIV_LOG_TRACE, "KIV00362", 0, 0, "Retry-After: sleeping for %u ms", delay);
            sleep_ms(slept);
        }
        s->upload.offset = 0;
        reset_response(s, false);
        // The sleep is spent too: the next attempt gets what is left of the
        // call's time-out (delay < remaining, so some is).
        attempt_ms = remaining - slept;
    }
    s->response_code = (int32_t)code;
    if (!((code >= 200 && code <= 299) || (s->upgrade && code <= 199))) {
        if (!s->ignore_http_errors) {
            kiv_log(F, s->log_level, "KIV00315", 0, 0, "Response http code is %ld", code);
            return false;
        }
        kiv_log(F, KIV_LOG_TRACE, "KIV00342", 0, 0, "Response code %d ignored", (int)code);
        return check_response(s, code, false);
    }
    return check_response(s, code, true);
}

int32_t kiv_socket_send_request(kiv_socket *s, int32_t method, const char *path,
                                const char *const *headers, int32_t header_count, int32_t timeout_ms,
                                bool streaming)
{
    static const char *F = "kiv_socket_send_request";
    if (s->switched) {
        kiv_log(F, s->log_level, "KIV00381", 0, 0, "Cannot run more HTTP requests after successful protocol switch");
        return -1;
    }
    s->streaming = streaming ? 1 : 0;
    // Nothing of an earlier reply may be taken for part of this one.
    reset_response(s, false);
    bool ok = true;
    int32_t added = 0;
    for (; added < header_count && ok; added++) {
        ok = append_curl_header(s, "%s", headers[added]);
        if (!ok)
            break;
    }
    if (ok)
        ok = run_request(s, method, path, timeout_ms);
    // The next call starts from the session's own list again (and installs
    // its own first hop).
    if (!set_hop_headers(s, true))
        ok = false;
    for (int32_t i = 0; i < added; i++)
        if (remove_curl_header(s, headers[i], true) != 0)
            ok = false;
    return ok ? 0 : -1;
}

int32_t kiv_socket_send_request_ex(kiv_socket *s, const char *path, const char *const *headers,
                                   int32_t header_count, const void *body, int32_t body_len,
                                   int32_t timeout_ms, int32_t method, bool streaming)
{
    memset(&s->upload, 0, sizeof(s->upload));
    reset_response(s, streaming);
    s->upload.body = (const uint8_t *)body;
    s->upload.body_len = body_len;
    return kiv_socket_send_request(s, method, path, headers, header_count, timeout_ms, streaming);
}

int32_t kiv_socket_send_header(kiv_socket *s, const void *header, int32_t header_len,
                               int32_t packet_len, const char *content_encoding)
{
    if (header_len < 0 || header_len > packet_len) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00326", 0, 0, "Invalid data sizes (header_len %d, packet_len %d)",
                header_len, packet_len);
        return -1;
    }
    memset(&s->upload, 0, sizeof(s->upload));
    reset_response(s, false);
    s->upload.header = (const uint8_t *)header;
    s->upload.header_len = header_len;
    return set_identity_headers(s, content_encoding) ? 0 : -1;
}

int32_t kiv_socket_send_data(kiv_socket *s, const char *path, const char *const *headers,
                             int32_t header_count, const void *body, int32_t body_len, int32_t timeout_ms)
{
    if (body_len < 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00327", 0, 0, "Invalid data size (%d)", body_len);
        return -1;
    }
    s->upload.body = (const uint8_t *)body;
    s->upload.body_len = body_len;
    s->upload.offset = 0;
    return kiv_socket_send_request(s, KIV_HTTP_POST, path, headers, header_count, timeout_ms, false);
}

// ---------------------------------------------------------------- reading and raw sending

int32_t kiv_socket_recv_data(kiv_socket *s, void *buf, int32_t size)
{
    static const char *F = "kiv_socket_recv_data";
    if (size < 0) {
        kiv_log(F, KIV_LOG_ERROR, "KIV00328", 0, 0, "Invalid data size (%d)", size);
        return -1;
    }
    kiv_socket_response *r = &s->response;
    if (!s->streaming) {
        uint32_t left = r->buffer.size > r->read_offset ? r->buffer.size - r->read_offset : 0;
        uint32_t n = (uint32_t)size < left ? (uint32_t)size : left;
        if (n)
            memcpy(buf, r->buffer.data + r->read_offset, n);
        r->read_offset += n;
        return (int32_t)n;
    }
    if (r->remaining >= 0) {
        if (r->remaining < 1) {
            kiv_log(F, KIV_LOG_DEBUG, "KIV00378", 0, 0, "Session %p complete response received", (void *)s);
            return 0;
        }
        if (size > r->remaining)
            size = (int32_t)r->remaining;
    }
    r->user_buf = (uint8_t *)buf;
    r->user_room = size;
    r->writer_paused = 0;
    curl_easy_pause(s->easy, CURLPAUSE_CONT);
    int running = 1;
    CURLMcode mc = CURLM_OK;
    // What libcurl held back may already fill the buffer: then there is
    // nothing for a perform to do but pause again.
    if (!(r->writer_paused && r->user_room == 0 && size > 0))
        mc = curl_multi_perform(s->multi, &running);
    int32_t got = size - r->user_room;
    r->user_buf = NULL;
    r->user_room = 0;
    if (mc != CURLM_OK) {
        kiv_log(F, s->log_level, "KIV00370", 0, 0, "Session %p stream error: (%d) %s", (void *)s, (int)mc,
                curl_multi_strerror(mc));
        return -1;
    }
    if (r->remaining >= 0)
        r->remaining -= got;
    if (got) {
        kiv_log(F, KIV_LOG_DEBUG, "KIV00379", 0, 0, "Session %p received %d bytes, %lld left", (void *)s, got,
                (long long)r->remaining);
        return got;
    }
    if (running)
        return r->writer_paused ? 0 : KIV_HTTP_AGAIN;
    if (r->remaining > 0) {
        kiv_log(F, s->log_level, "KIV00371", 0, 0, "Session %p interrupted with %lld bytes left to receive: %s",
                (void *)s, (long long)r->remaining, s->error_text);
        return -1;
    }
    int left = 0;
    CURLMsg *msg;
    while ((msg = curl_multi_info_read(s->multi, &left)) != NULL) {
        if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK) {
            r->result = (int32_t)msg->data.result;
            break;
        }
    }
    if (r->result == 0) {
        kiv_log(F, KIV_LOG_DEBUG, "KIV00380", 0, 0, "Session %p got EOF", (void *)s);
        r->remaining = 0;
        return 0;
    }
    kiv_log(F, s->log_level, "KIV00372", 0, 0, "Session %p got transport error: (%d) %s", (void *)s,
            (int)r->result, s->error_text[0] ? s->error_text : curl_easy_strerror((CURLcode)r->result));
    return -1;
}

int32_t kiv_socket_send_raw(kiv_socket *s, const void *data, int32_t len)
{
    if (!s->switched) {
        kiv_log(__func__, s->log_level, "KIV00384", 0, 0,
                "Cannot send data outside HTTP requests before successful protocol switch");
        return -1;
    }
    if (len < 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00385", 0, 0, "Invalid data size (%d)", len);
        return -1;
    }
    if (len == 0)
        return 0;
    if (s->tls) {
        ERR_clear_error();
        int n = SSL_write((SSL *)s->tls, data, len);
        if (n > 0)
            return n;
        int kind = SSL_get_error((SSL *)s->tls, n);
        switch (kind) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return KIV_HTTP_AGAIN;
        case SSL_ERROR_SYSCALL:
            kiv_log("handle_ssl_error", s->log_level, "KIV00382", 0, errno, "Session %p %s error", (void *)s, "send");
            return -1;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        default:
            kiv_log("handle_ssl_error", s->log_level, "KIV00383", 0, 0, "Session %p %s error: (%d)", (void *)s,
                    "send", kind);
            return -1;
        }
    }
    ssize_t n = send(s->fd, data, (size_t)len, MSG_NOSIGNAL);
    if (n >= 0)
        return (int32_t)n;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        return KIV_HTTP_AGAIN;
    kiv_log("handle_sock_error", s->log_level, "KIV00389", 0, errno, "Session %p %s error", (void *)s, "send");
    return -1;
}
