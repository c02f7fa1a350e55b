// The stored transport configuration: what a pushed configuration must hold
// to be accepted, how it is stored (owner-only), loaded when its bytes
// change, answered from, printed and removed.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <future>
#include <thread>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../config/kiv_config_state_fixture.h"
#include "../proto/kiv_control_proto.piqi.pb.h"
#include "../proto/transport.piqi.pb.h"
#include "jov_config_entry.h"
#include "kiv_build_config.h"
#include "kiv_lock.h"
#include "kiv_test_support.h"
#include "kiv_transport.h"

namespace {

// Checks the transport configuration store through its public kiv_transport_* calls, working on
// real files in a temporary base directory. good_input builds a message that is accepted, and a
// test changes one part of it before pushing it through the fixture's set, or writes the bytes
// straight into the entry when the checks on a push must be bypassed. A push only has to reach the
// files; the next query loads it, so the log expectations sit around the queries. The loaded
// configuration and the global mutex belong to the process and not to a test, which is why the
// set-up begins with a removal.
transport::uri *add_endpoint(transport_config::config *c, const char *host, uint32_t port, const char *uri_ref,
                             int schema = 1)
{
    transport::uri *u = c->add_endpoints();
    // Schema 0 leaves the field unset instead of storing a zero, which gives the endpoints that
    // rely on the controller's scheme.
    if (schema != 0)
        u->set_schema((transport::uri_schema)schema);
    // A null host leaves the field absent, which is accepted and means the controller; an empty
    // string would be present and is refused as an invalid host.
    if (host != nullptr)
        u->set_host(host);
    // The port is set even when it is 0. Zero passes the checks: without a host it prints as the
    // controller's port, with a host no port is printed.
    u->set_port(port);
    u->set_uri_ref(uri_ref);
    return u;
}

void add_header(transport_config::config *c, const std::string &key, const std::string &value)
{
    // Elements are appended in call order with no look at existing keys, and the header lines come
    // back in that same order.
    kiv_dict::elem *e = c->mutable_request_headers()->add_elem();
    e->set_key(key);
    e->mutable_value()->set_str(value);
}

// A configuration that passes every check.
kiv_control_proto::transport_config_input good_input(const std::string &version = "v1")
{
    kiv_control_proto::transport_config_input in;
    in.set_config_version(version);
    transport_config::config *c = in.mutable_config();
    c->set_account_id("acct-7");
    add_header(c, "X-Token", "secret-token");
    // An empty text value is valid, unlike a missing one: it loads as "X-Empty: " and is printed
    // without a mask.
    add_header(c, "X-Empty", "");
    // The order of the four endpoints matters, since tests change them by index and the print test
    // numbers them. They cover a full URL, a controller path with port 0, a controller path with
    // its own port, and a host with neither port nor path.
    add_endpoint(c, "ingest.example.test", 8443, "/in", 2);
    add_endpoint(c, nullptr, 0, "/rel", 0);
    add_endpoint(c, nullptr, 9001, "/rel2", 0);
    add_endpoint(c, "plain.example.test", 0, "", 1);
    c->add_enabled_types("hostmeta");
    c->add_enabled_types("events");
    return in;
}

// Gives each test a configured controller and no stored or loaded transport configuration, plus
// helpers to push one and to capture what is printed.
class TransportConfigTest : public KivConfigStateTest {
protected:
    void SetUp() override
    {
        KivConfigStateTest::SetUp();
        // Port 4443 is what an endpoint without host and port must print later. A failed assertion
        // here also keeps the test body from running.
        ASSERT_NE(configure("ctl.example.test", 4443), nullptr);
        // Whatever an earlier test left in memory goes.
        kiv_transport_config_remove();
    }

    std::string entry_file() { return base() + "/etc/transport.conf"; }

    bool set(const kiv_control_proto::transport_config_input &in, std::string *reason = nullptr)
    {
        kiv_control_proto::transport_config_error error;
        error.set_reason("stale");
        bool ok = kiv_transport_config_set(&in, &error);
        if (reason != nullptr)
            *reason = error.has_reason() ? error.reason() : "<none>";
        return ok;
    }

