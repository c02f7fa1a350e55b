#include "kiv_host_addr.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "kiv_alloc.h"
#include "kiv_build_config.h"
#include "kiv_dict.h"
#include "kiv_lock.h"
#include "kiv_log.h"
#include "kiv_sysinfo.h"
#include "kiv_system.h"
#include "kiv_time.h"

// Top-level domains that a reverse-looked-up name must end in: the labels
// delegated in the root zone before the newer generic ones, in strcmp order
// (binary search). A PTR record under some private or newer label is more
// often a placeholder than a name anyone can reach the host by.
static const char *const kTopLevelDomains[] = {
    "ac", "ad", "ae", "aero", "af", "ag", "ai", "al", "am", "an", "ao", "aq", "ar", "arpa", "as",
    "asia", "at", "au", "aw", "ax", "az", "ba", "bb", "bd", "be", "bf", "bg", "bh", "bi", "biz",
    "bj", "bm", "bn", "bo", "br", "bs", "bt", "bv", "bw", "by", "bz", "ca", "cat", "cc", "cd", "cf",
    "cg", "ch", "ci", "ck", "cl", "cm", "cn", "co", "com", "coop", "cr", "cu", "cv", "cw", "cx",
    "cy", "cz", "de", "dj", "dk", "dm", "do", "dz", "ec", "edu", "ee", "eg", "er", "es", "et", "eu",
    "fi", "fj", "fk", "fm", "fo", "fr", "ga", "gb", "gd", "ge", "gf", "gg", "gh", "gi", "gl", "gm",
    "gn", "gov", "gp", "gq", "gr", "gs", "gt", "gu", "gw", "gy", "hk", "hm", "hn", "hr", "ht", "hu",
    "id", "ie", "il", "im", "in", "info", "int", "io", "iq", "ir", "is", "it", "je", "jm", "jo",
    "jobs", "jp", "ke", "kg", "kh", "ki", "km", "kn", "kp", "kr", "kw", "ky", "kz", "la", "lb",
    "lc", "li", "lk", "lr", "ls", "lt", "lu", "lv", "ly", "ma", "mc", "md", "me", "mg", "mh", "mil",
    "mk", "ml", "mm", "mn", "mo", "mobi", "mp", "mq", "mr", "ms", "mt", "mu", "museum", "mv", "mw",
    "mx", "my", "mz", "na", "name", "nc", "ne", "net", "nf", "ng", "ni", "nl", "no", "np", "nr",
    "nu", "nz", "om", "org", "pa", "pe", "pf", "pg", "ph", "pk", "pl", "pm", "pn", "post", "pr",
    "pro", "ps", "pt", "pw", "py", "qa", "re", "ro", "rs", "ru", "rw", "sa", "sb", "sc", "sd", "se",
    "sg", "sh", "si", "sj", "sk", "sl", "sm", "sn", "so", "sr", "st", "su", "sv", "sx", "sy", "sz",
    "tc", "td", "tel", "tf", "tg", "th", "tj", "tk", "tl", "tm", "tn", "to", "tp", "tr", "travel",
    "tt", "tv", "tw", "tz", "ua", "ug", "uk", "us", "uy", "uz", "va", "vc", "ve", "vg", "vi", "vn",
    "vu", "wf", "ws", "xn--0zwm56d", "xn--11b5bs3a9aj6g", "xn--3e0b707e", "xn--45brj9c",
    "xn--80akhbyknj4f", "xn--80ao21a", "xn--90a3ac", "xn--9t4b11yi5a", "xn--clchc0ea0b2g2a9gcd",
    "xn--deba0ad", "xn--fiqs8s", "xn--fiqz9s", "xn--fpcrj9c3d", "xn--fzc2c9e2c", "xn--g6w251d",
    "xn--gecrj9c", "xn--h2brj9c", "xn--hgbk6aj7f53bba", "xn--hlcj6aya9esc7a", "xn--j6w193g",
    "xn--jxalpdlp", "xn--kgbechtv", "xn--kprw13d", "xn--kpry57d", "xn--l1acc", "xn--lgbbat1ad8j",
    "xn--mgb9awbf", "xn--mgba3a4f16a", "xn--mgbaam7a8h", "xn--mgbayh7gpa", "xn--mgbbh1a71e",
    "xn--mgbc0a9azcg", "xn--mgberp4a5d4ar", "xn--mgbx4cd0ab", "xn--o3cw4h", "xn--ogbpf8fl",
    "xn--p1ai", "xn--pgbs0dh", "xn--s9brj9c", "xn--wgbh1c", "xn--wgbl6a", "xn--xkc2al3hye2a",
    "xn--xkc2dl3a5ee0h", "xn--yfro4i67o", "xn--ygbi2ammx", "xn--zckzah", "xxx", "ye", "yt", "za",
    "zm", "zw",
};

