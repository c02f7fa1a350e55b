// HTTP replies as any server the agent talks to may send them (status lines,
// headers, chunking, lengths, redirects, Retry-After, encodings), read through
// a real session from a loopback server that answers with the input. The
// first two bytes choose the session's parameters and the request; the rest
// is the reply, byte for byte. Beyond the sanitizers: a session never holds
// more of a reply than its limit, and a redirect target it keeps is a host.
// The reply's lines are then handed to a second session one by one, each in a
// heap block of exactly its size, as libcurl's header callback may get them:
// libcurl's own buffer usually has more bytes after a line, which would hide
// a read past it from the sanitizers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/fuzz_library.h"
#include "kiv_http.h"
#include "kiv_socket_internal.h"
#include "transport/fuzz_loopback.h"

static void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "http reply: %s\n", what);
        abort();
    }
}

// A new session for every input, so that a finding reproduces from its input
// alone (what one session carries from reply to reply is fuzzed within an
// input, by its retries and redirects).
static kiv_socket *new_session(uint16_t options, int port, uint32_t *limit)
{
    static char accept[] = "application/x-kiv-proto";
    static char header0[] = "X-Fuzz: 1";
    static char *headers[] = {header0};
    static const uint32_t limits[] = {0, 64, 1000, 4096};
    *limit = limits[(options >> 8) & 3];
    kiv_http_conn conn;
    memset(&conn, 0, sizeof conn);
    conn.host = (char *)"127.0.0.1";
    conn.port = (uint16_t)port;
    conn.proxy = (char *)"";
    // Short enough that no Retry-After or back-off is ever waited out: each
    // is at least a second, and a wait that does not fit the time left ends
    // the call at once. A reply that leaves the call waiting costs little.
    conn.connect_timeout_ms = 200;
    conn.transfer_timeout_ms = 200;
    conn.max_retries = 2;
    conn.headers = headers;
    conn.header_count = 1;
    conn.follow_redirects = (options & 0x04) != 0;
    conn.retry_on_server_errors = (options & 0x08) != 0;
    conn.capture_headers = (options & 0x10) != 0;
    conn.accept_encoding = (options & 0x20) != 0;
    conn.ignore_http_errors = (options & 0x40) != 0;
    conn.accept_type = (options & 0x80) != 0 ? accept : NULL;
    conn.reply_limit = *limit;
    conn.reply_truncate = (options & 0x400) != 0;
    conn.http_version = (options & 0x800) != 0 ? 1 : 0;
    kiv_socket *session = kiv_http_connect(&conn);
    check(session != NULL, "no session");
    return session;
}

// The response code libcurl reads from a status line: three digits after its
// first space (0 where there are none).
static long status_code(const char *line, size_t n)
{
    const char *sp = (const char *)memchr(line, ' ', n);
    size_t i = sp ? (size_t)(sp - line) + 1 : n;
    long code = 0;
    for (size_t end = i + 3; i < n && i < end && line[i] >= '0' && line[i] <= '9'; i++)
        code = code * 10 + (line[i] - '0');
    return code;
}

// Every line of the reply, header or not (the session takes any bytes),
// until the session refuses one as libcurl would stop there.
static void hand_lines(uint16_t options, int port, const uint8_t *reply, size_t size)
{
    uint32_t limit = 0;
    kiv_socket *s = new_session(options, port, &limit);
    long code = 0;
    for (size_t at = 0; at < size;) {
        const uint8_t *nl = (const uint8_t *)memchr(reply + at, '\n', size - at);
        size_t n = nl ? (size_t)(nl - (reply + at)) + 1 : size - at;
        char *line = (char *)malloc(n);
        memcpy(line, reply + at, n);
        if (n >= 5 && memcmp(line, "HTTP/", 5) == 0)
            code = status_code(line, n);
        size_t took = kiv_socket_header_line(s, line, n, code);
        free(line);
        if (took != n)
            break;
        at += n;
    }
    for (const char *name : {"content-type", "location", "grpc-status", "x"})
        kiv_http_get_header(s, name);
    kiv_http_close(s);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzz_loopback *server = new fuzz_loopback();
    static kiv_config_state *state = fuzz_start_library(KIV_LOG_DEBUG);
    (void)state;
    if (size < 2)
        return 0;
    uint16_t options = (uint16_t)(data[0] | (data[1] & 0x0f) << 8);
    uint32_t limit = 0;
    kiv_socket *s = new_session(options, server->port(), &limit);
    bool streaming = (options & 0x01) != 0;
    bool post = (options & 0x02) != 0;
    server->set_reply(data + 2, size - 2);

    static const char body[] = "fuzz=1";
    char buf[512];
    int32_t got = kiv_http_request(s, "/fuzz", NULL, 0, post ? body : NULL, post ? (int32_t)strlen(body) : 0, buf,
                                   sizeof buf, 0, post ? KIV_HTTP_POST : KIV_HTTP_GET, streaming);
    if (!streaming)
        check(kiv_socket_get_response_size(s) <= (limit != 0 ? limit : KIV_HTTP_REPLY_LIMIT),
              "a reply past the session's limit is held");
    // The rest of the reply, as callers read it: a streamed one waits for its
    // connection between reads.
    for (int round = 0; got > 0 || (got == KIV_HTTP_AGAIN && round < 200); round++) {
        if (got == KIV_HTTP_AGAIN)
            kiv_http_wait(s, 10);
        got = kiv_http_recv(s, buf, sizeof buf);
    }

    kiv_http_get_response_code(s);
    kiv_http_get_retry_after(s);
    kiv_http_got_via(s);
    const char *type = kiv_http_get_content_type(s);
    check(type != NULL && strlen(type) < 4096, "no content type text");
    for (const char *name : {"content-type", "location", "grpc-status", "x"})
        kiv_http_get_header(s, name);
    uint16_t port = 0;
    const char *host = kiv_http_get_redirect_host(s, &port);
    check(host == NULL || (host[0] != '\0' && strpbrk(host, "@/") == NULL), "a redirect kept a host that is none");
    kiv_http_close(s);

    hand_lines(options, server->port(), data + 2, size - 2);
    return 0;
}
