// Uploads to ingestion endpoints (test peers on loopback): the request the
// endpoint sees, failover across endpoints, the back-off that Retry-After
// starts and that carries over to the next call, the kept session, and the
// status record of every outcome.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "../config/kiv_config_state_fixture.h"
#include "../proto/kiv_control_proto.piqi.pb.h"
#include "../proto/transport.piqi.pb.h"
#include "kiv_build_config.h"
#include "kiv_http.h"
#include "kiv_test_support.h"
#include "kiv_transport.h"
#include "transport_peers.h"

namespace {

std::string b64decode(const char *text)
{
    // Small and local: the peer's JSON carries bodies in base64.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (const char *p = text; *p != '\0' && *p != '='; p++) {
        size_t v = alphabet.find(*p);
        if (v == std::string::npos)
            continue;
        acc = (acc << 6) | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += (char)((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// One upload as an ingest peer recorded it.
struct Upload {
    int conn = 0;
    std::string client_cn;
    std::string method, path, query, uri_ref, account, type, host, body, content_type, content_encoding;
    bool has_query = false;
    std::vector<std::pair<std::string, std::string>> headers;

    std::string header(const std::string &name) const
    {
        for (const auto &h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
                return h.second;
        return "<absent>";
    }
};

class Endpoint {
public:
    bool start(const std::vector<std::string> &args = {}) { return peer.start("ingest_peer.py", args); }
    int port() const { return peer.port(); }
    std::string hello(const char *key) const { return peer.hello(key); }
    void script(const std::string &replies) { peer.script(replies); }
    int connections() { return peer.connections(); }

    std::vector<Upload> uploads()
    {
        std::vector<Upload> out;
        json_t *r = peer.command("{\"cmd\":\"uploads\"}");
        json_t *list = json_object_get(r, "uploads");
        for (size_t i = 0; i < json_array_size(list); i++) {
            json_t *u = json_array_get(list, i);
            Upload up;
            up.conn = (int)json_integer_value(json_object_get(u, "conn"));
            up.client_cn = rec_str(u, "client_cn");
            up.method = rec_str(u, "method");
            up.path = rec_str(u, "path");
            up.has_query = json_is_string(json_object_get(u, "query"));
            up.query = rec_str(u, "query");
            up.uri_ref = rec_str(u, "uri_ref");
            up.account = rec_str(u, "account");
            up.type = rec_str(u, "type");
            up.host = rec_str(u, "host");
            up.content_type = rec_str(u, "content_type");
            up.content_encoding = rec_str(u, "content_encoding");
            json_t *body = json_object_get(u, "body_b64");
            up.body = json_is_string(body) ? b64decode(json_string_value(body)) : "<does not inflate>";
            json_t *hs = json_object_get(u, "headers");
            for (size_t j = 0; j < json_array_size(hs); j++) {
                json_t *h = json_array_get(hs, j);
                up.headers.push_back({json_string_value(json_array_get(h, 0)), json_string_value(json_array_get(h, 1))});
            }
            out.push_back(up);
        }
        json_decref(r);
        return out;
    }

    size_t count() { return uploads().size(); }

private:
    PeerProcess peer;
};

// The outcome of one send.
struct Sent {
    bool ok;
    int32_t code, error;
    bool has_details;
    std::string details;
    double seconds;
};

struct SendArgs {
    std::string type = "hostmeta";
    bool check_enabled = true;
    std::string content_type = "application/x-protobuf";
    std::vector<const char *> headers;
    const char *query = nullptr;
    int32_t level = 0;
    int32_t connect_timeout_ms = 5000;
    int32_t timeout_ms = 30000;
    uint32_t max_retries = 10;
    uint32_t max_backoff_ms = 900000;
};

class TransportSendTest : public KivConfigStateTest {
protected:
    Endpoint ep[3];
    kiv_control_proto::transport_config_input input;
    int version = 0;

    void SetUp() override
    {
        KivConfigStateTest::SetUp();
        http_init_once();
        for (Endpoint &e : ep)
            ASSERT_TRUE(e.start());
        // The controller is endpoint 2's peer: controller-relative endpoints go there.
        start_config(true);
        input.set_config_version("v0");
        input.mutable_config()->set_account_id("acct");
        input.mutable_config()->add_enabled_types("hostmeta");
    }

    // A fresh configuration whose controller is endpoint 2's peer, with direct
    // transport set locally on or off; nothing stored.
    void start_config(bool direct_transport, bool https = false)
    {
        kiv_config_state *st = configure("127.0.0.1", (uint16_t)ep[2].port(), https);
        ASSERT_NE(st, nullptr);
        st->use_direct_transport = direct_transport;
        st->use_direct_transport_set = 1;
        kiv_transport_config_remove();
    }

    transport::uri *explicit_endpoint(int i, const char *uri_ref = "/ingest")
    {
        transport::uri *u = input.mutable_config()->add_endpoints();
        u->set_schema(transport::http);
        u->set_host("127.0.0.1");
        u->set_port((uint32_t)ep[i].port());
        u->set_uri_ref(uri_ref);
        return u;
    }

    transport::uri *relative_endpoint(uint32_t port, const char *uri_ref = "/rel")
    {
        transport::uri *u = input.mutable_config()->add_endpoints();
        u->set_port(port);
        u->set_uri_ref(uri_ref);
        return u;
    }

    // Stores the configuration (a new version each time, so it is reloaded).
    void store()
    {
        input.set_config_version("v" + std::to_string(++version));
        kiv_control_proto::transport_config_error error;
        ASSERT_TRUE(kiv_transport_config_set(&input, &error)) << error.reason();
    }

    Sent send(const std::string &data = "payload", const SendArgs &a = SendArgs())
    {
        transport::status status;
        status.set_details("stale");
        time_t start = time(nullptr);
        Sent s;
        s.ok = kiv_transport_send_ex(data.data(), (int32_t)data.size(), a.type.c_str(), a.check_enabled,
                                     a.content_type.c_str(), a.headers.data(), (int32_t)a.headers.size(), a.query,
                                     a.level, a.connect_timeout_ms, a.timeout_ms, a.max_retries, a.max_backoff_ms,
                                     &status);
        s.seconds = difftime(time(nullptr), start);
        EXPECT_TRUE(status.IsInitialized());
        s.code = status.response_code();
        s.error = status.request_error();
        s.has_details = status.has_details();
        s.details = status.details();
        return s;
    }
};

TEST_F(TransportSendTest, TheEndpointGetsPathQueryHeadersAndTheInflatedBody)
{
    explicit_endpoint(0, "/ingest/v2");
    kiv_dict::elem *h = input.mutable_config()->mutable_request_headers()->add_elem();
    h->set_key("X-Ingest-Token");
    h->mutable_value()->set_str("tok-123");
    store();

    SendArgs a;
    a.level = 6;
    a.query = "source=agent&n=1";
    a.headers = {"X-Extra: yes"};
    std::string data(20000, 'z');
    data += "end";
    Sent s = send(data, a);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.code, 200);
    EXPECT_EQ(s.error, 0);
    EXPECT_FALSE(s.has_details);

    std::vector<Upload> up = ep[0].uploads();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].method, "POST");
    EXPECT_EQ(up[0].path, "/ingest/v2/acct/data/hostmeta");
    EXPECT_EQ(up[0].uri_ref, "/ingest/v2");
    EXPECT_EQ(up[0].account, "acct");
    EXPECT_EQ(up[0].type, "hostmeta");
    EXPECT_EQ(up[0].query, "source=agent&n=1");
    EXPECT_EQ(up[0].content_type, "application/x-protobuf");
    EXPECT_EQ(up[0].content_encoding, "deflate");
    EXPECT_EQ(up[0].body, data);
    EXPECT_EQ(up[0].header("X-Ingest-Token"), "tok-123");
    EXPECT_EQ(up[0].header("X-Extra"), "yes");
    EXPECT_EQ(up[0].host, "127.0.0.1:" + std::to_string(ep[0].port()));

    // Level 0: sent as it is, no Content-Encoding; an empty query adds nothing.
    a.level = 0;
    a.query = "";
    ASSERT_TRUE(send("plain", a).ok);
    up = ep[0].uploads();
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[1].content_encoding, "");
    EXPECT_EQ(up[1].header("Content-Encoding"), "<absent>");
    EXPECT_EQ(up[1].body, "plain");
    EXPECT_FALSE(up[1].has_query);

    // A URL longer than the session's limit is refused, never cut: a cut query
    // would deliver the data under other parameters. Nothing reaches the endpoint.
    std::string query(300, 'q');
    a.query = query.c_str();
    a.max_retries = 0;
    KivLogCapture logs;
    EXPECT_FALSE(send("q", a).ok);
    EXPECT_TRUE(logs.has("KIV00390", 2)) << logs.raw();
    EXPECT_EQ(ep[0].uploads().size(), 2u);
}

TEST_F(TransportSendTest, EnabledTypesAndCheckEnabled)
{
    explicit_endpoint(0);
    store();
    SendArgs a;
    a.type = "events";
    KivLogCapture logs;
    Sent s = send("x", a);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, 22);
    EXPECT_EQ(s.code, 0);
    EXPECT_EQ(s.details, "No transport config or data type events is not enabled");
    EXPECT_TRUE(logs.has("KIV01607", 5));
    EXPECT_EQ(ep[0].count(), 0u);

