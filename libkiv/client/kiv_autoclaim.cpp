// Registration bodies and identity tokens of provisioning requests, and the
// provisioning service's error replies.
#include "kiv_autoclaim.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <strings.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "../proto/kiv_provision.piqi.pb.h"
#include "kiv_alloc.h"
#include "kiv_buffer.h"
#include "kiv_build_config.h"
#include "kiv_config.h"
#include "kiv_container_ecs.h"
#include "kiv_host_addr.h"
#include "kiv_host_cloud.h"
#include "kiv_http.h"
#include "kiv_hex.h"
#include "kiv_json.h"
#include "kiv_log.h"
#include "kiv_sysinfo.h"
#include "kiv_system.h"
#include "kiv_time.h"

// True for the three host types that have a fetcher of their own in
// kiv_autoclaim_fetch_registration_body_identity_token. Other types still get a body there, the
// datacenter one, but with an empty token.
bool kiv_autoclaim_is_supported(int32_t host_type)
{
    return host_type == KIV_HOST_TYPE_AMAZON_EC2 || host_type == KIV_HOST_TYPE_MS_AZURE ||
           host_type == KIV_HOST_TYPE_AMAZON_ECS;
}

// Writes the 16 bytes in the order they come, as upper-case hex in groups of 4, 2, 2, 2 and 6
// bytes: 32 digits and 4 dashes, so with the NUL `out` must hold 37 characters. No version or
// variant bits are set, so the result only has the shape of a UUID.
void format_uuid(const uint8_t d[16], char out[37])
{
    kiv_snprintf(out, 37, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", d[0], d[1],
                 d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
}

// Appends the MD5 of the bytes in UUID form, 37 bytes with the NUL. There is no result to test:
// when the digest fails, the token gained is the empty string, a single NUL byte.
void kiv_autoclaim_md5_token(const void *bytes, uint32_t length, kiv_buffer *token)
{
    uint8_t digest[16];
    unsigned int n = 0;
    char text[37] = "";
    // MD5 can be refused by the crypto library's configuration; `text` then keeps its initial
    // empty value.
    if (EVP_Digest(bytes, length, digest, &n, EVP_md5(), NULL) == 1 && n == 16)
        format_uuid(digest, text);
    kiv_buffer_append(token, text, (uint32_t)strlen(text) + 1);
}

// Copies a string member, cut to 255 characters; false when it is missing or
// not a string.
static bool populate_json_field(const json_t *object, const char *name, char out[256])
{
    kiv_json_value v;
    if (kiv_json_object_get(object, name, &v) != KIV_JSON_STRING) {
        kiv_log("make_ec2_identity_token", KIV_LOG_ERROR, "KIV01406", 0, 0,
                "Unable to extract field %s from instance document", name);
        return false;
    }
    // A copy is needed because make_ec2_identity_token releases the document before it uses the
    // values.
    kiv_snprintf(out, 256, "%s", v.str.text);
    return true;
}

// The token is the MD5 of instance id, account id and region, joined in that order without
// separators: "i-1", "123" and "us-east-1" are hashed as "i-1123us-east-1". Another order or a
// separator would give the same instance a different token. On false, nothing has been added to
// `token`.
bool make_ec2_identity_token(const char *document, kiv_buffer *token)
{
    json_t *root = kiv_json_load(document, true);
    if (root == NULL)
        return false;
    char region[256], account[256], instance[256];
    // The && stops at the first missing field, so one error is logged and the arrays after it stay
    // uninitialised; they may be read only once `found` is known to be true.
    bool found = populate_json_field(root, "region", region) && populate_json_field(root, "accountId", account) &&
                 populate_json_field(root, "instanceId", instance);
    kiv_json_release(&root);
    if (!found)
        return false;
    kiv_buffer joined = {};
    // Lengths without the NUL: a terminator between the parts would become part of the hashed
    // bytes.
    kiv_buffer_append(&joined, instance, (uint32_t)strlen(instance));
    kiv_buffer_append(&joined, account, (uint32_t)strlen(account));
    kiv_buffer_append(&joined, region, (uint32_t)strlen(region));
    kiv_autoclaim_md5_token(joined.data, joined.size, token);
    kiv_buffer_free(&joined);
    return true;
}

// Ends a body: the optional time remaining as the last member, the text with
// its NUL into `body`. The body carries signed identity documents, so the log
// shows only its size and digest. Releases `doc`.
static bool finish_body(json_t *doc, bool built, int64_t time_remaining, kiv_buffer *body)
{
    // A negative time means the caller has none to report and the member is left out; 0 is a real
    // value and is sent.
    if (built && time_remaining >= 0)
        built = kiv_json_add(doc, "time_remaining", kiv_json_new_integer(time_remaining));
    // The caller's buffer may already hold something, so the size and digest logged below count
    // from here, not from the start of the buffer.
    uint32_t start = body->size;
    if (built)
        built = kiv_json_encode_ordered(doc, body);
    // Done on success and failure alike, so the builders must not touch their document after
    // calling finish_body.
    kiv_json_release(&doc);
    if (!built) {
        kiv_log("kiv_autoclaim_fetch_registration_body_identity_token", KIV_LOG_ERROR, "KIV01424", 0, 0,
                "Could not build the provisioning request body");
        return false;
    }
    uint8_t digest[20];
    char hex[41] = "";
    // A failed digest only leaves the hex text in the log line empty; the body itself is still
    // good.
    if (kiv_system_sha1(body->data + start, body->size - start, digest) == 0)
        kiv_hex_encode(digest, sizeof digest, hex, sizeof hex);
    kiv_log("kiv_autoclaim_fetch_registration_body_identity_token", KIV_LOG_DEBUG, "KIV01413", 0, 0,
            "Provisioning request body: %u bytes, SHA-1 %s", body->size - start, hex);
    // Added after the size and digest were taken, so neither of them counts the NUL, while
    // body->size does.
    kiv_buffer_append(body, "", 1);
    return true;
}

// A NULL value is sent as an empty string, so the member is present either way. A caller that
// wants it left out has to test the value first, as the ECS and Azure bodies do.
static bool add_string(json_t *object, const char *key, const char *value)
{
    return kiv_json_add(object, key, kiv_json_new_string(value != NULL ? value : ""));
}

// Puts the document and its signature as plain strings under "metadata", next to an array with one
// object per interface. The document is not parsed into the tree, so its text reaches the service
// as it was fetched, which a signature over it depends on.
bool kiv_autoclaim_ec2_body(const char *document, const char *signature, const kiv_autoclaim_nic *nics,
                            uint32_t count, int64_t time_remaining, kiv_buffer *body)
{
    json_t *doc = kiv_json_new_object();
    json_t *metadata = kiv_json_new_object();
    json_t *interfaces = kiv_json_new_array();
    bool built = add_string(doc, "environment_type", "aws");
    // The call stands before `&& built` here and below so that it runs even after an earlier
    // failure. finish_body releases only `doc`, so each child must still be handed to its parent;
    // with `built` first, the && would skip that step and leave the child without an owner.
    built = add_string(metadata, "instance_document", document) && built;
    built = add_string(metadata, "pkcs7_signature", signature) && built;
    for (uint32_t i = 0; i < count; i++) {
        json_t *nic = kiv_json_new_object();
        built = add_string(nic, "mac", nics[i].mac) && built;
        built = add_string(nic, "id", nics[i].id) && built;
        built = add_string(nic, "vpc", nics[i].vpc) && built;
        built = add_string(nic, "owner_id", nics[i].owner) && built;
        // An array element has no name, hence the NULL key.
        built = kiv_json_add(interfaces, NULL, nic) && built;
    }
    built = kiv_json_add(metadata, "network_interfaces", interfaces) && built;
    built = kiv_json_add(doc, "metadata", metadata) && built;
    return finish_body(doc, built, time_remaining, body);
}

// The task ARN is sent even if empty, but an empty or NULL container id is left out, because the
// fetcher goes on without one.
bool kiv_autoclaim_ecs_body(const char *task_arn, const char *docker_id, int64_t time_remaining,
                            kiv_buffer *body)
{
    json_t *doc = kiv_json_new_object();
    json_t *metadata = kiv_json_new_object();
    bool built = add_string(doc, "environment_type", "aws");
    built = add_string(metadata, "launch_type", "fargate") && built;
    built = add_string(metadata, "task_arn", task_arn) && built;
    if (docker_id != NULL && *docker_id != '\0')
        built = add_string(metadata, "docker_id", docker_id) && built;
    built = kiv_json_add(doc, "metadata", metadata) && built;
    return finish_body(doc, built, time_remaining, body);
}

// Unlike the AWS bodies this one has no "metadata" object: the subscription id stands at the top
// level, and is left out when NULL or empty.
bool kiv_autoclaim_azure_body(const char *subscription_id, int64_t time_remaining, kiv_buffer *body)
{
    json_t *doc = kiv_json_new_object();
    bool built = add_string(doc, "environment_type", "azure");
    if (subscription_id != NULL && *subscription_id != '\0')
        built = add_string(doc, "subscription_id", subscription_id) && built;
    return finish_body(doc, built, time_remaining, body);
}

// NULL and empty differ for the addresses: a NULL list leaves "ip_addresses" out, while a list
// with `count` 0 sends an empty array. A NULL hostname is left out too.
bool kiv_autoclaim_datacenter_body(const char *hostname, const char *const *addresses, uint32_t count,
                                   int64_t time_remaining, kiv_buffer *body)
{
    json_t *doc = kiv_json_new_object();
    bool built = add_string(doc, "environment_type", "datacenter");
    if (hostname != NULL)
        built = add_string(doc, "local_hostname", hostname) && built;
    if (addresses != NULL) {
        json_t *list = kiv_json_new_array();
        // These strings do not pass through add_string, so a NULL entry would not be turned into
        // an empty string; the caller passes only the entries it has filled.
        for (uint32_t i = 0; i < count; i++)
            built = kiv_json_add(list, NULL, kiv_json_new_string(addresses[i])) && built;
        built = kiv_json_add(doc, "ip_addresses", list) && built;
    }
    return finish_body(doc, built, time_remaining, body);
}

// Addresses that say where the host is: public (0), private (1) and reserved
// (2) ones; loopback, unspecified, multicast and broadcast say nothing.
static bool address_names_host(const struct sockaddr_storage *ss, char *out, size_t size)
{
    int cls = kiv_host_classify_addr(ss);
    // An address that cannot be turned into text is dropped as well, even if its class is one of
    // the three.
    return cls >= 0 && cls <= 2 && kiv_host_ip_ntoa(ss, out, size);
}

// Neither lookup is fatal: without a hostname or an address list a warning is logged and the body
// goes out without that member. Only a failure to build the body gives false.
bool fetch_local_registration_body_identity_token(int64_t time_remaining, kiv_buffer *body, kiv_buffer *token)
{
    // A host outside the supported clouds has no identity to offer, so its token is the empty
    // string, stored as one NUL byte.
    kiv_buffer_append(token, "", 1);
    char hostname[256];
    int err = kiv_system_get_hostname(hostname, sizeof hostname);
    if (err != 0)
        kiv_log(__func__, KIV_LOG_WARNING, "KIV01414", 0, err, "Unable to get local hostname");
    uint32_t count = 0;
    kiv_local_addr *addrs = NULL;
    int addr_err = kiv_system_get_local_addrs(&count, &addrs);
    if (addr_err != 0)
        kiv_log(__func__, KIV_LOG_WARNING, "KIV01415", 0, addr_err, "Unable to get local IPs");
    char (*texts)[INET6_ADDRSTRLEN] = NULL;
    const char **list = NULL;
    uint32_t n = 0;
    if (addr_err == 0) {
        // One more than needed, so that a host with no addresses still gets a real block and a
        // non-NULL list, and its body an empty array instead of no member.
        texts = (char (*)[INET6_ADDRSTRLEN])kiv_calloc(count + 1, INET6_ADDRSTRLEN);
        list = (const char **)kiv_calloc(count + 1, sizeof(char *));
        for (uint32_t i = 0; i < count; i++) {
            if (address_names_host(&addrs[i].address, texts[n], INET6_ADDRSTRLEN)) {
                list[n] = texts[n];
                n++;
            }
        }
    }
    bool built = kiv_autoclaim_datacenter_body(err == 0 ? hostname : NULL, list, n, time_remaining, body);
    // `list` points into `texts`, so both have to live until the body is built.
    kiv_free(list);
    kiv_free(texts);
    kiv_free(addrs);
    return built;
}

// ---------------------------------------------------------------- cloud identities

// The instance-metadata connection of EC2 and Azure: no proxy, keep-alive,
// plain text, server errors retried.
static char kKeepAlive[] = "Connection: keep-alive";
static char *kKeepAliveHeaders[] = {kKeepAlive};
static char kNoProxy[] = "";
static char kTextPlain[] = "text/plain";
static char kMetaHost[] = KIV_HOST_META_ADDRESS;

// The items of one fetch share one session, one budget and the extra header
// (Azure's "Metadata: true", or the EC2 session token once the service asked).
struct meta_fetch {
    kiv_socket *s;
    // Monotonic time at which the fetch began; each item is given this same start, so a slow one
    // leaves less of the budget to those after it.
    int64_t start;
    int32_t host_type;
    kiv_buffer header;
};

// Prepares the shared state and connects. On false the structure is still filled in, and the
// caller must pass it to close_meta_fetch all the same, because the header was copied before the
// connection was tried.
static bool open_meta_fetch(meta_fetch *f, int32_t host_type, const char *header)
{
    memset(f, 0, sizeof *f);
    kiv_http_conn conn;
    memset(&conn, 0, sizeof conn);
    conn.host = kMetaHost;
    // Has to match the number of entries in kKeepAliveHeaders.
    conn.header_count = 1;
    conn.headers = kKeepAliveHeaders;
    conn.proxy = kNoProxy;
    conn.ignore_http_errors = 1;
    conn.retry_on_server_errors = 1;
    conn.accept_type = kTextPlain;
    conn.transfer_timeout_ms = (int32_t)KIV_HOST_META_BUDGET_MS;
    // Taken before connecting, so the time spent on the connection counts against the budget too.
    f->start = kiv_time_monotonic_ms();
    f->host_type = host_type;
    if (header != NULL)
        kiv_buffer_append(&f->header, header, (uint32_t)strlen(header) + 1);
    f->s = kiv_http_connect(&conn);
    return f->s != NULL;
}

static void close_meta_fetch(meta_fetch *f)
{
    kiv_http_close(f->s);
    // Freeing does not erase memory, and a plain memset just before a free may be optimised away;
    // OPENSSL_cleanse is not.
    if (f->header.data != NULL)
        OPENSSL_cleanse(f->header.data, f->header.size);   // may hold a session token
    kiv_buffer_free(&f->header);
}

// Fetches one item whose path is `format` with `arg` put in. The header is passed by address, so a
// session token obtained for one item serves the following ones. Values that make up the token go
// through token_item instead.
static bool meta_item(meta_fetch *f, kiv_buffer *out, const char *format, const char *arg)
{
    return kiv_host_fetch_api_meta_item(f->s, f->start, KIV_HOST_META_BUDGET_MS, f->host_type, &f->header, out,
                                        format, arg);
}

// An item that is the claim's token, or its source (the identity document
// and its signature, the task's metadata): its value is never logged.
static bool token_item(meta_fetch *f, kiv_buffer *out, const char *path)
{
    // The path is an argument and not the format, so a percent sign in it stays as it is; the ECS
    // path is only known at run time.
    return kiv_host_fetch_token_meta_item(f->s, f->start, KIV_HOST_META_BUDGET_MS, f->host_type, &f->header, out,
                                          "%s", path);
}

// Text of a buffer from `at` (values are NUL-terminated by the fetcher).
static const char *text_at(const kiv_buffer *b, uint32_t at)
{
    // An empty buffer may have no data pointer at all, so an offset at or past its end gives an
    // empty string instead.
    return b->size > at ? (const char *)b->data + at : "";
}

// Fetches the identity document, its signature and, per interface, its MAC,
// id, VPC and owner: four texts in `nics` for each of `count` interfaces.
bool fetch_ec2_api_metadata(kiv_buffer *document, kiv_buffer *signature, kiv_buffer *nics, uint32_t *count)
{
    meta_fetch f;
    *count = 0;
    if (!open_meta_fetch(&f, KIV_HOST_TYPE_AMAZON_EC2, NULL)) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV01403", 0, 0, "Could not fetch EC2 API metadata");
        close_meta_fetch(&f);
        return false;
    }
    // The order matters: these texts follow the MAC in `nics`, and
    // fetch_ec2_registration_body_identity_token reads them back by position as id, VPC and owner.
    static const struct {
        const char *path, *code, *message;
    } kNicItems[] = {
        {"/latest/meta-data/network/interfaces/macs/%s/interface-id", "KIV01418",
         "Could not extract EC2 network interface id"},
        {"/latest/meta-data/network/interfaces/macs/%s/vpc-id", "KIV01419", "Could not extract EC2 network interface VPC"},
        {"/latest/meta-data/network/interfaces/macs/%s/owner-id", "KIV01420",
         "Could not extract EC2 network interface owner"},
    };
    kiv_buffer macs = {};
    bool ok = true;
    if (!token_item(&f, document, "/latest/dynamic/instance-identity/document")) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV01404", 0, 0, "Could not extract EC2 instance document");
        ok = false;
    } else if (!token_item(&f, signature, "/latest/dynamic/instance-identity/pkcs7")) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV01416", 0, 0, "Could not extract EC2 PKCS7 signature");
        ok = false;
    } else if (!meta_item(&f, &macs, "%s", "/latest/meta-data/network/interfaces/macs/")) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV01417", 0, 0, "Could not extract EC2 network interfaces");
        ok = false;
    }
    char *save = NULL;
    // The reply lists one MAC per line, each with a slash at its end, and is cut up in place:
    // "02:aa/" and "02:bb/" become "02:aa" and "02:bb". After a failure above, the split is not
    // started, since `macs` may then be empty.
    for (char *line = ok ? strtok_r((char *)macs.data, "\r\n", &save) : NULL; ok && line != NULL;
         line = strtok_r(NULL, "\r\n", &save)) {
        size_t n = strlen(line);
        // The paths in kNicItems bring their own slash after the MAC.
        if (n > 0 && line[n - 1] == '/')
            line[--n] = '\0';
        if (n == 0)
            continue;
        // Starts a group of four NUL-terminated texts: MAC, id, VPC, owner. Two interfaces make
        // eight texts one after the other.
        kiv_buffer_append(nics, line, (uint32_t)n + 1);
        for (const auto &item : kNicItems) {
            // A single missing item fails the whole fetch. The group is then incomplete although
            // `count` still goes up for it, so `nics` and `count` agree only when the function
            // returns true.
            if (!meta_item(&f, nics, item.path, line)) {
                kiv_log(__func__, KIV_LOG_ERROR, item.code, 0, 0, "%s", item.message);
                ok = false;
                break;
            }
        }
        (*count)++;
    }
    kiv_buffer_free(&macs);
    close_meta_fetch(&f);
    return ok;
}

