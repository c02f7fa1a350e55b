#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "jov_process.h"
#include "kiv_buffer.h"
#include "kiv_command.h"
#include "kiv_log.h"
#include "kiv_process.h"
#include "kiv_test_support.h"

namespace {

const ::testing::Environment *const kSystemLayer = ::testing::AddGlobalTestEnvironment(new KivSystemLayer);

int32_t run_sh(const std::string &script, const kiv_buffer *in, kiv_buffer *out, kiv_buffer *err, int32_t timeout,
               const char *cwd = NULL)
{
    const char *argv[] = {"-c", script.c_str()};
    return kiv_system_run_command_timed("/bin/sh", 2, argv, cwd, in, out, err, timeout);
}

// ---------------------------------------------------------------------------
// Results

struct ResultCase {
    const char *what;
    const char *program;
    const char *script;
    int32_t timeout;
    uint32_t status;
};
const ResultCase kResults[] = {
    {"success", "/bin/sh", "exit 0", 0, 0},
    {"exit code passed through", "/bin/sh", "exit 1", 0, 1},
    {"exit code with a time-out", "/bin/sh", "exit 42", 10, 42},
    {"killed by SIGTERM", "/bin/sh", "kill -15 $$", 0, 0xE000000Fu},
    {"killed by SIGKILL with a time-out", "/bin/sh", "kill -9 $$", 10, 0xE0000009u},
    // A program that ran and failed, not one that could not be run.
    {"program not found", "zo-no-such-program", "", 0, 253},
    {"program not found, with a time-out", "/nonexistent/program", "", 5, 253},
    // Neither 0 nor -1 is a time-out.
    {"time-out -1 means none", "/bin/sh", "sleep 1.2; exit 6", -1, 6},
    {"time-out 0 means none", "/bin/sh", "sleep 1.2; exit 8", 0, 8},
};

TEST(KivCommand, ResultIsTheStatusOfTheCommand)
{
    for (const ResultCase &c : kResults) {
        kiv_buffer out = {};
        kiv_buffer err = {};
        const char *argv[] = {"-c", c.script};
        int32_t r = kiv_system_run_command_timed(c.program, 2, argv, NULL, NULL, &out, &err, c.timeout);
        EXPECT_EQ((uint32_t)r, c.status) << c.what;
        kiv_buffer_free(&out);
        kiv_buffer_free(&err);
    }
}

TEST(KivCommand, StreamsAreCapturedApartAndAppended)
{
    for (int32_t timeout : {0, 10}) {
        kiv_buffer in = {};
        kiv_buffer_append(&in, "line one\nline two\n", 18);
        kiv_buffer out = {};
        kiv_buffer err = {};
        kiv_buffer_append(&out, "kept:", 5);
        int32_t r = run_sh("tr a-z A-Z; echo oops >&2; exit 2", &in, &out, &err, timeout);
        EXPECT_EQ(r, 2) << timeout;
        EXPECT_EQ(kiv_test_text_of(out), "kept:LINE ONE\nLINE TWO\n") << timeout;
        EXPECT_EQ(kiv_test_text_of(err), "oops\n") << timeout;
        kiv_buffer_free(&in);
        kiv_buffer_free(&out);
        kiv_buffer_free(&err);
    }
}

TEST(KivCommand, WorkingDirectoryIsUsed)
{
    KivTempDir tmp;
    kiv_buffer out = {};
    EXPECT_EQ(kiv_system_run_command("/bin/pwd", 0, NULL, tmp.path().c_str(), NULL, &out, NULL), 0);
    char real[4096];
    ASSERT_NE(realpath(tmp.path().c_str(), real), nullptr);
    EXPECT_EQ(kiv_test_text_of(out), std::string(real) + "\n");
    kiv_buffer_free(&out);
}

TEST(KivCommand, OneMebibyteInAndOutMoveInParallel)
{
    // With both pipes full at once, a caller that wrote all input before
    // reading would wait for ever.
    kiv_buffer in = {};
    for (uint32_t i = 0; i < 1024 * 1024; i++) {
        uint8_t b = (uint8_t)(i * 7 + i / 4096);
        kiv_buffer_append(&in, &b, 1);
    }
    for (int32_t timeout : {0, -1, 60}) {
        kiv_buffer out = {};
        kiv_buffer err = {};
        struct timespec start = kiv_test_monotonic_now();
        int32_t r = run_sh("tee /dev/stderr", &in, &out, &err, timeout);
        EXPECT_EQ(r, 0) << timeout;
        EXPECT_LT(kiv_test_seconds_since(start), 30.0);
        ASSERT_EQ(out.size, in.size) << timeout;
        ASSERT_EQ(err.size, in.size) << timeout;
        EXPECT_EQ(memcmp(out.data, in.data, in.size), 0) << timeout;
        EXPECT_EQ(memcmp(err.data, in.data, in.size), 0) << timeout;
        kiv_buffer_free(&out);
        kiv_buffer_free(&err);
    }
    kiv_buffer_free(&in);
}

TEST(KivCommand, InputTheCommandDoesNotReadIsNoFailure)
{
    kiv_buffer in = {};
    kiv_buffer_grow(&in, 1024 * 1024);
    memset(in.data, 'x', in.size);
    for (int32_t timeout : {0, 10}) {
        KivLogCapture log;
        EXPECT_EQ(run_sh("exit 0", &in, NULL, NULL, timeout), 0) << timeout;
        log.stop();
        EXPECT_TRUE(log.has("KIV00206", KIV_LOG_TRACE, "Stdin write complete for '/bin/sh'")) << log.raw();
    }
    kiv_buffer_free(&in);
}

TEST(KivCommand, OutputWithoutInputOrTimeOutStartsNoThread)
{
    kiv_buffer out = {};
    KivLogCapture log;
    EXPECT_EQ(run_sh("echo hello", NULL, &out, NULL, 0), 0);
    log.stop();
    EXPECT_EQ(kiv_test_text_of(out), "hello\n");
    EXPECT_FALSE(log.has("KIV00203"));
    EXPECT_FALSE(log.has("KIV00204"));
    EXPECT_FALSE(log.has("KIV00208"));
    EXPECT_TRUE(log.has("KIV00205", KIV_LOG_TRACE, "Stdout read complete for '/bin/sh'"));
    kiv_buffer_free(&out);
}

TEST(KivCommand, EachStreamThreadIsAnnouncedWithThePid)
{
    kiv_buffer in = {};
    kiv_buffer_append(&in, "x", 1);
    kiv_buffer out = {};
    kiv_buffer err = {};
    KivLogCapture log;
    EXPECT_EQ(run_sh("cat; echo $$ >&2", &in, &out, &err, 30), 0);
    log.stop();
    std::string pid = kiv_test_text_of(err);
    ASSERT_FALSE(pid.empty());
    pid.pop_back();
    EXPECT_TRUE(log.has("KIV00203", KIV_LOG_TRACE, "for stdin write of " + pid)) << log.raw();
    EXPECT_TRUE(log.has("KIV00204", KIV_LOG_TRACE, "for stderr read of " + pid));
    EXPECT_TRUE(log.has("KIV00208", KIV_LOG_TRACE, "for stdout read of " + pid));
    EXPECT_TRUE(log.has("KIV00207", KIV_LOG_TRACE, "Stderr read complete"));
    EXPECT_TRUE(log.has("KIV00205", KIV_LOG_TRACE, "Stdout read complete"));
    kiv_buffer_free(&in);
    kiv_buffer_free(&out);
    kiv_buffer_free(&err);
}

// ---------------------------------------------------------------------------
// Time-outs

TEST(KivCommand, TimeOutKillsTheWholeGroupAndGivesMinusOne)
{
    KivTempDir tmp;
    kiv_buffer out = {};
    KivLogCapture log;
    struct timespec start = kiv_test_monotonic_now();
    int32_t r = run_sh("sleep 60 & echo $! > " + tmp / "bg" + "; echo started; wait", NULL, &out, NULL, 2);
    double took = kiv_test_seconds_since(start);
    log.stop();
    EXPECT_EQ(r, -1);
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 20.0);
    // What came before the kill is kept.
    EXPECT_EQ(kiv_test_text_of(out), "started\n");
    EXPECT_TRUE(log.has("KIV00209", KIV_LOG_WARNING, "Terminating unresponsive command '/bin/sh' after 2 s of timeout"));
    pid_t bg = kiv_test_read_pid_file(tmp / "bg");
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(kiv_test_becomes_dead(bg));
    kiv_buffer_free(&out);
}

