// The ECS task-metadata endpoint against task-endpoint peers on the sandbox's
// loopback (the fixed 169.254.170.2:80 and addresses named by the ECS
// variables): the Fargate probe and its candidates, and the task document as
// host keys and container entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../transport/transport_peers.h"
#include "kiv_config.h"
#include "kiv_container_ecs.h"
#include "kiv_dict.h"
#include "kiv_http_conn.h"
#include "kiv_socket.h"
#include "kiv_test_support.h"

namespace {

class TaskPeer : public PeerProcess {
public:
    bool start_at(const std::string &host)
    {
        return start("metadata_peer.py", {"--host", host, "--port", "80", "--content-type", "application/json"});
    }
    // The document travels as a JSON string inside the command, so text that is itself no JSON,
    // such as "<html>", still makes a valid command for the peer.
    void task(const std::string &path, const std::string &document)
    {
        json_t *items = json_object();
        json_object_set_new(items, path.c_str(), json_string(document.c_str()));
        // json_dumps returns memory the caller must free, separate from items, so both are
        // released below.
        char *text = json_dumps(items, JSON_COMPACT);
        json_decref(command(std::string("{\"cmd\":\"items\",\"items\":") + text + "}"));
        free(text);
        json_decref(items);
    }
    // Request paths in the order the peer recorded them. A test compares the whole list, so an
    // extra request fails it just as a missing one does.
    std::vector<std::string> paths()
    {
        std::vector<std::string> out;
        json_t *recs = records();
        for (size_t i = 0; i < json_array_size(recs); i++)
            out.push_back(rec_str(json_array_get(recs, i), "path"));
        json_decref(recs);
        return out;
    }
};

const char kFixedPath[] = "/v2/metadata";

class EcsTest : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, but TearDown still runs,
    // so it may only undo things that are harmless to undo twice.
    void SetUp() override
    {
        if (!kiv_test_in_sandbox())
            GTEST_SKIP() << "binds the task-metadata address: runs in the sandbox only";
        http_init_once();
        memset(kiv_config_get_state(), 0, sizeof(kiv_config_state));
        // A Fargate endpoint found by one test is kept by the process and would answer the next
        // test without any request. The variables go too, since the machine running the tests may
        // have set them.
        kiv_container_clear_ecs_endpoint();
        unsetenv("ECS_CONTAINER_METADATA_URI_V4");
        unsetenv("ECS_CONTAINER_METADATA_URI");
        ASSERT_TRUE(fixed.start_at("169.254.170.2"));
    }
    void TearDown() override
    {
        kiv_container_clear_ecs_endpoint();
        unsetenv("ECS_CONTAINER_METADATA_URI_V4");
        unsetenv("ECS_CONTAINER_METADATA_URI");
    }

    // gtest builds a new fixture for each test, so every test starts its own peer and no answers
    // carry over.
    TaskPeer fixed;
};

// Both launch_member and more are pasted in behind a complete member, so they must be empty or
// begin with a comma. An empty launch_member gives a document without LaunchType, which the probe
// takes as Fargate.
std::string task_doc(const std::string &launch_member, const std::string &arn =
                         "arn:aws:ecs:us-east-1:111122223333:task/prod/0123abcd",
                     const std::string &more = "")
{
    return "{\"TaskARN\":\"" + arn + "\",\"Family\":\"web\"" + launch_member + more + "}";
}

