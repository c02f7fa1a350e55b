// The controller's packets as the control channel receives them: the input is
// the body of the controller's HTTP reply to the agent's POST, read by the
// controller session from a loopback server, parsed by the packet reception
// and served by the library's request and message handling, which builds the
// response packet. Beyond the sanitizers: every request gets a response
// packet that parses and names that request.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../proto/kiv_proto.piqi.pb.h"
#include "client/fuzz_response.h"
#include "config/fuzz_library.h"
#include "kiv_main_requests.h"
#include "kiv_proto.h"
#include "kiv_socket.h"
#include "transport/fuzz_loopback.h"

static void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "packet: %s\n", what);
        abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzz_loopback *server = new fuzz_loopback();
    static kiv_config_state *state = fuzz_start_library(KIV_LOG_DEBUG, (uint16_t)server->port());
    static kiv_log_config quiet_log = state->log_config;
    static bool ready = kiv_proto_init(state);
    static kiv_socket *session = kiv_socket_connect();
    check(ready && session != NULL, "no controller session");

    // What an earlier input's pushed configuration changed is put back.
    state->compression_level = 0;
    state->log_config = quiet_log;
    fuzz_quiet_log(KIV_LOG_DEBUG);

    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/x-kiv-proto\r\nContent-Length: " +
                        std::to_string(size) + "\r\n\r\n" + std::string((const char *)data, size);
    server->set_reply(reply.data(), reply.size());
    if (!kiv_proto_make_message("kiv_ready", NULL) || !kiv_proto_send_packet(session, 0))
        return 0;
    const uint8_t *body = NULL;
    kiv_proto::header *header = kiv_proto_receive_packet(session, &body);
    if (header == NULL)
        return 0;

    if (header->has_request()) {
        const kiv_proto::request &request = header->request();
        // The host metadata is collected from the host and its cloud: nothing
        // of the input reaches it.
        if (request.name() == "kiv_get_host_metadata")
            return 0;
        check(handle_request(request, body) == 0, "a library request failed");
        // Names travel as C texts inside the library: a name with a NUL byte
        // is answered under its part before the NUL.
        check(fuzz_built_response().request_name() == request.name().c_str(),
              "the response does not name the request");
    } else if (header->has_message()) {
        handle_message(header->message(), body);
    }
    kiv_proto_trim_receive_buffer();
    return 0;
}
