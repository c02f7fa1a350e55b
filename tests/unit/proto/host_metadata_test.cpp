// The host metadata record.
#include <gtest/gtest.h>

#include "../proto/host_metadata.piqi.pb.h"
#include "proto_wire.h"

using namespace kiv_test;

namespace {

// SHA-1 of no bytes.
const char kDigest[] = "\xda\x39\xa3\xee\x5e\x6b\x4b\x0d\x32\x55\xbf\xef\x95\x60\x18\x90\xaf\xd8\x07\x09";
// The same 20 bytes as kDigest in wire text. It is a macro so that it joins the neighbouring
// string literals at compile time. The two must be changed together, and the length byte 14 (20)
// in front of each use depends on their size.
#define DIGEST_WIRE "da 39 a3 ee 5e 6b 4b 0d 32 55 bf ef 95 60 18 90 af d8 07 09"

// The explicit length keeps the terminating zero of the array out of the checksum and does not
// depend on where a zero byte occurs. The signature matches the filling functions of the golden
// table, which uses it directly in its first row.
void set_digest(host_metadata::metadata &m)
{
    m.set_data_checksum(std::string(kDigest, 20));
}

const Golden<host_metadata::metadata> kRecords[] = {
    {"checksum only", set_digest, "12 14 " DIGEST_WIRE},
    {"every field",
     [](host_metadata::metadata &m) {
         m.set_host_uuid("u");
         set_digest(m);
         m.set_timestamp(1700000000);
         kiv_dict::elem *e = m.mutable_data()->add_elem();
         e->set_key("os");
         e->mutable_value()->set_str("linux");
         // This code is zig-zag encoded: 200 becomes 400, written as 90 03. The timestamp above is
         // a plain varint.
         m.mutable_transport_status()->set_response_code(200);
         // Zero has to be set explicitly, because request_error is required and presence, not the
         // value, satisfies that.
         m.mutable_transport_status()->set_request_error(0);
     },
     "0a 01 'u' 12 14 " DIGEST_WIRE " 18 80 e2 cf aa 06 22 0f 0a 0d 0a 02 'os' 12 07 1a 05 'linux' "
     "2a 05 08 90 03 10 00"},
    {"no checksum", [](host_metadata::metadata &m) { m.set_host_uuid("u"); }, "0a 01 'u'", false},
};

TEST(HostMetadataSchema, GoldenBytes)
{
    expect_golden(kRecords);
}

// The leading 12 00 supplies the required checksum, so the first two rows can fail only because of
// the nested message: a status with nothing but a response code, and an element without its key.
const Reread<host_metadata::metadata> kReceived[] = {
    {"a transport status without request_error", "12 00 2a 02 08 00", false, nullptr},
    {"a data element without key", "12 00 22 02 0a 00", false, nullptr},
    {"an empty checksum is a present checksum", "12 00", true, "12 00",
     [](const host_metadata::metadata &m) { EXPECT_TRUE(m.IsInitialized()); }},
};

TEST(HostMetadataSchema, ReadingRecords)
{
    expect_reread(kReceived);
}

// host_uuid, timestamp and details are set but not listed as required. The second list names the
// members of the data value that stay unset.
TEST(HostMetadataSchema, RequiredFieldsAtEveryDepth)
{
    host_metadata::metadata full;
    full.set_host_uuid("u");
    set_digest(full);
    full.set_timestamp(1);
    full.mutable_data()->add_elem()->set_key("k");
    full.mutable_data()->mutable_elem(0)->mutable_value()->set_str("v");
    full.mutable_transport_status()->set_response_code(200);
    full.mutable_transport_status()->set_request_error(0);
    full.mutable_transport_status()->set_details("d");
    expect_required_exactly(full,
                            {"data_checksum", "data.elem[0].key", "transport_status.response_code",
                             "transport_status.request_error"},
                            {"data.elem[0].value.dict", "data.elem[0].value.list", "data.elem[0].value.b",
                             "data.elem[0].value.i"});
}

// An optional message that is present must be complete, so a half-filled status makes the whole
// record incomplete. Clearing it removes the requirement along with the content.
TEST(HostMetadataSchema, ClearingAnIncompleteTransportStatusCompletesTheRecord)
{
    host_metadata::metadata m;
    set_digest(m);
    m.mutable_transport_status()->set_response_code(200);
    EXPECT_FALSE(m.IsInitialized());
    m.clear_transport_status();
    EXPECT_FALSE(m.has_transport_status());
    EXPECT_TRUE(m.IsInitialized());
    EXPECT_EQ(hex(write(m)), hex(wire("12 14 " DIGEST_WIRE)));
}

// CopyFrom normally clears the target before merging, which would wipe the source when both are
// the same object.
TEST(HostMetadataSchema, CopyOntoItselfChangesNothing)
{
    host_metadata::metadata m;
    ASSERT_TRUE(read(m, wire("0a 01 'u' 12 14 " DIGEST_WIRE " 18 01")));
    m.CopyFrom(m);
    EXPECT_EQ(hex(write(m)), hex(wire("0a 01 'u' 12 14 " DIGEST_WIRE " 18 01")));
}

TEST(HostMetadataSchema, TruncationAndReuse)
{
    const std::string full = wire("0a 01 'u' 12 14 " DIGEST_WIRE " 18 80 e2 cf aa 06 22 0f 0a 0d 0a 02 'os' "
                                  "12 07 1a 05 'linux' 2a 05 08 90 03 10 00");
    expect_cuts_fail<host_metadata::metadata>(full);
    expect_parse_replaces<host_metadata::metadata>(full, wire("12 00"));
}

TEST(HostMetadataSchema, Utf8IsCheckedOnTheUuidNotOnTheChecksum)
{
    expect_bad_utf8_kept<host_metadata::metadata>(wire("0a 02 'u' ff 12 00"), "host_metadata.metadata.host_uuid");
    // The digest is not valid UTF-8, since da opens a two-byte character and 39 cannot continue
    // it. That is fine for a bytes field, which has no text encoding.
    expect_bytes_unchecked<host_metadata::metadata>(wire("12 14 " DIGEST_WIRE));
}

TEST(HostMetadataSchema, PrintsAsText)
{
    host_metadata::metadata m;
    ASSERT_TRUE(read(m, wire("0a 01 'u' 12 00 22 0f 0a 0d 0a 02 'os' 12 07 1a 05 'linux'")));
    // Fragments are searched for instead of comparing the whole text, so the layout between them
    // is left open.
    const std::string text = m.DebugString();
    EXPECT_NE(text.find("host_uuid: \"u\""), std::string::npos) << text;
    EXPECT_NE(text.find("key: \"os\""), std::string::npos) << text;
    EXPECT_NE(text.find("str: \"linux\""), std::string::npos) << text;
}

}  // namespace
