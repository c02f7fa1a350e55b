// The convenience calls: URL parsing, request-and-read, waiting on a streamed
// reply, and downloads into files (digest check, limits, the .tmp file).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include "kiv_config.h"
#include "kiv_http.h"
#include "kiv_test_support.h"
#include "transport_peers.h"

namespace {

std::string sha1_of(const std::string &data)
{
    unsigned char d[20];
    SHA1((const unsigned char *)data.data(), data.size(), d);
    return std::string((const char *)d, 20);
}

}  // namespace

// ---------------------------------------------------------------- URLs

TEST(ParseUrl, Table)
{
    struct Case {
        const char *url;
        bool valid, tls;
        const char *user, *password, *host;
        uint16_t port;
        const char *path;
    };
    // A refused URL gives no part of itself: every out is NULL or 0.
    const Case cases[] = {
        {"https://user:secret@example.test:8443/a/b", true, true, "user", "secret", "example.test", 8443, "a/b"},
        {"HTTP://example.test", true, false, nullptr, nullptr, "example.test", 0, nullptr},
        {"HtTpS://h/", true, true, nullptr, nullptr, "h", 0, nullptr},
        // Ports are decimal, 1 to 65535; 0 names no port and is refused.
        {"http://h:0x1F90/p?q=1", false, false, nullptr, nullptr, nullptr, 0, nullptr},
        {"http://h:010/p", true, false, nullptr, nullptr, "h", 10, "p"},
        {"http://h:0/p", false, false, nullptr, nullptr, nullptr, 0, nullptr},
        {"http://h:00080/", true, false, nullptr, nullptr, "h", 80, nullptr},
        {"http://u@h/p", true, false, "u", nullptr, "h", 0, "p"},
        {"http://u:@h", true, false, "u", nullptr, "h", 0, nullptr},
        {"http://:pw@h/p", false, false, nullptr, nullptr, nullptr, 0, nullptr},   // password without user
        {"http://@h", true, false, nullptr, nullptr, "h", 0, nullptr},
        {"ftp://h/p", false, false, nullptr, nullptr, nullptr, 0, nullptr},
        {"://h/p", false, false, nullptr, nullptr, nullptr, 0, nullptr},          // empty scheme
        {"h:80/p", false, false, nullptr, nullptr, nullptr, 0, nullptr},          // no "://"
        {"http:/h/p", false, false, nullptr, nullptr, nullptr, 0, nullptr},
        {"http:///u@h/", false, false, nullptr, nullptr, nullptr, 0, nullptr},   // the user would read as a path's
        {"a/b://h", false, false, nullptr, nullptr, nullptr, 0, nullptr},         // "/" before "://"
        {"http://", false, false, nullptr, nullptr, nullptr, 0, nullptr},         // no host
        {"http://h:65536/", false, false, nullptr, nullptr, nullptr, 0, nullptr},
        {"http://h:65535/", true, false, nullptr, nullptr, "h", 65535, nullptr},
        {"http://h:80x/", false, false, nullptr, nullptr, nullptr, 0, nullptr},
        {"http://h:/", true, false, nullptr, nullptr, "h", 0, nullptr},           // an empty port names none
        {"http://:80/", false, false, nullptr, nullptr, nullptr, 0, nullptr},
        {"https://u:p:q@h:1/x/y/", true, true, "u", "p:q", "h", 1, "x/y/"},
        // An IPv6 address is one host in its brackets; a port follows them.
        {"http://[::1]/x", true, false, nullptr, nullptr, "[::1]", 0, "x"},
        {"http://[::1]:8080/x", true, false, nullptr, nullptr, "[::1]", 8080, "x"},
        {"http://::1/x", false, false, nullptr, nullptr, nullptr, 0, nullptr},
        {"http://[::1/x", false, false, nullptr, nullptr, nullptr, 0, nullptr},
        // The user and password are data: percent-encoded in the URL, given
        // back as themselves. A bare '@' in them is no URL.
        {"http://u:p%40ss%3A%2F@h:8/x@y", true, false, "u", "p@ss:/", "h", 8, "x@y"},
        {"http://u:p@ss@h:8/x@y", false, false, nullptr, nullptr, nullptr, 0, nullptr},
        {"http://u%00:p@h/", false, false, nullptr, nullptr, nullptr, 0, nullptr},
        // The authority ends at a query or fragment too: the host is what
        // comes before it, never a text after an '@' in it. The fragment is
        // never asked for.
        {"http://h?q=a@evil/p", true, false, nullptr, nullptr, "h", 0, "?q=a@evil/p"},
        {"http://u:p@h#f@x", true, false, "u", "p", "h", 0, nullptr},
        {"http://h/p?q=a@b#f", true, false, nullptr, nullptr, "h", 0, "p?q=a@b"},
        {"http://h/a/../b", true, false, nullptr, nullptr, "h", 0, "b"},
        {"http://h/a b", false, false, nullptr, nullptr, nullptr, 0, nullptr},
        // A numeric host comes spelled out, longer than given: it still fits.
        {"http://1", true, false, nullptr, nullptr, "0.0.0.1", 0, nullptr},
    };
    for (const Case &c : cases) {
        char buf[256];
        snprintf(buf, sizeof(buf), "%s", c.url);
        bool tls = !c.tls;
        char *user = (char *)"?", *password = (char *)"?", *host = (char *)"?", *path = (char *)"?";
        uint16_t port = 1234;
        bool valid = kiv_http_parse_url(buf, &tls, &user, &password, &host, &port, &path);
        EXPECT_EQ(valid, c.valid) << c.url;
        EXPECT_EQ(tls, c.tls) << c.url;
        auto same = [](const char *a, const char *b) {
            return (a == nullptr && b == nullptr) || (a && b && strcmp(a, b) == 0);
        };
        EXPECT_TRUE(same(user, c.user)) << c.url << " user " << (user ? user : "(null)");
        EXPECT_TRUE(same(password, c.password)) << c.url << " password " << (password ? password : "(null)");
        EXPECT_TRUE(same(host, c.host)) << c.url << " host " << (host ? host : "(null)");
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_TRUE(same(path, c.path)) << c.url << " path " << (path ? path : "(null)");
    }
}

