/*
 * Gathers problem reports into one process-wide status record and writes each to the log as well.
 * A report raises the overall status if it is worse than the current one, is logged at the level
 * of the resulting status, and is then formatted into a shared text buffer and copied into the
 * record as an item. The functions that change the record hold the global lock; the accessors hand
 * out pointers into it without locking.
 */
#include "kiv_health.h"

#include <cstdio>
#include <cstring>

#include "kiv_lock.h"
#include "kiv_log.h"
#include "kiv_system.h"

// Built on first use and never freed: reports may come from any module at any
// time up to the process's exit.
static kiv_health::status_update *health_state(void)
{
    static kiv_health::status_update *state = new kiv_health::status_update();
    return state;
}

static uint32_t g_skipped_reports;
// Each formatting call overwrites this one buffer, so a returned text must be used or copied
// before the next call.
static char g_text[KIV_HEALTH_TEXT_SIZE];

// Appends with snprintf semantics, never past the end of the buffer.
static size_t append_text(size_t used, const char *format, ...) __attribute__((format(printf, 2, 3)));
static size_t append_vtext(size_t used, const char *format, va_list ap)
{
    if (used >= sizeof g_text - 1)
        return sizeof g_text - 1;
    int n = kiv_vsnprintf(g_text + used, sizeof g_text - used, format, ap);
    if (n < 0)
        return used;
    // The formatter returns the length it wanted, not what fitted: with 1000 bytes used and 50
    // more wanted, 1050 is capped to 1023, which means full.
    size_t end = used + (size_t)n;
    return end < sizeof g_text - 1 ? end : sizeof g_text - 1;
}

static size_t append_text(size_t used, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    used = append_vtext(used, format, ap);
    va_end(ap);
    return used;
}

static bool utf8_continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

static bool utf8_lead(unsigned char c)
{
    return (c & 0xC0) == 0xC0;
}

const char *kiv_health_vformat(const char *code, int sock_err, int err, const char *format,
                               va_list ap)
{
    g_text[0] = '\0';
    size_t used = append_text(0, "%.8s ", code != NULL ? code : "");
    used = append_vtext(used, format != NULL ? format : "", ap);
    if (err != 0)
        used = append_text(used, ": %s",
                           sock_err ? kiv_system_strerror_net(err) : kiv_system_strerror(err));
    used = strlen(g_text);
    // A text of exactly 1023 bytes looks the same as a cut one, so it gets the dots too.
    if (used == sizeof g_text - 1) {
        // The text may have been cut: end it in "..." without leaving part of a
        // multi-byte character in front of the dots.
        size_t cut = used - 3;
        // Example: with 1023 bytes used, cut starts at 1020. If bytes 1018 and 1019 begin a
        // three-byte character, this loop drops 1019 and the next drops the lead byte 1018, so the
        // dots start at 1018.
        while (cut > 0 && utf8_continuation((unsigned char)g_text[cut - 1]))
            cut--;
        while (cut > 0 && utf8_lead((unsigned char)g_text[cut - 1]))
            cut--;
        memcpy(g_text + cut, "...", 4);
    }
    return g_text;
}

const char *kiv_health_format(const char *code, int sock_err, int err, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const char *text = kiv_health_vformat(code, sock_err, err, format, ap);
    va_end(ap);
    return text;
}

void kiv_health_add_item(int type, const char *text)
{
    kiv_global_lock_guard guard;
    kiv_health::status_update *state = health_state();
    if (state->item_size() < KIV_HEALTH_MAX_ITEMS) {
        // Room in the list means a new series, so the skip count restarts here rather than in
        // kiv_health_reset.
        g_skipped_reports = 0;
        kiv_health::status_update_item *item = state->add_item();
        item->set_type((kiv_health::status_update_item_type)type);
        item->set_details(text != NULL ? text : "");
        return;
    }
    g_skipped_reports++;
    // The list stays at its maximum; later reports only rewrite this slot with a growing count.
    kiv_health::status_update_item *last = state->mutable_item(KIV_HEALTH_MAX_ITEMS - 1);
    last->set_type(kiv_health::INFO_UPDATE);
    last->set_details(kiv_health_format("KIV00601", 0, 0, "skipped %d kiv_health status updates",
                                        (int)g_skipped_reports));
}

void kiv_health_vreport(const char *func, int level, const char *code, int sock_err, int err,
                        const char *format, va_list ap)
{
    // kiv_health_add_item takes the same guard while this one is held, so the lock must allow
    // re-entry by its thread.
    kiv_global_lock_guard guard;
    kiv_health::status_update *state = health_state();

    kiv_health::status target = kiv_health::STATUS_OK;
    if (level == KIV_LOG_CRITICAL)
        target = kiv_health::STATUS_ERROR;
    else if (level == KIV_LOG_ERROR)
        target = kiv_health::STATUS_WARNING;
    // The status only rises here: an error after a critical report leaves STATUS_ERROR. This
    // relies on the enum values growing with severity.
    if (state->status() < target)
        state->set_status(target);

    // The record is logged at the level of the status it leaves behind, so the
    // local log shows how bad things are overall, not this one report.
    int log_level = KIV_LOG_INFO;
    if (state->status() == kiv_health::STATUS_WARNING)
        log_level = KIV_LOG_WARNING;
    else if (state->status() == kiv_health::STATUS_ERROR)
        log_level = KIV_LOG_ERROR;
    va_list log_ap;
    // Logging consumes its argument list, and ap is needed again for the item text.
    va_copy(log_ap, ap);
    kiv_log_v(func, log_level, code, sock_err, err, format, log_ap);
    va_end(log_ap);

    // Unlike the log level, the item type follows this report's own level.
    int type = kiv_health::INFO_UPDATE;
    if (level == KIV_LOG_CRITICAL)
        type = kiv_health::ERROR_UPDATE;
    else if (level == KIV_LOG_ERROR)
        type = kiv_health::WARNING_UPDATE;
    kiv_health_add_item(type, kiv_health_vformat(code, sock_err, err, format, ap));
}

void kiv_health_report(const char *func, int level, const char *code, int sock_err, int err,
                       const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    kiv_health_vreport(func, level, code, sock_err, err, format, ap);
    va_end(ap);
}

kiv_health::status_update *kiv_health_get_status(void)
{
    return health_state();
}

const char *kiv_health_last_item_text(void)
{
    kiv_health::status_update *state = health_state();
    if (state->item_size() == 0)
        return "";
    // The pointer belongs to the item and goes stale once that item is rewritten or cleared.
    return state->item(state->item_size() - 1).details().c_str();
}

void kiv_health_reset(void)
{
    kiv_global_lock_guard guard;
    kiv_health::status_update *state = health_state();
    state->Clear();
    state->set_status(kiv_health::STATUS_OK);
}

void kiv_health_set_ok(void)
{
    kiv_global_lock_guard guard;
    health_state()->set_status(kiv_health::STATUS_OK);
}
