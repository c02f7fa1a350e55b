// Library configurations pushed by the controller, and the master's crash-dump
// capture.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "../proto/kiv_control_proto.piqi.pb.h"
#include "kiv_build_config.h"
#include "kiv_config.h"
#include "kiv_config_fixture.h"
#include "kiv_config_update.h"

namespace {

// Drives kiv_config_update with configurations built in memory and checks the result in three
// places: the shared state returned by init, the captured log records, and the files left on disk.
// The first group of tests covers pushed values against local overrides, the ring size cap,
// delivery over syslog, and persistence into the next start. The second group runs on a fixture
// that replaces the kernel's core dump settings, and follows them as the log level, the master
// flag and the hold switch capture on or off. In both groups init comes first, because the update
// works on the state that init sets up. Command line options go in through init, while overrides
// that no option sets are written straight into the state.
const std::string kRingCapText = "Setting embedded log buffer size to " + std::to_string(KIV_BUILD_LOG_RING_MAX);

// The default mode and compression, together with level info, equal what init({}) leaves in the
// state. A test that changes one field on top of pushed(kiv_config::info) therefore sees only that
// field's effect. No version, ring size or host type is set here.
kiv_control_proto::config_input pushed(kiv_config::log_level level, kiv_config::log_mode mode = kiv_config::log_mode_embed,
                                       kiv_config::compress_level comp = kiv_config::compress_level_none)
{
    kiv_control_proto::config_input input;
    input.mutable_config()->set_log_level(level);
    input.mutable_config()->set_log_mode(mode);
    input.mutable_config()->set_compress_level(comp);
    return input;
}

// Storing is separate from applying: with no differing value there is nothing to log or change,
// yet the second argument, true, still makes the update write the input, set kiv_config_loaded and
// take over the version "v1".
TEST_F(KivConfigTest, APushedConfigurationLikeTheCurrentOneChangesNothingButIsKept)
{
    kiv_config_state *state = init({});
    ASSERT_NE(state, nullptr);
    kiv_control_proto::config_input input = pushed(kiv_config::info);
    input.set_config_version("v1");
    KivLogCapture log;
    kiv_config_update(input, true);
    log.stop();
    EXPECT_TRUE(log.records().empty()) << log.raw();
    EXPECT_EQ(state->log_config.level, KIV_LOG_INFO);
    EXPECT_EQ(state->kiv_config_loaded, 1);
    EXPECT_STREQ(kiv_config_get_kiv_config_version(), "v1");
    // The stored file is compared with the whole serialized input, version included, not just its
    // inner config message.
    EXPECT_EQ(stored("testapp.kiv.conf"), input.SerializeAsString());
}

// Runs one row per setting through init, the optional local override, and an update that isn't
// stored. Rows without an override expect the new value and its own message code; rows with one
// expect KIV00100 and the old value.
TEST_F(KivConfigTest, PushedValuesAgainstLocalOverrides)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        // Plain function pointers, so the lambdas in the table can't capture anything; what a row
        // needs has to be a constant or come in through the argument.
        void (*set)(kiv_control_proto::config_input *);
        void (*local)(kiv_config_state *);   // overrides no option sets
        // A null code means that the update must log nothing at all, in which case text is unused.
        // Otherwise text may be just a part of the message, such as the name of the overridden
        // field.
        const char *code, *text;
        void (*check)(const kiv_config_state *);
    };
    // The ring rows trace the cap: KIV_BUILD_LOG_RING_MAX + 1 and 0xFFFFFFFF both end as
    // KIV_BUILD_LOG_RING_MAX, and the message reports the capped number, not the pushed one. In
    // the "pushed again" row the state already holds the cap, so the silence expected there shows
    // that the comparison uses the capped value. Comparing the raw one would log a change on each
    // push. A push without a ring size leaves 65536 alone.
    const Case cases[] = {
        {"level", {}, [](kiv_control_proto::config_input *in) { in->mutable_config()->set_log_level(kiv_config::trace); },
         nullptr, "KIV00102", "Setting log level 5",
         [](const kiv_config_state *s) { EXPECT_EQ(s->log_config.level, 5); }},
        {"level under -l", {"-l", "i"}, [](kiv_control_proto::config_input *in) { in->mutable_config()->set_log_level(kiv_config::debug); },
         nullptr, "KIV00100", "Ignoring stored/remotely requested log_config.level due to local override",
         [](const kiv_config_state *s) { EXPECT_EQ(s->log_config.level, 4); }},
        {"mode", {}, [](kiv_control_proto::config_input *in) { in->mutable_config()->set_log_mode(kiv_config::log_mode_stderr); },
         nullptr, "KIV00103", "Setting internal log mode to stderr",
         [](const kiv_config_state *s) { EXPECT_EQ(s->log_config.mode, 0u); }},
        {"mode override", {}, [](kiv_control_proto::config_input *in) { in->mutable_config()->set_log_mode(kiv_config::log_mode_stderr); },
         [](kiv_config_state *s) { s->log_config.mode_override = 1; }, "KIV00100", "log_config.mode",
         [](const kiv_config_state *s) { EXPECT_EQ(s->log_config.mode, 1u); }},
        {"ring", {}, [](kiv_control_proto::config_input *in) { in->mutable_config()->set_log_buf_size(1024); },
         nullptr, "KIV00104", "Setting embedded log buffer size to 1024",
         [](const kiv_config_state *s) { EXPECT_EQ(s->log_config.max_buffer_size, 1024u); }},
        {"ring override", {}, [](kiv_control_proto::config_input *in) { in->mutable_config()->set_log_buf_size(1024); },
         [](kiv_config_state *s) { s->log_config.max_buffer_size_override = 1; }, "KIV00100", "log_config.max_buffer_size",
         [](const kiv_config_state *s) { EXPECT_EQ(s->log_config.max_buffer_size, 65536u); }},
        // The ring goes out whole with a packet: a pushed size is capped.
        {"ring above the cap", {}, [](kiv_control_proto::config_input *in) { in->mutable_config()->set_log_buf_size(0xFFFFFFFFu); },
         nullptr, "KIV00104", kRingCapText.c_str(),
         [](const kiv_config_state *s) { EXPECT_EQ(s->log_config.max_buffer_size, KIV_BUILD_LOG_RING_MAX); }},
        {"ring just above the cap", {}, [](kiv_control_proto::config_input *in) { in->mutable_config()->set_log_buf_size(KIV_BUILD_LOG_RING_MAX + 1); },
         nullptr, "KIV00104", kRingCapText.c_str(),
         [](const kiv_config_state *s) { EXPECT_EQ(s->log_config.max_buffer_size, KIV_BUILD_LOG_RING_MAX); }},
        {"ring at the cap", {}, [](kiv_control_proto::config_input *in) { in->mutable_config()->set_log_buf_size(KIV_BUILD_LOG_RING_MAX); },
         nullptr, "KIV00104", kRingCapText.c_str(),
         [](const kiv_config_state *s) { EXPECT_EQ(s->log_config.max_buffer_size, KIV_BUILD_LOG_RING_MAX); }},
        {"oversized ring pushed again", {}, [](kiv_control_proto::config_input *in) { in->mutable_config()->set_log_buf_size(0xFFFFFFFFu); },
         [](kiv_config_state *s) { s->log_config.max_buffer_size = KIV_BUILD_LOG_RING_MAX; }, nullptr, nullptr,
         [](const kiv_config_state *s) { EXPECT_EQ(s->log_config.max_buffer_size, KIV_BUILD_LOG_RING_MAX); }},
        {"no ring size pushed", {}, [](kiv_control_proto::config_input *) {}, nullptr, nullptr, nullptr,
         [](const kiv_config_state *s) { EXPECT_EQ(s->log_config.max_buffer_size, 65536u); }},
        {"compression", {}, [](kiv_control_proto::config_input *in) { in->mutable_config()->set_compress_level(kiv_config::compress_level_fast); },
         nullptr, "KIV00105", "Setting compression level 1",
         [](const kiv_config_state *s) { EXPECT_EQ(s->compression_level, 1u); }},
        {"compression under --comp", {"--comp", "3"}, [](kiv_control_proto::config_input *in) { in->mutable_config()->set_compress_level(kiv_config::compress_level_best); },
         nullptr, "KIV00100", "compression_level",
         [](const kiv_config_state *s) { EXPECT_EQ(s->compression_level, 3u); }},
        {"host type", {}, [](kiv_control_proto::config_input *in) { in->mutable_config()->set_host_type(kiv_config::host_type_amazon_ec2); },
         nullptr, "KIV00108", "Setting host type to amazon_ec2",
         [](const kiv_config_state *s) { EXPECT_EQ(s->host_type, 2); }},
        {"host type under -t", {"-t", "standalone"}, [](kiv_control_proto::config_input *in) { in->mutable_config()->set_host_type(kiv_config::host_type_amazon_ec2); },
         nullptr, "KIV00100", "host_type",
         [](const kiv_config_state *s) { EXPECT_EQ(s->host_type, 1); }},
    };
    for (const Case &c : cases) {
        // A fresh init per row resets the state, so an override or value from one row doesn't
        // reach the next.
        kiv_config_state *state = init(c.args);
        ASSERT_NE(state, nullptr) << c.name;
        if (c.local != nullptr)
            c.local(state);
        kiv_control_proto::config_input input = pushed(kiv_config::info);
        c.set(&input);
        // Capture starts after init and the local override, so that the records checked below come
        // from the update alone. The rows that expect silence depend on this.
        KivLogCapture log;
        kiv_config_update(input, false);
        log.stop();
        if (c.code != nullptr) {
            EXPECT_TRUE(log.has(c.code, KIV_LOG_TRACE, c.text)) << c.name << "\n" << log.raw();
        } else {
            EXPECT_TRUE(log.records().empty()) << c.name << "\n" << log.raw();
        }
        c.check(state);
        EXPECT_EQ(state->kiv_config_loaded, 0) << "applied without storing";
        EXPECT_EQ(stored("testapp.kiv.conf"), "<absent>");
    }
}