const char *const *kiv_host_tld_table(size_t *count)
{
    *count = sizeof(kTopLevelDomains) / sizeof(kTopLevelDomains[0]);
    return kTopLevelDomains;
}

void kiv_host_free_lists(kiv_buffer *lists, int count)
{
    for (int i = 0; i < count; i++)
        kiv_buffer_free(&lists[i]);
}

static socklen_t family_size(int family)
{
    if (family == AF_INET)
        return sizeof(struct sockaddr_in);
    if (family == AF_INET6)
        return sizeof(struct sockaddr_in6);
    return 0;
}

// Numeric-only lookup, retried while the resolver says "try again".
static int numeric_getaddrinfo(const char *text, struct addrinfo **result)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    int rc;
    do {
        rc = getaddrinfo(text, NULL, &hints, result);
    } while (rc == EAI_AGAIN);
    return rc;
}

bool kiv_host_ip_aton(const char *text, struct sockaddr_storage *addr)
{
    if (addr == NULL) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00722", 0, 0, "Could not parse IP %s: No buffer space",
                text != NULL ? text : "");
        return false;
    }
    addr->ss_family = 0;
    if (text == NULL || text[0] == '\0' || strcasecmp(text, "localhost") == 0 ||
        strcasecmp(text, "..localmachine") == 0) {
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV00723", 0, 0, "Could not parse IP %s: Empty or invalid input",
                text != NULL ? text : "");
        return false;
    }
    struct addrinfo *result = NULL;
    int rc = numeric_getaddrinfo(text, &result);
    if (rc != 0) {
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV00713", 0, 0, "Could not parse IP %s: (%d) %s", text, rc,
                gai_strerror(rc));
        return false;
    }
    bool found = false;
    for (struct addrinfo *ai = result; ai != NULL; ai = ai->ai_next) {
        socklen_t size = family_size(ai->ai_family);
        if (size == 0 || ai->ai_addr == NULL)
            continue;
        memset(addr, 0, size);
        memcpy(addr, ai->ai_addr, ai->ai_addrlen < size ? ai->ai_addrlen : size);
        found = true;
        break;
    }
    freeaddrinfo(result);
    if (!found)
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV00714", 0, 0, "Could not parse IP %s", text);
    return found;
}

// ASCII letters only: the locale's idea of other bytes could turn a UTF-8
// name into something that is not.
static void lower_case(char *text)
{
    for (; *text != '\0'; text++)
        if (*text >= 'A' && *text <= 'Z')
            *text = (char)(*text - 'A' + 'a');
}

