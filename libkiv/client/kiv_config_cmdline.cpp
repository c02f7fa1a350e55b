#include "kiv_config_cmdline.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "jov_config_entry.h"
#include "kiv_alloc.h"
#include "kiv_config.h"
#include "kiv_config_entry.h"
#include "kiv_config_identity.h"
#include "kiv_config_init.h"
#include "kiv_config_provision.h"
#include "kiv_config_validate.h"
#include "kiv_host_metadata.h"
#include "kiv_http.h"
#include "kiv_log.h"
#include "kiv_system.h"
#include "kiv_time.h"
#include "kiv_transport.h"

// Provisioning retry times shown in the usage text: asset claim errors and other
// non-terminal errors, unless the service says otherwise.
enum { ASSET_CLAIM_RETRY_SECONDS = 900, OTHER_RETRY_SECONDS = 120 };

// The value of an option given as the last argument. Options keep pointers to
// their values for the life of the process, so it cannot live on the stack.
static char g_empty_value[1];

// Most that the secret options passed to a child may take (a key and a
// proxy URL, each with its option name, all NUL-terminated); a pipe holds at
// least 4096 bytes, Linux's 65536, so the writer never waits for the reader.
enum { SECRET_OPTIONS_MAX = 4096 };
// How long a program waits for the writer of its --secret-fd to close it.
enum { SECRET_READ_SECONDS = 5 };

// What print-config shows in place of a configured API key.
static const char kKeyMask[] = "********";

// The help texts are the programs' published ones and are printed word for word
// (their spelling included).
static const char kUsage[] =
    "Usage: %s [command] [options]\n"
    "\n"
    "Available commands and their options:\n"
    "\n"
    "  configure\n"
    "    Updates and persists the following configuration options and quits. Any\n"
    "    omitted ones default to their currently configured values, or default\n"
    "    values if there are none. Running %s service must be\n"
    "    restarted for the new settings to take effect. Only the options listed\n"
    "    below for this command are saved.\n"
    "      --host, -H <name>            Controller host name (default is\n"
    "                                   %s).\n"
    "      --port, -P <number>          Controller port number (0-65535) (default is\n"
    "                                   0 = protocol default, normally 443).\n"
    "      --backup-host, -BH <name>    Backup controller host name. Used in case of\n"
    "                                   primary controller host is unavialable.\n"
    "      --backup-port, -BP <number>  Backup controller port number (0-65535)\n"
    "                                   (default is 0 = protocol default, normally\n"
    "                                   443).\n"
    "      --direct-transport <0|1>     0 = only use the controller host for data\n"
    "                                   transport; 1 = allow direct transport of\n"
    "                                   data to ingestion services where possible,\n"
    "                                   bypassing the controller host (default).\n"
    "      --host-type, -t <type>       Overrides host VM environment type. Valid\n"
    "                                   values are amazon_ec2, cloudstack, ms_azure,\n"
    "                                   amazon_ecs (AWS Fargate), standalone\n"
    "                                   (neither of the above), unknown (default,\n"
    "                                   detected by probing instance metadata\n"
    "                                   services). Configuring this option prevents\n"
    "                                   probing and uses only the metadata service\n"
    "                                   for the selected type (none for standalone),\n"
    "                                   which leads to errors if not available.\n"
    "      --proxy <0|1|URL>   0 = use direct connection (default); 1 = use\n"
    "                          http_proxy and related environment variables; URL =\n"
    "                          use the specified proxy URL for controller connection\n"
    "                          (supported types: http:// (default), socks4://,\n"
    "                          socks4a://, socks5://, socks5h://).\n"
    "      --key <key>         Specifies the new provisioning key, which is only\n"
    "                          used during the provisioning stage (default is the\n"
    "                          empty string).\n"
    "      --local-log-mb <N>  Enables at most N MB of local debug logging to the\n"
    "                          program directory (default is 0 = log only until the\n"
    "                          first successful check-in).\n"
    "\n"
    "  provision\n"
    "    Performs only the provisioning phase of the client setup and quits without\n"
    "    proceeding to register. Trying to provision an already provisioned client\n"
    "    results in an error. The value %u (EAGAIN) is returned as the exit code if\n"
    "    provisioning fails due to an asset claim error.\n"
    "      --prov-timeout <N>  Specifies the number of seconds to retry provisioning\n"
    "      --no-block          when it cannot be completed immediately (default is\n"
    "                          %u s for asset claim errors and %u s for other non-\n"
    "                          terminal errors unless overridden by the service).\n"
    "                          At least one attempt is made, so the total amount of\n"
    "                          time taken may be greater. The value 0 (--no-block)\n"
    "                          means making only one attempt.\n"
    "      Any options for the \"configure\" command can be used, but their values\n"
    "      are not locally persisted. Any unspecified options assume their\n"
    "      configured values.\n"
    "\n"
    "  validate\n"
    "    Compares provided api_key with the one used during provisioning.\n"
    "      --key <key>         Specifies the key to validate.\n"
    "\n"
    "  version\n"
    "    Prints the version and quits.\n"
    "\n"
    "  help\n"
    "    Outputs this help screen and quits.\n"
    "\n"
    "  ext-help\n"
    "    Outputs the help on extended commands and options and quits.\n"
    "\n";

