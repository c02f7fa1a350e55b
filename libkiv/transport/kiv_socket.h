#pragma once
#include <cstdint>

#include "kiv_http_conn.h"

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

// The organisation part of the X-SSL-Certificate-Subject line (also sent by
// provisioning): constants of the deployment, overridable when the agent is built.
#ifndef KIV_CERT_SUBJECT_STATE
#define KIV_CERT_SUBJECT_STATE "California"
#endif
#ifndef KIV_CERT_SUBJECT_ORG
#define KIV_CERT_SUBJECT_ORG "Pemra Inc."
#endif

// One HTTP session: one easy handle driven through its own multi handle on the
// caller's thread, at most one connection. Its fields are the session's own.
struct kiv_socket;

// Process-wide set-up: libcurl with the library's allocators and the shared
// cookie store under the process-wide mutex. Called before any session; a
// later call keeps what the first set up.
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
// libcurl's result of the last request that failed in transfer; 0 otherwise.
int32_t kiv_socket_get_transfer_result(const kiv_socket *s);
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
