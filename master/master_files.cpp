// Program file generations (.updated, .current, .previous, .failed), the
// master's self-update and rollbacks.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "../proto/master_proto.piqi.pb.h"
#include "kiv_config.h"
#include "kiv_health.h"
#include "kiv_log.h"
#include "kiv_main.h"
#include "kiv_path.h"
#include "kiv_process.h"
#include "linux_master.h"
#include "master_commands.h"

// Switches program files between generations by renaming them: a waiting .updated becomes
// .current, the old .current becomes .previous, and a rollback goes the other way. Agent programs
// get their file from master_commands_agent_path, while the master's own files are moved by
// separate code that also stops the instances and relaunches the process. Since a relaunch
// replaces the process image, what must outlive it is kept outside memory: an .unconfirmed marker
// file for an update still on trial, and an environment variable for the reason of a failed one.
// This string holds that reason only within one image.
static std::string g_update_error;

// The pointer is good until the next master_commands_master_update, which clears and may rewrite
// the string.
const char *master_commands_update_error(void)
{
    return g_update_error.c_str();
}

bool set_access(const char *path)
{
    if (chmod(path, 0755) == 0)
        return true;
    kiv_log(__func__, KIV_LOG_ERROR, "WEF00131", 0, errno, "Unable to chmod '%s'", path);
    return false;
}

// Enough for .updated and .previous, which set_access makes executable when they are put into use.
// A .current or installed file must pass runnable instead.
static bool readable(const char *path)
{
    return access(path, R_OK) == 0;
}

static bool runnable(const char *path)
{
    return access(path, R_OK | X_OK) == 0;
}

// A new generation is made runnable before it is renamed into place: the
// rename is then the one step that changes which file runs, and a crash just
// after it cannot leave a .current that is never run again (the installed file
// would be chosen over it until the next update).
//
// The file to run: the .current generation, else the installed file.
static const char *choose_agent_file(const char *path, const char *current)
{
    if (runnable(current)) {
        kiv_log("master_commands_agent_path", KIV_LOG_DEBUG, "WEF00126", 0, 0, "Agent path: %s", current);
        return current;
    }
    if (runnable(path)) {
        kiv_log("master_commands_agent_path", KIV_LOG_DEBUG, "WEF00128", 0, 0, "Agent path %s", path);
        return path;
    }
    kiv_health_report("master_commands_agent_path", KIV_LOG_CRITICAL, "WEF00143", 0, errno, "File %s is unavailable",
                      path);
    return NULL;
}

const char *master_commands_agent_path(const char *path, bool rollback)
{
    static char updated[4096];
    static char current[4096];
    static char previous[4096];
    snprintf(updated, sizeof updated, "%s.updated", path);
    snprintf(current, sizeof current, "%s.current", path);
    snprintf(previous, sizeof previous, "%s.previous", path);

    if (!rollback) {
        if (!readable(updated)) {
            kiv_log(__func__, KIV_LOG_DEBUG, "WEF00125", 0, 0, "File %s doesn't exist", updated);
        } else {
            kiv_log(__func__, KIV_LOG_DEBUG, "WEF00122", 0, 0, "File %s exists", updated);
            bool ready = set_access(updated);
            if (runnable(current)) {
                kiv_log(__func__, KIV_LOG_DEBUG, "WEF00129", 0, 0, "File %s exists", current);
                kiv_system_rename(current, previous);
            }
            // When the first chmod failed, it is tried once more under the new name; without
            // execute bits choose_agent_file would pass over the new .current.
            if (kiv_system_rename(updated, current) && !ready)
                set_access(current);
        }
        return choose_agent_file(path, current);
    }

    // Each rollback uses up a generation. The first call renames .previous over .current; a second
    // finds no .previous and removes .current, so that the installed file is chosen.
    if (readable(previous)) {
        kiv_log(__func__, KIV_LOG_DEBUG, "WEF00123", 0, 0, "File %s exists", previous);
        if (!kiv_system_rename(previous, current) || !set_access(current)) {
            kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00173", 0, 0, "Unable to rename %s to %s", previous,
                              current);
            return NULL;
        }
    } else {
        // Checked before .current is removed, so that a program is not left without a file that
        // can run.
        if (!runnable(path)) {
            kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00127", 0, 0, "No previous version of %s exists", path);
            return NULL;
        }
        if (runnable(current) && unlink(current) != 0) {
            kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00124", 0, errno, "Unable to remove %s", current);
            return NULL;
        }
    }
    return choose_agent_file(path, current);
}

