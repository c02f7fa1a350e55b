// The parsers of what the host's own tools and files say about it. The first
// byte picks one: a dmidecode output (the machine UUID), a "dpkg-query
// --search" output (the owners of a file) or a DHCP lease file (the server).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "jov_sysinfo.h"
#include "kiv_log.h"

namespace {

const char kFile[] = "/usr/sbin/zo-master";

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" of upper-case hex digits.
bool is_upper_uuid(const char *text)
{
    if (strlen(text) != 36)
        return false;
    for (int i = 0; i < 36; i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = text[i];
        if (dash ? c != '-' : !(isdigit((unsigned char)c) || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = (kiv_log_set_level(KIV_LOG_CRITICAL), true);
    (void)once;
    if (size == 0)
        return 0;
    std::string text((const char *)data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        char uuid[40];
        if (jov_sysinfo_uuid_from_dmidecode(&text[0], uuid, sizeof uuid) && !is_upper_uuid(uuid))
            abort();
        break;
    }
    case 1:
        for (std::string line : lines_of(text)) {
            // The tool's lines reach the parser as C strings.
            line = line.c_str();
            std::vector<std::string> owners;
            if (!jov_sysinfo_dpkg_owners(line.c_str(), kFile, &owners))
                continue;
            // Only a line about the file itself names owners, and each is
            // one package.
            if (line.size() < sizeof kFile + 1 || line.compare(line.size() - strlen(kFile), std::string::npos, kFile))
                abort();
            for (const std::string &package : owners)
                if (package.empty() || package.find(", ") != std::string::npos)
                    abort();
        }
        break;
    default: {
        bool have = false;
        struct sockaddr_storage server;
        memset(&server, 0, sizeof server);
        // The file is read in lines of at most 1023 bytes.
        for (std::string line : lines_of(text)) {
            line = line.substr(0, 1022) + "\n";
            jov_sysinfo_lease_line("leases", &line[0], &have, &server);
        }
        if (have) {
            uint32_t ip = ntohl(((struct sockaddr_in *)&server)->sin_addr.s_addr);
            if (server.ss_family != AF_INET || ip == 0 || ip == 0xFFFFFFFFu)
                abort();
        }
        break;
    }
    }
    return 0;
}
