#pragma once
// Command lines and what each of their words is to the option parser: the
// cases that the parser, the masking of the secret values and the master's
// stored arguments are all held to.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kiv_config_cmdline.h"

struct SecretWordsCase {
    const char *what;
    std::vector<std::string> args;   // after the program's name; "FD" is a pipe holding kPipedOptions
    // One letter a word: '.' any other, 'k' a secret option, 'K' its value,
    // 'f' --secret-fd, 'F' its descriptor.
    const char *kinds;
    int exit_code;   // -1: the parse returns; else it ends with this code
    // What the parse hands on to a child (when it returns), option and value.
    std::vector<std::pair<std::string, std::string>> handed;
};

// What the pipe of an "FD" holds.
static const char kPipedOptions[] = "--proxy\0http://piped:1";   // and the string's own NUL

inline uint8_t secret_word_kind(char letter)
{
    switch (letter) {
    case 'k': return KIV_WORD_SECRET_OPTION;
    case 'K': return KIV_WORD_SECRET_VALUE;
    case 'f': return KIV_WORD_SECRET_FD;
    case 'F': return KIV_WORD_SECRET_FD_VALUE;
    default: return KIV_WORD_PLAIN;
    }
}

static const SecretWordsCase kSecretWords[] = {
    // An option that takes a value takes the next word, an option's name too.
    {"a host named --key", {"-H", "--key", "--key", "K-after-a-host"}, "..kK", -1, {{"--key", "K-after-a-host"}}},
    {"a host named --proxy", {"-H", "--proxy", "--proxy", "http://u:pw@p:1"}, "..kK", -1,
     {{"--proxy", "http://u:pw@p:1"}}},
    {"a proxy named --key", {"--proxy", "--key", "--key", "K-3"}, "kKkK", -1, {{"--proxy", "--key"}, {"--key", "K-3"}}},
    {"a key named --proxy", {"--key", "--proxy", "--proxy", "0"}, "kKkK", -1, {{"--key", "--proxy"}, {"--proxy", "0"}}},
    {"a key named --key", {"configure", "--key", "--key"}, ".kK", -1, {{"--key", "--key"}}},
    {"a key named -d", {"--key", "-d"}, "kK", -1, {{"--key", "-d"}}},
    {"a key named --secret-fd", {"--key", "--secret-fd"}, "kK", -1, {{"--key", "--secret-fd"}}},
    {"a host named -H", {"-H", "-H", "--key", "K-4"}, "..kK", -1, {{"--key", "K-4"}}},
    {"a path named --secret-fd", {"--base-reg-path", "--secret-fd", "--key", "K-7"}, "..kK", -1, {{"--key", "K-7"}}},
    {"a backup host named --secret-fd", {"-BH", "--secret-fd", "--secret-fd", "FD"}, "..fF", -1,
     {{"--proxy", "http://piped:1"}}},
    {"the pipe and a key", {"--secret-fd", "FD", "--key", "K-8"}, "fFkK", -1,
     {{"--proxy", "http://piped:1"}, {"--key", "K-8"}}},
    // After a command word, options start at the second word.
    {"after --self-update", {"--self-update", "--key", "K-10"}, ".kK", -1, {{"--key", "K-10"}}},
    {"between options without a value", {"-s", "--key", "K-12", "-d", "--proxy", "http://p:2", "-l", "d"},
     ".kK.kK..", -1, {{"--key", "K-12"}, {"--proxy", "http://p:2"}}},
    {"flags and a proxy of 1", {"--no-https", "--proxy", "1", "--no-block", "--key", "K-16"}, ".kK.kK", -1,
     {{"--proxy", "1"}, {"--key", "K-16"}}},
    // A repeated option replaces the earlier one; both values are masked.
    {"a repeated key", {"--key", "K-first", "--key", "K-last"}, "kKkK", -1, {{"--key", "K-last"}}},
    // As the last word an option has no value to mask.
    {"a proxy as the last word", {"-H", "h", "--proxy"}, "..k", -1, {{"--proxy", ""}}},
    // Where the parser stops, the words after it are read on all the same.
    {"after an unknown option", {"--bogus", "--key", "K-17"}, ".kK", 1, {}},
    {"after a refused value", {"-P", "x", "--proxy", "http://u:pw@h:1"}, "..kK", 1, {}},
    {"after help", {"help", "--key", "K-19"}, ".kK", 0, {}},
    {"no --option=value form", {"--key=K-20"}, ".", 1, {}},
    {"--self-update past the first word", {"--key", "K-21", "--self-update"}, "kK.", 1, {}},
};
