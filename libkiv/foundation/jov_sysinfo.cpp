/*
 * Gathers facts about the host: machine UUID, package version of an installed file, OS version,
 * DHCP servers, memory, processors, host name and local addresses. The UUID and package versions
 * come from running dmidecode, dpkg-query or rpm and parsing what they print, the DHCP servers
 * from dhclient lease files, the rest from library and system calls. The UUID and the OS version
 * are kept in static buffers whose empty first byte means "not known yet", so a failure is not
 * remembered and the next call tries again. The DHCP and local address functions grow an array
 * entry by entry and hand it to the caller.
 */
#include "jov_sysinfo.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "kiv_alloc.h"
#include "kiv_buffer.h"
#include "kiv_command.h"
#include "kiv_log.h"
#include "kiv_sysinfo.h"
#include "kiv_system.h"

// ---------------------------------------------------------------------------
// Machine UUID

static char g_machine_uuid[40];

namespace {

// What one pass over the dmidecode output has found. The numbers count only when their have_ flag
// is set, since a line that fails to match may still have written some of them. f1 to f3 hold the
// first three UUID groups as printed, before any byte swap; rest holds the last two as text.
struct dmi_facts {
    bool have_version, have_smbios, have_uuid;
    unsigned short dmi_major, dmi_minor;
    unsigned short smbios_major, smbios_minor;
    unsigned int f1;
    unsigned short f2, f3;
    char rest[64];
};

// "SMBIOS 2.7 present." from older tools, "SMBIOS 3.2.0 present." (with the
// docrev) from tools for SMBIOS 3.
bool match_smbios(const char *line, unsigned short *major, unsigned short *minor)
{
    // %n is not counted in the result of sscanf, so 2 means both numbers were read, and n is then
    // the offset just behind the minor number.
    int n = 0;
    if (sscanf(line, "SMBIOS %hu.%hu%n", major, minor, &n) != 2 || n == 0)
        return false;
    const char *p = line + n;
    // For "SMBIOS 3.2.0 present." the scan stops behind "3.2", and the ".0" is skipped here. A dot
    // with no digit after it is refused.
    if (*p == '.') {
        p++;
        if (!isdigit((unsigned char)*p))
            return false;
        while (isdigit((unsigned char)*p))
            p++;
    }
    while (*p == ' ' || *p == '\t')
        p++;
    // Only the first seven characters are compared, so the full stop after the word does no harm.
    return strncmp(p, "present", 7) == 0;
}

// "UUID: " and the 8-4-4-4-12 hex digits of a UUID, nothing but blanks after
// them. Any other text there (a table's placeholder, a broken firmware
// string) is no machine identity.
bool match_uuid(const char *line, dmi_facts *f)
{
    line += strspn(line, " \t");
    if (strncmp(line, "UUID:", 5) != 0)
        return false;
    const char *u = line + 5 + strspn(line + 5, " \t");
    // A line that is too short fails here at its terminating NUL, which is neither a dash nor a
    // hex digit, so nothing behind the end is read and u[36] below is within the string.
    for (int i = 0; i < 36; i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? u[i] != '-' : !isxdigit((unsigned char)u[i]))
            return false;
    }
    if (u[36] != '\0' && u[36] != ' ' && u[36] != '\t')
        return false;
    // The groups start at offsets 0, 9 and 14. Each is copied out alone and is known to be all hex
    // digits, so strtoul cannot fail, and eight digits fit 32 bits.
    f->f1 = (unsigned int)strtoul(std::string(u, 8).c_str(), NULL, 16);
    f->f2 = (unsigned short)strtoul(std::string(u + 9, 4).c_str(), NULL, 16);
    f->f3 = (unsigned short)strtoul(std::string(u + 14, 4).c_str(), NULL, 16);
    // The last two groups: four digits, a dash and twelve digits.
    for (int i = 0; i < 17; i++)
        f->rest[i] = (char)toupper((unsigned char)u[19 + i]);
    f->rest[17] = '\0';
    return true;
}

