// Cloud instance-metadata sources: the item tables of EC2, CloudStack and
// Azure, the item fetcher they share (one time budget per build, EC2 session
// tokens), the rules that turn replies into keys of the host document, and
// host-type detection.
#include "kiv_host_cloud.h"

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <functional>

#include <netinet/in.h>

#include "kiv_dict.h"
#include "kiv_alloc.h"
#include "kiv_config.h"
#include "kiv_container.h"
#include "kiv_container_ecs.h"
#include "kiv_host_addr.h"
#include "kiv_http.h"
#include "kiv_json.h"
#include "kiv_log.h"
#include "kiv_sysinfo.h"
#include "kiv_system.h"
#include "kiv_time.h"

namespace {

// Turns a cloud's metadata replies into keys of a host document, and probes which cloud the host
// is in. kiv_host_init_meta_source copies one provider's path tables into a source, and
// fetch_api_metadata opens a session and walks the slots in order. The slot number picks the rule
// for each reply in apply_item, which either adds a key at once or gathers lines in cloud_fetch
// lists that become keys after the last reply. Fetching goes through a function pointer, so
// kiv_host_apply_meta_replies runs the same rules without a network session. The one state kept
// between builds is the cached CloudStack server, which probing and fetching both set and read.
const char *const kEc2Items[KIV_HOST_META_ITEMS] = {
    "/latest/meta-data/public-hostname",
    "/latest/meta-data/local-hostname",
    "/latest/meta-data/instance-id",
    "/latest/meta-data/instance-type",
    "/latest/meta-data/ami-id",
    "/latest/meta-data/placement/availability-zone",
    NULL, NULL, NULL, NULL,
    "/latest/meta-data/public-ipv4",
    "/latest/meta-data/local-ipv4",
    NULL, NULL, NULL,
    "/latest/meta-data/network/interfaces/macs/",
};

// The position in the array is the meaning: apply_item and kSlotKeys go by index, so a path moved
// by one place lands under another key. Slot 3 holds the service offering here and the instance
// type in the EC2 table.
const char *const kCloudStackItems[KIV_HOST_META_ITEMS] = {
    "/latest/meta-data/public-hostname",
    "/latest/meta-data/local-hostname",
    "/latest/meta-data/instance-id",
    "/latest/meta-data/service-offering",
    NULL,
    "/latest/meta-data/availability-zone",
    NULL, NULL,
    "/latest/meta-data/cloud-identifier",
    NULL,
    "/latest/meta-data/public-ipv4",
    "/latest/meta-data/local-ipv4",
    NULL, NULL, NULL, NULL,
};

// The VM's id is the identity token of the host's automatic claim.
const char kAzureVmId[] = "/metadata/instance/compute/vmId?api-version=2017-08-01&format=text";

// Azure values reuse the slots of the other providers: the VM name goes to slot 1 and becomes
// local_hostname, and the subscription id goes to slot 7 and is treated as an account id.
const char *const kAzureItems[KIV_HOST_META_ITEMS] = {
    NULL,
    "/metadata/instance/compute/name?api-version=2017-08-01&format=text",
    kAzureVmId,
    "/metadata/instance/compute/vmSize?api-version=2017-08-01&format=text",
    NULL,
    "/metadata/instance/compute/zone?api-version=2017-12-01&format=text",
    "/metadata/instance/compute/location?api-version=2017-08-01&format=text",
    "/metadata/instance/compute/subscriptionId?api-version=2017-08-01&format=text",
    NULL, NULL, NULL, NULL, NULL, NULL,
    "/metadata/instance/compute/resourceGroupName?api-version=2017-08-01&format=text",
    "/metadata/instance/network/interface/?api-version=2017-08-01&format=text",
};

// Indexed by the switch in fetch_interface: 0 VPC, 1 account, 2 MAC, and 4, 5 and 7 plain lists of
// addresses. Slots 3 and 6 must stay NULL here, because they need the ipv4 and ipv6 tables, which
// an EC2 source does not have.
const char *const kEc2Interfaces[KIV_HOST_META_INTERFACE_ITEMS] = {
    "/latest/meta-data/network/interfaces/macs/%s/vpc-id",
    "/latest/meta-data/network/interfaces/macs/%s/owner-id",
    "/latest/meta-data/network/interfaces/macs/%s/mac",
    NULL,
    "/latest/meta-data/network/interfaces/macs/%s/public-ipv4s",
    "/latest/meta-data/network/interfaces/macs/%s/local-ipv4s",
    NULL,
    "/latest/meta-data/network/interfaces/macs/%s/ipv6s",
};

// Slots 3 and 6 return address indexes rather than addresses. Each index is then put into
// kAzureIpv4 or kAzureIpv6 to get the address itself.
const char *const kAzureInterfaces[KIV_HOST_META_INTERFACE_ITEMS] = {
    NULL,
    NULL,
    "/metadata/instance/network/interface/%s/macAddress?api-version=2017-08-01&format=text",
    "/metadata/instance/network/interface/%s/ipv4/ipAddress/?api-version=2017-08-01&format=text",
    NULL,
    NULL,
    "/metadata/instance/network/interface/%s/ipv6/ipAddress/?api-version=2017-08-01&format=text",
    NULL,
};

const char *const kAzureIpv4[2] = {
    "/metadata/instance/network/interface/%s/ipv4/ipAddress/%s/publicIpAddress?api-version=2017-08-01&format=text",
    "/metadata/instance/network/interface/%s/ipv4/ipAddress/%s/privateIpAddress?api-version=2017-08-01&format=text",
};
const char *const kAzureIpv6[2] = {
    "/metadata/instance/network/interface/%s/ipv6/ipAddress/%s/publicIpAddress?api-version=2017-08-01&format=text",
    "/metadata/instance/network/interface/%s/ipv6/ipAddress/%s/privateIpAddress?api-version=2017-08-01&format=text",
};

const char kEc2IdentityDocument[] = "/latest/dynamic/instance-identity/document";
const char kEc2TokenPath[] = "/latest/api/token";
const char kEc2TokenHeader[] = "X-AWS-EC2-Metadata-Token: ";
const char kAzureHeader[] = "Metadata: true";
const char kProbePath[] = "/latest/meta-data/";
const char kAzureProbePath[] = "/metadata/instance/?api-version=2017-08-01&format=text";

// Keys of the item slots that have one.
const char *const kSlotKeys[KIV_HOST_META_ITEMS] = {
    "public_hostname", "local_hostname", "ec2_instance_id", "ec2_instance_type", "ec2_ami_id",
    "ec2_availability_zone", "ec2_region", "account_ids", NULL, "macs",
    NULL, NULL, NULL, NULL, "resource_group", NULL,
};

char kKeepAlive[] = "Connection: keep-alive";
char *kKeepAliveHeaders[] = {kKeepAlive};
char kNoProxy[] = "";
char kTextPlain[] = "text/plain";

// The one CloudStack server that answered, for the life of the process.
struct sockaddr_storage g_cloudstack_server;

// The connection only borrows `host` and the static strings, so `host` must outlive its use.
// Probes get short limits and fail on an HTTP error; builds get longer ones.
void init_conn(kiv_http_conn *conn, const char *host, bool probe)
{
    memset(conn, 0, sizeof *conn);
    conn->host = const_cast<char *>(host);
    conn->header_count = 1;
    conn->headers = kKeepAliveHeaders;
    conn->proxy = kNoProxy;
    conn->connect_timeout_ms = probe ? 5000 : 0;
    conn->transfer_timeout_ms = probe ? 30000 : 120000;
    conn->quiet = probe ? 1 : 0;
    // A build has to see error statuses itself, since fetch_meta_item gives 404 and 401 meanings
    // of their own. A probe wants the opposite: probe_get takes a failed request as "not this
    // cloud".
    conn->ignore_http_errors = probe ? 0 : 1;
    conn->retry_on_server_errors = 1;
    conn->accept_type = kTextPlain;
}

// The NUL counts in buf->size. A second value appended after it is hidden from string functions
// that start at data, which is why the callers clear a buffer before they fetch into it again.
void append_nul(kiv_buffer *buf)
{
    static const char nul = '\0';
    kiv_buffer_append(buf, &nul, 1);
}

// Characters of a bearer token: letters, digits and "-._~+/=". Anything else
// (a line break above all) would let the reply write headers of its own.
bool is_token_text(const uint8_t *bytes, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        int c = bytes[i];
        if (!isalnum(c) && strchr("-._~+/=", c) == NULL)
            return false;
    }
    return true;
}

