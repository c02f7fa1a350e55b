// The cloud metadata sources against metadata-service peers on the sandbox's
// loopback (169.254.169.254:80, and a loopback address named by a DHCP lease
// for CloudStack): the item fetcher with its budget, 404s, session tokens and
// proxies; the reply line; the documents built for EC2, Azure and CloudStack;
// host-type detection.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "../transport/transport_peers.h"
#include "kiv_buffer.h"
#include "kiv_config.h"
#include "kiv_dict.h"
#include "kiv_container_ecs.h"
#include "kiv_host_cloud.h"
#include "kiv_http.h"
#include "kiv_sysinfo.h"
#include "kiv_test_support.h"
#include "kiv_time.h"

namespace {

const char kMetaAddr[] = "169.254.169.254";
// The root listing that detection probes: the EC2 rows and the CloudStack detection test both have
// a peer answer this same path.
const char kMeta[] = "/latest/meta-data/";
// The query is part of the key under which a peer holds an Azure item, so an item written with
// another api-version, such as zone below, is a different key and has to be spelled out in full.
const char kAzureQ[] = "?api-version=2017-08-01&format=text";

// ------------------------------------------------------------------ reply line

TEST(MetaLine, Table)
{
    // The upper flag applies to a line that is a whole UUID in 8-4-4-4-12 hex groups. Any other
    // line has to come back unchanged even with the flag set, which the rows with 35 characters,
    // shifted groups and a final "g" check one deviation at a time.
    struct Case {
        const char *reply;
        bool upper;
        const char *line;   // NULL: none
    };
    const Case cases[] = {
        {"host-1\nrest", false, "host-1"},
        {"\r\n\r\nhost-1\r\n", false, "host-1"},                         // leading breaks skipped
        {"", false, nullptr},
        {"\n\r\n", false, nullptr},
        {"5c08b38e-4d57-4c23-ac45-aca61037f084", true, "5C08B38E-4D57-4C23-AC45-ACA61037F084"},
        {"5c08b38e-4d57-4c23-ac45-aca61037f084\n", false, "5c08b38e-4d57-4c23-ac45-aca61037f084"},
        {"5c08b38e-4d57-4c23-ac45-aca61037f08", true, "5c08b38e-4d57-4c23-ac45-aca61037f08"},     // 35
        {"5c08b38e4-d57-4c23-ac45-aca61037f084", true, "5c08b38e4-d57-4c23-ac45-aca61037f084"},   // groups
        {"5c08b38e-4d57-4c23-ac45-aca61037f08g", true, "5c08b38e-4d57-4c23-ac45-aca61037f08g"},   // not hex
        {"ip-10-0-0-5.internal", true, "ip-10-0-0-5.internal"},         // a name is never upper-cased
    };
    for (const Case &c : cases) {
        // The call takes a writable, NUL-terminated buffer, so the literal is copied and the
        // terminator added by hand. The buffer is declared inside the loop body and outlives the
        // comparison, so a result that points into it is still readable there.
        std::string text = c.reply;
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        const char *line = kiv_host_meta_line(buf.data(), c.upper);
        // No line at all is a NULL result, not an empty string: "" and "\n\r\n" both have to give
        // NULL.
        if (c.line == nullptr)
            EXPECT_EQ(line, nullptr) << c.reply;
        else
            EXPECT_STREQ(line, c.line) << c.reply;
    }
}

// ------------------------------------------------------------------ peers

// A metadata peer (tests/peers/metadata_peer.py) as a child process.
class MetaPeer : public PeerProcess {
public:
    bool start_at(const std::string &host, const std::string &content_type = "text/plain")
    {
        // The port is fixed because the calls under test are given a bare host and no port. The
        // default content type matches the accept_type that item_session() sends.
        return start("metadata_peer.py", {"--host", host, "--port", "80", "--content-type", content_type});
    }
    void items(const std::string &json)
    {
        // The text is pasted into the command as it stands, so it must be a complete JSON object.
        // A value is either the body as a string or an object such as {"status":403,"body":"no"}.
        // The command's reply is of no interest and is released at once.
        json_decref(command("{\"cmd\":\"items\",\"items\":" + json + "}"));
    }
    void options(const std::string &json_members)
    {
        // Takes bare members without the surrounding braces, for example "via":true, because they
        // are pasted into an object that is already open.
        json_decref(command("{\"cmd\":\"options\"," + json_members + "}"));
    }
    // "METHOD path" of every request, and the value of one header of each.
    std::vector<std::string> requests(const char *header = nullptr)
    {
        std::vector<std::string> out;
        // The array returned here is owned and released at the end. What json_array_get and
        // json_object_get return is borrowed from it, so the strings are copied into out before
        // the release.
        json_t *recs = records();
        for (size_t i = 0; i < json_array_size(recs); i++) {
            json_t *rec = json_array_get(recs, i);
            std::string line = rec_str(rec, "method") + " " + rec_str(rec, "path");
            if (header != nullptr) {
                json_t *hs = json_object_get(rec, "headers");
                // A request without the header shows "-", which keeps "not sent" apart from an
                // empty value. Names are compared without regard to case, and if a header occurs
                // twice the last value is kept.
                std::string value = "-";
                for (size_t j = 0; j < json_array_size(hs); j++) {
                    json_t *h = json_array_get(hs, j);
                    if (strcasecmp(json_string_value(json_array_get(h, 0)), header) == 0)
                        value = json_string_value(json_array_get(h, 1));
                }
                line += " " + value;
            }
            out.push_back(line);
        }
        json_decref(recs);
        return out;
    }
};

// Building the object with the JSON library escapes line breaks and quotes in the values, so a
// body like "i-1\n" can be written plainly in a test. Values must be UTF-8: json_string gives NULL
// for anything else, and the item would then not be added.
std::string json_text(const std::map<std::string, std::string> &items)
{
    json_t *o = json_object();
    // json_object_set_new takes over the reference of the new string, so o is the one object to
    // release. The dumped text is a separate allocation and is freed by itself.
    for (const auto &kv : items)
        json_object_set_new(o, kv.first.c_str(), json_string(kv.second.c_str()));
    char *text = json_dumps(o, JSON_COMPACT);
    std::string out = text;
    free(text);
    json_decref(o);
    return out;
}

// The document as "key=value" lines (lists as "key=[a,b]"), for comparisons.
std::map<std::string, std::string> flatten(const kiv_dict::dict &doc)
{
    std::map<std::string, std::string> out;
    for (const kiv_dict::elem &e : doc.elem()) {
        // A string value is tried first, then a list; anything else becomes "{}". A list element
        // that is no string shows as "?", so it still counts in the comparison.
        const char *s = kiv_dict_elem_get_str(&e);
        const kiv_dict::list *l = kiv_dict_elem_get_list(&e);
        std::string value;
        if (s != nullptr) {
            value = s;
        } else if (l != nullptr) {
            value = "[";
            for (int i = 0; i < l->elem_size(); i++) {
                const char *v = kiv_dict_value_get_str(&l->elem(i));
                value += std::string(i ? "," : "") + (v ? v : "?");
            }
            value += "]";
        } else {
            value = "{}";
        }
        // A map would hide a key that the document holds twice, so the duplicate is reported
        // before the later value replaces the earlier one.
        EXPECT_EQ(out.count(e.key()), 0u) << "key twice: " << e.key();
        out[e.key()] = value;
    }
    return out;
}

// The framework makes a new fixture object for each test, so requests, items and options of one
// test's peer do not reach the next test.
class CloudTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies can
        // rely on a started peer.
        if (!kiv_test_in_sandbox())
            GTEST_SKIP() << "binds the metadata address: runs in the sandbox only";
        http_init_once();
        // The configuration is process-wide state. Zeroing it keeps settings left by an earlier
        // test out of this one.
        memset(kiv_config_get_state(), 0, sizeof(kiv_config_state));
        ASSERT_TRUE(peer.start_at(kMetaAddr));
    }

    kiv_socket *item_session(bool ignore_errors = true)
    {
        kiv_http_conn c;
        memset(&c, 0, sizeof c);
        c.host = (char *)kMetaAddr;
        c.proxy = (char *)"";
        // With HTTP errors ignored by the session, the status reaches the item fetcher, which has
        // to treat 404, 401 and other errors differently.
        c.ignore_http_errors = ignore_errors;
        c.accept_type = (char *)"text/plain";
        kiv_socket *s = kiv_http_connect(&c);
        EXPECT_NE(s, nullptr);
        return s;
    }

    // One item through a fresh session; the value, or "FAILED".
    std::string fetch(const char *path, int32_t host_type, kiv_buffer *header, int64_t start = 0,
                      uint32_t budget_ms = KIV_HOST_META_BUDGET_MS)
    {
        // Each call opens its own session while the header buffer belongs to the caller. A token
        // obtained in one call can therefore be seen to carry over to the next through that buffer
        // alone.
        kiv_socket *s = item_session();
        if (s == nullptr)
            return "NO SESSION";
        kiv_buffer reply = {};
        kiv_buffer_append(&reply, "x", 1);   // the value starts where the buffer ended
        // A start of 0 stands for "now", so a test passes a start only to simulate time already
        // spent. The path goes in as an argument to "%s", since the parameter before it is a
        // format.
        bool ok = kiv_host_fetch_api_meta_item(s, start ? start : kiv_time_monotonic_ms(), budget_ms, host_type, header,
                                               &reply, "%s", path);
        // Skips the "x" put in beforehand. For the reply "i-1\n" the buffer holds "xi-1\n" and a
        // terminator, six bytes with the terminator counted in size, which the next check relies
        // on. If the fetcher overwrote the buffer from its beginning, the value would lose its
        // first character here.
        std::string out = ok ? std::string((const char *)reply.data + 1) : "FAILED";
        if (ok) {
            EXPECT_EQ(reply.data[reply.size - 1], '\0');
        }
        kiv_buffer_free(&reply);
        kiv_http_close(s);
        return out;
    }

    MetaPeer peer;
};