// Cuts `text` up in place, so the caller cannot use it as a whole afterwards. The first match of
// each kind wins; a UUID line with a placeholder does not count, and a later valid one is still
// taken.
void parse_dmidecode(char *text, dmi_facts *f)
{
    char *save = NULL;
    for (char *line = strtok_r(text, "\r\n", &save); line != NULL; line = strtok_r(NULL, "\r\n", &save)) {
        if (!f->have_version && sscanf(line, "# dmidecode %hu.%hu", &f->dmi_major, &f->dmi_minor) == 2) {
            f->have_version = true;
            continue;
        }
        if (!f->have_smbios && match_smbios(line, &f->smbios_major, &f->smbios_minor))
            f->have_smbios = true;
        else if (!f->have_uuid && match_uuid(line, f))
            f->have_uuid = true;
        // Stops at the third fact, leaving the rest of the output unread.
        if (f->have_version && f->have_smbios && f->have_uuid)
            break;
    }
}

}  // namespace

// Turns dmidecode output into the UUID text. `text` must be NUL-terminated and is modified. `uuid`
// is written only on success. The two versions are required as well as the UUID, because they
// decide the byte order of its first three groups.
bool jov_sysinfo_uuid_from_dmidecode(char *text, char *uuid, size_t size)
{
    dmi_facts f;
    // Clears the three have_ flags that the parser tests before it fills a field.
    memset(&f, 0, sizeof f);
    parse_dmidecode(text, &f);
    if (!f.have_version || !f.have_smbios || !f.have_uuid) {
        kiv_log("jov_system_get_machine_uuid", KIV_LOG_ERROR, "JOV00235", 0, 0,
                "Could not extract machine UUID: a required output field is absent");
        return false;
    }
    kiv_log("jov_system_get_machine_uuid", KIV_LOG_TRACE, "JOV00236", 0, 0,
            "Dmidecode version %hu.%hu, SMBIOS version %hu.%hu, extracted machine UUID %08X-%04hX-%04hX-%s",
            f.dmi_major, f.dmi_minor, f.smbios_major, f.smbios_minor, f.f1, f.f2, f.f3, f.rest);

    // Major and minor are packed into one number so that they compare as versions: dmidecode 2.10
    // becomes 0x2000A, above the limit 0x20009 that stands for 2.9. Likewise SMBIOS 2.6 becomes
    // 0x20006 and passes 0x20005. Both must pass for the groups to be taken as printed.
    uint32_t dmi = (uint32_t)f.dmi_major * 65536u + f.dmi_minor;
    uint32_t smbios = (uint32_t)f.smbios_major * 65536u + f.smbios_minor;
    uint32_t f1 = f.f1;
    uint16_t f2 = f.f2;
    uint16_t f3 = f.f3;
    // Older tools, and tables before SMBIOS 2.6, print the first three
    // fields in the other byte order.
    if (!(dmi > 0x20009u && smbios > 0x20005u)) {
        // Printed 00112233-4455-6677 becomes 33221100-5544-7766. The last two groups are a plain
        // byte sequence in either form and stay as they are.
        f1 = __builtin_bswap32(f1);
        f2 = __builtin_bswap16(f2);
        f3 = __builtin_bswap16(f3);
    }
    // Gives 8+1+4+1+4+1+17 = 36 characters, which with the NUL fits the 40 bytes of
    // g_machine_uuid.
    kiv_snprintf(uuid, size, "%08X-%04X-%04X-%s", (unsigned)f1, (unsigned)f2, (unsigned)f3, f.rest);
    return true;
}

// Returns a pointer to static storage that the caller must not free, or NULL when the UUID cannot
// be found. The tool is run until one call succeeds; after that the stored text is returned.
const char *jov_system_get_machine_uuid(void)
{
    if (g_machine_uuid[0] != '\0')
        return g_machine_uuid;

    kiv_buffer out = {};
    int32_t r = kiv_system_run_command("dmidecode", 0, NULL, NULL, NULL, &out, NULL);
    if (r != 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "JOV00234", 0, 0, "Could not extract machine UUID: dmidecode returns %d", r);
        kiv_buffer_free(&out);
        return NULL;
    }
    // Appends one NUL byte: the buffer holds raw output, while the parser works on a C string.
    kiv_buffer_append(&out, "", 1);
    // Parsed into a local array first, so that the static one, whose first byte marks it as known,
    // is filled only after success.
    char uuid[sizeof g_machine_uuid];
    bool found = jov_sysinfo_uuid_from_dmidecode((char *)out.data, uuid, sizeof uuid);
    kiv_buffer_free(&out);
    if (!found)
        return NULL;
    memcpy(g_machine_uuid, uuid, sizeof uuid);
    return g_machine_uuid;
}

