#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "jov_config_entry.h"
#include "kiv_lock.h"
#include "kiv_test_support.h"

namespace {

// Descriptors of this process open on `path`, with their close-on-exec flags.
std::vector<int> fds_on(const std::string &path)
{
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    while (struct dirent *e = readdir(dir)) {
        char target[PATH_MAX];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (path == target)
            fds.push_back(atoi(e->d_name));
    }
    closedir(dir);
    return fds;
}

// True when another thread can take the process-wide mutex within the time.
bool global_mutex_free(int ms = 100)
{
    auto f = std::async(std::launch::async, [] {
        kiv_mutex_lock_global();
        kiv_mutex_unlock_global();
    });
    bool free = f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
    if (!free)
        return false;   // the future's destructor waits for the release below
    return true;
}

class KivLock : public KivTempDirTest {
protected:
    void SetUp() override { jov_config_set_dirs(nullptr, (tmp / "shared").c_str()); }
    void TearDown() override { jov_config_set_dirs(nullptr, nullptr); }
    std::string lock_path() { return tmp / "shared/etc/kiv.lock"; }
};

TEST_F(KivLock, NestedSharedLocksOpenTheFileOnceAndHoldTheMutex)
{
    mode_t old_umask = umask(0);   // the file must be owner-only by itself, not by the umask
    kiv_system_lock_shared();
    umask(old_umask);
    std::vector<int> fds = fds_on(lock_path());
    ASSERT_EQ(fds.size(), 1u) << "the first level opens the lock file (creating its directory)";
    EXPECT_EQ(kiv_test_file_mode(lock_path()), 0600);
    EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC) << "programs we start must not inherit the lock";

    kiv_system_lock_shared();
    EXPECT_EQ(fds_on(lock_path()), fds) << "a nested level opens nothing";

    std::atomic<bool> got(false);
    std::thread other([&] {
        kiv_mutex_lock_global();
        got = true;
        kiv_mutex_unlock_global();
    });
    kiv_system_unlock_shared();
    EXPECT_EQ(fds_on(lock_path()).size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(got) << "one level is still held, and with it the mutex";
    kiv_system_unlock_shared();
    other.join();
    EXPECT_TRUE(got);
    EXPECT_TRUE(fds_on(lock_path()).empty()) << "the last level closes the file";
}

TEST_F(KivLock, SecondProcessBlocksUntilTheLastLevelIsReleased)
{
    KivNotifyPipe go, got;
    // Forked before this process takes anything: a child forked while the
    // mutex is held would believe it holds it too.
    KivChild child([&] {
        char c;
        if (!go.receive(&c, 20000))
            return 2;
        kiv_system_lock_shared();
        got.send('L');
        kiv_system_unlock_shared();
        return 0;
    });
    kiv_system_lock_shared();
    kiv_system_lock_shared();
    go.send();
    EXPECT_FALSE(got.receive(nullptr, 300)) << "the child must wait for the lock";
    kiv_system_unlock_shared();
    EXPECT_FALSE(got.receive(nullptr, 300)) << "one level is still held";
    kiv_system_unlock_shared();
    EXPECT_TRUE(got.receive(nullptr, 10000));
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.exit_code(), 0);
}

TEST_F(KivLock, OnlyTheThreadThatTookTheSharedLockHoldsIt)
{
    auto other_thread_holds = [] { return std::async(std::launch::async, jov_system_holds_shared_lock).get(); };
    EXPECT_FALSE(jov_system_holds_shared_lock());
    kiv_mutex_lock_global();
    EXPECT_FALSE(jov_system_holds_shared_lock()) << "the process-wide mutex alone is not the shared lock";
    kiv_mutex_unlock_global();
    kiv_system_lock_shared();
    kiv_system_lock_shared();
    EXPECT_TRUE(jov_system_holds_shared_lock());
    EXPECT_FALSE(other_thread_holds());
    kiv_system_unlock_shared();
    EXPECT_TRUE(jov_system_holds_shared_lock()) << "one level is still held";
    kiv_system_unlock_shared();
    EXPECT_FALSE(jov_system_holds_shared_lock());
    EXPECT_FALSE(other_thread_holds());
}

TEST_F(KivLock, UnlockWithoutLockEndsTheProcess)
{
    EXPECT_DEATH(kiv_system_unlock_shared(), "Bad thread synchronization state");
}

