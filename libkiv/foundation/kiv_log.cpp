#include "kiv_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kiv_alloc.h"
#include "kiv_buffer.h"
#include "kiv_lock.h"
#include "kiv_path.h"
#include "kiv_system.h"

enum {
    RECORD_MAX = 1024,            // one framed record at most
    HEADER_SIZE = 8,              // length word and time word
    TEXT_ROOM = RECORD_MAX - HEADER_SIZE,
    FOLD_SLOTS = 8,
    SYSLOG_MIN_SPLIT = 256,       // datagrams are halved down to 128 bytes
    RESOLVE_TRIES = 3,
    HELD_MAX = 65536,             // start-up lines kept for a held file
};
static const uint32_t RING_MIN = 1024;
static const uint64_t MIB = 1024 * 1024;

// Live settings. The level is read without the lock by the early filter.
static int32_t g_level = KIV_LOG_INFO;
static uint8_t g_to_stderr = 1;
static uint32_t g_mode = KIV_LOG_MODE_STDERR;
static char g_syslog_host[sizeof(((kiv_log_config *)0)->syslog_host)];
static uint16_t g_syslog_port;
static int g_socket = -1;
static char *g_file_path;
static uint32_t g_file_mbytes;
static FILE *g_file;
static uint64_t g_file_bytes;   // written to local files since start, never reset
// While held, the file is neither opened nor emptied, and its lines wait
// here (up to HELD_MAX bytes) for the program to be allowed to write it.
static bool g_file_held;
static kiv_buffer g_held;
static uint32_t g_held_dropped;   // lines past HELD_MAX, said in one line at the release

// One record frame; its text area holds the line being built.
static uint8_t g_frame[RECORD_MAX];
static char *const g_line = (char *)g_frame + HEADER_SIZE;

// The embedded ring: records back to back from head to tail, wrapping at
// g_ring_size; the buffer grows on demand up to that size.
static kiv_buffer g_ring;
static uint32_t g_ring_size;
static uint32_t g_head, g_tail, g_records, g_taken;
static bool g_take_active, g_suspended;

// Folding of repeated records: the remembered records (oldest first) are
// indexes of slots that hold copies of their frames.
static uint8_t g_slots[FOLD_SLOTS][RECORD_MAX];
static int g_remembered[FOLD_SLOTS];
static uint32_t g_remembered_count, g_cycle_pos, g_repeats;
static int g_next_slot;

static uint64_t file_cap(uint32_t mbytes)
{
    return (mbytes == 0 ? 8 : (uint64_t)mbytes) * MIB;
}

static char level_letter(int level)
{
    static const char letters[] = "CEWITD";
    return level >= 1 && level <= 6 ? letters[level - 1] : 'U';
}

static int syslog_priority(int level)
{
    switch (level) {
    case KIV_LOG_CRITICAL: return 26;
    case KIV_LOG_ERROR: return 27;
    case KIV_LOG_WARNING: return 28;
    case KIV_LOG_INFO: return 30;
    default: return 31;
    }
}

static void format_local_time(char *out, size_t n, time_t now)
{
    struct tm tm;
    localtime_r(&now, &tm);
    if (strftime(out, n, "%b %d %H:%M:%S %Y ", &tm) == 0)
        out[0] = '\0';
}

static void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Frames the NUL-terminated text at frame + 8 in place; returns the length.
static uint32_t kiv_log_frame_record(uint8_t *frame, uint32_t when)
{
    uint32_t text_len = (uint32_t)strlen((char *)frame + HEADER_SIZE);
    uint32_t padded = (text_len + 4) & ~3u;
    memset(frame + HEADER_SIZE + text_len, 0, padded - text_len);
    store_be32(frame, HEADER_SIZE + padded);
    store_be32(frame + 4, when);
    return HEADER_SIZE + padded;
}

static uint32_t ring_used(void)
{
    if (g_records == 0)
        return 0;
    return g_tail - g_head + (g_head >= g_tail ? g_ring_size : 0);
}

