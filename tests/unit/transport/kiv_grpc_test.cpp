// The unary gRPC client against a scripted gRPC peer on a unix socket (for
// what a healthy server never sends) and against a real containerd (the CRI
// calls the container metadata makes).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../config/kiv_config_state_fixture.h"
#include "../proto/cri_api.pb.h"
#include "../proto/transport.piqi.pb.h"
#include "kiv_buffer.h"
#include "kiv_grpc.h"
#include "kiv_http.h"
#include "kiv_test_support.h"
#include "transport_peers.h"

namespace {

std::string unhex(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += (char)std::stoi(text.substr(i, 2), nullptr, 16);
    return out;
}

std::string frame(const std::string &payload, uint8_t flag = 0, int64_t length = -1)
{
    uint32_t n = length < 0 ? (uint32_t)payload.size() : (uint32_t)length;
    std::string f(1, (char)flag);
    f += (char)(n >> 24);
    f += (char)(n >> 16);
    f += (char)(n >> 8);
    f += (char)n;
    return f + payload;
}

// One call as the peer recorded it.
struct Call {
    std::string path, version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> frames;
    std::vector<int> flags;
    std::string frame_error;

    std::string header(const std::string &name) const
    {
        for (const auto &h : headers)
            if (h.first == name)
                return h.second;
        return "<absent>";
    }
};

class GrpcTest : public KivConfigStateTest {
protected:
    PeerProcess peer;
    std::string socket_path;
    kiv_socket *session = nullptr;

    void SetUp() override
    {
        KivConfigStateTest::SetUp();
        http_init_once();
        socket_path = tmp / "grpc.sock";
        ASSERT_TRUE(peer.start("grpc_peer.py", {"--unix", socket_path}));
    }

    void TearDown() override
    {
        kiv_grpc_close(&session);
        peer.stop();
    }

    kiv_socket *connect(int32_t transfer_timeout_ms = 10000)
    {
        kiv_http_conn conn;
        memset(&conn, 0, sizeof conn);
        conn.host = (char *)"localhost";
        conn.unix_socket_path = (char *)socket_path.c_str();
        conn.connect_timeout_ms = 5000;
        conn.transfer_timeout_ms = transfer_timeout_ms;
        // The forced settings of a gRPC session win over what the caller set.
        conn.ignore_http_errors = 1;
        conn.accept_type = (char *)"text/html";
        conn.http_version = 1;
        conn.accept_encoding = 1;
        kiv_grpc_close(&session);
        session = kiv_grpc_connect(&conn);
        return session;
    }

    // Scripts one reply: `fields` is the inside of a JSON object of grpc_peer.py.
    void script(const std::string &fields) { peer.script("[{" + fields + "}]"); }

    std::vector<Call> calls()
    {
        std::vector<Call> out;
        json_t *r = peer.command("{\"cmd\":\"calls\"}");
        json_t *list = json_object_get(r, "calls");
        for (size_t i = 0; i < json_array_size(list); i++) {
            json_t *c = json_array_get(list, i);
            Call call;
            call.path = rec_str(c, "path");
            call.version = rec_str(c, "version");
            json_t *hs = json_object_get(c, "headers");
            for (size_t j = 0; j < json_array_size(hs); j++) {
                json_t *h = json_array_get(hs, j);
                call.headers.push_back({json_string_value(json_array_get(h, 0)), json_string_value(json_array_get(h, 1))});
            }
            json_t *fs = json_object_get(c, "frames_hex");
            for (size_t j = 0; j < json_array_size(fs); j++)
                call.frames.push_back(unhex(json_string_value(json_array_get(fs, j))));
            json_t *fl = json_object_get(c, "flags");
            for (size_t j = 0; j < json_array_size(fl); j++)
                call.flags.push_back((int)json_integer_value(json_array_get(fl, j)));
            json_t *fe = json_object_get(c, "frame_error");
            call.frame_error = json_is_string(fe) ? json_string_value(fe) : "";
            out.push_back(call);
        }
        json_decref(r);
        return out;
    }