// Asks the EC2 service for a session token of `lifetime_ms` and leaves the
// header line that carries it in `header`; `header` is empty when there is
// none. Only a 200 reply of token characters is taken: a refusal on a session
// that ignores HTTP errors would otherwise become a header of its error page.
bool fetch_ec2_meta_token(kiv_socket *s, uint32_t lifetime_ms, kiv_buffer *header)
{
    kiv_buffer_clear(header);
    char ttl[64];
    // The service wants whole seconds: a build's 120000 ms becomes 120, and the 30000 ms of a
    // probe becomes 30.
    kiv_snprintf(ttl, sizeof ttl, "X-AWS-EC2-Metadata-Token-TTL-Seconds: %u", lifetime_ms / 1000);
    const char *headers[] = {ttl};
    if (kiv_http_request(s, kEc2TokenPath, headers, 1, NULL, 0, NULL, 0, 0, KIV_HTTP_PUT, false) != 0 ||
        kiv_http_got_via(s) || kiv_http_get_response_code(s) != 200)
        return false;
    // The size is checked before any byte is read, so an oversized reply is turned down without
    // being buffered.
    int32_t size = kiv_http_get_remaining(s);
    if (size < 1 || size > KIV_HOST_META_TOKEN_MAX)
        return false;
    // The length leaves out the literal's NUL, so that the token follows the header name directly
    // and the only NUL is the one kiv_host_read_reply adds at the end.
    kiv_buffer_append(header, kEc2TokenHeader, sizeof kEc2TokenHeader - 1);
    // Marks where the token starts. Only the bytes from here on are tested, because the header
    // name before it holds a colon and a space, which are not token characters.
    uint32_t at = header->size;
    if (!kiv_host_read_reply(s, header) || !is_token_text(header->data + at, (uint32_t)size)) {
        // By now the buffer holds at least the header name. It has to be emptied, because
        // fetch_meta_item reads a size above 0 as "a header to send" and would not ask for a token
        // again.
        kiv_buffer_clear(header);
        return false;
    }
    kiv_log(__func__, KIV_LOG_DEBUG, "KIV00743", 0, 0, "EC2 metadata session token extracted");
    return true;
}

// Groups of 8, 4, 4, 4 and 12 hex digits with four dashes make 36 characters, which puts the
// dashes at 8, 13, 18 and 23. The length test comes first so that the loop cannot run past the
// end.
bool is_uuid(const char *text)
{
    if (strlen(text) != 36)
        return false;
    for (int i = 0; i < 36; i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isxdigit((unsigned char)text[i]))
            return false;
    }
    return true;
}

