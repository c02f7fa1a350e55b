// gRPC replies through the unary client: a small HTTP/2 server on a unix
// socket (its preface, the settings exchange) answers the call on stream 1
// with what the input describes: the response headers, DATA frames whose bytes
// carry the gRPC message framing, and the trailers (or a trailers-only answer,
// or no trailers at all, or a reset stream). With the first byte odd the rest
// goes out as raw HTTP/2 frames instead. Beyond the sanitizers: a call that
// succeeds gives exactly the payloads of the messages in the DATA bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../proto/dict.piqi.pb.h"
#include "config/fuzz_library.h"
#include "kiv_buffer.h"
#include "kiv_grpc.h"
#include "kiv_http.h"
#include "transport/fuzz_loopback.h"

static void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "grpc reply: %s\n", what);
        abort();
    }
}

enum { DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, PING = 6, GOAWAY = 7 };
enum { END_STREAM = 1, ACK = 1, END_HEADERS = 4 };

static std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string &payload)
{
    uint32_t n = (uint32_t)payload.size();
    std::string f = {(char)(n >> 16), (char)(n >> 8), (char)n, (char)type, (char)flags,
                     (char)(stream >> 24), (char)(stream >> 16), (char)(stream >> 8), (char)stream};
    return f + payload;
}

// An HPACK integer with a 7-bit prefix (a string length without Huffman).
static void hpack_length(std::string *out, size_t n)
{
    if (n < 127) {
        *out += (char)n;
        return;
    }
    *out += (char)127;
    for (n -= 127; n >= 128; n >>= 7)
        *out += (char)(0x80 | (n & 0x7f));
    *out += (char)n;
}

// Literal header fields without indexing, new names.
struct header_block {
    std::string bytes;
    void add(const std::string &name, const std::string &value)
    {
        bytes += '\0';
        hpack_length(&bytes, name.size());
        bytes += name;
        hpack_length(&bytes, value.size());
        bytes += value;
    }
};

// The server: one call per connection.
class h2_server {
public:
    explicit h2_server(const std::string &path)
    {
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (listener < 0 || bind(listener, (struct sockaddr *)&a, sizeof a) != 0 || listen(listener, 16) != 0) {
            perror("grpc reply: listener");
            abort();
        }
        fuzz_serve(listener, [this](int c) { answer(c); });
    }

    void set_reply(const std::string &frames) { reply_.set(frames.data(), frames.size()); }

private:
    static bool read_all(int c, void *buf, size_t n)
    {
        for (size_t at = 0; at < n;) {
            ssize_t r = recv(c, (char *)buf + at, n - at, 0);
            if (r <= 0)
                return false;
            at += (size_t)r;
        }
        return true;
    }

    void answer(int c)
    {
        fuzz_send_all(c, frame(SETTINGS, 0, 0, ""));
        char preface[24];
        if (!read_all(c, preface, sizeof preface))
            return;
        for (;;) {
            uint8_t head[9];
            if (!read_all(c, head, sizeof head))
                return;
            uint32_t length = (uint32_t)head[0] << 16 | head[1] << 8 | head[2];
            std::string payload(length, '\0');
            if (length > (1u << 20) || !read_all(c, &payload[0], length))
                return;
            uint8_t type = head[3], flags = head[4];
            if (type == SETTINGS && !(flags & ACK))
                fuzz_send_all(c, frame(SETTINGS, ACK, 0, ""));
            else if (type == PING && !(flags & ACK))
                fuzz_send_all(c, frame(PING, ACK, 0, payload));
            else if ((type == HEADERS || type == DATA) && (flags & END_STREAM))
                break;
        }
        fuzz_send_all(c, reply_.get() + frame(GOAWAY, 0, 0, std::string("\0\0\0\1\0\0\0\0", 8)));
        // The client closes once it has the call; what it still sends is
        // read, so that closing never resets the connection under the reply.
        shutdown(c, SHUT_WR);
        char sink[4096];
        while (recv(c, sink, sizeof sink, 0) > 0) {
        }
    }

    fuzz_reply reply_;
};

