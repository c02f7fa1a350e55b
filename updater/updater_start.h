#pragma once
#include <cstddef>

// The updater's start-up: its descriptor, the instance type word, the updates
// directory, and its two constant lookup tables.

struct kiv_app_descriptor;

#define UPDATER_NAME "updater"
#define UPDATER_TITLE "Updater Agent"
#define UPDATER_VERSION "2.24.1"

// Size of the updater's path buffers (4095 characters and the terminator).
#define UPDATER_PATH_SIZE 4096

// "<base dir>/updates/", set once after library start-up.
extern char updates_dir[UPDATER_PATH_SIZE];

// Both tables are sorted by their first field in strcmp order: lookups are
// binary searches.
struct collector_program_row {
    char type[8];
    char program[16];
};
struct agent_update_channel_row {
    char name[16];      // program name of an agent, as in "zo-<name>"
    char type[8];       // update channel word of the download URL
};
#define COLLECTOR_PROGRAM_ROWS 5
#define AGENT_UPDATE_CHANNEL_ROWS 16
extern const collector_program_row collector_program_table[COLLECTOR_PROGRAM_ROWS];
extern const agent_update_channel_row agent_update_channel_table[AGENT_UPDATE_CHANNEL_ROWS];

// The collector program of a type word; "zocollect" when no row has it.
const char *collector_program_for_type(const char *type);
// The table row of an agent program name, or NULL.
const agent_update_channel_row *updater_find_update_channel(const char *name);

// The instance type word: what follows the number of the last "-i" or
// "--instance-index" value that has text after its number; else the product
// whose installer marker lies beside the program; else "tessel". The result
// points into argv or is constant text.
const char *updater_instance_type(int argc, char **argv);

// Fills a zeroed descriptor for the type word (kept by pointer).
void updater_fill_descriptor(kiv_app_descriptor *app, const char *type_word);

// Sets updates_dir from the configured base directory.
void updater_set_updates_dir(void);
