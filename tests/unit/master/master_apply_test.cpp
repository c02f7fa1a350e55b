// Applying a program configuration: the installed-version check, the
// difference to the running instances, and starting and stopping by index.
#include "../proto/master_proto.piqi.pb.h"
#include "master_fixture.h"

namespace {

// The initializer runs before main, which is how the environment gets registered ahead of the
// tests; gtest owns the object, so nothing here deletes it.
const ::testing::Environment *const kSystemLayer = ::testing::AddGlobalTestEnvironment(new KivSystemLayer);

// Builds configurations, applies them and reads the outcome from list(), which names the instances
// as program:index in list order. A trailing "!" marks an entry that keeps its place without
// having started.
class Apply : public MasterTest {
protected:
    // One version command: a script printing `output` and exiting `code`,
    // counted a success for the codes listed.
    void version_command(component_proto::component_info *info, const std::string &output, int code,
                         std::vector<uint32_t> success = {0})
    {
        // The number of commands already added goes into the file name, so a second command of the
        // same component gets its own script: v0pkg, then v1pkg.
        std::string script = dir() / ("runs/v" + std::to_string(info->version_command_size()) + info->name());
        // The output goes between single quotes in the shell script, so it must not contain one
        // itself.
        ASSERT_TRUE(kiv_test_write_file(script, "#!/bin/sh\nprintf '%s' '" + output + "'\nexit " + std::to_string(code) + "\n",
                                        0755));
        component_proto::component_command *command = info->add_version_command();
        command->set_command_line(script);
        for (uint32_t s : success)
            command->add_success_codes(s);
    }

    // Describes the client's component as a package that must have at least the given version. The
    // returned pointer belongs to the client message and is valid only as long as that message;
    // callers use it to add version commands.
    static component_proto::component_info *package(master_proto::client_config *client, const std::string &name,
                                                     const std::string &version)
    {
        component_proto::component_info *info = client->mutable_info();
        info->set_name(name);
        info->set_type(component_proto::package);
        info->set_version(version);
        info->mutable_file()->set_name(name);
        info->mutable_file()->set_sha1("");
        return info;
    }

    // Appends without looking for an entry of the same name, so a test can list one program twice.
    // The configuration owns the returned entry.
    static master_proto::client_config *client(master_proto::config_input *c, const std::string &name, uint32_t count)
    {
        master_proto::client_config *client = c->add_client();
        client->set_name(name);
        client->set_instance_count(count);
        return client;
    }

