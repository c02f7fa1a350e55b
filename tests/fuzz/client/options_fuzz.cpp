// The option parser of both programs: the secret options (--key, --proxy),
// their masking on the command line, and --secret-fd with what it reads.
// The input is the argument words, NUL-separated, then after an empty word
// the bytes the --secret-fd pipe holds. A decimal word from 3 up right after
// "--secret-fd" names that pipe, so that no other descriptor of this process
// is read or closed.
//
// Each input is parsed twice, with fresh state: once as given, once after
// kiv_config_hide_secret_options masked the command line as main does. Both
// must end alike (the same refusal, or the same secrets taken), and after the
// masking no secret value is left readable on the command line.
#include <fcntl.h>
#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kiv_app.h"
#include "kiv_config.h"
#include "kiv_config_cmdline.h"
#include "kiv_log.h"

// The parser ends the process on every refusal and after version and help:
// linked with --wrap=exit, such an end comes back here as a result.
static jmp_buf g_back;
static volatile bool g_parsing;
static volatile int g_exit_code;

extern "C" void __real_exit(int code) __attribute__((noreturn));
extern "C" void __wrap_exit(int code)
{
    if (g_parsing) {
        g_exit_code = code;
        longjmp(g_back, 1);
    }
    __real_exit(code);
}

struct Outcome {
    int exit_code;           // -1: the parse returned
    std::string key, proxy;  // what it took
    std::string secrets;     // what it would hand on to a child
};

static bool is_decimal_from_3(const std::string &word)
{
    if (word.empty() || word.size() > 18 || word.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return strtoull(word.c_str(), NULL, 10) >= 3;
}

static Outcome parse(std::vector<std::string> words, const std::string &piped, bool hide)
{
    static kiv_app_descriptor app = [] {
        kiv_app_descriptor a;
        memset(&a, 0, sizeof a);
        a.name = "fuzzapp";
        a.mode = KIV_MODE_AGENT;
        return a;
    }();
    Outcome out = {-1, "", "", ""};
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        abort();
    // All of it fits the pipe: the reader gets it and then the end.
    if (!piped.empty() && write(ends[1], piped.data(), piped.size()) != (ssize_t)piped.size())
        abort();
    close(ends[1]);
    for (size_t i = 1; i < words.size(); i++)
        if (words[i - 1] == "--secret-fd" && is_decimal_from_3(words[i]))
            words[i] = std::to_string(ends[0]);

    kiv_config_reset_state();
    kiv_config_get_state()->mode = KIV_MODE_AGENT;
    // The words live as long as the state may point into them.
    static std::vector<std::string> text;
    text = words;
    text.insert(text.begin(), "zo-fuzzapp");
    std::vector<char *> argv;
    for (std::string &w : text)
        argv.push_back(&w[0]);
    argv.push_back(NULL);
    int argc = (int)text.size();
    if (hide) {
        std::vector<std::string> before(text.begin(), text.end());
        char **given = kiv_config_hide_secret_options(argc, argv.data());
        for (int i = 0; i < argc; i++) {
            // The parser reads the arguments as given ...
            if (before[(size_t)i] != given[i])
                abort();
            // ... and the command line shows a mask of the same length after
            // every secret option.
            if (i > 0 && kiv_config_is_secret_option(argv[i - 1]) && strcmp(argv[i - 1], "--secret-fd") != 0 &&
                strspn(argv[i], "*") != before[(size_t)i].size())
                abort();
        }
    }
    if (setjmp(g_back) == 0) {
        g_parsing = true;
        kiv_config_parse_command_line(argc, argv.data(), &app);
        g_parsing = false;
        const kiv_config_state *state = kiv_config_get_state();
        if (state->api_key != NULL)
            out.key = state->api_key;
        if (state->proxy_url != NULL)
            out.proxy = state->proxy_url;
        if (state->secret_options != NULL)
            out.secrets.assign(state->secret_options, state->secret_options_size);
    } else {
        g_parsing = false;
        out.exit_code = g_exit_code;
    }
    // A parse that ended before it read the pipe left it open.
    if (fcntl(ends[0], F_GETFD) >= 0)
        close(ends[0]);
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        kiv_log_set_level(KIV_LOG_CRITICAL);
        // Usage texts and versions, a page per refused input: not findings.
        FILE *null = fopen("/dev/null", "w");
        if (null == NULL)
            abort();
        stderr = null;
        stdout = null;
        return true;
    }();
    (void)once;
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < size) {
        const void *nul = memchr(data + pos, 0, size - pos);
        size_t end = nul != NULL ? (size_t)((const uint8_t *)nul - data) : size;
        if (end == pos && nul != NULL) {   // an empty word: the pipe's bytes follow
            pos = end + 1;
            break;
        }
        words.emplace_back((const char *)data + pos, end - pos);
        pos = end + 1;
        if (words.size() > 64)
            return 0;
    }
    std::string piped = pos < size ? std::string((const char *)data + pos, size - pos) : std::string();
    if (piped.size() > 8192)
        return 0;

    Outcome plain = parse(words, piped, false);
    Outcome hidden = parse(words, piped, true);
    if (plain.exit_code != hidden.exit_code || plain.key != hidden.key || plain.proxy != hidden.proxy ||
        plain.secrets != hidden.secrets)
        abort();
    // What a child gets is each secret option once, NUL-terminated.
    if (!plain.secrets.empty() && plain.secrets.back() != '\0')
        abort();
    kiv_config_reset_state();
    return 0;
}
