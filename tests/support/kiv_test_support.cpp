/*
 * Gives the unit tests fixtures and helpers for files, log output, child processes, environment,
 * limits and loopback datagrams. Several constructors change state of the whole process
 * (descriptor 2, the log level, an environment variable, the file-size limit) and put it back at
 * their end, so overlapping objects of one kind must end in reverse order. Log capture sends
 * standard error to a temporary file, which is parsed into records only once the capture stops.
 * Waits on pipes and sockets go through poll, while waits for processes and pid files check
 * repeatedly between short sleeps.
 */
#include "kiv_test_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kiv_buffer.h"
#include "kiv_log.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces the address sanitizer through __has_feature, GCC through __SANITIZE_ADDRESS__;
// either one selects the sanitizer's counter in kiv_test_heap_in_use.
#define KIV_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KIV_TEST_ASAN 1
#endif
#ifdef KIV_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

// ---------------------------------------------------------------------------
// Files

bool kiv_test_read_file(const std::string &path, std::string *content)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    content->clear();
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        content->append(chunk, (size_t)n);
    }
    close(fd);
    return true;
}

std::string kiv_test_text_of(const kiv_buffer &buf)
{
    return std::string((const char *)buf.data, buf.size);
}

std::string kiv_test_slurp(const std::string &path)
{
    std::string content;
    if (!kiv_test_read_file(path, &content))
        return "<unreadable: " + std::string(strerror(errno)) + ">";
    return content;
}

static void make_parents(const std::string &path)
{
    // Starting at 1 skips the root slash: "/tmp/a/b.txt" makes /tmp and /tmp/a and leaves b.txt to
    // the caller. Results are ignored because a directory that exists already is normal; a real
    // failure shows up in the caller's open.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
}

bool kiv_test_write_file(const std::string &path, const std::string &content, mode_t mode)
{
    make_parents(path);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, content.data(), content.size()) == (ssize_t)content.size();
    // close comes first in the condition so that it runs even after a short or failed write.
    ok = close(fd) == 0 && ok;
    // The umask may have narrowed the mode given to open, and a file that existed keeps its old
    // one, so the mode is set explicitly.
    return ok && chmod(path.c_str(), mode) == 0;
}

bool kiv_test_exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

int kiv_test_file_mode(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return (int)(st.st_mode & 07777);
}

KivTempDir::KivTempDir()
{
    char pattern[] = "/tmp/kiv-test-XXXXXX";
    if (mkdtemp(pattern) == NULL) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        path_ = "/tmp/kiv-test-unavailable";
        return;
    }
    path_ = pattern;
}

static int remove_one(const char *path, const struct stat *, int, struct FTW *)
{
    // Tests make directories read-only on purpose; removal needs them back.
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode))
        chmod(path, 0700);
    remove(path);
    // Zero keeps nftw walking, so one entry that cannot be removed does not stop the removal of
    // the others.
    return 0;
}

static int open_up(const char *path, const struct stat *st, int type, struct FTW *)
{
    if (type == FTW_D || type == FTW_DNR || S_ISDIR(st->st_mode))
        chmod(path, 0700);
    return 0;
}

