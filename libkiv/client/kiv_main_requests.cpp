/*
 * Dispatches controller packets by name and sends the outgoing ones. The library's own names are
 * matched first and the rest go to the program's callbacks. A built-in request always leaves a
 * response built through the kiv_proto calls, while a message gets no reply and yields only a
 * status for the main loop. Building and sending are separate steps: a handler or a make_ function
 * prepares the packet, then kiv_main_send adds health and log sections, transmits it and commits
 * what was delivered. Parsed inputs and replies live in static objects with no lock here, so
 * handlers must not run concurrently.
 */
#include "kiv_main_requests.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "../proto/kiv_control_proto.piqi.pb.h"
#include "../proto/kiv_health.piqi.pb.h"
#include "kiv_alloc.h"
#include "kiv_app.h"
#include "kiv_config.h"
#include "kiv_config_controller.h"
#include "kiv_config_entry.h"
#include "kiv_config_identity.h"
#include "kiv_config_update.h"
#include "kiv_health.h"
#include "kiv_host_metadata.h"
#include "kiv_lock.h"
#include "kiv_log.h"
#include "kiv_main.h"
#include "kiv_proto.h"
#include "kiv_socket.h"
#include "kiv_transport.h"

// Request and reply objects, each created at its first use and reused.
template <typename T> static T *reused(T *&object)
{
    // The parameter is a reference to the static pointer, so the new object is stored there and
    // found by the next call. An object keeps its old contents between uses: callers clear it,
    // copy over it or set the field they send.
    if (object == NULL)
        object = new T();
    return object;
}
static kiv_control_proto::config_input *g_config_input;
static kiv_control_proto::register_input *g_register_input;
static kiv_control_proto::transport_config_input *g_transport_input;
static kiv_control_proto::idle_message *g_idle_input;
static kiv_control_proto::register_error *g_register_error;
static kiv_control_proto::transport_config_error *g_transport_error;
static kiv_control_proto::get_host_metadata_error *g_metadata_error;
static kiv_control_proto::get_host_metadata_output *g_metadata_output;
static kiv_control_proto::checkin_message *g_checkin;

// Wall-clock seconds of the last daily flush of the log repeat summary; 64-bit
// so that the comparison stays right past 2038 on i386.
static int64_t g_last_log_flush;
// Marks whether the start time above was ever taken, so no clock value has to double as "not set".
static bool g_last_log_flush_set;

static int64_t now_seconds(void)
{
    return (int64_t)time(NULL);
}

// Parses a body into `message` (required fields checked). A body that the
// header announced but the packet does not hold does not parse.
static bool parse_body(google::protobuf::MessageLite *message, const uint8_t *body, uint32_t size)
{
    // Clears first, because the NULL path below never reaches the parser and would otherwise show
    // the fields of the previous packet. NULL with size 0 counts as an empty message with no field
    // set: an empty kiv_transport_config, for instance, parses and then takes the removal path.
    message->Clear();
    if (body == NULL)
        return size == 0;
    // ParseFromArray takes an int; a larger size would turn negative in the cast.
    if (size > INT_MAX)
        return false;
    return message->ParseFromArray(body, (int)size);
}

// True when the header announces bytes that the packet lacks. NULL with size 0 is a legitimate
// empty body and passes.
static bool body_missing(const uint8_t *body, uint32_t size)
{
    return body == NULL && size != 0;
}

// Decides two things: whether a received configuration is to be stored, and whether a registration
// must name a host. The mode is read at each call rather than remembered.
static bool stores_library_config(void)
{
    uint32_t mode = kiv_config_get_mode();
    return mode == KIV_MODE_AGENT || mode == KIV_MODE_REMOTE;
}

// Returns 0 like the other request paths, because the failure travels in the reply and not in the
// status. Callers can therefore return this call directly.
int32_t kiv_bad_request(const char *name)
{
    kiv_log(__func__, KIV_LOG_ERROR, "KIV00065", 0, 0, "[PROTO] failed to parse request %s", name);
    kiv_proto_make_protocol_error(kiv_proto::protocol_error_code_bad_request,
                                  "failed to parse request parameters");
    return 0;
}

// A message has no reply to carry an error, so a bad one is only logged, and status 0 lets the
// loop go on.
int32_t kiv_bad_message(const char *name)
{
    kiv_log(__func__, KIV_LOG_ERROR, "KIV00066", 0, 0, "[PROTO] failed to parse message %s", name);
    return 0;
}

