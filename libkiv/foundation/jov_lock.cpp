#include "kiv_lock.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include "jov_config_entry.h"
#include "kiv_alloc.h"
#include "kiv_path.h"
#include "kiv_system.h"

struct kiv_mutex {
    pthread_mutex_t mutex;
};

struct kiv_thread {
    pthread_t handle;
    kiv_thread_fn fn;
    void *arg;
    int32_t result;
    uint8_t joinable;
    // The record is freed by the last of the thread and its owner: a thread
    // that was detached still stores its result on the way out.
    int32_t refs;
};

static pthread_mutex_t g_global = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// Shared system lock: nesting depth and the open lock file; both only change
// while the process-wide mutex is held.
static int32_t g_shared_depth;
static int g_shared_fd = -1;

static sem_t g_event;
static bool g_event_ready;

int jov_mutex_lock_global(void)
{
    return pthread_mutex_lock(&g_global);
}

int jov_mutex_unlock_global(void)
{
    return pthread_mutex_unlock(&g_global);
}

static int close_lock_file(void)
{
    int err = 0;
    // Closing drops the lockf lock. On Linux the descriptor is gone even when
    // close reports EINTR, so the repeat only ever sees EBADF then.
    while (close(g_shared_fd) != 0) {
        if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    g_shared_fd = -1;
    return err;
}

int jov_system_lock_shared(void)
{
    int err = pthread_mutex_lock(&g_global);
    if (err != 0)
        return err;
    if (g_shared_depth++ > 0)
        return 0;

    char *dir = jov_config_shared_entry_path("");
    if (!kiv_path_dir_exists(dir))
        kiv_path_mkdir_p(dir);   // a failure shows in the open below
    char *path = kiv_strdup_printf("%skiv.lock", dir);
    kiv_free(dir);

    // Owner-only and not inherited by the programs we start: another local user
    // or a child that outlives us must never be able to hold the lock.
    int fd;
    do {
        fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    err = fd < 0 ? errno : 0;
    kiv_free(path);
    if (fd >= 0) {
        g_shared_fd = fd;
        while (lockf(fd, F_LOCK, 0) != 0) {
            if (errno != EINTR) {
                err = errno;
                break;
            }
        }
    }
    if (err != 0) {
        if (g_shared_fd >= 0)
            close_lock_file();
        g_shared_depth = 0;
        pthread_mutex_unlock(&g_global);
        return err;
    }
    return 0;
}

int jov_system_unlock_shared(void)
{
    // Only the owner of the process-wide mutex may touch the depth; a thread
    // that does not hold it has no level to release.
    int err = pthread_mutex_lock(&g_global);
    if (err != 0)
        return err;
    int32_t depth = --g_shared_depth;
    if (depth > 0) {
        pthread_mutex_unlock(&g_global);
        return pthread_mutex_unlock(&g_global);
    }
    int close_err = g_shared_fd >= 0 ? close_lock_file() : 0;
    if (depth < 0) {
        g_shared_depth = 0;
        pthread_mutex_unlock(&g_global);
        return 1;
    }
    pthread_mutex_unlock(&g_global);
    int unlock_err = pthread_mutex_unlock(&g_global);
    return close_err != 0 ? close_err : unlock_err;
}

bool jov_system_holds_shared_lock(void)
{
    // The holder of the shared lock holds the process-wide mutex too: a try
    // fails while another thread has it, and succeeds (recursively) for the
    // holder or when no thread has it, which the depth then tells apart.
    if (pthread_mutex_trylock(&g_global) != 0)
        return false;
    bool held = g_shared_depth > 0;
    pthread_mutex_unlock(&g_global);
    return held;
}

static int mutex_init_recursive(pthread_mutex_t *mutex)
{
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err != 0)
        return err;
    err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (err == 0)
        err = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return err;
}

int jov_mutex_create(kiv_mutex **out)
{
    kiv_mutex *mutex = (kiv_mutex *)kiv_calloc(1, sizeof(kiv_mutex));
    int err = mutex_init_recursive(&mutex->mutex);
    if (err != 0) {
        kiv_free(mutex);
        mutex = NULL;
    }
    *out = mutex;
    return err;
}

int jov_mutex_destroy(kiv_mutex *mutex)
{
    int err = pthread_mutex_destroy(&mutex->mutex);
    kiv_free(mutex);
    return err;
}

int jov_mutex_lock(kiv_mutex *mutex)
{
    return pthread_mutex_lock(&mutex->mutex);
}

int jov_mutex_unlock(kiv_mutex *mutex)
{
    return pthread_mutex_unlock(&mutex->mutex);
}

int jov_event_init(void)
{
    if (g_event_ready)
        return 0;
    if (sem_init(&g_event, 0, 0) != 0)
        return errno;
    g_event_ready = true;
    return 0;
}

int jov_event_post(void)
{
    if (!g_event_ready)
        return EINVAL;
    return sem_post(&g_event) == 0 ? 0 : errno;
}

int jov_event_wait(void)
{
    if (!g_event_ready)
        return EINVAL;
    int err = pthread_mutex_unlock(&g_global);
    if (err != 0)
        return err;
    // A signal handler (child exited, shutdown) may interrupt the wait; that
    // is no reason to give up waiting.
    int wait_err = 0;
    while (sem_wait(&g_event) != 0) {
        if (errno != EINTR) {
            wait_err = errno;
            break;
        }
    }
    err = pthread_mutex_lock(&g_global);
    return wait_err != 0 ? wait_err : err;
}

static void release_thread(kiv_thread *thread)
{
    if (__atomic_sub_fetch(&thread->refs, 1, __ATOMIC_ACQ_REL) == 0)
        kiv_free(thread);
}

static void *thread_main(void *arg)
{
    kiv_thread *thread = (kiv_thread *)arg;
    thread->result = thread->fn(thread->arg);
    release_thread(thread);
    return NULL;
}

int jov_thread_create(kiv_thread **out, kiv_thread_fn fn, void *arg)
{
    kiv_thread *thread = (kiv_thread *)kiv_calloc(1, sizeof(kiv_thread));
    thread->fn = fn;
    thread->arg = arg;
    thread->refs = 2;
    // A helper thread takes no signal, so that every signal reaches the main
    // thread, whose handlers and waits expect it: a stop taken on a helper
    // while the main thread holds it back (a relaunch) would be lost. The new
    // thread starts with its creator's mask, blocked only around the creation.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    int err = pthread_create(&thread->handle, NULL, thread_main, thread);
    pthread_sigmask(SIG_SETMASK, &before, NULL);
    if (err != 0) {
        kiv_free(thread);
        *out = NULL;
        return err;
    }
    thread->joinable = 1;
    *out = thread;
    return 0;
}

int jov_thread_join(kiv_thread *thread, int32_t *result)
{
    int err = 0;
    if (thread->joinable) {
        err = pthread_join(thread->handle, NULL);
        if (err == 0)
            thread->joinable = 0;
    }
    *result = thread->result;
    return err;
}

void jov_thread_free(kiv_thread *thread)
{
    if (thread == NULL)
        return;
    if (thread->joinable)
        pthread_detach(thread->handle);
    release_thread(thread);
}
