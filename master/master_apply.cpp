// Applying a program configuration: check the installed components, work out
// the difference to the running instances, start and stop instances.
#include <cstring>

#include "../proto/master_proto.piqi.pb.h"
#include "kiv_buffer.h"
#include "kiv_health.h"
#include "kiv_log.h"
#include "kiv_proto_command.h"
#include "master_commands.h"

static void add_missing(master_proto::config_error_details *details, const std::string &name)
{
    if (details != NULL)
        details->add_missing_components(name);
}

// Installed version of a package from its version commands. 1: found (in
// `version`), 0: not installed (a command succeeded with no output), -1:
// cannot be determined.
static int package_version(const component_proto::component_info &info, kiv_buffer *buf, std::string *version)
{
    bool last_ok = false;
    for (const component_proto::component_command &command : info.version_command()) {
        kiv_buffer_clear(buf);
        int32_t status = -1;
        // Bounded, so that a hung package tool cannot stop supervision and the
        // control channel for good.
        last_ok = kiv_proto_run_command(command, info, NULL, &status, buf, NULL, MASTER_VERSION_COMMAND_TIMEOUT) ==
                  KIV_PROTO_COMMAND_SUCCESS;
        if (last_ok)
            kiv_buffer_append(buf, "", 1);
        kiv_log("check_components", KIV_LOG_TRACE, "WEF00146", 0, 0, "Command '%s' exit status: %d",
                command.command_line().c_str(), status);
        if (last_ok && buf->size > 1) {
            *version = (const char *)buf->data;
            return 1;
        }
    }
    return last_ok ? 0 : -1;
}

bool check_components(const master_proto::config_input &config, master_proto::config_error_details *details)
{
    bool result = true;
    kiv_buffer buf = {};
    for (const master_proto::client_config &client : config.client()) {
        kiv_log(__func__, KIV_LOG_TRACE, "WEF00145", 0, 0, "Checking installed version for component %s",
                client.name().c_str());
        if (!client.has_info())
            continue;
        const component_proto::component_info &info = client.info();
        kiv_buffer_clear(&buf);
        std::string installed;
        int found;
        if (info.type() == component_proto::package && info.version_command_size() > 0) {
            found = package_version(info, &buf, &installed);
        } else if (info.type() == component_proto::executable) {
            char version[65] = {0};
            found = kiv_proto_get_exe_version(info.name().c_str(), version, 64) ? 1 : -1;
            installed = version;
        } else {
            continue;
        }
        const char *name = info.name().c_str();
        bool missing = false;
        if (found < 0) {
            kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00147", 0, 0, "Unable to determine version for component %s",
                              name);
            missing = true;
        } else if (installed.empty()) {
            kiv_log(__func__, KIV_LOG_INFO, "WEF00148", 0, 0, "Component %s is not installed", name);
            missing = true;
        } else if (kiv_proto_version_compare(installed.c_str(), info.version().c_str()) == KIV_VERSION_LOWER) {
            kiv_log(__func__, KIV_LOG_INFO, "WEF00149", 0, 0, "Component %s version '%s' installed < '%s' required", name,
                    installed.c_str(), info.version().c_str());
            missing = true;
        } else {
            kiv_log(__func__, KIV_LOG_TRACE, "WEF00150", 0, 0, "Component %s version ok, '%s' installed >= '%s' required",
                    name, installed.c_str(), info.version().c_str());
        }
        if (missing) {
            add_missing(details, info.name());
            result = false;
        }
    }
    kiv_buffer_free(&buf);
    return result;
}

static uint32_t records_of(const char *program)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < master_instances_count(); i++)
        if (strcmp(master_instances_at(i)->program, program) == 0)
            n++;
    return n;
}

void find_diff(const master_proto::config_input &config, master_diff_map *diff)
{
    kiv_log(__func__, KIV_LOG_DEBUG, "WEF00105", 0, 0, "Trying to find difference between master configs");
    for (const master_proto::client_config &client : config.client()) {
        if (client.instance_count() == 0)
            continue;
        int32_t delta = (int32_t)client.instance_count() - (int32_t)records_of(client.name().c_str());
        kiv_log(__func__, KIV_LOG_DEBUG, "WEF00106", 0, 0, "prog name = %s", client.name().c_str());
        kiv_log(__func__, KIV_LOG_DEBUG, "WEF00107", 0, 0, "count %d", delta);
        (*diff)[client.name()] = {delta, client.instance_count()};
    }
    std::map<std::string, int32_t> unconfigured;
    for (uint32_t i = 0; i < master_instances_count(); i++) {
        const master_instance *record = master_instances_at(i);
        if (record->type == MASTER_INSTANCE_UPDATER || diff->count(record->program) != 0)
            continue;
        unconfigured[record->program] -= 1;
    }
    for (const auto &entry : unconfigured) {
        kiv_log(__func__, KIV_LOG_DEBUG, "WEF00133", 0, 0, "Add not presented program %s, count %d to diff",
                entry.first.c_str(), entry.second);
        (*diff)[entry.first] = {entry.second, 0};
    }
}

