#pragma once
#include <cstdint>

// What a program hands to the library at start: who it is and the callbacks
// through which the library gives it work. The caller zeroes the record before
// it sets any field; a zero field means "absent" (no text, no callback, flag
// clear). Texts are not copied: they must live for the whole process (string
// literals in both programs).

// Serves a request that the library does not serve itself; builds the response
// packet and returns 0 (any other value ends the controller pass with 100).
typedef int32_t (*kiv_app_request_handler)(const char *name, const uint8_t *body, uint32_t body_len);
// Serves a message other than the library's own: 0 nothing to send, 1 a message
// packet was built, 3 shut down; any other value ends the pass with 100.
typedef int32_t (*kiv_app_message_handler)(const char *name, const uint8_t *body, uint32_t body_len);
// Asked before the library ends the process: true when the program is ready.
typedef bool (*kiv_app_shutdown_hook)(void);
// Told after a response to a program request went out (sent) or failed.
typedef void (*kiv_app_post_response_hook)(const char *name, bool sent);
// Prints the program's own configuration for the print-config command.
typedef void (*kiv_app_print_config_hook)(void);
// Version of the program's own stored configuration, or NULL.
typedef const char *(*kiv_app_config_version_hook)(void);
// Called once per second while the main loop idles (always with 1): 0 keep
// waiting, 1 a message packet was built, 3 shut down.
typedef int32_t (*kiv_app_idle_hook)(int32_t seconds);

// Program modes (a program file whose path contains "-remote" runs in remote mode).
enum {
    KIV_MODE_AGENT = 1,
    KIV_MODE_LOCAL = 2,
    KIV_MODE_REMOTE = 3,
};

// Fifteen 32-bit words on the agent's own platform.
struct kiv_app_descriptor {
    const char *name;          // component name; the default instance id
    const char *title;         // display title
    const char *version;       // program version; must be present
    const char *product;       // product word of the agent family
    uint32_t mode;             // KIV_MODE_*
    uint8_t is_master;         // the program is the process master
    uint8_t app_direct_transport; // may run its control channel through the data transport
    const char *url_service;   // first segment of the control-channel URL path
    const char *url_segment;   // second segment of that path
    kiv_app_request_handler app_request_handler;
    kiv_app_message_handler app_message_handler;
    kiv_app_shutdown_hook shutdown_hook;
    kiv_app_post_response_hook post_response_hook;
    kiv_app_print_config_hook print_config_hook;
    kiv_app_config_version_hook app_config_version_hook;
    kiv_app_idle_hook idle_hook;
};

static_assert(sizeof(void *) != 4 || sizeof(kiv_app_descriptor) == 15 * 4,
              "the descriptor is fifteen 32-bit words on i386");