// Lines pile up here unsorted and possibly repeated, for instance when two interfaces share a VPC.
// kiv_host_add_sorted_list removes the repeats at the end.
void append_line(kiv_buffer *list, const char *line)
{
    kiv_buffer_append(list, line, (uint32_t)strlen(line));
    kiv_buffer_append(list, "\n", 1);
}

// The next non-empty line of a reply listing names, cut in place; one
// trailing "/" goes unless the line is that "/" alone.
char *next_name(char **pos)
{
    char *line;
    // strsep returns an empty field between the "\r" and "\n" of one line end, so empty fields are
    // skipped rather than taken as the end. The reply "0/\r\n1/" yields "0", then "1", then NULL.
    while ((line = strsep(pos, "\r\n")) != NULL) {
        size_t n = strlen(line);
        if (n == 0)
            continue;
        // The path formats supply their own "/" after a name, so keeping this one would double it.
        if (n >= 2 && line[n - 1] == '/')
            line[n - 1] = '\0';
        return line;
    }
    return NULL;
}

// Accepts NULL and empty text so that callers can pass on the result of kiv_host_meta_line, or a
// blank strsep field, without a test. The lists are handed over as two groups, the second starting
// at index 4; run_fetch splits them the same way for the local addresses.
void add_text_addr(char *text, kiv_buffer *lists)
{
    if (text != NULL && *text != '\0')
        kiv_host_add_metadata_text_addr(text, NULL, lists, lists + 4);
}

// Every line of the reply is one address.
void add_addr_lines(char *reply, kiv_buffer *lists)
{
    char *pos = reply;
    char *line;
    while ((line = strsep(&pos, "\r\n")) != NULL)
        add_text_addr(line, lists);
}

// The work of one cloud fetch: where its replies come from, and its buffers.
struct cloud_fetch {
    // Borrowed, like `doc`: free_fetch releases neither. The source's header buffer may be filled
    // during the fetch, when a session token is obtained.
    kiv_host_meta_source *source;
    kiv_host_meta_fetch_fn fetch;
    void *context;
    // Stays NULL when the replies come from a caller's fetcher; only fetch_from_session uses it.
    // It is closed by fetch_api_metadata, not by free_fetch.
    kiv_socket *session;
    int64_t start;
    kiv_dict::dict *doc;
    // The three flags start out true and turn false only when the matching key is really stored.
    // run_fetch uses them to decide on substitutes once the replies are in.
    bool public_missing;
    bool local_missing;
    bool instance_missing;
    // Three reply buffers serve three nesting levels. While the names in `item` are being walked,
    // `iface` takes the replies about one interface, and while the indexes in `iface` are walked,
    // `addr` takes single addresses. Sharing one would overwrite a listing that next_name is still
    // cutting up.
    kiv_buffer item;
    kiv_buffer iface;
    kiv_buffer addr;
    kiv_buffer accounts;
    kiv_buffer vpcs;
    kiv_buffer macs;
    kiv_buffer lists[KIV_ADDR_LISTS];
};

// An item's path: `format` with its arguments. A path cut short would ask
// for some other item: false then.
bool format_item_path(char (&path)[256], const char *format, va_list ap)
{
    // The result is taken as the full length the path needs, without its NUL: 255 just fits the
    // 256 bytes, 256 is refused.
    int n = kiv_vsnprintf(path, sizeof path, format, ap);
    if (n < 0 || (size_t)n >= sizeof path) {
        kiv_log("kiv_host_fetch_api_meta_item", KIV_LOG_ERROR, "KIV00700", 0, 0,
                "Could not extract API metadata item '%s'", format);
        return false;
    }
    return true;
}

// One item of the build through its fetcher.
bool fetch_item(cloud_fetch *f, kiv_buffer *reply, const char *format, ...) __attribute__((format(printf, 3, 4)));
bool fetch_item(cloud_fetch *f, kiv_buffer *reply, const char *format, ...)
{
    char path[256];
    va_list ap;
    va_start(ap, format);
    // The result is kept in a variable so that va_end runs whether or not the path fitted. After
    // this the fetcher sees only finished paths, which is what lets a caller replace it.
    bool formatted = format_item_path(path, format, ap);
    va_end(ap);
    return formatted && f->fetch(f->context, path, reply);
}

#define FETCH(f, buf, ...) fetch_item((f), (buf), __VA_ARGS__)

// The fetcher of a build on the network: the build's session and budget.
// The items that are a claim's token or the document it is computed from
// are fetched as tokens, so that their values stay out of the log.
bool fetch_from_session(void *context, const char *path, kiv_buffer *reply)
{
    cloud_fetch *f = (cloud_fetch *)context;
    // Comparing whole paths works because both items are fetched through "%s" and arrive here
    // unchanged. A new item with a secret value has to be added to this test, or its value is
    // written to the debug log.
    if (strcmp(path, kEc2IdentityDocument) == 0 || strcmp(path, kAzureVmId) == 0)
        return kiv_host_fetch_token_meta_item(f->session, f->start, KIV_HOST_META_BUDGET_MS, f->source->host_type,
                                              &f->source->header, reply, "%s", path);
    // The finished path is passed as an argument of "%s", not as the format. It may contain names
    // taken from a reply, and a "%" in one of them must not be expanded a second time.
    return kiv_host_fetch_api_meta_item(f->session, f->start, KIV_HOST_META_BUDGET_MS, f->source->host_type,
                                        &f->source->header, reply, "%s", path);
}

