#pragma once
#include <cstdint>

#include "../proto/updater_proto.piqi.pb.h"

// The updater's two requests, "update_agent" and "install_component", and the
// way both answer: 200 without body on success, 500 with an error_details body
// that names the failure otherwise.

// The parsed body of the request being served (cleared before every parse).
extern updater_proto::install_component_input updater_install_component_input;
extern updater_proto::update_agent_input updater_update_agent_input;

// The descriptor's request handler: prepares exactly one response for every
// request and returns 0.
int32_t updater_request_handler(const char *name, const uint8_t *body, uint32_t body_len);
// The handler's first step: the body parsed into the request's message above.
// False for another name and for a body refused as a bad request.
bool updater_request_parse(const char *name, const uint8_t *body, uint32_t body_len);

// Levels of a health report: the status it raises the health record to.
enum {
    UPDATER_HEALTH_ERROR = 1,
    UPDATER_HEALTH_WARNING = 2,
};

// Reports a failure through kiv_health_report (UPDATER_HEALTH_*) and keeps its
// text as the reason of the request's failure reply.
void updater_report(const char *func, int level, const char *code, int err, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// The replies; both return 0, the handlers' result. The failure reply's reason
// is the text of the last updater_report of this request.
int32_t updater_reply_success(void);
int32_t updater_reply_failure(void);
