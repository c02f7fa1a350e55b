// The redirect rule without traffic: which hops carry the session's
// credentials and user, and what parameters it refuses to build a URL from.
// (The sessions' behaviour against loopback peers is in kiv_socket_test.cpp.)
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kiv_log.h"
#include "kiv_redirect.h"
#include "kiv_test_support.h"

namespace {

kiv_http_conn conn_for(const char *host, uint16_t port, const char *virtual_host = nullptr)
{
    kiv_http_conn c;
    memset(&c, 0, sizeof(c));
    c.host = (char *)host;
    c.port = port;
    c.virtual_host = (char *)virtual_host;
    c.user = (char *)"u";
    c.password = (char *)"p";
    return c;
}

}  // namespace

// Origins compare by scheme, host in any letter case and port with the
// scheme's default filled in; a virtual-host session takes its credentials
// everywhere; a routed hop is judged by where it really goes.
TEST(RedirectRule, WhichHopsCarryTheCredentials)
{
    struct Case {
        const char *what;
        const char *host, *virtual_host;
        uint16_t port;
        const char *location;
        bool credentials;
        const char *url;   // the URL asked for
        const char *target;
        uint16_t target_port;
    };
    const Case cases[] = {
        {"the default port named", "h.test", nullptr, 0, "http://h.test:80/x", true, "http://u:p@h.test:80/x",
         "h.test", 80},
        {"the host in capitals", "h.test", nullptr, 8080, "http://H.TEST:8080/x", true,
         "http://u:p@H.TEST:8080/x", "H.TEST", 8080},
        {"another port", "h.test", nullptr, 8080, "http://h.test:8081/x", false, "http://h.test:8081/x", "h.test",
         8081},
        {"relative", "h.test", nullptr, 8080, "y?q=1", true, "http://u:p@h.test:8080/a/y?q=1", "h.test", 8080},
        {"virtual host, elsewhere", "10.0.0.1", "ctl.test", 443, "http://10.0.0.2:9/x", true,
         "http://u:p@ctl.test:9/x", "10.0.0.2", 9},
        {"virtual host named", "10.0.0.1", "ctl.test", 8443, "http://ctl.test:1/x", true, "http://u:p@ctl.test:1/x",
         "10.0.0.1", 8443},
        // The virtual host is a host name: any letter case, and the root's
        // trailing dot, still name it and go where the session goes.
        {"virtual host in capitals", "127.0.0.1", "localhost", 8443, "http://LOCALHOST:1/x", true,
         "http://u:p@localhost:1/x", "127.0.0.1", 8443},
        {"virtual host with its dot", "127.0.0.1", "localhost", 8443, "http://localhost.:1/x", true,
         "http://u:p@localhost:1/x", "127.0.0.1", 8443},
        // The exception holds on every session that names a virtual host,
        // with TLS or without: its redirects lead to the next controller.
        {"virtual host, plain http", "127.0.0.1", "ctl.test", 0, "/y", true, "http://u:p@ctl.test:80/y",
         "127.0.0.1", 80},
        // An IPv6 address is one host in its brackets, with or without a port.
        {"IPv6, its port", "::1", nullptr, 8080, "http://[::1]:8080/x", true, "http://u:p@[::1]:8080/x", "[::1]",
         8080},
        {"IPv6, the default port", "::1", nullptr, 8080, "http://[::1]/x", false, "http://[::1]/x", "[::1]", 80},
        {"IPv6, relative", "[::1]", nullptr, 8080, "y", true, "http://u:p@[::1]:8080/a/y", "[::1]", 8080},
        // Ports are decimal.
        {"a port with a leading zero", "h.test", nullptr, 10, "http://h.test:010/x", true, "http://u:p@h.test:10/x",
         "h.test", 10},
    };
    for (const Case &k : cases) {
        kiv_http_conn c = conn_for(k.host, k.port, k.virtual_host);
        kiv_redirect_session r;
        ASSERT_TRUE(kiv_redirect_init(&r, &c)) << k.what;
        kiv_redirect_hop first, next;
        ASSERT_TRUE(kiv_redirect_first_hop(&r, "/a/b", &first)) << k.what;
        EXPECT_TRUE(first.credentials) << k.what;
        const char *refused = kiv_redirect_next_hop(&r, &first, 302, k.location, false, &next);
        ASSERT_EQ(refused, nullptr) << k.what << ": " << refused;
        EXPECT_EQ(next.credentials != 0, k.credentials) << k.what;
        EXPECT_STREQ(next.url, k.url) << k.what;
        EXPECT_STREQ(next.target.host, k.target) << k.what;
        EXPECT_EQ(next.target.port, k.target_port) << k.what;
    }
}

// What a Location cannot name: the hop is refused, with the reason.
TEST(RedirectRule, LocationsWithoutAUsableTargetAreRefused)
{
    struct Case {
        const char *location, *why;
    };
    const Case cases[] = {
        {"http://::1/x", "its Location names an IPv6 address without brackets"},
        {"http://u:p@::1:8080/x", "its Location names an IPv6 address without brackets"},
        {"http://h.test:0/x", "its Location is no valid http or https URL"},   // never "the default port"
        {"http://h.test:0x50/x", "its Location is no valid http or https URL"},
        {"http://h.test:65536/x", "its Location is no valid http or https URL"},
        {"https://h.test/x", "its Location is https on an http session"},
    };
    kiv_http_conn c = conn_for("h.test", 8080);
    kiv_redirect_session r;
    ASSERT_TRUE(kiv_redirect_init(&r, &c));
    kiv_redirect_hop first, next;
    ASSERT_TRUE(kiv_redirect_first_hop(&r, "/a", &first));
    for (const Case &k : cases) {
        const char *refused = kiv_redirect_next_hop(&r, &first, 302, k.location, false, &next);
        EXPECT_STREQ(refused, k.why) << k.location;
    }
}

