// Component commands: how a command line becomes the arguments of a real
// process (quotes, backslashes, substitutions, no shell), how its exit status
// is classified, the package-version mode, the version of the agent's own
// program files, and the version comparison.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../proto/component_proto.piqi.pb.h"
#include "jov_process.h"
#include "kiv_alloc.h"
#include "kiv_buffer.h"
#include "kiv_command.h"
#include "kiv_config_fixture.h"
#include "kiv_proto_command.h"
#include "kiv_test_support.h"

namespace {

const ::testing::Environment *const kSystemLayer = ::testing::AddGlobalTestEnvironment(new KivSystemLayer);

// A component whose file is "x", named "comp" at version "4.5".
component_proto::component_info component()
{
    component_proto::component_info info;
    info.set_name("comp");
    info.set_type(component_proto::package);
    info.set_version("4.5");
    info.mutable_file()->set_name("x");
    info.mutable_file()->set_sha1("00");
    return info;
}

struct CommandRun {
    int32_t result;
    int32_t status;
    std::string out;
    std::string err;
};

CommandRun run(const std::string &line, const char *cwd = nullptr, const std::vector<uint32_t> &success = {0},
        const std::vector<uint32_t> &reboot = {}, const std::string *input = nullptr, int32_t timeout = 0,
        const component_proto::component_info &info = component())
{
    component_proto::component_command command;
    command.set_command_line(line);
    for (uint32_t c : success)
        command.add_success_codes(c);
    for (uint32_t c : reboot)
        command.add_reboot_codes(c);
    if (input != nullptr)
        command.set_input(*input);
    kiv_buffer out = {}, err = {};
    CommandRun r;
    r.status = 12345;
    r.result = kiv_proto_run_command(command, info, cwd, &r.status, &out, &err, timeout);
    r.out = kiv_test_text_of(out);
    r.err = kiv_test_text_of(err);
    kiv_buffer_free(&out);
    kiv_buffer_free(&err);
    return r;
}

class CommandTest : public KivTempDirTest {
protected:
    std::string args_script;

