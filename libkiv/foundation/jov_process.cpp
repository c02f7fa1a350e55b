#include "jov_process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "jov_config_entry.h"
#include "jov_coredump.h"
#include "kiv_alloc.h"
#include "kiv_buffer.h"
#include "kiv_lock.h"
#include "kiv_log.h"
#include "kiv_path.h"
#include "kiv_process.h"
#include "kiv_system.h"

enum { CHILD_NICE = 10 };

// Told at start-up, before any child is started (the agent's own programs run
// below the host's work); until then children keep the inherited priority.
static bool g_lower_child_priority;

static void on_wakeup_siginfo(int sig, siginfo_t *, void *)
{
    on_wakeup_signal(sig);
}

bool jov_system_init(void)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: the signal exists to interrupt a blocking wait.
    sa.sa_sigaction = on_wakeup_siginfo;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGUSR2, &sa, NULL);

    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = SIG_IGN;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &sa, NULL);

    jov_system_reset_coredump_state();

    int err = jov_event_init();
    if (err != 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "JOV00221", 0, err, "Unable to create the event semaphore");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Daemon mode

// The pid file, opened before the fork so that a link there can still stop the
// start: the file it leads to is not ours to overwrite. Other failures are
// logged and the daemon goes on without a pid file. -1: no file; -2: a link.
static int open_pid_file(const char *path)
{
    int fd = kiv_path_open_own(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0)
        return fd;
    int err = errno;
    if (err != ELOOP && err != EMLINK && err != EINVAL) {
        kiv_log("write_pid_file", KIV_LOG_ERROR, "JOV00205", 0, err, "Failed to create pid file %s\n", path);
        return -1;
    }
    // Told where the operator who starts the daemon sees it, whatever the log
    // is set to.
    fprintf(stderr, "%s[%d]: JOV00245E [jov_system_daemonize] Refusing pid file %s: it is a link or not a plain "
                    "file: %s\n",
            kiv_system_get_program_name(), kiv_system_getpid(), path, kiv_system_strerror(err));
    fflush(stderr);
    return -2;
}

static void write_pid_file(int fd, const char *path, pid_t pid)
{
    if (fd < 0)
        return;
    FILE *f = fdopen(fd, "w");
    if (f == NULL) {
        kiv_log(__func__, KIV_LOG_ERROR, "JOV00205", 0, errno, "Failed to fdopen pid file %s\n", path);
        close(fd);
        return;
    }
    int n = fprintf(f, "%d\n", (int)pid);
    int err = n < 0 ? errno : 0;
    if (fclose(f) != 0 && err == 0)
        err = errno;
    if (n < 0 || err != 0)
        kiv_log(__func__, KIV_LOG_ERROR, "JOV00205", 0, err, "Failed to write pid file %s\n", path);
}

static void reopen_null(FILE *stream, const char *mode)
{
    // A failure leaves the stream as it was; there is nowhere left to report it.
    if (freopen("/dev/null", mode, stream) == NULL)
        return;
}

