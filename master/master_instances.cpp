// The instance list: naming, starting, stopping and restarting the program
// instances that the master supervises, and its one updater.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "kiv_config.h"
#include "kiv_config_cmdline.h"
#include "kiv_health.h"
#include "kiv_log.h"
#include "kiv_process.h"
#include "linux_master.h"
#include "master_commands.h"

// Keeps the records of the supervised processes in one list and turns start, stop and restart
// orders into child processes. Orders pick records by id or by the start of the program name, then
// go through stop_instance and start_instance, which builds the command line and spawns the child.
// A record's pid ties the steps together: zero means not running, and the retry, cleanup and
// start-stopped code all test for it. Pointers into the list last only until a record is appended
// or removed, and no lock guards it here.
static std::vector<master_instance> g_instances;

uint32_t master_instances_count(void)
{
    return (uint32_t)g_instances.size();
}

master_instance *master_instances_at(uint32_t position)
{
    // A position past the end gives NULL, so a caller can step upwards until NULL.
    return position < g_instances.size() ? &g_instances[position] : NULL;
}

void master_instances_append(const master_instance *record)
{
    g_instances.push_back(*record);
}

void master_instances_remove(uint32_t position)
{
    // Later records move down by one: a loop that removes must look at the same position again,
    // and pointers to those records go stale.
    if (position < g_instances.size())
        g_instances.erase(g_instances.begin() + position);
}

master_instance *master_instances_find(const char *instance_id)
{
    // The whole id must match; if two records share one, the first wins.
    for (master_instance &record : g_instances)
        if (strcmp(record.instance_id, instance_id) == 0)
            return &record;
    return NULL;
}

static bool program_matches(const master_instance &record, const char *name)
{
    // Compares only as many characters as `name` has: "alp" matches "alpha", and an empty name
    // matches every record.
    return strncmp(record.program, name, strlen(name)) == 0;
}

void make_instance_id(char *buf, size_t size, const char *program, uint32_t index)
{
    // A "-remote" ending is dropped before the index is added: "alpha-remote" with index 2 has n =
    // 12, keeps 12 - 7 = 5 characters and gives "alpha2".
    size_t n = strlen(program);
    if (n > 6 && strcmp(program + n - 7, "-remote") == 0)
        n -= 7;
    else if (strcmp(program, "-remote") == 0)
        n = 0;
    snprintf(buf, size, "%.*s%u", (int)n, program, index);
}

bool create_process(master_instance *record, uint32_t index)
{
    // record->program must be filled in already, since the id is made from it. The record is not
    // put in the list here.
    record->index = index;
    record->type = MASTER_INSTANCE_CLIENT;
    make_instance_id(record->instance_id, sizeof record->instance_id, record->program, index);
    kiv_log(__func__, KIV_LOG_DEBUG, "WEF00167", 0, 0, "instnce_id %s", record->instance_id);
    return start_instance(record, false);
}

// Needs program, index, type and instance_id set; writes only pid and started_ms. The old pid is
// not looked at, so a running process has to be stopped first or the master loses track of it.
bool start_instance(master_instance *record, bool rollback)
{
    // The program name becomes a file name: a name from outside that could
    // leave the program directory is never started.
    if (!master_commands_safe_name(record->program)) {
        kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00103", 0, 0, "Unable to start instance: %s",
                          record->instance_id);
        return false;
    }
    char path[4096];
    const char *base = kiv_config_get_base_dir();
    // Base "/opt/agent" and program "alpha" give "/opt/agent/bin/zo-alpha". From this path and
    // `rollback`, master_commands_agent_path settles which file is run, or NULL for none.
    snprintf(path, sizeof path, "%s/bin/zo-%s", base != NULL ? base : "", record->program);
    const char *file = master_commands_agent_path(path, rollback);
    if (file == NULL)
        return false;
    kiv_log(__func__, KIV_LOG_TRACE, "WEF00142", 0, 0, "Instance_id: %s, cmd line: %s", record->instance_id, file);

    char index[20];
    snprintf(index, sizeof index, "%u%s", record->index, record->type == MASTER_INSTANCE_UPDATER ? MASTER_PRODUCT : "");
    // The secret options (the API key, the proxy) reach the instance through
    // a pipe at its descriptor 3, never on its command line.
    int secrets;
    if (!kiv_config_secret_pipe(&secrets)) {
        kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00103", 0, 0, "Unable to start instance: %s",
                          record->instance_id);
        return false;
    }
    char secrets_fd[16];
    // The child is told the number the pipe has on its own side, not the master's number in
    // `secrets`.
    snprintf(secrets_fd, sizeof secrets_fd, "%d", KIV_SYSTEM_PASSED_FD);
    // "-s", "-i", the index, at most 252 parameters, the pipe's option and
    // its value, and the closing NULL.
    const char *argv[3 + 252 + 2 + 1];
    // At the fullest, argc reaches 3 + 252 + 2 = 257 and the closing NULL takes the last slot,
    // argv[257]. The limit in the loop and the array size must change together.
    int argc = 0;
    argv[argc++] = "-s";
    argv[argc++] = "-i";
    argv[argc++] = index;
    int32_t count;
    char **params;
    master_commands_stored_params(&count, &params);
    // Parameters beyond 252 are left out, and a NULL entry ends the list early.
    for (int32_t i = 0; i < count && i < 252 && params[i] != NULL; i++)
        argv[argc++] = params[i];
    if (secrets >= 0) {
        argv[argc++] = "--secret-fd";
        argv[argc++] = secrets_fd;
    }
    argv[argc] = NULL;

    // Cleared before the spawn, so that a failed one leaves the record marked as stopped and
    // master_handle_child_exit or master_commands_start_stopped can try again.
    record->pid = 0;
    int32_t pid = 0;
    bool ok = kiv_system_create_process_passing(file, argc, argv, secrets, &pid);
    // Closed whether or not the spawn worked; otherwise each start would leave a descriptor open
    // in the master.
    if (secrets >= 0)
        close(secrets);
    if (ok) {
        record->pid = (uint32_t)pid;
        record->started_ms = linux_master_now_ms();
    }
    else
        kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00103", 0, 0, "Unable to start instance: %s",
                          record->instance_id);
    return ok;
}

