#pragma once
// The fields of an HTTP session, for kiv_socket.cpp and the white-box tests and
// fuzz targets of the session only: everyone else holds a kiv_socket as the
// opaque type of kiv_socket.h.
#include <cstddef>
#include <cstdint>
#include <curl/curl.h>

#include "kiv_buffer.h"
#include "kiv_redirect.h"

struct ssl_st;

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
    uint8_t redirect;              // the current header block is a redirect the loop may follow
    uint8_t redirect_cut;          // its transfer was ended once its headers were in
    uint8_t http1;                 // the current header block is HTTP/1's
    uint8_t length_lines;          // its Content-Length lines so far
    uint8_t announced_empty;       // every one of them says 0
    uint8_t coded;                 // it has a Transfer-Encoding line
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
    int32_t timeout_ms;
    int32_t response_code;
    kiv_buffer captured_headers;   // "name:value\0" per header, names in lower case

    // The first Location of the current header block as sent.
    char location[KIV_REDIRECT_LOCATION_SIZE];
    uint8_t location_too_long;
    // A copy of the header list without credentials, installed for a hop to
    // another origin; NULL while the session's own list is installed.
    curl_slist *hop_headers;

    // The redirect rule: the session's origins, the hop under way, the one a
    // redirect asks for, and a permanent move to adopt once its call succeeds.
    kiv_redirect_session redirect;
    kiv_redirect_hop hop;
    kiv_redirect_hop next;
    kiv_redirect_hop move;
    uint8_t move_pending;
    uint8_t decode_content;        // libcurl decodes Content-Encoding
    uint8_t got_content_encoding;  // the current header block has one
    uint8_t secret_path;
    uint32_t reply_limit;
    uint8_t reply_truncate;
    uint8_t share_cookies;         // the easy handle is on the process's share
    uint8_t easy_used;             // the easy handle has run a transfer
};

// What the session takes from one line of a reply's header block (the status
// line, a header, the blank line that ends the block), as libcurl's header
// callback hands it over: `n` bytes with nothing promised after them, not even
// a NUL. `code` is the response code libcurl holds at that line. Returns `n`
// to go on, 0 to end the transfer.
size_t kiv_socket_header_line(kiv_socket *s, const char *line, size_t n, long code);
