#include "updater_requests.h"

#include <climits>
#include <cstdarg>
#include <cstring>

#include "kiv_health.h"
#include "kiv_lock.h"
#include "kiv_log.h"
#include "kiv_main_requests.h"
#include "kiv_proto.h"
#include "kiv_system.h"
#include "updater_agent.h"
#include "updater_component.h"

updater_proto::install_component_input updater_install_component_input;
updater_proto::update_agent_input updater_update_agent_input;
static updater_proto::error_details g_error_reply;

// The failure text of the request being served. The newest health item is not
// enough: once the list is full it is the "skipped" counter, and a failure
// that reported nothing would name an older request's.
static char g_failure[KIV_HEALTH_TEXT_SIZE];

void updater_report(const char *func, int level, const char *code, int err, const char *format, ...)
{
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    kiv_health_vreport(func, level, code, 0, err, format, ap);
    {
        // The health module formats into one shared buffer, kept under this lock.
        kiv_global_lock_guard lock;
        kiv_snprintf(g_failure, sizeof g_failure, "%s", kiv_health_vformat(code, 0, err, format, again));
    }
    va_end(again);
    va_end(ap);
}

int32_t updater_reply_success(void)
{
    kiv_proto_make_response(NULL, NULL);
    return 0;
}

int32_t updater_reply_failure(void)
{
    g_error_reply.set_reason(g_failure);
    kiv_proto_make_error_response(&g_error_reply);
    return 0;
}

// Clears the request's message, then parses the whole body into it (required
// fields checked). A NULL body was announced longer than the packet held.
static bool parse_body(google::protobuf::MessageLite *message, const uint8_t *body, uint32_t size)
{
    message->Clear();
    if (body == NULL)
        return size == 0 && message->IsInitialized();
    if (size > INT_MAX)
        return false;
    return message->ParseFromArray(body, (int)size);
}

bool updater_request_parse(const char *name, const uint8_t *body, uint32_t body_len)
{
    if (strcmp(name, "install_component") == 0)
        return parse_body(&updater_install_component_input, body, body_len);
    if (strcmp(name, "update_agent") == 0)
        return parse_body(&updater_update_agent_input, body, body_len);
    return false;
}

int32_t updater_request_handler(const char *name, const uint8_t *body, uint32_t body_len)
{
    g_failure[0] = '\0';
    if (strcmp(name, "install_component") == 0) {
        if (!updater_request_parse(name, body, body_len))
            return kiv_bad_request(name);
        return handle_install_component();
    }
    if (strcmp(name, "update_agent") == 0) {
        if (!updater_request_parse(name, body, body_len))
            return kiv_bad_request(name);
        return handle_update_agent();
    }
    kiv_proto_make_protocol_error(kiv_proto::protocol_error_code_not_found, "unknown updater request name");
    return 0;
}
