#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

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

// The parsers of what the host's own tools and files say, each the step the
// function above it runs on the text it read.

// The machine UUID of a dmidecode output (NUL-terminated; cut up in the
// process) as "%08X-%04X-%04X-%s" in `uuid`; false when the tool's version,
// the SMBIOS version or the UUID line is missing.
bool jov_sysinfo_uuid_from_dmidecode(char *text, char *uuid, size_t size);
// The packages that own `file` by one line of "dpkg-query --search", appended
// to `packages`; false when the line names another file or no owner.
bool jov_sysinfo_dpkg_owners(const char *line, const char *file, std::vector<std::string> *packages);
// One line of a DHCP lease file (`path` only names it in logs; the line is
// cut up): true when it is a server-identifier line, with *have and *server
// set by it (a lease without a server clears *have).
bool jov_sysinfo_lease_line(const char *path, char *line, bool *have, struct sockaddr_storage *server);
