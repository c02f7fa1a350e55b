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
    };
    for (const Case &k : cases) {
        kiv_http_conn c = conn_for(k.host, k.port, k.virtual_host);
        kiv_redirect_session r;
        ASSERT_TRUE(kiv_redirect_init(&r, &c)) << k.what;
        kiv_redirect_hop first, next;
        ASSERT_TRUE(kiv_redirect_first_hop(&r, "/a/b", &first)) << k.what;
        EXPECT_TRUE(first.credentials) << k.what;
        const char *refused = kiv_redirect_next_hop(&r, &first, k.location, false, &next);
        ASSERT_EQ(refused, nullptr) << k.what << ": " << refused;
        EXPECT_EQ(next.credentials != 0, k.credentials) << k.what;
        EXPECT_STREQ(next.url, k.url) << k.what;
        EXPECT_STREQ(next.target.host, k.target) << k.what;
        EXPECT_EQ(next.target.port ? next.target.port : 80, k.target_port) << k.what;
    }
}

TEST(RedirectRule, OnlyContentNegotiationCrosses)
{
    for (const char *line : {"Accept: */*", "accept-encoding: gzip", "Content-Type: a/b", "Content-Encoding: deflate",
                             "User-Agent: x", "Expect:"})
        EXPECT_TRUE(kiv_redirect_header_crosses(line)) << line;
    for (const char *line : {"Host: internal.example", "Authorization: Bearer t", "Cookie: a=b", "X-Api-Key: k",
                             "X-SSL-Certificate-Subject: /CN=h", "X-Role-Inst-ID: r", "X-Proto-Version: 1.0",
                             "Accepted: x", "Content-Typo: y"})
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
