#pragma once
#include <cstdint>

#include "../proto/kiv_proto.piqi.pb.h"

namespace google {
namespace protobuf {
class MessageLite;
}
}
struct kiv_socket;
struct kiv_config_state;

// The packet envelope of the control channel. Every length is an unsigned
// 32-bit big-endian number:
//
//   0x01 0x00 | N | kiv_proto.header (N bytes) | body (header's size) | sections...
//   section:  L | kiv_proto.section_header (L bytes) | data (section_header.size)
//
// One outgoing packet is built at a time, straight through one deflate stream
// into the send buffer: a builder (response, protocol error or message) starts
// it, sections follow, kiv_proto_send_packet ends and posts it. The reply to the
// POST is the controller's next packet, read with kiv_proto_receive_packet.

#define KIV_PROTO_PREFIX_SIZE 6
// Buffers holding more than this after use are freed, not kept.
#define KIV_PROTO_BUFFER_LIMIT 8388608u
#define KIV_PROTO_BUFFER_INITIAL 16384u

bool kiv_proto_init(kiv_config_state *state);
void kiv_proto_cleanup(kiv_config_state *state);

// Response builders: status 200 with an optional body (name NULL: the request
// of the last received packet), protocol error (status 1000), error response
// (status 500 with the error message as body).
bool kiv_proto_make_response(const google::protobuf::MessageLite *body, const char *name);
bool kiv_proto_make_ok_response(void);
bool kiv_proto_make_protocol_error(int code, const char *text);
bool kiv_proto_make_error_response(const google::protobuf::MessageLite *error);
// The same for a named request (NULL: the request of the last received packet).
bool kiv_proto_make_named_error_response(const google::protobuf::MessageLite *error, const char *name);
// Message builder.
bool kiv_proto_make_message(const char *name, const google::protobuf::MessageLite *body);
// Sections of the packet being built.
bool kiv_proto_append_section(const char *name, const void *data, int32_t length);
bool kiv_proto_append_message_section(const char *name, const google::protobuf::MessageLite *message);

// Ends the compression of the packet being built and gives its bytes as they
// go on the wire (valid until the next builder call or send). False when the
// packet is too large to be sent.
bool kiv_proto_finish_packet(const uint8_t **data, uint32_t *length);
// Ends the compression and POSTs the packet (time-out 0: the session's own).
bool kiv_proto_send_packet(kiv_socket *session, int32_t timeout_ms);

// Reads the controller's packet from the response to the last POST. Returns its
// header, valid until the next receive, or NULL for no packet or an ill-formed
// one. *body points at the body inside the receive buffer (valid until the next
// receive or trim); it is NULL when the header announces a body larger than
// what the packet holds, which callers treat as a body that does not parse.
kiv_proto::header *kiv_proto_receive_packet(kiv_socket *session, const uint8_t **body);
void kiv_proto_trim_receive_buffer(void);

// Parses a whole packet held in memory: the prefix, the header and where the
// body starts. The same checks as reception (every size against the bytes at
// hand, in 64 bits); used by the receive step and by tools that read packets.
// Result: true with the header parsed; *body as for kiv_proto_receive_packet.
bool kiv_proto_parse_packet(const uint8_t *packet, uint64_t length, kiv_proto::header *header,
                            const uint8_t **body);
