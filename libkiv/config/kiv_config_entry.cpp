/*
 * Passes the library's entries on to the jov_config functions, which do the file, digest and
 * locking work. Added here are a logged refusal of negative lengths and the conversion of protobuf
 * messages, which travel through the binary calls and so share their digest check and load buffer.
 */
#include "kiv_config_entry.h"

#include <google/protobuf/message_lite.h>

#include "jov_config_entry.h"
#include "kiv_alloc.h"
#include "kiv_log.h"

// Entry names of the library (base directories unless noted):
//   controller_host, controller_port            written by configure
//   home_controller_host, home_controller_port  the target of the last permanent redirect
//   backup_controller_host, backup_controller_port, use_proxy, use_direct_transport,
//   host_type, debug_log                         written by configure
//   host_uuid, role_instance_uuid, reg_id_hash   the registration
//   <mode word>_api_key                          provisioning key (shared directory)
//   <instance_id>.kiv.conf                       the stored library configuration

char *kiv_config_entry_path(const char *name)
{
    return jov_config_entry_path(name);
}

bool kiv_config_store_string_entry(const char *name, const char *text)
{
    // NULL is stored as empty text, and a missing final newline is added: "443" becomes four bytes
    // on disk, and a load turns the newline back into the terminator.
    return jov_config_store_string_entry(name, text);
}

bool kiv_config_store_binary_entry(const char *name, const void *bytes, int32_t length)
{
    // The layer below refuses a negative length too, but without logging it.
    if (length < 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00107", 0, 0, "Invalid data size (%d)", (int)length);
        return false;
    }
    return jov_config_store_binary_entry(name, bytes, length);
}

const char *kiv_config_load_string_entry(const char *name)
{
    // Base directories are tried in order and the first valid copy wins; NULL means none had one.
    return jov_config_load_string_entry(name);
}

int32_t kiv_config_load_binary_entry(const char *name, const uint8_t **bytes)
{
    // Returns -1 when no valid entry exists, leaving *bytes unset; 0 is a valid empty entry.
    return jov_config_load_binary_entry(name, bytes);
}

bool kiv_config_remove_entry(const char *name)
{
    // Files already absent count as removed, and a failure in one directory does not stop the
    // others.
    return jov_config_remove_entry(name);
}

bool kiv_config_store_shared_string_entry(const char *name, const char *text)
{
    return jov_config_store_shared_string_entry(name, text);
}

bool kiv_config_store_shared_binary_entry(const char *name, const void *bytes, int32_t length)
{
    if (length < 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00112", 0, 0, "Invalid data size (%d)", (int)length);
        return false;
    }
    return jov_config_store_shared_binary_entry(name, bytes, length);
}

const char *kiv_config_load_shared_string_entry(const char *name)
{
    return jov_config_load_shared_string_entry(name);
}

int32_t kiv_config_load_shared_binary_entry(const char *name, const uint8_t **bytes)
{
    return jov_config_load_shared_binary_entry(name, bytes);
}

bool kiv_config_remove_shared_entry(const char *name)
{
    return jov_config_remove_shared_entry(name);
}

void kiv_config_remove_home_controller(void)
{
    kiv_config_remove_entry("home_controller_port");
    kiv_config_remove_entry("home_controller_host");
}

bool kiv_config_store_structured_entry(const char *name, const google::protobuf::MessageLite &message)
{
    // This call also caches the sizes that SerializeWithCachedSizesToArray relies on, so the
    // message must not change in between.
    size_t size = message.ByteSizeLong();
    if (size > INT32_MAX) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00107", 0, 0, "Invalid data size (%d)", -1);
        return false;
    }
    // A message with no fields set serialises to zero bytes; it still gets a block and is stored
    // as an empty entry.
    uint8_t *bytes = (uint8_t *)kiv_malloc(size > 0 ? size : 1);
    message.SerializeWithCachedSizesToArray(bytes);
    bool stored = kiv_config_store_binary_entry(name, bytes, (int32_t)size);
    kiv_free(bytes);
    return stored;
}

bool kiv_config_load_structured_entry(const char *name, google::protobuf::MessageLite *message)
{
    const uint8_t *bytes = NULL;
    int32_t length = kiv_config_load_binary_entry(name, &bytes);
    if (length < 0)
        return false;
    // The digest already matched, so a failure here means bytes that do not fit this message type;
    // the entry stays on disk.
    if (!message->ParseFromArray(bytes, length)) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00121", 0, 0, "Failed to parse structured config entry %s", name);
        return false;
    }
    return true;
}
