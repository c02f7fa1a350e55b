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
//   KIV_TESTAPP_REPORT=<dir>  after start-up, write the state (below) to
//                             <dir>/<instance id>.<pid>.state and wait until
//                             SIGINT or SIGTERM arrives, then exit 0 (a
//                             component instance a master supervises)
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
#include "kiv_system.h"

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

// The SHA-1 of a secret in hex, so that a test can compare it without it
// being written anywhere; "(null)" for none.
static const char *digest_of(const char *secret, char (&hex)[41])
{
    if (secret == NULL)
        return "(null)";
    uint8_t d[20];
    kiv_system_sha1(secret, strlen(secret), d);
    for (int i = 0; i < 20; i++)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

static void print_state(FILE *out, const kiv_config_state *state)
{
    char hex[41];
    fprintf(out, "*** testapp state ***\n");
    fprintf(out, "instance_id = %s\n", text(state->instance_id));
    fprintf(out, "mode = %u\n", state->mode);
    fprintf(out, "controller_url_path = %s\n", text(state->controller_url_path));
    fprintf(out, "controller_host = %s\n", text(state->controller_host));
    fprintf(out, "controller_port = %u\n", state->controller_port);
    fprintf(out, "home_controller_host = %s\n", text(state->home_controller_host));
    fprintf(out, "home_controller_port = %u\n", state->home_controller_port);
    fprintf(out, "backup_controller_host = %s\n", text(state->backup_controller_host));
    fprintf(out, "backup_controller_port = %u\n", state->backup_controller_port);
    fprintf(out, "default_controller_host = %u\n", state->default_controller_host);
    fprintf(out, "log_level = %d\n", state->log_config.level);
    fprintf(out, "log_to_stderr = %u\n", state->log_config.to_stderr);
    fprintf(out, "log_file = %s\n", text(state->log_config.file));
    fprintf(out, "log_file_mbytes = %u\n", state->log_config.file_mbytes);
    fprintf(out, "compression_level = %u\n", state->compression_level);
    fprintf(out, "host_type = %d\n", state->host_type);
    fprintf(out, "proxy_url = %s\n", text(state->proxy_url));
    fprintf(out, "use_direct_transport = %u\n", state->use_direct_transport);
    fprintf(out, "prov_timeout = %d\n", state->prov_timeout);
    fprintf(out, "registered = %u\n", kiv_config_is_registered());
    fprintf(out, "host_uuid = %s\n", text(state->host_uuid));
    fprintf(out, "role_instance_uuid = %s\n", text(state->role_instance_uuid));
    fprintf(out, "api_key_set = %u\n", state->api_key != NULL);
    fprintf(out, "api_key_sha1 = %s\n", digest_of(state->api_key, hex));
    fprintf(out, "proxy_url_sha1 = %s\n", digest_of(state->proxy_url, hex));
    fprintf(out, "kiv_config_loaded = %u\n", state->kiv_config_loaded);
    fprintf(out, "kiv_config_version = %s\n", text(kiv_config_get_kiv_config_version()));
    fprintf(out, "crash_dump_enabled = %u\n", state->crash_dump_state[KIV_CRASH_DUMP_ENABLED]);
    fprintf(out, "crash_dump_decided = %u\n", state->crash_dump_state[KIV_CRASH_DUMP_DECIDED]);
    fprintf(out, "shared_dir = %s\n", text(state->shared_dir));
    for (int i = 0; state->base_dirs[i] != NULL; i++)
        fprintf(out, "base_dir_%d = %s\n", i, state->base_dirs[i]);
    fprintf(out, "deployment_json = %s\n", text(state->deployment_json));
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
    const char *report = getenv("KIV_TESTAPP_REPORT");
    if (report != NULL) {
        // Blocked until the wait, so that one sent before it is not lost.
        sigset_t stops, old;
        sigemptyset(&stops);
        sigaddset(&stops, SIGTERM);
        sigaddset(&stops, SIGINT);
        sigprocmask(SIG_BLOCK, &stops, &old);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_stop;
        sigaction(SIGTERM, &sa, NULL);
        sigaction(SIGINT, &sa, NULL);
        // Written aside and renamed, so that a reader never sees half a report.
        char path[4096], part[4200];
        snprintf(path, sizeof path, "%s/%s.%d.state", report, text(state->instance_id), (int)getpid());
        snprintf(part, sizeof part, "%s.part", path);
        FILE *f = fopen(part, "w");
        if (f == NULL)
            return 1;
        print_state(f, state);
        if (fclose(f) != 0 || rename(part, path) != 0)
            return 1;
        while (!g_stop)
            sigsuspend(&old);
        return 0;
    }
    print_state(stdout, state);
    return 0;
}