    void SetUp() override
    {
        // Prints each argument it got as "<arg>" on its own line.
        args_script = tmp / "args.sh";
        ASSERT_TRUE(kiv_test_write_file(args_script, "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n",
                                        0755));
    }
};

TEST_F(CommandTest, QuotingAndSubstitutionsGiveTheArgumentsOfTheProcess)
{
    setenv("KIV_CMD_TEST_SECOND", "from-second", 1);
    unsetenv("KIV_CMD_TEST_FIRST");
    unsetenv("KIV_CMD_TEST_NONE");
    const std::string S = args_script;
    const std::string dir = tmp.path();
    struct Case { std::string line; const char *cwd; std::string expect; };
    const Case cases[] = {
        // A double-quoted text with a blank, a single-quoted one with a double
        // quote, and a backslash before a blank: four arguments.
        {S + " \"a b\" 'say \"hi\"' x\\ y", nullptr, "<a b>\n<say \"hi\">\n<x y>\n"},
        {S + " a ", nullptr, "<a>\n"},                        // a trailing blank adds nothing
        {S + " a \"\"", nullptr, "<a>\n<>\n"},                // an empty quoted text stays
        {S + " a ''", nullptr, "<a>\n<>\n"},
        {"  \t" + S + " \t a\t\tb", nullptr, "<a>\n<b>\n"},     // runs of blanks and tabs separate
        {S + " \"a\\\"b\" 'c\\'d'", nullptr, "<a\"b>\n<c'd>\n"}, // backslash inside quotes too
        {S + " \"it's\" 'say \"x\"'", nullptr, "<it's>\n<say \"x\">\n"},
        {S + " ab\"c d\"ef", nullptr, "<abc def>\n"},          // quotes join into one word
        {S + " a\\\\b", nullptr, "<a\\b>\n"},
        {S + " &f &n &v", nullptr, "<x>\n<comp>\n<4.5>\n"},
        {S + " &p", dir.c_str(), "<" + dir + "/x>\n"},
        {S + " &p", nullptr, "<x>\n"},
        {S + " --file=&p.bak", dir.c_str(), "<--file=" + dir + "/x.bak>\n"},
        {S + " '&n'", nullptr, "<comp>\n"},                    // substitutions work inside quotes
        {S + " &{KIV_CMD_TEST_FIRST;KIV_CMD_TEST_SECOND}/z", nullptr, "<from-second/z>\n"},
        {S + " a&{KIV_CMD_TEST_NONE}b", nullptr, "<ab>\n"},
        {S + " a&{KIV_CMD_TEST_NONE", nullptr, "<a&{KIV_CMD_TEST_NONE>\n"}, // no closing brace
        {S + " a&zb", nullptr, "<azb>\n"},                     // unknown: the ampersand goes
        {S + " &i", nullptr, "<i>\n"},                         // &i after the first word is unknown
        {S + " a&", nullptr, "<a>\n"},
        {S + " $HOME;ls `id` |", nullptr, "<$HOME;ls>\n<`id`>\n<|>\n"}, // no shell
    };
    for (const Case &c : cases) {
        CommandRun r = run(c.line, c.cwd);
        EXPECT_EQ(r.out, c.expect) << c.line;
        EXPECT_EQ(r.status, 0) << c.line;
        EXPECT_EQ(r.result, KIV_PROTO_COMMAND_SUCCESS) << c.line;
    }
}

TEST_F(CommandTest, SubstitutionProblemsAreLoggedAndTheCommandStillRuns)
{
    unsetenv("KIV_CMD_TEST_NONE");
    unsetenv("KIV_CMD_TEST_NONE2");
    const std::string S = args_script;
    struct Case { std::string line; const char *code; int level; std::string fragment; };
    const Case cases[] = {
        {S + " &{KIV_CMD_TEST_NONE;KIV_CMD_TEST_NONE2}", "KIV01218", 5,
         "Undefined variable(s) 'KIV_CMD_TEST_NONE;KIV_CMD_TEST_NONE2' in command line"},
        {S + " &{X", "KIV01219", 3, "Invalid variable reference in command line '" + S + " &{X'"},
        {S + " &q", "KIV01220", 3, "Unknown substitution parameter '&q' in command line"},
        {S + " x &i", "KIV01220", 3, "Unknown substitution parameter '&i'"},
    };
    for (const Case &c : cases) {
        KivLogCapture logs;
        CommandRun r = run(c.line);
        EXPECT_EQ(r.result, KIV_PROTO_COMMAND_SUCCESS) << c.line;
        EXPECT_TRUE(logs.has(c.code, c.level, c.fragment)) << c.line << "\n" << logs.raw();
    }
}

TEST_F(CommandTest, TheArgumentsAreLoggedBeforeTheRun)
{
    KivLogCapture logs;
    run(args_script + " one 'two words'");
    EXPECT_TRUE(logs.has("KIV01217", 6, "Preparing command line '" + args_script + " one 'two words''"));
    EXPECT_TRUE(logs.has("KIV01223", 6, "Command line arguments: '" + args_script + "'"));
    EXPECT_TRUE(logs.has("KIV01224", 6, "argv[1] = 'one'"));
    EXPECT_TRUE(logs.has("KIV01224", 6, "argv[2] = 'two words'"));
}

TEST_F(CommandTest, AnEmptyCommandIsNotRun)
{
    for (const char *line : {"", "   ", " \t ", "\"\""}) {
        KivLogCapture logs;
        CommandRun r = run(line);
        EXPECT_EQ(r.result, KIV_PROTO_COMMAND_FAILED) << "'" << line << "'";
        EXPECT_EQ(r.status, -1) << "'" << line << "'";
        EXPECT_TRUE(logs.has("KIV01221", 2, "Cannot execute an empty command")) << "'" << line << "'";
    }
}

TEST_F(CommandTest, ExitStatusesAreClassifiedBySuccessAndRebootCodes)
{
    std::string script = tmp / "exit.sh";
    ASSERT_TRUE(kiv_test_write_file(script, "#!/bin/sh\nexit \"$1\"\n", 0755));
    struct Case { int code; std::vector<uint32_t> success, reboot; int32_t result; };
    const Case cases[] = {
        {0, {0}, {}, KIV_PROTO_COMMAND_SUCCESS},
        {0, {}, {0}, KIV_PROTO_COMMAND_REBOOT},         // no success code: never 0
        {0, {}, {}, KIV_PROTO_COMMAND_FAILED},
        {0, {0}, {0}, KIV_PROTO_COMMAND_SUCCESS},       // success wins over reboot
        {3, {0, 3}, {}, KIV_PROTO_COMMAND_SUCCESS},
        {194, {0}, {194, 195}, KIV_PROTO_COMMAND_REBOOT},
        {1, {0}, {194}, KIV_PROTO_COMMAND_FAILED},
    };
    for (const Case &c : cases) {
        CommandRun r = run(script + " " + std::to_string(c.code), nullptr, c.success, c.reboot);
        EXPECT_EQ(r.status, c.code);
        EXPECT_EQ(r.result, c.result) << "exit " << c.code;
    }

    // A signal ends the process: its status is 0xE0000000 plus the signal.
    std::string killer = tmp / "kill.sh";
    ASSERT_TRUE(kiv_test_write_file(killer, "#!/bin/sh\nkill -TERM $$\nsleep 5\n", 0755));
    CommandRun k = run(killer, nullptr, {0}, {0xE000000Fu});
    EXPECT_EQ((uint32_t)k.status, 0xE000000Fu);
    EXPECT_EQ(k.result, KIV_PROTO_COMMAND_REBOOT);

    // A program that does not exist: its status is that of a failed exec.
    CommandRun missing = run(tmp / "no-such-program");
    EXPECT_EQ(missing.status, 253);
    EXPECT_EQ(missing.result, KIV_PROTO_COMMAND_FAILED);
}

TEST_F(CommandTest, InputOutputErrorAndWorkingDirectory)
{
    std::string input = "line one\nline two\n";
    CommandRun cat = run("/bin/cat", nullptr, {0}, {}, &input);
    EXPECT_EQ(cat.out, input);

    // An empty input is no input: the program reads end of file at once.
    std::string empty;
    CommandRun none = run("/bin/cat", nullptr, {0}, {}, &empty, 5);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.result, KIV_PROTO_COMMAND_SUCCESS);

