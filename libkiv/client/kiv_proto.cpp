/*
 * Builds one outgoing packet at a time in a static send buffer, posts it, and reads the reply into
 * a second static buffer, where header and body are parsed. A builder fills the shared header
 * object, then kiv_proto_start_packet resets the compressor and pushes prefix, header and body
 * through append_send_data, the path sections take as well. The order matters: kiv_proto_init
 * first, then a builder, then its sections, then finish or send, after which nothing more may be
 * appended. A response built without a name takes it from the last received header, so it has to
 * be built before the next receive.
 */
#include "kiv_proto.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "kiv_alloc.h"
#include "kiv_buffer.h"
#include "kiv_compress.h"
#include "kiv_config.h"
#include "kiv_log.h"
#include "kiv_socket.h"
#include "kiv_system.h"
#include "kiv_transport.h"

// Messages up to this size are serialised on the stack; larger ones through
// one heap block of their exact size.
#define STACK_MESSAGE_SIZE 16384

// Process-wide state: only the main loop's thread uses the library.
static kiv_proto::header *g_send_header;
// Outlives the reception that filled it, because response builders read the request name from
// here.
static kiv_proto::header *g_recv_header;
static kiv_proto::section_header *g_section_head;
static kiv_buffer g_send_buffer;
static kiv_buffer g_recv_buffer;
// Bytes put into the packet before compression; used for the ratio in the send log, not for any
// length on the wire.
static int32_t g_payload_total;
static kiv_compress *g_compressor;
// Copy of the configured instance id taken by kiv_proto_init; NULL before that, which
// instance_id() turns into the empty text.
static char *g_instance_id;
// Set once the compressed stream has been ended, so that a caller can look at the bytes with
// kiv_proto_finish_packet and still send them afterwards.
static bool g_packet_finished;

static kiv_proto::header *send_header(void)
{
    // Created on first use and then reused: builders clear the object instead of allocating a new
    // one per packet.
    if (g_send_header == NULL)
        g_send_header = new kiv_proto::header();
    return g_send_header;
}

static kiv_proto::header *recv_header(void)
{
    if (g_recv_header == NULL)
        g_recv_header = new kiv_proto::header();
    return g_recv_header;
}

static const char *instance_id(void)
{
    return g_instance_id != NULL ? g_instance_id : "";
}

bool kiv_proto_init(kiv_config_state * /*state*/)
{
    // A failing socket layer stops the set-up before any of the state below is touched.
    if (!kiv_socket_init())
        return false;
    // kiv_proto_cleanup leaves this copy and the header objects in place, so a repeated init
    // releases the old id here before taking the current one.
    kiv_free(g_instance_id);
    g_instance_id = kiv_strdup(kiv_config_get_instance_id());
    kiv_buffer_free(&g_send_buffer);
    kiv_buffer_free(&g_recv_buffer);
    kiv_buffer_init(&g_send_buffer, KIV_PROTO_BUFFER_INITIAL);
    kiv_buffer_init(&g_recv_buffer, KIV_PROTO_BUFFER_INITIAL);
    send_header();
    recv_header();
    return true;
}

void kiv_proto_cleanup(kiv_config_state * /*state*/)
{
    kiv_buffer_free(&g_send_buffer);
    kiv_buffer_free(&g_recv_buffer);
    kiv_compress_free(&g_compressor);
}

static bool append_send_data(const void *bytes, int32_t length)
{
    if (length < 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV01210", 0, 0, "Invalid data size (%d)", length);
        return false;
    }
    // A packet never reaches 2 GiB (the POST takes a signed 32-bit length);
    // the count saturates rather than wrap if a caller tried.
    int64_t total = (int64_t)g_payload_total + length;
    g_payload_total = total > INT32_MAX ? INT32_MAX : (int32_t)total;
    // Compressed output lands in the send buffer as data arrives; the buffer's size is therefore
    // not the packet's final length until the stream has been finished.
    kiv_compress_data(g_compressor, bytes, length, 0, &g_send_buffer);
    return true;
}

// Every caller has computed the message's size just before (ByteSizeLong),
// so the cached size is current.
static bool append_message(const google::protobuf::MessageLite *message)
{
    int size = message->GetCachedSize();
    if (size < 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV01211", 0, 0, "Invalid message size (%d)", size);
        return false;
    }
    // A message of exactly 16384 bytes still fits the stack array; one byte more takes the heap
    // path.
    if (size <= STACK_MESSAGE_SIZE) {
        uint8_t bytes[STACK_MESSAGE_SIZE];
        message->SerializeWithCachedSizesToArray(bytes);
        return append_send_data(bytes, size);
    }
    uint8_t *bytes = (uint8_t *)kiv_malloc((size_t)size);
    message->SerializeWithCachedSizesToArray(bytes);
    bool ok = append_send_data(bytes, size);
    kiv_free(bytes);
    return ok;
}