bool stop_instance(master_instance *record, bool graceful)
{
    if (record == NULL) {
        kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00139", 0, 0, "Unable to stop NULL instance");
        return false;
    }
    // Already stopped counts as success, so restarting an instance without a process goes straight
    // on to the start.
    if (record->pid == 0) {
        kiv_log(__func__, KIV_LOG_WARNING, "WEF00144", 0, 0, "Stop instance: %s is already stopped",
                record->instance_id);
        return true;
    }
    return linux_stop_instance(record, graceful);
}

void master_commands_stop_all_instances(void)
{
    kiv_log(__func__, KIV_LOG_TRACE, "WEF00119", 0, 0, "Trying to stop all instances");
    // Results are not collected: a failed stop does not keep the others from being asked.
    for (master_instance &record : g_instances)
        stop_instance(&record, true);
}

bool master_on_shutdown(void)
{
    // An orderly stop: a new image of a self-update that got this far stays.
    master_commands_confirm_update_when_due(true);
    master_commands_stop_all_instances();
    return true;
}

bool program_exited_correctly(master_instance *record)
{
    uint32_t status;
    // A missing pid or an unobtainable status becomes 0xFFFFFFFF and so counts as a failed exit;
    // only status 0 is a correct one.
    if (record->pid == 0 || !kiv_system_process_status((int32_t)record->pid, false, &status))
        status = 0xFFFFFFFFu;
    kiv_log(__func__, status == 0 ? KIV_LOG_TRACE : KIV_LOG_ERROR, "WEF00141", 0, 0,
            "Process %u (%s) exit status = 0x%08x", record->pid, record->instance_id, status);
    return status == 0;
}

bool master_commands_restart_instance_info(master_instance *record, bool graceful)
{
    kiv_log(__func__, KIV_LOG_TRACE, "WEF00100", 0, 0, "Restarting instance %s", record->instance_id);
    if (!stop_instance(record, graceful)) {
        kiv_log(__func__, KIV_LOG_ERROR, "WEF00101", 0, 0, "Unable to stop instance [%s] with pid %u",
                record->instance_id, record->pid);
        kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00102", 0, 0, "Unable to stop instance %s",
                          record->instance_id);
    }
    return start_instance(record, false);
}

// For a client, returns whether it was started again; a clean exit and a crash differ only in what
// is reported. An updater is not restarted, so its result is false.
bool master_handle_child_exit(master_instance *record)
{
    kiv_log(__func__, KIV_LOG_DEBUG, "WEF00134", 0, 0, "Pid %u changed state", record->pid);
    if (record->type == MASTER_INSTANCE_UPDATER) {
        if (program_exited_correctly(record))
            kiv_log(__func__, KIV_LOG_DEBUG, "WEF00135", 0, 0, "Updater process exited correctly");
        else
            kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00136", 0, 0, "Updater process crashed");
        // The record stays listed until master_commands_start_updater replaces it, or
        // cleanup_stopped finds its pid at 0.
        stop_instance(record, false);
        return false;
    }
    if (record->pid == 0) {
        // Its start failed (the start reported why): tried again at every
        // step, not reported as a crash of a process it never had.
        kiv_log(__func__, KIV_LOG_DEBUG, "WEF00264", 0, 0, "Instance %s is not running; starting it",
                record->instance_id);
        return start_instance(record, false);
    }
    if (program_exited_correctly(record))
        kiv_log(__func__, KIV_LOG_TRACE, "WEF00137", 0, 0,
                "Program %s %s with pid %u exited correctly, probably nivo or gxcollect is down", record->program,
                record->instance_id, record->pid);
    else
        kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00138", 0, 0, "Program %s %s with pid %u crashed, try to restart it",
                          record->program, record->instance_id, record->pid);
    return master_commands_restart_instance_info(record, false);
}

