#pragma once
#include <cstdint>

// Automatic claim: the registration body that every provisioning request
// carries (where the host runs, with the cloud's signed identity where there
// is one) and the identity token derived from it, plus the reading of the
// provisioning service's error replies.

struct kiv_buffer;
namespace kiv_provision { class error_description; }

// Host types whose identity the service can claim without an API key.
bool kiv_autoclaim_is_supported(int32_t host_type);

// Body and token of this host, each as text followed by one NUL byte that is
// part of the buffer's size (the token empty where there is none). A time
// remaining of 0 or more adds "time_remaining" as the body's last member.
bool kiv_autoclaim_fetch_registration_body_identity_token(int64_t time_remaining, kiv_buffer *body,
                                                          kiv_buffer *token);

// Fills the description from the service's error reply (JSON; anything else
// counts as a reply without members). The service's retry values are capped
// (KIV_BUILD_PROV_MAX_RETRY_WAIT, KIV_BUILD_PROV_MAX_RETRY_TIMEOUT), since the
// provision command sleeps on them holding the shared system lock.
void kiv_autoclaim_provision_error(uint32_t status, const char *text, kiv_provision::error_description *desc);
bool kiv_autoclaim_is_deployment_missing(const kiv_provision::error_description *desc);

// The body builders behind the fetch, one per environment; each values are
// JSON-escaped by the writer. A negative time remaining adds no member.
struct kiv_autoclaim_nic {
    const char *mac;
    const char *id;
    const char *vpc;
    const char *owner;
};
bool kiv_autoclaim_ec2_body(const char *document, const char *signature, const kiv_autoclaim_nic *nics,
                            uint32_t count, int64_t time_remaining, kiv_buffer *body);
bool kiv_autoclaim_ecs_body(const char *task_arn, const char *docker_id, int64_t time_remaining,
                            kiv_buffer *body);
bool kiv_autoclaim_azure_body(const char *subscription_id, int64_t time_remaining, kiv_buffer *body);
bool kiv_autoclaim_datacenter_body(const char *hostname, const char *const *addresses, uint32_t count,
                                   int64_t time_remaining, kiv_buffer *body);
// The EC2 identity document, its signature and, per interface, four texts
// (MAC, id, VPC, owner) in `nics`, from the instance-metadata service.
bool fetch_ec2_api_metadata(kiv_buffer *document, kiv_buffer *signature, kiv_buffer *nics, uint32_t *count);
bool fetch_local_registration_body_identity_token(int64_t time_remaining, kiv_buffer *body, kiv_buffer *token);

// Tokens: the MD5 of the identity's parts in upper-case UUID form.
void format_uuid(const uint8_t digest[16], char out[37]);
bool make_ec2_identity_token(const char *document, kiv_buffer *token);
void kiv_autoclaim_md5_token(const void *bytes, uint32_t length, kiv_buffer *token);
