// Packet heads of the control channel (lite runtime).
#include <gtest/gtest.h>

#include "../proto/kiv_proto.piqi.pb.h"
#include "proto_wire.h"

using namespace kiv_test;

namespace {

// Checks the bytes of the packet heads: requests, responses, messages and section headers, and the
// outer header that wraps the first three. The tables fix what is written and what is accepted on
// reading, including damaged input and undeclared values. The tests after them cover shortened
// heads, reuse of one object, defaults, type names, text that is not UTF-8 and enum values. A head
// that lacks a required field fails to parse, and if it is nested it makes the outer header fail
// as well.
const Golden<kiv_proto::request> kRequests[] = {
    {"name only", [](kiv_proto::request &m) { m.set_name("kiv_config"); }, "0a 0a 'kiv_config'"},
    {"with body size",
     [](kiv_proto::request &m) {
         m.set_name("kiv_config");
         m.set_size(5);
     },
     "0a 0a 'kiv_config' 10 05"},
};

// Status numbers take two bytes with the low seven bits first: 200 = 128 + 72 gives c8 01, and
// 1000 = 7 * 128 + 104 gives e8 07. Tags aa 06 and b2 06 are fields 101 and 102, too high for a
// one-byte tag. In 22 22 the first byte is the tag of field 4 and the second the length, 34
// characters.
const Golden<kiv_proto::response> kResponses[] = {
    {"200 without body carries size 0",
     [](kiv_proto::response &m) {
         m.set_status(kiv_proto::response_status_ok);
         m.set_size(0);
         m.set_instance_id("master0");
         m.set_request_name("restart");
     },
     "08 c8 01 10 00 aa 06 07 'master0' b2 06 07 'restart'"},
    {"500 with a body",
     [](kiv_proto::response &m) {
         m.set_status(kiv_proto::response_status_error);
         m.set_size(12);
         m.set_instance_id("m");
         m.set_request_name("x");
     },
     "08 f4 03 10 0c aa 06 01 'm' b2 06 01 'x'"},
    {"protocol error 400 carries no size",
     [](kiv_proto::response &m) {
         m.set_status(kiv_proto::response_status_protocol_error);
         m.set_protocol_error_code(kiv_proto::protocol_error_code_bad_request);
         m.set_protocol_error_details("failed to parse request parameters");
         m.set_instance_id("m");
         m.set_request_name("x");
     },
     "08 e8 07 18 90 03 22 22 'failed to parse request parameters' aa 06 01 'm' b2 06 01 'x'"},
    {"the default status is written once it is set",
     [](kiv_proto::response &m) {
         // Reading the default and setting it again changes the record: the field becomes present
         // and is written, here as 200 and 404.
         m.set_status(m.status());
         m.set_protocol_error_code(m.protocol_error_code());
         m.set_instance_id("");
         m.set_request_name("");
     },
     "08 c8 01 18 94 03 aa 06 00 b2 06 00"},
    {"an empty instance id goes out without the field, and cannot be read back",
     [](kiv_proto::response &m) {
         // The required instance id is never set in this row, so no aa 06 appears. In the row
         // above it was set to an empty string, which gives aa 06 00 and a complete record.
         m.set_status(kiv_proto::response_status_ok);
         m.set_size(0);
         m.set_request_name("restart");
     },
     "08 c8 01 10 00 b2 06 07 'restart'", false},
};

const Golden<kiv_proto::message> kMessages[] = {
    {"check-in",
     [](kiv_proto::message &m) {
         m.set_name("kiv_hello");
         m.set_size(0);
         m.set_instance_id("updater0");
     },
     "0a 09 'kiv_hello' 10 00 1a 08 'updater0'"},
    {"without instance id",
     [](kiv_proto::message &m) {
         m.set_name("kiv_ready");
         m.set_size(3);
     },
     "0a 09 'kiv_ready' 10 03", false},
};

// Size is optional in a section header, so a reader needs has_size to tell a missing size from 0.
const Golden<kiv_proto::section_header> kSections[] = {
    {"log section",
     [](kiv_proto::section_header &m) {
         m.set_name("kiv_logs");
         m.set_size(300);
     },
     "0a 08 'kiv_logs' 10 ac 02"},
    {"size left out", [](kiv_proto::section_header &m) { m.set_name("host_metadata"); },
     "0a 0d 'host_metadata'"},
};

// An empty header is complete, so a successful parse does not prove that a request, response or
// message is inside. The request block counts 9 bytes for the name and 2 for the size, hence 0a
// 0b.
const Golden<kiv_proto::header> kHeaders[] = {
    {"empty", [](kiv_proto::header &) {}, ""},
    {"request",
     [](kiv_proto::header &m) {
         m.mutable_request()->set_name("restart");
         m.mutable_request()->set_size(7);
     },
     "0a 0b 0a 07 'restart' 10 07"},
    {"response",
     [](kiv_proto::header &m) {
         kiv_proto::response *r = m.mutable_response();
         r->set_status(kiv_proto::response_status_ok);
         r->set_size(0);
         r->set_instance_id("m0");
         r->set_request_name("x");
     },
     "12 0e 08 c8 01 10 00 aa 06 02 'm0' b2 06 01 'x'"},
    {"message",
     [](kiv_proto::header &m) {
         m.mutable_message()->set_name("kiv_idle");
         m.mutable_message()->set_size(2);
         m.mutable_message()->set_instance_id("c");
     },
     "1a 0f 0a 08 'kiv_idle' 10 02 1a 01 'c'"},
};

TEST(KivProtoSchema, GoldenBytes)
{
    expect_golden(kRequests);
    expect_golden(kResponses);
    expect_golden(kMessages);
    expect_golden(kSections);
    expect_golden(kHeaders);
}

// Nothing in the header makes its parts exclude one another, so code that expects a single kind
// must test for it. In the last row the status getter would return 200, but a default does not
// satisfy a required field.
const Reread<kiv_proto::header> kReceivedHeaders[] = {
    {"request and message together: both are read", "0a 05 0a 03 'abc' 1a 06 0a 01 'n' 1a 01 'i'", true,
     "0a 05 0a 03 'abc' 1a 06 0a 01 'n' 1a 01 'i'",
     [](const kiv_proto::header &h) {
         EXPECT_TRUE(h.has_request());
         EXPECT_TRUE(h.has_message());
         EXPECT_EQ(h.request().name(), "abc");
     }},
    {"a message without instance id fails the whole header", "1a 03 0a 01 'n'", false, nullptr},
    {"a request without name fails the whole header", "0a 02 10 00", false, nullptr},
    {"a response without request name fails the whole header",
     "12 08 08 c8 01 aa 06 02 'm0'", false, nullptr},
    {"a response without status fails although status reads 200",
     "12 08 aa 06 01 'm' b2 06 01 'x'", false, nullptr},
};

// An undeclared number is treated as if the field were absent, with different results: 201 fails
// because status is required, while 401 passes because the error code is optional. Its bytes 18 91
// 03 move behind the known fields on writing.
const Reread<kiv_proto::response> kReceivedResponses[] = {
    {"an undeclared status leaves the required status unset", "08 c9 01 aa 06 01 'm' b2 06 01 'x'", false,
     nullptr},
    {"an undeclared error code is kept and written after the known fields",
     "08 e8 07 18 91 03 aa 06 01 'm' b2 06 01 'x'", true, "08 e8 07 aa 06 01 'm' b2 06 01 'x' 18 91 03",
     [](const kiv_proto::response &r) {
         EXPECT_FALSE(r.has_protocol_error_code());
         // The getter falls back to its default, so a received 401 reads as 404 unless
         // has_protocol_error_code is asked first.
         EXPECT_EQ(r.protocol_error_code(), kiv_proto::protocol_error_code_not_found);
         EXPECT_EQ(r.status(), kiv_proto::response_status_protocol_error);
     }},
};

// Tag 38 is field 7, which is undeclared. Tag 12 is field 2 with a length-prefixed value where
// size expects a varint, so size stays unset. The failing rows break the encoding itself: a varint
// may have at most ten bytes and this one has eleven, and a length of 5 is followed by a single
// byte.
const Reread<kiv_proto::request> kReceivedRequests[] = {
    {"an undeclared field number is kept", "38 05 0a 01 'a'", true, "0a 01 'a' 38 05",
     [](const kiv_proto::request &r) { EXPECT_EQ(r.name(), "a"); }},
    {"a declared field with another wire type is kept apart", "0a 01 'a' 12 01 'z'", true,
     "0a 01 'a' 12 01 'z'",
     [](const kiv_proto::request &r) {
         EXPECT_FALSE(r.has_size());
         EXPECT_EQ(r.size(), 0u);
     }},
    {"a zero tag before the end", "0a 01 'a' 00", false, nullptr},
    {"an end-group tag", "0a 01 'a' 0c", false, nullptr},
    {"an over-long varint", "0a 01 'a' 10 ff ff ff ff ff ff ff ff ff ff 01", false, nullptr},
    {"a length beyond the end", "0a 05 'a'", false, nullptr},
};

TEST(KivProtoSchema, ReadingReceivedHeads)
{
    expect_reread(kReceivedHeaders);
    expect_reread(kReceivedResponses);
    expect_reread(kReceivedRequests);
}

TEST(KivProtoSchema, TruncatedHeadsFail)
{
    // The required request_name comes last, so even a cut between two fields leaves this response
    // incomplete.
    expect_cuts_fail<kiv_proto::response>(
        wire("08 e8 07 18 90 03 22 05 'fails' aa 06 01 'm' b2 06 01 'x'"));
    expect_cuts_fail<kiv_proto::header>(wire("12 0e 08 c8 01 10 00 aa 06 02 'm0' b2 06 01 'x'"));
    expect_cuts_fail<kiv_proto::section_header>(wire("0a 08 'kiv_logs' 10 ac 02"));
}

// The earlier contents include undeclared data, 50 01 in the header and error code 401 in the
// response. Neither that nor an old request or error text may show up in the head parsed next.
TEST(KivProtoSchema, ParseLeavesNothingOfEarlierContent)
{
    // The protocol library reuses one header object for every received packet.
    expect_parse_replaces<kiv_proto::header>(
        wire("0a 0b 0a 07 'restart' 10 07 1a 0f 0a 08 'kiv_idle' 10 02 1a 01 'c' 50 01"),
        wire("12 0e 08 c8 01 10 00 aa 06 02 'm0' b2 06 01 'x'"));
    expect_parse_replaces<kiv_proto::response>(
        wire("08 e8 07 18 90 03 22 01 'd' aa 06 01 'm' b2 06 01 'x' 18 91 03"),
        wire("08 c8 01 aa 06 01 'm' b2 06 01 'x'"));
}

TEST(KivProtoSchema, ResponseDefaultsWithoutPresence)
{
    kiv_proto::response r;
    EXPECT_EQ(r.status(), kiv_proto::response_status_ok);
    EXPECT_EQ(r.protocol_error_code(), kiv_proto::protocol_error_code_not_found);
    EXPECT_FALSE(r.has_status());
    EXPECT_FALSE(r.has_protocol_error_code());
    EXPECT_EQ(write(r), "");

    r.set_status(kiv_proto::response_status_protocol_error);
    r.set_protocol_error_code(kiv_proto::protocol_error_code_bad_request);
    // Clear puts the declared defaults 200 and 404 back, not zero, and removes presence, so the
    // record again writes no bytes.
    r.Clear();
    EXPECT_EQ(r.status(), kiv_proto::response_status_ok);
    EXPECT_EQ(r.protocol_error_code(), kiv_proto::protocol_error_code_not_found);
    EXPECT_FALSE(r.has_status());
    EXPECT_EQ(write(r), "");
}

TEST(KivProtoSchema, LiteTypeNames)
{
    EXPECT_EQ(kiv_proto::header().GetTypeName(), "kiv_proto.header");
    EXPECT_EQ(kiv_proto::request().GetTypeName(), "kiv_proto.request");
    EXPECT_EQ(kiv_proto::response().GetTypeName(), "kiv_proto.response");
    EXPECT_EQ(kiv_proto::message().GetTypeName(), "kiv_proto.message");
    EXPECT_EQ(kiv_proto::section_header().GetTypeName(), "kiv_proto.section_header");
}

// Neither c0 nor ff can occur in UTF-8. Whoever uses these names has to expect arbitrary bytes,
// since parsing does not report them.
TEST(KivProtoSchema, LiteStringsAreNotCheckedForUtf8)
{
    expect_bytes_unchecked<kiv_proto::request>(wire("0a 02 ff fe 10 00"));
    expect_bytes_unchecked<kiv_proto::message>(wire("0a 01 80 1a 01 c0"));
}

TEST(KivProtoSchema, EnumValidity)
{
    // The declared numbers are scattered, so a range test would be wrong: 401 lies between the
    // valid codes 400 and 404. Value 500 belongs to both enums, 200 and 1000 to the status alone.
    const struct {
        int value;
        bool status, code;
    } cases[] = {
        {200, true, false}, {500, true, true},    {1000, true, false}, {400, false, true},
        {404, false, true}, {411, false, true},   {502, false, true},  {503, false, true},
        {401, false, false}, {201, false, false}, {0, false, false},   {501, false, false},
        {-200, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kiv_proto::response_status_IsValid(c.value), c.status) << c.value;
        EXPECT_EQ(kiv_proto::protocol_error_code_IsValid(c.value), c.code) << c.value;
    }
}

TEST(KivProtoSchemaDeathTest, CheckedSettersEndTheProcess)
{
    kiv_proto::response r;
    KIV_EXPECT_PROCESS_DIES(r.set_status(static_cast<kiv_proto::response_status>(201)));
    KIV_EXPECT_PROCESS_DIES(r.set_protocol_error_code(static_cast<kiv_proto::protocol_error_code>(401)));
    KIV_EXPECT_PROCESS_DIES(r.set_instance_id(static_cast<const char *>(nullptr)));
    kiv_proto::request q;
    KIV_EXPECT_PROCESS_DIES(q.MergeFrom(q));
}

}  // namespace
