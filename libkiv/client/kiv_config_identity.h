#pragma once
#include <cstdint>

// The provisioning API key and the registration identity (host and role
// instance UUIDs bound to the host certificate by its SHA-1). Registration data
// is shared by every agent program of the host, so the operations that read or
// change it run under the shared system lock.

// API key of the current mode: "<mode word>_api_key" in the shared directory.
void kiv_config_set_api_key(const char *text);
void kiv_config_load_api_key(void);
void kiv_config_remove_api_key(void);
// Stores the key under the shared system lock, readable by its owner only.
bool kiv_config_store_api_key(const char *key);

// Registration identity.
// True when `text` has the form of the identifiers the controller assigns: a
// UUID of 36 characters, hexadecimal digits of either case with hyphens at
// offsets 8, 13, 18 and 23 ("8-4-4-4-12"), nothing else.
bool kiv_config_is_uuid(const char *text);
bool kiv_config_store_host_ids(const char *host_uuid, const char *role_instance_uuid);
bool kiv_config_connect_id_changed(void);
bool kiv_config_has_credentials(void);
void kiv_config_remove_credentials(void);
void kiv_config_unregister(void);
bool compute_id_hash(uint8_t out[20]);

// Start-up step of kiv_config_init: the stored identity, dropped when it no
// longer matches the host certificate.
void load_host_ids(void);
