// HTTP sessions against the scripted peer of tests/peers on loopback: retries,
// back-off and Retry-After, redirects, response checks, streamed reads,
// protocol switches, cookies, TLS and HTTP/2.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "kiv_base64.h"
#include "kiv_config.h"
#include "kiv_http.h"
#include "kiv_http_debug.h"
#include "kiv_log.h"
#include "kiv_socket.h"
#include "kiv_socket_internal.h"
#include "kiv_test_support.h"
#include "transport_peers.h"

namespace {

struct Session {
    kiv_socket *s = nullptr;
    explicit Session(const kiv_http_conn &c, bool debug = false)
    {
        s = kiv_socket_connect_ex(&c, false, false, debug);
    }
    ~Session() { kiv_socket_close(s, false); }
    operator kiv_socket *() const { return s; }
};

std::string buffered_body(kiv_socket *s)
{
    return std::string((const char *)kiv_socket_get_response_data(s), kiv_socket_get_response_size(s));
}

// Reads at least `n` bytes from a session whose connection was switched to a
// raw channel, waiting while nothing is available (at most ~20 s).
std::string read_switched(kiv_socket *s, size_t n)
{
    std::string got;
    char buf[64];
    for (int i = 0; i < 100 && got.size() < n; i++) {
        int32_t r = kiv_socket_recv_data(s, buf, sizeof(buf));
        if (r > 0)
            got.append(buf, (size_t)r);
        else if (r == KIV_HTTP_AGAIN)
            kiv_http_wait(s, 200);
        else
            break;
    }
    return got;
}

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        http_init_once();
        ASSERT_TRUE(peer.start("http_peer.py"));
    }
    PeerProcess peer;
};

}  // namespace

// ---------------------------------------------------------------- back-off schedule

TEST(RetryDelay, Schedule)
{
    struct Case {
        uint32_t attempt, previous, retry_after;
        bool redirect;
        uint32_t random, expect;
    };
    const Case cases[] = {
        {1, 0, 0, false, 7, 0},            // the first retry goes at once
        {2, 0, 0, false, 7, 1000},         // then one second
        {3, 1000, 0, false, 0, 1000},      // then the previous delay times 1, 2 or 3
        {3, 1000, 0, false, 1, 2000},
        {3, 1000, 0, false, 2, 3000},
        {4, 3000, 0, false, 5, 9000},      // 5 % 3 + 1 = 3
        {2, 0, 5000, false, 0, 5000},      // the server's wish wins
        {1, 0, 120000, false, 0, 120000},
        {5, 4000, 0, true, 2, 0},          // a redirect goes at once
        {5, 4000, 2000, true, 2, 2000},    // unless the server asks otherwise
        {9, 3000000000u, 0, false, 2, 4294967295u},   // no wrap-around
    };
    for (const Case &c : cases)
        EXPECT_EQ(kiv_socket_retry_delay(c.attempt, c.previous, c.retry_after, c.redirect, c.random), c.expect)
            << "attempt " << c.attempt << " previous " << c.previous << " random " << c.random;
}

// ---------------------------------------------------------------- retries

TEST_F(SocketTest, ServerErrorsFollowTheBackOffAndStopBeforeTheTimeOut)
{
    peer.script(R"([{"status": 503, "body": "busy", "repeat": true}])");
    kiv_http_conn c = plain_conn(peer.port());
    c.retry_on_server_errors = 1;
    Session s(c);
    ASSERT_NE(s.s, nullptr);
    align_to_second_start();
    double t0 = now_seconds();
    KivLogCapture log(5);
    EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/busy", nullptr, 0, 2500, false), -1);
    double spent = now_seconds() - t0;
    log.stop();
    EXPECT_EQ(kiv_socket_get_response_code(s), 503);
    json_t *recs = peer.records();
    size_t n = json_array_size(recs);
    // at once, after 1 s, then 1 s again only when the draw gave x1 (2 s and 3 s
    // exceed what is left)
    ASSERT_TRUE(n == 3 || n == 4) << n;
    EXPECT_LT(rec_time(json_array_get(recs, 1)) - rec_time(json_array_get(recs, 0)), 0.5);
    double second = rec_time(json_array_get(recs, 2)) - rec_time(json_array_get(recs, 1));
    EXPECT_GT(second, 0.9);
    EXPECT_LT(second, 1.6);
    if (n == 4) {
        double third = rec_time(json_array_get(recs, 3)) - rec_time(json_array_get(recs, 2));
        EXPECT_GT(third, 0.9);
        EXPECT_LT(third, 1.6);
    }
    json_decref(recs);
    EXPECT_LT(spent, 2.6);
    EXPECT_TRUE(log.has("KIV00359", 5)) << log.raw();
    EXPECT_TRUE(log.has("KIV00364", 5, "Retrying (503) failed request"));
    EXPECT_TRUE(log.has("KIV00315", 2, "Response http code is 503"));
}

TEST_F(SocketTest, RemainingTimeIsTheCallsTimeOutLessTheTimeSpent)
{
    // Retry-After 1 s each time, 3.5 s in all: retries at 1, 2 and 3 s; the
    // fourth would need 1 s of the 0.5 s left.
    peer.script(R"([{"status": 503, "headers": [["Retry-After", "1"]], "repeat": true}])");
    kiv_http_conn c = plain_conn(peer.port());
    c.retry_on_server_errors = 1;
    Session s(c);
    align_to_second_start();
    EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/x", nullptr, 0, 3500, false), -1);
    EXPECT_EQ(peer.record_count(), 4u);
}

TEST_F(SocketTest, BackOffSleepCountsAgainstTheNextAttempt)
{
    // 3 s in all: a 503 asks for 2 s; the retry then has 1 s left, not 3, and
    // the slow reply does not hold the caller past the call's time-out.
    peer.script(R"([{"status": 503, "headers": [["Retry-After", "2"]]},
                    {"status": 200, "body": "late", "delay_ms": 5000}])");
    kiv_http_conn c = plain_conn(peer.port());
    c.retry_on_server_errors = 1;
    Session s(c);
    align_to_second_start();
    double t0 = now_seconds();
    EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/x", nullptr, 0, 3000, false), -1);
    double spent = now_seconds() - t0;
    EXPECT_EQ(peer.record_count(), 2u);
    EXPECT_GT(spent, 2.5);
    EXPECT_LT(spent, 3.6);
}

TEST_F(SocketTest, RetryLimitStopsAndIsLoggedForAnyStatus)
{
    peer.script(R"([{"status": 500, "repeat": true}])");
    kiv_http_conn c = plain_conn(peer.port());
    c.retry_on_server_errors = 1;
    c.max_retries = 1;
    Session s(c);
    KivLogCapture log(5);
    EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/x", nullptr, 0, 10000, false), -1);
    log.stop();
    EXPECT_EQ(peer.record_count(), 2u);   // the request and one retry
    EXPECT_TRUE(log.has("KIV00357", 5, "No more retries available (1 allowed)"));

    // A status that would not be retried still reports the exhausted limit.
    peer.clear();
    peer.script(R"([{"status": 404}])");
    kiv_http_conn c0 = plain_conn(peer.port());
    c0.max_retries = 0;   // 0 means 10
    Session s0(c0);
    KivLogCapture log0(5);
    EXPECT_EQ(kiv_socket_send_request(s0, KIV_HTTP_GET, "/y", nullptr, 0, 10000, false), -1);
    log0.stop();
    EXPECT_TRUE(log0.has("KIV00358", 5, "Retries for response 404 not enabled"));
}

TEST_F(SocketTest, TooManyRequestsAndUnavailableHonourRetryAfter)
{
    struct Case {
        int status;
        std::string value;   // empty: an HTTP date `date_in` seconds from when the case starts
        long date_in;
        double min_gap, max_gap;
    };
    const Case cases[] = {
        {429, "1", 0, 0.9, 1.6},               // seconds
        {503, "", 2, 0.9, 2.6},                // an HTTP date (whole seconds on both sides)
        {503, "0", 0, 0.0, 0.5},               // neither a number of use nor a date: at once
    };
    for (const Case &k : cases) {
        // Dated only now: one taken before the cases above had waited out
        // their own Retry-After could already be past.
        const std::string value = k.value.empty() ? http_date(k.date_in) : k.value;
        peer.clear();
        peer.script("[{\"status\": " + std::to_string(k.status) + ", \"headers\": [[\"Retry-After\", \"" +
                    value + "\"]]}, {\"status\": 200, \"body\": \"ok\"}]");
        kiv_http_conn c = plain_conn(peer.port());
        c.retry_on_server_errors = 1;
        Session s(c);
        EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/r", nullptr, 0, 30000, false), 0) << value;
        EXPECT_EQ(kiv_socket_get_response_code(s), 200);
        EXPECT_EQ(buffered_body(s), "ok");
        json_t *recs = peer.records();
        ASSERT_EQ(json_array_size(recs), 2u) << value;
        double gap = rec_time(json_array_get(recs, 1)) - rec_time(json_array_get(recs, 0));
        EXPECT_GE(gap, k.min_gap) << value;
        EXPECT_LE(gap, k.max_gap) << value;
        json_decref(recs);
    }
}

TEST_F(SocketTest, RetryAfterIsReadAsSecondsOrDateOnlyWhenRetriesOrRedirectsAreOn)
{
    struct Case {
        std::string value;
        bool follow, retry;
        uint32_t min_ms, max_ms;
    };
    const Case cases[] = {
        {"7", true, false, 7000, 7000},
        {"  5  ", true, false, 5000, 5000},
        {"0", true, false, 0, 0},
        {"5x", true, false, 0, 0},
        {http_date(100), true, false, 98000, 101000},
        {http_date(100, 1), false, true, 98000, 101000},
        {http_date(100, 2), true, false, 98000, 101000},
        {"Sun, 06 Nov 2094 08:49:37 XYZ", true, false, 0, 0},
        {"Sun, 06 Foo 2094 08:49:37 GMT", true, false, 0, 0},
        {http_date(-100), true, false, 0, 0},
        {"99999999999", true, false, 4294967295u, 4294967295u},
        // Past 2038: beyond a 32-bit time_t, read alike by both builds.
        {"Fri, 01 Jan 2100 00:00:00 GMT", true, false, 4294967295u, 4294967295u},
        {"7", false, false, 0, 0},
    };
    for (const Case &k : cases) {
        peer.clear();
        // A 503 is not retried with retries off, nor a 400 ever, so the
        // value stays readable.
        peer.script(std::string("[{\"status\": ") + (k.retry ? "400" : "503") +
                    ", \"headers\": [[\"Retry-After\", \"" + k.value + "\"]]}]");
        kiv_http_conn c = plain_conn(peer.port());
        c.follow_redirects = k.follow;
        c.retry_on_server_errors = k.retry;
        Session s(c);
        EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/r", nullptr, 0, 10000, false), -1);
        EXPECT_GE(kiv_socket_get_retry_after(s), k.min_ms) << "'" << k.value << "'";
        EXPECT_LE(kiv_socket_get_retry_after(s), k.max_ms) << "'" << k.value << "'";
    }
}

TEST(RetryAfter, DatesAreMeasuredFromA64BitNowPast2038)
{
    const int64_t y2038 = INT64_C(2147483648);   // 2038-01-19T03:14:08Z
    const int64_t y2101 = INT64_C(4133980800);   // 2101-01-01T00:00:00Z
    struct Case {
        const char *value;
        int64_t now;
        uint32_t expect;
    };
    const Case cases[] = {
        {"Tue, 19 Jan 2038 03:14:18 GMT", y2038, 10000},
        {"Tue, 19 Jan 2038 03:14:18 GMT", y2038 - 5, 15000},   // across the 32-bit end
        {"Sat, 01 Jan 2101 00:01:30 GMT", y2101, 90000},
        {"Saturday, 01-Jan-01 00:01:30 GMT", y2101, 0},        // two-digit year: 2001, long past
        {"Sat Jan  1 00:00:02 2101", y2101, 2000},
        {"Sat, 01 Jan 2101 00:00:00 GMT", y2101 + 5, 0},        // already past
        {"Sat, 01 Jan 2101 00:00:00 GMT", y2038, 4294967295u},  // further off than 32 bits of ms
        {" 120", y2101, 120000},                                // seconds need no clock
        {"0", y2101, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kiv_socket_retry_after_ms(c.value, c.now), c.expect) << c.value << " at " << c.now;
}

TEST_F(SocketTest, RetryAfterBeyondTheTimeOutEndsAtOnce)
{
    peer.script(R"([{"status": 503, "headers": [["Retry-After", "120"]]}])");
    kiv_http_conn c = plain_conn(peer.port());
    c.retry_on_server_errors = 1;
    Session s(c);
    KivLogCapture log(5);
    double t0 = now_seconds();
    EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/r", nullptr, 0, 60000, false), -1);
    EXPECT_LT(now_seconds() - t0, 1.0);
    log.stop();
    EXPECT_EQ(kiv_socket_get_response_code(s), 503);
    EXPECT_EQ(kiv_socket_get_retry_after(s), 120000u);
    // What is left of the 60 s, counted in milliseconds.
    EXPECT_TRUE(log.has("KIV00359", 5, "(60000 ms left, 120000 ms requested)") ||
                log.has("KIV00359", 5, "(599"))
        << log.raw();
}

TEST_F(SocketTest, TransferErrorsAreNotRetried)
{
    peer.script(R"([{"status": 200, "body_size": 1000, "close_after": 10}])");
    kiv_http_conn c = plain_conn(peer.port());
    c.retry_on_server_errors = 1;
    Session s(c);
    KivLogCapture log(5);
    EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/early", nullptr, 0, 10000, false), -1);
    log.stop();
    EXPECT_EQ(peer.record_count(), 1u);
    EXPECT_TRUE(log.has("KIV00313", 2)) << log.raw();
}

// A reply whose first header line is folded (starts with a blank) has no
// header to be joined onto: that request fails and the session goes on. The
// headers of the reply before it, in an earlier call or an earlier attempt of
// the same call, are gone by then and must not be joined onto.
TEST_F(SocketTest, AFoldedFirstHeaderFailsItsRequestAloneAfterAnEarlierReply)
{
    struct Case {
        const char *name;
        bool retry;            // the earlier reply is a 503 retried within one call
        const char *replies;
    };
    const Case cases[] = {
        {"an earlier call", false,
         R"([{"headers": [["A", "1"], ["B", "2"]], "body": "first"}, {"headers": [[" Fold", "a"]]},
             {"body": "after"}])"},
        {"an earlier attempt", true,
         R"([{"status": 503, "headers": [["A", "1"], ["B", "2"]]}, {"headers": [[" Fold", "a"]]},
             {"body": "after"}])"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        peer.script(c.replies);
        kiv_http_conn conn = plain_conn(peer.port());
        conn.retry_on_server_errors = c.retry;
        Session s(conn);
        if (!c.retry) {
            ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/first", nullptr, 0, 10000, false), 0);
            EXPECT_EQ(buffered_body(s), "first");
        }
        EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/folded", nullptr, 0, 10000, false), -1);
        EXPECT_EQ(kiv_socket_get_transfer_result(s), (int32_t)CURLE_BAD_FUNCTION_ARGUMENT);
        ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/after", nullptr, 0, 10000, false), 0);
        EXPECT_EQ(buffered_body(s), "after");
    }
    // The folded reply came on the connection of the reply before it: a
    // session keeps its connection from one transfer to the next.
    json_t *recs = peer.records();
    ASSERT_EQ(json_array_size(recs), 6u);
    for (size_t first : {0u, 3u})
        EXPECT_EQ(json_integer_value(json_object_get(json_array_get(recs, first), "conn")),
                  json_integer_value(json_object_get(json_array_get(recs, first + 1), "conn")))
            << "request " << first;
    json_decref(recs);
}

