// Configuration start-up: the state that kiv_config_init builds from the
// descriptor, the command line and the stored entries, and its accessors.
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "../proto/kiv_control_proto.piqi.pb.h"
#include "kiv_alloc.h"
#include "kiv_build_config.h"
#include "kiv_config.h"
#include "kiv_config_cmdline.h"
#include "kiv_config_fixture.h"

namespace {

std::string own(char *text)
{
    std::string s = text != nullptr ? text : "<null>";
    kiv_free(text);
    return s;
}

std::string str(const char *text)
{
    return text != nullptr ? text : "<null>";
}

std::string exe_dir()
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    std::string path = exe;
    return path.substr(0, path.rfind('/') + 1);
}

TEST_F(KivConfigTest, UrlPathsAndConfigurationNames)
{
    ASSERT_NE(init({}), nullptr);
    struct Case { const char *first, *a, *b, *expect; };
    const Case cases[] = {
        {"zocollect", nullptr, nullptr, "/zocollect/tessel/agent/testapp"},
        {"svc", "a", "", "/svc/tessel/agent/testapp/a"},
        {"svc", "", "b", "/svc/tessel/agent/testapp/b"},
        {"svc", "a", "b", "/svc/tessel/agent/testapp/a/b"},
        {"", "a", "b", ""},          // no first segment: no path at all
        {nullptr, "a", nullptr, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(own(kiv_config_make_url_path(c.first, c.a, c.b)), c.expect) << str(c.first) << " " << str(c.a);
    EXPECT_EQ(own(kiv_config_conf_name(".kiv")), "testapp.kiv.conf");
    EXPECT_EQ(own(kiv_config_conf_name("")), "testapp.conf");
    EXPECT_STREQ(kiv_config_get_state()->controller_url_path, "/zocollect/tessel/agent/testapp");
}

TEST_F(KivConfigTest, InstanceIdTakesTheIndexOutsideAgentMode)
{
    struct Case { const char *program; uint32_t mode; std::vector<std::string> args; const char *id; uint32_t expect_mode; const char *path; };
    const Case cases[] = {
        {"zo-testapp-remote", KIV_MODE_AGENT, {"-i", "2"}, "testapp2", KIV_MODE_REMOTE, "/zocollect/tessel/remote/testapp2"},
        {"zo-testapp", KIV_MODE_AGENT, {"-i", "2"}, "testapp", KIV_MODE_AGENT, "/zocollect/tessel/agent/testapp"},
        {"zo-testapp", KIV_MODE_LOCAL, {"--instance-index", "7"}, "testapp7", KIV_MODE_LOCAL, "/zocollect/tessel/local/testapp7"},
        // The master names the updater's instance by its index and product word.
        {"zo-testapp-remote", KIV_MODE_AGENT, {"-i", "0tessel"}, "testapp0", KIV_MODE_REMOTE, "/zocollect/tessel/remote/testapp0"},
        {"zo-testapp-remote", KIV_MODE_AGENT, {}, "testapp", KIV_MODE_REMOTE, "/zocollect/tessel/remote/testapp"},
    };
    for (const Case &c : cases) {
        app.mode = c.mode;
        kiv_config_state *state = init(c.args, program(c.program));
        ASSERT_NE(state, nullptr) << c.program;
        EXPECT_STREQ(state->instance_id, c.id) << c.program;
        EXPECT_EQ(state->mode, c.expect_mode) << c.program;
        EXPECT_STREQ(state->controller_url_path, c.path) << c.program;
    }
}

TEST_F(KivConfigTest, ControllerChoiceFromCommandLineEntriesAndBuiltIn)
{
    const std::string builtin = KIV_BUILD_CONTROLLER_HOST;
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::vector<std::string> args;
        std::string host;
        uint16_t port;
        uint8_t is_default;
        std::string backup;
        uint16_t backup_port;
    };
    const Case cases[] = {
        {"nothing", {}, {}, builtin, 0, 1, "<null>", 0},
        {"stored host", {{"controller_host", "h2"}}, {}, "h2", 0, 0, "<null>", 0},
        {"redirect wins", {{"home_controller_host", "h1"}, {"controller_host", "h2"}}, {}, "h1", 0, 0, "<null>", 0},
        {"empty home", {{"home_controller_host", ""}, {"controller_host", "h2"}}, {}, "h2", 0, 0, "<null>", 0},
        {"stored built-in", {{"controller_host", builtin}}, {}, builtin, 0, 1, "<null>", 0},
        {"-H keeps stored ports", {{"home_controller_port", "1234"}, {"controller_port", "99"}}, {"-H", "h3"}, "h3", 1234, 0, "<null>", 0},
        {"-H without home port", {{"controller_port", "99"}}, {"-H", "h3"}, "h3", 99, 0, "<null>", 0},
        {"-H never the default", {}, {"-H", builtin}, builtin, 0, 0, "<null>", 0},
        {"empty -H is none", {{"controller_host", "h2"}}, {"-H", ""}, "h2", 0, 0, "<null>", 0},
        {"port cut to 16 bits", {{"controller_port", "70000"}}, {}, builtin, 4464, 1, "<null>", 0},
        {"-P wins", {{"controller_port", "99"}}, {"-P", "443"}, builtin, 443, 1, "<null>", 0},
        {"backup port alone", {{"backup_controller_port", "7000"}}, {}, builtin, 0, 1, "<null>", 7000},
        {"stored backup", {{"backup_controller_host", "b1"}, {"backup_controller_port", "8443"}}, {}, builtin, 0, 1, "b1", 8443},
        {"-BH wins", {{"backup_controller_host", "b1"}}, {"-BH", "b2", "-BP", "9"}, builtin, 0, 1, "b2", 9},
    };
    for (const Case &c : cases) {
        for (const char *name : {"controller_host", "controller_port", "home_controller_host", "home_controller_port",
                                 "backup_controller_host", "backup_controller_port"}) {
            unlink((base() + "/etc/" + name).c_str());
            unlink((base() + "/etc/" + name + ".sha1").c_str());
        }
        for (const auto &e : c.entries)
            entry(e.first, e.second);
        kiv_config_state *state = init(c.args);
        ASSERT_NE(state, nullptr) << c.name;
        EXPECT_EQ(str(state->controller_host), c.host) << c.name;
        EXPECT_EQ(str(state->home_controller_host), c.host) << c.name;
        EXPECT_NE(state->controller_host, state->home_controller_host) << "the state owns two copies";
        EXPECT_EQ(state->controller_port, c.port) << c.name;
        EXPECT_EQ(state->home_controller_port, c.port) << c.name;
        EXPECT_EQ(state->default_controller_host, c.is_default) << c.name;
        EXPECT_EQ(str(state->backup_controller_host), c.backup) << c.name;
        EXPECT_EQ(state->backup_controller_port, c.backup_port) << c.name;
    }
}

TEST_F(KivConfigTest, StoredOptionsAndTheirCommandLineOverrides)
{
    struct Case {
        const char *name;
        const char *entry_name, *entry_value;
        std::vector<std::string> args;
        const char *proxy;           // "<null>" for the environment's proxy
        uint8_t direct;
        int32_t host_type;
        uint8_t host_type_set;
        const char *override_of;     // KIV00102 text, or nullptr
    };
    const Case cases[] = {
        {"proxy 1", "use_proxy", "1", {}, "<null>", 1, 0, 0, nullptr},
        {"proxy 0", "use_proxy", "0", {}, "", 1, 0, 0, nullptr},
        {"proxy empty", "use_proxy", "", {}, "", 1, 0, 0, nullptr},
        {"proxy url", "use_proxy", "http://p:3128", {}, "http://p:3128", 1, 0, 0, nullptr},
        {"--proxy wins", "use_proxy", "http://p:3128", {"--proxy", "1"}, "<null>", 1, 0, 0, "proxy_url"},
        {"direct 0", "use_direct_transport", "0", {}, "", 0, 0, 0, nullptr},
        {"--direct-transport wins", "use_direct_transport", "0", {"--direct-transport", "1"}, "", 1, 0, 0, "use_direct_transport"},
        {"host type", "host_type", "ms_azure", {}, "", 1, 6, 1, nullptr},
        {"-t wins", "host_type", "ms_azure", {"-t", "amazon_ec2"}, "", 1, 2, 1, "host_type"},
        {"-t unknown wins too", "host_type", "ms_azure", {"-t", "unknown"}, "", 1, 0, 1, "host_type"},
        {"stored unknown", "host_type", "unknown", {}, "", 1, 0, 0, nullptr},
        {"stored garbage", "host_type", "vmware", {}, "", 1, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        for (const char *name : {"use_proxy", "use_direct_transport", "host_type"}) {
            unlink((base() + "/etc/" + name).c_str());
            unlink((base() + "/etc/" + name + ".sha1").c_str());
        }
        entry(c.entry_name, c.entry_value);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-l", "t"});
        KivLogCapture log;
        kiv_config_state *state = init(args);
        log.stop();
        ASSERT_NE(state, nullptr) << c.name;
        EXPECT_EQ(str(state->proxy_url), c.proxy) << c.name;
        EXPECT_EQ(state->use_direct_transport, c.direct) << c.name;
        EXPECT_EQ(state->host_type, c.host_type) << c.name;
        EXPECT_EQ(state->host_type_set, c.host_type_set) << c.name;
        if (c.override_of != nullptr) {
            EXPECT_TRUE(log.has("KIV00102", KIV_LOG_TRACE, std::string("Ignoring stored ") + c.override_of +
                                                               " due to command line override"))
                << c.name << "\n" << log.raw();
        }
        else
            EXPECT_FALSE(log.has("KIV00102")) << c.name;
    }
}

TEST_F(KivConfigTest, DebugLogEntrySizesTheLocalFileUnlessTheCommandLineDid)
{
    struct Case { const char *value; std::vector<std::string> args; uint32_t mbytes; uint8_t set; bool override; };
    const Case cases[] = {
        {"5", {}, 5, 1, false},
        {"0", {}, 0, 0, false},          // 0 changes nothing
        {"abc", {}, 0, 0, false},
        {"4294967296", {}, 0, 0, false}, // does not fit the 32-bit size
        {"5", {"--local-log-mb", "3"}, 3, 1, true},
    };
    for (const Case &c : cases) {
        entry("debug_log", c.value);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-l", "t"});
        KivLogCapture log;
        kiv_config_state *state = init(args);
        log.stop();
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->log_config.file_mbytes, c.mbytes) << c.value;
        EXPECT_EQ(state->log_file_mbytes_set, c.set) << c.value;
        EXPECT_EQ(log.has("KIV00102", KIV_LOG_TRACE, "log_config.log_file_mbytes"), c.override) << c.value;
    }
}

TEST_F(KivConfigTest, LogDefaultsFollowTheWayTheProgramRuns)
{
    struct Case { std::vector<std::string> args; int32_t level; uint8_t to_stderr; };
    const Case cases[] = {
        {{}, KIV_LOG_INFO, 1},                        // from a terminal
        {{"-s"}, KIV_LOG_DEBUG, 0},                   // started by the master
        {{"--daemon-mode"}, KIV_LOG_DEBUG, 0},
        {{"-s", "-l", "w"}, KIV_LOG_WARNING, 0},      // the command line wins
        {{"-l", "9"}, KIV_LOG_DEBUG, 1},
        {{"-l", "0"}, KIV_LOG_CRITICAL, 1},
        {{"-l", "dx"}, KIV_LOG_DEBUG, 1},
    };
    for (const Case &c : cases) {
        kiv_config_state *state = init(c.args);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->log_config.level, c.level);
        EXPECT_EQ(state->log_config.to_stderr, c.to_stderr);
        EXPECT_EQ(state->log_config.mode, (uint32_t)KIV_LOG_MODE_EMBED);
        EXPECT_EQ(state->log_config.max_buffer_size, 65536u);
        EXPECT_EQ(str(state->log_config.file), tmp.path() + "/bin//testapp.log");
    }
    // A program started by a bare name from PATH logs next to its program file,
    // never into the filesystem root.
    kiv_config_state *state = init({}, "zo-testapp");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(str(state->log_config.file), exe_dir() + "/testapp.log");
}

