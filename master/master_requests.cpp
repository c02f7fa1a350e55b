// The controller's requests and messages to the process master and their
// replies.
#include "master_requests.h"

#include <climits>
#include <cstring>
#include <string>

#include "../proto/master_proto.piqi.pb.h"
#include "kiv_buffer.h"
#include "kiv_command.h"
#include "kiv_health.h"
#include "kiv_log.h"
#include "kiv_main_requests.h"
#include "kiv_proto.h"
#include "kiv_process.h"
#include "kiv_proto_command.h"
#include "master_commands.h"

// Takes a request or message by name, decodes its body, carries it out through the master_commands
// functions and, for a request, builds the reply. The handlers get no body: master_requests_parse
// fills the static message that belongs to the name and the handler reads it there, so a
// successful parse must come first. These objects are shared between calls, which limits the
// handlers to one call at a time, and pointers into their strings last only until the next parse
// of that name. Request handlers put a failure into the reply and still return 0.
static master_proto::config_input config_input;
static master_proto::restart_client_input restart_client_input;
static master_proto::restart_clients_of_type_input restart_clients_of_type_input;
static master_proto::rollback_input rollback_input;
static master_proto::reprovision_input reprovision_input;
static master_proto::execute_input execute_input;
static master_proto::config_error_details config_error_details;
static master_proto::error_details error_details;
static component_proto::component_info *g_no_component;

static bool parse(google::protobuf::MessageLite *message, const uint8_t *body, uint32_t length)
{
    message->Clear();
    // No body passes only with length 0 and a message type without required fields: after Clear,
    // IsInitialized is true for no other.
    if (body == NULL)
        return length == 0 && message->IsInitialized();
    // ParseFromArray takes an int, so a greater length would not survive the cast.
    if (length > INT_MAX)
        return false;
    return message->ParseFromArray(body, (int)length);
}

bool master_requests_parse(const char *name, const uint8_t *body, uint32_t body_len)
{
    // The names that come with a body. A new one needs an entry here besides its branch in
    // request_handler; without it, the request is refused as a bad one.
    static const struct {
        const char *name;
        google::protobuf::MessageLite *message;
    } kBodies[] = {
        {"master_config", &config_input},
        {"restart", &restart_client_input},
        {"restart_clients_of_type", &restart_clients_of_type_input},
        {"rollback", &rollback_input},
        {"execute", &execute_input},
        {"reprovision", &reprovision_input},
    };
    for (const auto &entry : kBodies)
        if (strcmp(name, entry.name) == 0)
            return parse(entry.message, body, body_len);
    return false;
}

static int32_t error_reply(const std::string &reason)
{
    // The failure travels in the reply; the returned 0 only says that the request was dealt with.
    error_details.set_reason(reason);
    kiv_proto_make_error_response(&error_details);
    return 0;
}

static int32_t handle_config(void)
{
    kiv_log(__func__, KIV_LOG_TRACE, "WEF00000", 0, 0, "Handle master config");
    // The object outlives the call, so missing components named by an earlier failed configuration
    // would otherwise show up again in this reply.
    config_error_details.Clear();
    // Three ends are possible: applied and stored gives ok; applied but not stored gives an error
    // though the configuration is in use; not applied gives an error that names the missing
    // components, if there are any.
    if (master_commands_apply_config(config_input, &config_error_details)) {
        if (!master_commands_store_config(config_input)) {
            // It runs now, but a restart would run the last stored one: the
            // controller is told, as the health report tells it.
            config_error_details.set_reason("Unable to store config master.conf");
            kiv_proto_make_error_response(&config_error_details);
            return 0;
        }
        kiv_log(__func__, KIV_LOG_TRACE, "WEF00001", 0, 0, "Make ok response");
        kiv_proto_make_ok_response();
        return 0;
    }
    std::string reason;
    if (config_error_details.missing_components_size() > 0) {
        reason = "Unable to apply config, the following components are not installed or have a problem: ";
        // The comma goes before each name but the first: two missing components "a" and "b" end
        // the reason with "a, b".
        for (int i = 0; i < config_error_details.missing_components_size(); i++) {
            if (i > 0)
                reason += ", ";
            reason += config_error_details.missing_components(i);
        }
    } else {
        reason = "Unable to apply config";
    }
    kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00002", 0, 0, "%s", reason.c_str());
    config_error_details.set_reason(reason);
    kiv_proto_make_error_response(&config_error_details);
    return 0;
}

