/*
 * Exercises the kiv_namespace handle functions against real kernel namespaces: handles are opened
 * by type and pid, entered and left, compared with the process's own, sorted, searched and closed.
 * A namespace is identified by its inode, so the tests stat the entries in /proc and compare the
 * result with the id in the handle. Foreign network namespaces belong to a child process that
 * unshares and then sleeps; a handle has to be opened while that child is alive. The log records
 * of a call are checked beside its return value, since codes and levels are part of what the tests
 * pin down.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <future>
#include <linux/capability.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "kiv_log.h"
#include "kiv_namespace.h"
#include "kiv_test_support.h"

// These tests run as root inside the test sandbox (ctest starts them there);
// the foreign namespaces are made by child processes of the test itself.

namespace {

// stat follows the ns link, so this is the inode of the namespace and not of the link. A failed
// lookup gives 0, and two failures would compare equal, which is why a test should make sure that
// one side is not 0 before it trusts a comparison.
uint32_t inode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (uint32_t)st.st_ino : 0;
}

// Reads thread-self because setns changes the calling thread alone; /proc/self shows the main
// thread's namespaces and would give a worker the wrong answer.
uint32_t thread_net_id()
{
    return inode_of("/proc/thread-self/ns/net");
}

// F_GETFD has no side effect and fails on a number that is not open. The kernel reuses the lowest
// free number, so ask before anything else opens a file.
bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// A child process that sits in a network namespace of its own.
class ForeignNet {
public:
    // The child sends only after unshare has succeeded, and the constructor waits for that, so
    // id() cannot pick up the namespace the child was born in.
    ForeignNet()
        : child_([this] {
              if (unshare(CLONE_NEWNET) != 0)
                  return 1;
              ready_.send();
              // The child has to stay: its /proc entry is what the tests open. pause returns after
              // a handled signal, hence the loop.
              for (;;)
                  pause();
          })
    {
        ok_ = ready_.receive();
    }
    bool ok() const { return ok_; }
    pid_t pid() const { return child_.pid(); }
    // Looked up anew on each call, so it holds only while the child lives; once its /proc entry is
    // gone the result is 0.
    uint32_t id() const { return inode_of("/proc/" + std::to_string(child_.pid()) + "/ns/net"); }

private:
    // Members are initialised in the order of declaration, whatever the constructor's list says.
    // Below child_, the lambda would use a pipe that is not constructed yet.
    KivNotifyPipe ready_;   // made before the child forks
    KivChild child_;
    bool ok_ = false;
};

class KivNamespace : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kiv_namespace_init(); }
};

TEST_F(KivNamespace, EnterAForeignNetworkNamespaceAndReturn)
{
    ForeignNet foreign;
    ASSERT_TRUE(foreign.ok());
    // Taken before any switch, as the value to which the thread must come back.
    const uint32_t home = thread_net_id();
    ASSERT_NE(home, 0u);
    ASSERT_NE(foreign.id(), home);

    kiv_namespace ns;
    KivLogCapture log;
    // On success open returns the pointer it was given, so the result is compared with &ns and not
    // just with null.
    ASSERT_EQ(kiv_namespace_open(KIV_NAMESPACE_NET, foreign.pid(), &ns), &ns);
    EXPECT_EQ(ns.id, foreign.id());
    EXPECT_EQ(ns.type, (uint32_t)KIV_NAMESPACE_NET);
    EXPECT_EQ(ns.pid, foreign.pid());
    EXPECT_TRUE(is_open(ns.descriptor));
    EXPECT_FALSE(kiv_namespace_is_default(&ns));

    ASSERT_TRUE(kiv_namespace_enter(&ns));
    EXPECT_EQ(thread_net_id(), foreign.id());
    kiv_namespace_exit(KIV_NAMESPACE_NET);
    EXPECT_EQ(thread_net_id(), home);

    // Leaving when already home is harmless.
    kiv_namespace_exit(KIV_NAMESPACE_NET);
    EXPECT_EQ(thread_net_id(), home);

    // Closing resets the descriptor in the handle to -1, so the number is kept here to ask the
    // kernel about it afterwards.
    int fd = ns.descriptor;
    EXPECT_EQ(kiv_namespace_close(&ns), 0);
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(ns.id, 0u);
    EXPECT_EQ(ns.type, (uint32_t)KIV_NAMESPACE_INVALID);
    EXPECT_EQ(ns.pid, 0);
    EXPECT_EQ(ns.descriptor, -1);
    EXPECT_EQ(kiv_namespace_close(&ns), -1);   // a second close closes nothing
    EXPECT_EQ(kiv_namespace_close(nullptr), 0);

    const std::string id = std::to_string(foreign.id());
    EXPECT_TRUE(log.has("JOV01507", KIV_LOG_TRACE, "Opened net namespace " + id + " of pid " + std::to_string(foreign.pid())));
    EXPECT_TRUE(log.has("JOV01511", KIV_LOG_TRACE, "Entered net namespace " + id));
    EXPECT_TRUE(log.has("JOV01512", KIV_LOG_TRACE, "Reverted to original net namespace"));
    EXPECT_TRUE(log.has("JOV01508", KIV_LOG_ERROR, "The namespace handle is not valid (possible double close)"));
}

// setns moves only the calling thread.
TEST_F(KivNamespace, EnterAndExitActOnTheCallingThreadOnly)
{
    ForeignNet foreign;
    ASSERT_TRUE(foreign.ok());
    const uint32_t home = thread_net_id();
    kiv_namespace ns;
    ASSERT_NE(kiv_namespace_open(KIV_NAMESPACE_NET, foreign.pid(), &ns), nullptr);

    // The promises hold the worker inside the foreign namespace while this thread checks its own.
    // Without may_leave the worker could be home again before the check, and the test would pass
    // even if enter moved the whole process.
    std::promise<uint32_t> inside;
    std::promise<void> may_leave;
    std::promise<uint32_t> after;
    std::thread worker([&] {
        bool entered = kiv_namespace_enter(&ns);
        // A failed enter is reported as 0, which shows as a mismatch; throwing or returning early
        // would leave the main thread with a broken promise.
        inside.set_value(entered ? thread_net_id() : 0);
        may_leave.get_future().wait();
        kiv_namespace_exit(KIV_NAMESPACE_NET);
        after.set_value(thread_net_id());
    });
    EXPECT_EQ(inside.get_future().get(), foreign.id());
    EXPECT_EQ(thread_net_id(), home);   // this thread stayed home meanwhile
    may_leave.set_value();
    EXPECT_EQ(after.get_future().get(), home);
    // The worker holds references to the handle and the promises, so it must end before they go;
    // destroying a joinable std::thread would also terminate the process.
    worker.join();
    kiv_namespace_close(&ns);
}

TEST_F(KivNamespace, OwnNamespacesAreDefault)
{
    // The index is the numeric type that open takes: net stands at 2, the number OpenFailures
    // expects in the message for KIV_NAMESPACE_NET.
    const char *names[] = {"cgroup", "ipc", "net", "mnt", "pid", "user", "uts"};
    for (uint32_t type = 0; type < 7; type++) {
        SCOPED_TRACE(names[type]);
        kiv_namespace ns;
        ASSERT_EQ(kiv_namespace_open(type, getpid(), &ns), &ns);
        EXPECT_EQ(ns.id, inode_of(std::string("/proc/self/ns/") + names[type]));
        EXPECT_TRUE(kiv_namespace_is_default(&ns));
        EXPECT_EQ(kiv_namespace_close(&ns), 0);
    }
    // A null handle stands for the process's own namespace: it counts as default and entering it
    // succeeds. An invalid handle is different; both calls refuse it below and log an error.
    EXPECT_TRUE(kiv_namespace_is_default(nullptr));
    EXPECT_TRUE(kiv_namespace_enter(nullptr));

    KivLogCapture log;
    kiv_namespace invalid = {0, KIV_NAMESPACE_INVALID, 0, -1};
    EXPECT_FALSE(kiv_namespace_is_default(&invalid));
    EXPECT_FALSE(kiv_namespace_enter(&invalid));
    EXPECT_TRUE(log.has("JOV01513", KIV_LOG_ERROR, "The namespace handle is not valid"));
    EXPECT_TRUE(log.has("JOV01509", KIV_LOG_ERROR, "The namespace handle is not valid"));
}

TEST_F(KivNamespace, OpenFailures)
{
    struct Case {
        uint32_t type;
        int32_t pid;
        const char *code;
        int level;
        const char *text;
    };
    // Type 7 is one past the last valid type, 6, and pid 0 is refused as an argument too. The
    // largest int32 pass the argument check but names no process, so the open itself fails with
    // ENOENT (2), which is only a warning.
    const Case cases[] = {
        {7, 1, "JOV01503", KIV_LOG_ERROR, "Invalid namespace type 7 or pid 1"},
        {KIV_NAMESPACE_NET, 0, "JOV01503", KIV_LOG_ERROR, "Invalid namespace type 2 or pid 0"},
        {KIV_NAMESPACE_UTS, 2147483647, "JOV01505", KIV_LOG_WARNING,
         "Failed to open uts namespace of pid 2147483647: (2) "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        KivLogCapture log;
        // Filled with values other than the invalid ones (id 5, type 2, pid 3, descriptor 4), so
        // that the checks below prove that a failed open resets the handle.
        kiv_namespace ns = {5, 2, 3, 4};
        EXPECT_EQ(kiv_namespace_open(c.type, c.pid, &ns), nullptr);
        EXPECT_EQ(ns.id, 0u);   // made invalid
        EXPECT_EQ(ns.type, (uint32_t)KIV_NAMESPACE_INVALID);
        EXPECT_EQ(ns.descriptor, -1);
        EXPECT_TRUE(log.has(c.code, c.level, c.text)) << log.raw();
    }
    EXPECT_EQ(kiv_namespace_open(KIV_NAMESPACE_NET, 1, nullptr), nullptr);
}

// A containerised agent sees the host's processes under /host/proc, and that
// view is preferred. A child gets a private mount namespace and a root of its
// own with /proc and a /host/proc whose entry for the child names a foreign
// network namespace.
TEST_F(KivNamespace, OpenPrefersHostProc)
{
    ForeignNet foreign;
    ASSERT_TRUE(foreign.ok());
    KivTempDir tmp;
    const std::string root = tmp / "root";
    const std::string foreign_ns = "/proc/" + std::to_string(foreign.pid()) + "/ns/net";
    // Both values are taken before the child starts, since getpid in the child gives its own pid.
    const pid_t parent = getpid();
    const uint32_t home = inode_of("/proc/self/ns/net");
    ASSERT_NE(home, foreign.id());

    // The child reports by exit code, as a failed EXPECT in another process would not reach this
    // one. Codes 10 to 14 mean that the setup failed, 20 to 23 that a lookup did.
    int rc = kiv_test_run_child([&]() -> int {
        // A new mount namespace can still share propagation with the old one. Making the whole
        // tree private first keeps the bind mounts below from showing up outside the child.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 10;
        const std::string me = std::to_string(getpid());
        const std::string host_entry = root + "/host/proc/" + me + "/ns/net";
        // A bind mount needs an existing target of the same kind: an empty file for the ns entry,
        // and a directory for /proc, which writing .keep creates.
        if (!kiv_test_write_file(host_entry, "") || !kiv_test_write_file(root + "/proc/.keep", ""))
            return 11;
        if (mount("/proc", (root + "/proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return 12;
        // From here the child's pid leads to two namespaces: its own through /proc and the foreign
        // one through /host/proc. The id of the opened handle therefore tells which path was
        // taken.
        if (mount(foreign_ns.c_str(), host_entry.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 13;
        // chroot leaves the working directory where it was, outside the new root, so chdir has to
        // follow.
        if (chroot(root.c_str()) != 0 || chdir("/") != 0)
            return 14;
        kiv_namespace ns;
        if (kiv_namespace_open(KIV_NAMESPACE_NET, getpid(), &ns) == nullptr)
            return 20;
        if (ns.id != foreign.id())
            return 21;   // /proc was used although /host/proc has the entry
        kiv_namespace_close(&ns);
        if (kiv_namespace_open(KIV_NAMESPACE_NET, parent, &ns) == nullptr)
            return 22;
        if (ns.id != home)
            return 23;   // no /host/proc entry for the parent: /proc is used
        kiv_namespace_close(&ns);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Handles with chosen ids but real descriptors, so that a close can be observed. The pid records
// the original slot: ids 7, 5, 7 get pids 100, 101, 102.
struct FakeHandles {
    kiv_namespace h[3];
    FakeHandles(uint32_t a, uint32_t b, uint32_t c)
    {
        const uint32_t ids[] = {a, b, c};
        for (int i = 0; i < 3; i++)
            h[i] = {ids[i], KIV_NAMESPACE_NET, 100 + i, open("/dev/null", O_RDONLY | O_CLOEXEC)};
    }
};

TEST_F(KivNamespace, SortClosesDuplicatesAndFindSearchesById)
{
    FakeHandles f(7, 5, 7);
    // Saved before the sort, which moves the handles to other slots.
    const int fd_a = f.h[0].descriptor, fd_c = f.h[2].descriptor;
    KivLogCapture log;
    ASSERT_EQ(kiv_namespace_sort(f.h, 3, true), 2u);
    EXPECT_EQ(f.h[0].id, 5u);
    EXPECT_EQ(f.h[1].id, 7u);
    EXPECT_TRUE(is_open(f.h[0].descriptor));
    EXPECT_TRUE(is_open(f.h[1].descriptor));
    // Exactly one of the two handles of namespace 7 was closed.
    EXPECT_NE(is_open(fd_a), is_open(fd_c));
    // Either handle of 7 may survive, as equal ids have no fixed order. If the first is still
    // open, the third was closed and the log must name pid 102; otherwise it must name 100.
    int closed_pid = is_open(fd_a) ? 102 : 100;
    EXPECT_TRUE(log.has("KIV01500", KIV_LOG_DEBUG,
                        "Closing duplicate namespace 7 handle of pid " + std::to_string(closed_pid)))
        << log.raw();

    // The searches pass 2, the count the sort returned; the slot after it no longer holds a kept
    // handle.
    EXPECT_EQ(kiv_namespace_find(f.h, 2, 7), &f.h[1]);
    EXPECT_EQ(kiv_namespace_find(f.h, 2, 5), &f.h[0]);
    EXPECT_EQ(kiv_namespace_find(f.h, 2, 6), nullptr);
    EXPECT_EQ(kiv_namespace_find(f.h, 0, 5), nullptr);
    kiv_namespace_close(&f.h[0]);
    kiv_namespace_close(&f.h[1]);
}

TEST_F(KivNamespace, SortWithoutTheFlagKeepsEveryHandle)
{
    // Ids are unsigned: namespace inodes lie high in the 32-bit range.
    FakeHandles f(0xF0000001u, 9, 0xF0000001u);
    ASSERT_EQ(kiv_namespace_sort(f.h, 3, false), 3u);
    EXPECT_EQ(f.h[0].id, 9u);
    EXPECT_EQ(f.h[1].id, 0xF0000001u);
    EXPECT_EQ(f.h[2].id, 0xF0000001u);
    for (kiv_namespace &h : f.h) {
        EXPECT_TRUE(is_open(h.descriptor));
        kiv_namespace_close(&h);
    }
    EXPECT_EQ(kiv_namespace_sort(f.h, 0, true), 0u);
    kiv_namespace lo = {5, 2, 1, -1}, hi = {0xF0000000u, 2, 1, -1};
    // Subtracting and reading the result as signed would go wrong here: 5 - 0xF0000000 wraps to
    // 0x10000005, a positive number, and would put the smaller id last.
    EXPECT_LT(namespace_id_compare(&lo, &hi), 0);
    EXPECT_GT(namespace_id_compare(&hi, &lo), 0);
}

// Drops CAP_SYS_ADMIN from the effective set, so that setns fails with EPERM.
void drop_sys_admin()
{
    // Version 3 of the capability interface uses two 32-bit words per set, hence data[2]; pid 0
    // means the calling thread. An abort here prints no message that the death test expects, so a
    // failed setup cannot pass for the right death.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        abort();
    // CAP_SYS_ADMIN is 21, so this clears bit 21 of word 0. The sets were read first so that the
    // others are written back unchanged.
    data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
    if (syscall(SYS_capset, &header, data) != 0)
        abort();
}

// A thread that cannot get back would go on in a foreign namespace (controller
// traffic, files): every failure to return ends the process, EPERM included.
TEST_F(KivNamespace, FailureToReturnIsFatalEvenForEperm)
{
    // The statement runs in a process of its own, so the dropped capability does not reach later
    // tests. The thread need not enter a foreign namespace first, because setns asks for the
    // capability even when the target is the current one.
    EXPECT_DEATH(
        {
            drop_sys_admin();
            kiv_namespace_exit(KIV_NAMESPACE_NET);
        },
        "Failed to revert net namespace");
    EXPECT_DEATH(kiv_namespace_exit(9), "Invalid namespace type 9");
}

}  // namespace