// Fetches first, then makes the token, then the body. If the body fails, the token has already
// been written, so neither output may be used on false.
static bool fetch_ec2_registration_body_identity_token(int64_t time_remaining, kiv_buffer *body, kiv_buffer *token)
{
    kiv_buffer document = {}, signature = {}, nics = {};
    uint32_t count = 0;
    bool ok = fetch_ec2_api_metadata(&document, &signature, &nics, &count) &&
              make_ec2_identity_token(text_at(&document, 0), token);
    if (ok) {
        kiv_autoclaim_nic *list = (kiv_autoclaim_nic *)kiv_calloc(count + 1, sizeof(kiv_autoclaim_nic));
        // Taken only after the last append, because a growing buffer may move. The list built
        // below points into `nics`, which must stay unchanged until the body is made.
        const char *p = (const char *)nics.data;
        for (uint32_t i = 0; i < count; i++) {
            const char **fields[] = {&list[i].mac, &list[i].id, &list[i].vpc, &list[i].owner};
            for (const char **field : fields) {
                *field = p;
                // Steps over the text and its NUL: "02:aa" moves p on by 6, to the interface id.
                p += strlen(p) + 1;
            }
        }
        ok = kiv_autoclaim_ec2_body(text_at(&document, 0), text_at(&signature, 0), list, count, time_remaining, body);
        kiv_free(list);
    }
    kiv_buffer_free(&document);
    kiv_buffer_free(&signature);
    kiv_buffer_free(&nics);
    return ok;
}