// The addresses of one Azure interface: every index of the reply, public and
// private, from the IPv4 or the IPv6 table.
bool fetch_interface_addrs(cloud_fetch *f, const char *name, const char *const table[2])
{
    // `index` points into f->iface, so nothing in this loop may write to that buffer; the
    // addresses are fetched into f->addr instead.
    char *pos = (char *)f->iface.data;
    char *index;
    while ((index = next_name(&pos)) != NULL) {
        // Slot 0 is the public and slot 1 the private address. An interface without a public one
        // gives an empty reply, which kiv_host_meta_line turns into NULL and add_text_addr skips.
        for (int slot = 0; slot < 2; slot++) {
            kiv_buffer_clear(&f->addr);
            if (!FETCH(f, &f->addr, table[slot], name, index))
                return false;
            add_text_addr(kiv_host_meta_line((char *)f->addr.data, false), f->lists);
        }
    }
    kiv_buffer_clear(&f->addr);
    return true;
}

// `name` points into f->item, which therefore must stay untouched until this returns. A failed
// fetch of any one item fails the whole build.
bool fetch_interface(cloud_fetch *f, const char *name)
{
    for (int slot = 0; slot < KIV_HOST_META_INTERFACE_ITEMS; slot++) {
        const char *format = f->source->interfaces[slot];
        if (format == NULL)
            continue;
        // Fetchers append to the buffer, so without this the reply of the slot before would still
        // stand in front and be read again.
        kiv_buffer_clear(&f->iface);
        if (!FETCH(f, &f->iface, format, name))
            return false;
        char *reply = (char *)f->iface.data;
        char *line;
        switch (slot) {
        case 0:
        case 1:
            // Slots 0 and 1 hold a single value each. It joins a list instead of becoming a key,
            // since each further interface may bring another one.
            line = kiv_host_meta_line(reply, true);
            if (line != NULL)
                append_line(slot == 0 ? &f->vpcs : &f->accounts, line);
            break;
        case 2:
            kiv_host_parse_mac(reply, &f->macs);
            break;
        case 3:
        case 6:
            // The reply in f->iface is a list of indexes here, and fetch_interface_addrs walks it
            // in place. A source that fills slot 3 or 6 must fill the matching address table too,
            // as its entries are used as path formats.
            if (!fetch_interface_addrs(f, name, slot == 3 ? f->source->ipv4 : f->source->ipv6))
                return false;
            break;
        default:
            add_addr_lines(reply, f->lists);
            break;
        }
    }
    kiv_buffer_clear(&f->iface);
    return true;
}

// The rule of one item slot, on the reply in f->item.
bool apply_item(cloud_fetch *f, int slot)
{
    char *reply = (char *)f->item.data;
    char *line;
    switch (slot) {
    case 0:
    case 1:
        // A host name that is an address says nothing the address lists do not.
        line = kiv_host_meta_line(reply, false);
        if (line != NULL) {
            struct sockaddr_storage ip;
            // A name that parses as an address is dropped and its flag stays true, so
            // kiv_host_add_addresses is told that no such name was found.
            if (!kiv_host_ip_aton(line, &ip)) {
                kiv_dict_add_str(f->doc, kSlotKeys[slot], line);
                (slot == 0 ? f->public_missing : f->local_missing) = false;
            }
        }
        break;
    case 7:
        line = kiv_host_meta_line(reply, true);
        if (line != NULL) {
            // The account id is kept twice: as the single ec2_account_id and as a line of the
            // account_ids list, which can also gather the owners of the interfaces.
            append_line(&f->accounts, line);
            kiv_dict_add_str(f->doc, "ec2_account_id", line);
        }
        break;
    case 8:
        line = kiv_host_meta_line(reply, true);
        if (line != NULL) {
            // For CloudStack this slot holds the cloud identifier, so the same value ends up both
            // in the ec2_vpc list and under cloud_id.
            append_line(&f->vpcs, line);
            if (f->source->host_type == KIV_HOST_TYPE_CLOUDSTACK)
                kiv_dict_add_str(f->doc, "cloud_id", line);
        }
        break;
    case 9:
        kiv_host_parse_mac(reply, &f->macs);
        break;
    case 10:
    case 11:
    case 12:
    case 13:
        add_text_addr(kiv_host_meta_line(reply, false), f->lists);
        break;
    // Each line names an interface: a MAC on EC2, an index on Azure. The names are cut out of
    // f->item one by one, so that buffer is cleared only after the last interface is done.
    case 15: {
        char *pos = reply;
        char *name;
        while ((name = next_name(&pos)) != NULL)
            if (!fetch_interface(f, name))
                return false;
        break;
    }
    default:   // 2 to 6 and 14
        // An empty (404) item adds no key rather than an empty one.
        line = kiv_host_meta_line(reply, true);
        if (line == NULL)
            break;
        kiv_dict_add_str(f->doc, kSlotKeys[slot], line);
        // Reached only when an id was stored. An empty reply leaves the flag true, which lets
        // run_fetch fall back on the machine UUID on Azure.
        if (slot == 2)
            f->instance_missing = false;
        // A CloudStack offering gets two keys: ec2_instance_type from the slot table and
        // service_offering here.
        if (slot == 3 && f->source->host_type == KIV_HOST_TYPE_CLOUDSTACK)
            kiv_dict_add_str(f->doc, "service_offering", line);
        break;
    }
    kiv_buffer_clear(&f->item);
    return true;
}

