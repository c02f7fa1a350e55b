// The command-line splitter of component commands (the master's version
// commands, the updater's install, stop and start commands, "execute"). The
// input is up to five NUL-separated texts: the line, then the component's
// file name, name and version, and the working directory.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../proto/component_proto.piqi.pb.h"
#include "kiv_log.h"
#include "kiv_proto_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = (kiv_log_set_level(KIV_LOG_CRITICAL), true);
    (void)once;
    std::vector<std::string> parts;
    size_t pos = 0;
    while (parts.size() < 5) {
        const void *nul = memchr(data + pos, 0, size - pos);
        size_t end = nul != NULL ? (size_t)((const uint8_t *)nul - data) : size;
        parts.emplace_back((const char *)data + pos, end - pos);
        if (nul == NULL)
            break;
        pos = end + 1;
    }
    parts.resize(5);
    component_proto::component_info info;
    if (!parts[1].empty())
        info.mutable_file()->set_name(parts[1]);
    info.set_name(parts[2]);
    info.set_version(parts[3]);
    const char *cwd = !parts[4].empty() ? parts[4].c_str() : NULL;

    kiv_proto_cmdline_args args = {};
    kiv_proto_cmdline_split(parts[0].c_str(), info, cwd, &args);
    if (args.count > args.capacity)
        abort();
    // A line of plain characters is one argument, unchanged.
    const std::string &line = parts[0];
    if (!line.empty() && line.find_first_of("\\\"'& \t") == std::string::npos &&
        (args.count != 1 || line != args.argv[0]))
        abort();
    kiv_proto_cmdline_free(&args);
    return 0;
}
