// The CRI source against a scripted gRPC peer on the runtime sockets the agent
// probes (the sandbox's own /run): finding the runtime and its cache, a call
// asked again when libcurl reports its stream reset, and the attach URL whose
// token never reaches a log. What the containers become in the host document
// is shown end to end (tests/e2e/test_container_metadata.py).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "../proto/cri_api.pb.h"
#include "../transport/transport_peers.h"
#include "kiv_container.h"
#include "kiv_grpc.h"
#include "kiv_http_conn.h"
#include "kiv_log.h"
#include "kiv_test_support.h"

namespace {

// Runs the CRI lookup, the repeated call and the attach URL against a scripted peer process that
// listens where a real runtime would. A test starts the peer on a socket, hands it a JSON array of
// replies, calls the agent's function and compares the paths the peer recorded with the expected
// calls. The runtime that was found stays cached for the whole process, so the cache is reset
// around each test and wherever a fresh probe is wanted. The ordering of container ids is checked
// on its own, with no peer.
const char kContainerdSocket[] = "/run/containerd/containerd.sock";
const char kCrioSocket[] = "/run/crio/crio.sock";

// A grpc_peer.py reply (the inside of its JSON object) carrying `message`.
std::string answer(const google::protobuf::MessageLite &message, const std::string &match = "")
{
    // Hex carries the serialized protobuf through the JSON script, since its raw bytes need not be
    // valid JSON text.
    std::string r = "{\"messages_hex\":[\"" + hex(message.SerializeAsString()) + "\"]";
    if (!match.empty())
        r += ",\"match\":\"" + match + "\"";
    return r + "}";
}

std::string version_reply(const char *version, const char *name, const char *runtime_version, const char *api,
                          const std::string &match = "")
{
    runtime::v1::VersionResponse v;
    v.set_version(version);
    v.set_runtime_name(name);
    v.set_runtime_version(runtime_version);
    v.set_runtime_api_version(api);
    return answer(v, match);
}

// Owns the peer and the state that outlives a test: the socket files and the cached runtime.
// Scripting replies is left to the test, after start().
class CriTest : public ::testing::Test {
protected:
    PeerProcess peer;

    void SetUp() override
    {
        // The sockets are fixed host paths: only the sandbox's own /run will do.
        if (!kiv_test_in_sandbox())
            GTEST_SKIP() << "needs tests/sandbox/kiv-sandbox";
        http_init_once();
        // A runtime cached by an earlier test in this process would be reported without asking the
        // peer.
        kiv_container_reset_cri_cache();
    }

    void TearDown() override
    {
        peer.stop();
        unlink(kContainerdSocket);
        unlink(kCrioSocket);
        kiv_container_reset_cri_cache();
    }

    // ASSERT_TRUE needs a function returning void, and on failure it leaves start() alone, not the
    // test that called it.
    void start(const char *socket) { ASSERT_TRUE(peer.start("grpc_peer.py", {"--unix", socket})); }