static int32_t handle_config_request(const kiv_control_proto::config_input *input)
{
    kiv_log(__func__, KIV_LOG_TRACE, "KIV00084", 0, 0, "KIV config request");
    kiv_config_update(*input, stores_library_config());
    kiv_proto_make_ok_response();
    return 0;
}

// Checks everything before storing anything. The two text pointers refer into the reused input
// object and hold only until it is parsed into again.
static int32_t handle_register_request(const kiv_control_proto::register_input *input)
{
    // An empty text is no identifier: storing it would leave the host
    // unregistered while the controller hears that the registration worked.
    const char *host_uuid =
        input->has_host_uuid() && !input->host_uuid().empty() ? input->host_uuid().c_str() : NULL;
    const char *role = input->has_role_instance_uuid() && !input->role_instance_uuid().empty()
                           ? input->role_instance_uuid().c_str()
                           : NULL;
    kiv_log(__func__, KIV_LOG_TRACE, "KIV00081", 0, 0,
            "KIV register request, host uuid: %s, role instance %s",
            host_uuid != NULL ? host_uuid : "(none)", role != NULL ? role : "(none)");

    kiv_control_proto::register_error *error = reused(g_register_error);
    // Outside the agent and remote modes a missing host uuid is accepted, and NULL goes on to the
    // store call, possibly with just a role instance.
    if (host_uuid == NULL && stores_library_config()) {
        error->set_reason("no host uuid for agent registration");
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00082", 0, 0, "%s", error->reason().c_str());
        kiv_proto_make_error_response(error);
        return 0;
    }
    // Both go into the header of every later request and into the stored
    // registration: anything but an identifier's form is refused before any
    // of it is kept, and the registration in place stays as it is.
    const char *bad = host_uuid != NULL && !kiv_config_is_uuid(host_uuid) ? "host uuid is not a uuid"
                      : role != NULL && !kiv_config_is_uuid(role)        ? "role instance uuid is not a uuid"
                                                                          : NULL;
    // One bad identifier refuses the whole request: a valid host uuid sent with a malformed role
    // instance stores neither.
    if (bad != NULL) {
        error->set_reason(bad);
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00082", 0, 0, "%s", error->reason().c_str());
        kiv_proto_make_error_response(error);
        return 0;
    }
    if (kiv_config_store_host_ids(host_uuid, role)) {
        kiv_proto_make_ok_response();
        kiv_host_invalidate_metadata();
        return 0;
    }
    error->set_reason("failed to store registration info");
    kiv_log(__func__, KIV_LOG_ERROR, "KIV00082", 0, 0, "%s", error->reason().c_str());
    kiv_proto_make_error_response(error);
    return 0;
}

static int32_t handle_get_host_metadata_request(void)
{
    kiv_log(__func__, KIV_LOG_TRACE, "KIV00091", 0, 0, "KIV host_metadata request");
    host_metadata::metadata *record = kiv_host_get_metadata(true);
    // A record comes back locked and must be released with kiv_host_unlock_metadata; the NULL path
    // has nothing to release. Copying it into the reply object lets the response be built after
    // the unlock.
    if (record != NULL) {
        kiv_control_proto::get_host_metadata_output *output = reused(g_metadata_output);
        output->mutable_metadata()->CopyFrom(*record);
        kiv_host_unlock_metadata();
        kiv_proto_make_response(output, NULL);
        return 0;
    }
    kiv_control_proto::get_host_metadata_error *error = reused(g_metadata_error);
    error->set_reason("failed to fetch host metadata");
    kiv_proto_make_error_response(error);
    return 0;
}

static int32_t handle_transport_config_request(const kiv_control_proto::transport_config_input *input)
{
    kiv_log(__func__, KIV_LOG_TRACE, "KIV00090", 0, 0, "KIV transport config request");
    // Both parts are needed to set a configuration. With either one absent, such as a config
    // without its version, the request means removal and is answered with ok.
    if (!input->has_config() || !input->has_config_version()) {
        kiv_transport_config_remove();
        kiv_proto_make_ok_response();
        return 0;
    }
    kiv_control_proto::transport_config_error *error = reused(g_transport_error);
    // The object is reused and the setter fills it in, so a reason from an earlier failure must
    // not survive into this reply.
    error->Clear();
    if (kiv_transport_config_set(input, error)) {
        kiv_proto_make_ok_response();
        kiv_host_invalidate_metadata();
        return 0;
    }
    kiv_log(__func__, KIV_LOG_ERROR, "KIV00089", 0, 0, "%s", error->reason().c_str());
    kiv_proto_make_error_response(error);
    return 0;
}

