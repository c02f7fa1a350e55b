#pragma once
#include <cstdint>

// The process master's Linux side: the SELinux domain entry, replacing the
// process image, the master loop with its supervision wait, and stopping and
// reaping instances.

struct master_instance;

// Name of the run-time library that the SELinux step loads when it is there.
#define LINUX_MASTER_SELINUX_LIBRARY "libselinux.so.1"

void linux_master_selinux_transition(int argc, char **argv);
// Replaces the process image; returns only on failure. `keep_fd` (-1 for
// none) is a descriptor above 2 that the new image inherits besides the base
// directory's locks, which are kept across the exec. The stop signals (SIGTERM,
// SIGINT and SIGHUP) stay blocked across it: a stop asked of this image then
// waits for the next one, which takes it once its handlers are in place.
void linux_start_master(const char *path, char *const *argv, int keep_fd);
// The master loop; returns only when the SIGCHLD handler cannot be installed
// (a failed start).
void linux_master_start(int argc, char **argv);

// One master per base directory: exclusive locks on the directory itself and
// on this file in it (which older versions take), taken before the master
// starts anything and held for the life of the process, across its
// relaunches: the relaunching image leaves both descriptors open and names
// the file's to the next one in the environment variable below ("pid:fd:token",
// in the environment built for its exec), which believes it only as its own
// relaunch's (see linux_master.cpp) and takes it out of its environment, with
// the second variable, which older versions set. Every other inherited
// descriptor on either is closed first. No instance inherits any of them.
// False (logged) when another master holds a lock or the file cannot be
// opened.
#define LINUX_MASTER_LOCK_FILE "master.lock"
#define LINUX_MASTER_LOCK_FD_ENV "ZO_MASTER_LOCK_FD"
#define LINUX_MASTER_STOP_ENV "ZO_MASTER_STOP"
bool linux_master_lock_base_dir(void);
void linux_master_init(void);
// One turn of the master loop before its controller pass: true when the pass
// is to run (a master that had been disabled applies its stored configuration
// first); false when this master is not the primary one, which disables it
// (`disabled` remembers that across turns).
bool linux_master_prepare_pass(const char *path, bool *disabled);
bool linux_stop_instance(master_instance *record, bool graceful);
bool linux_master_handle_child_exits(void);

// Installs the SIGCHLD handler and the wake-up pipe that cuts a supervision
// wait short; false (logged) when the handler cannot be installed.
bool linux_master_install_sigchld(void);
// Waits `seconds` (at least one) in steps of at most 3 seconds, reaping and
// restarting ended instances at every step; a child's exit ends the current
// step's sleep at once. Returns 0.
int32_t wait_for_signal(int32_t seconds);
void on_sigchld(int sig);

// Length of one supervision step; an instance that ends sooner than this
// after its start is restarted at the next step rather than at once.
#define LINUX_MASTER_STEP_MS 3000

// Milliseconds of the monotonic clock (instance start times).
int64_t linux_master_now_ms(void);

// Seconds a graceful stop waits after SIGINT before the process group is
// killed.
#define LINUX_MASTER_STOP_GRACE 30