static uint8_t ring_byte(uint32_t offset)
{
    return g_ring.data[offset % g_ring_size];
}

static void kiv_log_drop_oldest(void)
{
    uint32_t len = ((uint32_t)ring_byte(g_head) << 24) | ((uint32_t)ring_byte(g_head + 1) << 16) |
                   ((uint32_t)ring_byte(g_head + 2) << 8) | ring_byte(g_head + 3);
    g_head = (uint32_t)(((uint64_t)g_head + len) % g_ring_size);
    g_records--;
    // A commit must only drop the taken records that are still there.
    if (g_take_active && g_taken != 0)
        g_taken--;
}

// Grows the ring buffer to hold `end` bytes, never beyond the ring size.
static void ring_reserve(uint32_t end)
{
    if (g_ring.capacity >= end)
        return;
    uint64_t grown = (uint64_t)g_ring.size * 5 / 4;
    uint64_t capacity = grown > end ? grown : end;
    if (capacity > g_ring_size)
        capacity = g_ring_size;
    g_ring.data = (uint8_t *)kiv_realloc(g_ring.data, (size_t)capacity);
    g_ring.capacity = (uint32_t)capacity;
}

static void kiv_log_append_record(const uint8_t *record, uint32_t len)
{
    uint32_t first = g_ring_size - g_tail < len ? g_ring_size - g_tail : len;
    ring_reserve(g_tail + first);
    if (g_ring.size < g_tail + first)
        g_ring.size = g_tail + first;
    while (g_ring_size - ring_used() < len)
        kiv_log_drop_oldest();
    memcpy(g_ring.data + g_tail, record, first);
    if (len > first)
        memcpy(g_ring.data, record + first, len - first);
    g_records++;
    g_tail = (uint32_t)(((uint64_t)g_tail + len) % g_ring_size);
}

static uint32_t record_length(const uint8_t *frame)
{
    return ((uint32_t)frame[0] << 24) | ((uint32_t)frame[1] << 16) | ((uint32_t)frame[2] << 8) | frame[3];
}

static void forget_oldest_remembered(uint32_t count)
{
    memmove(g_remembered, g_remembered + count, (g_remembered_count - count) * sizeof g_remembered[0]);
    g_remembered_count -= count;
}

void kiv_log_flush_repeated(void)
{
    kiv_global_lock_guard lock;
    if (g_mode != KIV_LOG_MODE_EMBED)
        return;
    if (g_repeats > 1) {
        static uint8_t summary[RECORD_MAX];
        const uint8_t *newest = g_slots[g_remembered[g_remembered_count - 1]];
        int n = kiv_snprintf((char *)summary + HEADER_SIZE, TEXT_ROOM,
                             "%s[%d]: KIV00900I [%s] Last %u messages repeated %u more times",
                             kiv_system_get_program_name(), kiv_system_getpid(), "kiv_log_flush_repeated",
                             g_remembered_count, g_repeats - 1);
        if (n < 0)
            summary[HEADER_SIZE] = '\0';
        uint32_t when = ((uint32_t)newest[4] << 24) | ((uint32_t)newest[5] << 16) | ((uint32_t)newest[6] << 8) |
                        newest[7];
        uint32_t len = kiv_log_frame_record(summary, when);
        kiv_log_append_record(summary, len);
    }
    if (g_repeats > 0) {
        g_repeats = 0;
        // The unfinished part of the cycle was folded away; it goes out again.
        for (uint32_t i = 0; i < g_cycle_pos; i++) {
            const uint8_t *rec = g_slots[g_remembered[i]];
            kiv_log_append_record(rec, record_length(rec));
        }
        g_remembered_count = g_cycle_pos;
        if (g_cycle_pos > 0)
            g_next_slot = (g_remembered[g_cycle_pos - 1] + 1) % FOLD_SLOTS;
    }
}

static bool same_text(int slot, const uint8_t *frame)
{
    return strcmp((const char *)g_slots[slot] + HEADER_SIZE, (const char *)frame + HEADER_SIZE) == 0;
}