// Writes the length and header that precede a section's data. The caller must follow it with
// exactly `size` bytes, since the reader finds the next section by that count.
static bool append_section_header(const char *name, int32_t size)
{
    if (g_section_head == NULL)
        g_section_head = new kiv_proto::section_header();
    g_section_head->set_name(name != NULL ? name : "");
    // Refused before a byte is appended, so the packet built so far stays usable.
    if (size < 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV01212", 0, 0, "Invalid section data size (%d)", size);
        return false;
    }
    g_section_head->set_size((uint32_t)size);
    // Taken after name and size are set, because both count towards the length. The call also
    // stores the cached size that append_message relies on. A length of 300 is written as 00 00 01
    // 2C.
    uint32_t length = (uint32_t)g_section_head->ByteSizeLong();
    uint8_t be[4] = {(uint8_t)(length >> 24), (uint8_t)(length >> 16), (uint8_t)(length >> 8),
                     (uint8_t)length};
    return append_send_data(be, 4) && append_message(g_section_head);
}

// Drops whatever packet was under construction and starts the next. The shared header must be
// complete by now, body size included, because it is serialised here and cannot be changed
// afterwards.
static bool kiv_proto_start_packet(const google::protobuf::MessageLite *body)
{
    kiv_buffer_clear(&g_send_buffer);
    g_payload_total = 0;
    g_packet_finished = false;
    kiv_compress_reset(&g_compressor, (int)kiv_config_get_compression_level());

    // With a header of 18 bytes the prefix becomes 01 00 00 00 00 12. It goes through the
    // compressor like the rest, so it is not readable in the bytes on the wire.
    uint32_t n = (uint32_t)send_header()->ByteSizeLong();
    uint8_t prefix[KIV_PROTO_PREFIX_SIZE] = {0x01, 0x00, (uint8_t)(n >> 24), (uint8_t)(n >> 16),
                                             (uint8_t)(n >> 8), (uint8_t)n};
    if (!append_send_data(prefix, sizeof prefix))
        return false;
    if (!append_message(send_header()))
        return false;
    return body == NULL || append_message(body);
}

static kiv_proto::response *kiv_proto_start_response(const char *name)
{
    kiv_proto::header *header = send_header();
    // Clearing removes what the previous packet left, such as a message. `name` may point into the
    // received header, which is a separate object and is not affected.
    header->Clear();
    kiv_proto::response *response = header->mutable_response();
    response->Clear();
    response->set_request_name(name != NULL ? name : "");
    if (instance_id()[0] != '\0')
        response->set_instance_id(instance_id());
    return response;
}

// Name of the request in the last received packet; "" when it had none.
static const char *received_request_name(void)
{
    // The text belongs to the received header and stays valid until the next packet is parsed into
    // it.
    kiv_proto::header *header = recv_header();
    return header->has_request() ? header->request().name().c_str() : "";
}

// Serialised size of a body; a message too large for the 32-bit size field is
// left to append_message's check (its cached size is then negative).
static uint32_t body_size(const google::protobuf::MessageLite *body)
{
    if (body == NULL)
        return 0;
    // Besides giving the number for the header, this call caches the size inside the body.
    // Builders must therefore call body_size before kiv_proto_start_packet serialises that body.
    size_t size = body->ByteSizeLong();
    return size > UINT32_MAX ? UINT32_MAX : (uint32_t)size;
}

bool kiv_proto_make_response(const google::protobuf::MessageLite *body, const char *name)
{
    kiv_proto::response *response =
        kiv_proto_start_response(name != NULL ? name : received_request_name());
    response->set_status(kiv_proto::response_status_ok);
    response->set_size(body_size(body));
    return kiv_proto_start_packet(body);
}

bool kiv_proto_make_ok_response(void)
{
    return kiv_proto_make_response(NULL, NULL);
}

bool kiv_proto_make_protocol_error(int code, const char *text)
{
    // No size is set, as the code and the text travel in the header itself and no body follows.
    kiv_proto::response *response = kiv_proto_start_response(received_request_name());
    response->set_status(kiv_proto::response_status_protocol_error);
    response->set_protocol_error_code((kiv_proto::protocol_error_code)code);
    response->set_protocol_error_details(text != NULL ? text : "");
    return kiv_proto_start_packet(NULL);
}

