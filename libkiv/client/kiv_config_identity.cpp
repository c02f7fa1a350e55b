#include "kiv_config_identity.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <openssl/crypto.h>

#include "jov_config_entry.h"
#include "kiv_alloc.h"
#include "kiv_buffer.h"
#include "kiv_config.h"
#include "kiv_config_entry.h"
#include "kiv_host_metadata.h"
#include "kiv_lock.h"
#include "kiv_log.h"
#include "kiv_main.h"
#include "kiv_path.h"
#include "kiv_system.h"
#include "kiv_transport.h"

static char *api_key_entry_name(void)
{
    return kiv_strdup_printf("%s_api_key", kiv_config_get_mode_name());
}

void kiv_config_set_api_key(const char *text)
{
    kiv_config_state *state = kiv_config_get_state();
    if (state->api_key_set) {
        kiv_log(__func__, KIV_LOG_TRACE, "KIV00126", 0, 0, "API key is overridden from the command line");
        return;
    }
    bool clear = text == NULL || *text == '\0';
    kiv_log(__func__, KIV_LOG_TRACE, "KIV00089", 0, 0, "%s API key", clear ? "Clearing" : "Setting");
    if (state->api_key != NULL) {
        // A secret must not linger in freed memory.
        OPENSSL_cleanse(state->api_key, strlen(state->api_key));
        kiv_free(state->api_key);
    }
    state->api_key = clear ? NULL : kiv_strdup(text);
}

void kiv_config_load_api_key(void)
{
    char *name = api_key_entry_name();
    const char *key = kiv_config_load_shared_string_entry(name);
    // One stored readable by others (an older version) is narrowed now.
    if (key != NULL)
        jov_config_restrict_entry(kiv_config_get_shared_dir(), name);
    kiv_config_set_api_key(key);
    kiv_free(name);
}

void kiv_config_remove_api_key(void)
{
    char *name = api_key_entry_name();
    kiv_config_remove_shared_entry(name);
    kiv_free(name);
    kiv_config_set_api_key(NULL);
}

bool kiv_config_store_api_key(const char *key)
{
    char *name = api_key_entry_name();
    kiv_shared_lock_guard lock;
    // Created readable by its owner only, never wider even for a moment.
    bool stored = jov_config_store_entry(kiv_config_get_shared_dir(), name, key, (int32_t)strlen(key), false, 0600);
    kiv_free(name);
    return stored;
}

bool compute_id_hash(uint8_t out[20])
{
    kiv_config_state *state = kiv_config_get_state();
    memcpy(out, kiv_config_empty_sha1, 20);
    if (!state->use_https || state->mode == KIV_MODE_LOCAL)
        return true;
    kiv_buffer cert = {};
    int err = kiv_buffer_read_file(&cert, state->host_cert_path, false);
    if (err != 0) {
        kiv_log(__func__, err == ENOENT ? KIV_LOG_TRACE : KIV_LOG_ERROR, "KIV00122", 0, err,
                "Could not open \"%s\"", state->host_cert_path);
        kiv_buffer_free(&cert);
        return false;
    }
    kiv_system_sha1(cert.data, cert.size, out);
    kiv_buffer_free(&cert);
    return true;
}

bool kiv_config_is_uuid(const char *text)
{
    static const char kForm[] = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
    if (text == NULL)
        return false;
    size_t i = 0;
    for (; kForm[i] != '\0'; i++) {
        bool ok = kForm[i] == '-' ? text[i] == '-' : isxdigit((unsigned char)text[i]) != 0;
        if (!ok)
            return false;
    }
    return text[i] == '\0';
}

// Replaces one registration identifier: a copy in memory and its entry, or
// neither when the value is empty.
static bool store_id(char **field, const char *entry, const char *value)
{
    kiv_free(*field);
    *field = NULL;
    if (value == NULL || *value == '\0')
        return kiv_config_remove_entry(entry);
    *field = kiv_strdup(value);
    return kiv_config_store_string_entry(entry, value);
}

