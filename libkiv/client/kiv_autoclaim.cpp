// Registration bodies and identity tokens of provisioning requests, and the
// provisioning service's error replies.
#include "kiv_autoclaim.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

#include <openssl/evp.h>

#include "../proto/kiv_provision.piqi.pb.h"
#include "kiv_alloc.h"
#include "kiv_buffer.h"
#include "kiv_build_config.h"
#include "kiv_config.h"
#include "kiv_hex.h"
#include "kiv_json.h"
#include "kiv_log.h"
#include "kiv_sysinfo.h"
#include "kiv_system.h"

bool kiv_autoclaim_is_supported(int32_t host_type)
{
    return host_type == KIV_HOST_TYPE_AMAZON_EC2 || host_type == KIV_HOST_TYPE_MS_AZURE ||
           host_type == KIV_HOST_TYPE_AMAZON_ECS;
}

void format_uuid(const uint8_t d[16], char out[37])
{
    kiv_snprintf(out, 37, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", d[0], d[1],
                 d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
}

void kiv_autoclaim_md5_token(const void *bytes, uint32_t length, kiv_buffer *token)
{
    uint8_t digest[16];
    unsigned int n = 0;
    char text[37] = "";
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
    kiv_snprintf(out, 256, "%s", v.str.text);
    return true;
}

bool make_ec2_identity_token(const char *document, kiv_buffer *token)
{
    json_t *root = kiv_json_load(document, true);
    if (root == NULL)
        return false;
    char region[256], account[256], instance[256];
    bool found = populate_json_field(root, "region", region) && populate_json_field(root, "accountId", account) &&
                 populate_json_field(root, "instanceId", instance);
    kiv_json_release(&root);
    if (!found)
        return false;
    kiv_buffer joined = {};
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
    if (built && time_remaining >= 0)
        built = kiv_json_add(doc, "time_remaining", kiv_json_new_integer(time_remaining));
    uint32_t start = body->size;
    if (built)
        built = kiv_json_encode_ordered(doc, body);
    kiv_json_release(&doc);
    if (!built) {
        kiv_log("kiv_autoclaim_fetch_registration_body_identity_token", KIV_LOG_ERROR, "KIV01424", 0, 0,
                "Could not build the provisioning request body");
        return false;
    }
    uint8_t digest[20];
    char hex[41] = "";
    if (kiv_system_sha1(body->data + start, body->size - start, digest) == 0)
        kiv_hex_encode(digest, sizeof digest, hex, sizeof hex);
    kiv_log("kiv_autoclaim_fetch_registration_body_identity_token", KIV_LOG_DEBUG, "KIV01413", 0, 0,
            "Provisioning request body: %u bytes, SHA-1 %s", body->size - start, hex);
    kiv_buffer_append(body, "", 1);
    return true;
}

static bool add_string(json_t *object, const char *key, const char *value)
{
    return kiv_json_add(object, key, kiv_json_new_string(value != NULL ? value : ""));
}

bool kiv_autoclaim_ec2_body(const char *document, const char *signature, const kiv_autoclaim_nic *nics,
                            uint32_t count, int64_t time_remaining, kiv_buffer *body)
{
    json_t *doc = kiv_json_new_object();
    json_t *metadata = kiv_json_new_object();
    json_t *interfaces = kiv_json_new_array();
    bool built = add_string(doc, "environment_type", "aws");
    built = add_string(metadata, "instance_document", document) && built;
    built = add_string(metadata, "pkcs7_signature", signature) && built;
    for (uint32_t i = 0; i < count; i++) {
        json_t *nic = kiv_json_new_object();
        built = add_string(nic, "mac", nics[i].mac) && built;
        built = add_string(nic, "id", nics[i].id) && built;
        built = add_string(nic, "vpc", nics[i].vpc) && built;
        built = add_string(nic, "owner_id", nics[i].owner) && built;
        built = kiv_json_add(interfaces, NULL, nic) && built;
    }
    built = kiv_json_add(metadata, "network_interfaces", interfaces) && built;
    built = kiv_json_add(doc, "metadata", metadata) && built;
    return finish_body(doc, built, time_remaining, body);
}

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

bool kiv_autoclaim_azure_body(const char *subscription_id, int64_t time_remaining, kiv_buffer *body)
{
    json_t *doc = kiv_json_new_object();
    bool built = add_string(doc, "environment_type", "azure");
    if (subscription_id != NULL && *subscription_id != '\0')
        built = add_string(doc, "subscription_id", subscription_id) && built;
    return finish_body(doc, built, time_remaining, body);
}

bool kiv_autoclaim_datacenter_body(const char *hostname, const char *const *addresses, uint32_t count,
                                   int64_t time_remaining, kiv_buffer *body)
{
    json_t *doc = kiv_json_new_object();
    bool built = add_string(doc, "environment_type", "datacenter");
    if (hostname != NULL)
        built = add_string(doc, "local_hostname", hostname) && built;
    if (addresses != NULL) {
        json_t *list = kiv_json_new_array();
        for (uint32_t i = 0; i < count; i++)
            built = kiv_json_add(list, NULL, kiv_json_new_string(addresses[i])) && built;
        built = kiv_json_add(doc, "ip_addresses", list) && built;
    }
    return finish_body(doc, built, time_remaining, body);
}

// Addresses that say where the host is: public, private and reserved ones;
// loopback, unspecified, multicast and broadcast say nothing.
static bool address_names_host(const struct sockaddr_storage *ss, char *out, size_t size)
{
    if (ss->ss_family == AF_INET) {
        const struct sockaddr_in *in = (const struct sockaddr_in *)ss;
        uint32_t a = ntohl(in->sin_addr.s_addr);
        if (a == 0 || (a >> 24) == 127 || (a >> 28) == 14 || a == 0xFFFFFFFFu)
            return false;
        return inet_ntop(AF_INET, &in->sin_addr, out, (socklen_t)size) != NULL;
    }
    if (ss->ss_family == AF_INET6) {
        const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)ss;
        if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
            IN6_IS_ADDR_MULTICAST(&in6->sin6_addr))
            return false;
        return inet_ntop(AF_INET6, &in6->sin6_addr, out, (socklen_t)size) != NULL;
    }
    return false;
}

