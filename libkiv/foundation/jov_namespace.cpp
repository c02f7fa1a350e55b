/*
 * Opens, enters and leaves the Linux namespaces of other processes through their /proc ns files.
 * jov_namespace_init has to run first: it looks up setns and keeps a descriptor and an inode
 * number of the process's own namespace of each kind, the first as the way back, the second to
 * recognise the default one. A caller then opens a handle, enters it, does its work, calls
 * jov_namespace_exit for the same type and closes the handle. Where the system lacks support, open
 * gives NULL, and enter takes NULL as "stay here", so such callers run on in their own namespace.
 */
#include "jov_namespace.h"

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kiv_log.h"
#include "kiv_system.h"

static const uint32_t kTypes = 7;
// The type number in a handle indexes this table and both g_own arrays, so the order must agree
// with the type values that callers pass.
static const char *const kNames[kTypes] = {"cgroup", "ipc", "net", "mnt", "pid", "user", "uts"};

typedef int (*setns_fn)(int fd, int nstype);

// Written once by jov_namespace_init, read-only afterwards.
static setns_fn g_setns;
// -1 marks a kind that cannot be used; 0 would be a real descriptor. The open ones are kept for
// good, since jov_namespace_exit needs them to return.
static int g_own_fd[kTypes] = {-1, -1, -1, -1, -1, -1, -1};
static uint32_t g_own_id[kTypes];

static void make_invalid(kiv_namespace *ns)
{
    ns->id = 0;
    ns->type = KIV_NAMESPACE_INVALID;
    ns->pid = 0;
    ns->descriptor = -1;
}

// A handle that passes has a type below kTypes, which lets the callers index the tables with it
// unchecked.
static bool is_valid(const kiv_namespace *ns)
{
    return ns->id != 0 && ns->type < kTypes && ns->pid != 0 && ns->descriptor != -1;
}

// Inode of an open namespace file, 0 when unavailable (errno set).
static uint32_t namespace_id(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    // nsfs inode numbers are 32-bit.
    return (uint32_t)st.st_ino;
}

void jov_namespace_init(void)
{
    // Without setns the pointer stays NULL, so a later call tries the lookup again.
    if (g_setns != NULL)
        return;
    // Clears an older error, so that the text fetched after a failed dlsym belongs to that lookup.
    dlerror();
    void *sym = dlsym(RTLD_DEFAULT, "setns");
    if (sym == NULL) {
        const char *why = dlerror();
        kiv_log(__func__, KIV_LOG_TRACE, "JOV01500", 0, 0, "System C library does not support namespaces: %s",
                why != NULL ? why : "");
        return;
    }
    for (uint32_t t = 0; t < kTypes; t++) {
        char path[64];
        kiv_snprintf(path, sizeof path, "/proc/self/ns/%s", kNames[t]);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        uint32_t id = fd >= 0 ? namespace_id(fd) : 0;
        // One unsupported kind does not disable the others. errno is saved before close, which may
        // overwrite it.
        if (fd < 0 || id == 0) {
            int err = errno;
            if (fd >= 0)
                close(fd);
            kiv_log(__func__, KIV_LOG_TRACE, "JOV01501", 0, err, "System does not support %s namespaces", kNames[t]);
            g_own_fd[t] = -1;
            g_own_id[t] = 0;
            continue;
        }
        g_own_fd[t] = fd;
        g_own_id[t] = id;
    }
    // Set last, when both tables are filled, because the other functions take a non-NULL pointer
    // as the sign that init is done.
    g_setns = (setns_fn)sym;
}