TEST_F(SocketTest, UrlLongerThanTheLimitIsRefusedNotCut)
{
    peer.script(R"([{"status": 200, "body": "ok"}, {"status": 200, "body": "ok"}])");
    kiv_http_conn c = plain_conn(peer.port());
    Session s(c);
    // "http://127.0.0.1:<port>" plus "/" plus the path: find the longest path that fits.
    std::string probe = "/";
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, probe.c_str(), nullptr, 0, 10000, false), 0);
    std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
    std::string fits = "/" + std::string(255 - base.size() - 1, 'a');
    std::string too_long = fits + "b";
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, fits.c_str(), nullptr, 0, 10000, false), 0);
    KivLogCapture log(5);
    EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, too_long.c_str(), nullptr, 0, 10000, false), -1);
    log.stop();
    EXPECT_TRUE(log.has("KIV00390", 2)) << log.raw();
    // Nothing was sent for the refused request; the one that fit arrived whole.
    json_t *recs = peer.records();
    ASSERT_EQ(json_array_size(recs), 2u);
    EXPECT_EQ(rec_str(json_array_get(recs, 1), "path"), fits);
    json_decref(recs);
}

// ---------------------------------------------------------------- redirects

class RedirectTest : public SocketTest {
protected:
    void SetUp() override
    {
        SocketTest::SetUp();
        ASSERT_TRUE(target.start("http_peer.py"));
    }
    std::string to_target(int status, const std::string &path)
    {
        return "[{\"status\": " + std::to_string(status) + ", \"headers\": [[\"Location\", \"http://127.0.0.1:" +
               std::to_string(target.port()) + path + "\"]]}]";
    }
    // A session to the peer that follows redirects, with the user "u" and the
    // password "p" or (`user` false) these header lines as its credentials.
    kiv_http_conn with_credentials(bool user, const char *const *lines, int32_t count)
    {
        kiv_http_conn c = plain_conn(peer.port());
        c.follow_redirects = 1;
        if (user) {
            c.user = (char *)"u";
            c.password = (char *)"p";
        } else {
            c.headers = (char **)lines;
            c.header_count = count;
        }
        return c;
    }
    PeerProcess target;
};

TEST_F(RedirectTest, PermanentRedirectIsRememberedAndMovesTheSession)
{
    peer.script(to_target(301, "/moved?q=1"));
    target.script(R"([{"body": "there"}, {"body": "again"}])");
    kiv_http_conn c = plain_conn(peer.port());
    c.follow_redirects = 1;
    Session s(c);
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/old", nullptr, 0, 10000, false), 0);
    EXPECT_EQ(buffered_body(s), "there");
    uint16_t port = 0;
    ASSERT_NE(kiv_socket_get_redirect_host(s, &port), nullptr);
    EXPECT_STREQ(kiv_socket_get_redirect_host(s, &port), "127.0.0.1");
    EXPECT_EQ(port, target.port());
    EXPECT_EQ(std::string(kiv_socket_get_base_url(s)), "http://127.0.0.1:" + std::to_string(target.port()));
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/next", nullptr, 0, 10000, false), 0);
    EXPECT_EQ(buffered_body(s), "again");
    EXPECT_EQ(kiv_socket_get_redirect_host(s, nullptr), nullptr);   // forgotten by the next call
    json_t *recs = target.records();
    ASSERT_EQ(json_array_size(recs), 2u);
    EXPECT_EQ(rec_str(json_array_get(recs, 0), "path"), "/moved?q=1");
    EXPECT_EQ(rec_str(json_array_get(recs, 1), "path"), "/next");
    json_decref(recs);
    EXPECT_EQ(peer.record_count(), 1u);
}

TEST_F(RedirectTest, TemporaryRedirectIsFollowedButNotRemembered)
{
    for (int status : {302, 307}) {
        peer.clear();
        target.clear();
        peer.script(to_target(status, "/tmp"));
        peer.script(R"([{"body": "home"}])");
        target.script(R"([{"body": "there"}])");
        kiv_http_conn c = plain_conn(peer.port());
        c.follow_redirects = 1;
        Session s(c);
        ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/a", nullptr, 0, 10000, false), 0) << status;
        EXPECT_EQ(buffered_body(s), "there");
        EXPECT_EQ(kiv_socket_get_redirect_host(s, nullptr), nullptr);
        ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/b", nullptr, 0, 10000, false), 0);
        EXPECT_EQ(buffered_body(s), "home");
    }
}

TEST_F(RedirectTest, PostIsSentAgainWholeToTheTarget)
{
    peer.script(to_target(307, "/post"));
    target.script(R"([{"status": 201}])");
    kiv_http_conn c = plain_conn(peer.port());
    c.follow_redirects = 1;
    Session s(c);
    const char body[] = "0123456789";
    ASSERT_EQ(kiv_socket_send_request_ex(s, "/p", nullptr, 0, body, 10, 10000, KIV_HTTP_POST, false), 0);
    json_t *recs = target.records();
    ASSERT_EQ(json_array_size(recs), 1u);
    EXPECT_EQ(rec_str(json_array_get(recs, 0), "method"), "POST");
    EXPECT_EQ(rec_body(json_array_get(recs, 0)), "0123456789");
    json_decref(recs);
}

TEST_F(RedirectTest, RedirectsAreRefusedAcrossSchemesWithoutLocationAndWhenOff)
{
    // Each row refused alike whether the reply is buffered or streamed; the
    // record says which rule refused it.
    struct Case {
        std::string reply;
        bool follow;
        const char *code, *why;
    };
    const Case cases[] = {
        {R"([{"status": 302, "headers": [["Location", "https://127.0.0.1:1/x"]]}])", true, "KIV00360",
         "Redirect response 302 refused: its Location is https on an http session"},
        {R"([{"status": 301}])", true, "KIV00360", "Redirect response 301 refused: it has no Location header"},
        {R"([{"status": 302, "headers": [["Location", "ftp://127.0.0.1/x"]]}])", true, "KIV00360",
         "Redirect response 302 refused: its Location is no valid http or https URL"},
        {to_target(301, "/x"), false, "KIV00358", "Retries for response 301 not enabled"},
        // A target too long for a request URL: refused, never requested cut.
        {to_target(302, "/" + std::string(300, 'a')), true, "KIV00360",
         "Redirect response 302 refused: its target URL is too long"},
    };
    for (bool streaming : {false, true}) {
        for (const Case &k : cases) {
            peer.clear();
            peer.script(k.reply);
            kiv_http_conn c = plain_conn(peer.port());
            c.follow_redirects = k.follow;
            Session s(c);
            KivLogCapture log(5);
            EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/a", nullptr, 0, 10000, streaming), -1)
                << k.reply << " streaming " << streaming;
            log.stop();
            EXPECT_GE(kiv_socket_get_response_code(s), 300);
            EXPECT_TRUE(log.has(k.code, 0, k.why)) << k.reply << " streaming " << streaming << "\n" << log.raw();
            EXPECT_EQ(kiv_socket_get_redirect_host(s, nullptr), nullptr);
        }
    }
    EXPECT_EQ(target.record_count(), 0u);
}

TEST_F(RedirectTest, TheTargetIsParsedFromACopyItsTextStaysWhole)
{
    // Parsing cuts its text: done on the session's own, the refused target
    // would read back as "https".
    peer.script(R"([{"status": 302, "headers": [["Location", "https://u:p@127.0.0.1:1/x?y"]]}])");
    kiv_http_conn c = plain_conn(peer.port());
    c.follow_redirects = 1;
    Session s(c);
    EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/a", nullptr, 0, 10000, false), -1);
    EXPECT_STREQ(s.s->next.location, "https://u:p@127.0.0.1:1/x?y");
}

TEST_F(RedirectTest, TemporaryRedirectDoesNotLeaveTheVirtualHostRouteBehind)
{
    // The session names "vhost.test" and connects to the peer; a 302 to another
    // address re-routes that one request only.
    peer.script("[{\"status\": 302, \"headers\": [[\"Location\", \"http://localhost:" +
                std::to_string(target.port()) + "/t\"]]}, {\"body\": \"home\"}]");
    target.script(R"([{"body": "there"}])");
    kiv_http_conn c = plain_conn(peer.port());
    c.virtual_host = (char *)"vhost.test";
    c.follow_redirects = 1;
    Session s(c);
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/a", nullptr, 0, 10000, false), 0);
    EXPECT_EQ(buffered_body(s), "there");
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/b", nullptr, 0, 10000, false), 0);
    EXPECT_EQ(buffered_body(s), "home");
    json_t *t = target.records();
    ASSERT_EQ(json_array_size(t), 1u);
    EXPECT_EQ(rec_str(json_array_get(t, 0), "host"), "vhost.test:" + std::to_string(target.port()));
    json_decref(t);
    json_t *h = peer.records();
    ASSERT_EQ(json_array_size(h), 2u);
    EXPECT_EQ(rec_str(json_array_get(h, 1), "path"), "/b");
    EXPECT_EQ(rec_str(json_array_get(h, 1), "host"), "vhost.test:" + std::to_string(peer.port()));
    json_decref(h);
}

// ---------------------------------------------------------------- response checks

TEST_F(SocketTest, ContentTypeMustBeTheAcceptType)
{
    struct Case {
        const char *type;   // nullptr: no Content-Type
        bool ok;
    };
    const Case cases[] = {
        {"application/x-kiv-proto", true},
        {"application/x-kiv-proto; charset=binary", true},
        {"APPLICATION/X-KIV-PROTO", true},
        {nullptr, true},
        {"application/x-kiv", false},           // only a leading part
        {"application/x-kiv-protobuf", false},
        {"text/html", false},
    };
    kiv_http_conn c = plain_conn(peer.port());
    c.accept_type = (char *)"application/x-kiv-proto";
    Session s(c);
    for (const Case &k : cases) {
        std::string headers = k.type ? std::string("[[\"Content-Type\", \"") + k.type + "\"]]" : "[]";
        peer.script("[{\"headers\": " + headers + ", \"body\": \"b\"}]");
        KivLogCapture log(5);
        EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/t", nullptr, 0, 10000, false), k.ok ? 0 : -1)
            << (k.type ? k.type : "(none)");
        log.stop();
        EXPECT_EQ(log.has("KIV00345"), !k.ok);
    }
    json_t *recs = peer.records();
    EXPECT_EQ(rec_header(json_array_get(recs, 0), "Accept"), "application/x-kiv-proto");
    json_decref(recs);
    EXPECT_STREQ(kiv_socket_get_content_type(s), "application/x-kiv-proto");
}

TEST_F(SocketTest, WithoutAcceptTypeTheContentTypeIsRecorded)
{
    peer.script(R"([{"headers": [["Content-Type", "text/plain; charset=utf-8"]], "body": "b"}, {"body": "c"}])");
    Session s(plain_conn(peer.port()));
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/t", nullptr, 0, 10000, false), 0);
    EXPECT_STREQ(kiv_socket_get_content_type(s), "text/plain; charset=utf-8");
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/t", nullptr, 0, 10000, false), 0);
    EXPECT_STREQ(kiv_socket_get_content_type(s), "");
    json_t *recs = peer.records();
    EXPECT_EQ(rec_header(json_array_get(recs, 0), "Accept"), "*/*");
    json_decref(recs);
}

TEST_F(SocketTest, EncodedReplyLengthIsTheEncodedSize)
{
    // "hello hello hello" gzip-compressed: the Content-Length counts these 28
    // bytes, the decoder hands over 17.
    const char *gz = "H4sIAAAAAAACA8tIzcnJV8hAkACAiPnlEQAAAA==";
    for (bool decode : {true, false}) {
        peer.script(std::string("[{\"headers\": [[\"Content-Encoding\", \"gzip\"]], \"body_b64\": \"") + gz + "\"}]");
        kiv_http_conn c = plain_conn(peer.port());
        c.accept_encoding = decode;
        Session s(c);
        ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/gz", nullptr, 0, 10000, false), 0) << decode;
        if (decode) {
            EXPECT_EQ(buffered_body(s), "hello hello hello");
        } else {
            EXPECT_EQ(kiv_socket_get_response_size(s), 28u);
        }
    }
    json_t *recs = peer.records();
    EXPECT_NE(rec_header(json_array_get(recs, 0), "Accept-Encoding"), "<none>");
    EXPECT_EQ(rec_header(json_array_get(recs, 1), "Accept-Encoding"), "<none>");
    json_decref(recs);
}

TEST_F(SocketTest, IgnoredHttpErrorStillDeliversTheReply)
{
    peer.script(R"([{"status": 422, "headers": [["Content-Type", "application/json"]], "body": "{\"error_code\":\"x\"}"}])");
    kiv_http_conn c = plain_conn(peer.port());
    c.ignore_http_errors = 1;
    c.accept_type = (char *)"application/x-kiv-proto";
    Session s(c);
    KivLogCapture log(5);
    EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_POST, "/prov", nullptr, 0, 10000, false), 0);
    log.stop();
    EXPECT_EQ(kiv_socket_get_response_code(s), 422);
    EXPECT_EQ(buffered_body(s), "{\"error_code\":\"x\"}");
    EXPECT_TRUE(log.has("KIV00342", 5, "Response code 422 ignored"));
}

