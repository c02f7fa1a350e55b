/*
 * Runs real shell children through the process layer and checks what comes back: their statuses,
 * the time waits take, and the descriptors, signals and directory they get. Most tests start a
 * child, ask for its status, and then terminate it, which is the step that reaps it and sets the
 * pid to 0. Tests that would change the test process itself, such as its signal actions, standard
 * descriptors or daemon state, do so in a forked child, whose exit code names the check that
 * failed. Settings made in the test process, such as the configured directories and the program
 * name, are put back before the results are checked.
 */
#include <atomic>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <thread>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "jov_config_entry.h"
#include "jov_process.h"
#include "kiv_alloc.h"
#include "kiv_buffer.h"
#include "kiv_log.h"
#include "kiv_lock.h"
#include "kiv_process.h"
#include "kiv_system.h"
#include "kiv_test_support.h"

namespace {

// Registered while globals are initialised, so that its set-up runs before the first test.
// GoogleTest takes ownership of the environment, so nothing here may delete it.
const ::testing::Environment *const kSystemLayer = ::testing::AddGlobalTestEnvironment(new KivSystemLayer);

// Starts /bin/sh on a script without redirection. On success the caller owns the child in *pid and
// has to pass it to kiv_system_terminate_process, or the ended child stays behind as a zombie.
bool start_sh(const std::string &script, int32_t *pid, const char *cwd = NULL)
{
    // The count of 2 given below covers just these two arguments; the program is passed apart from
    // them.
    const char *argv[] = {"-c", script.c_str()};
    return kiv_system_create_process("/bin/sh", 2, argv, cwd, false, -1, -1, -1, pid);
}

// Tells whether the pid is no longer a child of this process. WNOWAIT leaves an ended child
// waitable, so asking does not reap it, and WNOHANG makes a running child give 0 at once. Both
// therefore count as not reaped; ECHILD alone means reaped.
bool is_reaped(pid_t pid)
{
    siginfo_t info;
    memset(&info, 0, sizeof info);
    return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// ---------------------------------------------------------------------------
// Statuses

struct StatusCase {
    const char *what;
    const char *program;
    const char *script;   // for /bin/sh -c
    const char *cwd;
    // An exit code stands as it is; a signal is added to 0xE0000000, so SIGTERM, number 15, gives
    // 0xE000000F.
    uint32_t status;
};
// ENOENT is 2, so a failed exec or a missing working directory gives 255 - 2 = 253. A program that
// itself exits with 253 would look the same.
const StatusCase kStatus[] = {
    {"exit code", "/bin/sh", "exit 3", NULL, 3},
    {"exit 0", "/bin/sh", "exit 0", NULL, 0},
    {"killed by SIGKILL", "/bin/sh", "kill -9 $$", NULL, 0xE0000009u},
    {"killed by SIGTERM", "/bin/sh", "kill -15 $$", NULL, 0xE000000Fu},
    // 255 - (ENOENT & 0x7F): the exec failed in the child.
    {"program not found", "/nonexistent/zo-nothing", "", NULL, 253},
    {"program looked up in PATH and not found", "zo-no-such-program", "", NULL, 253},
    {"working directory missing", "/bin/sh", "exit 0", "/nonexistent/dir", 253},
};

TEST(KivProcess, StatusIsTheExitCodeOrTheSignalAboveE0000000)
{
    for (const StatusCase &c : kStatus) {
        int32_t pid = 0;
        const char *argv[] = {"-c", c.script};
        // This succeeds for a missing program or directory too: the child exists by then, and the
        // failure shows only in its status.
        ASSERT_TRUE(kiv_system_create_process(c.program, 2, argv, c.cwd, false, -1, -1, -1, &pid)) << c.what;
        ASSERT_GT(pid, 0) << c.what;
        // A value that no case expects, so a status that was never written cannot pass for the
        // exit code 0.
        uint32_t status = 0x12345678;
        EXPECT_TRUE(kiv_system_process_status(pid, true, &status)) << c.what;
        EXPECT_EQ(status, c.status) << c.what;
        kiv_system_terminate_process(&pid);
        EXPECT_EQ(pid, 0);
    }
}

// The child loops until the file "go" appears, so the first poll surely finds it running and
// nothing depends on timing. After its end, repeated polls must give 7 each time, and only
// terminate may take the zombie away.
TEST(KivProcess, PollNeverReapsSoTheStatusStaysAvailable)
{
    KivTempDir tmp;
    int32_t pid = 0;
    ASSERT_TRUE(start_sh("while [ ! -e " + tmp / "go" + " ]; do sleep 0.05; done; exit 7", &pid));
    uint32_t status = 99;
    {
        KivLogCapture log;
        EXPECT_FALSE(kiv_system_process_status(pid, false, &status));
        EXPECT_EQ(status, 99u);
        // Still running is an answer, not a failure.
        EXPECT_FALSE(log.has("JOV00216"));
    }
    ASSERT_TRUE(tmp.write("go", ""));
    // Without this wait the first poll could come before the shell has ended and give false.
    ASSERT_TRUE(kiv_test_becomes_dead(pid));
    for (int i = 0; i < 3; i++) {
        status = 99;
        EXPECT_TRUE(kiv_system_process_status(pid, false, &status)) << "poll " << i;
        EXPECT_EQ(status, 7u);
    }
    EXPECT_FALSE(is_reaped(pid));
    // Terminate sets pid to 0, so the number is kept to ask about it afterwards.
    pid_t raw = pid;
    kiv_system_terminate_process(&pid);
    EXPECT_EQ(pid, 0);
    EXPECT_TRUE(is_reaped(raw));
}

TEST(KivProcess, TimedWaitGivesUpAfterItsTimeOutAndLeavesTheChildRunning)
{
    int32_t pid = 0;
    ASSERT_TRUE(start_sh("sleep 10", &pid));
    uint32_t status = 0;
    KivLogCapture log;
    struct timespec start = kiv_test_monotonic_now();
    EXPECT_FALSE(kiv_system_process_status_timed(pid, 2, &status));
    double took = kiv_test_seconds_since(start);
    log.stop();
    // The lower limit leaves a little slack under the 2 seconds asked for. The upper one lies
    // below the child's 10 seconds, so a wait that ended only with the child would fail here.
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 8.0);
    EXPECT_TRUE(log.has("JOV00216", KIV_LOG_WARNING, "Unable to get status for process " + std::to_string(pid)));
    // 'S' is a sleeping process; a child killed by the time-out would be a zombie, 'Z', or gone.
    EXPECT_EQ(kiv_test_process_state(pid), 'S');
    EXPECT_FALSE(kiv_system_process_status(pid, false, &status));
    kiv_system_terminate_process(&pid);
}

TEST(KivProcess, TimedWaitReturnsAsSoonAsTheChildEnds)
{
    int32_t pid = 0;
    ASSERT_TRUE(start_sh("sleep 0.3; exit 4", &pid));
    uint32_t status = 0;
    struct timespec start = kiv_test_monotonic_now();
    // The child ends after 0.3 seconds and the time-out is 10, so a wait that slept through its
    // full time would break the 8 second limit below.
    EXPECT_TRUE(kiv_system_process_status_timed(pid, 10, &status));
    EXPECT_LT(kiv_test_seconds_since(start), 8.0);
    EXPECT_EQ(status, 4u);
    kiv_system_terminate_process(&pid);
}

TEST(KivProcess, TimedWaitsInTwoThreadsDoNotDisturbEachOther)
{
    // The timer signals its own thread only: the long wait must not be cut
    // short by the short one's timer.
    int32_t slow = 0, quick = 0;
    // The quick wait times out after 1 second, while this child still has about 2 seconds to run.
    // Were that timer to wake the other thread, the slow wait would end early without its status
    // 5.
    ASSERT_TRUE(start_sh("sleep 3; exit 5", &slow));
    ASSERT_TRUE(start_sh("sleep 30", &quick));
    bool slow_ok = false;
    uint32_t slow_status = 0;
    struct timespec start = kiv_test_monotonic_now();
    std::thread waiter([&] { slow_ok = kiv_system_process_status_timed(slow, 20, &slow_status); });
    uint32_t status = 0;
    EXPECT_FALSE(kiv_system_process_status_timed(quick, 1, &status));
    // slow_ok and slow_status are plain variables written by the other thread; they may be read
    // only after this join.
    waiter.join();
    EXPECT_TRUE(slow_ok);
    EXPECT_EQ(slow_status, 5u);
    EXPECT_LT(kiv_test_seconds_since(start), 10.0);
    kiv_system_terminate_process(&slow);
    kiv_system_terminate_process(&quick);
}

// A helper thread blocks every signal: a timed wait there must still end at
// its time-out (a wait woken by a signal of its own never would).
TEST(KivProcess, ATimedWaitOnAHelperThreadEndsAtItsTimeOut)
{
    int32_t pid = 0;
    ASSERT_TRUE(start_sh("sleep 60", &pid));
    // Shared with the helper thread. done is 0 while the wait runs, 1 after a time-out and 2 when
    // a status came; it is atomic because the test polls it meanwhile. The object lives on this
    // stack, so the helper has to be joined before the test returns.
    struct Wait {
        int32_t pid;
        std::atomic<int> done{0};
        uint32_t status = 0;
    } wait;
    wait.pid = pid;
    KivLogCapture log;
    kiv_thread *helper = kiv_thread_create(
        [](void *arg) -> int32_t {
            Wait *w = (Wait *)arg;
            bool got = kiv_system_process_status_timed(w->pid, 1, &w->status);
            w->done = got ? 2 : 1;
            return 0;
        },
        &wait);
    ASSERT_NE(helper, nullptr);
    // A deadline that only catches a hang; the child's end then frees the
    // helper either way.
    struct timespec start = kiv_test_monotonic_now();
    // 50 seconds is less than the child's 60, so a wait that hangs is still seen as 0 and not as
    // one ended by the child.
    while (wait.done == 0 && kiv_test_seconds_since(start) < 50)
        usleep(10000);
    // Copied before the kill below: that kill would let a hung wait finish and turn the 0 into a
    // 2.
    int done = wait.done;
    kiv_system_kill_process(pid);
    kiv_thread_join(helper);
    kiv_thread_free(helper);
    log.stop();
    EXPECT_EQ(done, 1) << "0: the wait never timed out; 2: the child ended first";
    kiv_system_terminate_process(&pid);
}

// Pid 0 stands for no process. Passed on to waitid or kill it could mean the caller's own process
// group, so each call has to stop at it; the status must keep its 1.
TEST(KivProcess, NoProcessMeansNoStatusAndNothingToDo)
{
    uint32_t status = 1;
    EXPECT_FALSE(kiv_system_process_status(0, true, &status));
    EXPECT_FALSE(kiv_system_process_status_timed(0, 5, &status));
    EXPECT_EQ(status, 1u);
    int32_t pid = 0;
    kiv_system_terminate_process(&pid);
    kiv_system_kill_process(0);
    EXPECT_EQ(pid, 0);
}

// ---------------------------------------------------------------------------
// Kill and terminate

TEST(KivProcess, KillEndsTheChildAndItsGroupWithoutReaping)
{
    KivTempDir tmp;
    int32_t pid = 0;
    // The shell writes the pid of its background sleep to the file and then waits, which keeps it
    // alive as the group leader until the kill.
    ASSERT_TRUE(start_sh("sleep 60 & echo $! > " + tmp / "bg" + "; wait", &pid));
    pid_t background = kiv_test_read_pid_file(tmp / "bg");
    ASSERT_GT(background, 0);
    // A new group with the child as its leader; the background process is in it.
    EXPECT_EQ(getpgid(pid), pid);
    EXPECT_EQ(getpgid(background), pid);

    kiv_system_kill_process(pid);
    uint32_t status = 0;
    ASSERT_TRUE(kiv_system_process_status(pid, true, &status));
    EXPECT_EQ(status, 0xE0000009u);
    // The background sleep is not a child of this process and cannot be waited for, so only its
    // death is checked. It shows that the kill reached the whole group.
    EXPECT_TRUE(kiv_test_becomes_dead(background));
    EXPECT_FALSE(is_reaped(pid));
    kiv_system_terminate_process(&pid);
}

TEST(KivProcess, KillOfAnEndedChildKeepsItsStatus)
{
    int32_t pid = 0;
    ASSERT_TRUE(start_sh("exit 3", &pid));
    // The shell has to be a zombie before the kill; one still running would end with 0xE0000009 in
    // place of 3.
    ASSERT_TRUE(kiv_test_becomes_dead(pid));
    kiv_system_kill_process(pid);
    uint32_t status = 0;
    ASSERT_TRUE(kiv_system_process_status(pid, true, &status));
    EXPECT_EQ(status, 3u);
    kiv_system_terminate_process(&pid);
}

TEST(KivProcess, TerminateKillsReapsAndClearsThePid)
{
    int32_t pid = 0;
    ASSERT_TRUE(start_sh("sleep 60", &pid));
    pid_t raw = pid;
    kiv_system_terminate_process(&pid);
    EXPECT_EQ(pid, 0);
    EXPECT_TRUE(is_reaped(raw));
}

// ---------------------------------------------------------------------------
// What the started program gets

TEST(KivProcess, InheritedDescriptorsStayBehindAndTheStandardOnesReachTheProgram)
{
    KivTempDir tmp;
    int leaked = open("/dev/null", O_RDONLY);   // no O_CLOEXEC on purpose
    // A number below 3 would mean a standard descriptor was closed, and the leaked one could not
    // be told from those the program should have.
    ASSERT_GE(leaked, 3);
    int32_t pid = 0;
    // The shell replaces $$ by its own pid, so ls lists the shell's descriptors and not its own.
    std::string script = "ls /proc/$$/fd > " + tmp / "fds";
    ASSERT_TRUE(start_sh(script, &pid));
    uint32_t status = 1;
    ASSERT_TRUE(kiv_system_process_status(pid, true, &status));
    kiv_system_terminate_process(&pid);
    close(leaked);
    EXPECT_EQ(status, 0u);
    // The shell's own descriptors while it ran: 0, 1, 2 and the file it
    // redirected ls's output into, never the leaked one.
    std::string fds = tmp.read("fds");
    // ls writes one number per line. The line break put before each number makes the search match
    // whole lines; otherwise "1\n" would also be found in "11\n".
    for (const char *want : {"0\n", "1\n", "2\n"})
        EXPECT_NE(("\n" + fds).find(std::string("\n") + want), std::string::npos) << fds;
    EXPECT_EQ(("\n" + fds).find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << fds;
}

TEST(KivProcess, RedirectPlacesTheGivenDescriptorsAndNullForMissingOnes)
{
    KivTempDir tmp;
    // Close-on-exec is set on this descriptor, yet the copy placed on the program's 2 has to stay
    // open through the exec.
    int err_fd = open((tmp / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(err_fd, 0);
    int32_t pid = 0;
    // The pipeline keeps the shell's own descriptors as they were given.
    const char *argv[] = {"-c", "readlink /proc/$$/fd/0 /proc/$$/fd/1 | cat >&2; echo lost"};
    // Input and output are given as -1 and become /dev/null, so "lost" vanishes. The two link
    // names reach the file because cat writes them to descriptor 2.
    ASSERT_TRUE(kiv_system_create_process("/bin/sh", 2, argv, NULL, true, -1, -1, err_fd, &pid));
    uint32_t status = 1;
    ASSERT_TRUE(kiv_system_process_status(pid, true, &status));
    kiv_system_terminate_process(&pid);
    close(err_fd);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(tmp.read("err"), "/dev/null\n/dev/null\n");
}

TEST(KivProcess, RedirectCanSwapTheCallersOwnStandardDescriptors)
{
    // Placing the caller's 2 on 1 first must not lose the caller's 1 that
    // is still to go on 2.
    KivTempDir tmp;
    // Done in a child because it replaces descriptors 1 and 2 of the process it runs in.
    int code = kiv_test_run_child([&]() {
        int a = open((tmp / "a").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int b = open((tmp / "b").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (a < 0 || b < 0 || dup2(a, 2) != 2 || dup2(b, 1) != 1)
            return 10;
        int32_t pid = 0;
        const char *argv[] = {"-c", "echo out; echo err >&2"};
        // The program's output is to go to the caller's 2, file a, and its errors to the caller's
        // 1, file b. Copying 2 onto 1 and then 1 onto 2 without saving the old 1 would send both
        // lines to a and leave b empty.
        if (!kiv_system_create_process("/bin/sh", 2, argv, NULL, true, -1, 2, 1, &pid))
            return 11;
        uint32_t status = 1;
        if (!kiv_system_process_status(pid, true, &status) || status != 0)
            return 12;
        kiv_system_terminate_process(&pid);
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(tmp.read("a"), "out\n");   // the caller's 2
    EXPECT_EQ(tmp.read("b"), "err\n");   // the caller's 1
}

TEST(KivProcess, WorkingDirectoryIsEnteredBeforeTheProgramRuns)
{
    KivTempDir tmp;
    int32_t pid = 0;
    // The relative name also shows where the shell runs: "here" lands in the temporary directory
    // only if that was entered first.
    ASSERT_TRUE(start_sh("pwd > here", &pid, tmp.path().c_str()));
    uint32_t status = 1;
    ASSERT_TRUE(kiv_system_process_status(pid, true, &status));
    kiv_system_terminate_process(&pid);
    EXPECT_EQ(status, 0u);
    // pwd may print the path with symbolic links resolved, so the expected path is resolved too.
    char real[PATH_MAX];
    ASSERT_NE(realpath(tmp.path().c_str(), real), nullptr);
    EXPECT_EQ(tmp.read("here"), std::string(real) + "\n");
}

TEST(KivProcess, AnIgnoredSigpipeIsNotPassedOnToTheProgram)
{
    // A pipeline in the program must end the usual way even though the
    // agent itself ignores SIGPIPE.
    struct sigaction sa;
    sigaction(SIGPIPE, NULL, &sa);
    // The test would prove nothing if SIGPIPE were not ignored here, since there would be nothing
    // to pass on.
    ASSERT_EQ(sa.sa_handler, SIG_IGN);
    int32_t pid = 0;
    // SIGPIPE is signal 13: bit 0x1000 of the shell's ignored-signal mask.
    ASSERT_TRUE(start_sh("mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status); "
                         "[ $(( 0x$mask & 0x1000 )) -eq 0 ]",
                         &pid));
    uint32_t status = 1;
    ASSERT_TRUE(kiv_system_process_status(pid, true, &status));
    kiv_system_terminate_process(&pid);
    // The bracket test is the shell's last command and so its exit code: a mask of 0x1000 leaves
    // 4096, which is not 0, and the shell would exit with 1.
    EXPECT_EQ(status, 0u);
}

TEST(KivProcess, ChildIsKilledWhenItsParentDies)
{
    KivTempDir tmp;
    // The process in between starts the sleep and ends without terminating it. Its variables end
    // with it, so the pid comes back through a file.
    int code = kiv_test_run_child([&]() {
        int32_t pid = 0;
        if (!start_sh("sleep 60", &pid))
            return 10;
        return kiv_test_write_file(tmp / "child", std::to_string(pid) + "\n") ? 0 : 11;
    });
    ASSERT_EQ(code, 0);
    pid_t orphan = kiv_test_read_pid_file(tmp / "child");
    ASSERT_GT(orphan, 0);
    EXPECT_TRUE(kiv_test_becomes_dead(orphan));
}

TEST(KivProcess, CloexecAllRecordsWhatItChangedAndRestoreUndoesIt)
{
    int plain = open("/dev/null", O_RDONLY);
    int already = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(plain, 3);
    ASSERT_GE(already, 3);
    // Kept to show that the call leaves descriptors 0 to 2 as they were.
    int std_flags[3];
    for (int i = 0; i < 3; i++)
        std_flags[i] = fcntl(i, F_GETFD);

    kiv_buffer changed = {};
    jov_system_set_cloexec_all(&changed);
    EXPECT_NE(fcntl(plain, F_GETFD) & FD_CLOEXEC, 0);
    bool recorded_plain = false, recorded_already = false;
    // The buffer holds the descriptor numbers as packed 4-byte integers: 8 bytes are two of them,
    // at offsets 0 and 4. The condition keeps the copy within the data should the size not be a
    // multiple of 4.
    for (uint32_t i = 0; i + 4 <= changed.size; i += 4) {
        int32_t fd;
        memcpy(&fd, changed.data + i, 4);
        recorded_plain = recorded_plain || fd == plain;
        recorded_already = recorded_already || fd == already;
        EXPECT_GT(fd, 2);
    }
    EXPECT_TRUE(recorded_plain);
    EXPECT_FALSE(recorded_already);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(fcntl(i, F_GETFD), std_flags[i]);

    // Only recorded descriptors lose the flag again. This is why one that already had it must not
    // be recorded: restoring would clear a flag its owner had set. The call also leaves the buffer
    // empty.
    jov_system_restore_cloexec(&changed);
    EXPECT_EQ(fcntl(plain, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(already, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(changed.data, nullptr);
    EXPECT_EQ(changed.size, 0u);
    close(plain);
    close(already);
}

// ---------------------------------------------------------------------------
// Process set-up and signals

int init_checks()
{
    // Undo what the test environment set up, so that only kiv_system_init
    // can have done what is checked below.
    signal(SIGUSR2, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    prctl(PR_SET_PDEATHSIG, 0);

    if (!kiv_system_init("/opt/zo/bin/zo-master"))
        return 10;
    if (strcmp(kiv_system_get_program_name(), "zo-master") != 0)
        return 11;
    int sig = 0;
    if (prctl(PR_GET_PDEATHSIG, &sig) != 0 || sig != SIGKILL)
        return 12;
    struct sigaction sa;
    sigaction(SIGUSR2, NULL, &sa);
    // The handler must lack SA_RESTART: with it, blocking calls that can be restarted would go on
    // after the signal instead of returning with EINTR.
    if ((sa.sa_flags & SA_SIGINFO) == 0 || (sa.sa_flags & SA_RESTART) != 0 || sa.sa_handler == SIG_DFL)
        return 13;
    sigaction(SIGPIPE, NULL, &sa);
    if (sa.sa_handler != SIG_IGN)
        return 14;
    CRYPTO_malloc_fn m;
    CRYPTO_realloc_fn r;
    CRYPTO_free_fn f;
    CRYPTO_get_mem_functions(&m, &r, &f);
    if (m != kiv_crypto_malloc || r != kiv_crypto_realloc || f != kiv_crypto_free)
        return 15;

    // The name is the last part after '/', ':' or '\'; an empty last part
    // keeps the name that was there.
    struct {
        // The order matters: the last two paths have an empty last part and expect "zo-x", the
        // name left by the entry before them.
        const char *path, *name;
    } names[] = {
        {"zo-updater", "zo-updater"},
        {"C:\\agent\\zo-remote.exe", "zo-remote.exe"},
        {"host:zo-x", "zo-x"},
        {"/opt/zo/bin/", "zo-x"},
        {"", "zo-x"},
    };
    for (const auto &n : names) {
        kiv_system_init(n.path);
        if (strcmp(kiv_system_get_program_name(), n.name) != 0) {
            fprintf(stderr, "path '%s' gave '%s'\n", n.path, kiv_system_get_program_name());
            return 16;
        }
    }
    return 0;
}

// The exit code is the number of the check that failed, 0 if none did. GoogleTest runs suites
// whose names end in DeathTest before the others.
TEST(KivProcessDeathTest, InitSetsUpTheProcess)
{
    // In a fresh process: OpenSSL takes new memory hooks only before its
    // first allocation.
    EXPECT_EXIT(exit(init_checks()), ::testing::ExitedWithCode(0), "");
}

TEST(KivProcess, TerminateSignalsSetTheShutdownFlagAndNothingElse)
{
    int code = kiv_test_run_child([]() {
        if (!kiv_system_install_signal_handlers() || kiv_system_is_shutdown())
            return 10;
        // A hang-up (a closed terminal, an operator) stops in order too,
        // rather than ending the program by the default action.
        int code = 11;
        // raise returns only after the handler has run, so the flag can be read at once. A failing
        // signal is told by the code: 11 for SIGTERM, 12 for SIGINT, 13 for SIGHUP.
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            raise(sig);
            if (!kiv_system_is_shutdown())
                return code;
            // Cleared each time, or the flag set by one signal would make the next one pass.
            kiv_system_set_shutdown(false);
            code++;
        }
        // Called directly with a signal that is not a stop signal: the handler looks at the number
        // and must leave the flag alone.
        on_terminate_signal(SIGUSR1);
        return kiv_system_is_shutdown() ? 20 : 0;
    });
    EXPECT_EQ(code, 0);
}

// How the program was started with each stop signal, and whether that
// signal then stops it: a hang-up ignored at the start (nohup) stays ignored,
// also one already pending from before an exec; SIGTERM and SIGINT stop it
// however they were set.
TEST(KivProcess, AStopSignalIgnoredAtTheStartStillStopsUnlessItIsAHangUp)
{
    struct Case {
        const char *what;
        int sig;
        bool ignored;   // SIG_IGN at the start, else SIG_DFL
        bool pending;   // blocked and raised before the handlers are installed
        bool stops;
    };
    const Case cases[] = {
        {"a hang-up ignored at the start", SIGHUP, true, false, false},
        {"an ignored hang-up pending across the exec", SIGHUP, true, true, false},
        {"a hang-up with its default action", SIGHUP, false, false, true},
        {"SIGTERM ignored at the start", SIGTERM, true, false, true},
        {"SIGINT ignored at the start", SIGINT, true, false, true},
        {"SIGINT ignored and pending across the exec", SIGINT, true, true, true},
    };
    for (const Case &c : cases) {
        int code = kiv_test_run_child([&]() {
            signal(c.sig, c.ignored ? SIG_IGN : SIG_DFL);
            // Linux keeps a blocked signal pending even when its action is to ignore it. The new
            // handlers therefore meet a signal from before them, as they would after an exec.
            if (c.pending) {
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, c.sig);
                sigprocmask(SIG_BLOCK, &one, NULL);
                raise(c.sig);
            }
            if (!kiv_system_install_signal_handlers())
                return 10;
            // A pending signal is not raised again: the one from before has to decide the result.
            if (!c.pending)
                raise(c.sig);
            if (kiv_system_is_shutdown() != c.stops)
                return 11;
            struct sigaction now;
            sigaction(c.sig, NULL, &now);
            // Fails when both sides are equal. An ignored hang-up has to stay at SIG_IGN with
            // stops false; a signal that stops must no longer be ignored.
            if ((now.sa_handler == SIG_IGN) == c.stops)
                return 12;
            // The other stop signals stop it as ever.
            kiv_system_set_shutdown(false);
            raise(c.sig == SIGTERM ? SIGINT : SIGTERM);
            return kiv_system_is_shutdown() ? 0 : 13;
        });
        EXPECT_EQ(code, 0) << c.what;
    }
}

// What the agent starts gets the default action for a hang-up, also when the
// agent itself keeps it ignored.
TEST(KivProcess, AHangUpIgnoredByTheAgentIsNotPassedOnToTheProgram)
{
    int code = kiv_test_run_child([]() {
        // An ignored signal stays ignored through an exec, whereas a handled one falls back to its
        // default. The action must therefore be reset for the child before its program starts.
        signal(SIGHUP, SIG_IGN);
        if (!kiv_system_install_signal_handlers())
            return 10;
        int32_t pid = 0;
        // SIGHUP is signal 1: bit 0x1 of the shell's ignored-signal mask.
        if (!start_sh("mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status); "
                      "[ $(( 0x$mask & 0x1 )) -eq 0 ]",
                      &pid))
            return 11;
        uint32_t status = 1;
        if (!kiv_system_process_status(pid, true, &status))
            return 12;
        kiv_system_terminate_process(&pid);
        return status == 0 ? 0 : 13;
    });
    EXPECT_EQ(code, 0);
}

TEST(KivProcess, AStopLeftPendingBeforeTheHandlersSetsTheFlagOnceTheyAreInstalled)
{
    // As an image started by exec finds it: the signal blocked and pending.
    int code = kiv_test_run_child([]() {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigprocmask(SIG_BLOCK, &stop, NULL);
        // Blocked, the signal stays pending; unblocked, its default action would end this process
        // here.
        raise(SIGTERM);
        if (!kiv_system_install_signal_handlers())
            return 10;
        if (!kiv_system_is_shutdown())
            return 11;
        sigset_t now;
        // With no new set given, this only reads the current mask. A stop signal left blocked
        // would never reach the handler.
        sigprocmask(SIG_BLOCK, NULL, &now);
        return sigismember(&now, SIGTERM) || sigismember(&now, SIGINT) ? 12 : 0;
    });
    EXPECT_EQ(code, 0);
}

TEST(KivProcess, SleepsReportAnInterruption)
{
    EXPECT_TRUE(kiv_system_sleep_ms(50));
    EXPECT_TRUE(kiv_system_sleep(0));
    // SIGUSR2 has the wake-up handler without SA_RESTART: it cuts a sleep.
    timer_t timer;
    struct sigevent sev;
    memset(&sev, 0, sizeof sev);
    // The signal goes to this very thread. Sent to the process, it could be taken by another
    // thread and leave the sleep uncut.
    sev.sigev_notify = SIGEV_THREAD_ID;
    sev.sigev_signo = SIGUSR2;
    sev._sigev_un._tid = gettid();
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &sev, &timer), 0);
    struct itimerspec its;
    memset(&its, 0, sizeof its);
    // Fires once after 100 ms, as the interval stays zero; it is therefore armed again before the
    // second sleep.
    its.it_value.tv_nsec = 100 * 1000 * 1000;
    ASSERT_EQ(timer_settime(timer, 0, &its, NULL), 0);
    struct timespec start = kiv_test_monotonic_now();
    EXPECT_FALSE(kiv_system_sleep_ms(5000));
    EXPECT_LT(kiv_test_seconds_since(start), 2.0);
    ASSERT_EQ(timer_settime(timer, 0, &its, NULL), 0);
    start = kiv_test_monotonic_now();
    EXPECT_FALSE(kiv_system_sleep(5));
    EXPECT_LT(kiv_test_seconds_since(start), 2.0);
    timer_delete(timer);
}

// ---------------------------------------------------------------------------
// Daemon mode

TEST(KivProcess, DaemonWritesItsPidFileAndRunsInANewSession)
{
    KivTempDir tmp;
    std::string base = tmp / "base";
    const char *dirs[] = {base.c_str(), NULL};
    // Set before the child is forked, so that the daemon inherits it: the pid file then goes to
    // run/ below this base, named after the program.
    jov_config_set_dirs(dirs, NULL);
    kiv_system_set_program_name("zo-daemon-test");
    std::string info = tmp / "info";
    int code = kiv_test_run_child([&]() {
        // Only the daemon, or a failed call, gets past this line, so the exit code 0 seen by the
        // test comes from the parent side. What the daemon finds has to travel through a file.
        int r = kiv_system_daemonize();   // the parent side ends inside with 0
        if (r != 0)
            return 100 + r;
        char cwd[PATH_MAX] = "";
        char in[64] = "", out[64] = "";
        if (getcwd(cwd, sizeof cwd) == NULL || readlink("/proc/self/fd/0", in, sizeof in - 1) < 0 ||
            readlink("/proc/self/fd/1", out, sizeof out - 1) < 0)
            return 1;
        // The mask can be read only by setting a new one, so this also leaves it at 0.
        mode_t mask = umask(0);
        std::string text = std::to_string(getpid()) + " " + std::to_string(getsid(0)) + " " + cwd + " " + in + " " +
                           out + " " + std::to_string(mask) + "\n";
        // Written under another name and then renamed, so the polling test sees either no file or
        // the whole text.
        return kiv_test_write_file(info + ".tmp", text) && rename((info + ".tmp").c_str(), info.c_str()) == 0 ? 0 : 2;
    });
    jov_config_set_dirs(NULL, NULL);
    kiv_system_set_program_name("libkiv");
    ASSERT_EQ(code, 0);

    pid_t daemon = kiv_test_read_pid_file(base + "/run/zo-daemon-test.pid");
    ASSERT_GT(daemon, 0);
    std::string got;
    // The daemon outlives the process the test waited for, so its file is polled for, up to 1500
    // times 20 ms, or 30 seconds.
    for (int i = 0; i < 1500 && !kiv_test_read_file(info, &got); i++)
        usleep(20000);
    char real[PATH_MAX];
    ASSERT_NE(realpath((base + "/run").c_str(), real), nullptr);
    // The pid stands twice because the second number is the session id: equal to the pid, it shows
    // that the daemon leads its own session. The octal mask 027 is printed as decimal 23.
    std::string want = std::to_string(daemon) + " " + std::to_string(daemon) + " " + real +
                       " /dev/null /dev/null " + std::to_string(027) + "\n";
    EXPECT_EQ(got, want);
    EXPECT_EQ(kiv_test_file_mode(base + "/run/zo-daemon-test.pid") & 0777, 0644);
}

TEST(KivProcess, DaemonRefusesAPidFilePathThatDoesNotFit)
{
    // Cut to fit, the path would name some other file; nothing may fork.
    std::string base = "/tmp/" + std::string(PATH_MAX - 20, 'b');
    const char *dirs[] = {base.c_str(), NULL};
    jov_config_set_dirs(dirs, NULL);
    kiv_system_set_program_name("zo-master");
    KivLogCapture log;
    // The error number comes back as the exit code. Had the call forked, its parent side would
    // have ended with 0.
    int code = kiv_test_run_child([]() { return kiv_system_daemonize(); });
    log.stop();
    jov_config_set_dirs(NULL, NULL);
    kiv_system_set_program_name("libkiv");
    EXPECT_EQ(code, ENAMETOOLONG);
    EXPECT_TRUE(log.has("JOV00205", KIV_LOG_ERROR, "Failed to create pid file"));
}

TEST(KivProcess, UnderProcessOneTheDaemonSwitchDoesNothing)
{
    // Process 1 of a new pid namespace is the parent of its children there.
    KivTempDir tmp;
    // Were the switch to fork, its pid file would land here.
    std::string base = tmp / "base";
    const char *dirs[] = {base.c_str(), NULL};
    jov_config_set_dirs(dirs, NULL);
    int code = kiv_test_run_child([&]() {
        // This puts only children forked later into the new namespace, so the first fork below
        // becomes its process 1. It needs the right to create namespaces; without it the test
        // fails with 20.
        if (unshare(CLONE_NEWPID) != 0)
            return 20;
        pid_t init = fork();
        if (init < 0)
            return 21;
        if (init == 0) {
            pid_t worker = fork();
            if (worker == 0) {
                if (getppid() != 1)
                    _exit(22);
                pid_t before = getpid();
                int r = kiv_system_daemonize();
                // An unchanged pid and parent show that nothing forked, and a session id other
                // than its own pid shows that no new session began.
                _exit(r == 0 && getpid() == before && getppid() == 1 && getsid(0) != getpid() ? 0 : 23);
            }
            int status = 0;
            // Process 1 has to outlast the worker, since the kernel kills the rest of a pid
            // namespace when it ends. It then hands on the worker's exit code.
            waitpid(worker, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 24);
        }
        int status = 0;
        waitpid(init, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 25;
    });
    jov_config_set_dirs(NULL, NULL);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(kiv_test_exists(base + "/run"));
}

}  // namespace

// A program started with a standard descriptor closed must not open a file of
// its own there: every child it starts would get that file in its place.
TEST(KivProcess, ClosedStandardDescriptorsAreFilledWithDevNull)
{
    struct Case { bool close[3]; };
    const Case cases[] = {
        {{true, false, false}},
        {{false, true, true}},
        {{true, true, true}},
    };
    for (const Case &c : cases) {
        int rc = kiv_test_run_child([&] {
            struct stat before;   // what stays open is left alone
            if (fstat(1, &before) != 0)
                return 10;
            for (int fd = 0; fd < 3; fd++)
                if (c.close[fd])
                    close(fd);
            kiv_system_open_standard_fds();
            for (int fd = 0; fd < 3; fd++) {
                char link[64];
                // readlink adds no terminating zero; the size less one keeps room for the one
                // written below.
                ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
                if (n < 0)
                    return 20 + fd;
                link[n] = '\0';
                if (c.close[fd] && strcmp(link, "/dev/null") != 0)
                    return 30 + fd;
                // Opened for both reading and writing, the same device serves as input as well as
                // output.
                if (c.close[fd] && (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR)
                    return 40 + fd;
            }
            struct stat after;
            // Applies to the first case alone, where 1 stays open: the same inode shows that it
            // was not replaced.
            if (!c.close[1] && (fstat(1, &after) != 0 || after.st_ino != before.st_ino))
                return 50;
            // The next file lands above them.
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            // open takes the lowest free number, so a result above 2 proves that 0, 1 and 2 are
            // all in use.
            return fd > 2 ? 0 : 60;
        });
        EXPECT_EQ(rc, 0) << c.close[0] << c.close[1] << c.close[2];
    }
}
