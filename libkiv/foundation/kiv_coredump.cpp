/*
 * Passes each call with its arguments to the jov function of like name and returns its answer
 * unchanged.
 */
#include "kiv_coredump.h"

#include "jov_coredump.h"

bool kiv_system_enable_zo_coredump(void)
{
    return jov_system_enable_zo_coredump();
}

bool kiv_system_disable_zo_coredump(void)
{
    return jov_system_disable_zo_coredump();
}

bool kiv_system_get_coredump_file(char *path, int *fd)
{
    return jov_system_get_coredump_file(path, fd);
}