KivTempDir::~KivTempDir()
{
    // Removing an entry needs write permission on its directory, but with FTW_DEPTH a directory is
    // reported after its entries, too late for a chmod. This first pass therefore opens
    // directories from the top down. FTW_PHYS keeps both passes from following symbolic links out
    // of the tree.
    nftw(path_.c_str(), open_up, 16, FTW_PHYS);
    nftw(path_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

std::string KivTempDir::operator/(const std::string &relative) const
{
    return path_ + "/" + relative;
}

bool KivTempDir::write(const std::string &relative, const std::string &content, mode_t mode) const
{
    return kiv_test_write_file(*this / relative, content, mode);
}

std::string KivTempDir::read(const std::string &relative) const
{
    return kiv_test_slurp(*this / relative);
}

bool KivTempDir::exists(const std::string &relative) const
{
    return kiv_test_exists(*this / relative);
}

std::vector<std::string> KivTempDir::list(const std::string &relative) const
{
    std::vector<std::string> names;
    DIR *dir = opendir(relative.empty() ? path_.c_str() : (*this / relative).c_str());
    if (dir == NULL)
        return names;
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------
// Log capture

static int level_of_letter(char letter)
{
    const char *letters = "CEWITD";
    const char *p = strchr(letters, letter);
    // The level is the position plus one: 'C' gives 1, 'E' 2, 'D' 6, and a letter not in the list
    // 0. strchr also finds the terminating NUL, hence the separate test for '\0'.
    return p != NULL && letter != '\0' ? (int)(p - letters) + 1 : 0;
}

bool kiv_test_parse_log_line(const std::string &line, KivLogRecord *record)
{
    // For "<date> prog[12]: KIV00094E [open] no file" the groups are "KIV00094E", "open" and "no
    // file"; the token then splits into code KIV00094 and letter E, level 2. The function may be
    // empty, the token needs at least two characters.
    static const std::regex pattern(R"(^.*?\S+\[\d+\]: (\S+) \[([^\]]*)\] ?(.*)$)");
    std::smatch m;
    if (!std::regex_match(line, m, pattern))
        return false;
    std::string token = m[1];
    if (token.size() < 2)
        return false;
    record->code = token.substr(0, token.size() - 1);
    record->letter = token.back();
    record->level = level_of_letter(record->letter);
    record->function = m[2];
    record->text = m[3];
    record->line = line;
    return true;
}

KivLogCapture::KivLogCapture(int level)
{
    char pattern[] = "/tmp/kiv-log-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0) {
        ADD_FAILURE() << "mkstemp: " << strerror(errno);
        // Nothing has been redirected or saved yet, so stop() must not restore anything.
        stopped_ = true;
        return;
    }
    file_ = pattern;
    fflush(stderr);
    saved_fd_ = dup(2);
    dup2(fd, 2);
    close(fd);
    saved_level_ = kiv_log_get_level();
    kiv_log_set_level(level);
}

KivLogCapture::~KivLogCapture()
{
    stop();
}

void KivLogCapture::stop()
{
    if (stopped_)
        return;
    stopped_ = true;
    kiv_log_set_level(saved_level_);
    // Text still buffered belongs to the capture, so it is flushed while descriptor 2 still leads
    // to the file.
    fflush(stderr);
    dup2(saved_fd_, 2);
    close(saved_fd_);
    kiv_test_read_file(file_, &raw_);
    unlink(file_.c_str());
    size_t start = 0;
    while (start < raw_.size()) {
        size_t end = raw_.find('\n', start);
        // A last line without a newline is still parsed. Lines that do not look like log records
        // are left out of records_ but stay in raw_.
        if (end == std::string::npos)
            end = raw_.size();
        KivLogRecord record;
        if (kiv_test_parse_log_line(raw_.substr(start, end - start), &record))
            records_.push_back(record);
        start = end + 1;
    }
}

const std::vector<KivLogRecord> &KivLogCapture::records()
{
    stop();
    return records_;
}

const std::string &KivLogCapture::raw()
{
    stop();
    return raw_;
}

std::vector<KivLogRecord> KivLogCapture::find(const std::string &code, int level, const std::string &fragment)
{
    std::vector<KivLogRecord> found;
    // records() ends the capture, so the first find or has does too: whatever is logged after it
    // is not seen.
    for (const KivLogRecord &r : records()) {
        if (r.code == code && (level == 0 || r.level == level) &&
            (fragment.empty() || r.text.find(fragment) != std::string::npos))
            found.push_back(r);
    }
    return found;
}

bool KivLogCapture::has(const std::string &code, int level, const std::string &fragment)
{
    return !find(code, level, fragment).empty();
}

// ---------------------------------------------------------------------------
// Processes

static bool wait_readable(int fd, int timeout_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    for (;;) {
        int n = poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR)
            continue;
        // A positive count also covers hang-up and error, so callers must still check what their
        // read returns.
        return n > 0;
    }
}

KivNotifyPipe::KivNotifyPipe()
{
    if (pipe2(fds_, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << strerror(errno);
        // With -1 in place, poll ignores the descriptor and receive runs to its time-out, while
        // the write in send fails at once and ends its loop.
        fds_[0] = fds_[1] = -1;
    }
}

KivNotifyPipe::~KivNotifyPipe()
{
    close(fds_[0]);
    close(fds_[1]);
}

void KivNotifyPipe::send(char c)
{
    while (write(fds_[1], &c, 1) < 0 && errno == EINTR) {
    }
}

bool KivNotifyPipe::receive(char *c, int timeout_ms)
{
    if (!wait_readable(fds_[0], timeout_ms))
        return false;
    char got;
    ssize_t n;
    do {
        n = read(fds_[0], &got, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1)
        return false;
    if (c != nullptr)
        *c = got;
    return true;
}

KivChild::KivChild(std::function<int()> body)
{
    // Text left in the buffers would be copied into the child by fork and written twice.
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        done_ = true;
        return;
    }
    if (pid_ == 0) {
        int rc = 127;
        try {
            rc = body();
        } catch (...) {
        }
        fflush(stdout);
        fflush(stderr);
        // _exit runs no atexit handlers and no destructors, so the child does not remove a
        // temporary directory that the parent's fixture still uses; the streams need the flush
        // above for the same reason. Only the low 8 bits of the result survive: 256 arrives as 0.
        _exit(rc);
    }
}

KivChild::~KivChild()
{
    // Once the child is reaped its pid may belong to another process, so no signal is sent after
    // done_ is set.
    if (!done_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait(60000);
    }
}

bool KivChild::wait(int timeout_ms)
{
    if (done_)
        return pid_ > 0;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // WNOHANG makes a time-out possible, which waitpid itself lacks. The check comes before
        // the clock, so a time-out of 0 still looks once.
        pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            done_ = true;
            return true;
        }
        if (r < 0 && errno != EINTR) {
            done_ = true;
            return false;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s gives 2000 -
        // 800 = 1200 ms.
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= timeout_ms)
            return false;
        usleep(2000);
    }
}

