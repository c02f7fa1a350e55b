// Containers of a docker engine, asked through its command-line program.
//
// The inspect templates print one record per object with fields and list
// items split by control bytes. Labels and arguments are the container's own
// text and may hold those bytes too, so every object is inspected by its own
// command: the pid and id lead the record, no container text comes before
// them, and the record is taken only when its id is the one asked for. A
// record whose field count or end is not the template's has such a byte in
// its text: only its leading fields are certain, and only they are kept.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kiv_buffer.h"
#include "kiv_build_config.h"
#include "kiv_command.h"
#include "kiv_container.h"
#include "kiv_dict.h"
#include "kiv_host_addr.h"
#include "kiv_log.h"
#include "kiv_time.h"

// Each separator is a string literal of its own, so the compiler joins it to its neighbours only
// after reading the escape; a letter a to f or a digit that follows cannot become part of the hex
// value. US splits fields, FS list items or a key from its value, RS label pairs, and GS ends the
// record.
#define US "\x1f"
#define FS "\x1c"
#define RS "\x1e"
#define GS "\x1d"

static const char kContainerTemplate[] =
    "--format="
    "{{ .State.Pid }}" US "{{ .Id }}" US "{{ .Name }}" US "{{ .Config.Hostname }}" US "{{ .Created }}" US
    "{{ .Image }}" US "{{ .HostConfig.NetworkMode }}" US
    "{{ .Path }}" FS "{{range .Args}}{{.}}" FS "{{end}}" US
    "{{range .HostConfig.SecurityOpt}}{{.}}" FS "{{end}}" US
    "{{if .NetworkSettings.Ports}}{{range $p, $conf := .NetworkSettings.Ports}}{{$p}}/{{if $conf}}"
    "{{(index $conf 0).HostIp}}{{end}}/{{if $conf}}{{(index $conf 0).HostPort}}{{end}},{{end}}"
    "{{else if index .Config \"ExposedPorts\"}}{{range $p, $conf := .Config.ExposedPorts}}{{$p}}//,{{end}}{{end}}" US
    "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{if index . \"IPPrefixLen\"}}/{{.IPPrefixLen}}{{end}},{{end}}"
    "{{if index .NetworkSettings \"IPAddress\"}}{{.NetworkSettings.IPAddress}}{{if index .NetworkSettings "
    "\"IPPrefixLen\"}}/{{.NetworkSettings.IPPrefixLen}}{{end}},{{end}}"
    "{{range .NetworkSettings.Networks}}{{.GlobalIPv6Address}}{{if index . \"GlobalIPv6PrefixLen\"}}"
    "/{{.GlobalIPv6PrefixLen}}{{end}},{{end}}"
    "{{if index .NetworkSettings \"GlobalIPv6Address\"}}{{.NetworkSettings.GlobalIPv6Address}}{{if index "
    ".NetworkSettings \"GlobalIPv6PrefixLen\"}}/{{.NetworkSettings.GlobalIPv6PrefixLen}}{{end}},{{end}}"
    "{{if index .NetworkSettings \"LinkLocalIPv6Address\"}}{{.NetworkSettings.LinkLocalIPv6Address}}{{if index "
    ".NetworkSettings \"LinkLocalIPv6PrefixLen\"}}/{{.NetworkSettings.LinkLocalIPv6PrefixLen}}{{end}},{{end}}"
    "{{range .NetworkSettings.SecondaryIPAddresses}}{{.}},{{end}}"
    "{{range .NetworkSettings.SecondaryIPv6Addresses}}{{.}},{{end}}" US
    "{{range $key, $val := .Config.Labels}}{{$key}}" FS "{{$val}}" RS "{{end}}" GS;

// Also twelve fields, but with the id first, so only one leading field is certain when a record is
// not whole. Fields 1 to 5 are single values, 6 to 10 are FS lists and 11 holds the label pairs;
// kiv_container_docker_add_image relies on this order.
static const char kImageTemplate[] =
    "--format="
    "{{ .Id }}" US "{{ .Parent }}" US "{{ .Created }}" US "{{ .DockerVersion }}" US "{{ .Author }}" US
    "{{ .Size }}" US
    "{{range .Config.Cmd}}{{.}}" FS "{{end}}" US
    "{{if index .Config \"Entrypoint\"}}{{range .Config.Entrypoint }}{{.}}" FS "{{end}}{{end}}" US
    "{{range .RepoTags}}{{.}}" FS "{{end}}" US
    "{{range .RepoDigests}}{{.}}" FS "{{end}}" US
    "{{range .RootFS.Layers}}{{.}}" FS "{{end}}" US
    "{{range $key, $val := .Config.Labels}}{{$key}}" FS "{{$val}}" RS "{{end}}" GS;

