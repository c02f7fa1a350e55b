// The master's stored arguments and relaunch vector, instance names and
// arguments, stopping, and the supervision wait that restarts ended instances.
#include <csignal>
#include <ctime>
#include <unistd.h>

#include "../client/kiv_config_secret_words.h"
#include "master_fixture.h"

namespace {

const ::testing::Environment *const kSystemLayer = ::testing::AddGlobalTestEnvironment(new KivSystemLayer);

class Supervision : public MasterTest {};

// Seconds on the clock of the process start times in /proc (CLOCK_BOOTTIME).
double boottime_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// When `pid` was forked (CLOCK_BOOTTIME seconds, to a clock tick), or -1. The
// fork is the master's doing; how long the new program then takes to run
// depends only on the machine's pace.
double forked_at(pid_t pid)
{
    std::string ticks = kiv_test_stat_field(pid, 22);
    return ticks.empty() ? -1 : std::stod(ticks) / (double)sysconf(_SC_CLK_TCK);
}

// Runs `body` in a child with its own argument vector stored (the parent's
// stored arguments stay as they are).
int with_params(const std::vector<std::string> &argv_text, const std::function<int()> &body)
{
    return kiv_test_run_child([&]() {
        std::vector<std::string> copy = argv_text;
        std::vector<char *> argv;
        for (std::string &a : copy)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        master_commands_store_params((int)copy.size(), argv.data());
        return body();
    });
}

TEST_F(Supervision, StoredParamsLeaveOutDaemonSelfUpdateAndTheSecretOptions)
{
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> expect;
    };
    const Case cases[] = {
        {{"/x/zo-master", "-d", "--self-update", "--no-https"}, {"--no-https"}},
        {{"/x/zo-master"}, {}},
        // Whole-string comparison only.
        {{"/x/zo-master", "-dd", "--self-update=1", "-d"}, {"-dd", "--self-update=1"}},
        // The secret options and their values go to the children through a
        // pipe, and the pipe of this image is its own.
        {{"/x/zo-master", "--key", "K1", "-H", "h", "--proxy", "http://u:p@x:1", "--secret-fd", "3", "-l", "d"},
         {"-H", "h", "-l", "d"}},
    };
    for (const Case &c : cases) {
        int rc = with_params(c.argv, [&]() {
            int32_t count;
            char **params;
            master_commands_stored_params(&count, &params);
            if (count != (int32_t)c.expect.size())
                return 1;
            for (int32_t i = 0; i < count; i++)
                if (c.expect[i] != params[i])
                    return 2;
            return params[count] == nullptr ? 0 : 3;
        });
        EXPECT_EQ(0, rc) << c.argv.size();
    }
}

