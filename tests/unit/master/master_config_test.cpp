// The primary-master test, the built-in CA bundle, master.conf and the
// operations that switch the master off.
#include <openssl/sha.h>

#include "../proto/master_proto.piqi.pb.h"
#include "jov_config_entry.h"
#include "master_fixture.h"

namespace {

const ::testing::Environment *const kSystemLayer = ::testing::AddGlobalTestEnvironment(new KivSystemLayer);

class Config : public MasterTest {
protected:
    // The configuration state outlives the test. The pointer is cleared as well as freed, since a
    // later test would otherwise take it for a role or free it a second time.
    void TearDown() override
    {
        kiv_config_state *state = kiv_config_get_state();
        kiv_free(state->role_instance_uuid);
        state->role_instance_uuid = nullptr;
        MasterTest::TearDown();
    }

    // Writes a configuration entry together with its companion .sha1 file. The digest covers the
    // whole content, including a trailing newline, and is stored as 20 raw bytes rather than as
    // hex text.
    static void entry_in(const std::string &dir, const std::string &name, const std::string &content)
    {
        uint8_t digest[20];
        SHA1((const unsigned char *)content.data(), content.size(), digest);
        ASSERT_TRUE(kiv_test_write_file(dir + "/etc/" + name, content));
        // The explicit length matters, because a raw digest may contain zero bytes.
        ASSERT_TRUE(kiv_test_write_file(dir + "/etc/" + name + ".sha1", std::string((char *)digest, 20)));
    }