bool KivChild::running()
{
    // This also reaps a child that has ended, after which exit_code() is known.
    return !wait(0);
}

void KivChild::kill(int sig)
{
    if (!done_ && pid_ > 0)
        ::kill(pid_, sig);
}

int KivChild::exit_code() const
{
    if (!done_)
        return -1;
    if (WIFEXITED(status_))
        return WEXITSTATUS(status_);
    // As in a shell, SIGKILL gives 137; a body that returns 137 itself looks the same.
    if (WIFSIGNALED(status_))
        return 128 + WTERMSIG(status_);
    return -1;
}

int kiv_test_run_child(std::function<int()> body, int timeout_ms)
{
    KivChild child(std::move(body));
    if (!child.wait(timeout_ms))
        return -1;
    return child.exit_code();
}

std::string kiv_test_stat_field(pid_t pid, int n)
{
    std::string stat;
    if (!kiv_test_read_file("/proc/" + std::to_string(pid) + "/stat", &stat))
        return "";
    // The command (field 2) may hold spaces and parentheses: fields are
    // counted from its closing ')'.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return "";
    std::istringstream fields(stat.substr(paren + 1));
    std::string field;
    // What follows the ')' begins with field 3: in "12 (a b) S 1", n = 3 gives "S" and n = 4 gives
    // "1". An n below 3 gives "".
    for (int i = 3; i <= n && (fields >> field); i++) {
        if (i == n)
            return field;
    }
    return "";
}