// Switching to syslog mode takes the target from the controller address given with -H and pairs it
// with port 514. The state is checked first, then a real datagram is received to show that the
// logger uses that target.
TEST_F(KivConfigTest, PushedSyslogModeSendsTheLogsToTheController)
{
    if (!kiv_test_in_sandbox())
        GTEST_SKIP() << "uses UDP port 514 of the loopback: runs only inside tests/sandbox/kiv-sandbox";
    kiv_config_state *state = init({"-H", "127.0.0.1"});
    ASSERT_NE(state, nullptr);
    // The controller's syslog port is fixed; the sandbox's loopback is our own.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(514);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is bound before the mode changes, so the probe has a receiver when it is sent. If
    // binding fails, the test still checks the state and leaves out the delivery part.
    bool listening = fd >= 0 && bind(fd, (sockaddr *)&addr, sizeof addr) == 0;

    kiv_config_update(pushed(kiv_config::info, kiv_config::log_mode_syslog), false);
    EXPECT_EQ(state->log_config.mode, (uint32_t)KIV_LOG_MODE_SYSLOG);
    EXPECT_STREQ(state->log_config.syslog_host, "127.0.0.1");
    EXPECT_EQ(state->log_config.syslog_port, 514);
    if (listening) {
        // The severity becomes a letter after the code and the function name goes in brackets.
        // Inside a test body __func__ is TestBody, hence the expected "KIV09999W [TestBody] syslog
        // probe".
        kiv_log(__func__, KIV_LOG_WARNING, "KIV09999", 0, 0, "syslog probe");
        // Five seconds at most: a lost datagram makes recv return -1 and fails the assertion
        // instead of hanging the run.
        timeval tv = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char datagram[2048];
        // One byte is held back for the terminator written at datagram[n]; the assertion on n
        // keeps that index from being negative.
        ssize_t n = recv(fd, datagram, sizeof datagram - 1, 0);
        ASSERT_GT(n, 0);
        datagram[n] = '\0';
        EXPECT_NE(std::string(datagram).find("KIV09999W [TestBody] syslog probe"), std::string::npos) << datagram;
    }
    if (fd >= 0)
        close(fd);
    kiv_config_update(pushed(kiv_config::info), false);   // back to the ring
}