static const char kExtUsage[] =
    "Other commands and options:\n"
    "  print-config\n"
    "    Prints configuration and quits.\n"
    "\n"
    "  print-metadata\n"
    "    Prints host metadata and quits.\n"
    "\n"
    "  print-prov-meta\n"
    "    Prints host auto-provisioning metadata and quits.\n"
    "\n"
    "  --log-level, -l <level>  Overrides internal log verbosity level (d[ebug],\n"
    "                           t[race], i[nfo], w[arning], e[rror], c[ritical]).\n"
    "                           Setting debug log level also enables crash dumps\n"
    "                           when not otherwise forbidden.\n"
    "  --instance-index, -i <N> Specifies the collector instance index (for remote\n"
    "                           collectors only).\n"
    "  --slave-mode, -s         Runs in slave mode, as if controlled by master.\n"
    "  --root-dir <path>        Specifies an alternative base data directory.\n"
    "  --share-dir <path>       Specifies an alternative shared data directory.\n"
    "  --daemon-mode, -d        Runs in daemonized mode, as if started by init.\n"
    "  --comp <N>               Overrides the compression level for outgoing\n"
    "                           payloads (0..9).\n"
    "  --no-https-verify-server Does not verify the controller server certificate\n"
    "                           (unsafe, for proxy/firewall troubleshooting only).\n"
    "  --debug-http             Outputs verbose info about HTTP(S) traffic.\n"
    "%s\n";

static const char kInstTypeUsage[] =
    "  --inst-type <host|role>  Lets the host be provisioned as the specified\n"
    "                           instance type. Role identities are deprecated\n"
    "                           (use the autoclaim feature instead).\n";

static void print_version(void)
{
    kiv_config_state *state = kiv_config_get_state();
    printf("%s - host agent of the security-monitoring service\n", state->title != NULL ? state->title : "");
    printf("version %s\n\n", state->version != NULL ? state->version : "");
}

void kiv_config_print_usage(FILE *stream, const char *argv0, bool extended)
{
    kiv_config_state *state = kiv_config_get_state();
    const char *name = argv0 != NULL ? argv0 : "";
    const char *slash = strrchr(name, '/');
    if (slash != NULL)
        name = slash + 1;
    fprintf(stream, kUsage, name, state->title != NULL ? state->title : "", kiv_config_builtin_controller_host(),
            (unsigned)KIV_EXIT_ASSET_NOT_FOUND, (unsigned)ASSET_CLAIM_RETRY_SECONDS, (unsigned)OTHER_RETRY_SECONDS);
    if (extended)
        fprintf(stream, kExtUsage, state->mode == KIV_MODE_AGENT ? kInstTypeUsage : "");
    fflush(stream);
}

static void usage_error(const char *argv0, const char *format, ...) __attribute__((format(printf, 2, 3), noreturn));
static void usage_error(const char *argv0, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    kiv_config_print_usage(stderr, argv0, false);
    exit(KIV_EXIT_FAILURE);
}

// Every number of the command line is read in 64 bits and then range-checked, so
// that the 32-bit and the 64-bit build accept and reject exactly the same values
// (a plain strtol clamps at 2^31-1 on one and not on the other).
static bool read_number(const char *text, long long min, long long max, long long *value)
{
    errno = 0;
    long long v = strtoll(text, NULL, 10);
    if (errno == ERANGE || v < min || v > max)
        return false;
    *value = v;
    return true;
}

// A whole decimal number: digits only, at least one.
static bool is_decimal(const char *text)
{
    bool digits = text[0] != '\0';
    for (const char *p = text; *p != '\0'; p++)
        digits = digits && isdigit((unsigned char)*p);
    return digits;
}

static bool read_port(const char *text, uint16_t *port)
{
    long long v;
    if (!read_number(text, 1, 65535, &v))
        return false;
    *port = (uint16_t)v;
    return true;
}

char *kiv_config_parse_proxy(const char *value)
{
    if (value == NULL || *value == '\0')
        return kiv_strdup("");
    char *end = NULL;
    errno = 0;
    unsigned long long v = strtoull(value, &end, 10);
    if (*end == '\0' && errno == 0 && isdigit((unsigned char)value[0])) {
        if (v == 1)
            return NULL;
        if (v == 0)
            return kiv_strdup("");
    }
    return kiv_strdup(value);
}

bool kiv_config_parse_host_type(const char *word, int32_t *host_type)
{
    static const struct { const char *word; int32_t type; } kTypes[] = {
        {"standalone", KIV_HOST_TYPE_STANDALONE}, {"amazon_ec2", KIV_HOST_TYPE_AMAZON_EC2},
        {"cloudstack", KIV_HOST_TYPE_CLOUDSTACK}, {"ms_azure", KIV_HOST_TYPE_MS_AZURE},
        {"amazon_ecs", KIV_HOST_TYPE_AMAZON_ECS}, {"unknown", KIV_HOST_TYPE_NONE},
    };
    for (const auto &t : kTypes) {
        if (word != NULL && strcmp(word, t.word) == 0) {
            *host_type = t.type;
            return true;
        }
    }
    *host_type = 0;
    return false;
}

