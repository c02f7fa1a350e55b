#pragma once
#include <cstddef>
#include <string>

// Texts from the controller that end up in paths and URLs.

// Longest component, program or file name taken from the controller: with
// "zo-" and ".updated.tmp" around it, it still makes one file name.
#define UPDATER_NAME_MAX 200

// True when `name` may become one path element under <base>/bin or
// <base>/updates: 1 to UPDATER_NAME_MAX letters, digits and ". _ + ~ -",
// starting with a letter, a digit or "_" (so never "." or "..", a hidden file
// or something a command would read as an option). The whole string counts: a
// NUL byte inside makes it unsafe, since paths are made of the text before it.
bool updater_name_is_safe(const std::string &name);

// Formats into `out`; false when the result does not fit (a cut path would
// name another file).
bool updater_format_path(char *out, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