bool fetch_local_registration_body_identity_token(int64_t time_remaining, kiv_buffer *body, kiv_buffer *token)
{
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
    kiv_free(list);
    kiv_free(texts);
    kiv_free(addrs);
    return built;
}

bool kiv_autoclaim_fetch_registration_body_identity_token(int64_t time_remaining, kiv_buffer *body,
                                                          kiv_buffer *token)
{
    switch (kiv_config_get_host_type()) {
    case KIV_HOST_TYPE_MS_AZURE:
        // The cloud identities come from the instance-metadata fetcher, which
        // this build does not have yet: such hosts cannot claim themselves.
        kiv_log(__func__, KIV_LOG_ERROR, "KIV01408", 0, 0, "Could not fetch Azure instance data");
        return false;
    case KIV_HOST_TYPE_AMAZON_ECS:
        return false;
    case KIV_HOST_TYPE_AMAZON_EC2:
        kiv_log(__func__, KIV_LOG_ERROR, "KIV01403", 0, 0, "Could not fetch EC2 API metadata");
        return false;
    default:
        return fetch_local_registration_body_identity_token(time_remaining, body, token);
    }
}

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
    return value > (int64_t)cap ? cap : (uint32_t)value;
}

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
        kiv_snprintf(number, sizeof number, "%llu", (unsigned long long)status);
        desc->set_description(std::string("Response HTTP code is ") + number);
    }
    if (kiv_json_object_get(root, "retry_wait_hint", &v) == KIV_JSON_INTEGER)
        desc->set_retry_wait_hint(capped(v.integer, KIV_BUILD_PROV_MAX_RETRY_WAIT));
    if (kiv_json_object_get(root, "retry_timeout", &v) == KIV_JSON_INTEGER)
        desc->set_retry_timeout(capped(v.integer, KIV_BUILD_PROV_MAX_RETRY_TIMEOUT));
    else if (kiv_autoclaim_is_deployment_missing(desc))
        desc->set_retry_timeout(capped(900, KIV_BUILD_PROV_MAX_RETRY_TIMEOUT));
    kiv_json_release(&root);
    kiv_log(__func__, KIV_LOG_DEBUG, "KIV01407", 0, 0, "Provisioning service error: (%u/%s/%s): %s; timeout %u s, next %u s",
            status, desc->originator().c_str(), desc->error_code().c_str(), desc->description().c_str(),
            desc->retry_timeout(), desc->retry_wait_hint());
}
