/* Stand-in for libselinux.so.1, for the master's end-to-end tests: the four
 * calls the master makes when it enters the agent's SELinux domain, driven by
 * a state file so that a test can play a host without SELinux, a process
 * already in the domain, a transition, and a refused transition.
 *
 * The state file is named by $ZO_SELINUX_STATE (none: SELinux is disabled).
 * One setting a line:
 *   enabled N      what is_selinux_enabled returns (default 0)
 *   context CTX    the context of a process that has not been moved
 *   refuse TEXT    setexeccon_raw fails for a context containing TEXT ("*": all)
 *   getcon fail    getcon_raw fails
 *
 * A context set with setexeccon_raw is kept in <state>.exec.<pid>; when the
 * library is loaded again in that process (after its exec) the context becomes
 * the process's own (<state>.ctx.<pid>), which getcon_raw reports from then on:
 * the pid survives an exec, the library's memory does not.
 *
 * Every call is recorded as one line "<pid> <call> <arguments> <result>" in
 * <state>.log. */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MAX_REFUSED 8

struct standin_state {
    int enabled;
    int getcon_fails;
    char context[512];
    char refused[MAX_REFUSED][512];
    int refused_count;
};

static const char *state_file(void)
{
    const char *path = getenv("ZO_SELINUX_STATE");
    return path != NULL && *path != '\0' ? path : NULL;
}

static void side_file(char *out, size_t size, const char *what)
{
    snprintf(out, size, "%s.%s.%ld", state_file(), what, (long)getpid());
}

static void record(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void record(const char *format, ...)
{
    if (state_file() == NULL)
        return;
    char path[4096];
    snprintf(path, sizeof path, "%s.log", state_file());
    FILE *f = fopen(path, "a");
    if (f == NULL)
        return;
    va_list ap;
    va_start(ap, format);
    fprintf(f, "%ld ", (long)getpid());
    vfprintf(f, format, ap);
    fputc('\n', f);
    va_end(ap);
    fclose(f);
}

static void chomp(char *text)
{
    text[strcspn(text, "\r\n")] = '\0';
}

static int read_line_file(const char *path, char *out, size_t size)
{
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return 0;
    int got = fgets(out, (int)size, f) != NULL;
    fclose(f);
    if (got)
        chomp(out);
    return got;
}

static void read_state(struct standin_state *st)
{
    memset(st, 0, sizeof *st);
    if (state_file() == NULL)
        return;
    FILE *f = fopen(state_file(), "r");
    if (f == NULL)
        return;
    char line[512];
    while (fgets(line, sizeof line, f) != NULL) {
        chomp(line);
        if (strncmp(line, "enabled ", 8) == 0)
            st->enabled = atoi(line + 8);
        else if (strncmp(line, "context ", 8) == 0)
            snprintf(st->context, sizeof st->context, "%s", line + 8);
        else if (strncmp(line, "refuse ", 7) == 0 && st->refused_count < MAX_REFUSED)
            snprintf(st->refused[st->refused_count++], sizeof st->refused[0], "%s", line + 7);
        else if (strcmp(line, "getcon fail") == 0)
            st->getcon_fails = 1;
    }
    fclose(f);
}

/* A new image of a process that asked for an exec context now runs in it. */
__attribute__((constructor)) static void on_load(void)
{
    if (state_file() == NULL)
        return;
    char pending[4096], own[4096], context[512];
    side_file(pending, sizeof pending, "exec");
    side_file(own, sizeof own, "ctx");
    if (read_line_file(pending, context, sizeof context)) {
        rename(pending, own);
        record("load entered %s", context);
    } else {
        record("load");
    }
}

int is_selinux_enabled(void)
{
    struct standin_state st;
    read_state(&st);
    record("is_selinux_enabled %d", st.enabled);
    return st.enabled;
}

int getcon_raw(char **context)
{
    struct standin_state st;
    read_state(&st);
    if (st.getcon_fails) {
        record("getcon_raw -1");
        errno = EINVAL;
        return -1;
    }
    char own[4096], text[512];
    side_file(own, sizeof own, "ctx");
    if (!read_line_file(own, text, sizeof text))
        snprintf(text, sizeof text, "%s", st.context);
    *context = strdup(text);
    record("getcon_raw %s", text);
    return 0;
}

int setexeccon_raw(const char *context)
{
    char pending[4096];
    side_file(pending, sizeof pending, "exec");
    if (context == NULL) {
        unlink(pending);
        record("setexeccon_raw NULL 0");
        return 0;
    }
    struct standin_state st;
    read_state(&st);
    for (int i = 0; i < st.refused_count; i++) {
        if (strcmp(st.refused[i], "*") == 0 || strstr(context, st.refused[i]) != NULL) {
            record("setexeccon_raw %s -1", context);
            errno = EACCES;
            return -1;
        }
    }
    FILE *f = fopen(pending, "w");
    if (f == NULL)
        return -1;
    fprintf(f, "%s\n", context);
    fclose(f);
    record("setexeccon_raw %s 0", context);
    return 0;
}

void freecon(char *context)
{
    record("freecon");
    free(context);
}
