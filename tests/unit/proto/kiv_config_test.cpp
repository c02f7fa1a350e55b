// Library configuration pushed by the controller.
#include <gtest/gtest.h>

#include "../proto/kiv_config.piqi.pb.h"
#include "proto_wire.h"

using namespace kiv_test;

namespace {

// Checks the configuration message: its bytes, the defaults of unset fields and the treatment of
// enum numbers that are not declared. Log level, log mode and compression level are required; the
// other fields are optional and keep track of whether they were set. An undeclared number is
// handled differently on the two ways in: the parser sets it aside as unknown data and leaves the
// field unset, while a setter ends the process. The tables feed the golden and reread helpers, and
// the remaining tests work on messages directly.
const Golden<kiv_config::config> kConfigs[] = {
    {"required fields only",
     [](kiv_config::config &m) {
         m.set_log_level(kiv_config::info);
         m.set_log_mode(kiv_config::log_mode_embed);
         m.set_compress_level(kiv_config::compress_level_normal);
     },
     "08 04 10 01 20 06"},
    {"every field",
     [](kiv_config::config &m) {
         m.set_log_level(kiv_config::debug);
         m.set_log_mode(kiv_config::log_mode_syslog);
         m.set_log_buf_size(1024);
         m.set_compress_level(kiv_config::compress_level_best);
         m.set_host_type(kiv_config::host_type_amazon_ec2);
         m.set_max_checkin_interval(300);
         m.set_nivo_masquerade_enabled(true);
     },
     "08 06 10 02 18 80 08 20 09 28 02 30 ac 02 38 01"},
    {"values equal to the defaults are written once set",
     [](kiv_config::config &m) {
         // Presence decides what is written, not the value, so 60 for the interval goes out as 30
         // 3c although an unset field would read the same. The default host type is 1, not 0.
         m.set_log_level(kiv_config::disabled);
         m.set_log_mode(kiv_config::log_mode_stderr);
         m.set_compress_level(kiv_config::compress_level_none);
         m.set_host_type(kiv_config::host_type_standalone);
         m.set_max_checkin_interval(60);
         m.set_nivo_masquerade_enabled(false);
     },
     "08 00 10 00 20 00 28 01 30 3c 38 00"},
    {"without compression level",
     [](kiv_config::config &m) {
         m.set_log_level(kiv_config::error);
         m.set_log_mode(kiv_config::log_mode_stderr);
     },
     "08 02 10 00", false},
};

TEST(KivConfigSchema, GoldenBytes)
{
    expect_golden(kConfigs);
}

// An undeclared number does not fail the parse by itself. It leaves its field unset, and the
// record is refused only if that field is required, as with compression level 5. Host type 6 is
// optional, so the record is accepted and 28 06 is written back behind the known 30 0a.
const Reread<kiv_config::config> kPushed[] = {
    {"compression level 5 is not a value: the required field stays unset", "08 04 10 01 20 05", false, nullptr},
    {"log level 7", "08 07 10 01 20 06", false, nullptr},
    {"log mode 3", "08 04 10 03 20 06", false, nullptr},
    {"host type 6 stays absent, kept as unknown data", "08 04 10 01 20 06 28 06 30 0a", true,
     "08 04 10 01 20 06 30 0a 28 06",
     [](const kiv_config::config &m) {
         EXPECT_FALSE(m.has_host_type());
         EXPECT_EQ(m.host_type(), kiv_config::host_type_standalone);
         EXPECT_EQ(m.max_checkin_interval(), 10u);
     }},
    {"host type 5 (a local host type that cannot be pushed)", "08 04 10 01 20 06 28 05", true,
     "08 04 10 01 20 06 28 05", [](const kiv_config::config &m) { EXPECT_FALSE(m.has_host_type()); }},
    {"presence of the optional numbers", "08 04 10 01 18 00 20 06", true, "08 04 10 01 18 00 20 06",
     [](const kiv_config::config &m) {
         // A buffer size of 0 that was sent differs from one that was not: has_log_buf_size is
         // true here. The interval was not sent and reads as 60, so its value alone does not show
         // whether the controller set it.
         EXPECT_TRUE(m.has_log_buf_size());
         EXPECT_EQ(m.log_buf_size(), 0u);
         EXPECT_FALSE(m.has_max_checkin_interval());
         EXPECT_EQ(m.max_checkin_interval(), 60u);
     }},
};

TEST(KivConfigSchema, ReadingPushedConfigurations)
{
    expect_reread(kPushed);
}

TEST(KivConfigSchema, RequiredFields)
{
    kiv_config::config full;
    full.set_log_level(kiv_config::trace);
    full.set_log_mode(kiv_config::log_mode_embed);
    full.set_log_buf_size(64);
    full.set_compress_level(kiv_config::compress_level_fast);
    full.set_host_type(kiv_config::host_type_amazon_ec2);
    full.set_max_checkin_interval(30);
    full.set_nivo_masquerade_enabled(true);
    expect_required_exactly(full, {"log_level", "log_mode", "compress_level"});
}

TEST(KivConfigSchema, FreshConfigReadsDefaultsWithoutPresence)
{
    kiv_config::config m;
    EXPECT_EQ(m.log_level(), kiv_config::disabled);
    EXPECT_EQ(m.log_mode(), kiv_config::log_mode_stderr);
    EXPECT_EQ(m.log_buf_size(), 0u);
    EXPECT_EQ(m.compress_level(), kiv_config::compress_level_none);
    EXPECT_EQ(m.host_type(), kiv_config::host_type_standalone);
    EXPECT_EQ(m.max_checkin_interval(), 60u);
    EXPECT_FALSE(m.nivo_masquerade_enabled());
    const google::protobuf::Descriptor *d = m.GetDescriptor();
    // Going through the descriptor covers the fields without naming them, so one added to the
    // schema later is checked too.
    for (int i = 0; i < d->field_count(); i++)
        EXPECT_FALSE(m.GetReflection()->HasField(m, d->field(i))) << d->field(i)->name();
    EXPECT_EQ(write(m), "");
}

TEST(KivConfigSchema, TruncationAndReuse)
{
    const std::string every = wire("08 06 10 02 18 80 08 20 09 28 02 30 ac 02 38 01");
    const std::string required = wire("08 04 10 01 20 06");
    expect_cuts_fail<kiv_config::config>(every);
    // The appended 28 06 is a second, undeclared host type. The first message thus carries unknown
    // data besides its set fields, and the next parse must drop both.
    expect_parse_replaces<kiv_config::config>(every + wire("28 06"), required);
}

TEST(KivConfigSchema, EnumValidity)
{
    const struct {
        int value;
        bool level, mode, compress, host;
    } cases[] = {
        {-1, false, false, false, false}, {0, true, true, true, false},   {1, true, true, true, true},
        {2, true, true, false, true},     {3, true, false, false, false}, {4, true, false, false, false},
        {5, true, false, false, false},   {6, true, false, true, false},  {7, false, false, false, false},
        {8, false, false, false, false},  {9, false, false, true, false}, {10, false, false, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kiv_config::log_level_IsValid(c.value), c.level) << c.value;
        EXPECT_EQ(kiv_config::log_mode_IsValid(c.value), c.mode) << c.value;
        EXPECT_EQ(kiv_config::compress_level_IsValid(c.value), c.compress) << c.value;
        EXPECT_EQ(kiv_config::host_type_IsValid(c.value), c.host) << c.value;
    }
}

// The numbers are the ones that the parser quietly sets aside in kPushed. Code that takes a number
// from elsewhere has to test it with the matching IsValid function before casting it for a setter.
TEST(KivConfigSchemaDeathTest, EnumSettersRefuseUndeclaredValues)
{
    kiv_config::config m;
    KIV_EXPECT_PROCESS_DIES(m.set_log_level(static_cast<kiv_config::log_level>(7)));
    KIV_EXPECT_PROCESS_DIES(m.set_log_mode(static_cast<kiv_config::log_mode>(3)));
    KIV_EXPECT_PROCESS_DIES(m.set_compress_level(static_cast<kiv_config::compress_level>(5)));
    KIV_EXPECT_PROCESS_DIES(m.set_host_type(static_cast<kiv_config::host_type>(6)));
}

}  // namespace