TEST_F(SocketTest, CapturedHeadersAndVia)
{
    peer.script(R"([{"headers": [["X-Thing", "  a value \t"], ["Via", "1.1 proxy"], ["X-Thing", "second"]]}])");
    kiv_http_conn c = plain_conn(peer.port());
    c.capture_headers = 1;
    Session s(c);
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/h", nullptr, 0, 10000, false), 0);
    ASSERT_NE(kiv_socket_get_header(s, "x-thing"), nullptr);
    EXPECT_STREQ(kiv_socket_get_header(s, "x-thing"), "a value");
    EXPECT_EQ(kiv_socket_get_header(s, "X-Thing"), nullptr);   // callers pass lower case
    EXPECT_EQ(kiv_socket_get_header(s, "x-thin"), nullptr);
    EXPECT_TRUE(kiv_socket_got_via(s));
}

// ---------------------------------------------------------------- uploads and headers

TEST_F(SocketTest, UploadSegmentsAndContentEncodingHeader)
{
    peer.script(R"([{"status": 200}, {"status": 200}, {"status": 200}])");
    Session s(plain_conn(peer.port()));
    ASSERT_EQ(kiv_socket_send_header(s, "HDR", 3, 7, "deflate"), 0);
    ASSERT_EQ(kiv_socket_send_data(s, "/up", nullptr, 0, "BODY", 4, 10000), 0);
    ASSERT_EQ(kiv_socket_send_header(s, nullptr, 0, 4, nullptr), 0);
    ASSERT_EQ(kiv_socket_send_data(s, "/up2", nullptr, 0, "next", 4, 10000), 0);
    ASSERT_EQ(kiv_socket_send_request_ex(s, "/put", nullptr, 0, "put-body", 8, 10000, KIV_HTTP_PUT, false), 0);
    json_t *recs = peer.records();
    ASSERT_EQ(json_array_size(recs), 3u);
    json_t *a = json_array_get(recs, 0), *b = json_array_get(recs, 1), *p = json_array_get(recs, 2);
    EXPECT_EQ(rec_str(a, "method"), "POST");
    EXPECT_EQ(rec_body(a), "HDRBODY");
    EXPECT_EQ(rec_header(a, "Content-Encoding"), "deflate");
    EXPECT_EQ(rec_header(a, "Expect"), "<none>");
    EXPECT_EQ(rec_body(b), "next");
    EXPECT_EQ(rec_header(b, "Content-Encoding"), "<none>");
    EXPECT_EQ(rec_str(p, "method"), "PUT");
    EXPECT_EQ(rec_body(p), "put-body");
    json_decref(recs);

    KivLogCapture log(5);
    EXPECT_EQ(kiv_socket_send_header(s, "HDR", 8, 7, nullptr), -1);
    EXPECT_EQ(kiv_socket_send_header(s, "HDR", -1, 7, nullptr), -1);
    EXPECT_EQ(kiv_socket_send_data(s, "/x", nullptr, 0, "x", -1, 1000), -1);
    log.stop();
    EXPECT_TRUE(log.has("KIV00326", 2, "Invalid data sizes (header_len 8, packet_len 7)"));
    EXPECT_TRUE(log.has("KIV00327", 2, "Invalid data size (-1)"));
}

TEST_F(SocketTest, ExtraHeaderLinesLastOneCall)
{
    peer.script(R"([{"status": 200}, {"status": 200}])");
    char h1[] = "X-One: 1", h2[] = "X-Two: 2";
    char *headers[] = {h1, h2};
    kiv_http_conn c = plain_conn(peer.port());
    c.headers = headers;
    c.header_count = 1;
    Session s(c);
    const char *extra[] = {"X-Call: yes"};
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/a", extra, 1, 10000, false), 0);
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/b", nullptr, 0, 10000, false), 0);
    std::string too_long = "X-Long: " + std::string(250, 'a');
    const char *bad[] = {too_long.c_str()};
    KivLogCapture log(5);
    EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/c", bad, 1, 10000, false), -1);
    log.stop();
    EXPECT_TRUE(log.has("KIV00325"));
    json_t *recs = peer.records();
    ASSERT_EQ(json_array_size(recs), 2u);
    EXPECT_EQ(rec_header(json_array_get(recs, 0), "X-One"), "1");
    EXPECT_EQ(rec_header(json_array_get(recs, 0), "X-Two"), "<none>");
    EXPECT_EQ(rec_header(json_array_get(recs, 0), "X-Call"), "yes");
    EXPECT_EQ(rec_header(json_array_get(recs, 1), "X-Call"), "<none>");
    EXPECT_EQ(rec_header(json_array_get(recs, 1), "X-One"), "1");
    json_decref(recs);
}

TEST_F(SocketTest, IdentityHeadersFollowTheConfiguration)
{
    peer.script(R"([{"status": 200}, {"status": 200}, {"status": 200}])");
    kiv_config_state *st = kiv_config_get_state();
    char *saved_host = st->host_uuid, *saved_role = st->role_instance_uuid;
    st->host_uuid = nullptr;
    st->role_instance_uuid = nullptr;
    kiv_http_conn c = plain_conn(peer.port());
    kiv_socket *s = kiv_socket_connect_ex(&c, true, true, false);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/1", nullptr, 0, 10000, false), 0);
    char host_uuid[] = "11111111-2222-3333-4444-555555555555";
    char role_uuid[] = "66666666-7777-8888-9999-000000000000";
    st->host_uuid = host_uuid;
    st->role_instance_uuid = role_uuid;
    ASSERT_EQ(kiv_socket_send_header(s, nullptr, 0, 0, nullptr), 0);
    ASSERT_EQ(kiv_socket_send_data(s, "/2", nullptr, 0, "", 0, 10000), 0);
    ASSERT_EQ(kiv_socket_send_header(s, nullptr, 0, 0, nullptr), 0);
    ASSERT_EQ(kiv_socket_send_data(s, "/3", nullptr, 0, "", 0, 10000), 0);
    kiv_socket_close(s, false);
    st->host_uuid = saved_host;
    st->role_instance_uuid = saved_role;
    json_t *recs = peer.records();
    ASSERT_EQ(json_array_size(recs), 3u);
    std::string first = rec_header(json_array_get(recs, 0), "X-SSL-Certificate-Subject");
    EXPECT_EQ(first.rfind("/C=US/ST=", 0), 0u) << first;
    EXPECT_NE(first.find("/CN=00000000-0000-0000-0000-000000000000"), std::string::npos) << first;
    EXPECT_EQ(rec_header(json_array_get(recs, 0), "X-Role-Inst-ID"), "<none>");
    std::string second = rec_header(json_array_get(recs, 1), "X-SSL-Certificate-Subject");
    EXPECT_NE(second.find("/CN=11111111-2222-3333-4444-555555555555"), std::string::npos) << second;
    EXPECT_EQ(rec_header(json_array_get(recs, 1), "X-Role-Inst-ID"), role_uuid);
    // the role line is added once and stays
    json_t *hs = json_object_get(json_array_get(recs, 2), "headers");
    int roles = 0;
    for (size_t i = 0; i < json_array_size(hs); i++)
        if (strcasecmp(json_string_value(json_array_get(json_array_get(hs, i), 0)), "X-Role-Inst-ID") == 0)
            roles++;
    EXPECT_EQ(roles, 1);
    json_decref(recs);
}

// ---------------------------------------------------------------- streamed replies

namespace {

// Reads a streamed reply to its end with buffers of changing tiny sizes.
int32_t read_stream(kiv_socket *s, std::string *out, int rounds_limit = 2000000)
{
    static const int32_t sizes[] = {1, 7, 13, 64, 3, 1000, 2, 4096};
    char buf[4096];
    for (int i = 0; i < rounds_limit; i++) {
        int32_t want = sizes[i % 8];
        int32_t r = kiv_socket_recv_data(s, buf, want);
        if (r > 0) {
            EXPECT_LE(r, want);
            out->append(buf, (size_t)r);
        } else if (r == KIV_HTTP_AGAIN) {
            kiv_http_wait(s, 1000);
        } else {
            return r;
        }
    }
    return -2;
}

// The whole reply of a call, streamed or buffered.
std::string reply_body(kiv_socket *s, bool streaming)
{
    std::string got;
    if (streaming)
        read_stream(s, &got);
    else
        got = buffered_body(s);
    return got;
}

}  // namespace

TEST_F(SocketTest, StreamedBodyIsExactWithTinyBuffersAndRandomChunks)
{
    struct Case {
        const char *framing;
    };
    const Case cases[] = {
        {""},                                // Content-Length
        {"\"chunked\": true,"},              // unknown length
        {"\"no_length\": true,"},            // ends at close
    };
    for (const Case &k : cases) {
        peer.clear();
        peer.script(std::string("[{") + k.framing +
                    R"("body_size": 300000, "random_chunks": {"seed": 7, "max": 5000}, "chunk_delay_ms": 0}])");
        Session s(plain_conn(peer.port()));
        ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/s", nullptr, 0, 10000, true), 0) << k.framing;
        std::string got;
        EXPECT_EQ(read_stream(s, &got), 0) << k.framing;
        EXPECT_EQ(got.size(), 300000u) << k.framing;
        EXPECT_TRUE(got == pattern_bytes(0, 300000)) << k.framing;
        EXPECT_EQ(kiv_socket_recv_data(s, nullptr, 0), 0);   // stays complete
    }
}

TEST_F(SocketTest, StreamedReplyWaitsForSlowChunks)
{
    peer.script(R"([{"chunked": true, "body_size": 5000, "chunks": [1000], "chunk_delay_ms": 150}])");
    Session s(plain_conn(peer.port()));
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/slow", nullptr, 0, 10000, true), 0);
    EXPECT_GE(kiv_socket_get_fd(s), 0);
    EXPECT_EQ(kiv_socket_get_remaining(s), -1);
    std::string got;
    EXPECT_EQ(read_stream(s, &got), 0);
    EXPECT_TRUE(got == pattern_bytes(0, 5000));
    EXPECT_EQ(kiv_socket_get_fd(s), -1);   // nothing more to come
}

// libcurl takes a bare line feed as a line end: a streamed reply whose header
// block ends with one is paused after its headers like any other, not left
// running until the call's time-out.
TEST_F(SocketTest, StreamedReplyWithBareLineFeedsPausesAfterItsHeaders)
{
    // "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello"
    peer.script(R"([{"raw_b64": "SFRUUC8xLjEgMjAwIE9LCkNvbnRlbnQtTGVuZ3RoOiA1CgpoZWxsbw=="}])");
    Session s(plain_conn(peer.port()));
    double t0 = now_seconds();
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/lf", nullptr, 0, 3000, true), 0);
    EXPECT_LT(now_seconds() - t0, 1.0);
    EXPECT_EQ(kiv_socket_get_response_code(s), 200);
    std::string got;
    EXPECT_EQ(read_stream(s, &got), 0);
    EXPECT_EQ(got, "hello");
}

TEST_F(SocketTest, StreamedEarlyCloseIsAnError)
{
    peer.script(R"([{"body_size": 100000, "close_after": 40000}])");
    Session s(plain_conn(peer.port()));
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/early", nullptr, 0, 10000, true), 0);
    EXPECT_EQ(kiv_socket_get_remaining(s), 100000);
    std::string got;
    KivLogCapture log(5);
    EXPECT_EQ(read_stream(s, &got), -1);
    log.stop();
    EXPECT_EQ(got.size(), 40000u);
    EXPECT_TRUE(log.has("KIV00371", 2, "interrupted with 60000 bytes left")) << log.raw();
}