    a.check_enabled = false;   // the caller knows better: sent
    EXPECT_TRUE(send("x", a).ok);
    std::vector<Upload> up = ep[0].uploads();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].type, "events");
}

TEST_F(TransportSendTest, FailoverFromTheRememberedEndpointRunsThroughAllFromTheFirst)
{
    for (int i = 0; i < 3; i++)
        explicit_endpoint(i);
    store();

    // Endpoint 0 refuses, endpoint 1 accepts: it becomes the start.
    ep[0].script(R"([{"status": 400, "body": "no"}])");
    ASSERT_TRUE(send().ok);
    ASSERT_EQ(ep[0].count(), 1u);
    ASSERT_EQ(ep[1].count(), 1u);

    // Now endpoint 1 fails: the send tries 0, then 1 again, then 2.
    ep[1].script(R"([{"status": 400, "body": "b1"}, {"status": 404, "body": "b1 again"}])");
    ep[0].script(R"([{"status": 400, "body": "b0"}])");
    KivLogCapture logs;
    Sent s = send("second");
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.code, 200);
    EXPECT_EQ(s.error, 0);
    EXPECT_FALSE(s.has_details);
    EXPECT_EQ(ep[0].count(), 2u);
    EXPECT_EQ(ep[1].count(), 3u);
    EXPECT_EQ(ep[2].count(), 1u);
    std::vector<std::string> tried;
    for (const KivLogRecord &r : logs.find("KIV01611"))
        tried.push_back(r.text.substr(r.text.find("endpoint (") + 10, 1));
    EXPECT_EQ(tried, (std::vector<std::string>{"1", "0", "1"}));
    std::string p2 = std::to_string(ep[2].port());
    EXPECT_TRUE(logs.has("KIV01610", 5, "Successfully sent data to (2) http://127.0.0.1:" + p2 + "/ingest/acct/data/hostmeta"));

    // The next send starts at endpoint 2; when everything fails the status is
    // the last endpoint's answer.
    ep[2].script(R"([{"status": 403, "body": "forbidden here"}])");
    ep[0].script(R"([{"status": 400, "body": "b0"}])");
    ep[1].script(R"([{"status": 400, "body": "b1"}])");
    ep[2].script(R"([{"status": 401, "body": "last word"}])");
    s = send("third");
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.code, 401);
    EXPECT_EQ(s.error, 0);
    EXPECT_EQ(s.details, "last word");
    EXPECT_EQ(ep[2].count(), 3u);
    EXPECT_EQ(ep[0].count(), 3u);
}