    // Standard output of `fn`.
    template <typename F> std::string stdout_of(F fn)
    {
        std::string path = tmp / "stdout";
        // Text still buffered from before must leave now, or it would be written to the file once
        // descriptor 1 points there.
        fflush(stdout);
        // Keeps a second descriptor for the real standard output, so that it can be put back after
        // the call.
        int saved = dup(1);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
        fn();
        // Has to come before descriptor 1 is restored: output still in the stdio buffer would
        // otherwise go to the real standard output and be missing from the file.
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        return kiv_test_slurp(path);
    }
};

// Each case breaks a good input and expects one exact reason. The case with both an empty account
// and no endpoints fixes the order: the account is reported, so it is checked before the
// endpoints.
TEST_F(TransportConfigTest, ValidationRefusesWithTheFirstProblem)
{
    using Input = kiv_control_proto::transport_config_input;
    // `change` edits a fresh good input in place, and `what` names the case in a failure message,
    // since all cases share the same expectations.
    struct Case { const char *what; std::function<void(Input *)> change; const char *reason; };
    const Case cases[] = {
        {"no config at all", [](Input *in) { in->clear_config(); }, "No valid account ID in transport config"},
        {"empty account", [](Input *in) { in->mutable_config()->set_account_id(""); },
         "No valid account ID in transport config"},
        {"no endpoints", [](Input *in) { in->mutable_config()->clear_endpoints(); }, "No endpoints in transport config"},
        {"empty account and no endpoints",
         [](Input *in) { in->mutable_config()->set_account_id(""); in->mutable_config()->clear_endpoints(); },
         "No valid account ID in transport config"},
        {"empty host", [](Input *in) { in->mutable_config()->mutable_endpoints(1)->set_host(""); },
         "Invalid host for transport endpoint"},
        // The account, a host and a path go into the URL as they are: a NUL
        // would cut them, a control byte or blank makes a URL no request takes.
        {"NUL in the account", [](Input *in) { in->mutable_config()->set_account_id(std::string("acct\0other", 10)); },
         "No valid account ID in transport config"},
        {"blank in the account", [](Input *in) { in->mutable_config()->set_account_id("acct 7"); },
         "No valid account ID in transport config"},
        {"NUL in a host",
         [](Input *in) { in->mutable_config()->mutable_endpoints(0)->set_host(std::string("good.test\0evil", 14)); },
         "Invalid host for transport endpoint"},
        {"LF in a host", [](Input *in) { in->mutable_config()->mutable_endpoints(3)->set_host("h\nx"); },
         "Invalid host for transport endpoint"},
        {"CR LF in a path", [](Input *in) { in->mutable_config()->mutable_endpoints(1)->set_uri_ref("/in\r\nX: 1"); },
         "Invalid path for transport endpoint"},
        {"DEL in a path", [](Input *in) { in->mutable_config()->mutable_endpoints(2)->set_uri_ref("/a\x7f"); },
         "Invalid path for transport endpoint"},
        {"port 70000", [](Input *in) { in->mutable_config()->mutable_endpoints(3)->set_port(70000); },
         "Invalid port for transport endpoint"},
        {"port 65536", [](Input *in) { in->mutable_config()->mutable_endpoints(0)->set_port(65536); },
         "Invalid port for transport endpoint"},
        {"empty header key", [](Input *in) { add_header(in->mutable_config(), "", "v"); },
         "Invalid header key in transport config"},
        {"header without value",
         [](Input *in) { in->mutable_config()->mutable_request_headers()->add_elem()->set_key("X-None"); },
         "Invalid header value in transport config"},
        {"integer header value",
         [](Input *in) {
             // Only a text value is accepted: the integer 5 is refused and not turned into "5".
             kiv_dict::elem *e = in->mutable_config()->mutable_request_headers()->add_elem();
             e->set_key("X-Int");
             e->mutable_value()->set_i(5);
         },
         "Invalid header value in transport config"},
        {"boolean header value",
         [](Input *in) {
             kiv_dict::elem *e = in->mutable_config()->mutable_request_headers()->add_elem();
             e->set_key("X-Bool");
             e->mutable_value()->set_b(true);
         },
         "Invalid header value in transport config"},
        // A header must stay one header line: no CR, LF or NUL in it.
        {"LF in a header value", [](Input *in) { add_header(in->mutable_config(), "X-A", "v\nX-Injected: 1"); },
         "Invalid header value in transport config"},
        {"CR in a header value", [](Input *in) { add_header(in->mutable_config(), "X-A", "v\r"); },
         "Invalid header value in transport config"},
        {"NUL in a header value", [](Input *in) { add_header(in->mutable_config(), "X-A", std::string("v\0w", 3)); },
         "Invalid header value in transport config"},
        {"CRLF in a header key", [](Input *in) { add_header(in->mutable_config(), "X-A\r\nX-B", "v"); },
         "Invalid header key in transport config"},
        {"NUL in a header key", [](Input *in) { add_header(in->mutable_config(), std::string("X\0A", 3), "v"); },
         "Invalid header key in transport config"},
    };
    for (const Case &c : cases) {
        // Built anew in each round, so that one case's damage cannot cause the refusal expected
        // from the next.
        Input in = good_input();
        c.change(&in);
        std::string reason;
        EXPECT_FALSE(set(in, &reason)) << c.what;
        EXPECT_EQ(reason, c.reason) << c.what;
        // Holds only while no push has been accepted in this test, so accepted inputs have to stay
        // after the loop.
        EXPECT_FALSE(kiv_test_exists(entry_file())) << c.what << ": nothing may be stored";
    }

    // Accepted: port 65535, a schema with a host, no headers at all, no types.
    Input in = good_input();
    // 65535 is the highest port that passes; 65536, one more, is among the refused cases above.
    in.mutable_config()->mutable_endpoints(0)->set_port(65535);
    in.mutable_config()->clear_request_headers();
    in.mutable_config()->clear_enabled_types();
    std::string reason;
    EXPECT_TRUE(set(in, &reason));
    // Shows that success also removes the "stale" reason that was set before the call.
    EXPECT_EQ(reason, "<none>");
}

TEST_F(TransportConfigTest, StoredForItsOwnerOnlyAndLoadedWhenItChanges)
{
    // With nothing stored the version is a null pointer, not an empty string.
    EXPECT_EQ(kiv_transport_config_version(), nullptr);
    {
        KivLogCapture logs;
        EXPECT_FALSE(kiv_transport_enabled("hostmeta"));
        EXPECT_TRUE(logs.has("KIV01606", 5, "Transport for data type hostmeta is disabled (no config)"));
    }

    // Under this mask a file created with mode 0666 would end up as 0644, so the 0600 expected
    // below has to come from the store itself.
    umask(022);
    {
        KivLogCapture logs;
        ASSERT_TRUE(set(good_input("v1")));
        EXPECT_TRUE(logs.has("KIV01601", 5, "Saved new transport config (v1)"));
    }
    EXPECT_EQ(kiv_test_file_mode(entry_file()), 0600);
    EXPECT_EQ(kiv_test_file_mode(entry_file() + ".sha1"), 0600);
    // The entry is the whole pushed message in serialized form, version included, with nothing
    // added around it.
    EXPECT_EQ(stored("transport.conf"), good_input("v1").SerializeAsString());

    {
        KivLogCapture logs;
        // This query is the first use after the push, and it is the one that loads the file and
        // logs it.
        EXPECT_STREQ(kiv_transport_config_version(), "v1");
        EXPECT_TRUE(logs.has("KIV01603", 5, "Loaded new transport config (v1)"));
    }
    {
        // The same bytes are not parsed again.
        KivLogCapture logs;
        EXPECT_TRUE(kiv_transport_enabled("hostmeta"));
        EXPECT_TRUE(logs.has("KIV01602", 5, "Transport config is up to date (v1)"));
        // Needs a capture begun after the first load, because that load logged the same code.
        EXPECT_FALSE(logs.has("KIV01603"));
        EXPECT_TRUE(logs.has("KIV01605", 5, "Transport for data type hostmeta is enabled in config"));
    }
    EXPECT_TRUE(kiv_transport_enabled("events"));
    EXPECT_FALSE(kiv_transport_enabled("Hostmeta"));   // compared exactly
    // "host" is a prefix of "hostmeta", so this fails if the names are compared only over the
    // shorter length.
    EXPECT_FALSE(kiv_transport_enabled("host"));

    const char *account = nullptr;
    // Starts at a value no valid result has, so a call that does not set the count is noticed.
    int32_t count = -1;
    const char *const *lines = nullptr;
    ASSERT_TRUE(kiv_transport_get_config(&account, &count, &lines));
    EXPECT_STREQ(account, "acct-7");
    ASSERT_EQ(count, 2);
    // Each header is handed out as one finished "key: value" line.
    EXPECT_STREQ(lines[0], "X-Token: secret-token");
    EXPECT_STREQ(lines[1], "X-Empty: ");

    // A new configuration replaces the old one at the next use.
    kiv_control_proto::transport_config_input v2 = good_input("v2");
    v2.mutable_config()->set_account_id("acct-8");
    v2.mutable_config()->clear_request_headers();
    ASSERT_TRUE(set(v2));
    {
        KivLogCapture logs;
        // Asks for the configuration directly, with no version query before it, which shows that
        // this call picks up a changed file as well.
        ASSERT_TRUE(kiv_transport_get_config(&account, &count, &lines));
        EXPECT_STREQ(account, "acct-8");
        EXPECT_EQ(count, 0);
        EXPECT_TRUE(logs.has("KIV01600", 5, "Unloaded transport config (v1)"));
        EXPECT_TRUE(logs.has("KIV01603", 5, "Loaded new transport config (v2)"));
    }

    // A file stored wider by an older version is narrowed by the next store.
    ASSERT_EQ(chmod(entry_file().c_str(), 0644), 0);
    ASSERT_TRUE(set(good_input("v3")));
    EXPECT_EQ(kiv_test_file_mode(entry_file()), 0600);
}

TEST_F(TransportConfigTest, AConfigThatCannotBeStoredIsRefusedAndTheStoredOneStaysInUse)
{
    ASSERT_TRUE(set(good_input("v1")));
    // Loads v1 into memory before the failing push, so that the later check covers the loaded copy
    // as well as the file.
    ASSERT_STREQ(kiv_transport_config_version(), "v1");
    std::string reason;
    {
        // Lives only in this block: the push has to fail while it exists, and the checks that
        // follow run without it.
        KivNoRoomForFiles full;
        EXPECT_FALSE(set(good_input("v2"), &reason));
    }
    EXPECT_EQ(reason, "Failed to save transport config");
    EXPECT_EQ(stored("transport.conf"), good_input("v1").SerializeAsString());
    // A refused push must not disturb the answers: v1 is still served after the attempt with v2.
    EXPECT_STREQ(kiv_transport_config_version(), "v1");
    // Nothing of the failed store is left beside it.
    for (const std::string &name : tmp.list("base/etc")) {
        // 14 is the length of "transport.conf", so a leftover such as "transport.conf.tmp" is
        // caught while unrelated entries in the directory are ignored.
        if (name.compare(0, 14, "transport.conf") == 0) {
            EXPECT_TRUE(name == "transport.conf" || name == "transport.conf.sha1") << name;
        }
    }
}

// binary_entry writes bytes with a matching digest and without the checks of a push, so a refusal
// here comes from the loading side.
TEST_F(TransportConfigTest, ABadStoredEntryIsNotUsed)
{
    ASSERT_TRUE(set(good_input("v1")));
    ASSERT_STREQ(kiv_transport_config_version(), "v1");

    // Bytes that do not parse (an endpoint without uri_ref), with a valid digest.
    kiv_control_proto::transport_config_input broken = good_input("v2");
    broken.mutable_config()->mutable_endpoints(0)->clear_uri_ref();
    // The partial form is needed because uri_ref is a required field: the normal serializer
    // insists on a complete message.
    binary_entry("transport.conf", broken.SerializePartialAsString());
    {
        KivLogCapture logs;
        // The configuration loaded earlier is no fallback: with a bad entry on disk the answer is
        // null and not "v1".
        EXPECT_EQ(kiv_transport_config_version(), nullptr);
        EXPECT_TRUE(logs.has("KIV01604", 2, "Could not parse transport config"));
    }

    // A header that would break its line, written by something other than the
    // checked store, is refused the same way.
    kiv_control_proto::transport_config_input injected = good_input("v3");
    add_header(injected.mutable_config(), "X-A", "1\r\nX-Injected: yes");
    binary_entry("transport.conf", injected.SerializeAsString());
    {
        KivLogCapture logs;
        EXPECT_FALSE(kiv_transport_enabled("hostmeta"));
        EXPECT_TRUE(logs.has("KIV01604", 2));
    }

    // A good entry again: loaded, and the old one was unloaded first.
    binary_entry("transport.conf", good_input("v4").SerializeAsString());
    KivLogCapture logs;
    EXPECT_STREQ(kiv_transport_config_version(), "v4");
    // The record names v1 although two bad entries came in between: a refused entry does not
    // unload the old configuration, which goes only when a good one takes its place.
    EXPECT_TRUE(logs.has("KIV01600", 5, "Unloaded transport config (v1)"));

    // A header without a text value (never accepted by the checked store)
    // loads as an empty value.
    kiv_control_proto::transport_config_input odd = good_input("v5");
    // Drops the two headers of good_input, so the count of 1 below can only be the integer one.
    odd.mutable_config()->clear_request_headers();
    kiv_dict::elem *e = odd.mutable_config()->mutable_request_headers()->add_elem();
    e->set_key("X-Int");
    e->mutable_value()->set_i(3);
    binary_entry("transport.conf", odd.SerializeAsString());
    const char *account = nullptr;
    int32_t count = 0;
    const char *const *lines = nullptr;
    ASSERT_TRUE(kiv_transport_get_config(&account, &count, &lines));
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(lines[0], "X-Int: ");

    // A digest that does not match: no configuration.
    ASSERT_TRUE(kiv_test_write_file(entry_file() + ".sha1", std::string(20, 'x')));
    EXPECT_EQ(kiv_transport_config_version(), nullptr);
}

TEST_F(TransportConfigTest, RemoveTakesItFromEveryBaseDirectory)
{
    ASSERT_TRUE(set(good_input("v1")));
    // Loads the configuration first, since the removal logs an unload only if something is in
    // memory.
    ASSERT_STREQ(kiv_transport_config_version(), "v1");
    // A second base directory holding a copy too (as an older install may).
    std::string second = tmp / "base2";
    write_entry_in(second, "transport.conf", good_input("old").SerializeAsString());
    // Named strings keep the pointers placed in `dirs` valid beyond this statement.
    std::string first = base(), share = shared();
    const char *dirs[] = {first.c_str(), second.c_str(), nullptr};
    jov_config_set_dirs(dirs, share.c_str());

    KivLogCapture logs;
    kiv_transport_config_remove();
    EXPECT_TRUE(logs.has("KIV01600", 5, "Unloaded transport config (v1)"));
    EXPECT_FALSE(kiv_test_exists(entry_file()));
    EXPECT_FALSE(kiv_test_exists(entry_file() + ".sha1"));
    EXPECT_FALSE(kiv_test_exists(second + "/etc/transport.conf"));
    // Neither the copy in memory nor one in another base directory may answer after the removal.
    EXPECT_EQ(kiv_transport_config_version(), nullptr);
    const char *account = nullptr;
    int32_t count = 0;
    const char *const *lines = nullptr;
    EXPECT_FALSE(kiv_transport_get_config(&account, &count, &lines));
    EXPECT_FALSE(kiv_transport_enabled("hostmeta"));
}

TEST_F(TransportConfigTest, PrintShowsEndpointsAndMasksHeaderValues)
{
    // Without a configuration not even the heading is printed.
    EXPECT_EQ(stdout_of([] { kiv_transport_print_config(); }), "");   // nothing without one

    ASSERT_TRUE(set(good_input("v9")));
    std::string out = stdout_of([] { kiv_transport_print_config(); });
    // Endpoints without a host show this built-in name, not the ctl.example.test given to
    // configure. The port does come from there: port 0 becomes 4443, while 9001 is kept.
    const std::string vhost = KIV_BUILD_CONTROLLER_HOST;
    // The mask is eight stars for a value of twelve characters, so it does not give away the
    // length.
    EXPECT_EQ(out, "\n*** transport config ***\n\n"
                   "account_id = acct-7\n"
                   "headers_0 = X-Token: ********\n"
                   "headers_1 = X-Empty: \n"
                   "endpoints_0 = https://ingest.example.test:8443/in\n"
                   "endpoints_1 = https://" + vhost + ":4443/rel\n"
                   "endpoints_2 = https://" + vhost + ":9001/rel2\n"
                   "endpoints_3 = http://plain.example.test\n"
                   "enabled_types = hostmeta,events\n"
                   "version = v9\n");
    EXPECT_EQ(out.find("secret-token"), std::string::npos);
}

// True when another thread can take the process-wide mutex now.
bool mutex_free()
{
    // Shared with the thread because that thread may outlive this function: after a time-out the
    // promise must still exist when the lock is finally obtained.
    auto taken = std::make_shared<std::promise<void>>();
    std::future<void> done = taken->get_future();
    std::thread([taken] {
        // The attempt has to come from another thread, as the caller may be the very thread that
        // still holds the mutex.
        kiv_mutex_lock_global();
        kiv_mutex_unlock_global();
        taken->set_value();
    }).detach();   // a thread stuck on a leaked lock must not hang the test
    // Waits for a limited time, so a lock that was not released shows up as false and the test
    // fails instead of blocking.
    return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// Runs the early exits in groups and tries the mutex after each group. The text on each assertion
// tells which group kept the lock.
TEST_F(TransportConfigTest, EveryEarlyReturnReleasesTheMutex)
{
    transport::status status;
    const char *account;
    int32_t count;
    const char *const *lines;
    kiv_control_proto::transport_config_error error;

    // Without a configuration.
    EXPECT_FALSE(kiv_transport_send("x", 1, "hostmeta", "t", &status));
    ASSERT_TRUE(mutex_free()) << "send without configuration";
    EXPECT_FALSE(kiv_transport_enabled("hostmeta"));
    EXPECT_FALSE(kiv_transport_get_config(&account, &count, &lines));
    EXPECT_EQ(kiv_transport_config_version(), nullptr);
    stdout_of([] { kiv_transport_print_config(); });
    ASSERT_TRUE(mutex_free()) << "queries without configuration";

    // Refused and accepted stores.
    kiv_control_proto::transport_config_input bad = good_input();
    bad.mutable_config()->clear_endpoints();
    EXPECT_FALSE(kiv_transport_config_set(&bad, &error));
    // Leaves a valid configuration in place, so the sends below get past the first check and stop
    // for their own reasons.
    ASSERT_TRUE(set(good_input()));
    ASSERT_TRUE(mutex_free()) << "stores";

    // A type that is not enabled; a spent time-out; a configuration that does
    // not parse.
    EXPECT_FALSE(kiv_transport_send("x", 1, "other", "t", &status));
    // The 1000 is the connect time-out and the 0 after it the time-out for the whole transfer,
    // which is therefore spent before an endpoint is tried.
    EXPECT_FALSE(kiv_transport_send_ex("x", 1, "hostmeta", true, "t", nullptr, 0, nullptr, 0, 1000, 0, 0, 0, &status));
    EXPECT_EQ(status.request_error(), 11);
    ASSERT_TRUE(mutex_free()) << "sends that stop early";
    // Both bytes have the continuation bit set, so the first field tag does not end and the
    // message cannot be parsed.
    binary_entry("transport.conf", "\xff\xff");
    EXPECT_EQ(kiv_transport_config_version(), nullptr);
    kiv_transport_config_remove();
    ASSERT_TRUE(mutex_free()) << "bad entry and removal";
}

// Uses no fixture and calls no configure, so it covers a send in a process where only the
// directories are set.
TEST(TransportWithoutConfig, SendsNothing)
{
    KivTempDir tmp;
    // One temporary directory serves as both the only base directory and the shared one; the null
    // pointer ends the list.
    const char *dirs[] = {tmp.path().c_str(), nullptr};
    jov_config_set_dirs(dirs, tmp.path().c_str());
    // Comes after the directories are set, so the removal works on the temporary one and also
    // drops what earlier tests left in memory.
    kiv_transport_config_remove();

    transport::status status;
    // Old details must be replaced by this call's own message, not kept or appended to.
    status.set_details("stale");
    KivLogCapture logs;
    EXPECT_FALSE(kiv_transport_send("data", 4, "hostmeta", "application/octet-stream", &status));
    // Code 0 means that no endpoint answered. The error number tells the reasons apart: 22 here,
    // 11 for a spent time-out.
    EXPECT_EQ(status.response_code(), 0);
    EXPECT_EQ(status.request_error(), 22);
    EXPECT_EQ(status.details(), "No transport config or data type hostmeta is not enabled");
    EXPECT_TRUE(logs.has("KIV01607", 5, "No transport config or data type hostmeta is not enabled"));
    EXPECT_TRUE(status.IsInitialized());   // both required fields, even when nothing was tried
}

}  // namespace
