// Key validation against a controller peer that checks the host's client
// certificate and accepts only the key the host was provisioned with.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kiv_build_config.h"
#include "kiv_config.h"
#include "kiv_config_validate.h"
#include "kiv_http.h"
#include "kiv_test_support.h"
#include "../transport/transport_peers.h"

namespace {

class ValidateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        http_init_once();
        // The controller presents a certificate for the built-in controller
        // name, which every controller session names; it is reached at
        // 127.0.0.1.
        ASSERT_TRUE(peer.start("http_peer.py", {"--tls-dir", tmp / "pki", "--name", KIV_BUILD_CONTROLLER_HOST,
                                                "--client-cert"}));
        ca = peer.hello("ca_crt");
        cert = peer.hello("client_crt");
        key = peer.hello("client_key");
        kiv_config_state *st = kiv_config_get_state();
        saved = *st;
        st->controller_host = host;
        st->controller_port = (uint16_t)peer.port();
        st->use_https = 1;
        st->https_verify_server = 1;
        st->ca_cert_path = ca.data();
        st->host_cert_path = cert.data();
        st->host_key_path = key.data();
        st->mode = KIV_MODE_AGENT;
        st->proxy_url = no_proxy;
        st->controller_url_path = nullptr;
        // the controller accepts exactly this key's path
        peer.script(R"([{"match": "/tovan/validate/right-key-123", "status": 204, "repeat": true},
                        {"status": 403, "body": "wrong key", "repeat": true}])");
    }
    void TearDown() override { *kiv_config_get_state() = saved; }

    KivTempDir tmp;
    PeerProcess peer;
    std::string ca, cert, key;
    kiv_config_state saved;
    char host[16] = "127.0.0.1";
    char no_proxy[1] = "";
};

}  // namespace

TEST_F(ValidateTest, OnlyTheProvisionedKeyIsAccepted)
{
    struct Case {
        const char *key;
        bool accepted;
        const char *path;   // as the controller saw it
    };
    const Case cases[] = {
        {"right-key-123", true, "/tovan/validate/right-key-123"},
        {"wrong-key", false, "/tovan/validate/wrong-key"},
        {"right-key-12", false, "/tovan/validate/right-key-12"},
        // a key cannot change the path: every reserved character is escaped
        {"../../x?y#z /%", false, "/tovan/validate/..%2F..%2Fx%3Fy%23z%20%2F%25"},
    };
    for (const Case &k : cases) {
        peer.clear();
        peer.script(R"([{"match": "/tovan/validate/right-key-123", "status": 204, "repeat": true},
                        {"status": 403, "body": "wrong key", "repeat": true}])");
        EXPECT_EQ(kiv_config_validate_key(k.key), k.accepted) << k.key;
        json_t *recs = peer.records();
        ASSERT_EQ(json_array_size(recs), 1u) << k.key;
        json_t *r = json_array_get(recs, 0);
        EXPECT_EQ(rec_str(r, "method"), "GET");
        EXPECT_EQ(rec_str(r, "path"), k.path);
        EXPECT_EQ(rec_str(r, "sni"), KIV_BUILD_CONTROLLER_HOST);
        EXPECT_EQ(rec_str(r, "client_cn"), "test-host");
        json_decref(recs);
    }
}

TEST_F(ValidateTest, TheKeyNeverReachesTheLog)
{
    kiv_config_get_state()->debug_http = 1;
    KivLogCapture log(6);
    EXPECT_FALSE(kiv_config_validate_key("SECRETKEY-wrong"));
    EXPECT_TRUE(kiv_config_validate_key("right-key-123"));
    log.stop();
    EXPECT_EQ(log.raw().find("SECRETKEY"), std::string::npos) << log.raw();
    EXPECT_EQ(log.raw().find("right-key-123"), std::string::npos) << log.raw();
    EXPECT_TRUE(log.has("KIV00401", 5, "Trying to validate the host api_key"));
    EXPECT_TRUE(log.has("KIV00354", 5, "> GET ********"));
}

TEST_F(ValidateTest, RefusedWithoutCredentialsOrKeyOrAcceptedCertificate)
{
    EXPECT_FALSE(kiv_config_validate_key(""));
    EXPECT_FALSE(kiv_config_validate_key(nullptr));
    std::string missing = tmp / "missing_crt.pem";
    kiv_config_get_state()->host_cert_path = missing.data();   // no host certificate: no credentials
    EXPECT_FALSE(kiv_config_validate_key("right-key-123"));
    EXPECT_EQ(peer.record_count(), 0u);

    // The right key from a host whose certificate the controller does not
    // accept (issued by another CA) is refused as well.
    std::string other_cert = tmp / "pki/other.crt";
    std::string other_key = tmp / "pki/other.key";
    ASSERT_EQ(system(("cd " + tmp / "pki" + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                      " -keyout other.key -out other.crt -subj /CN=intruder -days 1 2>/dev/null").c_str()), 0);
    kiv_config_get_state()->host_cert_path = other_cert.data();
    kiv_config_get_state()->host_key_path = other_key.data();
    EXPECT_FALSE(kiv_config_validate_key("right-key-123"));
    EXPECT_EQ(peer.record_count(), 0u);
}

TEST_F(ValidateTest, UnreachableControllerIsAFailure)
{
    kiv_config_get_state()->controller_port = 1;
    EXPECT_FALSE(kiv_config_validate_key("right-key-123"));
}
