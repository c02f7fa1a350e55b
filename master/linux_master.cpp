#include "linux_master.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "jov_process.h"
#include "kiv_alloc.h"
#include "kiv_buffer.h"
#include "kiv_config.h"
#include "kiv_lock.h"
#include "kiv_log.h"
#include "kiv_main.h"
#include "kiv_path.h"
#include "kiv_process.h"
#include "master_commands.h"

// ---------------------------------------------------------------------------
// SELinux domain

namespace {

typedef int (*is_selinux_enabled_fn)(void);
typedef int (*getcon_raw_fn)(char **context);
typedef int (*setexeccon_raw_fn)(const char *context);
typedef void (*freecon_fn)(char *context);

const char *const kAgentContexts[] = {
    "system_u:system_r:pemra_agent_t:s0-s15:c0.c1023",
    "system_u:system_r:pemra_agent_t:s0",
};
const char *const kUnconfinedTypes[] = {":unconfined_service_t", ":unconfined_t", ":sysadm_t"};
const char *const kUnconfinedContexts[] = {
    "system_u:system_r:unconfined_service_t:s0",
    "system_u:system_r:unconfined_t:s0",
    "system_u:system_r:sysadm_t:s0-s15:c0.c1023",
};

// Sets the exec context and executes the program in it. Returns only when it
// did not happen; the exec context is then back to the default, so that no
// later exec of this process (an instance, a command) runs in a domain meant
// only for the master's own image.
void exec_in_context(setexeccon_raw_fn setexeccon_raw, const char *context, char **argv)
{
    if (setexeccon_raw(context) != 0)
        return;
    execv(argv[0], argv);
    setexeccon_raw(NULL);
}

}  // namespace

void linux_master_selinux_transition(int argc, char **argv)
{
    (void)argc;
    if (argv == NULL || argv[0] == NULL)
        return;
    void *lib = dlopen(LINUX_MASTER_SELINUX_LIBRARY, RTLD_NOW);
    if (lib == NULL)
        return;
    is_selinux_enabled_fn is_enabled = (is_selinux_enabled_fn)dlsym(lib, "is_selinux_enabled");
    getcon_raw_fn getcon_raw = (getcon_raw_fn)dlsym(lib, "getcon_raw");
    setexeccon_raw_fn setexeccon_raw = (setexeccon_raw_fn)dlsym(lib, "setexeccon_raw");
    freecon_fn freecon = (freecon_fn)dlsym(lib, "freecon");
    char *context = NULL;
    if (is_enabled != NULL && getcon_raw != NULL && setexeccon_raw != NULL && freecon != NULL &&
        is_enabled() > 0 && getcon_raw(&context) == 0 && context != NULL) {
        for (char *p = context; *p != '\0'; p++)
            *p = (char)tolower((unsigned char)*p);
        if (strstr(context, ":pemra_agent_t") == NULL) {
            for (const char *agent : kAgentContexts)
                exec_in_context(setexeccon_raw, agent, argv);
            bool unconfined = false;
            for (const char *type : kUnconfinedTypes)
                unconfined = unconfined || strstr(context, type) != NULL;
            if (!unconfined) {
                for (const char *other : kUnconfinedContexts)
                    exec_in_context(setexeccon_raw, other, argv);
                setexeccon_raw(NULL);
            }
        }
    }
    if (context != NULL && freecon != NULL)
        freecon(context);
    dlclose(lib);
}

// ---------------------------------------------------------------------------
// One master per base directory

// Two locks, each lasting as long as its open file, in this image and the
// ones that replace it. The one on the base directory itself is what keeps a
// second master out: nobody can remove or replace the directory while the
// master runs in it, whereas master.lock can be removed, or another file
// renamed over it, and a lock on the file that had the name then guards
// nothing. The one on master.lock is the one older versions take: it keeps
// them out, and this one out of a base directory where one of them runs.
static int g_lock_fd = -1;
static int g_dir_lock_fd = -1;

