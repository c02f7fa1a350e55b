/*
 * Turns what the container sources report into entries of the metadata dict, and reads a finished
 * record back into a summary per container. While an entry is built, its labels and port mappings
 * share one kiv_container_labels state: the first non-empty value of a label name wins, and a port
 * list is looked for until one yields a mapping. Lists that could come out empty are attached to
 * the entry once they hold something. The address functions enter a process's network namespace,
 * list its interfaces into the caller's buffers and leave again. Small helpers compare entries for
 * sorting and split text without copying it.
 */
#include "kiv_container.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "../proto/host_metadata.piqi.pb.h"
#include "kiv_alloc.h"
#include "kiv_build_config.h"
#include "kiv_dict.h"
#include "kiv_host_addr.h"
#include "kiv_json.h"
#include "kiv_log.h"
#include "kiv_namespace.h"
#include "kiv_sysinfo.h"

// Labels that orchestrators put on containers, reported under keys of their
// own instead of among the other labels.
static const struct {
    const char *label;
    const char *key;
    // ORed into the container's flags when the label is applied; 0 for labels that are reported
    // without deciding the orchestrator type.
    uint32_t flag;
} kLabelMap[] = {
    {"io.kubernetes.container.name", "kubernetes_container_name", KIV_ORCHESTRATOR_KUBERNETES},
    {"io.kubernetes.pod.name", "kubernetes_pod_name", 0},
    {"io.kubernetes.pod.namespace", "kubernetes_pod_namespace", 0},
    {"io.kubernetes.pod.uid", "kubernetes_pod_uid", 0},
    {"com.amazonaws.ecs.cluster", "ecs_cluster_name", 0},
    {"com.amazonaws.ecs.container-name", "ecs_container_name", KIV_ORCHESTRATOR_ECS},
    {"com.amazonaws.ecs.task-arn", "ecs_task_id", 0},
    {"com.amazonaws.ecs.task-definition-family", "ecs_task_def_name", 0},
    {"com.amazonaws.ecs.task-definition-version", "ecs_task_def_version", 0},
};

// The second name is what an annotation becomes once add_labels in the CRI source has put
// "annotation." before it, so the port list is found in either place.
static bool is_ports_label(const char *name)
{
    return strcmp(name, "io.kubernetes.container.ports") == 0 ||
           strcmp(name, "annotation.io.kubernetes.container.ports") == 0;
}

void add_container_label(const char *name, const char *value, kiv_dict::dict *container,
                         kiv_container_labels *state)
{
    if (name == NULL)
        name = "";
    if (value == NULL)
        value = "";
    // A name from the table is settled inside this loop, applied or ignored, and does not reach
    // "labels".
    for (const auto &row : kLabelMap) {
        if (strcmp(name, row.label) != 0)
            continue;
        // The value is tested first, so an empty one does not mark the name as taken and a later
        // source can still supply it. insert() reports false for a name already there, which is
        // what makes the first value win.
        if (value[0] != '\0' && state->taken.insert(name).second) {
            kiv_dict_add_field(container, row.key, value);
            state->orchestrator |= row.flag;
        } else {
            kiv_log(__func__, KIV_LOG_DEBUG, "KIV02246", 0, 0, "   DUP  '%s': IGNORED", row.key);
        }
        return;
    }
    if (name[0] == '\0') {
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV02246", 0, 0, "NONAME   : IGNORED");
        return;
    }
    if (state->labels == NULL)
        state->labels = kiv_dict_add_dict(container, "labels");
    if (value[0] != '\0' && state->taken.insert(name).second)
        kiv_dict_add_field(state->labels, name, value);
    else
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV02246", 0, 0, "   DUP  '%s': IGNORED", name);

    // The label stays in "labels" as text and is also parsed here. If it yields no usable port,
    // ports_pending stays true and a later source, such as the pod's own port mappings, gets its
    // turn.
    if (state->ports_pending && is_ports_label(name)) {
        json_t *ports = kiv_json_load(value, false);
        if (ports != NULL && add_port_mappings(ports, "containerPort", "protocol", "hostIP", "hostPort", container))
            state->ports_pending = false;
        kiv_json_release(&ports);
    }
}

