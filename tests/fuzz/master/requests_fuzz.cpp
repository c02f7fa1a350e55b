// The controller's request and message bodies to the master. The first byte
// picks the request; the rest is its body.
//
// The master runs with a private, empty base directory and no instances, so
// the handlers of "master_config", "restart", "restart_clients_of_type" and
// "rollback" run whole: what they would start or rename is not there. Three
// kinds of body would reach outside that directory, and for them only the
// handlers' parse step runs: "execute" (runs its command line), "reprovision"
// (asks the provisioning service), a "master_config" whose packages carry
// version commands (runs them) and a "rollback" of the master itself (may
// start another image of the master).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "../proto/master_proto.piqi.pb.h"
#include "kiv_health.h"
#include "master_commands.h"
#include "master_requests.h"
#include "program_fuzz.h"

namespace {

// The requests with a body ("reprovision" is also a message, with the same
// body and parse step).
const char *const kNames[] = {"master_config", "restart", "restart_clients_of_type", "rollback", "execute",
                              "reprovision"};

bool start_master()
{
    static kiv_app_descriptor app;
    master_commands_describe(&app, "2.24.1");
    if (!fuzz_start_program(&app, "master", {"bin", "etc"}, {}))
        return false;
    static std::vector<std::string> text = {"zo-master"};
    static char *argv[] = {&text[0][0], NULL};
    master_commands_store_params(1, argv);
    return true;
}

// Whether the whole handler may run for this body (see the top of the file).
bool handler_stays_inside(const std::string &name, const uint8_t *body, size_t size)
{
    if (name == "execute" || name == "reprovision")
        return false;
    if (name == "rollback") {
        master_proto::rollback_input in;
        return !in.ParsePartialFromArray(body, (int)size) || in.name().compare(0, 6, "master") != 0;
    }
    if (name == "master_config") {
        master_proto::config_input in;
        if (!in.ParsePartialFromArray(body, (int)size))
            return true;
        for (const master_proto::client_config &client : in.client())
            if (client.has_info() && client.info().version_command_size() > 0)
                return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = start_master();
    if (!started)
        abort();
    if (size == 0 || size > 1 << 20)
        return 0;
    const char *name = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
    const uint8_t *body = data + 1;
    uint32_t length = (uint32_t)(size - 1);
    // A body-less packet reaches the handlers as NULL.
    if (length == 0)
        body = NULL;
    kiv_health_reset();
    if (!handler_stays_inside(name, data + 1, size - 1)) {
        master_requests_parse(name, body, length);
        return 0;
    }
    request_handler(name, body, length);
    // Every request gets exactly one well-formed reply.
    const uint8_t *reply = NULL;
    fuzz_one_reply(&reply);
    // Nothing was started: a configured program that could not start keeps
    // its place in the list, without a process. The next input starts from
    // an empty list again.
    while (master_instances_count() != 0) {
        if (master_instances_at(0)->pid != 0)
            abort();
        master_instances_remove(0);
    }
    return 0;
}
