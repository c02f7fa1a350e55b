// Stored entries, the provisioning API key and the registration identity.
#include <unistd.h>

#include <string>
#include <utility>

#include "../proto/kiv_control_proto.piqi.pb.h"
#include "kiv_alloc.h"
#include "kiv_config.h"
#include "kiv_config_entry.h"
#include "kiv_config_fixture.h"
#include "kiv_config_identity.h"

namespace {

// The code under test hashes the certificate file's bytes, so the text need not be a real
// certificate; it only has to differ from CERT B.
const char kCert[] = "-----CERT A-----\n";
// Identifiers as the controller assigns them.
const char kHost1[] = "11111111-2222-3333-4444-555555555555";
// Upper-case digits, so the tests that store it also show that an identifier is kept as given and
// not folded to lower case.
const char kHost2[] = "0A1B2C3D-0000-4000-8000-000000000002";
const char kRole1[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// The hash is 20 raw bytes that may include a NUL, so the length is passed instead of letting the
// string end at the first one.
std::string hash_of_state()
{
    return std::string((const char *)kiv_config_get_state()->reg_id_hash, 20);
}

// The hash that stands for no identity: the state falls back to it once a registration is cleaned
// up, and a run without https or without a readable certificate computes it.
std::string empty_sha1()
{
    return std::string((const char *)kiv_config_empty_sha1, 20);
}

// Follows one registration through three starts: stored under certificate A, kept while A is in
// place, and dropped once certificate B has replaced it.
TEST_F(KivConfigTest, RegistrationIsBoundToTheCertificate)
{
    credentials(kCert);
    kiv_config_state *state = init({});
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(kiv_config_is_registered());

    // One call writes three entries: the two identifiers as text with a line end, and the hash of
    // the current certificate as raw bytes without one. The state takes the same values at once,
    // with no restart.
    ASSERT_TRUE(kiv_config_store_host_ids(kHost1, kRole1));
    EXPECT_STREQ(kiv_config_get_host_uuid(), kHost1);
    EXPECT_STREQ(kiv_config_get_role_instance_uuid(), kRole1);
    EXPECT_EQ(stored("host_uuid"), std::string(kHost1) + "\n");
    EXPECT_EQ(stored("role_instance_uuid"), std::string(kRole1) + "\n");
    EXPECT_EQ(stored("reg_id_hash"), sha1_of(kCert));
    EXPECT_EQ(hash_of_state(), sha1_of(kCert));
    EXPECT_FALSE(kiv_config_connect_id_changed());

    // The next start keeps the registration while the certificate is the same.
    state = init({});
    ASSERT_NE(state, nullptr);
    EXPECT_STREQ(kiv_config_get_host_uuid(), kHost1);
    EXPECT_FALSE(kiv_config_connect_id_changed());

    // A new certificate: the registration no longer holds.
    credentials("-----CERT B-----\n");
    // The certificate file is read again for this question, so the change shows before the next
    // start has run.
    EXPECT_TRUE(kiv_config_connect_id_changed());
    KivLogCapture log;
    state = init({});
    log.stop();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(kiv_config_get_host_uuid(), nullptr);
    EXPECT_TRUE(log.has("KIV00116", KIV_LOG_INFO, "Connection id does not match registration id"));
    EXPECT_TRUE(log.has("KIV00083", KIV_LOG_INFO, "clean up registration artefacts"));
    EXPECT_EQ(stored("host_uuid"), "<absent>");
    EXPECT_EQ(stored("role_instance_uuid"), "<absent>");
    EXPECT_EQ(stored("reg_id_hash"), "<absent>");
    // The hash in memory goes back to the empty one too, so it matches the entries that were just
    // removed.
    EXPECT_EQ(hash_of_state(), empty_sha1());
}

TEST_F(KivConfigTest, AnEmptyRoleRemovesItsEntryAndStillRegisters)
{
    credentials(kCert);
    ASSERT_NE(init({}), nullptr);
    ASSERT_TRUE(kiv_config_store_host_ids(kHost1, kRole1));
    // Registers over an existing pair. Were the old role entry left in place, the new host would
    // be paired with kRole1 at the next start. The getter then gives null, not an empty string.
    ASSERT_TRUE(kiv_config_store_host_ids(kHost2, ""));
    EXPECT_STREQ(kiv_config_get_host_uuid(), kHost2);
    EXPECT_EQ(kiv_config_get_role_instance_uuid(), nullptr);
    EXPECT_EQ(stored("role_instance_uuid"), "<absent>");
    EXPECT_EQ(stored("host_uuid"), std::string(kHost2) + "\n");
}

TEST_F(KivConfigTest, AFailedHashStoreFailsTheWholeRegistration)
{
    credentials(kCert);
    ASSERT_NE(init({}), nullptr);
    // A directory where the hash entry belongs: every write of it fails.
    ASSERT_TRUE(tmp.write("base/etc/reg_id_hash/keep", "x"));
    KivLogCapture log;
    // The identifiers are of no use without the hash, because the start-up check drops a
    // registration whose hash is missing. So a failed hash write takes back both identifiers, in
    // memory and on disk, and the call returns false.
    EXPECT_FALSE(kiv_config_store_host_ids(kHost1, kRole1));
    log.stop();
    EXPECT_EQ(kiv_config_get_host_uuid(), nullptr);
    EXPECT_EQ(kiv_config_get_role_instance_uuid(), nullptr);
    EXPECT_EQ(stored("host_uuid"), "<absent>") << "nothing half-registered remains";
    EXPECT_EQ(stored("role_instance_uuid"), "<absent>");
    EXPECT_EQ(hash_of_state(), empty_sha1());
    EXPECT_TRUE(log.has("KIV00083"));
}

// Each row lays out the files by hand, starts once, and looks at whether the host identifier
// survived and whether a hash mismatch was the reason.
TEST_F(KivConfigTest, StartUpChecksTheStoredRegistration)
{
    struct Case {
        const char *name;
        bool cert, key, no_https;
        const char *host_uuid;
        std::string hash;      // "" for no entry
        const char *expect;    // host UUID after start-up, or nullptr
        // Tells the two ways of losing a registration apart: a wrong or missing hash is logged as
        // a mismatch, while a missing key file drops the registration without that line.
        bool mismatch_logged;
    };
    // The entry's length matters. Five bytes after a full hash are ignored, but a 10-byte entry
    // replaces just the first half of the 20 bytes, so the whole does not equal the certificate's
    // hash.
    const std::string good = sha1_of(kCert);
    const Case cases[] = {
        {"registered", true, true, false, kHost1, good, kHost1, false},
        {"hash missing", true, true, false, kHost1, "", nullptr, true},
        {"nothing stored", true, true, false, nullptr, "", nullptr, false},
        {"no key file", true, false, false, kHost1, good, nullptr, false},
        {"no credentials without https", false, false, true, kHost1, "", kHost1, false},
        {"25-byte hash: first 20 count", true, true, false, kHost1, good + "12345", kHost1, false},
        {"10-byte hash: only 10 replaced", true, true, false, kHost1, good.substr(0, 10), nullptr, true},
    };
    for (const Case &c : cases) {
        for (const char *f : {"etc/host_crt.pem", "etc/host_key.pem"})
            unlink((shared() + "/" + f).c_str());
        // Removes what the previous row left, including the .sha1 digest beside an entry, which
        // would otherwise sit next to other contents. A file that is not there makes unlink fail,
        // which does not matter here.
        for (const char *f : {"host_uuid", "reg_id_hash"}) {
            unlink((base() + "/etc/" + f).c_str());
            unlink((base() + "/etc/" + f + ".sha1").c_str());
        }
        if (c.cert) {
            ASSERT_TRUE(kiv_test_write_file(shared() + "/etc/host_crt.pem", kCert));
        }
        if (c.key) {
            ASSERT_TRUE(kiv_test_write_file(shared() + "/etc/host_key.pem", "k", 0600));
        }
        if (c.host_uuid != nullptr)
            entry("host_uuid", c.host_uuid);
        if (!c.hash.empty())
            binary_entry("reg_id_hash", c.hash);
        KivLogCapture log;
        // The row without https needs neither credentials nor a hash entry: the identity is then
        // the empty hash, which is also what the state holds when no hash was stored, so the two
        // agree.
        ASSERT_NE(init(c.no_https ? std::vector<std::string>{"--no-https"} : std::vector<std::string>{}), nullptr);
        log.stop();
        EXPECT_STREQ(kiv_config_get_host_uuid(), c.expect) << c.name;
        EXPECT_EQ(log.has("KIV00116"), c.mismatch_logged) << c.name;
        if (c.expect == nullptr) {
            // Refusing the registration in memory is not enough; the entry must be gone from disk
            // as well.
            EXPECT_EQ(stored("host_uuid"), "<absent>") << c.name;
        }
    }
}

// A pure check of the text, so no fixture is needed. The form is 36 characters, hexadecimal digits
// in groups of 8, 4, 4, 4 and 12 with hyphens between. The text in braces, the one with a moved
// hyphen and the one ending in a line feed are also 36 long, so length alone would accept them.
// The one with a header line starts with a valid identifier, so checking just the first 36 would
// accept that.
TEST(KivConfigUuid, OnlyTheFormOfAnIdentifier)
{
    struct Case { std::string text; bool ok; };
    const Case cases[] = {
        {"11111111-2222-3333-4444-555555555555", true},
        {"0a1b2c3d-e5f6-4a7b-8c9d-abcdefABCDEF", true},   // either case
        {"", false},
        {"H-1", false},
        {"11111111222233334444555555555555", false},       // no hyphens
        {"11111111-2222-3333-4444-5555555555555", false},  // one more
        {"11111111-2222-3333-4444-55555555555", false},    // one less
        {"11111111-2222-3333-4444-55555555555g", false},
        {"1111111-12222-3333-4444-555555555555", false},   // hyphen moved
        {"{1111111-2222-3333-4444-55555555555}", false},
        {"11111111-2222-3333-4444-555555555555\r\nX-Evil: 1", false},
        {"11111111-2222-3333-4444-55555555555\n", false},
        {std::string(300, 'a'), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kiv_config_is_uuid(c.text.c_str()), c.ok) << c.text;
    // Kept out of the table because a std::string there cannot hold a null pointer.
    EXPECT_FALSE(kiv_config_is_uuid(nullptr));
}

// A stored identifier goes into the header of every request: one of another
// form would add header lines or stop every request, at every start.
TEST_F(KivConfigTest, StoredIdentifiersOfAnotherFormAreRefusedAtStartUp)
{
    struct Case { const char *name; std::string host, role; };
    const Case cases[] = {
        {"host with a header line", std::string(kHost1) + "\r\nX-Evil: 1", kRole1},
        {"host of 300 characters", std::string(300, 'a'), ""},
        {"role with a header line", kHost1, std::string(kRole1) + "\r\nX-Evil: 1"},
        {"role of 300 characters", kHost1, std::string(300, '1')},
    };
    for (const Case &c : cases) {
        // Written as an older agent wrote them, with their digests.
        entry("host_uuid", c.host);
        // An empty role means that no role entry is written, not an empty one.
        if (!c.role.empty())
            entry("role_instance_uuid", c.role);
        KivLogCapture log;
        // Without https a start keeps a stored registration that has no hash, so the form of the
        // identifiers is the one reason left for refusing these.
        ASSERT_NE(init({"--no-https"}), nullptr) << c.name;
        log.stop();
        EXPECT_TRUE(log.has("KIV00130", KIV_LOG_ERROR)) << c.name << "\n" << log.raw();
        // The pair stands or falls together: in the last two rows the host is well formed and is
        // still dropped because of its role.
        EXPECT_EQ(kiv_config_get_host_uuid(), nullptr) << c.name;
        EXPECT_EQ(kiv_config_get_role_instance_uuid(), nullptr) << c.name;
        EXPECT_FALSE(kiv_config_is_registered()) << c.name;
        // Nothing of it is left for the next start; the controller registers anew.
        EXPECT_EQ(stored("host_uuid"), "<absent>") << c.name;
        EXPECT_EQ(stored("role_instance_uuid"), "<absent>") << c.name;
    }
    // Both of the right form: kept.
    entry("host_uuid", kHost2);
    entry("role_instance_uuid", kRole1);
    ASSERT_NE(init({"--no-https"}), nullptr);
    // The counterpart of the rows above: the same kind of start keeps well-formed identifiers, so
    // the refusals do not come from --no-https or from the missing hash.
    EXPECT_STREQ(kiv_config_get_host_uuid(), kHost2);
    EXPECT_STREQ(kiv_config_get_role_instance_uuid(), kRole1);
}

TEST_F(KivConfigTest, IdentifiersOfAnotherFormAreNeverStored)
{
    credentials(kCert);
    ASSERT_NE(init({}), nullptr);
    // A valid registration goes in first, so that a refused call has something it could damage.
    ASSERT_TRUE(kiv_config_store_host_ids(kHost1, kRole1));
    // The second pair has a good host and a bad role. Both must be checked before anything is
    // written, or kHost2 would already have replaced kHost1 when the role is refused.
    const std::pair<std::string, std::string> bad[] = {
        {std::string(kHost2) + "\r\nX-Evil: 1", kRole1},
        {kHost2, std::string(300, 'b')},
    };
    for (const auto &b : bad) {
        KivLogCapture log;
        EXPECT_FALSE(kiv_config_store_host_ids(b.first.c_str(), b.second.c_str())) << b.first << b.second;
        log.stop();
        EXPECT_TRUE(log.has("KIV00131", KIV_LOG_ERROR));
        // The registration in place stays as it was.
        EXPECT_STREQ(kiv_config_get_host_uuid(), kHost1);
        EXPECT_STREQ(kiv_config_get_role_instance_uuid(), kRole1);
        EXPECT_EQ(stored("host_uuid"), std::string(kHost1) + "\n");
        EXPECT_EQ(stored("role_instance_uuid"), std::string(kRole1) + "\n");
        EXPECT_EQ(stored("reg_id_hash"), sha1_of(kCert));
    }
}

TEST_F(KivConfigTest, CredentialsAreNeededOnlyWithHttpsInAgentAndRemoteMode)
{
    struct Case { const char *program; uint32_t mode; bool no_https, cert, key, expect; };
    const Case cases[] = {
        {"zo-testapp", KIV_MODE_AGENT, false, true, true, true},
        {"zo-testapp", KIV_MODE_AGENT, false, true, false, false},
        {"zo-testapp", KIV_MODE_AGENT, false, false, true, false},
        {"zo-testapp", KIV_MODE_AGENT, true, false, false, true},
        {"zo-testapp", KIV_MODE_LOCAL, false, false, false, true},
        {"zo-testapp-remote", KIV_MODE_AGENT, false, false, false, false},
    };
    for (const Case &c : cases) {
        // Set before the start, which gets the mode through the descriptor. The last row leaves it
        // at KIV_MODE_AGENT and relies on the program name ending in -remote.
        app.mode = c.mode;
        ASSERT_NE(init(c.no_https ? std::vector<std::string>{"--no-https"} : std::vector<std::string>{}, program(c.program)), nullptr);
        // The paths are asked for after the start, as they may depend on the program. The files
        // are also changed after it, so the answer below has to come from the disk at the time of
        // the call.
        unlink(kiv_config_get_cert_path());
        unlink(kiv_config_get_key_path());
        if (c.cert) {
            ASSERT_TRUE(kiv_test_write_file(kiv_config_get_cert_path(), kCert));
        }
        if (c.key) {
            ASSERT_TRUE(kiv_test_write_file(kiv_config_get_key_path(), "k", 0600));
        }
        EXPECT_EQ(kiv_config_has_credentials(), c.expect) << c.program << " " << c.mode << " " << c.cert << c.key;
    }
    kiv_config_remove_credentials();
    EXPECT_FALSE(kiv_test_exists(kiv_config_get_cert_path()));
    EXPECT_FALSE(kiv_test_exists(kiv_config_get_key_path()));
}

TEST_F(KivConfigTest, WithoutHttpsTheIdentityHashIsTheEmptyOne)
{
    ASSERT_NE(init({"--no-https"}), nullptr);
    uint8_t hash[20];
    // Succeeds although no certificate was written: without https there is none to read, so the
    // empty hash is the proper result and not a failure.
    EXPECT_TRUE(compute_id_hash(hash));
    EXPECT_EQ(std::string((char *)hash, 20), empty_sha1());
    EXPECT_FALSE(kiv_config_connect_id_changed());
    // A null role is accepted like an empty one. The hash entry is still written, holding the
    // empty hash, so that the next start finds a match.
    ASSERT_TRUE(kiv_config_store_host_ids(kHost1, nullptr));
    EXPECT_EQ(stored("reg_id_hash"), empty_sha1());
}

TEST_F(KivConfigTest, AnUnreadableCertificateHashesAsEmpty)
{
    ASSERT_NE(init({}), nullptr);
    uint8_t hash[20];
    KivLogCapture log(KIV_LOG_TRACE);
    // The call reports the failure but still fills the buffer with the empty hash, so a caller
    // that ignores the result does not read uninitialized bytes.
    EXPECT_FALSE(compute_id_hash(hash));
    log.stop();
    EXPECT_EQ(std::string((char *)hash, 20), empty_sha1());
    EXPECT_TRUE(log.has("KIV00122", KIV_LOG_TRACE, "host_crt.pem"));
    // Unchanged exactly when no registration is held.
    EXPECT_FALSE(kiv_config_connect_id_changed());
}

TEST_F(KivConfigTest, ApiKeyOfTheModeLivesInTheSharedDirectoryForTheOwnerOnly)
{
    const std::string key = "K1-very-secret";
    ASSERT_NE(init({}), nullptr);
    KivLogCapture log;
    ASSERT_TRUE(kiv_config_store_api_key(key.c_str()));
    EXPECT_EQ(stored_shared("agent_api_key"), key + "\n");
    EXPECT_EQ(kiv_test_file_mode(shared() + "/etc/agent_api_key"), 0600);
    // Reads the entry back into the state, without the line end that the file carries.
    kiv_config_load_api_key();
    EXPECT_STREQ(kiv_config_get_state()->api_key, key.c_str());
    // Clears the key in memory and removes its entry, so a later load cannot bring it back.
    kiv_config_remove_api_key();
    EXPECT_EQ(kiv_config_get_state()->api_key, nullptr);
    EXPECT_EQ(stored_shared("agent_api_key"), "<absent>");
    log.stop();
    EXPECT_TRUE(log.has("KIV00089", KIV_LOG_TRACE, "Setting API key"));
    EXPECT_TRUE(log.has("KIV00089", KIV_LOG_TRACE, "Clearing API key"));
    // Searches the raw text of the whole capture, which spans the store, the load and the removal,
    // and not just the two messages checked above.
    EXPECT_EQ(log.raw().find(key), std::string::npos) << "the key never reaches a log line";

    // The stored key is loaded at start-up; the remote mode has its own.
    ASSERT_TRUE(kiv_config_store_api_key(key.c_str()));
    ASSERT_NE(init({}), nullptr);
    EXPECT_STREQ(kiv_config_get_state()->api_key, key.c_str());
    // The agent's key is still stored at this point, so null shows that the remote mode does not
    // fall back to it.
    ASSERT_NE(init({}, program("zo-testapp-remote")), nullptr);
    EXPECT_EQ(kiv_config_get_state()->api_key, nullptr);
}

TEST_F(KivConfigTest, ApiKeyFromTheCommandLineWins)
{
    // Stored before the start, so that the start has two keys to choose from.
    write_entry_in(shared(), "agent_api_key", "STORED\n");
    KivLogCapture log;
    ASSERT_NE(init({"--key", "CMDLINE", "-l", "t"}), nullptr);
    EXPECT_STREQ(kiv_config_get_state()->api_key, "CMDLINE");
    // A key from the command line holds for the whole run: neither a new key nor a removal
    // displaces it.
    kiv_config_set_api_key("OTHER");
    kiv_config_remove_api_key();
    log.stop();
    EXPECT_STREQ(kiv_config_get_state()->api_key, "CMDLINE");
    EXPECT_TRUE(log.has("KIV00126", KIV_LOG_TRACE, "API key is overridden from the command line"));
}

TEST_F(KivConfigTest, StructuredEntries)
{
    ASSERT_NE(init({}), nullptr);
    kiv_control_proto::config_input in;
    in.mutable_config()->set_log_level(kiv_config::trace);
    in.mutable_config()->set_log_mode(kiv_config::log_mode_syslog);
    in.mutable_config()->set_compress_level(kiv_config::compress_level_best);
    in.set_config_version("v1");
    ASSERT_TRUE(kiv_config_store_structured_entry("x.kiv.conf", in));
    kiv_control_proto::config_input out;
    ASSERT_TRUE(kiv_config_load_structured_entry("x.kiv.conf", &out));
    // Comparing the serialized bytes covers the nested settings and the version in one check.
    EXPECT_EQ(out.SerializeAsString(), in.SerializeAsString());

    KivLogCapture log;
    EXPECT_FALSE(kiv_config_load_structured_entry("absent.conf", &out));
    // Written without the required-field check, refused when read back.
    kiv_control_proto::config_input partial;
    // Sets the version alone and leaves out the config part that the complete message above has.
    // The store still succeeds, so the load is what has to refuse it.
    partial.set_config_version("v2");
    ASSERT_TRUE(kiv_config_store_structured_entry("partial.conf", partial));
    EXPECT_FALSE(kiv_config_load_structured_entry("partial.conf", &out));
    log.stop();
    EXPECT_TRUE(log.has("KIV00121", KIV_LOG_ERROR, "Failed to parse structured config entry partial.conf"));
    // An entry that does not exist also makes the load return false, but it is not reported as a
    // parse failure.
    EXPECT_FALSE(log.has("KIV00121", 0, "absent.conf"));
}

TEST_F(KivConfigTest, EntryOperations)
{
    ASSERT_NE(init({}), nullptr);
    KivLogCapture log;
    // A negative size is an error, not a request to measure the text. The shared variant refuses
    // it too, under a message number of its own.
    EXPECT_FALSE(kiv_config_store_binary_entry("b", "x", -1));
    EXPECT_FALSE(kiv_config_store_shared_binary_entry("b", "x", -2));
    log.stop();
    EXPECT_TRUE(log.has("KIV00107", KIV_LOG_ERROR, "Invalid data size (-1)"));
    EXPECT_TRUE(log.has("KIV00112", KIV_LOG_ERROR, "Invalid data size (-2)"));

    ASSERT_TRUE(kiv_config_store_string_entry("home_controller_host", "r1"));
    ASSERT_TRUE(kiv_config_store_string_entry("home_controller_port", "444"));
    EXPECT_STREQ(kiv_config_load_string_entry("home_controller_host"), "r1");
    // Host and port go together, so that a port learned from one redirect is not left to be
    // combined with another host.
    kiv_config_remove_home_controller();
    EXPECT_EQ(stored("home_controller_host"), "<absent>");
    EXPECT_EQ(stored("home_controller_port"), "<absent>");

    ASSERT_TRUE(kiv_config_store_shared_string_entry("s", "shared text"));
    EXPECT_EQ(stored_shared("s"), "shared text\n");
    EXPECT_STREQ(kiv_config_load_shared_string_entry("s"), "shared text");
    EXPECT_TRUE(kiv_config_remove_shared_entry("s"));
    EXPECT_EQ(kiv_config_load_shared_string_entry("s"), nullptr);
    // Builds the path without needing the entry to exist: nothing named n is stored here. The
    // caller owns the result and releases it with kiv_free.
    char *path = kiv_config_entry_path("n");
    EXPECT_EQ(std::string(path), base() + "/etc/n");
    kiv_free(path);
}

} // namespace