bool kiv_proto_make_error_response(const google::protobuf::MessageLite *error)
{
    return kiv_proto_make_named_error_response(error, NULL);
}

bool kiv_proto_make_named_error_response(const google::protobuf::MessageLite *error, const char *name)
{
    kiv_proto::response *response = kiv_proto_start_response(name != NULL ? name : received_request_name());
    response->set_status(kiv_proto::response_status_error);
    response->set_size(body_size(error));
    return kiv_proto_start_packet(error);
}

bool kiv_proto_make_message(const char *name, const google::protobuf::MessageLite *body)
{
    // Unlike a response, a message takes nothing from the last received packet; its name comes
    // from the caller alone.
    kiv_proto::header *header = send_header();
    header->Clear();
    kiv_proto::message *message = header->mutable_message();
    message->Clear();
    message->set_name(name != NULL ? name : "");
    if (instance_id()[0] != '\0')
        message->set_instance_id(instance_id());
    message->set_size(body_size(body));
    return kiv_proto_start_packet(body);
}

bool kiv_proto_append_section(const char *name, const void *data, int32_t length)
{
    // A negative length is rejected by the header step, so the data step never runs without a
    // matching header in front of it.
    return append_section_header(name, length) && append_send_data(data, length);
}

bool kiv_proto_append_message_section(const char *name, const google::protobuf::MessageLite *message)
{
    size_t size = message->ByteSizeLong();
    // A size beyond the signed range becomes -1, which sends it down the refusal path of
    // append_section_header instead of being cut to a wrong length.
    int32_t length = size > INT32_MAX ? -1 : (int32_t)size;
    return append_section_header(name, length) && append_message(message);
}

bool kiv_proto_finish_packet(const uint8_t **data, uint32_t *length)
{
    // Ending the stream twice would add bytes after its end, hence the flag; a second call just
    // returns the same buffer.
    if (!g_packet_finished) {
        kiv_compress_finish(g_compressor, &g_send_buffer);
        g_packet_finished = true;
    }
    // The POST takes a signed 32-bit length: anything larger cannot go out.
    if (g_send_buffer.size > INT32_MAX) {
        kiv_log("kiv_proto_send_packet", KIV_LOG_ERROR, "KIV01213", 0, 0, "Invalid packet data size (%llu)",
                (unsigned long long)g_send_buffer.size);
        // The oversized packet is given up together with its memory; a builder has to start a new
        // one.
        kiv_buffer_free(&g_send_buffer);
        return false;
    }
    if (data != NULL)
        *data = g_send_buffer.data;
    if (length != NULL)
        *length = g_send_buffer.size;
    return true;
}

static bool send_data(kiv_socket *session, const char *path, const char *const *headers, int32_t count,
                      int32_t timeout_ms)
{
    int result = kiv_socket_send_data(session, path, headers, count, g_send_buffer.data,
                                      (int32_t)g_send_buffer.size, timeout_ms);
    // Done before the result is looked at, so a very large packet does not keep its memory after a
    // failed send either. Up to 8 MiB the storage is kept for the next packet.
    if (g_send_buffer.size > KIV_PROTO_BUFFER_LIMIT)
        kiv_buffer_free(&g_send_buffer);
    if (result < 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV01205", 0, 0, "Could not send protocol packet data");
        return false;
    }
    return true;
}

bool kiv_proto_send_packet(kiv_socket *session, int32_t timeout_ms)
{
    // The stream must be ended first, because the HTTP header sent below announces the final
    // compressed size.
    if (!kiv_proto_finish_packet(NULL, NULL))
        return false;
    // For example, 40960 payload bytes compressed to 8192 are logged with a ratio of 5.0.
    kiv_log(__func__, KIV_LOG_DEBUG, "KIV01207", 0, 0,
            "Total size of payload: %d (compressed: %llu, ratio: %.1f)", g_payload_total,
            (unsigned long long)g_send_buffer.size,
            g_send_buffer.size != 0 ? (double)g_payload_total / g_send_buffer.size : 0.0);

    if (session == NULL ||
        kiv_socket_send_header(session, NULL, 0, (int32_t)g_send_buffer.size,
                               kiv_compress_get_encoding(g_compressor)) < 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV01204", 0, 0, "Could not send protocol packet header");
        return false;
    }

    if (!kiv_config_use_direct_transport())
        return send_data(session, NULL, NULL, 0, timeout_ms);

    const char *account_id = NULL;
    int32_t header_count = 0;
    const char *const *headers = NULL;
    if (!kiv_transport_get_config(&account_id, &header_count, &headers)) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV01226", 0, 0,
                "Could not get transport config for control channel");
        return false;
    }
    char path[256];
    // An absent account leaves its path segment empty, so the positions of the later segments do
    // not shift.
    kiv_snprintf(path, sizeof path, "/%s/%s/%s/%s/%s/%s", kiv_config_get_url_service(),
                 kiv_config_get_url_segment(), account_id != NULL ? account_id : "",
                 kiv_config_get_product(), kiv_config_get_mode_name(), kiv_config_get_instance_id());
    return send_data(session, path, headers, header_count, timeout_ms);
}