static void set_time(int slot, const uint8_t *frame)
{
    memcpy(g_slots[slot] + 4, frame + 4, 4);
}

// Embedded mode: a record that repeats one of the last eight is counted
// instead of stored, so that a loop of the same few messages cannot flush the
// ring of everything else.
static void fold_record(const uint8_t *frame, uint32_t len)
{
    if (g_repeats > 0) {
        int slot = g_remembered[g_cycle_pos];
        if (same_text(slot, frame)) {
            set_time(slot, frame);
            g_cycle_pos = (g_cycle_pos + 1) % g_remembered_count;
            if (g_cycle_pos == 0)
                g_repeats++;
            return;
        }
        kiv_log_flush_repeated();
    }
    for (uint32_t k = g_remembered_count; k-- > 0;) {
        if (same_text(g_remembered[k], frame)) {
            set_time(g_remembered[k], frame);
            forget_oldest_remembered(k);
            g_repeats = 1;
            g_cycle_pos = 1 % g_remembered_count;
            if (g_cycle_pos == 0)
                g_repeats = 2;
            return;
        }
    }
    if (g_remembered_count == FOLD_SLOTS)
        forget_oldest_remembered(1);
    memcpy(g_slots[g_next_slot], frame, len);
    g_remembered[g_remembered_count++] = g_next_slot;
    g_next_slot = (g_next_slot + 1) % FOLD_SLOTS;
    kiv_log_append_record(frame, len);
}

static void send_syslog(const char *line)
{
    size_t len = strlen(line);
    for (;;) {
        if (send(g_socket, line, len, MSG_NOSIGNAL) >= 0 || errno != EMSGSIZE || len < SYSLOG_MIN_SPLIT)
            return;
        len /= 2;
    }
}

// Appends at most the room left, always keeping the terminating NUL.
static void line_add(size_t *pos, int n)
{
    if (n < 0) {
        // A failed conversion may have left part of its output behind; it
        // counts as nothing, so it must not reach any sink unsanitised.
        g_line[*pos] = '\0';
        n = 0;
    }
    size_t room = TEXT_ROOM - *pos;
    *pos += (size_t)n < room ? (size_t)n : room - 1;
}

static void hold_line(const char *date, const char *line)
{
    size_t a = strlen(date);
    size_t b = strlen(line);
    if (g_held.size + a + b + 1 > HELD_MAX) {
        g_held_dropped++;
        return;
    }
    if (g_held.data == NULL)
        kiv_buffer_init(&g_held, 4096);
    kiv_buffer_append(&g_held, date, (uint32_t)a);
    kiv_buffer_append(&g_held, line, (uint32_t)b);
    kiv_buffer_append(&g_held, "\n", 1);
}

