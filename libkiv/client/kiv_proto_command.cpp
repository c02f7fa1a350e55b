/*
 * Runs commands described by a component's command line, asks installed programs for their
 * version, and compares version texts. kiv_proto_cmdline_split scans a line once from left to
 * right, expanding quotes and & references into an argument list; kiv_proto_run_command then runs
 * that list, or looks up a product version, and maps the outcome to a result code.
 * kiv_proto_get_exe_version starts candidate programs through the same timed process call and
 * reads their output. The comparison functions work on plain text and need neither of the others.
 * The argument list owns its memory: the caller zeroes it before the split and frees it
 * afterwards.
 */
#include "kiv_proto_command.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "../proto/component_proto.piqi.pb.h"
#include "kiv_alloc.h"
#include "kiv_process.h"
#include "kiv_app.h"
#include "kiv_buffer.h"
#include "kiv_command.h"
#include "kiv_config.h"
#include "kiv_log.h"
#include "kiv_sysinfo.h"

#define PACKAGE_VERSION_SIZE 64
#define EXE_PATH_MAX 4096

// ---------------------------------------------------------------------------
// Command-line splitting

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Opens a new, empty argument. It starts as a real empty string, since append_to_last measures it
// with strlen and an argument that stays empty, as from "" between blanks, must still be passed
// on.
static void add_argument(kiv_proto_cmdline_args *args)
{
    if (args->count == args->capacity) {
        // Room grows 8, 16, 32 and so on, so long lines do not reallocate the array per argument.
        args->capacity = args->capacity == 0 ? 8 : args->capacity * 2;
        args->argv = (char **)kiv_realloc(args->argv, (size_t)args->capacity * sizeof(char *));
    }
    args->argv[args->count] = (char *)kiv_malloc(1);
    args->argv[args->count][0] = '\0';
    args->count++;
}

static void append_to_last(kiv_proto_cmdline_args *args, const char *bytes, size_t n)
{
    if (n == 0)
        return;
    // Needs at least one open argument; with a count of 0 the index would wrap.
    // kiv_proto_cmdline_append opens one before calling.
    char **last = &args->argv[args->count - 1];
    size_t have = strlen(*last);
    *last = (char *)kiv_realloc(*last, have + n + 1);
    memcpy(*last + have, bytes, n);
    (*last)[have + n] = '\0';
}

// Moves the pending text line[*start..*pos) and then `text` to the last argument, and steps both
// offsets over `skip` characters. In a"b c" the first quote is met with start 0 and pos 1: "a" is
// stored and both become 2. The blank inside the quotes stays pending, and the closing quote at 5
// adds "b c", giving the one argument "ab c".
void kiv_proto_cmdline_append(kiv_proto_cmdline_args *args, const char *line, size_t *start, size_t *pos,
                              size_t skip, const char *text)
{
    // With nothing to add no argument is opened, so a line made of blanks or empty quotes does not
    // by itself produce a program name here.
    if (*start < *pos || *text != '\0') {
        if (args->count == 0)
            add_argument(args);
        append_to_last(args, line + *start, *pos - *start);
        append_to_last(args, text, strlen(text));
    }
    size_t next = *pos + skip;
    size_t end = strlen(line);
    // Keeps the offsets within the line when the skipped character was its last.
    if (next > end)
        next = end;
    *start = *pos = next;
}

void kiv_proto_cmdline_free(kiv_proto_cmdline_args *args)
{
    for (uint32_t i = 0; i < args->count; i++)
        kiv_free(args->argv[i]);
    kiv_free(args->argv);
    args->argv = NULL;
    args->count = 0;
    args->capacity = 0;
}

// The value of the first variable set among "A;B;C" (the empty text when none).
static const char *lookup_variables(const char *line, const char *names, size_t length)
{
    // strtok_r writes into its input and the names are not terminated at `length`, so a copy is
    // cut up instead of the command line.
    char *list = (char *)kiv_malloc(length + 1);
    memcpy(list, names, length);
    list[length] = '\0';
    const char *value = NULL;
    char *save = NULL;
    // A variable that is set but empty ends the search too, because getenv gives a non-NULL
    // pointer for it. The value belongs to the environment, not to the list, and so outlives the
    // list's release below.
    for (char *name = strtok_r(list, ";", &save); name != NULL && value == NULL; name = strtok_r(NULL, ";", &save))
        value = getenv(name);
    if (value == NULL) {
        // The copy was cut at its separators: log the names from the line.
        if (!kiv_system_hide_arguments())
            kiv_log("kiv_proto_run_command", KIV_LOG_TRACE, "KIV01218", 0, 0,
                    "Undefined variable(s) '%.*s' in command line '%s'", (int)length, names, line);
        value = "";
    }
    kiv_free(list);
    return value;
}

