// URLs from outside (a redirect's Location, the container task endpoint from
// the environment, proxies and download hosts from the controller): split,
// masked for the logs, and path segments escaped. What is checked beyond the
// sanitizers: a valid URL has a host that is a host (no user information left
// in it, since the host is logged as it is), the masked form hides the user
// information that the split found, and an escaped segment decodes back to its
// text.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kiv_http.h"

static void check(bool ok, const char *what, const std::string &url)
{
    if (!ok) {
        fprintf(stderr, "url: %s for \"%s\"\n", what, url.c_str());
        abort();
    }
}

static int hex_value(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

static void check_escape(const std::string &text, size_t size)
{
    std::string out(size + 1, '\x7f');
    bool ok = kiv_http_escape_segment(text.c_str(), &out[0], size);
    size_t need = 1;
    for (unsigned char c : text.substr(0, strlen(text.c_str())))
        need += isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ? 1 : 3;
    check(ok == (size >= need), "escape result does not follow the room", text);
    check(out[size] == '\x7f', "escape wrote past its room", text);
    if (!ok)
        return;
    std::string decoded;
    for (size_t i = 0; out[i] != '\0'; i++) {
        if (out[i] == '%') {
            int hi = hex_value(out[i + 1]), lo = hi < 0 ? -1 : hex_value(out[i + 2]);
            check(hi >= 0 && lo >= 0, "escape made a bad %XX", text);
            decoded += (char)(hi * 16 + lo);
            i += 2;
        } else {
            check(isalnum((unsigned char)out[i]) || strchr("-._~", out[i]) != NULL, "escape left a reserved byte",
                  text);
            decoded += out[i];
        }
    }
    check(decoded == text.c_str(), "escape does not decode back", text);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string url(reinterpret_cast<const char *>(data), size);
    url = url.c_str();   // the callers hand NUL-terminated texts

    std::string copy = url;
    bool tls = false;
    char *user = NULL, *password = NULL, *host = NULL, *path = NULL;
    uint16_t port = 0;
    bool valid = kiv_http_parse_url(&copy[0], &tls, &user, &password, &host, &port, &path);
    if (valid) {
        check(host != NULL && host[0] != '\0', "valid URL without a host", url);
        check(strchr(host, '@') == NULL, "host holds user information", url);
        check(strchr(host, '/') == NULL, "host holds a path", url);
    }

    for (bool secret_path : {false, true}) {
        char shown[512];
        kiv_http_mask_url(url.c_str(), secret_path, shown, sizeof shown);
        check(strlen(shown) < sizeof shown, "mask overran its room", url);
        if (valid && (user != NULL || password != NULL) && url.size() < 200)
            check(strstr(shown, "********@") != NULL, "user information shown", url);
        char tiny[5];
        kiv_http_mask_url(url.c_str(), secret_path, tiny, sizeof tiny);
        check(strlen(tiny) < sizeof tiny, "mask overran a small room", url);
    }

    check_escape(url, size % 97);
    check_escape(url, 3 * url.size() + 1);
    return 0;
}
