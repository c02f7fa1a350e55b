#pragma once
// The redirect rule of an HTTP session: where each hop really goes, what it
// is asked for, whose credentials go with it, and what a permanent move
// changes. No traffic here: the session installs what a hop says.
#include <cstdint>

#include "kiv_http_conn.h"

#define KIV_REDIRECT_HOST_SIZE 256
// Request URLs are limited to 255 characters.
#define KIV_REDIRECT_URL_SIZE 256
// A Location's user and password are kept up to 63 characters each; the
// parameters' are bound by the URL alone.
#define KIV_REDIRECT_LOGIN_SIZE 64
#define KIV_REDIRECT_LOCATION_SIZE 2048

// A scheme, host and port. The port is always the one asked (the scheme's
// default filled in); `port_named` says whether the URL spells it out.
struct kiv_redirect_origin {
    uint8_t tls;
    char host[KIV_REDIRECT_HOST_SIZE];   // an IPv6 address in its brackets
    uint16_t port;
    uint8_t port_named;
};

// Data, percent-encoded where a URL is built from them.
struct kiv_redirect_login {
    char user[KIV_REDIRECT_URL_SIZE];
    char password[KIV_REDIRECT_URL_SIZE];
};

// The session's side of the rule.
struct kiv_redirect_session {
    const char *virtual_host;         // named in every URL; NULL: none (borrowed)
    kiv_redirect_origin home;         // the parameters': their credentials belong to it
    kiv_redirect_login home_login;    // the parameters' user and password
    kiv_redirect_origin base;         // where requests go; a permanent move changes it
    char base_url[KIV_REDIRECT_URL_SIZE];   // scheme, user part, host and port of `base`
    // The user and password of the Location that moved the session, for the
    // origin it led to.
    uint8_t moved_login;
    kiv_redirect_login base_login;
    kiv_redirect_origin base_login_origin;
};

// One request of a call: the first, or the one a redirect asks for.
struct kiv_redirect_hop {
    kiv_redirect_origin named;        // scheme, host and port as the URL or Location names them
    kiv_redirect_origin target;       // where the request really goes
    uint8_t routed;                   // connect to `target` whatever the URL names
    uint8_t credentials;              // the session's header lines go along
    uint8_t own_login;                // `login` came from the Location
    // Reached from the session's base by permanent redirects alone (the first
    // hop by none): only such a hop may move the session.
    uint8_t permanent;
    kiv_redirect_login login;         // sent as the URL's user and password (empty: none)
    char prefix[KIV_REDIRECT_URL_SIZE];   // scheme, user part, host and port of the URL
    char url[KIV_REDIRECT_URL_SIZE];      // the whole URL asked for
    uint16_t path_at;                 // where in `url` the path and query start
    char location[KIV_REDIRECT_LOCATION_SIZE];   // a redirect's Location as resolved (for the record)
};

// The rule of a new session from its parameters. False (logged) when its
// host or user part cannot be kept whole.
bool kiv_redirect_init(kiv_redirect_session *r, const kiv_http_conn *conn);

// The first request of a call: to the session's base, `path` (with or
// without its leading slash). False when the URL is longer than the limit.
bool kiv_redirect_first_hop(const kiv_redirect_session *r, const char *path, kiv_redirect_hop *hop);

// The hop that a redirect `code` from `from` asks for with `location` (NULL:
// none; `cut`: the Location was longer than could be kept). NULL when `next`
// is ready, else why the redirect is refused.
const char *kiv_redirect_next_hop(const kiv_redirect_session *r, const kiv_redirect_hop *from, long code,
                                  const char *location, bool cut, kiv_redirect_hop *next);

// 300, 301, 305 and 308 move the session; other redirects last for their hop.
bool kiv_redirect_is_permanent(long code);

// Makes the target of a hop the session's base; only a hop that is
// `permanent` may be given. False when its URL cannot be built whole (the
// session is left as it was).
bool kiv_redirect_move(kiv_redirect_session *r, const kiv_redirect_hop *hop);

// Whether a request header line may go to another origin: only what
// negotiates the content (and an empty "Expect:"), never a credential or the
// host's identity.
bool kiv_redirect_header_crosses(const char *line);