// Which words are the secret options, their values and --secret-fd, the
// library's parser says, as it reads them: a host named "--key" stays, and
// the key after it goes.
TEST_F(Supervision, StoredParamsLeaveOutTheWordsTheParserTakesAsSecrets)
{
    for (const SecretWordsCase &c : kSecretWords) {
        std::vector<std::string> argv = {"/x/zo-master"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string expect;
        for (size_t i = 0; i < c.args.size(); i++)
            if (c.kinds[i] == '.' && c.args[i] != "-d" && c.args[i] != "--self-update")
                expect += c.args[i] + " ";
        int rc = with_params(argv, [&]() {
            int32_t count;
            char **params;
            master_commands_stored_params(&count, &params);
            std::string got;
            for (int32_t i = 0; i < count; i++)
                got += std::string(params[i]) + " ";
            return got == expect && params[count] == nullptr ? 0 : 1;
        });
        EXPECT_EQ(0, rc) << c.what << ": the stored parameters are not \"" << expect << "\"";
    }
}

TEST_F(Supervision, MasterNames)
{
    struct Case {
        const char *argv0, *current, *orig;
    };
    const Case cases[] = {
        {"/opt/x/zo-master", "zo-master.current", "zo-master"},
        {"/somewhere/zo-master.current", "zo-master.current", "zo-master"},
        {"zo-master-remote", "zo-master-remote.current", "zo-master-remote"},
        {"/a/zo-master.current.old", "zo-master.current.old", "zo-master"},
    };
    for (const Case &c : cases) {
        int rc = with_params({c.argv0}, [&]() {
            return std::string(current_master_name()) == c.current && std::string(orig_master_name()) == c.orig ? 0
                                                                                                                : 1;
        });
        EXPECT_EQ(0, rc) << c.argv0;
    }
}

TEST_F(Supervision, RelaunchVectorHoldsAtMost253Arguments)
{
    program("zo-master.current", "echo \"$#\" >> '" + runs("count") + "'\nexit 0\n", "relaunch");
    std::vector<std::string> argv = {base() + "/bin/zo-master"};
    for (int i = 0; i < 300; i++)
        argv.push_back("p" + std::to_string(i));
    int rc = with_params(argv, []() {
        restart_current_master(true);
        return 99;   // only when the exec did not happen
    });
    EXPECT_EQ(0, rc);
    std::vector<std::string> lines = starts("relaunch");
    ASSERT_EQ(1u, lines.size());
    std::string expect = " --self-update";
    for (int i = 0; i < 252; i++)
        expect += " p" + std::to_string(i);
    EXPECT_EQ(expect, lines[0].substr(lines[0].find(' ')));
    EXPECT_EQ("253", kiv_test_slurp(runs("count")).substr(0, 3));
}

TEST_F(Supervision, RelaunchWithoutAFileGoesOn)
{
    int rc = with_params({base() + "/bin/zo-master"}, []() {
        restart_original_master(false);
        return 7;
    });
    EXPECT_EQ(7, rc);
}

TEST_F(Supervision, InstanceIds)
{
    struct Case {
        const char *program;
        uint32_t index;
        const char *id;
    };
    const Case cases[] = {
        {"pdl-remote", 2, "pdl2"},
        {"updater-remote", 0, "updater0"},
        {"zocollect", 3, "zocollect3"},
        {"a-remote-b", 1, "a-remote-b1"},   // only at the very end
        {"-remote", 4, "4"},
        {"remote", 5, "remote5"},
    };
    for (const Case &c : cases) {
        char id[256];
        make_instance_id(id, sizeof id, c.program, c.index);
        EXPECT_STREQ(c.id, id) << c.program;
    }
}

TEST_F(Supervision, InstancesGetIndexAndTheMastersArguments)
{
    program("zo-zocollect");
    program("zo-updater");
    ASSERT_NE(nullptr, start_client("zocollect", 3));
    ASSERT_TRUE(master_commands_start_updater());
    ASSERT_TRUE(wait_starts("zo-zocollect", 1));
    ASSERT_TRUE(wait_starts("zo-updater", 1));
    std::string kept;
    for (const std::string &a : args())
        if (a != "-d")
            kept += " " + a;
    std::string client = starts("zo-zocollect")[0];
    EXPECT_EQ(" -s -i 3" + kept, client.substr(client.find(' ')));
    std::string updater = starts("zo-updater")[0];
    EXPECT_EQ(" -s -i 0tessel" + kept, updater.substr(updater.find(' ')));
    EXPECT_EQ("zocollect:3 updater:0", list());
    EXPECT_STREQ("updater0", master_instances_at(1)->instance_id);

    // A live updater is kept; a dead one is replaced.
    ASSERT_TRUE(master_commands_start_updater());
    EXPECT_EQ(1u, starts("zo-updater").size());
    kill((pid_t)master_instances_at(1)->pid, SIGKILL);
    ASSERT_TRUE(kiv_test_becomes_dead((pid_t)master_instances_at(1)->pid));
    ASSERT_TRUE(master_commands_start_updater());
    ASSERT_TRUE(wait_starts("zo-updater", 2));
    EXPECT_EQ("zocollect:3 updater:0", list());
}

TEST_F(Supervision, AnInstanceGetsAtMost252OfTheMastersParameters)
{
    program("zo-many", "echo \"$#\" >> '" + runs("many-count") + "'\nexit 0\n");
    std::vector<std::string> argv = {base() + "/bin/zo-master"};
    for (int i = 0; i < 260; i++)
        argv.push_back("p" + std::to_string(i));
    int rc = with_params(argv, []() {
        master_instance record;
        memset(&record, 0, sizeof record);
        snprintf(record.program, sizeof record.program, "many");
        if (!create_process(&record, 7))
            return 1;
        int32_t pid = (int32_t)record.pid;
        uint32_t status = 1;
        kiv_system_process_status_timed(pid, 10, &status);
        kiv_system_terminate_process(&pid);
        return (int)status;
    });
    EXPECT_EQ(0, rc);
    EXPECT_EQ("255", kiv_test_slurp(runs("many-count")).substr(0, 3));
    std::string line = starts("zo-many")[0];
    std::string expect = " -s -i 7";
    for (int i = 0; i < 252; i++)
        expect += " p" + std::to_string(i);
    EXPECT_EQ(expect, line.substr(line.find(' ')));
}

TEST_F(Supervision, GracefulStopWaitsForTheInstance)
{
    program("zo-slow", "trap 'sleep 2; exit 0' INT\nsleep 600 &\nwait\nwait\n");
    master_instance *record = start_client("slow", 0);
    ASSERT_NE(nullptr, record);
    ASSERT_TRUE(wait_starts("zo-slow", 1));
    pid_t pid = (pid_t)record->pid;
    struct timespec start = kiv_test_monotonic_now();
    EXPECT_TRUE(stop_instance(record, true));
    double took = kiv_test_seconds_since(start);
    EXPECT_GE(took, 1.8);
    // It waited for the instance (2 s), not for the grace to run out.
    EXPECT_LT(took, LINUX_MASTER_STOP_GRACE - 10);
    EXPECT_EQ(0u, record->pid);
    EXPECT_EQ(0, kiv_test_process_state(pid));   // reaped
    // Already stopped: nothing to do, still a success.
    EXPECT_TRUE(stop_instance(record, true));
    EXPECT_FALSE(stop_instance(nullptr, true));
    EXPECT_TRUE(has_health("Unable to stop NULL instance"));
}

TEST_F(Supervision, AnInstanceThatIgnoresSigintIsKilledAfterTheGrace)
{
    program("zo-stubborn", "trap '' INT\nwhile :; do sleep 1; done\n");
    master_instance *record = start_client("stubborn", 0);
    ASSERT_NE(nullptr, record);
    ASSERT_TRUE(wait_starts("zo-stubborn", 1));
    pid_t pid = (pid_t)record->pid;
    struct timespec start = kiv_test_monotonic_now();
    stop_instance(record, true);
    double took = kiv_test_seconds_since(start);
    EXPECT_GE(took, LINUX_MASTER_STOP_GRACE - 1);
    EXPECT_LT(took, LINUX_MASTER_STOP_GRACE * 1.5);
    EXPECT_EQ(0, kiv_test_process_state(pid));
}

TEST_F(Supervision, ACrashedInstanceIsRestartedAtOnce)
{
    program("zo-steady");
    master_instance *record = start_client("steady", 0);
    ASSERT_NE(nullptr, record);
    ASSERT_TRUE(wait_starts("zo-steady", 1));
    // Older than one step, so its crash is not taken for a crash loop.
    kiv_system_sleep_ms(LINUX_MASTER_STEP_MS + 200);
    pid_t pid = (pid_t)record->pid;
    std::string kill_stamp = runs("killed");
    KivChild killer([pid, kill_stamp]() {
        kiv_system_sleep_ms(700);
        std::string now = std::to_string(boottime_now());
        kill(pid, SIGKILL);
        return kiv_test_write_file(kill_stamp, now) ? 0 : 1;
    });
    double step_start = boottime_now();
    wait_for_signal(3);
    ASSERT_TRUE(killer.wait());
    ASSERT_TRUE(wait_starts("zo-steady", 2));
    EXPECT_NE((uint32_t)pid, record->pid);
    ASSERT_NE(0u, record->pid);
    double forked = forked_at((pid_t)record->pid);
    double killed = std::stod(kiv_test_slurp(kill_stamp));
    // The restart followed the kill (to a clock tick) within the step in
    // which the instance ended: left to the next step, it would come no
    // sooner than the step's end, a whole step after the wait began.
    EXPECT_GE(forked, killed - 0.02);
    EXPECT_LT(forked - step_start, LINUX_MASTER_STEP_MS / 1000.0 - 0.3);
    EXPECT_TRUE(has_health("crashed, try to restart it"));
}

// Instances killed one right after another end while the master handles the
// first of them (last in its list, so that the walk has passed the others
// when they end): each one is restarted within the step in which it ended,
// none is left for the next step as if its restart had failed.
TEST_F(Supervision, InstancesThatEndWhileOthersAreHandledComeBackInTheSameStep)
{
    constexpr uint32_t kCount = 20;
    program("zo-herd");
    for (uint32_t i = 0; i < kCount; i++)
        ASSERT_NE(nullptr, start_client("herd", i));
    ASSERT_TRUE(wait_starts("zo-herd", kCount));
    // Older than one step, so that no restart is put off as a crash loop.
    kiv_system_sleep_ms(LINUX_MASTER_STEP_MS + 200);
    std::vector<pid_t> before;
    for (uint32_t i = 0; i < kCount; i++)
        before.push_back((pid_t)master_instances_at(i)->pid);
    KivChild killer([before]() {
        kiv_system_sleep_ms(500);
        for (auto pid = before.rbegin(); pid != before.rend(); ++pid) {
            kill(*pid, SIGKILL);
            usleep(200);
        }
        return 0;
    });
    // One step: whatever is not back when it ends waited for the next one.
    wait_for_signal(3);
    ASSERT_TRUE(killer.wait());
    for (uint32_t i = 0; i < kCount; i++) {
        const master_instance *record = master_instances_at(i);
        EXPECT_NE(0u, record->pid) << record->instance_id;
        EXPECT_NE((uint32_t)before[i], record->pid) << record->instance_id << " was not restarted in the step";
        EXPECT_EQ(0, kiv_test_process_state(before[i])) << "reaped";
    }
    EXPECT_TRUE(wait_starts("zo-herd", 2 * kCount));
}

// A restart that failed waits for the next step, and only it: another
// instance that ends later in the same step still comes back at once.
TEST_F(Supervision, AFailedRestartHoldsBackNoOtherInstance)
{
    program("zo-gone");
    program("zo-steady");
    master_instance *gone = start_client("gone", 0);
    master_instance *steady = start_client("steady", 0);
    ASSERT_NE(nullptr, gone);
    ASSERT_NE(nullptr, steady);
    ASSERT_TRUE(wait_starts("zo-gone", 1));
    ASSERT_TRUE(wait_starts("zo-steady", 1));
    kiv_system_sleep_ms(LINUX_MASTER_STEP_MS + 200);
    ASSERT_EQ(0, unlink(bin("zo-gone").c_str()));
    pid_t first = (pid_t)gone->pid, second = (pid_t)steady->pid;
    KivChild killer([first, second]() {
        kiv_system_sleep_ms(300);
        kill(first, SIGKILL);
        kiv_system_sleep_ms(700);
        kill(second, SIGKILL);
        return 0;
    });
    KivLogCapture cap;
    wait_for_signal(3);
    ASSERT_TRUE(killer.wait());
    cap.stop();
    EXPECT_EQ("gone:0! steady:0", list());
    EXPECT_NE((uint32_t)second, steady->pid) << "steady0 was not restarted in the step";
    // Tried once in the step, not again at every exit that followed.
    EXPECT_EQ(1u, cap.find("WEF00143", 0, "zo-gone is unavailable").size()) << cap.raw();
}

TEST_F(Supervision, ACrashLoopIsRetriedOnceAStep)
{
    program("zo-loop", "exit 1\n");
    master_instance *record = start_client("loop", 0);
    ASSERT_NE(nullptr, record);
    struct timespec start = kiv_test_monotonic_now();
    wait_for_signal(7);
    double took = kiv_test_seconds_since(start);
    EXPECT_GE(took, 6.5);
    EXPECT_LT(took, 14.0);
    // The last one started may not have written its start line yet: it has
    // once it has ended.
    if (record->pid != 0) {
        EXPECT_TRUE(kiv_test_becomes_dead((pid_t)record->pid));
    }
    size_t n = starts("zo-loop").size();
    // The first start, then at most one restart per step (3 s, 3 s, 1 s).
    EXPECT_GE(n, 3u);
    EXPECT_LE(n, 4u);
}

TEST_F(Supervision, AZeroWaitStillSupervises)
{
    program("zo-late");
    master_instance *record = start_client("late", 0);
    ASSERT_NE(nullptr, record);
    ASSERT_TRUE(wait_starts("zo-late", 1));
    // The program file goes away and the instance ends: the restart fails and
    // the record stays without a process.
    ASSERT_EQ(0, unlink(bin("zo-late").c_str()));
    kill((pid_t)record->pid, SIGKILL);
    ASSERT_TRUE(kiv_test_becomes_dead((pid_t)record->pid));
    wait_for_signal(1);
    EXPECT_EQ("late:0!", list());
    EXPECT_TRUE(has_health("is unavailable"));
    // The file is back; a controller that asked for no idle time at all
    // still gets the instance restarted, in a wait of about a second.
    program("zo-late");
    struct timespec start = kiv_test_monotonic_now();
    wait_for_signal(0);
    double took = kiv_test_seconds_since(start);
    EXPECT_GE(took, 0.9);
    // About a second, not a whole step.
    EXPECT_LT(took, LINUX_MASTER_STEP_MS / 1000.0 - 0.5);
    EXPECT_EQ("late:0", list());
    EXPECT_TRUE(wait_starts("zo-late", 2));
}

TEST_F(Supervision, AnEndedUpdaterIsDroppedNotRestarted)
{
    program("zo-updater", "exit 0\n");
    program("zo-client");
    ASSERT_NE(nullptr, start_client("client", 0));
    ASSERT_TRUE(master_commands_start_updater());
    ASSERT_TRUE(wait_starts("zo-updater", 1));
    wait_for_signal(1);
    EXPECT_EQ("client:0", list());
    EXPECT_EQ(1u, starts("zo-updater").size());
}

TEST_F(Supervision, AShutdownEndsTheWaitAtOnce)
{
    kiv_system_set_shutdown(true);
    struct timespec start = kiv_test_monotonic_now();
    EXPECT_EQ(0, wait_for_signal(9));
    EXPECT_LT(kiv_test_seconds_since(start), 4.5);
}

TEST_F(Supervision, RestartByPrefixIdAndAll)
{
    for (const char *p : {"zo-pdl-agent", "zo-pdl-remote", "zo-gxl"})
        program(p);
    ASSERT_NE(nullptr, start_client("pdl-agent", 0));
    ASSERT_NE(nullptr, start_client("pdl-remote", 0));
    ASSERT_NE(nullptr, start_client("gxl", 0));
    for (const char *p : {"zo-pdl-agent", "zo-pdl-remote", "zo-gxl"})
        ASSERT_TRUE(wait_starts(p, 1));

    EXPECT_TRUE(master_commands_restart_program("pdl"));
    EXPECT_TRUE(wait_starts("zo-pdl-agent", 2));
    EXPECT_TRUE(wait_starts("zo-pdl-remote", 2));
    EXPECT_EQ(1u, starts("zo-gxl").size());
    EXPECT_TRUE(master_commands_restart_program("nothing-matches"));

    EXPECT_TRUE(master_commands_restart_instance("gxl0"));
    EXPECT_TRUE(wait_starts("zo-gxl", 2));
    EXPECT_FALSE(master_commands_restart_instance("gxl1"));
    EXPECT_TRUE(has_health("Unable to restart instance gxl1, instance not found"));

    EXPECT_TRUE(master_commands_restart_all());
    EXPECT_TRUE(wait_starts("zo-gxl", 3));
    EXPECT_TRUE(wait_starts("zo-pdl-agent", 3));
    EXPECT_EQ("pdl-agent:0 pdl-remote:0 gxl:0", list());
}

TEST_F(Supervision, StopAllKeepsTheRecordsAndCleanupRemovesThem)
{
    program("zo-a");
    ASSERT_NE(nullptr, start_client("a", 0));
    ASSERT_NE(nullptr, start_client("a", 1));
    master_commands_stop_all_instances();
    EXPECT_EQ("a:0! a:1!", list());
    cleanup_stopped();
    EXPECT_EQ("", list());
    EXPECT_TRUE(master_commands_restart_all());   // nothing to restart
}

}  // namespace
