// Health updates sent in the "kiv_health_update" section.
#include <gtest/gtest.h>

#include "../proto/kiv_health.piqi.pb.h"
#include "proto_wire.h"

using namespace kiv_test;

namespace {

// Checks the protobuf form of health updates: a status, a time stamp and a list of items that have
// a type and details. This helper appends one item, which the update owns, and so fixes the item
// order the tables and tests rely on. The tables give bytes for writing and reading; the later
// tests cover required fields, reuse of an object, enum ranges and calls that must end the
// process. The two enums number their values differently: a warning is 1 as a status but 2 as an
// item type.
void add_item(kiv_health::status_update &m, kiv_health::status_update_item_type type, const char *details)
{
    kiv_health::status_update_item *item = m.add_item();
    item->set_type(type);
    item->set_details(details);
}

// Status and time stamp are both required, so the first and last rows are incomplete. The time
// stamp 1700000000 splits into seven-bit groups, lowest first, giving 80 e2 cf aa 06. An item with
// ten characters of details takes 2 + 2 + 10 = 14 bytes, hence 1a 0e.
const Golden<kiv_health::status_update> kUpdates[] = {
    {"a cleared record writes nothing", [](kiv_health::status_update &m) { m.Clear(); }, "", false},
    {"warning with one error item",
     [](kiv_health::status_update &m) {
         m.set_status(kiv_health::STATUS_WARNING);
         m.set_timestamp(1700000000);
         add_item(m, kiv_health::ERROR_UPDATE, "KIV00001 x");
     },
     "08 01 10 80 e2 cf aa 06 1a 0e 08 01 12 0a 'KIV00001 x'"},
    {"items oldest first",
     [](kiv_health::status_update &m) {
         m.set_status(kiv_health::STATUS_ERROR);
         m.set_timestamp(1);
         add_item(m, kiv_health::WARNING_UPDATE, "a");
         add_item(m, kiv_health::INFO_UPDATE, "b");
     },
     "08 02 10 01 1a 05 08 02 12 01 'a' 1a 05 08 03 12 01 'b'"},
    {"status OK is written when set",
     [](kiv_health::status_update &m) {
         // STATUS_OK is 0, yet it is written as 08 00 because presence counts and not the value.
         // Without this call the required status would be missing.
         m.set_status(kiv_health::STATUS_OK);
         m.set_timestamp(0);
     },
     "08 00 10 00"},
    {"time stamp only", [](kiv_health::status_update &m) { m.set_timestamp(2); }, "10 02", false},
};

TEST(KivHealthSchema, GoldenBytes)
{
    expect_golden(kUpdates);
}

// Item types start at 1, so 0 is as undeclared as 4, and either leaves the required type unset and
// fails the whole update. The largest time stamp needs ten bytes: nine ff bytes carry 63 bits and
// the final 01 carries the last one.
const Reread<kiv_health::status_update> kReceived[] = {
    {"undeclared status 5", "08 05 10 01", false, nullptr},
    {"item with undeclared type 4", "08 01 10 01 1a 05 08 04 12 01 'x'", false, nullptr},
    {"item with undeclared type 0", "08 01 10 01 1a 05 08 00 12 01 'x'", false, nullptr},
    {"item without details", "08 01 10 01 1a 02 08 01", false, nullptr},
    {"empty details are present details", "08 01 10 01 1a 04 08 01 12 00", true, "08 01 10 01 1a 04 08 01 12 00",
     [](const kiv_health::status_update &m) {
         // The size is asserted first because item(0) must not be called on an empty list; a
         // failed ASSERT leaves this function at once.
         ASSERT_EQ(m.item_size(), 1);
         EXPECT_TRUE(m.item(0).has_details());
     }},
    {"a full 64-bit time stamp", "08 02 10 ff ff ff ff ff ff ff ff ff 01", true,
     "08 02 10 ff ff ff ff ff ff ff ff ff 01",
     [](const kiv_health::status_update &m) { EXPECT_EQ(m.timestamp(), UINT64_MAX); }},
    {"parsed values", "08 01 10 80 e2 cf aa 06 1a 0e 08 01 12 0a 'KIV00001 x'", true,
     "08 01 10 80 e2 cf aa 06 1a 0e 08 01 12 0a 'KIV00001 x'",
     [](const kiv_health::status_update &m) {
         EXPECT_EQ(m.status(), kiv_health::STATUS_WARNING);
         EXPECT_EQ(m.timestamp(), 1700000000u);
         ASSERT_EQ(m.item_size(), 1);
         EXPECT_EQ(m.item(0).type(), kiv_health::ERROR_UPDATE);
         EXPECT_EQ(m.item(0).details(), "KIV00001 x");
     }},
};

TEST(KivHealthSchema, ReadingUpdates)
{
    expect_reread(kReceived);
}

TEST(KivHealthSchema, RequiredFieldsAtEveryDepth)
{
    kiv_health::status_update full;
    full.set_status(kiv_health::STATUS_ERROR);
    full.set_timestamp(5);
    add_item(full, kiv_health::ERROR_UPDATE, "KIV00002 y");
    add_item(full, kiv_health::INFO_UPDATE, "KIV00003 z");
    expect_required_exactly(full, {"status", "timestamp", "item[0].type", "item[0].details", "item[1].type",
                                   "item[1].details"});
}

TEST(KivHealthSchema, TruncationAndReuse)
{
    const std::string two = wire("08 02 10 01 1a 05 08 02 12 01 'a' 1a 05 08 03 12 01 'b'");
    const std::string one = wire("08 01 10 80 e2 cf aa 06 1a 0e 08 01 12 0a 'KIV00001 x'");
    expect_cuts_fail<kiv_health::status_update>(two);
    expect_cuts_fail<kiv_health::status_update>(one);
    expect_parse_replaces<kiv_health::status_update>(two, one);
    // Bytes 20 07 are an undeclared field 4. The second parse has to drop this unknown data too,
    // along with both items.
    expect_parse_replaces<kiv_health::status_update>(two + wire("20 07"), wire("08 00 10 00"));
}

TEST(KivHealthSchema, UnsetEnumsReadTheirFirstValue)
{
    kiv_health::status_update m;
    kiv_health::status_update_item item;
    EXPECT_EQ(m.status(), kiv_health::STATUS_OK);
    // An unset enum reads as its first declared value, which for item types is 1 and not 0. The
    // getter alone therefore cannot show that the type is missing.
    EXPECT_EQ(item.type(), kiv_health::ERROR_UPDATE);
    EXPECT_FALSE(m.has_status());
    EXPECT_FALSE(item.has_type());
}

TEST(KivHealthSchema, InvalidUtf8DetailsAreKeptAndReported)
{
    expect_bad_utf8_kept<kiv_health::status_update>(wire("08 01 10 01 1a 06 08 01 12 02 ff 41"),
                                                    "kiv_health.status_update_item.details");
}

TEST(KivHealthSchema, EnumValidity)
{
    // Values 0 and 4 are valid as a status but not as an item type, so a number checked against
    // one enum cannot simply be cast to the other.
    const struct {
        int value;
        bool status, item_type;
    } cases[] = {
        {-1, false, false}, {0, true, false}, {1, true, true}, {2, true, true},
        {3, true, true},    {4, true, false}, {5, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kiv_health::status_IsValid(c.value), c.status) << c.value;
        EXPECT_EQ(kiv_health::status_update_item_type_IsValid(c.value), c.item_type) << c.value;
    }
}

TEST(KivHealthSchemaDeathTest, CheckedOperationsEndTheProcess)
{
    kiv_health::status_update m;
    // One item makes index 0 valid for the two setter calls below and index 1 the first one out of
    // range.
    add_item(m, kiv_health::ERROR_UPDATE, "x");
    KIV_EXPECT_PROCESS_DIES(m.set_status(static_cast<kiv_health::status>(5)));
    KIV_EXPECT_PROCESS_DIES(m.mutable_item(0)->set_type(static_cast<kiv_health::status_update_item_type>(0)));
    KIV_EXPECT_PROCESS_DIES(m.mutable_item(0)->set_details(static_cast<const char *>(nullptr)));
    KIV_EXPECT_PROCESS_DIES((void)m.item(1));
    KIV_EXPECT_PROCESS_DIES(m.MergeFrom(m));
}

}  // namespace