    // Builds a configuration with one program. An empty version leaves the field unset instead of
    // storing an empty text, which is how a test gets a configuration without a version.
    static master_proto::config_input config(const std::string &version, const std::string &program = "client",
                                             uint32_t count = 1)
    {
        master_proto::config_input c;
        master_proto::client_config *client = c.add_client();
        client->set_name(program);
        client->set_instance_count(count);
        if (!version.empty())
            c.set_config_version(version);
        return c;
    }
};

// A master gives way only when four things hold together: agent mode, a role of its own, an
// installer marker beside the program, and a higher product's directory holding a different role.
// The one case expecting false meets them all, and every other row changes a single field of it.
TEST_F(Config, PrimaryMaster)
{
    struct Case {
        const char *what;
        uint32_t mode;
        const char *own_uuid;       // nullptr: no role
        const char *installer;      // marker beside the program, or nullptr
        const char *other_dir;      // a second base directory (under the temp dir)
        const char *other_uuid;     // its role_instance_uuid entry, or nullptr
        bool primary;
    };
    const Case cases[] = {
        {"not a role", KIV_MODE_AGENT, nullptr, "pdl", "gxl-agent", "other", true},
        {"local mode", KIV_MODE_LOCAL, "own", "pdl", "gxl-agent", "other", true},
        {"installed as universal", KIV_MODE_AGENT, "own", nullptr, "gxl-agent", "other", true},
        {"a higher product is active", KIV_MODE_AGENT, "own", "pdl", "gxl-agent", "other", false},
        {"the higher product has no role", KIV_MODE_AGENT, "own", "pdl", "gxl-agent", nullptr, true},
        {"the higher product is this one", KIV_MODE_AGENT, "own", "pdl", "gxl-agent", "own", true},
        {"a lower product is active", KIV_MODE_AGENT, "own", "pdl", "ob-agent", "other", true},
        {"a directory of no product", KIV_MODE_AGENT, "own", "pdl", "elsewhere", "other", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory per case, so no marker or entry of an earlier case can influence this
        // one.
        KivTempDir t;
        std::string program = t / "bin/zo-master";
        ASSERT_TRUE(kiv_test_write_file(program, "#!/bin/sh\n", 0755));
        if (c.installer != nullptr) {
            ASSERT_TRUE(kiv_test_write_file(t / ("bin/zo-" + std::string(c.installer) + "-agent"), ""));
        }
        std::string other = t / c.other_dir;
        // The entry ends in a newline that is not part of the value: "own\n" has to match the role
        // "own", or the case of the same product would fail.
        if (c.other_uuid != nullptr)
            entry_in(other, "role_instance_uuid", std::string(c.other_uuid) + "\n");
        kiv_config_state *state = kiv_config_get_state();
        state->mode = c.mode;
        kiv_free(state->role_instance_uuid);
        state->role_instance_uuid = c.own_uuid != nullptr ? kiv_strdup(c.own_uuid) : nullptr;
        // The second base directory stands for the other product; the state holds a copy of the
        // path, which this test has to release.
        state->base_dirs[1] = kiv_strdup(other.c_str());
        // EXPECT rather than ASSERT, so that a mismatch still reaches the cleanup below and the
        // next case starts without this directory.
        EXPECT_EQ(c.primary, master_commands_is_primary(program.c_str()));
        kiv_free(state->base_dirs[1]);
        state->base_dirs[1] = nullptr;
    }
}

TEST_F(Config, ANonPrimaryMasterStopsAndAppliesItsConfigWhenPrimaryAgain)
{
    KivTempDir t;
    std::string master = t / "bin/zo-master";
    ASSERT_TRUE(kiv_test_write_file(master, "#!/bin/sh\n", 0755));
    ASSERT_TRUE(kiv_test_write_file(t / "bin/zo-pdl-agent", ""));
    std::string other = t / "gxl-agent";
    entry_in(other, "role_instance_uuid", "other\n");
    kiv_config_state *state = kiv_config_get_state();
    state->role_instance_uuid = kiv_strdup("own");
    state->base_dirs[1] = kiv_strdup(other.c_str());

    program("zo-client");
    // Storing makes the configuration current and writes master.conf but starts nothing; applying
    // it is a separate step.
    master_commands_store_config(config("v5", "client", 2));
    ASSERT_TRUE(master_commands_apply_config(master_commands_current_config(), nullptr));
    bool disabled = false;
    // The pass returns false and raises the flag: the instances are stopped, while master.conf
    // stays so that they can be started again later.
    EXPECT_FALSE(linux_master_prepare_pass(master.c_str(), &disabled));
    EXPECT_TRUE(disabled);
    EXPECT_EQ("", list());
    EXPECT_TRUE(kiv_test_exists(etc("master.conf")));

    // The higher product's role is gone: the stored configuration runs again
    // before the pass that reports its version.
    ASSERT_EQ(0, unlink((other + "/etc/role_instance_uuid").c_str()));
    // The same flag goes into each pass, so this call receives it as true from the previous one
    // and leaves it false once the instances are back.
    EXPECT_TRUE(linux_master_prepare_pass(master.c_str(), &disabled));
    EXPECT_FALSE(disabled);
    EXPECT_EQ("client:0 client:1", list());
    EXPECT_STREQ("v5", master_config_version());
    // Once running, a further turn changes nothing.
    EXPECT_TRUE(linux_master_prepare_pass(master.c_str(), &disabled));
    EXPECT_EQ("client:0 client:1", list());

    kiv_free(state->base_dirs[1]);
    state->base_dirs[1] = nullptr;
}

TEST_F(Config, CaBundle)
{
    const std::string bundle = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const uint8_t *bytes = (const uint8_t *)bundle.data();
    // The package's file already holds it: nothing is written.
    ASSERT_TRUE(kiv_test_write_file(etc("ca_crt.pem"), bundle));
    EXPECT_TRUE(master_commands_update_ca_certs(bytes, (uint32_t)bundle.size()));
    EXPECT_FALSE(kiv_test_exists(etc("ca_crt.pem.current")));

    // One byte differs: the bundle is written as .current.
    std::string other = bundle;
    // Index 30 is the third A of the body, as the first line takes 27 characters and a newline.
    // The length stays the same, so only comparing the content can reveal the difference.
    other[30] = 'B';
    ASSERT_TRUE(kiv_test_write_file(etc("ca_crt.pem"), other));
    EXPECT_TRUE(master_commands_update_ca_certs(bytes, (uint32_t)bundle.size()));
    EXPECT_EQ(bundle, kiv_test_slurp(etc("ca_crt.pem.current")));
    EXPECT_EQ(0644, kiv_test_file_mode(etc("ca_crt.pem.current")));
    // There was no .current to replace yet, so nothing is kept as .previous.
    EXPECT_FALSE(kiv_test_exists(etc("ca_crt.pem.previous")));

    // .current is compared first; a different one is kept as .previous.
    EXPECT_TRUE(master_commands_update_ca_certs(bytes, (uint32_t)bundle.size()));
    EXPECT_FALSE(kiv_test_exists(etc("ca_crt.pem.previous")));
    // The package's file already holds these bytes, but .current does not and takes precedence, so
    // the bundle is written all the same and the old .current becomes .previous.
    EXPECT_TRUE(master_commands_update_ca_certs((const uint8_t *)other.data(), (uint32_t)other.size()));
    EXPECT_EQ(bundle, kiv_test_slurp(etc("ca_crt.pem.previous")));
    EXPECT_EQ(other, kiv_test_slurp(etc("ca_crt.pem.current")));
    // No temporary file is left beside it.
    for (const std::string &name : dir().list("root/etc"))
        EXPECT_EQ(0u, name.find("ca_crt.pem")) << name;
}

TEST_F(Config, TheBuiltInBundleIsPem)
{
    ASSERT_GT(master_ca_bundle_size, 0u);
    // Built from the separate size, so the array need not end in a NUL.
    std::string text((const char *)master_ca_bundle, master_ca_bundle_size);
    EXPECT_EQ(0u, text.find("-----BEGIN CERTIFICATE-----"));
    EXPECT_EQ('\n', text.back());
}

TEST_F(Config, StoreLoadAndVersion)
{
    EXPECT_FALSE(master_commands_load_config());
    EXPECT_EQ(nullptr, master_config_version());
    master_commands_store_config(config("v7"));
    EXPECT_STREQ("v7", master_config_version());
    // Drops the copy in memory only. The version query below loads master.conf again by itself,
    // without an explicit load call.
    master_commands_forget_config();
    // A new start reads it back.
    EXPECT_STREQ("v7", master_config_version());
    EXPECT_EQ("client", master_commands_current_config().client(0).name());
    master_commands_store_config(config(""));
    // A configuration without a version is reported as null, not as an empty string.
    EXPECT_EQ(nullptr, master_config_version());
}

TEST_F(Config, AnUnregisteredHostDropsTheStoredConfig)
{
    master_commands_store_config(config("v1"));
    // Without this the copy in memory could answer, and the stored file would not be consulted.
    master_commands_forget_config();
    register_host(false);
    // Loading fails although the file is intact, because the host is not registered, and the file
    // is deleted as well.
    EXPECT_FALSE(master_commands_load_config());
    EXPECT_FALSE(kiv_test_exists(etc("master.conf")));
}

TEST_F(Config, AConfigThatCannotBeStoredRunsAndTheStoredOneStaysForTheNextStart)
{
    ASSERT_TRUE(master_commands_store_config(config("old")));
    const std::string stored = kiv_test_slurp(etc("master.conf"));
    {
        // The guard lives only in this block, so just the one store runs under it, not the checks
        // that follow.
        KivNoRoomForFiles full;
        EXPECT_FALSE(master_commands_store_config(config("new")));
    }
    EXPECT_TRUE(has_health("Unable to store config master.conf"));
    // The new configuration is current although storing it failed. Only after it is forgotten does
    // the file, still holding the old one, decide again.
    EXPECT_STREQ("new", master_config_version());
    EXPECT_EQ(stored, kiv_test_slurp(etc("master.conf")));
    // Nothing of the failed store is left beside it.
    for (const std::string &name : dir().list("root/etc"))
        EXPECT_TRUE(name == "master.conf" || name == "master.conf.sha1") << name;
    master_commands_forget_config();
    EXPECT_STREQ("old", master_config_version());
}

TEST_F(Config, StoredConfigAppliedAtStart)
{
    program("zo-client");
    master_commands_store_config(config("v1", "client", 2));
    // Forgetting and then loading imitates a new start, where master.conf is the only source.
    master_commands_forget_config();
    master_commands_load_stored_config();
    EXPECT_EQ("client:0 client:1", list());

    // A program that cannot start keeps its place; master.conf stays for the
    // next start, and its version is still the one reported.
    clear_instances();
    master_commands_store_config(config("v2", "gone", 1));
    master_commands_forget_config();
    master_commands_load_stored_config();
    // Even with its only program unable to start, the configuration counts as applied and remains
    // the current one.
    EXPECT_EQ("gone:0!", list());
    EXPECT_TRUE(kiv_test_exists(etc("master.conf")));
    EXPECT_STREQ("v2", master_config_version());

    // One that would be refused runs nothing, and is still kept: only the
    // controller replaces it.
    clear_instances();
    // Storing does not check the program names, so a configuration with a refused name can get
    // into master.conf; the check comes when it is applied.
    master_commands_store_config(config("v3", "../client", 1));
    master_commands_forget_config();
    master_commands_load_stored_config();
    EXPECT_EQ("", list());
    EXPECT_TRUE(has_health("Stored MASTER config is no longer valid"));
    master_commands_forget_config();
    EXPECT_STREQ("v3", master_config_version());
}

TEST_F(Config, DisableAndDeprovision)
{
    program("zo-client");
    master_commands_store_config(config("v1"));
    ASSERT_NE(nullptr, start_client("client", 0));
    // Disabling stops the instances but leaves master.conf, so that the configuration can be
    // applied again.
    master_commands_disable();
    EXPECT_EQ("", list());
    EXPECT_TRUE(kiv_test_exists(etc("master.conf")));

    ASSERT_NE(nullptr, start_client("client", 0));
    std::string shared = dir() / "share";
    ASSERT_TRUE(kiv_test_write_file(shared + "/etc/host_crt.pem", "cert"));
    ASSERT_TRUE(kiv_test_write_file(shared + "/etc/host_key.pem", "key"));
    // The message needs no payload. It goes further than disabling: the stored configuration and
    // the host's certificate and key are deleted too.
    EXPECT_EQ(3, message_handler("deprovision", nullptr, 0));
    EXPECT_EQ("", list());
    EXPECT_FALSE(kiv_test_exists(etc("master.conf")));
    EXPECT_FALSE(kiv_test_exists(shared + "/etc/host_crt.pem"));
    EXPECT_FALSE(kiv_test_exists(shared + "/etc/host_key.pem"));
}

TEST_F(Config, ANewHostIdentityResetsTheMaster)
{
    program("zo-client");
    master_commands_store_config(config("v1"));
    ASSERT_NE(nullptr, start_client("client", 0));
    // Same identity (no certificate, nothing registered against one).
    master_commands_check_reset_id();
    EXPECT_EQ("client:0", list());

    // A certificate the registration was not made with.
    kiv_config_state *state = kiv_config_get_state();
    std::string shared = dir() / "share";
    ASSERT_TRUE(kiv_test_write_file(shared + "/etc/host_crt.pem", "another cert"));
    // The flag sits in the state shared by the whole process, so it is raised only around the one
    // call and lowered right after.
    state->use_https = 1;
    master_commands_check_reset_id();
    state->use_https = 0;
    unlink((shared + "/etc/host_crt.pem").c_str());
    // The reset is complete: the instances stop, the stored configuration and its version are
    // gone, and the host no longer counts as registered.
    EXPECT_EQ("", list());
    EXPECT_FALSE(kiv_test_exists(etc("master.conf")));
    EXPECT_FALSE(kiv_config_is_registered());
    EXPECT_EQ(nullptr, master_config_version());
}

TEST_F(Config, FailedReprovisioningLeavesTheMasterDisabledWithoutItsKey)
{
    program("zo-client");
    master_commands_store_config(config("v1"));
    ASSERT_NE(nullptr, start_client("client", 0));
    // No provisioning service answers here: the attempt fails after the master
    // was disabled, and the key it was given is not kept.
    EXPECT_FALSE(master_commands_reprovision("key"));
    EXPECT_EQ("", list());
    // Unlike plain disabling, a reprovisioning attempt also removes the stored configuration, even
    // though it fails.
    EXPECT_FALSE(kiv_test_exists(etc("master.conf")));
    EXPECT_EQ(nullptr, kiv_config_get_state()->api_key);
}

TEST_F(Config, PrintConfig)
{
    master_commands_store_config(config("v3"));
    master_commands_forget_config();
    std::string out = dir() / "print.out";
    // Redirecting stdout affects the whole process, so it happens in a child and the test runner's
    // own output is left alone. The value returned by the function is the one checked as rc: 1 for
    // a failed redirection, 0 otherwise.
    int rc = kiv_test_run_child([&]() {
        if (freopen(out.c_str(), "w", stdout) == nullptr)
            return 1;
        master_print_config();
        return 0;
    });
    EXPECT_EQ(0, rc);
    std::string text = kiv_test_slurp(out);
    // Position 0 means that nothing may be printed ahead of the heading.
    EXPECT_EQ(0u, text.find("\n*** master.conf config ***\n\n"));
    EXPECT_NE(std::string::npos, text.find("config_version: \"v3\""));
}

}  // namespace
