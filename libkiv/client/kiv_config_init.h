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
