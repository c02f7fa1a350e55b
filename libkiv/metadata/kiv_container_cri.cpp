// Containers of a Kubernetes node, asked from its container runtime (the CRI
// gRPC service of containerd or CRI-O on their unix sockets), and the entry
// point of container collection: CRI first, the docker command line after.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "../proto/cri_api.pb.h"
#include "kiv_buffer.h"
#include "kiv_container.h"
#include "kiv_dict.h"
#include "kiv_grpc.h"
#include "kiv_host_addr.h"
#include "kiv_http.h"
#include "kiv_http_conn.h"
#include "kiv_json.h"
#include "kiv_lock.h"
#include "kiv_log.h"
#include "kiv_time.h"

namespace cri = runtime::v1;

// Probed in this order, and the first runtime that answers is used. The cache keeps pointers into
// this table, which is why its strings must have static storage.
static const char *const kCriSockets[] = {"/run/containerd/containerd.sock", "/run/crio/crio.sock"};
// Tried in this order on each socket. The same runtime::v1 messages are sent for both; the version
// changes just the service name in the path and the version field of the Version request.
static const char *const kCriVersions[] = {"v1", "v1alpha2"};

// Each format takes exactly one %s, the API version, filled in by kiv_container_cri_call: with
// "v1alpha2" this one gives "/runtime.v1alpha2.RuntimeService/Version".
#define CRI_VERSION_PATH "/runtime.%s.RuntimeService/Version"
#define CRI_LIST_CONTAINERS_PATH "/runtime.%s.RuntimeService/ListContainers"
#define CRI_CONTAINER_STATUS_PATH "/runtime.%s.RuntimeService/ContainerStatus"
#define CRI_POD_STATUS_PATH "/runtime.%s.RuntimeService/PodSandboxStatus"
#define CRI_IMAGE_STATUS_PATH "/runtime.%s.ImageService/ImageStatus"
#define CRI_ATTACH_PATH "/runtime.%s.RuntimeService/Attach"

// The runtime found by the last successful probe; under the process-wide mutex.
static const char *g_cri_socket;
// Points into kCriVersions. Callers can therefore keep the pointer after the mutex is released and
// even after the cache is reset.
static const char *g_cri_version;
// Copied, unlike the two pointers above, because the reply they come from is gone when the probe
// returns. Longer texts are cut to 255 characters.
static char g_cri_name[256];
static char g_cri_runtime_version[256];

static char kLocalhost[] = "localhost";
static char kNoProxy[] = "";

// Fills in borrowed pointers to static strings, so the connection owns nothing and needs no
// cleanup of its own. Fields not named here are zero from the memset. A probe waits 5 seconds for
// the connection instead of 30 and is quiet, since a socket that does not answer is an expected
// outcome there.
static void init_conn(kiv_http_conn *conn, const char *socket, bool probe)
{
    memset(conn, 0, sizeof *conn);
    conn->host = kLocalhost;
    conn->unix_socket_path = const_cast<char *>(socket);
    conn->proxy = kNoProxy;
    conn->connect_timeout_ms = probe ? 5000 : 30000;
    conn->transfer_timeout_ms = 30000;
    conn->quiet = probe ? 1 : 0;
    conn->retry_on_server_errors = 1;
}

// A NULL or zero-sized output is skipped, which is how callers leave out what they do not need.
// Text that is too long is cut and still terminated.
static void copy_text(char *out, size_t size, const char *text)
{
    if (out != NULL && size > 0)
        snprintf(out, size, "%s", text);
}

// Fills the outputs that were given from the cache; true when a runtime is cached.
static bool fill_from_cache(kiv_http_conn *conn, const char **api_version, char *name, size_t name_size,
                            char *version, size_t version_size)
{
    // The caller must hold the process-wide mutex. The outputs are written even when nothing is
    // cached, with a NULL socket and version, so they mean something only after a true result.
    if (conn != NULL)
        init_conn(conn, g_cri_socket, false);
    if (api_version != NULL)
        *api_version = g_cri_version;
    copy_text(name, name_size, g_cri_name);
    copy_text(version, version_size, g_cri_runtime_version);
    return g_cri_socket != NULL;
}

bool kiv_container_cri_call(kiv_socket *session, const char *path_format, const char *api_version,
                            bool allow_partial, const google::protobuf::MessageLite &request,
                            google::protobuf::MessageLite *response)
{
    char path[256];
    snprintf(path, sizeof(path), path_format, api_version);
    // With 3 attempts, a reset of the first call logs "attempt 2 of 3" and asks again, and a reset
    // of the third returns false. Any other failure ends the loop at once.
    for (int attempt = 1;; attempt++) {
        if (kiv_grpc_call(session, path, allow_partial, request, response))
            return true;
        // CRI calls only read, so they can be asked again. containerd answers
        // some calls trailers-only while the request body is still on its
        // way; under load libcurl then reports the stream as reset and drops
        // an answer that had arrived. Other failures are the runtime's answer.
        if (kiv_http_get_transfer_result(session) != KIV_HTTP_STREAM_ERROR || attempt >= KIV_CRI_CALL_ATTEMPTS)
            return false;
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV02249", 0, 0, "CRI call '%s' reset by the runtime, attempt %d of %d",
                path, attempt + 1, KIV_CRI_CALL_ATTEMPTS);
    }
}

