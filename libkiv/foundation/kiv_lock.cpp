/*
 * Puts a fail-or-die layer over the jov_ primitives: the error numbers they return go to a fatal
 * exit, so callers have no status to check. Code that can carry on after a failure has to call the
 * jov_ function itself, as jov_shared_lock_attempt does for the shared lock.
 */
#include "kiv_lock.h"

#include <cerrno>
#include <cstdlib>
#include <pthread.h>

#include "kiv_system.h"

void kiv_check_sync(int err)
{
    if (err == 0)
        return;
    kiv_system_fatal(1, "Bad thread synchronization state: %s", kiv_system_strerror(err));
    // Keeps the promise not to return on an error even if the fatal call does.
    abort();
}

void kiv_mutex_lock_global(void)
{
    kiv_check_sync(jov_mutex_lock_global());
}

void kiv_mutex_unlock_global(void)
{
    kiv_check_sync(jov_mutex_unlock_global());
}

void kiv_system_lock_shared(void)
{
    int err = jov_system_lock_shared();
    // Handled apart from kiv_check_sync so that the message can name the likely causes.
    if (err != 0) {
        kiv_system_fatal(1, "Failed to aquire shared system lock: %s (not running as root or forgot --share-dir?)",
                         kiv_system_strerror(err));
        abort();
    }
}

void kiv_system_unlock_shared(void)
{
    kiv_check_sync(jov_system_unlock_shared());
}

kiv_mutex *kiv_mutex_create(void)
{
    kiv_mutex *mutex = NULL;
    kiv_check_sync(jov_mutex_create(&mutex));
    return mutex;
}

void kiv_mutex_destroy(kiv_mutex **mutex)
{
    // Destroying nothing is allowed, and clearing the caller's pointer afterwards makes a repeated
    // call harmless.
    if (mutex == NULL || *mutex == NULL)
        return;
    kiv_check_sync(jov_mutex_destroy(*mutex));
    *mutex = NULL;
}

void kiv_mutex_lock(kiv_mutex *mutex)
{
    kiv_check_sync(jov_mutex_lock(mutex));
}

void kiv_mutex_unlock(kiv_mutex *mutex)
{
    kiv_check_sync(jov_mutex_unlock(mutex));
}

void kiv_event_post(void)
{
    kiv_check_sync(jov_event_post());
}

void kiv_event_wait(void)
{
    kiv_check_sync(jov_event_wait());
}

kiv_thread *kiv_thread_create(kiv_thread_fn fn, void *arg)
{
    kiv_thread *thread = NULL;
    kiv_check_sync(jov_thread_create(&thread, fn, arg));
    return thread;
}

int32_t kiv_thread_join(kiv_thread *thread)
{
    int32_t result = 0;
    // A failed join ends the process, so a returned 0 is never a masked error.
    kiv_check_sync(jov_thread_join(thread, &result));
    return result;
}

void kiv_thread_free(kiv_thread *thread)
{
    jov_thread_free(thread);
}