TEST_F(EcsTest, ProbeTriesTheCandidatesInOrder)
{
    struct Case {
        const char *what;
        const char *v4;          // value of ECS_CONTAINER_METADATA_URI_V4 (NULL: unset)
        const char *v3;
        // An empty string stands for a reply that is not JSON. When v3 is set, the same text is
        // served at /v3/task instead.
        std::string v4_doc;      // what 127.0.0.21 answers at /v4/task
        std::string fixed_doc;   // what 169.254.170.2 answers at /v2/metadata
        bool fargate;
        // The exact requests expected at each peer. An empty list means that the peer must not be
        // asked at all, as with the fixed address once the V4 variable has led to an EC2 task.
        std::vector<std::string> v4_paths, fixed_paths;
    };
    const Case cases[] = {
        {"the V4 variable, Fargate", "http://127.0.0.21/v4", nullptr, task_doc(",\"LaunchType\":\"FARGATE\""),
         task_doc(""), true, {"/v4/task"}, {}},
        {"no variable: the fixed address, no launch type", nullptr, nullptr, "", task_doc(""), true, {},
         {kFixedPath}},
        {"an EC2 task stops the probe", "http://127.0.0.21/v4", nullptr, task_doc(",\"LaunchType\":\"EC2\""),
         task_doc(""), false, {"/v4/task"}, {}},
        {"empty variable, then no TaskARN, then the fixed one", "", "http://127.0.0.21/v3", "{\"Family\":\"x\"}",
         task_doc(",\"LaunchType\":\"fargate\""), true, {"/v3/task"}, {kFixedPath}},
        {"not a URL", "127.0.0.21/v4", nullptr, "", task_doc(""), true, {}, {kFixedPath}},
        {"nothing answers", nullptr, nullptr, "", "", false, {}, {kFixedPath}},
    };
    TaskPeer other;
    ASSERT_TRUE(other.start_at("127.0.0.21"));
    for (const Case &c : cases) {
        // Without this, the Fargate endpoint kept from the case before would be returned and no
        // path would be recorded.
        kiv_container_clear_ecs_endpoint();
        other.clear();
        fixed.clear();
        std::string v4_path = c.v3 != nullptr ? "/v3/task" : "/v4/task";
        other.task(v4_path, c.v4_doc.empty() ? "not json" : c.v4_doc);
        fixed.task(kFixedPath, c.fixed_doc.empty() ? "{}" : c.fixed_doc);
        // An empty value is set as such, not unset: the fourth case needs the variable present but
        // empty.
        c.v4 ? setenv("ECS_CONTAINER_METADATA_URI_V4", c.v4, 1) : unsetenv("ECS_CONTAINER_METADATA_URI_V4");
        c.v3 ? setenv("ECS_CONTAINER_METADATA_URI", c.v3, 1) : unsetenv("ECS_CONTAINER_METADATA_URI");
        EXPECT_EQ(kiv_container_is_fargate(), c.fargate) << c.what;
        EXPECT_EQ(other.paths(), c.v4_paths) << c.what;
        EXPECT_EQ(fixed.paths(), c.fixed_paths) << c.what;
        // A Fargate endpoint is kept and not asked again; any other finding is.
        size_t asked = c.v4_paths.size() + c.fixed_paths.size();
        EXPECT_EQ(kiv_container_is_fargate(), c.fargate) << c.what;
        // With the empty V4 variable, two requests lead to a Fargate endpoint and the total stays
        // 2. The EC2 case asks once per call, so its total goes from 1 to 2.
        EXPECT_EQ(other.paths().size() + fixed.paths().size(), c.fargate ? asked : 2 * asked) << c.what;
    }
}

TEST_F(EcsTest, FetchParametersNeedAFargateEndpoint)
{
    KivLogCapture log;
    kiv_http_conn conn;
    fixed.task(kFixedPath, task_doc(",\"LaunchType\":\"EC2\""));
    EXPECT_FALSE(kiv_container_get_ecs_task_meta_conn(&conn));
    EXPECT_TRUE(log.has("KIV02201", KIV_LOG_ERROR));
    // No clearing is needed in between: the EC2 finding was not kept, so the next call probes
    // again and meets the new document.
    fixed.task(kFixedPath, task_doc(""));
    ASSERT_TRUE(kiv_container_get_ecs_task_meta_conn(&conn));
    EXPECT_STREQ(conn.host, "169.254.170.2");
    // The base path has no leading slash, unlike the path the peer records.
    EXPECT_STREQ(conn.base_path, "v2/metadata");
    EXPECT_STREQ(conn.proxy, "");
    EXPECT_EQ(conn.use_client_cert, 0);
    EXPECT_EQ(conn.follow_redirects, 0);
    EXPECT_EQ(conn.transfer_timeout_ms, 120000);
    EXPECT_STREQ(conn.accept_type, "application/json");
}