// ---------------------------------------------------------------------------
// Package versions

namespace {

// Lines of a NUL-terminated command output, CR and LF cut off.
std::vector<std::string> output_lines(kiv_buffer *out)
{
    // Works by the buffer's size, so a terminator is not required. "a\r\n\nb" gives the lines "a"
    // and "b": empty lines are dropped, and a last line without a newline is kept.
    std::vector<std::string> lines;
    const char *p = (const char *)out->data;
    const char *end = p + out->size;
    while (p < end) {
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        const char *stop = nl != NULL ? nl : end;
        std::string line(p, (size_t)(stop - p));
        // NUL bytes are cut as well, in case the output carries its terminator within its size.
        while (!line.empty() && (line.back() == '\r' || line.back() == '\0'))
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
        p = nl != NULL ? nl + 1 : end;
    }
    return lines;
}

void copy_version(char *buf, size_t size, const std::string &version)
{
    if (size > 0)
        kiv_snprintf(buf, size, "%.*s", (int)version.size(), version.data());
}

// Runs a package tool and gives the lines of its output; false when it failed
// (logged for `func` as the search for the `kind` package of `file`).
bool package_tool_lines(const char *func, const char *code, const char *kind, const char *file,
                        const char *tool, int argc, const char *const *argv, std::vector<std::string> *lines)
{
    // On failure `lines` is left untouched. A non-zero status only means that this tool gives no
    // answer for this path; the search then goes on with the next path or the other tool.
    kiv_buffer out = {};
    int32_t st = kiv_system_run_command(tool, argc, argv, NULL, NULL, &out, NULL);
    if (st != 0) {
        kiv_log(func, KIV_LOG_TRACE, code, 0, 0, "Unable to determine %s package for file '%s', exit status 0x%x",
                kind, file, (unsigned)st);
        kiv_buffer_free(&out);
        return false;
    }
    *lines = output_lines(&out);
    kiv_buffer_free(&out);
    return true;
}

}  // namespace

// Appends the owners named in one line of dpkg-query --search output to `packages`, which is not
// cleared first. False when the line is a diversion, has no separator or is about another path.
bool jov_sysinfo_dpkg_owners(const char *line_text, const char *file, std::vector<std::string> *packages)
{
    std::string line = line_text;
    if (line.compare(0, 13, "diversion by ") == 0)
        return false;
    // The separator is a colon with a blank, so the colon in "libc6:amd64: /lib/x" is passed over
    // and the owner is "libc6:amd64".
    size_t sep = line.find(": ");
    if (sep == std::string::npos)
        return false;
    std::string owners = line.substr(0, sep);
    std::string path = line.substr(sep + 2);
    // dpkg-query takes its argument as a pattern, so a name with * or ? in it can bring up other
    // files too. Only the exact path counts.
    if (path != file) {
        kiv_log("get_version_dpkg", KIV_LOG_DEBUG, "JOV00223", 0, 0, "File '%s' (deb package %s) != '%s'",
                path.c_str(), owners.c_str(), file);
        return false;
    }
    size_t pos = 0;
    // For "a, b" the first round takes "a" and moves pos to 3, the second takes "b" and sets pos
    // to 5, past the size of 4, which ends the loop.
    while (pos <= owners.size()) {
        size_t comma = owners.find(", ", pos);
        std::string package = owners.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? owners.size() + 1 : comma + 2;
        if (!package.empty())
            packages->push_back(package);
    }
    return true;
}