bool kiv_host_ip_ntoa(const struct sockaddr_storage *addr, char *buf, size_t size)
{
    if (buf == NULL || size == 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00717", 0, 0, "Could not format IP address: No buffer space");
        return false;
    }
    buf[0] = '\0';
    socklen_t len = family_size(addr->ss_family);
    if (len == 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00718", 0, 0, "Could not format IP address: Unsupported family %d",
                (int)addr->ss_family);
        return false;
    }
    // A link-local address is reported without its "%interface" suffix: the
    // interface index means nothing to a reader elsewhere.
    struct sockaddr_storage copy;
    memcpy(&copy, addr, len);
    if (copy.ss_family == AF_INET6)
        ((struct sockaddr_in6 *)&copy)->sin6_scope_id = 0;
    int rc = getnameinfo((const struct sockaddr *)&copy, len, buf, (socklen_t)size, NULL, 0,
                         NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) {
        kiv_log(__func__, KIV_LOG_WARNING, "KIV00715", 0, 0, "Could not format IP address: (%d) %s", rc,
                gai_strerror(rc));
        buf[0] = '\0';
        return false;
    }
    lower_case(buf);
    return true;
}

bool kiv_host_is_ipv6(const char *text)
{
    struct sockaddr_storage addr;
    return kiv_host_ip_aton(text, &addr) && addr.ss_family == AF_INET6;
}

// One row of a classification table: the network's bytes, its prefix length
// and the class of the addresses in it.
struct addr_rule {
    uint8_t net[16];
    uint8_t prefix;
    int klass;
};

static bool in_network(const uint8_t *addr, const addr_rule &rule)
{
    int full = rule.prefix / 8;
    if (memcmp(addr, rule.net, (size_t)full) != 0)
        return false;
    int rest = rule.prefix % 8;
    if (rest == 0)
        return true;
    uint8_t mask = (uint8_t)(0xFF << (8 - rest));
    return (addr[full] & mask) == (rule.net[full] & mask);
}

// First matching rule wins; the order matters (192.0.0.0/29 is private
// inside the reserved 192.0.0.0/24, 2001:2::/48 private inside the reserved
// 2001::/23).
static const addr_rule kIpv4Rules[] = {
    {{0, 0, 0, 0}, 32, KIV_ADDR_UNUSABLE},
    {{224, 0, 0, 0}, 4, KIV_ADDR_UNUSABLE},
    {{255, 255, 255, 255}, 32, KIV_ADDR_UNUSABLE},
    {{127, 0, 0, 0}, 8, KIV_ADDR_LOOPBACK},
    {{10, 0, 0, 0}, 8, KIV_ADDR_PRIVATE},
    {{100, 64, 0, 0}, 10, KIV_ADDR_PRIVATE},
    {{172, 16, 0, 0}, 12, KIV_ADDR_PRIVATE},
    {{192, 0, 0, 0}, 29, KIV_ADDR_PRIVATE},
    {{192, 168, 0, 0}, 16, KIV_ADDR_PRIVATE},
    {{198, 18, 0, 0}, 15, KIV_ADDR_PRIVATE},
    {{0, 0, 0, 0}, 8, KIV_ADDR_RESERVED},
    {{169, 254, 0, 0}, 16, KIV_ADDR_RESERVED},
    {{192, 0, 0, 0}, 24, KIV_ADDR_RESERVED},
    {{192, 0, 2, 0}, 24, KIV_ADDR_RESERVED},
    {{198, 51, 100, 0}, 24, KIV_ADDR_RESERVED},
    {{203, 0, 113, 0}, 24, KIV_ADDR_RESERVED},
};

static const addr_rule kIpv6Rules[] = {
    {{0}, 128, KIV_ADDR_UNUSABLE},
    {{0xff}, 8, KIV_ADDR_UNUSABLE},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, KIV_ADDR_LOOPBACK},
    {{0x01, 0x00}, 64, KIV_ADDR_PRIVATE},
    {{0x20, 0x01, 0x00, 0x02}, 48, KIV_ADDR_PRIVATE},
    {{0xfc}, 7, KIV_ADDR_PRIVATE},
    {{0x20, 0x01}, 32, KIV_ADDR_PUBLIC},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, KIV_ADDR_RESERVED},
    {{0x20, 0x01}, 23, KIV_ADDR_RESERVED},
    {{0x20, 0x01, 0x0d, 0xb8}, 32, KIV_ADDR_RESERVED},
    {{0xfe, 0x80}, 10, KIV_ADDR_RESERVED},
};