// One Version call on an open probe session; true when the reply names
// anything at all.
static bool probe_version(kiv_socket *session, const char *api_version, cri::VersionResponse *reply)
{
    cri::VersionRequest request;
    request.set_version(api_version);
    if (!kiv_container_cri_call(session, CRI_VERSION_PATH, api_version, false, request, reply))
        return false;
    // Unset fields read as empty strings, so a call that succeeds with an empty message is not
    // taken for a runtime.
    return !reply->version().empty() || !reply->runtime_name().empty() || !reply->runtime_version().empty() ||
           !reply->runtime_api_version().empty();
}

bool kiv_container_has_cri_api(kiv_http_conn *conn, const char **api_version, char *name, size_t name_size,
                               char *version, size_t version_size)
{
    {
        // The block ends the lock before probing starts, since connecting and calling can take
        // seconds. Two threads may then probe at the same time; each stores a complete result
        // under the lock, so the cached fields still belong together.
        kiv_global_lock_guard guard;
        if (fill_from_cache(conn, api_version, name, name_size, version, version_size))
            return true;
    }
    for (const char *socket : kCriSockets) {
        // A missing socket file is the normal case on many hosts and is ruled out here without a
        // connection attempt.
        if (access(socket, F_OK) != 0) {
            kiv_log(__func__, KIV_LOG_TRACE, "KIV02230", 0, errno, "CRI socket '%s' not available", socket);
            continue;
        }
        kiv_log(__func__, KIV_LOG_TRACE, "KIV02231", 0, 0, "Trying CRI socket '%s'", socket);
        kiv_http_conn probe;
        init_conn(&probe, socket, true);
        kiv_socket *session = kiv_grpc_connect(&probe);
        if (session == NULL)
            continue;
        const char *found = NULL;
        cri::VersionResponse reply;
        for (const char *v : kCriVersions) {
            kiv_log(__func__, KIV_LOG_TRACE, "KIV02232", 0, 0, "Trying CRI version '%s'", v);
            if (probe_version(session, v, &reply)) {
                found = v;
                break;
            }
        }
        // Closed here for both outcomes, before the loop moves on or returns. The probe session is
        // not reused; callers connect again with the parameters they get.
        kiv_grpc_close(&session);
        if (found == NULL)
            continue;
        // Held until the return, so the fields are stored, logged and read back as one step.
        kiv_global_lock_guard guard;
        g_cri_socket = socket;
        g_cri_version = found;
        // A runtime that leaves out its name is called "cri", and one that leaves out its version
        // gets the API version, for example "v1", so neither cached text is empty.
        copy_text(g_cri_name, sizeof(g_cri_name), reply.runtime_name().empty() ? "cri" : reply.runtime_name().c_str());
        copy_text(g_cri_runtime_version, sizeof(g_cri_runtime_version),
                  reply.runtime_version().empty() ? found : reply.runtime_version().c_str());
        kiv_log(__func__, KIV_LOG_TRACE, "KIV02233", 0, 0, "Found CRI socket '%s', API version '%s', engine '%s-%s'",
                socket, found, g_cri_name, g_cri_runtime_version);
        // Sets up the caller's connection afresh with the normal timeouts; the probe's own
        // parameters are not handed out.
        return fill_from_cache(conn, api_version, name, name_size, version, version_size);
    }
    kiv_log(__func__, KIV_LOG_TRACE, "KIV02234", 0, 0, "CRI API socket not found");
    return false;
}

// The texts are cleared with the pointers, because fill_from_cache copies them out even when no
// runtime is cached.
void kiv_container_reset_cri_cache(void)
{
    kiv_global_lock_guard guard;
    g_cri_socket = NULL;
    g_cri_version = NULL;
    g_cri_name[0] = '\0';
    g_cri_runtime_version[0] = '\0';
}

bool compare_container_ids(const cri::Container &a, const cri::Container &b)
{
    // std::string compares bytes as unsigned, a proper prefix first.
    return a.id() < b.id();
}

// The verbose info of a reply ("info" member of its info map) as JSON; NULL
// when absent or not JSON.
static json_t *verbose_info(const google::protobuf::Map<std::string, std::string> &info)
{
    auto it = info.find("info");
    if (it == info.end())
        return NULL;
    // The caller owns the parsed document and gives it back with kiv_json_release.
    return kiv_json_load(it->second.c_str(), false);
}

// The member at `path` (NULL-terminated member names) when every step is an object.
static int json_path(const json_t *json, const char *const *path, kiv_json_value *out)
{
    // For the path "linux", "security_context" the loop reads linux from the top object, then
    // security_context from that. A step through anything but an object returns early and leaves
    // *out untouched, so the result type has to be checked before the value is used. Callers
    // finish with the value before they release the document.
    kiv_json_value v;
    int type = kiv_json_get_value(json, &v);
    for (; *path != NULL; path++) {
        if (type != KIV_JSON_OBJECT)
            return KIV_JSON_NONE;
        type = kiv_json_object_get(v.json, *path, &v);
    }
    *out = v;
    return type;
}

