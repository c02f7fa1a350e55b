#pragma once
#include <cstddef>
#include <curl/curl.h>

// The HTTP debug output (--debug-http): libcurl's header and information
// lines with every value that could be a secret masked, and only the sizes of
// bodies.

// What stands in a shown line for a hidden value.
#define KIV_HTTP_DEBUG_MASK "********"

// libcurl's debug function; `arg` is the session's request path when that
// path is a credential (masked wherever it shows), else NULL.
int kiv_http_debug_callback(CURL *easy, curl_infotype type, char *data, size_t size, void *arg);

// Whether a header named by the `n` bytes at `name` (any letter case) is known
// to carry nothing secret: only such a header's value is shown in the debug
// output. (What crosses origins on a redirect is the redirect rule's own
// list.)
bool kiv_http_header_carries_no_secret(const char *name, size_t n);

// The line (`n` bytes, no line end) as it may be logged into `out`. `marker`
// is '<' or '>' for a header line received or sent, else '*'. A header shows
// its value only when its name is on the short list of headers known to carry
// nothing secret; `secret_path` (NULL: none) is a request path that is a
// credential.
void kiv_http_debug_mask_line(char marker, const char *line, size_t n, const char *secret_path, char *out,
                              size_t size);