static int classify(const uint8_t *bytes, const addr_rule *rules, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (in_network(bytes, rules[i]))
            return rules[i].klass;
    return KIV_ADDR_PUBLIC;
}

// The address bytes and their count, or NULL for another family.
static uint8_t *addr_bytes(struct sockaddr_storage *addr, int *count)
{
    if (addr->ss_family == AF_INET) {
        *count = 4;
        return (uint8_t *)&((struct sockaddr_in *)addr)->sin_addr;
    }
    if (addr->ss_family == AF_INET6) {
        *count = 16;
        return ((struct sockaddr_in6 *)addr)->sin6_addr.s6_addr;
    }
    *count = 0;
    return NULL;
}

int kiv_host_classify_addr(const struct sockaddr_storage *addr)
{
    int count;
    const uint8_t *bytes = addr_bytes((struct sockaddr_storage *)addr, &count);
    if (count == 4)
        return classify(bytes, kIpv4Rules, sizeof(kIpv4Rules) / sizeof(kIpv4Rules[0]));
    if (count == 16)
        return classify(bytes, kIpv6Rules, sizeof(kIpv6Rules) / sizeof(kIpv6Rules[0]));
    return KIV_ADDR_NOT_IP;
}

static void append_line(kiv_buffer *list, const char *text)
{
    kiv_buffer_append(list, text, (uint32_t)strlen(text));
    kiv_buffer_append(list, "\n", 1);
}

void kiv_host_add_local_addr(const struct sockaddr_storage *addr, uint8_t prefix_len,
                             kiv_buffer *addrs, kiv_buffer *networks)
{
    int klass = kiv_host_classify_addr(addr);
    if (klass != KIV_ADDR_PUBLIC && klass != KIV_ADDR_PRIVATE && klass != KIV_ADDR_RESERVED)
        return;
    bool v6 = addr->ss_family == AF_INET6;
    int index = (v6 ? 2 : 0) + (klass == KIV_ADDR_PUBLIC ? 0 : 1);
    char text[256];
    if (!kiv_host_ip_ntoa(addr, text, sizeof(text)))
        return;
    append_line(&addrs[index], text);

    if (networks == NULL || prefix_len == 0)
        return;
    struct sockaddr_storage net;
    memcpy(&net, addr, sizeof(net));
    int count;
    uint8_t *bytes = addr_bytes(&net, &count);
    int width = count * 8;
    // A prefix longer than the address names no network.
    if (prefix_len > width)
        return;
    int n = width - prefix_len;
    int cleared = n / 8;
    memset(bytes + count - cleared, 0, (size_t)cleared);
    if (cleared < count)
        bytes[count - cleared - 1] &= (uint8_t)(0xFF << (n % 8));
    if (!kiv_host_ip_ntoa(&net, text, sizeof(text)))
        return;
    char line[300];
    snprintf(line, sizeof(line), "%s/%u", text, (unsigned)prefix_len);
    append_line(&networks[index], line);
}

int kiv_host_add_local_addrs(kiv_buffer *addrs, kiv_buffer *networks)
{
    uint32_t count = 0;
    kiv_local_addr *local = NULL;
    int rc = kiv_system_get_local_addrs(&count, &local);
    for (uint32_t i = 0; i < count; i++)
        kiv_host_add_local_addr(&local[i].address, local[i].prefix_len, addrs, networks);
    kiv_free(local);
    return rc;
}