// Supplies the region and account id, for which the EC2 item table has no slots. A failed fetch
// fails the build, but text that does not load as JSON merely adds no keys.
bool fetch_identity_document(cloud_fetch *f)
{
    kiv_buffer_clear(&f->item);
    if (!FETCH(f, &f->item, "%s", kEc2IdentityDocument))
        return false;
    json_t *json = kiv_json_load((const char *)f->item.data, true);
    if (json == NULL)
        return true;
    kiv_json_value v;
    // A member that is absent, of another type or empty adds no key, and the two members are
    // judged independently of each other.
    if (kiv_json_object_get(json, "region", &v) == KIV_JSON_STRING && v.str.text[0] != '\0')
        kiv_dict_add_str(f->doc, "ec2_region", v.str.text);
    if (kiv_json_object_get(json, "accountId", &v) == KIV_JSON_STRING && v.str.text[0] != '\0') {
        append_line(&f->accounts, v.str.text);
        kiv_dict_add_str(f->doc, "ec2_account_id", v.str.text);
    }
    kiv_json_release(&json);
    kiv_buffer_clear(&f->item);
    return true;
}

// The replies of the source's items (and EC2's identity document) applied
// to the document; false when a fetch failed.
bool apply_replies(cloud_fetch *f)
{
    // Stops at the first failure, when `doc` may already hold the keys of earlier slots. A caller
    // that must not see a partial result needs a scratch document, as
    // kiv_host_fetch_cloudstack_metadata uses.
    for (int slot = 0; slot < KIV_HOST_META_ITEMS; slot++) {
        const char *path = f->source->items[slot];
        if (path == NULL)
            continue;
        kiv_buffer_clear(&f->item);
        if (!FETCH(f, &f->item, "%s", path) || !apply_item(f, slot))
            return false;
    }
    // Hosts other than EC2 succeed at once; on EC2 the result is that of the identity document.
    return f->source->host_type != KIV_HOST_TYPE_AMAZON_EC2 || fetch_identity_document(f);
}

// The lists gathered from the replies, as keys of the document.
void add_reply_lists(cloud_fetch *f)
{
    // Has to wait until all replies are applied, since items, interfaces and the identity document
    // add to the same lists.
    kiv_host_add_sorted_list(f->doc, "ec2_vpc", &f->vpcs);
    kiv_host_add_sorted_list(f->doc, "macs", &f->macs);
    kiv_host_add_sorted_list(f->doc, "account_ids", &f->accounts);
}

void free_fetch(cloud_fetch *f)
{
    kiv_buffer_free(&f->item);
    kiv_buffer_free(&f->iface);
    kiv_buffer_free(&f->addr);
    kiv_buffer_free(&f->accounts);
    kiv_buffer_free(&f->vpcs);
    kiv_buffer_free(&f->macs);
    kiv_host_free_lists(f->lists, KIV_ADDR_LISTS);
}

// 0 or the error number of the failure.
int run_fetch(cloud_fetch *f, const char *server)
{
    kiv_http_conn conn;
    init_conn(&conn, server, false);
    // Stored in `f` rather than in a local, so that fetch_api_metadata can close the session
    // whichever return is taken below.
    f->session = kiv_http_connect(&conn);
    if (f->session == NULL)
        return 22;
    if (!apply_replies(f))
        return 22;
    // Azure only: when the service gave no VM id, the machine's own UUID takes its place under the
    // same key.
    if (f->source->host_type == KIV_HOST_TYPE_MS_AZURE && f->instance_missing) {
        const char *uuid = kiv_system_get_machine_uuid();
        if (uuid != NULL)
            kiv_dict_add_str(f->doc, "ec2_instance_id", uuid);
    }
    int err = kiv_host_add_local_addrs(f->lists, f->lists + 4);
    if (err != 0)
        return err;
    kiv_container_get_local_metadata(f->doc, f->lists);
    // Comes after the replies, the local addresses and the container step, so that the lists are
    // complete when they become keys and the two flags have their final values.
    kiv_host_add_addresses(f->doc, f->lists, f->public_missing, f->local_missing);
    add_reply_lists(f);
    return 0;
}

// A probe's GET; true when it succeeded without a proxy in between.
bool probe_get(kiv_socket *s, const char *path, const char *header)
{
    char reply[256];
    const char *headers[] = {header};
    // Only the outcome counts and the body is dropped. With a NULL header the count is 0, so the
    // array's NULL entry is not used.
    int32_t got = kiv_http_request(s, path, headers, header != NULL ? 1 : 0, NULL, 0, reply, sizeof reply,
                                   0, KIV_HTTP_GET, false);
    return got >= 0 && !kiv_http_got_via(s);
}

// Asks without a token first. A 401 shows a service that insists on one, so a token good for 30
// seconds is fetched on the same session and the path is tried once more. Any other failure means
// "not EC2".
bool probe_ec2(void)
{
    kiv_http_conn conn;
    init_conn(&conn, KIV_HOST_META_ADDRESS, true);
    kiv_socket *s = kiv_http_connect(&conn);
    if (s == NULL)
        return false;
    bool found = false;
    if (probe_get(s, kProbePath, NULL)) {
        kiv_log(__func__, KIV_LOG_INFO, "KIV00709", 0, 0, "Local host appears to be in Amazon EC2 environment");
        found = true;
    } else if (kiv_http_get_response_code(s) == 401) {
        kiv_buffer token = {};
        if (fetch_ec2_meta_token(s, 30000, &token) && probe_get(s, kProbePath, (const char *)token.data)) {
            kiv_log(__func__, KIV_LOG_INFO, "KIV00744", 0, 0, "Local host appears to be in Amazon EC2 environment");
            found = true;
        }
        kiv_buffer_free(&token);
    }
    kiv_http_close(s);
    return found;
}

