/*
 * Holds the process-wide basics: fatal messages, error text, formatted strings and small text and
 * byte helpers. A fatal message passes from the variadic form through the va_list form to the
 * system log, tagged with the stored program name. That name and the error text live in static
 * buffers, so a later call overwrites what an earlier returned pointer shows.
 */
#include "kiv_system.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include <openssl/sha.h>

#include "kiv_alloc.h"
#include "kiv_buffer.h"

static char g_program_name[256] = "libkiv";
static char g_strerror[1024];

const char *kiv_system_get_program_name(void)
{
    return g_program_name;
}

void kiv_system_set_program_name(const char *name)
{
    // NULL puts the default back; a name longer than 255 bytes is cut.
    kiv_snprintf(g_program_name, sizeof g_program_name, "%s", name != NULL ? name : "libkiv");
}

void jov_system_syslog_fatal(const char *program, int /*code*/, const char *format, va_list ap)
{
    // openlog keeps the pointer, not a copy, so program must stay valid until closelog. LOG_PERROR
    // adds the copy on standard error.
    openlog(program, LOG_PID | LOG_NDELAY | LOG_PERROR, LOG_USER);
    vsyslog(LOG_ERR, format, ap);
    closelog();
}

void kiv_system_vfatal(int code, const char *format, va_list ap)
{
    jov_system_syslog_fatal(g_program_name, code, format, ap);
}

void kiv_system_fatal(int code, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    kiv_system_vfatal(code, format, ap);
    va_end(ap);
}

const char *kiv_system_strerror(int err)
{
    char text[512];
    // The GNU strerror_r returns a pointer that may or may not be `text`.
    const char *msg = strerror_r(err, text, sizeof text);
    kiv_snprintf(g_strerror, sizeof g_strerror, "(%d) %s", err, msg);
    size_t n = strlen(g_strerror);
    while (n > 0 && isspace((unsigned char)g_strerror[n - 1]))
        g_strerror[--n] = '\0';
    return g_strerror;
}

const char *kiv_system_strerror_net(int err)
{
    return kiv_system_strerror(err);
}

int kiv_vsnprintf(char *out, size_t n, const char *format, va_list ap)
{
    return vsnprintf(out, n, format, ap);
}

int kiv_snprintf(char *out, size_t n, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int r = vsnprintf(out, n, format, ap);
    va_end(ap);
    return r;
}

char *kiv_vstrdup_printf(const char *format, va_list ap)
{
    // Measuring consumes a va_list, so it runs on a copy and leaves ap for the real pass. "abc"
    // measures 3 and gets 4 bytes; a negative or zero result gets 1 byte, holding "".
    va_list measure;
    va_copy(measure, ap);
    int n = kiv_vsnprintf(NULL, 0, format, measure);
    va_end(measure);
    char *text = (char *)kiv_malloc(n > 0 ? (size_t)n + 1 : 1);
    text[0] = '\0';
    if (n > 0)
        kiv_vsnprintf(text, (size_t)n + 1, format, ap);
    return text;
}

char *kiv_strdup_printf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char *text = kiv_vstrdup_printf(format, ap);
    va_end(ap);
    return text;
}

int32_t kiv_text_length(const char *text, int32_t length)
{
    if (length >= 0)
        return length;
    if (text == NULL)
        return 0;
    size_t n = strlen(text);
    return n > INT32_MAX ? -1 : (int32_t)n;
}

const void *kiv_memrchr(const void *bytes, int byte, size_t n)
{
    const unsigned char *p = (const unsigned char *)bytes;
    // Decrementing before the read makes index 0 the last one tested and leaves bytes untouched
    // when n is 0.
    while (n > 0) {
        --n;
        if (p[n] == (unsigned char)byte)
            return p + n;
    }
    return NULL;
}

int kiv_system_errno(void)
{
    return errno;
}

int32_t kiv_system_getpid(void)
{
    return (int32_t)getpid();
}

int kiv_system_sha1(const void *bytes, size_t n, uint8_t digest[20])
{
    SHA1((const unsigned char *)bytes, n, digest);
    return 0;
}

bool kiv_str_less::operator()(const char *a, const char *b) const
{
    return strcmp(a, b) < 0;
}

void kiv_text_lines_to_set(kiv_buffer *buf, kiv_text_set *set)
{
    set->clear();
    if (buf == NULL)
        return;
    // The NUL terminates a last line that has no line break; end then points at it.
    kiv_buffer_append(buf, "", 1);
    char *p = (char *)buf->data;
    char *end = p + buf->size - 1;
    while (p < end) {
        char *line = p;
        while (p < end && *p != '\r' && *p != '\n')
            p++;
        // The cut is written only after the run is skipped: in "a\nb" an earlier NUL would stop
        // the skipping loop, start the next line at that NUL and lose "b".
        char *cut = p;
        while (p < end && (*p == '\r' || *p == '\n'))
            p++;
        *cut = '\0';
        // Only line breaks at the very start give an empty line. A duplicate leaves the first
        // pointer in the set.
        if (*line != '\0')
            set->insert(line);
    }
}
