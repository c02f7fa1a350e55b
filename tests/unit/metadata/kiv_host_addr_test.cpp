// Addresses and host names: classification, the lists and their networks, MAC
// texts, host-name plausibility, and the document keys made from the lists.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../proto/dict.piqi.pb.h"
#include "kiv_build_config.h"
#include "kiv_dict.h"
#include "kiv_host_addr.h"
#include "kiv_lock.h"
#include "kiv_log.h"
#include "kiv_sysinfo.h"
#include "kiv_test_support.h"
#include "kiv_time.h"

namespace {

struct sockaddr_storage parse(const char *text)
{
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof(addr));
    EXPECT_TRUE(kiv_host_ip_aton(text, &addr)) << text;
    return addr;
}

struct ClassCase {
    const char *address;
    int klass;
};

const ClassCase kClasses[] = {
    // IPv4: the edges of every private and reserved block.
    {"0.0.0.0", KIV_ADDR_UNUSABLE},
    {"224.0.0.1", KIV_ADDR_UNUSABLE},
    {"239.255.255.255", KIV_ADDR_UNUSABLE},
    {"255.255.255.255", KIV_ADDR_UNUSABLE},
    {"255.255.255.254", KIV_ADDR_PUBLIC},   // 240/4 below the broadcast address
    {"240.0.0.1", KIV_ADDR_PUBLIC},
    {"127.0.0.2", KIV_ADDR_LOOPBACK},
    {"10.1.2.3", KIV_ADDR_PRIVATE},
    {"100.64.0.1", KIV_ADDR_PRIVATE},
    {"100.127.255.255", KIV_ADDR_PRIVATE},
    {"100.128.0.1", KIV_ADDR_PUBLIC},
    {"100.63.255.255", KIV_ADDR_PUBLIC},
    {"172.16.0.0", KIV_ADDR_PRIVATE},
    {"172.31.255.255", KIV_ADDR_PRIVATE},
    {"172.32.0.1", KIV_ADDR_PUBLIC},
    {"172.15.255.255", KIV_ADDR_PUBLIC},
    {"192.0.0.7", KIV_ADDR_PRIVATE},     // /29 wins over the reserved /24 around it
    {"192.0.0.8", KIV_ADDR_RESERVED},
    {"192.168.255.255", KIV_ADDR_PRIVATE},
    {"192.169.0.1", KIV_ADDR_PUBLIC},
    {"198.18.0.0", KIV_ADDR_PRIVATE},
    {"198.19.1.1", KIV_ADDR_PRIVATE},
    {"198.20.0.1", KIV_ADDR_PUBLIC},
    {"0.1.2.3", KIV_ADDR_RESERVED},
    {"169.254.1.1", KIV_ADDR_RESERVED},
    {"192.0.2.255", KIV_ADDR_RESERVED},
    {"192.0.3.0", KIV_ADDR_PUBLIC},
    {"198.51.100.1", KIV_ADDR_RESERVED},
    {"203.0.113.9", KIV_ADDR_RESERVED},
    {"203.0.114.0", KIV_ADDR_PUBLIC},
    {"8.8.8.8", KIV_ADDR_PUBLIC},
    // IPv6: 2001:2::/48 is private inside the reserved 2001::/23, and
    // 2001::/32 public inside it.
    {"::", KIV_ADDR_UNUSABLE},
    {"ff02::1", KIV_ADDR_UNUSABLE},
    {"::1", KIV_ADDR_LOOPBACK},
    {"100::1", KIV_ADDR_PRIVATE},
    {"100:0:0:1::1", KIV_ADDR_PUBLIC},
    {"2001:2::5", KIV_ADDR_PRIVATE},
    {"2001:2:1::5", KIV_ADDR_RESERVED},
    {"fd12::1", KIV_ADDR_PRIVATE},
    {"fc00::1", KIV_ADDR_PRIVATE},
    {"fe00::1", KIV_ADDR_PUBLIC},
    {"2001:0:1::1", KIV_ADDR_PUBLIC},
    {"2001:1::1", KIV_ADDR_RESERVED},
    {"2001:1ff::1", KIV_ADDR_RESERVED},
    {"2001:200::1", KIV_ADDR_PUBLIC},
    {"::ffff:10.0.0.1", KIV_ADDR_RESERVED},
    {"2001:db8::1", KIV_ADDR_RESERVED},
    {"fe80::1", KIV_ADDR_RESERVED},
    {"febf::1", KIV_ADDR_RESERVED},
    {"fec0::1", KIV_ADDR_PUBLIC},
    {"2a00:1450::1", KIV_ADDR_PUBLIC},
};

