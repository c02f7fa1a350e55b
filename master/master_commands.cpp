// Stored arguments, the master's own file names and its relaunches.
#include "master_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "kiv_alloc.h"
#include "kiv_app.h"
#include "kiv_config.h"
#include "kiv_config_cmdline.h"
#include "kiv_log.h"
#include "kiv_path.h"
#include "kiv_process.h"
#include "kiv_system.h"
#include "linux_master.h"
#include "master_requests.h"

static const char *g_program_path;
static int32_t g_param_count;
static char **g_params;

void master_commands_describe(kiv_app_descriptor *app, const char *version)
{
    memset(app, 0, sizeof *app);
    app->name = "master";
    app->title = "Process Master";
    app->version = version;
    app->product = MASTER_PRODUCT;
    app->mode = KIV_MODE_AGENT;
    app->is_master = 1;
    app->app_direct_transport = 0;
    app->url_service = "zocollect";
    app->app_request_handler = request_handler;
    app->app_message_handler = message_handler;
    app->shutdown_hook = master_on_shutdown;
    app->print_config_hook = master_print_config;
    app->app_config_version_hook = master_config_version;
}

void master_commands_store_params(int argc, char **argv)
{
    g_params = (char **)kiv_calloc(argc > 0 ? (size_t)argc : 1, sizeof(char *));
    g_program_path = argc > 0 ? argv[0] : NULL;
    // The secret options and their values never go on a child's command
    // line (readable by every local user): the library hands them on through
    // a pipe (kiv_config_secret_pipe). Which words they are, the library's
    // parser says, as it read them: "-H --key --key K" leaves out the second
    // "--key" and K, not the first "--key" and the second.
    uint8_t *kinds = (uint8_t *)kiv_calloc(argc > 0 ? (size_t)argc : 1, 1);
    kiv_config_secret_words(argc, argv, kinds);
    int32_t kept = 0;
    for (int i = 1; i < argc; i++) {
        if (kinds[i] != KIV_WORD_PLAIN || strcmp(argv[i], "-d") == 0 || strcmp(argv[i], "--self-update") == 0)
            continue;
        g_params[kept++] = argv[i];
    }
    kiv_free(kinds);
    g_param_count = kept;
    linux_master_init();
}

void master_commands_stored_params(int32_t *count, char ***params)
{
    *count = g_param_count;
    *params = g_params;
    kiv_log(__func__, KIV_LOG_DEBUG, "WEF00165", 0, 0, "Stored params: size %d", g_param_count);
    for (int32_t i = 0; g_params != NULL && i < g_param_count && g_params[i] != NULL; i++)
        kiv_log(__func__, KIV_LOG_DEBUG, "WEF00166", 0, 0, "Index %d, o: %s", i, g_params[i]);
}

void start_updated_version(const char *path)
{
    kiv_log(__func__, KIV_LOG_TRACE, "00000", 0, 0, "Checking whether current version is started %s", path);
    // An image started by one that could not finish a self-update answers
    // with its reason.
    master_commands_take_update_failure();
    if (strstr(path, ".current") != NULL) {
        kiv_log(__func__, KIV_LOG_TRACE, "00000", 0, 0, "Current version has been already started");
        return;
    }
    // Asked to stop before anything moved (also of a master_update's
    // relaunch): a waiting update stays waiting for the next start.
    if (kiv_system_is_shutdown())
        return;
    bool renamed = master_commands_check_updated_exists();
    kiv_log(__func__, KIV_LOG_TRACE, "00000", 0, 0, "Updated renamed %d", renamed ? 1 : 0);
    // A relaunch for the controller's master_update that finds nothing new
    // must not be answered as a success: the image that answers is told why.
    bool self_update = kiv_config_get_self_update();
    if (renamed)
        master_commands_mark_update_pending();
    else if (self_update)
        master_commands_set_update_failure("No new master version was waiting to be started");
    restart_current_master(renamed || self_update);
    if (renamed) {
        // The new version could not be started: the previous one goes back
        // into place and, for a master_update, answers with the reason.
        master_commands_rollback_unconfirmed();
        master_commands_set_update_failure("Unable to start the new master version");
        restart_current_master(self_update);
    }
    // This image goes on: it answers a pending master_update itself.
    master_commands_take_update_failure();
}

