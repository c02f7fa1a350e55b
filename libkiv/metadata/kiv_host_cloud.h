#pragma once
#include <cstdint>
#include <sys/socket.h>

#include "kiv_buffer.h"

// Cloud instance-metadata sources (EC2 with session tokens, Azure, CloudStack)
// and the detection of the kind of host the agent runs on.

namespace kiv_dict {
class dict;
}
struct kiv_socket;

#define KIV_HOST_META_ITEMS 16
#define KIV_HOST_META_INTERFACE_ITEMS 8
// Address of the EC2 and Azure metadata services.
#define KIV_HOST_META_ADDRESS "169.254.169.254"
// All items of one build share this budget.
#define KIV_HOST_META_BUDGET_MS 120000u
// Longest session token the agent accepts from the metadata service.
#define KIV_HOST_META_TOKEN_MAX 512

// The tables and the extra header of one provider, for one build.
struct kiv_host_meta_source {
    int32_t host_type;
    // Empty, or one NUL-terminated header line sent with every item request
    // ("Metadata: true", or the EC2 session-token line once obtained).
    kiv_buffer header;
    const char *items[KIV_HOST_META_ITEMS];                 // item paths by slot, NULL: absent
    const char *interfaces[KIV_HOST_META_INTERFACE_ITEMS];  // per interface, "%s" = its name
    const char *ipv4[2];   // "%s" interface, "%s" address index; 0 public, 1 private
    const char *ipv6[2];
};

// Zeroes the source and sets the tables of the host type (2, 5, 6; others get none).
void kiv_host_init_meta_source(int32_t host_type, kiv_host_meta_source *source);
// Frees the header buffer (the session token with it).
void kiv_host_free_meta_source(kiv_host_meta_source *source);

// Fetches one item: the path is `format` with its arguments. Every item of a
// build shares the budget counted from `start` (kiv_time_monotonic_ms). A 404
// is an empty value; a 401 on EC2 without a token fetches one into `header`
// and asks again; a reply that came through a proxy is refused. On success
// `reply` has grown by the value's bytes and a NUL, starting at the size it
// had on entry.
bool kiv_host_fetch_api_meta_item(kiv_socket *s, int64_t start, uint32_t budget_ms, int32_t host_type,
                                  kiv_buffer *header, kiv_buffer *reply, const char *format, ...)
    __attribute__((format(printf, 7, 8)));
// The same for an item whose value is a claim's identity token or what one
// is computed from (an identity document, a task's metadata): its path and
// size are logged, its value never.
bool kiv_host_fetch_token_meta_item(kiv_socket *s, int64_t start, uint32_t budget_ms, int32_t host_type,
                                    kiv_buffer *header, kiv_buffer *reply, const char *format, ...)
    __attribute__((format(printf, 7, 8)));
// Reads the rest of the current reply (exactly its remaining size) onto
// `reply` and appends a NUL; false on a short read or an invalid size.
bool kiv_host_read_reply(kiv_socket *s, kiv_buffer *reply);
// The first non-empty line of the reply (cut in place), or NULL. With
// `upper_uuid` a 36-character UUID of either case comes back in upper case.
char *kiv_host_meta_line(char *reply, bool upper_uuid);

// Adds the cloud keys of the provider at `server` to the document; false
// (KIV00702) when an item, the connection or the identity document failed.
bool fetch_api_metadata(kiv_host_meta_source *source, const char *server, kiv_dict::dict *doc);
// Where the item replies of a build come from: the build's session on the
// network, or canned replies. Like kiv_host_fetch_api_meta_item, it grows
// `reply` by the value and a NUL (only the NUL for an empty one); false fails
// the build.
typedef bool (*kiv_host_meta_fetch_fn)(void *context, const char *path, kiv_buffer *reply);
// The rules of a build without the host's own facts: every item of `source`
// (and EC2's interfaces and identity document) asked through `fetch`, its
// reply turned into keys of `doc`; the addresses the replies give are
// appended to `lists` (KIV_ADDR_LISTS buffers). False when a fetch failed.
bool kiv_host_apply_meta_replies(kiv_host_meta_source *source, kiv_host_meta_fetch_fn fetch, void *context,
                                 kiv_dict::dict *doc, kiv_buffer *lists);
// The CloudStack source of a record build: the cached server, else the host's
// DHCP servers, tried in order; each attempt is built apart, so only the
// answering server's keys reach the document.
bool kiv_host_fetch_cloudstack_metadata(kiv_dict::dict *doc);

// The host type by probing: 2 EC2, 6 Azure, 5 CloudStack, 7 ECS, else 1.
int32_t kiv_host_detect_type(void);

// The CloudStack metadata servers: the cached one (count 1; the array is the
// cache itself, not to be freed), else the host's DHCP servers (the caller's).
bool get_cloudstack_dhcp(uint32_t *count, struct sockaddr_storage **addrs);
void cache_cloudstack_dhcp(const struct sockaddr_storage *addr);
void clear_cloudstack_dhcp(void);
// True when `addrs` is the cache that get_cloudstack_dhcp handed out.
bool is_cloudstack_dhcp_cache(const struct sockaddr_storage *addrs);

// Adds the lines of `lines` as `key`, sorted by bytes without duplicates;
// nothing when there is no line. The buffer's text is cut up in the process.
void kiv_host_add_sorted_list(kiv_dict::dict *doc, const char *key, kiv_buffer *lines);
