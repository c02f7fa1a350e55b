/*
 * Installs one component from the parsed request. The handler checks the type and the names,
 * answers at once when an acceptable version is present, and otherwise fetches the files through
 * download_file. An executable ends there, while a package is checked for presence again and then
 * goes through its install, stop and start commands. Paths are built from updates_dir, so it has
 * to be set before a request is served. A step that fails calls updater_report before it returns
 * false, because the failure reply takes its reason from the last report.
 */
#include "updater_component.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../proto/component_proto.piqi.pb.h"
#include "../proto/transport.piqi.pb.h"
#include "kiv_config.h"
#include "kiv_hex.h"
#include "kiv_http.h"
#include "kiv_log.h"
#include "kiv_path.h"
#include "kiv_proto_command.h"
#include "updater_agent.h"
#include "updater_build_config.h"
#include "updater_names.h"
#include "updater_requests.h"
#include "updater_start.h"

using component_proto::component_command;
using component_proto::component_file;
using component_proto::component_info;

// Unsafe names are refused before any path is built from them. A package's
// files become paths too; an executable's file name never does.
static bool names_are_safe(const component_info &info)
{
    static const char *F = "handle_install_component";
    // Checked for both types, since the name becomes part of "zo-<name>.updated" or of the package
    // directory. It is logged through kiv_log_printable because nothing has vetted its bytes yet.
    if (!updater_name_is_safe(info.name())) {
        updater_report(F, UPDATER_HEALTH_ERROR, "ORQ00031", 0, "Unsafe component name '%s'",
                       kiv_log_printable(info.name()).c_str());
        return false;
    }
    if (info.type() != component_proto::package)
        return true;
    // Index -1 stands for the main file, so a package with two other files is checked at -1, 0 and
    // 1, and one with none still has its main file checked.
    for (int i = -1; i < info.other_files_size(); i++) {
        const component_file &file = i < 0 ? info.file() : info.other_files(i);
        if (!updater_name_is_safe(file.name())) {
            // The component name is printed as it is here, having passed the check above; only the
            // file name is still unchecked.
            updater_report(F, UPDATER_HEALTH_ERROR, "ORQ00032", 0, "Unsafe file name '%s' in component %s",
                           kiv_log_printable(file.name()).c_str(), info.name().c_str());
            return false;
        }
    }
    return true;
}

// The source's scheme: 1 when absent. A number that the schema does not know
// is kept with the message's unknown fields, where it still names a scheme we
// cannot use.
static int source_schema(const transport::uri &source)
{
    if (source.has_schema())
        return source.schema();
    const google::protobuf::UnknownFieldSet &unknown = source.GetReflection()->GetUnknownFields(source);
    // Runs backwards so that the last value wins when the field was sent more than once, as
    // protobuf does for known fields. A number outside the schema is returned unchanged, which
    // makes download_file skip the source instead of taking it for plain http.
    for (int i = unknown.field_count() - 1; i >= 0; i--) {
        const google::protobuf::UnknownField &field = unknown.field(i);
        if (field.number() == transport::uri::kSchemaFieldNumber &&
            field.type() == google::protobuf::UnknownField::TYPE_VARINT)
            return (int)field.varint();
    }
    return transport::http;
}

// A file left by an earlier request is kept when its digest still matches and
// it is ours alone: found without following a link, in a package directory
// that is not one either, and with no other name (its mode is set through it).
static bool keep_existing(const char *target, const uint8_t digest[20])
{
    int dir_fd = -1;
    if (kiv_path_open_parent(target, kiv_config_get_base_dir(), false, &dir_fd) != 0)
        return false;
    int fd = kiv_path_open_own(dir_fd, strrchr(target, '/') + 1, O_RDONLY, 0);
    close(dir_fd);
    if (fd < 0)
        return false;
    // Digest and mode both go through the one descriptor, so the file made executable is the file
    // that was checked, even if the path is replaced meanwhile. On a mismatch the mode is left
    // alone and the caller downloads the file again.
    bool kept = kiv_path_check_fd(fd, digest) == 0 && fchmod(fd, 0755) == 0;
    close(fd);
    if (kept)
        kiv_log("download_file", KIV_LOG_TRACE, "KIV02002", 0, 0, "File '%s' already exists", target);
    return kept;
}