// The client record of a program with that index.
static master_instance *find_record(const std::string &program, uint32_t index)
{
    for (uint32_t i = 0; i < master_instances_count(); i++) {
        master_instance *record = master_instances_at(i);
        if (record->type == MASTER_INSTANCE_CLIENT && record->index == index && program == record->program)
            return record;
    }
    return NULL;
}

// Names become file names (<base>/bin/zo-<name>): each is checked before any
// path is made of it. A client is never one of the agent's own programs: an
// instance of the master would take itself for the master and start its
// configuration again, without end.
static bool check_names(const master_proto::config_input &config, master_proto::config_error_details *details)
{
    bool result = true;
    for (const master_proto::client_config &client : config.client()) {
        // A package's name is only a label; an executable's names its file.
        bool executable = client.has_info() && client.info().type() == component_proto::executable;
        const std::string *names[] = {&client.name(), executable ? &client.info().name() : NULL};
        for (const std::string *name : names) {
            if (name == NULL)
                continue;
            std::string shown = kiv_log_printable(*name);
            if (!master_commands_safe_name(*name))
                kiv_health_report("master_commands_apply_config", KIV_LOG_CRITICAL, "WEF00109", 0, 0,
                                  "Invalid program name '%s'", shown.c_str());
            else if (name == names[0] && master_commands_own_program(*name))
                kiv_health_report("master_commands_apply_config", KIV_LOG_CRITICAL, "WEF00265", 0, 0,
                                  "Invalid program name '%s': a program of the agent itself", shown.c_str());
            else
                continue;
            add_missing(details, shown);
            result = false;
        }
    }
    return result;
}

// Every index below a program's count is started in turn, inside the control
// channel's request: a count beyond what a host can run would hold the master
// there for hours (and would not fit the signed difference).
static bool check_counts(const master_proto::config_input &config, master_proto::config_error_details *details)
{
    bool result = true;
    for (const master_proto::client_config &client : config.client()) {
        if (client.instance_count() <= MASTER_MAX_INSTANCE_COUNT)
            continue;
        kiv_health_report("master_commands_apply_config", KIV_LOG_CRITICAL, "WEF00248", 0, 0,
                          "Invalid instance count %u of program '%s' (at most %u)", (unsigned)client.instance_count(),
                          client.name().c_str(), (unsigned)MASTER_MAX_INSTANCE_COUNT);
        add_missing(details, client.name());
        result = false;
    }
    return result;
}

// Starts and stops instances until each configured program runs its count
// (names and counts checked). A program that fails to start keeps its record
// without a process, so that supervision tries it again at its steps; only
// the records at or above a count go. False when a start failed.
static bool apply_instances(const master_proto::config_input &config, master_proto::config_error_details *details)
{
    master_diff_map diff;
    find_diff(config, &diff);
    bool result = true;
    for (const auto &entry : diff) {
        const std::string &name = entry.first;
        uint32_t count = entry.second.count;
        // Instances are kept by index: every index below the configured count
        // runs once, whatever ended or was added earlier, and every instance
        // at or above it goes.
        for (uint32_t index = 0; index < count; index++) {
            master_instance *present = find_record(name, index);
            if (present != NULL && present->pid != 0)
                continue;
            bool started;
            if (present != NULL) {
                started = start_instance(present, false);
            } else {
                master_instance record;
                memset(&record, 0, sizeof record);
                snprintf(record.program, sizeof record.program, "%s", name.c_str());
                started = create_process(&record, index);
                master_instances_append(&record);
            }
            if (!started)
                add_missing(details, name);
            result = result && started;
        }
        uint32_t position = 0;
        while (position < master_instances_count()) {
            master_instance *record = master_instances_at(position);
            if (record->type != MASTER_INSTANCE_CLIENT || name != record->program || record->index < count) {
                position++;
                continue;
            }
            kiv_log("master_commands_apply_config", KIV_LOG_TRACE, "WEF00110", 0, 0, "Instance Id to stop: %s",
                    record->instance_id);
            stop_instance(record, true);
            master_instances_remove(position);
        }
    }
    return result;
}

bool master_commands_apply_config(const master_proto::config_input &config, master_proto::config_error_details *details)
{
    kiv_log(__func__, KIV_LOG_TRACE, "WEF00108", 0, 0, "Number of clients in master config: %d", config.client_size());
    if (!check_names(config, details) || !check_counts(config, details) || !check_components(config, details))
        return false;
    return apply_instances(config, details);
}

bool master_commands_apply_stored_config(const master_proto::config_input &config)
{
    kiv_log("master_commands_apply_config", KIV_LOG_TRACE, "WEF00108", 0, 0, "Number of clients in master config: %d",
            config.client_size());
    if (!check_names(config, NULL) || !check_counts(config, NULL))
        return false;
    apply_instances(config, NULL);
    return true;
}