// One budget for the whole source: `ps` and every `inspect` of a build share
// it (KIV_BUILD_METADATA_DOCKER_BUDGET seconds). The build holds the
// process-wide mutex, and an engine that hangs would otherwise cost a full
// time-out per container and per image.
struct docker_budget {
    // Point on the monotonic clock, in milliseconds, so setting the wall clock neither stretches
    // nor cuts the budget.
    int64_t deadline_ms;
    // Set once and never cleared: it keeps the warning to a single one, and it tells the loops to
    // stop rather than try the next object.
    bool spent;
};

// The returned text is static, must not be freed, and already begins with the --format= option, so
// it is passed as one whole argument.
const char *kiv_container_docker_template(bool image)
{
    return image ? kImageTemplate : kContainerTemplate;
}

// Only lower-case digits pass, because ids are later compared byte for byte with what inspect
// prints. The casts matter: the ctype functions are undefined for negative char values.
static bool is_hex(const char *text, size_t length)
{
    if (strlen(text) != length)
        return false;
    for (size_t i = 0; i < length; i++)
        if (!isxdigit((unsigned char)text[i]) || isupper((unsigned char)text[i]))
            return false;
    return true;
}

bool kiv_container_is_docker_id(const char *text)
{
    return is_hex(text, 64);
}

bool kiv_container_is_docker_image_id(const char *text)
{
    // The prefix test has to come first: text + 7 lies within the string only once those seven
    // characters are known to be there.
    return strncmp(text, "sha256:", 7) == 0 && is_hex(text + 7, 64);
}

// The whole seconds left of the budget; once less than one is left, the
// budget is spent and the source asks nothing more in this build (said once).
static int32_t docker_time_left(docker_budget *budget)
{
    // With 1999 ms left the result is 1, with 999 ms it is 0. An unspent budget therefore gives a
    // time-out of at least one second, and 0 can stand for "do not run".
    int64_t left = budget->deadline_ms - kiv_time_monotonic_ms();
    if (left < 1000 && !budget->spent) {
        budget->spent = true;
        kiv_log("kiv_container_get_docker_metadata", KIV_LOG_WARNING, "KIV02292", 0, 0,
                "docker did not answer within %u s: its containers and images are left as far as they were read",
                (unsigned)KIV_BUILD_METADATA_DOCKER_BUDGET);
    }
    return budget->spent ? 0 : (int32_t)(left / 1000);
}

// Runs docker with `args` within what is left of the budget: its status and
// output, or -1 (with budget->spent when the budget ran out).
static int32_t run_docker(docker_budget *budget, const std::vector<const char *> &args, std::string *out)
{
    // When the budget is spent no process is started, and out is left as it was.
    int32_t timeout = docker_time_left(budget);
    if (timeout == 0)
        return -1;
    kiv_buffer output = {};
    int32_t status = kiv_system_run_command_timed("docker", (int)args.size(), args.data(), NULL, NULL, &output,
                                                  NULL, timeout);
    // The bytes are copied by size, not as a C string, so the temporary buffer can be freed at
    // once and output holding a NUL is not cut short. This happens on failure as well, which is
    // why callers look at the status before using out.
    out->assign((const char *)output.data, output.size);
    kiv_buffer_free(&output);
    // The clock is read again after a failure so that a command which used up the budget sets
    // spent here. Callers can then tell that case, where they stop, from the failure of one
    // object, where they go on. A successful command is not checked: its output is kept even if
    // the budget ran out meanwhile.
    if (status != 0)
        docker_time_left(budget);
    return status;
}

