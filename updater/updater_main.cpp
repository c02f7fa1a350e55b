// zo-updater: downloads new versions of the agent's programs and installs
// components on the controller's request. The master starts it as one of its
// instances ("-s -i 0tessel" and the master's own arguments).

#include <cstring>

#include "kiv_app.h"
#include "kiv_config_cmdline.h"
#include "kiv_log.h"
#include "kiv_main.h"
#include "updater_start.h"

int main(int argc, char **argv)
{
    // First: until then every local user can read --key and --proxy here.
    kiv_config_hide_secret_options(argc, argv);
    // The library keeps the descriptor's texts, not the record: it may live here.
    kiv_app_descriptor app;
    memset(&app, 0, sizeof app);
    updater_fill_descriptor(&app, updater_instance_type(argc, argv));
    if (!kiv_main_init(argc, argv, &app)) {
        kiv_log("main", KIV_LOG_ERROR, "ORQ", 0, 0, "kiv_main init fails");
        return 1;
    }
    updater_set_updates_dir();
    kiv_main_start_loop();
    return 0;
}
