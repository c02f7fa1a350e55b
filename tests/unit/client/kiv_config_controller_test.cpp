// Controller connection parameters, the backup controller and redirects.
#include "kiv_build_config.h"
#include "kiv_config.h"
#include "kiv_config_controller.h"
#include "kiv_config_fixture.h"
#include "kiv_socket.h"

namespace {

// Building a std::string from a null pointer is undefined, so null becomes a visible marker that a
// failed comparison can print.
std::string str(const char *text)
{
    return text != nullptr ? text : "<null>";
}

struct Current {
    std::string host;
    uint16_t port;
};

// The host is copied into a string, so the result stays good after a later switch or redirect
// replaces the current controller.
Current current()
{
    return {str(kiv_config_get_controller_host()), kiv_config_get_controller_port()};
}

// Three starts in a row, which also show the three proxy settings: a URL is passed on, "1" gives
// null for the environment's proxy, and no option gives an empty string, which is distinct from
// null.
TEST_F(KivConfigTest, ConnectionParametersOfTheController)
{
    ASSERT_NE(init({"-H", "ctl.example", "-P", "8443", "--proxy", "http://p:3"}), nullptr);
    kiv_http_conn conn;
    // Zeroed first, so that a pointer the call leaves alone reads as null in the checks below and
    // not as whatever was on the stack.
    memset(&conn, 0, sizeof conn);
    kiv_config_init_http_conn(&conn);
    EXPECT_STREQ(conn.host, "ctl.example");
    EXPECT_EQ(conn.port, 8443);
    // -H changes where the connection goes but not the virtual host, which stays the built-in
    // name.
    EXPECT_STREQ(conn.virtual_host, KIV_BUILD_CONTROLLER_HOST);
    EXPECT_STREQ(conn.base_path, "/zocollect/tessel/agent/testapp");
    EXPECT_STREQ(conn.proxy, "http://p:3");
    EXPECT_EQ(conn.follow_redirects, 0) << "redirects of a controller other than the built-in one";
    EXPECT_EQ(conn.use_tls, 1);
    EXPECT_EQ(conn.use_client_cert, 1);
    EXPECT_EQ(conn.verify_peer, 1);
    // The CA file belongs to the program's own base directory, while the certificate and key come
    // from the shared one.
    EXPECT_EQ(str(conn.ca_path), base() + "/etc/ca_crt.pem");
    EXPECT_EQ(str(conn.cert_path), shared() + "/etc/host_crt.pem");
    EXPECT_EQ(str(conn.key_path), shared() + "/etc/host_key.pem");
    EXPECT_EQ(conn.unix_socket_path, nullptr);
    EXPECT_EQ(conn.headers, nullptr);

    ASSERT_NE(init({"--no-https-verify-server", "--proxy", "1"}), nullptr);
    // Cleared again so that nothing from the first start, such as its proxy, can show up in this
    // one.
    memset(&conn, 0, sizeof conn);
    kiv_config_init_http_conn(&conn);
    EXPECT_STREQ(conn.host, KIV_BUILD_CONTROLLER_HOST);
    EXPECT_EQ(conn.port, 0);
    EXPECT_EQ(conn.proxy, nullptr) << "the environment's proxy";
    EXPECT_EQ(conn.follow_redirects, 1);
    EXPECT_EQ(conn.verify_peer, 0);
    EXPECT_EQ(conn.use_tls, 1);

    ASSERT_NE(init({"--no-https"}), nullptr);
    memset(&conn, 0, sizeof conn);
    kiv_config_init_http_conn(&conn);
    EXPECT_EQ(conn.use_tls, 0);
    EXPECT_EQ(conn.use_client_cert, 0);
    EXPECT_STREQ(conn.proxy, "");
}

TEST_F(KivConfigTest, SwitchingWithoutABackupChangesNothing)
{
    ASSERT_NE(init({"-H", "home", "-P", "1"}), nullptr);
    // The capture begins after start-up, so the check for no records covers the two refused
    // switches alone.
    KivLogCapture log;
    EXPECT_FALSE(kiv_config_switch_controller(true));
    EXPECT_FALSE(kiv_config_switch_controller(false));
    log.stop();
    EXPECT_EQ(current().host, "home");
    EXPECT_TRUE(log.records().empty()) << log.raw();
}

TEST_F(KivConfigTest, SwitchingBetweenHomeAndBackup)
{
    ASSERT_NE(init({"-H", "home", "-P", "1", "-BH", "backup", "-BP", "2"}), nullptr);
    KivLogCapture log;
    ASSERT_TRUE(kiv_config_switch_controller(true));
    EXPECT_EQ(current().host, "backup");
    EXPECT_EQ(current().port, 2);
    ASSERT_TRUE(kiv_config_switch_controller(false));
    EXPECT_EQ(current().host, "home");
    EXPECT_EQ(current().port, 1);
    log.stop();
    EXPECT_TRUE(log.has("KIV00336", KIV_LOG_INFO, "Switching the controller to backup:2."));
    EXPECT_TRUE(log.has("KIV00336", KIV_LOG_INFO, "Switching the controller to home:1."));
}

TEST_F(KivConfigTest, ARedirectMovesTheHomeController)
{
    // From -H: the state's own copy is replaced like any other home host.
    ASSERT_NE(init({"-H", "home", "-P", "1", "-BH", "backup", "-BP", "2"}), nullptr);
    kiv_config_process_redirect_url("r1", 4443);
    EXPECT_EQ(current().host, "r1");
    EXPECT_EQ(current().port, 4443);
    EXPECT_STREQ(kiv_config_get_state()->home_controller_host, "r1");
    EXPECT_EQ(stored("home_controller_host"), "r1\n");
    EXPECT_EQ(stored("home_controller_port"), "4443\n");

    // Received while the backup is current: the backup stays current, and the
    // next switch home goes to the redirect target.
    ASSERT_TRUE(kiv_config_switch_controller(true));
    // Port 0 is stored as "0" rather than skipped; otherwise the old 4443 would stay on disk
    // beside the new host.
    kiv_config_process_redirect_url("r2", 0);
    EXPECT_EQ(current().host, "backup");
    EXPECT_EQ(current().port, 2);
    EXPECT_EQ(stored("home_controller_host"), "r2\n");
    EXPECT_EQ(stored("home_controller_port"), "0\n");
    ASSERT_TRUE(kiv_config_switch_controller(false));
    EXPECT_EQ(current().host, "r2");
    EXPECT_EQ(current().port, 0);

    // The next start prefers the learned home controller.
    ASSERT_NE(init({}), nullptr);
    // This start names no controller, so r2 can come only from the stored entry.
    EXPECT_EQ(current().host, "r2");

    // Nothing to adopt.
    kiv_config_process_redirect_url("", 5);
    // Without a host the call is ignored, although a port is given.
    kiv_config_process_redirect_url(nullptr, 5);
    EXPECT_EQ(current().host, "r2");
}

TEST_F(KivConfigTest, AnUnverifiedControllerCannotMoveTheHomeController)
{
    for (const char *option : {"--no-https", "--no-https-verify-server"}) {
        ASSERT_NE(init({"-H", "home", option}), nullptr);
        KivLogCapture log;
        // Either option alone is enough to refuse the redirect. The host must stay out of the
        // current controller, the state's home host and the stored entry, since the last would
        // carry it into later starts.
        kiv_config_process_redirect_url("evil.example", 443);
        log.stop();
        EXPECT_EQ(current().host, "home") << option;
        EXPECT_STREQ(kiv_config_get_state()->home_controller_host, "home") << option;
        EXPECT_EQ(stored("home_controller_host"), "<absent>") << option;
        EXPECT_TRUE(log.has("KIV00335", KIV_LOG_WARNING, "evil.example:443")) << option;
    }
}

TEST_F(KivConfigTest, AFailedStoreOfTheRedirectStillMovesThisRun)
{
    ASSERT_NE(init({"-H", "home"}), nullptr);
    // Writing a file below home_controller_host turns that name into a directory, so the entry
    // itself cannot be written there.
    ASSERT_TRUE(tmp.write("base/etc/home_controller_host/keep", "x"));
    KivLogCapture log;
    // The move in memory does not depend on the store: the failure is logged and r1 still becomes
    // current for this run.
    kiv_config_process_redirect_url("r1", 8);
    log.stop();
    EXPECT_TRUE(log.has("KIV00334", KIV_LOG_ERROR, "Failed to store home controller info from redirect url r1:8"));
    EXPECT_EQ(current().host, "r1");
}

} // namespace