bool kiv_config_store_host_ids(const char *host_uuid, const char *role_instance_uuid)
{
    kiv_config_state *state = kiv_config_get_state();
    // What the next start would refuse is never stored; the registration in
    // place stays.
    for (const char *id : {host_uuid, role_instance_uuid}) {
        if (id != NULL && *id != '\0' && !kiv_config_is_uuid(id)) {
            kiv_log(__func__, KIV_LOG_ERROR, "KIV00131", 0, 0, "Registration identifier is not a UUID");
            return false;
        }
    }
    kiv_shared_lock_guard lock;
    bool ok = store_id(&state->host_uuid, "host_uuid", host_uuid) &&
              store_id(&state->role_instance_uuid, "role_instance_uuid", role_instance_uuid) &&
              compute_id_hash(state->reg_id_hash) &&
              // Without its hash a registration is not bound to the certificate:
              // a failed store fails the whole registration.
              kiv_config_store_binary_entry("reg_id_hash", state->reg_id_hash, 20);
    if (!ok)
        kiv_config_unregister();
    return ok;
}

bool kiv_config_has_credentials(void)
{
    kiv_config_state *state = kiv_config_get_state();
    if (!state->use_https || (state->mode != KIV_MODE_AGENT && state->mode != KIV_MODE_REMOTE))
        return true;
    return access(state->host_cert_path, F_OK) == 0 && access(state->host_key_path, F_OK) == 0;
}

void kiv_config_remove_credentials(void)
{
    kiv_config_state *state = kiv_config_get_state();
    unlink(state->host_key_path);
    unlink(state->host_cert_path);
}

void kiv_config_unregister(void)
{
    kiv_config_state *state = kiv_config_get_state();
    kiv_log(__func__, KIV_LOG_INFO, "KIV00083", 0, 0, "clean up registration artefacts");
    kiv_config_remove_entry("reg_id_hash");
    memcpy(state->reg_id_hash, kiv_config_empty_sha1, 20);
    kiv_config_remove_entry("role_instance_uuid");
    kiv_free(state->role_instance_uuid);
    state->role_instance_uuid = NULL;
    kiv_config_remove_entry("host_uuid");
    kiv_free(state->host_uuid);
    state->host_uuid = NULL;
    // A new registration starts on a new session, with nothing of the old one.
    kiv_main_reset_controller_socket(false);
    kiv_transport_config_remove();
    kiv_host_invalidate_metadata();
}

bool kiv_config_connect_id_changed(void)
{
    kiv_config_state *state = kiv_config_get_state();
    if (!state->use_https || state->mode == KIV_MODE_LOCAL)
        return false;
    kiv_shared_lock_guard lock;
    uint8_t hash[20];
    compute_id_hash(hash);
    return memcmp(hash, state->reg_id_hash, 20) != 0;
}

// The identifiers go into the header of every controller request: a stored
// value of another form (an older agent stored whatever it was sent) would add
// header lines or make every request fail, so it is refused; false then.
static bool load_id(const char *entry, char **out)
{
    *out = NULL;
    const char *text = kiv_config_load_string_entry(entry);
    if (text == NULL || *text == '\0')
        return true;
    if (!kiv_config_is_uuid(text)) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00130", 0, 0,
                "Stored %s is not a UUID, unregistering host", entry);
        return false;
    }
    *out = kiv_strdup(text);
    return true;
}

void load_host_ids(void)
{
    kiv_config_state *state = kiv_config_get_state();
    kiv_shared_lock_guard lock;
    kiv_config_load_api_key();
    if (!kiv_config_has_credentials()) {
        kiv_config_unregister();
        return;
    }
    kiv_free(state->host_uuid);
    kiv_free(state->role_instance_uuid);
    bool ids_ok = load_id("host_uuid", &state->host_uuid);
    ids_ok = load_id("role_instance_uuid", &state->role_instance_uuid) && ids_ok;
    // The controller registers the host again and sends both anew.
    if (!ids_ok) {
        kiv_config_unregister();
        return;
    }
    if (!state->use_https)
        return;
    const uint8_t *stored = NULL;
    int32_t length = kiv_config_load_binary_entry("reg_id_hash", &stored);
    if (length > 0)
        memcpy(state->reg_id_hash, stored, length < 20 ? (size_t)length : 20);
    uint8_t hash[20];
    compute_id_hash(hash);
    if (memcmp(hash, state->reg_id_hash, 20) != 0) {
        if (state->host_uuid != NULL)
            kiv_log(__func__, KIV_LOG_INFO, "KIV00116", 0, 0,
                    "Connection id does not match registration id, unregistering host");
        kiv_config_unregister();
    }
}