TEST(MaskUrl, UserInformationAndSecretPathsAreMasked)
{
    struct Case {
        const char *url;
        bool secret_path;
        const char *expect;
    };
    const Case cases[] = {
        {"agent:pw@127.0.0.1:3128", false, "********@127.0.0.1:3128"},   // a proxy given without scheme
        {"agent@proxy", false, "********@proxy"},
        {"http://agent:pw@proxy:3128", false, "http://********@proxy:3128"},
        {"socks5h://u:p@w@proxy:1080/", false, "socks5h://********@proxy:1080/"},   // '@' in the password
        {"http://proxy:3128", false, "http://proxy:3128"},
        {"proxy:3128", false, "proxy:3128"},
        {"https://h/a@b", false, "https://h/a@b"},                          // '@' in the path only
        {"https://u:p@h:1/v1/KEY", true, "https://********@h:1/********"},
        {"https://h:1", true, "https://h:1"},
        {"", false, ""},
    };
    for (const Case &c : cases) {
        char out[128];
        kiv_http_mask_url(c.url, c.secret_path, out, sizeof(out));
        EXPECT_STREQ(out, c.expect) << c.url;
        // What is masked when shown is what is stored for its owner alone.
        EXPECT_EQ(kiv_http_url_has_user(c.url), strstr(c.expect, "********@") != nullptr) << c.url;
    }
    char small[8];
    kiv_http_mask_url("http://u:p@proxy", false, small, sizeof(small));
    EXPECT_STREQ(small, "http://");
}