// ------------------------------------------------------------------ item fetch

TEST_F(CloudTest, ItemValuesEmptyOn404AndRefusedThroughProxy)
{
    peer.items(json_text({{"/latest/meta-data/instance-id", "i-1\n"}, {"/gone", ""}}));
    kiv_buffer header = {};
    // The line break stays in the value: the fetcher hands over the raw body, and cutting out a
    // line is left to kiv_host_meta_line().
    EXPECT_EQ(fetch("/latest/meta-data/instance-id", KIV_HOST_TYPE_AMAZON_EC2, &header), "i-1\n");
    // An item the service does not have is a success with an empty value, so optional items do not
    // spoil a build. The 403 below is a failure instead.
    EXPECT_EQ(fetch("/latest/meta-data/missing", KIV_HOST_TYPE_AMAZON_EC2, &header), "");
    peer.items(R"({"/forbidden":{"status":403,"body":"no"}})");
    EXPECT_EQ(fetch("/forbidden", KIV_HOST_TYPE_AMAZON_EC2, &header), "FAILED");

    // A reply that passed a proxy is refused, whatever it says.
    peer.items(json_text({{"/latest/meta-data/instance-id", "i-1"}}));
    peer.options(R"("via":true)");
    KivLogCapture log;
    EXPECT_EQ(fetch("/latest/meta-data/instance-id", KIV_HOST_TYPE_AMAZON_EC2, &header), "FAILED");
    EXPECT_TRUE(log.has("KIV00712", KIV_LOG_ERROR));
    // No 401 was met in this test, so no token header was ever stored.
    EXPECT_EQ(header.size, 0u);
}