// The group is killed at the time-out itself, not only when the command is
// reaped: a grandchild that keeps the output open and shrugs off the closing of
// the pipe (SIGPIPE and SIGHUP ignored, it goes on writing) would otherwise
// live on through the whole grace period of the streams.
TEST(KivCommand, TimeOutKillsTheGroupAtOnceNotOnlyAtTheReaping)
{
    const double kGrace = 2.0;
    KivTempDir tmp;
    kiv_buffer out = {};
    struct timespec start = kiv_test_monotonic_now();
    int32_t r = run_sh("(trap '' PIPE HUP; while :; do echo tick 2>/dev/null; sleep 0.1; done) & echo $! > " +
                           tmp / "bg" + "; sleep 60",
                       NULL, &out, NULL, 1);
    double took = kiv_test_seconds_since(start);
    EXPECT_EQ(r, -1);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 1.0 + kGrace - 0.5);
    pid_t bg = kiv_test_read_pid_file(tmp / "bg");
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(kiv_test_becomes_dead(bg));
    kiv_buffer_free(&out);
}

// A background process left by the command keeps its output open: the call
// is still bounded by the time-out and the background process is killed.
struct HolderCase {
    const char *what;
    const char *script;   // %s: file for the background pid
    bool capture_out, capture_err, feed_in;
};
const HolderCase kHolders[] = {
    {"holds standard output", "sleep 60 & echo $! > %s; echo hi", true, false, false},
    {"holds standard error", "sleep 60 & echo $! > %s; echo hi >&2", false, true, false},
    {"holds both, with input", "sleep 60 & echo $! > %s; echo hi", true, true, true},
    // A background job's input is /dev/null unless it is given another.
    {"holds input it never reads", "exec 3<&0; sleep 60 <&3 3<&- & echo $! > %s", false, false, true},
};