bool download_file(const component_file &file, const component_info &info)
{
    static const char *F = "download_file";
    const char *file_name = file.name().c_str();
    bool package = info.type() == component_proto::package;
    char target[UPDATER_PATH_SIZE];
    // With updates_dir "/opt/x/updates/", component "foo" and file "bar", the target is
    // "/opt/x/updates/foo/bar". An empty updates_dir must count as not placed, or the path would
    // become "foo/bar", relative to the working directory. Only packages use the target;
    // update_executable builds its own.
    bool placed = updates_dir[0] != '\0' &&
                  updater_format_path(target, sizeof target, "%s%s/%s", updates_dir, info.name().c_str(), file_name);
    if (package && !placed) {
        updater_report(F, UPDATER_HEALTH_ERROR, "ORQ00034", 0, "Path of file '%s' is too long", file_name);
        return false;
    }
    uint8_t digest[20];
    // Anything but exactly 20 decoded bytes stops here, before a source is contacted, because
    // every later step relies on the digest to accept a file.
    if (kiv_hex_decode(file.sha1().c_str(), -1, digest, sizeof digest) != (int32_t)sizeof digest) {
        // Reported, not only logged: the failure reply must name it.
        updater_report(F, UPDATER_HEALTH_ERROR, "ORQ00010", 0, "Invalid hash '%s' for file '%s'", file.sha1().c_str(),
                       file_name);
        return false;
    }
    // Comes before the sources, so a package file that still matches needs no network and succeeds
    // even with an empty source list.
    if (package && keep_existing(target, digest))
        return true;
    // Sources are tried in the order given, and a bad one only moves on to the next. With no
    // sources the loop is skipped and the download is reported as failed.
    for (int i = 0; i < file.sources_size(); i++) {
        const transport::uri &source = file.sources(i);
        const char *host = source.has_host() ? source.host().c_str() : NULL;
        uint16_t port = (uint16_t)source.port();
        const char *path = source.uri_ref().c_str();
        int schema = source_schema(source);
        if (schema != transport::http && schema != transport::https) {
            kiv_log(F, KIV_LOG_WARNING, "ORQ00009", 0, 0, "Unknown download protocol %d for file '%s' source %d",
                    schema, file_name, i);
            continue;
        }
        bool https = schema == transport::https;
        if (!package) {
            if (update_executable(host, port, https, path, digest, info.name().c_str(), info.version().c_str()))
                return true;
            continue;
        }
        // The digest vouches for the file, not the server.
        if (!kiv_http_download_ex(path, target, host, port, NULL, NULL, https, false, digest,
                                  KIV_HTTP_DOWNLOAD_EXECUTABLE))
            continue;
        kiv_log(F, KIV_LOG_TRACE, "ORQ00011", 0, 0, "Successfully downloaded '%s' from source %d '%s://%s:%hu%s'",
                file_name, i, https ? "https" : "http", host != NULL ? host : "(null)", port, path);
        return true;
    }
    updater_report(F, UPDATER_HEALTH_ERROR, "ORQ00012", 0, "Unable to download file %s", file_name);
    return false;
}

// Runs one command; logs its outcome with `code` and `what`.
static int32_t run_logged(const component_command &command, const component_info &info, const char *cwd,
                          int32_t timeout, const char *code, const char *what)
{
    int32_t status = 0;
    int32_t result = kiv_proto_run_command(command, info, cwd, &status, NULL, NULL, timeout);
    kiv_log("handle_install_component", KIV_LOG_TRACE, code, 0, 0,
            "%s %s command '%s' completed with result %d, exit status %d", info.name().c_str(), what,
            command.command_line().c_str(), result, status);
    return result;
}

