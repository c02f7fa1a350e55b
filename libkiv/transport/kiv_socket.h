#pragma once
#include <cstdint>
#include <curl/curl.h>

#include "kiv_buffer.h"

struct ssl_st;

// Request methods.
enum kiv_http_method {
    KIV_HTTP_GET = 0,
    KIV_HTTP_POST = 1,
    KIV_HTTP_PUT = 2,
};

// Result of a read or raw send when nothing can move yet.
#define KIV_HTTP_AGAIN (-11)

// Response and captured-header buffers above this size are freed, not kept,
// when they are reset.
#define KIV_HTTP_BUFFER_LIMIT (8u * 1024u * 1024u)

// The most bytes of a reply a session holds in memory (replies read whole:
// gRPC, metadata, provisioning, validation), unless its parameters say
// otherwise. Their legitimate replies are a few KiB; 16 MiB is also the
// largest message the container runtime's own clients accept.
#define KIV_HTTP_REPLY_LIMIT (16u * 1024u * 1024u)
// The same for the controller channel. Its largest legitimate replies are
// configurations, component descriptions and update requests (programs come
// by download, streamed to a file), a few MiB at most: 64 MiB leaves them
// room and keeps a runaway reply from exhausting a 32-bit agent.
#define KIV_HTTP_CONTROL_REPLY_LIMIT (64u * 1024u * 1024u)

// The parameters of one HTTP connection. The owner zeroes the record before it
// fills it (kiv_config_init_http_conn fills the controller's values); the
// session borrows `virtual_host`, so that text must outlive the session.
struct kiv_http_conn {
    char *host;
    uint16_t port;                 // 0: the scheme's default
    char *virtual_host;            // named in the URL (Host, SNI, certificate check) when set and != host
    char *unix_socket_path;
    char *user;
    char *password;
    char *base_path;               // default request path; NULL: empty
    int32_t header_count;
    char **headers;                // extra "Name: value" lines for every request
    char *proxy;                   // NULL: libcurl's default; "" no proxy; else the proxy URL
    uint8_t use_tls;
    uint8_t verify_peer;
    uint8_t use_client_cert;
    char *ca_path;
    char *cert_path;
    char *key_path;
    int32_t connect_timeout_ms;    // below 1: 120000
    int32_t transfer_timeout_ms;   // below 1: 120000
    uint8_t quiet;                 // errors logged at trace level
    uint8_t ignore_http_errors;
    uint8_t share_cookies;
    uint8_t follow_redirects;
    uint8_t retry_on_server_errors;
    uint32_t max_retries;          // 0: 10
    char *accept_type;             // sent as Accept and required of every success
    int32_t http_version;          // 1: 1.0; 2: 2 by ALPN; 3: 2 with prior knowledge; else 1.1
    uint8_t capture_headers;
    uint8_t accept_encoding;       // offer and decode every encoding libcurl knows
    uint8_t secret_path;           // the request path carries a credential: logs mask it
    uint32_t reply_limit;          // buffered reply bytes held at most; 0: KIV_HTTP_REPLY_LIMIT
    uint8_t reply_truncate;        // bytes past reply_limit are dropped, not refused
};

// Upload segments: a header segment, then a body segment.
struct kiv_socket_upload {
    const uint8_t *header;
    int32_t header_len;
    const uint8_t *body;
    int32_t body_len;
    uint32_t offset;               // bytes of header + body handed to libcurl
};

struct kiv_socket_response {
    kiv_buffer buffer;             // buffered body
    uint32_t read_offset;
    uint8_t *user_buf;             // streaming: where the writer copies
    int32_t user_room;
    uint32_t consumed;             // bytes of the current libcurl chunk already copied
    int64_t remaining;             // Content-Length still to come; -1 unknown
    uint64_t received;             // body bytes of a buffered reply, held or dropped
    int32_t result;                // libcurl result of the finished transfer
    uint8_t writer_paused;
};

// One HTTP session: one easy handle driven through its own multi handle on the
// caller's thread, at most one connection.
struct kiv_socket {
    CURL *easy;
    CURLM *multi;
    int32_t fd;                    // current connection, -1 when none
    ssl_st *tls;                   // set by a protocol switch over TLS
    curl_slist *header_list;
    int32_t scheme_mode;           // 2 https, 3 http
    char base_url[256];
    const char *virtual_host;      // borrowed from the parameters
    curl_slist *connect_to;
    char default_path[256];
    kiv_socket_upload upload;
    kiv_socket_response response;
    char content_type[64];
    uint8_t check_content_type;
    uint8_t got_via;
    uint8_t streaming;
    uint8_t headers_paused;
    char error_text[CURL_ERROR_SIZE];
    uint8_t send_cert_subject;
    uint8_t send_role_inst_id;
    uint8_t upgrade;
    uint8_t switched;
    char content_encoding[64];
    int32_t log_level;
    uint8_t capture_headers;
    uint8_t ignore_http_errors;
    uint8_t follow_redirects;
    uint8_t retry_on_server_errors;
    uint32_t max_retries;
    uint32_t retry_after_ms;
    char redirect_user[64];
    char redirect_password[64];
    char redirect_host[256];
    uint16_t redirect_port;
    int32_t timeout_ms;
    int32_t response_code;
    kiv_buffer captured_headers;   // "name:value\0" per header, names in lower case

