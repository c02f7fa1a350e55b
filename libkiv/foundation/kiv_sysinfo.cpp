/*
 * Answers questions about the host by handing each call to its jov_system counterpart and
 * returning the result unchanged. The host name is the exception: it is lowered in place after a
 * successful lookup.
 */
#include "kiv_sysinfo.h"

#include <cctype>

#include "jov_sysinfo.h"

const char *kiv_system_get_machine_uuid(void)
{
    return jov_system_get_machine_uuid();
}

bool kiv_system_get_prod_version(const char *path, char *buf, size_t size)
{
    return jov_system_get_prod_version(path, buf, size);
}

const char *kiv_system_get_os_version_info(void)
{
    return jov_system_get_os_version_info();
}

bool kiv_system_get_dhcp_srvs(uint32_t *count, struct sockaddr_storage **addrs)
{
    return jov_system_get_dhcp_srvs(count, addrs);
}

bool kiv_system_get_total_mem_mb(uint64_t *mb)
{
    return jov_system_get_total_mem_mb(mb);
}

bool kiv_system_get_cpu_count(uint32_t *count)
{
    return jov_system_get_cpu_count(count);
}

int kiv_system_get_hostname(char *buf, size_t size)
{
    int err = jov_system_get_hostname(buf, size);
    if (err == 0) {
        // The cast keeps bytes above 127 from reaching tolower as negative values, for which its
        // behaviour is undefined.
        for (char *p = buf; *p != '\0'; p++)
            *p = (char)tolower((unsigned char)*p);
    }
    return err;
}

int kiv_system_get_local_addrs(uint32_t *count, kiv_local_addr **addrs)
{
    return jov_system_get_local_addrs(count, addrs);
}
