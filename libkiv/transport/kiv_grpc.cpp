/*
 * Wraps a serialised protobuf request in a length-prefixed gRPC frame, posts it over a kiv_http
 * session and strips the frames from the reply. The typed call checks and serialises the request,
 * passes the bytes to the raw call and parses what comes back; headers, status and framing are
 * handled in the raw call. Sessions should come from kiv_grpc_connect, since the status check
 * depends on the header capture it turns on. No state is kept here between calls: the time-out and
 * the log level for failures are read from the session.
 */
#include "kiv_grpc.h"

#include <cstdio>
#include <cstring>
#include <google/protobuf/message_lite.h>
#include <string>

#include "kiv_alloc.h"
#include "kiv_buffer.h"
#include "kiv_config.h"
#include "kiv_http.h"
#include "kiv_log.h"

// The platform word of the agent's user-agent texts.
#define GRPC_PLATFORM "Linux-i386-libc6_2.7"
// Frame header: compression flag and big-endian 32-bit length.
#define GRPC_FRAME_HEADER 5
// Largest grpc-timeout that is sent in milliseconds; longer ones go in seconds.
#define GRPC_TIMEOUT_MS_MAX 99999999

kiv_socket *kiv_grpc_connect(const kiv_http_conn *conn)
{
    // The settings are changed on a copy, so the caller's `conn` keeps its own and can serve for
    // other connections.
    kiv_http_conn copy = *conn;
    copy.ignore_http_errors = 0;
    copy.accept_type = NULL;
    copy.http_version = 3;
    copy.capture_headers = 1;
    copy.accept_encoding = 0;
    return kiv_http_connect(&copy);
}

void kiv_grpc_close(kiv_socket **session)
{
    if (session == NULL || *session == NULL)
        return;
    kiv_http_close(*session);
    *session = NULL;
}

void kiv_grpc_set_log_level(kiv_socket *session, int32_t level)
{
    kiv_http_set_log_level(session, level);
}

static const char *or_empty(const char *text)
{
    return text != NULL ? text : "";
}

// Only a plain decimal 0 ("0", or "00") is success; a sign, blanks or
// anything after the digits make the status unusable.
static bool status_ok(const char *status)
{
    // An absent or empty status has to be rejected here: the loop below would find no wrong
    // character in "" and report success.
    if (status == NULL || *status == '\0')
        return false;
    for (const char *p = status; *p != '\0'; p++) {
        if (*p != '0')
            return false;
    }
    return true;
}

// `got` receives the raw result, short or negative, so that callers can log it when the count does
// not match.
static bool read_exact(kiv_socket *session, void *buf, int32_t n, int32_t *got)
{
    *got = kiv_http_recv(session, buf, n);
    return *got == n;
}