    // "&" must be escaped to reach the program.
    CommandRun err = run("/bin/sh -c 'echo out; echo err >\\&2; exit 4'", nullptr, {4});
    EXPECT_EQ(err.out, "out\n");
    EXPECT_EQ(err.err, "err\n");
    EXPECT_EQ(err.result, KIV_PROTO_COMMAND_SUCCESS);

    CommandRun pwd = run("/bin/pwd", tmp.path().c_str());
    EXPECT_EQ(pwd.out, tmp.path() + "\n");

    // The agent's environment reaches the program.
    setenv("KIV_CMD_TEST_ENV", "seen", 1);
    CommandRun env = run("printenv KIV_CMD_TEST_ENV");
    EXPECT_EQ(env.out, "seen\n");
}

TEST_F(CommandTest, ATimedOutCommandIsKilled)
{
    time_t start = time(nullptr);
    CommandRun r = run("/bin/sleep 30", nullptr, {0}, {}, nullptr, 1);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.result, KIV_PROTO_COMMAND_FAILED);
    EXPECT_LT(time(nullptr) - start, 10);
}

TEST_F(CommandTest, PackageVersionModeAsksThePackageDatabaseAndRunsNothing)
{
    // The version of the package that owns dpkg-query, as dpkg itself says.
    kiv_buffer expect = {};
    const char *const argv[] = {"--showformat=${Version}", "--show", "dpkg"};
    ASSERT_EQ(kiv_system_run_command("dpkg-query", 3, argv, nullptr, nullptr, &expect, nullptr), 0);
    std::string dpkg_version = kiv_test_text_of(expect);
    kiv_buffer_free(&expect);
    ASSERT_FALSE(dpkg_version.empty());

    CommandRun r = run("&i /usr/bin/dpkg-query");
    EXPECT_EQ(r.result, KIV_PROTO_COMMAND_SUCCESS);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, dpkg_version);

    // A file that no package owns: not found, and the "program" is not run.
    std::string marker = tmp / "ran";
    std::string script = tmp / "touch.sh";
    ASSERT_TRUE(kiv_test_write_file(script, "#!/bin/sh\ntouch " + marker + "\n", 0755));
    CommandRun orphan = run("&i " + script);
    EXPECT_EQ(orphan.result, KIV_PROTO_COMMAND_FAILED);
    EXPECT_EQ(orphan.status, 1);
    EXPECT_EQ(orphan.out, "");
    EXPECT_FALSE(kiv_test_exists(marker));

    // "&i" alone names no file.
    CommandRun alone = run("&i");
    EXPECT_EQ(alone.result, KIV_PROTO_COMMAND_FAILED);
    EXPECT_EQ(alone.status, -1);
}

