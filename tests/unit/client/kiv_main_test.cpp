// The controller loop's pieces that need no controller: the failure back-off
// table (switches, records, retry base, delay ranges), the idle wait, and the
// library's request and message dispatch with the packets they build.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "../proto/kiv_control_proto.piqi.pb.h"
#include "kiv_app.h"
#include "kiv_config.h"
#include "kiv_main.h"
#include "kiv_main_requests.h"
#include "kiv_process.h"
#include "kiv_proto.h"
#include "kiv_test_support.h"

// ---------------------------------------------------------------------------
// A wall clock that jumps. Setting the host's clock is not for a test, so this
// program stands in for the C library's wall-clock readings (the linker binds
// the library's calls to these); while a step is set, every reading moves the
// wall clock on by that step. The steady clock is left alone.

static std::atomic<int64_t> g_wall_step_s{0};
// Seconds added to wall-clock readings so far. It outlives the step: once the step is back to 0,
// readings still carry this sum, so a test that ends a jump has to zero both.
static std::atomic<int64_t> g_wall_skew_s{0};

// Gives the seconds to add to one reading. With a step of 3600 the first three readings get 3600,
// 7200 and 10800, because the atomic += returns the new sum; with a step of 0 the sum is returned
// unchanged.
static int64_t wall_skew()
{
    int64_t step = g_wall_step_s.load();
    return step == 0 ? g_wall_skew_s.load() : g_wall_skew_s += step;
}

template <typename Fn>
static Fn real_fn(const char *name)
{
    return (Fn)dlsym(RTLD_NEXT, name);
}

extern "C" int clock_gettime(clockid_t clock, struct timespec *ts) noexcept
{
    // A function-local static is looked up once, on the first call, so it also works when
    // something reads the clock before this program's own globals are set up.
    static auto real = real_fn<int (*)(clockid_t, struct timespec *)>("clock_gettime");
    int rc = real(clock, ts);
    bool wall = clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE || clock == CLOCK_TAI ||
                clock == CLOCK_REALTIME_ALARM;
    // The order of the test matters: wall_skew() moves the sum on, so it must not run for a
    // steady-clock reading or a failed one. After a failure there is also no valid time in ts to
    // shift.
    if (rc == 0 && wall)
        ts->tv_sec += (time_t)wall_skew();
    return rc;
}

extern "C" time_t time(time_t *out) noexcept
{
    static auto real = real_fn<time_t (*)(time_t *)>("time");
    // The real call gets NULL so that the shift is applied once and the caller sees the same value
    // through the return and through out.
    time_t t = real(NULL) + (time_t)wall_skew();
    if (out != NULL)
        *out = t;
    return t;
}

// The idle wait's sleeps, counted: each one is a wake-up of an idle program.
static std::atomic<int> g_ppoll_calls{0};

extern "C" int ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout,
                     const sigset_t *sigmask)
{
    static auto real = real_fn<int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *)>("ppoll");
    // Counted before the sleep, so a call that a signal cuts short counts as well.
    g_ppoll_calls++;
    return real(fds, nfds, timeout, sigmask);
}

extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict tz) noexcept
{
    static auto real = real_fn<int (*)(struct timeval *, void *)>("gettimeofday");
    int rc = real(tv, tz);
    if (rc == 0)
        tv->tv_sec += (time_t)wall_skew();
    return rc;
}

