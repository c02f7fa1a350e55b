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

// The port a URL asks with `named` (0: none named).
static void set_port(kiv_redirect_origin *o, uint16_t named)
{
    o->port = named ? named : (o->tls ? 443 : 80);
    o->port_named = named != 0;
}

static bool same_origin(const kiv_redirect_origin *a, const kiv_redirect_origin *b)
{
    return a->tls == b->tls && strcasecmp(a->host, b->host) == 0 && a->port == b->port;
}

// The virtual host is a name the session routes itself: any spelling of it
// (letter case, the root's trailing dot) must reach the session's host, never
// whatever DNS makes of it.
static bool names_virtual_host(const kiv_redirect_session *r, const char *host)
{
    size_t a = strlen(r->virtual_host), b = strlen(host);
    if (a && r->virtual_host[a - 1] == '.')
        a--;
    if (b && host[b - 1] == '.')
        b--;
    return a == b && strncasecmp(r->virtual_host, host, a) == 0;
}

// `login` as the user part of a URL ("user:password@"; empty: none), each of
// them percent-encoded: they are data, and a '@', ':' or '/' of theirs must
// not change where the URL leads. False when it does not fit.
static bool user_part(const kiv_redirect_login *login, char *out, size_t size)
{
    out[0] = '\0';
    if (!login->user[0])
        return true;
    char user[3 * KIV_REDIRECT_URL_SIZE], password[3 * KIV_REDIRECT_URL_SIZE];
    if (!kiv_http_escape_segment(login->user, user, sizeof(user)) ||
        !kiv_http_escape_segment(login->password, password, sizeof(password)))
        return false;
    int n = kiv_snprintf(out, size, "%s%s%s@", user, password[0] ? ":" : "", password);
    return n >= 0 && (size_t)n < size;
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

    char userinfo[KIV_REDIRECT_URL_SIZE];
    if (!user_part(&hop->login, userinfo, sizeof(userinfo)))
        return "its target URL is too long";
    const char *scheme = named->tls ? "https" : "http";
    const char *name = r->virtual_host ? r->virtual_host : named->host;
    int n;
    if (named->port_named)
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
    set_port(&r->home, conn->port);
    const char *what = NULL;
    // A host is a name or an address, not a URL: an IPv6 address gets the
    // brackets that its URLs need.
    const char *host = conn->host ? conn->host : "";
    bool bracket = strchr(host, ':') && host[0] != '[';
    int n = kiv_snprintf(r->home.host, sizeof(r->home.host), "%s%s%s", bracket ? "[" : "", host, bracket ? "]" : "");
    if (n < 0 || (size_t)n >= sizeof(r->home.host))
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
    hop->permanent = 1;
    return build_hop(r, &r->base, NULL, path, hop) == NULL;
}

// `location` resolved against the URL the hop really went to, into
// `out`. NULL when done, else why not.
static const char *resolve(const kiv_redirect_hop *from, const char *location, char *out, size_t size)
{
    const kiv_redirect_origin *t = &from->target;
    char base[KIV_REDIRECT_HOST_SIZE + KIV_REDIRECT_URL_SIZE + 32];
    int n = kiv_snprintf(base, sizeof(base), "%s://%s:%hu%s", t->tls ? "https" : "http", t->host, t->port,
                         from->url + from->path_at);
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

// Whether `location` names an IPv6 address without the brackets that set it
// apart from a port.
static bool unbracketed_address(const char *location)
{
    const char *sep = strstr(location, "://");
    if (!sep || strcspn(location, "/?#") < (size_t)(sep - location))
        return false;
    const char *host = sep + 3;
    const char *end = host + strcspn(host, "/?#");
    for (const char *p = host; p < end; p++)
        if (*p == '@')
            host = p + 1;
    const char *colon = (const char *)memchr(host, ':', (size_t)(end - host));
    return host[0] != '[' && colon && memchr(colon + 1, ':', (size_t)(end - colon - 1));
}

const char *kiv_redirect_next_hop(const kiv_redirect_session *r, const kiv_redirect_hop *from, long code,
                                  const char *location, bool cut, kiv_redirect_hop *next)
{
    next->location[0] = '\0';
    if (cut)
        return "its Location is too long";
    if (!location || !location[0])
        return "it has no Location header";
    if (unbracketed_address(location))
        return "its Location names an IPv6 address without brackets";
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
    set_port(&named, port);
    if (!copy_whole(named.host, sizeof(named.host), host))
        return "its host name is too long";
    if (user && (strlen(user) >= KIV_REDIRECT_LOGIN_SIZE || (password && strlen(password) >= KIV_REDIRECT_LOGIN_SIZE)))
        return "its user part is too long";
    kiv_redirect_login own;
    if (user) {
        copy_whole(own.user, sizeof(own.user), user);
        copy_whole(own.password, sizeof(own.password), password);
    }
    // Once a temporary redirect was followed, the call is somewhere the
    // session was only lent: nothing later in the chain moves the session or
    // changes its login.
    next->permanent = from->permanent && kiv_redirect_is_permanent(code);
    return build_hop(r, &named, user ? &own : NULL, path ? path : "", next);
}

bool kiv_redirect_is_permanent(long code)
{
    return code == 300 || code == 301 || code == 305 || code == 308;
}

bool kiv_redirect_move(kiv_redirect_session *r, const kiv_redirect_hop *hop)
{
    if (!hop->permanent)
        return false;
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
    // form the session takes. An empty "Expect:" only turns a round trip off;
    // one with a value could carry anything.
    static const char *const crossing[] = {"accept", "accept-encoding", "accept-language", "content-type",
                                           "content-encoding", "content-language", "content-length",
                                           "user-agent", NULL};
    size_t n = strcspn(line, ":;");
    if (n == 6 && strncasecmp(line, "expect", 6) == 0) {
        if (line[n] == ';')
            return line[n + 1] == '\0';
        return line[n] == ':' && line[n + 1 + strspn(line + n + 1, " \t")] == '\0';
    }
    for (int i = 0; crossing[i]; i++)
        if (strlen(crossing[i]) == n && strncasecmp(line, crossing[i], n) == 0)
            return true;
    return false;
}