    // Where the base URL points, so that a redirect that moved CONNECT_TO for
    // one call can be undone, and a permanent one adopted.
    char base_host[256];
    uint16_t base_port;
    char base_user[64];
    char base_password[64];
    uint8_t connect_to_moved;
    uint8_t decode_content;        // libcurl decodes Content-Encoding
    uint8_t got_content_encoding;  // the current header block has one
    uint8_t secret_path;
    uint32_t reply_limit;
    uint8_t reply_truncate;
};

// Process-wide set-up: libcurl with the library's allocators and the shared
// cookie store under the process-wide mutex. Called once, before any session.
bool kiv_socket_init(void);

// A new session; no traffic yet (the first request connects). NULL on failure.
kiv_socket *kiv_socket_connect_ex(const kiv_http_conn *conn, bool send_cert_subject,
                                  bool send_role_inst_id, bool debug);
// The controller session.
kiv_socket *kiv_socket_connect(void);
// Closes the session (NULL: nothing). With `clear_cookies` the shared cookie
// store is emptied for every session that shares it.
void kiv_socket_close(kiv_socket *s, bool clear_cookies);

int32_t kiv_socket_get_scheme_mode(const kiv_socket *s);
uint32_t kiv_socket_get_response_size(const kiv_socket *s);
int32_t kiv_socket_get_remaining(const kiv_socket *s);
const char *kiv_socket_get_content_type(const kiv_socket *s);
bool kiv_socket_got_via(const kiv_socket *s);
const char *kiv_socket_get_redirect_host(const kiv_socket *s, uint16_t *port);
int32_t kiv_socket_get_response_code(const kiv_socket *s);
uint32_t kiv_socket_get_retry_after(const kiv_socket *s);
int32_t kiv_socket_get_fd(const kiv_socket *s);
void kiv_socket_set_log_level(kiv_socket *s, int32_t level);
int32_t kiv_socket_get_log_level(const kiv_socket *s);
int32_t kiv_socket_get_timeout(const kiv_socket *s);
const char *kiv_socket_get_header(const kiv_socket *s, const char *name);
// The scheme, host and port that requests go to (after a permanent redirect,
// its target).
const char *kiv_socket_get_base_url(const kiv_socket *s);
// The buffered response bytes (kiv_socket_get_response_size of them).
const uint8_t *kiv_socket_get_response_data(const kiv_socket *s);

// One request (method: kiv_http_method; path NULL: the default path; timeout 0:
// the session's). Retries and redirects within the time-out; 0 or -1.
int32_t kiv_socket_send_request(kiv_socket *s, int32_t method, const char *path,
                                const char *const *headers, int32_t header_count,
                                int32_t timeout_ms, bool streaming);
int32_t kiv_socket_send_request_ex(kiv_socket *s, const char *path, const char *const *headers,
                                   int32_t header_count, const void *body, int32_t body_len,
                                   int32_t timeout_ms, int32_t method, bool streaming);
// Sets the header segment of the next upload and refreshes the identity and
// Content-Encoding headers.
int32_t kiv_socket_send_header(kiv_socket *s, const void *header, int32_t header_len,
                               int32_t packet_len, const char *content_encoding);
// A buffered POST of the header segment (kept from kiv_socket_send_header) and
// this body.
int32_t kiv_socket_send_data(kiv_socket *s, const char *path, const char *const *headers,
                             int32_t header_count, const void *body, int32_t body_len,
                             int32_t timeout_ms);
// Next response bytes: a count, 0 when complete, KIV_HTTP_AGAIN, or -1.
int32_t kiv_socket_recv_data(kiv_socket *s, void *buf, int32_t size);
// After a protocol switch: bytes written, 0, KIV_HTTP_AGAIN or -1.
int32_t kiv_socket_send_raw(kiv_socket *s, const void *data, int32_t len);

// The delay a Retry-After value asks for, in ms (0: none, or not one of its
// forms): whole seconds, or an HTTP date measured from `now` (seconds since
// the epoch).
uint32_t kiv_socket_retry_after_ms(const char *value, int64_t now);

// The back-off before a retry: `attempt` counts from 1; `previous_ms` is the
// delay used before the previous retry; `retry_after_ms` the server's wish (0:
// none); `random` any pseudo-random number. The first retry and every redirect
// go at once unless the server asked otherwise; later ones wait 1 s, then the
// previous delay times 1, 2 or 3.

uint32_t kiv_socket_retry_delay(uint32_t attempt, uint32_t previous_ms, uint32_t retry_after_ms,
                                bool redirect, uint32_t random);
