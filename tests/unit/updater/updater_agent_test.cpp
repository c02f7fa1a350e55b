// Agent updates and the installed-version check: what counts as present for
// packages and programs, no program without a check of where it comes from,
// the version escaped in the update URL, and names that would leave
// <base>/bin refused before anything runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../proto/component_proto.piqi.pb.h"
#include "../proto/updater_proto.piqi.pb.h"
#include "kiv_config.h"
#include "kiv_log.h"
#include "kiv_test_support.h"
#include "updater_agent.h"
#include "updater_fixture.h"
#include "updater_names.h"

namespace {

const ::testing::Environment *const kSystemLayer = ::testing::AddGlobalTestEnvironment(new KivSystemLayer);

// A program under <base>/bin that reports `version`.
void install_program(const std::string &file, const std::string &version)
{
    ASSERT_TRUE(kiv_test_write_file(UpdaterTest::root() + "/bin/" + file,
                                    "#!/bin/sh\necho \"version " + version + "\"\n", 0755));
}

class AgentTest : public UpdaterTest {
protected:
    void TearDown() override
    {
        for (const char *f : {"zo-odr", "zo-odr.updated", "zo-odr.current"})
            unlink((root() + "/bin/" + f).c_str());
        UpdaterTest::TearDown();
    }
};

TEST_F(AgentTest, NoProgramWithoutADigestOverAnUnverifiedConnection)
{
    // This configuration talks plain HTTP to its controller: nothing is asked.
    install_program("zo-odr", "1.0");
    KivLogCapture log;
    Answer a = serve("update_agent", update_agent("odr", "2.0 beta/../x?y"));
    log.stop();
    EXPECT_EQ(a.status, 500);
    // The version stays one path element of the URL.
    EXPECT_EQ(a.text, "ORQ00000 Unable to download /updates/gxl/Linux-i386-libc6_2.7/zo-odr-2.0%20beta%2F..%2Fx%3Fy");
    EXPECT_TRUE(log.has("ORQ00033", 0, "no digest and the controller connection is not verified TLS")) << log.raw();
    EXPECT_FALSE(log.has("KIV00802"));
    EXPECT_FALSE(log.has("KIV00806"));
    EXPECT_FALSE(kiv_test_exists(root() + "/bin/zo-odr.updated"));
}

TEST_F(AgentTest, TheRequestedVersionPresentIsSuccessWithoutADownload)
{
    // The .updated generation is looked at first, the plain program last.
    install_program("zo-odr", "1.0");
    install_program("zo-odr.updated", "2.0");
    EXPECT_EQ(serve("update_agent", update_agent("odr", "2.0")).status, 200);
    // An older version is not present: strict equality, so it is fetched.
    EXPECT_EQ(serve("update_agent", update_agent("odr", "1.0")).status, 500);
    // A program without a table row that runs in that version counts too.
    install_program("zo-odr.current", "7");
    unlink((root() + "/bin/zo-odr.updated").c_str());
    EXPECT_EQ(serve("update_agent", update_agent("odr", "7")).status, 200);
}

TEST_F(AgentTest, ANameThatLeavesTheProgramDirectoryRunsNothing)
{
    // Without the check "x/../../evil" would run <base>/evil for its version.
    ASSERT_TRUE(kiv_test_write_file(root() + "/bin/zo-x/.keep", ""));
    std::string marker = root() + "/evil-ran";
    ASSERT_TRUE(kiv_test_write_file(root() + "/evil", "#!/bin/sh\ntouch " + marker + "\necho version 1\n", 0755));
    for (const char *name : {"x/../../evil", "..", "", "-rf", ".hidden"}) {
        Answer a = serve("update_agent", update_agent(name, "1"));
        EXPECT_EQ(a.status, 500) << name;
        EXPECT_EQ(a.text, std::string("ORQ00030 Unsafe client name '") + name + "'");
    }
    EXPECT_FALSE(kiv_test_exists(marker));
}

TEST(UpdaterNames, SafeCharacterSet)
{
    const struct {
        std::string name;
        bool safe;
    } cases[] = {
        {"odr-remote", true}, {"pkg_1.2+deb10~rc1.i386.deb", true}, {"_x", true}, {"9", true},
        {std::string(UPDATER_NAME_MAX, 'a'), true}, {std::string(UPDATER_NAME_MAX + 1, 'a'), false},
        {"", false}, {".", false}, {"..", false}, {".x", false}, {"-x", false}, {"+x", false},
        {"a/b", false}, {"a b", false}, {"a\nb", false}, {"a\\b", false}, {"caf\xc3\xa9", false},
        {"a;b", false}, {"$x", false},
        // The whole string counts: paths would be made of the text before a NUL.
        {std::string("pkg\0x", 5), false}, {std::string("odr\0", 4), false}, {std::string("\0", 1), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(updater_name_is_safe(c.name), c.safe) << kiv_log_printable(c.name);
}

struct PresenceCase {
    const char *name;
    std::vector<std::string> scripts;   // version commands' shell bodies (success code 0)
    const char *required;
    bool strict;
    bool present;
    const char *code;                   // the record that says why
};

const PresenceCase kPackages[] = {
    {"first command fails, the second gives it", {"exit 1", "printf 2.0"}, "2.0", true, true, "ORQ00009"},
    {"a success without output is not installed", {"exit 0"}, "2.0", false, false, "ORQ00007"},
    {"every command fails: unknown", {"exit 1", "exit 3"}, "2.0", false, false, "ORQ00006"},
    {"no version command: unknown", {}, "2.0", false, false, "ORQ00006"},
    {"higher is enough when not strict", {"printf 2.1"}, "2.0", false, true, "ORQ00009"},
    {"but not when strict", {"printf 2.1"}, "2.0", true, false, "ORQ00008"},
    {"lower is not enough", {"printf 1.9"}, "2.0", false, false, "ORQ00028"},
    {"undecided counts as present", {"printf 2.0.0.1"}, "2.0.0.2", false, true, "ORQ00009"},
};

TEST_F(AgentTest, PackagePresence)
{
    for (const PresenceCase &c : kPackages) {
        SCOPED_TRACE(c.name);
        KivTempDir dir;
        component_proto::component_info info;
        info.set_name("pkg");
        info.set_type(component_proto::package);
        info.set_version(c.required);
        int n = 0;
        for (const std::string &body : c.scripts) {
            std::string path = dir / ("v" + std::to_string(n++));
            ASSERT_TRUE(kiv_test_write_file(path, "#!/bin/sh\n" + body + "\n", 0755));
            component_proto::component_command *cmd = info.add_version_command();
            cmd->set_command_line(path);
            cmd->add_success_codes(0);
        }
        KivLogCapture log;
        EXPECT_EQ(is_component_present("pkg", c.required, component_proto::package, &info, c.strict), c.present);
        log.stop();
        EXPECT_TRUE(log.has(c.code)) << log.raw();
    }
}

}  // namespace