// Splits a line without a shell. `args` must come in zeroed. Text before `s` is already stored,
// text from `s` to `p` is pending, and the rest is unread. Inserted values are not scanned again,
// so a file name with blanks or quotes stays within one argument. The result tells whether the
// line began in &i mode, where the first argument names a version target instead of a program.
bool kiv_proto_cmdline_split(const char *line, const component_proto::component_info &info, const char *cwd,
                             kiv_proto_cmdline_args *args)
{
    static const char *const func = "kiv_proto_run_command";
    const char *file_name = info.has_file() ? info.file().name().c_str() : "";
    size_t end = strlen(line);
    size_t s = 0;
    while (s < end && is_blank(line[s]))
        s++;
    // For a line of blanks alone the scan restarts at 0; the blank branch then opens an empty
    // argument that the trailing-blank step removes, leaving a count of 0.
    if (s == end)
        s = 0;
    size_t p = s;
    bool in_single = false;
    bool in_double = false;
    bool package_mode = false;

    for (;;) {
        // Jumps to the next character with a meaning. Ordinary text in between is not copied yet;
        // it waits for the next append.
        size_t q = p + strcspn(line + p, "\\\"'& \t");
        if (q >= end) {
            p = end;
            kiv_proto_cmdline_append(args, line, &s, &p, 0, "");
            break;
        }
        p = q;
        char c = line[p];
        if (c == '"') {
            // A quote of one kind inside the other kind is ordinary text: "it's" gives it's.
            // Backslashes and & references, by contrast, are handled the same inside and outside
            // quotes.
            if (in_single) {
                p++;
            } else {
                kiv_proto_cmdline_append(args, line, &s, &p, 1, "");
                in_double = !in_double;
            }
        } else if (c == '\'') {
            if (in_double) {
                p++;
            } else {
                kiv_proto_cmdline_append(args, line, &s, &p, 1, "");
                in_single = !in_single;
            }
        } else if (c == '\\') {
            // The backslash goes; the character after it stays as it is.
            kiv_proto_cmdline_append(args, line, &s, &p, 1, "");
            // Steps over the escaped character without looking at it, while `s` stays on it so
            // that it is stored with the next run. The test covers a backslash at the very end of
            // the line.
            if (p < end)
                p++;
        } else if (is_blank(c)) {
            if (in_single || in_double) {
                p++;
            } else {
                // Ends the current argument and opens the next at once; the whole run of blanks is
                // then skipped, so several blanks separate like one.
                kiv_proto_cmdline_append(args, line, &s, &p, 1, "");
                add_argument(args);
                while (p < end && is_blank(line[p]))
                    p++;
                s = p;
            }
        } else {
            // Reading one past `p` is within the string: for an & at the end this is the
            // terminator, which ends up in the last branch.
            char name = line[p + 1];
            if (name == 'f') {
                kiv_proto_cmdline_append(args, line, &s, &p, 2, file_name);
            } else if (name == 'p') {
                if (cwd != NULL) {
                    // The first two calls skip nothing, which leaves the scan on the & until the
                    // third call steps over "&p". With cwd "/opt/x" and file "a.sh" the argument
                    // receives "/opt/x/a.sh".
                    kiv_proto_cmdline_append(args, line, &s, &p, 0, cwd);
                    kiv_proto_cmdline_append(args, line, &s, &p, 0, "/");
                }
                kiv_proto_cmdline_append(args, line, &s, &p, 2, file_name);
            } else if (name == 'n') {
                kiv_proto_cmdline_append(args, line, &s, &p, 2, info.name().c_str());
            } else if (name == 'v') {
                // Recognised just while no argument exists yet. For "&i &f" nothing is stored for
                // &i, and the file name becomes argument 0. Later in the line &i is handled as an
                // unknown reference.
                kiv_proto_cmdline_append(args, line, &s, &p, 2, info.version().c_str());
            } else if (name == 'i' && args->count == 0) {
                s = p = p + 2;
                package_mode = true;
            } else if (name == '{') {
                const char *close = strchr(line + p + 2, '}');
                if (close == NULL) {
                    kiv_log(func, KIV_LOG_WARNING, "KIV01219", 0, 0, "Invalid variable reference in command line '%s'",
                            line);
                    // `s` does not move, so the unclosed "&{" remains in the argument as written.
                    p += 2;
                } else {
                    size_t length = (size_t)(close - (line + p + 2));
                    const char *value = lookup_variables(line, line + p + 2, length);
                    // The skip covers "&{", the names and "}": for &{HOME} that is 4 + 3 = 7
                    // characters.
                    kiv_proto_cmdline_append(args, line, &s, &p, length + 3, value);
                }
            } else {
                if (name != '\0')
                    kiv_log(func, KIV_LOG_WARNING, "KIV01220", 0, 0,
                            "Unknown substitution parameter '&%c' in command line '%s'", name, line);
                else
                    kiv_log(func, KIV_LOG_WARNING, "KIV01220", 0, 0,
                            "Unknown substitution parameter '&' in command line '%s'", line);
                // Drops the & and keeps the character behind it literally, so "&x" gives "x" and
                // "&&" gives a single "&".
                kiv_proto_cmdline_append(args, line, &s, &p, 1, "");
                if (p < end)
                    p++;
            }
        }
    }

    // A trailing blank opened an argument that never got anything.
    if (args->count > 0 && args->argv[args->count - 1][0] == '\0' && end > 0 && is_blank(line[end - 1])) {
        kiv_free(args->argv[args->count - 1]);
        args->count--;
    }
    return package_mode;
}

