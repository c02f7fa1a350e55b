// Registration bodies, identity tokens and the provisioning service's error
// replies.
#include <gtest/gtest.h>

#include <jansson.h>
#include <string>

#include "../proto/kiv_provision.piqi.pb.h"
#include "kiv_autoclaim.h"
#include "kiv_buffer.h"
#include "kiv_build_config.h"
#include "kiv_json.h"

namespace {

// The buffer's text; the NUL that ends it is part of the size.
std::string text_of(kiv_buffer *buf)
{
    EXPECT_GT(buf->size, 0u);
    EXPECT_EQ(buf->data[buf->size - 1], '\0');
    // The copy stops before the final NUL, so a four-byte buffer holding "abc" and its NUL gives a
    // three-character string. It has to be made before the free below, which ends the buffer's
    // contents.
    std::string s((const char *)buf->data, buf->size - 1);
    kiv_buffer_free(buf);
    return s;
}

// Leaves the caller no buffer to free, since text_of frees it. `left` is the time remaining: -1
// leaves the member out, while 61 ends the body with "time_remaining":61.
std::string ec2_body(const char *doc, const char *sig, const kiv_autoclaim_nic *nics, uint32_t n, int64_t left)
{
    kiv_buffer b = {};
    EXPECT_TRUE(kiv_autoclaim_ec2_body(doc, sig, nics, n, left, &b));
    return text_of(&b);
}

}  // namespace

