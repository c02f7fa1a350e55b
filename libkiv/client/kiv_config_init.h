#pragma once

#include "kiv_app.h"
#include "kiv_config.h"

// Builds the configuration state (see the start-up order in kiv_config_init.cpp).
// Returns NULL when the configuration check fails; does not return when a
// one-shot command or a command-line error ends the process.
kiv_config_state *kiv_config_init(int argc, char **argv, const kiv_app_descriptor *app);

// Until released, kiv_config_init changes nothing on the host: a program that
// may still be refused its start (a second master beside a running one) must
// leave the crash-dump settings, a stored proxy's file mode and an earlier
// registration's stored configuration to the one that runs. The release does
// what the configuration step left waiting.
void kiv_config_hold_changes(void);
void kiv_config_release_changes(void);

// Start-up step: the deployment description "deployment.json" of the base
// directory, kept whole as text.
void load_deployment_json(void);

// The level this program's own run logs at: the local override (-l), else a
// stored library configuration's, else debug in the background (-s, -d) and
// info otherwise. A one-shot command logs at info in place of the last, to the
// one who runs it; print-config shows this one.
int32_t kiv_config_run_log_level(void);
