// The option parser of both programs: the secret options (--key, --proxy),
// their masking on the command line, and --secret-fd with what it reads.
// The input is the argument words, NUL-separated, then after an empty word
// the bytes the --secret-fd pipe holds. Every word that the parser would read
// as the descriptor of a --secret-fd, in any form it accepts (leading zeros
// too), is replaced by the number of a pipe of this target's holding those
// bytes, so that no descriptor of the fuzzing process itself is read or
// closed. Descriptors 3 to 9 are kept open, and a parse that closed or left
// open any descriptor besides its pipes is a finding.
//
// Each input is parsed twice, with fresh state: once as given, once after
// kiv_config_hide_secret_options masked the command line as main does. Both
// must end alike (the same refusal, or the same secrets taken). What the
// masking hid is checked against what the parse took, not against a rule of
// its own: the parse masks each secret value it takes in the command line it
// was handed (the plain run shows which words those were), and every secret
// value in its state came from one of those words or from the pipe. Each of
// those words is masked by kiv_config_hide_secret_options, and after a parse
// that succeeded nothing else is.
#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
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
    int exit_code;                    // -1: the parse returned
    std::string key, proxy;           // what it took
    std::string secrets;              // what it would hand on to a child
    std::vector<std::string> given;   // the command line it was handed (argv[0] first)
    std::vector<std::string> shown;   // that command line after the masking, or after the parse
};

// The descriptors this process has open (the listing's own among them, the
// same number every time).
static std::set<int> open_descriptors(void)
{
    std::set<int> open;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == NULL)
        abort();
    for (struct dirent *e; (e = readdir(dir)) != NULL;)
        if (e->d_name[0] != '.')
            open.insert(atoi(e->d_name));
    closedir(dir);
    return open;
}

static std::string mask_of(const std::string &word)
{
    return std::string(word.size(), '*');
}

static Outcome parse(const std::vector<std::string> &words, const std::string &piped, bool hide)
{
    static kiv_app_descriptor app = [] {
        kiv_app_descriptor a;
        memset(&a, 0, sizeof a);
        a.name = "fuzzapp";
        a.mode = KIV_MODE_AGENT;
        return a;
    }();
    Outcome out = {-1, "", "", "", {}, {}};
    const std::set<int> before = open_descriptors();

    // The words live as long as the state may point into them.
    static std::vector<std::string> text;
    text = words;
    text.insert(text.begin(), "zo-fuzzapp");
    std::vector<uint8_t> kinds(text.size());
    {
        std::vector<char *> argv;
        for (std::string &w : text)
            argv.push_back(&w[0]);
        kiv_config_secret_words((int)text.size(), argv.data(), kinds.data());
    }
    // A pipe of its own for each descriptor the parser would read, each with
    // the input's bytes (all of them fit a pipe: the reader gets them and then
    // the end).
    std::vector<int> pipes;
    for (size_t i = 0; i < text.size(); i++) {
        int fd;
        if (kinds[i] != KIV_WORD_SECRET_FD_VALUE || !kiv_config_secret_fd_number(text[i].c_str(), &fd))
            continue;
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            abort();
        if (!piped.empty() && write(ends[1], piped.data(), piped.size()) != (ssize_t)piped.size())
            abort();
        close(ends[1]);
        pipes.push_back(ends[0]);
        text[i] = std::to_string(ends[0]);
    }

    kiv_config_reset_state();
    kiv_config_get_state()->mode = KIV_MODE_AGENT;
    out.given = text;
    std::vector<char *> argv;
    for (std::string &w : text)
        argv.push_back(&w[0]);
    argv.push_back(NULL);
    int argc = (int)text.size();
    if (hide) {
        char **given = kiv_config_hide_secret_options(argc, argv.data());
        // The parser reads the arguments as given.
        for (int i = 0; i < argc; i++)
            if (out.given[(size_t)i] != given[i])
                abort();
        out.shown.assign(argv.begin(), argv.end() - 1);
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
    if (!hide)
        out.shown.assign(argv.begin(), argv.end() - 1);
    // A parse that ended before it read a pipe left it open.
    for (int fd : pipes)
        if (fcntl(fd, F_GETFD) >= 0)
            close(fd);
    if (open_descriptors() != before)
        abort();
    return out;
}

// The words of `bytes`, each NUL-terminated: all of them, or (`values`)
// every second one, the values of option-value pairs.
static std::set<std::string> nul_words(const std::string &bytes, bool values)
{
    std::set<std::string> out;
    bool value = false;
    for (size_t at = 0; at < bytes.size(); value = !value) {
        size_t end = bytes.find('\0', at);
        if (end == std::string::npos)
            end = bytes.size();
        if (value || !values)
            out.insert(bytes.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The words of the command line that a run changed into their masks.
static std::set<size_t> masked(const Outcome &run)
{
    std::set<size_t> out;
    for (size_t i = 0; i < run.given.size(); i++)
        if (run.shown[i] != run.given[i] && run.shown[i] == mask_of(run.given[i]))
            out.insert(i);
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
        // Open, so that a parse that read or closed one of them (none is a
        // pipe of this target's) shows it.
        for (int fd = 3; fd <= 9; fd++) {
            if (fcntl(fd, F_GETFD) >= 0)
                continue;
            int held = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (held < 0 || (held != fd && (dup3(held, fd, O_CLOEXEC) != fd || close(held) != 0)))
                abort();
        }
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

    // The masking changes a word into its mask, or leaves it.
    for (size_t i = 0; i < hidden.given.size(); i++)
        if (hidden.shown[i] != hidden.given[i] && hidden.shown[i] != mask_of(hidden.given[i]))
            abort();
    // Every word the parse took as a secret value is masked ...
    const std::set<size_t> taken = masked(plain);
    const std::set<size_t> hid = masked(hidden);
    for (size_t i : taken)
        if (hid.count(i) == 0)
            abort();
    // ... and so is every secret value the parse kept, unless the pipe gave it
    // (or it shows nothing: empty, or all masks already).
    const std::set<std::string> from_pipe = nul_words(piped, false);
    for (const std::string &value : nul_words(hidden.secrets, true)) {
        if (value.empty() || value == mask_of(value) || from_pipe.count(value) != 0)
            continue;
        bool hidden_word = false;
        for (size_t i : taken)
            hidden_word = hidden_word || plain.given[i] == value;
        if (!hidden_word)
            abort();
    }
    // A parse that read the whole command line took exactly what was masked.
    if (plain.exit_code == -1 && taken != hid)
        abort();
    kiv_config_reset_state();
    return 0;
}