// Install or start commands: the first success ends them, a reboot class
// fails at once, a failure tries the next one. No command at all is success.
static bool run_until_success(const google::protobuf::RepeatedPtrField<component_command> &commands,
                              const component_info &info, const char *cwd, int32_t timeout, const char *what,
                              const char *code, const char *reboot_code, const char *failed_code,
                              const char *failed_format)
{
    static const char *F = "handle_install_component";
    const char *name = info.name().c_str();
    // With three commands where the first returns FAILED and the second SUCCESS, the result is
    // true and the third never runs. A result other than these or REBOOT leaves the loop without
    // trying the rest, and is reported below as a failure.
    for (const component_command &command : commands) {
        int32_t result = run_logged(command, info, cwd, timeout, code, what);
        if (result == KIV_PROTO_COMMAND_SUCCESS)
            return true;
        if (result == KIV_PROTO_COMMAND_REBOOT) {
            updater_report(F, UPDATER_HEALTH_ERROR, reboot_code, 0,
                           "System restart is required to complete %s installation", name);
            return false;
        }
        if (result != KIV_PROTO_COMMAND_FAILED)
            break;
    }
    if (commands.empty())
        return true;
    updater_report(F, UPDATER_HEALTH_ERROR, failed_code, 0, failed_format, name);
    return false;
}

bool updater_install_package(const component_info &info, const char *package_dir, int32_t timeout)
{
    if (!run_until_success(info.install_command(), info, package_dir, timeout, "install", "ORQ00013", "ORQ00014",
                           "ORQ00015", "Component %s install failed"))
        return false;
    // A package without stop commands counts as stopped, so it gives no warning.
    bool stopped = info.stop_command_size() == 0;
    // Unlike install and start, any result but success, a reboot request included, just leads to
    // the next stop command.
    for (const component_command &command : info.stop_command()) {
        if (run_logged(command, info, NULL, timeout, "ORQ00016", "stop") == KIV_PROTO_COMMAND_SUCCESS) {
            stopped = true;
            break;
        }
    }
    // A component that would not stop may still start: the start commands decide.
    if (!stopped)
        updater_report("handle_install_component", UPDATER_HEALTH_WARNING, "ORQ00017", 0,
                       "Component %s stop command failed", info.name().c_str());
    // If this fails, its report replaces the text of a stop warning as the reply's reason; if it
    // succeeds, the warning does not change the success reply.
    return run_until_success(info.start_command(), info, NULL, timeout, "start", "ORQ00018", "ORQ00019", "ORQ00020",
                             "Component %s start failed");
}

int32_t handle_install_component(void)
{
    static const char *F = "handle_install_component";
    // A reference into the global message: info, name and version stay valid until the next
    // request is parsed.
    const component_info &info = updater_install_component_input.info();
    const char *name = info.name().c_str();
    const char *version = info.version().c_str();
    int type = info.type();
    // Without the flag, an executable must match exactly, which lets the controller ask for an
    // older one. With 2.3 installed and 2.1 requested, a package succeeds at once while an
    // executable is downloaded.
    bool strict = updater_install_component_input.has_strict() ? updater_install_component_input.strict()
                                                                : type == component_proto::executable;
    // Must come before names_are_safe, which skips the file names of everything that is not a
    // package.
    if (type != component_proto::executable && type != component_proto::package) {
        updater_report(F, UPDATER_HEALTH_ERROR, "ORQ00004", 0,
                       "Unable to install component %s: unknown component type %d", name, type);
        return updater_reply_failure();
    }
    if (!names_are_safe(info))
        return updater_reply_failure();
    if (is_component_present(name, version, type, &info, strict))
        return updater_reply_success();
    bool downloaded = download_file(info.file(), info);
    if (type == component_proto::executable)
        return downloaded ? updater_reply_success() : updater_reply_failure();

    // Stops at the first file that fails. Files already in place stay there, and keep_existing can
    // reuse them when the request is repeated.
    for (int i = 0; downloaded && i < info.other_files_size(); i++)
        downloaded = download_file(info.other_files(i), info);
    if (!downloaded)
        return updater_reply_failure();
    // Asked again now that the files are in place; if the version counts as present, no command is
    // run.
    if (is_component_present(name, version, type, &info, strict))
        return updater_reply_success();
    char package_dir[UPDATER_PATH_SIZE];
    if (!updater_format_path(package_dir, sizeof package_dir, "%s%s", updates_dir, name)) {
        updater_report(F, UPDATER_HEALTH_ERROR, "ORQ00034", 0, "Path of component %s is too long", name);
        return updater_reply_failure();
    }
    return updater_install_package(info, package_dir, UPDATER_BUILD_COMMAND_TIMEOUT) ? updater_reply_success()
                                                                                     : updater_reply_failure();
}
