#pragma once
#include <cstdint>

// Data transport to the ingestion endpoints that the controller configures.
//
// The configuration is the stored entry "transport.conf" (a serialised
// kiv_control_proto::transport_config_input, readable by its owner only); it is
// loaded lazily and reloaded whenever the stored bytes change. A send tries the
// endpoints in order, starting at the one that last accepted data, and keeps
// its session and any Retry-After back-off for the next call. Everything here
// runs under the process-wide mutex; a send holds it for its whole duration.

namespace kiv_control_proto {
class transport_config_input;
class transport_config_error;
}
namespace transport {
class status;
}

// Values of transport::status.request_error.
enum {
    KIV_TRANSPORT_ANSWERED = 0,        // response_code holds the last endpoint's status
    KIV_TRANSPORT_DISABLED = 1,        // an explicit endpoint while direct transport is off
    KIV_TRANSPORT_REQUEST_FAILED = 5,
    KIV_TRANSPORT_NO_SESSION = 6,
    KIV_TRANSPORT_TIMEOUT = 11,        // time-out spent, or back-off longer than the time left
    KIV_TRANSPORT_NOT_SENT = 22,       // no configuration, type not enabled, no endpoint tried
};

// Name of the stored entry.
#define KIV_TRANSPORT_CONFIG_ENTRY "transport.conf"

// Sends `length` bytes of data type `type` (deflated when `compression_level`
// is not 0) as the body of a POST to "<uri_ref>/<account>/data/<type>[?query]".
// `headers` are extra "Name: value" lines. `status` is filled in every case;
// true when an endpoint accepted the data with a 2xx status.
bool kiv_transport_send_ex(const void *data, int32_t length, const char *type, bool check_enabled,
                           const char *content_type, const char *const *headers,
                           int32_t header_count, const char *query, int32_t compression_level,
                           int32_t connect_timeout_ms, int32_t timeout_ms, uint32_t max_retries,
                           uint32_t max_backoff_ms, transport::status *status);
// The usual form: only enabled types, the configured compression level, 30 s to
// connect, 120 s in all, 10 retries, at most 900 s of back-off.
bool kiv_transport_send(const void *data, int32_t length, const char *type,
                        const char *content_type, transport::status *status);

// Checks a configuration pushed by the controller and stores it; the next
// operation loads it. False with `error`'s reason set when it is refused or
// cannot be stored.
bool kiv_transport_config_set(const kiv_control_proto::transport_config_input *input,
                              kiv_control_proto::transport_config_error *error);
// Removes the stored configuration from every base directory and unloads it.
void kiv_transport_config_remove(void);

bool kiv_transport_enabled(const char *type);
// The account id and request header lines of the current configuration (owned
// here, valid until the next reload); false without configuration.
bool kiv_transport_get_config(const char **account_id, int32_t *header_count,
                              const char *const **headers);
// config_version of the current configuration, or NULL without one. The text
// stays valid until the next reload.
const char *kiv_transport_config_version(void);
// Prints the current configuration for the print-config command (nothing
// without one). Header values are masked: they usually carry tokens.
void kiv_transport_print_config(void);
