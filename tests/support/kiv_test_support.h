#pragma once
// Shared fixtures of the unit tests: temporary directories, log capture, a
// child process running a lambda, a notification pipe, a UDP receiver on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

#include "jov_process.h"

struct kiv_buffer;

// ---------------------------------------------------------------------------
// Files

// Whole content of a file; false when it cannot be read.
bool kiv_test_read_file(const std::string &path, std::string *content);
// The content, or "<unreadable: errno text>" (handy inside EXPECT_EQ).
std::string kiv_test_slurp(const std::string &path);
// Creates or replaces a file (parent directories are created); false on error.
bool kiv_test_write_file(const std::string &path, const std::string &content, mode_t mode = 0644);
bool kiv_test_exists(const std::string &path);
// Permission bits of a file (st_mode & 07777), or -1 when it does not exist.
int kiv_test_file_mode(const std::string &path);
// The bytes of a buffer as a string.
std::string kiv_test_text_of(const kiv_buffer &buf);

// A fresh directory under /tmp, removed with everything in it on destruction.
class KivTempDir {
public:
    KivTempDir();
    ~KivTempDir();
    KivTempDir(const KivTempDir &) = delete;
    KivTempDir &operator=(const KivTempDir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + relative
    std::string operator/(const std::string &relative) const;
    bool write(const std::string &relative, const std::string &content, mode_t mode = 0644) const;
    std::string read(const std::string &relative) const;   // kiv_test_slurp
    bool exists(const std::string &relative) const;
    // Names in a directory below this one (sorted, without . and ..).
    std::vector<std::string> list(const std::string &relative = "") const;

private:
    std::string path_;
};

// A test case with a temporary directory in `tmp`.
class KivTempDirTest : public ::testing::Test {
protected:
    KivTempDir tmp;
};

// ---------------------------------------------------------------------------
// Log capture

// One logged record as standard error shows it:
// "<date> <program>[<pid>]: <code><letter> [<function>] <text>".
struct KivLogRecord {
    std::string code;       // "KIV00094"
    char letter;            // 'C', 'E', 'W', 'I', 'T', 'D' or 'U'
    int level;              // 1..6 from the letter, 0 for 'U'
    std::string function;
    std::string text;       // the message, with ": (errno) text" when it had one
    std::string line;       // the whole line as written
};

// Captures what the logger writes to standard error while it lives (or until
// stop()). The logger writes there in its start-up state and whenever echo is
// on; the capture raises the level to `level` (debug by default) and restores
// the previous level at the end. Records are parsed from the captured lines.
class KivLogCapture {
public:
    explicit KivLogCapture(int level = 6);
    ~KivLogCapture();
    KivLogCapture(const KivLogCapture &) = delete;
    KivLogCapture &operator=(const KivLogCapture &) = delete;

    void stop();                                       // idempotent
    const std::vector<KivLogRecord> &records();        // stops first
    const std::string &raw();                          // stops first
    // Records with this code (and, when given, level and a text fragment).
    std::vector<KivLogRecord> find(const std::string &code, int level = 0, const std::string &fragment = "");
    bool has(const std::string &code, int level = 0, const std::string &fragment = "");

private:
    int saved_fd_ = -1;
    int saved_level_ = 0;
    std::string file_;
    bool stopped_ = false;
    std::string raw_;
    std::vector<KivLogRecord> records_;
};

// Parses one line as the logger writes it to standard error or the local file;
// false when it is not a log line.
bool kiv_test_parse_log_line(const std::string &line, KivLogRecord *record);

// ---------------------------------------------------------------------------
// Processes

// A one-way pipe for a few bytes of notice between a child and its parent
// (make it before forking; each side uses its end).
class KivNotifyPipe {
public:
    KivNotifyPipe();
    ~KivNotifyPipe();
    KivNotifyPipe(const KivNotifyPipe &) = delete;
    KivNotifyPipe &operator=(const KivNotifyPipe &) = delete;
    void send(char c = '!');
    // False on time-out or when every writer has closed its end.
    bool receive(char *c = nullptr, int timeout_ms = 10000);

private:
    int fds_[2];
};

// Forks; the child runs `body` and ends with _exit(its result) (127 when the
// body throws). Buffered standard streams are flushed first. A child still
// running when the object goes away is killed and reaped.
class KivChild {
public:
    explicit KivChild(std::function<int()> body);
    ~KivChild();
    KivChild(const KivChild &) = delete;
    KivChild &operator=(const KivChild &) = delete;

