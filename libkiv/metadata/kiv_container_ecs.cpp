// The ECS task-metadata endpoint: the Fargate probe, the endpoint's
// connection parameters and the task document.
#include "kiv_container_ecs.h"

#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <strings.h>

#include "kiv_dict.h"
#include "kiv_buffer.h"
#include "kiv_config_controller.h"
#include "kiv_config.h"
#include "kiv_container.h"
#include "kiv_host_addr.h"
#include "kiv_host_cloud.h"
#include "kiv_http.h"
#include "kiv_json.h"
#include "kiv_log.h"
#include "kiv_system.h"
#include "kiv_time.h"

namespace {

// One place to look for the endpoint. With a variable, its value is put before the suffix; without
// one, the suffix is the whole URL.
struct ecs_candidate {
    const char *variable;   // NULL: the fixed address
    const char *suffix;
};
// Order matters: kiv_container_is_fargate stops at the first entry that yields a task document,
// even if that task turns out not to run on Fargate.
const ecs_candidate kCandidates[] = {
    {"ECS_CONTAINER_METADATA_URI_V4", "/task"},
    {"ECS_CONTAINER_METADATA_URI", "/task"},
    {NULL, "http://169.254.170.2/v2/metadata"},
};

// The endpoint of the Fargate task the agent runs in; an empty host: none yet.
struct ecs_endpoint {
    char host[256];
    uint16_t port;
    char path[256];
    bool tls;
};
// Filled by probe_task and emptied by kiv_container_clear_ecs_endpoint. Connections set up from it
// hold pointers into it rather than copies, so clearing it also empties the host and path they
// use.
ecs_endpoint g_endpoint;

// These are static, writable arrays because init_conn stores their addresses in connections that
// outlive its call.
char kKeepAlive[] = "Connection: keep-alive";
char *kKeepAliveHeaders[] = {kKeepAlive};
char kNoProxy[] = "";
char kJson[] = "application/json";

// Sets what the probe and the real fetch have in common. Host, port, base path and TLS are left
// zeroed or at their configured defaults, and both callers fill them in afterwards.
void init_conn(kiv_http_conn *conn, bool probe)
{
    memset(conn, 0, sizeof *conn);
    // Must come after the memset, which would wipe the configured values, and before the
    // assignments below, which are meant to override them.
    kiv_config_init_http_conn(conn);
    conn->virtual_host = NULL;
    conn->header_count = 1;
    conn->headers = kKeepAliveHeaders;
    conn->proxy = kNoProxy;
    conn->verify_peer = 1;
    conn->use_client_cert = 0;
    if (probe) {
        conn->connect_timeout_ms = 5000;
        conn->quiet = 1;
    }
    // The probe gives up sooner, after 30 seconds instead of 120, since a candidate may simply not
    // be there. Its connect timeout is shortened too, while the real fetch keeps the configured
    // one.
    conn->transfer_timeout_ms = probe ? 30000 : 120000;
    conn->follow_redirects = 0;
    conn->retry_on_server_errors = 1;
    conn->accept_type = kJson;
}

// The task document of the endpoint at `url`, or NULL.
json_t *probe_task(char *url)
{
    bool tls;
    char *user, *password, *host, *path;
    uint16_t port;
    if (!kiv_http_parse_url(url, &tls, &user, &password, &host, &port, &path) || host == NULL)
        return NULL;
    kiv_http_conn conn;
    init_conn(&conn, true);
    conn.host = host;
    conn.port = port;
    conn.base_path = path;
    conn.use_tls = tls;
    kiv_socket *s = kiv_http_connect(&conn);
    if (s == NULL)
        return NULL;
    json_t *task = NULL;
    // Zeroed so that the free below is valid even when the fetch fails and nothing is read into
    // it.
    kiv_buffer reply = {};
    if (kiv_http_fetch(s, NULL, NULL, 0, NULL, 0) == 0 && kiv_host_read_reply(s, &reply)) {
        task = kiv_json_load((const char *)reply.data, false);
        kiv_json_value arn;
        // Some other service may answer at this URL with valid JSON, so a document without a
        // string TaskARN is rejected. The test of task further down counts on the release setting
        // the pointer to NULL.
        if (task != NULL && kiv_json_object_get(task, "TaskARN", &arn) != KIV_JSON_STRING)
            kiv_json_release(&task);
    }
    kiv_buffer_free(&reply);
    kiv_http_close(s);
    // The endpoint is copied because later connections need it after the caller's URL buffer is
    // gone. This happens before the launch type is known, so the caller has to clear it again for
    // a task that is not on Fargate.
    if (task != NULL) {
        kiv_snprintf(g_endpoint.path, sizeof g_endpoint.path, "%s", path != NULL ? path : "");
        kiv_snprintf(g_endpoint.host, sizeof g_endpoint.host, "%s", host);
        g_endpoint.port = port;
        g_endpoint.tls = tls;
    }
    return task;
}

// A text member cut at its first line break; NULL when absent or empty.
bool member_text(const json_t *object, const char *key, std::string *out)
{
    kiv_json_value v;
    // Numbers are refused here, which is why add_family looks at an integer Revision separately.
    // On a false return the output string keeps its earlier value.
    if (kiv_json_object_get(object, key, &v) != KIV_JSON_STRING)
        return false;
    const char *text = v.str.text;
    size_t n = v.str.length;
    if (!trim_line(&text, &n))
        return false;
    // The length is passed explicitly because the JSON text still continues after the cut.
    out->assign(text, n);
    return true;
}

void add_member(const json_t *object, const char *member, kiv_dict::dict *doc, const char *key)
{
    // An absent or empty member adds no key at all, rather than a key with an empty value.
    std::string text;
    if (member_text(object, member, &text))
        kiv_dict_add_str(doc, key, text.c_str());
}

// "arn:aws:ecs:<region>:<account>:task/<id>" or ".../task/<cluster>/<id>".
void add_task_arn(const std::string &arn, kiv_dict::dict *doc)
{
    // The splitting writes into the text, so it works on a copy and leaves the caller's string
    // intact.
    std::string copy = arn;
    char *pos = NULL;
    char *part[8] = {};
    int count = 0;
    // Stops after seven parts, within the eight slots. For
    // "arn:aws:ecs:us-east-1:111122223333:task/web/abc" part 3 is the region, part 4 the account
    // and part 5 "task/web/abc". A short ARN still gives the parts it has, through the count
    // checks below.
    for (char *p = kiv_strsep(&copy[0], ':', &pos); p != NULL && count < 7; p = kiv_strsep(NULL, ':', &pos))
        part[count++] = p;
    if (count < 4)
        return;
    if (part[3][0] != '\0')
        kiv_dict_add_str(doc, "ec2_region", part[3]);
    if (count < 5)
        return;
    if (part[4][0] != '\0') {
        kiv_dict::list *accounts = kiv_dict_add_list(doc, "account_ids");
        kiv_dict_list_add_str(accounts, part[4]);
        kiv_dict_add_str(doc, "ec2_account_id", part[4]);
    }
    if (count < 6)
        return;
    // An ARN without the resource's "/" has no task id to give.
    const char *id = count >= 7 ? part[6] : strchr(part[5], '/');
    // Steps over the slash found in part 5, so "task/abc" gives "abc" and "task/web/abc" gives
    // "web/abc", with the cluster kept. With a seventh part, as in "task:abc", that part is
    // already the id.
    if (id != NULL && count < 7)
        id++;
    if (id != NULL && *id != '\0')
        kiv_dict_add_str(doc, "ec2_instance_id", id);
}

void add_family(const json_t *task, kiv_dict::dict *doc)
{
    // Without a family nothing is added, even if a revision is present. Family "web" with revision
    // "3" or 3 gives "web:3", and without a usable revision it gives "web".
    std::string family;
    if (!member_text(task, "Family", &family))
        return;
    char text[1024];
    std::string revision;
    kiv_json_value v;
    if (member_text(task, "Revision", &revision))
        kiv_snprintf(text, sizeof text, "%.*s:%.*s", (int)family.size(), family.c_str(), (int)revision.size(),
                     revision.c_str());
    else if (kiv_json_object_get(task, "Revision", &v) == KIV_JSON_INTEGER)
        kiv_snprintf(text, sizeof text, "%.*s:%lld", (int)family.size(), family.c_str(), (long long)v.integer);
    else
        kiv_snprintf(text, sizeof text, "%.*s", (int)family.size(), family.c_str());
    kiv_dict_add_str(doc, "ec2_ami_id", text);
}

void apply_labels(const json_t *labels, kiv_dict::dict *entry)
{
    // Carried across all labels of one container, because the orchestrator is known only once the
    // whole set has been seen. It is therefore written after the loop.
    kiv_container_labels state;
    size_t n = kiv_json_size(labels);
    for (size_t i = 0; i < n; i++) {
        const char *name;
        kiv_json_value v;
        char text[64];
        const char *value = NULL;
        switch (kiv_json_get_item(labels, i, &name, &v)) {
        case KIV_JSON_STRING: value = v.str.text; break;
        case KIV_JSON_BOOL: value = v.boolean ? "true" : "false"; break;
        case KIV_JSON_INTEGER:
            kiv_snprintf(text, sizeof text, "%lld", (long long)v.integer);
            value = text;
            break;
        case KIV_JSON_REAL:
            // Prints six decimals, so a label value of 1.5 becomes "1.500000".
            kiv_snprintf(text, sizeof text, "%lf", v.real);
            value = text;
            break;
        // Nulls, arrays and objects leave value NULL, and the label is skipped.
        default: break;
        }
        if (value != NULL)
            add_container_label(name, value, entry, &state);
    }
    kiv_container_set_orchestrator_type(state.orchestrator, entry);
}

// Working state for one task document. The addresses, MACs and images of all containers collect
// here, and the two flags stay true until some network supplies the task's public or local
// hostname.
struct ecs_fetch {
    kiv_dict::dict *doc;
    bool public_missing;
    bool local_missing;
    kiv_buffer lists[KIV_ADDR_LISTS];
    kiv_buffer macs;
    // Image ID to the names it was seen under. Containers that share an image fall into one entry,
    // and repeated names collapse.
    std::map<std::string, std::set<std::string>> images;
};

void add_addresses(const json_t *network, const char *member, kiv_buffer *container_lists, ecs_fetch *f)
{
    kiv_json_value array;
    if (kiv_json_object_get(network, member, &array) != KIV_JSON_ARRAY)
        return;
    size_t n = kiv_json_size(array.json);
    for (size_t i = 0; i < n; i++) {
        kiv_json_value v;
        if (kiv_json_get_item(array.json, i, NULL, &v) != KIV_JSON_STRING || v.str.text[0] == '\0')
            continue;
        // Each address is recorded twice: for the container's own entry here, and for the task as
        // a whole in the next call, which also passes the lists from index 4 on.
        kiv_host_add_metadata_text_addr(v.str.text, NULL, container_lists, NULL);
        kiv_host_add_metadata_text_addr(v.str.text, NULL, f->lists, f->lists + 4);
    }
}

bool is_ip(const char *text)
{
    struct sockaddr_storage ip;
    return kiv_host_ip_aton(text, &ip);
}

// For the network mode and hostnames the first usable value wins, while addresses and MACs are
// gathered from all networks. The public name goes to the task document alone; the private name
// goes to both the container and the task.
void apply_networks(const json_t *networks, kiv_dict::dict *entry, ecs_fetch *f)
{
    kiv_buffer container_lists[KIV_ADDR_LISTS] = {};
    bool mode_set = false;
    bool local_set = false;
    size_t n = kiv_json_size(networks);
    for (size_t i = 0; i < n; i++) {
        kiv_json_value v;
        if (kiv_json_get_item(networks, i, NULL, &v) != KIV_JSON_OBJECT)
            continue;
        const json_t *net = v.json;
        std::string text;
        if (!mode_set && member_text(net, "NetworkMode", &text)) {
            kiv_dict_add_str(entry, "network_mode", text.c_str());
            mode_set = true;
        }
        if (f->public_missing && member_text(net, "PublicDNSName", &text) && !is_ip(text.c_str())) {
            kiv_dict_add_str(f->doc, "public_hostname", text.c_str());
            f->public_missing = false;
        }
        if (member_text(net, "PrivateDNSName", &text) && !is_ip(text.c_str())) {
            if (!local_set) {
                kiv_dict_add_str(entry, "local_hostname", text.c_str());
                local_set = true;
            }
            // The flag lives in the fetch, not in this call, so the task takes the name from the
            // first container that has one, while later containers still get their own.
            if (f->local_missing) {
                kiv_dict_add_str(f->doc, "local_hostname", text.c_str());
                f->local_missing = false;
            }
        }
        add_addresses(net, "IPv4Addresses", container_lists, f);
        add_addresses(net, "IPv6Addresses", container_lists, f);
        if (member_text(net, "MACAddress", &text))
            kiv_host_parse_mac(text.c_str(), &f->macs);
    }
    // Runs after the loop so that the entry gets one combined set from all its networks. These
    // lists belong to this container alone and are freed here; the task-wide ones live on in the
    // fetch.
    kiv_host_add_addresses(entry, container_lists, false, false);
    kiv_host_free_lists(container_lists, KIV_ADDR_LISTS);
}

void apply_containers(const json_t *containers, ecs_fetch *f)
{
    kiv_dict::dict *meta = NULL;
    kiv_dict::list *entries = NULL;
    size_t n = kiv_json_size(containers);
    for (size_t i = 0; i < n; i++) {
        kiv_json_value v;
        if (kiv_json_get_item(containers, i, NULL, &v) != KIV_JSON_OBJECT)
            continue;
        const json_t *c = v.json;
        kiv_json_value id, image_id;
        // Both IDs are required, as they identify the container and its image in the result. A
        // container lacking either is skipped whole, including its addresses.
        if (kiv_json_object_get(c, "DockerId", &id) != KIV_JSON_STRING ||
            kiv_json_object_get(c, "ImageID", &image_id) != KIV_JSON_STRING)
            continue;
        // The section is looked up or created at the first usable container, so a task without any
        // leaves no empty section behind. An existing section is extended, not duplicated.
        if (meta == NULL) {
            kiv_dict::elem *found = kiv_dict_find_mutable(f->doc, "container_metadata", false);
            meta = found != NULL ? kiv_dict_elem_mutable_dict(found) : kiv_dict_add_dict(f->doc, "container_metadata");
            kiv_dict::elem *list = kiv_dict_find_mutable(meta, "containers", false);
            entries = list != NULL ? kiv_dict_elem_mutable_list(list) : kiv_dict_add_list(meta, "containers");
        }
        kiv_dict::dict *entry = kiv_dict_list_add_dict(entries);
        kiv_dict_add_str(entry, "id", id.str.text);
        add_member(c, "DockerName", entry, "name");
        add_member(c, "CreatedAt", entry, "created");
        kiv_dict_add_str(entry, "image", image_id.str.text);
        // The lookup creates the entry even when the container has no Image name, so the image is
        // still listed, just without repo_tags.
        std::set<std::string> &names = f->images[image_id.str.text];
        kiv_json_value image;
        if (kiv_json_object_get(c, "Image", &image) == KIV_JSON_STRING && image.str.text[0] != '\0')
            names.insert(image.str.text);
        kiv_json_value member;
        if (kiv_json_object_get(c, "Labels", &member) == KIV_JSON_OBJECT)
            apply_labels(member.json, entry);
        else
            kiv_container_set_orchestrator_type(0, entry);
        if (kiv_json_object_get(c, "Networks", &member) == KIV_JSON_ARRAY)
            apply_networks(member.json, entry, f);
    }
    if (meta == NULL)
        return;
    kiv_dict_list_sort(entries, KIV_DICT_SORT, 0, 0);
    if (!f->images.empty()) {
        kiv_dict::list *images = kiv_dict_add_list(meta, "images");
        // Written after all containers are read, when the name sets are complete. Two containers
        // with one image ID and the names "app:1" and "app:2" give one image with two repo_tags.
        for (const auto &image : f->images) {
            kiv_dict::dict *e = kiv_dict_list_add_dict(images);
            kiv_dict_add_str(e, "id", image.first.c_str());
            if (!image.second.empty()) {
                kiv_dict::list *tags = kiv_dict_add_list(e, "repo_tags");
                for (const std::string &name : image.second)
                    kiv_dict_list_add_str(tags, name.c_str());
            }
        }
        kiv_dict_list_sort(images, KIV_DICT_SORT, 0, 0);
    }
    kiv_dict_add_str(meta, "runtime_name", "fargate");
    // Sorted last, once all keys of the section are in place.
    kiv_dict_sort(meta, KIV_DICT_SORT, KIV_DICT_SORT | KIV_DICT_UNIQUE, 0);
}

// The task document of the endpoint's reply into the fetch; false when the
// reply is no JSON document.
bool apply_task(ecs_fetch *f, const char *reply)
{
    json_t *task = kiv_json_load(reply, true);
    if (task == NULL)
        return false;

    // Members are optional from here on: a JSON document without an ARN or containers still counts
    // as success, just with fewer keys.
    std::string text;
    if (member_text(task, "TaskARN", &text))
        add_task_arn(text, f->doc);
    add_family(task, f->doc);
    if (member_text(task, "LaunchType", &text)) {
        // "FARGATE" is stored as "fargate", the same text used when LaunchType is missing. This
        // matches kiv_container_is_fargate, which takes a missing type as Fargate.
        for (char &c : text)
            c = (char)tolower((unsigned char)c);
        kiv_dict_add_str(f->doc, "ec2_instance_type", text.c_str());
    } else {
        kiv_dict_add_str(f->doc, "ec2_instance_type", "fargate");
    }
    add_member(task, "AvailabilityZone", f->doc, "ec2_availability_zone");
    kiv_json_value containers;
    if (kiv_json_object_get(task, "Containers", &containers) == KIV_JSON_ARRAY)
        apply_containers(containers.json, f);
    // Released only after apply_containers has finished reading the values that came from this
    // document.
    kiv_json_release(&task);
    return true;
}

// 0 or the error number of the failure.
int fetch_task(ecs_fetch *f)
{
    // Taken before the endpoint lookup and the connect, so the time they use comes before the
    // fetch and counts from the same start.
    int64_t start = kiv_time_monotonic_ms();
    kiv_http_conn conn;
    if (!kiv_container_get_ecs_task_meta_conn(&conn))
        return 22;
    kiv_socket *s = kiv_http_connect(&conn);
    if (s == NULL)
        return 22;
    kiv_buffer reply = {};
    kiv_buffer none = {};
    // The endpoint's path is the peer's text: an argument, never the format.
    // The task's ARN in the reply is what a claim's token is made of.
    bool fetched = kiv_host_fetch_token_meta_item(s, start, KIV_HOST_META_BUDGET_MS, KIV_HOST_TYPE_AMAZON_ECS, &none,
                                                  &reply, "/%s", g_endpoint.path);
    kiv_http_close(s);
    // The reply is parsed only if the fetch succeeded. The socket can be closed before this
    // because the reply sits in its own buffer.
    bool applied = fetched && apply_task(f, (const char *)reply.data);
    kiv_buffer_free(&reply);
    if (!applied)
        return 22;

    // Merged in before the lists are written to the document. A failure here returns after the
    // task's members have already been added, so the document may be partly filled.
    int err = kiv_host_add_local_addrs(f->lists, f->lists + 4);
    if (err != 0)
        return err;
    // The flags tell it which hostnames no container network has supplied.
    kiv_host_add_addresses(f->doc, f->lists, f->public_missing, f->local_missing);
    kiv_host_add_sorted_list(f->doc, "macs", &f->macs);
    return 0;
}

}  // namespace