int jov_system_daemonize(void)
{
    if (getppid() == 1) {
        kiv_log(__func__, KIV_LOG_TRACE, "JOV00200", 0, 0, "Already a daemon");
        return 0;
    }

    char run_dir[PATH_MAX];
    char pid_path[PATH_MAX];
    int n = kiv_snprintf(run_dir, sizeof run_dir, "%s/run", jov_config_get_base_dir());
    int m = n < 0 || (size_t)n >= sizeof run_dir
                ? -1
                : kiv_snprintf(pid_path, sizeof pid_path, "%s/%s.pid", run_dir, kiv_system_get_program_name());
    // A cut path would name some other file: refuse before anything forks.
    if (m < 0 || (size_t)m >= sizeof pid_path) {
        kiv_log(__func__, KIV_LOG_ERROR, "JOV00205", 0, ENAMETOOLONG, "Failed to create pid file %s/run/%s.pid\n",
                jov_config_get_base_dir(), kiv_system_get_program_name());
        return ENAMETOOLONG;
    }
    kiv_path_mkdir_p(run_dir);
    int pid_fd = open_pid_file(pid_path);
    if (pid_fd == -2)
        return ELOOP;

    // Nothing buffered may be written twice, once by each process.
    fflush(NULL);
    pid_t child = fork();
    if (child < 0) {
        int err = errno;
        kiv_log(__func__, KIV_LOG_ERROR, "JOV00201", 0, err, "Failed to fork");
        if (pid_fd >= 0)
            close(pid_fd);
        return err;
    }
    if (child > 0) {
        write_pid_file(pid_fd, pid_path, child);
        _exit(0);
    }
    if (pid_fd >= 0)
        close(pid_fd);

    reopen_null(stdin, "r");
    reopen_null(stdout, "w");
    reopen_null(stderr, "w");
    setsid();
    umask(027);
    if (chdir(run_dir) != 0)
        kiv_log(__func__, KIV_LOG_ERROR, "JOV00202", 0, errno, "Failed to change directory to %s", run_dir);
    kiv_log(__func__, KIV_LOG_TRACE, "JOV00203", 0, 0, "Entered daemon mode\n");
    return 0;
}

// ---------------------------------------------------------------------------
// Child processes

void jov_system_each_fd(void (*visit)(int fd, void *arg), void *arg)
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == NULL)
        return;
    int own = dirfd(dir);
    struct dirent *e;
    while ((e = readdir(dir)) != NULL) {
        const char *p = e->d_name;
        if (*p == '\0')
            continue;
        long fd = 0;
        for (; *p >= '0' && *p <= '9' && fd <= INT_MAX; p++)
            fd = fd * 10 + (*p - '0');
        if (*p != '\0' || fd > INT_MAX || fd <= 2 || fd == own)
            continue;
        visit((int)fd, arg);
    }
    closedir(dir);
}

static void set_cloexec(int fd, void *arg)
{
    kiv_buffer *changed = (kiv_buffer *)arg;
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0)
        return;
    if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0 && changed != NULL) {
        int32_t v = (int32_t)fd;
        kiv_buffer_append(changed, &v, sizeof v);
    }
}

void jov_system_set_cloexec_all(kiv_buffer *changed)
{
    jov_system_each_fd(set_cloexec, changed);
}

void jov_system_restore_cloexec(kiv_buffer *changed)
{
    if (changed == NULL)
        return;
    for (uint32_t i = 0; i + sizeof(int32_t) <= changed->size; i += sizeof(int32_t)) {
        int32_t fd;
        memcpy(&fd, changed->data + i, sizeof fd);
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0)
            fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    kiv_buffer_free(changed);
}

// Puts `fd` on the standard descriptor `target`; /dev/null when there is none
// or it cannot be duplicated; closed when even that fails.
static void place_descriptor(int target, int fd)
{
    if (fd >= 0 && dup2(fd, target) == target)
        return;
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) {
        close(target);
        return;
    }
    if (null_fd != target) {
        if (dup2(null_fd, target) != target)
            close(target);
        close(null_fd);
    }
}