namespace {

// ---------------------------------------------------------------------------
// Back-off

std::vector<bool> g_switch_calls;
// What fake_switch answers: true when there is a backup controller to switch to.
bool g_backup_configured;

// Stands in for the controller switch. It notes the direction asked for, and its answer steers the
// back-off: on the third failure true keeps the fast base and clears the cookies, false goes to
// the slow base and keeps them.
bool fake_switch(bool to_backup)
{
    g_switch_calls.push_back(to_backup);
    return g_backup_configured;
}

// What one failure in a row must do. The steps of a story are cumulative, so an entry is only
// right at its place in the list.
struct FailureStep {
    int switch_to;          // -1 no switch asked, 0 home, 1 backup
    const char *code;       // record logged, or nullptr
    uint32_t base_after;
    bool clear_cookies;
};

// Plays the failures through a single back-off state, so the count, base and toggle left by one
// step are the input of the next. The switch calls and the log capture start afresh for each step.
void run_failures(bool backup, const std::vector<FailureStep> &steps)
{
    g_backup_configured = backup;
    kiv_main_backoff backoff = {0, KIV_MAIN_RETRY_FAST, 0};
    for (size_t i = 0; i < steps.size(); i++) {
        const FailureStep &step = steps[i];
        SCOPED_TRACE("failure " + std::to_string(i + 1));
        g_switch_calls.clear();
        KivLogCapture capture;
        // No valid delay is negative, so a delay that was not filled in fails the lower bound
        // below.
        int32_t delay = -1;
        bool clear = kiv_main_backoff_failure(&backoff, fake_switch, &delay);
        EXPECT_EQ(backoff.failure_count, i + 1);
        if (step.switch_to < 0) {
            EXPECT_TRUE(g_switch_calls.empty());
        } else {
            ASSERT_EQ(g_switch_calls.size(), 1u);
            EXPECT_EQ(g_switch_calls[0], step.switch_to == 1);
        }
        // Both codes are checked at every step, so a record that comes early, twice in the story
        // or under the other code fails too. A null code means that neither may appear.
        for (const char *code : {"KIV00015", "KIV00016"})
            EXPECT_EQ(capture.has(code, KIV_LOG_WARNING), step.code != nullptr && strcmp(step.code, code) == 0)
                << code;
        EXPECT_EQ(backoff.retry_interval, step.base_after);
        EXPECT_EQ(clear, step.clear_cookies);
        uint32_t base = step.base_after;
        // The delay is at least half the base plus one and spans as many values as the base. A
        // base of 5 gives 3 to 7 seconds, a base of 60 gives 31 to 90.
        EXPECT_GE(delay, (int32_t)(base / 2 + 1));
        EXPECT_LE(delay, (int32_t)(base - 1 + base / 2 + 1));
    }
}

// In the fast phase every third failure switches, so failure 3 goes to the backup and failure 6
// comes home. Coming home is what makes the base slow, and from there each failure switches and
// clears the cookies, without a further record.
TEST(MainBackoff, WithABackupController)
{
    run_failures(true, {
                           {-1, nullptr, 5, false},
                           {-1, nullptr, 5, false},
                           {1, "KIV00015", 5, true},    // to the backup, still fast
                           {-1, nullptr, 5, false},
                           {-1, nullptr, 5, false},
                           {0, "KIV00016", 60, true},   // back home, now slow
                           {1, nullptr, 60, true},      // every slow failure switches
                           {0, nullptr, 60, true},
                       });
}

// The refused switch of failure 3 makes the base slow three failures earlier than with a backup.
// Later failures go on asking for alternate sides, but as no switch succeeds, the cookies are kept
// and the record is not repeated.
TEST(MainBackoff, WithoutABackupController)
{
    run_failures(false, {
                            {-1, nullptr, 5, false},
                            {-1, nullptr, 5, false},
                            {1, "KIV00016", 60, false},  // nothing to switch to: slow at once
                            {0, nullptr, 60, false},
                            {1, nullptr, 60, false},
                            {0, nullptr, 60, false},
                            {1, nullptr, 60, false},
                        });
}

// Seven failures go through the fast phase and one step into the slow one: backup at the third,
// home at the sixth, backup again at the seventh. The reset must undo the count and the base, but
// not the side.
TEST(MainBackoff, AReceivedPacketReturnsToTheFastBase)
{
    g_backup_configured = true;
    kiv_main_backoff backoff = {0, KIV_MAIN_RETRY_FAST, 0};
    int32_t delay;
    for (int i = 0; i < 7; i++)
        kiv_main_backoff_failure(&backoff, fake_switch, &delay);
    ASSERT_EQ(backoff.retry_interval, KIV_MAIN_RETRY_SLOW);
    kiv_main_backoff_reset(&backoff);
    EXPECT_EQ(backoff.failure_count, 0u);
    EXPECT_EQ(backoff.retry_interval, KIV_MAIN_RETRY_FAST);
    // The controller last asked for stays: the next third failure switches
    // away from it.
    uint8_t toggle = backoff.backup_toggle;
    // Forget the switches made on the way to the slow base. Of the three failures that follow, the
    // first two must not switch, so exactly one call is left to look at.
    g_switch_calls.clear();
    for (int i = 0; i < 3; i++)
        kiv_main_backoff_failure(&backoff, fake_switch, &delay);
    ASSERT_EQ(g_switch_calls.size(), 1u);
    EXPECT_EQ(g_switch_calls[0], toggle == 0);
}

TEST(MainBackoff, DelaysCoverTheWholeRange)
{
    g_backup_configured = false;
    for (uint32_t base : {KIV_MAIN_RETRY_FAST, KIV_MAIN_RETRY_SLOW}) {
        // Both start outside every possible delay (3 to 90), so the first draw replaces them.
        int32_t lo = 1000, hi = -1;
        for (int i = 0; i < 5000; i++) {
            // A fresh state for each draw keeps this a first failure, which never switches and so
            // leaves the base as given. Reusing one state would turn the base of 5 into 60 at the
            // third draw.
            kiv_main_backoff backoff = {0, base, 0};
            int32_t delay;
            kiv_main_backoff_failure(&backoff, fake_switch, &delay);
            lo = std::min(lo, delay);
            hi = std::max(hi, delay);
        }
        // Exact ends, not just bounds: 5000 draws over at most 60 evenly spread values practically
        // cannot miss either end, so a range that is one too narrow shows up here.
        EXPECT_EQ(lo, (int32_t)(base / 2 + 1));
        EXPECT_EQ(hi, (int32_t)(base - 1 + base / 2 + 1));
    }
}

// ---------------------------------------------------------------------------
// The library started with a test descriptor (once per process).

std::vector<int32_t> g_idle_script;   // statuses the idle hook gives, then 0
// Calls since the last SetUp(); it is also the index of the next status in the script.
int g_idle_calls;
int g_idle_sleep_s;                   // each call takes this long
int g_set_shutdown_at_call;           // the hook raises the shutdown flag then
std::vector<std::string> g_app_calls;
int32_t g_app_status;

// The idle hook under test control. It can take time, raise the shutdown flag and return a
// scripted status, in that order, so a call that raises the flag still returns its status.
int32_t test_idle_hook(int32_t seconds)
{
    EXPECT_EQ(seconds, 1);
    int call = g_idle_calls++;
    if (g_idle_sleep_s > 0)
        kiv_system_sleep(g_idle_sleep_s);
    // The call number counts from 1 here, which leaves 0 to mean that no call raises the flag.
    if (g_set_shutdown_at_call == call + 1)
        kiv_system_set_shutdown(true);
    return call < (int)g_idle_script.size() ? g_idle_script[call] : 0;
}

// Notes the name and body length, then builds an OK reply, as the tests read the built packet
// after handle_request() returns. The status is separate from that reply: it is what
// handle_request() passes back.
int32_t test_request_handler(const char *name, const uint8_t *, uint32_t len)
{
    g_app_calls.push_back(std::string("request ") + name + " " + std::to_string(len));
    kiv_proto_make_ok_response();
    return g_app_status;
}

// Unlike the request handler it builds no packet, since a message has no response.
int32_t test_message_handler(const char *name, const uint8_t *, uint32_t len)
{
    g_app_calls.push_back(std::string("message ") + name + " " + std::to_string(len));
    return g_app_status;
}

class MainTest : public ::testing::Test {
protected:
    // Starts the library once for all tests of the suite, so configuration, callbacks and
    // registration carry over from test to test. The locals are static to keep the descriptor, the
    // strings and the argument array valid until the process ends, whoever holds pointers to them.
    static void SetUpTestSuite()
    {
        static KivTempDir *dir = new KivTempDir();
        static kiv_app_descriptor app;
        memset(&app, 0, sizeof app);
        app.name = "maintest";
        app.title = "main test";
        app.version = "9.9.9";
        app.product = "gxl";
        app.mode = KIV_MODE_AGENT;
        app.url_service = "svc";
        app.idle_hook = test_idle_hook;
        app.app_request_handler = test_request_handler;
        app.app_message_handler = test_message_handler;
        static std::string root = dir->path() + "/root", share = dir->path() + "/share";
        root_dir() = root;
        static std::vector<std::string> args = {"kiv_main_test", "--root-dir", root,
                                                "--share-dir", share, "--no-https"};
        // Holds pointers into the strings of args, so args must be complete before this loop and
        // must not change after it.
        static std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        // Ends the array with a null pointer like the argv of main(); the count passed below
        // leaves it out.
        argv.push_back(nullptr);
        ASSERT_TRUE(kiv_main_init((int)args.size(), argv.data(), &app));
    }

