#include "kiv_process.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "jov_process.h"
#include "kiv_alloc.h"
#include "kiv_system.h"

static volatile sig_atomic_t g_shutdown;
static std::atomic<bool> g_hide_arguments{false};

void kiv_system_open_standard_fds(void)
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number: this one, since those below are open.
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

bool kiv_system_init(const char *argv0)
{
    if (argv0 != NULL) {
        const char *name = argv0;
        for (const char *p = argv0; *p != '\0'; p++) {
            if (*p == '/' || *p == ':' || *p == '\\')
                name = p + 1;
        }
        if (*name != '\0')
            kiv_system_set_program_name(name);
    }

    struct timeval now;
    gettimeofday(&now, NULL);
    srand((unsigned)((uint64_t)now.tv_usec ^ (uint64_t)now.tv_sec));

    if (!jov_system_init())
        return false;

    // Must come before OpenSSL allocates anything: it refuses new hooks after
    // its first allocation.
    bool ok = CRYPTO_set_mem_functions(kiv_crypto_malloc, kiv_crypto_realloc, kiv_crypto_free) == 1;

    uint64_t opts = OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                    OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG;
    if (OPENSSL_init_ssl(opts, NULL) != 1)
        ok = false;
    return ok;
}

// The signals that stop a program in order. SIGHUP is one of them: a closed
// terminal or an operator's hang-up must not end a master by the default
// action, with its instances left to the parent-death signal; unless the
// program was started with it ignored (see kiv_system_install_signal_handlers).
static const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void kiv_system_stop_signals(sigset_t *set)
{
    sigemptyset(set);
    for (int sig : kStopSignals)
        sigaddset(set, sig);
}

void on_terminate_signal(int sig)
{
    for (int stop : kStopSignals)
        if (sig == stop)
            g_shutdown = 1;
}

void on_wakeup_signal(int /*sig*/)
{
}

bool kiv_system_install_signal_handlers(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_terminate_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kStopSignals) {
        // A program started with hang-ups ignored (nohup) keeps ignoring
        // them, as whoever started it asked: a closed terminal does not stop
        // it. The disposition survives the exec of a relaunch, so every image
        // after it keeps it too. SIGTERM and SIGINT stop it all the same.
        struct sigaction old;
        if (sig == SIGHUP && sigaction(sig, NULL, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
            old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, NULL);
    }
    // A program may have been started with the stop signals blocked (the
    // master keeps a stop asked of it while it replaces its own image pending
    // across the exec): it is taken here, once there is a handler for it.
    sigset_t stop;
    kiv_system_stop_signals(&stop);
    pthread_sigmask(SIG_UNBLOCK, &stop, NULL);
    return true;
}

bool kiv_system_set_hide_arguments(bool hide)
{
    return g_hide_arguments.exchange(hide);
}

bool kiv_system_hide_arguments(void)
{
    return g_hide_arguments.load();
}

bool kiv_system_is_shutdown(void)
{
    return g_shutdown != 0;
}

void kiv_system_set_shutdown(bool value)
{
    g_shutdown = value ? 1 : 0;
}

int kiv_system_daemonize(void)
{
    return jov_system_daemonize();
}

void kiv_system_set_lower_child_priority(bool lower)
{
    jov_system_set_lower_child_priority(lower);
}

bool kiv_system_create_process(const char *path, int argc, const char *const *argv, const char *cwd,
                               bool redirect, int in_fd, int out_fd, int err_fd, int32_t *pid)
{
    return jov_system_create_process(path, argc, argv, cwd, redirect, in_fd, out_fd, err_fd, -1, pid);
}

bool kiv_system_create_process_passing(const char *path, int argc, const char *const *argv, int pass_fd,
                                       int32_t *pid)
{
    return jov_system_create_process(path, argc, argv, NULL, false, -1, -1, -1, pass_fd, pid);
}

bool kiv_system_process_status_timed(int32_t pid, int32_t timeout, uint32_t *status)
{
    return jov_system_process_status_timed(pid, timeout, status);
}

bool kiv_system_process_status(int32_t pid, bool wait, uint32_t *status)
{
    return jov_system_process_status_timed(pid, wait ? -1 : 0, status);
}

void kiv_system_kill_process(int32_t pid)
{
    jov_system_kill_process(pid);
}

void kiv_system_kill_process_group(int32_t pid)
{
    jov_system_kill_process_group(pid);
}

void kiv_system_terminate_process(int32_t *pid)
{
    jov_system_terminate_process(pid);
}

bool kiv_system_sleep(int32_t seconds)
{
    unsigned int n = seconds < 0 ? (unsigned int)INT_MAX : (unsigned int)seconds;
    return sleep(n) == 0;
}

bool kiv_system_sleep_ms(uint32_t milliseconds)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(milliseconds / 1000);
    ts.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    return nanosleep(&ts, NULL) == 0;
}

bool kiv_system_sleep_ms_unless_shutdown(uint32_t milliseconds)
{
    // Checking the flag and then sleeping would lose a signal that lands in
    // between for the whole sleep: the signals stay blocked from the check
    // until ppoll unblocks them atomically, so a pending one ends it at once.
    sigset_t stop, before;
    kiv_system_stop_signals(&stop);
    pthread_sigmask(SIG_BLOCK, &stop, &before);
    if (g_shutdown == 0) {
        struct timespec ts;
        ts.tv_sec = (time_t)(milliseconds / 1000);
        ts.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
        sigset_t during = before;
        for (int sig : kStopSignals)
            sigdelset(&during, sig);
        struct pollfd none;     // no descriptor: the C library wants an array all the same
        ppoll(&none, 0, &ts, &during);
    }
    bool shutdown = g_shutdown != 0;
    pthread_sigmask(SIG_SETMASK, &before, NULL);
    return shutdown;
}
