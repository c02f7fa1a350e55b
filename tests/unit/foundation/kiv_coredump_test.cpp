// The kernel's crash-dump settings while the master captures its own dumps,
// and the dump a crash left: only ever on the sandbox's stand-ins for the
// kernel's files and in its private /tmp.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "jov_coredump.h"
#include "kiv_coredump.h"
#include "kiv_log.h"
#include "kiv_test_support.h"

namespace {

// The initialiser runs before main, so the environment is registered before a test starts.
// GoogleTest takes ownership of the object; the pointer is kept only so that the call has
// something to initialise and must not be deleted.
const ::testing::Environment *const kSystemLayer = ::testing::AddGlobalTestEnvironment(new KivSystemLayer);

const char kPattern[] = "/proc/sys/kernel/core_pattern";
const char kUsesPid[] = "/proc/sys/kernel/core_uses_pid";

// Both files must be reachable and on a file system whose type is not 0x9fa0. A failing statfs
// counts as "no", so the tests skip instead of writing to the host's settings.
bool on_stand_ins()
{
    struct statfs a, b;
    return statfs(kPattern, &a) == 0 && statfs(kUsesPid, &b) == 0 && a.f_type != 0x9fa0 && b.f_type != 0x9fa0;
}

class KivCoredump : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!on_stand_ins())
            GTEST_SKIP() << "the kernel's own crash-dump files: run inside tests/sandbox/kiv-sandbox";
        ASSERT_TRUE(kiv_test_read_file(kPattern, &saved_pattern_));
        ASSERT_TRUE(kiv_test_read_file(kUsesPid, &saved_uses_pid_));
        ASSERT_EQ(getrlimit(RLIMIT_CORE, &saved_limit_), 0);
        // The trailing newline is a marker. A pattern put back by the disable reads "core-%e",
        // while one that was not written still reads "core-%e\n", so the tests can tell a restore
        // from an untouched file.
        ASSERT_TRUE(kiv_test_write_file(kPattern, "core-%e\n"));
        ASSERT_TRUE(kiv_test_write_file(kUsesPid, "1\n"));
        // The hard limit stays at the value the enable sets: raising it
        // back above needs CAP_SYS_RESOURCE, which a container may lack.
        struct rlimit small = {4096, 104857600};
        // The soft limit starts below the hard one, so the enable's rise from 4096 to 104857600
        // shows and stays within what an unprivileged process may do.
        ASSERT_EQ(setrlimit(RLIMIT_CORE, &small), 0);
        // The tests can share one process, so nothing remembered from an earlier enable may reach
        // this one.
        jov_system_reset_coredump_state();
        armed_ = true;
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even when SetUp skipped, and then nothing was saved that could
        // be written back.
        if (!armed_)
            return;
        jov_system_reset_coredump_state();
        kiv_test_write_file(kPattern, saved_pattern_);
        kiv_test_write_file(kUsesPid, saved_uses_pid_);
        setrlimit(RLIMIT_CORE, &saved_limit_);
    }

    static struct rlimit core_limit()
    {
        // If getrlimit fails the zeros remain, and they match none of the limits the tests expect.
        struct rlimit l = {0, 0};
        getrlimit(RLIMIT_CORE, &l);
        return l;
    }

private:
    bool armed_ = false;
    std::string saved_pattern_, saved_uses_pid_;
    struct rlimit saved_limit_;
};

TEST_F(KivCoredump, EnableThenDisableRoundTrip)
{
    ASSERT_TRUE(kiv_system_enable_zo_coredump());
    EXPECT_EQ(kiv_test_slurp(kPattern), "/tmp/zo-coredump");
    EXPECT_EQ(kiv_test_slurp(kUsesPid), "0");
    EXPECT_EQ(core_limit().rlim_cur, 104857600u);
    EXPECT_EQ(core_limit().rlim_max, 104857600u);

    // A second enable must not save our own values as the system's.
    ASSERT_TRUE(kiv_system_enable_zo_coredump());

    // After two enables a single disable must bring back the first values: soft limit 4096, not
    // 104857600.
    ASSERT_TRUE(kiv_system_disable_zo_coredump());
    EXPECT_EQ(kiv_test_slurp(kPattern), "core-%e");
    EXPECT_EQ(kiv_test_slurp(kUsesPid), "1");
    EXPECT_EQ(core_limit().rlim_cur, 4096u);
    EXPECT_EQ(core_limit().rlim_max, 104857600u);
}

