#pragma once
#include <cstdint>

// The "install_component" request: a component described by the controller is
// downloaded (every file checked by its SHA-1 digest) and, for a package,
// installed, stopped and started by its own commands. An executable is only
// downloaded as "<base dir>/bin/zo-<name>.updated" for the master to take over.

namespace component_proto {
class component_file;
class component_info;
}

// Serves the parsed updater_install_component_input; prepares the response, 0.
int32_t handle_install_component(void);

// Puts `file` of the component in place with its digest: a package's file in
// "<updates_dir><name>/<file name>" (kept when its digest still matches), an
// executable's as its ".updated" program file. True when it is there.
bool download_file(const component_proto::component_file &file, const component_proto::component_info &info);

// A package's install commands (in `package_dir`), then its stop and start
// commands, each killed after `timeout` seconds. True when the package counts
// as installed; every failure is reported.
bool updater_install_package(const component_proto::component_info &info, const char *package_dir,
                             int32_t timeout);
