#pragma once
#include <cstdarg>
#include <cstdint>

#include "../proto/kiv_health.piqi.pb.h"

// Health reporting: problems the controller must hear about. A report is logged
// like kiv_log and also kept as an item of the process-wide status, which the
// send step attaches to the next packet while it is not OK and resets once a
// packet went out.

// Most items kept between two successful sends; the last slot then counts the
// reports that were dropped.
#define KIV_HEALTH_MAX_ITEMS 100
// Item texts are formatted into one buffer of this size (1023 bytes of text).
#define KIV_HEALTH_TEXT_SIZE 1024

void kiv_health_report(const char *func, int level, const char *code, int sock_err, int err,
                       const char *format, ...) __attribute__((format(printf, 6, 7)));
void kiv_health_vreport(const char *func, int level, const char *code, int sock_err, int err,
                        const char *format, va_list ap);

// The status record itself; read and stamped by the main loop's thread.
kiv_health::status_update *kiv_health_get_status(void);
// `details` of the newest item, or "" when there is none.
const char *kiv_health_last_item_text(void);
// Drops every item, clears the time stamp and sets STATUS_OK.
void kiv_health_reset(void);
// Sets STATUS_OK and keeps the items.
void kiv_health_set_ok(void);
// Appends an item (type: kiv_health::status_update_item_type), or counts it as
// skipped when the list is full.
void kiv_health_add_item(int type, const char *text);

// "<code, at most 8 characters> <message>[: <error text>]" in the shared text
// buffer, cut with "..." on a character boundary when it does not fit.
const char *kiv_health_vformat(const char *code, int sock_err, int err, const char *format,
                               va_list ap);
const char *kiv_health_format(const char *code, int sock_err, int err, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