// ---------------------------------------------------------------- requests

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        http_init_once();
        ASSERT_TRUE(peer.start("http_peer.py"));
        memset(&conn, 0, sizeof(conn));
        conn.host = (char *)"127.0.0.1";
        conn.port = (uint16_t)peer.port();
        conn.proxy = (char *)"";
        conn.base_path = (char *)"/default";
        s = kiv_http_connect(&conn);
        ASSERT_NE(s, nullptr);
    }
    void TearDown() override { kiv_http_close(s); }
    PeerProcess peer;
    kiv_http_conn conn;
    kiv_socket *s = nullptr;
};

TEST_F(HttpTest, FetchIsGetWithoutBodyAndPostWithOne)
{
    peer.script(R"([{"body": "0123456789"}, {"body": "posted"}, {"status": 204}])");
    char reply[4];
    EXPECT_EQ(kiv_http_fetch(s, nullptr, nullptr, 0, reply, sizeof(reply)), 4);
    EXPECT_EQ(std::string(reply, 4), "0123");
    EXPECT_EQ(kiv_http_get_remaining(s), 6);
    char rest[16];
    EXPECT_EQ(kiv_http_recv(s, rest, sizeof(rest)), 6);
    EXPECT_EQ(std::string(rest, 6), "456789");
    EXPECT_EQ(kiv_http_recv(s, rest, sizeof(rest)), 0);
    char big[64];
    EXPECT_EQ(kiv_http_fetch(s, "/post", "payload", 7, big, sizeof(big)), 6);
    EXPECT_EQ(kiv_http_fetch(s, "no-slash", nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(kiv_http_get_response_code(s), 204);
    EXPECT_EQ(kiv_http_fetch(s, "/x", nullptr, -1, nullptr, 0), -1);
    EXPECT_EQ(kiv_http_request(s, "/x", nullptr, 0, nullptr, 0, big, -1, 0, KIV_HTTP_GET, false), -1);
    json_t *recs = peer.records();
    ASSERT_EQ(json_array_size(recs), 3u);
    EXPECT_EQ(rec_str(json_array_get(recs, 0), "request_line"), "GET /default HTTP/1.1");
    EXPECT_EQ(rec_str(json_array_get(recs, 1), "method"), "POST");
    EXPECT_EQ(rec_body(json_array_get(recs, 1)), "payload");
    EXPECT_EQ(rec_str(json_array_get(recs, 2), "path"), "/no-slash");
    json_decref(recs);
}

TEST_F(HttpTest, WaitReturnsAtOnceWithoutAPausedStream)
{
    KivLogCapture log(5);
    double t0 = now_seconds();
    kiv_http_wait(s, 2000);
    // Well short of the 2 s given, with room for a slow (emulated, loaded) run.
    EXPECT_LT(now_seconds() - t0, 1.0);
    log.stop();
    EXPECT_TRUE(log.has("KIV00813", 5, "HTTP socket not in waitable state"));
}

TEST_F(HttpTest, WaitWakesWhenTheStreamHasData)
{
    peer.script(R"([{"chunked": true, "body": "abcdef", "chunks": [3], "chunk_delay_ms": 300}])");
    char buf[16];
    int32_t r = kiv_http_request(s, "/w", nullptr, 0, nullptr, 0, buf, sizeof(buf), 0, KIV_HTTP_GET, true);
    std::string got;
    double waited = 0;
    while (r != 0 && r != -1) {
        if (r > 0) {
            got.append(buf, (size_t)r);
        } else {
            double t0 = now_seconds();
            kiv_http_wait(s, 5000);
            waited = std::max(waited, now_seconds() - t0);
        }
        r = kiv_http_recv(s, buf, sizeof(buf));
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(got, "abcdef");
    EXPECT_LT(waited, 1.0);   // woken by the data, not by the time-out
}

// ---------------------------------------------------------------- downloads

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        http_init_once();
        ASSERT_TRUE(peer.start("http_peer.py"));
        // The controller's settings that a download keeps: no proxy.
        kiv_config_state *st = kiv_config_get_state();
        saved_proxy = st->proxy_url;
        st->proxy_url = no_proxy;
        dest = tmp / "dir/sub/file.bin";
        dest_tmp = tmp / "dir/sub/.file.bin.tmp";
    }
    void TearDown() override { kiv_config_get_state()->proxy_url = saved_proxy; }
    bool download(const char *path, const std::string &sha1 = "", bool use_sha = false)
    {
        return kiv_http_download(path, dest.c_str(), "127.0.0.1", (uint16_t)peer.port(), nullptr, nullptr, false,
                                 false, use_sha ? (const uint8_t *)sha1.data() : nullptr);
    }
    KivTempDir tmp;
    PeerProcess peer;
    std::string dest;
    std::string dest_tmp;   // the download's temporary file
    char *saved_proxy = nullptr;
    char no_proxy[1] = "";   // borrowed by the state until TearDown
};

TEST_F(DownloadTest, FileArrivesWithItsDigestAndNoTmpIsLeft)
{
    const size_t n = 3 * 1024 * 1024 + 17;
    peer.script(R"([{"body_size": 3145745, "random_chunks": {"seed": 3, "max": 70000}}])");
    std::string want = pattern_bytes(0, n);
    ASSERT_TRUE(download("/files/a.bin", sha1_of(want), true));
    EXPECT_TRUE(kiv_test_slurp(dest) == want);
    EXPECT_FALSE(kiv_test_exists(dest_tmp));
    json_t *recs = peer.records();
    EXPECT_EQ(rec_str(json_array_get(recs, 0), "path"), "/files/a.bin");
    EXPECT_NE(rec_header(json_array_get(recs, 0), "Accept-Encoding"), "<none>");
    json_decref(recs);
}

TEST_F(DownloadTest, EmptyBodyGivesAnEmptyFile)
{
    peer.script(R"([{"body": ""}, {"chunked": true, "body": ""}])");
    ASSERT_TRUE(download("/empty", sha1_of(""), true));
    EXPECT_EQ(kiv_test_slurp(dest), "");
    ASSERT_TRUE(download("/empty2", sha1_of(""), true));
    EXPECT_EQ(kiv_test_slurp(dest), "");
}

TEST_F(DownloadTest, FailuresKeepTheOldFileAndLeaveNoTmp)
{
    struct Case {
        std::string reply;
        bool with_digest;
        const char *code;
    };
    const Case cases[] = {
        {R"([{"body": "new content"}])", true, "KIV00811"},                         // digest mismatch
        {R"([{"status": 404, "body": "missing"}])", false, "KIV00803"},
        {R"([{"body_size": 100000, "close_after": 5000}])", false, "KIV00803"},     // early close
        // more than 2^31-1 bytes announced: refused at the first data
        {R"([{"body_size": 70000, "content_length": 3000000000, "close_after": 70000}])", false, "KIV00815"},
    };
    for (const Case &k : cases) {
        ASSERT_TRUE(kiv_test_write_file(dest, "old content"));
        peer.script(k.reply);
        KivLogCapture log(5);
        EXPECT_FALSE(download("/f", sha1_of("something else"), k.with_digest)) << k.reply;
        log.stop();
        EXPECT_EQ(kiv_test_slurp(dest), "old content") << k.reply;
        EXPECT_FALSE(kiv_test_exists(dest_tmp)) << k.reply;
        EXPECT_TRUE(log.has(k.code, 2)) << k.reply << "\n" << log.raw();
    }
}

TEST_F(DownloadTest, AFramedDownloadRefusesABodyThatEndsWithTheConnection)
{
    struct Case {
        const char *reply;
        bool plain_ok;    // without the flag
        bool framed_ok;   // with it
    };
    const Case cases[] = {
        {R"([{"body_size": 5000}])", true, true},                                    // Content-Length
        {R"([{"body_size": 5000, "chunked": true, "chunks": [700]}])", true, true},
        {R"([{"body_size": 5000, "no_length": true}])", true, false},                // whole, but unframed
        {R"([{"body_size": 5000, "no_length": true, "close_after": 3000}])", true, false},   // cut: looks the same
        {R"([{"body_size": 5000, "chunked": true, "chunks": [700], "close_after": 3000}])", false, false},
    };
    for (const Case &k : cases) {
        for (uint32_t flags : {0u, KIV_HTTP_DOWNLOAD_FRAMED}) {
            bool want = flags ? k.framed_ok : k.plain_ok;
            unlink(dest.c_str());
            peer.script(k.reply);
            KivLogCapture log(5);
            bool ok = kiv_http_download_ex("/f", dest.c_str(), "127.0.0.1", (uint16_t)peer.port(), nullptr, nullptr,
                                           false, false, nullptr, flags);
            log.stop();
            EXPECT_EQ(ok, want) << k.reply << " flags " << flags << "\n" << log.raw();
            EXPECT_EQ(kiv_test_exists(dest), want) << k.reply;
            EXPECT_FALSE(kiv_test_exists(dest_tmp)) << k.reply;
            if (flags && !k.framed_ok && k.plain_ok) {
                EXPECT_TRUE(log.has("KIV00817", 2, "Refusing /f: the reply does not say where its body ends"))
                    << log.raw();
            }
        }
    }
}

TEST_F(DownloadTest, AnnouncedLengthAboveTheLimitFailsAtTheFirstData)
{
    peer.script(R"([{"body_size": 40000, "content_length": 2147483648, "chunks": [1000], "chunk_delay_ms": 100}])");
    KivLogCapture log(5);
    double t0 = now_seconds();
    EXPECT_FALSE(download("/huge"));
    EXPECT_LT(now_seconds() - t0, 1.5);   // not after all 40 chunks
    log.stop();
    EXPECT_TRUE(log.has("KIV00815", 2, "Download size for /huge exceeds 2147483647")) << log.raw();
    EXPECT_FALSE(kiv_test_exists(dest));
    EXPECT_FALSE(kiv_test_exists(dest_tmp));
}

TEST_F(DownloadTest, EncodedReplyIsDecodedWhateverItsContentLength)
{
    // gzip of "hello hello hello": 28 encoded bytes announced, 17 decoded.
    peer.script(R"([{"headers": [["Content-Encoding", "gzip"]], "body_b64": "H4sIAAAAAAACA8tIzcnJV8hAkACAiPnlEQAAAA=="}])");
    ASSERT_TRUE(download("/gz", sha1_of("hello hello hello"), true));
    EXPECT_EQ(kiv_test_slurp(dest), "hello hello hello");
}

TEST_F(DownloadTest, LinksAtTheTmpNamesAreNeverWrittenThrough)
{
    // A symbolic and a hard link at the temporary file's name, and one at the
    // name a request could give another file ("file.bin.tmp").
    struct Case {
        const char *what;
        bool hard;
        std::string at;
    };
    const Case cases[] = {
        {"symbolic link at the temporary name", false, dest_tmp},
        {"hard link at the temporary name", true, dest_tmp},
        {"symbolic link at <name>.tmp", false, dest + ".tmp"},
        {"hard link at <name>.tmp", true, dest + ".tmp"},
    };
    std::string victim = tmp / "victim";
    for (const Case &c : cases) {
        ASSERT_TRUE(kiv_test_write_file(victim, "precious"));
        ASSERT_TRUE(kiv_test_write_file(dest, "old content"));
        unlink(c.at.c_str());
        ASSERT_EQ(c.hard ? link(victim.c_str(), c.at.c_str()) : symlink(victim.c_str(), c.at.c_str()), 0);
        peer.script(R"([{"body": "new"}])");
        EXPECT_TRUE(download("/f")) << c.what;
        EXPECT_EQ(kiv_test_slurp(victim), "precious") << c.what;
        EXPECT_EQ(kiv_test_slurp(dest), "new") << c.what;
        struct stat st;
        ASSERT_EQ(stat(dest.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u) << c.what;
        EXPECT_FALSE(kiv_test_exists(dest_tmp)) << c.what;
        unlink(c.at.c_str());
    }
}

TEST_F(DownloadTest, ADirectoryBelowTheBaseIsNotEnteredThroughALink)
{
    // The base directory itself may be a link; a directory below it that is
    // one is refused and the directory it leads to stays as it was.
    std::string outside = tmp / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp / "real-base").c_str(), 0755), 0);
    ASSERT_EQ(symlink((tmp / "real-base").c_str(), (tmp / "base").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (tmp / "real-base/updates").c_str()), 0);
    std::string base_dir = tmp / "base";
    kiv_config_state *st = kiv_config_get_state();
    char *saved_base = st->base_dirs[0];
    st->base_dirs[0] = &base_dir[0];
    peer.script(R"([{"body": "new"}, {"body": "new"}])");
    KivLogCapture log(5);
    dest = base_dir + "/updates/pkg/file.bin";
    EXPECT_FALSE(download("/f"));
    log.stop();
    EXPECT_TRUE(log.has("KIV00807", 2));
    EXPECT_FALSE(kiv_test_exists(outside + "/pkg"));

    // Through the linked base, a real directory is made and used.
    unlink((tmp / "real-base/updates").c_str());
    EXPECT_TRUE(download("/f"));
    st->base_dirs[0] = saved_base;
    EXPECT_EQ(kiv_test_slurp(tmp / "real-base/updates/pkg/file.bin"), "new");
}

