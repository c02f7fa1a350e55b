// The data transport's configuration as the controller pushes it: checked,
// stored, loaded back and used for its header lines, enabled types and
// printed form. Beyond the sanitizers: what the check accepts is stored and
// loads again, and no header line it yields spans more than one line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../proto/kiv_control_proto.piqi.pb.h"
#include "config/fuzz_library.h"
#include "kiv_transport.h"

static void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "transport config: %s\n", what);
        abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = (fuzz_start_library(), freopen("/dev/null", "w", stdout) != NULL);
    (void)started;
    static kiv_control_proto::transport_config_input input;
    static kiv_control_proto::transport_config_error error;
    if (!input.ParseFromArray(data, (int)size))
        return 0;

    // As the library's request handler does: a request without configuration
    // or version removes the one in place.
    if (!input.has_config() || !input.has_config_version()) {
        kiv_transport_config_remove();
        check(kiv_transport_config_version() == NULL, "a removed configuration is still there");
        return 0;
    }
    if (!kiv_transport_config_set(&input, &error)) {
        check(error.has_reason() && !error.reason().empty(), "refused without a reason");
        return 0;
    }
    const char *account = NULL;
    int32_t count = -1;
    const char *const *lines = NULL;
    check(kiv_transport_get_config(&account, &count, &lines), "an accepted configuration does not load");
    check(account != NULL && input.config().account_id() == account, "another account was loaded");
    check(count == input.config().request_headers().elem_size(), "header lines were lost");
    for (int32_t i = 0; i < count; i++)
        check(lines[i] != NULL && strpbrk(lines[i], "\r\n") == NULL, "a header line spans lines");
    const char *version = kiv_transport_config_version();
    // The version is handed out as a C text (and reported so at check-in): a
    // NUL byte in it ends it there.
    check(version != NULL && strcmp(input.config_version().c_str(), version) == 0, "another version was loaded");
    for (const std::string &type : input.config().enabled_types())
        if (type.find('\0') == std::string::npos)
            check(kiv_transport_enabled(type.c_str()), "an enabled type reads as disabled");
    kiv_transport_print_config();
    return 0;
}
