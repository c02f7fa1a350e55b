// zo-master: the process master of the agent.
#include <cstring>

#include "kiv_app.h"
#include "kiv_log.h"
#include "kiv_main.h"
#include "master_commands.h"
#include "master_requests.h"

int main(int argc, char **argv)
{
    kiv_app_descriptor app;
    memset(&app, 0, sizeof app);
    app.name = "master";
    app.title = "Process Master";
    app.version = ZO_MASTER_VERSION;
    app.product = MASTER_PRODUCT;
    app.mode = KIV_MODE_AGENT;
    app.is_master = 1;
    app.app_direct_transport = 0;
    app.url_service = "zocollect";
    app.app_request_handler = request_handler;
    app.app_message_handler = message_handler;
    app.shutdown_hook = master_on_shutdown;
    app.print_config_hook = master_print_config;
    app.app_config_version_hook = master_config_version;

    // Before the library starts: a re-executed image must get the arguments
    // unchanged, with nothing logged or daemonised yet.
    master_commands_selinux_transition(argc, argv);
    if (!kiv_main_init(argc, argv, &app)) {
        kiv_log(__func__, KIV_LOG_ERROR, "WEF00010", 0, 0, "Unable to do kiv_main_init");
        return 1;
    }
    master_commands_store_params(argc, argv);
    start_updated_version(argv[0]);
    master_commands_start(argc, argv);
    return 0;
}