    pid_t pid() const { return pid_; }
    // True once the child has ended (then status() is valid).
    bool wait(int timeout_ms = 30000);
    bool running();
    void kill(int sig = 9);
    int status() const { return status_; }       // raw wait status
    // The exit code, 128 + the signal that ended it, or -1 while unknown.
    int exit_code() const;

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool done_ = false;
};

// Runs `body` in a child process and waits; the child's exit_code(), or -1
// after the time-out (the child is then killed).
int kiv_test_run_child(std::function<int()> body, int timeout_ms = 30000);

// Field `n` (numbered from 1, as in proc(5); 3 or more) of /proc/<pid>/stat,
// or "" when the process is gone.
std::string kiv_test_stat_field(pid_t pid, int n);
// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
char kiv_test_process_state(pid_t pid);
// True once the process is gone or a zombie (dead, waiting to be reaped).
bool kiv_test_becomes_dead(pid_t pid, int timeout_ms = 30000);
// The pid in a file that a process writes ("<pid>\n"), once it is complete;
// -1 after the time-out.
pid_t kiv_test_read_pid_file(const std::string &path, int timeout_ms = 30000);

// Every program installs the wake-up handler at start; a timed wait without
// it would end the process on the timer's first signal. A test executable that
// needs it registers this environment:
//   const ::testing::Environment *const kSystemLayer =
//       ::testing::AddGlobalTestEnvironment(new KivSystemLayer);
// (Defined in this header, so that only those executables link the process
// layer.)
class KivSystemLayer : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(jov_system_init()); }
};

// ---------------------------------------------------------------------------
// Time and place

struct timespec kiv_test_monotonic_now();
// Seconds on the monotonic clock since `start` (a kiv_test_monotonic_now()).
double kiv_test_seconds_since(const struct timespec &start);
// True inside tests/sandbox/kiv-sandbox (its host name), where a test may
// change the fixed host paths and ports that the sandbox makes private.
bool kiv_test_in_sandbox();

// ---------------------------------------------------------------------------
// Memory

// Bytes held on the heap now: the sanitizer allocator's count in the checking
// build (where the C library's figures stay still), the C library's otherwise.
size_t kiv_test_heap_in_use();

// Sets an environment variable for its lifetime, then puts back what was there.
class KivScopedEnv {
public:
    KivScopedEnv(const char *name, const std::string &value);
    ~KivScopedEnv();
    KivScopedEnv(const KivScopedEnv &) = delete;
    KivScopedEnv &operator=(const KivScopedEnv &) = delete;

private:
    std::string name_, saved_;
    bool had_;
};

// While it lives no regular file can be written (EFBIG), as on a full disk:
// a store fails before it touches what is in place. Processes started
// meanwhile keep the limit.
class KivNoRoomForFiles {
public:
    KivNoRoomForFiles();
    ~KivNoRoomForFiles();
    KivNoRoomForFiles(const KivNoRoomForFiles &) = delete;
    KivNoRoomForFiles &operator=(const KivNoRoomForFiles &) = delete;

private:
    struct rlimit saved_;
    void (*saved_handler_)(int);
};

// ---------------------------------------------------------------------------
// Network

// A UDP socket bound to 127.0.0.1 on a free port.
class KivUdpReceiver {
public:
    KivUdpReceiver();
    ~KivUdpReceiver();
    KivUdpReceiver(const KivUdpReceiver &) = delete;
    KivUdpReceiver &operator=(const KivUdpReceiver &) = delete;

    uint16_t port() const { return port_; }
    // One datagram; false after the time-out.
    bool receive(std::string *datagram, int timeout_ms = 2000);
    // Every datagram that arrives until `quiet_ms` pass without one.
    std::vector<std::string> drain(int quiet_ms = 200);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};