    // A raw call of "/test.Svc/Do" with `request`; the reply payloads in *reply.
    bool call_raw(const std::string &request, std::string *reply)
    {
        kiv_buffer buf = {};
        kiv_buffer_append(&buf, "stale", 5);
        bool ok = kiv_grpc_call_raw(session, "/test.Svc/Do", request.data(), (uint32_t)request.size(), &buf);
        *reply = std::string((const char *)buf.data, buf.size);
        if (!ok) {
            EXPECT_EQ(buf.data, nullptr);   // freed on failure
            EXPECT_EQ(buf.size, 0u);
        }
        kiv_buffer_free(&buf);
        return ok;
    }
};

TEST_F(GrpcTest, OneRequestFrameWithTheGrpcHeaders)
{
    ASSERT_NE(configure(), nullptr);
    ASSERT_NE(connect(), nullptr);
    script("\"messages_hex\": [\"" + hex("pong") + "\"]");
    std::string reply;
    ASSERT_TRUE(call_raw("ping", &reply));
    EXPECT_EQ(reply, "pong");

    std::vector<Call> c = calls();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].path, "/test.Svc/Do");
    EXPECT_EQ(c[0].version, "HTTP/2");
    EXPECT_EQ(c[0].frame_error, "");
    ASSERT_EQ(c[0].frames, std::vector<std::string>{"ping"});
    EXPECT_EQ(c[0].flags, std::vector<int>{0});
    EXPECT_EQ(c[0].header("content-type"), "application/grpc");
    EXPECT_EQ(c[0].header("te"), "trailers");
    EXPECT_EQ(c[0].header("user-agent"), "grpc-c-zo_testapp/1.0.0 (Linux-i386-libc6_2.7)");
    EXPECT_EQ(c[0].header("grpc-accept-encoding"), "identity");
    EXPECT_EQ(c[0].header("grpc-timeout"), "10000m");
    EXPECT_EQ(c[0].header("accept-encoding"), "<absent>");
}

TEST_F(GrpcTest, TheUserAgentIsCutTo63Characters)
{
    instance_id = "a-component-name-long-enough-to-overflow-the-agent-line";
    ASSERT_NE(configure(), nullptr);
    ASSERT_NE(connect(), nullptr);
    script("");
    std::string reply;
    ASSERT_TRUE(call_raw("x", &reply));
    std::vector<Call> c = calls();
    ASSERT_EQ(c.size(), 1u);
    std::string full = "grpc-c-zo_" + instance_id + "/1.0.0 (Linux-i386-libc6_2.7)";
    EXPECT_EQ(c[0].header("user-agent"), full.substr(0, 63 - strlen("user-agent: ")));
}

TEST_F(GrpcTest, GrpcTimeoutIsSentInMillisecondsOrWholeSeconds)
{
    ASSERT_NE(configure(), nullptr);
    struct Case { int32_t timeout_ms; const char *expect; };
    const Case cases[] = {
        {1500, "1500m"},
        {99999999, "99999999m"},
        {100000000, "100000S"},
        {100000999, "100000S"},   // rounded down
        {0, "120000m"},           // a session's default time-out
    };
    for (const Case &c : cases) {
        ASSERT_NE(connect(c.timeout_ms), nullptr);
        script("");
        std::string reply;
        EXPECT_TRUE(call_raw("", &reply));
        std::vector<Call> got = calls();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().header("grpc-timeout"), c.expect) << c.timeout_ms;
        // An empty request is still one frame.
        EXPECT_EQ(got.back().frames, std::vector<std::string>{""});
    }
}

TEST_F(GrpcTest, RepliesAHealthyServerNeverSends)
{
    ASSERT_NE(configure(), nullptr);
    ASSERT_NE(connect(), nullptr);
    struct Case {
        const char *what;
        std::string fields;
        bool ok;
        std::string reply;        // payloads on success
        const char *code;         // record on failure
        std::string fragment;
    };
    const std::string path = "'/test.Svc/Do'";
    const Case cases[] = {
        {"status 0, no frames", "\"status\": 0", true, "", nullptr, ""},
        {"trailers only, status 0", "\"trailers_only\": true", true, "", nullptr, ""},
        {"two messages", "\"messages_hex\": [\"" + hex("ab") + "\", \"" + hex("cde") + "\"]", true, "abcde", nullptr, ""},
        {"an empty message", "\"messages_hex\": [\"\"]", true, "", nullptr, ""},
        {"status 5 with a message", "\"status\": 5, \"message\": \"no such thing\"", false, "", "KIV02101",
         "Received gRPC error response for " + path + ": (5) no such thing"},
        {"trailers only, status 7", "\"trailers_only\": true, \"status\": 7", false, "", "KIV02101", ": (7) "},
        {"no grpc-status after HTTP 200", "\"messages_hex\": [\"" + hex("ab") + "\"], \"no_status\": true", false, "",
         "KIV02101", "Received gRPC error response for " + path + ": () "},
        {"a status that is not a plain number", "\"status\": \"0x\"", false, "", "KIV02101", ": (0x) "},
        {"compression flag set", "\"messages_hex\": [\"" + hex("abc") + "\"], \"compressed\": true", false, "",
         "KIV02103", "Received invalid gRPC message header for " + path + " (compressed = 1, size = 3)"},
        {"a frame of 2^31 bytes", "\"raw_hex\": \"" + hex(frame("abc", 0, 0x80000000ll)) + "\"", false, "", "KIV02103",
         "(compressed = 0, size = 2147483648)"},
        {"a runt frame", "\"raw_hex\": \"" + hex(frame("abc", 0, 100)) + "\"", false, "", "KIV02104",
         "Received runt gRPC message for " + path + " (3 of 100 bytes)"},
        {"a runt frame after a good one", "\"raw_hex\": \"" + hex(frame("ok") + frame("abc", 0, 4)) + "\"", false, "",
         "KIV02104", "(3 of 4 bytes)"},
        {"a runt frame header", "\"raw_hex\": \"" + hex(frame("ab") + std::string("\0\0\0", 3)) + "\"", false, "",
         "KIV02102", "Failed to receive gRPC message header for " + path + ": (2)"},
        {"HTTP 503", "\"http_status\": 503", false, "", "KIV02100", "Transport failed for gRPC request " + path},
    };
    for (const Case &c : cases) {
        script(c.fields);
        KivLogCapture logs;
        std::string reply;
        EXPECT_EQ(call_raw("q", &reply), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(reply, c.reply) << c.what;
        } else {
            EXPECT_TRUE(logs.has(c.code, 2, c.fragment)) << c.what << "\n" << logs.raw();
        }
    }
    // The session stays usable after each failure: every call was answered.
    EXPECT_EQ(calls().size(), sizeof(cases) / sizeof(cases[0]));
}

