// Data-transport configuration pushed by the controller and kept as
// "transport.conf".
#include <gtest/gtest.h>

#include "../proto/transport_config.piqi.pb.h"
#include "proto_wire.h"

using namespace kiv_test;

namespace {

// Checks how the transport configuration is written and read, including the header dictionary and
// the endpoints nested in it. The tables pair messages with hand-written bytes and go through the
// shared golden and reread helpers. The remaining tests fill or parse whole configurations to
// check required fields at depth, truncated input, reuse of one object and invalid UTF-8 in its
// strings.
const Golden<transport_config::config> kConfigs[] = {
    {"account, header, two endpoints, two types",
     [](transport_config::config &m) {
         m.set_account_id("acct");
         kiv_dict::elem *h = m.mutable_request_headers()->add_elem();
         h->set_key("X-A");
         h->mutable_value()->set_str("1");
         transport::uri *e = m.add_endpoints();
         e->set_schema(transport::https);
         e->set_host("h");
         // Ports are plain varints: 443 is 3 * 128 + 59, written as bb 03.
         e->set_port(443);
         e->set_uri_ref("/up");
         e = m.add_endpoints();
         e->set_port(0);
         e->set_uri_ref("");
         m.add_enabled_types("hostmeta");
         m.add_enabled_types("logs");
     },
     "0a 04 'acct' 12 0c 0a 0a 0a 03 'X-A' 12 03 1a 01 '1' "
     "1a 0d 08 02 12 01 'h' 18 bb 03 22 03 '/up' 1a 04 18 00 22 00 "
     "22 08 'hostmeta' 22 04 'logs'"},
    {"empty account id is present", [](transport_config::config &m) { m.set_account_id(""); }, "0a 00"},
    {"no account id", [](transport_config::config &m) { m.add_enabled_types("hostmeta"); }, "22 08 'hostmeta'",
     false},
};

TEST(TransportConfigSchema, GoldenBytes)
{
    expect_golden(kConfigs);
}

// A fault in one endpoint or header element fails the whole configuration, while an undeclared
// enum value does not. In the last row 08 05 moves behind the endpoint's known fields but stays
// within its 6 bytes, so the enclosing length is unchanged. The integer header value is zig-zag
// coded, so 02 reads as 1.
const Reread<transport_config::config> kPushed[] = {
    {"no endpoints parses", "0a 01 'a'", true, "0a 01 'a'",
     [](const transport_config::config &m) { EXPECT_EQ(m.endpoints_size(), 0); }},
    {"an endpoint without uri_ref", "0a 01 'a' 1a 02 18 00", false, nullptr},
    {"an endpoint without port", "0a 01 'a' 1a 02 22 00", false, nullptr},
    {"a header element without key", "0a 01 'a' 12 04 0a 02 12 00", false, nullptr},
    {"an integer header value parses (the transport check refuses it)",
     "0a 01 'a' 12 09 0a 07 0a 01 'k' 12 02 28 02", true, "0a 01 'a' 12 09 0a 07 0a 01 'k' 12 02 28 02",
     [](const transport_config::config &m) { EXPECT_EQ(m.request_headers().elem(0).value().i(), 1); }},
    {"an endpoint with an undeclared schema keeps it inside the endpoint",
     "0a 01 'a' 1a 06 08 05 18 00 22 00", true, "0a 01 'a' 1a 06 18 00 22 00 08 05",
     [](const transport_config::config &m) { EXPECT_FALSE(m.endpoints(0).has_schema()); }},
};

TEST(TransportConfigSchema, ReadingPushedConfigurations)
{
    expect_reread(kPushed);
}

TEST(TransportConfigSchema, RequiredFieldsAtEveryDepth)
{
    transport_config::config full;
    full.set_account_id("a");
    kiv_dict::elem *h = full.mutable_request_headers()->add_elem();
    h->set_key("X-B");
    h->mutable_value()->set_str("2");
    transport::uri *e = full.add_endpoints();
    e->set_schema(transport::http);
    e->set_host("h");
    e->set_port(80);
    e->set_uri_ref("/u");
    full.add_enabled_types("t");
    // The header value was filled as a string, so its other kinds are listed as left out. The
    // value itself is not required, nor are the header dictionary and the endpoint list; key, port
    // and uri_ref count once their parent is present.
    expect_required_exactly(full,
                            {"account_id", "request_headers.elem[0].key", "endpoints[0].port", "endpoints[0].uri_ref"},
                            {"request_headers.elem[0].value.dict", "request_headers.elem[0].value.list",
                             "request_headers.elem[0].value.b", "request_headers.elem[0].value.i"});
}

TEST(TransportConfigSchema, TruncationAndReuse)
{
    const std::string full = wire("0a 04 'acct' 12 0c 0a 0a 0a 03 'X-A' 12 03 1a 01 '1' "
                                  "1a 0d 08 02 12 01 'h' 18 bb 03 22 03 '/up' 1a 04 18 00 22 00 "
                                  "22 08 'hostmeta' 22 04 'logs'");
    expect_cuts_fail<transport_config::config>(full);
    // The second configuration has no headers or endpoints and a single type, so a leftover from
    // the first would show as extra bytes.
    expect_parse_replaces<transport_config::config>(full, wire("0a 01 'b' 22 01 'x'"));
}

TEST(TransportConfigSchema, InvalidUtf8IsKeptAndReported)
{
    expect_bad_utf8_kept<transport_config::config>(wire("0a 01 ff"), "transport_config.config.account_id");
    // The empty account id, 0a 00, satisfies the required field so that the parse gets through.
    // Just one string is invalid because the helper expects exactly one log line from each of
    // parse and write.
    expect_bad_utf8_kept<transport_config::config>(wire("0a 00 22 01 ff"),
                                                   "transport_config.config.enabled_types");
}

}  // namespace
