#pragma once
#include <cstdint>
#include <cstdio>

#include "kiv_app.h"

// Exit codes of the one-shot commands and of command-line errors.
enum {
    KIV_EXIT_OK = 0,
    KIV_EXIT_FAILURE = 1,
    KIV_EXIT_ASSET_NOT_FOUND = 11,   // EAGAIN: the service did not find the deployment
};

// Reads the command line into the configuration state. `version`, `help`,
// `ext-help` and every command-line error end the process here; the other
// commands are remembered for kiv_config_run_command.
void kiv_config_parse_command_line(int argc, char **argv, const kiv_app_descriptor *app);
void kiv_config_print_usage(FILE *stream, const char *argv0, bool extended);
// The secret options this program was given (--key, --proxy, also through
// --secret-fd) reach the programs it starts through a pipe, never on their
// command lines: *fd is the pipe's read end holding them, close-on-exec, for
// the child's "--secret-fd" (the writing end already closed), or -1 when
// there are none. False (logged) when the pipe could not be made.
bool kiv_config_secret_pipe(int *fd);
// True for an option that a program leaves off the command line of a program
// it starts, together with its value: the secret options, which that program
// gets through the pipe above, and "--secret-fd", whose pipe is the caller's.
bool kiv_config_is_secret_option(const char *arg);
// Masks the values of the secret options in argv (a command line is readable
// by every local user), called first thing in main, before any library starts.
// Gives the arguments as they were given (NULL-terminated, living for the
// process), for an image that must get them unchanged; the parser reads those
// for this argv.
char **kiv_config_hide_secret_options(int argc, char **argv);
// True when the command line named a one-shot command (run by
// kiv_config_run_command).
bool kiv_config_command_given(void);
// "1": NULL (the environment's proxy); "0" or empty: "" (no proxy); anything
// else: the value (the proxy URL). A string is newly allocated.
char *kiv_config_parse_proxy(const char *value);
// Known host type words give true and their number; others false and 0.
bool kiv_config_parse_host_type(const char *word, int32_t *host_type);

// Runs the one-shot command given on the command line, if any; it ends the
// process with the command's exit code. Returns when no command was given.
void kiv_config_run_command(void);
