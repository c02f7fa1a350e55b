#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "kiv_buffer.h"

namespace kiv_dict {
class dict;
}

// Addresses and host names of the host document and of container entries.
//
// Address lists are eight text buffers of "\n"-terminated lines, always passed
// in this order: public IPv4, local IPv4, public IPv6, local IPv6, then the
// four matching network lists ("<network>/<prefix length>"). "Local" means
// private or reserved. The network lists may be NULL.

// Address classes.
enum {
    KIV_ADDR_PUBLIC = 0,
    KIV_ADDR_PRIVATE = 1,
    KIV_ADDR_RESERVED = 2,      // link-local, documentation, IPv4-mapped and the like
    KIV_ADDR_LOOPBACK = 3,
    KIV_ADDR_UNUSABLE = 4,      // unspecified, multicast, broadcast
    KIV_ADDR_NOT_IP = 5,
};

// Index of each list in the array of eight.
enum {
    KIV_ADDR_PUBLIC_IPV4 = 0,
    KIV_ADDR_LOCAL_IPV4 = 1,
    KIV_ADDR_PUBLIC_IPV6 = 2,
    KIV_ADDR_LOCAL_IPV6 = 3,
    KIV_ADDR_PUBLIC_IPV4_NET = 4,
    KIV_ADDR_LOCAL_IPV4_NET = 5,
    KIV_ADDR_PUBLIC_IPV6_NET = 6,
    KIV_ADDR_LOCAL_IPV6_NET = 7,
    KIV_ADDR_LISTS = 8,
};

// Frees the buffers of `count` lists.
void kiv_host_free_lists(kiv_buffer *lists, int count);

// Numeric IPv4 or IPv6 text to a socket address (family 0 on failure).
bool kiv_host_ip_aton(const char *text, struct sockaddr_storage *addr);
// Numeric lower-case text of the address, without an IPv6 scope suffix.
bool kiv_host_ip_ntoa(const struct sockaddr_storage *addr, char *buf, size_t size);
bool kiv_host_is_ipv6(const char *text);
int kiv_host_classify_addr(const struct sockaddr_storage *addr);

// Appends the address to the lists of its class, and its network when
// `networks` is not NULL and the prefix length is not 0. `addrs` are the four
// address lists, `networks` the four network lists, each in the order above.
void kiv_host_add_local_addr(const struct sockaddr_storage *addr, uint8_t prefix_len,
                             kiv_buffer *addrs, kiv_buffer *networks);
// Every address of the host's interfaces that are up; 0 or an error number.
int kiv_host_add_local_addrs(kiv_buffer *addrs, kiv_buffer *networks);
// A reported address with an optional decimal prefix length text.
void kiv_host_add_metadata_text_addr(const char *text, const char *prefix, kiv_buffer *addrs,
                                     kiv_buffer *networks);

// Appends the MAC as "xx:xx:xx:xx:xx:xx\n" when the text is one in a known form.
void kiv_host_parse_mac(const char *text, kiv_buffer *list);
bool kiv_host_is_valid_hostname(const char *text);
// True when the name's last label is a known top-level domain.
bool kiv_host_has_known_tld(const char *name);
// Reverse lookups of one host metadata build share one budget
// (KIV_BUILD_METADATA_LOOKUP_BUDGET seconds in all), and an address that gave
// no name is not asked again; a build starts them afresh here. At most one
// lookup is outstanding in the process: while one that an earlier build left
// behind still runs, a build makes none (as if its budget were spent).
void kiv_host_start_lookups(void);
// A plausible host name for the address by reverse lookup within the build's
// budget; the buffer is emptied otherwise.
bool kiv_host_resolve_ip(const char *text, char *name, size_t size);
// Well-formed UTF-8 without control characters (C0, DEL, C1).
bool kiv_host_is_clean_text(const char *text);

// Adds the address keys of the eight lists (left as they are), "public_hostname" (reverse lookup
// of the public addresses) when `reverse_lookup` is set, and "local_hostname"
// when `local_hostname` is set and the host's name is clean text.
void kiv_host_add_addresses(kiv_dict::dict *doc, kiv_buffer *lists, bool reverse_lookup,
                            bool local_hostname);

// The top-level-domain table and its length (for its own checks).
const char *const *kiv_host_tld_table(size_t *count);
