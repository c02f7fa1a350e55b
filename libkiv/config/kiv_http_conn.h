#pragma once
#include <cstdint>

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
