/*
 * Holds the start-up choices of the updater: which instance type it runs as, which collector
 * program that type talks to, and where packages are stored. The type word is worked out from the
 * arguments first and goes into the descriptor before the library starts. updates_dir is set after
 * that, because it depends on the configured base directory.
 */
#include "updater_start.h"

#include <cstdlib>
#include <cstring>

#include "kiv_alloc.h"
#include "kiv_app.h"
#include "kiv_config.h"
#include "kiv_path.h"
#include "updater_names.h"
#include "updater_requests.h"

char updates_dir[UPDATER_PATH_SIZE];

const collector_program_row collector_program_table[COLLECTOR_PROGRAM_ROWS] = {
    {"fyr", "fyrcollect"},
    {"gxl", "gxcollect"},
    {"ob", "obcollect"},
    {"pdl", "pdcollect"},
    {"sqn", "sqncollect"},
};

const agent_update_channel_row agent_update_channel_table[AGENT_UPDATE_CHANNEL_ROWS] = {
    {"fyrappliance", "fyr"},
    {"fyrhost", "fyr"},
    {"ikt", "gxl"},
    {"ikt-remote", "gxl"},
    {"master", "tessel"},
    {"master-remote", "tessel"},
    {"obappliance", "ob"},
    {"obhost", "ob"},
    {"odr", "gxl"},
    {"odr-remote", "gxl"},
    {"pdappliance", "pdl"},
    {"pdhost", "pdl"},
    {"qam", "gxl"},
    {"qam-remote", "gxl"},
    {"updater", "tessel"},
    {"updater-remote", "tessel"},
};

static int compare_collector_type(const void *key, const void *row)
{
    return strcmp((const char *)key, ((const collector_program_row *)row)->type);
}

static int compare_channel_name(const void *key, const void *row)
{
    return strcmp((const char *)key, ((const agent_update_channel_row *)row)->name);
}

// A type without a row, such as the fallback "tessel", gets "zocollect", so the result is never
// NULL.
const char *collector_program_for_type(const char *type)
{
    const collector_program_row *row = (const collector_program_row *)bsearch(
        type, collector_program_table, COLLECTOR_PROGRAM_ROWS, sizeof(collector_program_row), compare_collector_type);
    return row != NULL ? row->program : "zocollect";
}

const agent_update_channel_row *updater_find_update_channel(const char *name)
{
    return (const agent_update_channel_row *)bsearch(name, agent_update_channel_table, AGENT_UPDATE_CHANNEL_ROWS,
                                                     sizeof(agent_update_channel_row), compare_channel_name);
}

const char *updater_instance_type(int argc, char **argv)
{
    // Backwards from the second-to-last argument, so the last "-i" wins and a
    // lone trailing "-i" has no value to read.
    for (int i = argc - 2; argc >= 3 && i >= 1; i--) {
        if (strcmp(argv[i], "-i") != 0 && strcmp(argv[i], "--instance-index") != 0)
            continue;
        // For "0tessel" strtoul stops at the "t" and the rest, "tessel", is returned. A plain "0"
        // leaves nothing after the number, so the search goes on to an earlier option.
        char *end = NULL;
        (void)strtoul(argv[i + 1], &end, 10);
        if (end != NULL && *end != '\0')
            return end;
    }
    char *base = NULL;
    kiv_path_split(argv[0], NULL, &base);
    // Both words are constant text, so mode_word stays valid after base is freed.
    const char *mode_word = strstr(base, "-remote") != NULL ? "remote" : "agent";
    kiv_free(base);
    const char *product = kiv_config_installer_product(argv[0], mode_word);
    return product != NULL ? product : "tessel";
}

void updater_fill_descriptor(kiv_app_descriptor *app, const char *type_word)
{
    app->name = UPDATER_NAME;
    app->title = UPDATER_TITLE;
    app->version = UPDATER_VERSION;
    app->mode = KIV_MODE_AGENT;
    app->app_request_handler = updater_request_handler;
    app->product = type_word;
    app->url_service = collector_program_for_type(type_word);
}

void updater_set_updates_dir(void)
{
    // Cut, it would name another directory: then it stays empty and no package
    // is installed.
    const char *base = kiv_config_get_base_dir();
    // A base of "/opt/x" gives "/opt/x/updates/". The closing slash is needed because component
    // names are appended directly.
    if (!updater_format_path(updates_dir, sizeof updates_dir, "%s/updates/", base != NULL ? base : ""))
        updates_dir[0] = '\0';
}