// Only the first character counts ("d", "debug" and "dx" are the same); a digit
// starts a number that is clamped to 1..6.
static bool parse_log_level(const char *value, int32_t *level)
{
    static const char kLetters[] = "cewitd";
    if (value[0] == '\0')
        return false;
    if (isdigit((unsigned char)value[0])) {
        errno = 0;
        long long v = strtoll(value, NULL, 10);
        *level = v > KIV_LOG_DEBUG || errno == ERANGE ? KIV_LOG_DEBUG : v < 1 ? KIV_LOG_CRITICAL : (int32_t)v;
        return true;
    }
    const char *p = strchr(kLetters, value[0]);
    if (p == NULL)
        return false;
    *level = (int32_t)(p - kLetters) + 1;
    return true;
}

static bool is(const char *arg, const char *a, const char *b = NULL)
{
    return strcmp(arg, a) == 0 || (b != NULL && strcmp(arg, b) == 0);
}

// The options the parser knows. Which word of a command line is an option
// and which is an option's value follows from this table alone: the parser,
// the masking of the secret values and the master's stored arguments all read
// a command line through command_at and option_at, so that they cannot
// disagree about a word (when they did, "-H --key --key KEY" left the key
// readable and put it on the command lines of the master's children).
enum option_id {
    OPT_INSTANCE_INDEX, OPT_HOST, OPT_PORT, OPT_BACKUP_HOST, OPT_BACKUP_PORT, OPT_DIRECT_TRANSPORT, OPT_KEY,
    OPT_PROXY, OPT_SECRET_FD, OPT_ROOT_DIR, OPT_SHARE_DIR, OPT_COMP, OPT_NO_HTTPS, OPT_NO_HTTPS_VERIFY_SERVER,
    OPT_SLAVE_MODE, OPT_DAEMON_MODE, OPT_HOST_TYPE, OPT_LOG_LEVEL, OPT_DEBUG_HTTP, OPT_INST_TYPE, OPT_CUST_UUID,
    OPT_BASE_REG_PATH, OPT_LOCAL_LOG_MB, OPT_PROV_TIMEOUT, OPT_NO_BLOCK,
};

struct option_def {
    const char *name, *alias;
    uint8_t id;
    bool takes_value;
    // KIV_WORD_PLAIN, or for the option's own word KIV_WORD_SECRET_OPTION or
    // KIV_WORD_SECRET_FD (its value is the kind after it).
    uint8_t kind;
};

static const option_def kOptions[] = {
    {"-i", "--instance-index", OPT_INSTANCE_INDEX, true, KIV_WORD_PLAIN},
    {"-H", "--host", OPT_HOST, true, KIV_WORD_PLAIN},
    {"-P", "--port", OPT_PORT, true, KIV_WORD_PLAIN},
    {"-BH", "--backup-host", OPT_BACKUP_HOST, true, KIV_WORD_PLAIN},
    {"-BP", "--backup-port", OPT_BACKUP_PORT, true, KIV_WORD_PLAIN},
    {"--direct-transport", NULL, OPT_DIRECT_TRANSPORT, true, KIV_WORD_PLAIN},
    // The secret options (the API key, a proxy URL that may hold a password):
    // masked on this program's command line and handed on to the programs it
    // starts through a pipe (kiv_config_secret_pipe), never on theirs.
    {"--key", NULL, OPT_KEY, true, KIV_WORD_SECRET_OPTION},
    {"--proxy", NULL, OPT_PROXY, true, KIV_WORD_SECRET_OPTION},
    // The pipe a program was given is its own: not handed on either.
    {"--secret-fd", NULL, OPT_SECRET_FD, true, KIV_WORD_SECRET_FD},
    {"--root-dir", NULL, OPT_ROOT_DIR, true, KIV_WORD_PLAIN},
    {"--share-dir", NULL, OPT_SHARE_DIR, true, KIV_WORD_PLAIN},
    {"--comp", NULL, OPT_COMP, true, KIV_WORD_PLAIN},
    {"--no-https", NULL, OPT_NO_HTTPS, false, KIV_WORD_PLAIN},
    {"--no-https-verify-server", NULL, OPT_NO_HTTPS_VERIFY_SERVER, false, KIV_WORD_PLAIN},
    {"-s", "--slave-mode", OPT_SLAVE_MODE, false, KIV_WORD_PLAIN},
    {"-d", "--daemon-mode", OPT_DAEMON_MODE, false, KIV_WORD_PLAIN},
    {"-t", "--host-type", OPT_HOST_TYPE, true, KIV_WORD_PLAIN},
    {"-l", "--log-level", OPT_LOG_LEVEL, true, KIV_WORD_PLAIN},
    {"--debug-http", NULL, OPT_DEBUG_HTTP, false, KIV_WORD_PLAIN},
    {"--inst-type", NULL, OPT_INST_TYPE, true, KIV_WORD_PLAIN},
    {"--cust-uuid", NULL, OPT_CUST_UUID, true, KIV_WORD_PLAIN},
    {"--base-reg-path", NULL, OPT_BASE_REG_PATH, true, KIV_WORD_PLAIN},
    {"--local-log-mb", NULL, OPT_LOCAL_LOG_MB, true, KIV_WORD_PLAIN},
    {"--prov-timeout", NULL, OPT_PROV_TIMEOUT, true, KIV_WORD_PLAIN},
    {"--no-block", NULL, OPT_NO_BLOCK, false, KIV_WORD_PLAIN},
};