// Names of requests are looked up as C strings: a name that is not one whole
// safe name (an empty one is a prefix of every program where `empty_ok`) is
// refused, so that "alpha0\0x" never reaches alpha0.
static bool request_name_ok(const char *func, const std::string &name, bool empty_ok)
{
    // The check gets the std::string, not its C string, so it sees the bytes behind an embedded
    // NUL as well.
    if ((empty_ok && name.empty()) || master_commands_safe_name(name))
        return true;
    // Logged under the caller's name from `func`, with the refused name made printable first.
    kiv_health_report(func, KIV_LOG_CRITICAL, "WEF00019", 0, 0, "Invalid program name '%s'",
                      kiv_log_printable(name).c_str());
    return false;
}

static int32_t handle_restart(void)
{
    kiv_log(__func__, KIV_LOG_TRACE, "WEF00005", 0, 0, "Handle restart request");
    kiv_log(__func__, KIV_LOG_TRACE, "WEF00006", 0, 0, "Trying to restart %s",
            kiv_log_printable(restart_client_input.name()).c_str());
    if (!request_name_ok(__func__, restart_client_input.name(), false))
        return error_reply("Unable to restart instance");
    // The name is an instance id such as "alpha2", not a program name; an unknown id ends in the
    // same error reply as a failed restart.
    if (master_commands_restart_instance(restart_client_input.name().c_str())) {
        kiv_proto_make_ok_response();
        return 0;
    }
    return error_reply("Unable to restart instance");
}

static int32_t handle_restart_all(void)
{
    kiv_log(__func__, KIV_LOG_TRACE, "WEF00007", 0, 0, "Handle restart_all request");
    if (master_commands_restart_all()) {
        kiv_proto_make_ok_response();
        return 0;
    }
    kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00008", 0, 0, "Unable to restart all instances");
    return error_reply("Unable to restart all instances");
}

// Reprovisions with the received key. The request gets a real answer: 200, or
// 500 with what went wrong; the message is not answered.
static bool handle_reprovision(void)
{
    // Shared by the request and the message: the result goes back to the caller, which decides
    // whether there is anything to answer. The key itself is not logged here.
    kiv_log(__func__, KIV_LOG_TRACE, "WEF00015", 0, 0, "Handle reprovision request");
    if (master_commands_reprovision(reprovision_input.api_key().c_str()))
        return true;
    kiv_log(__func__, KIV_LOG_ERROR, "WEF00016", 0, 0, "Unable to do reprovisioning");
    return false;
}

static int32_t handle_start_updater(void)
{
    kiv_log(__func__, KIV_LOG_TRACE, "WEF0013", 0, 0, "Handle start_updater");
    // Also true when an updater was already running, so an ok reply does not prove that a new
    // process was started.
    if (master_commands_start_updater()) {
        kiv_log(__func__, KIV_LOG_DEBUG, "WEF00000", 0, 0, "OK, Updater process started");
        kiv_proto_make_ok_response();
        return 0;
    }
    kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00014", 0, 0, "Unable to start updater");
    return error_reply("Unable to start updater");
}

static int32_t handle_restart_clients_of_type(void)
{
    // Points into the static message, which stays untouched until the next request of this name is
    // parsed.
    const char *name = restart_clients_of_type_input.name().c_str();
    kiv_log(__func__, KIV_LOG_TRACE, "WEF00011", 0, 0, "Handle restart client");
    kiv_log(__func__, KIV_LOG_TRACE, "WEF00012", 0, 0, "Trying to restart all instances with program name %s",
            kiv_log_printable(restart_clients_of_type_input.name()).c_str());
    // An empty name is let through here, and master_commands_restart_program then restarts every
    // listed instance. For a single instance, handle_restart refuses it.
    if (!request_name_ok(__func__, restart_clients_of_type_input.name(), true))
        return error_reply("Unable to restart specified client");
    if (master_commands_restart_program(name)) {
        kiv_proto_make_ok_response();
        return 0;
    }
    return error_reply("Unable to restart specified client");
}

