// The host type: a configured one wins; otherwise the detection that the client
// registers is asked, once, and its answer kept until the cache is cleared.
#include <gtest/gtest.h>

#include "kiv_config.h"

namespace {

// Counts the detector's calls, which is how the tests tell a cached answer from a new detection.
int g_calls;
// What detect returns next; 0 stands for a detection that found nothing.
int32_t g_answer;

int32_t detect(void)
{
    g_calls++;
    return g_answer;
}

class HostTypeTest : public ::testing::Test {
protected:
    // The configured type and the cache are process-wide, so both are cleared; an answer cached by
    // an earlier test would keep the detector from being asked.
    void SetUp() override
    {
        g_calls = 0;
        g_answer = 0;
        kiv_config_get_state()->host_type = 0;
        kiv_config_clear_host_type_cache();
    }
    void TearDown() override
    {
        // Unregisters detect, so the test that needs no detector holds in any order.
        kiv_config_set_host_type_detector(nullptr);
        kiv_config_get_state()->host_type = 0;
        kiv_config_clear_host_type_cache();
    }
};

TEST_F(HostTypeTest, WithoutADetectorAnUnconfiguredTypeIsUnknown)
{
    EXPECT_EQ(kiv_config_get_host_type(), 0);
    EXPECT_STREQ(kiv_config_get_host_type_name(), "unknown");
}

TEST_F(HostTypeTest, DetectionIsAskedOnceAndKeptUntilTheCacheIsCleared)
{
    kiv_config_set_host_type_detector(detect);
    g_answer = KIV_HOST_TYPE_AMAZON_EC2;
    EXPECT_EQ(kiv_config_get_host_type(), KIV_HOST_TYPE_AMAZON_EC2);
    EXPECT_STREQ(kiv_config_get_host_type_name(), "amazon_ec2");
    EXPECT_EQ(g_calls, 1) << "the second call reads the cache";

    // The changed answer must stay unseen until the cache is cleared.
    g_answer = KIV_HOST_TYPE_MS_AZURE;
    EXPECT_EQ(kiv_config_get_host_type(), KIV_HOST_TYPE_AMAZON_EC2);
    kiv_config_clear_host_type_cache();
    EXPECT_EQ(kiv_config_get_host_type(), KIV_HOST_TYPE_MS_AZURE);
    EXPECT_EQ(g_calls, 2);
}

// An answer of 0 is not cached, so the second query reaches the detector without a clear.
TEST_F(HostTypeTest, ADetectionThatFindsNothingIsAskedAgain)
{
    kiv_config_set_host_type_detector(detect);
    EXPECT_EQ(kiv_config_get_host_type(), 0);
    g_answer = KIV_HOST_TYPE_CLOUDSTACK;
    EXPECT_EQ(kiv_config_get_host_type(), KIV_HOST_TYPE_CLOUDSTACK);
    EXPECT_EQ(g_calls, 2);
}

TEST_F(HostTypeTest, AConfiguredTypeWinsWithoutDetection)
{
    kiv_config_set_host_type_detector(detect);
    // The detector would give a different type, so wrong precedence shows in the value as well as
    // in the call count.
    g_answer = KIV_HOST_TYPE_AMAZON_EC2;
    kiv_config_get_state()->host_type = KIV_HOST_TYPE_STANDALONE;
    EXPECT_EQ(kiv_config_get_host_type(), KIV_HOST_TYPE_STANDALONE);
    EXPECT_EQ(g_calls, 0);
}

}  // namespace
