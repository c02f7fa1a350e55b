// The redirect rule of an HTTP session. A Location is resolved against the
// hop that got it as it really went (a virtual-host session names its virtual
// host in every URL, whatever host it connects to), and the session's
// credentials go only where their origin is, but for a session that names a
// virtual host: its redirects lead to the next controller, which needs them.
#include "kiv_redirect.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <curl/curl.h>

#include "kiv_http.h"
#include "kiv_log.h"
#include "kiv_system.h"

// Copies `text` whole; false when it does not fit.
static bool copy_whole(char *out, size_t size, const char *text)
{
    size_t n = text ? strlen(text) : 0;
    if (n >= size)
        return false;
    if (n)
        memcpy(out, text, n);
    out[n] = '\0';
    return true;
}

static uint16_t effective_port(const kiv_redirect_origin *o)
{
    return o->port ? o->port : (o->tls ? 443 : 80);
}

static bool same_origin(const kiv_redirect_origin *a, const kiv_redirect_origin *b)
{
    return a->tls == b->tls && strcasecmp(a->host, b->host) == 0 && effective_port(a) == effective_port(b);
}

static bool names_virtual_host(const kiv_redirect_session *r, const char *host)
{
    return strcmp(r->virtual_host, host) == 0;
}

// The hop to `named` (`own`: the Location's user and password; NULL: none).
// NULL when ready, else why it cannot be asked for.
static const char *build_hop(const kiv_redirect_session *r, const kiv_redirect_origin *named,
                             const kiv_redirect_login *own, const char *path, kiv_redirect_hop *hop)
{
    hop->named = *named;
    hop->target = *named;
    hop->routed = 0;
    if (r->virtual_host && !names_virtual_host(r, named->host)) {
        hop->routed = 1;
    } else if (r->virtual_host && !names_virtual_host(r, r->base.host)) {
        // The virtual host itself is reached where the session goes: a chain
        // that comes back to the first host goes there.
        hop->routed = 1;
        memcpy(hop->target.host, r->base.host, sizeof(hop->target.host));
        if (r->base.port)
            hop->target.port = r->base.port;
    }
    hop->credentials = r->virtual_host != NULL || same_origin(&hop->target, &r->home);
    hop->own_login = own != NULL;
    if (own)
        hop->login = *own;
    else if (r->moved_login && same_origin(&hop->target, &r->base_login_origin))
        hop->login = r->base_login;
    else if (hop->credentials)
        hop->login = r->home_login;
    else
        memset(&hop->login, 0, sizeof(hop->login));

    char userinfo[2 * KIV_REDIRECT_URL_SIZE + 2] = "";
    if (hop->login.user[0])
        kiv_snprintf(userinfo, sizeof(userinfo), "%s%s%s@", hop->login.user, hop->login.password[0] ? ":" : "",
                     hop->login.password);
    const char *scheme = named->tls ? "https" : "http";
    const char *name = r->virtual_host ? r->virtual_host : named->host;
    int n;
    if (named->port)
        n = kiv_snprintf(hop->prefix, sizeof(hop->prefix), "%s://%s%s:%hu", scheme, userinfo, name, named->port);
    else
        n = kiv_snprintf(hop->prefix, sizeof(hop->prefix), "%s://%s%s", scheme, userinfo, name);
    if (n < 0 || (size_t)n >= sizeof(hop->prefix))
        return "its target URL is too long";
    n = kiv_snprintf(hop->url, sizeof(hop->url), "%s%s%s", hop->prefix, path[0] == '/' ? "" : "/", path);
    if (n < 0 || (size_t)n >= sizeof(hop->url))
        return "its target URL is too long";
    hop->path_at = (uint16_t)strlen(hop->prefix);
    return NULL;
}

// `base_url` from `base`, as a first hop there names it; false when it does
// not fit a URL.
static bool set_base_url(kiv_redirect_session *r)
{
    kiv_redirect_hop hop;
    if (build_hop(r, &r->base, NULL, "", &hop) != NULL)
        return false;
    memcpy(r->base_url, hop.prefix, sizeof(r->base_url));
    return true;
}

bool kiv_redirect_init(kiv_redirect_session *r, const kiv_http_conn *conn)
{
    memset(r, 0, sizeof(*r));
    r->virtual_host = conn->virtual_host;
    r->home.tls = conn->use_tls ? 1 : 0;
    r->home.port = conn->port;
    const char *what = NULL;
    if (!copy_whole(r->home.host, sizeof(r->home.host), conn->host))
        what = "host name";
    else if (!copy_whole(r->home_login.user, sizeof(r->home_login.user), conn->user) ||
             !copy_whole(r->home_login.password, sizeof(r->home_login.password), conn->password))
        what = "user part";
    if (what) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00393", 0, 0, "Connection parameters name a %s too long for a URL",
                what);
        return false;
    }
    r->base = r->home;
    if (!set_base_url(r)) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00393", 0, 0,
                "URL of the connection parameters is longer than %u characters", (unsigned)(KIV_REDIRECT_URL_SIZE - 1));
        return false;
    }
    return true;
}