// Two calls of init stand for two runs over the same directory. The second gets no level or
// compression option, so trace and 6 (from compress_level_normal) can only come from the file that
// the first run stored.
TEST_F(KivConfigTest, APushedConfigurationPersistsForTheNextStart)
{
    entry("host_uuid", "11111111-2222-3333-4444-555555555555");
    ASSERT_NE(init({"--no-https"}), nullptr);
    kiv_control_proto::config_input input = pushed(kiv_config::trace, kiv_config::log_mode_embed, kiv_config::compress_level_normal);
    input.set_config_version("v1");
    kiv_config_update(input, true);
    EXPECT_STREQ(kiv_config_get_kiv_config_version(), "v1");

    kiv_config_state *state = init({"--no-https"});
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->kiv_config_loaded, 1);
    EXPECT_STREQ(kiv_config_get_kiv_config_version(), "v1");
    EXPECT_EQ(state->log_config.level, KIV_LOG_TRACE);
    EXPECT_EQ(state->compression_level, 6u);

    // A configuration that cannot be stored still applies for this run; the
    // held one and its version stay.
    unlink((base() + "/etc/testapp.kiv.conf").c_str());
    unlink((base() + "/etc/testapp.kiv.conf.sha1").c_str());
    // Writing a file below testapp.kiv.conf turns that path into a directory, so the configuration
    // file can't be put there. The old file and its .sha1 have to be removed first, or the
    // directory couldn't be created.
    ASSERT_TRUE(tmp.write("base/etc/testapp.kiv.conf/keep", "x"));
    kiv_control_proto::config_input next = pushed(kiv_config::warning);
    next.set_config_version("v2");
    KivLogCapture log;
    kiv_config_update(next, true);
    log.stop();
    EXPECT_TRUE(log.has("KIV00106", KIV_LOG_WARNING, "Failed to save KIV library config"));
    // The level follows "v2" while the version stays "v1": the version names what is held on disk,
    // not what is applied at the moment.
    EXPECT_EQ(state->log_config.level, KIV_LOG_WARNING);
    EXPECT_STREQ(kiv_config_get_kiv_config_version(), "v1");
}