static int32_t handle_master_update(void)
{
    // Comes back only when no new image was started; the image that starts
    // answers the request itself.
    master_commands_master_update(false);
    std::string reason = "Master update failed";
    // The detail is added only when there is one: "Master update failed: " and the text, or the
    // bare sentence without a colon.
    if (master_commands_update_error()[0] != '\0')
        reason = reason + ": " + master_commands_update_error();
    return error_reply(reason);
}

static int32_t handle_update_rollback(void)
{
    kiv_log(__func__, KIV_LOG_TRACE, "WEF00019", 0, 0, "Handle update rollback");
    const std::string &name = rollback_input.name();
    // An empty name is a prefix of every program; any other name must be one
    // that can become a file name.
    if (!request_name_ok(__func__, name, true))
        return error_reply("Invalid program name");
    if (master_commands_rollback_update(name.c_str())) {
        kiv_proto_make_ok_response();
        return 0;
    }
    // The reason is the text of the latest health report, so a report made between the failed
    // rollback and this line would replace it in the reply.
    return error_reply(kiv_health_last_item_text());
}

// The captured bytes of a stream, with a note when the cap cut them.
static std::string captured(const kiv_buffer &buf, uint64_t dropped)
{
    std::string text((const char *)buf.data, buf.size);
    // `dropped` covers both streams together, so the size tells which one was cut. With 500 bytes
    // dropped, a standard output of 1048576 bytes gets the note and a standard error of 10 bytes
    // does not.
    if (dropped > 0 && buf.size >= MASTER_EXECUTE_OUTPUT_CAP)
        text += "\n[output truncated at " + std::to_string(MASTER_EXECUTE_OUTPUT_CAP) + " bytes]\n";
    return text;
}

static int32_t handle_execute_command(void)
{
    kiv_log(__func__, KIV_LOG_TRACE, "WEF00020", 0, 0, "Handle execute command");
    // Made at the first execute request and kept for later ones: kiv_proto_run_command wants a
    // component, and this empty one stands for none.
    if (g_no_component == NULL)
        g_no_component = new component_proto::component_info();
    component_proto::component_command command;
    command.set_command_line(execute_input.command_line());
    // Copied only when present, so that a command without input stays distinct from one with empty
    // input.
    if (execute_input.has_standard_input())
        command.set_input(execute_input.standard_input());
    // NULL when the request names no directory; otherwise it points into execute_input, which must
    // not be parsed again while the command runs.
    const char *cwd = execute_input.has_current_directory() ? execute_input.current_directory().c_str() : NULL;

    // The command line can carry secrets: only the fact of the run and its
    // result are logged.
    kiv_log(__func__, KIV_LOG_WARNING, "WEF00021", 0, 0, "Executing a command line of the controller");
    // Stays -1 unless the run sets it, and -1 is what the log below calls a failure.
    int32_t status = -1;
    kiv_buffer out = {};
    kiv_buffer err = {};
    // The cap and the hiding are settings outside this function. The old values are kept and put
    // back after the run, so that other commands are not run with these.
    uint32_t saved_cap = kiv_system_set_capture_cap(MASTER_EXECUTE_OUTPUT_CAP);
    bool saved_hide = kiv_system_set_hide_arguments(true);
    // The counter is not reset between runs, so the difference is what counts: 700 before and 1200
    // after mean that this command lost 500 bytes.
    uint64_t dropped_before = kiv_system_capture_dropped();
    kiv_proto_run_command(command, *g_no_component, cwd, &status, &out, &err, MASTER_EXECUTE_TIMEOUT);
    uint64_t dropped = kiv_system_capture_dropped() - dropped_before;
    kiv_system_set_capture_cap(saved_cap);
    kiv_system_set_hide_arguments(saved_hide);
    // Only -1 is logged as a failure. A command that ran and ended with status 1 is logged as
    // "success, status = 0x1".
    kiv_log(__func__, KIV_LOG_WARNING, "WEF00022", 0, 0, "Command executed (%s, status = 0x%x)",
            status == -1 ? "failure" : "success", (unsigned)status);
    if (dropped > 0)
        kiv_log(__func__, KIV_LOG_WARNING, "WEF00023", 0, 0, "Command output over %u bytes per stream dropped (%llu bytes)",
                MASTER_EXECUTE_OUTPUT_CAP, (unsigned long long)dropped);

    master_proto::execute_output output;
    // The answer is a normal response even when the command failed; the controller has to look at
    // the exit code.
    output.set_exit_code(status);
    output.set_standard_output(captured(out, dropped));
    output.set_standard_error(captured(err, dropped));
    // Freed only now, because captured() copies the bytes out of the buffers into the reply.
    kiv_buffer_free(&out);
    kiv_buffer_free(&err);
    kiv_proto_make_response(&output, NULL);
    return 0;
}

