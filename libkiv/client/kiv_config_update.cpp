#include "kiv_config_update.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "../proto/kiv_control_proto.piqi.pb.h"
#include "kiv_alloc.h"
#include "kiv_build_config.h"
#include "kiv_config.h"
#include "kiv_config_entry.h"
#include "kiv_coredump.h"
#include "kiv_host_metadata.h"
#include "kiv_lock.h"
#include "kiv_log.h"
#include "kiv_system.h"

static void log_local_override(const char *func, const char *what)
{
    kiv_log(func, KIV_LOG_TRACE, "KIV00100", 0, 0, "Ignoring stored/remotely requested %s due to local override", what);
}

void kiv_config_update(const kiv_control_proto::config_input &input, bool store)
{
    kiv_config_state *state = kiv_config_get_state();
    const kiv_config::config &config = input.config();
    kiv_log_config *log = &state->log_config;
    bool log_changed = false;

    if (config.log_level() != log->level) {
        if (log->level_override) {
            log_local_override(__func__, "log_config.level");
        } else {
            log->level = config.log_level();
            kiv_log(__func__, KIV_LOG_TRACE, "KIV00102", 0, 0, "Setting log level %d", (int)log->level);
            log_changed = true;
        }
    }
    if ((uint32_t)config.log_mode() != log->mode) {
        if (log->mode_override) {
            log_local_override(__func__, "log_config.mode");
        } else {
            log->mode = (uint32_t)config.log_mode();
            const char *name = log->mode == KIV_LOG_MODE_SYSLOG  ? "syslog"
                               : log->mode == KIV_LOG_MODE_EMBED ? "embed"
                                                                 : "stderr";
            kiv_log(__func__, KIV_LOG_TRACE, "KIV00103", 0, 0, "Setting internal log mode to %s", name);
            if (log->mode == KIV_LOG_MODE_SYSLOG) {
                kiv_snprintf(log->syslog_host, sizeof log->syslog_host, "%s",
                             state->controller_host != NULL ? state->controller_host : "");
                log->syslog_port = 514;
            }
            log_changed = true;
        }
    }
    // The ring grows to its size and goes out whole with the next packet: an
    // unbounded size from the controller would let one reply take the
    // process's memory and make the packets that carry the ring too large.
    uint32_t ring_size = config.log_buf_size();
    if (ring_size > KIV_BUILD_LOG_RING_MAX)
        ring_size = KIV_BUILD_LOG_RING_MAX;
    if (config.has_log_buf_size() && ring_size != log->max_buffer_size) {
        if (log->max_buffer_size_override) {
            log_local_override(__func__, "log_config.max_buffer_size");
        } else {
            log->max_buffer_size = ring_size;
            kiv_log(__func__, KIV_LOG_TRACE, "KIV00104", 0, 0, "Setting embedded log buffer size to %llu",
                    (unsigned long long)log->max_buffer_size);
            log_changed = true;
        }
    }
    if (log_changed)
        kiv_log_configure(log);

    if ((uint32_t)config.compress_level() != state->compression_level) {
        if (state->compression_level_set) {
            log_local_override(__func__, "compression_level");
        } else {
            state->compression_level = (uint32_t)config.compress_level();
            kiv_log(__func__, KIV_LOG_TRACE, "KIV00105", 0, 0, "Setting compression level %d",
                    (int)state->compression_level);
        }
    }
    if (config.has_host_type() && config.host_type() != 0 && config.host_type() != state->host_type) {
        if (state->host_type_set) {
            log_local_override(__func__, "host_type");
        } else {
            state->host_type = config.host_type();
            kiv_log(__func__, KIV_LOG_TRACE, "KIV00108", 0, 0, "Setting host type to %s",
                    state->host_type == KIV_HOST_TYPE_STANDALONE   ? "standalone"
                    : state->host_type == KIV_HOST_TYPE_AMAZON_EC2 ? "amazon_ec2"
                                                                   : "unknown");
            kiv_host_invalidate_metadata();
        }
    }

    if (store) {
        char *name = kiv_config_conf_name(".kiv");
        if (kiv_config_store_structured_entry(name, input)) {
            kiv_control_proto::config_input *held = kiv_config_get_held_config();
            if (held != &input)
                held->CopyFrom(input);
            state->kiv_config_loaded = 1;
        } else {
            kiv_log(__func__, KIV_LOG_WARNING, "KIV00106", 0, 0, "Failed to save KIV library config");
        }
        kiv_free(name);
    }
    update_crash_dump_mode();
}

// ---- Crash-dump capture -------------------------------------------------------

static const char kCorePattern[] = "/proc/sys/kernel/core_pattern";
static const char kCoreUsesPid[] = "/proc/sys/kernel/core_uses_pid";
// The kernel's own settings while capture is on: the core_uses_pid character,
// then the core pattern. Kept in the shared directory so that a run that crashed
// with capture on is undone by the next start.
static const char kSavedEntry[] = "coredump_settings";

// Held while a program may still be refused its start: the settings are the
// host's, and a running master's own while it captures.
static bool g_crash_dump_held;

// Capture is undone at a clean exit. The process that switched it on may have
// become a daemon since (a new pid); every other process the library forks ends
// with exec or _exit and never runs exit handlers.
static bool g_exit_handler;

// Reads a short kernel setting without its trailing newline. Files under /proc
// report a size of 0, so they are read until end of file.
static bool read_setting(const char *path, char *text, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        kiv_log(__func__, KIV_LOG_WARNING, "KIV00123", 0, errno, "Unable to read %s", path);
        return false;
    }
    size_t used = 0;
    while (used + 1 < size) {
        ssize_t n = read(fd, text + used, size - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            kiv_log(__func__, KIV_LOG_WARNING, "KIV00123", 0, errno, "Unable to read %s", path);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        used += (size_t)n;
    }
    close(fd);
    while (used > 0 && text[used - 1] == '\n')
        used--;
    text[used] = '\0';
    return true;
}