// The pid of a container's verbose info: an integer, or a string of decimal
// digits only; 0 when absent, malformed or out of range.
static int32_t info_pid(const json_t *info)
{
    static const char *const kPid[] = {"pid", NULL};
    kiv_json_value v;
    switch (json_path(info, kPid, &v)) {
    case KIV_JSON_INTEGER:
        // Zero, negative numbers and values above INT32_MAX all become 0, which the caller treats
        // as having no pid.
        return v.integer > 0 && v.integer <= INT32_MAX ? (int32_t)v.integer : 0;
    case KIV_JSON_STRING: {
        // INT32_MAX has 10 digits, so longer texts cannot fit. The cap also keeps the sum below
        // within int64_t: the largest input is 9999999999. The strlen comparison rejects a text
        // with a zero byte inside.
        if (v.str.length == 0 || v.str.length > 10 || strlen(v.str.text) != v.str.length)
            return 0;
        int64_t pid = 0;
        for (size_t i = 0; i < v.str.length; i++) {
            if (!isdigit((unsigned char)v.str.text[i]))
                return 0;
            // "4242" runs through 4, 42, 424 and 4242.
            pid = pid * 10 + (v.str.text[i] - '0');
        }
        // Ten digits can still be too many: "2147483648" passes the length test and becomes 0
        // here.
        return pid <= INT32_MAX ? (int32_t)pid : 0;
    }
    default:
        return 0;
    }
}

// Labels and annotations in key order, so that which of two equal names wins
// does not depend on the order a map happens to hold them in.
static void add_labels(const google::protobuf::Map<std::string, std::string> &labels,
                       const google::protobuf::Map<std::string, std::string> &annotations, kiv_dict::dict *container,
                       kiv_container_labels *state)
{
    // Labels go first and annotations after them, all through the same state, so precedence
    // follows the order of these calls.
    std::map<std::string, std::string> sorted(labels.begin(), labels.end());
    for (const auto &label : sorted)
        add_container_label(label.first.c_str(), label.second.c_str(), container, state);
    sorted.clear();
    // The prefix keeps an annotation apart from a label of the same name. Empty names are dropped
    // before it is added, because "annotation." alone would no longer look empty to
    // add_container_label.
    for (const auto &a : annotations)
        if (!a.first.empty())
            sorted["annotation." + a.first] = a.second;
    for (const auto &a : sorted)
        add_container_label(a.first.c_str(), a.second.c_str(), container, state);
}

static void add_iso_time(kiv_dict::dict *d, const char *key, int64_t nanoseconds)
{
    char text[64];
    // A time that cannot be formatted leaves the key out.
    if (kiv_time_format_iso8601(nanoseconds, KIV_TIME_NANOSECONDS, text, sizeof(text)) == 0)
        kiv_dict_add_str(d, key, text);
}