TEST_F(GrpcTest, FailuresAreLoggedAtTheSessionsLevel)
{
    ASSERT_NE(configure(), nullptr);
    ASSERT_NE(connect(), nullptr);
    kiv_grpc_set_log_level(session, 5);
    script("\"status\": 14, \"message\": \"unavailable\"");
    KivLogCapture logs;
    std::string reply;
    EXPECT_FALSE(call_raw("q", &reply));
    EXPECT_TRUE(logs.has("KIV02101", 5, "(14) unavailable")) << logs.raw();
}

TEST_F(GrpcTest, TypedCallsCheckRequiredFields)
{
    ASSERT_NE(configure(), nullptr);
    ASSERT_NE(connect(), nullptr);

    // A request without its required fields is not sent.
    transport::uri partial;
    partial.set_port(1);
    transport::status response;
    response.set_response_code(9);
    {
        KivLogCapture logs;
        EXPECT_FALSE(kiv_grpc_call(session, "/t.S/M", false, partial, &response));
        EXPECT_TRUE(logs.has("KIV02106", 2, "Failed to serialize gRPC input for '/t.S/M' with missing required fields: uri_ref"))
            << logs.raw();
        EXPECT_FALSE(response.has_response_code());   // cleared
        EXPECT_TRUE(calls().empty());
    }

    // With allow-partial it goes, and a reply missing fields is accepted.
    transport::status reply_part;
    reply_part.set_response_code(200);
    script("\"messages_hex\": [\"" + hex(reply_part.SerializePartialAsString()) + "\"]");
    ASSERT_TRUE(kiv_grpc_call(session, "/t.S/M", true, partial, &response));
    EXPECT_EQ(response.response_code(), 200);
    EXPECT_FALSE(response.has_request_error());
    std::vector<Call> c = calls();
    ASSERT_EQ(c.size(), 1u);
    transport::uri sent;
    ASSERT_TRUE(sent.ParsePartialFromString(c[0].frames.at(0)));
    EXPECT_EQ(sent.port(), 1u);

    // Without it, the same reply fails.
    transport::uri full = partial;
    full.set_uri_ref("/x");
    script("\"messages_hex\": [\"" + hex(reply_part.SerializePartialAsString()) + "\"]");
    {
        KivLogCapture logs;
        EXPECT_FALSE(kiv_grpc_call(session, "/t.S/M", false, full, &response));
        EXPECT_TRUE(logs.has("KIV02109", 2, "Failed to parse gRPC output for '/t.S/M' with missing required fields: request_error"));
        EXPECT_FALSE(response.has_response_code());
    }

    // Bytes that do not parse.
    script("\"messages_hex\": [\"ffffffff\"]");
    {
        KivLogCapture logs;
        EXPECT_FALSE(kiv_grpc_call(session, "/t.S/M", false, full, &response));
        EXPECT_TRUE(logs.has("KIV02108", 2, "Failed to parse gRPC output for '/t.S/M' with size 4"));
    }
}