TEST_F(SocketTest, NextRequestDropsAnUnreadStream)
{
    peer.script(R"([{"body_size": 2000000}, {"body": "second"}])");
    Session s(plain_conn(peer.port()));
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/big", nullptr, 0, 10000, true), 0);
    char buf[10];
    int32_t r = KIV_HTTP_AGAIN;
    for (int i = 0; i < 50 && r == KIV_HTTP_AGAIN; i++) {
        r = kiv_socket_recv_data(s, buf, 10);
        if (r == KIV_HTTP_AGAIN)
            kiv_http_wait(s, 200);
    }
    EXPECT_EQ(r, 10);
    ASSERT_EQ(kiv_socket_send_request_ex(s, "/b", nullptr, 0, nullptr, 0, 10000, KIV_HTTP_GET, false), 0);
    EXPECT_EQ(buffered_body(s), "second");
    char out[4];
    EXPECT_EQ(kiv_socket_recv_data(s, out, 4), 4);
    EXPECT_EQ(kiv_socket_get_remaining(s), 2);
    EXPECT_EQ(kiv_socket_recv_data(s, out, -1), -1);
}

// A streamed request follows a redirect as a buffered one does, and the body
// of the redirect never reaches the caller.
TEST_F(RedirectTest, AStreamedReplyFollowsRedirectsAndStreamsOnlyTheFinalBody)
{
    struct Case {
        int status;
        const char *body;   // of the redirect reply
    };
    const Case cases[] = {
        {302, R"("body": "moved over there")"},
        {307, R"("body": "moved", "chunked": true)"},
        {308, R"("body": "", "no_length": true)"},
        {301, R"("body_size": 70000, "chunks": [1000])"},   // more than a caller's read
    };
    for (const Case &k : cases) {
        peer.clear();
        target.clear();
        peer.script("[{\"status\": " + std::to_string(k.status) + ", \"headers\": [[\"Location\", \"http://127.0.0.1:" +
                    std::to_string(target.port()) + "/final\"]], " + k.body + "}]");
        target.script(R"([{"body_size": 300000, "random_chunks": {"seed": 3, "max": 5000}}])");
        kiv_http_conn c = plain_conn(peer.port());
        c.follow_redirects = 1;
        Session s(c);
        KivLogCapture log(5);
        ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/a", nullptr, 0, 10000, true), 0)
            << k.status << "\n" << log.raw();
        EXPECT_EQ(kiv_socket_get_response_code(s), 200);
        EXPECT_EQ(kiv_socket_get_remaining(s), 300000);
        std::string got;
        EXPECT_EQ(read_stream(s, &got), 0) << k.status;
        log.stop();
        EXPECT_EQ(got.size(), 300000u) << k.status;
        EXPECT_TRUE(got == pattern_bytes(0, 300000)) << k.status;
        EXPECT_TRUE(log.has("KIV00361", 5, "Following (" + std::to_string(k.status) + ") redirect")) << log.raw();
        EXPECT_EQ(peer.record_count(), 1u);
        json_t *recs = target.records();
        ASSERT_EQ(json_array_size(recs), 1u);
        EXPECT_EQ(rec_str(json_array_get(recs, 0), "path"), "/final");
        json_decref(recs);
    }
}

TEST_F(RedirectTest, AStreamedReplyKeepsTheRedirectLimits)
{
    std::string self = "http://127.0.0.1:" + std::to_string(peer.port()) + "/again";
    struct Case {
        std::string headers;   // of the redirect, besides its Location
        uint32_t max_retries;
        int32_t timeout_ms;
        bool ignore;
        const char *code;
        size_t requests;
    };
    const Case cases[] = {
        {"", 3, 10000, false, "KIV00357", 4},                           // the number of attempts
        {R"(, ["Retry-After", "5"])", 10, 2000, false, "KIV00359", 1},   // the call's time-out
        // An ignored failure: the caller gets the last redirect, with none
        // of its body.
        {"", 2, 10000, true, "KIV00357", 3},
    };
    for (const Case &k : cases) {
        peer.clear();
        peer.script("[{\"status\": 302, \"headers\": [[\"Location\", \"" + self + "\"]" + k.headers +
                    "], \"body\": \"moved\", \"repeat\": true}]");
        kiv_http_conn c = plain_conn(peer.port());
        c.follow_redirects = 1;
        c.max_retries = k.max_retries;
        c.ignore_http_errors = k.ignore;
        Session s(c);
        KivLogCapture log(5);
        EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/a", nullptr, 0, k.timeout_ms, true), k.ignore ? 0 : -1)
            << k.code;
        log.stop();
        EXPECT_TRUE(log.has(k.code)) << log.raw();
        EXPECT_EQ(kiv_socket_get_response_code(s), 302);
        EXPECT_EQ(peer.record_count(), k.requests) << k.code;
        if (k.ignore) {
            char buf[16];
            EXPECT_EQ(kiv_socket_recv_data(s, buf, sizeof buf), 0);
        }
    }
}

// A redirect's body is never waited for, whatever it announces: the transfer
// ends with its headers, and the loop follows or refuses its Location at once.
// Each row would hold the call for its whole time-out (or take gigabytes)
// where the body was read; what the peer managed to write before the session
// went away stays within what loopback buffers hold.
TEST_F(RedirectTest, ARedirectsBodyIsNeverWaitedFor)
{
    const long long most = 64ll << 20;
    struct Case {
        const char *what;
        std::string body;   // reply fields of the redirect, besides status and Location
        bool ftp;           // the Location names ftp:// (refused) instead of the target
    };
    const Case cases[] = {
        {"endless chunked", R"("endless": true, "chunked": true)", false},
        {"a terabyte announced", R"("endless": true, "content_length": 1000000000000)", false},
        {"a byte a second", R"("endless": true, "chunked": true, "chunks": [1], "chunk_delay_ms": 1000)", false},
        {"endless, to ftp", R"("endless": true, "chunked": true)", true},
    };
    for (bool streaming : {false, true}) {
        for (const Case &k : cases) {
            peer.clear();
            target.clear();
            std::string location = k.ftp ? std::string("ftp://127.0.0.1/x")
                                         : "http://127.0.0.1:" + std::to_string(target.port()) + "/final";
            peer.script("[{\"status\": 302, \"headers\": [[\"Location\", \"" + location + "\"]], " + k.body + "}]");
            target.script(R"([{"body": "there"}])");
            kiv_http_conn c = plain_conn(peer.port());
            c.follow_redirects = 1;
            Session s(c);
            KivLogCapture log(5);
            int32_t r = kiv_socket_send_request(s, KIV_HTTP_GET, "/a", nullptr, 0, 30000, streaming);
            log.stop();
            std::string row = std::string(k.what) + (streaming ? ", streamed" : ", buffered");
            if (k.ftp) {
                EXPECT_EQ(r, -1) << row;
                EXPECT_EQ(kiv_socket_get_response_code(s), 302) << row;
                EXPECT_TRUE(log.has("KIV00360", 0, "Redirect response 302 refused: its Location is no valid http"))
                    << row << "\n" << log.raw();
                EXPECT_EQ(target.record_count(), 0u) << row;
            } else {
                EXPECT_EQ(r, 0) << row << "\n" << log.raw();
                EXPECT_EQ(kiv_socket_get_response_code(s), 200) << row;
                std::string got;
                if (r == 0 && streaming)
                    EXPECT_EQ(read_stream(s, &got), 0) << row;
                else if (r == 0)
                    got = buffered_body(s);
                EXPECT_EQ(got, "there") << row;
                json_t *recs = target.records();
                EXPECT_EQ(json_array_size(recs), 1u) << row;
                EXPECT_EQ(rec_str(json_array_get(recs, 0), "path"), "/final") << row;
                json_decref(recs);
            }
            EXPECT_FALSE(log.has("KIV00313")) << row << "\n" << log.raw();
            EXPECT_FALSE(log.has("KIV00391")) << row << "\n" << log.raw();
            kiv_socket_close(s.s, false);   // the redirect's connection is gone either way
            s.s = nullptr;
            long long sent = peer.sent_when_written();
            EXPECT_GE(sent, 0) << row << ": the peer still writes";
            EXPECT_LE(sent, most) << row;
        }
    }
}

// A redirect's route lasts for its hop: a session that names its own host as
// its virtual host (the built-in controller's case) and is sent elsewhere by a
// 302 goes to its own host for its next call, and a chain that comes back goes
// to the first host.
TEST_F(RedirectTest, ATemporaryRedirectNeverMovesASessionThatIsItsOwnVirtualHost)
{
    PeerProcess other;
    ASSERT_TRUE(other.start("http_peer.py", {"--host", "127.0.0.2"}));
    std::string home = "http://localhost:" + std::to_string(peer.port());
    std::string away = "http://127.0.0.2:" + std::to_string(other.port());
    kiv_http_conn c = plain_conn(peer.port());
    c.host = (char *)"localhost";
    c.virtual_host = (char *)"localhost";
    c.follow_redirects = 1;
    for (bool streaming : {false, true}) {
        peer.clear();
        other.clear();
        {
            // A 302 away, then a separate call.
            Session s(c);
            peer.script("[{\"status\": 302, \"headers\": [[\"Location\", \"" + away +
                        "/x\"]], \"body\": \"moved\"}, {\"match\": \"/final\", \"body\": \"home\"}]");
            other.script(R"([{"match": "/x", "body": "there"}])");
            ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/a", nullptr, 0, 30000, streaming), 0);
            EXPECT_EQ(reply_body(s, streaming), "there") << streaming;
            EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/final", nullptr, 0, 30000, streaming), 0);
            EXPECT_EQ(reply_body(s, streaming), "home") << streaming;
        }
        {
            // A chain away and back within one call.
            Session s(c);
            peer.script(
                "[{\"match\": \"/b\", \"status\": 302, \"headers\": [[\"Location\", \"" + away + "/y\"]]}, "
                "{\"match\": \"/back\", \"body\": \"first\"}]");
            other.script("[{\"match\": \"/y\", \"status\": 302, \"headers\": [[\"Location\", \"" + home +
                         "/back\"]]}]");
            EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/b", nullptr, 0, 30000, streaming), 0);
            EXPECT_EQ(reply_body(s, streaming), "first") << streaming;
        }
        std::vector<std::string> at_home, away_paths;
        json_t *h = peer.records();
        for (size_t i = 0; i < json_array_size(h); i++)
            at_home.push_back(rec_str(json_array_get(h, i), "path"));
        json_decref(h);
        json_t *o = other.records();
        for (size_t i = 0; i < json_array_size(o); i++)
            away_paths.push_back(rec_str(json_array_get(o, i), "path"));
        json_decref(o);
        EXPECT_EQ(at_home, (std::vector<std::string>{"/a", "/final", "/b", "/back"})) << streaming;
        EXPECT_EQ(away_paths, (std::vector<std::string>{"/x", "/y"})) << streaming;
    }
}

// Credentials stay with their origin: a session to an explicit host sends
// none of them after a redirect to another host or port, and sends them as
// before within its origin; a session that names a virtual host (the
// controller's connection) keeps its design and takes them along.
TEST_F(RedirectTest, CredentialsAreNotSentToAnotherOrigin)
{
    static const char *const secrets[] = {"Authorization: Bearer tok-1", "Proxy-Authorization: Basic cHg6cHc=",
                                          "Cookie: sid=s-2", "X-Pemra-API-Key: key-3",
                                          "X-Pemra-Identity-Token: token-4", "X-Api-Key: key-5"};
    static const char *const names[] = {"Authorization", "Proxy-Authorization", "Cookie", "X-Pemra-API-Key",
                                        "X-Pemra-Identity-Token", "X-Api-Key"};
    const char *lines[7];
    for (int i = 0; i < 6; i++)
        lines[i] = secrets[i];
    lines[6] = "Accept: text/x-kept";
    struct Case {
        const char *what;
        bool cross;          // the Location names the target (else a path of the same origin)
        bool user;           // the session's own user and password instead of header lines
        bool virtual_host;   // the session names a virtual host
    };
    const Case cases[] = {
        {"header lines, another origin", true, false, false},
        {"user and password, another origin", true, true, false},
        {"header lines, the same origin", false, false, false},
        {"user and password, the same origin", false, true, false},
        {"controller connection, another origin", true, false, true},
    };
    for (bool streaming : {false, true}) {
        for (const Case &k : cases) {
            std::string row = std::string(k.what) + (streaming ? ", streamed" : ", buffered");
            peer.clear();
            target.clear();
            std::string location = k.cross ? "http://127.0.0.1:" + std::to_string(target.port()) + "/t" : "/t";
            peer.script("[{\"status\": 302, \"headers\": [[\"Location\", \"" + location + "\"]]}, {\"body\": \"here\"}]");
            target.script(R"([{"body": "there"}])");
            kiv_http_conn c = with_credentials(k.user, lines, 7);
            if (k.virtual_host)
                c.virtual_host = (char *)"127.0.0.1";
            Session s(c);
            ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/a", nullptr, 0, 30000, streaming), 0) << row;
            EXPECT_EQ(reply_body(s, streaming), k.cross ? "there" : "here") << row;
            json_t *recs = (k.cross ? target : peer).records();
            json_t *hop = json_array_get(recs, json_array_size(recs) - 1);
            ASSERT_NE(hop, nullptr) << row;
            EXPECT_EQ(rec_str(hop, "path"), "/t") << row;
            bool sent = !k.cross || k.virtual_host;
            if (k.user) {
                EXPECT_EQ(rec_header(hop, "Authorization"), sent ? "Basic dTpw" : "<none>") << row;
            } else {
                for (int i = 0; i < 6; i++) {
                    std::string value = strchr(secrets[i], ':') + 2;
                    EXPECT_EQ(rec_header(hop, names[i]), sent ? value : "<none>") << row << ": " << names[i];
                }
                EXPECT_EQ(rec_header(hop, "Accept"), "text/x-kept") << row;
            }
            json_decref(recs);
            // The next call on the session still carries them to its origin.
            peer.script(R"([{"body": "again"}])");
            ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/n", nullptr, 0, 30000, false), 0) << row;
            json_t *h = peer.records();
            json_t *last = json_array_get(h, json_array_size(h) - 1);
            EXPECT_EQ(rec_str(last, "path"), "/n") << row;
            EXPECT_EQ(rec_header(last, "Authorization"), k.user ? "Basic dTpw" : "Bearer tok-1") << row;
            json_decref(h);
        }
    }
}