    // Empty until SetUpTestSuite() fills it. The tests use it to find the files the library writes
    // under its root directory.
    static std::string &root_dir()
    {
        static std::string root;
        return root;
    }

    // Also called by the table tests between cases. It resets the hooks' scripts, the shutdown
    // flag and the mode, but not the stored registration or the idle time-out, which stay as the
    // last test or case left them.
    void SetUp() override
    {
        g_idle_script.clear();
        g_idle_calls = 0;
        g_idle_sleep_s = 0;
        g_set_shutdown_at_call = 0;
        g_app_calls.clear();
        g_app_status = 0;
        // The flag belongs to the whole process; left set, it would end the next idle wait at
        // once.
        kiv_system_set_shutdown(false);
        kiv_config_get_state()->mode = KIV_MODE_AGENT;
    }

    void TearDown() override { kiv_system_set_shutdown(false); }

    // Writable access to the library's callbacks, so that a test can take a hook away. The table
    // is shared by all tests, so each one that changes it puts the saved hook back.
    static kiv_main_callbacks *callbacks() { return const_cast<kiv_main_callbacks *>(kiv_main_get_callbacks()); }

    // The packet the last builder made: its bytes, header and where its body starts.
    struct Packet {
        // Not a copy: data refers to the packet that was built, and body points into the same
        // bytes. The body stays null when the packet could not be parsed.
        const uint8_t *data = nullptr;
        uint32_t len = 0;
        kiv_proto::header header;
        const uint8_t *body = nullptr;
    };
    // Finishes the packet under construction and parses it back, so the tests check real bytes. It
    // uses EXPECT because ASSERT cannot be used in a function that returns a value; callers
    // therefore check the body or the header before relying on them.
    static Packet built_packet()
    {
        Packet p;
        EXPECT_TRUE(kiv_proto_finish_packet(&p.data, &p.len));
        EXPECT_TRUE(kiv_proto_parse_packet(p.data, p.len, &p.header, &p.body));
        return p;
    }

