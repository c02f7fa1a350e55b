#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The process master's portable side: its stored arguments and relaunches,
// the instance list and its supervision, program file generations, the stored
// program configuration and its application. The Linux side is linux_master.h.

namespace master_proto {
class config_input;
class config_error_details;
}

// ---------------------------------------------------------------------------
// Stored arguments and relaunches

#define MASTER_PRODUCT "tessel"
// Slots of a relaunch argument vector: the path, at most 253 arguments, NULL.
#define MASTER_ARGV_SLOTS 255

struct kiv_app_descriptor;
// Describes the master to the library (every word zeroed first), reporting
// `version`.
void master_commands_describe(kiv_app_descriptor *app, const char *version);

void master_commands_store_params(int argc, char **argv);
void master_commands_stored_params(int32_t *count, char ***params);

// Unless `path` names a .current file: moves a waiting update of the master
// into place and relaunches from the .current file; returns when no relaunch
// happened.
void start_updated_version(const char *path);
const char *current_master_name(void);
const char *orig_master_name(void);
void make_bin_path(const char *name, char *buf, size_t size);
void restart_current_master(bool self_update);
void restart_original_master(bool rollback);
// Returns only when no relaunch happened. `extra` is NULL-terminated.
void start_master_common(const char *name, const char *const *extra);

void master_commands_selinux_transition(int argc, char **argv);
// The library's start check: one master per base directory.
bool master_commands_lock_base_dir(void);
void master_commands_start(int argc, char **argv);
bool master_commands_handle_child_exits(void);

// The installed name of the master's own program file: "zo-master", or
// "zo-master-remote" outside agent mode.
const char *master_installed_name(void);

// Names that the controller sends and that become parts of file names: not
// empty, at most MASTER_SAFE_NAME_MAX bytes of letters, digits and "._+-", not
// beginning with a dot. The whole string counts: a NUL byte inside makes it
// unsafe, since file names and lookups are made of the text before it.
#define MASTER_SAFE_NAME_MAX 128
bool master_commands_safe_name(const std::string &name);
// The names of the agent's own programs, which the master and start_updater
// run and no configured client may take ("master...", "updater...").
bool master_commands_own_program(const std::string &name);

// ---------------------------------------------------------------------------
// Instances

enum master_instance_type {
    MASTER_INSTANCE_UPDATER = 1,
    MASTER_INSTANCE_CLIENT = 2,
};

struct master_instance {
    char program[256];
    char instance_id[256];
    uint32_t index;
    uint32_t type;
    uint32_t pid;    // 0: no process
    int64_t started_ms;   // when the process was started (monotonic clock)
};

// The process-wide instance list, in insertion order.
uint32_t master_instances_count(void);
master_instance *master_instances_at(uint32_t position);
void master_instances_append(const master_instance *record);
void master_instances_remove(uint32_t position);
master_instance *master_instances_find(const char *instance_id);

void make_instance_id(char *buf, size_t size, const char *program, uint32_t index);
bool create_process(master_instance *record, uint32_t index);
bool start_instance(master_instance *record, bool rollback);
bool stop_instance(master_instance *record, bool graceful);
void master_commands_stop_all_instances(void);
bool master_on_shutdown(void);
bool program_exited_correctly(master_instance *record);
bool master_commands_restart_instance_info(master_instance *record, bool graceful);
bool master_handle_child_exit(master_instance *record);
bool master_commands_restart_instance(const char *instance_id);
bool master_commands_restart_all(void);
bool master_commands_restart_program(const char *name);
bool master_commands_start_updater(void);
void cleanup_stopped(void);
// Starts every record without a process (after a failed master update).
void master_commands_start_stopped(void);

// ---------------------------------------------------------------------------
// Program file generations, self-update and rollback

bool set_access(const char *path);
const char *master_commands_agent_path(const char *path, bool rollback);
bool master_commands_check_updated_exists(void);
bool master_commands_master_update(bool rollback);
bool master_commands_rollback_update(const char *name);
// Why the last master update or rollback failed ("" when it did not).
const char *master_commands_update_error(void);

// A self-update is confirmed once its new image has finished its start-up and
// then answered the controller's master_update, run MASTER_CONFIRM_SECONDS or
// been stopped in order (SIGTERM, SIGINT, the controller's shutdown). Only an
// image that ends otherwise before that (a crash, a kill, a non-zero exit) is
// rolled back at the next start from the installed name. The marker file lies
// beside the program files.
#define MASTER_CONFIRM_SECONDS 60
void master_commands_mark_update_pending(void);
void master_commands_confirm_update(void);
// The new image's start-up is done: it is confirmed from now on.
void master_commands_await_update_confirmation(void);
// Confirms an awaited update when `now` (it answered, or stops in order) or
// once it has run MASTER_CONFIRM_SECONDS; nothing when none is awaited.
void master_commands_confirm_update_when_due(bool now);
// At a start from the installed name: rolls back an update that was never
// confirmed. True when it rolled back.
bool master_commands_rollback_unconfirmed(void);
// Why a self-update could not be finished, carried to the image that answers
// the controller's master_update (through the environment, since the images
// replace each other with exec).
#define MASTER_UPDATE_FAILURE_ENV "ZO_MASTER_UPDATE_FAILURE"
void master_commands_set_update_failure(const char *reason);
// Takes a carried reason out of the environment; when this image answers a
// master_update, the answer becomes a 500 with that reason.
void master_commands_take_update_failure(void);

// ---------------------------------------------------------------------------
// Primary master, CA bundle and stored configuration

bool master_commands_is_primary(const char *path);
bool master_commands_update_ca_certs(const uint8_t *bundle, uint32_t length);
bool master_commands_load_config(void);
// Makes `config` the current one and stores it as master.conf; false (with a
// health item) when it cannot be stored, the stored one then left as it was.
bool master_commands_store_config(const master_proto::config_input &config);
void master_commands_load_stored_config(void);
void master_print_config(void);
const char *master_config_version(void);
void master_commands_disable(void);
void master_commands_check_reset_id(void);
bool master_commands_deprovision(void);
bool master_commands_reprovision(const char *api_key);
// The current configuration (empty when none is loaded).
const master_proto::config_input &master_commands_current_config(void);
// Forgets the current configuration as if nothing had been loaded (tests of a
// new start in the same process).
void master_commands_forget_config(void);

// The built-in CA bundle (chosen when the master is built).
extern const uint8_t master_ca_bundle[];
extern const uint32_t master_ca_bundle_size;

// ---------------------------------------------------------------------------
// Applying a configuration

#include <map>
#include <string>

struct master_diff_entry {
    int32_t delta;
    uint32_t count;
};
typedef std::map<std::string, master_diff_entry> master_diff_map;

bool check_components(const master_proto::config_input &config, master_proto::config_error_details *details);
void find_diff(const master_proto::config_input &config, master_diff_map *diff);
// A configuration is applied only when every name is safe, no program asks
// for more than MASTER_MAX_INSTANCE_COUNT instances (set when the master is
// built) and every described component is installed.
bool master_commands_apply_config(const master_proto::config_input &config,
                                  master_proto::config_error_details *details);
// The stored configuration at start: it was checked when the controller sent
// it, so its components are not asked again (a version command that hangs at
// boot must not keep the programs from running). False only when a name or a
// count would be refused; a program that fails to start stays in the list
// and is tried again by supervision.
bool master_commands_apply_stored_config(const master_proto::config_input &config);

// Time-out of a component's version command (seconds): long enough for a slow
// package database, short enough that a hung command does not stop supervision
// and the control channel for good.
#define MASTER_VERSION_COMMAND_TIMEOUT 120