// The document as "key=value" lines; nested dicts and lists in JSON-ish text.
std::string show(const kiv_dict::value &v);
// Every entry ends in ";", the last one too, so a test can search for "{id=c1;" without also
// matching a longer id.
std::string show(const kiv_dict::dict &d)
{
    std::string out = "{";
    for (const kiv_dict::elem &e : d.elem())
        out += e.key() + "=" + show(e.value()) + ";";
    return out + "}";
}
// Tries string, list and dict in turn and recurses through the dict form. A number or flag comes
// out as "?", so only its presence can be tested this way.
std::string show(const kiv_dict::value &v)
{
    if (const char *s = kiv_dict_value_get_str(&v))
        return s;
    if (const kiv_dict::list *l = kiv_dict_value_get_list(&v)) {
        std::string out = "[";
        // The comma goes before every element but the first, giving "[web:2,web:latest]".
        for (int i = 0; i < l->elem_size(); i++)
            out += (i ? "," : "") + show(l->elem(i));
        return out + "]";
    }
    if (const kiv_dict::dict *d = kiv_dict_value_get_dict(&v))
        return show(*d);
    return "?";
}
// Flattens the top level only; nested values become text. Should a key occur twice, the later
// value wins.
std::map<std::string, std::string> keys_of(const kiv_dict::dict &doc)
{
    std::map<std::string, std::string> out;
    for (const kiv_dict::elem &e : doc.elem())
        out[e.key()] = show(e.value());
    return out;
}