    // The packet the last handler built.
    static kiv_proto::header built(std::string *body = nullptr)
    {
        Packet p = built_packet();
        // The body length comes from the response header, so for a packet without a response the
        // string is left as it was. The bytes are copied and no longer depend on the packet.
        if (body != nullptr && p.body != nullptr && p.header.has_response())
            body->assign((const char *)p.body, p.header.response().size());
        return p.header;
    }
};

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// One wait: how it is called, how the hook behaves, and the status, number of hook calls and
// duration that must come out. The script is played one status per call.
struct IdleCase {
    const char *name;
    int32_t seconds;
    bool continue_on_1;
    std::vector<int32_t> script;
    int sleep_s;
    int shutdown_at_call;
    int32_t expect_status;
    int expect_calls;
    double min_s, max_s;
};

TEST_F(MainTest, IdleWait)
{
    // The hook itself returns at once in most cases, so the minimum times show that the wait
    // sleeps out each second. In the slow case two calls of 2 seconds cover a wait of 3 and end it
    // after about 4; counting only the wait's own sleeps would lead to a third call. With nothing
    // to wait for, the hook is not called, so its scripted 1 is not returned.
    const IdleCase cases[] = {
        {"nothing to wait", 0, false, {1}, 0, 0, 0, 0, 0, 0.5},
        {"negative wait", -3, false, {1}, 0, 0, 0, 0, 0, 0.5},
        {"quiet hook waits it out", 2, false, {}, 0, 0, 0, 2, 1.5, 3.5},
        {"a message ends the wait", 5, false, {0, 1}, 0, 0, 1, 2, 0.5, 2.5},
        {"a message is passed over when continuing", 2, true, {1, 1}, 0, 0, 1, 2, 1.5, 3.5},
        {"shut down ends it when continuing", 5, true, {1, 3}, 0, 0, 3, 2, 0.5, 2.5},
        {"a negative status ends it when continuing", 5, true, {-4}, 0, 0, -4, 1, 0, 0.5},
        {"a shutdown signal ends it", 5, false, {}, 0, 1, 0, 1, 0, 0.5},
        {"a slow hook's time counts", 3, false, {}, 2, 0, 0, 2, 3.5, 5.5},
    };
    for (const IdleCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the call count and any shutdown flag of the case before. It has to come first,
        // because it would also wipe the script set next.
        SetUp();
        g_idle_script = c.script;
        g_idle_sleep_s = c.sleep_s;
        g_set_shutdown_at_call = c.shutdown_at_call;
        double start = now_s();
        int32_t status = handle_idle(c.seconds, c.continue_on_1, false);
        double took = now_s() - start;
        EXPECT_EQ(status, c.expect_status);
        EXPECT_EQ(g_idle_calls, c.expect_calls);
        EXPECT_GE(took, c.min_s);
        EXPECT_LE(took, c.max_s);
    }
}

// The idle wait counts time that passed, not what the wall clock says: set
// forward (by an hour at every reading here) it must not cut the wait short.
TEST_F(MainTest, IdleWaitIgnoresWallClockJumps)
{
    // The first reading is taken before the step is set, so it is the true time to compare with.
    struct timespec wall_before, wall_after;
    ::clock_gettime(CLOCK_REALTIME, &wall_before);
    g_wall_skew_s = 0;
    g_wall_step_s = 3600;
    double start = now_s();
    int32_t status = handle_idle(3, false, false);
    double took = now_s() - start;
    ::clock_gettime(CLOCK_REALTIME, &wall_after);
    // The step goes first: while it is set, any reading would add to the sum again. Clearing the
    // sum as well gives later tests the true time.
    g_wall_step_s = 0;
    g_wall_skew_s = 0;
    // The stand-in did move the wall clock while the wait ran.
    EXPECT_GE(wall_after.tv_sec - wall_before.tv_sec, 3600);
    EXPECT_EQ(status, 0);
    // One call for each second of the wait, as without the jumps; a wait on the wall clock would
    // have ended after the first.
    EXPECT_EQ(g_idle_calls, 3);
    EXPECT_GE(took, 2.5);
    EXPECT_LE(took, 4.5);
}

TEST_F(MainTest, IdleWithoutHookCountsAsQuiet)
{
    kiv_app_idle_hook saved = callbacks()->idle_hook;
    callbacks()->idle_hook = nullptr;
    double start = now_s();
    EXPECT_EQ(handle_idle(1, false, false), 0);
    // A missing hook must not make the wait return early: the second still has to pass.
    EXPECT_GE(now_s() - start, 0.5);
    callbacks()->idle_hook = saved;
}

// Without a hook there is nothing to do every second: the wait sleeps in long
// steps, and a shutdown signal still ends it at once, also one that arrived
// between the check of the flag and the sleep (pending while blocked here).
struct QuietCase {
    const char *name;
    int32_t seconds;
    int signal_after_ms;     // -1: none
    bool signal_pending;     // raised while blocked, before the wait
    int expect_sleeps;
    bool expect_shutdown;
    double min_s, max_s;
};

TEST_F(MainTest, IdleWithoutHookSleepsInStepsAndEndsOnShutdown)
{
    const QuietCase cases[] = {
        {"one sleep for a short wait", 2, -1, false, 1, false, 1.5, 3.5},
        {"steps of the longest sleep", 7, -1, false, 2, false, 6.5, 8.5},
        {"a shutdown signal ends it", 30, 300, false, 1, true, 0.2, 1.5},
        {"a signal just before the sleep ends it", 30, -1, true, 1, true, 0, 1.0},
    };
    // The expected sleep counts rest on this value. With steps of 5 seconds a wait of 7 is one
    // sleep of 5 and one of 2; another step length needs another table.
    ASSERT_EQ(KIV_MAIN_IDLE_STEP_MS, 5000);
    kiv_app_idle_hook saved = callbacks()->idle_hook;
    callbacks()->idle_hook = nullptr;
    pthread_t self = pthread_self();
    for (const QuietCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The signal cases leave the flag set, which would end the next case before it sleeps.
        kiv_system_set_shutdown(false);
        sigset_t term, before;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        if (c.signal_pending) {
            // While blocked, the signal sent to this thread stays pending. It can only take effect
            // if the sleep itself lifts the block as it begins; otherwise the wait would run its
            // full 30 seconds.
            pthread_sigmask(SIG_BLOCK, &term, &before);
            pthread_kill(self, SIGTERM);
        }
        // A timer sends the later signal: no second thread, which the i386
        // emulator cannot have while a signal is handled.
        timer_t timer;
        if (c.signal_after_ms >= 0) {
            struct sigevent ev;
            memset(&ev, 0, sizeof ev);
            ev.sigev_notify = SIGEV_SIGNAL;
            ev.sigev_signo = SIGTERM;
            ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &ev, &timer), 0);
            struct itimerspec at;
            memset(&at, 0, sizeof at);
            // The nanoseconds must stay below one second, so signal_after_ms has to be under 1000:
            // 300 becomes 300000000. The interval is left at zero, which makes the timer fire
            // once.
            at.it_value.tv_nsec = (long)c.signal_after_ms * 1000000L;
            ASSERT_EQ(timer_settime(timer, 0, &at, NULL), 0);
        }
        // Set to zero right before the wait, so that only sleeps of this wait are counted.
        g_ppoll_calls = 0;
        double start = now_s();
        EXPECT_EQ(handle_idle(c.seconds, false, false), 0);
        double took = now_s() - start;
        if (c.signal_after_ms >= 0)
            timer_delete(timer);
        // Restored only after the wait, to keep the signal blocked right up to the sleep. The old
        // mask was saved only in the pending case, hence the condition.
        if (c.signal_pending)
            pthread_sigmask(SIG_SETMASK, &before, NULL);
        EXPECT_EQ(g_ppoll_calls.load(), c.expect_sleeps);
        EXPECT_EQ(kiv_system_is_shutdown(), c.expect_shutdown);
        EXPECT_GE(took, c.min_s);
        EXPECT_LE(took, c.max_s);
    }
    kiv_system_set_shutdown(false);
    callbacks()->idle_hook = saved;
}