bool kiv_redirect_first_hop(const kiv_redirect_session *r, const char *path, kiv_redirect_hop *hop)
{
    hop->location[0] = '\0';
    return build_hop(r, &r->base, NULL, path, hop) == NULL;
}

// `location` resolved against the URL the hop really went to, into
// `out`. NULL when done, else why not.
static const char *resolve(const kiv_redirect_hop *from, const char *location, char *out, size_t size)
{
    const kiv_redirect_origin *t = &from->target;
    bool bracket = strchr(t->host, ':') && t->host[0] != '[';
    char base[KIV_REDIRECT_HOST_SIZE + KIV_REDIRECT_URL_SIZE + 32];
    int n = kiv_snprintf(base, sizeof(base), "%s://%s%s%s:%hu%s", t->tls ? "https" : "http", bracket ? "[" : "",
                         t->host, bracket ? "]" : "", effective_port(t), from->url + from->path_at);
    if (n < 0 || (size_t)n >= sizeof(base))
        return "its Location is no valid http or https URL";
    CURLU *u = curl_url();
    if (!u) {
        kiv_system_fatal(12, "Failed to allocate URL handle");
        abort();
    }
    char *resolved = NULL;
    bool ok = curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK &&
              curl_url_set(u, CURLUPART_URL, location, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_URL, &resolved, 0) == CURLUE_OK;
    curl_url_cleanup(u);
    const char *refused = NULL;
    if (!ok)
        refused = "its Location is no valid http or https URL";
    else if (!copy_whole(out, size, resolved))
        refused = "its Location is too long";
    curl_free(resolved);
    return refused;
}

const char *kiv_redirect_next_hop(const kiv_redirect_session *r, const kiv_redirect_hop *from,
                                  const char *location, bool cut, kiv_redirect_hop *next)
{
    next->location[0] = '\0';
    if (cut)
        return "its Location is too long";
    if (!location || !location[0])
        return "it has no Location header";
    const char *refused = resolve(from, location, next->location, sizeof(next->location));
    if (refused)
        return refused;
    // Parsing cuts its text: the target stays whole for the record.
    char copy[KIV_REDIRECT_LOCATION_SIZE];
    memcpy(copy, next->location, strlen(next->location) + 1);
    bool tls = false;
    char *user = NULL, *password = NULL, *host = NULL, *path = NULL;
    uint16_t port = 0;
    if (!kiv_http_parse_url(copy, &tls, &user, &password, &host, &port, &path) || !host || !*host)
        return "its Location is no valid http or https URL";
    // Never from TLS to plain text, and never the reverse either: a session
    // stays what its parameters made it.
    if (tls != (r->home.tls != 0))
        return tls ? "its Location is https on an http session" : "its Location is http on an https session";
    // Cut, a host or user part would name another host than the one judged.
    kiv_redirect_origin named;
    named.tls = tls ? 1 : 0;
    named.port = port;
    if (!copy_whole(named.host, sizeof(named.host), host))
        return "its host name is too long";
    if (user && (strlen(user) >= KIV_REDIRECT_LOGIN_SIZE || (password && strlen(password) >= KIV_REDIRECT_LOGIN_SIZE)))
        return "its user part is too long";
    kiv_redirect_login own;
    if (user) {
        copy_whole(own.user, sizeof(own.user), user);
        copy_whole(own.password, sizeof(own.password), password);
    }
    return build_hop(r, &named, user ? &own : NULL, path ? path : "", next);
}

bool kiv_redirect_is_permanent(long code)
{
    return code == 300 || code == 301 || code == 305 || code == 308;
}

bool kiv_redirect_move(kiv_redirect_session *r, const kiv_redirect_hop *hop)
{
    kiv_redirect_session moved = *r;
    moved.base = hop->named;
    // A Location's own user and password go with the session it moved; the
    // parameters' stay with their origin and serve it again on a move back.
    if (hop->own_login) {
        moved.moved_login = 1;
        moved.base_login = hop->login;
        moved.base_login_origin = hop->target;
    }
    if (!set_base_url(&moved))
        return false;
    *r = moved;
    return true;
}

bool kiv_redirect_header_crosses(const char *line)
{
    // What another origin needs to understand the request and answer in a
    // form the session takes; "Expect:" only turns a round trip off.
    static const char *const crossing[] = {"accept", "accept-encoding", "accept-language", "content-type",
                                           "content-encoding", "content-language", "content-length",
                                           "user-agent", "expect", NULL};
    size_t n = strcspn(line, ":;");
    for (int i = 0; crossing[i]; i++)
        if (strlen(crossing[i]) == n && strncasecmp(line, crossing[i], n) == 0)
            return true;
    return false;
}
