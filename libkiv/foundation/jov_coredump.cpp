#include "jov_coredump.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kiv_coredump.h"
#include "kiv_log.h"
#include "kiv_system.h"

namespace {

const char kCorePatternFile[] = "/proc/sys/kernel/core_pattern";
const char kCoreUsesPidFile[] = "/proc/sys/kernel/core_uses_pid";
const rlim_t kCoreLimit = 104857600;   // 100 MiB

struct coredump_state {
    bool changed;
    bool limit_saved;
    struct rlimit limit;
    char pattern[4096];
    char uses_pid;
};
coredump_state g_core;

// The meaningful part of a settings file's text: up to its first newline or NUL.
std::string setting_text(const char *bytes, size_t n)
{
    size_t len = 0;
    while (len < n && bytes[len] != '\n' && bytes[len] != '\0')
        len++;
    return std::string(bytes, len);
}

// Reads up to size - 1 bytes; -1 with errno set when the file cannot be read.
ssize_t read_setting(const char *path, char *out, size_t size)
{
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return -1;
    size_t n = fread(out, 1, size - 1, f);
    int err = ferror(f) ? errno : 0;
    fclose(f);
    out[n] = '\0';
    if (err != 0) {
        errno = err;
        return -1;
    }
    return (ssize_t)n;
}

// Writes the whole setting from the file's start ("w": the stand-ins of a
// test sandbox are plain files) and reads it back: the kernel may refuse a
// value at the write or at the flush, or silently keep another one.
bool write_setting(const char *path, const char *bytes, size_t n, int *err)
{
    FILE *f = fopen(path, "w");
    if (f == NULL) {
        *err = errno;
        return false;
    }
    size_t w = fwrite(bytes, 1, n, f);
    int e = w != n ? errno : 0;
    if (fclose(f) != 0 && e == 0)
        e = errno;
    if (w != n || e != 0) {
        *err = e != 0 ? e : EIO;
        return false;
    }
    char back[4096];
    ssize_t r = read_setting(path, back, sizeof back);
    if (r < 0) {
        *err = errno;
        return false;
    }
    if (setting_text(back, (size_t)r) != setting_text(bytes, n)) {
        *err = EIO;
        return false;
    }
    return true;
}

// Puts the chosen saved values back; 0 or the first error.
int restore_saved(bool limit, bool pattern, bool uses_pid)
{
    int err = 0;
    // An empty pattern is written as one NUL byte: a write of nothing would
    // leave the current pattern in place.
    size_t len = strlen(g_core.pattern);
    if (pattern && !write_setting(kCorePatternFile, len > 0 ? g_core.pattern : "", len > 0 ? len : 1, &err))
        return err;
    if (uses_pid && !write_setting(kCoreUsesPidFile, &g_core.uses_pid, 1, &err))
        return err;
    if (limit && g_core.limit_saved && setrlimit(RLIMIT_CORE, &g_core.limit) != 0)
        return errno;
    return 0;
}

}  // namespace

void jov_system_reset_coredump_state(void)
{
    memset(&g_core, 0, sizeof g_core);
}

bool jov_system_enable_zo_coredump(void)
{
    // Both files must be there for reading and writing before anything is
    // changed.
    FILE *pattern = fopen(kCorePatternFile, "r+");
    int open_err = pattern == NULL ? errno : 0;
    FILE *uses_pid = pattern == NULL ? NULL : fopen(kCoreUsesPidFile, "r+");
    if (pattern != NULL && uses_pid == NULL)
        open_err = errno;
    if (pattern == NULL || uses_pid == NULL) {
        kiv_log(__func__, KIV_LOG_WARNING, "JOV00217", 0, open_err, "Failed to set coredump file parameters.");
        if (pattern != NULL)
            fclose(pattern);
        if (uses_pid != NULL)
            fclose(uses_pid);
        return false;
    }
    // A second enable keeps what the first one saved: saving again would
    // save our own values and lose the system's.
    if (!g_core.changed) {
        g_core.limit_saved = getrlimit(RLIMIT_CORE, &g_core.limit) == 0;
        if (!g_core.limit_saved)
            kiv_log(__func__, KIV_LOG_WARNING, "JOV00219", 0, errno, "Failed to save coredump file parameters.");

        size_t n = fread(g_core.pattern, 1, sizeof g_core.pattern - 1, pattern);
        if (n == 0)
            kiv_log(__func__, KIV_LOG_WARNING, "JOV00216", 0, errno, "Failed to read coredump file pattern.");
        g_core.pattern[n] = '\0';
        std::string text = setting_text(g_core.pattern, n);
        memcpy(g_core.pattern, text.c_str(), text.size() + 1);

        if (fread(&g_core.uses_pid, 1, 1, uses_pid) != 1) {
            kiv_log(__func__, KIV_LOG_WARNING, "JOV00216", 0, errno, "Failed to read core_uses_pid file.");
            g_core.uses_pid = '0';
        }
    }
    fclose(pattern);
    fclose(uses_pid);

    int err = 0;
    // Raising the hard limit needs CAP_SYS_RESOURCE.
    struct rlimit limit = {kCoreLimit, kCoreLimit};
    bool limit_set = setrlimit(RLIMIT_CORE, &limit) == 0;
    if (!limit_set)
        err = errno;
    // A failed write may still have changed the file: what was tried is undone.
    bool pattern_tried = limit_set;
    bool pattern_set =
        pattern_tried && write_setting(kCorePatternFile, KIV_COREDUMP_FILE, sizeof KIV_COREDUMP_FILE - 1, &err);
    bool uses_pid_tried = pattern_set;
    bool uses_pid_set = uses_pid_tried && write_setting(kCoreUsesPidFile, "0", 1, &err);
    if (!uses_pid_set) {
        kiv_log(__func__, KIV_LOG_WARNING, "JOV00217", 0, err, "Failed to set coredump file parameters.");
        // Half a change is worse than none.
        if (!g_core.changed)
            restore_saved(limit_set, pattern_tried, uses_pid_tried);
        return false;
    }
    g_core.changed = true;
    return true;
}

bool jov_system_disable_zo_coredump(void)
{
    if (!g_core.changed)
        return true;
    int err = restore_saved(true, true, true);
    if (err != 0) {
        kiv_log(__func__, KIV_LOG_WARNING, "JOV00218", 0, err, "Failed to restore coredump file parameters.");
        return false;
    }
    g_core.changed = false;
    return true;
}

bool jov_system_get_coredump_file(char *path, int *fd)
{
    // Anyone may create files in /tmp: only a dump the kernel wrote for root
    // counts, never a link planted there or a hard link to another file. The
    // checks hold for this descriptor only: by name it may be another file by
    // the time it is read, so the caller reads through it.
    *fd = -1;
    int f = open(KIV_COREDUMP_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (f < 0 && errno != ELOOP)
        return false;
    struct stat st;
    bool ok = f >= 0 && fstat(f, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1;
    if (!ok) {
        if (f >= 0)
            close(f);
        kiv_log(__func__, KIV_LOG_WARNING, "JOV00238", 0, 0,
                "Ignoring coredump file %s: not a regular file of root's with one link", KIV_COREDUMP_FILE);
        return false;
    }
    kiv_snprintf(path, KIV_COREDUMP_PATH_SIZE, "%s", KIV_COREDUMP_FILE);
    *fd = f;
    return true;
}