bool kiv_container_is_fargate(void)
{
    // A positive answer is remembered through the stored endpoint. A negative one is not, so each
    // later call probes the candidates again.
    if (g_endpoint.host[0] != '\0')
        return true;
    bool found = false;
    bool fargate = false;
    for (const ecs_candidate &c : kCandidates) {
        kiv_log(__func__, KIV_LOG_TRACE, "KIV02203", 0, 0, "Trying ECS task metadata service '%s%s%s'",
                c.variable != NULL ? "$" : "", c.variable != NULL ? c.variable : "", c.suffix);
        const char *base = "";
        if (c.variable != NULL) {
            base = getenv(c.variable);
            if (base == NULL || *base == '\0')
                continue;
        }
        // The variable's value is part of the URL, never of a format.
        char url[256];
        int n = kiv_snprintf(url, sizeof url, "%s%s", base, c.suffix);
        // A URL that did not fit is skipped rather than probed in truncated form. With "/task" as
        // suffix, the variable's value may have up to 250 characters.
        if (n < 0 || (size_t)n >= sizeof url)
            continue;
        json_t *task = probe_task(url);
        if (task == NULL)
            continue;
        found = true;
        kiv_json_value launch;
        int type = kiv_json_object_get(task, "LaunchType", &launch);
        // A document without LaunchType counts as Fargate. Any other string, such as "EC2", or a
        // value that is not a string, gives false and still ends the search.
        fargate = type == KIV_JSON_NONE || (type == KIV_JSON_STRING && strcasecmp(launch.str.text, "fargate") == 0);
        kiv_json_release(&task);
        // probe_task has already stored this endpoint. If it stayed, the check at the top would
        // report Fargate on the next call.
        if (!fargate)
            kiv_container_clear_ecs_endpoint();
        break;
    }
    kiv_log(__func__, KIV_LOG_TRACE, "KIV02202", 0, 0, "ECS task metadata service found: %d, Fargate: %d", found,
            fargate);
    return fargate;
}

