#include "kiv_time.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

#include "kiv_system.h"

// UTC calendar date of a day count since 1970-01-01, in 64-bit arithmetic:
// the i386 build's time_t is 32 bits (the libraries it links fix that), and
// gmtime_r there cannot see past January 2038. Proleptic Gregorian calendar.
static void civil_from_days(int64_t days, int64_t *year, int *month, int *day)
{
    days += 719468;   // from 1970-01-01 to 0000-03-01
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t doe = days - era * 146097;                                   // [0, 146096]
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;   // [0, 399]
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                 // [0, 365]
    int64_t mp = (5 * doy + 2) / 153;                                      // [0, 11], March first
    *day = (int)(doy - (153 * mp + 2) / 5 + 1);
    *month = (int)(mp < 10 ? mp + 3 : mp - 9);
    *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

int kiv_time_format_iso8601(int64_t value, int unit, char *out, uint32_t out_size)
{
    if (out_size != 0)
        out[0] = '\0';
    static const int64_t divisors[] = {1, 1000, 1000000, 1000000000};
    static const int digits[] = {0, 3, 6, 9};
    if (unit < KIV_TIME_SECONDS || unit > KIV_TIME_NANOSECONDS)
        return EINVAL;

    // Whole seconds rounded towards minus infinity, so that a time before the
    // epoch keeps a non-negative fraction (-1 ms is 23:59:59.999).
    int64_t divisor = divisors[unit];
    int64_t seconds = value / divisor;
    int64_t fraction = value % divisor;
    if (fraction < 0) {
        fraction += divisor;
        seconds -= 1;
    }
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    int64_t year;
    int month, day;
    civil_from_days(days, &year, &month, &day);
    // The range of a calendar year in struct tm.
    if (year - 1900 < INT_MIN || year - 1900 > INT_MAX)
        return ERANGE;
    if (out_size == 0)
        return ENOMEM;

    char text[64];
    int n = kiv_snprintf(text, sizeof text, "%lld-%02d-%02dT%02d:%02d:%02d", (long long)year, month, day,
                         (int)(rest / 3600), (int)(rest / 60 % 60), (int)(rest % 60));
    if (digits[unit] > 0)
        n += kiv_snprintf(text + n, sizeof text - (size_t)n, ".%0*lld", digits[unit], (long long)fraction);
    n += kiv_snprintf(text + n, sizeof text - (size_t)n, "Z");
    if ((uint32_t)n >= out_size)
        return ENOMEM;
    memcpy(out, text, (size_t)n + 1);
    return 0;
}

int64_t kiv_time_monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int64_t kiv_time_now(void)
{
#ifdef SYS_clock_gettime64
    // The i386 build's time() and clock_gettime() end in January 2038; the
    // kernel's 64-bit call does not (ENOSYS before Linux 5.1).
    if (sizeof(time_t) < 8) {
        struct {
            int64_t tv_sec;
            int64_t tv_nsec;
        } ts64;
        if (syscall(SYS_clock_gettime64, CLOCK_REALTIME, &ts64) == 0)
            return ts64.tv_sec;
    }
#endif
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec;
}

uint32_t kiv_time_left_ms(int64_t start_ms, int64_t now_ms, uint32_t timeout_ms)
{
    if (now_ms < start_ms || now_ms - start_ms >= (int64_t)timeout_ms)
        return 0;
    return timeout_ms - (uint32_t)(now_ms - start_ms);
}

uint32_t kiv_time_remaining_ms(int64_t start_ms, uint32_t timeout_ms)
{
    return kiv_time_left_ms(start_ms, kiv_time_monotonic_ms(), timeout_ms);
}

int kiv_time_of_day(struct timeval *tv, struct timezone *zone)
{
    return gettimeofday(tv, zone);
}
