#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kiv_buffer.h"

// The container part of the host document ("container_metadata") and what its
// sources (CRI, docker, ECS) share: labels and the orchestrator type, port
// mappings and values from JSON, image names, the addresses inside a
// container's network namespace.

struct json_t;
namespace kiv_dict {
class dict;
class list;
class value;
}
namespace host_metadata {
class metadata;
}
namespace runtime { namespace v1 { class Container; } }
namespace google { namespace protobuf { class MessageLite; } }
struct kiv_http_conn;
struct kiv_socket;

// Orchestrator flags of a container, set by its well-known labels.
enum {
    KIV_ORCHESTRATOR_KUBERNETES = 1,
    KIV_ORCHESTRATOR_ECS = 2,
};

// What a source keeps about one container while it applies its labels.
struct kiv_container_labels {
    kiv_dict::dict *labels = nullptr;   // the entry's "labels", made at first use
    uint32_t orchestrator = 0;          // KIV_ORCHESTRATOR_* flags
    std::set<std::string> taken;        // label names applied so far
    bool ports_pending = true;          // no "port_mapping" yet
};

// Applies one label to the container entry: a well-known one becomes its own
// key, any other goes into "labels"; the first value of a name wins.
void add_container_label(const char *name, const char *value, kiv_dict::dict *container,
                         kiv_container_labels *state);
// "orchestrator_type" for flags 0 to 3 ("docker", "kubernetes", "ecs", "eks").
void kiv_container_set_orchestrator_type(uint32_t flags, kiv_dict::dict *container);
// "port_mapping" from a JSON array of objects with the given member names;
// true when it was added.
bool add_port_mappings(const json_t *array, const char *port_member, const char *protocol_member,
                       const char *ip_member, const char *external_port_member, kiv_dict::dict *container);
// The object's members as "name=value" texts appended to `list` (text form)
// or as typed values in `dict`. `scratch` is reused between calls.
void add_json_values(const json_t *object, bool text_form, kiv_dict::list *list, kiv_dict::dict *dict,
                     kiv_buffer *scratch);
// The array's strings (empty ones only with `keep_empty`) as the list `key`.
void add_json_string_list(const json_t *array, const char *key, bool keep_empty, kiv_dict::dict *dict);
// The name without the default registry's domain (and its "library/" path);
// points into `name`.
const char *short_image_name(const char *name);

// The interface addresses inside the network namespace of `pid`, added to the
// container's four address lists and (with their networks) to the host's
// eight; false when the namespace could not be entered or listed.
bool get_container_ips(int32_t pid, kiv_buffer *container_lists, kiv_buffer *host_lists);
// The current namespace's interface addresses; 0 or an error number.
int add_local_container_ips(kiv_buffer *host_lists, kiv_buffer *container_lists);

// Order and equality of dict values by their "id" text, and order by "ref"
// (an absent member counts as "").
bool kiv_container_value_id_less(const kiv_dict::value &a, const kiv_dict::value &b);
bool kiv_container_value_id_equal(const kiv_dict::value &a, const kiv_dict::value &b);
bool kiv_container_value_str_less(const kiv_dict::value &a, const kiv_dict::value &b);

// The next field of `str` (NULL: go on from `pos`) up to `separator`, or NULL
// at the end; a trailing separator gives no empty last field.
char *kiv_strsep(char *str, char separator, char **pos);
// Skips leading CR/LF and shortens the pair to the first line; true when a
// line is left.
bool trim_line(const char **text, size_t *length);

// One running container as the summary gives it.
struct kiv_container_info {
    std::string command;   // base name of its first command element
    int32_t pid;
    std::string name;
    bool service_mesh;     // its traffic runs through the mesh's mutual TLS
};
// The containers of the record by id; true when there is any.
bool kiv_container_get_meta_info(const host_metadata::metadata *record,
                                 std::map<std::string, kiv_container_info> *out);