// May probe the network on first use. On failure the connection is left zeroed; on success its
// host and path point into the stored endpoint, so they must not be used after that is cleared.
bool kiv_container_get_ecs_task_meta_conn(kiv_http_conn *conn)
{
    memset(conn, 0, sizeof *conn);
    if (!kiv_container_is_fargate()) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV02201", 0, 0, "No ECS task metadata service found");
        return false;
    }
    init_conn(conn, false);
    conn->host = g_endpoint.host;
    conn->port = g_endpoint.port;
    conn->base_path = g_endpoint.path;
    conn->use_tls = g_endpoint.tls;
    return true;
}

bool kiv_container_fetch_ecs_task_metadata(kiv_dict::dict *doc)
{
    ecs_fetch f;
    f.doc = doc;
    f.public_missing = f.local_missing = true;
    // Fields are set one by one because the struct holds a std::map, which must not be overwritten
    // with zeros.
    memset(f.lists, 0, sizeof f.lists);
    f.macs = {};
    int err = fetch_task(&f);
    // The lists and MACs are freed on success and failure alike; fetch_task has by then put what
    // it needs into the document.
    kiv_host_free_lists(f.lists, KIV_ADDR_LISTS);
    kiv_buffer_free(&f.macs);
    if (err != 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV02205", 0, err, "Could not extract ECS task metadata");
        return false;
    }
    kiv_log(__func__, KIV_LOG_TRACE, "KIV02204", 0, 0, "ECS task metadata extracted successfully");
    return true;
}