void kiv_container_set_orchestrator_type(uint32_t flags, kiv_dict::dict *container)
{
    // Indexed by the flag bits themselves: 0 is docker, 1 is KUBERNETES, 2 is ECS, and 3, both
    // bits together, is "eks". The order of the names is therefore tied to the flag values.
    static const char *const kTypes[] = {"docker", "kubernetes", "ecs", "eks"};
    if (flags < sizeof(kTypes) / sizeof(kTypes[0]))
        kiv_dict_add_str(container, "orchestrator_type", kTypes[flags]);
}

static void add_protocol(const json_t *element, const char *member, kiv_dict::dict *entry)
{
    static const char *const kProtocols[] = {"tcp", "udp", "sctp"};
    kiv_json_value v;
    // A missing member means tcp, while a number outside 0 to 2, an empty string or another JSON
    // type leaves the entry without a protocol.
    switch (kiv_json_object_get(element, member, &v)) {
    case KIV_JSON_NONE:
        kiv_dict_add_str(entry, "protocol", "tcp");
        break;
    case KIV_JSON_INTEGER:
        if (v.integer >= 0 && v.integer < 3)
            kiv_dict_add_str(entry, "protocol", kProtocols[v.integer]);
        break;
    case KIV_JSON_STRING:
        if (v.str.length > 0) {
            std::string lower(v.str.text, v.str.length);
            // tolower() is undefined for negative values, so a char that may be signed goes
            // through unsigned char first. "TCP" becomes "tcp", the spelling the numeric form
            // gives too.
            for (char &c : lower)
                c = (char)tolower((unsigned char)c);
            kiv_dict_add_strn(entry, "protocol", lower.data(), lower.size());
        }
        break;
    default:
        break;
    }
}

bool add_port_mappings(const json_t *array, const char *port_member, const char *protocol_member,
                       const char *ip_member, const char *external_port_member, kiv_dict::dict *container)
{
    kiv_json_value top;
    if (kiv_json_get_value(array, &top) != KIV_JSON_ARRAY)
        return false;
    // Built outside the container so that an array without a usable element leaves no empty
    // "port_mapping" behind.
    kiv_dict::dict scratch;
    kiv_dict::list *entries = kiv_dict_add_list(&scratch, "port_mapping");
    size_t count = kiv_json_size(array);
    for (size_t i = 0; i < count; i++) {
        kiv_json_value element, v;
        if (kiv_json_get_item(array, i, NULL, &element) != KIV_JSON_OBJECT)
            continue;
        // An element without an integer port is passed over; the others still count.
        if (kiv_json_object_get(element.json, port_member, &v) != KIV_JSON_INTEGER)
            continue;
        kiv_dict::dict *entry = kiv_dict_list_add_dict(entries);
        kiv_dict_add_int(entry, "container_port", (int32_t)(uint32_t)v.integer);
        add_protocol(element.json, protocol_member, entry);
        if (kiv_json_object_get(element.json, ip_member, &v) == KIV_JSON_STRING)
            kiv_dict_add_strn(entry, "external_ip", v.str.text, v.str.length);
        if (kiv_json_object_get(element.json, external_port_member, &v) == KIV_JSON_INTEGER)
            kiv_dict_add_int(entry, "external_port", (int32_t)(uint32_t)v.integer);
    }
    if (entries->elem_size() == 0)
        return false;
    // Mappings that came out equal are reported once, and the order no longer depends on the
    // source.
    kiv_dict_list_sort(entries, KIV_DICT_SORT | KIV_DICT_UNIQUE, 0, 0);
    // Element 0 of the scratch dict is the finished list. Swapping it into a new element moves it
    // with its key, without a deep copy; `entries` must not be used after this.
    container->add_elem()->Swap(scratch.mutable_elem(0));
    return true;
}