// Here the token is the VM id itself, not a digest. When the service answers without an id, the
// machine's UUID takes its place, and if that is missing too the token is empty and the claim
// still goes on. A failed request, in contrast, ends it.
static bool fetch_azure_registration_body_identity_token(int64_t time_remaining, kiv_buffer *body,
                                                         kiv_buffer *token)
{
    meta_fetch f;
    if (!open_meta_fetch(&f, KIV_HOST_TYPE_MS_AZURE, "Metadata: true")) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV01408", 0, 0, "Could not fetch Azure instance data");
        // Needed although the connection failed: the header text has already been copied into `f`.
        close_meta_fetch(&f);
        return false;
    }
    kiv_buffer reply = {};
    bool ok = token_item(&f, &reply, "/metadata/instance/compute/vmId?api-version=2017-08-01&format=text");
    if (!ok) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV01409", 0, 0, "Could not fetch Azure VM ID");
    } else {
        const char *vm_id = kiv_host_meta_line((char *)reply.data, true);
        if (vm_id == NULL) {
            kiv_log(__func__, KIV_LOG_TRACE, "KIV01410", 0, 0,
                    "VM ID is not available through instance metadata; using machine UUID");
            vm_id = kiv_system_get_machine_uuid();
        }
        // Copied before the reply buffer is cleared, since vm_id may point into it.
        kiv_buffer_append(token, vm_id != NULL ? vm_id : "", vm_id != NULL ? (uint32_t)strlen(vm_id) + 1 : 1);
        // Fetched values are added at the end of a buffer; without this, the subscription id would
        // come after the VM id and the first line would be read in its place.
        kiv_buffer_clear(&reply);
        ok = meta_item(&f, &reply, "%s", "/metadata/instance/compute/subscriptionId?api-version=2017-08-01&format=text");
        if (!ok)
            kiv_log(__func__, KIV_LOG_ERROR, "KIV01411", 0, 0, "Could not fetch Azure subscription ID");
    }
    // `reply` now holds the subscription id. If it has no usable line, the body leaves the member
    // out instead of failing.
    if (ok)
        ok = kiv_autoclaim_azure_body(kiv_host_meta_line((char *)reply.data, true), time_remaining, body);
    kiv_buffer_free(&reply);
    close_meta_fetch(&f);
    return ok;
}