// The fields of an inspect output. The template prints exactly `count`
// fields and one record end followed by a line break. Any other shape means
// that some container text holds a separator byte, and then no field after
// the first `certain` (which no container text precedes) can be told apart:
// only those are returned, and *whole is false.
static std::vector<std::string> record_fields(const std::string &output, size_t count, size_t certain, bool *whole)
{
    std::vector<std::string> fields;
    size_t start = output.find_first_not_of("\r\n");
    // Empty output, or output of line breaks only, gives no fields at all, so callers must check
    // the size before reading even the first one.
    if (start == std::string::npos) {
        *whole = false;
        return fields;
    }
    size_t end = output.find('\x1d', start);
    // Without a record end the rest of the output is still split, so that the leading fields can
    // be recovered, but the record cannot count as whole.
    size_t stop = end == std::string::npos ? output.size() : end;
    size_t pos = start;
    for (;;) {
        size_t next = output.find('\x1f', pos);
        // A US found behind the record end belongs to no field of this record, so the last field
        // closes at stop. An empty last field is still pushed, which keeps the count at twelve for
        // a container without labels.
        if (next == std::string::npos || next > stop) {
            fields.push_back(output.substr(pos, stop - pos));
            break;
        }
        fields.push_back(output.substr(pos, next - pos));
        pos = next + 1;
    }
    *whole = end != std::string::npos && output.find_first_not_of("\r\n", end + 1) == std::string::npos &&
             fields.size() == count;
    // An extra US raises the count and an extra GS leaves text behind the first end; both land
    // here. A container record is then cut to pid and id, an image record to its id. Records that
    // are already shorter stay as they are.
    if (!*whole && fields.size() > certain)
        fields.resize(certain);
    return fields;
}

// A separator ends an item rather than starting a new one, as the templates print it: a FS b FS
// gives two items, not three. Empty items before a separator are kept, so an empty command
// argument survives, and callers that do not want them skip them. An empty field gives no items.
static std::vector<std::string> split_items(const std::string &field, char separator)
{
    std::vector<std::string> items;
    size_t pos = 0;
    while (pos < field.size()) {
        size_t end = field.find(separator, pos);
        if (end == std::string::npos)
            end = field.size();
        items.push_back(field.substr(pos, end - pos));
        pos = end + 1;
    }
    return items;
}

static void add_item_list(kiv_dict::dict *entry, const char *key, const std::string &field, const char *code,
                          const char *format, bool sort)
{
    // An empty field adds no key at all, rather than an empty list.
    if (field.empty())
        return;
    kiv_dict::list *list = kiv_dict_add_list(entry, key);
    for (const std::string &item : split_items(field, '\x1c')) {
        kiv_log(__func__, KIV_LOG_DEBUG, code, 0, 0, format, item.c_str());
        kiv_dict_list_add_str(list, item.c_str());
    }
    // Sorting also drops duplicates, so it is asked for only where order carries no meaning, such
    // as tags and digests. Command arguments, entry points and layers must keep the engine's
    // order.
    if (sort)
        kiv_dict_list_sort(list, KIV_DICT_SORT | KIV_DICT_UNIQUE, 0, 0);
}

static void add_port_field(kiv_dict::dict *container, const std::string &field)
{
    kiv_dict::list *list = kiv_dict_add_list(container, "port_mapping");
    static const char *const kParts[] = {"container_port", "protocol", "external_ip", "external_port"};
    for (const std::string &entry : split_items(field, ',')) {
        if (entry.empty())
            continue;
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV02218", 0, 0, "Add port mapping '%s'", entry.c_str());
        kiv_dict::dict *mapping = kiv_dict_list_add_dict(list);
        // kiv_strsep takes a writable, NUL-terminated string, and entry is const, hence the copy.
        std::vector<char> text(entry.begin(), entry.end());
        text.push_back('\0');
        char *pos = NULL;
        char *part = kiv_strsep(text.data(), '/', &pos);
        for (const char *key : kParts) {
            // The first empty part ends the mapping: 80/tcp// gives only container_port and
            // protocol, with no empty external keys.
            if (part == NULL || part[0] == '\0')
                break;
            // These are pointer comparisons. They hold because key is read from kParts itself, and
            // they pick out the two ports; the protocol and the address are added as strings.
            if (key == kParts[0] || key == kParts[3])
                kiv_dict_add_field(mapping, key, part);
            else
                kiv_dict_add_str(mapping, key, part);
            part = kiv_strsep(NULL, '/', &pos);
        }
    }
    kiv_dict_list_sort(list, KIV_DICT_SORT | KIV_DICT_UNIQUE, 0, 0);
}

// The pid of a running container: decimal digits only, 1 to INT32_MAX.
static int32_t record_pid(const std::string &text)
{
    // Ten digits are enough for INT32_MAX (2147483647) and can never overflow strtoll. A value
    // such as 9999999999 passes this line and is refused by the range test below. The engine
    // prints 0 for a container that has stopped, which comes out as "no pid".
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    long long pid = strtoll(text.c_str(), NULL, 10);
    return pid > 0 && pid <= INT32_MAX ? (int32_t)pid : 0;
}