void kiv_host_add_metadata_text_addr(const char *text, const char *prefix, kiv_buffer *addrs,
                                     kiv_buffer *networks)
{
    struct sockaddr_storage addr;
    if (text == NULL || text[0] == '\0' || !kiv_host_ip_aton(text, &addr))
        return;
    uint8_t prefix_len = 0;
    if (prefix != NULL && prefix[0] != '\0') {
        unsigned long long width = addr.ss_family == AF_INET6 ? 128 : 32;
        char *end = NULL;
        errno = 0;
        unsigned long long value = strtoull(prefix, &end, 10);
        if (errno == 0 && *end == '\0' && value <= width)
            prefix_len = (uint8_t)value;
        else
            kiv_log(__func__, KIV_LOG_WARNING, "KIV00741", 0, 0,
                    "Invalid network prefix length '%s' for IP address '%s'", prefix, text);
    }
    kiv_host_add_local_addr(&addr, prefix_len, addrs, networks);
}

// One to two hex digits, nothing else: a sign, blanks or "0x" are no part of
// a MAC group.
static const char *read_mac_group(const char *p, unsigned *value)
{
    if (!isxdigit((unsigned char)p[0]))
        return NULL;
    int digits = isxdigit((unsigned char)p[1]) ? 2 : 1;
    char group[3] = {p[0], digits == 2 ? p[1] : '\0', '\0'};
    *value = (unsigned)strtoul(group, NULL, 16);
    return p + digits;
}

// Six groups split by `separator` ('\0': none), then only white space.
static bool read_mac(const char *text, char separator, unsigned groups[6])
{
    const char *p = text;
    for (int i = 0; i < 6; i++) {
        if (i > 0 && separator != '\0') {
            if (*p != separator)
                return false;
            p++;
        }
        p = read_mac_group(p, &groups[i]);
        if (p == NULL)
            return false;
    }
    while (isspace((unsigned char)*p))
        p++;
    return *p == '\0';
}

void kiv_host_parse_mac(const char *text, kiv_buffer *list)
{
    if (text == NULL)
        return;
    unsigned g[6];
    if (!read_mac(text, ':', g) && !read_mac(text, '-', g) && !read_mac(text, '\0', g))
        return;
    char line[32];
    snprintf(line, sizeof(line), "%02x:%02x:%02x:%02x:%02x:%02x\n", g[0], g[1], g[2], g[3], g[4], g[5]);
    kiv_buffer_append(list, line, 18);
}

bool kiv_host_is_valid_hostname(const char *text)
{
    static const char kAllowed[] = "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
    if (text == NULL || text[0] == '\0')
        return false;
    size_t len = strlen(text);
    if (strspn(text, kAllowed) != len)
        return false;
    if (text[0] == '.' || text[len - 1] == '.' || strstr(text, "..") != NULL)
        return false;
    return true;
}

static int tld_compare(const void *key, const void *entry)
{
    return strcmp((const char *)key, *(const char *const *)entry);
}

bool kiv_host_has_known_tld(const char *name)
{
    const char *dot = name != NULL ? strrchr(name, '.') : NULL;
    if (dot == NULL)
        return false;
    return bsearch(dot + 1, kTopLevelDomains, sizeof(kTopLevelDomains) / sizeof(kTopLevelDomains[0]),
                   sizeof(kTopLevelDomains[0]), tld_compare) != NULL;
}

// Reverse lookups of one build: the time they took together, whether the
// budget ended them, and the addresses that gave no name. Under the
// process-wide mutex, as the build that uses them.
static int64_t g_lookup_spent_ms;
static bool g_lookup_stopped;
static std::set<std::string> g_lookup_failed;

void kiv_host_start_lookups(void)
{
    g_lookup_spent_ms = 0;
    g_lookup_stopped = false;
    g_lookup_failed.clear();
}