// The base name of the stored program path in `buf` (4096 bytes).
static void stored_base_name(char *buf, size_t size)
{
    char *dir = NULL;
    char *base = NULL;
    kiv_path_split(g_program_path != NULL ? g_program_path : "", &dir, &base);
    snprintf(buf, size, "%s", base != NULL ? base : "");
    kiv_free(dir);
    kiv_free(base);
}

const char *current_master_name(void)
{
    static char name[4096];
    stored_base_name(name, sizeof name);
    if (strstr(name, ".current") == NULL)
        strncat(name, ".current", sizeof name - strlen(name) - 1);
    kiv_log(__func__, KIV_LOG_DEBUG, "WEF00161", 0, 0, "Current master filename: %s", name);
    return name;
}

const char *orig_master_name(void)
{
    static char name[4096];
    stored_base_name(name, sizeof name);
    char *current = strstr(name, ".current");
    if (current != NULL)
        *current = '\0';
    kiv_log(__func__, KIV_LOG_DEBUG, "WEF00160", 0, 0, "Original master filename: %s", name);
    return name;
}

void make_bin_path(const char *name, char *buf, size_t size)
{
    const char *base = kiv_config_get_base_dir();
    snprintf(buf, size, "%s/bin/%s", base != NULL ? base : "", name);
}

const char *master_installed_name(void)
{
    return kiv_config_get_mode() == KIV_MODE_AGENT ? "zo-master" : "zo-master-remote";
}

void restart_current_master(bool self_update)
{
    const char *extra[] = {self_update ? "--self-update" : NULL, NULL};
    start_master_common(current_master_name(), extra);
}

void restart_original_master(bool rollback)
{
    const char *extra[] = {rollback ? NULL : "--self-update", NULL};
    start_master_common(orig_master_name(), extra);
}

void start_master_common(const char *name, const char *const *extra)
{
    char path[4096];
    make_bin_path(name, path, sizeof path);
    if (access(path, R_OK | X_OK) != 0) {
        kiv_log(__func__, KIV_LOG_TRACE, "WEF00155", 0, errno, "File %s is not available", path);
        return;
    }
    int secrets;
    if (!kiv_config_secret_pipe(&secrets))
        return;
    char secrets_fd[16];
    snprintf(secrets_fd, sizeof secrets_fd, "%d", secrets);
    char *argv[MASTER_ARGV_SLOTS];
    int slot = 0;
    argv[slot++] = path;
    for (int i = 0; extra != NULL && extra[i] != NULL && slot <= 253; i++)
        argv[slot++] = (char *)extra[i];
    int32_t count;
    char **params;
    master_commands_stored_params(&count, &params);
    // With the secret options' pipe, two slots stay free for its option.
    int last = secrets >= 0 ? 251 : 253;
    for (int32_t i = 0; slot <= last && i < count && params[i] != NULL; i++)
        argv[slot++] = params[i];
    if (secrets >= 0) {
        argv[slot++] = (char *)"--secret-fd";
        argv[slot++] = secrets_fd;
    }
    argv[slot] = NULL;
    kiv_log(__func__, KIV_LOG_TRACE, "WEF00163", 0, 0, "Starting master %s with parameters", path);
    for (int i = 0; argv[i] != NULL; i++)
        kiv_log(__func__, KIV_LOG_TRACE, "WEF00164", 0, 0, "Param: %d - %s", i, argv[i]);
    linux_start_master(path, argv, secrets);
    if (secrets >= 0)
        close(secrets);
}

void master_commands_selinux_transition(int argc, char **argv)
{
    linux_master_selinux_transition(argc, argv);
}

bool master_commands_lock_base_dir(void)
{
    return linux_master_lock_base_dir();
}

void master_commands_start(int argc, char **argv)
{
    linux_master_start(argc, argv);
}

bool master_commands_handle_child_exits(void)
{
    return linux_master_handle_child_exits();
}

bool master_commands_safe_name(const std::string &name)
{
    if (name.empty() || name[0] == '.' || name.size() > MASTER_SAFE_NAME_MAX)
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '+' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool master_commands_own_program(const std::string &name)
{
    return name.compare(0, 6, "master") == 0 || name.compare(0, 7, "updater") == 0;
}