// Runs in the forked child: no allocation before exec except what opendir
// needs, no logging (the logger's mutex may be held by another thread of the
// parent at the moment of the fork).
[[noreturn]] static void exec_child(pid_t parent, char *const *vec, const char *cwd, bool redirect, int in_fd,
                                    int out_fd, int err_fd, int pass_fd, bool lower_priority, const sigset_t *mask)
{
    // Signals were blocked across the fork: one sent to the child before its
    // exec must reach the program with the default action, not the parent's
    // handler, which would only set a flag in this copy and lose it (a stop
    // right after a start would then wait its whole grace).
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        struct sigaction old;
        if (sigaction(sig, NULL, &old) == 0 && (old.sa_flags & SA_SIGINFO ? old.sa_sigaction != NULL
                                                                            : old.sa_handler != SIG_DFL &&
                                                                                  old.sa_handler != SIG_IGN))
            signal(sig, SIG_DFL);
    }
    sigprocmask(SIG_SETMASK, mask, NULL);

    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the request above took effect.
    if (getppid() != parent)
        _exit(255 - (ESRCH & 0x7F));

    if (redirect) {
        int given[3] = {in_fd, out_fd, err_fd};
        // Lift given descriptors out of 0..2 first, so that placing one
        // cannot overwrite another that is still to be placed.
        for (int i = 0; i < 3; i++) {
            if (given[i] >= 0 && given[i] <= 2 && given[i] != i)
                given[i] = fcntl(given[i], F_DUPFD_CLOEXEC, 3);
        }
        for (int i = 0; i < 3; i++)
            place_descriptor(i, given[i]);
    }
    for (int i = 0; i < 3; i++) {
        int flags = fcntl(i, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) != 0)
            fcntl(i, F_SETFD, flags & ~FD_CLOEXEC);
    }
    jov_system_set_cloexec_all(NULL);
    // The one descriptor above 2 that the program is given, at a fixed number.
    if (pass_fd == KIV_SYSTEM_PASSED_FD) {
        fcntl(pass_fd, F_SETFD, 0);
    } else if (pass_fd >= 0 && dup2(pass_fd, KIV_SYSTEM_PASSED_FD) != KIV_SYSTEM_PASSED_FD) {
        _exit(255 - (errno & 0x7F));
    }
    setpgid(0, 0);
    if (lower_priority)
        setpriority(PRIO_PROCESS, 0, CHILD_NICE);
    // An ignored SIGPIPE survives exec: give the program the default back, so
    // that a pipeline inside it ends the usual way. So does a SIGHUP that this
    // process keeps ignoring because it was started under nohup: what it
    // starts gets the default all the same, however the agent was started.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGHUP, SIG_DFL);

    if (cwd != NULL && chdir(cwd) != 0)
        _exit(255 - (errno & 0x7F));
    execvp(vec[0], vec);
    _exit(255 - (errno & 0x7F));
}

void jov_system_set_lower_child_priority(bool lower)
{
    g_lower_child_priority = lower;
}

bool jov_system_create_process(const char *path, int argc, const char *const *argv, const char *cwd,
                               bool redirect, int in_fd, int out_fd, int err_fd, int pass_fd, int32_t *pid)
{
    *pid = 0;
    if (argc < 0)
        argc = 0;
    kiv_log(__func__, KIV_LOG_TRACE, "JOV00218", 0, 0, "Starting child process '%s'", path);
    for (int i = 0; i < argc && !kiv_system_hide_arguments(); i++)
        kiv_log(__func__, KIV_LOG_TRACE, "JOV00219", 0, 0, "argv[%d]: '%s'", i + 1, argv[i]);

    // Everything the child needs is prepared here, before the fork.
    char **vec = (char **)kiv_calloc((size_t)argc + 2, sizeof(char *));
    vec[0] = (char *)path;
    for (int i = 0; i < argc; i++)
        vec[i + 1] = (char *)argv[i];
    bool lower_priority = g_lower_child_priority;
    pid_t parent = getpid();

    sigset_t all, mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &mask);
    pid_t child = fork();
    if (child == 0)
        exec_child(parent, vec, cwd, redirect, in_fd, out_fd, err_fd, pass_fd, lower_priority, &mask);
    pthread_sigmask(SIG_SETMASK, &mask, NULL);
    if (child < 0) {
        int err = errno;
        kiv_log(__func__, KIV_LOG_ERROR, "JOV00215", 0, err, "Cannot fork to execute '%s'", path);
        kiv_free(vec);
        return false;
    }

    // Also from this side, so that a group kill right after the start cannot
    // miss a child that has not run yet (it fails harmlessly after the exec).
    setpgid(child, child);
    kiv_free(vec);
    *pid = (int32_t)child;
    return true;
}

// Milliseconds left until `deadline` (CLOCK_MONOTONIC), 0 when it has passed.
static int ms_left(const struct timespec *deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ms = (int64_t)(deadline->tv_sec - now.tv_sec) * 1000 + (deadline->tv_nsec - now.tv_nsec) / 1000000;
    return ms <= 0 ? 0 : ms > INT_MAX ? INT_MAX : (int)ms;
}