// One reverse lookup on a thread of its own. getnameinfo has no time-out: a
// resolver that never answers holds it for its whole retry schedule, which
// resolv.conf and the name-service modules set and no caller knows
// beforehand. The build waits for the answer only while its budget lasts; a
// lookup left behind finishes on its own, and the last of the two frees the
// job.
//
// At most one lookup is outstanding in the process: while one left behind by
// an earlier build still runs, the resolver is taken for one that does not
// answer, and no other is started. Otherwise every periodic rebuild would
// leave one more thread and its pipe behind for as long as the name service
// hangs, which may be the life of the daemon.
static int g_lookup_running;   // set while a lookup thread runs (atomic)
static bool g_left_behind_said;
struct lookup_job {
    struct sockaddr_storage addr;
    socklen_t addr_len;
    char name[NI_MAXHOST];
    int rc;
    int done[2];   // one byte from the thread when the answer is there
    int refs;
};

static void release_lookup(lookup_job *job)
{
    if (__atomic_sub_fetch(&job->refs, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    close(job->done[0]);
    close(job->done[1]);
    kiv_free(job);
}

static int32_t lookup_thread(void *arg)
{
    lookup_job *job = (lookup_job *)arg;
    job->rc = getnameinfo((const struct sockaddr *)&job->addr, job->addr_len, job->name, sizeof(job->name), NULL,
                          0, NI_NAMEREQD | NI_NUMERICSERV);
    __atomic_store_n(&g_lookup_running, 0, __ATOMIC_RELEASE);
    ssize_t n;
    do {
        n = write(job->done[1], "x", 1);
    } while (n < 0 && errno == EINTR);
    release_lookup(job);
    return 0;
}

// getnameinfo of the address, waited for at most `wait_ms`; *late when the
// wait ended first (the result is then EAI_AGAIN).
static int timed_getnameinfo(const struct sockaddr *sa, socklen_t len, char *name, size_t size, int64_t wait_ms,
                             bool *late)
{
    *late = false;
    lookup_job *job = (lookup_job *)kiv_calloc(1, sizeof(*job));
    memcpy(&job->addr, sa, len < sizeof(job->addr) ? len : sizeof(job->addr));
    job->addr_len = len;
    job->refs = 2;
    if (pipe2(job->done, O_CLOEXEC) != 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00751", 0, errno, "Could not start a reverse lookup");
        kiv_free(job);
        return EAI_SYSTEM;
    }
    kiv_thread *thread = NULL;
    __atomic_store_n(&g_lookup_running, 1, __ATOMIC_RELEASE);
    int err = jov_thread_create(&thread, lookup_thread, job);
    if (err != 0) {
        __atomic_store_n(&g_lookup_running, 0, __ATOMIC_RELEASE);
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00751", 0, err, "Could not start a reverse lookup");
        job->refs = 1;
        release_lookup(job);
        return EAI_SYSTEM;
    }
    int64_t end = kiv_time_monotonic_ms() + wait_ms;
    int ready;
    for (;;) {
        int64_t left = end - kiv_time_monotonic_ms();
        struct pollfd p = {job->done[0], POLLIN, 0};
        ready = poll(&p, 1, left > 0 ? (int)(left < INT32_MAX ? left : INT32_MAX) : 0);
        if (ready >= 0 || errno != EINTR)
            break;
    }
    int rc = EAI_AGAIN;
    if (ready > 0) {
        kiv_thread_join(thread);
        rc = job->rc;
        if (rc == 0)
            snprintf(name, size, "%s", job->name);
    } else {
        *late = true;
    }
    // A thread still waiting on the resolver is detached here.
    kiv_thread_free(thread);
    release_lookup(job);
    return rc;
}

// True while a lookup that an earlier build left behind still runs; said
// once for each such lookup.
static bool lookup_left_behind(void)
{
    if (__atomic_load_n(&g_lookup_running, __ATOMIC_ACQUIRE) == 0) {
        g_left_behind_said = false;
        return false;
    }
    if (!g_left_behind_said) {
        g_left_behind_said = true;
        kiv_log("kiv_host_resolve_ip", KIV_LOG_WARNING, "KIV00753", 0, 0,
                "A reverse lookup of an earlier build has not come back: none is made until it does, the public "
                "host name is left out");
    }
    return true;
}

// A lookup is started only while the build's budget lasts, and waited for
// only as long as it lasts; once the budget has run out the build goes on
// without a name from DNS, and so does a build that finds a lookup of an
// earlier one still running.
static int64_t lookup_time_left(void)
{
    int64_t left = (int64_t)KIV_BUILD_METADATA_LOOKUP_BUDGET * 1000 - g_lookup_spent_ms;
    if (left <= 0 && !g_lookup_stopped) {
        g_lookup_stopped = true;
        kiv_log("kiv_host_resolve_ip", KIV_LOG_WARNING, "KIV00750", 0, 0,
                "Reverse lookups took their %u s of this build: no more are made, the public host name is left out",
                (unsigned)KIV_BUILD_METADATA_LOOKUP_BUDGET);
    }
    if (!g_lookup_stopped && lookup_left_behind())
        g_lookup_stopped = true;
    return g_lookup_stopped ? 0 : left;
}

bool kiv_host_resolve_ip(const char *text, char *name, size_t size)
{
    if (name == NULL || size == 0)
        return false;
    name[0] = '\0';
    // An address that gave no name gives none the second time in a build
    // either (a CloudStack build tries its sources one after the other).
    if (lookup_time_left() <= 0 || g_lookup_failed.count(text) != 0)
        return false;
    struct addrinfo *result = NULL;
    int rc = numeric_getaddrinfo(text, &result);
    if (rc != 0) {
        kiv_log(__func__, KIV_LOG_TRACE, "KIV00707", 0, 0, "Could not resolve IP %s: (%d) %s", text, rc,
                gai_strerror(rc));
        return false;
    }
    bool found = false;
    for (struct addrinfo *ai = result; ai != NULL && !found; ai = ai->ai_next) {
        if (family_size(ai->ai_family) == 0)
            continue;
        int64_t left = lookup_time_left();
        if (left <= 0)
            break;
        int64_t start = kiv_time_monotonic_ms();
        bool late = false;
        rc = timed_getnameinfo(ai->ai_addr, ai->ai_addrlen, name, size, left, &late);
        g_lookup_spent_ms += kiv_time_monotonic_ms() - start;
        if (late) {
            g_lookup_spent_ms = (int64_t)KIV_BUILD_METADATA_LOOKUP_BUDGET * 1000;
            lookup_time_left();
            break;
        }
        if (rc != 0) {
            kiv_log(__func__, KIV_LOG_TRACE, "KIV00708", 0, 0, "Could not resolve IP %s: (%d) %s", text, rc,
                    gai_strerror(rc));
            continue;
        }
        lower_case(name);
        found = kiv_host_is_valid_hostname(name) && kiv_host_has_known_tld(name);
    }
    freeaddrinfo(result);
    if (!found) {
        name[0] = '\0';
        if (!g_lookup_stopped)
            g_lookup_failed.insert(text);
    }
    return found;
}

// Adds the distinct lines of `list` under `key`; with `lookup`, also looks up
// each line until `hostname` holds a name. The list itself is left as it is.
static void add_list_key(kiv_dict::dict *doc, const char *key, const kiv_buffer *list, bool lookup,
                         char *hostname, size_t hostname_size)
{
    if (list->size == 0)
        return;
    kiv_buffer copy = {};
    kiv_buffer_append(&copy, list->data, list->size);
    kiv_text_set lines;
    kiv_text_lines_to_set(&copy, &lines);
    if (!lines.empty()) {
        kiv_dict::list *values = kiv_dict_add_list(doc, key);
        for (const char *line : lines) {
            kiv_dict_list_add_str(values, line);
            if (lookup && hostname[0] == '\0')
                kiv_host_resolve_ip(line, hostname, hostname_size);
        }
    }
    kiv_buffer_free(&copy);
}

bool kiv_host_is_clean_text(const char *text)
{
    const unsigned char *p = (const unsigned char *)text;
    while (*p != 0) {
        unsigned c = *p;
        if (c < 0x20 || c == 0x7f)
            return false;
        if (c < 0x80) {
            p++;
            continue;
        }
        int more;
        uint32_t cp, least;
        if ((c & 0xe0) == 0xc0) {
            more = 1, cp = c & 0x1f, least = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            more = 2, cp = c & 0x0f, least = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            more = 3, cp = c & 0x07, least = 0x10000;
        } else {
            return false;
        }
        for (int i = 1; i <= more; i++) {
            // The terminating NUL is no continuation byte either.
            if ((p[i] & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        // Overlong forms, surrogates, past U+10FFFF, and the C1 controls.
        if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp <= 0x9f)
            return false;
        p += more + 1;
    }
    return true;
}

// The host name as the kernel has it goes into a record that its receivers
// decode strictly: a name that is not UTF-8 would spoil the whole record, and
// a line break in it could pass for a header or a line of its own. Such a
// name is left out, and said once (escaped, for the same reasons) until the
// host has another one. Under the process-wide mutex, as the build.
static void log_unclean_hostname(const char *name)
{
    static char s_logged[256];
    if (strcmp(s_logged, name) == 0)
        return;
    snprintf(s_logged, sizeof(s_logged), "%s", name);
    char escaped[256 * 4 + 1];
    size_t n = 0;
    for (const unsigned char *p = (const unsigned char *)name; *p != 0; p++) {
        if (*p >= 0x20 && *p < 0x7f && *p != '\\')
            escaped[n++] = (char)*p;
        else
            n += (size_t)snprintf(escaped + n, sizeof(escaped) - n, "\\x%02x", *p);
    }
    escaped[n] = '\0';
    kiv_log("kiv_host_add_addresses", KIV_LOG_WARNING, "KIV00752", 0, 0,
            "Local hostname \"%s\" is not UTF-8 text without control characters: left out of the host metadata",
            escaped);
}

void kiv_host_add_addresses(kiv_dict::dict *doc, kiv_buffer *lists, bool reverse_lookup,
                            bool local_hostname)
{
    static const struct {
        int index;
        const char *key;
        bool lookup;
    } kKeys[] = {
        {KIV_ADDR_PUBLIC_IPV4, "public_ipv4", true},     {KIV_ADDR_PUBLIC_IPV6, "public_ipv6", true},
        {KIV_ADDR_LOCAL_IPV4, "local_ipv4", false},      {KIV_ADDR_LOCAL_IPV6, "local_ipv6", false},
        {KIV_ADDR_PUBLIC_IPV4_NET, "public_ipv4_net", false},
        {KIV_ADDR_PUBLIC_IPV6_NET, "public_ipv6_net", false},
        {KIV_ADDR_LOCAL_IPV4_NET, "local_ipv4_net", false},
        {KIV_ADDR_LOCAL_IPV6_NET, "local_ipv6_net", false},
    };
    char public_name[256] = "";
    for (const auto &k : kKeys)
        add_list_key(doc, k.key, &lists[k.index], reverse_lookup && k.lookup, public_name,
                     sizeof(public_name));
    if (reverse_lookup && public_name[0] != '\0')
        kiv_dict_add_str(doc, "public_hostname", public_name);
    if (local_hostname) {
        char name[256];
        int err = kiv_system_get_hostname(name, sizeof(name));
        if (err == 0) {
            lower_case(name);
            if (kiv_host_is_clean_text(name))
                kiv_dict_add_str(doc, "local_hostname", name);
            else
                log_unclean_hostname(name);
        } else {
            kiv_log(__func__, KIV_LOG_WARNING, "KIV00706", 0, err, "Could not retrieve local hostname");
        }
    }
}
