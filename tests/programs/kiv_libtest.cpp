// A small program on libkiv with a test descriptor and callbacks, so that the
// library's controller client can be driven end to end (and shown in the demo)
// before the real programs exist.
//
//   kiv_libtest [test options] [library command line]
//
// Test options (taken off the command line before the library sees it):
//   --t-mode agent|local|remote  descriptor mode (default agent)
//   --t-master                   master flag: one pass at a time, waiting the
//                                idle time-out between passes
//   --t-no-callbacks             a descriptor without any callback
//   --t-refuse-shutdown          the shutdown hook refuses
//   --t-idle-message N           the idle hook builds a "libtest_tick" message
//                                at its Nth call (then at every Nth)
//   --t-direct                   the direct-transport flag
//   --t-config-version TEXT      what the app-config-version hook gives
//
// Requests the handler serves:
//   libtest_echo    200 with an error_details body whose reason is
//                   "echo <body length>"
//   libtest_health  reports a health item (level from the first body byte,
//                   default 2) and answers 200
//   libtest_log     logs "libtest log record <n>" as many times as the first
//                   body byte says (default 1), n counting on across the
//                   process, and answers 200
//   libtest_fail    500 with an error_details body
//   libtest_status  returns the first body byte as its status (not 0: the
//                   loop ends with 100)
//   anything else   protocol error 404
// Messages: libtest_ping is answered by the message libtest_pong (1),
// libtest_quit shuts down (3), libtest_status returns the first body byte.
//
// Every callback writes one line "libtest: <event>" on standard error, and the
// program exits with the loop's result.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../proto/kiv_control_proto.piqi.pb.h"
#include "kiv_app.h"
#include "kiv_health.h"
#include "kiv_log.h"
#include "kiv_main.h"
#include "kiv_process.h"
#include "kiv_proto.h"

static bool g_refuse_shutdown;
static int g_idle_every;
static int g_idle_calls;
static const char *g_config_version;