// Adds one inspect record to the containers list and returns its entry, or NULL if the record is
// not taken; in that case nothing is added to meta, images or the address lists and pid_out is not
// written. *containers must be NULL before the first call and is then carried from call to call,
// so the list exists only once some record was accepted.
kiv_dict::dict *kiv_container_docker_add_container(const std::string &output, const std::string &id,
                                                   kiv_dict::dict *meta, kiv_dict::list **containers,
                                                   std::vector<std::string> *images, kiv_buffer *addrs,
                                                   kiv_buffer *host_lists, int32_t *pid_out)
{
    bool whole = false;
    // Twelve is the field count of kContainerTemplate; two are certain, since the pid and the id
    // stand before any text of the container.
    std::vector<std::string> f = record_fields(output, 12, 2, &whole);
    if (f.size() < 2 || f[1] != id)
        return NULL;
    int32_t pid = record_pid(f[0]);
    if (pid == 0) {
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV02212", 0, 0, "Container is no longer running");
        return NULL;
    }
    if (!whole)
        kiv_log(__func__, KIV_LOG_WARNING, "KIV02290", 0, 0,
                "Container %s has separator bytes in its own text: only its id and pid are kept", id.c_str());
    if (*containers == NULL)
        *containers = kiv_dict_add_list(meta, "containers");
    kiv_dict::dict *c = kiv_dict_list_add_dict(*containers);
    // The engine's texts are kept as texts: a host name of digits stays one.
    static const char *const kKeys[] = {"id", "name", "local_hostname", "created", "image", "network_mode"};
    // Field 0, the pid, is left out here and added as an integer below. For a record cut to two
    // fields the loop ends after the id; the size tests on the later fields skip the rest in the
    // same way.
    for (size_t i = 0; i < 6 && i + 1 < f.size(); i++)
        if (!f[i + 1].empty())
            kiv_dict_add_str(c, kKeys[i], f[i + 1].c_str());
    // Collects the images that get_docker_images_metadata asks for afterwards. Ten containers of
    // one image cost one inspect. An image text that is not a full sha256 id stays in the
    // container's entry but is not passed on to a command.
    if (f.size() > 5 && !f[5].empty()) {
        const std::string &image = f[5];
        bool known = false;
        for (const std::string &seen : *images)
            known = known || seen == image;
        if (known) {
            kiv_log(__func__, KIV_LOG_TRACE, "KIV02214", 0, 0, "Old image '%s' found", image.c_str());
        } else if (kiv_container_is_docker_image_id(image.c_str())) {
            kiv_log(__func__, KIV_LOG_TRACE, "KIV02215", 0, 0, "Adding new image '%s'", image.c_str());
            images->push_back(image);
        }
    }
    kiv_dict_add_int(c, "pid", pid);
    kiv_log(__func__, KIV_LOG_DEBUG, "KIV02213", 0, 0, "    INT  'pid': %d", (int)pid);

    add_item_list(c, "command", f.size() > 7 ? f[7] : "", "KIV02216", "Add docker command arg '%s'", false);
    add_item_list(c, "security_opt", f.size() > 8 ? f[8] : "", "KIV02217", "Add docker SecurityOpt '%s'", true);

    kiv_container_labels state;
    if (f.size() > 9 && !f[9].empty()) {
        // Has to be settled before the labels are read, because state goes into every
        // add_container_label call and tells it that the engine has already given the ports.
        state.ports_pending = false;
        add_port_field(c, f[9]);
    }

    if (f.size() > 10) {
        for (const std::string &entry : split_items(f[10], ',')) {
            if (entry.empty())
                continue;
            kiv_log(__func__, KIV_LOG_DEBUG, "KIV02219", 0, 0, "Add docker IP address '%s'", entry.c_str());
            size_t slash = entry.find('/');
            std::string addr = entry.substr(0, slash);
            std::string prefix = slash == std::string::npos ? "" : entry.substr(slash + 1);
            // Each address is recorded twice: without a prefix in the container's own lists, and
            // with its prefix in the lists of the host. The second call also hands over host_lists
            // + 4, so the caller's array must reach beyond its first four lists.
            kiv_host_add_metadata_text_addr(addr.c_str(), NULL, addrs, NULL);
            kiv_host_add_metadata_text_addr(addr.c_str(), prefix.empty() ? NULL : prefix.c_str(), host_lists,
                                            host_lists + 4);
        }
    }
    if (f.size() > 11) {
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV02220", 0, 0, "labels:");
        for (const std::string &pair : split_items(f[11], '\x1e')) {
            // The first FS parts key from value, so any later one stays in the value. A pair
            // without FS is skipped.
            size_t sep = pair.find('\x1c');
            if (sep == std::string::npos)
                continue;
            add_container_label(pair.substr(0, sep).c_str(), pair.substr(sep + 1).c_str(), c, &state);
        }
    }
    // Must follow the label loop, as state.orchestrator is read only after all labels have gone
    // through state.
    kiv_container_set_orchestrator_type(state.orchestrator, c);
    *pid_out = pid;
    return c;
}

