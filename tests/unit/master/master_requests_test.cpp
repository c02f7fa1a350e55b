// The controller's requests and messages to the master and the replies they
// get, read back from the packet each handler builds.
#include "../proto/master_proto.piqi.pb.h"
#include "kiv_command.h"
#include "kiv_proto.h"
#include "master_fixture.h"

namespace {

// Calls the master's request and message handlers directly in the test process and checks what
// they answer and what they change. request() serialises a protobuf message and passes it to
// raw(), which runs the handler, fetches the finished packet and decodes it into a Reply. A
// request that cannot be understood is answered by a protocol error in the packet header, while
// one that was understood but failed carries its reason in the body, where reason() reads it. The
// tests then compare the instance list, the stored configuration and the health items with the
// reply.
const ::testing::Environment *const kSystemLayer = ::testing::AddGlobalTestEnvironment(new KivSystemLayer);

// Status stays -1 when the handler left no packet, or one without a response header.
struct Reply {
    int status = -1;             // kiv_proto::response_status
    int protocol_code = 0;
    std::string protocol_text;
    std::string body;
};

class Requests : public MasterTest {
protected:
    static Reply request(const std::string &name, const google::protobuf::MessageLite *body = nullptr)
    {
        std::string bytes;
        // The partial form does not insist on required fields, so an incomplete message can be
        // sent too. Without a message the request goes out with zero bytes.
        if (body != nullptr)
            body->SerializePartialToString(&bytes);
        return raw(name, bytes);
    }

    static Reply raw(const std::string &name, const std::string &bytes)
    {
        // The handler returns 0 for refused and failed requests as well; the outcome is only in
        // the packet.
        EXPECT_EQ(0, request_handler(name.c_str(), (const uint8_t *)bytes.data(), (uint32_t)bytes.size()));
        const uint8_t *data = nullptr;
        uint32_t len = 0;
        Reply reply;
        if (!kiv_proto_finish_packet(&data, &len))
            return reply;
        kiv_proto::header header;
        const uint8_t *b = nullptr;
        if (!kiv_proto_parse_packet(data, len, &header, &b) || !header.has_response())
            return reply;
        reply.status = header.response().status();
        reply.protocol_code = header.response().protocol_error_code();
        reply.protocol_text = header.response().protocol_error_details();
        // The header gives the body's length. The bytes are copied, so a Reply stays valid when a
        // later request builds its own packet.
        if (b != nullptr)
            reply.body.assign((const char *)b, header.response().size());
        return reply;
    }

    static std::string reason(const Reply &reply)
    {
        master_proto::error_details details;
        return details.ParseFromString(reply.body) ? details.reason() : "<no error_details>";
    }