// Appends the value's text form to `out` (no NUL).
static void append_json_text(int type, const kiv_json_value &v, bool text_form, kiv_buffer *out)
{
    // Large enough for both formats below: a 64-bit integer takes at most 20 characters, and a
    // double with 17 significant digits about 24.
    char number[64];
    switch (type) {
    case KIV_JSON_NULL:
        kiv_buffer_append(out, "null", 4);
        break;
    case KIV_JSON_BOOL:
        kiv_buffer_append(out, v.boolean ? "true" : "false", v.boolean ? 4 : 5);
        break;
    case KIV_JSON_INTEGER:
        snprintf(number, sizeof(number), "%lld", (long long)v.integer);
        kiv_buffer_append(out, number, (uint32_t)strlen(number));
        break;
    case KIV_JSON_REAL:
        // 17 significant digits are enough to read the same double back.
        snprintf(number, sizeof(number), "%.17g", v.real);
        kiv_buffer_append(out, number, (uint32_t)strlen(number));
        break;
    case KIV_JSON_STRING:
        // Text form quotes and escapes strings, so the string "true" and the boolean true stay
        // distinguishable: name="true" against name=true.
        if (text_form) {
            kiv_buffer_append(out, "\"", 1);
            kiv_json_encode_document_as_string(v.str.text, out);
            out->size--;   // the encoder's NUL
            kiv_buffer_append(out, "\"", 1);
        } else {
            kiv_buffer_append(out, v.str.text, (uint32_t)v.str.length);
        }
        break;
    case KIV_JSON_ARRAY:
    case KIV_JSON_OBJECT:
        kiv_json_encode_document(v.json, out);
        break;
    default:
        break;
    }
}

// `list` is used in text form and `dict` otherwise, so callers pass NULL for the one that does not
// apply.
void add_json_values(const json_t *object, bool text_form, kiv_dict::list *list, kiv_dict::dict *dict,
                     kiv_buffer *scratch)
{
    kiv_json_value top;
    if (kiv_json_get_value(object, &top) != KIV_JSON_OBJECT)
        return;
    size_t count = kiv_json_size(object);
    for (size_t i = 0; i < count; i++) {
        const char *name = NULL;
        kiv_json_value member;
        int type = kiv_json_get_item(object, i, &name, &member);
        if (type == KIV_JSON_NONE || name == NULL || name[0] == '\0')
            continue;
        kiv_buffer_clear(scratch);
        // Length of the "name=" part, to tell whether the value added anything. For "privileged"
        // it is 11. In typed form it is 0, so an empty string is dropped there, while in text form
        // its two quotes keep it.
        uint32_t prefix = 0;
        if (text_form) {
            kiv_buffer_append(scratch, name, (uint32_t)strlen(name));
            kiv_buffer_append(scratch, "=", 1);
            prefix = scratch->size;
        }
        append_json_text(type, member, text_form, scratch);
        if (scratch->size == prefix)
            continue;
        // Appends the one zero byte of the empty literal as the terminator. It comes after the
        // size test, which would otherwise count it as a value.
        kiv_buffer_append(scratch, "", 1);
        if (text_form)
            kiv_dict_list_add_str(list, (const char *)scratch->data);
        else
            kiv_dict_add_field(dict, name, (const char *)scratch->data);
    }
}

void add_json_string_list(const json_t *array, const char *key, bool keep_empty, kiv_dict::dict *dict)
{
    kiv_json_value top;
    if (kiv_json_get_value(array, &top) != KIV_JSON_ARRAY)
        return;
    kiv_dict::list *list = NULL;
    size_t count = kiv_json_size(array);
    for (size_t i = 0; i < count; i++) {
        kiv_json_value v;
        if (kiv_json_get_item(array, i, NULL, &v) != KIV_JSON_STRING || (v.str.length == 0 && !keep_empty))
            continue;
        // Made at the first string taken, so an array with none adds no key.
        if (list == NULL)
            list = kiv_dict_add_list(dict, key);
        // Built from pointer and length, which keeps a zero byte inside the string.
        list->add_elem()->set_str(std::string(v.str.text, v.str.length));
    }
}

const char *short_image_name(const char *name)
{
    static const char kLibrary[] = KIV_BUILD_DEFAULT_REGISTRY "/library/";
    static const char kRegistry[] = KIV_BUILD_DEFAULT_REGISTRY "/";
    // The longer prefix has to be tried first: the registry prefix matches the same names and
    // would leave "library/nginx" where "nginx" is wanted. A name that is nothing but a prefix
    // comes back as "".
    if (strncmp(name, kLibrary, sizeof(kLibrary) - 1) == 0)
        return name + sizeof(kLibrary) - 1;
    if (strncmp(name, kRegistry, sizeof(kRegistry) - 1) == 0)
        return name + sizeof(kRegistry) - 1;
    return name;
}