// Writes a kernel setting and reads it back: a write that did not take is a
// failure.
static bool write_setting(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool ok = fd >= 0;
    if (ok) {
        size_t len = strlen(text);
        // The kernel takes an empty pattern as a single NUL byte.
        ssize_t n = len > 0 ? write(fd, text, len) : write(fd, "", 1);
        ok = n == (ssize_t)(len > 0 ? len : 1);
        int err = errno;
        close(fd);
        errno = err;
    }
    char back[4096];
    if (ok && (!read_setting(path, back, sizeof back) || strcmp(back, text) != 0)) {
        errno = EIO;
        ok = false;
    }
    if (!ok)
        kiv_log(__func__, KIV_LOG_WARNING, "KIV00127", 0, errno, "Unable to restore %s", path);
    return ok;
}

static void restore_at_exit(void);

// Saves the kernel's settings (unless an earlier run already did and never put
// them back) and switches capture on. False when the settings could not be
// saved: capture that could never be undone is not switched on.
static bool enable_capture(void)
{
    const uint8_t *saved = NULL;
    bool saved_now = false;
    if (kiv_config_load_shared_binary_entry(kSavedEntry, &saved) < 1) {
        char uses_pid[16], pattern[4096];
        if (!read_setting(kCoreUsesPid, uses_pid, sizeof uses_pid) || !read_setting(kCorePattern, pattern, sizeof pattern))
            return false;
        if (strcmp(pattern, KIV_COREDUMP_FILE) != 0) {
            size_t len = strlen(pattern);
            char *record = (char *)kiv_malloc(len + 2);
            record[0] = uses_pid[0] != '\0' ? uses_pid[0] : '0';
            memcpy(record + 1, pattern, len + 1);
            bool stored = kiv_config_store_shared_binary_entry(kSavedEntry, record, (int32_t)(len + 1));
            kiv_free(record);
            if (!stored) {
                kiv_log(__func__, KIV_LOG_WARNING, "KIV00128", 0, 0,
                        "Not enabling crash dump capture: the current settings could not be saved");
                return false;
            }
            saved_now = true;
        }
    }
    if (!kiv_system_enable_zo_coredump()) {
        // Nothing changed: nothing to put back later.
        if (saved_now)
            kiv_config_remove_shared_entry(kSavedEntry);
        return false;
    }
    if (!g_exit_handler)
        g_exit_handler = atexit(restore_at_exit) == 0;
    return true;
}

// Puts back the settings of this process's own enable, then those saved in the
// shared directory (which also covers a run that crashed with capture on).
static void disable_capture(void)
{
    kiv_system_disable_zo_coredump();
    const uint8_t *saved = NULL;
    int32_t length = kiv_config_load_shared_binary_entry(kSavedEntry, &saved);
    if (length < 1)
        return;
    char uses_pid[2] = {(char)saved[0], '\0'};
    char *pattern = (char *)kiv_malloc((size_t)length);
    memcpy(pattern, saved + 1, (size_t)length - 1);
    pattern[length - 1] = '\0';
    if (write_setting(kCorePattern, pattern) && write_setting(kCoreUsesPid, uses_pid)) {
        kiv_log(__func__, KIV_LOG_TRACE, "KIV00129", 0, 0, "Restored the saved crash dump settings");
        kiv_config_remove_shared_entry(kSavedEntry);
    }
    kiv_free(pattern);
}

static void restore_at_exit(void)
{
    kiv_config_state *state = kiv_config_get_state();
    if (!state->crash_dump_state[KIV_CRASH_DUMP_ENABLED])
        return;
    kiv_shared_lock_guard lock;
    kiv_log(__func__, KIV_LOG_INFO, "KIV00125", 0, 0, "Disabling crash dump capture");
    disable_capture();
    state->crash_dump_state[KIV_CRASH_DUMP_ENABLED] = 0;
}

static bool one_shot_command(const kiv_config_state *state)
{
    return state->cmd_configure || state->cmd_provision || state->cmd_print_config ||
           state->cmd_print_prov_meta || state->cmd_validate || state->cmd_print_metadata;
}

void update_crash_dump_mode(void)
{
    kiv_config_state *state = kiv_config_get_state();
    // A one-shot command is no run of the master: it leaves the host's settings
    // to the master that is running.
    if (!state->is_master || one_shot_command(state) || g_crash_dump_held)
        return;
    uint8_t *enabled = &state->crash_dump_state[KIV_CRASH_DUMP_ENABLED];
    uint8_t *decided = &state->crash_dump_state[KIV_CRASH_DUMP_DECIDED];
    bool debug = state->log_config.level == KIV_LOG_DEBUG;
    if (*decided && (bool)*enabled == debug)
        return;
    if (!state->kiv_config_loaded && !state->log_config.level_override)
        return;
    kiv_shared_lock_guard lock;
    if (*enabled || (!debug && !*decided)) {
        kiv_log(__func__, KIV_LOG_INFO, "KIV00125", 0, 0, "Disabling crash dump capture");
        disable_capture();
        *enabled = 0;
    } else if (debug) {
        kiv_log(__func__, KIV_LOG_INFO, "KIV00124", 0, 0, "Enabling crash dump capture");
        *enabled = enable_capture();
    }
    *decided = 1;
}

void kiv_config_hold_crash_dump_mode(void)
{
    g_crash_dump_held = true;
}

void kiv_config_release_crash_dump_mode(void)
{
    g_crash_dump_held = false;
    update_crash_dump_mode();
}