TEST_F(KivConfigTest, InstallerProductIsTheFirstMarkerBesideTheProgram)
{
    EXPECT_EQ(kiv_config_installer_product(program().c_str(), "agent"), nullptr);
    ASSERT_TRUE(tmp.write("bin/zo-pdl-remote", ""));
    EXPECT_EQ(kiv_config_installer_product(program().c_str(), "agent"), nullptr) << "another mode's marker";
    ASSERT_TRUE(tmp.write("bin/zo-pdl-agent", ""));
    EXPECT_STREQ(kiv_config_installer_product(program().c_str(), "agent"), "pdl");
    ASSERT_TRUE(tmp.write("bin/zo-gxl-agent", ""));
    EXPECT_STREQ(kiv_config_installer_product(program().c_str(), "agent"), "gxl") << "table order";
    EXPECT_EQ(own(kiv_config_program_dir("zo-master")), exe_dir());
    EXPECT_EQ(own(kiv_config_program_dir("/opt/x/zo-master")), "/opt/x/");
}

TEST_F(KivConfigTest, FailedChecksReturnNoState)
{
    struct Case { const char *name; const char *service, *product, *app_name; uint32_t mode; const char *code; };
    const Case cases[] = {
        {"mode", "zocollect", "tessel", "testapp", 5, "KIV00111"},
        {"product", "zocollect", nullptr, "testapp", 1, "KIV00113"},
        {"instance", "zocollect", "tessel", nullptr, 1, "KIV00114"},
        {"service", "", "tessel", "testapp", 1, "KIV00115"},
    };
    for (const Case &c : cases) {
        app.url_service = c.service;
        app.product = c.product;
        app.name = c.app_name;
        app.mode = c.mode;
        KivLogCapture log;
        EXPECT_EQ(init({}), nullptr) << c.name;
        EXPECT_TRUE(log.has(c.code, KIV_LOG_ERROR)) << c.name << "\n" << log.raw();
    }
}