    // The paths of the calls the peer has recorded, oldest first. The record grows across new
    // scripts and cache resets, so a count taken later includes the earlier calls, until the peer
    // is restarted or told to clear.
    std::vector<std::string> paths()
    {
        std::vector<std::string> out;
        json_t *r = peer.command("{\"cmd\":\"calls\"}");
        json_t *list = json_object_get(r, "calls");
        for (size_t i = 0; i < json_array_size(list); i++)
            out.push_back(rec_str(json_array_get(list, i), "path"));
        // `list` is borrowed from `r`, so the strings are copied out before this releases both.
        json_decref(r);
        return out;
    }
};

TEST_F(CriTest, TheRuntimeIsProbedOnceAndAgainAfterTheCacheIsReset)
{
    start(kContainerdSocket);
    peer.script("[" + version_reply("0.1.0", "cripeer", "1.2.3", "v1") + "]");
    kiv_http_conn conn;
    const char *api = nullptr;
    char name[64], version[64];
    ASSERT_TRUE(kiv_container_has_cri_api(&conn, &api, name, sizeof name, version, sizeof version));
    EXPECT_STREQ(api, "v1");
    EXPECT_STREQ(name, "cripeer");
    EXPECT_STREQ(version, "1.2.3");
    // The parameters are those of the calls after the probe.
    EXPECT_STREQ(conn.unix_socket_path, kContainerdSocket);
    EXPECT_STREQ(conn.host, "localhost");
    EXPECT_EQ(conn.connect_timeout_ms, 30000);
    EXPECT_EQ(conn.transfer_timeout_ms, 30000);
    EXPECT_EQ(conn.quiet, 0);
    // v1 answered, so the v1alpha2 path was not tried.
    EXPECT_EQ(paths(), std::vector<std::string>{"/runtime.v1.RuntimeService/Version"});

    // Cached: no second probe, whatever outputs are asked for.
    EXPECT_TRUE(kiv_container_has_cri_api(nullptr, nullptr, nullptr, 0, nullptr, 0));
    ASSERT_TRUE(kiv_container_has_cri_api(nullptr, &api, name, sizeof name, nullptr, 0));
    EXPECT_STREQ(name, "cripeer");
    // Still the one call of the first probe: neither lookup above reached the peer.
    EXPECT_EQ(paths().size(), 1u);

    // The peer keeps running with a new script, so the name \"other\" can come from a second probe
    // alone, and the recorded paths add up to two.
    kiv_container_reset_cri_cache();
    peer.script("[" + version_reply("0.1.0", "other", "2", "v1") + "]");
    ASSERT_TRUE(kiv_container_has_cri_api(nullptr, nullptr, name, sizeof name, nullptr, 0));
    EXPECT_STREQ(name, "other");
    EXPECT_EQ(paths().size(), 2u);
}

TEST_F(CriTest, ProbeOutcomes)
{
    // Status 12 is gRPC's UNIMPLEMENTED, the answer of a server that does not know the service
    // asked for.
    const std::string unimplemented = "{\"status\":12,\"message\":\"unknown service\"}";
    struct Case {
        const char *what;
        const char *socket;
        std::string v1, v1alpha2;   // replies to each version's probe
        const char *api;            // NULL: no runtime found
        const char *name, *version;
    };
    // One non-empty field is enough for an answer: with just the version \"0.1.0\" set, the name
    // falls back to \"cri\" and the version to the API's \"v1\". With all four fields empty the
    // reply counts as none, and the lookup fails even though both calls succeeded.
    const Case cases[] = {
        {"only the older API", kContainerdSocket, unimplemented,
         version_reply("0.1.0", "oldrt", "1.0", "v1alpha2"), "v1alpha2", "oldrt", "1.0"},
        {"empty names fall back", kCrioSocket, version_reply("0.1.0", "", "", ""), unimplemented, "v1", "cri", "v1"},
        {"an all-empty reply is no answer", kCrioSocket, version_reply("", "", "", ""),
         version_reply("", "", "", ""), nullptr, "", ""},
        {"a failed call is no answer", kContainerdSocket, unimplemented, unimplemented, nullptr, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kiv_container_reset_cri_cache();
        start(c.socket);
        std::string v1 = c.v1, v1alpha2 = c.v1alpha2;
        // Inserting before the closing brace adds a key to the finished reply object. The dot
        // after v1 matters: \"/runtime.v1.\" does not occur in
        // \"/runtime.v1alpha2.RuntimeService/Version\", so the two replies stay apart.
        v1.insert(v1.size() - 1, ",\"match\":\"/runtime.v1.\"");
        v1alpha2.insert(v1alpha2.size() - 1, ",\"match\":\"/runtime.v1alpha2.\"");
        peer.script("[" + v1 + "," + v1alpha2 + "]");
        KivLogCapture log(KIV_LOG_TRACE);
        const char *api = nullptr;
        char name[64] = "x", version[64] = "x";
        bool found = kiv_container_has_cri_api(nullptr, &api, name, sizeof name, version, sizeof version);
        log.stop();
        EXPECT_EQ(found, c.api != nullptr);
        if (found) {
            EXPECT_STREQ(api, c.api);
            EXPECT_STREQ(name, c.name);
            EXPECT_STREQ(version, c.version);
        } else {
            EXPECT_TRUE(log.has("KIV02234", KIV_LOG_TRACE, "CRI API socket not found"));
        }
        // Both versions are tried, in order, until one answers.
        std::vector<std::string> want = {"/runtime.v1.RuntimeService/Version"};
        // The older API is expected on the wire when it gave the answer or when nobody did; a v1
        // answer ends the probe after one call.
        if (c.api == nullptr || strcmp(c.api, "v1alpha2") == 0)
            want.push_back("/runtime.v1alpha2.RuntimeService/Version");
        EXPECT_EQ(paths(), want);
        // The containerd socket is probed before the CRI-O one, so a runtime on the latter leaves
        // a trace record naming the missing former.
        if (strcmp(c.socket, kCrioSocket) == 0) {
            EXPECT_TRUE(log.has("KIV02230", KIV_LOG_TRACE, kContainerdSocket));
        }
        peer.stop();
        // A containerd socket file left behind would be met first by the later CRI-O rows.
        unlink(c.socket);
    }
}

// libcurl drops a reply whose stream the runtime reset; such a call is asked
// again, a bounded number of times. Any other failure is the runtime's answer.
TEST_F(CriTest, AResetStreamIsAskedAgainUpToTheBound)
{
    static_assert(KIV_CRI_CALL_ATTEMPTS == 3, "the table below counts three attempts");
    const std::string ok = version_reply("0.1.0", "cripeer", "1", "v1");
    const std::string reset = "{\"reset_stream\":2}";
    struct Case {
        const char *what;
        std::vector<std::string> replies;
        bool ok;
        size_t calls;
    };
    // The row that is reset every time has a good fourth reply waiting: a bound of four would
    // reach it and turn the row into a success. In the two error rows the good second reply does
    // the same for a call repeated by mistake.
    const Case cases[] = {
        {"answered at once", {ok}, true, 1},
        {"two resets, then the answer", {reset, reset, ok}, true, 3},
        {"reset every time", {reset, reset, reset, ok}, false, 3},
        {"a gRPC error is not asked again", {"{\"status\":14,\"message\":\"unavailable\"}", ok}, false, 1},
        {"an HTTP error is not asked again", {"{\"http_status\":503}", ok}, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start(kContainerdSocket);
        std::string script;
        for (const std::string &r : c.replies)
            script += (script.empty() ? "" : ",") + r;
        peer.script("[" + script + "]");
        kiv_http_conn conn;
        // Fields not set below stay zero.
        memset(&conn, 0, sizeof conn);
        conn.host = (char *)"localhost";
        conn.unix_socket_path = (char *)kContainerdSocket;
        conn.connect_timeout_ms = 5000;
        conn.transfer_timeout_ms = 10000;
        // The session is opened directly, without the runtime lookup, so the peer's record holds
        // the attempts of this one call and no probe.
        kiv_socket *session = kiv_grpc_connect(&conn);
        ASSERT_NE(session, nullptr);
        runtime::v1::VersionRequest request;
        runtime::v1::VersionResponse reply;
        EXPECT_EQ(kiv_container_cri_call(session, "/runtime.%s.RuntimeService/Version", "v1", false, request, &reply),
                  c.ok);
        // A failed call must leave the reply empty, not partly filled.
        EXPECT_EQ(reply.runtime_name(), c.ok ? "cripeer" : "");
        EXPECT_EQ(paths().size(), c.calls);
        kiv_grpc_close(&session);
        // A new peer for each row starts with an empty call record and without the replies the
        // previous row left unused.
        peer.stop();
        unlink(kContainerdSocket);
    }
}

TEST_F(CriTest, TheAttachUrlIsCopiedAndItsTokenNeverLogged)
{
    const char kToken[] = "Zq8TokenForAttach";
    const std::string url = std::string("http://127.0.0.1:43210/attach/") + kToken;
    runtime::v1::AttachResponse full, empty;
    full.set_url(url);
    struct Case {
        const char *what;
        std::string reply;
        size_t size;
        bool ok;
        const char *code;   // the record of a refusal
    };
    // The URL is 47 characters long, so a buffer of 48 bytes takes it with its NUL and one of 47
    // is refused. A refusal names the container in its record.
    const Case cases[] = {
        {"fits", answer(full), 256, true, nullptr},
        {"exactly fits with its NUL", answer(full), url.size() + 1, true, nullptr},
        {"one byte short", answer(full), url.size(), false, "KIV02247"},
        {"empty", answer(empty), 256, false, "KIV02248"},
    };
    start(kContainerdSocket);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kiv_container_reset_cri_cache();
        // One peer serves all rows, so its record is cleared to let the paths below be compared
        // whole.
        json_decref(peer.command("{\"cmd\":\"clear\"}"));
        // With the cache reset, the attach call first probes the runtime, so the Version reply has
        // to come before the Attach reply.
        peer.script("[" + version_reply("0.1.0", "cripeer", "1", "v1") + "," + c.reply + "]");
        // Filled with 'x' so that the empty string expected after a refusal shows that the
        // function wrote the terminator itself.
        std::vector<char> out(c.size, 'x');
        // Every level, libcurl's own session records included.
        KivLogCapture log(KIV_LOG_DEBUG);
        bool ok = kiv_container_get_cri_attach_url("c0ffee", true, false, out.data(), out.size());
        log.stop();
        EXPECT_EQ(ok, c.ok);
        EXPECT_STREQ(out.data(), c.ok ? url.c_str() : "");
        if (c.code != nullptr) {
            EXPECT_TRUE(log.has(c.code, 0, "c0ffee")) << log.raw();
        }
        if (c.code != nullptr && strcmp(c.code, "KIV02247") == 0) {
            // The mask covers the whole path, \"/attach/\" included, and leaves scheme, host and
            // port readable.
            EXPECT_TRUE(log.has("KIV02247", KIV_LOG_ERROR, "'http://127.0.0.1:43210/********'")) << log.raw();
        }
        EXPECT_EQ(log.raw().find(kToken), std::string::npos) << log.raw();
        std::vector<std::string> want = {"/runtime.v1.RuntimeService/Version", "/runtime.v1.RuntimeService/Attach"};
        EXPECT_EQ(paths(), want);
    }
}

TEST(CriOrder, ContainerIdsSortByteByByte)
{
    struct Case {
        const char *a, *b;
        bool less;
    };
    // Equal ids must give false, as std::sort requires of its comparison. In the last row the byte
    // 0xc3 is 195 unsigned but -61 as a signed char, so a signed comparison would put it before
    // 'z' (122).
    const Case cases[] = {
        {"abc", "abd", true},
        {"ab", "abc", true},     // a proper prefix first
        {"abc", "ab", false},
        {"abc", "abc", false},
        {"z", "\xc3\xa9", true},  // bytes above 0x7f sort after ASCII
    };
    for (const Case &c : cases) {
        runtime::v1::Container a, b;
        a.set_id(c.a);
        b.set_id(c.b);
        EXPECT_EQ(compare_container_ids(a, b), c.less) << c.a << " < " << c.b;
    }
}

}   // namespace