namespace {

// dpkg-query --search answers "pkg: path", "pkg:arch: path" (multi-arch) and
// "pkg1, pkg2: path" (a path shared by several packages), plus "diversion
// by ..." lines that name no owner.
bool get_version_dpkg(const char *file, char *buf, size_t size)
{
    const char *search[] = {"--search", file};
    std::vector<std::string> lines;
    if (!package_tool_lines(__func__, "JOV00222", "deb", file, "dpkg-query", 2, search, &lines))
        return false;

    // `kept` is the version all owners so far agree on. Two packages that share a file and both
    // have version 1.2-3 give that version; 1.2-3 and 1.4-1 give none. `conflict` is needed
    // besides `have`: with `have` alone, a third package would start a new agreement after a
    // mismatch.
    std::string kept;
    bool have = false;
    bool conflict = false;
    for (const std::string &line : lines) {
        std::vector<std::string> owners;
        if (!jov_sysinfo_dpkg_owners(line.c_str(), file, &owners))
            continue;
        for (const std::string &package : owners) {
            if (conflict)
                break;
            kiv_log(__func__, KIV_LOG_DEBUG, "JOV00224", 0, 0, "File '%s' found in deb package %s", file,
                    package.c_str());
            kiv_buffer version = {};
            const char *show[] = {"--showformat=${Version}", "--show", package.c_str()};
            int32_t st = kiv_system_run_command("dpkg-query", 3, show, NULL, NULL, &version, NULL);
            // An owner whose version cannot be read is passed over; it does not count as a
            // conflict.
            if (st != 0) {
                kiv_log(__func__, KIV_LOG_INFO, "JOV00225", 0, 0, "Unable to find deb package %s version",
                        package.c_str());
                kiv_buffer_free(&version);
                continue;
            }
            // The format asks for no newline, so the output is the bare version and can be
            // compared as it is.
            std::string text((const char *)version.data, version.size);
            kiv_buffer_free(&version);
            if (!have) {
                kept = text;
                have = true;
            } else if (text != kept) {
                kiv_log(__func__, KIV_LOG_WARNING, "JOV00226", 0, 0,
                        "Conflicting deb package versions for '%s' (%.*s != %.*s)", file, (int)kept.size(),
                        kept.data(), (int)text.size(), text.data());
                have = false;
                conflict = true;
            }
        }
        // Ends the outer loop too, since a conflict is final for this path.
        if (conflict)
            break;
    }
    if (have) {
        copy_version(buf, size, kept);
        return true;
    }
    kiv_log(__func__, KIV_LOG_INFO, "JOV00227", 0, 0, "No matching deb packages for file '%s'", file);
    return false;
}

bool get_version_rpm(const char *file, char *buf, size_t size)
{
    // A single query gives both ownership and version. The newline in the format puts each owning
    // package on its own line. Only the version is asked for, without the release, so a package
    // foo-1.2-3 yields "1.2".
    const char *query[] = {"--query", "--file", file, "--queryformat", "%{VERSION}\n"};
    std::vector<std::string> lines;
    if (!package_tool_lines(__func__, "JOV00228", "rpm", file, "rpm", 5, query, &lines))
        return false;
    std::string kept;
    bool have = false;
    for (const std::string &line : lines) {
        // There is just one loop here, so leaving it at the first mismatch makes the conflict
        // final without a separate flag.
        if (!have) {
            kept = line;
            have = true;
        } else if (line != kept) {
            kiv_log(__func__, KIV_LOG_WARNING, "JOV00229", 0, 0, "Conflicting rpm package versions for '%s' (%s != %.*s)",
                    file, kept.c_str(), (int)line.size(), line.data());
            have = false;
            break;
        }
    }
    if (have) {
        copy_version(buf, size, kept);
        return true;
    }
    kiv_log(__func__, KIV_LOG_INFO, "JOV00230", 0, 0, "No matching rpm packages for file '%s'", file);
    return false;
}

}  // namespace