bool kiv_proto_parse_packet(const uint8_t *packet, uint64_t length, kiv_proto::header *header,
                            const uint8_t **body)
{
    if (body != NULL)
        *body = NULL;
    // Clearing up front means that a packet that is too short leaves an empty header rather than
    // the previous request's name.
    header->Clear();
    if (length < KIV_PROTO_PREFIX_SIZE) {
        kiv_log("receive_packet", KIV_LOG_ERROR, "KIV01209", 0, 0,
                "Received an ill-formed protocol message (%d bytes)", (int)length);
        return false;
    }
    uint32_t n = kiv_buffer_get_be32(packet + 2);
    // The sum is made in 64 bits: with N = 4294967295 a 32-bit sum would wrap to 5 and pass the
    // length check.
    uint64_t body_start = (uint64_t)KIV_PROTO_PREFIX_SIZE + n;
    if (body_start > length || n > INT_MAX ||
        !header->ParseFromArray(packet + KIV_PROTO_PREFIX_SIZE, (int)n)) {
        kiv_log("receive_packet", KIV_LOG_ERROR, "KIV01209", 0, 0,
                "Received an ill-formed protocol message (%d bytes)", (int)n);
        header->Clear();
        return false;
    }
    // Stays 0 for a header with neither request nor message. *body is then still set and may point
    // just past the last byte, so callers must go by the header's size before reading. In a packet
    // of 100 bytes with N = 20 the body starts at 26: a size of 74 fits, 75 gives NULL.
    uint64_t size = 0;
    if (header->has_request())
        size = header->request().size();
    else if (header->has_message())
        size = header->message().size();
    // A body announced past the end of the packet is not there: the caller
    // sees no body and treats it as one that does not parse.
    if (body != NULL && body_start + size <= length)
        *body = packet + body_start;
    return true;
}

static bool receive_packet(kiv_socket *session, const uint8_t **body)
{
    // With no bytes announced this fails before parsing, and the shared header keeps the previous
    // packet's contents.
    int64_t n = (int64_t)kiv_socket_get_response_size(session);
    if (n <= 0)
        return false;
    if (n > INT32_MAX)
        n = INT32_MAX;
    kiv_buffer_clear(&g_recv_buffer);
    kiv_buffer_grow(&g_recv_buffer, (uint32_t)n);
    uint32_t got = 0;
    // One read may deliver just part of the packet. An error discards everything; an early end
    // keeps what came and lets the parser judge it, so a packet cut inside its body still yields
    // its header, with a NULL body.
    while (got < (uint32_t)n) {
        int r = kiv_socket_recv_data(session, g_recv_buffer.data + got, (int32_t)((uint32_t)n - got));
        if (r < 0) {
            g_recv_buffer.size = 0;
            return false;
        }
        if (r == 0)
            break;
        got += (uint32_t)r;
    }
    // The bytes were stored directly behind `data`, so the size is set by hand;
    // kiv_proto_trim_receive_buffer decides by it.
    g_recv_buffer.size = got;
    return kiv_proto_parse_packet(g_recv_buffer.data, got, recv_header(), body);
}

kiv_proto::header *kiv_proto_receive_packet(kiv_socket *session, const uint8_t **body)
{
    if (body != NULL)
        *body = NULL;
    if (session == NULL || !receive_packet(session, body))
        return NULL;
    return recv_header();
}

void kiv_proto_trim_receive_buffer(void)
{
    // Call this once the body has been dealt with, because the body pointer handed out by the
    // receive step leads into this buffer.
    if (g_recv_buffer.size > KIV_PROTO_BUFFER_LIMIT)
        kiv_buffer_free(&g_recv_buffer);
}