char kiv_test_process_state(pid_t pid)
{
    std::string state = kiv_test_stat_field(pid, 3);
    return state.empty() ? 0 : state[0];
}

bool kiv_test_becomes_dead(pid_t pid, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        char s = kiv_test_process_state(pid);
        if (s == 0 || s == 'Z' || s == 'X')
            return true;
        usleep(20000);
    }
    return false;
}

pid_t kiv_test_read_pid_file(const std::string &path, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        std::string text;
        // The newline marks a complete write; without this check "12" could be taken from a
        // half-written "1234".
        if (kiv_test_read_file(path, &text) && !text.empty() && text.back() == '\n')
            return (pid_t)std::stol(text);
        usleep(20000);
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Time and place

struct timespec kiv_test_monotonic_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

double kiv_test_seconds_since(const struct timespec &start)
{
    struct timespec now = kiv_test_monotonic_now();
    return (double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) / 1e9;
}

bool kiv_test_in_sandbox()
{
    char name[64] = "";
    // The last byte stays zero, so the name is terminated even if gethostname cuts it short.
    gethostname(name, sizeof name - 1);
    return strcmp(name, "kiv-sandbox") == 0;
}

// ---------------------------------------------------------------------------
// Memory

size_t kiv_test_heap_in_use()
{
#ifdef KIV_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    // Large blocks that malloc maps directly are counted only in hblkhd, the rest in uordblks.
    return m.uordblks + m.hblkhd;
#endif
}

KivScopedEnv::KivScopedEnv(const char *name, const std::string &value) : name_(name)
{
    const char *old = getenv(name);
    // Tells a variable that was unset from one that was set but empty; the destructor must restore
    // these differently.
    had_ = old != nullptr;
    saved_ = had_ ? old : "";
    setenv(name, value.c_str(), 1);
}

KivScopedEnv::~KivScopedEnv()
{
    if (had_)
        setenv(name_.c_str(), saved_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

KivNoRoomForFiles::KivNoRoomForFiles()
{
    // Writing past the limit raises SIGXFSZ, which by default ends the process; ignored, it lets
    // the write fail with EFBIG.
    saved_handler_ = signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved_));
    // Only the soft limit drops to 0. An unprivileged process could not raise a lowered hard limit
    // again.
    struct rlimit none = {0, saved_.rlim_max};
    EXPECT_EQ(0, setrlimit(RLIMIT_FSIZE, &none));
}

KivNoRoomForFiles::~KivNoRoomForFiles()
{
    // The limit goes first, so that no write meets it with the default signal action back in
    // force.
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, saved_handler_);
}

// ---------------------------------------------------------------------------
// Network

KivUdpReceiver::KivUdpReceiver()
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        ADD_FAILURE() << "socket: " << strerror(errno);
        return;
    }
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, which asks the kernel for a free one; getsockname then tells
    // which it chose.
    if (bind(fd_, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        getsockname(fd_, (struct sockaddr *)&addr, &len) != 0) {
        ADD_FAILURE() << "bind 127.0.0.1: " << strerror(errno);
        return;
    }
    port_ = ntohs(addr.sin_port);
}

KivUdpReceiver::~KivUdpReceiver()
{
    if (fd_ >= 0)
        close(fd_);
}

bool KivUdpReceiver::receive(std::string *datagram, int timeout_ms)
{
    if (fd_ < 0 || !wait_readable(fd_, timeout_ms))
        return false;
    // Larger than the largest UDP payload, so no datagram is cut. An empty datagram gives n = 0
    // and counts as received.
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0)
        return false;
    datagram->assign(buf, (size_t)n);
    return true;
}

std::vector<std::string> KivUdpReceiver::drain(int quiet_ms)
{
    std::vector<std::string> all;
    std::string one;
    // The quiet time starts anew after each datagram: with 200 ms, datagrams 150 ms apart are all
    // collected.
    while (receive(&one, quiet_ms))
        all.push_back(one);
    return all;
}