static void write_record(const char *func, int level, const char *code, int sock_err, int err,
                         const char *format, va_list ap)
{
    kiv_global_lock_guard lock;
    time_t now = time(NULL);

    size_t pos = 0;
    g_line[0] = '\0';
    if (g_mode == KIV_LOG_MODE_SYSLOG) {
        line_add(&pos, kiv_snprintf(g_line, TEXT_ROOM, "<%d>", syslog_priority(level)));
        char date[64];
        format_local_time(date, sizeof date, now);
        line_add(&pos, kiv_snprintf(g_line + pos, TEXT_ROOM - pos, "%s", date));
    }
    line_add(&pos, kiv_snprintf(g_line + pos, TEXT_ROOM - pos, "%s[%d]: %s%c [%s] ", kiv_system_get_program_name(),
                                kiv_system_getpid(), code != NULL ? code : "", level_letter(level),
                                func != NULL ? func : ""));
    va_list copy;
    va_copy(copy, ap);
    line_add(&pos, kiv_vsnprintf(g_line + pos, TEXT_ROOM - pos, format, copy));
    va_end(copy);
    if (err != 0)
        line_add(&pos, kiv_snprintf(g_line + pos, TEXT_ROOM - pos, ": %s",
                                    sock_err ? kiv_system_strerror_net(err) : kiv_system_strerror(err)));
    if (TEXT_ROOM - pos < 2)
        memcpy(g_line + pos - 3, "...", 3);

    for (size_t i = 0; i < pos; i++) {
        unsigned char c = (unsigned char)g_line[i];
        if (c >= 9 && c <= 13)
            g_line[i] = ' ';
        else if (c < 0x20 || c > 0x7E)
            g_line[i] = '?';
    }

    char date[64] = "";
    if (g_mode != KIV_LOG_MODE_SYSLOG)
        format_local_time(date, sizeof date, now);
    if (g_to_stderr || g_mode == KIV_LOG_MODE_STDERR) {
        fprintf(stderr, "%s%s\n", date, g_line);
        fflush(stderr);
    }
    if (g_file != NULL) {
        int n = fprintf(g_file, "%s%s\n", date, g_line);
        fflush(g_file);
        if (n > 0)
            g_file_bytes += (uint64_t)n;
        if (g_file_bytes > file_cap(g_file_mbytes))
            kiv_log_close_file();
    } else if (g_file_held && g_file_path != NULL) {
        hold_line(date, g_line);
    }
    if (g_suspended)
        return;
    if (g_mode == KIV_LOG_MODE_EMBED)
        fold_record(g_frame, kiv_log_frame_record(g_frame, (uint32_t)now));
    else if (g_mode == KIV_LOG_MODE_SYSLOG)
        send_syslog(g_line);
}

void kiv_log_v(const char *func, int level, const char *code, int sock_err, int err, const char *format,
               va_list ap)
{
    if (level > __atomic_load_n(&g_level, __ATOMIC_RELAXED))
        return;
    write_record(func, level, code, sock_err, err, format, ap);
}

void kiv_log_always(const char *func, int level, const char *code, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    write_record(func, level, code, 0, 0, format, ap);
    va_end(ap);
}

void kiv_log(const char *func, int level, const char *code, int sock_err, int err, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    kiv_log_v(func, level, code, sock_err, err, format, ap);
    va_end(ap);
}

std::string kiv_log_printable(const std::string &text)
{
    std::string shown = text;
    for (char &c : shown)
        if ((unsigned char)c < 0x20 || c == 0x7f)
            c = '?';
    return shown;
}

void kiv_log_set_level(int level)
{
    kiv_global_lock_guard lock;
    __atomic_store_n(&g_level, level, __ATOMIC_RELAXED);
}

int kiv_log_get_level(void)
{
    return __atomic_load_n(&g_level, __ATOMIC_RELAXED);
}

bool kiv_log_take_embedded(const uint8_t **first, uint32_t *first_len, const uint8_t **second, uint32_t *second_len)
{
    // Held until kiv_log_end_take on every path, so that the caller always
    // has exactly one unlock to make.
    kiv_mutex_lock_global();
    *first = NULL;
    *second = NULL;
    *first_len = 0;
    *second_len = 0;
    if (g_mode != KIV_LOG_MODE_EMBED)
        return false;
    g_take_active = true;
    g_suspended = true;
    g_taken = g_records;
    if (g_records == 0)
        return false;
    *first = g_ring.data + g_head;
    if (g_head < g_tail) {
        *first_len = g_tail - g_head;
    } else {
        *first_len = g_ring_size - g_head;
        *second = g_ring.data;
        *second_len = g_tail;
    }
    return true;
}

void kiv_log_end_take(void)
{
    if (g_mode == KIV_LOG_MODE_EMBED)
        g_suspended = false;
    kiv_mutex_unlock_global();
}

static void empty_ring(void)
{
    kiv_buffer_clear(&g_ring);
    g_head = g_tail = 0;
}

void kiv_log_commit_embedded(void)
{
    kiv_global_lock_guard lock;
    g_take_active = false;
    for (; g_taken > 0 && g_records > 0; g_taken--)
        kiv_log_drop_oldest();
    g_taken = 0;
    if (g_records == 0)
        empty_ring();
}

