#pragma once

// The Linux layer under kiv_coredump.h.
bool jov_system_enable_zo_coredump(void);
bool jov_system_disable_zo_coredump(void);
bool jov_system_get_coredump_file(char *path, int *fd);

// Forgets saved crash-dump settings (process start).
void jov_system_reset_coredump_state(void);
