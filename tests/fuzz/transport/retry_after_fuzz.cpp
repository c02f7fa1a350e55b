// Retry-After values from any server the agent talks to: whole seconds or an
// HTTP date in its three forms. Beyond the sanitizers: the delay never depends
// on what follows the value's end, a date is never read as earlier than the
// same date one second later, and the delay from a later "now" is never longer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kiv_socket.h"

static void check(bool ok, const char *what, const std::string &value)
{
    if (!ok) {
        fprintf(stderr, "retry-after: %s for \"%s\"\n", what, value.c_str());
        abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    // The first eight bytes are "now": any wall-clock reading from 1970 to
    // well past what a 64-bit time_t of a real clock shows.
    uint64_t raw = 0;
    memcpy(&raw, data, 8);
    int64_t now = (int64_t)(raw % (UINT64_C(1) << 40));
    std::string value(reinterpret_cast<const char *>(data + 8), size - 8);
    value = value.c_str();

    uint32_t ms = kiv_socket_retry_after_ms(value.c_str(), now);
    // Bytes past the terminating NUL are not part of the value.
    std::string padded = value + std::string("\0 GMT 99", 8);
    check(kiv_socket_retry_after_ms(padded.c_str(), now) == ms, "result depends on bytes past the end", value);

    if (now > 0) {
        uint32_t later = kiv_socket_retry_after_ms(value.c_str(), now + 1);
        check(later <= ms, "a later now asks for a longer wait", value);
        // A date one second before now is due at once; a wait in seconds
        // does not depend on the clock.
        uint32_t earlier = kiv_socket_retry_after_ms(value.c_str(), now - 1);
        check(earlier >= ms, "an earlier now asks for a shorter wait", value);
    }
    return 0;
}
