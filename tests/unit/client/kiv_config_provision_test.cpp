// Provisioning against a test provisioning service: a peer that checks the
// package's provisioning certificate (or, without TLS, reads the subject
// header), records what the agent sends and plays the service's replies.
// Certificates and keys are made with the openssl command for each test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <jansson.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "../proto/kiv_provision.piqi.pb.h"
#include "kiv_build_config.h"
#include "kiv_config.h"
#include "kiv_config_fixture.h"
#include "kiv_config_identity.h"
#include "kiv_config_provision.h"
#include "kiv_http.h"
#include "kiv_test_support.h"
#include "../transport/transport_peers.h"

namespace {

// A certificate and its key made with the openssl command: RSA in PKCS#1
// form, or EC in PKCS#8 form.
struct Pair {
    std::string crt, key;
};

Pair make_pair(const KivTempDir &dir, const std::string &name, bool rsa)
{
    std::string key = dir / (name + ".key"), crt = dir / (name + ".crt");
    std::string gen = rsa ? "openssl genrsa -traditional -out '" + key + "' 1024"
                          : "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + key + "'";
    std::string req = "openssl req -new -x509 -key '" + key + "' -subj /CN=" + name + " -days 2 -out '" + crt + "'";
    EXPECT_EQ(system((gen + " 2>/dev/null && " + req + " 2>/dev/null").c_str()), 0);
    return {dir.read(name + ".crt"), dir.read(name + ".key")};
}

std::string reply_script(int status, const std::string &body, bool json = false)
{
    json_t *r = json_pack("{s:i,s:s}", "status", status, "body", body.c_str());
    if (json)
        json_object_set_new(r, "headers", json_pack("[[s,s]]", "Content-Type", "application/json"));
    json_t *list = json_pack("[o]", r);
    char *text = json_dumps(list, 0);
    std::string s = text;
    free(text);
    json_decref(list);
    return s;
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ProvisionTest : public KivConfigTest {
protected:
    void start(bool tls)
    {
        http_init_once();
        std::vector<std::string> args;
        if (tls)
            args = {"--tls-dir", tmp / "pki", "--name", KIV_BUILD_CONTROLLER_HOST, "--client-cert"};
        ASSERT_TRUE(peer.start("http_peer.py", args));
        std::string port = std::to_string(peer.port());
        // The key as the configure command stores it.
        write_entry_in(shared(), "agent_api_key", "test-key-1");
        std::vector<std::string> opts = {"-H", "127.0.0.1", "-P", port, "--proxy", "0", "--cust-uuid", "c0ffee"};
        if (!tls)
            opts.push_back("--no-https");
        st = init(opts);
        ASSERT_NE(st, nullptr);
        st->host_type = KIV_HOST_TYPE_STANDALONE;
        st->host_type_set = 1;
        if (tls) {
            // The package's provisioning identity and the CA that trusts the service.
            ASSERT_TRUE(kiv_test_write_file(base() + "/etc/prov_crt.pem", kiv_test_slurp(peer.hello("client_crt"))));
            ASSERT_TRUE(kiv_test_write_file(base() + "/etc/prov_key.pem", kiv_test_slurp(peer.hello("client_key"))));
            ASSERT_TRUE(kiv_test_write_file(st->ca_cert_path, kiv_test_slurp(peer.hello("ca_crt"))));
        }
        rsa = make_pair(tmp, "host-rsa", true);
        ec = make_pair(tmp, "host-ec", false);
    }

    bool attempt(int64_t left = -1)
    {
        desc.Clear();
        return kiv_config_provision_host(left, &desc);
    }

    // The last request the service saw: valid until the next call.
    json_t *last_record()
    {
        json_decref(recs_);
        recs_ = peer.records();
        size_t n = json_array_size(recs_);
        return n > 0 ? json_array_get(recs_, n - 1) : nullptr;
    }
    ~ProvisionTest() override { json_decref(recs_); }

    bool has_files() { return access(st->host_cert_path, F_OK) == 0 || access(st->host_key_path, F_OK) == 0; }

    PeerProcess peer;
    kiv_config_state *st = nullptr;
    Pair rsa, ec;
    kiv_provision::error_description desc;

private:
    json_t *recs_ = nullptr;
};

}  // namespace

TEST_F(ProvisionTest, ReplySplitIntoCertificateAndKey)
{
    start(true);
    struct Case {
        const char *what;
        std::string reply, crt, key;
    };
    const Case cases[] = {
        {"PKCS#1 key", rsa.crt + rsa.key, rsa.crt, rsa.key},
        {"PKCS#8 key", ec.crt + ec.key, ec.crt, ec.key},
        // with both begin lines the split is at the PKCS#1 one
        {"both key lines", rsa.crt + ec.key + rsa.key, rsa.crt + ec.key, rsa.key},
    };
    for (const Case &c : cases) {
        write_entry_in(shared(), "agent_api_key", "test-key-1");
        kiv_config_load_api_key();
        ASSERT_NE(st->api_key, nullptr);
        peer.clear();
        peer.script(reply_script(200, c.reply));
        ASSERT_TRUE(attempt(7)) << c.what;
        EXPECT_FALSE(desc.has_error_code()) << "a success clears the description";
        EXPECT_EQ(kiv_test_slurp(st->host_cert_path), c.crt) << c.what;
        EXPECT_EQ(kiv_test_slurp(st->host_key_path), c.key) << c.what;
        EXPECT_EQ(mode_of(st->host_key_path), 0600u) << c.what;
        EXPECT_EQ(st->api_key, nullptr) << "the API key is gone once the host has its pair";
        EXPECT_FALSE(tmp.exists("shared/etc/agent_api_key")) << c.what;
        unlink(st->host_cert_path);
        unlink(st->host_key_path);
    }
    json_t *r = last_record();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(rec_str(r, "method"), "POST");
    EXPECT_EQ(rec_str(r, "path"), "/tovan/tessel/agent/testapp/new");
    EXPECT_EQ(rec_str(r, "client_cn"), "test-host") << "the session shows the provisioning certificate";
    EXPECT_EQ(rec_header(r, "X-Pemra-API-Key"), "test-key-1");
    EXPECT_EQ(rec_header(r, "X-Pemra-Inst-Type"), "host");
    EXPECT_EQ(rec_header(r, "Content-Type"), "application/json");
    EXPECT_EQ(rec_header(r, "X-Pemra-Identity-Token"), "<none>") << "a datacenter host has no token";
    EXPECT_EQ(rec_header(r, "X-SSL-Certificate-Subject"), "<none>") << "TLS carries the identity";
    json_t *body = json_loads(rec_body(r).c_str(), 0, nullptr);
    ASSERT_NE(body, nullptr) << rec_body(r);
    EXPECT_STREQ(json_string_value(json_object_get(body, "environment_type")), "datacenter");
    EXPECT_EQ(json_integer_value(json_object_get(body, "time_remaining")), 7);
    json_decref(body);
}

TEST_F(ProvisionTest, RefusedRepliesWriteNothingAndKeepTheKey)
{
    start(true);
    Pair other = make_pair(tmp, "other", false);
    struct Case {
        const char *what;
        std::string script;
        const char *code;
    };
    const Case cases[] = {
        {"key before certificate", reply_script(200, rsa.key + rsa.crt), "request_error"},
        {"certificate missing", reply_script(200, rsa.key), "request_error"},
        {"key of another certificate", reply_script(200, rsa.crt + other.key), "request_error"},
        {"no key at all", reply_script(200, rsa.crt), "request_error"},
        {"begin line inside a line", reply_script(200, rsa.crt + "x-----BEGIN RSA PRIVATE KEY-----\n"), "request_error"},
        {"deployment missing", reply_script(404, R"({"code":"not_found","originator":"deploy"})", true), "not_found"},
        {"integer code", reply_script(503, R"({"code":503,"retry_wait_hint":1})", true), "503"},
        {"not JSON", reply_script(502, "<html>bad gateway</html>"), "request_error"},
    };
    for (const Case &c : cases) {
        peer.clear();
        peer.script(c.script);
        EXPECT_FALSE(attempt()) << c.what;
        EXPECT_EQ(desc.error_code(), c.code) << c.what;
        EXPECT_FALSE(has_files()) << c.what;
        ASSERT_NE(st->api_key, nullptr) << c.what;
        EXPECT_STREQ(st->api_key, "test-key-1") << c.what;
        EXPECT_EQ(stored_shared("agent_api_key"), "test-key-1") << c.what;
    }
}

TEST_F(ProvisionTest, PrerequisitesAndUnreachableService)
{
    start(true);
    // no API key on a host that cannot claim itself: nothing is sent
    char *key = st->api_key;
    st->api_key = nullptr;
    EXPECT_FALSE(attempt());
    EXPECT_EQ(desc.error_code(), "prereq_not_met");
    EXPECT_EQ(peer.record_count(), 0u);
    st->api_key = key;

    // an API key too long for its header
    std::string long_key(300, 'k');
    st->api_key = long_key.data();
    EXPECT_FALSE(attempt());
    EXPECT_EQ(desc.error_code(), "prereq_not_met");
    EXPECT_EQ(peer.record_count(), 0u);
    st->api_key = key;

    // a refused connection is a request error, retried with a hint of 30-59 s
    peer.stop();
    EXPECT_FALSE(attempt());
    EXPECT_EQ(desc.error_code(), "request_error");
    EXPECT_EQ(desc.originator(), "agent");
    EXPECT_GE(desc.retry_wait_hint(), 30u);
    EXPECT_LE(desc.retry_wait_hint(), 59u);
    EXPECT_EQ(desc.retry_timeout(), 120u);
}

TEST_F(ProvisionTest, PlainHttpSendsTheSubjectHeader)
{
    start(false);
    peer.script(reply_script(200, ec.crt + ec.key));
    ASSERT_TRUE(attempt());
    json_t *r = last_record();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(rec_header(r, "X-SSL-Certificate-Subject"),
              "/C=US/ST=" KIV_CERT_SUBJECT_STATE "/O=" KIV_CERT_SUBJECT_ORG
              "/OU=C0FFEE/OU=host/CN=00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(rec_str(r, "client_cn"), "");
}

TEST_F(ProvisionTest, ReprovisioningReplacesThePairOnlyWhenTheNewOneIsGood)
{
    start(true);
    ASSERT_TRUE(kiv_test_write_file(st->host_cert_path, rsa.crt));
    ASSERT_TRUE(kiv_test_write_file(st->host_key_path, rsa.key));
    Pair other = make_pair(tmp, "other", false);

    // a broken reply: the old pair stays as it was, no temporary file is left
    peer.script(reply_script(200, ec.crt + other.key));
    EXPECT_FALSE(kiv_config_reprovision_host());
    EXPECT_EQ(kiv_test_slurp(st->host_cert_path), rsa.crt);
    EXPECT_EQ(kiv_test_slurp(st->host_key_path), rsa.key);
    EXPECT_FALSE(tmp.exists("shared/etc/tmp_key.pem"));
    EXPECT_FALSE(tmp.exists("shared/etc/tmp_crt.pem"));

    // a good one replaces both files
    peer.script(reply_script(200, ec.crt + ec.key));
    EXPECT_TRUE(kiv_config_reprovision_host());
    EXPECT_EQ(kiv_test_slurp(st->host_cert_path), ec.crt);
    EXPECT_EQ(kiv_test_slurp(st->host_key_path), ec.key);
    EXPECT_EQ(mode_of(st->host_key_path), 0600u);
    EXPECT_FALSE(tmp.exists("shared/etc/tmp_key.pem"));
    EXPECT_FALSE(tmp.exists("shared/etc/tmp_crt.pem"));
    EXPECT_EQ(access((std::string(st->host_key_path) + ".old").c_str(), F_OK), -1);
}

TEST(ProvisionRetry, TimeLeftAndWait)
{
    auto desc = [](const char *code, const char *originator, uint32_t hint) {
        kiv_provision::error_description d;
        d.set_error_code(code);
        d.set_originator(originator);
        d.set_retry_wait_hint(hint);
        return d;
    };
    struct Case {
        const char *what;
        int32_t prov_timeout;
        uint32_t retry_timeout;
        int64_t failed_at, started_at;   // seconds since the command's start
        kiv_provision::error_description d;
        bool retry;
        uint32_t wait;
    };
    const Case cases[] = {
        {"fails at 55 of 60: waits at most the 5 s left", 60, 120, 55, 50, desc("request_error", "agent", 40), true, 5},
        {"started at 59, failed at 61: one last attempt, a second later", 60, 120, 61, 59,
         desc("request_error", "agent", 40), true, 1},
        // A hint of 0 would make a flood of requests: never less than a second.
        {"a hint of 0", 60, 120, 10, 5, desc("request_error", "agent", 0), true, 1},
        {"a hint of 0 for a missing deployment", -1, 900, 100, 90, desc("not_found", "deploy", 0), true, 1},
        {"started at 61: the time is up", 60, 120, 62, 61, desc("request_error", "agent", 40), false, 0},
        {"the hint when it is shorter", 60, 120, 10, 5, desc("request_error", "agent", 3), true, 3},
        {"the service's retry time when no --prov-timeout", -1, 900, 100, 90, desc("not_found", "deploy", 45), true,
         45},
        {"--no-block: one attempt", 0, 120, 1, 0, desc("request_error", "agent", 40), false, 0},
        {"prerequisite missing: never retried", 60, 120, 1, 0, desc("prereq_not_met", "agent", 40), false, 0},
        {"storage error: never retried", 60, 120, 1, 0, desc("storage_error", "agent", 40), false, 0},
        {"other service codes: not retried", 60, 120, 1, 0, desc("forbidden", "tovan", 40), false, 0},
    };
    for (const Case &c : cases) {
        int64_t before = kiv_config_provision_time_left(c.prov_timeout, c.retry_timeout, c.started_at);
        int64_t after = kiv_config_provision_time_left(c.prov_timeout, c.retry_timeout, c.failed_at);
        uint32_t wait = 999;
        EXPECT_EQ(kiv_config_provision_should_retry(&c.d, before, after, &wait), c.retry) << c.what;
        if (c.retry) {
            EXPECT_EQ(wait, c.wait) << c.what;
        }
    }
    EXPECT_EQ(kiv_config_provision_time_left(60, 0, 100), 0) << "never below 0";
}

TEST(ProvisionKeyStart, OnlyWholeBeginLines)
{
    struct Case {
        const char *text;
        int at;   // -1: none
    };
    const Case cases[] = {
        {"C\n-----BEGIN RSA PRIVATE KEY-----\nK", 2},
        {"C\r\n-----BEGIN PRIVATE KEY-----\r\nK", 3},
        {"-----BEGIN RSA PRIVATE KEY-----", 0},
        {"C\n-----BEGIN PRIVATE KEY-----\nP\n-----BEGIN RSA PRIVATE KEY-----\nK", 32},
        {"C\n-----BEGIN ENCRYPTED PRIVATE KEY-----\nK", -1},
        {"C -----BEGIN RSA PRIVATE KEY-----\nK", -1},
        {"C\n-----BEGIN RSA PRIVATE KEY----- x\nK", -1},
    };
    for (const Case &c : cases) {
        const char *at = kiv_config_find_key_start(c.text);
        EXPECT_EQ(at == nullptr ? -1 : (int)(at - c.text), c.at) << c.text;
    }
}