// A call moves its session only along its own chain of permanent hops from
// the base: once a temporary hop is followed, a later permanent one lasts for
// the call alone.
TEST(RedirectRule, OnlyAnUnbrokenChainOfPermanentHopsMovesTheSession)
{
    struct Case {
        const char *what;
        long codes[3];   // 0 ends the chain
        bool moves[3];   // whether each hop may move the session
    };
    const Case cases[] = {
        {"301", {301, 0, 0}, {true}},
        {"302", {302, 0, 0}, {false}},
        {"301 then 308", {301, 308, 0}, {true, true}},
        {"302 then 301", {302, 301, 0}, {false, false}},
        {"301, 307, 301", {301, 307, 301}, {true, false, false}},
    };
    kiv_http_conn c = conn_for("a.test", 8080);
    for (const Case &k : cases) {
        kiv_redirect_session r;
        ASSERT_TRUE(kiv_redirect_init(&r, &c));
        kiv_redirect_hop hops[4];
        ASSERT_TRUE(kiv_redirect_first_hop(&r, "/", &hops[0]));
        for (int i = 0; i < 3 && k.codes[i]; i++) {
            std::string location = "http://evil:evilpw@h" + std::to_string(i) + ".test/x";
            ASSERT_EQ(kiv_redirect_next_hop(&r, &hops[i], k.codes[i], location.c_str(), false, &hops[i + 1]), nullptr)
                << k.what;
            EXPECT_EQ(hops[i + 1].permanent != 0, k.moves[i]) << k.what << " hop " << i + 1;
            kiv_redirect_session moved = r;
            EXPECT_EQ(kiv_redirect_move(&moved, &hops[i + 1]), k.moves[i]) << k.what << " hop " << i + 1;
            if (!k.moves[i]) {
                // Refused, the move leaves the session and its login as they were.
                EXPECT_STREQ(moved.base_url, r.base_url) << k.what;
                EXPECT_EQ(moved.moved_login, 0) << k.what;
            }
        }
    }
}

// The session's user and password are data: whatever they hold, the URL
// leads to the session's host with them as its user part; a Location's own,
// percent-encoded, are read as the same data and sent as such.
TEST(RedirectRule, UserAndPasswordAreDataNeverURLSyntax)
{
    kiv_http_conn c = conn_for("127.0.0.1", 8080);
    c.user = (char *)"a:b";
    c.password = (char *)"x@127.0.0.2:9/";
    kiv_redirect_session r;
    ASSERT_TRUE(kiv_redirect_init(&r, &c));
    kiv_redirect_hop first, next;
    ASSERT_TRUE(kiv_redirect_first_hop(&r, "/p", &first));
    EXPECT_STREQ(first.url, "http://a%3Ab:x%40127.0.0.2%3A9%2F@127.0.0.1:8080/p");
    EXPECT_STREQ(first.login.password, "x@127.0.0.2:9/");
    ASSERT_EQ(kiv_redirect_next_hop(&r, &first, 302, "http://v:w%40x%3Ay@127.0.0.1:8080/q", false, &next), nullptr);
    EXPECT_STREQ(next.login.user, "v");
    EXPECT_STREQ(next.login.password, "w@x:y");
    EXPECT_STREQ(next.url, "http://v:w%40x%3Ay@127.0.0.1:8080/q");
    EXPECT_STREQ(next.target.host, "127.0.0.1");
}

TEST(RedirectRule, OnlyContentNegotiationCrosses)
{
    for (const char *line : {"Accept: */*", "accept-encoding: gzip", "Content-Type: a/b", "Content-Encoding: deflate",
                             "User-Agent: x", "Expect:", "Expect: ", "expect;"})
        EXPECT_TRUE(kiv_redirect_header_crosses(line)) << line;
    for (const char *line : {"Host: internal.example", "Authorization: Bearer t", "Cookie: a=b", "X-Api-Key: k",
                             "X-SSL-Certificate-Subject: /CN=h", "X-Role-Inst-ID: r", "X-Proto-Version: 1.0",
                             "Accepted: x", "Content-Typo: y", "Expect: SECRET-EXPECT", "Expect: 100-continue",
                             "Expect;x", "Expect"})
        EXPECT_FALSE(kiv_redirect_header_crosses(line)) << line;
}

// Parameters whose URL cannot be built whole make no session: cut, the user
// part would run into the host.
TEST(RedirectRule, ParametersThatDoNotFitAURLAreRefused)
{
    std::string long_user(300, 'u');
    kiv_http_conn c = conn_for("h.test", 80);
    c.user = (char *)long_user.c_str();
    kiv_redirect_session r;
    KivLogCapture log(5);
    EXPECT_FALSE(kiv_redirect_init(&r, &c));
    std::string user(200, 'u');
    c.user = (char *)user.c_str();
    c.password = (char *)"0123456789012345678901234567890123456789012345678901234567890123456789";
    EXPECT_FALSE(kiv_redirect_init(&r, &c));
    log.stop();
    EXPECT_TRUE(log.has("KIV00393", 0, "Connection parameters name a user part too long for a URL")) << log.raw();
    EXPECT_TRUE(log.has("KIV00393", 0, "URL of the connection parameters is longer than 255 characters")) << log.raw();
    // A long password that still fits is kept whole.
    c.user = (char *)"u";
    ASSERT_TRUE(kiv_redirect_init(&r, &c));
    kiv_redirect_hop first;
    ASSERT_TRUE(kiv_redirect_first_hop(&r, "/", &first));
    EXPECT_EQ(std::string(first.url), std::string("http://u:") + c.password + "@h.test:80/");
}