TEST_F(KivCoredump, DisableWithoutEnableTouchesNothing)
{
    // Disabling with nothing saved still reports success. The newline that survives in both files
    // shows that neither was rewritten.
    ASSERT_TRUE(kiv_test_write_file(kPattern, "|/usr/lib/handler %p\n"));
    EXPECT_TRUE(kiv_system_disable_zo_coredump());
    EXPECT_EQ(kiv_test_slurp(kPattern), "|/usr/lib/handler %p\n");
    EXPECT_EQ(kiv_test_slurp(kUsesPid), "1\n");
    EXPECT_EQ(core_limit().rlim_cur, 4096u);
}

TEST_F(KivCoredump, AnEmptyPatternIsRestoredAsAZeroByte)
{
    ASSERT_TRUE(kiv_test_write_file(kPattern, ""));
    KivLogCapture log;
    // An unreadable old pattern costs only a warning; the enable itself still succeeds.
    ASSERT_TRUE(kiv_system_enable_zo_coredump());
    log.stop();
    EXPECT_TRUE(log.has("JOV00216", KIV_LOG_WARNING, "Failed to read coredump file pattern."));
    ASSERT_TRUE(kiv_system_disable_zo_coredump());
    EXPECT_EQ(kiv_test_slurp(kPattern), std::string(1, '\0'));
}

TEST_F(KivCoredump, AWriteThatDoesNotTakeIsAFailureAndChangesNothing)
{
    // The pattern "file" swallows every write and reads back empty.
    int rc = kiv_test_run_child([]() {
        // The child gets its own mount namespace, and the tree is made private before the bind, or
        // the mount could propagate back to the parent. Exit code 10 means this preparation
        // failed; each higher code names the check that did.
        if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
            mount("/dev/null", kPattern, NULL, MS_BIND, NULL) != 0)
            return 10;
        KivLogCapture log;
        bool ok = kiv_system_enable_zo_coredump();
        log.stop();
        if (ok)
            return 11;
        if (!log.has("JOV00217", KIV_LOG_WARNING, "Failed to set coredump file parameters."))
            return 12;
        struct rlimit l;
        getrlimit(RLIMIT_CORE, &l);
        // A failed enable must leave the limits as SetUp made them, soft 4096 and hard 104857600.
        if (l.rlim_cur != 4096 || l.rlim_max != 104857600)
            return 13;
        // Nothing was changed, so there is nothing to put back.
        return kiv_system_disable_zo_coredump() ? 0 : 14;
    });
    EXPECT_EQ(rc, 0);
    // Only the pattern was covered by a mount in the child. This file is the same one in both
    // processes, so a write left behind by the child would show here.
    EXPECT_EQ(kiv_test_slurp(kUsesPid), "1\n");
}

TEST_F(KivCoredump, AFileThatCannotBeWrittenStopsTheChangeBeforeItStarts)
{
    int rc = kiv_test_run_child([]() {
        // A bind remount changes the flags of an existing mount, so the file is first bound onto
        // itself and then made read-only. The pattern stays writable.
        if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
            mount(kUsesPid, kUsesPid, NULL, MS_BIND, NULL) != 0 ||
            mount(NULL, kUsesPid, NULL, MS_REMOUNT | MS_BIND | MS_RDONLY, NULL) != 0)
            return 10;
        KivLogCapture log;
        bool ok = kiv_system_enable_zo_coredump();
        log.stop();
        return ok ? 11 : log.has("JOV00217", KIV_LOG_WARNING) ? 0 : 12;
    });
    EXPECT_EQ(rc, 0);
    // The pattern could have been written in the child, so its intact newline shows that the
    // enable gave up before touching it.
    EXPECT_EQ(kiv_test_slurp(kPattern), "core-%e\n");
    EXPECT_EQ(core_limit().rlim_cur, 4096u);
}

// ---------------------------------------------------------------------------
// The core file

struct CoreCase {
    // Printed with a failure. The text "none" is also compared in the loop, so renaming that case
    // changes what is checked.
    const char *what;
    // Brings /tmp into the state of the case; false means the preparation failed, not the code
    // under test.
    std::function<bool()> make;
    bool found;
};