static const option_def *find_option(const char *word)
{
    for (const option_def &o : kOptions)
        if (is(word, o.name) || (o.alias != NULL && is(word, o.alias)))
            return &o;
    return NULL;
}

// The option at args[i] (NULL for a word the parser refuses) and in *next the
// index of the word after it and its value. An option that takes a value
// takes the next word whatever it is, an option's name too; as the last word
// it has none.
static const option_def *option_at(int argc, char *const *args, int i, int *next)
{
    const option_def *opt = find_option(args[i]);
    *next = opt != NULL && opt->takes_value && i + 1 < argc ? i + 2 : i + 1;
    return opt;
}

// The command words, recognised as argv[1] only; the options start after one.
enum command_id { CMD_VERSION, CMD_HELP, CMD_EXT_HELP, CMD_FLAG };

struct command_def {
    const char *name, *alias, *alias2;
    uint8_t id;
    uint8_t kiv_config_state::*flag;   // what a CMD_FLAG sets
};

static const command_def kCommands[] = {
    {"version", "-v", NULL, CMD_VERSION, NULL},
    {"help", "-h", "--help", CMD_HELP, NULL},
    {"ext-help", "--ext-help", NULL, CMD_EXT_HELP, NULL},
    {"validate", NULL, NULL, CMD_FLAG, &kiv_config_state::cmd_validate},
    {"configure", NULL, NULL, CMD_FLAG, &kiv_config_state::cmd_configure},
    {"print-config", "-c", NULL, CMD_FLAG, &kiv_config_state::cmd_print_config},
    {"print-metadata", "-m", NULL, CMD_FLAG, &kiv_config_state::cmd_print_metadata},
    {"--self-update", NULL, NULL, CMD_FLAG, &kiv_config_state::self_update},
    {"provision", NULL, NULL, CMD_FLAG, &kiv_config_state::cmd_provision},
    {"print-prov-meta", NULL, NULL, CMD_FLAG, &kiv_config_state::cmd_print_prov_meta},
};

// The command that argv[1] names, or NULL; *first is where the options start.
static const command_def *command_at(int argc, char *const *args, int *first)
{
    *first = 1;
    if (argc < 2)
        return NULL;
    for (const command_def &c : kCommands) {
        if (is(args[1], c.name) || (c.alias != NULL && is(args[1], c.alias)) ||
            (c.alias2 != NULL && is(args[1], c.alias2))) {
            *first = 2;
            return &c;
        }
    }
    return NULL;
}

void kiv_config_secret_words(int argc, char *const *argv, uint8_t *kinds)
{
    for (int i = 0; i < argc; i++)
        kinds[i] = KIV_WORD_PLAIN;
    int i;
    command_at(argc, argv, &i);
    for (int next; i < argc; i = next) {
        const option_def *opt = option_at(argc, argv, i, &next);
        if (opt == NULL || opt->kind == KIV_WORD_PLAIN)
            continue;
        kinds[i] = opt->kind;
        if (next == i + 2)
            kinds[i + 1] = (uint8_t)(opt->kind + 1);
    }
}

static bool is_secret(const char *arg)
{
    const option_def *opt = find_option(arg);
    return opt != NULL && opt->kind == KIV_WORD_SECRET_OPTION;
}

// The arguments as they were given, for the command line whose secrets
// kiv_config_hide_secret_options masked: the parser reads these. The copies
// of the secret values are this module's (NULL where an argument is argv's).
static char **g_given;
static char **g_given_for;
static char **g_given_copies;
static int g_given_count;

static void mask(char *value)
{
    memset(value, '*', strlen(value));
}

char **kiv_config_hide_secret_options(int argc, char **argv)
{
    // A second command line (a test's) replaces the first.
    for (int i = 0; i < g_given_count; i++) {
        if (g_given_copies[i] != NULL)
            OPENSSL_cleanse(g_given_copies[i], strlen(g_given_copies[i]));
        kiv_free(g_given_copies[i]);
    }
    kiv_free(g_given_copies);
    kiv_free(g_given);
    size_t n = (size_t)(argc > 0 ? argc : 0);
    char **given = (char **)kiv_calloc(n + 1, sizeof(char *));
    char **copies = (char **)kiv_calloc(n + 1, sizeof(char *));
    uint8_t *kinds = (uint8_t *)kiv_calloc(n + 1, 1);
    kiv_config_secret_words(argc, argv, kinds);
    for (int i = 0; i < argc; i++) {
        given[i] = argv[i];
        if (kinds[i] == KIV_WORD_SECRET_VALUE) {
            given[i] = copies[i] = kiv_strdup(argv[i]);
            mask(argv[i]);
        }
    }
    kiv_free(kinds);
    g_given = given;
    g_given_for = argv;
    g_given_copies = copies;
    g_given_count = argc;
    return given;
}