static int open_lock_file(const char *path)
{
    int fd;
    do {
        // Not followed through a link: the file is ours, in our directory.
        fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The lock note: "pid:fd:token". The relaunching image sets the token as the
// file offset of master.lock's open file just before its exec; the offset
// belongs to that open file, which only this process's chain of images
// shares, and the pid is the one the exec keeps. A note copied into another
// environment, or one naming some other open file of the lock (a starter's
// own, which flock cannot tell apart from ours), is not believed.
namespace {

struct lock_note {
    long long pid;
    long long fd;
    long long token;
};

// One decimal field of a note, ended by `stop`; false unless whole and
// within 1..max.
bool note_field(const char **text, char stop, long long max, long long *value)
{
    const char *p = *text;
    long long v = 0;
    if (*p < '0' || *p > '9')
        return false;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (v > (max - (*p - '0')) / 10)
            return false;
        v = v * 10 + (*p - '0');
    }
    if (*p != stop || v < 1)
        return false;
    *text = stop != '\0' ? p + 1 : p;
    *value = v;
    return true;
}

bool parse_lock_note(const char *text, lock_note *note)
{
    return text != NULL && note_field(&text, ':', INT_MAX, &note->pid) && note_field(&text, ':', INT_MAX, &note->fd) &&
           note_field(&text, '\0', LLONG_MAX, &note->token);
}

// Whether `fd` is open on the file `file`.
bool open_on(int fd, const struct stat *file)
{
    struct stat held;
    return fstat(fd, &held) == 0 && held.st_dev == file->st_dev && held.st_ino == file->st_ino;
}

// Kept below the largest file size of every file system the base directory
// may be on (lseek refuses an offset past it), and never 0, the offset of an
// open file that nobody marked.
off_t fresh_token(void)
{
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != (ssize_t)sizeof random)
        random = ((uint64_t)getpid() << 32) ^ (uint64_t)linux_master_now_ms() ^ (uint64_t)(uintptr_t)&random;
    return (off_t)(random & ((1ull << 40) - 1)) | 1;
}

// The base directory's two lock files as their names give them now, this
// image's own opens of them, and what it takes over of the image before it.
struct base_locks {
    struct stat file;   // master.lock
    struct stat dir;    // the base directory
    int fresh_file;
    int fresh_dir;
    int held_file;      // -1: none taken over
    int held_dir;
    bool relaunched;    // the note is this process's own relaunch note
};

bool fresh_open(const base_locks *locks, int fd)
{
    return fd == locks->fresh_file || fd == locks->fresh_dir;
}

// The descriptor of the previous image's master.lock that the note names,
// when the note is this process's own relaunch note; -1 otherwise. It is open
// on master.lock, or on a file of master.lock's file system that has
// no name left: the one that had the name when the lock was taken, removed or
// replaced since.
int relaunch_lock(const char *text, const base_locks *locks)
{
    lock_note note;
    struct stat file;
    if (!parse_lock_note(text, &note) || note.pid != (long long)getpid() || note.fd <= 2 ||
        fresh_open(locks, (int)note.fd) || fstat((int)note.fd, &file) != 0)
        return -1;
    bool lock_file = open_on((int)note.fd, &locks->file) ||
                     (S_ISREG(file.st_mode) && file.st_nlink == 0 && file.st_dev == locks->file.st_dev);
    if (!lock_file || lseek((int)note.fd, 0, SEEK_CUR) != (off_t)note.token)
        return -1;
    // Spent: a copy of the note names an offset the file no longer has.
    lseek((int)note.fd, 0, SEEK_SET);
    return (int)note.fd;
}

// Sorts what earlier images and the starter left open on the two files. A
// relaunch this image believes hands over its lock on the base directory: the
// one descriptor it left open on it that holds the lock (every other one it
// had was closed on exec). Whatever lock any other inherited descriptor on
// either file carries is not this master's to hold, and could only refuse its
// own start: a relaunch that did not name it (an older version's, whose note
// this one does not read), a starter's. Those are recognised by the file they
// are open on, not by any note, and closed; a lock still held through another
// copy of one refuses the start as any other master's would.
void sort_inherited(int fd, void *arg)
{
    base_locks *locks = (base_locks *)arg;
    if (fresh_open(locks, fd) || fd == locks->held_file)
        return;
    if (open_on(fd, &locks->dir)) {
        if (locks->relaunched && locks->held_dir < 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            locks->held_dir = fd;
        } else {
            close(fd);
        }
    } else if (open_on(fd, &locks->file)) {
        close(fd);
    }
}

}  // namespace