TEST(HostAddrClassify, BlocksAndTheirEdges)
{
    for (const ClassCase &c : kClasses) {
        struct sockaddr_storage addr = parse(c.address);
        EXPECT_EQ(kiv_host_classify_addr(&addr), c.klass) << c.address;
    }
    struct sockaddr_storage other;
    memset(&other, 0, sizeof(other));
    other.ss_family = AF_UNIX;
    EXPECT_EQ(kiv_host_classify_addr(&other), KIV_ADDR_NOT_IP);
}

TEST(HostAddrParse, NumericOnlyAndLowerCaseWithoutScope)
{
    struct sockaddr_storage addr;
    for (const char *bad : {"", "localhost", "LocalHost", "..localmachine", "example.com", "1.2.3.4.5", "fe80::g"})
        EXPECT_FALSE(kiv_host_ip_aton(bad, &addr)) << bad;
    EXPECT_FALSE(kiv_host_ip_aton(NULL, &addr));
    EXPECT_EQ(addr.ss_family, 0);
    EXPECT_FALSE(kiv_host_ip_aton("1.2.3.4", NULL));

    char text[64];
    addr = parse("FE80::AB%1");
    ASSERT_TRUE(kiv_host_ip_ntoa(&addr, text, sizeof(text)));
    EXPECT_STREQ(text, "fe80::ab");
    EXPECT_TRUE(kiv_host_is_ipv6("2001:DB8::1"));
    EXPECT_FALSE(kiv_host_is_ipv6("192.0.2.1"));

    struct sockaddr_storage unix_addr;
    memset(&unix_addr, 0, sizeof(unix_addr));
    unix_addr.ss_family = AF_UNIX;
    strcpy(text, "left over");
    EXPECT_FALSE(kiv_host_ip_ntoa(&unix_addr, text, sizeof(text)));
    EXPECT_STREQ(text, "");
}

// The eight lists as one text per list, for comparison.
struct Lists {
    kiv_buffer list[KIV_ADDR_LISTS] = {};
    ~Lists() { kiv_host_free_lists(list, KIV_ADDR_LISTS); }
    std::string operator[](int i) const { return kiv_test_text_of(list[i]); }
};

struct MaskCase {
    const char *address;
    uint8_t prefix;
    int list;              // the address list it lands in
    const char *network;   // its network line, "" for none
};

const MaskCase kMasks[] = {
    {"192.168.1.77", 0, KIV_ADDR_LOCAL_IPV4, ""},
    {"192.168.1.77", 8, KIV_ADDR_LOCAL_IPV4, "192.0.0.0/8\n"},
    {"192.168.1.77", 20, KIV_ADDR_LOCAL_IPV4, "192.168.0.0/20\n"},
    {"192.168.1.77", 32, KIV_ADDR_LOCAL_IPV4, "192.168.1.77/32\n"},
    {"8.8.4.4", 20, KIV_ADDR_PUBLIC_IPV4, "8.8.0.0/20\n"},
    {"8.8.4.4", 33, KIV_ADDR_PUBLIC_IPV4, ""},   // longer than the address: no network
    {"2001:db8:1:2:3:4:5:6", 0, KIV_ADDR_LOCAL_IPV6, ""},
    {"2001:db8:1:2:3:4:5:6", 8, KIV_ADDR_LOCAL_IPV6, "2000::/8\n"},
    {"2001:db8:1:2:3:4:5:6", 29, KIV_ADDR_LOCAL_IPV6, "2001:db8::/29\n"},
    {"2001:db8:1:2:3:4:5:6", 31, KIV_ADDR_LOCAL_IPV6, "2001:db8::/31\n"},
    {"10.255.255.255", 12, KIV_ADDR_LOCAL_IPV4, "10.240.0.0/12\n"},
    {"2001:db8:1:2:3:4:5:6", 20, KIV_ADDR_LOCAL_IPV6, "2001::/20\n"},
    {"2001:db8:1:2:3:4:5:6", 64, KIV_ADDR_LOCAL_IPV6, "2001:db8:1:2::/64\n"},
    {"2001:db8:1:2:3:4:5:6", 128, KIV_ADDR_LOCAL_IPV6, "2001:db8:1:2:3:4:5:6/128\n"},
    {"2a00:1450:4001:81b::200e", 64, KIV_ADDR_PUBLIC_IPV6, "2a00:1450:4001:81b::/64\n"},
};

