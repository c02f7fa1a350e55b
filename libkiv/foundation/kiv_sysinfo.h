#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// Facts about the host: machine UUID, package versions, OS version, DHCP
// servers, memory, processors, host name, interface addresses, and the
// kernel's crash-dump settings.

// One address of an interface that is up.
struct kiv_local_addr {
    struct sockaddr_storage address;   // IPv4 or IPv6, the rest zero
    char name[16];                     // interface name, cut to 15 characters
    char name2[16];                    // the interface name again
    uint8_t prefix_len;                // IPv4: bits of the netmask; IPv6: 64
};

// Where a crash dump is collected while the master logs at debug level.
#define KIV_COREDUMP_FILE "/tmp/zo-coredump"
#define KIV_COREDUMP_PATH_SIZE 4096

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