int32_t request_handler(const char *name, const uint8_t *body, uint32_t body_len)
{
    // Names must match exactly. Where a request has a body, the parse stands before the handler in
    // the same expression, so a refused body never lets a handler run on old contents.
    if (strcmp(name, "master_config") == 0)
        return master_requests_parse(name, body, body_len) ? handle_config() : kiv_bad_request(name);
    if (strcmp(name, "restart") == 0)
        return master_requests_parse(name, body, body_len) ? handle_restart() : kiv_bad_request(name);
    // Has no body to read: anything sent along is ignored, as it is for start_updater and
    // master_update.
    if (strcmp(name, "restart_all") == 0)
        return handle_restart_all();
    if (strcmp(name, "reprovision") == 0) {
        if (!master_requests_parse(name, body, body_len))
            return kiv_bad_request(name);
        if (handle_reprovision()) {
            kiv_proto_make_ok_response();
            return 0;
        }
        return error_reply("Unable to do reprovisioning");
    }
    if (strcmp(name, "start_updater") == 0)
        return handle_start_updater();
    if (strcmp(name, "restart_clients_of_type") == 0)
        return master_requests_parse(name, body, body_len) ? handle_restart_clients_of_type()
                                                                      : kiv_bad_request(name);
    if (strcmp(name, "master_update") == 0)
        return handle_master_update();
    if (strcmp(name, "rollback") == 0)
        return master_requests_parse(name, body, body_len) ? handle_update_rollback() : kiv_bad_request(name);
    if (strcmp(name, "execute") == 0)
        return master_requests_parse(name, body, body_len) ? handle_execute_command() : kiv_bad_request(name);
    // An unknown name is answered with a protocol error, while an unknown message is only logged.
    kiv_proto_make_protocol_error(kiv_proto::protocol_error_code_not_found, "unknown unix master request name");
    return 0;
}

static int32_t handle_deprovision(void)
{
    kiv_log(__func__, KIV_LOG_TRACE, "WEF00018", 0, 0, "Handle deprovision request");
    master_commands_deprovision();
    // message_handler passes this 3 on unchanged, so its caller can tell a deprovision from the 0
    // of the other handled messages.
    return 3;
}

int32_t message_handler(const char *name, const uint8_t *body, uint32_t body_len)
{
    if (strcmp(name, "reprovision") == 0) {
        if (!master_requests_parse(name, body, body_len))
            return kiv_bad_message(name);
        // The result is dropped because a message has no reply; a failure shows only in what was
        // logged or reported on the way.
        handle_reprovision();
        return 0;
    }
    if (strcmp(name, "deprovision") == 0)
        return handle_deprovision();
    kiv_log(__func__, KIV_LOG_ERROR, "WEF00017", 0, 0, "unknown master message name: %s", name);
    return 0;
}
