// zo-master: the process master of the agent.
#include "kiv_app.h"
#include "kiv_config_cmdline.h"
#include "kiv_log.h"
#include "kiv_main.h"
#include "kiv_process.h"
#include "master_commands.h"

int main(int argc, char **argv)
{
    // First: until then every local user can read --key and --proxy here.
    char **given = kiv_config_hide_secret_options(argc, argv);
    // Before its SELinux step opens anything: a descriptor 0, 1 or 2 left
    // closed by whoever started the master would get a file of its own, which
    // every instance would then inherit there.
    kiv_system_open_standard_fds();
    kiv_app_descriptor app;
    master_commands_describe(&app, ZO_MASTER_VERSION);

    // Before the library starts: a re-executed image must get the arguments
    // unchanged, with nothing logged or daemonised yet.
    master_commands_selinux_transition(argc, given);
    // One master per base directory: a second one stops before it starts
    // anything (or forks into the background).
    kiv_main_set_start_check(master_commands_lock_base_dir);
    if (!kiv_main_init(argc, argv, &app)) {
        kiv_log(__func__, KIV_LOG_ERROR, "WEF00010", 0, 0, "Unable to do kiv_main_init");
        return 1;
    }
    master_commands_store_params(argc, argv);
    start_updated_version(argv[0]);
    // Comes back only when the master could not start; every orderly end
    // (a stop signal, the controller's shutdown, a deprovision) exits 0 from
    // inside the loop.
    master_commands_start(argc, argv);
    return 1;
}
