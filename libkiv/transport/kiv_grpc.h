#pragma once
#include <cstdint>

// A minimal unary gRPC client over an HTTP/2 session with prior knowledge:
// one request message in, the reply messages out. Used for the container
// runtimes' CRI service on their unix sockets.

struct kiv_buffer;
struct kiv_http_conn;
struct kiv_socket;
namespace google { namespace protobuf { class MessageLite; } }

// A session from a copy of `conn` set up for gRPC (HTTP/2 with prior
// knowledge, response headers and trailers captured, HTTP errors fail). The
// transfer time-out of `conn` becomes the grpc-timeout of every call. NULL on
// failure.
kiv_socket *kiv_grpc_connect(const kiv_http_conn *conn);
// Closes *session (cookies kept) and sets it to NULL; nothing for NULL.
void kiv_grpc_close(kiv_socket **session);
void kiv_grpc_set_log_level(kiv_socket *session, int32_t level);

// One call of `path` ("/package.Service/Method") with the serialised request.
// True with the payloads of all reply messages, one after the other, in
// `reply`; false with `reply` freed.
bool kiv_grpc_call_raw(kiv_socket *session, const char *path, const void *request, uint32_t request_len,
                       kiv_buffer *reply);
// Typed call. Unless `allow_partial`, a request or a reply that lacks required
// fields fails. True with `response` filled; false with it cleared.
bool kiv_grpc_call(kiv_socket *session, const char *path, bool allow_partial,
                   const google::protobuf::MessageLite &request, google::protobuf::MessageLite *response);