    // Joins the names with commas, keeping order and repeats, so a program reported twice reads
    // "absent,absent". Nothing missing gives "".
    static std::string missing(const master_proto::config_error_details &d)
    {
        std::string text;
        for (const std::string &m : d.missing_components())
            text += (text.empty() ? "" : ",") + m;
        return text;
    }
};

TEST_F(Apply, InstalledVersionCheck)
{
    struct Command {
        std::string output;
        int code;
        std::vector<uint32_t> success;
    };
    struct Case {
        const char *what;
        std::vector<Command> commands;
        const char *required;
        bool ok;
        // An empty fragment means health is not checked for that case, not that no item may exist.
        const char *health;   // fragment of a health item, or ""
    };
    // Versions compare number by number: 1.2.10 satisfies 1.2.9, although as text it would sort
    // lower. A command's output counts only if its exit status is among the listed codes, so 2.0
    // with status 3, or with status 0 and no codes listed, leaves the version undetermined. A
    // failed command passes the question on to the next one.
    const Case cases[] = {
        {"equal", {{"1.2.9", 0, {0}}}, "1.2.9", true, ""},
        {"higher", {{"1.2.10", 0, {0}}}, "1.2.9", true, ""},
        {"lower", {{"1.2.8", 0, {0}}}, "1.2.9", false, ""},
        {"the second command gives it", {{"", 1, {0}}, {"2.0", 0, {0}}}, "1.0", true, ""},
        {"empty output: not installed", {{"", 0, {0}}}, "1.0", false, ""},
        {"no success codes", {{"2.0", 0, {}}}, "1.0", false, "Unable to determine version for component pkg"},
        {"every command fails", {{"2.0", 3, {0}}}, "1.0", false, "Unable to determine version"},
        {"another success code", {{"2.0", 7, {7}}}, "1.0", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case, because two neighbouring cases look for the same fragment and the
        // earlier item would satisfy the later check.
        kiv_health_reset();
        master_proto::config_input config;
        component_proto::component_info *info = package(client(&config, "prog", 1), "pkg", c.required);
        for (const Command &command : c.commands)
            version_command(info, command.output, command.code, command.success);
        master_proto::config_error_details details;
        EXPECT_EQ(c.ok, check_components(config, &details));
        EXPECT_EQ(c.ok ? "" : "pkg", missing(details));
        if (*c.health) {
            EXPECT_TRUE(has_health(c.health));
        }
    }
}

TEST_F(Apply, EveryMissingComponentIsNamedAndNothingIsStarted)
{
    // Program a could run, so the empty list at the end shows that the component check comes
    // before any start.
    program("zo-a");
    master_proto::config_input config;
    version_command(package(client(&config, "a", 1), "pkg-one", "9"), "1", 0);
    client(&config, "b", 1);   // no description: not checked
    // The %s in the name has to come back unchanged, which it would not if the name were ever used
    // as a format string.
    version_command(package(client(&config, "c", 1), "pkg%s", "9"), "", 0);
    master_proto::config_error_details details;
    EXPECT_FALSE(master_commands_apply_config(config, &details));
    // Checking goes on after the first missing component, so one application reports them all.
    EXPECT_EQ("pkg-one,pkg%s", missing(details));
    EXPECT_EQ("", list());
}

TEST_F(Apply, Difference)
{
    program("zo-a");
    program("zo-b");
    program("zo-gone");
    ASSERT_NE(nullptr, start_client("a", 0));
    ASSERT_NE(nullptr, start_client("a", 1));
    ASSERT_NE(nullptr, start_client("gone", 0));
    ASSERT_NE(nullptr, start_client("gone", 1));
    master_proto::config_input config;
    client(&config, "b", 2);
    client(&config, "a", 1);
    client(&config, "a", 4);   // the later entry wins
    client(&config, "zero", 0);
    // The delta is the configured count minus the instances present. Two a's are running and the
    // last entry asks for 4, giving 2/4; gone is not configured, giving -2/0; zero has neither
    // instances nor a count and gets no entry. The result comes out by name, although b was
    // configured first.
    master_diff_map diff;
    find_diff(config, &diff);
    std::string text;
    for (const auto &e : diff)
        text += e.first + "=" + std::to_string(e.second.delta) + "/" + std::to_string(e.second.count) + " ";
    EXPECT_EQ("a=2/4 b=2/2 gone=-2/0 ", text);
}

TEST_F(Apply, InstancesFollowTheConfiguredIndexes)
{
    program("zo-a");
    program("zo-b");
    master_proto::config_input two;
    client(&two, "a", 2);
    client(&two, "b", 1);
    ASSERT_TRUE(master_commands_apply_config(two, nullptr));
    EXPECT_EQ("a:0 a:1 b:0", list());

    // Raised to 4: indexes 2 and 3 are started.
    master_proto::config_input four;
    client(&four, "a", 4);
    client(&four, "b", 1);
    ASSERT_TRUE(master_commands_apply_config(four, nullptr));
    // New instances join at the end, so the list shows the order of starting, not of indexes.
    EXPECT_EQ("a:0 a:1 b:0 a:2 a:3", list());

    // Instance a0 is gone (stopped and cleaned up): the next application
    // starts index 0 again, not a second index 4.
    stop_instance(master_instances_find("a0"), false);
    cleanup_stopped();
    ASSERT_TRUE(master_commands_apply_config(four, nullptr));
    EXPECT_EQ("a:1 b:0 a:2 a:3 a:0", list());

    // Lowered to 2: indexes 2 and 3 go, whatever order the list has.
    master_proto::config_input lower;
    client(&lower, "a", 2);
    client(&lower, "b", 1);
    ASSERT_TRUE(master_commands_apply_config(lower, nullptr));
    // Dropping the last two a entries of the list would have stopped a:3 and a:0; the index
    // decides instead, and a:0 survives at the end.
    EXPECT_EQ("a:1 b:0 a:0", list());
}

TEST_F(Apply, UnconfiguredProgramsStopButNotTheUpdater)
{
    program("zo-a");
    program("zo-updater");
    master_proto::config_input one;
    client(&one, "a", 1);
    ASSERT_TRUE(master_commands_apply_config(one, nullptr));
    ASSERT_TRUE(master_commands_start_updater());
    // An empty configuration asks for no instance of anything. The updater was started by its own
    // command and is in no client list either, yet it has to survive while a is stopped.
    master_proto::config_input none;
    ASSERT_TRUE(master_commands_apply_config(none, nullptr));
    EXPECT_EQ("updater:0", list());
}

TEST_F(Apply, AFailedStartNamesTheProgramKeepsItsPlaceAndSupervisionStartsItLater)
{
    program("zo-a");
    master_proto::config_input config;
    client(&config, "a", 1);
    client(&config, "absent", 2);
    master_proto::config_error_details details;
    EXPECT_FALSE(master_commands_apply_config(config, &details));
    // The program is named once for each index that failed to start, hence twice for a count of 2.
    EXPECT_EQ("absent,absent", missing(details));
    // A failed start does not undo the others: a:0 keeps running although the application as a
    // whole returned false.
    EXPECT_EQ("a:0 absent:0! absent:1!", list());
    EXPECT_TRUE(has_health("zo-absent is unavailable"));

    // Its file comes back: the next supervision step starts both, as
    // instances that never ran, not as crashes.
    program("zo-absent");
    EXPECT_TRUE(master_commands_handle_child_exits());
    EXPECT_EQ("a:0 absent:0 absent:1", list());
    // The list shows the entries at once, but the processes run on their own, so the test waits
    // until both have reported a start.
    EXPECT_TRUE(wait_starts("zo-absent", 2));
    EXPECT_FALSE(has_health("crashed"));
}

TEST_F(Apply, TheStoredConfigurationRunsWithoutAskingItsComponentsAgain)
{
    // What the controller sent was checked then; at a start only what would
    // be refused outright keeps the stored configuration from running.
    program("zo-a");
    struct Case {
        const char *what;
        const char *program;
        uint32_t count;
        int version_code;        // exit status of the component's version command
        bool controller_ok;      // master_commands_apply_config
        bool stored_ok;          // master_commands_apply_stored_config
        const char *list;        // after the stored one
    };
    // The component prints version 2 and needs 1, so only the exit status decides whether its
    // version is known. A missing program file fails the controller's application but not the
    // stored one, which keeps the entry as absent:0!. The count limit is enforced on both paths.
    const Case cases[] = {
        {"version known", "a", 1, 0, true, true, "a:0"},
        {"version cannot be determined", "a", 1, 1, false, true, "a:0"},
        {"program file missing", "absent", 1, 0, false, true, "absent:0!"},
        {"count beyond the limit", "a", MASTER_MAX_INSTANCE_COUNT + 1, 0, false, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        master_proto::config_input config;
        version_command(package(client(&config, c.program, c.count), "pkg-a", "1"), "2", c.version_code);
        EXPECT_EQ(c.controller_ok, master_commands_apply_config(config, nullptr));
        // The stored application has to begin with an empty list; otherwise instances left by the
        // first call could pass for its own.
        clear_instances();
        EXPECT_EQ(c.stored_ok, master_commands_apply_stored_config(config));
        EXPECT_EQ(c.list, list());
        clear_instances();
    }
}

TEST_F(Apply, NamesThatWouldLeaveTheProgramDirectoryAreRefused)
{
    program("zo-a");
    // In turn: a path climbing out of the directory, a separator inside the name, a leading dot
    // and an empty name.
    for (const char *bad : {"../../bin/sh", "a/b", ".a", ""}) {
        SCOPED_TRACE(bad);
        master_proto::config_input config;
        // A valid program comes first, so the empty list below shows that all names are checked
        // before anything is started.
        client(&config, "a", 1);
        client(&config, bad, 1);
        master_proto::config_error_details details;
        EXPECT_FALSE(master_commands_apply_config(config, &details));
        EXPECT_EQ(bad, missing(details));
        EXPECT_EQ("", list());
    }
    // The component's own name too (an executable's version is asked of
    // <base>/bin/zo-<name>).
    master_proto::config_input config;
    package(client(&config, "a", 1), "../x", "1")->set_type(component_proto::executable);
    master_proto::config_error_details details;
    EXPECT_FALSE(master_commands_apply_config(config, &details));
    // The component's name is reported here, not that of its program, which is valid.
    EXPECT_EQ("../x", missing(details));
}

TEST_F(Apply, CountsBeyondTheLimitAreRefusedBeforeAnyStart)
{
    // The refused programs have no file: without the check every index
    // would be tried (and named missing) in turn.
    program("zo-a");
    struct Case {
        const char *name;
        uint32_t count;
        bool ok;
        const char *list;
    } cases[] = {
        {"absent", MASTER_MAX_INSTANCE_COUNT + 1, false, ""},
        {"a", 2, true, "a:0 a:1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        // The second case expects no invalid-count item, so the one raised by the first must be
        // gone.
        kiv_health_reset();
        master_proto::config_input config;
        client(&config, c.name, c.count);
        master_proto::config_error_details details;
        EXPECT_EQ(c.ok, master_commands_apply_config(config, &details));
        // One mention of the refused program is expected; trying its indexes would have named it
        // once for each.
        EXPECT_EQ(c.ok ? "" : c.name, missing(details));
        EXPECT_EQ(c.ok, !has_health("Invalid instance count"));
        EXPECT_EQ(c.list, list());
    }
}

}  // namespace