// The size is only what the header announces. The body is passed separately, so a case can
// announce more bytes than it hands over.
kiv_proto::request request(const char *name, uint32_t size)
{
    kiv_proto::request r;
    r.set_name(name);
    r.set_size(size);
    return r;
}

kiv_proto::message message(const char *name, uint32_t size)
{
    kiv_proto::message m;
    m.set_name(name);
    m.set_size(size);
    m.set_instance_id("controller");
    return m;
}

// One request and the reply it must get. The expected status decides which of the other fields
// count: 1000 uses the error code and the reason, 500 only the reason, and 200 neither.
struct RequestCase {
    const char *name;
    uint32_t mode;
    std::string request;
    std::string body;
    bool body_missing;           // the header announced more than the packet holds
    int expect_status;           // response status
    int expect_error_code;       // protocol error code (status 1000)
    std::string expect_reason;   // reason of a 500 body, or protocol error details
    const char *expect_app;      // call the program's handler saw, or nullptr
    const char *expect_log;      // code logged at error level, or nullptr
};

std::string serialised(const google::protobuf::MessageLite &m)
{
    return m.SerializeAsString();
}

// The cases run in order against one stored registration. Upper-case uuids with a role come first,
// then the registration that must remain, then the ones that are refused; moving them changes what
// the checks after the loop prove.
TEST_F(MainTest, LibraryRequests)
{
    kiv_control_proto::register_input with_uuid;
    with_uuid.set_host_uuid("11111111-2222-3333-4444-555555555555");
    kiv_control_proto::register_input empty_uuid;
    // Set but empty, which protobuf keeps apart from a field that was never set. Both must be
    // refused as missing.
    empty_uuid.set_host_uuid("");
    // Both identifiers end up in the header of every later request.
    kiv_control_proto::register_input upper_case;
    upper_case.set_host_uuid("0A1B2C3D-0000-4000-8000-000000000001");
    upper_case.set_role_instance_uuid("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
    kiv_control_proto::register_input role_header;
    // A well-formed host uuid, so the role is the only ground for refusal. It differs from the
    // accepted one, so the final checks would also notice a host uuid stored before the role was
    // examined.
    role_header.set_host_uuid("22222222-2222-3333-4444-555555555555");
    role_header.set_role_instance_uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\r\nX-Evil: 1");
    kiv_control_proto::register_input long_host;
    long_host.set_host_uuid(std::string(300, 'a'));
    kiv_control_proto::register_input no_hyphens;
    // The right 32 hex digits, so only the missing hyphens can get it refused.
    no_hyphens.set_host_uuid("22222222222233334444555555555555");
    kiv_control_proto::transport_config_input no_version;
    no_version.mutable_config()->set_account_id("acct");
    kiv_control_proto::config_input config;
    config.mutable_config()->set_log_level(kiv_config::info);
    config.mutable_config()->set_log_mode(kiv_config::log_mode_embed);
    config.mutable_config()->set_compress_level(kiv_config::compress_level_none);
    // Every byte says that another one follows, so the first protobuf field tag never ends and
    // parsing fails for any message type.
    std::string garbage("\xff\xff\xff", 3);

    const RequestCase cases[] = {
        {"initialize ignores its body", KIV_MODE_AGENT, "kiv_initialize", garbage, false, 200, 0, "", nullptr, nullptr},
        {"initialize with a missing body", KIV_MODE_AGENT, "kiv_initialize", "", true, 200, 0, "", nullptr, nullptr},
        {"config that does not parse", KIV_MODE_AGENT, "kiv_config", garbage, false, 1000, 400,
         "failed to parse request parameters", nullptr, "KIV00065"},
        {"config whose body is not all there", KIV_MODE_LOCAL, "kiv_config", serialised(config), true, 1000, 400,
         "failed to parse request parameters", nullptr, "KIV00065"},
        {"config in local mode", KIV_MODE_LOCAL, "kiv_config", serialised(config), false, 200, 0, "", nullptr, nullptr},
        {"a longer name is the program's", KIV_MODE_AGENT, "kiv_configX", "ab", false, 200, 0, "",
         "request kiv_configX 2", nullptr},
        {"program request with a missing body", KIV_MODE_AGENT, "app_thing", "", true, 1000, 400,
         "failed to parse request parameters", nullptr, "KIV00065"},
        {"register without host uuid, agent", KIV_MODE_AGENT, "kiv_register", "", false, 500, 0,
         "no host uuid for agent registration", nullptr, "KIV00082"},
        {"register without host uuid, remote", KIV_MODE_REMOTE, "kiv_register", "", false, 500, 0,
         "no host uuid for agent registration", nullptr, "KIV00082"},
        {"register with an empty host uuid, agent", KIV_MODE_AGENT, "kiv_register", serialised(empty_uuid), false,
         500, 0, "no host uuid for agent registration", nullptr, "KIV00082"},
        {"register without host uuid, local", KIV_MODE_LOCAL, "kiv_register", "", false, 200, 0, "", nullptr, nullptr},
        {"register with upper-case uuids", KIV_MODE_AGENT, "kiv_register", serialised(upper_case), false, 200, 0,
         "", nullptr, nullptr},
        {"register with host uuid", KIV_MODE_AGENT, "kiv_register", serialised(with_uuid), false, 200, 0, "",
         nullptr, nullptr},
        // Refused, and the registration above stays (checked below).
        {"register with a header line in the role", KIV_MODE_AGENT, "kiv_register", serialised(role_header), false,
         500, 0, "role instance uuid is not a uuid", nullptr, "KIV00082"},
        {"register with a host uuid of 300 characters", KIV_MODE_AGENT, "kiv_register", serialised(long_host),
         false, 500, 0, "host uuid is not a uuid", nullptr, "KIV00082"},
        {"register with a host uuid without hyphens", KIV_MODE_AGENT, "kiv_register", serialised(no_hyphens),
         false, 500, 0, "host uuid is not a uuid", nullptr, "KIV00082"},
        {"register with a host uuid of 300 characters, local", KIV_MODE_LOCAL, "kiv_register",
         serialised(long_host), false, 500, 0, "host uuid is not a uuid", nullptr, "KIV00082"},
        {"register that does not parse", KIV_MODE_AGENT, "kiv_register", garbage, false, 1000, 400,
         "failed to parse request parameters", nullptr, "KIV00065"},
        {"transport config without version", KIV_MODE_AGENT, "kiv_transport_config", serialised(no_version), false,
         200, 0, "", nullptr, nullptr},
        {"transport config that does not parse", KIV_MODE_AGENT, "kiv_transport_config", garbage, false, 1000, 400,
         "failed to parse request parameters", nullptr, "KIV00065"},
    };
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        kiv_config_get_state()->mode = c.mode;
        KivLogCapture capture;
        // A missing body is a null pointer with a size 5 above what the case holds, so even an
        // empty body announces 5 bytes. A body that is merely empty has size 0 and a pointer that
        // is not null.
        int32_t status = handle_request(request(c.request.c_str(), (uint32_t)c.body.size() + (c.body_missing ? 5 : 0)),
                                        c.body_missing ? nullptr : (const uint8_t *)c.body.data());
        // Zero even for refused requests: the failure goes to the controller in the reply and does
        // not end the session.
        EXPECT_EQ(status, 0);
        std::string body;
        kiv_proto::header header = built(&body);
        ASSERT_TRUE(header.has_response());
        EXPECT_EQ(header.response().status(), c.expect_status);
        // A protocol error carries its code and details in the packet header, a failed request
        // carries a serialised error in the body, and success here has no body at all.
        if (c.expect_status == 1000) {
            EXPECT_EQ(header.response().protocol_error_code(), c.expect_error_code);
            EXPECT_EQ(header.response().protocol_error_details(), c.expect_reason);
        } else if (c.expect_status == 500) {
            kiv_control_proto::error_details error;   // every error reply has one reason
            ASSERT_TRUE(error.ParseFromString(body));
            EXPECT_EQ(error.reason(), c.expect_reason);
        } else {
            EXPECT_EQ(header.response().size(), 0u);
        }
        if (c.expect_app != nullptr) {
            ASSERT_EQ(g_app_calls.size(), 1u);
            EXPECT_EQ(g_app_calls[0], c.expect_app);
        } else {
            EXPECT_TRUE(g_app_calls.empty());
        }
        if (c.expect_log != nullptr) {
            EXPECT_TRUE(capture.has(c.expect_log, KIV_LOG_ERROR)) << capture.raw();
        }
    }
    // The registration that was accepted is stored, and nothing of the refused ones.
    EXPECT_EQ(kiv_test_slurp(root_dir() + "/etc/host_uuid"), "11111111-2222-3333-4444-555555555555\n");
    // An earlier accepted registration carried a role uuid, but the last accepted one did not, so
    // no role may be left on disk or in memory.
    EXPECT_FALSE(kiv_test_exists(root_dir() + "/etc/role_instance_uuid"));
    EXPECT_STREQ(kiv_config_get_host_uuid(), "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(kiv_config_get_role_instance_uuid(), nullptr);
}

TEST_F(MainTest, HostMetadataReplyCarriesTheRecord)
{
    std::string body;
    // The three bytes are no meaningful input; the request must succeed whatever its body holds.
    ASSERT_EQ(handle_request(request("kiv_get_host_metadata", 3), (const uint8_t *)"abc"), 0);
    kiv_proto::header header = built(&body);
    EXPECT_EQ(header.response().status(), 200);
    kiv_control_proto::get_host_metadata_output output;
    ASSERT_TRUE(output.ParseFromString(body));
    EXPECT_EQ(output.metadata().data_checksum().size(), 20u);
    EXPECT_GT(output.metadata().data().elem_size(), 0);
}

TEST_F(MainTest, HostMetadataWithoutARecordIsAnError)
{
    // Local mode has no host metadata.
    kiv_config_get_state()->mode = KIV_MODE_LOCAL;
    std::string body;
    ASSERT_EQ(handle_request(request("kiv_get_host_metadata", 3), (const uint8_t *)"abc"), 0);
    kiv_proto::header header = built(&body);
    EXPECT_EQ(header.response().status(), 500);
    // This request has its own error type, so the reason is parsed with that type and not with the
    // common error details.
    kiv_control_proto::get_host_metadata_error error;
    ASSERT_TRUE(error.ParseFromString(body));
    EXPECT_EQ(error.reason(), "failed to fetch host metadata");
}

TEST_F(MainTest, UnknownRequestWithoutProgramHandler)
{
    kiv_app_request_handler saved = callbacks()->app_request_handler;
    callbacks()->app_request_handler = nullptr;
    KivLogCapture capture;
    EXPECT_EQ(handle_request(request("master_thing", 0), (const uint8_t *)""), 0);
    kiv_proto::header header = built();
    EXPECT_EQ(header.response().status(), 1000);
    EXPECT_EQ(header.response().protocol_error_code(), 404);
    EXPECT_EQ(header.response().protocol_error_details(), "no request handler is registered");
    EXPECT_TRUE(capture.has("KIV00078", KIV_LOG_ERROR, "received unknown request: master_thing"));
    // Reached even when a check above fails, because those checks are EXPECT and not ASSERT; later
    // tests need the handler back.
    callbacks()->app_request_handler = saved;
}

// A status of 1 from the program's handler must come back unchanged for requests and for messages
// alike, whatever reply was built.
TEST_F(MainTest, ProgramHandlerStatusIsPassedOn)
{
    g_app_status = 1;
    EXPECT_EQ(handle_request(request("master_thing", 0), (const uint8_t *)""), 1);
    EXPECT_EQ(handle_message(message("master_note", 0), (const uint8_t *)""), 1);
}

TEST_F(MainTest, Messages)
{
    kiv_control_proto::idle_message idle;
    idle.set_timeout(7);
    std::string idle_body = idle.SerializeAsString();

    // A starting value other than 7, so that the 7 below can only have come from the message.
    kiv_main_set_idle_timeout(300);
    EXPECT_EQ(handle_message(message("kiv_idle", (uint32_t)idle_body.size()), (const uint8_t *)idle_body.data()), 0);
    EXPECT_EQ(kiv_main_get_idle_timeout(), 7);

    // A body without the timeout, or one that is not all there, is dropped
    // and the old time-out stays.
    {
        KivLogCapture capture;
        // An empty body parses as a message whose time-out is not set, while a null body is one
        // that did not arrive in full. Each must log its own record, hence the count of two.
        EXPECT_EQ(handle_message(message("kiv_idle", 0), (const uint8_t *)""), 0);
        EXPECT_EQ(handle_message(message("kiv_idle", 9), nullptr), 0);
        EXPECT_EQ(capture.find("KIV00066", KIV_LOG_ERROR, "[PROTO] failed to parse message kiv_idle").size(), 2u);
        EXPECT_EQ(kiv_main_get_idle_timeout(), 7);
    }
    // A time-out beyond the signed range does not turn negative.
    idle.set_timeout(0xFFFFFFF0u);
    // Taken as a signed 32-bit number this time-out would be -16, and a negative wait ends at
    // once. The test asks only for a positive result, not for a particular limit.
    idle_body = idle.SerializeAsString();
    handle_message(message("kiv_idle", (uint32_t)idle_body.size()), (const uint8_t *)idle_body.data());
    EXPECT_GT(kiv_main_get_idle_timeout(), 0);

    // Shut down whatever the body.
    EXPECT_EQ(handle_message(message("kiv_shutdown", 3), (const uint8_t *)"\xff\xff\xff"), 3);
    // The status 3 tells the caller to shut down; it is the one that ends an idle wait even when a
    // status of 1 is passed over.
    EXPECT_EQ(handle_message(message("kiv_shutdown", 3), nullptr), 3);

    // Other messages go to the program, or are dropped without one.
    EXPECT_EQ(handle_message(message("app_note", 2), (const uint8_t *)"hi"), 0);
    // The calls are counted over the whole test, so this also shows that none of the idle and
    // shutdown messages before reached the program.
    ASSERT_EQ(g_app_calls.size(), 1u);
    EXPECT_EQ(g_app_calls[0], "message app_note 2");
    kiv_app_message_handler saved = callbacks()->app_message_handler;
    callbacks()->app_message_handler = nullptr;
    KivLogCapture capture;
    EXPECT_EQ(handle_message(message("app_note", 0), (const uint8_t *)""), 0);
    EXPECT_TRUE(capture.has("KIV00079", KIV_LOG_ERROR, "received unknown message: app_note"));
    callbacks()->app_message_handler = saved;
}

TEST_F(MainTest, CheckinBody)
{
    ASSERT_TRUE(make_complex_message("kiv_hello"));
    Packet p = built_packet();
    ASSERT_NE(p.body, nullptr);
    EXPECT_EQ(p.header.message().name(), "kiv_hello");
    EXPECT_EQ(p.header.message().instance_id(), "maintest");
    kiv_control_proto::checkin_message checkin;
    // The body is parsed by the length in the header and not to the end of the packet, since
    // sections may follow a message body.
    ASSERT_TRUE(checkin.ParseFromArray(p.body, (int)p.header.message().size()));
    EXPECT_EQ(checkin.app_version(), "9.9.9");
    EXPECT_EQ(checkin.kiv_version(), "2.24.1");
    EXPECT_EQ(checkin.platform(), "Linux-i386-libc6_2.7");
    // The has_ checks tell a version that was left out from one sent as an empty string.
    EXPECT_FALSE(checkin.has_app_config_version());
    EXPECT_FALSE(checkin.has_transport_config_version());
}

// The sender reads the dump through the descriptor that was checked: by then
// the name may be another file (a file renamed over it, a link planted in /tmp).
TEST_F(MainTest, CoredumpIsReadThroughTheCheckedDescriptor)
{
    KivTempDir dir;
    const std::string core = dir.path() + "/core", other = dir.path() + "/other";
    // Three bytes more than one chunk, so the data has to be split, and a lost or misplaced last
    // piece shows in the comparison.
    const std::string dump = std::string(KIV_COREDUMP_CHUNK, 'D') + "end";   // two chunks
    ASSERT_TRUE(kiv_test_write_file(core, dump, 0600));
    // Opened before the rename. The descriptor stays tied to this file even after its name has
    // come to mean another one.
    int fd = open(core.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kiv_test_write_file(other, "OTHER", 0600));
    // From here on the path leads to the file holding OTHER, while the descriptor still reads the
    // dump. A sender that opened the path again would send the wrong bytes.
    ASSERT_EQ(rename(other.c_str(), core.c_str()), 0);
    // Without a session the send fails; the packet it built stays to be read.
    KivLogCapture capture;
    EXPECT_FALSE(kiv_send_coredump(nullptr, core.c_str(), fd));
    capture.stop();
    close(fd);
    Packet p = built_packet();
    ASSERT_NE(p.body, nullptr);
    ASSERT_EQ(p.header.message().name(), "kiv_coredump");
    // section: 32-bit big-endian length, section header, data
    const uint8_t *data = p.data;
    const uint32_t len = p.len;
    std::string sent;
    // The sections begin right behind the message body.
    size_t at = (size_t)(p.body - data) + p.header.message().size();
    while (at + 4 <= len) {
        // The first three bytes are widened before the shift, because a byte of 0x80 or more moved
        // up by 24 bits would run into the sign of an int.
        uint32_t l = ((uint32_t)data[at] << 24) | ((uint32_t)data[at + 1] << 16) | ((uint32_t)data[at + 2] << 8) |
                     data[at + 3];
        kiv_proto::section_header head;
        ASSERT_TRUE(head.ParseFromArray(data + at + 4, (int)l));
        // Moves past the length and the section header to the data. A section with a header of 10
        // bytes and 100 bytes of data thus advances the position by 4 + 10, then by 100.
        at += 4 + l;
        // The size comes from the packet, so it is checked before the append reads that many
        // bytes.
        ASSERT_LE(at + head.size(), len);
        if (head.name() == "kiv_coredump_chunk")
            sent.append((const char *)data + at, head.size());
        // Sections with other names are skipped, but their data still has to be stepped over to
        // find the next length.
        at += head.size();
    }
    // Equal only if all chunks are there, in order, and were read from the file that was opened
    // first.
    EXPECT_EQ(sent, dump);
}

}  // namespace