TEST_F(KivConfigTest, AnEmptyRootDirectoryIsNoBaseDirectory)
{
    KivLogCapture log;
    EXPECT_EQ(init({"--root-dir", "", "--share-dir", shared()}, "", false), nullptr);
    EXPECT_TRUE(log.has("KIV00110", KIV_LOG_ERROR, "--root-dir"));
}

TEST_F(KivConfigTest, PathsAndDirectories)
{
    kiv_config_state *state = init({"--share-dir", shared() + ",/second", "--base-reg-path", "/reg", "--cust-uuid", "abc-d"});
    ASSERT_NE(state, nullptr);
    EXPECT_STREQ(kiv_config_get_shared_dir(), shared().c_str());
    EXPECT_STREQ(kiv_config_get_second_shared_dir(), "/second");
    EXPECT_STREQ(kiv_config_get_base_dir(), base().c_str());
    EXPECT_EQ(kiv_config_get_base_dirs()[1], nullptr);
    EXPECT_STREQ(kiv_config_get_base_reg_path(), "/reg");
    EXPECT_STREQ(kiv_config_get_cust_uuid(), "ABC-D");
    EXPECT_EQ(str(state->ca_cert_path), base() + "/etc/ca_crt.pem");
    EXPECT_EQ(str(kiv_config_get_cert_path()), shared() + "/etc/host_crt.pem");
    EXPECT_EQ(str(kiv_config_get_key_path()), shared() + "/etc/host_key.pem");

    state = init({}, program("zo-testapp-remote"));
    ASSERT_NE(state, nullptr);
    EXPECT_STREQ(kiv_config_get_cust_uuid(), KIV_CONFIG_NULL_UUID);
    EXPECT_STREQ(kiv_config_get_base_reg_path(), "");
    EXPECT_STREQ(kiv_config_get_second_shared_dir(), "");
    EXPECT_EQ(str(kiv_config_get_cert_path()), shared() + "/etc/remote_crt.pem");
    EXPECT_EQ(str(kiv_config_get_key_path()), shared() + "/etc/remote_key.pem");
}