// <base>/bin/<installed name><suffix>
static std::string master_file(const char *suffix)
{
    char path[4096];
    std::string name = std::string(master_installed_name()) + suffix;
    make_bin_path(name.c_str(), path, sizeof path);
    return path;
}

static std::string current_master_file(void)
{
    char path[4096];
    make_bin_path(current_master_name(), path, sizeof path);
    return path;
}

// Puts a waiting master update into place; true only when a new .current was installed and is
// executable. A rollback done on the way does not change the result.
bool master_commands_check_updated_exists(void)
{
    std::string current = current_master_file();
    std::string updated = master_file(".updated");
    std::string previous = master_file(".previous");
    std::string failed = master_file(".failed");

    if (readable(failed.c_str())) {
        kiv_log(__func__, KIV_LOG_TRACE, "WEF00158", 0, 0, "Removing %s", failed.c_str());
        if (unlink(failed.c_str()) != 0)
            kiv_log(__func__, KIV_LOG_WARNING, "WEF00172", 0, errno, "Unable to remove %s", failed.c_str());
    }
    // Comes after the old .failed is removed, so an image put aside here survives until the next
    // call. It comes before the update is moved, so the file that becomes .previous is the
    // restored one and not the unconfirmed one.
    master_commands_rollback_unconfirmed();
    kiv_log(__func__, KIV_LOG_DEBUG, "WEF00156", 0, 0, "Updated path: %s, current path: %s", updated.c_str(),
            current.c_str());
    if (!readable(updated.c_str())) {
        kiv_log(__func__, KIV_LOG_TRACE, "WEF00157", 0, 0, "Updated version doesn't exist");
        return false;
    }
    bool ready = set_access(updated.c_str());
    if (runnable(current.c_str())) {
        kiv_log(__func__, KIV_LOG_TRACE, "WEF00171", 0, 0, "Moving %s to %s", current.c_str(), previous.c_str());
        kiv_system_rename(current.c_str(), previous.c_str());
    }
    kiv_log(__func__, KIV_LOG_TRACE, "WEF00159", 0, 0, "Moving %s to %s", updated.c_str(), current.c_str());
    if (!kiv_system_rename(updated.c_str(), current.c_str()))
        return false;
    // A chmod that failed before the rename gets a second try here; otherwise the file is already
    // executable.
    return ready || set_access(current.c_str());
}

// Every return is a failure and gives false, because a relaunch that works replaces this process
// and does not come back. The order matters: look for the update, stop the instances, check for a
// shutdown, then relaunch. With rollback the look is skipped, since the caller has already moved
// the files.
bool master_commands_master_update(bool rollback)
{
    kiv_log(__func__, KIV_LOG_DEBUG, "WEF00162", 0, 0, "Handle master update");
    g_update_error.clear();
    // Nothing is stopped for an update that has nothing to install: the
    // relaunched image would only start the version that runs now.
    if (!rollback) {
        std::string updated = master_file(".updated");
        if (!readable(updated.c_str())) {
            g_update_error = "no new master version is waiting";
            kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00162", 0, errno, "No new master version %s is waiting",
                              updated.c_str());
            return false;
        }
    }
    master_commands_stop_all_instances();
    // A stop asked for while the instances were stopped wins: the master ends
    // in order and the update keeps waiting for its next start. One asked for
    // later is left pending for the relaunched image, which does the same.
    if (kiv_system_is_shutdown()) {
        g_update_error = "the master is stopping";
        kiv_log(__func__, KIV_LOG_INFO, "WEF00263", 0, 0, "Master is stopping; the update waits for its next start");
        return false;
    }
    restart_original_master(rollback);
    // Still here: the relaunch failed and this image stays in charge, so it
    // runs again what its configuration asks for rather than leave the host
    // without its programs.
    g_update_error = "the master could not be relaunched";
    master_commands_start_stopped();
    return false;
}