// What the pod adds to the container: its network mode, addresses, labels,
// host name, security context and port mappings. False when the pod could not
// be read.
static bool add_pod_details(kiv_socket *session, const char *api_version, const char *container_id,
                            const char *pod_id, kiv_dict::dict *container, kiv_container_labels *state,
                            kiv_dict::list *security, kiv_buffer *scratch, kiv_buffer *host_lists,
                            kiv_buffer *container_lists, bool *host_network, bool *pod_addresses)
{
    cri::PodSandboxStatusRequest request;
    request.set_pod_sandbox_id(pod_id);
    // Without verbose the reply has no info map, and the host name, security context and port
    // mappings below come from there.
    request.set_verbose(true);
    cri::PodSandboxStatusResponse reply;
    // A reply without a status reads as one with an empty id, so this catches a call that
    // succeeded but described no pod.
    if (!kiv_container_cri_call(session, CRI_POD_STATUS_PATH, api_version, false, request, &reply) ||
        reply.status().id().empty()) {
        kiv_log(__func__, KIV_LOG_WARNING, "KIV02241", 0, 0, "Failed to get pod info for container '%s'", container_id);
        return false;
    }
    const cri::PodSandboxStatus &pod = reply.status();
    kiv_dict_add_str(container, "pod", pod_id);
    const cri::NamespaceOption &ns = pod.linux().namespaces().options();
    // Modes that share a network carry the owner after the colon, such as "container:" and an id.
    // NODE is also reported to the caller, which needs it for the host name decision.
    switch (ns.network()) {
    case cri::NODE:
        kiv_dict_add_str(container, "network_mode", "host");
        *host_network = true;
        break;
    case cri::TARGET:
        kiv_dict_add_str(container, "network_mode", ("container:" + ns.target_id()).c_str());
        break;
    case cri::CONTAINER:
        kiv_dict_add_str(container, "network_mode", (std::string("container:") + container_id).c_str());
        break;
    case cri::POD:
        kiv_dict_add_str(container, "network_mode", (std::string("pod:") + pod_id).c_str());
        break;
    default:
        break;
    }

    // The primary address comes first, then the additional ones, such as the second family of a
    // dual-stack pod.
    std::vector<std::string> ips;
    if (!pod.network().ip().empty())
        ips.push_back(pod.network().ip());
    for (const cri::PodIP &ip : pod.network().additional_ips())
        if (!ip.ip().empty())
            ips.push_back(ip.ip());
    for (const std::string &ip : ips) {
        // Each address joins the container's lists and the host's. *pod_addresses tells the caller
        // that there is something to report even if the network namespace cannot be entered.
        kiv_host_add_metadata_text_addr(ip.c_str(), NULL, container_lists, NULL);
        kiv_host_add_metadata_text_addr(ip.c_str(), NULL, host_lists, NULL);
        *pod_addresses = true;
    }

    // The container's own labels went through the same state before this call, so its value wins
    // over the pod's for an equal name.
    add_labels(pod.labels(), pod.annotations(), container, state);

    json_t *info = verbose_info(reply.info());
    // Not a failure: what was added so far stays, and just the parts below are missing.
    if (info == NULL) {
        kiv_log(__func__, KIV_LOG_TRACE, "KIV02239", 0, 0, "No extended pod info for container '%s'", container_id);
        return true;
    }
    static const char *const kConfig[] = {"config", NULL};
    static const char *const kHostname[] = {"hostname", NULL};
    static const char *const kSecurity[] = {"linux", "security_context", NULL};
    static const char *const kPorts[] = {"port_mappings", NULL};
    static const char *const kSpecHostname[] = {"runtimeSpec", "hostname", NULL};
    kiv_json_value config, v;
    // Set when the pod's configuration names the host; the runtime spec's host name is the
    // fallback.
    bool named = false;
    if (json_path(info, kConfig, &config) == KIV_JSON_OBJECT) {
        if (json_path(config.json, kHostname, &v) == KIV_JSON_STRING && v.str.length > 0) {
            kiv_dict_add_str(container, "local_hostname", v.str.text);
            named = true;
        }
        // Joins the settings the container itself gave; the caller removes the duplicates once
        // both are in.
        if (json_path(config.json, kSecurity, &v) == KIV_JSON_OBJECT)
            add_json_values(v.json, true, security, NULL, scratch);
        // Used when neither labels nor annotations have produced a mapping, so an entry does not
        // get two "port_mapping" keys.
        if (state->ports_pending && json_path(config.json, kPorts, &v) == KIV_JSON_ARRAY &&
            add_port_mappings(v.json, "container_port", "protocol", "host_ip", "host_port", container))
            state->ports_pending = false;
    }
    if (!named && json_path(info, kSpecHostname, &v) == KIV_JSON_STRING && v.str.length > 0)
        kiv_dict_add_str(container, "local_hostname", v.str.text);
    kiv_json_release(&info);
    return true;
}