TEST_F(KivConfigTest, AStartUpAgainFreesWhatTheLastOneLeft)
{
    // Every string the state owns, once from the command line and once from
    // the stored entries; a start-up that replaced one without freeing it
    // would leave the heap growing by that much at every round.
    ASSERT_TRUE(tmp.write("base/etc/deployment.json", "{\"deployment\": \"d1\"}"));
    write_entry_in(shared(), "remote_api_key", "stored-key\n");
    entry("host_uuid", "11111111-2222-3333-4444-555555555555");
    entry("role_instance_uuid", "66666666-7777-8888-9999-000000000000");
    struct Case { const char *name; std::vector<std::pair<std::string, std::string>> entries; std::vector<std::string> args; };
    const Case cases[] = {
        {"command line", {}, {"-H", "h1", "-BH", "b1", "--proxy", "http://p:3128", "--key", "k1", "-i", "3"}},
        {"entries", {{"home_controller_host", "h2"}, {"backup_controller_host", "b2"}, {"use_proxy", "http://q:3128"}}, {}},
    };
    for (const Case &c : cases) {
        for (const char *name : {"home_controller_host", "backup_controller_host", "use_proxy"})
            unlink((base() + "/etc/" + name).c_str());
        for (const auto &e : c.entries)
            entry(e.first, e.second);
        app.mode = KIV_MODE_REMOTE;   // keeps a registration, and -i makes its own instance name
        std::vector<std::string> args = c.args;
        args.push_back("--no-https");
        kiv_config_state *state = init(args);
        ASSERT_NE(state, nullptr) << c.name;
        char *owned[] = {state->base_dirs[0], state->instance_id, state->api_key, state->host_uuid,
                         state->role_instance_uuid, state->proxy_url, state->controller_host,
                         state->home_controller_host, state->backup_controller_host, state->controller_url_path,
                         state->host_cert_path, state->host_key_path, state->ca_cert_path, state->deployment_json,
                         const_cast<char *>(state->log_config.file)};
        for (size_t i = 0; i < sizeof owned / sizeof owned[0]; i++)
            EXPECT_NE(owned[i], nullptr) << c.name << ": string " << i << " is not set, so not checked";
        ASSERT_NE(init(args), nullptr);
        size_t before = kiv_test_heap_in_use();
        for (int round = 0; round < 100; round++)
            ASSERT_NE(init(args), nullptr) << c.name;
        size_t after = kiv_test_heap_in_use();
        // Less than the shortest string ("b1", a 16-byte chunk at least) lost
        // at every round would add; the allocator's own bookkeeping may move
        // by some dozens of bytes once.
        EXPECT_LE(after, before + 256) << c.name << ": " << after - before << " bytes more after 100 start-ups";
    }
}

