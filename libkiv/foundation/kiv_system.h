#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <set>

struct kiv_buffer;

// Fatal path: one message to the system log and standard error. It returns;
// every caller calls abort() next. The code is errno-style and not printed.
void kiv_system_fatal(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
void kiv_system_vfatal(int code, const char *format, va_list ap);
void jov_system_syslog_fatal(const char *program, int code, const char *format, va_list ap);

// "(%d) %s" for an errno value, in one process-wide 1024-byte buffer.
const char *kiv_system_strerror(int err);
const char *kiv_system_strerror_net(int err);

int kiv_vsnprintf(char *out, size_t n, const char *format, va_list ap);
int kiv_snprintf(char *out, size_t n, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The formatted text in a new string of its own size (freed with kiv_free);
// "" when the format cannot be expanded.
char *kiv_strdup_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
char *kiv_vstrdup_printf(const char *format, va_list ap);
// The length of a text passed with a length: a negative one means "up to the
// NUL" (0 for NULL); -1 when that is more than INT32_MAX.
int32_t kiv_text_length(const char *text, int32_t length);
const void *kiv_memrchr(const void *bytes, int byte, size_t n);
int kiv_system_errno(void);
int32_t kiv_system_getpid(void);
int kiv_system_sha1(const void *bytes, size_t n, uint8_t digest[20]);

// Ordered set of NUL-terminated strings compared with strcmp.
struct kiv_str_less {
    bool operator()(const char *a, const char *b) const;
};
typedef std::set<const char *, kiv_str_less> kiv_text_set;
// Cuts the buffer's text in place at runs of CR/LF and puts every non-empty line
// into the set (after appending one NUL). The strings live in the buffer.
void kiv_text_lines_to_set(kiv_buffer *buf, kiv_text_set *set);

// The program name used in log lines and as the system log's identity
// ("libkiv" until kiv_system_init sets it).
const char *kiv_system_get_program_name(void);
void kiv_system_set_program_name(const char *name);
