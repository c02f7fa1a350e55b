// Component installation without a network: the result classes of install,
// stop and start commands and their time-out, digests that do not decode, names
// that would leave <base>/updates, and files already in place (their mode is set
// only once their digest matched).
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include <openssl/sha.h>

#include "../proto/component_proto.piqi.pb.h"
#include "../proto/updater_proto.piqi.pb.h"
#include "kiv_hex.h"
#include "kiv_log.h"
#include "kiv_test_support.h"
#include "updater_component.h"
#include "updater_fixture.h"

namespace {

// Packages are described by protobuf messages whose commands are small shell scripts, and the
// tests check which of them ran. Some tests send a message through serve(), which takes the
// request handler's whole path; others call updater_install_package or download_file directly. The
// scripts append to a marker file, which marks() reads back in order, while failures are read from
// the reply and from the health list. Each test has its own temporary directory, but root() is
// shared by the whole program, so files put under updates stay there for later tests.
const ::testing::Environment *const kSystemLayer = ::testing::AddGlobalTestEnvironment(new KivSystemLayer);

// SHA-1 gives 20 bytes, so the text takes 40 hex digits plus the terminating NUL that the
// conversion to std::string relies on.
std::string sha1_hex(const std::string &data)
{
    uint8_t d[20];
    SHA1((const unsigned char *)data.data(), data.size(), d);
    char hex[41];
    kiv_hex_encode(d, 20, hex, sizeof hex);
    return hex;
}

class ComponentTest : public UpdaterTest {
protected:
    KivTempDir tmp;
    std::string tool, marker;

    void SetUp() override
    {
        UpdaterTest::SetUp();
        // "tool LABEL CODE": notes the label and where it ran, exits with CODE.
        marker = tmp / "marker";
        tool = tmp / "tool";
        // The marker path is fixed when the script is written; $1 and $2 are filled in at each
        // run. Appending with >> keeps the marks of several commands in the order they ran.
        ASSERT_TRUE(kiv_test_write_file(tool, "#!/bin/sh\necho \"$1 $(pwd)\" >> " + marker + "\nexit $2\n", 0755));
    }