// Takes over the locks that the image before this one left open for it, when
// the note in the environment is this process's own relaunch note, closes
// every other inherited descriptor on the two files, and takes the relaunch
// notes out of the environment, which instances and the updater inherit. A
// stop asked of the previous image comes as a signal, pending across the
// exec. The stop variable is one that older versions set beside their lock
// note; it is taken out unread.
static void take_over(base_locks *locks)
{
    locks->held_file = -1;
    locks->held_dir = -1;
    int note = relaunch_lock(getenv(LINUX_MASTER_LOCK_FD_ENV), locks);
    locks->relaunched = note >= 0;
    if (note >= 0) {
        if (open_on(note, &locks->file) && flock(note, LOCK_EX | LOCK_NB) == 0) {
            fcntl(note, F_SETFD, FD_CLOEXEC);
            locks->held_file = note;
        } else {
            // master.lock was removed or replaced meanwhile: the lock on the
            // file that had the name guards nothing any more.
            close(note);
        }
    }
    jov_system_each_fd(sort_inherited, locks);
    unsetenv(LINUX_MASTER_STOP_ENV);
    unsetenv(LINUX_MASTER_LOCK_FD_ENV);
}

// Whether `entry` ("NAME=value") is the variable `name`.
static bool is_variable(const char *entry, const char *name)
{
    size_t n = strlen(name);
    return strncmp(entry, name, n) == 0 && entry[n] == '=';
}

// Whether `entry` is one of the notes a relaunch leaves the next image.
static bool is_relaunch_note(const char *entry)
{
    return is_variable(entry, LINUX_MASTER_LOCK_FD_ENV) || is_variable(entry, LINUX_MASTER_STOP_ENV);
}

// Takes the lock on `fresh`, this image's own open of `path`, or the one the
// previous image handed over (`held`), and gives its descriptor in `*fd`.
// False (logged) when another master holds it or it cannot be taken; a
// directory lock that the file system does not have is logged as a warning
// and left out (`*fd` -1): there master.lock alone keeps a second master out.
static bool take_lock(int fresh, int held, const char *base, const char *path, bool dir, int *fd)
{
    *fd = held >= 0 ? held : fresh;
    if (held >= 0) {
        close(fresh);
        return true;
    }
    if (flock(fresh, LOCK_EX | LOCK_NB) == 0)
        return true;
    int err = errno;
    close(fresh);
    *fd = -1;
    if (err == EWOULDBLOCK) {
        kiv_log(__func__, KIV_LOG_ERROR, "WEF00261", 0, 0,
                "Another zo-master already runs on base directory %s (it holds %s); not starting", base, path);
        return false;
    }
    kiv_log(__func__, dir ? KIV_LOG_WARNING : KIV_LOG_ERROR, "WEF00260", 0, err, "Unable to lock %s", path);
    return dir;
}

bool linux_master_lock_base_dir(void)
{
    const char *base = kiv_config_get_base_dir();
    char path[4096];
    int n = snprintf(path, sizeof path, "%s/%s", base != NULL ? base : "", LINUX_MASTER_LOCK_FILE);
    if (base == NULL || n < 0 || (size_t)n >= sizeof path) {
        kiv_log(__func__, KIV_LOG_ERROR, "WEF00260", 0, ENAMETOOLONG, "Unable to open the lock file of base directory %s",
                base != NULL ? base : "");
        return false;
    }
    if (!kiv_path_dir_exists(base))
        kiv_path_mkdir_p(base);   // a failure shows in the open below
    base_locks locks;
    locks.fresh_file = open_lock_file(path);
    if (locks.fresh_file < 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "WEF00260", 0, errno, "Unable to open the lock file %s", path);
        return false;
    }
    locks.fresh_dir = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (locks.fresh_dir < 0 || fstat(locks.fresh_file, &locks.file) != 0 || fstat(locks.fresh_dir, &locks.dir) != 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "WEF00260", 0, errno, "Unable to open base directory %s", base);
        close(locks.fresh_file);
        if (locks.fresh_dir >= 0)
            close(locks.fresh_dir);
        return false;
    }
    take_over(&locks);
    int file;
    if (!take_lock(locks.fresh_file, locks.held_file, base, path, false, &file)) {
        if (locks.held_dir >= 0)
            close(locks.held_dir);
        close(locks.fresh_dir);
        return false;
    }
    int dir;
    if (!take_lock(locks.fresh_dir, locks.held_dir, base, base, true, &dir)) {
        close(file);
        return false;
    }
    g_lock_fd = file;
    g_dir_lock_fd = dir;
    return true;
}

// Leaves the locks' descriptors open across an exec (on), or closes them on
// exec again after an exec that failed (off). True when there is a lock to
// keep.
static bool keep_lock(bool on)
{
    if (g_lock_fd < 0)
        return false;
    int flags = fcntl(g_lock_fd, F_GETFD);
    if (flags < 0)
        return false;
    fcntl(g_lock_fd, F_SETFD, on ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC);
    if (g_dir_lock_fd >= 0)
        fcntl(g_dir_lock_fd, F_SETFD, on ? 0 : FD_CLOEXEC);
    return true;
}

