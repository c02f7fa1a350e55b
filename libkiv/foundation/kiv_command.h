#pragma once
#include <cstdint>

struct kiv_buffer;

// Runs `program` (a path, or a name looked up in PATH) with `argv` (argc
// arguments, without argv[0]) in `cwd` (NULL: the current directory) to its
// end. `input`, when given, is fed to its standard input; its standard output
// and error are appended to `output` and `error` when given (not cleared, not
// NUL-terminated), else they go to /dev/null.
//
// `timeout` in seconds bounds the whole call; 0 or a negative value means
// none. On time-out the command's process group is killed.
//
// Result: the command's status (its exit code, or KIV_STATUS_SIGNALED plus the
// signal that ended it; 253 when the program was not found), or -1 when it
// could not be run, timed out, or one of its streams failed.
int32_t kiv_system_run_command_timed(const char *program, int argc, const char *const *argv, const char *cwd,
                                     const kiv_buffer *input, kiv_buffer *output, kiv_buffer *error,
                                     int32_t timeout);
int32_t kiv_system_run_command(const char *program, int argc, const char *const *argv, const char *cwd,
                               const kiv_buffer *input, kiv_buffer *output, kiv_buffer *error);

// Caps every captured stream of the commands run from now on at `bytes` (0: no
// cap); returns the previous cap. What a command writes past the cap is read
// and dropped, so that it is never blocked on a full pipe, and counted in
// kiv_system_capture_dropped (bytes dropped since the process started).
uint32_t kiv_system_set_capture_cap(uint32_t bytes);
uint64_t kiv_system_capture_dropped(void);