// Uses the same address as the EC2 probe but a path and header of Azure's own, so the two are told
// apart by which request is answered.
bool probe_azure(void)
{
    kiv_http_conn conn;
    init_conn(&conn, KIV_HOST_META_ADDRESS, true);
    kiv_socket *s = kiv_http_connect(&conn);
    if (s == NULL)
        return false;
    bool found = probe_get(s, kAzureProbePath, kAzureHeader);
    kiv_http_close(s);
    if (found)
        kiv_log(__func__, KIV_LOG_INFO, "KIV00740", 0, 0, "Local host appears to be in Microsoft Azure environment");
    return found;
}

// Tries the CloudStack servers in order until `attempt` succeeds with one (by
// its address text), and remembers that one; `count` tells how many there were.
bool try_cloudstack_servers(const std::function<bool(const char *)> &attempt, uint32_t *count)
{
    // May end up pointing at the process-wide cache or at an array the caller owns; the test after
    // the loop tells which.
    struct sockaddr_storage *servers = NULL;
    *count = 0;
    get_cloudstack_dhcp(count, &servers);
    bool found = false;
    for (uint32_t i = 0; i < *count && !found; i++) {
        char text[64];
        // A server whose address cannot be written as text is passed over in the same way as one
        // that fails the attempt.
        if (!kiv_host_ip_ntoa(&servers[i], text, sizeof text) || !attempt(text))
            continue;
        // When the servers came from the cache, this passes the cache its own address, which
        // cache_cloudstack_dhcp recognizes and leaves alone.
        cache_cloudstack_dhcp(&servers[i]);
        found = true;
    }
    // Frees only an array from the DHCP lookup. The cache is a static object, and freeing it would
    // corrupt the heap.
    if (!is_cloudstack_dhcp_cache(servers))
        kiv_free(servers);
    return found;
}

// A success also caches the server, so a later kiv_host_fetch_cloudstack_metadata goes straight to
// the one that answered here. The count is needed only for the call.
bool probe_cloudstack(void)
{
    uint32_t count;
    return try_cloudstack_servers(
        [](const char *server) {
            kiv_http_conn conn;
            init_conn(&conn, server, true);
            kiv_socket *s = kiv_http_connect(&conn);
            if (s == NULL)
                return false;
            bool found = probe_get(s, kProbePath, NULL);
            kiv_http_close(s);
            if (found)
                kiv_log("probe_cloudstack", KIV_LOG_INFO, "KIV00719", 0, 0,
                        "Local host appears to be in Cloudstack environment");
            return found;
        },
        &count);
}

}  // namespace

void kiv_host_init_meta_source(int32_t host_type, kiv_host_meta_source *source)
{
    // Overwrites the header buffer without freeing it, so a used source has to go through
    // kiv_host_free_meta_source before it is set up again.
    memset(source, 0, sizeof *source);
    source->host_type = host_type;
    switch (host_type) {
    case KIV_HOST_TYPE_AMAZON_EC2:
        memcpy(source->items, kEc2Items, sizeof source->items);
        memcpy(source->interfaces, kEc2Interfaces, sizeof source->interfaces);
        break;
    case KIV_HOST_TYPE_CLOUDSTACK:
        memcpy(source->items, kCloudStackItems, sizeof source->items);
        break;
    case KIV_HOST_TYPE_MS_AZURE:
        memcpy(source->items, kAzureItems, sizeof source->items);
        memcpy(source->interfaces, kAzureInterfaces, sizeof source->interfaces);
        memcpy(source->ipv4, kAzureIpv4, sizeof source->ipv4);
        memcpy(source->ipv6, kAzureIpv6, sizeof source->ipv6);
        // The size includes the NUL, because the header is later passed on as a C string. Being
        // non-empty, it is sent with each item request.
        kiv_buffer_append(&source->header, kAzureHeader, sizeof kAzureHeader);
        break;
    default:
        break;
    }
}

// The path tables point to static strings, so the header is all there is to free.
void kiv_host_free_meta_source(kiv_host_meta_source *source)
{
    kiv_buffer_free(&source->header);
}

bool kiv_host_read_reply(kiv_socket *s, kiv_buffer *reply)
{
    int32_t size = kiv_http_get_remaining(s);
    if (size < 0)
        return false;
    uint32_t at = reply->size;
    // Makes room for the old content, the value and its NUL, summed in 64 bits so that the
    // addition cannot wrap. For "i-abc" in an empty buffer that is 0 + 5 + 1 = 6, which is also
    // the final size.
    kiv_buffer_reserve(reply, (uint64_t)at + (uint32_t)size + 1);
    int32_t got = size > 0 ? kiv_http_recv(s, reply->data + at, size) : 0;
    if (got != size)
        return false;
    // The size moves only after a complete read, so on failure the buffer still counts just what
    // it held on entry.
    reply->size = at + (uint32_t)size;
    append_nul(reply);
    return true;
}