static void get_docker_containers_metadata(docker_budget *budget, kiv_dict::dict *meta,
                                           const std::vector<std::string> &ids, std::vector<std::string> *images,
                                           kiv_buffer *host_lists)
{
    kiv_dict::list *containers = NULL;
    for (const std::string &id : ids) {
        std::string output;
        if (run_docker(budget, {"--log-level=fatal", "inspect", kContainerTemplate, "--", id.c_str()}, &output) != 0) {
            // A spent budget ends the loop but keeps the containers read so far. Any other
            // failure, for example a container removed between ps and inspect, costs only that
            // one.
            if (budget->spent)
                break;
            kiv_log(__func__, KIV_LOG_ERROR, "KIV02211", 0, 0, "Unable to get docker container info");
            continue;
        }
        // Fresh lists for each container, so that addresses of one do not show up under the next.
        // They are freed at the end of each turn, whether or not the record was taken.
        kiv_buffer lists[4] = {};
        int32_t pid = 0;
        kiv_dict::dict *c =
            kiv_container_docker_add_container(output, id, meta, &containers, images, lists, host_lists, &pid);
        if (c != NULL) {
            bool have_addrs = lists[0].size + lists[1].size + lists[2].size + lists[3].size > 0;
            // get_container_ips stands first on purpose: with the operands swapped, || would skip
            // the lookup by pid whenever the engine had already named an address.
            if (get_container_ips(pid, lists, host_lists) || have_addrs) {
                // Copies the four buffer structs, not their data, and leaves the remaining lists
                // empty. It is filled after get_container_ips because that call may change lists;
                // the data is still freed through lists alone.
                kiv_buffer all[KIV_ADDR_LISTS] = {lists[0], lists[1], lists[2], lists[3]};
                kiv_host_add_addresses(c, all, false, false);
            }
            kiv_log(__func__, KIV_LOG_DEBUG, "KIV02221", 0, 0, "%s", "");
        }
        kiv_host_free_lists(lists, 4);
    }
    if (containers != NULL)
        kiv_dict_list_sort(containers, KIV_DICT_SORT, 0, 0);
}

// The image counterpart of kiv_container_docker_add_container: *list starts as NULL and is created
// with the first accepted record. False means the output was empty or named another image, and
// nothing was added.
bool kiv_container_docker_add_image(const std::string &output, const std::string &image, kiv_dict::dict *meta,
                                    kiv_dict::list **list)
{
    bool whole = false;
    std::vector<std::string> f = record_fields(output, 12, 1, &whole);
    if (f.empty() || f[0] != image)
        return false;
    if (!whole)
        kiv_log(__func__, KIV_LOG_WARNING, "KIV02291", 0, 0,
                "Image %s has separator bytes in its own text: only its id is kept", image.c_str());
    if (*list == NULL)
        *list = kiv_dict_add_list(meta, "images");
    kiv_dict::dict *entry = kiv_dict_list_add_dict(*list);
    kiv_dict_add_str(entry, "id", f[0].c_str());
    static const char *const kKeys[] = {"parent", "created", "docker_version", "author", "size"};
    for (size_t i = 0; i < 5 && i + 1 < f.size(); i++) {
        if (f[i + 1].empty())
            continue;
        // Index i stands for field i + 1, so 1 is created and 3 is author. These two are added as
        // strings, the others through kiv_dict_add_field.
        if (i == 1 || i == 3)
            kiv_dict_add_str(entry, kKeys[i], f[i + 1].c_str());
        else
            kiv_dict_add_field(entry, kKeys[i], f[i + 1].c_str());
    }
    add_item_list(entry, "command", f.size() > 6 ? f[6] : "", "KIV02223", "Add docker command arg '%s'", false);
    add_item_list(entry, "entry_point", f.size() > 7 ? f[7] : "", "KIV02224", "Add docker entry_point '%s'", false);
    add_item_list(entry, "repo_tags", f.size() > 8 ? f[8] : "", "KIV02225", "Add docker RepoTag '%s'", true);
    add_item_list(entry, "repo_digests", f.size() > 9 ? f[9] : "", "KIV02226", "Add docker RepoDigest '%s'", true);
    add_item_list(entry, "layers", f.size() > 10 ? f[10] : "", "KIV02227", "Add docker Layer '%s'", false);
    if (f.size() > 11) {
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV02228", 0, 0, "Image labels:");
        // Added for every whole record, so an image without labels gets an empty dictionary, while
        // a record cut to its id gets none.
        kiv_dict::dict *labels = kiv_dict_add_dict(entry, "labels");
        for (const std::string &pair : split_items(f[11], '\x1e')) {
            size_t sep = pair.find('\x1c');
            if (sep != std::string::npos)
                kiv_dict_add_field(labels, pair.substr(0, sep).c_str(), pair.substr(sep + 1).c_str());
        }
    }
    kiv_log(__func__, KIV_LOG_DEBUG, "KIV02229", 0, 0, "%s", "");
    return true;
}

