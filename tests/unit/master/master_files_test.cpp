// Program file generations of components and of the master, the master's
// update and rollback, and the roll-back of a self-update that never answered.
#include <cstdlib>

#include "kiv_log.h"
#include "master_fixture.h"

namespace {

// Puts small shell scripts in place as program file generations, calls the master_commands
// functions on them and checks which file ended up under which suffix. generations() writes each
// script with its own suffix inside, so state() can tell after the renames where a file came from.
// Calls that replace the process image run in a child; their renames stay on disk for the parent
// to read, and the scripts report their arguments through the logs that starts() reads. The tests
// share the bin directory and the self_update flag, both of which the fixture's SetUp resets.
const ::testing::Environment *const kSystemLayer = ::testing::AddGlobalTestEnvironment(new KivSystemLayer);

class Files : public MasterTest {
protected:
    // Program files "zo-<name><suffix>" whose content is their own generation.
    void generations(const std::string &name, const std::vector<std::string> &suffixes)
    {
        // The .updated file gets no execute permission, unlike the other generations. A failed
        // ASSERT leaves only this helper, not the calling test.
        for (const std::string &s : suffixes)
            ASSERT_TRUE(kiv_test_write_file(bin("zo-" + name + s), "#!/bin/sh\n# " + s + "\n" MASTER_TEST_RUN,
                                            s == ".updated" ? 0644 : 0755));
    }
    // "<suffix>=<generation whose content it holds>" for each existing file.
    std::string state(const std::string &name)
    {
        std::string text;
        for (const char *s : {"", ".updated", ".current", ".previous", ".failed"}) {
            std::string content;
            if (!kiv_test_read_file(bin("zo-" + name + s), &content))
                continue;
            // The line "#!/bin/sh" contains no "# ", so the search finds the marker line at offset
            // 10. For "# .updated" the newline is at 20, and 20 - 10 - 2 gives the 8 characters of
            // ".updated". The installed file's marker is empty and is shown as "installed".
            size_t at = content.find("# ");
            std::string held = content.substr(at + 2, content.find('\n', at) - at - 2);
            if (!text.empty())
                text += " ";
            text += std::string(*s ? s : "installed") + "=" + (held.empty() ? "installed" : held);
        }
        return text;
    }

    // The .current master logs how it was started and the carried failure.
    void logging_current(const std::string &tag)
    {
        // Keeps the "# .current" marker so that state() can still read the file. An unset variable
        // is logged as "[]".
        ASSERT_TRUE(kiv_test_write_file(bin("zo-master.current"),
                                        "#!/bin/sh\n# .current\necho \"$$ $* [$ZO_MASTER_UPDATE_FAILURE]\" >> '" +
                                            runs(tag) + "'\nexit 0\n",
                                        0755));
    }