TEST_F(KivLock, UnusableSharedDirectoryEndsTheProcess)
{
    ASSERT_TRUE(tmp.write("plain", "not a directory"));
    jov_config_set_dirs(nullptr, (tmp / "plain/shared").c_str());
    EXPECT_DEATH(kiv_system_lock_shared(),
                 "Failed to aquire shared system lock: \\(20\\) Not a directory \\(not running as root or forgot "
                 "--share-dir\\?\\)");
}

TEST(KivMutex, RecursiveMutexAndDestroyClearsTheHandle)
{
    kiv_mutex *m = kiv_mutex_create();
    ASSERT_NE(m, nullptr);
    kiv_mutex_lock(m);
    kiv_mutex_lock(m);   // recursive: no deadlock
    auto other = std::async(std::launch::async, [m] {
        kiv_mutex_lock(m);
        kiv_mutex_unlock(m);
    });
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    kiv_mutex_unlock(m);
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    kiv_mutex_unlock(m);
    EXPECT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    kiv_mutex_destroy(&m);
    EXPECT_EQ(m, nullptr);
    EXPECT_DEATH(kiv_mutex_unlock_global(), "Bad thread synchronization state");
}

TEST(KivEvent, WaitReleasesTheMutexUntilPosted)
{
    ASSERT_EQ(jov_event_init(), 0);
    kiv_mutex_lock_global();
    std::thread poster([] {
        // Only possible while the waiter has let go of the mutex.
        kiv_mutex_lock_global();
        kiv_event_post();
        kiv_mutex_unlock_global();
    });
    kiv_event_wait();
    kiv_mutex_unlock_global();
    poster.join();
    EXPECT_TRUE(global_mutex_free());
}

int32_t answer(void *arg)
{
    return *(int32_t *)arg + 1;
}

int32_t slow(void *arg)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ((std::atomic<int> *)arg)->fetch_add(1);
    return 5;
}

TEST(KivThread, JoinTwiceGivesTheStoredResultAndFreeDetaches)
{
    int32_t in = 41;
    kiv_thread *t = kiv_thread_create(answer, &in);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(kiv_thread_join(t), 42);
    EXPECT_EQ(kiv_thread_join(t), 42);
    kiv_thread_free(t);

    // Freed while still running: the thread finishes on its own.
    std::atomic<int> ran(0);
    kiv_thread *bg = kiv_thread_create(slow, &ran);
    kiv_thread_free(bg);
    for (int i = 0; i < 3000 && ran == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ran, 1);
}

// Which thread ran the handler of a signal sent to the process.
std::atomic<long> g_handled_on(0);

void note_thread(int)
{
    g_handled_on = syscall(SYS_gettid);
}

// Waits for a byte on the pipe; the signals it blocks, as it found them.
int32_t wait_for_byte(void *arg)
{
    int fd = *(int *)arg;
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, NULL, &mask);
    char c;
    while (read(fd, &c, 1) < 0 && errno == EINTR) {
    }
    int32_t blocked = 0;
    for (int sig : {SIGTERM, SIGINT, SIGCHLD, SIGUSR1, SIGUSR2, SIGPIPE, SIGHUP, SIGALRM, SIGRTMIN})
        blocked += sigismember(&mask, sig) == 1;
    return blocked;
}

// A helper thread takes no signal: one sent to the process while the main
// thread holds it back waits for the main thread, and the creator's own mask
// is as it was. The creator takes the signal in when the helper is made and
// holds it back only after: a helper that started with its creator's mask
// would be the one thread left to take it.
TEST(KivThread, AHelperThreadBlocksEverySignalAndLeavesThemToTheMainThread)
{
    struct sigaction sa = {}, saved;
    sa.sa_handler = note_thread;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &saved), 0);
    sigset_t usr1, before, at_create, after;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, NULL, &before), 0);
    ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &usr1, NULL), 0);
    pthread_sigmask(SIG_BLOCK, NULL, &at_create);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    g_handled_on = 0;

    kiv_thread *helper = kiv_thread_create(wait_for_byte, &fds[0]);
    pthread_sigmask(SIG_BLOCK, NULL, &after);
    EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&at_create, SIGTERM));
    EXPECT_EQ(sigismember(&after, SIGUSR1), 0);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, NULL), 0);
    kill(getpid(), SIGUSR1);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(kiv_thread_join(helper), 9);
    kiv_thread_free(helper);
    EXPECT_EQ(g_handled_on.load(), 0) << "taken by the helper thread";

    pthread_sigmask(SIG_UNBLOCK, &usr1, NULL);   // the pending signal is taken here
    EXPECT_EQ(g_handled_on.load(), syscall(SYS_gettid));
    pthread_sigmask(SIG_SETMASK, &before, NULL);
    sigaction(SIGUSR1, &saved, NULL);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
