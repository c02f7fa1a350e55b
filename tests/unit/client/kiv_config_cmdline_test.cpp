// Which words of a command line are secret values: what the parser takes,
// what kiv_config_hide_secret_options masks first thing in main, and what the
// parser's own reading of the words (kiv_config_secret_words) says.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "kiv_app.h"
#include "kiv_config.h"
#include "kiv_config_cmdline.h"
#include "kiv_config_secret_words.h"

namespace {

// A command line of writable words, argv[0] first, with each "FD" replaced by
// a pipe holding kPipedOptions.
struct CommandLine {
    std::vector<std::string> text;
    std::vector<char *> argv;

    explicit CommandLine(const std::vector<std::string> &args)
    {
        text.push_back("zo-test");
        for (const std::string &a : args) {
            if (a != "FD") {
                text.push_back(a);
                continue;
            }
            int ends[2];
            if (pipe(ends) != 0 || write(ends[1], kPipedOptions, sizeof kPipedOptions) != sizeof kPipedOptions)
                abort();
            close(ends[1]);
            pipes.push_back(ends[0]);
            text.push_back(std::to_string(ends[0]));
        }
        for (std::string &w : text)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
    }
    ~CommandLine()
    {
        // A pipe that the parse did not reach (no other is made meanwhile).
        for (int fd : pipes)
            if (fcntl(fd, F_GETFD) >= 0)
                close(fd);
    }
    int argc() const { return (int)text.size(); }
    std::vector<std::string> shown() const { return std::vector<std::string>(argv.begin(), argv.end() - 1); }

private:
    std::vector<int> pipes;
};

// The command line as the table says it is shown once its secret values are
// masked.
std::vector<std::string> masked(const std::vector<std::string> &given, const char *kinds)
{
    std::vector<std::string> out = given;
    for (size_t i = 1; i < out.size(); i++)
        if (kinds[i - 1] == 'K')
            out[i] = std::string(out[i].size(), '*');
    return out;
}

std::string handed(const std::vector<std::pair<std::string, std::string>> &options)
{
    std::string out;
    for (const auto &o : options)
        out += o.first + std::string(1, '\0') + o.second + std::string(1, '\0');
    return out;
}

// Parses `line` with a fresh state; what it hands on to a child.
std::string parse(CommandLine &line)
{
    static kiv_app_descriptor app = [] {
        kiv_app_descriptor a;
        memset(&a, 0, sizeof a);
        a.name = "test";
        a.mode = KIV_MODE_AGENT;
        return a;
    }();
    kiv_config_reset_state();
    kiv_config_get_state()->mode = KIV_MODE_AGENT;
    kiv_config_parse_command_line(line.argc(), line.argv.data(), &app);
    const kiv_config_state *state = kiv_config_get_state();
    return std::string(state->secret_options != nullptr ? state->secret_options : "", state->secret_options_size);
}

TEST(KivConfigCmdline, TheParserTheMaskingAndTheReadingOfTheWordsAgree)
{
    for (const SecretWordsCase &c : kSecretWords) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(strlen(c.kinds), c.args.size());

        // What each word is.
        CommandLine line(c.args);
        std::vector<uint8_t> kinds(line.text.size(), 0xff);
        kiv_config_secret_words(line.argc(), line.argv.data(), kinds.data());
        EXPECT_EQ(kinds[0], KIV_WORD_PLAIN);
        for (size_t i = 1; i < kinds.size(); i++)
            EXPECT_EQ(kinds[i], secret_word_kind(c.kinds[i - 1])) << "word " << i << ": " << line.text[i];

        // The masking hides exactly the secret values, and keeps the words as
        // given for the parse.
        const std::vector<std::string> given = line.text;
        char **as_given = kiv_config_hide_secret_options(line.argc(), line.argv.data());
        EXPECT_EQ(line.shown(), masked(given, c.kinds));
        for (size_t i = 0; i < given.size(); i++)
            EXPECT_EQ(given[i], as_given[i]);
        if (c.exit_code >= 0) {
            EXPECT_EXIT(parse(line), ::testing::ExitedWithCode(c.exit_code), "");
            continue;
        }
        // The parse of the masked command line takes the values as given.
        EXPECT_EQ(parse(line), handed(c.handed));
        EXPECT_EQ(line.shown(), masked(given, c.kinds));

        // A parse of a command line that nothing masked takes the same words,
        // and masks each one it takes.
        CommandLine plain(c.args);
        const std::vector<std::string> plain_given = plain.text;
        EXPECT_EQ(parse(plain), handed(c.handed));
        EXPECT_EQ(plain.shown(), masked(plain_given, c.kinds));
    }
}

TEST(KivConfigCmdline, SecretFdNumbers)
{
    struct Case { const char *word; bool ok; int fd; };
    const Case cases[] = {
        {"3", true, 3},
        {"0000000000000000003", true, 3},   // longer than any number it names
        {"2147483647", true, 2147483647},
        {"2147483648", false, 0},
        {"99999999999999999999", false, 0},
        {"2", false, 0},
        {"000", false, 0},
        {"3x", false, 0},
        {"+3", false, 0},
        {" 3", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        int fd = -1;
        EXPECT_EQ(kiv_config_secret_fd_number(c.word, &fd), c.ok) << c.word;
        EXPECT_EQ(fd, c.ok ? c.fd : -1) << c.word;
    }
}

} // namespace