static void get_docker_images_metadata(docker_budget *budget, kiv_dict::dict *meta,
                                       const std::vector<std::string> &images)
{
    kiv_dict::list *list = NULL;
    for (const std::string &image : images) {
        std::string output;
        if (run_docker(budget, {"--log-level=fatal", "inspect", kImageTemplate, "--", image.c_str()}, &output) != 0) {
            if (budget->spent)
                break;
            kiv_log(__func__, KIV_LOG_ERROR, "KIV02222", 0, 0, "Unable to get docker image info");
            continue;
        }
        kiv_container_docker_add_image(output, image, meta, &list);
    }
    if (list != NULL)
        kiv_dict_list_sort(list, KIV_DICT_SORT, 0, 0);
}

// Returns the ids in the order ps printed them; the set only serves to spot repeats. Lines that
// are not ids, such as a message mixed into the output, are dropped without an error.
std::vector<std::string> kiv_container_docker_ps_ids(const std::string &output)
{
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (std::string &line : split_items(output, '\n')) {
        // Splitting at the line feed leaves the carriage return of a CRLF line in place, and with
        // it the id would be 65 characters long and be refused.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        // Only a full container id is passed on to the next command.
        if (!kiv_container_is_docker_id(line.c_str()) || !seen.insert(line).second)
            continue;
        kiv_log(__func__, KIV_LOG_TRACE, "KIV02206", 0, 0, "Docker Container '%s' found.", line.c_str());
        ids.push_back(line);
    }
    return ids;
}

// Returns false, with doc untouched, when docker cannot be run or lists no container. Once there
// is at least one id it returns true, even if every inspect fails; container_metadata then holds
// little more than runtime_name.
bool kiv_container_get_docker_metadata(kiv_dict::dict *doc, kiv_buffer *host_lists)
{
    // The clock starts before ps, so a slow ps leaves less time for the inspects.
    docker_budget budget = {kiv_time_monotonic_ms() + (int64_t)KIV_BUILD_METADATA_DOCKER_BUDGET * 1000, false};
    std::string output;
    // By default ps lists running containers only. Without --no-trunc it prints shortened ids, and
    // kiv_container_docker_ps_ids would refuse all of them.
    int32_t status = run_docker(&budget, {"--log-level=fatal", "ps", "-q", "--no-trunc"}, &output);
    if (status != 0) {
        kiv_log(__func__, KIV_LOG_TRACE, "KIV02207", 0, 0, "docker not found, exit status 0x%x", (unsigned)status);
        return false;
    }
    std::vector<std::string> ids = kiv_container_docker_ps_ids(output);
    if (ids.empty())
        return false;
    kiv_dict::dict *meta = kiv_dict_add_dict(doc, "container_metadata");
    std::vector<std::string> images;
    // Containers come first because this call fills images, which the next one reads. It also
    // means that a short budget goes to containers before images.
    get_docker_containers_metadata(&budget, meta, ids, &images, host_lists);
    get_docker_images_metadata(&budget, meta, images);
    kiv_dict_add_str(meta, "runtime_name", "docker");
    // Sorting comes last, when every key, runtime_name included, is in place.
    kiv_dict_sort(meta, KIV_DICT_SORT, KIV_DICT_SORT | KIV_DICT_UNIQUE, 0);
    return true;
}