TEST_F(CloudTest, SessionTokenFetchedOnceOn401AndNeverLogged)
{
    peer.items(json_text({{"/latest/meta-data/instance-id", "i-1"}, {"/latest/meta-data/ami-id", "ami-1"}}));
    // The token holds each kind of punctuation that must be accepted, so a character check that is
    // too narrow would refuse it and fail the fetch.
    peer.options(R"("token":true,"token_value":"AQAE-tok.en_1~+/=")");
    kiv_buffer header = {};
    KivLogCapture log;
    EXPECT_EQ(fetch("/latest/meta-data/instance-id", KIV_HOST_TYPE_AMAZON_EC2, &header), "i-1");
    EXPECT_EQ(fetch("/latest/meta-data/ami-id", KIV_HOST_TYPE_AMAZON_EC2, &header), "ami-1");
    // Capturing ends before the checks, so the log examined is that of the two fetches.
    log.stop();
    // The buffer holds a complete header line, name included and NUL-terminated, ready to be sent
    // with the following requests.
    EXPECT_EQ(std::string((const char *)header.data), "X-AWS-EC2-Metadata-Token: AQAE-tok.en_1~+/=");
    // The expected order is a first GET answered with 401, a PUT for the token, the same GET
    // repeated, then the second item. The header listed is the lifetime one, which belongs to the
    // PUT alone, hence "-" on the GETs.
    EXPECT_EQ(peer.requests("X-aws-ec2-metadata-token-ttl-seconds"),
              (std::vector<std::string>{"GET /latest/meta-data/instance-id -", "PUT /latest/api/token 120",
                                        "GET /latest/meta-data/instance-id -", "GET /latest/meta-data/ami-id -"}));
    // Index 3 is the second item's one request: it carried the stored token from the start, so it
    // cost no further 401.
    EXPECT_EQ(peer.requests("X-aws-ec2-metadata-token")[3], "GET /latest/meta-data/ami-id AQAE-tok.en_1~+/=");
    EXPECT_TRUE(log.has("KIV00743", KIV_LOG_DEBUG));
    // Searching for a prefix of the token also catches a log line that shows it shortened.
    EXPECT_EQ(log.raw().find("AQAE-tok"), std::string::npos) << log.raw();
    // The buffer is emptied before it is used again, so the CloudStack fetch below begins without
    // a token. Its 401 is then final, which leaves a single request.
    kiv_buffer_free(&header);

    // Other host types never ask for a token.
    peer.clear();
    EXPECT_EQ(fetch("/latest/meta-data/instance-id", KIV_HOST_TYPE_CLOUDSTACK, &header), "FAILED");
    EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(CloudTest, SessionTokenTakenOnlyFromA200OfTokenCharacters)
{
    struct Case {
        const char *what;
        const char *token_reply;   // reply dict for the PUT
    };
    // The replies are JSON text: the \r\n in the second row stays an escape in the raw string and
    // becomes a real line break when the peer decodes it. The last row has a good status and good
    // characters, so the Via header alone must cause the refusal.
    const Case cases[] = {
        {"refused", R"({"status":403,"body":"AQAEforbidden"})"},
        {"header injection", R"({"status":200,"body":"AQAE\r\nX-Injected: 1"})"},
        {"too long", R"({"status":200,"body_size":600})"},
        {"empty", R"({"status":200,"body":""})"},
        {"proxied", R"({"status":200,"body":"AQAE","headers":[["Via","1.1 p"]]})"},
    };
    peer.items(json_text({{"/latest/meta-data/instance-id", "i-1"}}));
    for (const Case &c : cases) {
        // One peer serves all rows, so the recorded requests are dropped to let the count below
        // cover this row's GET and PUT.
        peer.clear();
        peer.options(std::string(R"("token":true,"token_reply":)") + c.token_reply);
        kiv_buffer header = {};
        EXPECT_EQ(fetch("/latest/meta-data/instance-id", KIV_HOST_TYPE_AMAZON_EC2, &header), "FAILED") << c.what;
        EXPECT_EQ(header.size, 0u) << c.what;
        // The item is not asked again without a token.
        EXPECT_EQ(peer.requests().size(), 2u) << c.what;
        kiv_buffer_free(&header);
    }
}

TEST_F(CloudTest, SecondUnauthorizedWithATokenFails)
{
    // The service hands out a token that it then does not accept.
    peer.items(json_text({{"/latest/meta-data/instance-id", "i-1"}}));
    // token_reply replaces what the PUT returns, so the fetcher gets a well-formed token that does
    // not match the one the service expects.
    peer.options(R"("token":true,"token_reply":{"status":200,"body":"stale"})");
    kiv_buffer header = {};
    KivLogCapture log;
    EXPECT_EQ(fetch("/latest/meta-data/instance-id", KIV_HOST_TYPE_AMAZON_EC2, &header), "FAILED");
    EXPECT_TRUE(log.has("KIV00728", KIV_LOG_ERROR, "response code is 401"));
    // GET, PUT and GET again. A second 401 ends the item; asking for yet another token here could
    // go round without end.
    EXPECT_EQ(peer.requests().size(), 3u);
    kiv_buffer_free(&header);
}

TEST_F(CloudTest, OneBudgetForEveryItem)
{
    peer.items(json_text({{"/slow", "late"}, {"/fast", "v"}}));
    kiv_buffer header = {};
    KivLogCapture log;
    // Spent before the item starts: not even asked.
    EXPECT_EQ(fetch("/fast", KIV_HOST_TYPE_AMAZON_EC2, &header, kiv_time_monotonic_ms() - 121000), "FAILED");
    EXPECT_TRUE(log.has("KIV00729", KIV_LOG_ERROR, "120000 ms timeout expired"));
    EXPECT_EQ(peer.requests().size(), 0u);
    // What is left is the item's time-out.
    peer.options(R"("delay_ms":{"/slow":2500})");
    // The reply comes after 2500 ms but the budget is 1000 ms. The limit of 2.4 s lies below the
    // delay, so waiting for the reply and failing afterwards would not pass.
    struct timespec t0 = kiv_test_monotonic_now();
    EXPECT_EQ(fetch("/slow", KIV_HOST_TYPE_AMAZON_EC2, &header, kiv_time_monotonic_ms(), 1000), "FAILED");
    EXPECT_LT(kiv_test_seconds_since(t0), 2.4);
}

// ------------------------------------------------------------------ documents

TEST_F(CloudTest, Ec2DocumentWithTokensAndTwoInterfaces)
{
    std::map<std::string, std::string> items = {
        {"/latest/meta-data/public-hostname", "ec2-203-0-113-10.compute.example"},
        {"/latest/meta-data/local-hostname", "ip-10-0-0-5.internal\n"},
        {"/latest/meta-data/instance-id", "i-0abc"},
        {"/latest/meta-data/instance-type", "t3.micro"},
        {"/latest/meta-data/ami-id", "ami-1"},
        {"/latest/meta-data/placement/availability-zone", "eu-west-1a"},
        {"/latest/meta-data/public-ipv4", "52.16.1.10"},
        {"/latest/meta-data/local-ipv4", "10.0.0.5"},
        {"/latest/meta-data/network/interfaces/macs/", "0a:1b:2c:3d:4e:5f/\n0a:1b:2c:3d:4e:60/\n"},
        {"/latest/dynamic/instance-identity/document",
         R"({"accountId":"123456789012","region":"eu-west-1","instanceId":"i-0abc"})"},
    };
    // Both interfaces report the same VPC, owner and addresses and differ in their MAC. The
    // document must then show one VPC and one account but two MACs, which tells merging of equal
    // values from loss of an interface.
    for (const char *mac : {"0a:1b:2c:3d:4e:5f", "0a:1b:2c:3d:4e:60"}) {
        std::string p = std::string("/latest/meta-data/network/interfaces/macs/") + mac + "/";
        items[p + "vpc-id"] = "vpc-1";
        items[p + "owner-id"] = "123456789012";
        items[p + "mac"] = mac;
        items[p + "local-ipv4s"] = "10.0.0.5\n10.0.0.6\n";
    }
    peer.items(json_text(items));
    peer.options(R"("token":true)");
    kiv_host_meta_source source;
    kiv_host_init_meta_source(KIV_HOST_TYPE_AMAZON_EC2, &source);
    kiv_dict::dict doc;
    // The source is initialised for the host type before the fetch and freed after it. The
    // document is read after that, so it may not depend on the source's memory.
    ASSERT_TRUE(fetch_api_metadata(&source, kMetaAddr, &doc));
    kiv_host_free_meta_source(&source);
    std::map<std::string, std::string> got = flatten(doc);
    std::map<std::string, std::string> want = {
        {"public_hostname", "ec2-203-0-113-10.compute.example"},
        {"local_hostname", "ip-10-0-0-5.internal"},
        {"ec2_instance_id", "i-0abc"},
        {"ec2_instance_type", "t3.micro"},
        {"ec2_ami_id", "ami-1"},
        {"ec2_availability_zone", "eu-west-1a"},
        {"ec2_region", "eu-west-1"},
        {"ec2_account_id", "123456789012"},
        {"ec2_vpc", "[vpc-1]"},
        {"macs", "[0a:1b:2c:3d:4e:5f,0a:1b:2c:3d:4e:60]"},
        {"account_ids", "[123456789012]"},   // one entry for two interfaces and the document
    };
    // Looking up a missing key in got yields "", so an absent item fails the comparison with the
    // expected text and not by a crash.
    for (const auto &kv : want)
        EXPECT_EQ(got[kv.first], kv.second) << kv.first;
    // Address lists are searched, not compared whole, so the test makes no claim about which other
    // addresses they hold.
    EXPECT_NE(got["public_ipv4"].find("52.16.1.10"), std::string::npos) << got["public_ipv4"];
    EXPECT_NE(got["local_ipv4"].find("10.0.0.6"), std::string::npos) << got["local_ipv4"];
    // The one token went with the identity document too.
    std::vector<std::string> reqs = peer.requests("X-aws-ec2-metadata-token");
    EXPECT_EQ(reqs.back(), "GET /latest/dynamic/instance-identity/document AQAEAtoken-1");
}

TEST_F(CloudTest, Ec2HostNamesThatAreAddressesOrMissingAreLeftOut)
{
    // The items not listed are answered with 404. The identity document is there but is an empty
    // object, so region and account are missing by a second route: a reply without the members.
    peer.items(json_text({
        {"/latest/meta-data/local-hostname", "10.0.0.5"},
        {"/latest/meta-data/instance-id", "i-0abc"},
        {"/latest/dynamic/instance-identity/document", "{}"},
    }));
    kiv_host_meta_source source;
    kiv_host_init_meta_source(KIV_HOST_TYPE_AMAZON_EC2, &source);
    kiv_dict::dict doc;
    ASSERT_TRUE(fetch_api_metadata(&source, kMetaAddr, &doc));
    kiv_host_free_meta_source(&source);
    std::map<std::string, std::string> got = flatten(doc);
    // 404 items add no key at all, not an empty one.
    for (const char *key : {"ec2_instance_type", "ec2_ami_id", "ec2_availability_zone", "ec2_region", "ec2_vpc",
                            "account_ids", "macs"})
        EXPECT_EQ(got.count(key), 0u) << key;
    // The local name comes from the system instead of the address.
    char name[256];
    // The numeric local-hostname reply must not be taken as a name, so the expected value is read
    // from the same system call wrapper that the product offers.
    ASSERT_EQ(kiv_system_get_hostname(name, sizeof name), 0);
    EXPECT_EQ(got["local_hostname"], name);
    EXPECT_EQ(got["ec2_instance_id"], "i-0abc");
}

TEST_F(CloudTest, AzureDocumentSendsItsHeaderAndUpperCasesTheVmId)
{
    std::string c = "/metadata/instance/compute/", n = "/metadata/instance/network/interface/";
    std::map<std::string, std::string> items = {
        {c + "name" + kAzureQ, "vm-web-1"},
        {c + "vmId" + kAzureQ, "5c08b38e-4d57-4c23-ac45-aca61037f084"},
        {c + "vmSize" + kAzureQ, "Standard_B1s"},
        {c + "zone?api-version=2017-12-01&format=text", "2"},
        {c + "location" + kAzureQ, "westeurope"},
        {c + "subscriptionId" + kAzureQ, "8d10da13-8125-4ba9-a717-bf7490507b3d"},
        {c + "resourceGroupName" + kAzureQ, "rg-web"},
        {n + kAzureQ, "0/\n/\n"},
        {n + "0/macAddress" + kAzureQ, "000D3A1B2C3D"},
        {n + "0/ipv4/ipAddress/" + kAzureQ, "0/\n"},
        {n + "0/ipv4/ipAddress/0/publicIpAddress" + kAzureQ, "20.50.2.7"},
        {n + "0/ipv4/ipAddress/0/privateIpAddress" + kAzureQ, "10.1.0.4"},
    };
    peer.items(json_text(items));
    // The peer insists on this header, so a complete document also shows that it went with the
    // requests.
    peer.options(R"("require_header":["Metadata","true"])");
    kiv_host_meta_source source;
    kiv_host_init_meta_source(KIV_HOST_TYPE_MS_AZURE, &source);
    kiv_dict::dict doc;
    ASSERT_TRUE(fetch_api_metadata(&source, kMetaAddr, &doc));
    kiv_host_free_meta_source(&source);
    std::map<std::string, std::string> got = flatten(doc);
    EXPECT_EQ(got["local_hostname"], "vm-web-1");
    // Azure values share the keys of EC2. The VM id and the subscription id are UUIDs and come out
    // in upper case, while names such as "vm-web-1" keep their spelling.
    EXPECT_EQ(got["ec2_instance_id"], "5C08B38E-4D57-4C23-AC45-ACA61037F084");
    EXPECT_EQ(got["ec2_region"], "westeurope");
    EXPECT_EQ(got["ec2_account_id"], "8D10DA13-8125-4BA9-A717-BF7490507B3D");
    EXPECT_EQ(got["account_ids"], "[8D10DA13-8125-4BA9-A717-BF7490507B3D]");
    EXPECT_EQ(got["resource_group"], "rg-web");
    // Azure gives the MAC as twelve digits without separators; it is brought into the same
    // lower-case colon form as those of EC2.
    EXPECT_EQ(got["macs"], "[00:0d:3a:1b:2c:3d]");
    EXPECT_NE(got["public_ipv4"].find("20.50.2.7"), std::string::npos) << got["public_ipv4"];
    // "0/" is interface 0; "/" alone is used as it is.
    std::vector<std::string> reqs = peer.requests();
    // For "0/" the slash is removed before the path is joined, giving ".../0/macAddress"; kept, it
    // would give ".../0//macAddress", which must not occur. The entry "/" has no name before its
    // slash and leads to ".../interface///macAddress" once joined.
    EXPECT_NE(std::find(reqs.begin(), reqs.end(), "GET " + n + "//macAddress" + kAzureQ), reqs.end());
    EXPECT_EQ(std::find(reqs.begin(), reqs.end(), "GET " + n + "0//macAddress" + kAzureQ), reqs.end());
}

TEST_F(CloudTest, AzureWithoutVmIdTakesTheMachineUuid)
{
    // Only the name exists, so vmId is a 404 and comes back empty. That is no failure, and the
    // empty value is what makes the machine's own UUID take its place.
    peer.items(json_text({{std::string("/metadata/instance/compute/name") + kAzureQ, "vm-1"}}));
    kiv_host_meta_source source;
    kiv_host_init_meta_source(KIV_HOST_TYPE_MS_AZURE, &source);
    kiv_dict::dict doc;
    ASSERT_TRUE(fetch_api_metadata(&source, kMetaAddr, &doc));
    kiv_host_free_meta_source(&source);
    const char *uuid = kiv_system_get_machine_uuid();
    std::map<std::string, std::string> got = flatten(doc);
    // A machine may have no readable UUID. The key must then be absent, not present with an empty
    // value.
    if (uuid != nullptr)
        EXPECT_EQ(got["ec2_instance_id"], uuid);
    else
        EXPECT_EQ(got.count("ec2_instance_id"), 0u);
}

TEST_F(CloudTest, PeerTextsAreNeverFormats)
{
    // An interface name with conversions in it must reach the service as it is.
    std::string name = "%n%s%x";
    peer.items(json_text({
        {"/latest/meta-data/network/interfaces/macs/", name + "/\n"},
        {"/latest/meta-data/network/interfaces/macs/" + name + "/mac", "0a:1b:2c:3d:4e:5f"},
        {"/latest/dynamic/instance-identity/document", "{}"},
    }));
    kiv_host_meta_source source;
    kiv_host_init_meta_source(KIV_HOST_TYPE_AMAZON_EC2, &source);
    kiv_dict::dict doc;
    EXPECT_TRUE(fetch_api_metadata(&source, kMetaAddr, &doc));
    kiv_host_free_meta_source(&source);
    EXPECT_EQ(flatten(doc)["macs"], "[0a:1b:2c:3d:4e:5f]");
    std::vector<std::string> reqs = peer.requests();
    // The request is compared with the conversions spelled as they are. vpc-id has no item and is
    // answered with 404, yet the request for it is still recorded.
    EXPECT_NE(std::find(reqs.begin(), reqs.end(), "GET /latest/meta-data/network/interfaces/macs/" + name + "/vpc-id"),
              reqs.end());
}

TEST_F(CloudTest, OneFailedItemFailsTheFetch)
{
    // The items asked before this one get a 404, which counts as empty, so the 403 is the first
    // real failure.
    peer.items(R"({"/latest/meta-data/instance-type":{"status":403}})");
    kiv_host_meta_source source;
    kiv_host_init_meta_source(KIV_HOST_TYPE_AMAZON_EC2, &source);
    kiv_dict::dict doc;
    KivLogCapture log;
    EXPECT_FALSE(fetch_api_metadata(&source, kMetaAddr, &doc));
    EXPECT_TRUE(log.has("KIV00702", KIV_LOG_ERROR));
    kiv_host_free_meta_source(&source);
    // Nothing after the failed slot was asked for.
    EXPECT_EQ(peer.requests().back(), "GET /latest/meta-data/instance-type");
}

// ------------------------------------------------------------------ CloudStack

// Runs `body` in a child with a /var of its own holding a DHCP lease that
// names `servers` (the lease files are read from fixed paths under /var).
int with_leases(const std::vector<std::string> &servers, std::function<int()> body)
{
    // The work is done in a child because the mounts, environment and cached state it changes must
    // not remain in the test process. Nothing the body stores in memory gets back, so it reports
    // by its return code or through a file.
    return kiv_test_run_child([&]() {
        // The order matters: first a mount namespace of its own, then private propagation for the
        // whole tree, then the tmpfs. Without the private step the new /var could spread to the
        // namespace the child came from. The empty tmpfs also hides leases the system itself has.
        if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
            mount("kiv-var", "/var", "tmpfs", 0, "mode=0755") != 0)
            return 10;
        int i = 0;
        for (const std::string &server : servers) {
            // Each server gets a lease file of its own, numbered from dhclient.eth0.leases. The
            // interface named inside stays "eth0"; the server identifier is what differs.
            std::string lease = "lease {\n  interface \"eth0\";\n  option dhcp-server-identifier " + server +
                                ";\n}\n";
            if (!kiv_test_write_file("/var/lib/dhcp/dhclient.eth" + std::to_string(i++) + ".leases", lease))
                return 11;
        }
        return body();
    });
}