TEST(CommandLineAppend, AppendsThePendingTextAndMovesOn)
{
    const char *line = "ab\"cd";
    kiv_proto_cmdline_args args = {};
    size_t s = 0, p = 2;
    kiv_proto_cmdline_append(&args, line, &s, &p, 1, "");   // "ab", the quote skipped
    ASSERT_EQ(args.count, 1u);
    EXPECT_STREQ(args.argv[0], "ab");
    EXPECT_EQ(s, 3u);
    EXPECT_EQ(p, 3u);
    p = 5;
    kiv_proto_cmdline_append(&args, line, &s, &p, 0, "+t");  // "cd" then the text
    EXPECT_STREQ(args.argv[0], "abcd+t");
    EXPECT_EQ(s, 5u);
    kiv_proto_cmdline_append(&args, line, &s, &p, 4, "");    // nothing pending: no change, clamped at the end
    EXPECT_EQ(args.count, 1u);
    EXPECT_STREQ(args.argv[0], "abcd+t");
    EXPECT_EQ(p, 5u);
    kiv_proto_cmdline_free(&args);

    // Nothing pending and no text: no argument is started.
    size_t s2 = 1, p2 = 1;
    kiv_proto_cmdline_append(&args, line, &s2, &p2, 1, "");
    EXPECT_EQ(args.count, 0u);
    EXPECT_EQ(p2, 2u);
}

// ---------------------------------------------------------------------------
// Versions

TEST(VersionCompare, Table)
{
    struct Case { const char *first, *second; int32_t expect; };
    const Case cases[] = {
        {"1.2.3", "1.2.4", KIV_VERSION_LOWER},
        {"1.10", "1.9", KIV_VERSION_HIGHER},
        {"1.2.3.4", "1.2.3.5", KIV_VERSION_UNDECIDED},  // only three parts count
        {"1.2a", "1.2b", KIV_VERSION_UNDECIDED},        // a part that is not numeric
        {"", "1.0", KIV_VERSION_LOWER},
        {"1.0", "", KIV_VERSION_HIGHER},
        {"", "", KIV_VERSION_IDENTICAL},
        {"2:1.0", "1.5", KIV_VERSION_LOWER},            // the epoch of the first is skipped
        {"1.5", "2:1.0", KIV_VERSION_HIGHER},
        {"1:2.0", "1:1.0", KIV_VERSION_HIGHER},
        {"1.2.3", "1.2.3", KIV_VERSION_IDENTICAL},
        {"1.2", "1.2.0", KIV_VERSION_LOWER},            // a missing part is lower
        {"1.2.0", "1.2", KIV_VERSION_HIGHER},
        {"1.02", "1.2", KIV_VERSION_UNDECIDED},         // equal numbers all through, texts differ
        {"2.24.1", "2.24.10", KIV_VERSION_LOWER},
        {"10.0", "9.99", KIV_VERSION_HIGHER},
        {"1-2", "1.3", KIV_VERSION_LOWER},              // any punctuation separates
        {"1.2 beta", "1.2 beta", KIV_VERSION_IDENTICAL},
        {"v1.2", "v1.3", KIV_VERSION_UNDECIDED},        // a leading letter is not a number
        {"99999999999999999999.1", "99999999999999999998.1", KIV_VERSION_UNDECIDED}, // both saturate
        {"4294967296.0", "4294967295.0", KIV_VERSION_HIGHER}, // wider than 32 bits on both builds
    };
    for (const Case &c : cases)
        EXPECT_EQ(kiv_proto_version_compare(c.first, c.second), c.expect) << c.first << " vs " << c.second;
}