    // One entry per line of the marker, without the newline. A marker that does not exist gives an
    // empty list, which is how a test sees that no command ran.
    std::vector<std::string> marks()
    {
        std::string text;
        std::vector<std::string> out;
        if (!kiv_test_read_file(marker, &text))
            return out;
        size_t start = 0, nl;
        while ((nl = text.find('\n', start)) != std::string::npos) {
            out.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
        return out;
    }

    // No version command is set, so is_component_present cannot determine a version and reports
    // the package as not present. A test that wants an installed version has to add the command
    // itself.
    static component_proto::component_info package(const std::string &name, const std::string &file,
                                                    const std::string &sha1)
    {
        component_proto::component_info info;
        info.set_name(name);
        info.set_type(component_proto::package);
        info.set_version("1.0");
        info.mutable_file()->set_name(file);
        info.mutable_file()->set_sha1(sha1);
        return info;
    }

    // "tool LABEL CODE" with success code 0 and reboot code 10 (exit statuses end at 255).
    void add(google::protobuf::RepeatedPtrField<component_proto::component_command> *list, const std::string &label,
             int code, const std::string &program = "")
    {
        // The list owns the new element. With code 10 the exit is a restart request, 0 is success,
        // and another code such as 1 is a plain failure. An empty program stands for the tool
        // script.
        component_proto::component_command *c = list->Add();
        c->set_command_line((program.empty() ? tool : program) + " " + label + " " + std::to_string(code));
        c->add_success_codes(0);
        c->add_reboot_codes(10);
    }
};

// One row of the table below. A row can be ok and still carry a warning, because stop commands
// that fail do not fail the installation; reason is compared only when ok is false.
struct CommandCase {
    const char *name;
    std::vector<std::pair<std::string, int>> install, stop, start;   // label, exit code
    bool ok;
    std::vector<std::string> ran;      // labels, in order
    const char *reason;                // the failure's record ("" on success)
    const char *warning;               // a warning item left behind, or ""
};

// Install and start commands are tried in order until one succeeds or asks for a restart. For
// {"i1", 1}, {"i2", 0} both run and the start commands follow; for {"i1", 10}, {"i2", 0} only i1
// runs, and neither stop nor start commands are reached.
const CommandCase kCommands[] = {
    {"all succeed", {{"i1", 0}}, {{"s1", 0}}, {{"g1", 0}}, true, {"i1", "s1", "g1"}, "", ""},
    {"a failed install tries the next", {{"i1", 1}, {"i2", 0}}, {}, {{"g1", 0}}, true, {"i1", "i2", "g1"}, "", ""},
    {"no install succeeds", {{"i1", 1}, {"i2", 2}}, {{"s1", 0}}, {{"g1", 0}}, false, {"i1", "i2"},
     "ORQ00015 Component pkg install failed", ""},
    {"an install that needs a restart stops everything", {{"i1", 10}, {"i2", 0}}, {{"s1", 0}}, {{"g1", 0}}, false,
     {"i1"}, "ORQ00014 System restart is required to complete pkg installation", ""},
    {"the first stop that works ends the stops", {}, {{"s1", 1}, {"s2", 0}, {"s3", 0}}, {{"g1", 0}}, true,
     {"s1", "s2", "g1"}, "", ""},
    {"stops that all fail only warn", {}, {{"s1", 1}, {"s2", 1}}, {{"g1", 0}}, true, {"s1", "s2", "g1"}, "",
     "ORQ00017 Component pkg stop command failed"},
    {"no start succeeds", {}, {}, {{"g1", 1}, {"g2", 5}}, false, {"g1", "g2"}, "ORQ00020 Component pkg start failed",
     ""},
    {"a start that needs a restart", {}, {}, {{"g1", 10}}, false, {"g1"},
     "ORQ00019 System restart is required to complete pkg installation", ""},
    {"no commands at all", {}, {}, {}, true, {}, "", ""},
};

TEST_F(ComponentTest, CommandResultClasses)
{
    std::string dir = tmp / "pkgdir";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (const CommandCase &c : kCommands) {
        SCOPED_TRACE(c.name);
        // The marker and the health list outlive a row, so both are cleared here. Otherwise the
        // labels and the status of earlier rows would be counted again.
        unlink(marker.c_str());
        kiv_health_reset();
        // pkg.deb is never written: updater_install_package is called directly and works without
        // the file, so a row's outcome depends on its commands alone.
        component_proto::component_info info = package("pkg", "pkg.deb", std::string(40, '0'));
        for (const auto &s : c.install)
            add(info.mutable_install_command(), s.first, s.second);
        for (const auto &s : c.stop)
            add(info.mutable_stop_command(), s.first, s.second);
        for (const auto &s : c.start)
            add(info.mutable_start_command(), s.first, s.second);
        serve("update_agent", std::string());   // any request: a fresh failure text
        EXPECT_EQ(updater_install_package(info, dir.c_str(), 60), c.ok);
        std::vector<std::string> labels;
        // A mark is "LABEL DIRECTORY", split at the first space. For "i1 /x/pkgdir" the label is
        // i1 and the rest is compared with dir.
        for (const std::string &m : marks()) {
            std::string label = m.substr(0, m.find(' '));
            labels.push_back(label);
            // Install commands run in the package directory, the others where
            // the updater runs.
            EXPECT_EQ(m.substr(m.find(' ') + 1) == dir, label[0] == 'i') << m;
        }
        EXPECT_EQ(labels, c.ran);
        if (!c.ok) {
            EXPECT_EQ(last_item(), c.reason);
            // Zero means that a reply was built, even though it is a failure reply; its text is
            // then read back with answer() and must equal the newest health item.
            EXPECT_EQ(updater_reply_failure(), 0);
            EXPECT_EQ(answer().text, c.reason);
        }
        const kiv_health::status_update *s = kiv_health_get_status();
        // Failure outranks warning, and warning outranks OK. The stops that all fail therefore
        // give STATUS_WARNING although the installation returns true.
        int status = !c.ok           ? kiv_health::STATUS_ERROR
                     : c.warning[0] ? kiv_health::STATUS_WARNING
                                    : kiv_health::STATUS_OK;
        EXPECT_EQ(s->status(), status);
        // For a row without a warning this looks for an item with empty details, and finding none
        // is the expected result.
        bool warned = false;
        for (const kiv_health::status_update_item &item : s->item())
            warned = warned || item.details() == c.warning;
        EXPECT_EQ(warned, c.warning[0] != '\0');
    }
}

// The hanging script sleeps 600 seconds, each command gets 10, and the test allows 120 in all. The
// wide gap tells a kill from a natural end even on a slow machine.
TEST_F(ComponentTest, ACommandThatNeverEndsIsKilledAtTheTimeOut)
{
    std::string hang = tmp / "hang";
    ASSERT_TRUE(kiv_test_write_file(hang, "#!/bin/sh\nsleep 600\n", 0755));
    component_proto::component_info info = package("pkg", "pkg.deb", std::string(40, '0'));
    // The script ignores its arguments and writes no mark, so i1 cannot appear in the marker; only
    // i2 can.
    add(info.mutable_install_command(), "i1", 0, hang);
    add(info.mutable_install_command(), "i2", 0);
    struct timespec t0 = kiv_test_monotonic_now();
    // The time-out is every command's: the one that ends must have room to
    // end on a busy machine.
    EXPECT_TRUE(updater_install_package(info, tmp.path().c_str(), 10));
    // Killed at its time-out, far short of its own end.
    EXPECT_LT(kiv_test_seconds_since(t0), 120.0);
    // The hung command counted as a failure, so the next one ran.
    ASSERT_EQ(marks().size(), 1u);
    EXPECT_EQ(marks()[0].substr(0, 2), "i2");
}

TEST_F(ComponentTest, ADigestThatDoesNotDecodeIsTheReplysReason)
{
    // A digest must be exactly 40 hex digits. The inputs are one short, one long, the right length
    // with a "g" at the end, and empty.
    for (std::string sha1 : {std::string(39, 'a'), std::string(41, 'a'), std::string(39, 'a') + "g", std::string()}) {
        updater_proto::install_component_input in;
        *in.mutable_info() = package("pkg", "pkg.deb", sha1);
        add(in.mutable_info()->mutable_install_command(), "i1", 0);
        Answer a = serve("install_component", in);
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.text, "ORQ00010 Invalid hash '" + sha1 + "' for file 'pkg.deb'");
        EXPECT_EQ(last_item(), a.text);
    }
    // The marker is not cleared between rounds, so this covers all four requests.
    EXPECT_TRUE(marks().empty());
}

TEST_F(ComponentTest, NamesThatLeaveTheUpdatesDirectoryAreRefused)
{
    // Each row has one bad name and is otherwise valid, and the digests of 40 "a" do decode. The
    // expected reason can then come only from the name under test.
    const struct {
        const char *component, *file, *other, *reason;
    } cases[] = {
        {"../bin", "zo-master", "x", "ORQ00031 Unsafe component name '../bin'"},
        {"pkg", "../../bin/zo-master", "x", "ORQ00032 Unsafe file name '../../bin/zo-master' in component pkg"},
        {"pkg", "pkg.deb", "/etc/passwd", "ORQ00032 Unsafe file name '/etc/passwd' in component pkg"},
        {"pkg", "pkg.deb", "..", "ORQ00032 Unsafe file name '..' in component pkg"},
    };
    for (const auto &c : cases) {
        updater_proto::install_component_input in;
        *in.mutable_info() = package(c.component, c.file, std::string(40, 'a'));
        component_proto::component_file *other = in.mutable_info()->add_other_files();
        other->set_name(c.other);
        other->set_sha1(std::string(40, 'a'));
        Answer a = serve("install_component", in);
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.text, c.reason);
    }
    // The tests below create this directory under the shared root, so this test has to run before
    // them.
    EXPECT_FALSE(kiv_test_exists(root() + "/updates"));
}