TEST_F(CloudTest, CloudStackTakesTheFirstAnsweringServerAndKeepsNothingOfAFailedOne)
{
    // 127.0.0.7 answers part of the items, then fails; 127.0.0.8 answers all.
    MetaPeer broken, good;
    ASSERT_TRUE(broken.start_at("127.0.0.7"));
    ASSERT_TRUE(good.start_at("127.0.0.8"));
    broken.items(R"({"/latest/meta-data/public-hostname":"broken.example",)"
                 R"("/latest/meta-data/instance-id":{"status":403}})");
    good.items(json_text({{"/latest/meta-data/local-hostname", "vm-7.cloud"},
                          {"/latest/meta-data/instance-id", "0f1e2d3c-aaaa-bbbb-cccc-0123456789ab"},
                          {"/latest/meta-data/service-offering", "Small"},
                          {"/latest/meta-data/cloud-identifier", "CloudStack-{abc}"}}));
    KivTempDir tmp;
    int rc = with_leases({"127.0.0.7", "127.0.0.8"}, [&]() {
        kiv_dict::dict doc;
        // Set before the fetch to show that discarding the failed server's values leaves alone
        // what the caller had already put into the document.
        kiv_dict_add_str(&doc, "host_type", "cloudstack");
        if (!kiv_host_fetch_cloudstack_metadata(&doc))
            return 20;
        // The server that answered is kept: the next build asks it alone.
        uint32_t count = 0;
        struct sockaddr_storage *addrs = nullptr;
        // Two servers were in the leases, so a count of 1 shows that the list was narrowed to one.
        // The pointer check shows that it comes from the cache and not from a new reading of the
        // leases.
        if (!get_cloudstack_dhcp(&count, &addrs) || count != 1 || !is_cloudstack_dhcp_cache(addrs))
            return 21;
        std::string text;
        for (const auto &kv : flatten(doc))
            text += kv.first + "=" + kv.second + "\n";
        // The document lives in the child, so its flattened text is written to the temporary
        // directory for the parent to examine.
        return kiv_test_write_file(tmp / "doc", text) ? 0 : 22;
    });
    ASSERT_EQ(rc, 0);
    std::string doc = tmp.read("doc");
    EXPECT_EQ(doc.find("broken.example"), std::string::npos) << doc;
    EXPECT_NE(doc.find("host_type=cloudstack\n"), std::string::npos) << doc;
    EXPECT_NE(doc.find("ec2_instance_id=0F1E2D3C-AAAA-BBBB-CCCC-0123456789AB\n"), std::string::npos) << doc;
    // One service offering fills both the instance type and service_offering; in the same way the
    // cloud identifier below fills cloud_id and the VPC list.
    EXPECT_NE(doc.find("ec2_instance_type=Small\n"), std::string::npos) << doc;
    EXPECT_NE(doc.find("service_offering=Small\n"), std::string::npos) << doc;
    EXPECT_NE(doc.find("cloud_id=CloudStack-{abc}\n"), std::string::npos) << doc;
    EXPECT_NE(doc.find("ec2_vpc=[CloudStack-{abc}]\n"), std::string::npos) << doc;
    EXPECT_NE(doc.find("local_hostname=vm-7.cloud\n"), std::string::npos) << doc;
}