// A permanent move to another origin moves the session, but its credentials
// stay with their origin: the moved session's later calls carry none of them
// there, and a move back home carries them again.
TEST_F(RedirectTest, APermanentMoveTakesNoCredentialsAlongAndAMoveBackGetsThemAgain)
{
    static const char *const lines[] = {"Authorization: Bearer tok-1", "X-Api-Key: key-2", "Accept: text/x-kept"};
    struct Case {
        int status;
        bool user;   // the session's own user and password instead of header lines
    };
    const Case cases[] = {{301, false}, {308, false}, {301, true}, {308, true}};
    std::string home = "http://127.0.0.1:" + std::to_string(peer.port());
    for (bool streaming : {false, true}) {
        for (const Case &k : cases) {
            std::string row = std::to_string(k.status) + (k.user ? ", user and password" : ", header lines") +
                              (streaming ? ", streamed" : ", buffered");
            peer.clear();
            target.clear();
            peer.script(to_target(k.status, "/moved"));
            peer.script(R"([{"match": "/back", "body": "home"}, {"match": "/d", "body": "still home"}])");
            target.script(R"([{"match": "/moved", "body": "there"}, {"match": "/n", "body": "again"}, )"
                          "{\"match\": \"/c\", \"status\": " + std::to_string(k.status) +
                          ", \"headers\": [[\"Location\", \"" + home + "/back\"]]}]");
            kiv_http_conn c = with_credentials(k.user, lines, 3);
            Session s(c);
            const char *const calls[][2] = {{"/a", "there"}, {"/n", "again"}, {"/c", "home"}, {"/d", "still home"}};
            for (const auto &call : calls) {
                ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, call[0], nullptr, 0, 30000, streaming), 0)
                    << row << " " << call[0];
                EXPECT_EQ(reply_body(s, streaming), call[1]) << row;
            }
            json_t *t = target.records();
            ASSERT_EQ(json_array_size(t), 3u) << row;
            for (size_t i = 0; i < 3; i++) {
                json_t *rec = json_array_get(t, i);
                EXPECT_EQ(rec_header(rec, "Authorization"), "<none>") << row << " " << rec_str(rec, "path");
                EXPECT_EQ(rec_header(rec, "X-Api-Key"), "<none>") << row << " " << rec_str(rec, "path");
                EXPECT_EQ(rec_header(rec, "Accept"), k.user ? "*/*" : "text/x-kept") << row;
            }
            json_decref(t);
            json_t *h = peer.records();
            ASSERT_EQ(json_array_size(h), 3u) << row;
            for (size_t i = 0; i < 3; i++) {
                json_t *rec = json_array_get(h, i);
                EXPECT_EQ(rec_header(rec, "Authorization"), k.user ? "Basic dTpw" : "Bearer tok-1")
                    << row << " " << rec_str(rec, "path");
                EXPECT_EQ(rec_header(rec, "X-Api-Key"), k.user ? "<none>" : "key-2")
                    << row << " " << rec_str(rec, "path");
            }
            EXPECT_EQ(rec_str(json_array_get(h, 2), "path"), "/d") << row;
            json_decref(h);
        }
    }
}

// Within its origin a hop keeps the session's user and password, whether its
// Location is relative or names the origin whole, unless the Location names
// its own: those serve the hop, and a permanent move's later calls.
TEST_F(RedirectTest, WithinTheOriginAHopKeepsTheSessionsUserUnlessTheLocationNamesItsOwn)
{
    std::string self = "127.0.0.1:" + std::to_string(peer.port());
    struct Case {
        int status;
        std::string location;
        const char *hop, *next;   // Authorization of the hop, and of the next call
    };
    const Case cases[] = {
        {302, "http://" + self + "/t", "Basic dTpw", "Basic dTpw"},
        {301, "http://" + self + "/t", "Basic dTpw", "Basic dTpw"},
        {302, "/t", "Basic dTpw", "Basic dTpw"},
        {302, "http://v:w@" + self + "/t", "Basic djp3", "Basic dTpw"},
        {308, "http://v:w@" + self + "/t", "Basic djp3", "Basic djp3"},
    };
    for (bool streaming : {false, true}) {
        for (const Case &k : cases) {
            std::string row = std::to_string(k.status) + " " + k.location + (streaming ? ", streamed" : ", buffered");
            peer.clear();
            peer.script("[{\"status\": " + std::to_string(k.status) + ", \"headers\": [[\"Location\", \"" +
                        k.location + "\"]]}, {\"match\": \"/t\", \"body\": \"here\"}, {\"match\": \"/n\"}]");
            kiv_http_conn c = with_credentials(true, nullptr, 0);
            Session s(c);
            ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/a", nullptr, 0, 30000, streaming), 0) << row;
            ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/n", nullptr, 0, 30000, false), 0) << row;
            json_t *h = peer.records();
            ASSERT_EQ(json_array_size(h), 3u) << row;
            EXPECT_EQ(rec_str(json_array_get(h, 1), "path"), "/t") << row;
            EXPECT_EQ(rec_header(json_array_get(h, 1), "Authorization"), k.hop) << row;
            EXPECT_EQ(rec_header(json_array_get(h, 2), "Authorization"), k.next) << row;
            json_decref(h);
        }
    }
}

// Only what negotiates the content crosses origins: a configured Host line,
// the host's identity lines and the protocol's own lines stay home.
TEST_F(RedirectTest, OnlyContentNegotiationLinesCrossOrigins)
{
    static const char *const lines[] = {
        "Host: internal.example", "X-SSL-Certificate-Subject: /C=US/CN=host-1", "X-Role-Inst-ID: role-2",
        "X-Proto-Version: 1.0", "Accept: text/x-kept", "Accept-Encoding: x-enc", "Content-Type: text/x-type",
        "User-Agent: agent/1"};
    const char *const kept[][2] = {{"Accept", "text/x-kept"}, {"Accept-Encoding", "x-enc"},
                                   {"Content-Type", "text/x-type"}, {"User-Agent", "agent/1"}};
    const char *const dropped[] = {"X-SSL-Certificate-Subject", "X-Role-Inst-ID", "X-Proto-Version"};
    for (bool streaming : {false, true}) {
        peer.clear();
        target.clear();
        peer.script(to_target(307, "/t"));
        target.script(R"([{"body": "there"}])");
        kiv_http_conn c = plain_conn(peer.port());
        c.follow_redirects = 1;
        c.headers = (char **)lines;
        c.header_count = 8;
        Session s(c);
        ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/a", nullptr, 0, 30000, streaming), 0) << streaming;
        json_t *t = target.records();
        ASSERT_EQ(json_array_size(t), 1u) << streaming;
        json_t *hop = json_array_get(t, 0);
        EXPECT_EQ(rec_str(hop, "host"), "127.0.0.1:" + std::to_string(target.port())) << streaming;
        for (const auto &k : kept)
            EXPECT_EQ(rec_header(hop, k[0]), k[1]) << streaming;
        for (const char *name : dropped)
            EXPECT_EQ(rec_header(hop, name), "<none>") << streaming << " " << name;
        json_decref(t);
        json_t *h = peer.records();
        EXPECT_EQ(rec_str(json_array_get(h, 0), "host"), "internal.example") << streaming;
        json_decref(h);
    }
}

// On a session that names a virtual host, a hop routed to another host B that
// answers with a relative Location goes on to B: the Location is resolved
// against where the hop really went, not the virtual host its URL names.
TEST_F(RedirectTest, ARelativeLocationIsFollowedOnTheHostTheHopReallyWentTo)
{
    PeerProcess other;
    ASSERT_TRUE(other.start("http_peer.py", {"--host", "127.0.0.2"}));
    kiv_http_conn c = plain_conn(peer.port());
    c.virtual_host = (char *)"vhost.test";
    c.follow_redirects = 1;
    for (bool streaming : {false, true}) {
        peer.clear();
        other.clear();
        peer.script("[{\"status\": 302, \"headers\": [[\"Location\", \"http://127.0.0.2:" +
                    std::to_string(other.port()) + "/x\"]]}]");
        other.script(R"([{"match": "/x", "status": 302, "headers": [["Location", "/y"]]}, )"
                     R"({"match": "/y", "body": "on B"}])");
        Session s(c);
        ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/a", nullptr, 0, 30000, streaming), 0) << streaming;
        EXPECT_EQ(reply_body(s, streaming), "on B") << streaming;
        json_t *o = other.records();
        ASSERT_EQ(json_array_size(o), 2u) << streaming;
        EXPECT_EQ(rec_str(json_array_get(o, 1), "path"), "/y") << streaming;
        EXPECT_EQ(rec_str(json_array_get(o, 1), "host"), "vhost.test:" + std::to_string(other.port()));
        json_decref(o);
        EXPECT_EQ(peer.record_count(), 1u) << streaming;
    }
}

// A target whose URL cannot be built whole is refused before any request:
// cut, a user part would leave the rest of it naming another host than the
// one the credentials were judged for.
TEST_F(RedirectTest, ALocationWhoseUserPartCannotBeKeptIsRefused)
{
    static const char *const key[] = {"X-Api-Key: key-1"};
    std::string at = "127.0.0.1:" + std::to_string(target.port()) + "/x";
    const std::string locations[] = {
        "http://" + std::string(100, 'u') + "@" + at,
        "http://u:" + std::string(100, 'p') + "@" + at,
        "http://" + std::string(300, 'u') + "@" + at,   // past what a URL holds at all
    };
    for (bool streaming : {false, true}) {
        for (const std::string &location : locations) {
            std::string row = location.substr(0, 20) + "..." + (streaming ? ", streamed" : ", buffered");
            peer.clear();
            peer.script("[{\"status\": 301, \"headers\": [[\"Location\", \"" + location + "\"]]}]");
            kiv_http_conn c = plain_conn(peer.port());
            c.follow_redirects = 1;
            c.headers = (char **)key;
            c.header_count = 1;
            Session s(c);
            KivLogCapture log(5);
            EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/a", nullptr, 0, 30000, streaming), -1) << row;
            log.stop();
            EXPECT_TRUE(log.has("KIV00360", 0, "Redirect response 301 refused: its user part is too long"))
                << row << "\n" << log.raw();
            EXPECT_FALSE(log.has("KIV00313")) << row << "\n" << log.raw();
            EXPECT_EQ(kiv_socket_get_redirect_host(s, nullptr), nullptr) << row;
        }
    }
    EXPECT_EQ(target.record_count(), 0u);
}

// A temporary redirect lends the call to another origin: what that origin
// answers, permanently or not, lasts for the call. The session's next call
// goes home with its own user, password and key.
TEST_F(RedirectTest, WhatATemporaryRedirectLedToNeverMovesTheSession)
{
    static const char *const key[] = {"X-Api-Key: key-1"};
    PeerProcess third;
    ASSERT_TRUE(third.start("http_peer.py", {"--host", "127.0.0.2"}));
    std::string home = "127.0.0.1:" + std::to_string(peer.port());
    std::string elsewhere = "http://127.0.0.2:" + std::to_string(third.port()) + "/c";
    struct Case {
        const char *what;
        std::string location;   // where B's 301 leads
        const char *body;       // the first call's reply
        bool at_home;           // the 301 leads back to A
    };
    const Case cases[] = {
        {"a 302 to B, B's 301 to C", elsewhere, "at C", false},
        {"a 302 to B, B's 301 back to A with a login", "http://evil:evilpw@" + home + "/back", "back", true},
    };
    for (bool streaming : {false, true}) {
        for (const Case &k : cases) {
            std::string row = std::string(k.what) + (streaming ? ", streamed" : ", buffered");
            peer.clear();
            target.clear();
            third.clear();
            peer.script("[{\"match\": \"/a\", \"status\": 302, \"headers\": [[\"Location\", \"http://127.0.0.1:" +
                        std::to_string(target.port()) + "/b\"]]}, "
                        R"({"match": "/back", "body": "back"}, {"match": "/n", "body": "home"}])");
            target.script("[{\"match\": \"/b\", \"status\": 301, \"headers\": [[\"Location\", \"" + k.location +
                          "\"]]}]");
            third.script(R"([{"match": "/c", "body": "at C"}])");
            kiv_http_conn c = with_credentials(true, nullptr, 0);
            c.headers = (char **)key;
            c.header_count = 1;
            Session s(c);
            ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/a", nullptr, 0, 30000, streaming), 0) << row;
            EXPECT_EQ(reply_body(s, streaming), k.body) << row;
            EXPECT_EQ(kiv_socket_get_redirect_host(s, nullptr), nullptr) << row;
            EXPECT_EQ(std::string(kiv_socket_get_base_url(s)), "http://u:p@" + home) << row;
            ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/n", nullptr, 0, 30000, streaming), 0) << row;
            EXPECT_EQ(reply_body(s, streaming), "home") << row;
            json_t *h = peer.records();
            json_t *last = json_array_get(h, json_array_size(h) - 1);
            EXPECT_EQ(rec_str(last, "path"), "/n") << row;
            EXPECT_EQ(rec_header(last, "Authorization"), "Basic dTpw") << row;   // u:p
            EXPECT_EQ(rec_header(last, "X-Api-Key"), "key-1") << row;
            if (k.at_home) {
                // The Location's own login served its hop, and that hop alone.
                json_t *back = json_array_get(h, 1);
                EXPECT_EQ(rec_str(back, "path"), "/back") << row;
                EXPECT_EQ(rec_header(back, "Authorization"), "Basic ZXZpbDpldmlscHc=") << row;   // evil:evilpw
            }
            json_decref(h);
            EXPECT_EQ(third.record_count(), k.at_home ? 0u : 1u) << row;
        }
    }
}