// The docker source: the running containers of a docker engine, asked through
// its command-line program, as "container_metadata" of `doc`; their addresses
// also join the host's eight lists. False when docker lists no container.
bool kiv_container_get_docker_metadata(kiv_dict::dict *doc, kiv_buffer *host_lists);
// The inspect format argument for containers or images.
const char *kiv_container_docker_template(bool image);
// The full container ids of a "ps -q --no-trunc" output, each once, in order.
std::vector<std::string> kiv_container_docker_ps_ids(const std::string &output);
// A container's inspect output, taken only when its record is the one of `id`
// and the container runs: a new entry of `*containers` (made in `meta` at
// first use), its image id added to `images` when new, the addresses the
// record lists added to `addrs` (four lists) and to the host's `host_lists`;
// its pid in *pid. The entry, or NULL.
kiv_dict::dict *kiv_container_docker_add_container(const std::string &output, const std::string &id,
                                                   kiv_dict::dict *meta, kiv_dict::list **containers,
                                                   std::vector<std::string> *images, kiv_buffer *addrs,
                                                   kiv_buffer *host_lists, int32_t *pid);
// An image's inspect output, taken only when its record is the one of
// `image`: a new entry of `*list` (made in `meta` at first use). True when
// taken.
bool kiv_container_docker_add_image(const std::string &output, const std::string &image, kiv_dict::dict *meta,
                                    kiv_dict::list **list);
// A full container id (64 lower-case hex digits), an image id ("sha256:" and
// 64 of them).
bool kiv_container_is_docker_id(const char *text);
bool kiv_container_is_docker_image_id(const char *text);

// The CRI source: the running containers of the node's container runtime
// (containerd or CRI-O) over its unix socket.

// Attempts of one CRI call when libcurl reports its stream reset (see
// kiv_container_cri_call).
#define KIV_CRI_CALL_ATTEMPTS 3

// The runtime found on the known sockets and API versions, probed once and
// then cached; the outputs given (any may be NULL) are filled from the cache:
// parameters for calls, the API version ("v1" or "v1alpha2"), the runtime's
// name and version. False when no runtime answers.
bool kiv_container_has_cri_api(kiv_http_conn *conn, const char **api_version, char *name, size_t name_size,
                               char *version, size_t version_size);
// Forgets the cached runtime, so that the next use probes again.
void kiv_container_reset_cri_cache(void);
// The containers of the host as "container_metadata" of `doc`: CRI first,
// the docker command line when no runtime answers or it lists no container.
// Their addresses join the host's eight lists.
void kiv_container_get_local_metadata(kiv_dict::dict *doc, kiv_buffer *host_lists);
// One CRI call of `path_format` ("%s" = the API version), asked again up to
// KIV_CRI_CALL_ATTEMPTS times in all while libcurl reports the stream reset.
bool kiv_container_cri_call(kiv_socket *session, const char *path_format, const char *api_version,
                            bool allow_partial, const google::protobuf::MessageLite &request,
                            google::protobuf::MessageLite *response);
// Listing order of containers: their ids byte by byte, a proper prefix first.
bool compare_container_ids(const runtime::v1::Container &a, const runtime::v1::Container &b);
// One running container into "containers" of `*meta` (both made on demand in
// `doc`); false when it was skipped. `container_lists` are four scratch lists.
bool get_cri_container_details(kiv_socket *session, const char *api_version, const char *container_id,
                               const char *pod_id, const char *image_ref, kiv_dict::dict *doc,
                               kiv_dict::dict **meta, kiv_dict::list **containers, kiv_buffer *scratch,
                               kiv_buffer *host_lists, kiv_buffer *container_lists);
// The image entry of a reference.
void get_cri_image_details(kiv_socket *session, const char *api_version, const char *image_ref,
                           kiv_dict::dict *entry, kiv_buffer *scratch);
// The URL at which the container's output streams can be attached; its path
// is a one-time token and is never logged. False when there is none or it
// does not fit `size`.
bool kiv_container_get_cri_attach_url(const char *container_id, bool out, bool err, char *url, size_t size);