int add_local_container_ips(kiv_buffer *host_lists, kiv_buffer *container_lists)
{
    uint32_t count = 0;
    kiv_local_addr *local = NULL;
    int rc = kiv_system_get_local_addrs(&count, &local);
    // For the host, the prefix length is passed along and the second four lists receive the
    // networks.
    for (uint32_t i = 0; i < count; i++)
        kiv_host_add_local_addr(&local[i].address, local[i].prefix_len, host_lists, host_lists + 4);
    bool debug = kiv_log_get_level() >= KIV_LOG_DEBUG;
    for (uint32_t i = 0; i < count; i++) {
        // For the container, the bare addresses are enough, so no prefix length and no network
        // lists are given.
        kiv_host_add_local_addr(&local[i].address, 0, container_lists, NULL);
        if (debug) {
            char text[256];
            kiv_host_ip_ntoa(&local[i].address, text, sizeof(text));
            kiv_log(__func__, KIV_LOG_DEBUG, "KIV02208", 0, 0, "Found container IP address: %s, prefix %u\n", text,
                    (unsigned)local[i].prefix_len);
        }
    }
    kiv_free(local);
    return rc;
}

// Every path after a successful open closes the namespace, and a successful enter is undone before
// the close. Nothing between enter and exit may return early, or the caller would go on inside the
// container's network.
bool get_container_ips(int32_t pid, kiv_buffer *container_lists, kiv_buffer *host_lists)
{
    if (pid == 0)
        return false;
    kiv_namespace ns;
    if (kiv_namespace_open(KIV_NAMESPACE_NET, pid, &ns) == NULL)
        return false;
    if (!kiv_namespace_enter(&ns)) {
        kiv_namespace_close(&ns);
        return false;
    }
    kiv_log(__func__, KIV_LOG_TRACE, "KIV02209", 0, 0, "Enter namespace %llu", (unsigned long long)ns.id);
    int rc = add_local_container_ips(host_lists, container_lists);
    kiv_log(__func__, KIV_LOG_TRACE, "KIV02210", 0, 0, "Exit namespace");
    kiv_namespace_exit(KIV_NAMESPACE_NET);
    kiv_namespace_close(&ns);
    return rc == 0;
}

// Gives "" for an absent member, so the comparisons below have no NULL to handle and such entries
// sort first.
static const char *member_str(const kiv_dict::value &v, const char *key)
{
    const char *s = kiv_dict_elem_get_str(kiv_dict_find(kiv_dict_value_get_dict(&v), key, false));
    return s != NULL ? s : "";
}

bool kiv_container_value_id_less(const kiv_dict::value &a, const kiv_dict::value &b)
{
    return strcmp(member_str(a, "id"), member_str(b, "id")) < 0;
}

// Goes with kiv_container_value_id_less: both read the same member, so entries that count as equal
// are neighbours after sorting.
bool kiv_container_value_id_equal(const kiv_dict::value &a, const kiv_dict::value &b)
{
    return strcmp(member_str(a, "id"), member_str(b, "id")) == 0;
}

bool kiv_container_value_str_less(const kiv_dict::value &a, const kiv_dict::value &b)
{
    return strcmp(member_str(a, "ref"), member_str(b, "ref")) < 0;
}

// Writes a zero over the separator, so `str` must be modifiable and the fields live as long as it
// does. "a,,b," gives "a", "", "b" and then NULL. After that *pos is NULL, and further calls with
// a NULL `str` keep returning NULL.
char *kiv_strsep(char *str, char separator, char **pos)
{
    char *start = str != NULL ? str : *pos;
    if (start == NULL || *start == '\0') {
        *pos = NULL;
        return NULL;
    }
    char *end = strchr(start, separator);
    if (end != NULL) {
        *end = '\0';
        *pos = end + 1;
    } else {
        *pos = start + strlen(start);
    }
    return start;
}

// Works on a length, not a terminator. "\r\nabc\r\ndef" with length 10 becomes "abc" with length
// 3; the caller steps on by that length, and the next call skips the line end. Blank lines are
// skipped with it.
bool trim_line(const char **text, size_t *length)
{
    const char *p = *text;
    size_t n = *length;
    while (n > 0 && (*p == '\r' || *p == '\n')) {
        p++;
        n--;
    }
    size_t line = 0;
    while (line < n && p[line] != '\r' && p[line] != '\n')
        line++;
    *text = p;
    *length = line;
    return line > 0;
}

static const kiv_dict::elem *find(const kiv_dict::dict *d, const char *key)
{
    return kiv_dict_find(d, key, false);
}

