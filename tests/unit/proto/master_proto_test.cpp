// The master's request, message and reply bodies and its stored configuration.
#include <gtest/gtest.h>

#include "../proto/master_proto.piqi.pb.h"
#include "proto_wire.h"

using namespace kiv_test;

namespace {

// Pins the wire format of the master's protobuf messages with tables of hand-written bytes. Golden
// rows fill a message, compare what it writes with the expected bytes and read those back; Reread
// rows start from bytes and state whether they parse and what the fields then hold. The tests pass
// these tables to the templates in proto_wire.h, so a new case is just a new row. Further tests
// build messages directly to cover required fields, truncated input, object reuse, invalid UTF-8
// and operations that end the process.
const Golden<master_proto::config_input> kConfigs[] = {
    {"no client at all", [](master_proto::config_input &) {}, ""},
    {"one client with its component",
     [](master_proto::config_input &m) {
         master_proto::client_config *c = m.add_client();
         c->set_name("zo-agent");
         c->set_instance_count(2);
         // The component takes the 16 bytes of INFO_WIRE, hence its length 10 in hex. The client
         // body is then 10 bytes of name, 2 of count and 18 of component, 30 in all: the 1e after
         // the first tag.
         fill_info(c->mutable_info());
         m.set_config_version("42");
     },
     "0a 1e 0a 08 'zo-agent' 10 02 1a 10 " INFO_WIRE " 12 02 '42'"},
    {"two clients without component",
     [](master_proto::config_input &m) {
         master_proto::client_config *c = m.add_client();
         c->set_name("zo-a");
         c->set_instance_count(1);
         c = m.add_client();
         c->set_name("zo-b");
         // A count of 0 that was set is still written, as 10 00, because presence is tracked apart
         // from the value.
         c->set_instance_count(0);
     },
     "0a 08 0a 04 'zo-a' 10 01 0a 08 0a 04 'zo-b' 10 00"},
    {"a client without instance count",
     [](master_proto::config_input &m) { m.add_client()->set_name("zo-a"); }, "0a 06 0a 04 'zo-a'", false},
};

// Field 101 with wire type 2 gives the tag 101 * 8 + 2 = 810, which is 6 * 128 + 42. The low seven
// bits go first with the continuation bit set, so the tag reads aa 06.
const Golden<master_proto::config_error_details> kConfigErrors[] = {
    {"reason alone is field 1 alone",
     [](master_proto::config_error_details &m) { m.set_reason("Unable to apply config"); },
     "0a 16 'Unable to apply config'"},
    {"missing components take two-byte tags",
     [](master_proto::config_error_details &m) {
         m.set_reason("x");
         m.add_missing_components("a");
         m.add_missing_components("bb");
     },
     "0a 01 'x' aa 06 01 'a' aa 06 02 'bb'"},
};

const Golden<master_proto::config_error> kUnusedConfigErrors[] = {
    {"same layout as config_error_details",
     [](master_proto::config_error &m) {
         m.set_reason("x");
         m.add_missing_components("a");
     },
     "0a 01 'x' aa 06 01 'a'"},
};

const Golden<master_proto::execute_input> kExecuteInputs[] = {
    {"command line only", [](master_proto::execute_input &m) { m.set_command_line("ls"); }, "0a 02 'ls'"},
    {"with directory and input",
     [](master_proto::execute_input &m) {
         m.set_command_line("ls");
         m.set_current_directory("/");
         m.set_standard_input("y");
     },
     "0a 02 'ls' 12 01 '/' 1a 01 'y'"},
};

// exit_code is zig-zag coded, so 0, -1 and 2 are written as 0, 1 and 4. All three fields are
// required: the rows set even empty strings explicitly, since a field left out would make the read
// back fail.
const Golden<master_proto::execute_output> kExecuteOutputs[] = {
    {"a command that did not run: exit code -1 is zig-zag 1",
     [](master_proto::execute_output &m) {
         m.set_exit_code(-1);
         m.set_standard_output("");
         m.set_standard_error("");
     },
     "08 01 12 00 1a 00"},
    {"captured output",
     [](master_proto::execute_output &m) {
         m.set_exit_code(0);
         m.set_standard_output("out");
         m.set_standard_error("err");
     },
     "08 00 12 03 'out' 1a 03 'err'"},
    {"exit code 2", [](master_proto::execute_output &m) {
         m.set_exit_code(2);
         m.set_standard_output("");
         m.set_standard_error("e");
     },
     "08 04 12 00 1a 01 'e'"},
};

TEST(MasterSchema, GoldenBytes)
{
    expect_golden(kConfigs);
    expect_golden(kConfigErrors);
    expect_golden(kUnusedConfigErrors);
    expect_golden(kExecuteInputs);
    expect_golden(kExecuteOutputs);
}

TEST(MasterSchema, MessagesWithOneRequiredString)
{
    // The types are looked up by name at run time, so a misspelled entry fails the test and not
    // the build. The helper also demands that the message has exactly one field: a message that
    // gains a second one, even optional, no longer belongs in this list.
    const struct {
        const char *type, *field;
    } cases[] = {
        {"master_proto.error_details", "reason"},
        {"master_proto.restart_client_input", "name"},
        {"master_proto.restart_client_error", "reason"},
        {"master_proto.restart_clients_of_type_input", "name"},
        {"master_proto.restart_clients_of_type_error", "reason"},
        {"master_proto.start_updater_error", "reason"},
        {"master_proto.restart_all_clients_error", "reason"},
        {"master_proto.master_update_error", "reason"},
        {"master_proto.reprovision_input", "api_key"},
        {"master_proto.reprovision_error", "reason"},
        {"master_proto.deprovision_error", "reason"},
        {"master_proto.rollback_input", "name"},
        {"master_proto.rollback_error", "reason"},
        {"master_proto.execute_error", "reason"},
    };
    for (const auto &c : cases)
        expect_one_required_string(c.type, c.field);
}

// A required field missing at any depth fails the whole parse, not just the client that lacks it.
// The type value 3 is not declared, so the parser sets it aside as unknown data and the required
// type then counts as missing.
const Reread<master_proto::config_input> kReceivedConfigs[] = {
    {"version only: an empty configuration", "12 01 'v'", true, "12 01 'v'",
     [](const master_proto::config_input &m) {
         EXPECT_EQ(m.client_size(), 0);
         EXPECT_TRUE(m.has_config_version());
     }},
    {"the only client lacks instance_count", "0a 05 0a 03 'abc'", false, nullptr},
    {"the component's file lacks sha1", "0a 14 0a 01 'n' 10 01 1a 0d 0a 01 'a' 10 01 1a 01 '1' 22 03 0a 01 'f'",
     false, nullptr},
    {"the component's type is 3", "0a 17 0a 01 'n' 10 01 1a 10 0a 01 'a' 10 03 1a 01 '1' 22 06 0a 01 'f' 12 01 's'",
     false, nullptr},
    {"a client without component", "0a 05 0a 01 'n' 10 01", true, "0a 05 0a 01 'n' 10 01",
     [](const master_proto::config_input &m) { EXPECT_FALSE(m.client(0).has_info()); }},
};

// Absent and empty differ on the wire: 12 00 makes an empty directory present, while leaving tag
// 12 out keeps it unset. The has_ methods tell the two apart.
const Reread<master_proto::execute_input> kReceivedExecutes[] = {
    {"command line only: neither directory nor input", "0a 02 'ls'", true, "0a 02 'ls'",
     [](const master_proto::execute_input &m) {
         EXPECT_FALSE(m.has_current_directory());
         EXPECT_FALSE(m.has_standard_input());
     }},
    {"an empty directory is a present directory", "0a 02 'ls' 12 00", true, "0a 02 'ls' 12 00",
     [](const master_proto::execute_input &m) {
         EXPECT_TRUE(m.has_current_directory());
         EXPECT_FALSE(m.has_standard_input());
     }},
    {"no command line", "12 01 '/'", false, nullptr},
};

const Reread<master_proto::restart_client_input> kReceivedRestarts[] = {
    {"an empty name parses", "0a 00", true, "0a 00",
     [](const master_proto::restart_client_input &m) { EXPECT_TRUE(m.has_name()); }},
};

// In the second row the undeclared field 5 is kept as unknown data and written back after reason.
// A wrong tag therefore shows up as an empty list and not as a parse error.
const Reread<master_proto::config_error_details> kReceivedConfigErrors[] = {
    {"missing components without reason", "aa 06 01 'a'", false, nullptr},
    {"a one-byte tag for field 101 does not exist: 0x2a is field 5", "0a 01 'x' 2a 01 'a'", true,
     "0a 01 'x' 2a 01 'a'",
     [](const master_proto::config_error_details &m) { EXPECT_EQ(m.missing_components_size(), 0); }},
};

TEST(MasterSchema, ReadingRequestBodies)
{
    expect_reread(kReceivedConfigs);
    expect_reread(kReceivedExecutes);
    expect_reread(kReceivedRestarts);
    expect_reread(kReceivedConfigErrors);
}

TEST(MasterSchema, RequiredFieldsAtEveryDepth)
{
    master_proto::config_input config;
    master_proto::client_config *c = config.add_client();
    c->set_name("zo-agent");
    c->set_instance_count(1);
    fill_info(c->mutable_info());
    config.set_config_version("v");
    // The component is optional, so dropping client[0].info whole still parses, but once it is
    // present its own required fields count. The second set names what fill_info leaves unset and
    // is compared exactly: a field added to the component schema must be set there or listed here.
    expect_required_exactly(config,
                            {"client[0].name", "client[0].instance_count", "client[0].info.name",
                             "client[0].info.type", "client[0].info.version", "client[0].info.file",
                             "client[0].info.file.name", "client[0].info.file.sha1"},
                            {"client[0].info.file.sources", "client[0].info.other_files", "client[0].info.deps",
                             "client[0].info.version_command", "client[0].info.install_command",
                             "client[0].info.remove_command", "client[0].info.start_command",
                             "client[0].info.stop_command"});

    master_proto::execute_input in;
    in.set_command_line("ls");
    in.set_current_directory("/");
    in.set_standard_input("");
    expect_required_exactly(in, {"command_line"});

    master_proto::execute_output out;
    out.set_exit_code(0);
    out.set_standard_output("");
    out.set_standard_error("");
    expect_required_exactly(out, {"exit_code", "standard_output", "standard_error"});

    master_proto::config_error_details details;
    details.set_reason("r");
    details.add_missing_components("m");
    expect_required_exactly(details, {"reason"});
    master_proto::config_error unused;
    unused.set_reason("r");
    unused.add_missing_components("m");
    expect_required_exactly(unused, {"reason"});
}

TEST(MasterSchema, TruncationAndReuse)
{
    // These are 36 bytes whose top-level fields end at 32 and 36. A cut at 32 leaves a complete
    // client without a version, which may parse and must then write the same 32 bytes; the other
    // cuts fall inside a field and must fail.
    const std::string config = wire("0a 1e 0a 08 'zo-agent' 10 02 1a 10 " INFO_WIRE " 12 02 '42'");
    expect_cuts_fail<master_proto::config_input>(config);
    expect_cuts_fail<master_proto::config_error_details>(wire("0a 01 'x' aa 06 01 'a' aa 06 02 'bb'"));
    expect_cuts_fail<master_proto::execute_output>(wire("08 00 12 03 'out' 1a 03 'err'"));
    // The master parses each request kind into one process-wide object.
    expect_parse_replaces<master_proto::config_input>(config, wire("0a 08 0a 04 'zo-b' 10 00"));
    // An empty body is a complete config_input, so this parse succeeds and must leave neither the
    // earlier client nor the version behind.
    expect_parse_replaces<master_proto::config_input>(config, wire(""));
    expect_parse_replaces<master_proto::execute_input>(wire("0a 02 'ls' 12 01 '/' 1a 01 'y'"), wire("0a 01 'w'"));
}

TEST(MasterSchema, CommandOutputIsSentWhateverItsBytes)
{
    // The bytes ff and fe occur in no valid UTF-8 text. The empty standard_error, 1a 00, is needed
    // because the field is required and the helper stops when the parse fails.
    expect_bad_utf8_kept<master_proto::execute_output>(wire("08 00 12 02 ff fe 1a 00"),
                                                       "master_proto.execute_output.standard_output");
}

// Each statement runs in a child process, so the objects built here are unchanged from one check
// to the next. The config holds one client, which makes index 1 the first out of range.
TEST(MasterSchemaDeathTest, CheckedOperationsEndTheProcess)
{
    master_proto::error_details reply;
    master_proto::config_input config;
    config.add_client()->set_name("a");
    KIV_EXPECT_PROCESS_DIES(reply.set_reason(static_cast<const char *>(nullptr)));
    KIV_EXPECT_PROCESS_DIES((void)config.client(1));
    KIV_EXPECT_PROCESS_DIES(config.MergeFrom(config));
}

}  // namespace