kiv_namespace *jov_namespace_open(uint32_t type, int32_t pid, kiv_namespace *out)
{
    if (out == NULL)
        return NULL;
    // Every failure below leaves an invalid handle behind. A handle that is still open must be
    // closed before it is reused here, or its descriptor is lost.
    make_invalid(out);
    if (g_setns == NULL) {
        kiv_log(__func__, KIV_LOG_TRACE, "JOV01502", 0, 0, "System C library does not support namespaces");
        return NULL;
    }
    if (type >= kTypes || pid == 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "JOV01503", 0, 0, "Invalid namespace type %d or pid %d", (int)type, pid);
        return NULL;
    }
    if (g_own_fd[type] < 0) {
        kiv_log(__func__, KIV_LOG_TRACE, "JOV01504", 0, 0, "System does not support %s namespaces", kNames[type]);
        return NULL;
    }
    // A containerised agent sees the host's processes under /host/proc.
    static const char *const prefixes[] = {"/host", ""};
    int fd = -1;
    // For pid 42 and type 2 this tries /host/proc/42/ns/net, then /proc/42/ns/net. Any failure of
    // the first leads to the second, and the errno logged below is the second's.
    for (const char *prefix : prefixes) {
        char path[128];
        kiv_snprintf(path, sizeof path, "%s/proc/%d/ns/%s", prefix, pid, kNames[type]);
        fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            break;
    }
    if (fd < 0) {
        kiv_log(__func__, KIV_LOG_WARNING, "JOV01505", 0, errno, "Failed to open %s namespace of pid %d",
                kNames[type], pid);
        return NULL;
    }
    // An inode number of 0 from a successful fstat sets no errno; without the reset the log would
    // show the one left by the failed /host attempt.
    errno = 0;
    uint32_t id = namespace_id(fd);
    if (id == 0) {
        kiv_log(__func__, KIV_LOG_WARNING, "JOV01506", 0, errno, "Failed to get %s namespace id of pid %d",
                kNames[type], pid);
        close(fd);
        return NULL;
    }
    kiv_log(__func__, KIV_LOG_TRACE, "JOV01507", 0, 0, "Opened %s namespace %llu of pid %d", kNames[type],
            (unsigned long long)id, pid);
    out->id = id;
    out->type = type;
    out->pid = pid;
    out->descriptor = fd;
    return out;
}

// setns moves the calling thread only, so the matching jov_namespace_exit must run on the same
// thread.
bool jov_namespace_enter(const kiv_namespace *ns)
{
    if (ns == NULL)
        return true;
    if (!is_valid(ns)) {
        kiv_log(__func__, KIV_LOG_ERROR, "JOV01509", 0, 0, "The namespace handle is not valid");
        return false;
    }
    if (g_setns == NULL || g_own_fd[ns->type] < 0)
        return true;
    // With 0 as the kind, setns accepts whatever namespace the descriptor refers to.
    if (g_setns(ns->descriptor, 0) != 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "JOV01510", 0, errno, "Failed to enter %s namespace %llu of pid %d",
                kNames[ns->type], (unsigned long long)ns->id, ns->pid);
        return false;
    }
    kiv_log(__func__, KIV_LOG_TRACE, "JOV01511", 0, 0, "Entered %s namespace %llu of pid %d", kNames[ns->type],
            (unsigned long long)ns->id, ns->pid);
    return true;
}

void jov_namespace_exit(uint32_t type)
{
    if (type >= kTypes) {
        // The abort keeps a bad type from reaching the tables even if the fatal call returns.
        kiv_system_fatal(errno, "Invalid namespace type %d", (int)type);
        abort();
    }
    if (g_setns == NULL || g_own_fd[type] < 0)
        return;
    if (g_setns(g_own_fd[type], 0) != 0) {
        // Whatever the reason (EPERM included), a thread left in a foreign
        // namespace would send controller traffic and write files there.
        int err = errno;
        kiv_system_fatal(err, "Failed to revert %s namespace", kNames[type]);
        abort();
    }
    kiv_log(__func__, KIV_LOG_TRACE, "JOV01512", 0, 0, "Reverted to original %s namespace", kNames[type]);
}

bool jov_namespace_is_default(const kiv_namespace *ns)
{
    if (ns == NULL)
        return true;
    if (!is_valid(ns)) {
        kiv_log(__func__, KIV_LOG_ERROR, "JOV01513", 0, 0, "The namespace handle is not valid");
        return false;
    }
    if (g_setns == NULL || g_own_id[ns->type] == 0)
        return true;
    // Handles on one namespace show the same inode number, so the comparison works without
    // entering it.
    return ns->id == g_own_id[ns->type];
}

int jov_namespace_close(kiv_namespace *ns)
{
    if (ns == NULL)
        return 0;
    if (!is_valid(ns)) {
        kiv_log(__func__, KIV_LOG_ERROR, "JOV01508", 0, 0,
                "The namespace handle is not valid (possible double close)");
        return -1;
    }
    int rc = close(ns->descriptor);
    // Done even when close fails, since Linux has released the descriptor by then: a second close
    // is rejected instead of hitting a reused number.
    make_invalid(ns);
    return rc;
}