TEST_F(EcsTest, TaskArnForms)
{
    struct Case {
        const char *arn;
        const char *region, *account, *instance;   // NULL: key absent
    };
    // Region and account are the fourth and fifth fields between colons. The instance is what
    // follows the first "/" or ":" after "task", so "task/prod/0123abcd" keeps its inner slash as
    // "prod/0123abcd".
    const Case cases[] = {
        {"arn:aws:ecs:us-east-1:111122223333:task/prod/0123abcd", "us-east-1", "111122223333", "prod/0123abcd"},
        {"arn:aws:ecs:eu-west-1:111122223333:task/0123abcd", "eu-west-1", "111122223333", "0123abcd"},
        {"arn:aws:ecs:eu-west-1:111122223333:task", "eu-west-1", "111122223333", nullptr},   // no "/"
        {"arn:aws:ecs:eu-west-1:111122223333:task:seventh", "eu-west-1", "111122223333", "seventh"},
        {"arn:aws:ecs:eu-west-1", "eu-west-1", nullptr, nullptr},
        {"arn:aws", nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        kiv_container_clear_ecs_endpoint();
        fixed.task(kFixedPath, task_doc("", c.arn, ",\"Revision\":12"));
        kiv_dict::dict doc;
        ASSERT_TRUE(kiv_container_fetch_ecs_task_metadata(&doc)) << c.arn;
        std::map<std::string, std::string> got = keys_of(doc);
        auto check = [&](const char *key, const char *want) {
            // Absence is tested with count, because got[key] would insert an empty string and hide
            // the difference.
            if (want == nullptr)
                EXPECT_EQ(got.count(key), 0u) << c.arn << " " << key;
            else
                EXPECT_EQ(got[key], want) << c.arn << " " << key;
        };
        check("ec2_region", c.region);
        check("ec2_account_id", c.account);
        check("ec2_instance_id", c.instance);
        // Family and Revision joined by a colon. Revision is a number here and a string in the
        // test with containers, and both forms must work.
        EXPECT_EQ(got["ec2_ami_id"], "web:12");
        EXPECT_EQ(got["ec2_instance_type"], "fargate");
    }
}

TEST_F(EcsTest, TaskDocumentWithContainers)
{
    // In a raw string the \n stays a JSON escape, so the parsed zone holds a real line break. The
    // containers are listed as c2, c1 to show that the output is sorted.
    std::string containers = R"(,"LaunchType":"FARGATE","Revision":"7","AvailabilityZone":"us-east-1b\nx",)"
        R"("Containers":[)"
        R"({"DockerId":"c2","DockerName":"app","ImageID":"sha256:aa","Image":"web:2","CreatedAt":"2024-01-01",)"
        R"("Labels":{"com.amazonaws.ecs.cluster":"prod","replicas":3,"debug":false},)"
        R"("Networks":[{"NetworkMode":"awsvpc","IPv4Addresses":["10.0.1.5"],"MACAddress":"0a:00:00:00:00:01",)"
        R"("PrivateDNSName":"ip-10-0-1-5.internal","PublicDNSName":"ec2-1.example"},)"
        R"({"NetworkMode":"other","PublicDNSName":"ec2-2.example","IPv4Addresses":["10.0.1.6"]}]},)"
        R"({"DockerId":"c1","ImageID":"sha256:aa","Image":"web:latest"},)"
        R"({"DockerId":"no-image"}])";
    fixed.task(kFixedPath, task_doc("", "arn:aws:ecs:us-east-1:111122223333:task/prod/0123abcd", containers));
    kiv_dict::dict doc;
    ASSERT_TRUE(kiv_container_fetch_ecs_task_metadata(&doc));
    std::map<std::string, std::string> got = keys_of(doc);
    EXPECT_EQ(got["ec2_ami_id"], "web:7");
    EXPECT_EQ(got["ec2_instance_type"], "fargate");
    // The value ends at the line break, so the "x" behind it is gone.
    EXPECT_EQ(got["ec2_availability_zone"], "us-east-1b");
    // The document has no account member; this number comes out of the ARN.
    EXPECT_EQ(got["account_ids"], "[111122223333]");
    // The first network with a public name names the host.
    EXPECT_EQ(got["public_hostname"], "ec2-1.example");
    EXPECT_EQ(got["local_hostname"], "ip-10-0-1-5.internal");
    EXPECT_EQ(got["macs"], "[0a:00:00:00:00:01]");
    const std::string &cm = got["container_metadata"];
    // Sorted entries, one image with both names, the runtime.
    EXPECT_LT(cm.find("{id=c1;"), cm.find("{id=c2;")) << cm;
    // A container with an id but neither ImageID nor Image is left out entirely.
    EXPECT_EQ(cm.find("no-image"), std::string::npos) << cm;
    // Both containers carry the image id sha256:aa, so their names are gathered in one entry
    // instead of two.
    EXPECT_NE(cm.find("images=[{id=sha256:aa;repo_tags=[web:2,web:latest];}]"), std::string::npos) << cm;
    EXPECT_NE(cm.find("runtime_name=fargate"), std::string::npos) << cm;
    EXPECT_NE(cm.find("network_mode=awsvpc"), std::string::npos) << cm;
    EXPECT_EQ(cm.find("network_mode=other"), std::string::npos) << cm;
    // The second network loses its mode and public name to the first, but its address is still
    // listed.
    EXPECT_NE(cm.find("10.0.1.6"), std::string::npos) << cm;
}

TEST_F(EcsTest, FetchFailsWithoutADocument)
{
    fixed.task(kFixedPath, task_doc(""));
    // Probing first, while the document is good, keeps the endpoint. The failure below then comes
    // from reading the document and not from the probe, which would log KIV02201.
    ASSERT_TRUE(kiv_container_is_fargate());
    // The endpoint now answers with something that is not JSON.
    fixed.task(kFixedPath, "<html>");
    KivLogCapture log;
    kiv_dict::dict doc;
    EXPECT_FALSE(kiv_container_fetch_ecs_task_metadata(&doc));
    EXPECT_TRUE(log.has("KIV02205", KIV_LOG_ERROR));
}

}  // namespace
