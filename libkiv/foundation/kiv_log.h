#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>

// Levels (kiv_config::log_level), shown as C, E, W, I, T, D.
enum {
    KIV_LOG_CRITICAL = 1,
    KIV_LOG_ERROR = 2,
    KIV_LOG_WARNING = 3,
    KIV_LOG_INFO = 4,
    KIV_LOG_TRACE = 5,
    KIV_LOG_DEBUG = 6,
};

// Sinks besides standard error and the local file (one at a time).
enum {
    KIV_LOG_MODE_STDERR = 0,
    KIV_LOG_MODE_EMBED = 1,
    KIV_LOG_MODE_SYSLOG = 2,
};

struct kiv_log_config {
    int32_t level;
    uint8_t level_override;
    uint8_t to_stderr;
    uint32_t mode;
    uint8_t mode_override;
    uint32_t max_buffer_size;   // ring size in bytes
    uint8_t max_buffer_size_override;
    char syslog_host[256];
    uint16_t syslog_port;
    const char *file;           // local log file, or NULL
    uint32_t file_mbytes;       // cap in MiB; 0: 8 MiB and start-up only
};

// One record: function name, level, message code ("KIV00094"), socket-error
// flag, errno value (0 for none), then the message.
void kiv_log(const char *func, int level, const char *code, int sock_err, int err,
             const char *format, ...) __attribute__((format(printf, 6, 7)));

// A name from outside fit for a log line or a reply: every control byte (a NUL
// too, where a C string would end) shown as '?'.
std::string kiv_log_printable(const std::string &text);
void kiv_log_v(const char *func, int level, const char *code, int sock_err, int err,
               const char *format, va_list ap);
// A record written whatever the configured level (shown with its own level):
// for what an operator must see even in a quiet log.
void kiv_log_always(const char *func, int level, const char *code, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

void kiv_log_set_level(int level);
int kiv_log_get_level(void);
void kiv_log_configure(const kiv_log_config *config);

// Upload of the embedded ring: take (holds the process-wide mutex until
// kiv_log_end_take), end the take, then commit after a successful upload or roll
// back after a failed one.
bool kiv_log_take_embedded(const uint8_t **first, uint32_t *first_len,
                           const uint8_t **second, uint32_t *second_len);
void kiv_log_end_take(void);
void kiv_log_commit_embedded(void);
void kiv_log_rollback_embedded(void);

void kiv_log_flush_repeated(void);
void kiv_log_stop_temporary_file(void);
void kiv_log_close_file(void);

// A program writes its local file only once it holds the right to (a master
// once it holds its base directory's lock): from kiv_log_hold_file on, the
// configured file is neither opened nor emptied and its lines are kept in
// memory. kiv_log_release_file(true) opens it and writes them there;
// kiv_log_release_file(false) gives the file up: the kept lines go to standard
// error (unless they went there already), and so do all later records.
void kiv_log_hold_file(void);
void kiv_log_release_file(bool open);