void kiv_log_rollback_embedded(void)
{
    kiv_global_lock_guard lock;
    g_take_active = false;
    g_taken = 0;
}

void kiv_log_close_file(void)
{
    kiv_global_lock_guard lock;
    // A held file that is closed would have been emptied when it opened.
    kiv_buffer_clear(&g_held);
    g_held_dropped = 0;
    if (g_file == NULL)
        return;
    fputs("Local file logging disabled.\n", g_file);
    fclose(g_file);
    g_file = NULL;
}

void kiv_log_stop_temporary_file(void)
{
    kiv_global_lock_guard lock;
    if (g_file_mbytes == 0)
        kiv_log_close_file();
}

static void clear_folding(void)
{
    g_remembered_count = 0;
    g_cycle_pos = 0;
    g_repeats = 0;
    g_next_slot = 0;
}

static void shut_sink(void)
{
    if (g_mode == KIV_LOG_MODE_EMBED) {
        kiv_buffer_free(&g_ring);
        g_ring_size = 0;
        g_head = g_tail = g_records = g_taken = 0;
        g_take_active = false;
        clear_folding();
    } else if (g_mode == KIV_LOG_MODE_SYSLOG) {
        if (g_socket >= 0)
            close(g_socket);
        g_socket = -1;
        g_syslog_host[0] = '\0';
        g_syslog_port = 0;
    }
    kiv_log_close_file();
    kiv_free(g_file_path);
    g_file_path = NULL;
    g_mode = KIV_LOG_MODE_STDERR;
}

static void open_syslog(const char *host, uint16_t port)
{
    if (host[0] == '\0' || port == 0)
        return;
    char service[8];
    kiv_snprintf(service, sizeof service, "%u", (unsigned)port);
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    struct addrinfo *list = NULL;
    // Bounded: this runs under the process-wide mutex, and a resolver that
    // keeps answering "try again" must not freeze every thread that logs.
    int rc = EAI_AGAIN;
    for (int attempt = 0; attempt < RESOLVE_TRIES && rc == EAI_AGAIN; attempt++)
        rc = getaddrinfo(host, service, &hints, &list);
    if (rc != 0)
        return;
    for (struct addrinfo *ai = list; ai != NULL; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            g_socket = fd;
            g_mode = KIV_LOG_MODE_SYSLOG;
            kiv_snprintf(g_syslog_host, sizeof g_syslog_host, "%s", host);
            g_syslog_port = port;
        } else if (fd >= 0) {
            close(fd);
        }
        break;
    }
    freeaddrinfo(list);
}

static void resize_ring(uint32_t size)
{
    while (ring_used() > size)
        kiv_log_drop_oldest();
    uint32_t used = ring_used();
    kiv_buffer fresh = {};
    kiv_buffer_init(&fresh, used > RING_MIN ? used : RING_MIN);
    for (uint32_t i = 0; i < used; i++)
        fresh.data[i] = ring_byte(g_head + i);
    fresh.size = used;
    kiv_buffer_free(&g_ring);
    g_ring = fresh;
    g_ring_size = size;
    g_head = 0;
    g_tail = used % size;
}

