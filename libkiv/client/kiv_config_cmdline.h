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
// What a word of a command line is to the option parser, for what a program
// masks of it and leaves off the command lines of the programs it starts.
enum {
    KIV_WORD_PLAIN = 0,        // the program, a command, any other option or its value
    KIV_WORD_SECRET_OPTION,    // --key or --proxy
    KIV_WORD_SECRET_VALUE,     // the value of one: masked, never handed on
    KIV_WORD_SECRET_FD,        // --secret-fd (the pipe it names is this program's own)
    KIV_WORD_SECRET_FD_VALUE,  // its descriptor number
};
// Reads argv as kiv_config_parse_command_line does (the command word, which
// word is an option and which is an option's value, from the parser's own
// table of options) without acting on it: kinds[i] says what argv[i] is.
// Past a word the parser refuses (an unknown option, a bad value) or a
// command it ends at (help, version) it reads on as if the parser had not
// stopped there, so that a secret further on still counts as one.
void kiv_config_secret_words(int argc, char *const *argv, uint8_t *kinds);
// True when `word` names a descriptor that --secret-fd reads: a whole decimal
// number (leading zeros allowed) from 3 up that fits an int, given in *fd.
bool kiv_config_secret_fd_number(const char *word, int *fd);
// Masks the values of the secret options in argv (a command line is readable
// by every local user), called first thing in main, before any library starts.
// Gives the arguments as they were given (NULL-terminated, living for the
// process), for an image that must get them unchanged; the next parse of this
// argv reads those.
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