TEST_F(TransportSendTest, ARefusedConnectionFailsOverAndEndsWithItsStatus)
{
    transport::uri *dead = explicit_endpoint(0);
    dead->set_port(1);   // nothing listens there
    store();
    KivLogCapture logs;
    Sent s = send();
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.code, 0);
    EXPECT_EQ(s.error, 5);
    const std::string text = "Could not transport data to endpoint (0) http://127.0.0.1:1/ingest/acct/data/hostmeta";
    EXPECT_EQ(s.details, text);
    EXPECT_TRUE(logs.has("KIV01609", 2, text));

    // With a working endpoint after it, the data goes there.
    explicit_endpoint(1);
    store();
    s = send();
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.error, 0);
    EXPECT_EQ(ep[1].count(), 1u);
}

TEST_F(TransportSendTest, ExplicitEndpointsAreSkippedWhileDirectTransportIsOff)
{
    start_config(false);
    explicit_endpoint(0);
    relative_endpoint(0);
    store();
    KivLogCapture logs;
    Sent s = send();
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(ep[0].count(), 0u);
    const std::string p0 = std::to_string(ep[0].port());
    EXPECT_TRUE(logs.has("KIV01613", 5, "Transport endpoint (0) http://127.0.0.1:" + p0 + " is disabled by local config"));
    // The controller-relative endpoint went to the controller, named by its
    // virtual host.
    std::vector<Upload> up = ep[2].uploads();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].path, "/rel/acct/data/hostmeta");
    EXPECT_EQ(up[0].host, std::string(KIV_BUILD_CONTROLLER_HOST) + ":" + std::to_string(ep[2].port()));

    // When the disabled endpoint is the last one tried, its status is final.
    input.mutable_config()->clear_endpoints();
    explicit_endpoint(0);
    store();
    s = send();
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, 1);
    EXPECT_EQ(s.code, 0);
    EXPECT_EQ(s.details, "Transport endpoint (0) http://127.0.0.1:" + p0 + " is disabled by local config");
}

