/* A preloaded library that makes a program's waits take no time: every sleep
 * and every poll that would wait moves the program's monotonic clock forward
 * by what it would have waited and returns at once. The master's back-off and
 * supervision waits (seconds to minutes between controller passes) then run
 * back to back, so that a test can watch a thousand failed exchanges in
 * seconds. Only the monotonic clocks move; the wall clock stays the host's.
 * A poll that has something to report returns as it would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdatomic.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

static _Atomic int64_t g_offset_ns;

static int64_t ns_of(const struct timespec *ts)
{
    return (int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec;
}

static int warped(clockid_t clock)
{
    return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW || clock == CLOCK_MONOTONIC_COARSE ||
           clock == CLOCK_BOOTTIME;
}

static void advance(int64_t ns)
{
    if (ns > 0)
        atomic_fetch_add(&g_offset_ns, ns);
}

int clock_gettime(clockid_t clock, struct timespec *ts)
{
    static int (*real)(clockid_t, struct timespec *);
    if (real == NULL)
        real = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    int rc = real(clock, ts);
    if (rc == 0 && warped(clock)) {
        int64_t t = ns_of(ts) + atomic_load(&g_offset_ns);
        ts->tv_sec = (time_t)(t / 1000000000);
        ts->tv_nsec = (long)(t % 1000000000);
    }
    return rc;
}

int nanosleep(const struct timespec *req, struct timespec *rem)
{
    if (req == NULL || req->tv_nsec < 0 || req->tv_nsec >= 1000000000) {
        errno = EINVAL;
        return -1;
    }
    advance(ns_of(req));
    if (rem != NULL)
        rem->tv_sec = rem->tv_nsec = 0;
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem)
{
    if (req == NULL)
        return EINVAL;
    if (flags & TIMER_ABSTIME) {
        struct timespec now;
        clock_gettime(clock, &now);
        if (warped(clock))
            advance(ns_of(req) - ns_of(&now));
    } else {
        advance(ns_of(req));
    }
    if (rem != NULL)
        rem->tv_sec = rem->tv_nsec = 0;
    return 0;
}

int poll(struct pollfd *fds, nfds_t n, int timeout)
{
    static int (*real)(struct pollfd *, nfds_t, int);
    if (real == NULL)
        real = (int (*)(struct pollfd *, nfds_t, int))dlsym(RTLD_NEXT, "poll");
    if (timeout <= 0)
        return real(fds, n, timeout);
    int rc = real(fds, n, 0);
    if (rc == 0)
        advance((int64_t)timeout * 1000000);
    return rc;
}

/* The C library's own sleep and usleep call its nanosleep directly. */
unsigned int sleep(unsigned int seconds)
{
    advance((int64_t)seconds * 1000000000);
    return 0;
}

int usleep(useconds_t usec)
{
    advance((int64_t)usec * 1000);
    return 0;
}