TEST(HostAddrLists, AddressAndNetworkAtEachPrefixLength)
{
    for (const MaskCase &c : kMasks) {
        Lists l;
        struct sockaddr_storage addr = parse(c.address);
        kiv_host_add_local_addr(&addr, c.prefix, l.list, l.list + 4);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(l[i], i == c.list ? std::string(c.address) + "\n" : "") << c.address << "/" << (int)c.prefix << " list " << i;
            EXPECT_EQ(l[i + 4], i == c.list ? c.network : "") << c.address << "/" << (int)c.prefix;
        }
    }
}

TEST(HostAddrLists, LoopbackAndUnusableAddressesAreLeftOutAndNetworksAreOptional)
{
    Lists l;
    for (const char *text : {"127.0.0.2", "::1", "0.0.0.0", "ff02::1", "224.0.0.1"}) {
        struct sockaddr_storage addr = parse(text);
        kiv_host_add_local_addr(&addr, 8, l.list, l.list + 4);
    }
    for (int i = 0; i < KIV_ADDR_LISTS; i++)
        EXPECT_EQ(l[i], "") << i;

    struct sockaddr_storage addr = parse("fe80::1");
    kiv_host_add_local_addr(&addr, 64, l.list, NULL);
    EXPECT_EQ(l[KIV_ADDR_LOCAL_IPV6], "fe80::1\n");
}

TEST(HostAddrLists, ReportedAddressesWithTheirPrefixTexts)
{
    struct Case {
        const char *address, *prefix, *network;
        bool warned;
    } cases[] = {
        {"10.0.0.5", "24", "10.0.0.0/24\n", false},
        {"10.0.0.5", NULL, "", false},
        {"10.0.0.5", "", "", false},
        {"10.0.0.5", "33", "", true},
        {"10.0.0.5", "24a", "", true},
        {"10.0.0.5", "-1", "", true},
        {"fd00::5", "128", "fd00::5/128\n", false},
        {"fd00::5", "129", "", true},
    };
    for (const Case &c : cases) {
        Lists l;
        KivLogCapture log;
        kiv_host_add_metadata_text_addr(c.address, c.prefix, l.list, l.list + 4);
        bool v6 = strchr(c.address, ':') != NULL;
        EXPECT_EQ(l[v6 ? KIV_ADDR_LOCAL_IPV6 : KIV_ADDR_LOCAL_IPV4], std::string(c.address) + "\n");
        EXPECT_EQ(l[v6 ? KIV_ADDR_LOCAL_IPV6_NET : KIV_ADDR_LOCAL_IPV4_NET], c.network)
            << c.address << "/" << (c.prefix ? c.prefix : "(null)");
        EXPECT_EQ(log.has("KIV00741", 3), c.warned) << (c.prefix ? c.prefix : "(null)");
    }
    Lists l;
    kiv_host_add_metadata_text_addr("not an address", "24", l.list, l.list + 4);
    kiv_host_add_metadata_text_addr(NULL, NULL, l.list, l.list + 4);
    for (int i = 0; i < KIV_ADDR_LISTS; i++)
        EXPECT_EQ(l[i], "");
}