// A virtual host is a host name: a Location that spells it in capitals or
// with the root's dot goes where the session goes (here 127.0.0.2), never
// where DNS would send that name.
TEST_F(RedirectTest, AnySpellingOfTheVirtualHostGoesWhereTheSessionGoes)
{
    PeerProcess home;
    ASSERT_TRUE(home.start("http_peer.py", {"--host", "127.0.0.2"}));
    kiv_http_conn c = plain_conn(home.port());
    c.host = (char *)"127.0.0.2";
    c.virtual_host = (char *)"localhost";
    c.follow_redirects = 1;
    for (bool streaming : {false, true}) {
        for (const char *name : {"LOCALHOST", "localhost.", "LocalHost."}) {
            std::string row = std::string(name) + (streaming ? ", streamed" : ", buffered");
            home.clear();
            // The port named is not the session's: only DNS would go there.
            home.script(std::string("[{\"match\": \"/a\", \"status\": 302, \"headers\": [[\"Location\", \"http://") +
                        name + ":" + std::to_string(peer.port()) + "/x\"]]}, " +
                        R"({"match": "/x", "body": "at home"}])");
            Session s(c);
            ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/a", nullptr, 0, 30000, streaming), 0) << row;
            EXPECT_EQ(reply_body(s, streaming), "at home") << row;
            json_t *h = home.records();
            ASSERT_EQ(json_array_size(h), 2u) << row;
            EXPECT_EQ(rec_str(json_array_get(h, 1), "path"), "/x") << row;
            EXPECT_EQ(rec_str(json_array_get(h, 1), "host"), "localhost:" + std::to_string(peer.port())) << row;
            json_decref(h);
        }
    }
    EXPECT_EQ(peer.record_count(), 0u);
}

// The session's user and password are data: a password that reads like an
// authority and a path leaves the URL's host and path as they are, and goes
// as the password it is.
TEST_F(RedirectTest, AUserAndPasswordNeverChangeWhereTheURLLeads)
{
    static const char *const key[] = {"X-Api-Key: key-1"};
    PeerProcess other;
    ASSERT_TRUE(other.start("http_peer.py", {"--host", "127.0.0.2"}));
    std::string password = "x@127.0.0.2:" + std::to_string(other.port()) + "/";
    std::string login = "a:b:" + password;
    char expect[128];
    ASSERT_GT(kiv_base64_encode(login.data(), (int32_t)login.size(), expect, sizeof(expect)), 0);
    for (bool streaming : {false, true}) {
        peer.clear();
        peer.script(R"([{"match": "/p", "body": "here"}])");
        kiv_http_conn c = plain_conn(peer.port());
        c.user = (char *)"a:b";
        c.password = (char *)password.c_str();
        c.headers = (char **)key;
        c.header_count = 1;
        Session s(c);
        ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/p", nullptr, 0, 30000, streaming), 0) << streaming;
        EXPECT_EQ(reply_body(s, streaming), "here") << streaming;
        json_t *h = peer.records();
        ASSERT_EQ(json_array_size(h), 1u) << streaming;
        EXPECT_EQ(rec_str(json_array_get(h, 0), "path"), "/p") << streaming;
        EXPECT_EQ(rec_header(json_array_get(h, 0), "Authorization"), std::string("Basic ") + expect) << streaming;
        json_decref(h);
    }
    EXPECT_EQ(other.record_count(), 0u);
}

// An IPv6 address in its brackets is one host, with a port after them or
// none: a Location and a session's own host may name one.
TEST_F(RedirectTest, AnIPv6AddressInBracketsIsOneHost)
{
    PeerProcess six;
    if (!six.start("http_peer.py", {"--host", "::1"}))
        GTEST_SKIP() << "no IPv6 loopback here (the rule's own test covers the URLs)";
    std::string at = "[::1]:" + std::to_string(six.port());
    for (bool streaming : {false, true}) {
        peer.clear();
        six.clear();
        peer.script("[{\"status\": 302, \"headers\": [[\"Location\", \"http://" + at + "/x\"]]}]");
        six.script(R"([{"match": "/x", "body": "on ::1"}, {"match": "/y", "body": "again"}])");
        kiv_http_conn c = plain_conn(peer.port());
        c.follow_redirects = 1;
        {
            Session s(c);
            ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/a", nullptr, 0, 30000, streaming), 0) << streaming;
            EXPECT_EQ(reply_body(s, streaming), "on ::1") << streaming;
        }
        c = plain_conn(six.port());
        c.host = (char *)"::1";
        Session s(c);
        ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/y", nullptr, 0, 30000, streaming), 0) << streaming;
        EXPECT_EQ(reply_body(s, streaming), "again") << streaming;
        json_t *h = six.records();
        ASSERT_EQ(json_array_size(h), 2u) << streaming;
        EXPECT_EQ(rec_str(json_array_get(h, 0), "host"), at) << streaming;
        json_decref(h);
    }
}

// Locations whose host or port no rule can read are refused with the reason,
// before any request: an IPv6 address without brackets, a port of 0 (never
// "the default"), a port that is no decimal number.
TEST_F(RedirectTest, ALocationWithAnUnreadableHostOrPortIsRefused)
{
    struct Case {
        std::string location;
        const char *why;
    };
    const Case cases[] = {
        {"http://::1/x", "Redirect response 302 refused: its Location names an IPv6 address without brackets"},
        {"http://127.0.0.1:0/x", "Redirect response 302 refused: its Location is no valid http or https URL"},
        {"http://127.0.0.1:0x50/x", "Redirect response 302 refused: its Location is no valid http or https URL"},
    };
    for (bool streaming : {false, true}) {
        for (const Case &k : cases) {
            std::string row = k.location + (streaming ? ", streamed" : ", buffered");
            peer.clear();
            peer.script("[{\"status\": 302, \"headers\": [[\"Location\", \"" + k.location + "\"]]}]");
            kiv_http_conn c = plain_conn(peer.port());
            c.follow_redirects = 1;
            Session s(c);
            KivLogCapture log(5);
            EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/a", nullptr, 0, 30000, streaming), -1) << row;
            log.stop();
            EXPECT_TRUE(log.has("KIV00360", 0, k.why)) << row << "\n" << log.raw();
            EXPECT_EQ(peer.record_count(), 1u) << row;
        }
    }
}

// A redirect that announces an empty body beside a chunked coding and then
// says nothing more is followed at once. Waiting for its body would hold the
// call for its whole time-out (60 s) and then fail it; the bound of 30 s only
// catches that.
TEST_F(RedirectTest, AnEmptyLengthBesideAChunkedCodingIsNotWaitedFor)
{
    for (bool streaming : {false, true}) {
        peer.clear();
        target.clear();
        peer.script("[{\"status\": 302, \"headers\": [[\"Location\", \"http://127.0.0.1:" +
                    std::to_string(target.port()) + "/final\"], [\"Content-Length\", \"0\"]], \"chunked\": true, "
                    "\"hold_ms\": 120000}]");
        target.script(R"([{"body": "there"}])");
        kiv_http_conn c = plain_conn(peer.port());
        c.follow_redirects = 1;
        Session s(c);
        double start = now_seconds();
        ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/a", nullptr, 0, 60000, streaming), 0) << streaming;
        EXPECT_LT(now_seconds() - start, 30.0) << streaming;
        EXPECT_EQ(reply_body(s, streaming), "there") << streaming;
        EXPECT_EQ(target.record_count(), 1u) << streaming;
    }
}

// ---------------------------------------------------------------- protocol switch

TEST_F(SocketTest, ProtocolSwitchTurnsTheConnectionIntoARawChannel)
{
    peer.script(R"([{"status": 101, "headers": [["Upgrade", "echo"], ["Connection", "Upgrade"]], "echo": true}])");
    Session s(plain_conn(peer.port()));
    KivLogCapture log(5);
    EXPECT_EQ(kiv_socket_send_raw(s, "x", 1), -1);   // not switched yet
    const char *up[] = {"Connection: Upgrade", "Upgrade: echo"};
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/switch", up, 2, 10000, false), 0);
    EXPECT_EQ(kiv_socket_get_response_code(s), 101);
    EXPECT_EQ(kiv_socket_send_raw(s, "", 0), 0);
    EXPECT_EQ(kiv_socket_send_raw(s, "hello raw", 9), 9);
    EXPECT_EQ(read_switched(s, 9), "hello raw");
    EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/again", nullptr, 0, 1000, false), -1);
    log.stop();
    EXPECT_TRUE(log.has("KIV00384"));
    EXPECT_TRUE(log.has("KIV00381"));
}

// ---------------------------------------------------------------- cookies, proxies, virtual hosts

TEST_F(SocketTest, CookiesAreSharedBetweenSessionsAndCleared)
{
    peer.script(R"([{"headers": [["Set-Cookie", "sid=abc123; Path=/"]]}, {"status": 200}, {"status": 200}, {"status": 200}])");
    kiv_http_conn c = plain_conn(peer.port());
    c.share_cookies = 1;
    kiv_http_conn lone = plain_conn(peer.port());
    kiv_socket *a = kiv_socket_connect_ex(&c, false, false, false);
    kiv_socket *b = kiv_socket_connect_ex(&c, false, false, false);
    kiv_socket *x = kiv_socket_connect_ex(&lone, false, false, false);
    ASSERT_EQ(kiv_socket_send_request(a, KIV_HTTP_GET, "/login", nullptr, 0, 10000, false), 0);
    ASSERT_EQ(kiv_socket_send_request(b, KIV_HTTP_GET, "/use", nullptr, 0, 10000, false), 0);
    ASSERT_EQ(kiv_socket_send_request(x, KIV_HTTP_GET, "/lone", nullptr, 0, 10000, false), 0);
    kiv_socket_close(a, true);
    ASSERT_EQ(kiv_socket_send_request(b, KIV_HTTP_GET, "/after", nullptr, 0, 10000, false), 0);
    kiv_socket_close(b, false);
    kiv_socket_close(x, false);
    json_t *recs = peer.records();
    ASSERT_EQ(json_array_size(recs), 4u);
    EXPECT_EQ(rec_header(json_array_get(recs, 1), "Cookie"), "sid=abc123");
    EXPECT_EQ(rec_header(json_array_get(recs, 2), "Cookie"), "<none>");
    EXPECT_EQ(rec_header(json_array_get(recs, 3), "Cookie"), "<none>");
    json_decref(recs);
}

// The program and the protocol library's start-up both set the library up:
// sessions on either side of the second set-up still share one store.
TEST_F(SocketTest, ASecondSetUpKeepsTheCookieStore)
{
    peer.script(R"([{"headers": [["Set-Cookie", "sid=kept; Path=/"]]}, {"status": 200}])");
    kiv_http_conn c = plain_conn(peer.port());
    c.share_cookies = 1;
    kiv_socket *before = kiv_socket_connect_ex(&c, false, false, false);
    ASSERT_EQ(kiv_socket_send_request(before, KIV_HTTP_GET, "/login", nullptr, 0, 10000, false), 0);
    ASSERT_TRUE(kiv_socket_init());
    kiv_socket *after = kiv_socket_connect_ex(&c, false, false, false);
    ASSERT_EQ(kiv_socket_send_request(after, KIV_HTTP_GET, "/use", nullptr, 0, 10000, false), 0);
    kiv_socket_close(after, false);
    kiv_socket_close(before, true);
    json_t *recs = peer.records();
    ASSERT_EQ(json_array_size(recs), 2u);
    EXPECT_EQ(rec_header(json_array_get(recs, 1), "Cookie"), "sid=kept");
    json_decref(recs);
}

TEST_F(SocketTest, ExplicitProxyCarriesTheRequestAndEmptyProxyBypassesTheEnvironment)
{
    PeerProcess proxy;
    ASSERT_TRUE(proxy.start("proxy_peer.py"));
    peer.script(R"([{"body": "via"}, {"body": "direct"}])");
    std::string url = "http://agent:SECRETPROXYPW@127.0.0.1:" + std::to_string(proxy.port());
    kiv_http_conn c = plain_conn(peer.port());
    c.proxy = (char *)url.c_str();
    {
        KivLogCapture log(5);
        Session s(c);
        log.stop();
        EXPECT_TRUE(log.has("KIV00351", 5, "Using explicit proxy: http://********@127.0.0.1:")) << log.raw();
        EXPECT_EQ(log.raw().find("SECRETPROXYPW"), std::string::npos);
        ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/p", nullptr, 0, 10000, false), 0);
        EXPECT_EQ(buffered_body(s), "via");
    }
    setenv("http_proxy", url.c_str(), 1);
    {
        Session s(plain_conn(peer.port()));   // proxy ""
        ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/d", nullptr, 0, 10000, false), 0);
        EXPECT_EQ(buffered_body(s), "direct");
    }
    unsetenv("http_proxy");
    json_t *r = proxy.command(R"({"cmd": "records"})");
    json_t *recs = json_object_get(r, "records");
    ASSERT_EQ(json_array_size(recs), 1u);
    EXPECT_EQ(rec_str(json_array_get(recs, 0), "target"), "http://127.0.0.1:" + std::to_string(peer.port()) + "/p");
    EXPECT_EQ(rec_header(json_array_get(recs, 0), "Proxy-Authorization"), "Basic YWdlbnQ6U0VDUkVUUFJPWFlQVw==");
    json_decref(r);
}