// Does not use open_meta_fetch, because host and path of the ECS service come from
// kiv_container_get_ecs_task_meta_conn. The task ARN is required; the container id is optional.
static bool fetch_ecs_registration_body_identity_token(int64_t time_remaining, kiv_buffer *body, kiv_buffer *token)
{
    kiv_http_conn conn;
    memset(&conn, 0, sizeof conn);
    if (!kiv_container_get_ecs_task_meta_conn(&conn))
        return false;
    meta_fetch f;
    memset(&f, 0, sizeof f);
    f.start = kiv_time_monotonic_ms();
    f.host_type = KIV_HOST_TYPE_AMAZON_ECS;
    f.s = kiv_http_connect(&conn);
    if (f.s == NULL) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV01421", 0, 0, "Could not fetch ECS task metadata");
        return false;
    }
    char base[256];
    // A copy of our own, because the last path component is cut off further down.
    kiv_snprintf(base, sizeof base, "%s", conn.base_path != NULL ? conn.base_path : "");
    kiv_buffer reply = {};
    json_t *task = token_item(&f, &reply, base) ? kiv_json_load(text_at(&reply, 0), true) : NULL;
    kiv_json_value arn;
    // An ARN that is present but empty counts as missing; otherwise every such task would share
    // the MD5 of nothing as its token.
    bool ok = kiv_json_object_get(task, "TaskARN", &arn) == KIV_JSON_STRING && arn.str.length > 0;
    if (!ok) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV01422", 0, 0, "Could not fetch ECS task ARN");
    } else {
        kiv_autoclaim_md5_token(arn.str.text, (uint32_t)arn.str.length, token);
        // The container's own metadata lies one level above the task's.
        char *slash = strrchr(base, '/');
        json_t *container = NULL;
        kiv_json_value docker_id = {};
        bool found = false;
        // For "/v4/abc/task" the slash found is the last one, and cutting there leaves "/v4/abc".
        // A bare "/task" leaves nothing, and "/" is requested instead. With any other ending the
        // container is not looked up.
        if (slash != NULL && strcasecmp(slash, "/task") == 0) {
            *slash = '\0';
            kiv_buffer_clear(&reply);
            container = meta_item(&f, &reply, "%s", *base != '\0' ? base : "/")
                            ? kiv_json_load(text_at(&reply, 0), false) : NULL;
            found = kiv_json_object_get(container, "DockerId", &docker_id) == KIV_JSON_STRING &&
                    docker_id.str.length > 0;
        }
        if (!found)
            kiv_log(__func__, KIV_LOG_WARNING, "KIV01423", 0, 0, "Could not find the current container id");
        // Both texts come out of the parsed replies, which is why the two trees are released only
        // after this call.
        ok = kiv_autoclaim_ecs_body(arn.str.text, found ? docker_id.str.text : NULL, time_remaining, body);
        kiv_json_release(&container);
    }
    kiv_json_release(&task);
    kiv_buffer_free(&reply);
    kiv_http_close(f.s);
    return ok;
}