TEST(VersionCompare, PartsAndSeparators)
{
    EXPECT_STREQ(kiv_proto_skip_separators(".-_ :\t1.2"), "1.2");
    EXPECT_STREQ(kiv_proto_skip_separators("1.2"), "1.2");
    EXPECT_STREQ(kiv_proto_skip_separators(".."), "");
    EXPECT_EQ(kiv_proto_compare_version_parts("5", "4", 3, false), KIV_VERSION_UNDECIDED);
    EXPECT_EQ(kiv_proto_compare_version_parts("5", "4", 2, false), KIV_VERSION_HIGHER);
    // Without the epoch flag a colon is an ordinary separator.
    EXPECT_EQ(kiv_proto_compare_version_parts("2:1", "1:5", 0, false), KIV_VERSION_HIGHER);
    EXPECT_EQ(kiv_proto_compare_version_parts("2:1", "1:5", 0, true), KIV_VERSION_LOWER);
}

class ExeVersionTest : public KivConfigTest {
protected:
    std::string bin() { return base() + "/bin"; }

    void program(const std::string &file, const std::string &body, mode_t mode = 0755)
    {
        ASSERT_TRUE(kiv_test_write_file(bin() + "/" + file, "#!/bin/sh\n" + body, mode));
    }

    // Paths checked, in order, as the trace records show them.
    std::vector<std::string> checked(KivLogCapture &logs)
    {
        std::vector<std::string> paths;
        for (const KivLogRecord &r : logs.find("KIV01214")) {
            size_t a = r.text.find('\'');
            size_t b = r.text.find('\'', a + 1);
            paths.push_back(r.text.substr(a + 1, b - a - 1).substr(bin().size() + 1));
        }
        return paths;
    }
};

TEST_F(ExeVersionTest, MasterCandidatesAreTriedGenerationByGeneration)
{
    struct Case { uint32_t mode; std::vector<std::string> names; };
    const Case cases[] = {
        {KIV_MODE_AGENT, {"master", "agent", "gxl-agent", "pdl-agent", "fyr-agent", "sqn-agent", "ob-agent"}},
        {KIV_MODE_LOCAL, {"master", "local", "gxl-agent", "pdl-agent", "fyr-agent", "sqn-agent", "ob-agent"}},
        {KIV_MODE_REMOTE, {"master", "remote", "gxl-remote", "pdl-remote", "fyr-remote", "sqn-remote", "ob-remote"}},
    };
    for (const Case &c : cases) {
        app.mode = c.mode;
        ASSERT_NE(init({}), nullptr);
        std::vector<std::string> expect;
        for (const char *suffix : {".updated", ".current", ""})
            for (const std::string &n : c.names)
                expect.push_back("zo-" + n + suffix);
        KivLogCapture logs;
        char version[32] = "junk";
        EXPECT_TRUE(kiv_proto_get_exe_version("master", version, sizeof version));
        EXPECT_STREQ(version, "");
        EXPECT_EQ(checked(logs), expect) << "mode " << c.mode;
        for (const KivLogRecord &r : logs.find("KIV01214"))
            EXPECT_EQ(r.level, 5) << r.line;   // missing files are only traced
    }

    // Any other program is looked for under its own name only.
    ASSERT_NE(init({}), nullptr);
    KivLogCapture logs;
    char version[32];
    EXPECT_TRUE(kiv_proto_get_exe_version("updater", version, sizeof version));
    EXPECT_EQ(checked(logs), (std::vector<std::string>{"zo-updater.updated", "zo-updater.current", "zo-updater"}));
}