std::string fill(const char *format, const std::string &path)
{
    char text[512];
    snprintf(text, sizeof text, format, path.c_str());
    return text;
}

TEST(KivCommand, TimeOutBoundsTheCallWhenABackgroundProcessHoldsTheStreams)
{
    kiv_buffer big = {};
    kiv_buffer_grow(&big, 1024 * 1024);
    memset(big.data, 'i', big.size);
    for (const HolderCase &c : kHolders) {
        KivTempDir tmp;
        kiv_buffer out = {};
        kiv_buffer err = {};
        struct timespec start = kiv_test_monotonic_now();
        int32_t r = run_sh(fill(c.script, tmp / "bg"), c.feed_in ? &big : NULL, c.capture_out ? &out : NULL,
                           c.capture_err ? &err : NULL, 3);
        double took = kiv_test_seconds_since(start);
        EXPECT_EQ(r, -1) << c.what;
        // The time-out, the grace period and room for a busy machine (the
        // background process would hold on for 60 s).
        EXPECT_LT(took, 3.0 + 2.0 + 15.0) << c.what;
        EXPECT_EQ(kiv_test_text_of(out) + kiv_test_text_of(err), c.capture_out || c.capture_err ? "hi\n" : "")
            << c.what;
        pid_t bg = kiv_test_read_pid_file(tmp / "bg");
        ASSERT_GT(bg, 0) << c.what;
        EXPECT_TRUE(kiv_test_becomes_dead(bg)) << c.what;
        kiv_buffer_free(&out);
        kiv_buffer_free(&err);
    }
    kiv_buffer_free(&big);
}

TEST(KivCommand, WithoutTimeOutTheCallStillEndsShortlyAfterTheCommand)
{
    // The command's own status counts; whatever it left in its process
    // group goes when the command is reaped, as after every command.
    kiv_buffer big = {};
    kiv_buffer_grow(&big, 1024 * 1024);
    memset(big.data, 'i', big.size);
    for (const HolderCase &c : kHolders) {
        KivTempDir tmp;
        kiv_buffer out = {};
        kiv_buffer err = {};
        KivLogCapture log;
        struct timespec start = kiv_test_monotonic_now();
        int32_t r = run_sh(fill(c.script, tmp / "bg"), c.feed_in ? &big : NULL, c.capture_out ? &out : NULL,
                           c.capture_err ? &err : NULL, 0);
        double took = kiv_test_seconds_since(start);
        log.stop();
        EXPECT_EQ(r, 0) << c.what;
        EXPECT_LT(took, 1.0 + 2.0 + 15.0) << c.what;
        EXPECT_EQ(kiv_test_text_of(out) + kiv_test_text_of(err), c.capture_out || c.capture_err ? "hi\n" : "")
            << c.what;
        EXPECT_TRUE(log.has("KIV00211", KIV_LOG_WARNING)) << c.what << log.raw();
        pid_t bg = kiv_test_read_pid_file(tmp / "bg");
        ASSERT_GT(bg, 0) << c.what;
        EXPECT_TRUE(kiv_test_becomes_dead(bg)) << c.what;
        kiv_buffer_free(&out);
        kiv_buffer_free(&err);
    }
    kiv_buffer_free(&big);
}