// Keeps a secret option as it was given, for the children: each option once,
// a repeated one in place of the earlier.
static void keep_secret_option(const char *opt, const char *value)
{
    kiv_config_state *state = kiv_config_get_state();
    const char *had = state->secret_options;
    uint32_t had_size = state->secret_options_size;
    size_t a = strlen(opt) + 1;
    size_t b = strlen(value) + 1;
    char *kept = (char *)kiv_malloc(had_size + a + b);
    size_t size = 0;
    for (uint32_t at = 0; at < had_size;) {
        const char *o = had + at;
        size_t pair = strlen(o) + 1;
        pair += strlen(had + at + pair) + 1;
        if (!is(o, opt)) {
            memcpy(kept + size, o, pair);
            size += pair;
        }
        at += (uint32_t)pair;
    }
    memcpy(kept + size, opt, a);
    memcpy(kept + size + a, value, b);
    size += a + b;
    if (state->secret_options != NULL) {
        OPENSSL_cleanse(state->secret_options, had_size);
        kiv_free(state->secret_options);
    }
    state->secret_options = kept;
    state->secret_options_size = (uint32_t)size;
}

static const char kBlankKey[] = "Provisioning key must not be blank\n";

static bool blank_key(const char *opt, const char *value)
{
    return is(opt, "--key") && value[0] == '\0';
}

// Applies a secret option; false for any other option.
static bool parse_secret_option(const char *argv0, const char *opt, const char *value)
{
    kiv_config_state *state = kiv_config_get_state();
    if (!is_secret(opt))
        return false;
    if (blank_key(opt, value))
        usage_error(argv0, "%s", kBlankKey);
    keep_secret_option(opt, value);
    if (is(opt, "--key")) {
        if (state->api_key != NULL)
            OPENSSL_cleanse(state->api_key, strlen(state->api_key));
        kiv_free(state->api_key);
        state->api_key = kiv_strdup(value);
        state->api_key_set = 1;
    } else {
        kiv_free(state->proxy_url);
        state->proxy_url = kiv_config_parse_proxy(value);
        state->proxy_url_set = 1;
    }
    return true;
}

// Reads descriptor `fd` to its end into `buf` (SECRET_OPTIONS_MAX + 1 bytes):
// the number of bytes, or -1 after an error (errno set, ETIMEDOUT when the
// writer kept it open past the deadline).
static ssize_t read_secret_pipe(int fd, char *buf)
{
    int64_t deadline = kiv_time_monotonic_ms() + SECRET_READ_SECONDS * 1000;
    size_t n = 0;
    while (n <= SECRET_OPTIONS_MAX) {
        int64_t left = deadline - kiv_time_monotonic_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, (int)left);
        if (ready < 0 && errno != EINTR)
            return -1;
        if (ready <= 0)
            continue;
        ssize_t got = read(fd, buf + n, SECRET_OPTIONS_MAX + 1 - n);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        n += (size_t)got;
    }
    return (ssize_t)n;
}

bool kiv_config_secret_fd_number(const char *word, int *fd)
{
    long long v;
    // "3x" is no descriptor 3: a mistyped number must not read some other pipe.
    if (!is_decimal(word) || !read_number(word, 3, INT_MAX, &v))
        return false;
    *fd = (int)v;
    return true;
}

// --secret-fd: the secret options that the master passed through a pipe (a
// command line is readable by every local user), read to the pipe's end and
// applied as if they stood here. The pipe is closed, so that nothing this
// program starts inherits it. The descriptor is never a standard one (those
// are not the master's pipe), and a writer that does not close its end (a
// terminal, a pipe given by hand) does not hold the start.
static void read_secret_options(const char *argv0, const char *fd_text)
{
    int fd = -1;
    if (!kiv_config_secret_fd_number(fd_text, &fd))
        usage_error(argv0, "--secret-fd takes a descriptor number from 3 up, not \"%s\"\n", fd_text);
    char *buf = (char *)kiv_malloc(SECRET_OPTIONS_MAX + 1);
    ssize_t got = read_secret_pipe(fd, buf);
    int err = got < 0 ? errno : 0;
    close(fd);
    size_t n = got > 0 ? (size_t)got : 0;
    // Each option and its value, NUL-terminated, one after the other.
    char deadline[64];
    kiv_snprintf(deadline, sizeof deadline, "its writer did not close it within %d seconds", (int)SECRET_READ_SECONDS);
    const char *why = NULL;
    if (got < 0 && err == ETIMEDOUT)
        why = deadline;
    else if (got < 0)
        why = kiv_system_strerror(err);
    else if (n == 0)
        why = "it held no options";
    else if (n > SECRET_OPTIONS_MAX)
        why = "it held more than the options may take";
    else if (buf[n - 1] != '\0')
        why = "its options are not NUL-terminated";
    size_t at = 0;
    bool blank = false;
    while (why == NULL && !blank && at < n) {
        const char *opt = buf + at;
        at += strlen(opt) + 1;
        if (at >= n) {
            why = "an option has no value";
            break;
        }
        const char *value = buf + at;
        at += strlen(value) + 1;
        // Refused once the other secrets read are wiped, not before.
        blank = blank_key(opt, value);
        if (!blank && !parse_secret_option(argv0, opt, value))
            why = "it held an option other than --key and --proxy";
    }
    OPENSSL_cleanse(buf, n);
    kiv_free(buf);
    if (blank)
        usage_error(argv0, "%s", kBlankKey);
    if (why != NULL)
        usage_error(argv0, "Unable to read options from descriptor %s: %s\n", fd_text, why);
}