TEST_F(KivConfigTest, DeploymentDocumentIsRead)
{
    ASSERT_NE(init({}), nullptr);
    EXPECT_EQ(kiv_config_get_deployment_json(), nullptr);
    ASSERT_TRUE(tmp.write("base/etc/deployment.json", "{\"deployment\": \"d1\"}"));
    ASSERT_NE(init({}), nullptr);
    EXPECT_STREQ(kiv_config_get_deployment_json(), "{\"deployment\": \"d1\"}");
}

std::string library_config(int level, const char *version)
{
    kiv_control_proto::config_input input;
    input.mutable_config()->set_log_level((kiv_config::log_level)level);
    input.mutable_config()->set_log_mode(kiv_config::log_mode_embed);
    input.mutable_config()->set_compress_level(kiv_config::compress_level_normal);
    if (version != nullptr)
        input.set_config_version(version);
    return input.SerializePartialAsString();
}

TEST_F(KivConfigTest, StoredLibraryConfigurationNeedsARegistration)
{
    // Not registered: the configuration of an earlier registration goes.
    binary_entry("testapp.kiv.conf", library_config(KIV_LOG_TRACE, "v7"));
    {
        KivLogCapture log;
        kiv_config_state *state = init({"--no-https"});
        log.stop();
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->kiv_config_loaded, 0);
        EXPECT_EQ(kiv_config_get_kiv_config_version(), nullptr);
        EXPECT_EQ(state->log_config.level, KIV_LOG_INFO);
        EXPECT_TRUE(log.has("KIV00109", KIV_LOG_INFO, "Agent is not registered, ignoring stored KIV config"));
        EXPECT_EQ(stored("testapp.kiv.conf"), "<absent>");
    }
    // Registered: applied, and its version is held for the check-in.
    binary_entry("testapp.kiv.conf", library_config(KIV_LOG_TRACE, "v7"));
    entry("host_uuid", "11111111-2222-3333-4444-555555555555");
    kiv_config_state *state = init({"--no-https"});
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->kiv_config_loaded, 1);
    EXPECT_STREQ(kiv_config_get_kiv_config_version(), "v7");
    EXPECT_EQ(state->log_config.level, KIV_LOG_TRACE);
    EXPECT_EQ(state->compression_level, 6u);
    EXPECT_NE(stored("testapp.kiv.conf"), "<absent>");

    // Local mode keeps no registration: the configuration always applies.
    app.mode = KIV_MODE_LOCAL;
    unlink((base() + "/etc/host_uuid").c_str());
    binary_entry("testapp.kiv.conf", library_config(KIV_LOG_WARNING, nullptr));
    state = init({});
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->kiv_config_loaded, 1);
    EXPECT_EQ(kiv_config_get_kiv_config_version(), nullptr) << "no config_version";
    EXPECT_EQ(state->log_config.level, KIV_LOG_WARNING);
}


