#pragma once
#include <cstdint>

// The "update_agent" request: a new (or older) version of one of the agent's
// own programs is downloaded as "<base dir>/bin/zo-<name>.updated" for the
// master to take over. Also the executable download and the installed-version
// check that component installation shares.

namespace component_proto {
class component_info;
}

// Serves the parsed updater_update_agent_input; prepares the response, 0.
int32_t handle_update_agent(void);

// Downloads `url_path` as "<base dir>/bin/zo-<name>.updated" and makes it
// executable. Without `host` the controller connection is used as configured;
// with one, `port` and `https`. A download is accepted only when it is checked:
// with `sha1` (20 bytes) the file must have that digest, without one the
// connection must be TLS with a verified server.
bool update_executable(const char *host, uint16_t port, bool https, const char *url_path, const uint8_t *sha1,
                       const char *name, const char *version);

// True when the component is installed in an acceptable version: exactly
// `version` when `strict`, else not lower. `type` is a component_proto
// component_type; `info` (its version commands) is needed for packages only.
bool is_component_present(const char *name, const char *version, int type,
                          const component_proto::component_info *info, bool strict);