// Handles three cases: programs with instances in the list are stopped, rolled back and started
// again; other agent programs only have their files switched; names beginning with "master" roll
// back the master itself. Names are compared by prefix, so "ab" selects instances of both "ab" and
// "abc".
bool master_commands_rollback_update(const char *name)
{
    kiv_log(__func__, KIV_LOG_TRACE, "WEF00152", 0, 0, "Trying to rollback program %s", name);
    size_t n = strlen(name);
    bool matched = false;
    // All matching instances are stopped before the first is started again, so the file switch
    // does not happen between two of them. A failed stop is reported but does not end the
    // rollback.
    for (uint32_t i = 0; i < master_instances_count(); i++) {
        master_instance *record = master_instances_at(i);
        if (strncmp(record->program, name, n) != 0)
            continue;
        matched = true;
        if (!stop_instance(record, true))
            kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00153", 0, 0, "Unable to stop instance %s with pid %u",
                              record->instance_id, record->pid);
    }
    if (matched) {
        bool result = true;
        bool first = true;
        for (uint32_t i = 0; i < master_instances_count(); i++) {
            master_instance *record = master_instances_at(i);
            if (strncmp(record->program, name, n) != 0)
                continue;
            // Only the first start asks for the rollback. master_commands_agent_path uses up
            // .previous, so asking again would go on to the installed file.
            if (first) {
                first = false;
                if (!start_instance(record, true)) {
                    // Keeps the program running on whatever file can be chosen, but the rollback
                    // still counts as failed.
                    start_instance(record, false);
                    result = false;
                }
            } else if (!start_instance(record, false)) {
                result = false;
            }
        }
        return result;
    }
    if (strncmp(name, "master", 6) != 0) {
        // The name becomes a file name.
        if (!master_commands_safe_name(name)) {
            kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00152", 0, 0, "Invalid program name '%s'", name);
            return false;
        }
        char path[4096];
        const char *base = kiv_config_get_base_dir();
        snprintf(path, sizeof path, "%s/bin/zo-%s", base != NULL ? base : "", name);
        return master_commands_agent_path(path, true) != NULL;
    }

    std::string current = current_master_file();
    std::string previous = master_file(".previous");
    std::string failed = master_file(".failed");
    bool result = true;
    // With B as .current and A as .previous, B becomes .failed and A becomes .current. With no
    // .previous, only B is put aside and no .current remains.
    if (runnable(current.c_str())) {
        kiv_log(__func__, KIV_LOG_DEBUG, "WEF00168", 0, 0, "Renaming %s to %s", current.c_str(), failed.c_str());
        result = kiv_system_rename(current.c_str(), failed.c_str());
    }
    if (readable(previous.c_str())) {
        kiv_log(__func__, KIV_LOG_DEBUG, "WEF00169", 0, 0, "Renaming %s to %s", previous.c_str(), current.c_str());
        bool moved = kiv_system_rename(previous.c_str(), current.c_str());
        // The rename is tried even when putting .current aside failed, but result then stays false
        // and no relaunch follows.
        result = result && moved && set_access(current.c_str());
    }
    if (result)
        return master_commands_master_update(true);
    kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00170", 0, 0, "Failed to rename master executables");
    return false;
}

// ---------------------------------------------------------------------------
// Confirmation of a self-update

static std::string pending_marker(void)
{
    return master_file(".unconfirmed");
}

