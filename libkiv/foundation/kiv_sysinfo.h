#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// Facts about the host: machine UUID, package versions, OS version, DHCP
// servers, memory, processors, host name and interface addresses.

// One address of an interface that is up.
struct kiv_local_addr {
    struct sockaddr_storage address;   // IPv4 or IPv6, the rest zero
    char name[16];                     // interface name, cut to 15 characters
    char name2[16];                    // the interface name again
    uint8_t prefix_len;                // IPv4: bits of the netmask; IPv6: 64
};

// "%08X-%04X-%04X-%s" from dmidecode, cached after the first success; NULL on failure.
const char *kiv_system_get_machine_uuid(void);
// Version of the installed package owning `path` (dpkg, then rpm): true with
// the version in `buf` (empty when the file does not exist); false when no
// package type knows the file.
bool kiv_system_get_prod_version(const char *path, char *buf, size_t size);
// "sysname; release; version; machine", cached; NULL on failure.
const char *kiv_system_get_os_version_info(void);
// IPv4 DHCP servers from the DHCP client's lease files; the array is the
// caller's (kiv_free). False on an unexpected error (count 0, array NULL).
bool kiv_system_get_dhcp_srvs(uint32_t *count, struct sockaddr_storage **addrs);
bool kiv_system_get_total_mem_mb(uint64_t *mb);
bool kiv_system_get_cpu_count(uint32_t *count);
// 0, an errno value, or ENOENT for an empty name; the name in lower case.
int kiv_system_get_hostname(char *buf, size_t size);
// 0 or the errno of getifaddrs; the array is the caller's (kiv_free).
int kiv_system_get_local_addrs(uint32_t *count, kiv_local_addr **addrs);