// True with text in `buf` means the version was found; true with an empty `buf` means the file is
// not installed. False means the path could not be resolved or no package gave a single version,
// and `buf` is empty then too. Callers must therefore look at both.
bool jov_system_get_prod_version(const char *path, char *buf, size_t size)
{
    if (size > 0)
        buf[0] = '\0';
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == NULL) {
        int err = errno;
        // A link whose target is gone also ends here and counts as not installed.
        if (err == ENOENT || err == ENOTDIR) {
            kiv_log(__func__, KIV_LOG_TRACE, "JOV00231", 0, err, "File '%s' is not installed", path);
            return true;
        }
        kiv_log(__func__, KIV_LOG_WARNING, "JOV00232", 0, err, "Unable to resolve relative path '%s'", path);
        return false;
    }
    // The package databases know a file by the path its package shipped.
    // A link elsewhere (an alternative) is known only by its target, so the
    // resolved form comes first. With /bin a link to /usr/bin, a package
    // that shipped /bin/ls is not found under /usr/bin/ls: the path as given
    // is asked next, and the resolved path without its /usr when that names
    // the same file. The path as given is asked only when absolute, so that
    // nothing it holds can read as an option.
    const char *candidates[3] = {resolved, NULL, NULL};
    // When the given path is already the resolved one, the slot stays NULL, so the same query is
    // not run twice.
    if (path[0] == '/' && strcmp(path, resolved) != 0)
        candidates[1] = path;
    char merged[PATH_MAX];
    // "/usr/bin/ls" becomes "/bin/ls". For a short path this may point behind the terminator, so
    // it is read only after the "/usr/" test. Resolving it again must lead back to the same file:
    // where /bin is a directory of its own, /bin/ls may be something else.
    const char *short_form = resolved + 4;
    if (strncmp(resolved, "/usr/", 5) == 0 && realpath(short_form, merged) != NULL && strcmp(merged, resolved) == 0 &&
        strcmp(short_form, path) != 0)
        candidates[2] = short_form;
    // The deb database is asked for all candidates before rpm is asked for the first. A version
    // conflict on one candidate counts as a miss, and the next one is tried.
    for (const char *c : candidates) {
        if (c != NULL && get_version_dpkg(c, buf, size))
            return true;
    }
    for (const char *c : candidates) {
        if (c != NULL && get_version_rpm(c, buf, size))
            return true;
    }
    kiv_log(__func__, KIV_LOG_WARNING, "JOV00233", 0, 0, "Unable to find '%s' in supported package types", path);
    return false;
}

// ---------------------------------------------------------------------------
// OS version

static char g_os_version[512];

// Returns static storage, or NULL when uname fails. The text is built once, so it stays the same
// for the life of the process.
const char *jov_system_get_os_version_info(void)
{
    if (g_os_version[0] != '\0')
        return g_os_version;
    struct utsname u;
    if (uname(&u) != 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "JOV00208", 0, errno, "Unable to retrieve the OS version info");
        return NULL;
    }
    // On Linux each field has at most 64 characters, so the text needs at most 4*64 + 3*2 = 262
    // and is not cut.
    kiv_snprintf(g_os_version, sizeof g_os_version, "%s; %s; %s; %s", u.sysname, u.release, u.version, u.machine);
    return g_os_version;
}

// ---------------------------------------------------------------------------
// DHCP servers

namespace {

// In order of preference: the first directory that holds lease files ends the search.
const char *const kLeaseDirs[] = {"/var/lib/dhclient", "/var/lib/dhcp3", "/var/lib/dhcp", "/var/db"};
// An array, not a pointer, because its sizeof gives the key's length when the value behind it is
// located.
const char kServerKey[] = "dhcp-server-identifier";

// A numeric IPv4 or IPv6 address, as the address lists parse them.
bool parse_numeric_ip(const char *text, struct sockaddr_storage *out)
{
    // AI_NUMERICHOST keeps this from any name lookup: a host name is refused. Naming one socket
    // type and protocol avoids a result for each type. `out` is written only on success.
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *res = NULL;
    int r;
    do {
        r = getaddrinfo(text, NULL, &hints, &res);
    } while (r == EAI_AGAIN);
    if (r != 0)
        return false;
    bool ok = false;
    for (struct addrinfo *a = res; a != NULL && !ok; a = a->ai_next) {
        size_t len = a->ai_family == AF_INET ? sizeof(struct sockaddr_in)
                     : a->ai_family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                                : 0;
        // Skips families other than the two IP ones and addresses too short for their structure,
        // so the copy below stays in bounds.
        if (len == 0 || a->ai_addrlen < len)
            continue;
        memset(out, 0, sizeof *out);
        memcpy(out, a->ai_addr, len);
        ok = true;
    }
    freeaddrinfo(res);
    return ok;
}

}  // namespace

