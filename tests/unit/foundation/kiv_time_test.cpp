/*
 * Checks the time helpers against fixed tables and then against the live clocks. Formatting and
 * the time-left arithmetic get explicit instants, so those results do not depend on when the tests
 * run; the later tests read real clocks and compare within tolerances. Formatting returns 0 or an
 * errno value, and the failure cases also look at what it leaves in the buffer.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "kiv_time.h"

namespace {

struct FormatCase {
    int64_t value;
    int unit;
    const char *text;
};
// Instants before 1970 need rounding down, not toward zero: -1500 ms is second -2 plus 500 ms,
// hence 23:59:58.500. The unit alone sets the number of fraction digits (none, 3, 6 or 9), and
// they are printed even when all are zero.
const FormatCase kFormat[] = {
    {0, KIV_TIME_SECONDS, "1970-01-01T00:00:00Z"},
    {1500, KIV_TIME_MILLISECONDS, "1970-01-01T00:00:01.500Z"},
    {-1, KIV_TIME_MILLISECONDS, "1969-12-31T23:59:59.999Z"},
    {-1, KIV_TIME_SECONDS, "1969-12-31T23:59:59Z"},
    {-1500, KIV_TIME_MILLISECONDS, "1969-12-31T23:59:58.500Z"},
    {1, KIV_TIME_MICROSECONDS, "1970-01-01T00:00:00.000001Z"},
    {1700000000123456789LL, KIV_TIME_NANOSECONDS, "2023-11-14T22:13:20.123456789Z"},
    // Past January 2038: 64-bit arithmetic in both builds.
    {2147483647, KIV_TIME_SECONDS, "2038-01-19T03:14:07Z"},
    {2147483648LL, KIV_TIME_SECONDS, "2038-01-19T03:14:08Z"},
    {2147483648000LL, KIV_TIME_MILLISECONDS, "2038-01-19T03:14:08.000Z"},
    {4102444800000000000LL, KIV_TIME_NANOSECONDS, "2100-01-01T00:00:00.000000000Z"},
    {-2147483649LL, KIV_TIME_SECONDS, "1901-12-13T20:45:51Z"},
    // Calendar corners: leap days, a century that is not a leap year.
    {951782400, KIV_TIME_SECONDS, "2000-02-29T00:00:00Z"},
    {4107456000LL, KIV_TIME_SECONDS, "2100-02-28T00:00:00Z"},
    {4107542400LL, KIV_TIME_SECONDS, "2100-03-01T00:00:00Z"},
    {-11670998400LL, KIV_TIME_SECONDS, "1600-02-29T00:00:00Z"},
    {253402300799LL, KIV_TIME_SECONDS, "9999-12-31T23:59:59Z"},
    {-62135596800000LL, KIV_TIME_MILLISECONDS, "1-01-01T00:00:00.000Z"},
    {INT64_MIN, KIV_TIME_NANOSECONDS, "1677-09-21T00:12:43.145224192Z"},
};

TEST(KivTime, FormatTable)
{
    for (const FormatCase &c : kFormat) {
        char out[64];
        EXPECT_EQ(kiv_time_format_iso8601(c.value, c.unit, out, sizeof out), 0) << c.text;
        EXPECT_STREQ(out, c.text);
    }
}

TEST(KivTime, FormatFailures)
{
    char out[64];
    // The buffer starts with junk so that the empty string afterwards proves the failing call
    // cleared it.
    strcpy(out, "junk");
    EXPECT_EQ(kiv_time_format_iso8601(0, 4, out, sizeof out), EINVAL);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(kiv_time_format_iso8601(0, -1, out, sizeof out), EINVAL);

    // "1970-01-01T00:00:00.000Z" needs 25 bytes with its NUL.
    strcpy(out, "junk");
    EXPECT_EQ(kiv_time_format_iso8601(0, KIV_TIME_MILLISECONDS, out, 20), ENOMEM);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(kiv_time_format_iso8601(0, KIV_TIME_MILLISECONDS, out, 24), ENOMEM);
    EXPECT_EQ(kiv_time_format_iso8601(0, KIV_TIME_MILLISECONDS, out, 25), 0);
    EXPECT_STREQ(out, "1970-01-01T00:00:00.000Z");
    // The seconds form has 20 characters, so 21 bytes is the exact fit and 20 is one short.
    EXPECT_EQ(kiv_time_format_iso8601(0, KIV_TIME_SECONDS, out, 21), 0);
    EXPECT_EQ(kiv_time_format_iso8601(0, KIV_TIME_SECONDS, out, 20), ENOMEM);
    EXPECT_EQ(kiv_time_format_iso8601(0, KIV_TIME_SECONDS, nullptr, 0), ENOMEM);

    // Years a calendar record cannot hold.
    EXPECT_EQ(kiv_time_format_iso8601(INT64_MAX, KIV_TIME_SECONDS, out, sizeof out), ERANGE);
    EXPECT_STREQ(out, "");
    // As seconds this value lies some 292 billion years back, beyond the int that holds tm_year;
    // as nanoseconds the table formats it, because it then reaches only to 1677.
    EXPECT_EQ(kiv_time_format_iso8601(INT64_MIN, KIV_TIME_SECONDS, out, sizeof out), ERANGE);
}

TEST(KivTime, LeftMillisecondsPast2038)
{
    // Instants past January 2038 (2^31 s) in milliseconds: the arithmetic must
    // hold them in both builds, where time_t is 32 bits wide on i386.
    const int64_t y2038 = INT64_C(2147483648) * 1000;
    struct Case {
        int64_t start, now;
        uint32_t timeout, expect;
    };
    // The result is timeout - (now - start), held at 0 once the time is spent or when now precedes
    // start. In the row starting at 0 the elapsed 2147483648000 ms is an exact multiple of 2^32,
    // so cut to 32 bits it would look like no time at all.
    const Case cases[] = {
        {1000, 3500, 5000, 2500},
        {y2038 - 1500, y2038 + 1000, 5000, 2500},       // across the 32-bit end
        {y2038 * 40, y2038 * 40 + 4999, 5000, 1},       // far past it
        {y2038 * 40, y2038 * 40 + 5000, 5000, 0},       // spent
        {y2038 + 100, y2038, 5000, 0},                  // now before the start
        {y2038, y2038 + 4294967294, 4294967295u, 1},    // the longest time-out
        {0, y2038, 4294967295u, 0},                     // elapsed ms past 32 bits
        {-5000, -4000, 3000, 2000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kiv_time_left_ms(c.start, c.now, c.timeout), c.expect) << c.start << " " << c.now;
}

TEST(KivTime, RemainingMillisecondsFollowTheMonotonicClock)
{
    int64_t start = kiv_time_monotonic_ms();
    EXPECT_GT(start, 0);
    uint32_t left = kiv_time_remaining_ms(start - 2000, 5000);
    EXPECT_LE(left, 3000u);
    // 3000 ms are left at the moment start was read; the lower bound allows 100 ms to pass between
    // the two calls.
    EXPECT_GE(left, 2900u);
    EXPECT_EQ(kiv_time_remaining_ms(start - 5000, 5000), 0u);
    EXPECT_EQ(kiv_time_remaining_ms(start + 100000, 5000), 0u);
    usleep(20000);
    EXPECT_GE(kiv_time_monotonic_ms() - start, 20);
    // The wall clock in 64 bits agrees with time() (before 2038, where both can).
    EXPECT_LE(std::abs(kiv_time_now() - (int64_t)time(nullptr)), 1);
}

TEST(KivTime, TimeOfDayIsTheWallClock)
{
    struct timeval tv;
    ASSERT_EQ(kiv_time_of_day(&tv, nullptr), 0);
    int64_t now = (int64_t)time(nullptr);
    // The two clocks are read one after the other, so a second may tick over in between.
    EXPECT_LE(std::abs((int64_t)tv.tv_sec - now), 1);
}

}  // namespace