// Whether the container's traffic goes through the mesh's mutual TLS: by its
// security labels, or by the control-plane proxy's own arguments.
static bool uses_service_mesh(const kiv_dict::dict *container, bool proxy_mutual_tls)
{
    static const char kTlsMode[] = KIV_BUILD_MESH_LABEL_DOMAIN "/tlsMode";
    static const char kMtlsReady[] = KIV_BUILD_MESH_LABEL_DOMAIN "/mtlsReady";
    const kiv_dict::dict *labels = kiv_dict_elem_get_dict(find(container, "labels"));
    const char *mode = kiv_dict_elem_get_str(find(labels, kTlsMode));
    if (mode != NULL && (strcmp(mode, "istio") == 0 || strcmp(mode, "simple-no-verify") == 0))
        return true;
    const kiv_dict::elem *ready = find(labels, kMtlsReady);
    // Counts when the value is held as a boolean; a text value does not.
    if (ready != NULL && ready->value().has_b() && ready->value().b())
        return true;
    const char *ns = kiv_dict_elem_get_str(find(container, "kubernetes_pod_namespace"));
    // Both are needed: the proxy arguments and the mesh's own namespace. The arguments in another
    // namespace prove nothing here.
    return proxy_mutual_tls && ns != NULL && strcmp(ns, "istio-system") == 0;
}

// Base name of the program, with anything but visible characters as "_".
static std::string command_name(const char *program)
{
    // "/usr/local/bin/my app" becomes "my_app". A path that ends in a slash gives an empty name,
    // which the caller replaces.
    const char *slash = strrchr(program, '/');
    std::string name(slash != NULL ? slash + 1 : program);
    for (char &c : name)
        if (!isgraph((unsigned char)c))
            c = '_';
    return name;
}

bool kiv_container_get_meta_info(const host_metadata::metadata *record,
                                 std::map<std::string, kiv_container_info> *out)
{
    // Cleared before the first check, so a false result comes with an empty map.
    out->clear();
    if (record == NULL || !record->has_data())
        return false;
    const kiv_dict::dict *meta = kiv_dict_elem_get_dict(find(&record->data(), "container_metadata"));
    const kiv_dict::list *containers = kiv_dict_elem_get_list(find(meta, "containers"));
    if (containers == NULL)
        return false;
    for (const kiv_dict::value &v : containers->elem()) {
        const kiv_dict::dict *c = kiv_dict_value_get_dict(&v);
        if (c == NULL)
            continue;
        const char *id = kiv_dict_elem_get_str(find(c, "id"));
        const kiv_dict::elem *pid = find(c, "pid");
        // A pid that is missing or not held as an integer becomes 0 and is rejected below.
        int32_t pid_value = pid != NULL && pid->value().has_i() ? pid->value().i() : 0;
        if (id == NULL || pid_value == 0) {
            kiv_log(__func__, KIV_LOG_ERROR, "KIV02200", 0, 0, "Container with no id or pid");
            continue;
        }
        std::string command;
        // Positions of the option and its value. If either occurs more than once, the last
        // position counts; the program name at index 0 is not looked at.
        int policy_at = -1, mutual_at = -1;
        const kiv_dict::list *args = kiv_dict_elem_get_list(find(c, "command"));
        for (int i = 0; args != NULL && i < args->elem_size(); i++) {
            const char *arg = kiv_dict_value_get_str(&args->elem(i));
            if (arg == NULL)
                continue;
            if (i == 0)
                command = command_name(arg);
            else if (strcmp(arg, "--controlPlaneAuthPolicy") == 0)
                policy_at = i;
            else if (strcmp(arg, "MUTUAL_TLS") == 0)
                mutual_at = i;
        }
        // No usable program name: the first 12 characters of the id stand in, or fewer when the id
        // is shorter.
        if (command.empty())
            command.assign(id, strnlen(id, 12));
        const char *name = kiv_dict_elem_get_str(find(c, "name"));
        // A second entry with the same id overwrites the first.
        kiv_container_info &info = (*out)[id];
        info.command = command;
        info.pid = pid_value;
        info.name = name != NULL ? name : "";
        // The value has to follow its option directly: option at 5 and MUTUAL_TLS at 6 match, 5
        // and 7 do not.
        info.service_mesh = uses_service_mesh(c, policy_at >= 0 && mutual_at == policy_at + 1);
    }
    return !out->empty();
}