// Every reason to skip a container is checked before anything is created in `doc`, so a skipped
// one leaves no partial entry and no empty list. `meta` and `containers` carry the created nodes
// from one call to the next.
bool get_cri_container_details(kiv_socket *session, const char *api_version, const char *container_id,
                               const char *pod_id, const char *image_ref, kiv_dict::dict *doc,
                               kiv_dict::dict **meta, kiv_dict::list **containers, kiv_buffer *scratch,
                               kiv_buffer *host_lists, kiv_buffer *container_lists)
{
    kiv_log(__func__, KIV_LOG_TRACE, "KIV02235", 0, 0, "Inspecting container '%s' (pod '%s', image '%s')",
            container_id, pod_id, image_ref);
    if (image_ref[0] == '\0') {
        kiv_log(__func__, KIV_LOG_WARNING, "KIV02243", 0, 0, "Skipping container '%s' (no image)", container_id);
        return false;
    }
    cri::ContainerStatusRequest request;
    request.set_container_id(container_id);
    request.set_verbose(true);
    cri::ContainerStatusResponse reply;
    if (!kiv_container_cri_call(session, CRI_CONTAINER_STATUS_PATH, api_version, false, request, &reply) ||
        reply.status().id().empty()) {
        kiv_log(__func__, KIV_LOG_WARNING, "KIV02242", 0, 0, "Skipping container '%s' (failed to get details)",
                container_id);
        return false;
    }
    const cri::ContainerStatus &status = reply.status();
    // Checked although the listing asked for running containers: one may have stopped between the
    // two calls.
    if (status.state() != cri::CONTAINER_RUNNING) {
        kiv_log(__func__, KIV_LOG_TRACE, "KIV02238", 0, 0, "Skipping container '%s' (not running)", container_id);
        return false;
    }
    json_t *info = verbose_info(reply.info());
    // The pid is found nowhere else in the reply, so without this info the container cannot be
    // reported.
    if (info == NULL) {
        kiv_log(__func__, KIV_LOG_WARNING, "KIV02236", 0, 0, "Skipping container '%s' (no extended info)",
                container_id);
        return false;
    }
    int32_t pid = info_pid(info);
    if (pid == 0) {
        kiv_log(__func__, KIV_LOG_WARNING, "KIV02237", 0, 0, "Skipping container '%s' (no pid)", container_id);
        kiv_json_release(&info);
        return false;
    }

    if (*meta == NULL)
        *meta = kiv_dict_add_dict(doc, "container_metadata");
    if (*containers == NULL)
        *containers = kiv_dict_add_list(*meta, "containers");
    kiv_dict::dict *c = kiv_dict_list_add_dict(*containers);
    // The lists are reused from container to container; without this the addresses of the previous
    // one would show up here.
    for (int i = 0; i < 4; i++)
        kiv_buffer_clear(&container_lists[i]);

    kiv_dict_add_str(c, "id", container_id);
    // The reference stays here until resolve_images replaces it with the image's id, once the
    // images are known.
    kiv_dict_add_str(c, "image", image_ref);
    kiv_dict_add_int(c, "pid", pid);
    if (!status.metadata().name().empty())
        kiv_dict_add_str(c, "name", status.metadata().name().c_str());
    // In nanoseconds since the epoch; zero or less counts as not given.
    if (status.created_at() > 0)
        add_iso_time(c, "created", status.created_at());

    // One state per container, shared with add_pod_details below, so that the rule about the first
    // value spans both sources but not two containers.
    kiv_container_labels state;
    add_labels(status.labels(), status.annotations(), c, &state);

    // Collects the settings of the container and then of the pod. It is kept apart from the entry
    // because both may have none.
    kiv_dict::dict scratch_doc;
    kiv_dict::list *security = kiv_dict_add_list(&scratch_doc, "security_opt");
    static const char *const kSecurity[] = {"config", "linux", "security_context", NULL};
    static const char *const kArgs[] = {"runtimeSpec", "process", "args", NULL};
    kiv_json_value v;
    if (json_path(info, kSecurity, &v) == KIV_JSON_OBJECT)
        add_json_values(v.json, true, security, NULL, scratch);
    // Empty arguments are kept, so positions stay true: kiv_container_get_meta_info compares the
    // positions of neighbouring arguments.
    if (json_path(info, kArgs, &v) == KIV_JSON_ARRAY)
        add_json_string_list(v.json, "command", true, c);
    kiv_json_release(&info);

    bool host_network = false, pod_addresses = false;
    // The result is not needed: if the pod cannot be read, the container is still reported with
    // what is known of it.
    if (pod_id[0] != '\0')
        add_pod_details(session, api_version, container_id, pod_id, c, &state, security, scratch, host_lists,
                        container_lists, &host_network, &pod_addresses);

    if (security->elem_size() > 0) {
        // Container and pod often state the same setting; a line such as privileged=false given by
        // both is kept once.
        kiv_dict_list_sort(security, KIV_DICT_SORT | KIV_DICT_UNIQUE, 0, 0);
        c->add_elem()->Swap(scratch_doc.mutable_elem(0));
    }
    // Without a flag the key is left out, since 0 would be written as "docker".
    if (state.orchestrator != 0)
        kiv_container_set_orchestrator_type(state.orchestrator, c);

    // get_container_ips stands first because it has to run in any case: it fills the lists. When
    // it fails, the addresses the pod reported are still written.
    if (get_container_ips(pid, container_lists, host_lists) || pod_addresses) {
        // The first four lists are the container's; the remaining ones are empty.
        kiv_buffer all[KIV_ADDR_LISTS] = {container_lists[0], container_lists[1], container_lists[2],
                                          container_lists[3]};
        // Read after add_pod_details, which is what sets the host name. The last argument is true
        // just for a container on the host's network for which no host name was found.
        bool named = kiv_dict_find(c, "local_hostname", false) != NULL;
        kiv_host_add_addresses(c, all, false, host_network && !named);
    }
    return true;
}

// The image's annotations and config labels, typed, as its "labels".
static void add_image_labels(const cri::Image &image, const json_t *config, kiv_dict::dict *entry,
                             kiv_buffer *scratch)
{
    // Built apart from the entry, so an image with neither annotations nor labels gets no empty
    // "labels".
    kiv_dict::dict labels;
    std::map<std::string, std::string> sorted;
    for (const auto &a : image.spec().annotations())
        if (!a.first.empty())
            sorted["annotation." + a.first] = a.second;
    for (const auto &a : sorted)
        kiv_dict_add_field(&labels, a.first.c_str(), a.second.c_str());
    static const char *const kLabels[] = {"Labels", NULL};
    kiv_json_value v;
    // A missing config is passed as NULL; the annotations alone then make up the labels.
    if (config != NULL && json_path(config, kLabels, &v) == KIV_JSON_OBJECT)
        add_json_values(v.json, false, NULL, &labels, scratch);
    if (labels.elem_size() > 0)
        kiv_dict_add_dict(entry, "labels")->Swap(&labels);
}