// ---- Crash-dump capture: only inside the test sandbox, whose kernel settings
// are stand-in files.

const char kPattern[] = "/proc/sys/kernel/core_pattern";
// With a nonzero value here the kernel can add the process id to the dump's name. Capture sets it
// to 0 along with the pattern, which keeps the dump at one fixed path.
const char kUsesPid[] = "/proc/sys/kernel/core_uses_pid";

// Drops trailing newlines and null bytes, so "core-orig-%p\n" compares equal to "core-orig-%p".
// Text made of nothing else ends up empty.
std::string setting(const char *path)
{
    std::string text = kiv_test_slurp(path);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    return text;
}

// Gives each test known kernel values, "core-orig-%p" and "1", with the process marked as master,
// and puts the earlier values back afterwards. The values saved here belong to the fixture; the
// library keeps its own copy in the shared directory, and the tests check that one.
class KivCrashDumpTest : public KivConfigTest {
protected:
    std::string saved_pattern_, saved_uses_pid_;

    void SetUp() override
    {
        // The skip returns before anything is read or changed, so saved_pattern_ stays empty.
        // TearDown still runs after a skip and uses that to tell that there is nothing to restore.
        if (!kiv_test_in_sandbox())
            GTEST_SKIP() << "changes the kernel's crash-dump settings: runs only inside tests/sandbox/kiv-sandbox";
        KivConfigTest::SetUp();
        // Read before set_kernel overwrites them, and kept as raw text so that TearDown writes
        // back the same bytes.
        saved_pattern_ = kiv_test_slurp(kPattern);
        saved_uses_pid_ = kiv_test_slurp(kUsesPid);
        set_kernel("core-orig-%p", "1");
        app.is_master = 1;
    }

    void TearDown() override
    {
        if (saved_pattern_.empty())
            return;
        kiv_config_state *state = kiv_config_get_state();
        // Capture left on by a test is switched off through the library first. That step writes
        // back the values the library saved, so the fixture's own writes must come after it, or
        // they would be replaced by the test's values.
        if (state->crash_dump_state[KIV_CRASH_DUMP_ENABLED]) {
            state->log_config.level = KIV_LOG_INFO;
            update_crash_dump_mode();
        }
        kiv_test_write_file(kPattern, saved_pattern_);
        kiv_test_write_file(kUsesPid, saved_uses_pid_);
    }