    static master_proto::execute_output execute(const std::string &line, const char *input = nullptr,
                                                const char *cwd = nullptr)
    {
        master_proto::execute_input in;
        in.set_command_line(line);
        // A null argument leaves the field unset, which protobuf keeps apart from a field set to
        // an empty string.
        if (input != nullptr)
            in.set_standard_input(input);
        if (cwd != nullptr)
            in.set_current_directory(cwd);
        Reply reply = request("execute", &in);
        // An ok status means only that the request was carried out; the command's own failure is
        // in exit_code.
        EXPECT_EQ(kiv_proto::response_status_ok, reply.status);
        master_proto::execute_output out;
        EXPECT_TRUE(out.ParseFromString(reply.body));
        return out;
    }
};

TEST_F(Requests, UnknownAndUnparsable)
{
    Reply unknown = raw("no_such_request", "");
    EXPECT_EQ(kiv_proto::response_status_protocol_error, unknown.status);
    EXPECT_EQ(404, unknown.protocol_code);
    EXPECT_EQ("unknown unix master request name", unknown.protocol_text);

    master_proto::config_input no_count;
    no_count.add_client()->set_name("a");   // instance_count is required
    struct Case {
        const char *name;
        std::string body;
    };
    // Both bytes of "\xff\xff" have the continuation bit set, so the field tag never ends and the
    // data is malformed. An empty body is well-formed protobuf, so the four requests sent with one
    // are refused for the fields it lacks.
    const Case cases[] = {
        {"master_config", no_count.SerializePartialAsString()},
        {"restart", ""},
        {"restart_clients_of_type", "\xff\xff"},
        {"rollback", ""},
        {"execute", ""},
        {"reprovision", ""},
    };
    for (const Case &c : cases) {
        Reply reply = raw(c.name, c.body);
        EXPECT_EQ(kiv_proto::response_status_protocol_error, reply.status) << c.name;
        EXPECT_EQ(400, reply.protocol_code) << c.name;
        EXPECT_EQ("failed to parse request parameters", reply.protocol_text) << c.name;
    }
}

TEST_F(Requests, RestartRequests)
{
    master_proto::restart_client_input restart;
    restart.set_name("nobody0");
    Reply r = request("restart", &restart);
    EXPECT_EQ(kiv_proto::response_status_error, r.status);
    EXPECT_EQ("Unable to restart instance", reason(r));
    EXPECT_TRUE(has_health("Unable to restart instance nobody0, instance not found"));

    // Restarting everything, or a type without instances, succeeds with an empty list; only a
    // single named instance has to exist.
    EXPECT_EQ(kiv_proto::response_status_ok, request("restart_all").status);
    master_proto::restart_clients_of_type_input type;
    type.set_name("nothing");
    EXPECT_EQ(kiv_proto::response_status_ok, request("restart_clients_of_type", &type).status);

    program("zo-client");
    ASSERT_NE(nullptr, start_client("client", 0));
    // The script must have logged its first start before it is stopped, or the count would never
    // reach 2. "client0" below is the program name followed by the index.
    ASSERT_TRUE(wait_starts("zo-client", 1));
    restart.set_name("client0");
    EXPECT_EQ(kiv_proto::response_status_ok, request("restart", &restart).status);
    EXPECT_TRUE(wait_starts("zo-client", 2));
}

TEST_F(Requests, StartUpdater)
{
    Reply missing = request("start_updater");
    EXPECT_EQ(kiv_proto::response_status_error, missing.status);
    EXPECT_EQ("Unable to start updater", reason(missing));
    program("zo-updater");
    EXPECT_EQ(kiv_proto::response_status_ok, request("start_updater").status);
    EXPECT_EQ("updater:0", list());
}

TEST_F(Requests, MasterConfig)
{
    program("zo-a");
    master_proto::config_input config;
    master_proto::client_config *a = config.add_client();
    a->set_name("a");
    a->set_instance_count(2);
    config.set_config_version("v9");
    EXPECT_EQ(kiv_proto::response_status_ok, request("master_config", &config).status);
    EXPECT_EQ("a:0 a:1", list());
    EXPECT_TRUE(kiv_test_exists(etc("master.conf")));
    EXPECT_STREQ("v9", master_config_version());

    // A component that is not installed: nothing changes, nothing is stored.
    master_proto::config_input bad = config;
    // The copy asks for one instance instead of two. Had it been applied, a:1 would be gone, so
    // the unchanged list and the version "v9" show that the component check comes before both
    // starting and storing.
    bad.set_config_version("v10");
    bad.mutable_client(0)->set_instance_count(1);
    component_proto::component_info *info = bad.mutable_client(0)->mutable_info();
    // The "%s" must come back literally in the reason and the health item, which fails if the name
    // is ever used as a format string.
    info->set_name("50%s-pkg");
    info->set_type(component_proto::package);
    info->set_version("1");
    info->mutable_file()->set_name("f");
    info->mutable_file()->set_sha1("");
    info->add_version_command()->set_command_line("/nonexistent/tool");
    Reply r = request("master_config", &bad);
    EXPECT_EQ(kiv_proto::response_status_error, r.status);
    master_proto::config_error_details details;
    ASSERT_TRUE(details.ParseFromString(r.body));
    const std::string expect =
        "Unable to apply config, the following components are not installed or have a problem: 50%s-pkg";
    EXPECT_EQ(expect, details.reason());
    ASSERT_EQ(1, details.missing_components_size());
    EXPECT_TRUE(has_health(expect));
    EXPECT_EQ("a:0 a:1", list());
    EXPECT_STREQ("v9", master_config_version());

    // A configuration that cannot be stored runs, but is answered as a
    // failure: the next start would run the stored one.
    master_proto::config_input more = config;
    more.set_config_version("v11");
    more.mutable_client(0)->set_instance_count(3);
    {
        // The shortage of room lasts only for this block, so the checks and requests after it can
        // write files again.
        KivNoRoomForFiles full;
        r = request("master_config", &more);
    }
    EXPECT_EQ(kiv_proto::response_status_error, r.status);
    // Parsing clears the message first, so the zero missing components below are not affected by
    // the earlier reply.
    ASSERT_TRUE(details.ParseFromString(r.body));
    EXPECT_EQ("Unable to store config master.conf", details.reason());
    EXPECT_EQ(0, details.missing_components_size());
    EXPECT_TRUE(has_health("Unable to store config master.conf"));
    EXPECT_EQ("a:0 a:1 a:2", list());
    // Dropping the configuration held in memory makes the next read come from master.conf, which
    // still has "v9" although three instances run under "v11".
    master_commands_forget_config();
    EXPECT_STREQ("v9", master_config_version());

    // A bad program name is refused the same way.
    master_proto::config_input evil;
    evil.add_client()->set_name("../../tmp/x");
    evil.mutable_client(0)->set_instance_count(1);
    r = request("master_config", &evil);
    EXPECT_EQ(kiv_proto::response_status_error, r.status);
    EXPECT_EQ("a:0 a:1 a:2", list());
}

TEST_F(Requests, MasterUpdateAndRollback)
{
    Reply update = request("master_update");
    EXPECT_EQ(kiv_proto::response_status_error, update.status);
    // The text after the prefix is the one master_commands_update_error() gives for the same
    // situation.
    EXPECT_EQ("Master update failed: no new master version is waiting", reason(update));

    master_proto::rollback_input rollback;
    rollback.set_name("../../x");
    Reply r = request("rollback", &rollback);
    EXPECT_EQ(kiv_proto::response_status_error, r.status);
    EXPECT_EQ("Invalid program name", reason(r));

    // Nothing to go back to: the newest health item says why.
    rollback.set_name("prog");
    r = request("rollback", &rollback);
    EXPECT_EQ(kiv_proto::response_status_error, r.status);
    EXPECT_NE(std::string::npos, reason(r).find("No previous version of " + bin("zo-prog") + " exists"));

    program("zo-prog.previous");
    program("zo-prog");
    // No instance of prog is running; moving .previous to .current is enough for an ok reply.
    EXPECT_EQ(kiv_proto::response_status_ok, request("rollback", &rollback).status);
    EXPECT_TRUE(kiv_test_exists(bin("zo-prog.current")));
}

TEST_F(Requests, ReprovisionAndMessages)
{
    master_proto::reprovision_input in;
    in.set_api_key("secret-key");
    Reply r = request("reprovision", &in);
    EXPECT_EQ(kiv_proto::response_status_error, r.status);
    EXPECT_EQ("Unable to do reprovisioning", reason(r));

    std::string bytes = in.SerializeAsString();
    EXPECT_EQ(0, message_handler("reprovision", (const uint8_t *)bytes.data(), (uint32_t)bytes.size()));
    // A message without a usable body still returns 0, like the unknown name below, which is only
    // logged.
    EXPECT_EQ(0, message_handler("reprovision", nullptr, 0));
    KivLogCapture log;
    EXPECT_EQ(0, message_handler("something_else", nullptr, 0));
    EXPECT_TRUE(log.has("WEF00017", KIV_LOG_ERROR, "unknown master message name: something_else"));
}

TEST_F(Requests, ExecuteReturnsStatusAndBothStreams)
{
    std::string script = dir() / "runs/both.sh";
    ASSERT_TRUE(kiv_test_write_file(script, "#!/bin/sh\necho out\necho err >&2\nexit 3\n", 0755));
    master_proto::execute_output out = execute(script);
    // This is the plain exit code, not the wait status, which would be 3 * 256 = 768.
    EXPECT_EQ(3, out.exit_code());
    EXPECT_EQ("out\n", out.standard_output());
    EXPECT_EQ("err\n", out.standard_error());

    // cat ends only at end of input, so the handler also has to close the command's standard input
    // after writing it.
    EXPECT_EQ("hello", execute("/bin/cat", "hello").standard_output());
    EXPECT_EQ(dir().path() + "\n", execute("/bin/pwd", nullptr, dir().path().c_str()).standard_output());

    master_proto::execute_output none = execute("/nonexistent/program");
    EXPECT_NE(0, none.exit_code());
}

TEST_F(Requests, ExecuteLogsNoCommandLine)
{
    // Not even at debug level, where the command runner logs its work.
    KivLogCapture log(KIV_LOG_DEBUG);
    master_proto::execute_output out = execute("/bin/echo token-s3cr3t");
    EXPECT_EQ(0, out.exit_code());
    EXPECT_TRUE(log.has("WEF00022", KIV_LOG_WARNING, "status = 0x0"));
    EXPECT_EQ(std::string::npos, log.raw().find("s3cr3t"));
    // Hiding arguments is a setting of the whole process, so it must be off again once the request
    // is done.
    EXPECT_FALSE(kiv_system_hide_arguments());
}

TEST_F(Requests, ExecuteOutputIsCapped)
{
    std::string script = dir() / "runs/noisy.sh";
    // Three times the cap on standard output, a little on standard error.
    ASSERT_TRUE(kiv_test_write_file(script, "#!/bin/sh\nhead -c 3145728 /dev/zero\necho small >&2\nexit 0\n", 0755));
    master_proto::execute_output out = execute(script);
    EXPECT_EQ(0, out.exit_code());
    const std::string note = "\n[output truncated at 1048576 bytes]\n";
    // The expected size is 1048576 plus the 37 characters of the note, 1048613 in all. This has to
    // be an ASSERT, since substr() below throws when the output is shorter than the cap. "small"
    // is written after the flood, so its arrival shows that the excess output did not block the
    // script.
    ASSERT_EQ(MASTER_EXECUTE_OUTPUT_CAP + note.size(), out.standard_output().size());
    EXPECT_EQ(note, out.standard_output().substr(MASTER_EXECUTE_OUTPUT_CAP));
    EXPECT_EQ("small\n", out.standard_error());
    // Other commands of the process are not capped afterwards.
    EXPECT_EQ(0u, kiv_system_set_capture_cap(0));
}

}  // namespace
