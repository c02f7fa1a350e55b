// The updater's start-up: the instance type word from the command line or the
// installer marker beside the program, the collector program of a type word,
// the agent programs' update channels, and the descriptor it hands over.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kiv_app.h"
#include "kiv_test_support.h"
#include "updater_requests.h"
#include "updater_start.h"

namespace {

// Checks plain lookups that need no started library: argv and marker files give a type word, and
// the type word or an agent's name gives a table row. The type word is searched in the arguments
// first, then in the markers beside the program, and falls back to "tessel". It then selects the
// collector program, which ends up in the descriptor. The tables in the tests pair inputs with
// expected results, including near misses that must not match.
struct TypeCase {
    const char *name;
    std::vector<std::string> args;   // after argv[0]
    const char *program;             // base name of argv[0]
    const char *marker;              // file beside the program, or nullptr
    const char *expect;
};

// The search runs from the second-to-last argument down, and a leading number is dropped from the
// value. For -i 7gxl -i 7 the later value leaves nothing, so the earlier one is used and gives
// "gxl"; only when no value has a word left does the marker count.
const TypeCase kTypes[] = {
    {"as the master starts it", {"-s", "-i", "0tessel"}, "zo-updater", nullptr, "tessel"},
    {"the long option", {"--instance-index", "2pdl", "-s"}, "zo-updater", nullptr, "pdl"},
    {"the last -i wins", {"-i", "1gxl", "-s", "-i", "3sqn"}, "zo-updater", nullptr, "sqn"},
    {"white space and a sign before the number", {"-i", " +4ob"}, "zo-updater", nullptr, "ob"},
    {"a value without a number is all type word", {"-i", "fyr"}, "zo-updater", nullptr, "fyr"},
    // A bare number has no type word: the search goes on to lower indexes.
    {"a bare number passes on to an earlier -i", {"-i", "7gxl", "-i", "7"}, "zo-updater", nullptr, "gxl"},
    {"a bare number, then the marker decides", {"-i", "7"}, "zo-updater", "zo-pdl-agent", "pdl"},
    // The search starts at the second-to-last argument.
    {"a lone trailing -i is no option", {"-s", "-i"}, "zo-updater", nullptr, "tessel"},
    {"the value of -i is no option either", {"-i", "-i", "5gxl"}, "zo-updater", nullptr, "gxl"},
    {"one argument: no search", {"-i"}, "zo-updater", "zo-gxl-agent", "gxl"},
    {"a remote program finds the remote marker", {}, "zo-updater-remote", "zo-fyr-remote", "fyr"},
    {"an agent program ignores the remote marker", {}, "zo-updater", "zo-fyr-remote", "tessel"},
    {"no marker at all", {"-s"}, "zo-updater", nullptr, "tessel"},
};

TEST(UpdaterStart, InstanceTypeWord)
{
    for (const TypeCase &c : kTypes) {
        SCOPED_TRACE(c.name);
        KivTempDir dir;
        // An empty file is enough, as the marker's name carries the type.
        if (c.marker != nullptr) {
            ASSERT_TRUE(dir.write(c.marker, ""));
        }
        // The program path lies in the temporary directory, since markers are looked for beside
        // argv[0]. A new directory per row keeps one row's marker from deciding the next.
        std::vector<std::string> args = {dir / c.program};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        // The pointers refer to the strings' own storage, so args must not change after this loop.
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // The count leaves out the closing null pointer, as it does for main.
        EXPECT_STREQ(updater_instance_type((int)args.size(), argv.data()), c.expect);
    }
}

TEST(UpdaterStart, CollectorProgramOfATypeWord)
{
    // An unknown or empty word gives "zocollect". "gx" is only the start of "gxl" and must not
    // match it.
    const struct {
        const char *type, *program;
    } cases[] = {
        {"fyr", "fyrcollect"}, {"gxl", "gxcollect"}, {"ob", "obcollect"}, {"pdl", "pdcollect"},
        {"sqn", "sqncollect"}, {"tessel", "zocollect"}, {"", "zocollect"}, {"gx", "zocollect"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(collector_program_for_type(c.type), c.program) << c.type;
}

TEST(UpdaterStart, UpdateChannelOfAnAgentProgram)
{
    // A null channel means that the name must have no row. "updater-remot" is one letter short of
    // a real name, so the whole name has to match.
    const struct {
        const char *name, *channel;
    } cases[] = {
        {"fyrhost", "fyr"}, {"updater-remote", "tessel"}, {"odr-remote", "gxl"}, {"master", "tessel"},
        {"pdappliance", "pdl"}, {"zocollect", nullptr}, {"", nullptr}, {"updater-remot", nullptr},
    };
    for (const auto &c : cases) {
        const agent_update_channel_row *row = updater_find_update_channel(c.name);
        if (c.channel == nullptr) {
            EXPECT_EQ(row, nullptr) << c.name;
        } else {
            // A missing row must end the test here, because the next line reads through the
            // pointer.
            ASSERT_NE(row, nullptr) << c.name;
            EXPECT_STREQ(row->type, c.channel) << c.name;
        }
    }
}

// The lookups are binary searches: a row out of order would be lost.
TEST(UpdaterStart, EveryTableRowIsFound)
{
    // Comparing addresses asks for this very row, so of two rows with the same name one would fail
    // as well.
    for (const agent_update_channel_row &row : agent_update_channel_table)
        EXPECT_EQ(updater_find_update_channel(row.name), &row) << row.name;
    for (const collector_program_row &row : collector_program_table)
        EXPECT_STREQ(collector_program_for_type(row.type), row.program) << row.type;
}

TEST(UpdaterStart, Descriptor)
{
    kiv_app_descriptor app;
    // Zeroed first, so a null field checked below means that updater_fill_descriptor did not put
    // anything there.
    memset(&app, 0, sizeof app);
    updater_fill_descriptor(&app, "pdl");
    EXPECT_STREQ(app.name, "updater");
    EXPECT_STREQ(app.title, "Updater Agent");
    EXPECT_STREQ(app.version, "2.24.1");
    EXPECT_STREQ(app.product, "pdl");
    // The type word "pdl" is turned into its collector program here, while product keeps the word
    // itself.
    EXPECT_STREQ(app.url_service, "pdcollect");
    EXPECT_EQ(app.mode, (uint32_t)KIV_MODE_AGENT);
    EXPECT_EQ(app.app_request_handler, &updater_request_handler);
    EXPECT_EQ(app.is_master, 0);
    EXPECT_EQ(app.url_segment, nullptr);
    EXPECT_EQ(app.app_message_handler, nullptr);
    EXPECT_EQ(app.shutdown_hook, nullptr);
    EXPECT_EQ(app.post_response_hook, nullptr);
    EXPECT_EQ(app.idle_hook, nullptr);
}

}  // namespace