TEST(KivCommand, CommandsWithTimeOutsInTwoThreadsKeepTheirOwnTimers)
{
    int32_t slow = 0, quick = 0;
    struct timespec start = kiv_test_monotonic_now();
    std::thread other([&] { slow = run_sh("sleep 2.5; exit 5", NULL, NULL, NULL, 20); });
    quick = run_sh("sleep 30", NULL, NULL, NULL, 1);
    other.join();
    EXPECT_EQ(quick, -1);
    EXPECT_EQ(slow, 5);
    EXPECT_LT(kiv_test_seconds_since(start), 20.0);
}

// ---------------------------------------------------------------------------
// Failures to run

// Takes every descriptor number up to a limit of 64 but the last `leave_free`
// (in a child of the test: the limit stays lowered); the caller closes them.
std::vector<int> take_descriptors(int leave_free)
{
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &lim);
    std::vector<int> taken;
    for (int fd = dup(0); fd >= 0; fd = dup(0))
        taken.push_back(fd);
    for (int i = 0; i < leave_free && !taken.empty(); i++) {
        close(taken.back());
        taken.pop_back();
    }
    return taken;
}

TEST(KivCommand, NoDescriptorsLeftForAPipeGivesMinusOne)
{
    struct PipeCase {
        bool in, out, err;
        const char *code;
    } cases[] = {
        {true, true, true, "KIV00200"},
        {false, true, true, "KIV00201"},
        {false, false, true, "KIV00202"},
    };
    for (const PipeCase &c : cases) {
        KivTempDir tmp;
        int code = kiv_test_run_child([&]() {
            kiv_buffer in = {}, out = {}, err = {};
            KivLogCapture log;
            std::vector<int> taken = take_descriptors(0);
            int32_t r = run_sh("exit 0", c.in ? &in : NULL, c.out ? &out : NULL, c.err ? &err : NULL, 0);
            for (int fd : taken)
                close(fd);
            log.stop();
            bool logged = log.has(c.code, KIV_LOG_ERROR, "pipe for '/bin/sh'");
            return r == -1 && logged ? 0 : 1;
        });
        EXPECT_EQ(code, 0) << c.code;
    }
}

// A pipe that cannot be opened after others were gives -1, logged, and
// leaves every descriptor that the call opened closed again.
TEST(KivCommand, APipeThatCannotBeOpenedLeavesNoDescriptorOpen)
{
    struct PipeCase {
        int free;   // descriptors left free: two per pipe that opens
        const char *code;
    } cases[] = {
        {2, "KIV00201"},   // stdin's pipe opened, stdout's not
        {4, "KIV00202"},   // then stderr's
        {6, "KIV00210"},   // the three streams, then the stop pipe
        {8, "KIV00210"},   // the stop pipe, then the done pipe
    };
    for (const PipeCase &c : cases) {
        int code = kiv_test_run_child([&]() {
            kiv_buffer in = {}, out = {}, err = {};
            KivLogCapture log;
            std::vector<int> taken = take_descriptors(c.free);
            int32_t r = run_sh("exit 0", &in, &out, &err, 0);
            int free_after = 0;
            for (int fd = dup(0); fd >= 0; fd = dup(0)) {
                taken.push_back(fd);
                free_after++;
            }
            for (int fd : taken)
                close(fd);
            log.stop();
            bool logged = log.has(c.code, KIV_LOG_ERROR, "for '/bin/sh'");
            return r == -1 && logged && free_after == c.free ? 0 : 1;
        });
        EXPECT_EQ(code, 0) << c.free << " free, " << c.code;
    }
}

}  // namespace