TEST_F(TransportSendTest, AKeptSessionStopsAtAnExplicitEndpointOnceDirectTransportIsOff)
{
    explicit_endpoint(0);
    store();
    ASSERT_TRUE(send().ok);
    // Direct transport switched off locally (a pushed value does the same);
    // the stored configuration is unchanged.
    start_config(false);
    store();   // start_config removed it; the same endpoints, a new version
    Sent s = send();
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, 1);
    EXPECT_EQ(ep[0].count(), 1u);
}

TEST_F(TransportSendTest, AnHttpsEndpointIsCheckedWithTheControllersTlsSettings)
{
    Endpoint tls;
    ASSERT_TRUE(tls.start({"--tls-dir", tmp / "pki", "--client-cert"}));
    // The controller's TLS files: its CA bundle in the base directory and the
    // host certificate and key in the shared one.
    ASSERT_TRUE(kiv_test_write_file(base() + "/etc/ca_crt.pem", kiv_test_slurp(tls.hello("ca_crt"))));
    ASSERT_TRUE(kiv_test_write_file(shared() + "/etc/host_crt.pem", kiv_test_slurp(tls.hello("client_crt"))));
    ASSERT_TRUE(kiv_test_write_file(shared() + "/etc/host_key.pem", kiv_test_slurp(tls.hello("client_key")), 0600));
    start_config(true, true);

    transport::uri *u = input.mutable_config()->add_endpoints();
    u->set_schema(transport::https);
    u->set_host("127.0.0.1");
    u->set_port((uint32_t)tls.port());
    u->set_uri_ref("/secure");
    store();
    Sent s = send("over tls");
    EXPECT_TRUE(s.ok) << s.details;
    std::vector<Upload> up = tls.uploads();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].body, "over tls");
    EXPECT_EQ(up[0].path, "/secure/acct/data/hostmeta");
    EXPECT_FALSE(up[0].client_cn.empty());   // the host certificate was presented

    // A server the controller's CA did not sign is refused.
    ASSERT_TRUE(kiv_test_write_file(base() + "/etc/ca_crt.pem", kiv_test_slurp(tls.hello("other_ca_crt"))));
    store();
    s = send("not sent");
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, 5);
    EXPECT_EQ(s.details, "Could not transport data to endpoint (0) https://127.0.0.1:" + std::to_string(tls.port()) +
                             "/secure/acct/data/hostmeta");
    EXPECT_EQ(tls.uploads().size(), 1u);
}