    // A start from the installed name relaunched for the controller's
    // master_update, in a child; its exit code (0 once an image was run).
    int relaunched_start()
    {
        // The child starts with the parent's configuration state, so the flag is set before it and
        // cleared after it. 99 comes back only when start_updated_version returned without running
        // an image.
        kiv_config_get_state()->self_update = 1;
        int rc = kiv_test_run_child([]() {
            start_updated_version((base() + "/bin/zo-master").c_str());
            return 99;
        });
        kiv_config_get_state()->self_update = 0;
        return rc;
    }
};

TEST_F(Files, ComponentGenerations)
{
    struct Case {
        const char *what;
        std::vector<std::string> files;
        bool rollback;
        const char *expect_run;   // suffix of the file returned, or "none"
        const char *expect_state;
    };
    // In the first case .current has to become .previous before .updated takes its name, or the
    // old version would be overwritten; the result is ".current=.updated .previous=.current". A
    // rollback without .previous drops .current and falls back on the installed file, but the last
    // case keeps .current because there is no installed file either.
    const Case cases[] = {
        {"update with a current", {"", ".updated", ".current"}, false, ".current",
         "installed=installed .current=.updated .previous=.current"},
        {"update without a current", {"", ".updated"}, false, ".current", "installed=installed .current=.updated"},
        {"nothing waiting", {"", ".current"}, false, ".current", "installed=installed .current=.current"},
        {"installed only", {""}, false, "", "installed=installed"},
        {"no file at all", {}, false, "none", ""},
        {"rollback with a previous", {"", ".current", ".previous"}, true, ".current",
         "installed=installed .current=.previous"},
        {"rollback without a previous", {"", ".current"}, true, "", "installed=installed"},
        {"rollback without anything to go back to", {".current"}, true, "none", ".current=.current"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, system(("rm -f '" + base() + "/bin/'*").c_str()));
        generations("prog", c.files);
        std::string path = bin("zo-prog");
        const char *run = master_commands_agent_path(path.c_str(), c.rollback);
        if (std::string(c.expect_run) == "none")
            EXPECT_EQ(nullptr, run);
        else
            EXPECT_EQ(path + c.expect_run, run != nullptr ? run : "<null>");
        EXPECT_EQ(c.expect_state, state("prog"));
    }
    EXPECT_EQ(0755, kiv_test_file_mode(bin("zo-prog.current")));
}

TEST_F(Files, RollbackTwiceEndsOnTheInstalledFile)
{
    generations("prog", {"", ".updated", ".current"});
    ASSERT_NE(nullptr, master_commands_agent_path(bin("zo-prog").c_str(), false));
    // The update left .current=.updated and .previous=.current. This rollback puts .previous back
    // as .current and loses the .updated generation; the second one finds no .previous, so it
    // removes .current.
    EXPECT_TRUE(master_commands_rollback_update("prog"));
    EXPECT_EQ("installed=installed .current=.current", state("prog"));
    EXPECT_TRUE(master_commands_rollback_update("prog"));
    EXPECT_EQ("installed=installed", state("prog"));
}

TEST_F(Files, RollbackOfRunningInstancesStartsTheFirstWithThePrevious)
{
    generations("prog", {"", ".current", ".previous"});
    ASSERT_NE(nullptr, start_client("prog", 0));
    ASSERT_NE(nullptr, start_client("prog", 1));
    uint32_t first = master_instances_at(0)->pid;
    // The shortened name "pro" reaches the running "prog" records, and the files moved are those
    // of zo-prog. Both records keep their place in the list, while the first gets a new process.
    EXPECT_TRUE(master_commands_rollback_update("pro"));
    EXPECT_EQ("prog:0 prog:1", list());
    EXPECT_NE(first, master_instances_at(0)->pid);
    EXPECT_EQ("installed=installed .current=.previous", state("prog"));
}

TEST_F(Files, RollbackNamesThatWouldLeaveTheProgramDirectory)
{
    for (const char *name : {"../etc/x", "a/b", ".hidden", "x y"}) {
        // Without the reset, the item left by one name would satisfy the check for the next.
        kiv_health_reset();
        EXPECT_FALSE(master_commands_rollback_update(name)) << name;
        EXPECT_TRUE(has_health("Invalid program name")) << name;
    }
}

TEST_F(Files, SafeNames)
{
    struct Case {
        std::string name;
        bool safe;
    };
    // 128 characters is the longest name accepted. The strings with a NUL are built with an
    // explicit length, because construction from a plain literal would stop at the NUL and yield
    // the acceptable name "alpha".
    const Case cases[] = {
        {"zocollect", true},          {"pdl-remote", true},   {"a.b_c+d-1", true},
        {std::string(128, 'a'), true}, {std::string(129, 'a'), false},
        {"", false},                   {".x", false},          {"..", false},
        {"a/b", false},                {"a b", false},          {"a%s", false},
        {"a\nb", false},               {"ü", false},
        // The whole string counts: file names would be made of the text before a NUL.
        {std::string("alpha\0a", 7), false}, {std::string("alpha\0", 6), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.safe, master_commands_safe_name(c.name)) << kiv_log_printable(c.name);
}

TEST_F(Files, MasterUpdateIsMovedIntoPlaceAtAStartFromTheInstalledName)
{
    generations("master", {"", ".updated", ".current", ".failed"});
    EXPECT_TRUE(master_commands_check_updated_exists());
    EXPECT_EQ("installed=installed .current=.updated .previous=.current", state("master"));
    // Nothing waiting: nothing moves.
    EXPECT_FALSE(master_commands_check_updated_exists());
    EXPECT_EQ("installed=installed .current=.updated .previous=.current", state("master"));
}

TEST_F(Files, MasterUpdateWithNothingWaitingStopsNothing)
{
    generations("master", {"", ".current"});
    program("zo-client");
    ASSERT_NE(nullptr, start_client("client", 0));
    uint32_t pid = master_instances_at(0)->pid;
    EXPECT_FALSE(master_commands_master_update(false));
    EXPECT_STREQ("no new master version is waiting", master_commands_update_error());
    // An unchanged pid shows that the waiting file is looked for before the client is stopped.
    EXPECT_EQ(pid, master_instances_at(0)->pid);
}

TEST_F(Files, AFailedMasterRelaunchStartsTheStoppedInstancesAgain)
{
    // The installed file is missing: the relaunch cannot happen.
    generations("master", {".updated"});
    program("zo-client");
    ASSERT_NE(nullptr, start_client("client", 0));
    // The first start line must be logged before the update stops the script, or the restart would
    // bring the count only to 1 and the last wait would time out.
    ASSERT_TRUE(wait_starts("zo-client", 1));
    uint32_t pid = master_instances_at(0)->pid;
    EXPECT_FALSE(master_commands_master_update(false));
    EXPECT_STREQ("the master could not be relaunched", master_commands_update_error());
    EXPECT_EQ("client:0", list());
    EXPECT_NE(pid, master_instances_at(0)->pid);
    EXPECT_TRUE(wait_starts("zo-client", 2));
}

TEST_F(Files, MasterRollbackRenamesBeforeTheRelaunch)
{
    struct Case {
        std::vector<std::string> files;
        const char *expect;
    };
    const Case cases[] = {
        // No installed file, so the relaunch fails and the renames stay.
        {{".current", ".previous"}, ".current=.previous .failed=.current"},
        {{".previous"}, ".current=.previous"},
        {{}, ""},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, system(("rm -f '" + base() + "/bin/'*").c_str()));
        generations("master", c.files);
        // The name "master-anything" is treated as the master itself: the renames show up on
        // zo-master's files.
        EXPECT_FALSE(master_commands_rollback_update("master-anything"));
        EXPECT_EQ(c.expect, state("master"));
    }
}

TEST_F(Files, ARelaunchForAnUpdateRunsTheNewCurrentWithSelfUpdate)
{
    generations("master", {"", ".current"});
    // Written without execute permission, so this script can log its start only if the move to
    // .current makes it executable.
    ASSERT_TRUE(kiv_test_write_file(bin("zo-master.updated"),
                                    "#!/bin/sh\n# .updated\necho \"$$ $*\" >> '" + runs("new") + "'\nexit 0\n", 0644));
    int rc = kiv_test_run_child([]() {
        start_updated_version((base() + "/bin/zo-master").c_str());
        return 99;
    });
    EXPECT_EQ(0, rc);
    std::vector<std::string> lines = starts("new");
    ASSERT_EQ(1u, lines.size());
    // The option is put in front of the stored arguments, whose first one is --root-dir. The
    // self_update flag is 0 here, so the option follows from the update that was moved in.
    EXPECT_NE(std::string::npos, lines[0].find(" --self-update --root-dir "));
    // Until the new image has answered, the update counts as unconfirmed.
    EXPECT_TRUE(kiv_test_exists(bin("zo-master.unconfirmed")));
    EXPECT_EQ("installed=installed .current=.updated .previous=.current", state("master"));
}

TEST_F(Files, AnUnconfirmedUpdateIsRolledBackAtTheNextStart)
{
    generations("master", {"", ".current", ".previous"});
    ASSERT_TRUE(kiv_test_write_file(bin("zo-master.unconfirmed"), ""));
    // Returns false because no .updated is waiting, yet it moves files: the marker alone turns
    // .current into .failed and .previous into .current.
    EXPECT_FALSE(master_commands_check_updated_exists());
    EXPECT_EQ("installed=installed .current=.previous .failed=.current", state("master"));
    EXPECT_FALSE(kiv_test_exists(bin("zo-master.unconfirmed")));
    EXPECT_TRUE(has_health("did not start; rolling back"));

    // Once confirmed there is nothing to roll back.
    ASSERT_TRUE(kiv_test_write_file(bin("zo-master.unconfirmed"), ""));
    master_commands_confirm_update();
    EXPECT_FALSE(master_commands_rollback_unconfirmed());
}

TEST_F(Files, ANewVersionThatCannotBeStartedIsRolledBackAndTheOldOneAnswers)
{
    generations("master", {"", ".current"});
    // Something the kernel refuses to execute, even after the move.
    ASSERT_EQ(0, mkdir(bin("zo-master.updated").c_str(), 0755));
    logging_current("old");
    EXPECT_EQ(0, relaunched_start());
    std::vector<std::string> lines = starts("old");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(" --self-update "));
    EXPECT_NE(std::string::npos, lines[0].find("[Unable to start the new master version]"));
    EXPECT_FALSE(kiv_test_exists(bin("zo-master.unconfirmed")));
}

TEST_F(Files, ARelaunchWithNothingToMoveInTellsTheNextImage)
{
    generations("master", {""});
    logging_current("cur");
    EXPECT_EQ(0, relaunched_start());
    std::vector<std::string> lines = starts("cur");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("[No new master version was waiting to be started]"));

    // The image that answers takes the reason out of its environment.
    setenv(MASTER_UPDATE_FAILURE_ENV, "why", 1);
    kiv_config_get_state()->self_update = 1;
    master_commands_take_update_failure();
    kiv_config_get_state()->self_update = 0;
    // SetUp resets the self_update flag but makes no call for this error, so the test clears it
    // itself.
    kiv_main_set_self_update_error(nullptr);
    EXPECT_EQ(nullptr, getenv(MASTER_UPDATE_FAILURE_ENV));
    EXPECT_TRUE(has_health("Master update failed: why"));
}

}  // namespace
