#pragma once
#include <cstdint>

#include "kiv_app.h"

// States of the controller main loop; each logs its name on entry.
enum kiv_main_state {
    KIV_FAILED = -1,
    KIV_DISCONNECTED = 0,
    KIV_CONNECTED = 1,
    KIV_RECEIVE_PACKET = 2,
    KIV_PROCESS_PACKET = 3,
    KIV_SEND_RESPONSE = 4,
    KIV_SEND_MESSAGE = 5,
    KIV_IDLE = 6,
    KIV_SEND_FIRST_MESSAGE = 7,
    KIV_SELF_UPDATE = 8,
    KIV_SHUTDOWN = 9,
    KIV_SEND_COREDUMP = 10,
};

// Result of kiv_main_start_loop when a handler or hook gave a status outside
// its set (or the state went out of range).
#define KIV_MAIN_UNEXPECTED 100

// Statuses of the message handler and the idle hook.
enum {
    KIV_MAIN_STATUS_NONE = 0,      // nothing to send
    KIV_MAIN_STATUS_MESSAGE = 1,   // a message packet was built
    KIV_MAIN_STATUS_SHUTDOWN = 3,  // shut the program down
};

// Library start-up, in a fixed order (locale, system layer, JSON, configuration,
// API key clean-up, the program's start check, daemon mode, protocol library,
// signal handlers), then keeps the descriptor's callbacks. False after a failure already logged. One-shot
// commands of the command line end the process inside this call.
bool kiv_main_init(int argc, char **argv, const kiv_app_descriptor *app);

// Asked once by kiv_main_init, after the configuration is read (one-shot
// commands have ended the process by then) and before daemon mode: false
// fails the start (the check logs why). Set before kiv_main_init; NULL: none.
typedef bool (*kiv_main_start_check)(void);
void kiv_main_set_start_check(kiv_main_start_check check);

// Ends the process with status 0, except for a graceful shutdown (forced 0)
// that the program's shutdown hook refuses, which returns without effect.
void handle_shutdown(uint8_t forced);

// The controller main loop. Returns 0 when the master's pass reaches KIV_IDLE,
// KIV_MAIN_UNEXPECTED when a handler gave an unexpected status; ends the process
// itself on a shutdown.
int32_t kiv_main_start_loop(void);
// The master's pass: the loop, then the idle time-out to wait before the next.
int32_t kiv_main_run_once(int32_t *idle_timeout);

// Waits `seconds` in one-second steps calling the idle hook; returns the hook's
// last status (see the loop for continue_on_1 and the shutdown snapshot).
// Without a hook it sleeps in steps of KIV_MAIN_IDLE_STEP_MS, ended at once by
// a shutdown signal.
int32_t handle_idle(int32_t seconds, bool continue_on_1, bool shutdown_snapshot);
#define KIV_MAIN_IDLE_STEP_MS 5000

namespace google { namespace protobuf { class MessageLite; } }
// What a program started with "--self-update" answers to "master_update":
// NULL (the start value) answers 200; an error body answers 500 with it, for a
// self-update that could not be finished. The body must live until it is sent.
void kiv_main_set_self_update_error(const google::protobuf::MessageLite *error);

// Closes and forgets the controller session (nothing without one).
void kiv_main_reset_controller_socket(bool clear_cookies);

// Length of the next idle wait: 300 s at start, then what the controller's
// kiv_idle said or a failure's retry delay.
int32_t kiv_main_get_idle_timeout(void);
void kiv_main_set_idle_timeout(int32_t seconds);

// Callbacks kept from the descriptor (NULL where the program gave none).
struct kiv_main_callbacks {
    kiv_app_request_handler app_request_handler;
    kiv_app_message_handler app_message_handler;
    kiv_app_shutdown_hook shutdown_hook;
    kiv_app_post_response_hook post_response_hook;
    kiv_app_idle_hook idle_hook;
};
const kiv_main_callbacks *kiv_main_get_callbacks(void);

// Failure back-off of the loop, kept across passes: consecutive failures, the
// retry base (5 s fast, 60 s slow) and the controller last asked for.
struct kiv_main_backoff {
    uint32_t failure_count;
    uint32_t retry_interval;
    uint8_t backup_toggle;
};
#define KIV_MAIN_RETRY_FAST 5u
#define KIV_MAIN_RETRY_SLOW 60u

// Counts one failure: asks `switch_controller` (true: to the backup) for the
// switches the back-off calls for, logs the switch records, and returns whether
// the session's cookies must go with it; *delay is the next idle wait.
typedef bool (*kiv_main_switch_fn)(bool to_backup);
bool kiv_main_backoff_failure(kiv_main_backoff *backoff, kiv_main_switch_fn switch_controller,
                              int32_t *delay);
// A packet arrived: back to the fast base with no failures counted.
void kiv_main_backoff_reset(kiv_main_backoff *backoff);
