#pragma once
#include <cstdint>

// The library's configuration entries. Entry names are the library's own: see
// kiv_config_entry.cpp.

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