bool kiv_grpc_call_raw(kiv_socket *session, const char *path, const void *request, uint32_t request_len,
                       kiv_buffer *reply)
{
    static const char *const func = "kiv_grpc_call_raw";
    // Failures are logged at the session's own level, so kiv_grpc_set_log_level can quiet calls
    // that are expected to fail; progress stays at debug level.
    int32_t level = kiv_http_get_log_level(session);

    char user_agent[64];
    snprintf(user_agent, sizeof(user_agent), "user-agent: grpc-c-zo_%s/%s (%s)", or_empty(kiv_config_get_instance_id()),
             or_empty(kiv_config_get_version()), GRPC_PLATFORM);
    int32_t timeout_ms = kiv_http_get_timeout(session);
    uint32_t t = timeout_ms > 0 ? (uint32_t)timeout_ms : 0;
    char grpc_timeout[32];
    // gRPC allows at most eight digits in a time-out value, hence the change of unit. 99999999 is
    // sent as "99999999m", while 100000999 becomes "100000S", the division dropping the odd
    // milliseconds.
    if (t <= GRPC_TIMEOUT_MS_MAX)
        snprintf(grpc_timeout, sizeof(grpc_timeout), "grpc-timeout: %u%c", t, 'm');
    else
        snprintf(grpc_timeout, sizeof(grpc_timeout), "grpc-timeout: %u%c", t / 1000, 'S');
    // The header count passed to kiv_http_request below is a literal 5 and must change with this
    // array.
    const char *const headers[] = {
        "content-type: application/grpc",
        "te: trailers",
        user_agent,
        "grpc-accept-encoding: identity",
        grpc_timeout,
    };

    // `reply` first serves as the buffer for the outgoing frame, so `request` must not point into
    // it. A request of 3 bytes gives 00 00 00 00 03 and then the payload, 8 bytes in all.
    kiv_buffer_clear(reply);
    uint8_t flag = 0;
    kiv_buffer_append(reply, &flag, 1);
    kiv_buffer_append_be32(reply, request_len);
    kiv_buffer_append(reply, request, request_len);

    kiv_log(func, KIV_LOG_DEBUG, "KIV02105", 0, 0, "Issuing gRPC request '%s', %u bytes", path, request_len);
    // With a reply size of 0, kiv_http_request returns 0 once the request has succeeded and leaves
    // the body for the loop below. A frame size above 0x7fffffff turns negative in the cast and is
    // refused there with -1.
    if (kiv_http_request(session, path, headers, 5, reply->data, (int32_t)reply->size, NULL, 0, 0, KIV_HTTP_POST,
                         false) < 0) {
        kiv_log(func, level, "KIV02100", 0, 0, "Transport failed for gRPC request '%s'", path);
        kiv_buffer_free(reply);
        return false;
    }

    // A reply without grpc-status is no answer, even after HTTP 200: the server
    // may have died before its trailers.
    const char *status = kiv_http_get_header(session, "grpc-status");
    const char *message = kiv_http_get_header(session, "grpc-message");
    if (!status_ok(status)) {
        kiv_log(func, level, "KIV02101", 0, 0, "Received gRPC error response for '%s': (%s) %s", path,
                or_empty(status), or_empty(message));
        kiv_buffer_free(reply);
        return false;
    }

    kiv_buffer_clear(reply);
    // One pass per message. An empty body after a good status is a success with an empty `reply`.
    while (kiv_http_get_remaining(session) != 0) {
        uint8_t header[GRPC_FRAME_HEADER];
        int32_t got = 0;
        if (!read_exact(session, header, 1, &got) || !read_exact(session, header + 1, 4, &got)) {
            kiv_log(func, level, "KIV02102", 0, 0, "Failed to receive gRPC message header for '%s': (%d)", path, got);
            kiv_buffer_free(reply);
            return false;
        }
        uint32_t length = kiv_buffer_get_be32(header + 1);
        // Only identity encoding was offered, and nothing here can decompress, so a set flag fails
        // the call. The length limit keeps the later cast to int32_t from going negative.
        if (header[0] != 0 || length >= 0x80000000u) {
            kiv_log(func, level, "KIV02103", 0, 0,
                    "Received invalid gRPC message header for '%s' (compressed = %u, size = %u)", path,
                    (unsigned)header[0], length);
            kiv_buffer_free(reply);
            return false;
        }
        // Checked before the buffer grows, so a header that claims more than is left does not
        // cause a large allocation.
        int32_t unread = kiv_http_get_remaining(session);
        if (unread < 0 || (uint32_t)unread < length) {
            kiv_log(func, level, "KIV02104", 0, 0, "Received runt gRPC message for '%s' (%d of %u bytes)", path,
                    unread, length);
            kiv_buffer_free(reply);
            return false;
        }
        // Growing may move the data, so the write position is kept as an offset. Messages of 3 and
        // 4 bytes land at 0 and 3, leaving a size of 7.
        uint32_t at = reply->size;
        kiv_buffer_grow(reply, length);
        if (length != 0 && !read_exact(session, reply->data + at, (int32_t)length, &got)) {
            kiv_log(func, level, "KIV02104", 0, 0, "Received runt gRPC message for '%s' (%d of %u bytes)", path, got,
                    length);
            kiv_buffer_free(reply);
            return false;
        }
        kiv_log(func, KIV_LOG_DEBUG, "KIV02110", 0, 0, "Received gRPC message for '%s', %u bytes", path, length);
    }
    return true;
}

bool kiv_grpc_call(kiv_socket *session, const char *path, bool allow_partial,
                   const google::protobuf::MessageLite &request, google::protobuf::MessageLite *response)
{
    static const char *const func = "kiv_grpc_call";
    int32_t level = kiv_http_get_log_level(session);
    response->Clear();
    if (!allow_partial && !request.IsInitialized()) {
        kiv_log(func, level, "KIV02106", 0, 0, "Failed to serialize gRPC input for '%s' with missing required fields: %s",
                path, request.InitializationErrorString().c_str());
        return false;
    }

    size_t size = request.ByteSizeLong();
    // The protobuf array calls take an int size. A larger value would not fit the log's %d either,
    // hence the -1.
    if (size > 0x7fffffffu) {
        kiv_log(func, level, "KIV02107", 0, 0, "Failed to serialize gRPC input for '%s' with size %d", path, -1);
        return false;
    }
    kiv_buffer input = {};
    kiv_buffer reply = {};
    kiv_buffer_grow(&input, (uint32_t)size);
    bool ok = false;
    // The partial variant does not check required fields; that was done above unless
    // `allow_partial` waived it.
    if (!request.SerializePartialToArray(input.data, (int)size)) {
        kiv_log(func, level, "KIV02107", 0, 0, "Failed to serialize gRPC input for '%s' with size %d", path, (int)size);
    } else if (kiv_grpc_call_raw(session, path, input.data, input.size, &reply)) {
        // The payloads of several reply messages lie back to back and parse as
        // one message, later fields merging into earlier ones.
        if (!response->ParsePartialFromArray(reply.data, (int)reply.size)) {
            kiv_log(func, level, "KIV02108", 0, 0, "Failed to parse gRPC output for '%s' with size %d", path,
                    (int)reply.size);
        } else if (!allow_partial && !response->IsInitialized()) {
            kiv_log(func, level, "KIV02109", 0, 0,
                    "Failed to parse gRPC output for '%s' with missing required fields: %s", path,
                    response->InitializationErrorString().c_str());
        } else {
            ok = true;
        }
    }
    // Reached on success and failure alike. `reply` may be untouched or already freed by the raw
    // call, so kiv_buffer_free has to accept both.
    kiv_buffer_free(&input);
    kiv_buffer_free(&reply);
    // A failed parse can leave some fields set, and a reply lacking required fields has been
    // filled in, so both are wiped.
    if (!ok)
        response->Clear();
    return ok;
}
