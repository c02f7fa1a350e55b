// The controller's request bodies to the updater. The first byte picks the
// request; the rest is its body.
//
// The updater runs with a private, empty base directory and a controller
// over plain HTTP on a closed loopback port. "update_agent" runs whole: the
// program is not installed there, and a download without a digest is refused
// on a connection that is not verified TLS. "install_component" runs whole
// when its component has no version command and no download source, so that
// nothing is run and nothing is fetched; for any other body only the
// handler's parse step runs.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "../proto/updater_proto.piqi.pb.h"
#include "kiv_health.h"
#include "program_fuzz.h"
#include "updater_requests.h"
#include "updater_start.h"

namespace {

const char *const kNames[] = {"install_component", "update_agent"};

bool start_updater()
{
    static kiv_app_descriptor app;
    updater_fill_descriptor(&app, "tessel");
    if (!fuzz_start_program(&app, "updater", {"bin", "updates"}, {"-H", "127.0.0.1", "-P", "1"}))
        return false;
    updater_set_updates_dir();
    return true;
}

bool has_sources(const component_proto::component_file &file)
{
    return file.sources_size() > 0;
}

// Whether the whole handler may run for this body (see the top of the file).
bool handler_stays_inside(const std::string &name, const uint8_t *body, size_t size)
{
    if (name != "install_component")
        return true;
    updater_proto::install_component_input in;
    if (!in.ParsePartialFromArray(body, (int)size))
        return true;
    const component_proto::component_info &info = in.info();
    if (info.version_command_size() > 0 || has_sources(info.file()))
        return false;
    for (const component_proto::component_file &file : info.other_files())
        if (has_sources(file))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = start_updater();
    if (!started)
        abort();
    if (size == 0 || size > 1 << 20)
        return 0;
    const char *name = kNames[data[0] % 2];
    const uint8_t *body = size > 1 ? data + 1 : NULL;
    uint32_t length = (uint32_t)(size - 1);
    kiv_health_reset();
    if (!handler_stays_inside(name, data + 1, size - 1)) {
        updater_request_parse(name, body, length);
        return 0;
    }
    updater_request_handler(name, body, length);
    // Every request gets exactly one well-formed reply: 200, a protocol
    // error, or 500 with the reason of its failure.
    const uint8_t *reply = NULL;
    const kiv_proto::response &r = fuzz_one_reply(&reply);
    if (r.status() == 500) {
        updater_proto::error_details details;
        if (!details.ParseFromArray(reply, (int)r.size()) || details.reason().empty())
            abort();
    }
    return 0;
}