// Only the existence of the marker counts, so it is empty. If it cannot be written the failure is
// just logged, and the next start finds nothing to roll back.
void master_commands_mark_update_pending(void)
{
    std::string marker = pending_marker();
    int err = kiv_path_write_file("", 0, marker.c_str(), false, 0644);
    if (err != 0)
        kiv_log(__func__, KIV_LOG_WARNING, "WEF00244", 0, err, "Unable to write %s", marker.c_str());
}

void master_commands_confirm_update(void)
{
    std::string marker = pending_marker();
    // A missing marker is not an error, so this may be called when no update is pending.
    if (unlink(marker.c_str()) == 0)
        kiv_log(__func__, KIV_LOG_INFO, "WEF00245", 0, 0, "Master update confirmed");
    else if (errno != ENOENT)
        kiv_log(__func__, KIV_LOG_WARNING, "WEF00245", 0, errno, "Unable to remove %s", marker.c_str());
}

// Memory of this image only. The marker on disk is separate and remains until the update is
// confirmed or rolled back.
static bool g_awaiting_confirmation;
static int64_t g_awaited_since_ms;

void master_commands_await_update_confirmation(void)
{
    g_awaiting_confirmation = true;
    g_awaited_since_ms = linux_master_now_ms();
}

void master_commands_confirm_update_when_due(bool now)
{
    if (!g_awaiting_confirmation)
        return;
    // With g_awaited_since_ms at 10000, a call at 69999 sees 59999 < 60000 and returns; from 70000
    // on the update is confirmed. Nothing here sets a timer, so the function has to be called
    // again for the time to be noticed.
    if (!now && linux_master_now_ms() - g_awaited_since_ms < (int64_t)MASTER_CONFIRM_SECONDS * 1000)
        return;
    // Cleared first, so the confirmation is tried once per wait, even if the marker cannot be
    // removed.
    g_awaiting_confirmation = false;
    master_commands_confirm_update();
}

// A marker still on disk means the last update was never confirmed. The result says only that a
// marker was found; failed renames do not change it.
bool master_commands_rollback_unconfirmed(void)
{
    std::string marker = pending_marker();
    if (access(marker.c_str(), F_OK) != 0)
        return false;
    std::string current = current_master_file();
    std::string previous = master_file(".previous");
    std::string failed = master_file(".failed");
    kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00246", 0, 0,
                      "The new master version %s did not start; rolling back to the previous one", current.c_str());
    if (runnable(current.c_str()))
        kiv_system_rename(current.c_str(), failed.c_str());
    if (readable(previous.c_str()) && kiv_system_rename(previous.c_str(), current.c_str()))
        set_access(current.c_str());
    // Removed whether or not the renames worked, so the next start does not take the restored
    // version for an unconfirmed one.
    if (unlink(marker.c_str()) != 0)
        kiv_log(__func__, KIV_LOG_WARNING, "WEF00246", 0, errno, "Unable to remove %s", marker.c_str());
    return true;
}

void master_commands_set_update_failure(const char *reason)
{
    // The last argument makes a new reason replace one that is already set.
    setenv(MASTER_UPDATE_FAILURE_ENV, reason, 1);
}

void master_commands_take_update_failure(void)
{
    // Static because its address is handed to kiv_main_set_self_update_error and the object must
    // still exist after this function returns.
    static master_proto::error_details details;
    const char *reason = getenv(MASTER_UPDATE_FAILURE_ENV);
    if (reason == NULL)
        return;
    // Copies the text before unsetenv, after which the pointer from getenv may no longer be valid.
    details.set_reason(std::string("Master update failed: ") + reason);
    // Instances inherit the environment; the note is for this image alone.
    unsetenv(MASTER_UPDATE_FAILURE_ENV);
    // Tested after the variable is removed, so an image that has no self-update to answer for
    // drops the note as well.
    if (!kiv_config_get_self_update())
        return;
    kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00247", 0, 0, "%s", details.reason().c_str());
    kiv_main_set_self_update_error(&details);
}
