#pragma once
#include <cstddef>
#include <cstdint>

// Component commands and versions: running a component's command line (with
// shell-like quoting and a few substitutions, but without a shell), finding
// the installed version of one of the agent's own programs, and comparing
// versions.

struct kiv_buffer;
namespace component_proto {
class component_command;
class component_info;
}

// Results of kiv_proto_run_command.
enum {
    KIV_PROTO_COMMAND_SUCCESS = 0,   // the exit status is one of the success codes
    KIV_PROTO_COMMAND_REBOOT = 1,    // it is one of the reboot codes
    KIV_PROTO_COMMAND_FAILED = 2,    // anything else, or the command could not be prepared
};

// Results of kiv_proto_version_compare (first, second).
enum {
    KIV_VERSION_HIGHER = 0,          // the first is higher
    KIV_VERSION_LOWER = 1,           // the first is lower
    KIV_VERSION_IDENTICAL = 2,       // the texts are identical
    KIV_VERSION_UNDECIDED = 3,       // no difference in the first three numeric parts, or a part is not numeric
};

// Splits the command line into arguments and runs the program they name, in
// `cwd` when given, with the command's input on its standard input, capturing
// into `output` and `error` when given, killing it after `timeout` seconds
// (0: no limit). "&i" as the first word asks the package database for the
// version of the file that follows instead of running anything. *exit_status
// (when given) gets the status, -1 when nothing could be run.
int32_t kiv_proto_run_command(const component_proto::component_command &command,
                              const component_proto::component_info &info, const char *cwd, int32_t *exit_status,
                              kiv_buffer *output, kiv_buffer *error, int32_t timeout);

// Seconds a program gets to print its version: generous, but a program that
// hangs must not stop its caller's work for good.
#define KIV_PROTO_EXE_VERSION_TIMEOUT 120

// Version of the installed program "<base>/bin/zo-<name>" (its update
// generations first; "master" also under the mode's and the products' names).
// True with the version in `buf` ("" when no program file exists); false when
// a program exists but its version cannot be found.
bool kiv_proto_get_exe_version(const char *name, char *buf, size_t size);

int32_t kiv_proto_version_compare(const char *first, const char *second);
// One step of the comparison: `part` counts the numeric parts compared so far;
// `epoch` allows a leading "N:" epoch to be skipped.
int32_t kiv_proto_compare_version_parts(const char *a, const char *b, int32_t part, bool epoch);
// The text after its leading punctuation and white space.
const char *kiv_proto_skip_separators(const char *text);

// The argument list of a command line being split: `count` NUL-terminated
// arguments (kiv_malloc'd).
struct kiv_proto_cmdline_args {
    char **argv;
    uint32_t count;
    uint32_t capacity;
};

// One step of the splitting: when line[*start, *pos) or `text` is not empty,
// append both to the last argument (starting a first one when there is none);
// then *start and *pos both move to *pos + skip.
void kiv_proto_cmdline_append(kiv_proto_cmdline_args *args, const char *line, size_t *start, size_t *pos,
                              size_t skip, const char *text);
void kiv_proto_cmdline_free(kiv_proto_cmdline_args *args);
// Splits a component's command line into `args` (empty on entry) as
// kiv_proto_run_command does, with the component's substitutions ("&f", "&p"
// with `cwd`, "&n", "&v", "${A;B}"). True when the line asks for
// package-version mode ("&i" before any argument).
bool kiv_proto_cmdline_split(const char *line, const component_proto::component_info &info, const char *cwd,
                             kiv_proto_cmdline_args *args);