// Compares whole texts rather than parsed objects, so a moved member or an added space fails too.
// The rows also fix how gaps are written: a null docker_id or an empty subscription id drops its
// member, but an interface's empty vpc stays as "vpc":"" and a list of no interfaces stays as [].
TEST(AutoclaimBody, EveryEnvironmentInItsMemberOrder)
{
    kiv_json_init();
    const kiv_autoclaim_nic two[] = {{"0a:01", "eni-1", "vpc-1", "111"}, {"0a:02", "eni-2", "", "111"}};
    const char *addrs[] = {"10.0.0.5", "fe80::1"};
    // Shared by the direct builder calls in the table. Braced initializers run from left to right
    // and the comma operator finishes the build before text_of reads it, so one row's buffer is
    // copied and freed before the next row fills it again.
    kiv_buffer b = {};
    struct Case {
        std::string body, expect;
    } cases[] = {
        {ec2_body("{\"a\":1}", "SIG", two, 2, -1),
         R"({"environment_type":"aws","metadata":{"instance_document":"{\"a\":1}","pkcs7_signature":"SIG",)"
         R"("network_interfaces":[{"mac":"0a:01","id":"eni-1","vpc":"vpc-1","owner_id":"111"},)"
         R"({"mac":"0a:02","id":"eni-2","vpc":"","owner_id":"111"}]}})"},
        {ec2_body("d", "s", nullptr, 0, -1),
         R"({"environment_type":"aws","metadata":{"instance_document":"d","pkcs7_signature":"s","network_interfaces":[]}})"},
        {(kiv_autoclaim_ecs_body("arn:aws:ecs:t/1", "abc", -1, &b), text_of(&b)),
         R"({"environment_type":"aws","metadata":{"launch_type":"fargate","task_arn":"arn:aws:ecs:t/1","docker_id":"abc"}})"},
        {(kiv_autoclaim_ecs_body("arn", nullptr, -1, &b), text_of(&b)),
         R"({"environment_type":"aws","metadata":{"launch_type":"fargate","task_arn":"arn"}})"},
        {(kiv_autoclaim_azure_body("SUB-1", -1, &b), text_of(&b)),
         R"({"environment_type":"azure","subscription_id":"SUB-1"})"},
        {(kiv_autoclaim_azure_body("", -1, &b), text_of(&b)), R"({"environment_type":"azure"})"},
        {(kiv_autoclaim_datacenter_body("web1", addrs, 2, -1, &b), text_of(&b)),
         R"({"environment_type":"datacenter","local_hostname":"web1","ip_addresses":["10.0.0.5","fe80::1"]})"},
        // without host name and addresses only the environment is left
        {(kiv_autoclaim_datacenter_body(nullptr, nullptr, 0, -1, &b), text_of(&b)),
         R"({"environment_type":"datacenter"})"},
        // a time remaining of 0 is the last member of the outer object
        {(kiv_autoclaim_datacenter_body("web1", nullptr, 0, 0, &b), text_of(&b)),
         R"({"environment_type":"datacenter","local_hostname":"web1","time_remaining":0})"},
        {ec2_body("d", "s", nullptr, 0, 61),
         R"({"environment_type":"aws","metadata":{"instance_document":"d","pkcs7_signature":"s","network_interfaces":[]},"time_remaining":61})"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.body, c.expect);
}

TEST(AutoclaimBody, ValuesFromTheHostOrTheCloudCannotChangeTheDocument)
{
    // A host name or interface value with quotes would, pasted in, add
    // members of its own: the writer escapes it.
    const char *addrs[] = {"1.2.3.4\",\"environment_type\":\"aws"};
    kiv_buffer b = {};
    ASSERT_TRUE(kiv_autoclaim_datacenter_body("evil\", \"x\": \"y", addrs, 1, -1, &b));
    std::string body = text_of(&b);
    json_error_t err;
    json_t *doc = json_loads(body.c_str(), 0, &err);
    ASSERT_NE(doc, nullptr) << body;
    // The three are environment_type, local_hostname and ip_addresses. Pasted in raw, the host
    // name would close its own string after evil and add "x" as a fourth.
    EXPECT_EQ(json_object_size(doc), 3u) << body;
    EXPECT_STREQ(json_string_value(json_object_get(doc, "environment_type")), "datacenter");
    EXPECT_STREQ(json_string_value(json_object_get(doc, "local_hostname")), "evil\", \"x\": \"y");
    // The getters above return borrowed references and pointers into doc, so this one release is
    // enough, and it has to come after the last comparison.
    json_decref(doc);

    const kiv_autoclaim_nic nic = {"m\"}", "i", "v", "o"};
    body = ec2_body("d", "s", &nic, 1, -1);
    doc = json_loads(body.c_str(), 0, &err);
    ASSERT_NE(doc, nullptr) << body;
    // Jansson's getters answer a null argument with null, so a missing member anywhere along this
    // chain ends as a failed comparison below and not as a crash.
    json_t *first = json_array_get(json_object_get(json_object_get(doc, "metadata"), "network_interfaces"), 0);
    EXPECT_STREQ(json_string_value(json_object_get(first, "mac")), "m\"}");
    json_decref(doc);

    // text that is not UTF-8 is refused, not sent broken
    EXPECT_FALSE(kiv_autoclaim_azure_body("\xff\xfe", -1, &b));
    kiv_buffer_free(&b);
}

// The members are found by name: the document gives region, account and instance in that order,
// with an extra x, while the digest is taken over instance, account and region with no separator
// between them.
TEST(AutoclaimToken, Ec2TokenIsTheMd5OfInstanceAccountAndRegion)
{
    kiv_buffer token = {};
    ASSERT_TRUE(make_ec2_identity_token(
        R"({"region":"eu-west-1","accountId":"123456789012","instanceId":"i-0abc123","x":1})", &token));
    // MD5("i-0abc123" "123456789012" "eu-west-1") in upper-case UUID form
    EXPECT_EQ(text_of(&token), "C09215AD-DB94-4A3B-5C07-798E28FB9487");

    // In turn: instanceId is missing, accountId is a number instead of a string, and the text does
    // not parse. A number is refused rather than turned into its decimal text.
    const char *broken[] = {R"({"region":"r","accountId":"a"})", R"({"region":"r","accountId":7,"instanceId":"i"})",
                            "not json"};
    for (const char *doc : broken) {
        kiv_buffer t = {};
        EXPECT_FALSE(make_ec2_identity_token(doc, &t)) << doc;
        // A refused document must leave no half-built token behind for a caller that looks at the
        // buffer.
        EXPECT_EQ(t.size, 0u) << doc;
        kiv_buffer_free(&t);
    }
}

TEST(AutoclaimToken, SupportedHostTypes)
{
    // Runs from 0 to 8, so the neighbours of the accepted types 2, 6 and 7 are seen to be refused
    // as well.
    for (int32_t type = 0; type < 9; type++)
        EXPECT_EQ(kiv_autoclaim_is_supported(type), type == 2 || type == 6 || type == 7) << type;
}

TEST(ProvisionError, ServiceRepliesFillTheDescription)
{
    kiv_json_init();
    // One reply and the description expected from it. A member that is absent or of the wrong type
    // falls back to its default: the 400 row has code 1.5, originator 7 and a null description,
    // and comes out as "request_error", "tovan" and "Response HTTP code is 400".
    struct Case {
        uint32_t status;
        const char *reply;
        const char *originator, *code, *description;
        int64_t wait;      // -1: absent
        int64_t timeout;   // -1: absent
        // Depends on the originator as well as the code: not_found from "deploy" counts as a
        // missing deployment, the same code from "other" does not. A missing deployment without a
        // retry_timeout gets 900, while a timeout in the reply, such as 60, stands.
        bool missing;
    };
    // The limits a reply's hints are held to. A hint of 100000 comes back as max_wait and one of
    // -5 as 0; either way the field stays present instead of being dropped.
    const uint32_t max_wait = KIV_BUILD_PROV_MAX_RETRY_WAIT, max_timeout = KIV_BUILD_PROV_MAX_RETRY_TIMEOUT;
    const Case cases[] = {
        {404, R"({"code":"not_found","originator":"deploy"})", "deploy", "not_found", "Response HTTP code is 404", -1,
         900, true},
        // an integer code is its decimal text, and counts as missing too
        {404, R"({"code":404,"originator":"deploy","retry_timeout":60})", "deploy", "404", "Response HTTP code is 404",
         -1, 60, true},
        {503, R"({"code":"request_error","description":"busy","retry_wait_hint":5})", "tovan", "request_error", "busy",
         5, -1, false},
        {500, "<html>oops</html>", "tovan", "request_error", "Response HTTP code is 500", -1, -1, false},
        {400, R"({"code":1.5,"originator":7,"description":null})", "tovan", "request_error", "Response HTTP code is 400",
         -1, -1, false},
        {404, R"({"code":"not_found","originator":"other"})", "other", "not_found", "Response HTTP code is 404", -1, -1,
         false},
        // the service cannot keep the command asleep under the lock for long
        {429, R"({"code":"request_error","retry_wait_hint":100000,"retry_timeout":9999999})", "tovan", "request_error",
         "Response HTTP code is 429", max_wait, max_timeout, false},
        {429, R"({"code":"request_error","retry_wait_hint":-5,"retry_timeout":-1})", "tovan", "request_error",
         "Response HTTP code is 429", 0, 0, false},
    };
    for (const Case &c : cases) {
        // A new message for each reply, so that a hint set by an earlier row cannot pass for one
        // in this row.
        kiv_provision::error_description d;
        kiv_autoclaim_provision_error(c.status, c.reply, &d);
        EXPECT_EQ(d.originator(), c.originator) << c.reply;
        EXPECT_EQ(d.error_code(), c.code) << c.reply;
        EXPECT_EQ(d.description(), c.description) << c.reply;
        // Presence is asked for first because an absent field would read as 0, which is also a
        // valid clamped value. The signed 64-bit type holds both -1 for absent and the full
        // unsigned range.
        EXPECT_EQ(d.has_retry_wait_hint() ? (int64_t)d.retry_wait_hint() : -1, c.wait) << c.reply;
        EXPECT_EQ(d.has_retry_timeout() ? (int64_t)d.retry_timeout() : -1, c.timeout) << c.reply;
        EXPECT_EQ(kiv_autoclaim_is_deployment_missing(&d), c.missing) << c.reply;
    }
}