// ---------------------------------------------------------------------------
// Relaunch

// The environment of the next image: this one's without notes of an earlier
// relaunch, with room for the lock note of this one and the terminating NULL.
// Built here rather than with setenv, which other threads (a reverse lookup
// left running reads the resolver's variables) must not see change under them.
static char **next_environment(size_t *count)
{
    size_t n = 0;
    while (environ[n] != NULL)
        n++;
    char **env = (char **)kiv_calloc(n + 2, sizeof(char *));
    size_t kept = 0;
    for (size_t i = 0; i < n; i++) {
        if (!is_relaunch_note(environ[i]))
            env[kept++] = environ[i];
    }
    *count = kept;
    return env;
}

void linux_start_master(const char *path, char *const *argv, int keep_fd)
{
    kiv_log(__func__, KIV_LOG_TRACE, "WEF00238", 0, 0, "Executing %s", path);
    kiv_global_lock_guard lock;
    kiv_buffer changed = {};
    jov_system_set_cloexec_all(&changed);
    // The descriptors the new image is given: the secret options' pipe and
    // the base directory's locks.
    if (keep_fd >= 0)
        fcntl(keep_fd, F_SETFD, 0);
    size_t n;
    char **env = next_environment(&n);
    // The stop signals (SIGHUP too) stay blocked across the exec: one that
    // comes from here on waits, pending, for the next image, which unblocks
    // them once its handlers are in place (so does every version a rollback
    // may land on). Other threads block every signal, so none of them can
    // take one meanwhile. A stop this image took already is made pending
    // again for the next one.
    sigset_t stop;
    sigset_t before;
    kiv_system_stop_signals(&stop);
    pthread_sigmask(SIG_BLOCK, &stop, &before);
    if (kiv_system_is_shutdown())
        raise(SIGTERM);
    // Named even when the offset cannot be set: the next image then closes
    // the descriptor it does not believe and takes the lock afresh.
    char lock_note[96];
    if (keep_lock(true)) {
        off_t token = fresh_token();
        lseek(g_lock_fd, token, SEEK_SET);
        snprintf(lock_note, sizeof lock_note, "%s=%ld:%d:%lld", LINUX_MASTER_LOCK_FD_ENV, (long)getpid(), g_lock_fd,
                 (long long)token);
        env[n++] = lock_note;
    }
    env[n] = NULL;
    execvpe(path, argv, env);
    int err = errno;
    if (g_lock_fd >= 0)
        lseek(g_lock_fd, 0, SEEK_SET);
    // Still this image's: a stop that came meanwhile is taken now.
    pthread_sigmask(SIG_SETMASK, &before, NULL);
    kiv_free(env);
    if (keep_fd >= 0)
        fcntl(keep_fd, F_SETFD, FD_CLOEXEC);
    keep_lock(false);
    jov_system_restore_cloexec(&changed);
    kiv_log(__func__, KIV_LOG_ERROR, "WEF00237", 0, err, "Unable to start %s", path);
}

void linux_master_init(void)
{
}

// ---------------------------------------------------------------------------
// Stopping instances

bool linux_stop_instance(master_instance *record, bool graceful)
{
    kiv_log(__func__, KIV_LOG_DEBUG, "WEF00210", 0, 0, "Trying to stop instance %s with pid %u", record->instance_id,
            record->pid);
    int32_t pid = (int32_t)record->pid;
    if (graceful) {
        if (kill((pid_t)pid, SIGINT) != 0) {
            kiv_log(__func__, KIV_LOG_WARNING, "WEF00213", 0, errno, "Unable to stop instance %s (%u) gracefully",
                    record->instance_id, record->pid);
        } else {
            struct timespec start;
            clock_gettime(CLOCK_MONOTONIC, &start);
            // Polled in short steps, so that an instance that ends at once is
            // reaped at once rather than a second later.
            for (;;) {
                uint32_t status;
                if (kiv_system_process_status(pid, false, &status))
                    break;
                struct timespec now;
                clock_gettime(CLOCK_MONOTONIC, &now);
                if (now.tv_sec - start.tv_sec >= LINUX_MASTER_STOP_GRACE)
                    break;
                kiv_system_sleep_ms(50);
            }
        }
    }
    kiv_system_terminate_process(&pid);
    record->pid = 0;
    return true;
}