bool kiv_config_secret_pipe(int *fd)
{
    kiv_config_state *state = kiv_config_get_state();
    *fd = -1;
    if (state->secret_options_size == 0)
        return true;
    // What the child's reader would refuse is not sent.
    if (state->secret_options_size > SECRET_OPTIONS_MAX) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00134", 0, EMSGSIZE, "Unable to pass the secret options to a program");
        return false;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00134", 0, errno, "Unable to pass the secret options to a program");
        return false;
    }
    // All of it fits the pipe's buffer: the write never waits for the reader.
    fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    ssize_t put;
    do {
        put = write(ends[1], state->secret_options, state->secret_options_size);
    } while (put < 0 && errno == EINTR);
    int err = put < 0 ? errno : EMSGSIZE;
    close(ends[1]);
    if (put != (ssize_t)state->secret_options_size) {
        close(ends[0]);
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00134", 0, err, "Unable to pass the secret options to a program");
        return false;
    }
    *fd = ends[0];
    return true;
}

// Acts on the command word argv[1], if it is one; returns the index at which
// the options start.
static int parse_command_word(int argc, char *const *argv)
{
    int first;
    const command_def *cmd = command_at(argc, argv, &first);
    if (cmd == NULL)
        return first;
    switch (cmd->id) {
    case CMD_VERSION:
        print_version();
        exit(KIV_EXIT_OK);
    case CMD_HELP:
        kiv_config_print_usage(stdout, argv[0], false);
        exit(KIV_EXIT_OK);
    case CMD_EXT_HELP:
        kiv_config_print_usage(stdout, argv[0], true);
        exit(KIV_EXIT_OK);
    default:
        kiv_config_get_state()->*cmd->flag = 1;
        return first;
    }
}

void kiv_config_parse_command_line(int argc, char **argv, const kiv_app_descriptor *app)
{
    if (argc < 2)
        return;
    kiv_config_state *state = kiv_config_get_state();
    const char *argv0 = argv[0];
    // The arguments as given, when their secrets were masked already. Read
    // once: a later argv at the same address is another command line.
    char *const *args = argv == g_given_for && argc == g_given_count ? g_given : argv;
    g_given_for = NULL;
    int next;
    for (int i = parse_command_word(argc, args); i < argc; i = next) {
        const option_def *opt = option_at(argc, args, i, &next);
        if (opt == NULL)
            usage_error(argv0, "Unknown command-line parameter: %s\n", args[i]);
        // As the last argument an option's value is the empty string, which
        // meets the option's checks.
        char *value = next == i + 2 ? args[i + 1] : g_empty_value;
        long long n = 0;

        switch (opt->id) {
        case OPT_INSTANCE_INDEX:
            if (!read_number(value, 0, UINT32_MAX, &n))
                usage_error(argv0, "Instance index must be between 0 and 4294967295 inclusive\n");
            if (state->mode != KIV_MODE_AGENT) {
                kiv_free(state->instance_id);
                const char *name = app->name != NULL ? app->name : "";
                state->instance_id = kiv_strdup_printf("%s%u", name, (unsigned)n);
            }
            break;
        case OPT_HOST:
            kiv_free(state->home_controller_host);
            kiv_free(state->controller_host);
            state->home_controller_host = kiv_strdup(value);
            state->controller_host = kiv_strdup(value);
            break;
        case OPT_PORT:
            if (!read_port(value, &state->home_controller_port))
                usage_error(argv0, "Controller port must be between 1 and 65535 inclusive\n");
            state->controller_port = state->home_controller_port;
            break;
        case OPT_BACKUP_HOST:
            kiv_free(state->backup_controller_host);
            state->backup_controller_host = kiv_strdup(value);
            break;
        case OPT_BACKUP_PORT:
            if (!read_port(value, &state->backup_controller_port))
                usage_error(argv0, "Controller port must be between 1 and 65535 inclusive\n");
            break;
        case OPT_DIRECT_TRANSPORT:
            if (!is_decimal(value) || !read_number(value, 0, 1, &n))
                usage_error(argv0, "Direct transport option must be 0 or 1\n");
            state->use_direct_transport = (uint8_t)n;
            state->use_direct_transport_set = 1;
            break;
        case OPT_KEY:
        case OPT_PROXY:
            parse_secret_option(argv0, opt->name, value);
            // Copied: from now on this process's command line, which every
            // local user can read (and a child shows until its exec), holds
            // only a mask of the same length (a program masks it first thing
            // in main, kiv_config_hide_secret_options; this is for a caller
            // that did not).
            if (next == i + 2)
                mask(argv[i + 1]);
            break;
        case OPT_SECRET_FD:
            read_secret_options(argv0, value);
            break;
        case OPT_ROOT_DIR:
            for (char *&dir : state->base_dirs) {
                kiv_free(dir);
                dir = NULL;
            }
            state->base_dirs[0] = kiv_strdup(value);
            break;
        case OPT_SHARE_DIR: {
            char *comma = strchr(value, ',');
            if (comma != NULL) {
                *comma = '\0';
                state->shared_dir2 = comma + 1;
            }
            state->shared_dir = value;
            break;
        }
        case OPT_COMP:
            if (!read_number(value, 0, 9, &n))
                usage_error(argv0, "Compression level must be between 0 and 9 inclusive\n");
            state->compression_level = (uint32_t)n;
            state->compression_level_set = 1;
            break;
        case OPT_NO_HTTPS:
            state->use_https = 0;
            break;
        case OPT_NO_HTTPS_VERIFY_SERVER:
            state->https_verify_server = 0;
            break;
        case OPT_SLAVE_MODE:
            state->slave_mode = 1;
            break;
        case OPT_DAEMON_MODE:
            state->daemon_mode = 1;
            break;
        case OPT_HOST_TYPE:
            if (!kiv_config_parse_host_type(value, &state->host_type))
                usage_error(argv0, "Unknown host type: %s\n", value);
            state->host_type_set = 1;
            break;
        case OPT_LOG_LEVEL:
            if (!parse_log_level(value, &state->log_config.level))
                usage_error(argv0, "Unknown log level: %s\n", value);
            state->log_config.level_override = 1;
            break;
        case OPT_DEBUG_HTTP:
            state->debug_http = 1;
            break;
        case OPT_INST_TYPE:
            if (is(value, "host"))
                state->inst_type = 1;
            else if (is(value, "role"))
                state->inst_type = 2;
            else if (is(value, "appliance"))
                state->inst_type = 3;
            else
                usage_error(argv0, "Unknown instance type: %s\n", value);
            break;
        case OPT_CUST_UUID:
            if (value[0] == '\0')
                usage_error(argv0, "Customer UUID must not be empty\n");
            for (char *p = value; *p != '\0'; p++)
                *p = (char)toupper((unsigned char)*p);
            state->cust_uuid = value;
            break;
        case OPT_BASE_REG_PATH:
            state->reg_paths[0] = value;
            break;
        case OPT_LOCAL_LOG_MB:
            if (!isdigit((unsigned char)value[0]))
                usage_error(argv0, "--local-log-mb requires a numeric value\n");
            if (!read_number(value, 0, UINT32_MAX, &n))
                usage_error(argv0, "--local-log-mb must be between 0 and 4294967295 inclusive\n");
            state->log_config.file_mbytes = (uint32_t)n;
            state->log_file_mbytes_set = 1;
            break;
        case OPT_PROV_TIMEOUT:
            errno = 0;
            n = strtoll(value, NULL, 10);
            if (n < 0)
                usage_error(argv0, "Provisioning retry timeout must be >= 0\n");
            if (errno == ERANGE || n > INT32_MAX)
                usage_error(argv0, "Provisioning retry timeout must be at most 2147483647\n");
            state->prov_timeout = (int32_t)n;
            break;
        case OPT_NO_BLOCK:
            state->prov_timeout = 0;
            break;
        }
    }
    // All the secret options must fit what a child reads: refused here,
    // before anything starts, rather than by every child that gets them.
    if (state->secret_options_size > SECRET_OPTIONS_MAX)
        usage_error(argv0,
                    "--key and --proxy are too long: together with their option names they take %u bytes; "
                    "the programs this one starts take at most %u\n",
                    (unsigned)state->secret_options_size, (unsigned)SECRET_OPTIONS_MAX);
}