TEST_F(TransportSendTest, ControllerRelativeEndpointsUseTheControllerWithTheirOwnPort)
{
    relative_endpoint((uint32_t)ep[1].port(), "/r1");
    store();
    ASSERT_TRUE(send().ok);
    std::vector<Upload> up = ep[1].uploads();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].path, "/r1/acct/data/hostmeta");
    EXPECT_EQ(up[0].host, std::string(KIV_BUILD_CONTROLLER_HOST) + ":" + std::to_string(ep[1].port()));
    EXPECT_EQ(ep[2].count(), 0u);
}

TEST_F(TransportSendTest, RetryAfterBeyondTheMaximumBackOff)
{
    for (int i = 0; i < 3; i++)
        explicit_endpoint(i);
    store();

    // 3000 s asked, at most 900 s allowed, 120 s left: the next endpoint is not
    // tried and the send ends with the 503.
    ep[0].script(R"([{"status": 503, "retry_after": 3000, "body": "busy"}])");
    SendArgs a;
    a.timeout_ms = 120000;
    a.max_backoff_ms = 900000;
    KivLogCapture logs;
    Sent s = send("x", a);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.code, 503);
    EXPECT_EQ(s.error, 0);
    EXPECT_EQ(s.details, "busy");
    EXPECT_LT(s.seconds, 10);
    EXPECT_EQ(ep[1].count(), 0u);
    EXPECT_TRUE(logs.has("KIV01614", 2, "Transfer timeout has expired or back-off period exceeds remaining timeout"));
    EXPECT_TRUE(logs.has("KIV01611", 2, "Received 503 response transporting to endpoint (0)"));

    // The back-off outlives the call: the next one sends nothing.
    s = send("y", a);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.code, 0);
    EXPECT_EQ(s.error, 11);
    EXPECT_EQ(s.details, "Transfer timeout has expired or back-off period exceeds remaining timeout");
    EXPECT_EQ(ep[0].count(), 1u);
    EXPECT_EQ(ep[1].count(), 0u);
    EXPECT_EQ(ep[2].count(), 0u);

    // A new configuration forgets the back-off. With at most 2 s of back-off,
    // the next endpoint is tried after waiting them.
    store();
    ep[0].script(R"([{"status": 503, "retry_after": 3000, "body": "busy"}])");
    a.max_backoff_ms = 2000;
    a.timeout_ms = 30000;
    KivLogCapture logs2;
    s = send("z", a);
    EXPECT_TRUE(s.ok);
    EXPECT_GE(s.seconds, 2);
    // What is left of the 2 s, counted in milliseconds.
    EXPECT_TRUE(logs2.has("KIV01615", 5, "Retry-After: sleeping for 2000 ms") ||
                logs2.has("KIV01615", 5, "Retry-After: sleeping for 19"))
        << logs2.raw();
    ASSERT_EQ(ep[1].count(), 1u);
    // ...and the back-off is used up.
    s = send("again", a);
    EXPECT_TRUE(s.ok);
    EXPECT_LT(s.seconds, 2);
}

TEST_F(TransportSendTest, ASpentTimeOutSendsNothing)
{
    explicit_endpoint(0);
    store();
    SendArgs a;
    a.timeout_ms = 0;
    Sent s = send("x", a);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, 11);
    EXPECT_EQ(ep[0].count(), 0u);
}

