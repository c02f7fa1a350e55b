// The bodies of the requests and messages that the library serves itself,
// without the transport around them: the first byte picks the name, bit 0x80
// of it announces more body than the packet holds (as reception hands over a
// cut body), the rest is the body. Beyond the sanitizers: every request is
// answered with one response packet that parses.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../proto/kiv_proto.piqi.pb.h"
#include "client/fuzz_response.h"
#include "config/fuzz_library.h"
#include "kiv_main_requests.h"
#include "kiv_proto.h"

static void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "request: %s\n", what);
        abort();
    }
}

static const struct {
    const char *name;
    bool request;
} kNames[] = {
    {"kiv_config", true},    {"kiv_register", true}, {"kiv_transport_config", true},
    {"kiv_initialize", true}, {"kiv_idle", false},    {"kiv_shutdown", false},
    {"no_such_request", true}, {"no_such_message", false},
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static kiv_config_state *state = fuzz_start_library(KIV_LOG_DEBUG);
    static kiv_log_config quiet_log = state->log_config;
    static bool ready = kiv_proto_init(state);
    check(ready, "the protocol library did not start");
    if (size < 1)
        return 0;
    state->compression_level = 0;
    state->log_config = quiet_log;
    fuzz_quiet_log(KIV_LOG_DEBUG);

    const auto &pick = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
    bool cut = (data[0] & 0x80) != 0;
    const uint8_t *body = cut ? NULL : data + 1;
    uint32_t body_size = (uint32_t)(size - 1) + (cut ? 1 : 0);

    if (pick.request) {
        kiv_proto::request request;
        request.set_name(pick.name);
        request.set_size(body_size);
        check(handle_request(request, body) == 0, "a library request failed");
        fuzz_built_response();
    } else {
        kiv_proto::message message;
        message.set_name(pick.name);
        message.set_size(body_size);
        message.set_instance_id("controller");
        handle_message(message, body);
    }
    return 0;
}