// Set while ended instances are handled in the middle of a supervision step.
static bool g_defer_recent;

int64_t linux_master_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool linux_master_handle_child_exits(void)
{
    bool result = true;
    uint32_t position = 0;
    while (position < master_instances_count()) {
        master_instance *record = master_instances_at(position);
        uint32_t status;
        if (record->pid != 0 && !kiv_system_process_status((int32_t)record->pid, false, &status)) {
            position++;
            continue;
        }
        if (g_defer_recent && record->type == MASTER_INSTANCE_CLIENT &&
            (record->pid == 0 || linux_master_now_ms() - record->started_ms < LINUX_MASTER_STEP_MS)) {
            // A start that failed, or one that ended within a step of its
            // start: left for the next step, so that a program that cannot
            // run is not restarted in a tight loop.
            result = false;
            position++;
            continue;
        }
        bool handled = master_handle_child_exit(record);
        if (record->type == MASTER_INSTANCE_UPDATER) {
            // The record behind it moves into this position.
            master_instances_remove(position);
            continue;
        }
        result = result && handled;
        position++;
    }
    return result;
}

// ---------------------------------------------------------------------------
// The supervision wait

namespace {

volatile sig_atomic_t child_restart_need;
// The handler also writes one byte here: a flag alone cannot wake a sleep
// that starts just after the flag was tested, and a crashed instance must be
// restarted at once, not at the end of the step.
int g_wake_pipe[2] = {-1, -1};

void drain_wake_pipe(void)
{
    char bytes[64];
    while (g_wake_pipe[0] >= 0 && read(g_wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

// Sleeps up to `ms`; ends early when a child exits or a signal arrives.
// Returns the milliseconds not slept.
int64_t sleep_until_woken(int64_t ms)
{
    int64_t start = linux_master_now_ms();
    if (child_restart_need || kiv_system_is_shutdown())
        return ms;
    struct pollfd p = {g_wake_pipe[0], POLLIN, 0};
    poll(&p, g_wake_pipe[0] >= 0 ? 1 : 0, (int)ms);
    int64_t left = ms - (linux_master_now_ms() - start);
    return left > 0 ? left : 0;
}

}  // namespace

void on_sigchld(int sig)
{
    if (sig != SIGCHLD)
        return;
    child_restart_need = 1;
    if (g_wake_pipe[1] >= 0) {
        int saved = errno;
        char byte = 1;
        ssize_t n = write(g_wake_pipe[1], &byte, 1);
        (void)n;
        errno = saved;
    }
}

static void on_sigchld_info(int sig, siginfo_t *info, void *context)
{
    (void)info;
    (void)context;
    on_sigchld(sig);
}

bool linux_master_install_sigchld(void)
{
    if (g_wake_pipe[0] < 0 && pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_wake_pipe[0] = g_wake_pipe[1] = -1;
        kiv_log(__func__, KIV_LOG_WARNING, "WEF00227", 0, errno, "Unable to make the SIGCHLD wake-up pipe");
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_sigchld_info;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGCHLD, &sa, NULL) != 0) {
        kiv_log("linux_master_start", KIV_LOG_ERROR, "WEF00227", 0, errno, "Unable to set SIGCHLD sigaction");
        return false;
    }
    return true;
}

// A restart failed or was put off: the next step tries it at its start,
// without sleeping first. Main thread only, unlike child_restart_need.
static bool g_retry_due;

// Handles ended instances, clearing the flag first so that an exit during
// the handling is seen again. False when a restart failed or was put off.
// The two are kept apart: a SIGCHLD that comes while ended instances are
// handled is one more instance to restart at once, not a failed restart.
static bool handle_pending(bool defer_recent)
{
    child_restart_need = 0;
    drain_wake_pipe();
    g_defer_recent = defer_recent;
    bool ok = master_commands_handle_child_exits();
    g_defer_recent = false;
    return ok;
}

int32_t wait_for_signal(int32_t seconds)
{
    // A controller that asks for no idle time still gets supervision: every
    // wait lasts at least one second and handles ended instances.
    if (seconds < 1)
        seconds = 1;
    while (seconds > 0) {
        int32_t step = seconds < 3 ? seconds : 3;
        kiv_log(__func__, KIV_LOG_DEBUG, "WEF00241", 0, 0, "Sleeping for %d seconds", step);
        int64_t remaining = (int64_t)step * 1000;
        if (!g_retry_due)
            remaining = sleep_until_woken(remaining);
        kiv_log(__func__, KIV_LOG_DEBUG, "WEF00242", 0, 0, "Remaining sleep: %d, child_restart_need: %d",
                (int)((remaining + 999) / 1000), (int)(child_restart_need || g_retry_due));
        if (kiv_system_is_shutdown()) {
            kiv_log(__func__, KIV_LOG_TRACE, "WEF00243", 0, 0, "Received shutdown signal");
            return 0;
        }
        // Every step looks at the instances, whether or not a signal came: a
        // restart that failed or was put off is tried again, and an exit
        // whose signal was merged with another is not missed.
        g_retry_due = !handle_pending(false);
        master_commands_confirm_update_when_due(false);
        // The rest of the step: an instance that ends now (also while others
        // are being handled) is restarted at once, unless it was itself
        // started less than a step ago or its start failed; those wait for
        // the next step.
        while (remaining > 0 && !kiv_system_is_shutdown()) {
            remaining = sleep_until_woken(remaining);
            if (child_restart_need && !kiv_system_is_shutdown())
                g_retry_due = !handle_pending(true) || g_retry_due;
        }
        if (kiv_system_is_shutdown()) {
            kiv_log(__func__, KIV_LOG_TRACE, "WEF00243", 0, 0, "Received shutdown signal");
            return 0;
        }
        seconds -= 3;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The master loop

// The built-in CA bundle is read-only data of the program file, needed only
// at start: its pages are given back rather than kept resident for the life
// of the process (they are read from the file again should anything touch
// them).
static void release_ca_bundle_pages(void)
{
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        return;
    uintptr_t start = ((uintptr_t)master_ca_bundle + (uintptr_t)page - 1) & ~((uintptr_t)page - 1);
    uintptr_t end = ((uintptr_t)master_ca_bundle + master_ca_bundle_size) & ~((uintptr_t)page - 1);
    if (end > start)
        madvise((void *)start, end - start, MADV_DONTNEED);
}

bool linux_master_prepare_pass(const char *path, bool *disabled)
{
    if (kiv_config_get_self_update() || kiv_system_is_shutdown() || master_commands_is_primary(path)) {
        // Primary again: what was stored runs before its version is reported,
        // or the controller would take it as applied.
        if (*disabled && !kiv_system_is_shutdown()) {
            master_commands_load_stored_config();
            *disabled = false;
        }
        return true;
    }
    kiv_log("linux_master_start", KIV_LOG_INFO, "WEF00240", 0, 0,
            "Current master is not primary; disabling KIV loop and all clients");
    master_commands_disable();
    *disabled = true;
    return false;
}

void linux_master_start(int argc, char **argv)
{
    const char *path = argc > 0 && argv[0] != NULL ? argv[0] : "";
    if (argc > 0) {
        const char *slash = strrchr(path, '/');
        const char *base = slash != NULL ? slash + 1 : path;
        const char *current = strstr(base, ".current");
        if (current != NULL) {
            char name[16];
            size_t n = (size_t)(current - base);
            if (n > 15)
                n = 15;
            memcpy(name, base, n);
            name[n] = '\0';
            prctl(PR_SET_NAME, name, 0, 0, 0);
        }
    }
    if (!linux_master_install_sigchld())
        return;

    bool self_update = kiv_config_get_self_update();
    if (kiv_system_is_shutdown()) {
        // Asked to stop already (perhaps of the image this one replaced):
        // nothing is started only to be stopped at the first pass.
        kiv_log(__func__, KIV_LOG_INFO, "WEF00262", 0, 0, "Stopping; skipping restoring saved master config");
    } else if (self_update || master_commands_is_primary(path)) {
        master_commands_update_ca_certs(master_ca_bundle, master_ca_bundle_size);
        release_ca_bundle_pages();
        master_commands_load_stored_config();
    } else {
        kiv_log(__func__, KIV_LOG_INFO, "WEF00239", 0, 0,
                "Current master is not primary; skipping restoring saved master config");
    }
    // Start-up is done: a new image of a self-update is confirmed from here
    // on, by its answer to the controller, its run time or an orderly stop.
    if (self_update)
        master_commands_await_update_confirmation();

    bool disabled = false;
    for (;;) {
        int32_t timeout = 60;
        if (linux_master_prepare_pass(path, &disabled)) {
            timeout = 0;
            kiv_main_run_once(&timeout);
            // The flag clears once the new image answered master_update.
            master_commands_confirm_update_when_due(!kiv_config_get_self_update());
        }
        wait_for_signal(timeout);
        master_commands_check_reset_id();
    }
}