static void event(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void event(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    fprintf(stderr, "libtest: ");
    vfprintf(stderr, format, ap);
    fprintf(stderr, "\n");
    fflush(stderr);
    va_end(ap);
}

static int first_byte(const uint8_t *body, uint32_t len, int fallback)
{
    return body != NULL && len > 0 ? body[0] : fallback;
}

static int32_t on_request(const char *name, const uint8_t *body, uint32_t len)
{
    event("request %s (%u body bytes)", name, len);
    kiv_control_proto::error_details reply;
    if (strcmp(name, "libtest_echo") == 0) {
        reply.set_reason("echo " + std::to_string(len));
        kiv_proto_make_response(&reply, NULL);
        return 0;
    }
    if (strcmp(name, "libtest_health") == 0) {
        kiv_health_report(__func__, first_byte(body, len, KIV_LOG_ERROR), "TST00001", 0, 0,
                          "libtest health report");
        kiv_proto_make_ok_response();
        return 0;
    }
    if (strcmp(name, "libtest_log") == 0) {
        // Numbered across the process, so that no record repeats an earlier
        // one (the embedded ring folds repeats).
        static int next_record;
        int count = first_byte(body, len, 1);
        for (int i = 0; i < count; i++)
            kiv_log(__func__, KIV_LOG_INFO, "TST00002", 0, 0, "libtest log record %d", next_record++);
        kiv_proto_make_ok_response();
        return 0;
    }
    if (strcmp(name, "libtest_fail") == 0) {
        reply.set_reason("libtest failure");
        kiv_proto_make_error_response(&reply);
        return 0;
    }
    if (strcmp(name, "libtest_status") == 0)
        return first_byte(body, len, 0);
    kiv_proto_make_protocol_error(kiv_proto::protocol_error_code_not_found, "unknown libtest request");
    return 0;
}

static int32_t on_message(const char *name, const uint8_t *body, uint32_t len)
{
    event("message %s (%u body bytes)", name, len);
    if (strcmp(name, "libtest_ping") == 0)
        return kiv_proto_make_message("libtest_pong", NULL) ? 1 : 0;
    if (strcmp(name, "libtest_quit") == 0)
        return 3;
    if (strcmp(name, "libtest_status") == 0)
        return first_byte(body, len, 0);
    return 0;
}

static bool on_shutdown(void)
{
    event("shutdown hook %s", g_refuse_shutdown ? "refuses" : "agrees");
    return !g_refuse_shutdown;
}

static void on_post_response(const char *name, bool sent)
{
    event("post_response %s %d", name, sent ? 1 : 0);
}

static void on_print_config(void)
{
    printf("libtest configuration: none\n");
}

static const char *on_config_version(void)
{
    return g_config_version;
}

static int32_t on_idle(int32_t seconds)
{
    (void)seconds;
    if (g_idle_every <= 0 || ++g_idle_calls % g_idle_every != 0)
        return 0;
    event("idle hook builds libtest_tick (call %d)", g_idle_calls);
    return kiv_proto_make_message("libtest_tick", NULL) ? 1 : 0;
}

int main(int argc, char **argv)
{
    kiv_app_descriptor app;
    memset(&app, 0, sizeof app);
    app.name = "libtest";
    app.title = "Library Test Program";
    app.version = "1.0.0-test";
    app.product = "gxl";
    app.mode = KIV_MODE_AGENT;
    app.url_service = "svc";
    app.url_segment = "seg";
    app.app_request_handler = on_request;
    app.app_message_handler = on_message;
    app.shutdown_hook = on_shutdown;
    app.post_response_hook = on_post_response;
    app.print_config_hook = on_print_config;
    app.app_config_version_hook = on_config_version;
    app.idle_hook = on_idle;

    std::vector<char *> args;
    args.push_back(argv[0]);
    bool no_callbacks = false;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        bool has_value = i + 1 < argc;
        if (strcmp(a, "--t-mode") == 0 && has_value) {
            const char *m = argv[++i];
            app.mode = strcmp(m, "local") == 0    ? KIV_MODE_LOCAL
                       : strcmp(m, "remote") == 0 ? KIV_MODE_REMOTE
                                                  : KIV_MODE_AGENT;
        } else if (strcmp(a, "--t-master") == 0) {
            app.is_master = 1;
        } else if (strcmp(a, "--t-no-callbacks") == 0) {
            no_callbacks = true;
        } else if (strcmp(a, "--t-refuse-shutdown") == 0) {
            g_refuse_shutdown = true;
        } else if (strcmp(a, "--t-idle-message") == 0 && has_value) {
            g_idle_every = atoi(argv[++i]);
        } else if (strcmp(a, "--t-direct") == 0) {
            app.app_direct_transport = 1;
        } else if (strcmp(a, "--t-config-version") == 0 && has_value) {
            g_config_version = argv[++i];
        } else {
            args.push_back(argv[i]);
        }
    }
    if (no_callbacks) {
        app.app_request_handler = NULL;
        app.app_message_handler = NULL;
        app.shutdown_hook = NULL;
        app.post_response_hook = NULL;
        app.print_config_hook = NULL;
        app.app_config_version_hook = NULL;
        app.idle_hook = NULL;
    }
    args.push_back(NULL);

    if (!kiv_main_init((int)args.size() - 1, args.data(), &app)) {
        fprintf(stderr, "libtest: library start-up failed\n");
        return 1;
    }
    event("started");

    if (!app.is_master) {
        int32_t result = kiv_main_start_loop();
        event("loop ended with %d", result);
        return result;
    }
    // The master's shape: one pass, then the idle time-out in short steps.
    for (;;) {
        int32_t idle = 0;
        int32_t result = kiv_main_run_once(&idle);
        if (result != 0) {
            event("pass ended with %d", result);
            return result;
        }
        event("pass done, idle %d s", idle);
        for (int32_t waited = 0; waited < idle && !kiv_system_is_shutdown(); waited++)
            kiv_system_sleep(1);
    }
}