TEST(HostAddrMac, KnownFormsOnlyWithHexGroups)
{
    struct Case {
        const char *text, *expect;
    } cases[] = {
        {"0:1A:2b:3C:4d:5E", "00:1a:2b:3c:4d:5e\n"},
        {"00-1a-2b-3c-4d-5e", "00:1a:2b:3c:4d:5e\n"},
        {"001a2b3c4d5e", "00:1a:2b:3c:4d:5e\n"},
        {"00:1a:2b:3c:4d:5e \n", "00:1a:2b:3c:4d:5e\n"},   // trailing white space
        {"00:1a:2b:3c:4d:5e:6f", ""},                      // a seventh group
        {"00:1a:2b:3c:4d", ""},
        {"00:1a-2b:3c:4d:5e", ""},                         // mixed separators
        {"001a2b3c4d5e6f", ""},
        {"00:1a:2b:3c:4d:5e x", ""},
        {"000:1a:2b:3c:4d:5e", ""},
        {"0g:1a:2b:3c:4d:5e", ""},
        // A sign or blank is no hex digit, whatever a number reader would take.
        {"+0:1a:2b:3c:4d:5e", ""},
        {"00:-1:2b:3c:4d:5e", ""},
        {"00: 1:2b:3c:4d:5e", ""},
        {" 00:1a:2b:3c:4d:5e", ""},
        {"0x:1a:2b:3c:4d:5e", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        kiv_buffer list = {};
        kiv_host_parse_mac(c.text, &list);
        EXPECT_EQ(kiv_test_text_of(list), c.expect) << "'" << c.text << "'";
        kiv_buffer_free(&list);
    }
}

TEST(HostAddrNames, Plausibility)
{
    struct Case {
        const char *name;
        bool valid, known_tld;
    } cases[] = {
        {"host.example.com", true, true},
        {"Host-1_a.example.co.uk", true, true},
        {"localhost", true, false},               // no dot
        {"db.internal", true, false},             // not a delegated label
        {"host.example.app", true, false},        // newer generic label
        {"host.example.xn--p1ai", true, true},
        {"host.example.xn--zckzah", true, true},
        {"host.example.an", true, true},          // in the snapshot, since retired
        {"host.example.COM", true, false},        // the table is lower case
        {".example.com", false, true},
        {"example.com.", false, false},
        {"a..example.com", false, true},
        {"ex ample.com", false, true},
        {"exämple.com", false, true},
        {"host/x.com", false, true},
        {"", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kiv_host_is_valid_hostname(c.name), c.valid) << c.name;
        EXPECT_EQ(kiv_host_has_known_tld(c.name), c.known_tld) << c.name;
    }
    EXPECT_FALSE(kiv_host_is_valid_hostname(NULL));
}

TEST(HostAddrNames, TopLevelDomainTableIsTheSortedSnapshot)
{
    size_t count;
    const char *const *table = kiv_host_tld_table(&count);
    ASSERT_EQ(count, 318u);
    size_t two_letter = 0, idn = 0;
    for (size_t i = 0; i < count; i++) {
        if (i > 0) {
            EXPECT_LT(strcmp(table[i - 1], table[i]), 0) << table[i - 1] << " " << table[i];
        }
        two_letter += strlen(table[i]) == 2;
        idn += strncmp(table[i], "xn--", 4) == 0;
    }
    EXPECT_EQ(two_letter, 249u);
    EXPECT_EQ(idn, 46u);
    EXPECT_EQ(count - two_letter - idn, 23u);
}

TEST(HostAddrKeys, DistinctSortedLinesUnderTheirKeysInOrder)
{
    Lists l;
    const char *texts[] = {"8.8.8.8", "1.1.1.1", "8.8.8.8", "10.0.0.1", "fd00::1", "2a00:1450::1"};
    for (const char *t : texts)
        kiv_host_add_metadata_text_addr(t, "16", l.list, l.list + 4);
    kiv_dict::dict doc;
    kiv_host_add_addresses(&doc, l.list, false, false);

    std::string seen;
    for (const kiv_dict::elem &e : doc.elem()) {
        seen += e.key() + "=";
        for (const kiv_dict::value &v : e.value().list().elem())
            seen += v.str() + ",";
        seen += " ";
    }
    EXPECT_EQ(seen,
              "public_ipv4=1.1.1.1,8.8.8.8, public_ipv6=2a00:1450::1, local_ipv4=10.0.0.1, local_ipv6=fd00::1, "
              "public_ipv4_net=1.1.0.0/16,8.8.0.0/16, public_ipv6_net=2a00::/16, local_ipv4_net=10.0.0.0/16, "
              "local_ipv6_net=fd00::/16, ");
    // The lists stay as they were.
    EXPECT_EQ(l[KIV_ADDR_PUBLIC_IPV4], "8.8.8.8\n1.1.1.1\n8.8.8.8\n");
}

TEST(HostAddrKeys, LocalHostNameInLowerCase)
{
    Lists l;
    kiv_dict::dict doc;
    kiv_host_add_addresses(&doc, l.list, false, true);
    ASSERT_EQ(doc.elem_size(), 1);
    EXPECT_EQ(doc.elem(0).key(), "local_hostname");
    char name[256];
    ASSERT_EQ(kiv_system_get_hostname(name, sizeof(name)), 0);
    std::string lower(name);
    for (char &c : lower)
        c = (char)tolower((unsigned char)c);
    EXPECT_EQ(doc.elem(0).value().str(), lower);
}

// The sandbox has no network but loopback: a reverse lookup of a public
// address fails at once. Within one build it is not made a second time (a
// resolver that is down would cost its whole time-out again); the next build
// asks anew.
TEST(HostAddrLookups, AnAddressThatGaveNoNameIsNotAskedAgainInTheSameBuild)
{
    KivLogCapture log(KIV_LOG_TRACE);
    char name[256];
    kiv_host_start_lookups();
    EXPECT_FALSE(kiv_host_resolve_ip("203.0.113.7", name, sizeof(name)));
    EXPECT_FALSE(kiv_host_resolve_ip("203.0.113.7", name, sizeof(name)));
    EXPECT_FALSE(kiv_host_resolve_ip("203.0.113.8", name, sizeof(name)));
    EXPECT_EQ(name[0], '\0');
    kiv_host_start_lookups();
    EXPECT_FALSE(kiv_host_resolve_ip("203.0.113.7", name, sizeof(name)));
    EXPECT_EQ(log.find("KIV00708", KIV_LOG_TRACE, "203.0.113.7").size(), 2u) << log.raw();
    EXPECT_EQ(log.find("KIV00708", KIV_LOG_TRACE, "203.0.113.8").size(), 1u) << log.raw();
    EXPECT_FALSE(log.has("KIV00750"));
}

// A name server on the sandbox's loopback that takes every query and answers
// none, as a hung resolver does, until answer() is called: from then on every
// query, the held ones first, gets "no such name".
class SilentResolver {
public:
    SilentResolver()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && bind(fd_, (struct sockaddr *)&at, sizeof at) == 0) {
            thread_ = std::thread([this] { serve(); });
            // The thread's start is over before the test counts descriptors:
            // the sanitizer build's type checks open a pipe for a moment there.
            while (!serving_)
                usleep(1000);
        }
    }
    ~SilentResolver()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return thread_.joinable(); }
    size_t queries()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return queries_;
    }
    void answer() { answering_ = true; }