// One item, its path formatted. A token's value never reaches the log: its
// name and size do.
static bool fetch_meta_item(kiv_socket *s, int64_t start, uint32_t budget_ms, int32_t host_type, kiv_buffer *header,
                            kiv_buffer *reply, const char *path, bool token)
{
    // Both public fetch functions log under this one name.
    const char *kFunc = "kiv_host_fetch_api_meta_item";
    // The budget runs from the start of the build, not of the item. If 90000 of 120000 ms are
    // gone, this request may take about 30000; at 0 it is not sent at all.
    uint32_t remaining = kiv_time_remaining_ms(start, budget_ms);
    if (remaining == 0) {
        kiv_log(kFunc, KIV_LOG_ERROR, "KIV00729", 0, 0,
                "Could not extract API metadata item '%s': %u ms timeout expired", path, budget_ms);
        return false;
    }
    for (;;) {
        kiv_log(kFunc, KIV_LOG_TRACE, "KIV00730", 0, 0, "Fetching API metadata item '%s'", path);
        // Built anew on each pass, because fetching a token fills the header buffer and may move
        // its data.
        const char *headers[] = {(const char *)header->data};
        if (kiv_http_request(s, path, headers, header->size > 0 ? 1 : 0, NULL, 0, NULL, 0, (int32_t)remaining,
                             KIV_HTTP_GET, false) != 0) {
            kiv_log(kFunc, KIV_LOG_ERROR, "KIV00700", 0, 0, "Could not extract API metadata item '%s'", path);
            return false;
        }
        // Checked before the status, so that a proxy's own 404 is not mistaken for an empty item.
        if (kiv_http_got_via(s)) {
            kiv_log(kFunc, KIV_LOG_ERROR, "KIV00712", 0, 0,
                    "HTTP proxy detected while fetching metadata item '%s'", path);
            return false;
        }
        int32_t status = kiv_http_get_response_code(s);
        // Many items are optional. The lone NUL gives callers a valid empty string to parse, where
        // an untouched buffer might have no data at all.
        if (status == 404) {
            kiv_log(kFunc, KIV_LOG_TRACE, "KIV00724", 0, 0, "Response code 404 treated as empty data for item '%s'",
                    path);
            append_nul(reply);
            return true;
        }
        // Can happen only once per item: a fetched token makes header->size non-zero, so a second
        // 401 falls through to the error below. The header belongs to the source, so later items
        // send the token from the start. Its lifetime is the whole budget, counted from now, so it
        // outlasts what is left of the build.
        if (status == 401 && header->size == 0 && host_type == KIV_HOST_TYPE_AMAZON_EC2 &&
            fetch_ec2_meta_token(s, budget_ms, header))
            continue;
        if (status > 299 || status == 401) {
            kiv_log(kFunc, KIV_LOG_ERROR, "KIV00728", 0, 0,
                    "Could not extract API metadata item '%s': response code is %u", path, (unsigned)status);
            return false;
        }
        break;
    }
    uint32_t at = reply->size;
    if (!kiv_host_read_reply(s, reply)) {
        kiv_log(kFunc, KIV_LOG_ERROR, "KIV00711", 0, 0, "Size %d of metadata item '%s' is invalid",
                kiv_http_get_remaining(s), path);
        reply->size = at;
        return false;
    }
    // The size logged leaves out the old content and the NUL: a buffer that grew from 0 to 37
    // reports 36 bytes.
    if (token)
        kiv_log(kFunc, KIV_LOG_DEBUG, "KIV00731", 0, 0, "Extracted API metadata item '%s' (%u bytes)", path,
                reply->size - at - 1);
    else
        kiv_log(kFunc, KIV_LOG_DEBUG, "KIV00731", 0, 0, "Extracted API metadata item '%s' raw value '%s'", path,
                (const char *)reply->data + at);
    return true;
}

static bool fetch_formatted(kiv_socket *s, int64_t start, uint32_t budget_ms, int32_t host_type, kiv_buffer *header,
                            kiv_buffer *reply, bool token, const char *format, va_list ap)
{
    char path[256];
    return format_item_path(path, format, ap) &&
           fetch_meta_item(s, start, budget_ms, host_type, header, reply, path, token);
}

bool kiv_host_fetch_api_meta_item(kiv_socket *s, int64_t start, uint32_t budget_ms, int32_t host_type,
                                  kiv_buffer *header, kiv_buffer *reply, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    bool fetched = fetch_formatted(s, start, budget_ms, host_type, header, reply, false, format, ap);
    va_end(ap);
    return fetched;
}

bool kiv_host_fetch_token_meta_item(kiv_socket *s, int64_t start, uint32_t budget_ms, int32_t host_type,
                                    kiv_buffer *header, kiv_buffer *reply, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    bool fetched = fetch_formatted(s, start, budget_ms, host_type, header, reply, true, format, ap);
    va_end(ap);
    return fetched;
}

// Returns a pointer into `reply`, good only until that buffer is cleared or refilled. For
// "\r\ni-1\r\nx" the result is "i-1"; a reply of nothing but line ends gives NULL.
char *kiv_host_meta_line(char *reply, bool upper_uuid)
{
    if (reply == NULL)
        return NULL;
    reply += strspn(reply, "\r\n");
    reply[strcspn(reply, "\r\n")] = '\0';
    if (*reply == '\0')
        return NULL;
    // Ids that are not UUIDs keep their case: "i-0ab" stays as it is, while a 36-character UUID in
    // lower case is raised, so that the same id always compares equal.
    if (upper_uuid && is_uuid(reply))
        for (char *p = reply; *p; p++)
            *p = (char)toupper((unsigned char)*p);
    return reply;
}

bool fetch_api_metadata(kiv_host_meta_source *source, const char *server, kiv_dict::dict *doc)
{
    cloud_fetch f = {};
    f.source = source;
    f.fetch = fetch_from_session;
    // The context is the struct itself, so `f` must not be copied or moved once this is set.
    f.context = &f;
    // Starts the budget before connecting, so that the time spent on the connection counts as
    // well.
    f.start = kiv_time_monotonic_ms();
    f.doc = doc;
    f.public_missing = f.local_missing = f.instance_missing = true;
    int err = run_fetch(&f, server);
    // run_fetch can return before a session exists, hence the test. Closing here covers its
    // success and its failures alike.
    if (f.session != NULL)
        kiv_http_close(f.session);
    free_fetch(&f);
    if (err != 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00702", 0, err, "Could not extract API metadata");
        return false;
    }
    kiv_log(__func__, KIV_LOG_TRACE, "KIV00703", 0, 0, "API metadata extracted successfully");
    return true;
}

