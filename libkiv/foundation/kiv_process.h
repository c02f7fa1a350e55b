#pragma once
#include <csignal>
#include <cstdint>

// Process set-up, the shutdown flag, daemon mode and child processes.
//
// A child is a signed 32-bit pid held by the caller; 0 means no process. Its
// status is the exit code when it exited, else 0xE0000000 plus the number of
// the signal that ended it. Only kiv_system_terminate_process reaps a child:
// every status call leaves it waitable, so its pid stays reserved.

#define KIV_STATUS_SIGNALED 0xE0000000u

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
// closed, so that no file the program opens later lands there (a child keeps
// the three as it inherits them). Called first thing at start.
void kiv_system_open_standard_fds(void);

// Program name from argv[0], random seed, parent-death signal, SIGUSR2 and
// SIGPIPE dispositions, event semaphore, OpenSSL memory hooks and set-up.
bool kiv_system_init(const char *argv0);

// SIGTERM, SIGINT and SIGHUP set the shutdown flag; all are unblocked, so that
// one left pending by an image that replaced itself sets it at once. A SIGHUP
// that the program was started with ignored (nohup) stays ignored.
bool kiv_system_install_signal_handlers(void);
// The set of those stop signals, for a caller that holds them back (the
// master across the exec of its next image).
void kiv_system_stop_signals(sigset_t *set);
void on_terminate_signal(int sig);
// Empty handler for SIGUSR2, installed without SA_RESTART so that the signal
// interrupts a blocking wait (the timer of a timed status wait).
void on_wakeup_signal(int sig);
bool kiv_system_is_shutdown(void);
void kiv_system_set_shutdown(bool value);

// 0, or the errno value of the failure (fork, or a pid-file path too long).
int kiv_system_daemonize(void);

// With `lower`, children started from now on run at nice 10 (the start-up of
// agent mode tells it); otherwise at the caller's own priority.
void kiv_system_set_lower_child_priority(bool lower);

// Starts `path` (looked up in PATH when it has no '/') with `argv` (argc
// arguments, without argv[0]) in a new process group. With `redirect` the
// child's standard input, output and error are `in_fd`, `out_fd` and
// `err_fd` (a negative one gives /dev/null); otherwise it inherits them.
// True with *pid set when the fork succeeded; a failed exec shows only as the
// child's status 255 - (errno & 0x7F).
bool kiv_system_create_process(const char *path, int argc, const char *const *argv, const char *cwd,
                               bool redirect, int in_fd, int out_fd, int err_fd, int32_t *pid);

// The descriptor number at which a child started by the next function finds
// what it was passed.
#define KIV_SYSTEM_PASSED_FD 3
// As kiv_system_create_process without redirection, with `pass_fd` given to
// the child as its descriptor KIV_SYSTEM_PASSED_FD: the only descriptor above
// 2 it inherits (a pipe that carries what must not be on its command line).
bool kiv_system_create_process_passing(const char *path, int argc, const char *const *argv, int pass_fd,
                                       int32_t *pid);

// Time-out in seconds: 0 polls, -1 waits without limit. True with the status
// when the process has ended; false when it is still running, the time-out
// expired or the wait failed. Never reaps.
bool kiv_system_process_status_timed(int32_t pid, int32_t timeout, uint32_t *status);
bool kiv_system_process_status(int32_t pid, bool wait, uint32_t *status);

// SIGKILL to a running process and its group; does not reap.
void kiv_system_kill_process(int32_t pid);
// SIGKILL to the process group even when its leader has already ended (a
// background process it left may still hold its pipes); does not reap.
void kiv_system_kill_process_group(int32_t pid);
// While set, the records of starting a process and of preparing a command
// line leave out its arguments, which can carry secrets (a command that the
// controller asks to run). Returns the previous value.
bool kiv_system_set_hide_arguments(bool hide);
bool kiv_system_hide_arguments(void);

// Kills the process and its group, reaps it and sets *pid to 0.
void kiv_system_terminate_process(int32_t *pid);

// Negative seconds sleep for the largest int. True when not interrupted.
bool kiv_system_sleep(int32_t seconds);
bool kiv_system_sleep_ms(uint32_t milliseconds);
// Sleeps up to `milliseconds`, ended at once by a shutdown signal, also one
// that came just before the sleep began. True when a shutdown is pending.
bool kiv_system_sleep_ms_unless_shutdown(uint32_t milliseconds);