// The built-in names are compared before the callback is looked up, so a program cannot take over
// a name such as kiv_config. The name pointer handed on belongs to the request and is valid only
// while the request lives.
int32_t handle_request(const kiv_proto::request &request, const uint8_t *body)
{
    const char *name = request.name().c_str();
    uint32_t size = request.size();
    kiv_log(__func__, KIV_LOG_TRACE, "KIV00067", 0, 0, "Receive request: %s", name);

    if (request.name() == "kiv_config") {
        kiv_control_proto::config_input *input = reused(g_config_input);
        return parse_body(input, body, size) ? handle_config_request(input) : kiv_bad_request(name);
    }
    if (request.name() == "kiv_register") {
        kiv_control_proto::register_input *input = reused(g_register_input);
        return parse_body(input, body, size) ? handle_register_request(input) : kiv_bad_request(name);
    }
    if (request.name() == "kiv_initialize") {
        kiv_proto_make_ok_response();
        return 0;
    }
    if (request.name() == "kiv_get_host_metadata")
        return handle_get_host_metadata_request();
    if (request.name() == "kiv_transport_config") {
        kiv_control_proto::transport_config_input *input = reused(g_transport_input);
        return parse_body(input, body, size) ? handle_transport_config_request(input)
                                             : kiv_bad_request(name);
    }

    const kiv_main_callbacks *callbacks = kiv_main_get_callbacks();
    if (callbacks->app_request_handler != NULL) {
        // The program's handler gets only bodies that are all there.
        if (body_missing(body, size))
            return kiv_bad_request(name);
        return callbacks->app_request_handler(name, body, size);
    }
    kiv_log(__func__, KIV_LOG_ERROR, "KIV00078", 0, 0, "received unknown request: %s", name);
    kiv_proto_make_protocol_error(kiv_proto::protocol_error_code_not_found,
                                  "no request handler is registered");
    return 0;
}

static int32_t handle_idle_message(const kiv_control_proto::idle_message *input)
{
    uint32_t timeout = input->timeout();
    // The wire value is unsigned and the idle time-out signed: 4000000000 becomes 2147483647
    // instead of wrapping to a negative wait.
    kiv_main_set_idle_timeout(timeout > INT32_MAX ? INT32_MAX : (int32_t)timeout);
    kiv_log(__func__, KIV_LOG_TRACE, "KIV00092", 0, 0, "KIV idle message, timeout %d",
            kiv_main_get_idle_timeout());
    return 0;
}

// Returns a KIV_MAIN_STATUS_ value. The program's handler passes its own status straight through,
// so it must stay within that set or the loop ends with KIV_MAIN_UNEXPECTED.
int32_t handle_message(const kiv_proto::message &message, const uint8_t *body)
{
    const char *name = message.name().c_str();
    uint32_t size = message.size();
    kiv_log(__func__, KIV_LOG_TRACE, "KIV00079", 0, 0, "Receive message: %s", name);

    if (message.name() == "kiv_idle") {
        kiv_control_proto::idle_message *input = reused(g_idle_input);
        // A body that does not parse leaves the current idle time-out in force.
        if (parse_body(input, body, size))
            handle_idle_message(input);
        else
            kiv_bad_message(name);
        return 0;
    }
    if (message.name() == "kiv_shutdown") {
        kiv_log(__func__, KIV_LOG_INFO, "KIV00079", 0, 0, "received shutdown request, exiting");
        // Only reports the wish to stop; the main loop, on seeing this status, ends the process.
        return KIV_MAIN_STATUS_SHUTDOWN;
    }
    const kiv_main_callbacks *callbacks = kiv_main_get_callbacks();
    if (callbacks->app_message_handler != NULL) {
        if (body_missing(body, size))
            return kiv_bad_message(name);
        return callbacks->app_message_handler(name, body, size);
    }
    kiv_log(__func__, KIV_LOG_ERROR, "KIV00079", 0, 0, "received unknown message: %s", name);
    return 0;
}