    // A fatal assertion returns only from this helper, not from the caller. Tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that they stop too.
    static void set_kernel(const std::string &pattern, const std::string &uses_pid)
    {
        ASSERT_TRUE(kiv_test_write_file(kPattern, pattern + "\n"));
        ASSERT_TRUE(kiv_test_write_file(kUsesPid, uses_pid + "\n"));
    }
    // The entry is the core_uses_pid digit followed directly by the pattern: "1" and
    // "core-orig-%p" are kept as "1core-orig-%p".
    std::string saved_settings() { return stored_shared("coredump_settings"); }
};

// Follows one full cycle: the stored debug level turns capture on during init, a second debug push
// leaves it on, and an info push turns it off, restores both kernel values and removes the saved
// entry.
TEST_F(KivCrashDumpTest, CaptureFollowsTheMastersDebugLevel)
{
    // Level from a stored configuration: decided at start, switched by a push.
    entry("host_uuid", "11111111-2222-3333-4444-555555555555");
    // The entry holds the same serialized form that a stored push leaves, so init loads it as if
    // an earlier run had received it.
    binary_entry("testapp.kiv.conf", pushed(kiv_config::debug).SerializeAsString());
    KivLogCapture log;
    kiv_config_state *state = init({"--no-https"});
    log.stop();
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(log.has("KIV00124", KIV_LOG_INFO, "Enabling crash dump capture"));
    EXPECT_EQ(state->crash_dump_state[KIV_CRASH_DUMP_ENABLED], 1);
    EXPECT_EQ(state->crash_dump_state[KIV_CRASH_DUMP_DECIDED], 1);
    EXPECT_EQ(setting(kPattern), "/tmp/zo-coredump");
    EXPECT_EQ(setting(kUsesPid), "0");
    EXPECT_EQ(saved_settings(), "1core-orig-%p") << "the kernel's own values, kept in the shared directory";

    // A push that keeps debug changes nothing.
    kiv_config_update(pushed(kiv_config::debug), true);
    EXPECT_EQ(setting(kPattern), "/tmp/zo-coredump");

    KivLogCapture log2;
    kiv_config_update(pushed(kiv_config::info), true);
    log2.stop();
    EXPECT_TRUE(log2.has("KIV00125", KIV_LOG_INFO, "Disabling crash dump capture"));
    EXPECT_EQ(state->crash_dump_state[KIV_CRASH_DUMP_ENABLED], 0);
    EXPECT_EQ(setting(kPattern), "core-orig-%p");
    EXPECT_EQ(setting(kUsesPid), "1");
    EXPECT_EQ(saved_settings(), "<absent>");
}

TEST_F(KivCrashDumpTest, AHeldStartChangesNothingUntilReleased)
{
    // A start that may still be refused (a second master) settles its level
    // but leaves the host's settings, and a crashed run's, to the one that
    // runs; the release takes the decision.
    write_entry_in(shared(), "coredump_settings", "1core-orig-%p");
    // The hold must come before init, since init would otherwise take the decision itself, as it
    // does in the other tests that pass a level.
    kiv_config_hold_crash_dump_mode();
    kiv_config_state *state = init({"-l", "d"});
    ASSERT_NE(state, nullptr);
    // DECIDED at 0 means that the kernel settings and the saved entry haven't been acted on yet,
    // even though -l d has already fixed the level.
    EXPECT_EQ(state->crash_dump_state[KIV_CRASH_DUMP_DECIDED], 0);
    EXPECT_EQ(setting(kPattern), "core-orig-%p");
    EXPECT_EQ(saved_settings(), "1core-orig-%p");
    kiv_config_update(pushed(kiv_config::info), false);
    EXPECT_EQ(state->crash_dump_state[KIV_CRASH_DUMP_DECIDED], 0) << "nor does a push meanwhile";
    EXPECT_EQ(saved_settings(), "1core-orig-%p");

    // Sets the level directly, so the release decides on debug whatever the push before it did.
    state->log_config.level = KIV_LOG_DEBUG;
    kiv_config_release_crash_dump_mode();
    EXPECT_EQ(state->crash_dump_state[KIV_CRASH_DUMP_DECIDED], 1);
    EXPECT_EQ(state->crash_dump_state[KIV_CRASH_DUMP_ENABLED], 1);
    EXPECT_EQ(setting(kPattern), "/tmp/zo-coredump");
    // The leftover entry outlives the change to capture, so a later switch-off still has the
    // original values to restore.
    EXPECT_EQ(saved_settings(), "1core-orig-%p");
}