bool master_commands_restart_instance(const char *instance_id)
{
    master_instance *record = master_instances_find(instance_id);
    if (record == NULL) {
        kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00114", 0, 0, "Unable to restart instance %s, instance not found",
                          instance_id);
        return false;
    }
    return master_commands_restart_instance_info(record, true);
}

bool master_commands_restart_all(void)
{
    bool result = true;
    // Goes on after a failure, so that one bad instance does not hold up the rest. Each is stopped
    // and started before the next is touched.
    for (master_instance &record : g_instances) {
        if (!master_commands_restart_instance_info(&record, true)) {
            kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00113", 0, 0, "Unable to restart instance %s",
                              record.instance_id);
            result = false;
        }
    }
    return result;
}

// Works in two passes: all matching instances are asked to stop before the first is started. The
// type is not checked, so an empty name takes in the updater too. No match at all gives true.
bool master_commands_restart_program(const char *name)
{
    kiv_log(__func__, KIV_LOG_TRACE, "WEF00120", 0, 0, "Trying to restart all programs with %s program name", name);
    for (master_instance &record : g_instances) {
        if (!program_matches(record, name))
            continue;
        if (!stop_instance(&record, true)) {
            kiv_log(__func__, KIV_LOG_ERROR, "WEF00101", 0, 0, "Unable to stop instance [%s] with pid %u",
                    record.instance_id, record.pid);
            kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00102", 0, 0, "Unable to stop instance %s",
                              record.instance_id);
        }
    }
    bool result = true;
    // start_instance stands to the left of && so that it runs even when `result` is already false;
    // the other way round, the first failure would skip the remaining starts.
    for (master_instance &record : g_instances)
        if (program_matches(record, name))
            result = start_instance(&record, false) && result;
    return result;
}

bool master_commands_start_updater(void)
{
    kiv_log(__func__, KIV_LOG_TRACE, "WEF00121", 0, 0, "Trying to start updater");
    uint32_t position = 0;
    // A live updater is enough and ends the call. A record without a live process is removed, and
    // `position` stays, because the next record has moved into it.
    while (position < g_instances.size()) {
        master_instance *record = &g_instances[position];
        if (record->type != MASTER_INSTANCE_UPDATER) {
            position++;
            continue;
        }
        uint32_t status;
        // For a known pid, no exit status yet is taken to mean that the process still runs.
        if (record->pid != 0 && !kiv_system_process_status((int32_t)record->pid, false, &status)) {
            kiv_log(__func__, KIV_LOG_TRACE, "WEF00130", 0, 0, "Updater process is alive");
            return true;
        }
        stop_instance(record, false);
        master_instances_remove(position);
    }
    master_instance record;
    memset(&record, 0, sizeof record);
    // The program is "updater" or "updater-remote"; the id is "updater0" for both, as
    // make_instance_id drops the ending.
    snprintf(record.program, sizeof record.program, "updater%s",
             kiv_config_get_mode() == KIV_MODE_AGENT ? "" : "-remote");
    make_instance_id(record.instance_id, sizeof record.instance_id, record.program, 0);
    record.index = 0;
    record.type = MASTER_INSTANCE_UPDATER;
    kiv_log(__func__, KIV_LOG_TRACE, "WEF00132", 0, 0, "Starting new updater process");
    // Listed only after a successful start, so a failed one leaves no record behind. The list
    // takes a copy of this local record.
    if (!start_instance(&record, false))
        return false;
    master_instances_append(&record);
    return true;
}

void cleanup_stopped(void)
{
    uint32_t position = 0;
    while (position < g_instances.size()) {
        if (g_instances[position].pid != 0) {
            position++;
            continue;
        }
        kiv_log(__func__, KIV_LOG_DEBUG, "WEF00104", 0, 0, "Cleaning stopped instance %s", g_instances[position].program);
        master_instances_remove(position);
    }
}

void master_commands_start_stopped(void)
{
    // A failed start leaves the pid at 0, so a later call tries that instance again.
    for (master_instance &record : g_instances)
        if (record.pid == 0)
            start_instance(&record, false);
}
