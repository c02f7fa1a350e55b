// The HTTP debug output: what libcurl reports of a transfer, line by line,
// with the values that may be secrets masked.
#include "kiv_http_debug.h"

#include <cstring>
#include <strings.h>

#include "kiv_log.h"
#include "kiv_system.h"

#define MASK KIV_HTTP_DEBUG_MASK

// A configured transport header such as "X-Ingest: <secret>" has a name no
// rule could guess, so the list says what is harmless rather than what is
// secret.
bool kiv_http_header_carries_no_secret(const char *name, size_t n)
{
    static const char *const shown[] = {
        "host", "content-type", "content-length", "content-encoding", "transfer-encoding", "accept",
        "accept-encoding", "user-agent", "date", "retry-after", "expect",
        // the protocol's own, and identity headers that name the host but prove nothing
        "x-proto-version", "x-ssl-certificate-subject", "x-role-inst-id",
        // HTTP/2 pseudo-headers (the path is masked apart when it is a credential)
        ":method", ":scheme", ":authority", ":path", ":status", NULL};
    for (int i = 0; shown[i]; i++)
        if (strlen(shown[i]) == n && strncasecmp(name, shown[i], n) == 0)
            return true;
    return false;
}

static bool is_token_char(char c)
{
    return c > ' ' && c < 127 && !strchr("()<>@,;:\\\"/[]?={}", c);
}

// Replaces `len` bytes at `at` of the NUL-terminated `text` by `with`.
static void replace_span(char *text, size_t size, char *at, size_t len, const char *with)
{
    char tail[1024];
    size_t n = strlen(at + len);
    if (n >= sizeof(tail))
        n = sizeof(tail) - 1;
    memcpy(tail, at + len, n);
    tail[n] = '\0';
    kiv_snprintf(at, size - (size_t)(at - text), "%s%s", with, tail);
}

// "GET /path HTTP/1.1", "CONNECT host:443 HTTP/1.1", "HTTP/1.1 200 OK".
static bool is_start_line(const char *text)
{
    if (strncmp(text, "HTTP/", 5) == 0)
        return true;
    size_t method = strspn(text, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    return method > 0 && text[method] == ' ' && strstr(text + method, " HTTP/") != NULL;
}

// The user information of every URL in the text, and the secret path.
static void mask_urls(char *text, size_t size, const char *secret_path)
{
    if (secret_path && *secret_path) {
        char *hit = strstr(text, secret_path);
        if (hit)
            replace_span(text, size, hit, strlen(secret_path), MASK);
    }
    for (char *sep = strstr(text, "://"); sep; sep = strstr(sep + 3, "://")) {
        size_t auth = strcspn(sep + 3, "/?# \t'\"]");
        char *at = (char *)memchr(sep + 3, '@', auth);
        if (at)
            replace_span(text, size, sep + 3, (size_t)(at + 1 - (sep + 3)), "");
    }
}

void kiv_http_debug_mask_line(char marker, const char *line, size_t n, const char *secret_path, char *out,
                              size_t size)
{
    if (size == 0)
        return;
    size_t len = n < size - 1 ? n : size - 1;
    memcpy(out, line, len);
    out[len] = '\0';
    if (marker == '<' || marker == '>') {
        if (is_start_line(out)) {
            mask_urls(out, size, secret_path);
            return;
        }
        size_t name = 0;
        while (is_token_char(out[name]) || (name == 0 && out[0] == ':'))
            name++;
        // A line that is no "name: value" (a folded continuation, say) may be
        // the rest of a secret: nothing of it is shown.
        if (name == 0 || out[name] != ':') {
            kiv_snprintf(out, size, "%s", MASK);
            return;
        }
        if (!kiv_http_header_carries_no_secret(out, name))
            kiv_snprintf(out + name, size - name, ": " MASK);
        return;
    }
    // libcurl's own lines show HTTP/2 headers as "[name: value]", one a line;
    // a secret value may hold a ']' of its own, so it is masked to the last.
    for (char *br = strchr(out, '['); br; br = strchr(br + 1, '[')) {
        size_t name = strcspn(br + 1, " \t[]");
        char *sep = br + 1 + name;
        char *close = strrchr(sep, ']');
        if (name == 0 || sep[-1] != ':' || sep[0] != ' ' || !close)
            continue;
        if (!kiv_http_header_carries_no_secret(br + 1, name - 1))
            replace_span(out, size, sep + 1, (size_t)(close - sep - 1), MASK);
        break;
    }
    // "Proxy auth using Basic with user 'name'": half of a credential.
    char *user = strstr(out, "with user '");
    char *end = user ? strchr(user + 11, '\'') : NULL;
    if (end)
        replace_span(out, size, user + 11, (size_t)(end - user - 11), MASK);
    mask_urls(out, size, secret_path);
}

int kiv_http_debug_callback(CURL *easy, curl_infotype type, char *data, size_t size, void *arg)
{
    const char *secret_path = (const char *)arg;
    char marker;
    switch (type) {
    case CURLINFO_TEXT: marker = '*'; break;
    case CURLINFO_HEADER_IN: marker = '<'; break;
    case CURLINFO_HEADER_OUT: marker = '>'; break;
    case CURLINFO_DATA_IN: marker = '['; break;
    case CURLINFO_DATA_OUT: marker = ']'; break;
    case CURLINFO_SSL_DATA_IN: marker = '{'; break;
    case CURLINFO_SSL_DATA_OUT: marker = '}'; break;
    default: marker = '?'; break;
    }
    if (type == CURLINFO_TEXT || type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT) {
        size_t start = 0;
        while (start < size) {
            size_t end = start;
            while (end < size && data[end] != '\n')
                end++;
            size_t stop = end;
            while (stop > start && (data[stop - 1] == '\r' || data[stop - 1] == '\n'))
                stop--;
            if (stop > start) {
                char text[1024];
                kiv_http_debug_mask_line(marker, data + start, stop - start, secret_path, text, sizeof(text));
                kiv_log("debug_callback", KIV_LOG_TRACE, "KIV00354", 0, 0, "Session %p: %c %s", (void *)easy,
                        marker, text);
            }
            start = end + 1;
        }
    } else if (kiv_log_get_level() > KIV_LOG_TRACE) {
        // Bodies can carry private keys and tokens: their size only.
        kiv_log("debug_callback", KIV_LOG_DEBUG, "KIV00355", 0, 0, "Session %p: %c %u bytes",
                (void *)easy, marker, (unsigned)size);
    }
    return 0;
}