// The messages of the DATA bytes as a correct client reads them; false when
// they are not whole uncompressed messages.
static bool payloads(const std::string &bytes, std::string *out)
{
    out->clear();
    for (size_t at = 0; at < bytes.size();) {
        if (bytes.size() - at < 5 || bytes[at] != 0)
            return false;
        uint32_t n = (uint32_t)(uint8_t)bytes[at + 1] << 24 | (uint32_t)(uint8_t)bytes[at + 2] << 16 |
                     (uint32_t)(uint8_t)bytes[at + 3] << 8 | (uint8_t)bytes[at + 4];
        if (bytes.size() - at - 5 < n)
            return false;
        *out += bytes.substr(at + 5, n);
        at += 5 + n;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static kiv_config_state *state = fuzz_start_library(KIV_LOG_DEBUG);
    static std::string path = fuzz_scratch_dir() + "/grpc.sock";
    static h2_server *server = new h2_server(path);
    static kiv_socket *session = [] {
        kiv_http_conn conn;
        memset(&conn, 0, sizeof conn);
        conn.host = (char *)"localhost";
        conn.unix_socket_path = (char *)path.c_str();
        conn.connect_timeout_ms = 1000;
        conn.transfer_timeout_ms = 1000;
        return kiv_grpc_connect(&conn);
    }();
    (void)state;
    check(session != NULL, "no gRPC session");

    FuzzedDataProvider in(data, size);
    uint8_t mode = in.ConsumeIntegral<uint8_t>();
    std::string reply;
    std::string sent_data;
    bool well_formed = false;
    if (mode & 1) {
        reply = in.ConsumeRemainingBytesAsString();
    } else {
        static const char *const statuses[] = {"200", "200", "200", "404", "503", "20"};
        header_block head;
        head.add(":status", in.PickValueInArray(statuses));
        head.add("content-type", in.ConsumeBool() ? "application/grpc" : in.ConsumeRandomLengthString(24));
        for (int extra = in.ConsumeIntegralInRange(0, 2); extra > 0; extra--)
            head.add(in.ConsumeRandomLengthString(16), in.ConsumeRandomLengthString(32));
        header_block trailers;
        trailers.add("grpc-status", in.ConsumeRandomLengthString(4));
        if (in.ConsumeBool())
            trailers.add("grpc-message", in.ConsumeRandomLengthString(64));
        if (mode & 2) {
            // Trailers-only: the status comes with the headers.
            reply = frame(HEADERS, END_HEADERS | END_STREAM, 1, head.bytes + trailers.bytes);
        } else {
            reply = frame(HEADERS, END_HEADERS, 1, head.bytes);
            for (int frames = in.ConsumeIntegralInRange(0, 4); frames > 0; frames--) {
                std::string bytes = in.ConsumeRandomLengthString(4096);
                sent_data += bytes;
                reply += frame(DATA, 0, 1, bytes);
            }
            std::string tail = in.ConsumeRemainingBytesAsString();
            sent_data += tail;
            reply += frame(DATA, 0, 1, tail);
            if (mode & 4)
                reply += frame(RST_STREAM, 0, 1, std::string("\0\0\0\2", 4));
            else if (mode & 8)
                reply += frame(DATA, END_STREAM, 1, "");
            else
                reply += frame(HEADERS, END_HEADERS | END_STREAM, 1, trailers.bytes);
            well_formed = true;
        }
    }
    server->set_reply(reply);

    static const char request[] = "\x0a\x03key";
    kiv_buffer got = {};
    bool ok = kiv_grpc_call_raw(session, "/fuzz.Service/Call", request, sizeof request - 1, &got);
    if (ok && well_formed) {
        std::string expect;
        check(payloads(sent_data, &expect), "a call succeeded on broken message framing");
        check(std::string((const char *)got.data, got.size) == expect, "a call gave other payloads than were sent");
    }
    kiv_buffer_free(&got);

    if (mode & 16) {
        // The typed call on the same reply: required fields and merging.
        kiv_dict::elem question, answer;
        question.set_key("q");
        kiv_grpc_call(session, "/fuzz.Service/Call", (mode & 32) != 0, question, &answer);
    }
    return 0;
}