// Applies a reply the caller already has, without any network access. Addresses and MACs are
// appended to the caller's buffers instead of the document, and local addresses are not added. The
// caller must pass KIV_ADDR_LISTS lists.
bool kiv_container_apply_ecs_task(const char *reply, kiv_dict::dict *doc, kiv_buffer *lists, kiv_buffer *macs)
{
    ecs_fetch f;
    f.doc = doc;
    f.public_missing = f.local_missing = true;
    memset(f.lists, 0, sizeof f.lists);
    f.macs = {};
    bool ok = apply_task(&f, reply);
    // Done before the fetch's own buffers are freed below. When the reply is not JSON these are
    // empty and nothing is appended.
    for (int i = 0; i < KIV_ADDR_LISTS; i++)
        kiv_buffer_append(&lists[i], f.lists[i].data, f.lists[i].size);
    kiv_buffer_append(macs, f.macs.data, f.macs.size);
    kiv_host_free_lists(f.lists, KIV_ADDR_LISTS);
    kiv_buffer_free(&f.macs);
    return ok;
}

void kiv_container_clear_ecs_endpoint(void)
{
    // An empty host means no endpoint, so the next kiv_container_is_fargate call probes afresh.
    memset(&g_endpoint, 0, sizeof g_endpoint);
}
