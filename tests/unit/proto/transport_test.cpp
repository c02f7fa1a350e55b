// Endpoints and download sources (uri) and upload outcomes (status).
#include <gtest/gtest.h>

#include "../proto/transport.piqi.pb.h"
#include "proto_wire.h"

using namespace kiv_test;

namespace {

// Checks the wire form and the reading rules of the two transport messages, uri and status. Golden
// tables compare filled messages with hand-written bytes, and reread tables feed in bytes and look
// at the resulting fields, above all at presence. The other tests work on single messages:
// required fields, truncation, reuse of an object, clearing a field, invalid UTF-8, and which enum
// values the generated check and the setter accept.
const Golden<transport::uri> kUris[] = {
    {"explicit endpoint",
     [](transport::uri &m) {
         m.set_schema(transport::https);
         m.set_host("h.invalid");
         m.set_port(443);
         m.set_uri_ref("/in");
     },
     "08 02 12 09 'h.invalid' 18 bb 03 22 03 '/in'"},
    {"controller-relative with default port",
     [](transport::uri &m) {
         m.set_port(0);
         m.set_uri_ref("");
     },
     "18 00 22 00"},
    {"host without schema",
     [](transport::uri &m) {
         m.set_host("h");
         // The port is a plain varint, without zig-zag: 8080 is 63 * 128 + 16, so the bytes are 90
         // 3f.
         m.set_port(8080);
         m.set_uri_ref("/x");
     },
     "12 01 'h' 18 90 3f 22 02 '/x'"},
    {"without uri_ref",
     [](transport::uri &m) {
         m.set_schema(transport::http);
         m.set_port(80);
     },
     "08 01 18 50", false},
};

// Both numbers are zig-zag coded, which doubles values from zero up: 22 is written as 44, or 2c,
// and 404 as 808 = 6 * 128 + 40, or a8 06. A code of 0 is still written, since the field is
// required and was set.
const Golden<transport::status> kStatuses[] = {
    {"a send that never tried an endpoint",
     [](transport::status &m) {
         m.set_response_code(0);
         m.set_request_error(22);
     },
     "08 00 10 2c"},
    {"answered with 404",
     [](transport::status &m) {
         m.set_response_code(404);
         m.set_request_error(5);
         m.set_details("not found");
     },
     "08 a8 06 10 0a 1a 09 'not found'"},
    {"negative values stay short (zig-zag)",
     [](transport::status &m) {
         m.set_response_code(-1);
         m.set_request_error(-1);
     },
     "08 01 10 01"},
    {"without request_error", [](transport::status &m) { m.set_response_code(200); }, "08 90 03", false},
};

TEST(TransportSchema, GoldenBytes)
{
    expect_golden(kUris);
    expect_golden(kStatuses);
}

// An undeclared schema value does not fail the parse. It goes to the unknown data, which is
// written after the known fields, so 08 03 moves from the front to the end. The getter then
// returns http although nothing was set, so has_schema() must be asked first. The range of the
// port is not checked either: 80 80 04 is 4 * 16384 = 65536.
const Reread<transport::uri> kReceivedUris[] = {
    {"schema 3 is kept as unknown data and reads as no schema", "08 03 18 00 22 00", true, "18 00 22 00 08 03",
     [](const transport::uri &m) {
         EXPECT_FALSE(m.has_schema());
         EXPECT_EQ(m.schema(), transport::http);
         EXPECT_FALSE(m.has_host());
     }},
    {"schema 0", "08 00 12 01 'h' 18 00 22 00", true, "12 01 'h' 18 00 22 00 08 00",
     [](const transport::uri &m) {
         EXPECT_FALSE(m.has_schema());
         EXPECT_TRUE(m.has_host());
     }},
    {"schema without host", "08 02 18 00 22 00", true, "08 02 18 00 22 00",
     [](const transport::uri &m) {
         EXPECT_TRUE(m.has_schema());
         EXPECT_FALSE(m.has_host());
     }},
    {"empty host is a present host", "08 01 12 00 18 00 22 00", true, "08 01 12 00 18 00 22 00",
     [](const transport::uri &m) { EXPECT_TRUE(m.has_host()); }},
    {"without port", "22 01 '/'", false, nullptr},
    {"without uri_ref", "18 00", false, nullptr},
    {"a port above 65535 reads as sent", "18 80 80 04 22 00", true, "18 80 80 04 22 00",
     [](const transport::uri &m) { EXPECT_EQ(m.port(), 65536u); }},
};

const Reread<transport::status> kReceivedStatuses[] = {
    {"without response_code", "10 2c", false, nullptr},
    {"decoded values", "08 a8 06 10 0a 1a 09 'not found'", true, "08 a8 06 10 0a 1a 09 'not found'",
     [](const transport::status &m) {
         EXPECT_EQ(m.response_code(), 404);
         EXPECT_EQ(m.request_error(), 5);
     }},
};

TEST(TransportSchema, ReadingEndpointsAndOutcomes)
{
    expect_reread(kReceivedUris);
    expect_reread(kReceivedStatuses);
}

TEST(TransportSchema, RequiredFields)
{
    transport::uri uri;
    uri.set_schema(transport::https);
    uri.set_host("h");
    uri.set_port(1);
    uri.set_uri_ref("/");
    expect_required_exactly(uri, {"port", "uri_ref"});
    transport::status status;
    status.set_response_code(500);
    status.set_request_error(0);
    status.set_details("d");
    expect_required_exactly(status, {"response_code", "request_error"});
}

TEST(TransportSchema, TruncationAndReuse)
{
    const std::string uri = wire("08 02 12 09 'h.invalid' 18 bb 03 22 03 '/in'");
    const std::string status = wire("08 a8 06 10 0a 1a 09 'not found'");
    // The required uri_ref comes last, so here even a cut between two fields fails. In the status
    // a cut after 5 bytes parses, because both required numbers are already read and details is
    // optional.
    expect_cuts_fail<transport::uri>(uri);
    expect_cuts_fail<transport::status>(status);
    // The appended 08 07 is an undeclared schema value, which puts unknown data into the first
    // object. The second parse has to clear that as well as the known fields.
    expect_parse_replaces<transport::uri>(uri + wire("08 07"), wire("18 00 22 00"));
    expect_parse_replaces<transport::status>(status, wire("08 00 10 2c"));
}

TEST(TransportSchema, DetailsCanBeCleared)
{
    transport::status m;
    m.set_response_code(0);
    m.set_request_error(22);
    m.set_details("first error body");
    m.clear_details();
    // Clearing removes the presence as well as the text, so the bytes carry no 1a 00 for an empty
    // details field.
    EXPECT_FALSE(m.has_details());
    EXPECT_EQ(write(m), wire("08 00 10 2c"));
}

TEST(TransportSchema, InvalidUtf8IsKeptAndReported)
{
    // Each input holds the required fields besides the bad string, as the helper needs a
    // successful parse. The bytes fe, ff and c0 are not valid anywhere in UTF-8.
    expect_bad_utf8_kept<transport::uri>(wire("12 01 fe 18 00 22 00"), "transport.uri.host");
    expect_bad_utf8_kept<transport::uri>(wire("18 00 22 02 '/' ff"), "transport.uri.uri_ref");
    expect_bad_utf8_kept<transport::status>(wire("08 00 10 00 1a 01 c0"), "transport.status.details");
}

TEST(TransportSchema, EnumValidity)
{
    // The values just outside the declared 1 and 2 mark both ends of the range.
    const struct {
        int value;
        bool valid;
    } cases[] = {{0, false}, {1, true}, {2, true}, {3, false}, {-1, false}};
    for (const auto &c : cases)
        EXPECT_EQ(transport::uri_schema_IsValid(c.value), c.valid) << c.value;
}

TEST(TransportSchemaDeathTest, CheckedSettersEndTheProcess)
{
    transport::uri uri;
    transport::status status;
    // The cast gets the undeclared 3 past the compiler. The setter is expected to end the process
    // on it, whereas a parse keeps the same value as unknown data.
    KIV_EXPECT_PROCESS_DIES(uri.set_schema(static_cast<transport::uri_schema>(3)));
    KIV_EXPECT_PROCESS_DIES(status.set_details(static_cast<const char *>(nullptr)));
}

}  // namespace