TEST(KivCoredumpFile, CoreFileOnlyWhenRootsRegularFileWithOneLink)
{
    if (!on_stand_ins())
        GTEST_SKIP() << "/tmp is the host's: run inside tests/sandbox/kiv-sandbox";
    const std::string core = KIV_COREDUMP_FILE;
    const std::string other = "/tmp/zo-coredump.other";
    // Each refused case breaks one condition: a symbolic link, a foreign owner, a link count of 2,
    // or a type other than a regular file. The fifo also shows that the check does not hang, since
    // a plain open for reading waits for a writer.
    const CoreCase cases[] = {
        {"none", [] { return true; }, false},
        {"a dump of root's", [&] { return kiv_test_write_file(core, "ELF", 0600); }, true},
        {"a link to a file of root's",
         [&] { return kiv_test_write_file(other, "ELF", 0600) && symlink(other.c_str(), core.c_str()) == 0; }, false},
        {"a file of another user's",
         [&] { return kiv_test_write_file(core, "ELF", 0600) && chown(core.c_str(), 1000, 1000) == 0; }, false},
        {"a second name of another file",
         [&] { return kiv_test_write_file(other, "ELF", 0600) && link(other.c_str(), core.c_str()) == 0; }, false},
        {"a directory", [&] { return mkdir(core.c_str(), 0700) == 0; }, false},
        {"a fifo", [&] { return mkfifo(core.c_str(), 0600) == 0; }, false},
    };
    for (const CoreCase &c : cases) {
        ASSERT_TRUE(c.make()) << c.what;
        char path[KIV_COREDUMP_PATH_SIZE] = "";
        // Starts negative, so a refused case passes whether the call leaves it alone or sets -1.
        int fd = -2;
        KivLogCapture log;
        bool found = kiv_system_get_coredump_file(path, &fd);
        log.stop();
        EXPECT_EQ(found, c.found) << c.what;
        EXPECT_STREQ(path, c.found ? "/tmp/zo-coredump" : "") << c.what;
        EXPECT_EQ(fd >= 0, c.found) << c.what;
        if (fd >= 0)
            close(fd);
        // With "none" there is nothing to complain about, and the log is not looked at.
        if (!c.found && strcmp(c.what, "none") != 0) {
            EXPECT_TRUE(log.has("JOV00238", KIV_LOG_WARNING)) << c.what;
        }
        // unlink does not remove a directory and rmdir removes nothing else, so both are tried and
        // their failures ignored. The next case needs the names free: link, symlink, mkdir and
        // mkfifo fail on an existing one.
        unlink(core.c_str());
        rmdir(core.c_str());
        unlink(other.c_str());
    }
}

// The checks hold for the descriptor handed out: whatever the name points to
// by the time the dump is read, the bytes are those of the file checked.
TEST(KivCoredumpFile, CoreFileIsReadThroughTheCheckedDescriptor)
{
    if (!on_stand_ins())
        GTEST_SKIP() << "/tmp is the host's: run inside tests/sandbox/kiv-sandbox";
    const std::string core = KIV_COREDUMP_FILE;
    const std::string other = "/tmp/zo-coredump.other";
    const std::string secret = "/tmp/zo-coredump.secret";
    struct Swap {
        const char *what;
        std::function<bool()> make;
    };
    const Swap swaps[] = {
        {"renamed over", [&] { return kiv_test_write_file(other, "OTHER", 0600) && rename(other.c_str(), core.c_str()) == 0; }},
        {"a link to another file",
         [&] { return kiv_test_write_file(secret, "SECRET", 0600) && unlink(core.c_str()) == 0 &&
                      symlink(secret.c_str(), core.c_str()) == 0; }},
        {"removed", [&] { return unlink(core.c_str()) == 0; }},
    };
    for (const Swap &sw : swaps) {
        ASSERT_TRUE(kiv_test_write_file(core, "ELF dump", 0600)) << sw.what;
        char path[KIV_COREDUMP_PATH_SIZE] = "";
        int fd = -1;
        ASSERT_TRUE(kiv_system_get_coredump_file(path, &fd)) << sw.what;
        ASSERT_GE(fd, 0) << sw.what;
        // The swap falls between the check and the read. An open descriptor keeps its file alive
        // after the name is renamed over or removed, so the first bytes must still come.
        ASSERT_TRUE(sw.make()) << sw.what;
        char buf[64];
        ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        // A failed read gives -1, which becomes length 0 here instead of a huge size_t.
        EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "ELF dump") << sw.what;
        unlink(core.c_str());
        unlink(other.c_str());
        unlink(secret.c_str());
    }
}

}  // namespace