TEST_F(ComponentTest, AFileInPlaceGetsItsModeOnlyWhenItsDigestMatches)
{
    std::string dir = root() + "/updates/inplace";
    // The component's name is its directory below updates, so this path must match the name given
    // to package() below.
    ASSERT_TRUE(kiv_test_write_file(dir + "/good.bin", "good bytes", 0600));
    ASSERT_TRUE(kiv_test_write_file(dir + "/stale.bin", "stale bytes", 0600));
    component_proto::component_info info = package("inplace", "good.bin", sha1_hex("good bytes"));

    // Kept without any source, and made executable.
    EXPECT_TRUE(download_file(info.file(), info));
    EXPECT_EQ(kiv_test_file_mode(dir + "/good.bin"), 0755);

    // A stale file with no source to replace it keeps its mode.
    component_proto::component_file stale;
    stale.set_name("stale.bin");
    stale.set_sha1(sha1_hex("new bytes"));
    // download_file is called outside a request here, so a request is served first to start with a
    // fresh failure text.
    serve("update_agent", std::string());
    EXPECT_FALSE(download_file(stale, info));
    EXPECT_EQ(last_item(), "ORQ00012 Unable to download file stale.bin");
    EXPECT_EQ(kiv_test_file_mode(dir + "/stale.bin"), 0600);
    EXPECT_EQ(kiv_test_slurp(dir + "/stale.bin"), "stale bytes");
}

TEST_F(ComponentTest, FilesInPlaceAndAnOldVersionRunTheCommandsWithoutADownload)
{
    std::string dir = root() + "/updates/again";
    ASSERT_TRUE(kiv_test_write_file(dir + "/again.deb", "package bytes", 0644));
    updater_proto::install_component_input in;
    *in.mutable_info() = package("again", "again.deb", sha1_hex("package bytes"));
    component_proto::component_info *info = in.mutable_info();
    component_proto::component_command *v = info->add_version_command();
    // 0.9 is lower than the 1.0 set by package(), so the component does not count as present and
    // the installation goes on. A version of 1.0 or higher would end the request before any
    // command ran.
    v->set_command_line("/bin/echo 0.9");
    v->add_success_codes(0);
    add(info->mutable_install_command(), "i1", 0);
    add(info->mutable_start_command(), "g1", 0);
    Answer a = serve("install_component", in);
    EXPECT_EQ(a.status, 200);
    ASSERT_EQ(marks().size(), 2u);
    EXPECT_EQ(marks()[0], "i1 " + dir);
    // Only the label is compared, because a start command runs in the updater's own directory and
    // not in the package's.
    EXPECT_EQ(marks()[1].substr(0, 2), "g1");
}

}  // namespace