TEST_F(GrpcTest, SeveralReplyMessagesMergeAndNoMessageLeavesAnEmptyResponse)
{
    ASSERT_NE(configure(), nullptr);
    ASSERT_NE(connect(), nullptr);
    runtime::v1::VersionResponse a, b;
    a.set_version("0.1.0");
    a.set_runtime_name("first");
    b.set_runtime_name("second");
    b.set_runtime_version("1.7");
    script("\"messages_hex\": [\"" + hex(a.SerializeAsString()) + "\", \"" + hex(b.SerializeAsString()) + "\"]");
    runtime::v1::VersionRequest request;
    request.set_version("v1");
    runtime::v1::VersionResponse response;
    ASSERT_TRUE(kiv_grpc_call(session, "/runtime.v1.RuntimeService/Version", false, request, &response));
    EXPECT_EQ(response.version(), "0.1.0");
    EXPECT_EQ(response.runtime_name(), "second");   // later fields win
    EXPECT_EQ(response.runtime_version(), "1.7");

    script("\"status\": 0");
    response.set_version("stale");
    ASSERT_TRUE(kiv_grpc_call(session, "/runtime.v1.RuntimeService/Version", false, request, &response));
    EXPECT_EQ(response.ByteSizeLong(), 0u);
}

TEST_F(GrpcTest, CloseForgetsTheSession)
{
    ASSERT_NE(connect(), nullptr);
    kiv_grpc_close(&session);
    EXPECT_EQ(session, nullptr);
    kiv_grpc_close(&session);    // nothing for a NULL session
    kiv_grpc_close(nullptr);
}

// ---------------------------------------------------------------------------
// A real container runtime

class ContainerdTest : public KivConfigStateTest {
protected:
    static PeerProcess *containerd;
    static std::string socket_path;

    static void SetUpTestSuite()
    {
        http_init_once();
        containerd = new PeerProcess();
        ASSERT_TRUE(containerd->start("grpc_peer.py", {"--containerd"}));
        socket_path = containerd->hello("socket");
    }

    static void TearDownTestSuite()
    {
        delete containerd;
        containerd = nullptr;
    }
};
PeerProcess *ContainerdTest::containerd;
std::string ContainerdTest::socket_path;

TEST_F(ContainerdTest, VersionAndListContainersOnBothApiVersions)
{
    ASSERT_NE(configure(), nullptr);
    ASSERT_FALSE(socket_path.empty());
    kiv_http_conn conn;
    memset(&conn, 0, sizeof conn);
    conn.host = (char *)"localhost";
    conn.unix_socket_path = (char *)socket_path.c_str();
    conn.connect_timeout_ms = 5000;
    conn.transfer_timeout_ms = 10000;
    kiv_socket *session = kiv_grpc_connect(&conn);
    ASSERT_NE(session, nullptr);
    for (const char *api : {"runtime.v1", "runtime.v1alpha2"}) {
        std::string service = std::string("/") + api + ".RuntimeService/";
        runtime::v1::VersionRequest request;
        request.set_version("v1");
        runtime::v1::VersionResponse version;
        ASSERT_TRUE(kiv_grpc_call(session, (service + "Version").c_str(), false, request, &version)) << api;
        EXPECT_EQ(version.runtime_name(), "containerd") << api;
        EXPECT_FALSE(version.runtime_version().empty()) << api;
        EXPECT_FALSE(version.runtime_api_version().empty()) << api;

        runtime::v1::ListContainersRequest list_request;
        runtime::v1::ListContainersResponse list;
        ASSERT_TRUE(kiv_grpc_call(session, (service + "ListContainers").c_str(), false, list_request, &list)) << api;
        EXPECT_EQ(list.containers_size(), 0) << api;
    }

    // An unknown method fails the call. containerd answers it with a
    // trailers-only reply (status 12, unimplemented) as soon as it has the
    // request headers; when that reply overtakes our request body, libcurl 7.88
    // drops it and reports the stream as closed (a transport failure). Both
    // are a failed call; the status mapping itself is checked against the
    // scripted peer above.
    runtime::v1::VersionRequest request;
    runtime::v1::VersionResponse version;
    KivLogCapture logs;
    EXPECT_FALSE(kiv_grpc_call(session, "/runtime.v1.RuntimeService/NoSuchMethod", false, request, &version));
    EXPECT_TRUE(logs.has("KIV02101", 2, "'/runtime.v1.RuntimeService/NoSuchMethod': (12)") ||
                logs.has("KIV02100", 2, "'/runtime.v1.RuntimeService/NoSuchMethod'"))
        << logs.raw();
    kiv_grpc_close(&session);
}

}  // namespace