TEST_F(CloudTest, CloudStackWithoutServersFails)
{
    KivTempDir tmp;
    // No lease file is written, so the server list is empty and the fetch must fail by itself,
    // even though the fixture's peer is running on the metadata address.
    int rc = with_leases({}, [&]() {
        KivLogCapture log;
        kiv_dict::dict doc;
        if (kiv_host_fetch_cloudstack_metadata(&doc))
            return 20;
        return log.has("KIV00716", KIV_LOG_ERROR, "(0 DHCP servers)") ? 0 : 21;
    });
    EXPECT_EQ(rc, 0);
}

// ------------------------------------------------------------------ detection

TEST_F(CloudTest, DetectionByTheServiceThatAnswers)
{
    struct Case {
        const char *what;
        std::string items;      // of the 169.254.169.254 peer
        std::string options;
        int32_t type;
        const char *code;
    };
    std::string azure = json_text({{std::string("/metadata/instance/") + kAzureQ, "compute/"}});
    // The rows run in order on one peer, and options stay set until a row changes them. That is
    // why the Azure row turns "via" off again and the last row sets "require_header" to null. With
    // tokens on, the listing is answered by a 401, so EC2 is recognised by another route with its
    // own message code.
    const Case cases[] = {
        {"EC2", json_text({{kMeta, "ami-id\n"}}), R"("token":false)", KIV_HOST_TYPE_AMAZON_EC2, "KIV00709"},
        {"EC2 with tokens", json_text({{kMeta, "ami-id\n"}}), R"("token":true)", KIV_HOST_TYPE_AMAZON_EC2,
         "KIV00744"},
        {"EC2 through a proxy", json_text({{kMeta, "ami-id\n"}}), R"("token":false,"via":true)",
         KIV_HOST_TYPE_STANDALONE, "KIV00710"},
        {"Azure", azure, R"("via":false,"require_header":["Metadata","true"])", KIV_HOST_TYPE_MS_AZURE,
         "KIV00740"},
        {"nothing answers", "{}", R"("require_header":null)", KIV_HOST_TYPE_STANDALONE, "KIV00710"},
    };
    for (const Case &c : cases) {
        peer.items(c.items);
        peer.options(c.options);
        KivTempDir tmp;
        // No lease, no ECS variables: the later probes find nothing.
        int rc = with_leases({}, [&]() {
            // The variables are removed in the child, so the test process keeps its environment
            // for the other tests.
            unsetenv("ECS_CONTAINER_METADATA_URI_V4");
            unsetenv("ECS_CONTAINER_METADATA_URI");
            KivLogCapture log;
            int32_t type = kiv_host_detect_type();
            // The message code is checked first: 30 means that the decision was made on another
            // path than expected, 31 that the path was right but the type wrong.
            if (!log.has(c.code, KIV_LOG_INFO))
                return 30;
            return type == c.type ? 0 : 31;
        });
        EXPECT_EQ(rc, 0) << c.what;
    }
}

TEST_F(CloudTest, DetectionFindsCloudStackByItsLeaseAndItIsTheConfigHook)
{
    // The metadata address is up but has no items, so the EC2 and Azure probes find nothing there
    // and detection goes on to the server in the lease.
    peer.items("{}");
    MetaPeer cs;
    ASSERT_TRUE(cs.start_at("127.0.0.9"));
    cs.items(json_text({{kMeta, "instance-id\n"}}));
    int rc = with_leases({"127.0.0.9"}, [&]() {
        // The detector is registered and the cached type cleared before the question is asked; a
        // type still cached would be returned without any detection. Both changes stay in the
        // child.
        kiv_config_set_host_type_detector(kiv_host_detect_type);
        kiv_config_clear_host_type_cache();
        if (kiv_config_get_host_type() != KIV_HOST_TYPE_CLOUDSTACK)
            return 40;
        uint32_t count = 0;
        struct sockaddr_storage *addrs = nullptr;
        // Detection must also leave the server it found in the cache, so that a later metadata
        // fetch can start from it.
        return get_cloudstack_dhcp(&count, &addrs) && is_cloudstack_dhcp_cache(addrs) ? 0 : 41;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