TEST_F(SocketTest, AProxyWithoutSchemeIsUsedAndLoggedWithItsCredentialsMasked)
{
    PeerProcess proxy;
    ASSERT_TRUE(proxy.start("proxy_peer.py"));
    peer.script(R"([{"body": "via"}])");
    std::string port = std::to_string(proxy.port());
    std::string url = "pxuser:SECRETPROXYPW@127.0.0.1:" + port;
    kiv_http_conn c = plain_conn(peer.port());
    c.proxy = (char *)url.c_str();
    KivLogCapture log(6);
    Session s(c, true);
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/p", nullptr, 0, 10000, false), 0);
    log.stop();
    EXPECT_EQ(buffered_body(s), "via");
    EXPECT_TRUE(log.has("KIV00351", 5, "Using explicit proxy: ********@127.0.0.1:" + port)) << log.raw();
    EXPECT_EQ(log.raw().find("SECRETPROXYPW"), std::string::npos) << log.raw();
    EXPECT_EQ(log.raw().find("pxuser"), std::string::npos) << log.raw();
}

TEST(VirtualHost, NamedHostOtherThanTheConnectedOneWithAndWithoutPort)
{
    http_init_once();
    struct Case {
        bool default_port;
        bool use_vhost;
    };
    const Case cases[] = {{false, true}, {true, true}, {false, false}};
    for (const Case &k : cases) {
        PeerProcess peer;
        std::vector<std::string> args;
        if (k.default_port)
            args = {"--port", "80"};
        ASSERT_TRUE(peer.start("http_peer.py", args));
        peer.script(R"([{"body": "v"}])");
        kiv_http_conn c = plain_conn(k.default_port ? 0 : peer.port());
        if (k.use_vhost)
            c.virtual_host = (char *)"vhost.test";
        Session s(c);
        ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/v", nullptr, 0, 10000, false), 0);
        json_t *recs = peer.records();
        std::string name = k.use_vhost ? "vhost.test" : "127.0.0.1";
        std::string expect = k.default_port ? name : name + ":" + std::to_string(peer.port());
        EXPECT_EQ(rec_str(json_array_get(recs, 0), "host"), expect);
        json_decref(recs);
        EXPECT_EQ(std::string(kiv_socket_get_base_url(s)), "http://" + expect);
    }
}

TEST(SessionSettings, DefaultsAndClamps)
{
    http_init_once();
    kiv_http_conn c = plain_conn(1);
    c.transfer_timeout_ms = 0;
    c.connect_timeout_ms = -5;
    c.user = (char *)"u";
    kiv_socket *s = kiv_socket_connect_ex(&c, false, false, false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(kiv_socket_get_timeout(s), 120000);
    EXPECT_EQ(kiv_socket_get_scheme_mode(s), 3);
    EXPECT_EQ(kiv_socket_get_log_level(s), 2);
    EXPECT_STREQ(kiv_socket_get_base_url(s), "http://u@127.0.0.1:1");
    const int levels[][2] = {{0, 1}, {9, 6}, {4, 4}, {-3, 1}};
    for (const auto &l : levels) {
        kiv_socket_set_log_level(s, l[0]);
        EXPECT_EQ(kiv_socket_get_log_level(s), l[1]);
    }
    EXPECT_EQ(kiv_socket_get_fd(s), -1);
    kiv_socket_close(s, false);
    kiv_socket_close(nullptr, true);

    c.password = (char *)"pw";
    c.quiet = 1;
    c.use_tls = 1;
    s = kiv_socket_connect_ex(&c, false, false, false);
    EXPECT_STREQ(kiv_socket_get_base_url(s), "https://u:pw@127.0.0.1:1");
    EXPECT_EQ(kiv_socket_get_scheme_mode(s), 2);
    EXPECT_EQ(kiv_socket_get_log_level(s), 5);
    kiv_socket_close(s, false);
    c.user = nullptr;
    s = kiv_socket_connect_ex(&c, false, false, false);
    EXPECT_STREQ(kiv_socket_get_base_url(s), "https://127.0.0.1:1");
    kiv_socket_close(s, false);
}

// ---------------------------------------------------------------- reply limit

TEST_F(SocketTest, ABufferedReplyPastTheLimitFailsAsSoonAsItShows)
{
    const uint32_t limit = 65536;
    struct Case {
        std::string reply;
        const char *code;   // NULL: the reply is taken whole
    };
    const Case cases[] = {
        // 10 GiB announced, 10 bytes sent: refused on the header, not after the time-out
        {R"({"content_length": 10737418240, "body_size": 10})", "KIV00391"},
        {R"({"content_length": 65537, "body_size": 10})", "KIV00391"},
        // no length: refused once the bytes pass the limit
        {R"({"chunked": true, "body_size": 4194304, "chunks": [16384]})", "KIV00392"},
        {R"({"no_length": true, "body_size": 4194304})", "KIV00392"},
        {R"({"status": 500, "chunked": true, "body_size": 4194304})", "KIV00392"},   // an error body too
        {R"({"body_size": 65536})", nullptr},
        {R"({"chunked": true, "body_size": 65536, "chunks": [1000]})", nullptr},
    };
    for (const Case &k : cases) {
        peer.clear();
        peer.script("[" + k.reply + "]");
        kiv_http_conn c = plain_conn(peer.port());
        c.reply_limit = limit;
        c.ignore_http_errors = 1;
        Session s(c);
        KivLogCapture log(5);
        double t0 = now_seconds();
        int32_t r = kiv_socket_send_request(s, KIV_HTTP_GET, "/big", nullptr, 0, 20000, false);
        double spent = now_seconds() - t0;
        log.stop();
        if (!k.code) {
            EXPECT_EQ(r, 0) << k.reply << log.raw();
            EXPECT_EQ(buffered_body(s), pattern_bytes(0, limit)) << k.reply;
            continue;
        }
        EXPECT_EQ(r, -1) << k.reply;
        EXPECT_LT(spent, 5.0) << k.reply;
        EXPECT_LE(kiv_socket_get_response_size(s), limit) << k.reply;
        EXPECT_TRUE(log.has(k.code, 2, "exceeds the limit of 65536 bytes")) << k.reply << log.raw();
    }
}

TEST_F(SocketTest, WithoutALimitOfItsOwnASessionHoldsAtMostTheDefault)
{
    // gRPC, metadata and provisioning sessions name no limit.
    peer.script("[{\"content_length\": " + std::to_string(KIV_HTTP_REPLY_LIMIT + 1ull) + ", \"body_size\": 10}]");
    Session s(plain_conn(peer.port()));
    KivLogCapture log(5);
    EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/big", nullptr, 0, 60000, false), -1);
    log.stop();
    EXPECT_TRUE(log.has("KIV00391", 2, "reply of 16777217 bytes exceeds the limit of 16777216 bytes")) << log.raw();
}

TEST_F(SocketTest, ATruncatingSessionKeepsTheStartAndDropsTheRest)
{
    // Whatever the length and framing, the exchange succeeds with the first
    // 1000 bytes held.
    const char *replies[] = {
        R"({"status": 422, "body_size": 3000000})",
        R"({"chunked": true, "body_size": 3000000, "chunks": [7000]})",
        R"({"no_length": true, "body_size": 3000000})",
        R"({"body_size": 999})",
    };
    for (const char *reply : replies) {
        peer.clear();
        peer.script(std::string("[") + reply + "]");
        kiv_http_conn c = plain_conn(peer.port());
        c.reply_limit = 1000;
        c.reply_truncate = 1;
        c.ignore_http_errors = 1;
        Session s(c);
        ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_POST, "/in", nullptr, 0, 20000, false), 0) << reply;
        std::string got = buffered_body(s);
        EXPECT_EQ(got, pattern_bytes(0, got.size() == 999 ? 999 : 1000)) << reply;
        EXPECT_EQ(kiv_socket_get_remaining(s), (int32_t)got.size());
    }
}

// ---------------------------------------------------------------- debug output

TEST_F(SocketTest, DebugOutputMasksCredentialsAndNeverShowsBodies)
{
    peer.script(R"([{"status": 503}, {"headers": [["Set-Cookie", "sid=SECRETCOOKIE"], ["X-Amz-Token", "SECRETTOKEN"]],
                     "body": "-----BEGIN PRIVATE KEY-----SECRETKEYBYTES"}])");
    kiv_http_conn c = plain_conn(peer.port());
    c.user = (char *)"agent";
    c.password = (char *)"SECRETPASSWORD";
    c.retry_on_server_errors = 1;
    Session s(c, true);
    // Secrets under names no word list would catch, as a transport
    // configuration may give them.
    const char *extra[] = {"Authorization: Bearer SECRETBEARER", "X-Pemra-API-Key: SECRETAPIKEY",
                           "Cookie: a=SECRETCOOKIE2", "X-Auth: SECRETXAUTH", "X-Ingest: SECRETINGEST",
                           "X-Account: SECRETACCOUNT"};
    KivLogCapture log(6);
    ASSERT_EQ(kiv_socket_send_request_ex(s, "/d", extra, 6, "SECRETUPLOAD", 12, 10000, KIV_HTTP_POST, false), 0);
    log.stop();
    const std::string &raw = log.raw();
    EXPECT_EQ(raw.find("SECRET"), std::string::npos) << raw;
    EXPECT_TRUE(log.has("KIV00354", 5, "> Authorization: ********"));
    EXPECT_TRUE(log.has("KIV00354", 5, "< Set-Cookie: ********"));
    EXPECT_TRUE(log.has("KIV00354", 5, "> POST /d HTTP/1.1"));
    EXPECT_TRUE(log.has("KIV00354", 5, "> X-Ingest: ********"));
    EXPECT_TRUE(log.has("KIV00354", 5, "> Content-Length: 12"));   // harmless values stay readable
    EXPECT_TRUE(log.has("KIV00355", 6, "] 12 bytes"));
    EXPECT_TRUE(log.has("KIV00364", 5, "\"http://********@127.0.0.1:"));
}

TEST(HttpDebug, OnlyKnownHarmlessHeaderValuesAreShown)
{
    struct Case {
        char marker;
        const char *line, *secret_path, *expect;
    };
    const Case cases[] = {
        {'>', "Host: 127.0.0.1:8080", nullptr, "Host: 127.0.0.1:8080"},
        {'>', "content-type: application/x-kiv-proto", nullptr, "content-type: application/x-kiv-proto"},
        {'>', "X-Proto-Version: 1.0", nullptr, "X-Proto-Version: 1.0"},
        {'>', "X-Role-Inst-ID: 1234", nullptr, "X-Role-Inst-ID: 1234"},
        {'>', "X-Auth: tok", nullptr, "X-Auth: ********"},
        {'>', "X-Ingest:tok", nullptr, "X-Ingest: ********"},
        {'>', "Authorization: Basic YQ==", nullptr, "Authorization: ********"},
        {'<', "Location: http://u:p@h/x", nullptr, "Location: ********"},
        {'<', "Set-Cookie: sid=1", nullptr, "Set-Cookie: ********"},
        {'<', "  folded-rest-of-a-value", nullptr, "********"},          // a continuation line
        {'<', "Host : x", nullptr, "********"},                          // no header name
        {'<', "HTTP/1.1 503 Service Unavailable", nullptr, "HTTP/1.1 503 Service Unavailable"},
        {'>', "GET /v/KEY123 HTTP/1.1", "/v/KEY123", "GET ******** HTTP/1.1"},
        {'>', "CONNECT h:443 HTTP/1.1", nullptr, "CONNECT h:443 HTTP/1.1"},
        {'*', "[HTTP/2] [1] [:method: GET]", nullptr, "[HTTP/2] [1] [:method: GET]"},
        {'*', "[HTTP/2] [1] [x-auth: a]b]", nullptr, "[HTTP/2] [1] [x-auth: ********]"},
        {'*', "[HTTP/2] [1] [user-agent: kiv]", nullptr, "[HTTP/2] [1] [user-agent: kiv]"},
        {'*', "Proxy auth using Basic with user 'pxuser'", nullptr, "Proxy auth using Basic with user '********'"},
        {'*', "Issue another request to this URL: 'http://u:p@h:1/x'", nullptr,
         "Issue another request to this URL: 'http://h:1/x'"},
    };
    for (const Case &c : cases) {
        char out[256];
        kiv_http_debug_mask_line(c.marker, c.line, strlen(c.line), c.secret_path, out, sizeof(out));
        EXPECT_STREQ(out, c.expect) << c.line;
    }
}

// ---------------------------------------------------------------- TLS and HTTP/2

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        http_init_once();
        ASSERT_TRUE(peer.start("http_peer.py", {"--tls-dir", tmp / "pki", "--name", "localhost", "--name",
                                                "127.0.0.1", "--name", "vhost.test", "--client-cert",
                                                "--alpn", "h2,http/1.1"}));
        ca = peer.hello("ca_crt");
        other_ca = peer.hello("other_ca_crt");
        cert = peer.hello("client_crt");
        key = peer.hello("client_key");
    }
    kiv_http_conn tls_conn(const std::string &ca_path)
    {
        kiv_http_conn c = plain_conn(peer.port());
        c.host = (char *)"localhost";
        c.use_tls = 1;
        c.verify_peer = 1;
        c.use_client_cert = 1;
        ca_store = ca_path;
        c.ca_path = (char *)ca_store.c_str();
        c.cert_path = (char *)cert.c_str();
        c.key_path = (char *)key.c_str();
        return c;
    }
    KivTempDir tmp;
    PeerProcess peer;
    std::string ca, other_ca, cert, key, ca_store;
};