static bool listed(const google::protobuf::RepeatedField<uint32_t> &codes, uint32_t status)
{
    for (int i = 0; i < codes.size(); i++) {
        if (codes.Get(i) == status)
            return true;
    }
    return false;
}

// Splits and runs a component's command, or answers a version query. `exit_status` may be NULL;
// when given, it is set on every path: -1 for an empty command, 0 or 1 for a version query,
// otherwise the status of the run.
int32_t kiv_proto_run_command(const component_proto::component_command &command,
                              const component_proto::component_info &info, const char *cwd, int32_t *exit_status,
                              kiv_buffer *output, kiv_buffer *error, int32_t timeout)
{
    static const char *const func = "kiv_proto_run_command";
    const char *line = command.command_line().c_str();
    bool hide = kiv_system_hide_arguments();
    if (!hide)
        kiv_log(func, KIV_LOG_DEBUG, "KIV01217", 0, 0, "Preparing command line '%s'", line);

    kiv_proto_cmdline_args args = {};
    bool package_mode = kiv_proto_cmdline_split(line, info, cwd, &args);
    int32_t status;
    int32_t result;
    // Checked before anything else, because both branches below read argument 0.
    if (args.count == 0) {
        kiv_log(func, KIV_LOG_ERROR, "KIV01221", 0, 0, "Cannot execute an empty command '%s'", hide ? "" : line);
        status = -1;
        result = KIV_PROTO_COMMAND_FAILED;
    } else if (package_mode) {
        kiv_log(func, KIV_LOG_DEBUG, "KIV01222", 0, 0, "Version target file: '%s'", args.argv[0]);
        char version[PACKAGE_VERSION_SIZE];
        if (kiv_system_get_prod_version(args.argv[0], version, sizeof(version))) {
            status = 0;
            result = KIV_PROTO_COMMAND_SUCCESS;
            if (output != NULL)
                kiv_buffer_append(output, version, (uint32_t)strlen(version));
        } else {
            status = 1;
            result = KIV_PROTO_COMMAND_FAILED;
        }
    } else {
        kiv_log(func, KIV_LOG_DEBUG, "KIV01223", 0, 0, "Command line arguments: '%s'", args.argv[0]);
        for (uint32_t i = 1; i < args.count && !hide; i++)
            kiv_log(func, KIV_LOG_DEBUG, "KIV01224", 0, 0, "argv[%u] = '%s'", i, args.argv[i]);
        kiv_buffer input = {};
        bool with_input = command.has_input() && !command.input().empty();
        // The input is copied into a temporary buffer for the run; an absent or empty input is
        // passed as NULL.
        if (with_input)
            kiv_buffer_append(&input, command.input().data(), (uint32_t)command.input().size());
        status = kiv_system_run_command_timed(args.argv[0], (int)args.count - 1, args.argv + 1, cwd,
                                              with_input ? &input : NULL, output, error, timeout);
        kiv_buffer_free(&input);
        // No status is a success by itself: even 0 has to be in the success list, or the command
        // counts as failed. A status present in both lists is a success, as that list is asked
        // first.
        if (listed(command.success_codes(), (uint32_t)status))
            result = KIV_PROTO_COMMAND_SUCCESS;
        else if (listed(command.reboot_codes(), (uint32_t)status))
            result = KIV_PROTO_COMMAND_REBOOT;
        else
            result = KIV_PROTO_COMMAND_FAILED;
    }
    if (exit_status != NULL)
        *exit_status = status;
    kiv_proto_cmdline_free(&args);
    return result;
}

