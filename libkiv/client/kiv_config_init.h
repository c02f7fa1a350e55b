#pragma once

#include "kiv_app.h"
#include "kiv_config.h"

// Builds the configuration state (see the start-up order in kiv_config_init.cpp).
// Returns NULL when the configuration check fails; does not return when a
// one-shot command or a command-line error ends the process.
kiv_config_state *kiv_config_init(int argc, char **argv, const kiv_app_descriptor *app);

// Start-up step: the deployment description "deployment.json" of the base
// directory, kept whole as text.
void load_deployment_json(void);

// The level this program's own run logs at: the local override (-l), else a
// stored library configuration's, else debug in the background (-s, -d) and
// info otherwise. A one-shot command logs at info in place of the last, to the
// one who runs it; print-config shows this one.
int32_t kiv_config_run_log_level(void);