// Builds a response that has a name and no body. Nothing is sent until kiv_main_send runs, and a
// failure is already logged when false comes back.
bool make_simple_response(const char *name)
{
    if (kiv_proto_make_response(NULL, name))
        return true;
    kiv_log(__func__, KIV_LOG_ERROR, "KIV00085", 0, 0, "[PROTO] failed to make %s response", name);
    return false;
}

bool make_simple_message(const char *name)
{
    if (kiv_proto_make_message(name, NULL))
        return true;
    kiv_log(__func__, KIV_LOG_ERROR, "KIV00063", 0, 0, "[PROTO] failed to make \"%s\" message", name);
    return false;
}

bool make_complex_message(const char *name)
{
    kiv_control_proto::checkin_message *checkin = reused(g_checkin);
    // The three configuration versions below are set only when present. Without the clear, a
    // version that has since become NULL would still be reported from the previous check-in.
    checkin->Clear();
    checkin->set_app_version(kiv_config_get_version());
    checkin->set_kiv_version(KIV_LIBRARY_VERSION);
    checkin->set_platform(KIV_PLATFORM);
    const char *version = kiv_config_get_kiv_config_version();
    if (version != NULL)
        checkin->set_kiv_config_version(version);
    version = kiv_config_get_app_config_version();
    if (version != NULL)
        checkin->set_app_config_version(version);
    version = kiv_transport_config_version();
    if (version != NULL)
        checkin->set_transport_config_version(version);
    if (kiv_proto_make_message(name, checkin))
        return true;
    kiv_log(__func__, KIV_LOG_ERROR, "KIV00063", 0, 0, "[PROTO] failed to make \"%s\" message", name);
    return false;
}

// The health status travels while it is not OK, stamped with the time of the
// packet. A section that cannot be appended does not stop the send.
static void append_health_section(int64_t now)
{
    // Held from the status test through the append, so the section is serialised under the same
    // lock as the check that called for it.
    kiv_global_lock_guard guard;
    kiv_health::status_update *status = kiv_health_get_status();
    if (status->status() == kiv_health::STATUS_OK)
        return;
    status->set_timestamp((uint64_t)now);
    kiv_proto_append_message_section("kiv_health_update", status);
}

// Pending records of the embedded log ring, as one or two pieces (the ring
// wraps); the logger holds the process-wide mutex until the take ends.
static void append_log_sections(void)
{
    const uint8_t *first = NULL, *second = NULL;
    uint32_t first_len = 0, second_len = 0;
    if (kiv_log_take_embedded(&first, &first_len, &second, &second_len)) {
        // The pieces are appended inside the take, while the logger's mutex still keeps the ring
        // from changing under these pointers.
        kiv_proto_append_section("kiv_logs", first, (int32_t)first_len);
        if (second_len != 0)
            kiv_proto_append_section("kiv_logs", second, (int32_t)second_len);
    }
    // Ends the take even when there was nothing to append, since the mutex is held in that case
    // too.
    kiv_log_end_take();
}

// Expects a packet already built. Health and log sections are appended to it first, and their
// sources are cleared only after the send succeeds, so a failed send loses neither.
bool kiv_main_send(kiv_socket *session, int32_t timeout_ms)
{
    int64_t now = now_seconds();
    // The first send only starts the clock; no flush is due yet.
    if (!g_last_log_flush_set) {
        g_last_log_flush = now;
        g_last_log_flush_set = true;
    }
    append_health_section(now);
    // Strictly more than a day must pass: after a start at 1000, a send at 87400 does not flush
    // and one at 87401 does. The flush comes before the log sections are taken, so records it adds
    // can travel in this packet.
    if (g_last_log_flush + 86400 < now) {
        g_last_log_flush = now;
        kiv_log_flush_repeated();
    }
    append_log_sections();

    if (!kiv_proto_send_packet(session, timeout_ms)) {
        // The records and the health items go with the next packet.
        kiv_log_rollback_embedded();
        return false;
    }
    kiv_health_reset();
    kiv_log_commit_embedded();
    uint16_t port = 0;
    // Asked only after a successful send, as the last step, when the packet's records are already
    // settled.
    const char *host = kiv_socket_get_redirect_host(session, &port);
    if (host != NULL)
        kiv_config_process_redirect_url(host, port);
    return true;
}

