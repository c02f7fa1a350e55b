#pragma once
#include <cstdint>

// The controller's requests and messages to the process master.

int32_t request_handler(const char *name, const uint8_t *body, uint32_t body_len);
int32_t message_handler(const char *name, const uint8_t *body, uint32_t body_len);
// The first step of both handlers for a request or message with a body: the
// body parsed into the message of `name` (cleared first, its required fields
// checked). False for a name without a body and for a body that is refused as
// a bad request.
bool master_requests_parse(const char *name, const uint8_t *body, uint32_t body_len);

// Time-out of a command of the "execute" request, in seconds.
#define MASTER_EXECUTE_TIMEOUT 400
// Most bytes kept of each captured stream of an "execute" command; the rest
// is dropped and a note says how much.
#define MASTER_EXECUTE_OUTPUT_CAP (1024u * 1024u)
