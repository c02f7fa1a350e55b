#pragma once
#include <cstdint>

// The library's configuration entries, the provisioning API key and the
// registration identity (host and role instance UUIDs bound to the host
// certificate by its SHA-1). Entry names are the library's own: see
// kiv_config_entry.cpp. Registration data is shared by every agent program of the
// host, so the operations that read or change it run under the shared system lock.

namespace google { namespace protobuf { class MessageLite; } }

// Entries in the first base directory (stores) and over all base directories
// (loads, removes). Loads return text or bytes inside the entry load buffer, valid
// until the next load of any entry.
char *kiv_config_entry_path(const char *name);
bool kiv_config_store_string_entry(const char *name, const char *text);
bool kiv_config_store_binary_entry(const char *name, const void *bytes, int32_t length);
const char *kiv_config_load_string_entry(const char *name);
int32_t kiv_config_load_binary_entry(const char *name, const uint8_t **bytes);
bool kiv_config_remove_entry(const char *name);

// Entries in the shared directory.
bool kiv_config_store_shared_string_entry(const char *name, const char *text);
bool kiv_config_store_shared_binary_entry(const char *name, const void *bytes, int32_t length);
const char *kiv_config_load_shared_string_entry(const char *name);
int32_t kiv_config_load_shared_binary_entry(const char *name, const uint8_t **bytes);
bool kiv_config_remove_shared_entry(const char *name);

// Removes "home_controller_port", then "home_controller_host".
void kiv_config_remove_home_controller(void);

// Protobuf messages as binary entries (written without the required-field check,
// parsed with it).
bool kiv_config_store_structured_entry(const char *name, const google::protobuf::MessageLite &message);
bool kiv_config_load_structured_entry(const char *name, google::protobuf::MessageLite *message);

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

// Start-up steps of kiv_config_init.
void load_host_ids(void);
void load_deployment_json(void);