// True when the line holds the key, whether or not its server is usable; `have` tells that. `line`
// is modified. A false return leaves `have` and `server` as earlier lines set them, which is how
// the last matching line of a file comes to decide.
bool jov_sysinfo_lease_line(const char *path, char *line, bool *have, struct sockaddr_storage *server)
{
    char *key = strstr(line, kServerKey);
    if (key == NULL)
        return false;
    char *save = NULL;
    char *token = strtok_r(key + sizeof kServerKey - 1, "\t\n\v\r ;", &save);
    struct sockaddr_storage a;
    // `a` is filled only when the parse succeeds, so the family is tested after it. An IPv6 server
    // is treated as no server.
    bool v4 = token != NULL && parse_numeric_ip(token, &a) && a.ss_family == AF_INET;
    uint32_t ip = v4 ? ntohl(((struct sockaddr_in *)&a)->sin_addr.s_addr) : 0;
    // 0.0.0.0 and the broadcast address mark a lease without a server.
    if (v4 && ip != 0 && ip != 0xFFFFFFFFu) {
        kiv_log("jov_system_get_dhcp_srvs", KIV_LOG_TRACE, "JOV00214", 0, 0, "DHCP lease file %s: server %s", path,
                token);
        *server = a;
        *have = true;
    } else {
        // This also withdraws a server found in an earlier line of the same file.
        kiv_log("jov_system_get_dhcp_srvs", KIV_LOG_DEBUG, "JOV00215", 0, 0,
                "DHCP lease file %s: disabled or no lease (%s)", path, token != NULL ? token : "");
        *have = false;
    }
    return true;
}

namespace {

// The server of a lease file: the one of its last server-identifier line.
// False when the file cannot be read.
bool read_lease_file(const char *path, bool *have, struct sockaddr_storage *server)
{
    *have = false;
    FILE *f = fopen(path, "r");
    if (f == NULL) {
        kiv_log("jov_system_get_dhcp_srvs", KIV_LOG_ERROR, "JOV00213", 0, errno,
                "Could not query DHCP client: unable to open file %s", path);
        return false;
    }
    char line[1024];
    // The result of each line is ignored on purpose: have and server carry the state from line to
    // line. A line longer than the buffer arrives in pieces that are examined one by one.
    while (fgets(line, sizeof line, f) != NULL)
        jov_sysinfo_lease_line(path, line, have, server);
    fclose(f);
    return true;
}

// Drops the servers collected so far, so that a failed query leaves the caller with NULL and 0,
// never a partial list.
bool dhcp_fail(uint32_t *count, struct sockaddr_storage **addrs)
{
    kiv_free(*addrs);
    *addrs = NULL;
    *count = 0;
    return false;
}

}  // namespace

