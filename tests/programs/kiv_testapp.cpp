// kiv_testapp: a small program on libkiv that the end-to-end tests run as a real
// process, with a test descriptor. It starts the library's configuration from its
// command line (so the one-shot commands and every option work as in the real
// programs) and then reports what it configured.
//
// Its own behaviour is chosen through the environment, never through options
// (which belong to the library's command line):
//   KIV_TESTAPP_MASTER=1      the descriptor's master flag (crash-dump capture)
//   KIV_TESTAPP_MODE=<n>      descriptor mode (default 1, agent)
//   KIV_TESTAPP_SERVICE=<s>   URL service segment ("" for none; default "zocollect")
//   KIV_TESTAPP_PRODUCT=<s>   product word (default "tessel")
//   KIV_TESTAPP_WAIT=1        after start-up, print "ready" and wait until
//                             standard input closes or SIGTERM arrives, then exit 0
// Without KIV_TESTAPP_WAIT it prints its effective configuration as
// "key = value" lines after "*** testapp state ***" and exits 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "../proto/kiv_control_proto.piqi.pb.h"
#include "kiv_app.h"
#include "kiv_config.h"
#include "kiv_config_init.h"
#include "kiv_process.h"

static void print_testapp_config(void)
{
    printf("*** testapp config ***\n");
    printf("testapp_setting = 42\n");
}

static const char *app_config_version(void)
{
    return "testapp-config-1";
}

static const char *env(const char *name, const char *fallback)
{
    const char *value = getenv(name);
    return value != NULL ? value : fallback;
}

static const char *text(const char *value)
{
    return value != NULL ? value : "(null)";
}

static void print_state(const kiv_config_state *state)
{
    printf("*** testapp state ***\n");
    printf("instance_id = %s\n", text(state->instance_id));
    printf("mode = %u\n", state->mode);
    printf("controller_url_path = %s\n", text(state->controller_url_path));
    printf("controller_host = %s\n", text(state->controller_host));
    printf("controller_port = %u\n", state->controller_port);
    printf("home_controller_host = %s\n", text(state->home_controller_host));
    printf("home_controller_port = %u\n", state->home_controller_port);
    printf("backup_controller_host = %s\n", text(state->backup_controller_host));
    printf("backup_controller_port = %u\n", state->backup_controller_port);
    printf("default_controller_host = %u\n", state->default_controller_host);
    printf("log_level = %d\n", state->log_config.level);
    printf("log_to_stderr = %u\n", state->log_config.to_stderr);
    printf("log_file = %s\n", text(state->log_config.file));
    printf("log_file_mbytes = %u\n", state->log_config.file_mbytes);
    printf("compression_level = %u\n", state->compression_level);
    printf("host_type = %d\n", state->host_type);
    printf("proxy_url = %s\n", text(state->proxy_url));
    printf("use_direct_transport = %u\n", state->use_direct_transport);
    printf("prov_timeout = %d\n", state->prov_timeout);
    printf("registered = %u\n", kiv_config_is_registered());
    printf("host_uuid = %s\n", text(state->host_uuid));
    printf("role_instance_uuid = %s\n", text(state->role_instance_uuid));
    printf("api_key_set = %u\n", state->api_key != NULL);
    printf("kiv_config_loaded = %u\n", state->kiv_config_loaded);
    printf("kiv_config_version = %s\n", text(kiv_config_get_kiv_config_version()));
    printf("crash_dump_enabled = %u\n", state->crash_dump_state[KIV_CRASH_DUMP_ENABLED]);
    printf("crash_dump_decided = %u\n", state->crash_dump_state[KIV_CRASH_DUMP_DECIDED]);
    printf("shared_dir = %s\n", text(state->shared_dir));
    for (int i = 0; state->base_dirs[i] != NULL; i++)
        printf("base_dir_%d = %s\n", i, state->base_dirs[i]);
    printf("deployment_json = %s\n", text(state->deployment_json));
}

static volatile sig_atomic_t g_stop;

static void on_stop(int)
{
    g_stop = 1;
}

int main(int argc, char **argv)
{
    kiv_app_descriptor app;
    memset(&app, 0, sizeof app);
    app.name = "testapp";
    app.title = "Test Application";
    app.version = "1.0.0";
    app.product = env("KIV_TESTAPP_PRODUCT", "tessel");
    app.mode = (uint32_t)strtoul(env("KIV_TESTAPP_MODE", "1"), NULL, 10);
    app.is_master = strcmp(env("KIV_TESTAPP_MASTER", "0"), "1") == 0;
    app.url_service = env("KIV_TESTAPP_SERVICE", "zocollect");
    app.print_config_hook = print_testapp_config;
    app.app_config_version_hook = app_config_version;

    if (!kiv_system_init(argc > 0 ? argv[0] : "kiv_testapp"))
        return 1;
    kiv_config_state *state = kiv_config_init(argc, argv, &app);
    if (state == NULL) {
        fprintf(stderr, "kiv_testapp: initialization failed\n");
        return 1;
    }
    if (strcmp(env("KIV_TESTAPP_WAIT", "0"), "1") == 0) {
        // Without SA_RESTART, so that the signal ends the blocking read.
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_stop;
        sigaction(SIGTERM, &sa, NULL);
        printf("ready\n");
        fflush(stdout);
        char c;
        while (!g_stop && read(0, &c, 1) > 0) {
        }
        return 0;
    }
    print_state(state);
    return 0;
}
