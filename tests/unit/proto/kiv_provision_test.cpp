// Outcome of a provisioning attempt (kept in memory only; its wire form is
// still fixed by the field numbers).
#include <gtest/gtest.h>

#include "../proto/kiv_provision.piqi.pb.h"
#include "proto_wire.h"

using namespace kiv_test;

namespace {

// Checks the bytes of a provisioning error, which needs an originator, a code and a description
// and may add two retry times. The same record type is then tested for presence, shortened input,
// reuse, invalid UTF-8 and a null string. The retry timeout 3600 = 28 * 128 + 16 is written as 90
// 1c. An empty description counts as present, a missing one leaves the record incomplete.
const Golden<kiv_provision::error_description> kErrors[] = {
    {"every field",
     [](kiv_provision::error_description &m) {
         m.set_originator("agent");
         m.set_error_code("request_error");
         m.set_description("x");
         m.set_retry_wait_hint(30);
         m.set_retry_timeout(3600);
     },
     "0a 05 'agent' 12 0d 'request_error' 1a 01 'x' 20 1e 28 90 1c"},
    {"service error without hints",
     [](kiv_provision::error_description &m) {
         m.set_originator("tovan");
         m.set_error_code("prereq_not_met");
         m.set_description("");
     },
     "0a 05 'tovan' 12 0e 'prereq_not_met' 1a 00"},
    {"no description",
     [](kiv_provision::error_description &m) {
         m.set_originator("agent");
         m.set_error_code("storage_error");
     },
     "0a 05 'agent' 12 0d 'storage_error'", false},
};

TEST(KivProvisionSchema, GoldenBytes)
{
    expect_golden(kErrors);
}

TEST(KivProvisionSchema, RequiredFields)
{
    kiv_provision::error_description full;
    full.set_originator("agent");
    full.set_error_code("request_error");
    full.set_description("d");
    full.set_retry_wait_hint(1);
    full.set_retry_timeout(2);
    expect_required_exactly(full, {"originator", "error_code", "description"});
}

TEST(KivProvisionSchema, PresenceOfTheRetryTimeout)
{
    kiv_provision::error_description m;
    EXPECT_FALSE(m.has_retry_timeout());
    EXPECT_FALSE(m.has_retry_wait_hint());
    EXPECT_FALSE(m.has_originator());
    // Zero is a real value here: has_retry_timeout becomes true, so code must not take a timeout
    // of 0 for a missing one.
    m.set_retry_timeout(0);
    EXPECT_TRUE(m.has_retry_timeout());
    m.set_error_code("request_error");
    m.Clear();
    EXPECT_FALSE(m.has_retry_timeout());
    EXPECT_FALSE(m.has_error_code());
    EXPECT_EQ(m.error_code(), "");
    // After Clear the record gives no bytes, although it held a timeout and an error code just
    // before.
    EXPECT_EQ(write(m), "");
}

TEST(KivProvisionSchema, TruncationAndReuse)
{
    const std::string every = wire("0a 05 'agent' 12 0d 'request_error' 1a 01 'x' 20 1e 28 90 1c");
    const std::string minimal = wire("0a 05 'tovan' 12 0e 'prereq_not_met' 1a 00");
    expect_cuts_fail<kiv_provision::error_description>(every);
    // The second error has no retry times, so the values 30 and 3600 of the first must not survive
    // into it.
    expect_parse_replaces<kiv_provision::error_description>(every, minimal);
}

TEST(KivProvisionSchema, InvalidUtf8IsKeptAndReported)
{
    // Byte c3 starts a two-byte UTF-8 character but the text ends there. The other two required
    // fields are filled, so the description is the one thing wrong with this record.
    expect_bad_utf8_kept<kiv_provision::error_description>(wire("0a 01 'a' 12 01 'b' 1a 01 c3"),
                                                           "kiv_provision.error_description.description");
}

TEST(KivProvisionSchemaDeathTest, NullErrorCodeEndsTheProcess)
{
    kiv_provision::error_description m;
    KIV_EXPECT_PROCESS_DIES(m.set_error_code(static_cast<const char *>(nullptr)));
}

}  // namespace