// Waits until process `pid` has ended or `deadline` has passed, without a
// signal: the wait works on any thread, also on a helper thread that blocks
// every signal. A process descriptor becomes readable when the process ends;
// a kernel without them is asked again in short steps.
static void wait_for_end(int32_t pid, const struct timespec *deadline)
{
    int fd = (int)syscall(SYS_pidfd_open, (pid_t)pid, 0);
    for (;;) {
        int left = ms_left(deadline);
        if (left == 0)
            break;
        if (fd >= 0) {
            struct pollfd p = {fd, POLLIN, 0};
            int ready = poll(&p, 1, left);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready != 0)
                break;   // ended, or poll failed: waitid tells which
        } else {
            siginfo_t info;
            memset(&info, 0, sizeof info);
            if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT | WNOHANG) != 0 || info.si_pid == pid)
                break;
            struct timespec step = {0, (left < 50 ? left : 50) * 1000000L};
            nanosleep(&step, NULL);
        }
    }
    if (fd >= 0)
        close(fd);
}

bool jov_system_process_status_timed(int32_t pid, int32_t timeout, uint32_t *status)
{
    if (pid == 0)
        return false;
    int flags = WEXITED | WNOWAIT | (timeout == 0 ? WNOHANG : 0);
    // A timed wait looks only once the process has ended or the time is up.
    // Monotonic, so that a change of the wall clock neither stretches nor
    // cuts the wait.
    if (timeout != 0 && timeout != -1) {
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeout;
        wait_for_end(pid, &deadline);
        flags |= WNOHANG;
    }

    siginfo_t info;
    int r;
    int err = 0;
    for (;;) {
        memset(&info, 0, sizeof info);
        r = waitid(P_PID, (id_t)pid, &info, flags);
        if (r == 0)
            break;
        err = errno;
        if (err != EINTR)
            break;
    }
    if (r == 0 && info.si_pid != pid && timeout != 0 && timeout != -1) {
        // Still running at the deadline.
        r = -1;
        err = ETIMEDOUT;
    }

    if (r != 0) {
        kiv_log(__func__, err == ETIMEDOUT ? KIV_LOG_WARNING : KIV_LOG_ERROR, "JOV00216", 0, err,
                "Unable to get status for process %d", pid);
        return false;
    }
    if (info.si_pid != pid) {
        if (timeout != 0)
            kiv_log(__func__, KIV_LOG_ERROR, "JOV00216", 0, 0, "Unable to get status for process %d", pid);
        return false;
    }
    *status = info.si_code == CLD_EXITED ? (uint32_t)info.si_status : KIV_STATUS_SIGNALED | (uint32_t)info.si_status;
    return true;
}

void jov_system_kill_process(int32_t pid)
{
    // A negative pid would turn the group kill below into a kill of process 1
    // or of everything.
    if (pid <= 0)
        return;
    siginfo_t info;
    int r;
    do {
        memset(&info, 0, sizeof info);
        r = waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r != 0 && errno == EINTR);
    if (r == 0 && info.si_pid == pid)
        return;
    int r1 = kill(-pid, SIGKILL);
    int r2 = kill(pid, SIGKILL);
    if (r1 != 0 && r2 != 0)
        kiv_log(__func__, KIV_LOG_WARNING, "JOV00217", 0, errno, "Unable to kill process %d", pid);
}

void jov_system_kill_process_group(int32_t pid)
{
    // The leader is not reaped yet, so its pid cannot name a stranger's group.
    if (pid > 0)
        kill(-pid, SIGKILL);
}

void jov_system_terminate_process(int32_t *pid)
{
    if (*pid <= 0)
        return;
    kill(-*pid, SIGKILL);
    kill(*pid, SIGKILL);
    siginfo_t info;
    int r;
    do {
        memset(&info, 0, sizeof info);
        r = waitid(P_PID, (id_t)*pid, &info, WEXITED);
    } while (r != 0 && errno == EINTR);
    *pid = 0;
}