TEST_F(DownloadTest, ReplacesAnExistingFileAndCreatesTheDirectory)
{
    peer.script(R"([{"body": "v1"}, {"body": "v2"}])");
    ASSERT_TRUE(download("/f"));
    EXPECT_EQ(kiv_test_slurp(dest), "v1");
    ASSERT_TRUE(download("/f"));
    EXPECT_EQ(kiv_test_slurp(dest), "v2");
}

TEST_F(DownloadTest, NoSessionWithoutAUsableHost)
{
    KivLogCapture log(5);
    EXPECT_FALSE(kiv_http_download("/f", dest.c_str(), "127.0.0.1", 1, nullptr, nullptr, false, false, nullptr));
    log.stop();
    EXPECT_FALSE(kiv_test_exists(dest_tmp));
    EXPECT_TRUE(log.has("KIV00803", 2, "Unable to get /f"));
}

TEST_F(DownloadTest, OverTlsWithTheControllersCertificates)
{
    PeerProcess tls;
    ASSERT_TRUE(tls.start("http_peer.py", {"--tls-dir", tmp / "pki", "--client-cert"}));
    kiv_config_state *st = kiv_config_get_state();
    std::string ca = tls.hello("ca_crt"), cert = tls.hello("client_crt"), key = tls.hello("client_key");
    char *saved[3] = {st->ca_cert_path, st->host_cert_path, st->host_key_path};
    uint8_t saved_https = st->use_https;
    st->ca_cert_path = ca.data();
    st->host_cert_path = cert.data();
    st->host_key_path = key.data();
    st->use_https = 1;
    tls.script(R"([{"body_size": 100000}])");
    bool ok = kiv_http_download("/secure", dest.c_str(), "localhost", (uint16_t)tls.port(), nullptr, nullptr, true,
                                true, (const uint8_t *)sha1_of(pattern_bytes(0, 100000)).data());
    st->ca_cert_path = saved[0];
    st->host_cert_path = saved[1];
    st->host_key_path = saved[2];
    st->use_https = saved_https;
    ASSERT_TRUE(ok);
    json_t *recs = tls.records();
    EXPECT_EQ(rec_str(json_array_get(recs, 0), "client_cn"), "test-host");
    json_decref(recs);
}