// A start that may still be refused (a second master beside a running one)
// changes no stored entry: an earlier registration's configuration and a
// proxy file an older version left readable by all wait for the release.
TEST_F(KivConfigTest, AHeldStartLeavesTheStoredEntriesUntilItsRelease)
{
    binary_entry("testapp.kiv.conf", library_config(KIV_LOG_TRACE, "v7"));
    entry("use_proxy", "http://pxuser:pw-1b2c@127.0.0.1:3128");
    std::string proxy_file = base() + "/etc/use_proxy";
    ASSERT_EQ(chmod(proxy_file.c_str(), 0644), 0);
    kiv_config_hold_changes();
    KivLogCapture log;
    kiv_config_state *state = init({"--no-https"});
    log.stop();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->kiv_config_loaded, 0) << "not applied all the same";
    EXPECT_STREQ(state->proxy_url, "http://pxuser:pw-1b2c@127.0.0.1:3128");
    EXPECT_NE(stored("testapp.kiv.conf"), "<absent>");
    struct stat st;
    ASSERT_EQ(stat(proxy_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    kiv_config_release_changes();
    EXPECT_EQ(stored("testapp.kiv.conf"), "<absent>");
    ASSERT_EQ(stat(proxy_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
TEST_F(KivConfigTest, StoredLibraryConfigurationThatDoesNotParse)
{
    entry("host_uuid", "11111111-2222-3333-4444-555555555555");
    binary_entry("testapp.kiv.conf", std::string("\x08\x06", 2));   // log_level only: required fields missing
    KivLogCapture log;
    kiv_config_state *state = init({"--no-https", "-l", "t"});
    log.stop();
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(log.has("KIV00121", KIV_LOG_ERROR, "testapp.kiv.conf"));
    EXPECT_EQ(state->kiv_config_loaded, 0);
    EXPECT_EQ(state->log_config.level, KIV_LOG_TRACE);
}

TEST_F(KivConfigTest, InstanceTypeAndRegistrationAccessors)
{
    kiv_config_state *state = init({});
    ASSERT_NE(state, nullptr);
    struct Case { uint32_t mode; int32_t given; const char *host, *role; int32_t type; const char *name; bool registered; };
    const Case cases[] = {
        {KIV_MODE_AGENT, 0, nullptr, nullptr, 0, "host", false},
        {KIV_MODE_AGENT, 0, "H", nullptr, 1, "host", true},
        {KIV_MODE_AGENT, 0, "H", "R", 2, "role", true},
        {KIV_MODE_AGENT, 2, nullptr, nullptr, 0, "role", false},     // --inst-type role
        {KIV_MODE_AGENT, 3, "H", "R", 2, "appliance", true},
        {KIV_MODE_LOCAL, 0, nullptr, nullptr, 3, "appliance", true},
        {KIV_MODE_REMOTE, 0, nullptr, nullptr, 3, "appliance", false},
        {KIV_MODE_REMOTE, 1, "H", nullptr, 3, "host", true},
    };
    char *saved_host = state->host_uuid, *saved_role = state->role_instance_uuid;
    for (const Case &c : cases) {
        state->mode = c.mode;
        state->inst_type = c.given;
        state->host_uuid = const_cast<char *>(c.host);
        state->role_instance_uuid = const_cast<char *>(c.role);
        EXPECT_EQ(kiv_config_get_inst_type(), c.type) << c.mode << " " << str(c.host) << " " << str(c.role);
        EXPECT_STREQ(kiv_config_get_inst_type_name(), c.name) << c.mode << " " << c.given;
        EXPECT_EQ(kiv_config_is_registered(), c.registered) << c.mode << " " << str(c.host);
    }
    state->host_uuid = saved_host;
    state->role_instance_uuid = saved_role;
}

TEST_F(KivConfigTest, DirectTransportOfTheControlChannel)
{
    struct Case { uint8_t app_direct; bool slave; uint8_t master; bool expect; };
    const Case cases[] = {
        {1, true, 0, true},
        {1, false, 0, false},
        {1, true, 1, false},     // never the master
        {0, true, 0, false},
    };
    for (const Case &c : cases) {
        app.app_direct_transport = c.app_direct;
        app.is_master = c.master;
        ASSERT_NE(init(c.slave ? std::vector<std::string>{"-s"} : std::vector<std::string>{}), nullptr);
        EXPECT_EQ(kiv_config_use_direct_transport(), c.expect);
        EXPECT_TRUE(kiv_config_get_direct_transport());
    }
    ASSERT_NE(init({"--direct-transport", "0"}), nullptr);
    EXPECT_FALSE(kiv_config_get_direct_transport());
}

TEST_F(KivConfigTest, HostTypeWords)
{
    kiv_config_state *state = init({"-t", "ms_azure"});
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(kiv_config_get_host_type(), 6);
    EXPECT_STREQ(kiv_config_get_host_type_name(), "ms_azure");
    struct Case { int32_t type; const char *word; };
    const Case cases[] = {{1, "standalone"}, {2, "amazon_ec2"}, {5, "cloudstack"}, {6, "ms_azure"},
                          {7, "amazon_ecs"}, {0, "unknown"}, {3, "unknown"}};
    int32_t parsed = -1;
    EXPECT_FALSE(kiv_config_parse_host_type("Standalone", &parsed));
    EXPECT_EQ(parsed, 0);
    for (const Case &c : cases) {
        EXPECT_STREQ(kiv_config_host_type_word(c.type), c.word);
        parsed = -1;
        EXPECT_TRUE(kiv_config_parse_host_type(c.word, &parsed));
        EXPECT_EQ(parsed, c.type == 3 ? 0 : c.type);
    }
    state->detected_host_type = 5;
    state->host_type = 0;
    EXPECT_EQ(kiv_config_get_host_type(), 5) << "the cached detection";
    kiv_config_clear_host_type_cache();
    EXPECT_EQ(state->detected_host_type, 0);
}

} // namespace

namespace {

// A pipe holding `bytes`; its read end (the write end closed).
int pipe_with(const std::string &bytes)
{
    int ends[2];
    if (pipe(ends) != 0)
        return -1;
    if (write(ends[1], bytes.data(), bytes.size()) != (ssize_t)bytes.size())
        return -1;
    close(ends[1]);
    return ends[0];
}

std::string read_all(int fd)
{
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fd);
    return out;
}

template <size_t N> std::string bytes(const char (&text)[N])
{
    return std::string(text, N - 1);
}

// `text` as a death test's regular expression matches it literally.
std::string regex_quoted(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c) != nullptr)
            out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

TEST_F(KivConfigTest, SecretOptionsAreMaskedInTheCommandLineAndHandedOnThroughAPipe)
{
    kiv_config_state *state = init({"--no-https", "--key", "K-given-1", "--proxy", "http://u:pw@p:3128", "-l", "t"});
    ASSERT_NE(state, nullptr);
    EXPECT_STREQ(state->api_key, "K-given-1");
    EXPECT_STREQ(state->proxy_url, "http://u:pw@p:3128");
    // The values as any local user now reads them: masks of the same length.
    EXPECT_STREQ(arg(7), "*********");
    EXPECT_STREQ(arg(9), "******************");
    EXPECT_STREQ(arg(11), "t");

    int fd = -1;
    ASSERT_TRUE(kiv_config_secret_pipe(&fd));
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "only a child it is given to gets it";
    EXPECT_EQ(read_all(fd), bytes("--key\0K-given-1\0--proxy\0http://u:pw@p:3128\0"));

    // Without secret options there is no pipe.
    ASSERT_NE(init({"--no-https", "-l", "t"}), nullptr);
    ASSERT_TRUE(kiv_config_secret_pipe(&fd));
    EXPECT_EQ(fd, -1);
}

TEST_F(KivConfigTest, SecretOptionsReadFromTheirPipeApplyAsIfGiven)
{
    const std::string given = bytes("--proxy\0" "0\0--key\0K-piped-2\0");
    int fd = pipe_with(given);
    ASSERT_GE(fd, 0);
    kiv_config_state *state = init({"--no-https", "--secret-fd", std::to_string(fd)});
    ASSERT_NE(state, nullptr);
    EXPECT_STREQ(state->api_key, "K-piped-2");
    EXPECT_EQ(state->api_key_set, 1);
    EXPECT_STREQ(state->proxy_url, "");
    EXPECT_EQ(state->proxy_url_set, 1);
    // ... and go on to this program's own children.
    int out = -1;
    ASSERT_TRUE(kiv_config_secret_pipe(&out));
    EXPECT_EQ(read_all(out), given);
}

TEST_F(KivConfigTest, ASecretPipeThatCannotBeReadEndsTheStart)
{
    struct Case {
        const char *what;
        std::string content;     // written to a pipe whose descriptor is given
        const char *fd_text;     // or this text instead
        const char *says;        // after "Unable to read options from descriptor N: "
    };
    const Case cases[] = {
        {"another option", bytes("--host\0h1\0"), nullptr, "it held an option other than --key and --proxy"},
        {"an option without its value", bytes("--key\0"), nullptr, "an option has no value"},
        {"a last value without its NUL", bytes("--key\0K"), nullptr, "its options are not NUL-terminated"},
        {"nothing at all", "", nullptr, "it held no options"},
        {"more than a child takes", bytes("--key\0") + std::string(4096, 'k') + std::string(1, '\0'), nullptr,
         "it held more than the options may take"},
        {"no open descriptor", "", "1000", "(9) "},
    };
    for (const Case &c : cases) {
        std::string fd_text = c.fd_text != nullptr ? c.fd_text : std::to_string(pipe_with(c.content));
        EXPECT_EXIT(init({"--no-https", "--secret-fd", fd_text}), ::testing::ExitedWithCode(1),
                    "Unable to read options from descriptor [0-9]+: " + regex_quoted(c.says))
            << c.what;
    }
    EXPECT_EXIT(init({"--no-https", "--secret-fd", std::to_string(pipe_with(bytes("--key\0\0")))}),
                ::testing::ExitedWithCode(1), "Provisioning key must not be blank");
    // A standard descriptor is never the master's pipe (one closed at start
    // is /dev/null, a terminal never ends): refused before any read.
    for (const char *fd_text : {"0", "1", "2", "x3", ""})
        EXPECT_EXIT(init({"--no-https", "--secret-fd", fd_text}), ::testing::ExitedWithCode(1),
                    "--secret-fd takes a descriptor number from 3 up")
            << fd_text;
    // Only a whole number names a descriptor: with something after it, not
    // even a readable pipe of that number is read.
    for (const char *after : {"x", " ", ".0", "\n"}) {
        std::string fd_text = std::to_string(pipe_with(bytes("--key\0K-not-read\0"))) + after;
        EXPECT_EXIT(init({"--no-https", "--secret-fd", fd_text}), ::testing::ExitedWithCode(1),
                    "--secret-fd takes a descriptor number from 3 up")
            << fd_text;
    }
}

TEST_F(KivConfigTest, SecretOptionsAreLimitedToWhatAChildReads)
{
    // "--key", the key and two NULs at most 4096 bytes: a key of 4089.
    const std::string at_limit(4089, 'k');
    kiv_config_state *state = init({"--no-https", "--key", at_limit});
    ASSERT_NE(state, nullptr);
    int fd = -1;
    ASSERT_TRUE(kiv_config_secret_pipe(&fd));
    EXPECT_EQ(read_all(fd), "--key" + std::string(1, '\0') + at_limit + std::string(1, '\0'));

    // A repeated option replaces the earlier one, in what is handed on too:
    // only the last key counts towards the limit.
    state = init({"--no-https", "--key", at_limit, "--proxy", "0", "--key", "K2", "--proxy", "http://p:1"});
    ASSERT_NE(state, nullptr);
    EXPECT_STREQ(state->api_key, "K2");
    EXPECT_STREQ(state->proxy_url, "http://p:1");
    ASSERT_TRUE(kiv_config_secret_pipe(&fd));
    EXPECT_EQ(read_all(fd), bytes("--key\0K2\0--proxy\0http://p:1\0"));

    struct Case {
        const char *what;
        std::vector<std::string> args;
    };
    const Case over[] = {
        {"a key one byte too long", {"--key", at_limit + "k"}},
        {"a key and a proxy together", {"--key", std::string(2048, 'k'), "--proxy", std::string(2040, 'p')}},
    };
    for (const Case &c : over) {
        std::vector<std::string> args = {"--no-https"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EXIT(init(args), ::testing::ExitedWithCode(1), "--key and --proxy are too long") << c.what;
    }

    // The writer holds to the same limit, whatever filled the state.
    ASSERT_NE(init({"--no-https", "--key", "K"}), nullptr);
    state = kiv_config_get_state();
    kiv_free(state->secret_options);
    state->secret_options = (char *)kiv_malloc(5000);
    memset(state->secret_options, 'x', 5000);
    state->secret_options_size = 5000;
    fd = 7;
    EXPECT_FALSE(kiv_config_secret_pipe(&fd));
    EXPECT_EQ(fd, -1);
}