static void run_configure(void)
{
    kiv_config_state *state = kiv_config_get_state();
    bool ok = true;
    char number[16];
    if (state->home_controller_host != NULL && state->home_controller_host[0] != '\0') {
        ok = kiv_config_store_string_entry("controller_host", state->home_controller_host) && ok;
        kiv_config_remove_home_controller();
    }
    if (state->home_controller_port != 0) {
        kiv_snprintf(number, sizeof number, "%hu", state->home_controller_port);
        ok = kiv_config_store_string_entry("controller_port", number) && ok;
        kiv_config_remove_home_controller();
    }
    if (state->backup_controller_host != NULL && state->backup_controller_host[0] != '\0')
        ok = kiv_config_store_string_entry("backup_controller_host", state->backup_controller_host) && ok;
    if (state->backup_controller_port != 0) {
        kiv_snprintf(number, sizeof number, "%hu", state->backup_controller_port);
        ok = kiv_config_store_string_entry("backup_controller_port", number) && ok;
    }
    if (state->api_key != NULL)
        ok = kiv_config_store_api_key(state->api_key) && ok;
    const char *proxy = state->proxy_url == NULL ? "1" : state->proxy_url[0] == '\0' ? "0" : state->proxy_url;
    // A proxy with its user and password is a secret: readable by its owner only.
    if (kiv_http_url_has_user(proxy))
        ok = jov_config_store_secret_string_entry("use_proxy", proxy) && ok;
    else
        ok = kiv_config_store_string_entry("use_proxy", proxy) && ok;
    kiv_snprintf(number, sizeof number, "%u", state->log_config.file_mbytes);
    ok = kiv_config_store_string_entry("debug_log", number) && ok;
    ok = kiv_config_store_string_entry("use_direct_transport", state->use_direct_transport ? "1" : "0") && ok;
    ok = kiv_config_store_string_entry("host_type", kiv_config_host_type_word(state->host_type)) && ok;
    if (!ok) {
        fprintf(stderr, "Error while saving configuration settings\n");
        exit(KIV_EXIT_FAILURE);
    }
    printf("*** configuration settings saved ***\n");
    exit(KIV_EXIT_OK);
}