// Lists one server per lease file that names one; the same server in two files appears twice. The
// caller owns the array. True with a count of 0 means that no lease names a server, which is not a
// failure.
bool jov_system_get_dhcp_srvs(uint32_t *count, struct sockaddr_storage **addrs)
{
    *count = 0;
    *addrs = NULL;
    for (const char *dir_path : kLeaseDirs) {
        DIR *dir = opendir(dir_path);
        if (dir == NULL) {
            int err = errno;
            // A host normally lacks some of these directories, so a missing one is passed over.
            // Any other error, such as a denied access, fails the whole query.
            if (err == ENOENT || err == ENOTDIR) {
                kiv_log(__func__, KIV_LOG_TRACE, "JOV00211", 0, err, "DHCP lease path %s", dir_path);
                continue;
            }
            kiv_log(__func__, KIV_LOG_ERROR, "JOV00212", 0, err, "Could not query DHCP lease path %s", dir_path);
            return dhcp_fail(count, addrs);
        }
        std::vector<std::string> files;
        struct dirent *e;
        while ((e = readdir(dir)) != NULL) {
            // Accepts names such as "dhclient.leases" and "dhclient-eth0.leases", also with
            // something after them.
            if (fnmatch("dhclient*.leases*", e->d_name, 0) != 0)
                continue;
            struct stat st;
            // With flags 0 a link is followed, so a link to a regular file counts. An entry that
            // cannot be examined is left out.
            if (fstatat(dirfd(dir), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
                files.push_back(e->d_name);
        }
        closedir(dir);
        // One order on every host, whatever the directory's own.
        std::sort(files.begin(), files.end());
        for (const std::string &name : files) {
            std::string path = std::string(dir_path) + "/" + name;
            bool have = false;
            struct sockaddr_storage server;
            if (!read_lease_file(path.c_str(), &have, &server))
                return dhcp_fail(count, addrs);
            // `server` has a value only when `have` is set.
            if (have) {
                *addrs = (struct sockaddr_storage *)kiv_realloc(*addrs, (*count + 1) * sizeof **addrs);
                (*addrs)[*count] = server;
                (*count)++;
            }
        }
        // The files decide, not the servers: a directory whose lease files name no server still
        // ends the search.
        if (!files.empty())
            break;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Memory, processors, host name, addresses

bool jov_system_get_total_mem_mb(uint64_t *mb)
{
    // The kernel counts memory in units of mem_unit bytes, so both factors are widened to 64 bits
    // before the product. The result is rounded down: 500000 units of 4096 bytes give 1953. `mb`
    // is not written on failure.
    struct sysinfo si;
    if (sysinfo(&si) != 0)
        return false;
    *mb = (uint64_t)si.totalram * (uint64_t)si.mem_unit / (1024u * 1024u);
    return true;
}

bool jov_system_get_cpu_count(uint32_t *count)
{
    // Counts the processors online now, so the number can change between calls.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 0)
        return false;
    *count = (uint32_t)n;
    return true;
}

// Returns 0 or an errno value. An empty host name is reported as ENOENT, so 0 guarantees a
// non-empty name.
int jov_system_get_hostname(char *buf, size_t size)
{
    if (buf == NULL || size == 0)
        return EINVAL;
    // The last byte is held back because gethostname need not terminate a name that it cuts.
    if (gethostname(buf, size - 1) != 0) {
        int err = errno;
        buf[0] = '\0';
        return err;
    }
    buf[size - 1] = '\0';
    return buf[0] != '\0' ? 0 : ENOENT;
}

// Returns 0 or an errno value. Makes one entry per address, not per interface, so an interface
// with IPv4 and IPv6 appears twice; loopback is included. The caller owns the array.
int jov_system_get_local_addrs(uint32_t *count, kiv_local_addr **addrs)
{
    *count = 0;
    *addrs = NULL;
    struct ifaddrs *list = NULL;
    if (getifaddrs(&list) != 0)
        return errno;
    for (struct ifaddrs *ifa = list; ifa != NULL; ifa = ifa->ifa_next) {
        // getifaddrs also lists interfaces without an address, with a NULL pointer that must not
        // be followed.
        if (ifa->ifa_addr == NULL || (ifa->ifa_flags & IFF_UP) == 0)
            continue;
        int family = ifa->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        *addrs = (kiv_local_addr *)kiv_realloc(*addrs, (*count + 1) * sizeof **addrs);
        // Taken after the array has grown, since growing may move it.
        kiv_local_addr *a = &(*addrs)[*count];
        (*count)++;
        // Memory from the realloc is not cleared, and prefix_len has to read 0 when no mask is
        // found below.
        memset(a, 0, sizeof *a);
        memcpy(&a->address, ifa->ifa_addr, family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6));
        kiv_snprintf(a->name, sizeof a->name, "%s", ifa->ifa_name);
        kiv_snprintf(a->name2, sizeof a->name2, "%s", ifa->ifa_name);
        if (family == AF_INET6) {
            a->prefix_len = 64;
            continue;
        }
        uint32_t mask = 0;
        if (ifa->ifa_netmask != NULL && ifa->ifa_netmask->sa_family == AF_INET)
            mask = ntohl(((struct sockaddr_in *)ifa->ifa_netmask)->sin_addr.s_addr);
        if (mask != 0) {
            a->prefix_len = (uint8_t)(32 - __builtin_ctz(mask));
        } else {
            // Only a warning: the entry stays in the list with a prefix length of 0.
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &((struct sockaddr_in *)ifa->ifa_addr)->sin_addr, text, sizeof text);
            kiv_log(__func__, KIV_LOG_WARNING, "JOV00237", 0, 0, "Network prefix length not found for IP address %s",
                    text);
        }
    }
    // Addresses and names were copied into the entries, so nothing refers to the list any more.
    freeifaddrs(list);
    return 0;
}
