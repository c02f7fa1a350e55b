#pragma once
#include <cstdint>
#include <sys/time.h>

// Unit of a time value given to kiv_time_format_iso8601; it sets the number of
// fraction digits printed (0, 3, 6, 9).
enum kiv_time_unit {
    KIV_TIME_SECONDS = 0,
    KIV_TIME_MILLISECONDS = 1,
    KIV_TIME_MICROSECONDS = 2,
    KIV_TIME_NANOSECONDS = 3,
};

// UTC "YYYY-MM-DDTHH:MM:SS[.fraction]Z". Returns 0, 12 (no room), 22 (bad
// unit) or 34 (out of range); `out` is NUL-terminated (empty on failure)
// whenever out_size is not 0. Computed in 64 bits in both builds.
int kiv_time_format_iso8601(int64_t value, int unit, char *out, uint32_t out_size);
// Milliseconds of the monotonic clock, for deadlines and elapsed times: a
// change of the wall clock does not move them, and they are 64 bits wide in
// both builds (the i386 build's time_t ends in January 2038).
int64_t kiv_time_monotonic_ms(void);
// Seconds since the epoch of the wall clock, 64 bits wide in both builds; for
// instants that peers name (an HTTP date), never for deadlines.
int64_t kiv_time_now(void);
// Milliseconds left of `timeout_ms` counted from `start_ms` when it is
// `now_ms` (both kiv_time_monotonic_ms); 0 when spent or when now is before
// the start.
uint32_t kiv_time_left_ms(int64_t start_ms, int64_t now_ms, uint32_t timeout_ms);
// The same at this instant.
uint32_t kiv_time_remaining_ms(int64_t start_ms, uint32_t timeout_ms);
int kiv_time_of_day(struct timeval *tv, struct timezone *zone);