private:
    struct Held {
        std::string packet;
        struct sockaddr_storage from;
        socklen_t len;
    };
    void reply(const Held &q)
    {
        if (q.packet.size() < 12)
            return;
        std::string r = q.packet;
        r[2] = (char)(r[2] | 0x80);   // a response
        r[3] = (char)0x83;            // recursion available, NXDOMAIN
        sendto(fd_, r.data(), r.size(), 0, (const struct sockaddr *)&q.from, q.len);
    }
    void serve()
    {
        std::vector<Held> held;
        serving_ = true;
        while (!stop_) {
            if (answering_) {
                for (const Held &q : held)
                    reply(q);
                held.clear();
            }
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            Held q;
            char buf[4096];
            q.len = sizeof q.from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, (struct sockaddr *)&q.from, &q.len);
            if (n <= 0)
                continue;
            q.packet.assign(buf, (size_t)n);
            {
                std::lock_guard<std::mutex> hold(mutex_);
                queries_++;
            }
            held.push_back(q);
        }
    }
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> answering_{false};
    std::atomic<bool> serving_{false};
    std::mutex mutex_;
    size_t queries_ = 0;
};

// A file of the test put over a system file for as long as it lives.
struct BindMount {
    std::string target;
    bool ok;
    BindMount(const std::string &source, const char *over)
        : target(over), ok(mount(source.c_str(), over, NULL, MS_BIND, NULL) == 0)
    {
    }
    ~BindMount()
    {
        if (ok)
            umount2(target.c_str(), MNT_DETACH);
    }
};

