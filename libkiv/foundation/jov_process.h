#pragma once
#include <cstdint>

struct kiv_buffer;

// The Linux layer under kiv_process.h.

// Parent-death SIGKILL, SIGUSR2 wake-up handler, SIGPIPE ignored, crash-dump
// state cleared, event semaphore created. False when the semaphore cannot be.
bool jov_system_init(void);

int jov_system_daemonize(void);
void jov_system_set_lower_child_priority(bool lower);
// `pass_fd` (-1 for none) becomes the child's KIV_SYSTEM_PASSED_FD.
bool jov_system_create_process(const char *path, int argc, const char *const *argv, const char *cwd,
                               bool redirect, int in_fd, int out_fd, int err_fd, int pass_fd, int32_t *pid);
bool jov_system_process_status_timed(int32_t pid, int32_t timeout, uint32_t *status);
void jov_system_kill_process(int32_t pid);
void jov_system_kill_process_group(int32_t pid);
void jov_system_terminate_process(int32_t *pid);

// Calls `visit` with every open descriptor above 2 (read from /proc/self/fd:
// none when it cannot be read). `visit` may close the one it is given.
void jov_system_each_fd(void (*visit)(int fd, void *arg), void *arg);
// Close-on-exec on every open descriptor above 2; each one changed is
// appended to `changed` (4 bytes, native order) when it is not NULL.
void jov_system_set_cloexec_all(kiv_buffer *changed);
// Clears close-on-exec on the recorded descriptors and frees the buffer.
void jov_system_restore_cloexec(kiv_buffer *changed);