// Chooses by the configured host type. Both results are appended to the caller's buffers, each
// ending in a NUL, and on false they may be partly filled.
bool kiv_autoclaim_fetch_registration_body_identity_token(int64_t time_remaining, kiv_buffer *body,
                                                          kiv_buffer *token)
{
    switch (kiv_config_get_host_type()) {
    case KIV_HOST_TYPE_MS_AZURE:
        return fetch_azure_registration_body_identity_token(time_remaining, body, token);
    case KIV_HOST_TYPE_AMAZON_ECS:
        return fetch_ecs_registration_body_identity_token(time_remaining, body, token);
    case KIV_HOST_TYPE_AMAZON_EC2:
        return fetch_ec2_registration_body_identity_token(time_remaining, body, token);
    default:
        return fetch_local_registration_body_identity_token(time_remaining, body, token);
    }
}

// Both spellings occur because kiv_autoclaim_provision_error turns a numeric code into text, so
// the integer 404 arrives here as "404". Other originators do not count, whatever their code.
bool kiv_autoclaim_is_deployment_missing(const kiv_provision::error_description *desc)
{
    return desc->originator() == "deploy" && (desc->error_code() == "not_found" || desc->error_code() == "404");
}

// A retry value of the service: negative counts as 0, and no value may keep
// the provision command asleep under the shared lock beyond the cap.
static uint32_t capped(int64_t value, uint32_t cap)
{
    if (value < 0)
        return 0;
    // Compared in 64 bits before narrowing: 4294967297 cast first would become 1 and slip under
    // the cap.
    return value > (int64_t)cap ? cap : (uint32_t)value;
}