size_t entries(const char *dir)
{
    size_t n = 0;
    DIR *d = opendir(dir);
    if (d == NULL)
        return 0;
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - (strcmp(dir, "/proc/self/fd") == 0);   // the directory's own descriptor
}

// The lookup part of one host metadata build (the build holds the
// process-wide mutex); the milliseconds it took.
int64_t lookup_build(Lists &l, kiv_dict::dict *doc)
{
    int64_t start = kiv_time_monotonic_ms();
    kiv_global_lock_guard hold;
    kiv_host_start_lookups();
    kiv_host_add_addresses(doc, l.list, true, false);
    return kiv_time_monotonic_ms() - start;
}

// A resolver that never answers, as a hung name-service module or a resolver
// with a long retry schedule: the first build's lookup is left behind when
// the budget ends, and the periodic rebuilds that follow start no other, so
// the process keeps one lookup thread and its descriptors however many builds
// there are. Once the resolver answers, the thread and its descriptors go,
// and builds ask again.
TEST(HostAddrLookups, AResolverThatNeverAnswersHoldsOneLookupThreadWhateverTheBuilds)
{
    char host[256];
    ASSERT_EQ(gethostname(host, sizeof(host)), 0);
    if (strcmp(host, "kiv-sandbox") != 0)
        GTEST_SKIP() << "replaces /etc/resolv.conf: runs only inside tests/sandbox/kiv-sandbox";
    KivTempDir tmp;
    // Each try would wait 30 s, five times: far longer than the builds below.
    ASSERT_TRUE(tmp.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n"));
    ASSERT_TRUE(tmp.write("nsswitch.conf", "hosts: dns\n"));
    BindMount resolv(tmp / "resolv.conf", "/etc/resolv.conf");
    BindMount nss(tmp / "nsswitch.conf", "/etc/nsswitch.conf");
    ASSERT_TRUE(resolv.ok && nss.ok) << strerror(errno);
    SilentResolver dns;
    ASSERT_TRUE(dns.ok()) << strerror(errno);
    Lists l;
    for (const char *a : {"11.22.44.1", "11.22.44.2", "2a00:1450::1"})
        kiv_host_add_metadata_text_addr(a, NULL, l.list, NULL);

    KivLogCapture log(KIV_LOG_TRACE);
    const size_t threads = entries("/proc/self/task");
    const size_t fds = entries("/proc/self/fd");
    const int64_t budget_ms = (int64_t)KIV_BUILD_METADATA_LOOKUP_BUDGET * 1000;
    size_t asked_in_first = 0;
    for (int build = 0; build < 20; build++) {
        kiv_dict::dict doc;
        int64_t took = lookup_build(l, &doc);
        // The build's time is the behaviour: its budget, with room for a
        // busy machine.
        EXPECT_LE(took, budget_ms + 5000) << "build " << build;
        for (const auto &e : doc.elem())
            EXPECT_NE(e.key(), "public_hostname") << "build " << build;
        // One lookup thread with its pipe and the resolver's socket.
        ASSERT_LE(entries("/proc/self/task"), threads + 1) << "build " << build;
        ASSERT_LE(entries("/proc/self/fd"), fds + 3) << "build " << build;
        if (build == 0)
            asked_in_first = dns.queries();
    }
    EXPECT_GE(asked_in_first, 1u);
    EXPECT_EQ(dns.queries(), asked_in_first);   // no build after the first asked

    dns.answer();
    int64_t deadline = kiv_time_monotonic_ms() + 30000;   // only catches a hang
    while ((entries("/proc/self/task") > threads || entries("/proc/self/fd") > fds) &&
           kiv_time_monotonic_ms() < deadline)
        usleep(20000);
    EXPECT_EQ(entries("/proc/self/task"), threads);
    EXPECT_EQ(entries("/proc/self/fd"), fds);
    kiv_dict::dict doc;
    lookup_build(l, &doc);
    EXPECT_GT(dns.queries(), asked_in_first);
    // The budget ran out once, and the lookup left behind was said once.
    EXPECT_EQ(log.find("KIV00750", KIV_LOG_WARNING).size(), 1u) << log.raw();
    EXPECT_EQ(log.find("KIV00753", KIV_LOG_WARNING).size(), 1u) << log.raw();
    EXPECT_TRUE(log.has("KIV00708", KIV_LOG_TRACE, "11.22.44.1")) << log.raw();
}

// What may go into a record as text: UTF-8 that a strict decoder takes,
// without a byte that breaks a line or a header.
TEST(HostAddrKeys, CleanTextIsWellFormedUtf8WithoutControls)
{
    struct Case {
        const char *text;
        bool clean;
    } cases[] = {
        {"", true},
        {"web-01.example.com", true},
        {"caf\xc3\xa9", true},                  // U+00E9
        {"\xe2\x82\xac\xf0\x9f\x98\x80", true},   // U+20AC, U+1F600
        {"\xf4\x8f\xbf\xbf", true},              // U+10FFFF, the last one
        {"bad\xffname", false},
        {"a\xc3", false},                        // cut short at the end
        {"a\xc3x", false},                       // a lead byte without its continuation
        {"a\x80", false},                        // a continuation byte alone
        {"\xc0\xaf", false},                     // overlong "/"
        {"\xe0\x80\xaf", false},                 // overlong "/" in three bytes
        {"\xed\xa0\x80", false},                 // a surrogate
        {"\xf4\x90\x80\x80", false},             // past U+10FFFF
        {"\xf8\x88\x80\x80\x80", false},         // five bytes
        {"line\r\nX-Injected: 1", false},
        {"tab\there", false},
        {"del\x7f", false},
        {"nel\xc2\x85", false},                   // U+0085, a C1 line break
    };
    for (const Case &c : cases)
        EXPECT_EQ(kiv_host_is_clean_text(c.text), c.clean) << c.text;
}

// Inside the sandbox (a UTS namespace of its own) the host can be given a
// name that is no text: it is left out of the document, and said once,
// escaped, so that the log line stays one line of text.
TEST(HostAddrKeys, ALocalHostNameThatIsNoTextIsLeftOutAndLoggedOnce)
{
    char saved[256];
    ASSERT_EQ(gethostname(saved, sizeof(saved)), 0);
    if (strcmp(saved, "kiv-sandbox") != 0)
        GTEST_SKIP() << "sets the host name: runs only inside tests/sandbox/kiv-sandbox";
    struct Restore {
        const char *name;
        ~Restore() { sethostname(name, strlen(name)); }
    } restore = {saved};
    struct Case {
        const char *name, *logged;
    } cases[] = {
        {"bad\xffname\nX-Injected: 1", "\"bad\\xffname\\x0ax-injected: 1\""},
        {"crlf\r\nname", "\"crlf\\x0d\\x0aname\""},
    };
    Lists l;
    for (const Case &c : cases) {
        ASSERT_EQ(sethostname(c.name, strlen(c.name)), 0);
        KivLogCapture log;
        for (int i = 0; i < 2; i++) {
            kiv_dict::dict doc;
            kiv_host_add_addresses(&doc, l.list, false, true);
            EXPECT_EQ(doc.elem_size(), 0) << c.logged;
        }
        EXPECT_EQ(log.find("KIV00752", KIV_LOG_WARNING, c.logged).size(), 1u) << log.raw();
        EXPECT_EQ(log.raw().find('\r'), std::string::npos);
        EXPECT_EQ(log.raw().find('\xff'), std::string::npos);
    }
}

}  // namespace