TEST_F(TransportSendTest, ServerErrorsAreRetriedBySessionUnlessRetriesAreOff)
{
    explicit_endpoint(0);
    explicit_endpoint(1);
    store();
    ep[0].script(R"([{"status": 503, "body": "once"}])");
    ASSERT_TRUE(send().ok);
    EXPECT_EQ(ep[0].count(), 2u);   // the session retried at once
    EXPECT_EQ(ep[1].count(), 0u);

    // Without retries a 503 moves on to the next endpoint, without back-off
    // (no Retry-After is read).
    ep[0].script(R"([{"status": 503, "retry_after": 60, "body": "busy"}])");
    SendArgs a;
    a.max_retries = 0;
    Sent s = send("x", a);
    EXPECT_TRUE(s.ok);
    EXPECT_LT(s.seconds, 10);
    EXPECT_EQ(ep[0].count(), 3u);
    EXPECT_EQ(ep[1].count(), 1u);
}

TEST_F(TransportSendTest, AnErrorBodyGivesAtMost1000BytesOfDetails)
{
    explicit_endpoint(0);
    store();
    ep[0].script(R"([{"status": 422, "body_size": 5000}])");
    Sent s = send();
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.code, 422);
    ASSERT_EQ(s.details.size(), 1000u);
    for (size_t i = 0; i < s.details.size(); i++)
        ASSERT_EQ((unsigned char)s.details[i], i % 251) << i;

    ep[0].script(R"([{"status": 400}])");   // no body: no details
    s = send();
    EXPECT_EQ(s.code, 400);
    EXPECT_FALSE(s.has_details);
}

TEST_F(TransportSendTest, AnEndpointsLongReplyIsNotHeldInMemory)
{
    // Only the first 1000 bytes of a reply are ever read: the kept session
    // holds no more of a 6 MiB one, however it is framed.
    explicit_endpoint(0);
    store();
    ASSERT_TRUE(send("warm-up").ok);
    const char *replies[] = {R"({"status": 200, "body_size": 6291456})",
                             R"({"status": 200, "chunked": true, "body_size": 6291456})"};
    for (const char *reply : replies) {
        ep[0].script(std::string("[") + reply + "]");
        size_t held_before = kiv_test_heap_in_use();
        Sent s = send();
        size_t held_after = kiv_test_heap_in_use();
        EXPECT_TRUE(s.ok) << reply;
        EXPECT_EQ(s.code, 200);
        EXPECT_LT(held_after, held_before + 1048576) << reply << ": " << held_after - held_before << " bytes more";
    }
}

TEST_F(TransportSendTest, TheSessionIsKeptAcrossSends)
{
    explicit_endpoint(0);
    store();
    for (int i = 0; i < 100; i++)
        ASSERT_TRUE(send("n" + std::to_string(i)).ok) << i;
    std::vector<Upload> up = ep[0].uploads();
    ASSERT_EQ(up.size(), 100u);
    EXPECT_EQ(up[99].body, "n99");
    EXPECT_EQ(ep[0].connections(), 1);

    // Other connection settings: a new session.
    SendArgs a;
    a.connect_timeout_ms = 7000;
    KivLogCapture logs;
    ASSERT_TRUE(send("x", a).ok);
    EXPECT_TRUE(logs.has("KIV01616", 5, "Connection settings have changed, resetting existing connection handle"));
    EXPECT_EQ(ep[0].connections(), 2);

    // A changed configuration: a new session, from endpoint 0.
    explicit_endpoint(1);
    store();
    ASSERT_TRUE(send("y", a).ok);
    EXPECT_EQ(ep[0].connections(), 3);
    EXPECT_EQ(ep[1].count(), 0u);
}

TEST_F(TransportSendTest, AChangedConfigurationStartsAgainAtTheFirstEndpoint)
{
    explicit_endpoint(0);
    explicit_endpoint(1);
    store();
    ep[0].script(R"([{"status": 400, "body": "no"}])");
    ASSERT_TRUE(send().ok);                 // endpoint 1 accepted
    ASSERT_TRUE(send().ok);                 // and is the start now
    EXPECT_EQ(ep[0].count(), 1u);
    EXPECT_EQ(ep[1].count(), 2u);
    store();                                // same endpoints, new version
    ASSERT_TRUE(send().ok);
    EXPECT_EQ(ep[0].count(), 2u);
    EXPECT_EQ(ep[1].count(), 2u);
}

}  // namespace