// Turns an error reply into `desc`. Code, originator and description each get a fallback when the
// reply lacks them or gives another type; the retry values are set only from integers, apart from
// the missing-deployment case.
void kiv_autoclaim_provision_error(uint32_t status, const char *text, kiv_provision::error_description *desc)
{
    json_t *root = kiv_json_load(text, false);
    kiv_json_value v;
    char number[32];
    switch (kiv_json_object_get(root, "code", &v)) {
    case KIV_JSON_STRING:
        desc->set_error_code(v.str.text, v.str.length);
        break;
    case KIV_JSON_INTEGER:
        // The longest 64-bit value has 20 characters with its sign, so 32 is enough.
        kiv_snprintf(number, sizeof number, "%lld", (long long)v.integer);
        desc->set_error_code(number);
        break;
    default:
        desc->set_error_code("request_error");
        break;
    }
    if (kiv_json_object_get(root, "originator", &v) == KIV_JSON_STRING)
        desc->set_originator(v.str.text, v.str.length);
    else
        desc->set_originator("tovan");
    if (kiv_json_object_get(root, "description", &v) == KIV_JSON_STRING) {
        desc->set_description(v.str.text, v.str.length);
    } else {
        // Without a description the HTTP status stands in: 503 gives "Response HTTP code is 503".
        kiv_snprintf(number, sizeof number, "%llu", (unsigned long long)status);
        desc->set_description(std::string("Response HTTP code is ") + number);
    }
    if (kiv_json_object_get(root, "retry_wait_hint", &v) == KIV_JSON_INTEGER)
        desc->set_retry_wait_hint(capped(v.integer, KIV_BUILD_PROV_MAX_RETRY_WAIT));
    // Has to come after the code and originator are set, because
    // kiv_autoclaim_is_deployment_missing reads them from `desc`. The service's own integer wins;
    // only without one does a missing deployment get 900 seconds, which the cap may lower.
    if (kiv_json_object_get(root, "retry_timeout", &v) == KIV_JSON_INTEGER)
        desc->set_retry_timeout(capped(v.integer, KIV_BUILD_PROV_MAX_RETRY_TIMEOUT));
    else if (kiv_autoclaim_is_deployment_missing(desc))
        desc->set_retry_timeout(capped(900, KIV_BUILD_PROV_MAX_RETRY_TIMEOUT));
    kiv_json_release(&root);
    kiv_log(__func__, KIV_LOG_DEBUG, "KIV01407", 0, 0, "Provisioning service error: (%u/%s/%s): %s; timeout %u s, next %u s",
            status, desc->originator().c_str(), desc->error_code().c_str(), desc->description().c_str(),
            desc->retry_timeout(), desc->retry_wait_hint());
}
