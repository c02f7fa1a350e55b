#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

struct kiv_local_addr;

// The Linux layer under kiv_sysinfo.h.
const char *jov_system_get_machine_uuid(void);
bool jov_system_get_prod_version(const char *path, char *buf, size_t size);
const char *jov_system_get_os_version_info(void);
bool jov_system_get_dhcp_srvs(uint32_t *count, struct sockaddr_storage **addrs);
bool jov_system_get_total_mem_mb(uint64_t *mb);
bool jov_system_get_cpu_count(uint32_t *count);
int jov_system_get_hostname(char *buf, size_t size);
int jov_system_get_local_addrs(uint32_t *count, kiv_local_addr **addrs);