// The local log file, new or truncated. A link there is refused: the file it
// leads to is not ours to overwrite. The refusal goes to standard error, the
// one place left to tell, and the program goes on without the file.
static FILE *open_log_file(const char *path)
{
    int fd = kiv_path_open_own(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = fd < 0 ? errno : 0;
    FILE *f = fd >= 0 ? fdopen(fd, "w") : NULL;
    if (err == ELOOP || err == EMLINK || err == EINVAL) {
        char date[64];
        format_local_time(date, sizeof date, time(NULL));
        fprintf(stderr, "%s%s[%d]: KIV00901E [kiv_log_configure] Refusing to log to %s: it is a link or not a plain "
                        "file: %s\n",
                date, kiv_system_get_program_name(), kiv_system_getpid(), path, kiv_system_strerror(err));
        fflush(stderr);
    } else if (fd >= 0 && f == NULL) {
        close(fd);
    }
    return f;
}

void kiv_log_configure(const kiv_log_config *config)
{
    kiv_global_lock_guard lock;
    g_suspended = true;
    uint64_t previous_cap = file_cap(g_file_mbytes);

    bool keep_ring = g_mode == KIV_LOG_MODE_EMBED && config->mode == KIV_LOG_MODE_EMBED;
    if (!keep_ring) {
        shut_sink();
        if (config->mode == KIV_LOG_MODE_SYSLOG) {
            char host[sizeof config->syslog_host];
            kiv_snprintf(host, sizeof host, "%s", config->syslog_host);
            open_syslog(host, config->syslog_port);
        }
    }
    if (config->mode == KIV_LOG_MODE_EMBED) {
        uint32_t size = config->max_buffer_size > RING_MIN ? config->max_buffer_size : RING_MIN;
        if (g_mode != KIV_LOG_MODE_EMBED) {
            kiv_buffer_init(&g_ring, RING_MIN);
            g_ring_size = size;
            g_head = g_tail = g_records = g_taken = 0;
            g_take_active = false;
            clear_folding();
            g_mode = KIV_LOG_MODE_EMBED;
        } else if (size != g_ring_size) {
            resize_ring(size);
        }
    }

    __atomic_store_n(&g_level, config->level, __ATOMIC_RELAXED);
    g_to_stderr = config->to_stderr;

    bool same_file = (g_file_path == NULL && config->file == NULL) ||
                     (g_file_path != NULL && config->file != NULL && strcmp(g_file_path, config->file) == 0);
    if (!same_file) {
        kiv_log_close_file();
        kiv_free(g_file_path);
        g_file_path = NULL;
        if (config->file != NULL) {
            g_file_path = kiv_strdup(config->file);
            if (!g_file_held && g_file_bytes <= previous_cap)
                g_file = open_log_file(g_file_path);
        }
    }
    g_file_mbytes = config->file_mbytes;
    g_suspended = false;
}

void kiv_log_hold_file(void)
{
    kiv_global_lock_guard lock;
    g_file_held = true;
}

void kiv_log_release_file(bool open)
{
    kiv_global_lock_guard lock;
    if (!g_file_held)
        return;
    g_file_held = false;
    if (g_held_dropped > 0) {
        // Where the lines that did not fit would have been: one line that
        // says so, rather than a gap nobody can tell from a quiet start.
        char date[64] = "";
        format_local_time(date, sizeof date, time(NULL));
        char line[256];
        int n = kiv_snprintf(line, sizeof line,
                             "%s%s[%d]: KIV00902W [kiv_log_release_file] %u start-up lines were dropped: "
                             "more than %u bytes were waiting\n",
                             date, kiv_system_get_program_name(), kiv_system_getpid(), g_held_dropped,
                             (unsigned)HELD_MAX);
        if (n > 0) {
            if (g_held.data == NULL)
                kiv_buffer_init(&g_held, (uint32_t)sizeof line);
            kiv_buffer_append(&g_held, line, (uint32_t)strnlen(line, sizeof line));
        }
        g_held_dropped = 0;
    }
    if (open) {
        if (g_file == NULL && g_file_path != NULL && g_file_bytes <= file_cap(g_file_mbytes))
            g_file = open_log_file(g_file_path);
        if (g_file != NULL && g_held.size > 0) {
            size_t n = fwrite(g_held.data, 1, g_held.size, g_file);
            fflush(g_file);
            g_file_bytes += n;
        }
    } else {
        // The file is not this program's to write: what it would have got goes
        // where the one who started the program reads, and so does the rest.
        if (!g_to_stderr && g_mode != KIV_LOG_MODE_STDERR && g_held.size > 0) {
            fwrite(g_held.data, 1, g_held.size, stderr);
            fflush(stderr);
        }
        g_to_stderr = 1;
        kiv_free(g_file_path);
        g_file_path = NULL;
    }
    kiv_buffer_free(&g_held);
}