// An explicit endpoint that redirects to another origin does not take the
// configured header lines, nor the caller's credentials, along; a
// controller-relative endpoint is the controller's connection and keeps them.
TEST_F(TransportSendTest, AnExplicitEndpointsCredentialsStayWithItsOrigin)
{
    struct Case {
        bool explicit_one;
        bool sent;
    };
    const Case cases[] = {{true, false}, {false, true}};
    kiv_dict::elem *h = input.mutable_config()->mutable_request_headers()->add_elem();
    h->set_key("X-Ingest-Token");
    h->mutable_value()->set_str("tok-123");
    for (const Case &k : cases) {
        input.mutable_config()->clear_endpoints();
        if (k.explicit_one)
            explicit_endpoint(0, "/in");
        else
            relative_endpoint((uint32_t)ep[0].port(), "/in");
        store();
        ep[0].script("[{\"status\": 307, \"headers\": [[\"Location\", \"http://127.0.0.1:" +
                     std::to_string(ep[1].port()) + "/moved/acct/data/hostmeta\"]]}]");
        SendArgs a;
        a.headers = {"Authorization: Bearer b-1"};
        Sent s = send("payload", a);
        EXPECT_TRUE(s.ok) << k.explicit_one;
        std::vector<Upload> up = ep[1].uploads();
        ASSERT_FALSE(up.empty()) << k.explicit_one;
        const Upload &last = up.back();
        EXPECT_EQ(last.uri_ref, "/moved");
        EXPECT_EQ(last.body, "payload");
        EXPECT_EQ(last.content_type, "application/x-protobuf");
        EXPECT_EQ(last.header("X-Ingest-Token"), k.sent ? "tok-123" : "<absent>") << k.explicit_one;
        EXPECT_EQ(last.header("Authorization"), k.sent ? "Bearer b-1" : "<absent>") << k.explicit_one;
        // The endpoint itself got them.
        std::vector<Upload> first = ep[0].uploads();
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first.back().header("X-Ingest-Token"), "tok-123");
        EXPECT_EQ(first.back().header("Authorization"), "Bearer b-1");
    }
}

// An explicit endpoint moved by a permanent redirect: the kept session goes
// to the new origin from then on, and none of the endpoint's header lines nor
// the caller's credentials go there with the next upload.
TEST_F(TransportSendTest, AnEndpointMovedElsewhereGetsNoneOfItsHeaderLinesThere)
{
    kiv_dict::elem *h = input.mutable_config()->mutable_request_headers()->add_elem();
    h->set_key("X-Ingest-Token");
    h->mutable_value()->set_str("tok-123");
    explicit_endpoint(0, "/in");
    store();
    ep[0].script("[{\"status\": 308, \"headers\": [[\"Location\", \"http://127.0.0.1:" + std::to_string(ep[1].port()) +
                 "/moved/acct/data/hostmeta\"]]}]");
    SendArgs a;
    a.headers = {"Authorization: Bearer b-1"};
    ASSERT_TRUE(send("first", a).ok);
    ASSERT_TRUE(send("second", a).ok);
    std::vector<Upload> up = ep[1].uploads();
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0].uri_ref, "/moved");
    EXPECT_EQ(up[1].uri_ref, "/in");   // the next upload goes to the moved session's origin
    for (const Upload &u : up) {
        EXPECT_EQ(u.header("X-Ingest-Token"), "<absent>") << u.body;
        EXPECT_EQ(u.header("Authorization"), "<absent>") << u.body;
        EXPECT_EQ(u.content_type, "application/x-protobuf") << u.body;
    }
    EXPECT_EQ(up[1].body, "second");
    std::vector<Upload> first = ep[0].uploads();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].header("X-Ingest-Token"), "tok-123");
}
