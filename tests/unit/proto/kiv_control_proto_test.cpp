// Bodies the library itself exchanges with the controller, and the stored
// library and transport configurations.
#include <gtest/gtest.h>

#include "../proto/kiv_control_proto.piqi.pb.h"
#include "proto_wire.h"

using namespace kiv_test;

namespace {

// Checks how the controller's records are written to and read from protobuf bytes. Golden rows
// pair a function that fills a record with the bytes it must give; Reread rows pair received bytes
// with the expected outcome, the bytes written back and, in some rows, a check of the values. The
// tests hand these tables to shared helpers, then cover required fields, shortened input, object
// reuse, invalid UTF-8 and a null string. In byte strings a hex pair is one byte and quoted text
// stands for its own characters. A trailing false marks a record that lacks a required field.
const Golden<kiv_control_proto::idle_message> kIdle[] = {
    {"five minutes", [](kiv_control_proto::idle_message &m) { m.set_timeout(300); }, "08 ac 02"},
    {"no timeout", [](kiv_control_proto::idle_message &) {}, "", false},
};

// Tags 1a, 22 and 2a are fields 3, 4 and 5 as length-prefixed values. The second row adds fields
// 1, 2 and 6, which leave no bytes at all while unset. The platform text has 20 characters, hence
// the length 14 in hex.
const Golden<kiv_control_proto::checkin_message> kCheckins[] = {
    {"before any library configuration",
     [](kiv_control_proto::checkin_message &m) {
         m.set_app_version("1.2.3");
         m.set_kiv_version("2.24.1");
         m.set_platform("Linux-i386-libc6_2.7");
     },
     "1a 05 '1.2.3' 22 06 '2.24.1' 2a 14 'Linux-i386-libc6_2.7'"},
    {"every version",
     [](kiv_control_proto::checkin_message &m) {
         m.set_kiv_config_version("v1");
         m.set_app_config_version("a");
         m.set_app_version("1.2.3");
         m.set_kiv_version("2.24.1");
         m.set_platform("Linux-i386-libc6_2.7");
         m.set_transport_config_version("t");
     },
     "0a 02 'v1' 12 01 'a' 1a 05 '1.2.3' 22 06 '2.24.1' 2a 14 'Linux-i386-libc6_2.7' 32 01 't'"},
};

// The nested configuration is one length-prefixed block: 08 04, 10 01 and 20 06 hold log_level 4,
// log_mode 1 and compress_level 6, six bytes in total, hence 0a 06 in front. The second row is
// incomplete because config is required, while config_version is not.
const Golden<kiv_control_proto::config_input> kConfigInputs[] = {
    {"configuration with version",
     [](kiv_control_proto::config_input &m) {
         m.mutable_config()->set_log_level(kiv_config::info);
         m.mutable_config()->set_log_mode(kiv_config::log_mode_embed);
         m.mutable_config()->set_compress_level(kiv_config::compress_level_normal);
         m.set_config_version("7");
     },
     "0a 06 08 04 10 01 20 06 12 01 '7'"},
    {"version without configuration", [](kiv_control_proto::config_input &m) { m.set_config_version("7"); },
     "12 01 '7'", false},
};

const Golden<kiv_control_proto::transport_config_input> kTransportInputs[] = {
    {"nothing", [](kiv_control_proto::transport_config_input &) {}, ""},
    {"configuration with version",
     [](kiv_control_proto::transport_config_input &m) {
         m.mutable_config()->set_account_id("a");
         transport::uri *e = m.mutable_config()->add_endpoints();
         // A field that was set is written even when it holds zero or an empty string, which gives
         // 18 00 22 00. Port and uri_ref are both required, so dropping either call would leave
         // the endpoint, and with it the whole record, incomplete.
         e->set_port(0);
         e->set_uri_ref("");
         m.set_config_version("v");
     },
     "0a 09 0a 01 'a' 1a 04 18 00 22 00 12 01 'v'"},
};

const Golden<kiv_control_proto::register_input> kRegisters[] = {
    {"neither field", [](kiv_control_proto::register_input &) {}, ""},
    {"both fields",
     [](kiv_control_proto::register_input &m) {
         m.set_host_uuid("h");
         m.set_role_instance_uuid("r");
     },
     "0a 01 'h' 12 01 'r'"},
};

const Golden<kiv_control_proto::transport_config_error> kTransportErrors[] = {
    {"refusal", [](kiv_control_proto::transport_config_error &m) { m.set_reason("No endpoints in transport config"); },
     "0a 20 'No endpoints in transport config'"},
};

// Completeness reaches into the nested record: both rows have metadata, but the second lacks its
// required data_checksum. An empty checksum is enough as long as it was set, and gives the inner
// bytes 12 00.
const Golden<kiv_control_proto::get_host_metadata_output> kMetadataReplies[] = {
    {"record with an empty checksum",
     [](kiv_control_proto::get_host_metadata_output &m) { m.mutable_metadata()->set_data_checksum(""); },
     "0a 02 12 00"},
    {"record without checksum",
     [](kiv_control_proto::get_host_metadata_output &m) { m.mutable_metadata()->set_host_uuid("u"); },
     "0a 03 0a 01 'u'", false},
};

TEST(KivControlSchema, GoldenBytes)
{
    expect_golden(kIdle);
    expect_golden(kCheckins);
    expect_golden(kConfigInputs);
    expect_golden(kTransportInputs);
    expect_golden(kRegisters);
    expect_golden(kTransportErrors);
    expect_golden(kMetadataReplies);
}

TEST(KivControlSchema, MessagesWithOneRequiredString)
{
    const char *types[] = {"kiv_control_proto.error_details", "kiv_control_proto.transport_config_error",
                           "kiv_control_proto.register_error", "kiv_control_proto.get_host_metadata_error"};
    for (const char *t : types)
        expect_one_required_string(t, "reason");
}

// Rows that must fail have nothing to write back, hence nullptr. Unknown data cannot stand in for
// a required field: 10 05 is field 2 holding 5, and timeout stays unset.
const Reread<kiv_control_proto::idle_message> kIdleRead[] = {
    {"empty body", "", false, nullptr},
    {"only an unknown field", "10 05", false, nullptr},
    {"zero timeout", "08 00", true, "08 00",
     [](const kiv_control_proto::idle_message &m) { EXPECT_EQ(m.timeout(), 0u); }},
};

// An undeclared enum value goes to the unknown data and its field stays unset. Value 5 for the
// required compress_level therefore fails the parse, while value 6 for the optional host_type
// passes and its bytes 28 06 are written back.
const Reread<kiv_control_proto::config_input> kConfigRead[] = {
    {"configuration lacking log_mode", "0a 04 08 04 20 06", false, nullptr},
    {"compression level 5", "0a 06 08 04 10 01 20 05", false, nullptr},
    {"host type 6 stays inside the configuration as unknown data", "0a 08 08 04 10 01 20 06 28 06", true,
     "0a 08 08 04 10 01 20 06 28 06",
     [](const kiv_control_proto::config_input &m) {
         EXPECT_FALSE(m.config().has_host_type());
         EXPECT_FALSE(m.has_config_version());
     }},
};

// Either outer field may come alone, so a reader has to ask has_config before using the
// configuration. Once that is present, its own required fields count, down to the uri_ref missing
// from the endpoint 18 00 in the last row.
const Reread<kiv_control_proto::transport_config_input> kTransportRead[] = {
    {"version without configuration", "12 01 'v'", true, "12 01 'v'",
     [](const kiv_control_proto::transport_config_input &m) { EXPECT_FALSE(m.has_config()); }},
    {"configuration without version", "0a 03 0a 01 'a'", true, "0a 03 0a 01 'a'",
     [](const kiv_control_proto::transport_config_input &m) { EXPECT_FALSE(m.has_config_version()); }},
    {"configuration without account", "0a 06 1a 04 18 00 22 00", false, nullptr},
    {"endpoint without uri_ref", "0a 07 0a 01 'a' 1a 02 18 00", false, nullptr},
};

const Reread<kiv_control_proto::get_host_metadata_input> kMetadataRequestRead[] = {
    {"any well-formed body is kept as unknown data", "0a 01 'x'", true, "0a 01 'x'"},
};

TEST(KivControlSchema, ReadingRequestsAndMessages)
{
    expect_reread(kIdleRead);
    expect_reread(kConfigRead);
    expect_reread(kTransportRead);
    expect_reread(kMetadataRequestRead);
}

// The records are filled before the check so that the listed paths lead to real values, with [0]
// picking an element of a repeated field. A set field that is not listed, such as config_version,
// is thereby stated to be optional.
TEST(KivControlSchema, RequiredFieldsAtEveryDepth)
{
    kiv_control_proto::config_input config;
    kiv_config::config *c = config.mutable_config();
    c->set_log_level(kiv_config::warning);
    c->set_log_mode(kiv_config::log_mode_syslog);
    c->set_log_buf_size(10);
    c->set_compress_level(kiv_config::compress_level_best);
    c->set_host_type(kiv_config::host_type_standalone);
    c->set_max_checkin_interval(60);
    c->set_nivo_masquerade_enabled(false);
    config.set_config_version("1");
    expect_required_exactly(config, {"config", "config.log_level", "config.log_mode", "config.compress_level"});

    kiv_control_proto::transport_config_input transport;
    transport_config::config *t = transport.mutable_config();
    t->set_account_id("a");
    kiv_dict::elem *h = t->mutable_request_headers()->add_elem();
    h->set_key("k");
    h->mutable_value()->set_str("v");
    transport::uri *e = t->add_endpoints();
    e->set_schema(transport::https);
    e->set_host("h");
    e->set_port(1);
    e->set_uri_ref("/");
    t->add_enabled_types("hostmeta");
    transport.set_config_version("2");
    // The path config is absent here because this record may come without it, unlike config_input.
    // The second list names the alternatives of the header value that stay unset because the value
    // holds str.
    expect_required_exactly(transport,
                            {"config.account_id", "config.request_headers.elem[0].key", "config.endpoints[0].port",
                             "config.endpoints[0].uri_ref"},
                            {"config.request_headers.elem[0].value.dict", "config.request_headers.elem[0].value.list",
                             "config.request_headers.elem[0].value.b", "config.request_headers.elem[0].value.i"});

    kiv_control_proto::get_host_metadata_output reply;
    host_metadata::metadata *md = reply.mutable_metadata();
    md->set_host_uuid("u");
    md->set_data_checksum("c");
    md->set_timestamp(1);
    kiv_dict::elem *d = md->mutable_data()->add_elem();
    d->set_key("k");
    d->mutable_value()->set_str("v");
    md->mutable_transport_status()->set_response_code(200);
    md->mutable_transport_status()->set_request_error(0);
    md->mutable_transport_status()->set_details("ok");
    expect_required_exactly(reply,
                            {"metadata", "metadata.data_checksum", "metadata.data.elem[0].key",
                             "metadata.transport_status.response_code", "metadata.transport_status.request_error"},
                            {"metadata.data.elem[0].value.dict", "metadata.data.elem[0].value.list",
                             "metadata.data.elem[0].value.b", "metadata.data.elem[0].value.i"});

    kiv_control_proto::checkin_message checkin;
    checkin.set_kiv_config_version("1");
    checkin.set_app_config_version("2");
    checkin.set_app_version("3");
    checkin.set_kiv_version("4");
    checkin.set_platform("5");
    checkin.set_transport_config_version("6");
    expect_required_exactly(checkin, {});

    kiv_control_proto::register_input reg;
    reg.set_host_uuid("h");
    reg.set_role_instance_uuid("r");
    expect_required_exactly(reg, {});
}

TEST(KivControlSchema, TruncationAndReuse)
{
    // The nested length 10 is hex for 16 bytes. Two values inside take two bytes, low seven bits
    // first: 80 08 is 8 * 128 = 1024 and ac 02 is 2 * 128 + 44 = 300.
    const std::string config = wire("0a 10 08 06 10 02 18 80 08 20 09 28 02 30 ac 02 38 01 12 01 '7'");
    const std::string checkin =
        wire("0a 02 'v1' 12 01 'a' 1a 05 '1.2.3' 22 06 '2.24.1' 2a 14 'Linux-i386-libc6_2.7' 32 01 't'");
    expect_cuts_fail<kiv_control_proto::config_input>(config);
    expect_cuts_fail<kiv_control_proto::checkin_message>(checkin);
    expect_cuts_fail<kiv_control_proto::transport_config_input>(wire("0a 09 0a 01 'a' 1a 04 18 00 22 00 12 01 'v'"));
    // The library parses every "kiv_config" request into one process-wide object.
    expect_parse_replaces<kiv_control_proto::config_input>(config, wire("0a 06 08 04 10 01 20 06"));
    // The second body has no configuration, so the account and endpoint of the first must be gone
    // afterwards. A merge would keep them and change just the version to 'w'.
    expect_parse_replaces<kiv_control_proto::transport_config_input>(
        wire("0a 09 0a 01 'a' 1a 04 18 00 22 00 12 01 'v'"), wire("12 01 'w'"));
}

TEST(KivControlSchema, Utf8IsCheckedOnStringsNotOnBytes)
{
    // Bytes ff and fe cannot occur in UTF-8, and 80 is a continuation byte with no lead byte
    // before it. The record keeps such text, and the second argument is the full name of the field
    // to be reported.
    expect_bad_utf8_kept<kiv_control_proto::checkin_message>(wire("2a 02 'L' ff"),
                                                             "kiv_control_proto.checkin_message.platform");
    expect_bad_utf8_kept<kiv_control_proto::register_input>(wire("0a 01 80"),
                                                            "kiv_control_proto.register_input.host_uuid");
    expect_bad_utf8_kept<kiv_control_proto::transport_config_error>(
        wire("0a 01 fe"), "kiv_control_proto.transport_config_error.reason");
    // Fields 1, 2 and 6 are the three configuration versions. They are declared as bytes, so
    // similar values pass here without a report.
    expect_bytes_unchecked<kiv_control_proto::checkin_message>(wire("0a 01 ff 12 01 fe 32 01 80"));
}

TEST(KivControlSchemaDeathTest, NullReasonEndsTheProcess)
{
    kiv_control_proto::transport_config_error m;
    KIV_EXPECT_PROCESS_DIES(m.set_reason(static_cast<const char *>(nullptr)));
}

}  // namespace