TEST_F(ExeVersionTest, TheFirstInstalledGenerationAnswers)
{
    ASSERT_NE(init({}), nullptr);
    program("zo-updater", "echo version 1.0\n");
    program("zo-updater.current", "echo version 2.0\n");
    char version[32];
    ASSERT_TRUE(kiv_proto_get_exe_version("updater", version, sizeof version));
    EXPECT_STREQ(version, "2.0");
    program("zo-updater.updated", "[ \"$1\" = version ] && echo 'Version 3.0 (build 7)'\n");
    ASSERT_TRUE(kiv_proto_get_exe_version("updater", version, sizeof version));
    EXPECT_STREQ(version, "3.0");

    // The master found under a product's name.
    program("zo-pdl-agent.current", "echo version 9.1\n");
    ASSERT_TRUE(kiv_proto_get_exe_version("master", version, sizeof version));
    EXPECT_STREQ(version, "9.1");

    // Cut to the buffer.
    char small[4];
    program("zo-cut", "echo version 1.2.3.4\n");
    ASSERT_TRUE(kiv_proto_get_exe_version("cut", small, sizeof small));
    EXPECT_STREQ(small, "1.2");
}

TEST_F(ExeVersionTest, VersionLines)
{
    ASSERT_NE(init({}), nullptr);
    struct Case { const char *output; bool ok; const char *version; };
    const Case cases[] = {
        {"zo-thing\\nversion 1.2\\n", true, "1.2"},
        {"VERSION 1.2\\n", true, "1.2"},                     // any letter case
        {"\\tversion\\t5.6 extra\\n", true, "5.6"},
        {"version\\nversion 2\\n", true, "2"},               // a line needs a second word
        {"version: 1.2\\n", false, ""},                      // "version:" is another word
        {"the version 1.2\\n", false, ""},
        {"", false, ""},
    };
    for (const Case &c : cases) {
        program("zo-thing", std::string("printf '") + c.output + "'\n");
        KivLogCapture logs;
        char version[32] = "";
        EXPECT_EQ(kiv_proto_get_exe_version("thing", version, sizeof version), c.ok) << c.output;
        EXPECT_STREQ(version, c.version) << c.output;
        if (!c.ok) {
            EXPECT_TRUE(logs.has("KIV01225", 3, "Version info not found in the output of '" + bin() + "/zo-thing'"));
            EXPECT_TRUE(logs.has("KIV01216", 3, "Unable to find version for program 'thing'"));
        }
    }
}

TEST_F(ExeVersionTest, FailingAndVanishingPrograms)
{
    ASSERT_NE(init({}), nullptr);
    char version[32];

    // A program that fails and is still there: no version.
    program("zo-bad.current", "exit 3\n");
    program("zo-bad", "echo version 1.0\n");
    {
        KivLogCapture logs;
        EXPECT_FALSE(kiv_proto_get_exe_version("bad", version, sizeof version));
        EXPECT_TRUE(logs.has("KIV01215", 3, "Unable to determine exe '" + bin() + "/zo-bad.current' version, exit status 0x3"));
        EXPECT_TRUE(logs.has("KIV01216", 3, "'bad'"));
    }

    // One that went away meanwhile (an update renamed it): the next name answers.
    program("zo-gone.updated", "rm -f \"$0\"\nexit 1\n");
    program("zo-gone", "echo version 4.0\n");
    ASSERT_TRUE(kiv_proto_get_exe_version("gone", version, sizeof version));
    EXPECT_STREQ(version, "4.0");

    // ...and with nothing after it, the search fails.
    program("zo-lost.current", "rm -f \"$0\"\nexit 1\n");
    EXPECT_FALSE(kiv_proto_get_exe_version("lost", version, sizeof version));

    // A file that is not executable is passed over with a warning.
    program("zo-plain.current", "echo version 1.0\n", 0644);
    program("zo-plain", "echo version 2.0\n");
    KivLogCapture logs;
    ASSERT_TRUE(kiv_proto_get_exe_version("plain", version, sizeof version));
    EXPECT_STREQ(version, "2.0");
    EXPECT_TRUE(logs.has("KIV01214", 3, "File '" + bin() + "/zo-plain.current' is not installed"));
}

}  // namespace
