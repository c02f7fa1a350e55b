#pragma once
#include <cstdint>

#include "../proto/kiv_proto.piqi.pb.h"

struct kiv_socket;

// The library's own requests and messages, the builders of the loop's own
// packets, the send step through which every packet of the loop goes out, and
// the core-dump upload.

#define KIV_LIBRARY_VERSION "2.24.1"
#define KIV_PLATFORM "Linux-i386-libc6_2.7"
// Transfer time-out of a core-dump upload (45 minutes).
#define KIV_COREDUMP_TIMEOUT_MS 2700000
#define KIV_COREDUMP_CHUNK 4096

// Serves a received request: the library's five itself, every other name
// through the program's handler (protocol error 404 without one). `body` is
// NULL when the header announced more body bytes than the packet holds. The
// result is 0, or the program handler's status.
int32_t handle_request(const kiv_proto::request &request, const uint8_t *body);
// Serves a received message: 0 go idle, 3 shut down, or the program handler's
// status. Messages are never answered.
int32_t handle_message(const kiv_proto::message &message, const uint8_t *body);

// A request body that does not parse: protocol error 400; 0.
int32_t kiv_bad_request(const char *name);
// A message body that does not parse: logged and dropped; 0.
int32_t kiv_bad_message(const char *name);

// Builders used by the loop: a 200 response without body, a message without
// body, and a message with a check-in body (kiv_hello, kiv_ready, kiv_coredump).
bool make_simple_response(const char *name);
bool make_simple_message(const char *name);
bool make_complex_message(const char *name);

// The last step of every packet of the loop: health and log sections, the
// POST, then commit (sent) or roll back (not sent) the log records, and adopt
// a permanent redirect. True when the packet went out.
bool kiv_main_send(kiv_socket *session, int32_t timeout_ms);

// Sends the core file open on `fd` (checked by kiv_system_get_coredump_file;
// `path` names it in records only) as one kiv_coredump message with its bytes
// in kiv_coredump_chunk sections; true when the whole file went out. `fd`
// stays open.
bool kiv_send_coredump(kiv_socket *session, const char *path, int fd);
// Largest core file that fits one packet with its chunk headers.
uint64_t kiv_coredump_max_size(void);