// ---------------------------------------------------------------------------
// Installed program versions

// The version named by the first output line of the form "version <v> ...";
// false when there is none.
static bool find_version_line(kiv_buffer *output, char *buf, size_t size)
{
    // Adds the terminating NUL that strtok_r needs. The tokenising then overwrites separators in
    // the buffer, so its contents are of no further use to the caller.
    kiv_buffer_append(output, "", 1);
    char *text = (char *)output->data;
    char *save_line = NULL;
    for (char *line = strtok_r(text, "\n", &save_line); line != NULL; line = strtok_r(NULL, "\n", &save_line)) {
        char *save_word = NULL;
        char *first = strtok_r(line, " \t", &save_word);
        // The word must match as a whole, in any letter case: "Version 2.24.1 x" gives "2.24.1",
        // while "versions 3" is passed over.
        if (first == NULL || strcasecmp(first, "version") != 0)
            continue;
        char *second = strtok_r(NULL, " \t", &save_word);
        if (second == NULL)
            continue;
        if (size != 0)
            snprintf(buf, size, "%s", second);
        return true;
    }
    return false;
}

// Three outcomes: true with text in `buf` when a version was found, true with an empty `buf` when
// no candidate is installed, and false when a program was there but gave no version or vanished
// during the query. Callers need to look at `buf` as well as the result.
bool kiv_proto_get_exe_version(const char *name, char *buf, size_t size)
{
    static const char *const func = "kiv_proto_get_exe_version";
    if (size != 0)
        buf[0] = '\0';

    // Candidates: the name; the master may also be installed under the mode's
    // name or under one of the products' names.
    char product_names[8][32];
    const char *candidates[16];
    int count = 0;
    candidates[count++] = name;
    if (strncmp(name, "master", 6) == 0) {
        candidates[count++] = kiv_config_get_mode_name();
        const char *suffix = kiv_config_get_mode() == KIV_MODE_REMOTE ? "remote" : "agent";
        for (int i = 0; kiv_config_product_words[i] != NULL && i < 8; i++) {
            snprintf(product_names[i], sizeof(product_names[i]), "%s-%s", kiv_config_product_words[i], suffix);
            candidates[count++] = product_names[i];
        }
    }

    static const char *const suffixes[] = {".updated", ".current", ""};
    const char *base = kiv_config_get_base_dir();
    bool vanished = false;
    // The suffix is the outer loop, so an ".updated" file under any candidate name is preferred to
    // a ".current" file under the first name.
    for (const char *suffix : suffixes) {
        for (int c = 0; c < count; c++) {
            char path[EXE_PATH_MAX];
            snprintf(path, sizeof(path), "%s/bin/zo-%s%s", base != NULL ? base : "", candidates[c], suffix);
            if (access(path, X_OK) != 0) {
                // Saved at once, since calls made afterwards may change errno. A file that is
                // simply absent is a trace entry; another reason, such as missing execute
                // permission, is a warning.
                int err = errno;
                kiv_log(func, err == ENOENT || err == ENOTDIR ? KIV_LOG_TRACE : KIV_LOG_WARNING, "KIV01214", 0, err,
                        "File '%s' is not installed", path);
                continue;
            }
            kiv_buffer output = {};
            const char *const argv[] = {"version"};
            int32_t status =
                kiv_system_run_command_timed(path, 1, argv, NULL, NULL, &output, NULL, KIV_PROTO_EXE_VERSION_TIMEOUT);
            // The first executable file that answers settles the search: a failing status or an
            // output without a version line returns false instead of trying older generations.
            if (status != 0) {
                kiv_log(func, KIV_LOG_WARNING, "KIV01215", 0, 0, "Unable to determine exe '%s' version, exit status 0x%x",
                        path, (unsigned)status);
                kiv_buffer_free(&output);
                // A program replaced while we asked it (an update renaming its
                // generations) is looked for under its other names.
                if (access(path, X_OK) != 0) {
                    vanished = true;
                    continue;
                }
                kiv_log(func, KIV_LOG_WARNING, "KIV01216", 0, 0, "Unable to find version for program '%s'", name);
                return false;
            }
            bool found = find_version_line(&output, buf, size);
            kiv_buffer_free(&output);
            if (found)
                return true;
            kiv_log(func, KIV_LOG_WARNING, "KIV01225", 0, 0, "Version info not found in the output of '%s'", path);
            kiv_log(func, KIV_LOG_WARNING, "KIV01216", 0, 0, "Unable to find version for program '%s'", name);
            return false;
        }
    }
    // Without this flag a program that disappeared between the two checks would be reported like
    // one that was never installed.
    if (vanished) {
        kiv_log(func, KIV_LOG_WARNING, "KIV01216", 0, 0, "Unable to find version for program '%s'", name);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Version comparison

static bool is_separator(char c)
{
    // The casts are needed because ispunct and isspace are undefined for negative char values.
    // Dots, dashes, underscores and colons all count as separators alike.
    return ispunct((unsigned char)c) || isspace((unsigned char)c);
}

const char *kiv_proto_skip_separators(const char *text)
{
    while (*text != '\0' && is_separator(*text))
        text++;
    return text;
}

// The leading decimal number of `text` (0 without digits; saturating, so that
// both builds read long numbers alike); *rest points after it.
static uint64_t leading_number(const char *text, const char **rest)
{
    uint64_t value = 0;
    while (*text >= '0' && *text <= '9') {
        uint64_t digit = (uint64_t)(*text - '0');
        // The limit is tested before multiplying, so the value cannot wrap. Once at UINT64_MAX it
        // stays there for the remaining digits, and two numbers beyond the range compare as equal.
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
        text++;
    }
    *rest = text;
    return value;
}

// Compares the leading number of both texts and recurses on what follows, for up to three numbers;
// `part` counts them from 0. "1.2.3" against "1.2.4" passes 1 and 2 as equal and returns lower at
// 3 against 4. The identical result does not come from here: texts equal in value but not in
// spelling, such as "1.2" and "1-2", end as undecided.
int32_t kiv_proto_compare_version_parts(const char *a, const char *b, int32_t part, bool epoch)
{
    if (*a == '\0')
        return *b == '\0' ? KIV_VERSION_UNDECIDED : KIV_VERSION_LOWER;
    if (*b == '\0')
        return KIV_VERSION_HIGHER;
    if (part > 2)
        return KIV_VERSION_UNDECIDED;

    const char *ra;
    const char *rb;
    uint64_t na = leading_number(a, &ra);
    uint64_t nb = leading_number(b, &rb);
    if (epoch) {
        if (*ra == ':' && *rb == ':')
            return kiv_proto_compare_version_parts(kiv_proto_skip_separators(ra + 1),
                                                   kiv_proto_skip_separators(rb + 1), part, false);
        // A number with a colon on one side alone is stepped over: "1:2.3" against "2.4" is
        // compared as 2.3 against 2.4 and gives lower. The recursion passes false, so this is
        // tried just at the start of the texts.
        if (*ra == ':')
            return kiv_proto_compare_version_parts(ra + 1, b, part, false);
        if (*rb == ':')
            return kiv_proto_compare_version_parts(a, rb + 1, part, false);
    }
    // A number running straight into other text is not ranked, even if the numbers differ: "2rc1"
    // against "1.0" is undecided.
    if (*ra != '\0' && !is_separator(*ra))
        return KIV_VERSION_UNDECIDED;
    if (*rb != '\0' && !is_separator(*rb))
        return KIV_VERSION_UNDECIDED;
    if (na != nb)
        return na > nb ? KIV_VERSION_HIGHER : KIV_VERSION_LOWER;
    return kiv_proto_compare_version_parts(kiv_proto_skip_separators(ra), kiv_proto_skip_separators(rb), part + 1,
                                           false);
}

int32_t kiv_proto_version_compare(const char *first, const char *second)
{
    // Byte equality is the sole way to the identical result, and it also covers equal texts that
    // could not be ranked by number, such as two copies of "beta".
    if (strcmp(first, second) == 0)
        return KIV_VERSION_IDENTICAL;
    return kiv_proto_compare_version_parts(first, second, 0, true);
}