// DECIDED and ENABLED are separate: at level info the decision is taken and its outcome is off.
// Taking it includes restoring the leftover entry and then removing it, although this run never
// turned capture on.
TEST_F(KivCrashDumpTest, TheFirstDecisionUndoesWhatACrashedRunLeft)
{
    // A run that crashed with capture on left the kernel pointed at the dump
    // file and the original values in the shared directory.
    ASSERT_NO_FATAL_FAILURE(set_kernel("/tmp/zo-coredump", "0"));
    // Only the first character is the core_uses_pid value. The rest, "|/usr/lib/handler %p", must
    // return unchanged, including the leading bar that makes the kernel pipe the dump to a
    // program.
    write_entry_in(shared(), "coredump_settings", "1|/usr/lib/handler %p");
    kiv_config_state *state = init({"-l", "i"});
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->crash_dump_state[KIV_CRASH_DUMP_DECIDED], 1);
    EXPECT_EQ(state->crash_dump_state[KIV_CRASH_DUMP_ENABLED], 0);
    EXPECT_EQ(setting(kPattern), "|/usr/lib/handler %p");
    EXPECT_EQ(setting(kUsesPid), "1");
    EXPECT_EQ(saved_settings(), "<absent>");
}

// At start the kernel already holds the capture values. Saving those again would replace the entry
// with "0/tmp/zo-coredump", and switching off would then restore the dump path instead of
// "core-orig-%p".
TEST_F(KivCrashDumpTest, CaptureAfterACrashKeepsTheOriginalValues)
{
    ASSERT_NO_FATAL_FAILURE(set_kernel("/tmp/zo-coredump", "0"));
    write_entry_in(shared(), "coredump_settings", "1core-orig-%p");
    kiv_config_state *state = init({"-l", "d"});
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->crash_dump_state[KIV_CRASH_DUMP_ENABLED], 1);
    EXPECT_EQ(saved_settings(), "1core-orig-%p") << "not overwritten by the capture settings";
    state->log_config.level = KIV_LOG_INFO;
    // Called directly after the level is changed in the state, so the switch-off is tested without
    // a push.
    update_crash_dump_mode();
    EXPECT_EQ(setting(kPattern), "core-orig-%p");
    EXPECT_EQ(setting(kUsesPid), "1");
}

// Two conditions are needed before a decision: the process is the master, and its level came from
// an option or a stored configuration. Each row lacks one of them, and the leftovers of a crashed
// run must then stay as they are.
TEST_F(KivCrashDumpTest, NothingChangesUntilTheLevelIsSettledOrForOtherPrograms)
{
    struct Case { const char *name; uint8_t master; std::vector<std::string> args; };
    const Case cases[] = {
        {"level not settled", 1, {}},
        {"not the master", 0, {"-l", "d"}},
    };
    for (const Case &c : cases) {
        // Both the kernel values and the saved entry are written anew for each row, so the second
        // row doesn't depend on what the first left.
        ASSERT_NO_FATAL_FAILURE(set_kernel("/tmp/zo-coredump", "0"));
        write_entry_in(shared(), "coredump_settings", "1core-orig-%p");
        // Has to be set before init, because that is where the decision would be taken.
        app.is_master = c.master;
        kiv_config_state *state = init(c.args);
        ASSERT_NE(state, nullptr) << c.name;
        EXPECT_EQ(state->crash_dump_state[KIV_CRASH_DUMP_DECIDED], 0) << c.name;
        EXPECT_EQ(setting(kPattern), "/tmp/zo-coredump") << c.name;
        EXPECT_EQ(saved_settings(), "1core-orig-%p") << c.name;
    }
}

} // namespace
