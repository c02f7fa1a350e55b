#pragma once
#include <cstdint>

// The process-wide recursive mutex (statically initialised).
void kiv_mutex_lock_global(void);
void kiv_mutex_unlock_global(void);

// Scope guard for the process-wide mutex, so that no early return leaves it held.
struct kiv_global_lock_guard {
    kiv_global_lock_guard() { kiv_mutex_lock_global(); }
    ~kiv_global_lock_guard() { kiv_mutex_unlock_global(); }
    kiv_global_lock_guard(const kiv_global_lock_guard &) = delete;
    kiv_global_lock_guard &operator=(const kiv_global_lock_guard &) = delete;
};

// Cross-process lock: the process-wide mutex plus a lockf lock on
// <shared>/etc/kiv.lock. Nests; failures end the process.
void kiv_system_lock_shared(void);
void kiv_system_unlock_shared(void);
int jov_system_lock_shared(void);
int jov_system_unlock_shared(void);
// True when the calling thread holds the shared system lock.
bool jov_system_holds_shared_lock(void);

struct kiv_shared_lock_guard {
    kiv_shared_lock_guard() { kiv_system_lock_shared(); }
    ~kiv_shared_lock_guard() { kiv_system_unlock_shared(); }
    kiv_shared_lock_guard(const kiv_shared_lock_guard &) = delete;
    kiv_shared_lock_guard &operator=(const kiv_shared_lock_guard &) = delete;
};

// Scope guard for callers that can go on without the shared system lock (a
// process with no access to the shared directory): one attempt, and only a
// level that was had is released. `err` is 0 while held, else why it was not.
struct jov_shared_lock_attempt {
    int err;
    jov_shared_lock_attempt() : err(jov_system_lock_shared()) {}
    ~jov_shared_lock_attempt()
    {
        if (err == 0)
            kiv_system_unlock_shared();
    }
    bool held() const { return err == 0; }
    jov_shared_lock_attempt(const jov_shared_lock_attempt &) = delete;
    jov_shared_lock_attempt &operator=(const jov_shared_lock_attempt &) = delete;
};

struct kiv_mutex;
kiv_mutex *kiv_mutex_create(void);
void kiv_mutex_destroy(kiv_mutex **mutex);
void kiv_mutex_lock(kiv_mutex *mutex);
void kiv_mutex_unlock(kiv_mutex *mutex);

// Process-wide event (a counting semaphore created by jov_system_init).
int jov_event_init(void);
void kiv_event_post(void);
void kiv_event_wait(void);   // caller holds the process-wide mutex once

struct kiv_thread;
typedef int32_t (*kiv_thread_fn)(void *arg);
kiv_thread *kiv_thread_create(kiv_thread_fn fn, void *arg);
int32_t kiv_thread_join(kiv_thread *thread);
void kiv_thread_free(kiv_thread *thread);
int jov_thread_create(kiv_thread **out, kiv_thread_fn fn, void *arg);
int jov_thread_join(kiv_thread *thread, int32_t *result);
void jov_thread_free(kiv_thread *thread);

// 0 returns; any other error number ends the process
// ("Bad thread synchronization state: %s").
void kiv_check_sync(int err);

// The Linux layer under the kiv_ calls above: each returns 0 or an error number.
int jov_mutex_lock_global(void);
int jov_mutex_unlock_global(void);
int jov_mutex_create(kiv_mutex **out);   // zeroed record, recursive mutex
int jov_mutex_destroy(kiv_mutex *mutex); // destroys and frees
int jov_mutex_lock(kiv_mutex *mutex);
int jov_mutex_unlock(kiv_mutex *mutex);
int jov_event_post(void);
int jov_event_wait(void);                // releases and retakes the process-wide mutex
