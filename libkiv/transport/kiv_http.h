#pragma once
#include <cstddef>
#include <cstdint>

#include "kiv_socket.h"

// The HTTP calls most of the agent uses instead of the kiv_socket_ layer.

// A session for anything but the controller channel (debug output follows
// --debug-http). NULL on failure.
kiv_socket *kiv_http_connect(const kiv_http_conn *conn);
// Closes the session, keeping the shared cookies.
void kiv_http_close(kiv_socket *s);

int32_t kiv_http_get_remaining(const kiv_socket *s);
const char *kiv_http_get_content_type(const kiv_socket *s);
bool kiv_http_got_via(const kiv_socket *s);
const char *kiv_http_get_redirect_host(const kiv_socket *s, uint16_t *port);
int32_t kiv_http_get_response_code(const kiv_socket *s);
uint32_t kiv_http_get_retry_after(const kiv_socket *s);
int32_t kiv_http_get_fd(const kiv_socket *s);
void kiv_http_set_log_level(kiv_socket *s, int32_t level);
int32_t kiv_http_get_log_level(const kiv_socket *s);
int32_t kiv_http_get_timeout(const kiv_socket *s);
const char *kiv_http_get_header(const kiv_socket *s, const char *name);
// libcurl's result when the last request failed in transfer, else 0.
int32_t kiv_http_get_transfer_result(const kiv_socket *s);
// libcurl's result for an HTTP/2 stream that the peer reset or closed before
// the exchange completed (CURLE_HTTP2_STREAM).
#define KIV_HTTP_STREAM_ERROR 92
int32_t kiv_http_recv(kiv_socket *s, void *buf, int32_t size);
int32_t kiv_http_send_raw(kiv_socket *s, const void *data, int32_t len);

// Sends a request and reads the start of its reply into `reply` (reply_size 0:
// reads nothing and gives the request's 0). Result: -1, or what one
// kiv_socket_recv_data gives (a count, 0, KIV_HTTP_AGAIN, -1). A larger or
// streamed reply is read on with kiv_http_recv.
int32_t kiv_http_request(kiv_socket *s, const char *path, const char *const *headers,
                         int32_t header_count, const void *body, int32_t body_len,
                         void *reply, int32_t reply_size, int32_t timeout_ms, int32_t method,
                         bool streaming);
// GET (no body) or POST (a body), buffered, the session's time-out.
int32_t kiv_http_fetch(kiv_socket *s, const char *path, const void *body, int32_t body_len,
                       void *reply, int32_t reply_size);

// Splits an http or https URL as libcurl reads it; the parts are written back
// into `url` and the out texts point into it. The user and password come
// percent-decoded (data, not URL syntax); the host is as libcurl gives it (an
// IPv6 address in its brackets); the port is 0 when the URL names none (a port
// of 0 is refused); the path and query have no leading slash, no fragment, and
// are NULL when empty. True for a valid URL; on false every out is NULL or 0.
bool kiv_http_parse_url(char *url, bool *tls, char **user, char **password, char **host,
                        uint16_t *port, char **path);

// `url` as it may be shown (logs, the printed configuration): the user
// information of a URL with or without its scheme (a proxy may be given as
// "user:password@host:port") becomes "********@"; with `secret_path` the path
// becomes "/********". Cut to `size`.
void kiv_http_mask_url(const char *url, bool secret_path, char *out, size_t size);
// True when a URL (with or without its scheme) holds user information, which
// kiv_http_mask_url masks: a proxy's user and, usually, its password.
bool kiv_http_url_has_user(const char *url);

// Percent-encodes everything of `text` but the unreserved characters (letters,
// digits, "-", ".", "_", "~") into `out`, so that outside text stays one path
// segment: it cannot change the path, add a query or end the request line.
// False when the result does not fit.
bool kiv_http_escape_segment(const char *text, char *out, size_t size);

// Waits until the streamed reply's connection is readable or `ms` passed;
// returns at once when the session has nothing to wait on.
void kiv_http_wait(kiv_socket *s, uint32_t ms);

// Downloads `path` into `destination` through ".<destination's name>.tmp" in
// its directory, checking the SHA-1 when `sha1` is not NULL, within 45 minutes
// and 2^31-1 bytes. With `host` NULL the controller is asked. Directories
// below the base directory are made or entered without following links. True
// when the file is in place; on failure the destination is unchanged and no
// .tmp file is left.
bool kiv_http_download(const char *path, const char *destination, const char *host,
                       uint16_t port, const char *user, const char *password, bool tls,
                       bool verify, const uint8_t *sha1);

// The same, with what the download insists on beyond a complete transfer.
// KIV_HTTP_DOWNLOAD_FRAMED: the reply must announce where its body ends
// (Content-Length or chunked); a body that ends with the connection could have
// been cut anywhere, so it is refused.
#define KIV_HTTP_DOWNLOAD_FRAMED 1u
// KIV_HTTP_DOWNLOAD_EXECUTABLE: the file gets mode 0755 before it takes its
// name; if that fails, the download fails.
#define KIV_HTTP_DOWNLOAD_EXECUTABLE 2u
bool kiv_http_download_ex(const char *path, const char *destination, const char *host,
                          uint16_t port, const char *user, const char *password, bool tls,
                          bool verify, const uint8_t *sha1, uint32_t flags);

// The download's limits.
#define KIV_HTTP_DOWNLOAD_TIMEOUT_MS 2700000u
#define KIV_HTTP_DOWNLOAD_MAX_SIZE 2147483647ull