// Leaves out what run_fetch adds from the host: the machine UUID, the local addresses and the
// container data. No address keys are written either; the raw lists go to the caller.
bool kiv_host_apply_meta_replies(kiv_host_meta_source *source, kiv_host_meta_fetch_fn fetch, void *context,
                                 kiv_dict::dict *doc, kiv_buffer *lists)
{
    cloud_fetch f = {};
    f.source = source;
    f.fetch = fetch;
    f.context = context;
    f.doc = doc;
    f.public_missing = f.local_missing = f.instance_missing = true;
    bool ok = apply_replies(&f);
    // The caller's lists are appended to only on success, and what they held before is kept. `doc`
    // gives no such promise: keys added before a failed fetch remain in it.
    if (ok) {
        add_reply_lists(&f);
        for (int i = 0; i < KIV_ADDR_LISTS; i++)
            kiv_buffer_append(&lists[i], f.lists[i].data, f.lists[i].size);
    }
    free_fetch(&f);
    return ok;
}

bool kiv_host_fetch_cloudstack_metadata(kiv_dict::dict *doc)
{
    uint32_t count;
    bool found = try_cloudstack_servers(
        [doc](const char *server) {
            // A server that fails part-way must not leave half its keys behind
            // for the next server's to follow.
            kiv_dict::dict attempt;
            // Made afresh for each server, so nothing in the source carries over from a failed
            // attempt.
            kiv_host_meta_source source;
            kiv_host_init_meta_source(KIV_HOST_TYPE_CLOUDSTACK, &source);
            bool ok = fetch_api_metadata(&source, server, &attempt);
            kiv_host_free_meta_source(&source);
            if (ok)
                doc->MergeFrom(attempt);
            return ok;
        },
        &count);
    if (!found) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00716", 0, 0, "Could not extract Cloudstack metadata (%lld DHCP servers)",
                (long long)count);
        // Otherwise a cached server that no longer answers would be handed out again on each call.
        // With the cache empty, the next call asks for the DHCP servers.
        clear_cloudstack_dhcp();
    }
    return found;
}

// The first match wins and later probes are not run. CloudStack is asked for the same path as EC2,
// but at the cached or DHCP servers instead of the fixed address.
int32_t kiv_host_detect_type(void)
{
    if (probe_ec2())
        return KIV_HOST_TYPE_AMAZON_EC2;
    if (probe_azure())
        return KIV_HOST_TYPE_MS_AZURE;
    if (probe_cloudstack())
        return KIV_HOST_TYPE_CLOUDSTACK;
    if (kiv_container_is_fargate()) {
        kiv_log(__func__, KIV_LOG_INFO, "KIV00747", 0, 0, "Local host appears to be in Amazon ECS environment");
        return KIV_HOST_TYPE_AMAZON_ECS;
    }
    kiv_log(__func__, KIV_LOG_INFO, "KIV00710", 0, 0,
            "No known VM environments detected; local host appears to be standalone");
    return KIV_HOST_TYPE_STANDALONE;
}

bool get_cloudstack_dhcp(uint32_t *count, struct sockaddr_storage **addrs)
{
    // The family doubles as the "is set" mark: a zeroed cache has neither of the two values and so
    // counts as empty.
    if (g_cloudstack_server.ss_family == AF_INET || g_cloudstack_server.ss_family == AF_INET6) {
        char text[64];
        if (!kiv_host_ip_ntoa(&g_cloudstack_server, text, sizeof text))
            text[0] = '\0';
        kiv_log(__func__, KIV_LOG_TRACE, "KIV00721", 0, 0, "Using cached Cloudstack metadata server %s", text);
        *count = 1;
        *addrs = &g_cloudstack_server;
        return true;
    }
    return kiv_system_get_dhcp_srvs(count, addrs);
}

void cache_cloudstack_dhcp(const struct sockaddr_storage *addr)
{
    // Needed because the memset below would wipe the source before it was copied when both are the
    // same object.
    if (addr == &g_cloudstack_server)
        return;
    char text[64];
    if (!kiv_host_ip_ntoa(addr, text, sizeof text))
        text[0] = '\0';
    kiv_log(__func__, KIV_LOG_TRACE, "KIV00720", 0, 0, "Caching Cloudstack metadata server %s", text);
    memset(&g_cloudstack_server, 0, sizeof g_cloudstack_server);
    // Copies just the part the family uses; the rest stays zero from the memset. Any family other
    // than AF_INET6 is copied with the IPv4 size.
    size_t n = addr->ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    memcpy(&g_cloudstack_server, addr, n);
}

void clear_cloudstack_dhcp(void)
{
    memset(&g_cloudstack_server, 0, sizeof g_cloudstack_server);
}

// Compares addresses, not contents: a DHCP array that happens to list the cached server is still
// the caller's to free.
bool is_cloudstack_dhcp_cache(const struct sockaddr_storage *addrs)
{
    return addrs == &g_cloudstack_server;
}

void kiv_host_add_sorted_list(kiv_dict::dict *doc, const char *key, kiv_buffer *lines)
{
    kiv_text_set values;
    kiv_text_lines_to_set(lines, &values);
    // Returning before the list is created keeps an empty list out of the document, so a missing
    // key means that no value was found.
    if (values.empty())
        return;
    kiv_dict::list *list = kiv_dict_add_list(doc, key);
    for (const char *v : values)
        kiv_dict_list_add_str(list, v);
}
