#pragma once

// The kernel's crash-dump settings while the master captures its own crash
// dumps, and the dump that a crash left.

// Where a crash dump is collected while the master logs at debug level.
#define KIV_COREDUMP_FILE "/tmp/zo-coredump"
#define KIV_COREDUMP_PATH_SIZE 4096

// Saves the kernel's core pattern, core_uses_pid and the core-size limit,
// then points core dumps at KIV_COREDUMP_FILE. True when every setting took
// (each is read back); on a failure the saved values are put back. The
// caller holds the shared system lock.
bool kiv_system_enable_zo_coredump(void);
// Puts back what the last successful enable saved; true when nothing was
// changed or everything is back.
bool kiv_system_disable_zo_coredump(void);
// True with KIV_COREDUMP_FILE in `path` (KIV_COREDUMP_PATH_SIZE bytes) and a
// descriptor open for reading in `fd` (the caller's to close) when a crash
// dump is waiting: a regular file of root's with one link, reached without
// following a symbolic link. The checks hold for the descriptor, not the name:
// the dump is read through it. `fd` is -1 on false.
bool kiv_system_get_coredump_file(char *path, int *fd);