TEST_F(TlsTest, CurrentBundleIsPreferredAndAWrongCaIsRefused)
{
    struct Case {
        std::string base, current;   // contents of ca_crt.pem and ca_crt.pem.current ("" = absent)
        bool ok;
    };
    std::string right = kiv_test_slurp(ca), wrong = kiv_test_slurp(other_ca);
    const Case cases[] = {
        {right, "", true},
        {wrong, "", false},
        {wrong, right, true},    // the .current file wins
        {right, wrong, false},
    };
    int n = 0;
    for (const Case &k : cases) {
        std::string dir = tmp / ("ca" + std::to_string(n++));
        ASSERT_TRUE(kiv_test_write_file(dir + "/ca_crt.pem", k.base));
        if (!k.current.empty()) {
            ASSERT_TRUE(kiv_test_write_file(dir + "/ca_crt.pem.current", k.current));
        }
        peer.script(R"([{"body": "secure"}])");
        Session s(tls_conn(dir + "/ca_crt.pem"));
        ASSERT_NE(s.s, nullptr);
        EXPECT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/t", nullptr, 0, 10000, false), k.ok ? 0 : -1) << n;
        if (k.ok) {
            EXPECT_EQ(buffered_body(s), "secure");
        }
        peer.clear();
    }
}

TEST_F(TlsTest, VirtualHostIsTheServerNameAndClientCertificateIsPresented)
{
    peer.script(R"([{"body": "v"}])");
    kiv_http_conn c = tls_conn(ca);
    c.host = (char *)"127.0.0.1";
    c.virtual_host = (char *)"vhost.test";
    Session s(c);
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/v", nullptr, 0, 10000, false), 0);
    json_t *recs = peer.records();
    json_t *r = json_array_get(recs, 0);
    EXPECT_EQ(rec_str(r, "sni"), "vhost.test");
    EXPECT_EQ(rec_str(r, "host"), "vhost.test:" + std::to_string(peer.port()));
    EXPECT_EQ(rec_str(r, "client_cn"), "test-host");
    EXPECT_EQ(rec_str(r, "version"), "HTTP/1.1");
    json_decref(recs);

    // without a client certificate the server refuses the handshake
    kiv_http_conn nc = tls_conn(ca);
    nc.use_client_cert = 0;
    Session n(nc);
    EXPECT_EQ(kiv_socket_send_request(n, KIV_HTTP_GET, "/v", nullptr, 0, 10000, false), -1);
}

TEST_F(TlsTest, Http2ByAlpnAndWithPriorKnowledge)
{
    for (int version : {2, 3}) {
        peer.clear();
        peer.script(R"([{"body": "h2 body"}])");
        kiv_http_conn c = tls_conn(ca);
        c.http_version = version;
        Session s(c);
        ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/h2", nullptr, 0, 10000, false), 0) << version;
        EXPECT_EQ(buffered_body(s), "h2 body");
        peer.script(R"([{"body": "again"}])");
        ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/h2b", nullptr, 0, 10000, false), 0) << version;
        EXPECT_EQ(buffered_body(s), "again");
        // ALPN sessions reuse their connection; prior-knowledge ones cannot
        // with this libcurl and open one per request.
        EXPECT_EQ(peer.connections(), version == 2 ? 1 : 2) << version;
        json_t *recs = peer.records();
        EXPECT_EQ(rec_str(json_array_get(recs, 0), "version"), "HTTP/2") << version;
        EXPECT_EQ(rec_str(json_array_get(recs, 0), "alpn"), "h2") << version;
        json_decref(recs);
    }
}

TEST_F(TlsTest, StreamedReplyOverHttp2PausesAfterItsHeaders)
{
    for (int version : {2, 3}) {
        peer.clear();
        peer.script(R"([{"body": "h2 stream", "chunks": [3, 3, 3], "chunk_delay_ms": 50}])");
        kiv_http_conn c = tls_conn(ca);
        c.http_version = version;
        Session s(c);
        KivLogCapture log(6);
        ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/h2s", nullptr, 0, 10000, true), 0) << version;
        std::string got;
        EXPECT_EQ(read_stream(s, &got, 1000), 0) << version;
        log.stop();
        EXPECT_EQ(got, "h2 stream") << version;
        EXPECT_TRUE(log.has("KIV00375", 6)) << version << "\n" << log.raw();
    }
}

TEST_F(TlsTest, ProtocolSwitchOverTls)
{
    peer.script(R"([{"status": 101, "headers": [["Upgrade", "echo"], ["Connection", "Upgrade"]], "echo": true}])");
    Session s(tls_conn(ca));
    const char *up[] = {"Upgrade: echo", "Connection: Upgrade"};
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/switch", up, 2, 10000, false), 0);
    ASSERT_EQ(kiv_socket_send_raw(s, "over tls", 8), 8);
    EXPECT_EQ(read_switched(s, 8), "over tls");
}

TEST_F(TlsTest, StreamedReplyThroughAProxyTunnel)
{
    // The proxy's own answer to CONNECT ends a header block too; only the
    // server's reply may pause the transfer for the caller.
    PeerProcess proxy;
    ASSERT_TRUE(proxy.start("proxy_peer.py"));
    peer.script(R"([{"body": "tunnelled stream"}])");
    std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
    kiv_http_conn c = tls_conn(ca);
    c.proxy = (char *)url.c_str();
    Session s(c);
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/s", nullptr, 0, 10000, true), 0);
    EXPECT_EQ(kiv_socket_get_response_code(s), 200);
    std::string got;
    EXPECT_EQ(read_stream(s, &got, 1000), 0);
    EXPECT_EQ(got, "tunnelled stream");
    json_t *rep = proxy.command(R"({"cmd": "records"})");
    json_t *recs = json_object_get(rep, "records");
    ASSERT_EQ(json_array_size(recs), 1u);
    EXPECT_EQ(rec_str(json_array_get(recs, 0), "method"), "CONNECT");
    json_decref(rep);
}

TEST(Http2, PriorKnowledgeOverAUnixSocket)
{
    http_init_once();
    KivTempDir tmp;
    std::string sock = tmp / "h2.sock";
    PeerProcess peer;
    ASSERT_TRUE(peer.start("http_peer.py", {"--unix", sock}));
    peer.script(R"([{"headers": [["content-type", "application/grpc"]], "body": "frame",
                     "trailers": [["grpc-status", "0"]]}, {"body": "second"}])");
    kiv_http_conn c = plain_conn(0);
    c.host = (char *)"localhost";
    c.unix_socket_path = (char *)sock.c_str();
    c.http_version = 3;
    Session s(c);
    const char *h[] = {"Content-Type: application/grpc", "TE: trailers"};
    ASSERT_EQ(kiv_socket_send_request_ex(s, "/runtime.v1.RuntimeService/Version", h, 2, "req", 3, 10000,
                                         KIV_HTTP_POST, false), 0);
    EXPECT_EQ(buffered_body(s), "frame");
    ASSERT_EQ(kiv_socket_send_request_ex(s, "/b", nullptr, 0, nullptr, 0, 10000, KIV_HTTP_GET, false), 0);
    EXPECT_EQ(buffered_body(s), "second");
    json_t *recs = peer.records();
    ASSERT_EQ(json_array_size(recs), 2u);
    EXPECT_EQ(rec_str(json_array_get(recs, 0), "version"), "HTTP/2");
    EXPECT_EQ(rec_str(json_array_get(recs, 0), "path"), "/runtime.v1.RuntimeService/Version");
    EXPECT_EQ(rec_body(json_array_get(recs, 0)), "req");
    json_decref(recs);
}

// ---------------------------------------------------------------- the controller session

namespace {

// Points the controller settings at a peer on 127.0.0.1 for one test and puts
// them back when it ends.
struct ControllerAt {
    kiv_config_state *st = kiv_config_get_state();
    kiv_config_state saved = *st;
    char host[16] = "127.0.0.1";
    char no_proxy[1] = "";
    ControllerAt(int port, bool tls)
    {
        st->controller_host = host;
        st->controller_port = (uint16_t)port;
        st->use_https = tls ? 1 : 0;
        st->mode = KIV_MODE_AGENT;
        st->proxy_url = no_proxy;
    }
    ~ControllerAt() { *st = saved; }
};

}  // namespace

TEST(ControllerSession, ProtocolHeadersIdentityAndVirtualHost)
{
    http_init_once();
    KivTempDir tmp;
    PeerProcess peer;
    ASSERT_TRUE(peer.start("http_peer.py"));
    peer.script(R"([{"headers": [["Content-Type", "application/x-kiv-proto"]], "body": "pkt"}])");
    ControllerAt at(peer.port(), false);
    char uuid[] = "ABCDEF01-2222-3333-4444-555555555555";
    at.st->host_uuid = uuid;
    at.st->role_instance_uuid = nullptr;
    kiv_socket *s = kiv_socket_connect();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(kiv_socket_send_header(s, nullptr, 0, 3, "deflate"), 0);
    ASSERT_EQ(kiv_socket_send_data(s, "/kiv/agent/x", nullptr, 0, "abc", 3, 10000), 0);
    kiv_socket_close(s, true);
    json_t *recs = peer.records();
    ASSERT_EQ(json_array_size(recs), 1u);
    json_t *r = json_array_get(recs, 0);
    EXPECT_EQ(rec_header(r, "X-Proto-Version"), "1.0");
    EXPECT_EQ(rec_header(r, "Content-Type"), "application/x-kiv-proto");
    EXPECT_EQ(rec_header(r, "Accept"), "application/x-kiv-proto");
    EXPECT_EQ(rec_header(r, "Content-Encoding"), "deflate");
    EXPECT_NE(rec_header(r, "X-SSL-Certificate-Subject").find("/CN=" + std::string(uuid)), std::string::npos);
    EXPECT_EQ(rec_str(r, "host"), std::string(kiv_config_builtin_controller_host()) + ":" + std::to_string(peer.port()));
    json_decref(recs);
}

TEST(ControllerSession, OverTlsTheKeyFileIsMadePrivateAndNoSubjectIsSent)
{
    http_init_once();
    KivTempDir tmp;
    PeerProcess peer;
    ASSERT_TRUE(peer.start("http_peer.py", {"--tls-dir", tmp / "pki", "--name", kiv_config_builtin_controller_host(),
                                            "--client-cert"}));
    peer.script(R"([{"body": "pkt"}])");
    std::string ca = peer.hello("ca_crt"), cert = peer.hello("client_crt"), key = tmp / "host_key.pem";
    ASSERT_TRUE(kiv_test_write_file(key, kiv_test_slurp(peer.hello("client_key")), 0644));
    ControllerAt at(peer.port(), true);
    kiv_config_state *st = at.st;
    st->https_verify_server = 1;
    st->ca_cert_path = ca.data();
    st->host_cert_path = cert.data();
    st->host_key_path = key.data();
    kiv_socket *s = kiv_socket_connect();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(kiv_test_file_mode(key), 0600);
    ASSERT_EQ(kiv_socket_send_header(s, nullptr, 0, 1, nullptr), 0);
    EXPECT_EQ(kiv_socket_send_data(s, "/x", nullptr, 0, "a", 1, 10000), 0);
    kiv_socket_close(s, false);
    json_t *recs = peer.records();
    ASSERT_EQ(json_array_size(recs), 1u);
    EXPECT_EQ(rec_header(json_array_get(recs, 0), "X-SSL-Certificate-Subject"), "<none>");
    EXPECT_EQ(rec_str(json_array_get(recs, 0), "sni"), kiv_config_builtin_controller_host());
    json_decref(recs);
}

TEST(ControllerSession, AReplyPastTheControlChannelLimitIsRefused)
{
    http_init_once();
    KivTempDir tmp;
    PeerProcess peer;
    ASSERT_TRUE(peer.start("http_peer.py"));
    // One byte more than the channel holds is announced; nothing else comes.
    peer.script("[{\"headers\": [[\"Content-Type\", \"application/x-kiv-proto\"]], \"content_length\": " +
                std::to_string(KIV_HTTP_CONTROL_REPLY_LIMIT + 1ull) + ", \"body_size\": 10}]");
    ControllerAt at(peer.port(), false);
    kiv_socket *s = kiv_socket_connect();
    ASSERT_NE(s, nullptr);
    KivLogCapture log(5);
    double t0 = now_seconds();
    ASSERT_EQ(kiv_socket_send_header(s, nullptr, 0, 3, nullptr), 0);
    EXPECT_EQ(kiv_socket_send_data(s, "/kiv/agent/x", nullptr, 0, "abc", 3, 60000), -1);
    EXPECT_LT(now_seconds() - t0, 5.0);
    log.stop();
    EXPECT_EQ(kiv_socket_get_response_size(s), 0u);
    kiv_socket_close(s, true);
    EXPECT_TRUE(log.has("KIV00391", 2, "reply of 67108865 bytes exceeds the limit of 67108864 bytes")) << log.raw();
}

TEST_F(TlsTest, Http2DebugOutputMasksCredentialsToo)
{
    peer.script(R"([{"headers": [["set-cookie", "sid=SECRETCOOKIE"]], "body": "SECRETBODY"}])");
    kiv_http_conn c = tls_conn(ca);
    c.http_version = 2;
    c.user = (char *)"agent";
    c.password = (char *)"SECRETPW";
    Session s(c, true);
    const char *extra[] = {"Authorization: Bearer SECRETBEARER", "X-aws-ec2-metadata-token: SECRETTOKEN"};
    KivLogCapture log(6);
    ASSERT_EQ(kiv_socket_send_request(s, KIV_HTTP_GET, "/h2", extra, 2, 10000, false), 0);
    log.stop();
    EXPECT_EQ(log.raw().find("SECRET"), std::string::npos) << log.raw();
    EXPECT_TRUE(log.has("KIV00354", 5, "HTTP/2")) << log.raw();
    EXPECT_TRUE(log.has("KIV00354", 5, "[authorization: ********]")) << log.raw();
}
