#include "updater_agent.h"

#include "../proto/component_proto.piqi.pb.h"
#include "kiv_buffer.h"
#include "kiv_config.h"
#include "kiv_http.h"
#include "kiv_log.h"
#include "kiv_proto_command.h"
#include "updater_build_config.h"
#include "updater_names.h"
#include "updater_requests.h"
#include "updater_start.h"

// Our builds are for one platform; the update area keeps a directory per platform.
#define UPDATER_URL_FORMAT "/updates/%s/Linux-i386-libc6_2.7/zo-%s-%s"
#define UPDATER_URL_SIZE 256

int32_t handle_update_agent(void)
{
    static const char *F = "handle_update_agent";
    const char *name = updater_update_agent_input.name().c_str();
    const char *version = updater_update_agent_input.version().c_str();

    // The name becomes a program path (and the version check runs that
    // program) before the table is consulted.
    if (!updater_name_is_safe(updater_update_agent_input.name())) {
        updater_report(F, UPDATER_HEALTH_ERROR, "ORQ00030", 0, "Unsafe client name '%s'",
                       kiv_log_printable(updater_update_agent_input.name()).c_str());
        return updater_reply_failure();
    }
    const agent_update_channel_row *row = updater_find_update_channel(name);
    if (is_component_present(name, version, component_proto::executable, NULL, true))
        return updater_reply_success();
    if (row == NULL) {
        updater_report(F, UPDATER_HEALTH_ERROR, "ORQ00003", 0, "Unable to find client %s version %s URL", name,
                       version);
        return updater_reply_failure();
    }
    // The version is the controller's text: encoded, it stays one path element.
    char encoded[UPDATER_URL_SIZE];
    char url_path[UPDATER_URL_SIZE];
    if (!kiv_http_escape_segment(version, encoded, sizeof encoded) ||
        !updater_format_path(url_path, sizeof url_path, UPDATER_URL_FORMAT, row->type, name, encoded)) {
        updater_report(F, UPDATER_HEALTH_ERROR, "ORQ00003", 0, "Unable to find client %s version %s URL", name,
                       version);
        return updater_reply_failure();
    }
    if (update_executable(NULL, 0, true, url_path, NULL, name, version))
        return updater_reply_success();
    updater_report(F, UPDATER_HEALTH_ERROR, "ORQ00000", 0, "Unable to download %s", url_path);
    return updater_reply_failure();
}

bool update_executable(const char *host, uint16_t port, bool https, const char *url_path, const uint8_t *sha1,
                       const char *name, const char *version)
{
    static const char *F = "update_executable";
    kiv_log(F, KIV_LOG_TRACE, "ORQ00002", 0, 0, "Trying to download client %s version %s from %s:%hu%s", name,
            version, host != NULL ? host : kiv_config_get_controller_host(),
            host != NULL ? port : kiv_config_get_controller_port(), url_path);

    // A program without a digest to check is taken only from a server that
    // proved who it is; with a host of its own the download below insists on
    // that itself.
    const kiv_config_state *state = kiv_config_get_state();
    if (sha1 == NULL && host == NULL && !(state->use_https && state->https_verify_server)) {
        updater_report(F, UPDATER_HEALTH_ERROR, "ORQ00033", 0,
                       "Refusing to download %s: no digest and the controller connection is not verified TLS",
                       url_path);
        return false;
    }
    char destination[UPDATER_PATH_SIZE];
    if (!updater_format_path(destination, sizeof destination, "%s/bin/zo-%s.updated", kiv_config_get_base_dir(),
                             name)) {
        updater_report(F, UPDATER_HEALTH_ERROR, "ORQ00034", 0, "Path of client %s is too long", name);
        return false;
    }
    bool tls = sha1 != NULL ? https : true;
    bool verify = sha1 == NULL;
    // Without a digest only the reply's own framing tells a whole program from
    // one cut short.
    // The program is made executable before it takes its name: the master
    // never finds one it cannot run.
    uint32_t flags = KIV_HTTP_DOWNLOAD_EXECUTABLE | (sha1 == NULL ? KIV_HTTP_DOWNLOAD_FRAMED : 0);
    if (!kiv_http_download_ex(url_path, destination, host, port, NULL, NULL, tls, verify, sha1, flags))
        return false;
    kiv_log(F, KIV_LOG_TRACE, "ORQ00001", 0, 0, "Successfully updated client %s to version %s", name, version);
    return true;
}

// The installed version: NULL when it cannot be determined, "" when the
// component is not installed. `out` holds a package's text.
static const char *installed_version(const char *name, int type, const component_proto::component_info *info,
                                     kiv_buffer *out, char *exe_version, size_t exe_size)
{
    if (type == component_proto::executable)
        return kiv_proto_get_exe_version(name, exe_version, exe_size) ? exe_version : NULL;
    if (type != component_proto::package || info == NULL || info->version_command_size() == 0)
        return NULL;
    int32_t result = KIV_PROTO_COMMAND_FAILED;
    for (const component_proto::component_command &command : info->version_command()) {
        kiv_buffer_clear(out);
        int32_t status = 0;
        result = kiv_proto_run_command(command, *info, NULL, &status, out, NULL, UPDATER_BUILD_VERSION_TIMEOUT);
        kiv_log("is_component_present", KIV_LOG_TRACE, "ORQ00005", 0, 0, "Command '%s' exit status: %d",
                command.command_line().c_str(), status);
        if (result == KIV_PROTO_COMMAND_SUCCESS && out->size > 0)
            break;
    }
    if (result != KIV_PROTO_COMMAND_SUCCESS)
        return NULL;
    kiv_buffer_append(out, "", 1);
    return (const char *)out->data;
}

bool is_component_present(const char *name, const char *version, int type,
                          const component_proto::component_info *info, bool strict)
{
    static const char *F = "is_component_present";
    char exe_version[64];
    kiv_buffer out = {};
    const char *installed = installed_version(name, type, info, &out, exe_version, sizeof exe_version);
    bool present = false;
    if (installed == NULL) {
        kiv_log(F, KIV_LOG_WARNING, "ORQ00006", 0, 0, "Unable to determine version for component %s", name);
    } else if (installed[0] == '\0') {
        kiv_log(F, KIV_LOG_TRACE, "ORQ00007", 0, 0, "Component %s is not installed", name);
    } else {
        int32_t compared = kiv_proto_version_compare(installed, version);
        if (strict && compared != KIV_VERSION_IDENTICAL) {
            kiv_log(F, KIV_LOG_TRACE, "ORQ00008", 0, 0, "Component %s version '%s' installed != '%s' required", name,
                    installed, version);
        } else if (!strict && compared == KIV_VERSION_LOWER) {
            kiv_log(F, KIV_LOG_TRACE, "ORQ00028", 0, 0, "Component %s version '%s' installed < '%s' required", name,
                    installed, version);
        } else {
            kiv_log(F, KIV_LOG_TRACE, "ORQ00009", 0, 0, "Component %s version '%s' is already installed ('%s')", name,
                    version, installed);
            present = true;
        }
    }
    kiv_buffer_free(&out);
    return present;
}