static const char *or_undefined(const char *text)
{
    return text != NULL ? text : "<undefined>";
}

static const char *yes_no(bool value)
{
    return value ? "true" : "false";
}

static void print_port(const char *name, uint16_t port)
{
    if (port != 0)
        printf("%s = %hu\n", name, port);
    else
        printf("%s = (protocol default)\n", name);
}

static void run_print_config(void)
{
    static const char *const kLevels[] = {"critical", "error", "warning", "info", "trace", "debug"};
    kiv_config_state *state = kiv_config_get_state();
    if (state->print_config_hook != NULL)
        state->print_config_hook();
    fflush(stdout);
    kiv_transport_print_config();
    fflush(stdout);
    printf("\n*** kiv config ***\n\n");
    printf("product = %s\n", state->product);
    printf("mode = %s\n", kiv_config_get_mode_name());
    if (state->mode == KIV_MODE_AGENT || state->mode == KIV_MODE_REMOTE) {
        // The key is a credential: show only whether one is configured.
        printf("    api_key = %s\n", state->api_key != NULL ? kKeyMask : "<undefined>");
        printf("    host_uuid = %s\n", or_undefined(state->host_uuid));
        printf("    role_inst_uuid = %s\n", or_undefined(state->role_instance_uuid));
        printf("    host_type = %s\n", kiv_config_get_host_type_name());
    }
    printf("instance_id = %s\n", state->instance_id);
    int32_t level = kiv_config_run_log_level();
    printf("log_level = %s\n", level >= 1 && level <= 6 ? kLevels[level - 1] : "unknown");
    printf("log_file_mbytes = %u\n", state->log_config.file_mbytes);
    printf("controller_host = %s\n", or_undefined(state->controller_host));
    print_port("controller_port", state->controller_port);
    if (state->backup_controller_host != NULL && state->backup_controller_host[0] != '\0') {
        printf("backup_controller_host = %s\n", state->backup_controller_host);
        print_port("backup_controller_port", state->backup_controller_port);
    }
    printf("use_direct_transport = %s\n", yes_no(state->use_direct_transport));
    for (int i = 0; state->base_dirs[i] != NULL; i++)
        printf("%d. base directory = %s\n", i, state->base_dirs[i]);
    printf("shared directory = %s\n", state->shared_dir);
    printf("compression_level = %d\n", (int)state->compression_level);
    printf("use_http = %s\n", yes_no(state->use_http));
    if (state->use_http) {
        printf("controller_url_path = %s\n", or_undefined(state->controller_url_path));
        // A proxy URL may hold the proxy's user and password: shown masked.
        char shown[512];
        if (state->proxy_url != NULL && state->proxy_url[0] != '\0')
            kiv_http_mask_url(state->proxy_url, false, shown, sizeof(shown));
        const char *proxy = state->proxy_url == NULL ? "(system default)"
                            : state->proxy_url[0] == '\0' ? "(none)" : shown;
        printf("proxy = %s\n", proxy);
        printf("reg_inst_type = %s\n", kiv_config_get_inst_type_name());
        printf("use_https = %s\n", yes_no(state->use_https));
        if (state->use_https) {
            printf("    host_key_path = %s\n", state->host_key_path);
            printf("    host_cert_path = %s\n", state->host_cert_path);
            printf("    https_verify_server = %s\n", yes_no(state->https_verify_server));
            if (state->https_verify_server)
                printf("        ca_cert_path = %s\n", state->ca_cert_path);
        } else {
            printf("    cust_uuid = %s\n", state->cust_uuid);
        }
        printf("\n");
    }
    exit(KIV_EXIT_OK);
}

static void run_validate(void)
{
    if (kiv_config_validate_key(kiv_config_get_state()->api_key)) {
        printf("Provided api_key matches with the one used during provisioning.\n");
        exit(KIV_EXIT_OK);
    }
    printf("Provided api_key does not match provisioned one. \n");
    exit(KIV_EXIT_FAILURE);
}

static void run_print_metadata(void)
{
    if (!kiv_host_fetch_metadata()) {
        fprintf(stderr, "Failed to read host metadata");
        exit(KIV_EXIT_FAILURE);
    }
    printf("\n*** host metadata ***\n\n");
    kiv_host_print_metadata();
    exit(KIV_EXIT_OK);
}

bool kiv_config_command_given(void)
{
    kiv_config_state *state = kiv_config_get_state();
    return state->cmd_configure || state->cmd_provision || state->cmd_print_config || state->cmd_print_prov_meta ||
           state->cmd_validate || state->cmd_print_metadata;
}

void kiv_config_run_command(void)
{
    kiv_config_state *state = kiv_config_get_state();
    if (state->cmd_configure)
        run_configure();
    if (state->cmd_provision)
        kiv_config_run_provision();
    if (state->cmd_print_config)
        run_print_config();
    if (state->cmd_print_prov_meta)
        kiv_config_run_print_prov_meta();
    if (state->cmd_validate)
        run_validate();
    if (state->cmd_print_metadata)
        run_print_metadata();
}