static void add_name_list(const google::protobuf::RepeatedPtrField<std::string> &names, const char *key,
                          kiv_dict::dict *entry)
{
    kiv_dict::dict scratch;
    kiv_dict::list *list = kiv_dict_add_list(&scratch, key);
    for (const std::string &name : names) {
        const char *shortened = short_image_name(name.c_str());
        // A name that consisted of nothing but the registry prefix is empty after shortening and
        // is left out.
        if (shortened[0] != '\0')
            kiv_dict_list_add_str(list, shortened);
    }
    if (list->elem_size() == 0)
        return;
    // Shortening can make two names equal, for example when an image is listed both with and
    // without the default registry; one of them is kept.
    kiv_dict_list_sort(list, KIV_DICT_SORT | KIV_DICT_UNIQUE, 0, 0);
    entry->add_elem()->Swap(scratch.mutable_elem(0));
}

static bool is_bare_digest(const std::string &id)
{
    // A SHA-256 digest has 32 bytes, hence 64 hex digits. Upper-case digits do not count, as
    // digests are written in lower case.
    if (id.size() != 64)
        return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

void get_cri_image_details(kiv_socket *session, const char *api_version, const char *image_ref,
                           kiv_dict::dict *entry, kiv_buffer *scratch)
{
    kiv_log(__func__, KIV_LOG_TRACE, "KIV02239", 0, 0, "Inspecting image '%s'", image_ref);
    cri::ImageStatusRequest request;
    request.mutable_image()->set_image(image_ref);
    request.set_verbose(true);
    cri::ImageStatusResponse reply;
    // A failed call leaves the reply empty: the entry still names the image.
    kiv_container_cri_call(session, CRI_IMAGE_STATUS_PATH, api_version, false, request, &reply);
    const cri::Image &image = reply.image();

    // Some runtimes give the digest without its algorithm, so the prefix is added to make ids
    // comparable. An id already in another form is kept, and without one the reference serves as
    // the id, so the entry has an id in each case.
    std::string id = image.id();
    if (is_bare_digest(id))
        id = "sha256:" + id;
    else if (id.empty())
        id = image_ref;
    kiv_dict_add_str(entry, "id", id.c_str());
    // resolve_images finds the entry by this text, so it has to be exactly the reference the
    // container gave.
    kiv_dict_add_str(entry, "ref", image_ref);
    add_name_list(image.repo_tags(), "repo_tags", entry);
    add_name_list(image.repo_digests(), "repo_digests", entry);
    // Zero means the size is unknown and is left out. It is passed as decimal text, since an image
    // of 3000000000 bytes would not fit an int32_t.
    if (image.size() != 0) {
        char size[32];
        snprintf(size, sizeof(size), "%llu", (unsigned long long)image.size());
        kiv_dict_add_field(entry, "size", size);
    }

    json_t *info = verbose_info(reply.info());
    static const char *const kImageConfig[] = {"imageSpec", NULL};
    kiv_json_value image_config;
    if (json_path(info, kImageConfig, &image_config) != KIV_JSON_OBJECT) {
        kiv_log(__func__, KIV_LOG_TRACE, "KIV02244", 0, 0, "No extended info for image '%s'", image_ref);
        // The annotations come from the plain reply, so they can be reported without the extended
        // info.
        add_image_labels(image, NULL, entry, scratch);
        kiv_json_release(&info);
        return;
    }
    static const char *const kCreated[] = {"created", NULL};
    static const char *const kAuthor[] = {"author", NULL};
    static const char *const kLayers[] = {"rootfs", "diff_ids", NULL};
    static const char *const kConfig[] = {"config", NULL};
    static const char *const kCmd[] = {"Cmd", NULL};
    static const char *const kEntrypoint[] = {"Entrypoint", NULL};
    kiv_json_value v;
    // Either a number of nanoseconds, which is formatted, or a text, which is taken as it stands.
    switch (json_path(image_config.json, kCreated, &v)) {
    case KIV_JSON_INTEGER:
        if (v.integer > 0)
            add_iso_time(entry, "created", v.integer);
        break;
    case KIV_JSON_STRING:
        if (v.str.length > 0)
            kiv_dict_add_str(entry, "created", v.str.text);
        break;
    default:
        break;
    }
    if (json_path(image_config.json, kAuthor, &v) == KIV_JSON_STRING && v.str.length > 0)
        kiv_dict_add_str(entry, "author", v.str.text);
    // The layers stay in the order of the array, which runs from the base layer upwards; the list
    // must not be sorted like the names.
    if (json_path(image_config.json, kLayers, &v) == KIV_JSON_ARRAY)
        add_json_string_list(v.json, "layers", false, entry);
    kiv_json_value config;
    if (json_path(image_config.json, kConfig, &config) == KIV_JSON_OBJECT) {
        if (json_path(config.json, kCmd, &v) == KIV_JSON_ARRAY)
            add_json_string_list(v.json, "command", true, entry);
        if (json_path(config.json, kEntrypoint, &v) == KIV_JSON_ARRAY)
            add_json_string_list(v.json, "entry_point", true, entry);
        add_image_labels(image, config.json, entry, scratch);
    } else {
        kiv_log(__func__, KIV_LOG_TRACE, "KIV02245", 0, 0, "No config info for image '%s'", image_ref);
        add_image_labels(image, NULL, entry, scratch);
    }
    kiv_json_release(&info);
}

// Unlike the helper of the same name in kiv_container.cpp, this gives NULL for an absent member,
// and the callers here test for that.
static const char *member_str(const kiv_dict::dict *d, const char *key)
{
    return kiv_dict_elem_get_str(kiv_dict_find(d, key, false));
}

// Containers name the image they were started from by reference; the image
// entry found for it gives them its id and its labels. Images several
// references resolved to are reported once.
static void resolve_images(kiv_dict::dict *meta)
{
    // collect_cri sorts `meta` just before this call, and the lookups here pass true. A member
    // added to a container is therefore put in order before it is looked up again.
    kiv_dict::list *containers = kiv_dict_elem_mutable_list(kiv_dict_find_mutable(meta, "containers", true));
    kiv_dict::list *images = kiv_dict_elem_mutable_list(kiv_dict_find_mutable(meta, "images", true));
    if (containers == NULL || images == NULL)
        return;
    // The images were added in the order of their references.
    for (kiv_dict::value &cv : *containers->mutable_elem()) {
        kiv_dict::dict *c = kiv_dict_value_mutable_dict(&cv);
        const char *ref = c != NULL ? member_str(c, "image") : NULL;
        if (ref == NULL)
            continue;
        // A value with nothing but a "ref", which is all that kiv_container_value_str_less reads,
        // serves as the search key.
        kiv_dict::value probe;
        kiv_dict_add_str(probe.mutable_dict(), "ref", ref);
        const kiv_dict::value *found = kiv_dict_list_find_value(images, &probe, kiv_container_value_str_less, true);
        const kiv_dict::dict *image = kiv_dict_value_get_dict(found);
        const char *found_ref = member_str(image, "ref");
        // The search works by order, so what it returns is accepted only if its reference is the
        // same text.
        if (found_ref == NULL || strcmp(found_ref, ref) != 0)
            continue;
        const char *id = member_str(image, "id");
        const kiv_dict::dict *labels = kiv_dict_elem_get_dict(kiv_dict_find(image, "labels", true));
        // Replaces the text `ref` was read from, so `ref` must not be used from here on.
        if (id != NULL)
            *kiv_dict_elem_mutable_str(kiv_dict_find_mutable(c, "image", true)) = id;
        if (labels == NULL)
            continue;
        // A container without labels of its own gets the key first, so that the image's labels
        // have somewhere to go.
        kiv_dict::elem *own = kiv_dict_find_mutable(c, "labels", true);
        if (own == NULL) {
            kiv_dict_add_dict(c, "labels");
            kiv_dict_sort(c, KIV_DICT_SORT, 0, 0);
            own = kiv_dict_find_mutable(c, "labels", true);
        }
        kiv_dict_merge(kiv_dict_elem_mutable_dict(own), labels, true);
    }
    // Two references, say a tag and a digest, can lead to the same id and leave one entry here.
    // This has to come last: it replaces the order by reference that the searches above depend on.
    kiv_dict_list_sort_by(images, kiv_container_value_id_less, kiv_container_value_id_equal);
}

// CRI_NONE means that no runtime answers, CRI_FAILED that a known runtime could not be connected
// to or asked, and CRI_LISTED that the listing succeeded, even if it was empty.
enum cri_round { CRI_NONE, CRI_FAILED, CRI_LISTED };

// One CRI round; with CRI_LISTED, `listed` is the number of running
// containers the runtime listed.
static cri_round collect_cri(kiv_dict::dict *doc, kiv_buffer *host_lists, int *listed)
{
    kiv_http_conn conn;
    const char *api_version = NULL;
    char name[256], version[256];
    if (!kiv_container_has_cri_api(&conn, &api_version, name, sizeof(name), version, sizeof(version)))
        return CRI_NONE;
    kiv_socket *session = kiv_grpc_connect(&conn);
    cri::ListContainersRequest request;
    request.mutable_filter()->mutable_state()->set_state(cri::CONTAINER_RUNNING);
    cri::ListContainersResponse reply;
    if (session == NULL ||
        !kiv_container_cri_call(session, CRI_LIST_CONTAINERS_PATH, api_version, false, request, &reply)) {
        kiv_log(__func__, KIV_LOG_WARNING, "KIV02240", 0, 0, "CRI API detected but gRPC failed");
        kiv_grpc_close(&session);
        // The runtime may have been replaced or moved since it was cached. With the cache cleared,
        // the caller's second round probes again.
        kiv_container_reset_cri_cache();
        return CRI_FAILED;
    }
    *listed = reply.containers_size();
    auto *list = reply.mutable_containers();
    // Sorts the pointers, so the messages themselves stay where they are. The entries then come
    // out in the same order whatever order the runtime listed them in.
    std::sort(list->pointer_begin(), list->pointer_end(),
              [](const cri::Container *a, const cri::Container *b) { return compare_container_ids(*a, *b); });

    kiv_dict::dict *meta = NULL;
    kiv_dict::list *containers = NULL;
    kiv_buffer scratch = {};
    kiv_buffer container_lists[4] = {};
    // Each image is asked for once, however many containers use it, and images of skipped
    // containers are not asked for. The set also yields the references in byte order, which the
    // search in resolve_images needs.
    std::set<std::string> refs;
    for (const cri::Container &c : reply.containers()) {
        if (c.id().empty())
            continue;
        if (get_cri_container_details(session, api_version, c.id().c_str(), c.pod_sandbox_id().c_str(),
                                      c.image_ref().c_str(), doc, &meta, &containers, &scratch, host_lists,
                                      container_lists))
            refs.insert(c.image_ref());
    }
    // The container lists are done with, while `scratch` is still needed for the images.
    kiv_host_free_lists(container_lists, 4);
    kiv_dict::list *images = NULL;
    for (const std::string &ref : refs) {
        if (meta == NULL)
            meta = kiv_dict_add_dict(doc, "container_metadata");
        if (images == NULL)
            images = kiv_dict_add_list(meta, "images");
        get_cri_image_details(session, api_version, ref.c_str(), kiv_dict_list_add_dict(images), &scratch);
    }
    kiv_buffer_free(&scratch);
    kiv_grpc_close(&session);
    // Still NULL when no container was accepted; the document then gets no "container_metadata"
    // from this round.
    if (meta != NULL) {
        kiv_dict_add_str(meta, "runtime_name", name);
        kiv_dict_add_str(meta, "runtime_version", version);
        kiv_dict_sort(meta, KIV_DICT_SORT, KIV_DICT_SORT | KIV_DICT_UNIQUE, 0);
        resolve_images(meta);
    }
    // Also when every listed container was skipped: the caller decides by the number listed, not
    // by the number reported.
    return CRI_LISTED;
}

void kiv_container_get_local_metadata(kiv_dict::dict *doc, kiv_buffer *host_lists)
{
    // The second round is for a cached runtime that has gone away: the first fails and clears the
    // cache, and the second probes anew. If that fails too, the docker command line is asked.
    for (int round = 0; round < 2; round++) {
        int listed = 0;
        cri_round result = collect_cri(doc, host_lists, &listed);
        if (result == CRI_NONE)
            break;
        // A docker engine that runs on the node's containerd keeps its
        // containers out of CRI's view: an empty list sends us to docker.
        if (result == CRI_LISTED) {
            // The runtime does have containers, so docker is not asked, even if none of them could
            // be reported.
            if (listed > 0)
                return;
            break;
        }
    }
    kiv_container_get_docker_metadata(doc, host_lists);
}

bool kiv_container_get_cri_attach_url(const char *container_id, bool out, bool err, char *url, size_t size)
{
    // Cleared first, so each false result leaves an empty string rather than old contents.
    if (url != NULL && size > 0)
        url[0] = '\0';
    kiv_http_conn conn;
    const char *api_version = NULL;
    if (!kiv_container_has_cri_api(&conn, &api_version, NULL, 0, NULL, 0))
        return false;
    kiv_socket *session = kiv_grpc_connect(&conn);
    if (session == NULL)
        return false;
    // The reply carries the one-time token, so the session's log level is set before the call is
    // made.
    kiv_grpc_set_log_level(session, KIV_LOG_WARNING);
    cri::AttachRequest request;
    request.set_container_id(container_id);
    request.set_stdout(out);
    request.set_stderr(err);
    cri::AttachResponse reply;
    bool called = kiv_container_cri_call(session, CRI_ATTACH_PATH, api_version, true, request, &reply);
    // Closed before the outcome is looked at, so no return below has to do it. The reply is a
    // separate message and stays valid.
    kiv_grpc_close(&session);
    if (!called)
        return false;
    const std::string &found = reply.url();
    if (found.empty()) {
        kiv_log(__func__, KIV_LOG_WARNING, "KIV02248", 0, 0, "Empty attach URL for container '%s'", container_id);
        return false;
    }
    // `size` includes the terminator: a URL of 100 characters needs 101 bytes, and with 100 it is
    // refused. It is not cut, since a shortened token would be useless.
    if (url == NULL || found.size() >= size) {
        // The URL's path is a one-time token that lets anyone attach to the
        // container's streams: logs show it masked.
        char shown[512];
        kiv_http_mask_url(found.c_str(), true, shown, sizeof(shown));
        kiv_log(__func__, KIV_LOG_ERROR, "KIV02247", 0, 0, "Attach URL is too large for container '%s' (%lld > %lld): '%s'",
                container_id, (long long)found.size(), (long long)size - 1, shown);
        return false;
    }
    // The extra byte is the terminator; the test above has made room for it.
    memcpy(url, found.c_str(), found.size() + 1);
    return true;
}