uint64_t kiv_coredump_max_size(void)
{
    // The POST carries a signed 32-bit length; every chunk adds its section
    // head, and the message head, health and logs need room of their own.
    const uint64_t chunk_head = 4 + 2 + strlen("kiv_coredump_chunk") + 3;
    const uint64_t reserve = 1024 * 1024;
    // Scales the room left by the share of payload in each section. The head is 4 + 2 + 18 + 3 =
    // 27 bytes, so a chunk of 1000 bytes would give 2146435071 * 1000 / 1027 = 2090004937. The
    // product is formed in 64 bits and multiplied before dividing, which keeps the rounding loss
    // below one byte.
    return (uint64_t)(INT32_MAX - reserve) * KIV_COREDUMP_CHUNK / (KIV_COREDUMP_CHUNK + chunk_head);
}

// Sends the dump as one message with a section per chunk, and returns true only if the full size
// found at the start was read and sent. The caller keeps its descriptor; `path` serves only the
// log lines. A duplicate shares the file offset, so `fd` must stand at the start, or the byte
// count falls short and the send is refused.
bool kiv_send_coredump(kiv_socket *session, const char *path, int fd)
{
    // Never opened again by name: only the descriptor was checked.
    int own = dup(fd);
    FILE *file = own >= 0 ? fdopen(own, "rb") : NULL;
    if (file == NULL) {
        // Saved before close, which may overwrite errno.
        int err = errno;
        // Until fdopen succeeds the duplicate has to be closed by hand; afterwards fclose closes
        // it together with the stream.
        if (own >= 0)
            close(own);
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV0000", 0, err,
                "Failed to open coredump file %s for sending.", path);
        return false;
    }
    struct stat st;
    if (fstat(fileno(file), &st) != 0) {
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV0000", 0, errno, "Failed to read coredump file %s.", path);
        fclose(file);
        return false;
    }
    uint64_t expected = (uint64_t)st.st_size;
    // Checked before any chunk is read, so an oversized file costs no reading or packet building.
    if (expected > kiv_coredump_max_size()) {
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV0000", 0, 0,
                "Coredump file %s is too large to send (%llu bytes).", path,
                (unsigned long long)expected);
        fclose(file);
        return false;
    }

    uint8_t *chunk = (uint8_t *)kiv_malloc(KIV_COREDUMP_CHUNK);
    bool sent = false;
    if (!make_complex_message("kiv_coredump")) {
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV0000", 0, 0, "Failed to make kiv_coredump message.");
    } else {
        uint64_t total = 0;
        bool complete = true;
        for (;;) {
            size_t n = fread(chunk, 1, KIV_COREDUMP_CHUNK, file);
            // A file of exactly two chunks takes three reads, the last returning 0; the n > 0 test
            // keeps that one from adding an empty section.
            if (n > 0 && !kiv_proto_append_section("kiv_coredump_chunk", chunk, (int32_t)n)) {
                kiv_log(__func__, KIV_LOG_DEBUG, "KIV0000", 0, 0,
                        "Failed to append coredump chunk to the message.");
                complete = false;
                break;
            }
            total += n;
            // Stops a file that is still growing from filling the packet without end. `complete`
            // stays true here, and the size comparison after the loop turns the excess into a
            // refusal.
            if (total > expected)
                break;
            if (n < KIV_COREDUMP_CHUNK) {
                // A short read means either the end of the file or an error, and only ferror tells
                // them apart.
                if (ferror(file)) {
                    kiv_log(__func__, KIV_LOG_DEBUG, "KIV0000", 0, errno,
                            "Failed to read coredump file %s.", path);
                    complete = false;
                }
                break;
            }
        }
        // A file that shrank or grew while it was read is not the dump that
        // was found; sending part of it would report a broken core as sent.
        if (complete && total != expected) {
            kiv_log(__func__, KIV_LOG_DEBUG, "KIV0000", 0, 0,
                    "Coredump file %s changed while it was read (%llu of %llu bytes).", path,
                    (unsigned long long)total, (unsigned long long)expected);
            complete = false;
        }
        // The && keeps an incomplete packet from reaching kiv_main_send, so no health or log
        // records are taken for it.
        sent = complete && kiv_main_send(session, KIV_COREDUMP_TIMEOUT_MS);
        if (!sent)
            kiv_log(__func__, KIV_LOG_DEBUG, "KIV0000", 0, 0, "Failed to send coredump");
    }
    kiv_free(chunk);
    fclose(file);
    return sent;
}
