// The primary-master test, the built-in CA bundle, the stored program
// configuration (master.conf) and the operations that switch the master off.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <google/protobuf/text_format.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "../proto/master_proto.piqi.pb.h"
#include "jov_config_entry.h"
#include "kiv_alloc.h"
#include "kiv_buffer.h"
#include "kiv_config.h"
#include "kiv_config_entry.h"
#include "kiv_config_identity.h"
#include "kiv_config_provision.h"
#include "kiv_health.h"
#include "kiv_lock.h"
#include "kiv_log.h"
#include "kiv_path.h"
#include "kiv_system.h"
#include "master_commands.h"

// Decides whether this master is the primary one on its host, installs the CA bundle, and keeps
// the program configuration in memory with a copy in master.conf. The memory copy is g_config with
// its flag g_config_loaded: loading fills it from disk on first use, storing replaces it and then
// writes the file, and disabling stops the instances and forgets it. Disabling leaves the file
// alone, so the reset, deprovision and reprovision paths disable first and then remove the file
// under the shared lock; otherwise the next load could bring the old configuration back.
#define MASTER_CONF "master.conf"

static master_proto::config_input g_config;
// Tells a loaded configuration from an empty g_config. It can be true while g_config is empty:
// that is the state after a stored configuration was refused.
static bool g_config_loaded;

const master_proto::config_input &master_commands_current_config(void)
{
    return g_config;
}

void master_commands_forget_config(void)
{
    g_config.Clear();
    g_config_loaded = false;
}

// Place of a product word in the priority table; 5 for none.
static int product_place(const char *word)
{
    int i = 0;
    for (; kiv_config_product_words[i] != NULL; i++)
        if (word != NULL && strcmp(kiv_config_product_words[i], word) == 0)
            return i;
    return i;
}

// Place of the product whose directory suffix "/<word>-<mode>" ends `dir`.
static int dir_place(const char *dir, const char *mode_word)
{
    size_t dir_len = strlen(dir);
    int i = 0;
    for (; kiv_config_product_words[i] != NULL; i++) {
        char suffix[64];
        int n = snprintf(suffix, sizeof suffix, "/%s-%s", kiv_config_product_words[i], mode_word);
        // Capped at dir_len so that the pointer below never starts before dir. With the suffix
        // "/ab-agent" (9 bytes) and dir "/ab", len is 3 and those 3 bytes match; the test 9 <= 3
        // then rejects the partial match.
        size_t len = (size_t)n < dir_len ? (size_t)n : dir_len;
        if (strncmp(dir + dir_len - len, suffix, len) == 0 && (size_t)n <= dir_len)
            return i;
    }
    // With no match this is the index of the closing NULL, which ranks behind every product.
    return i;
}

// A lower place in kiv_config_product_words means a higher priority. The base directories are
// searched for another role instance whose product stands before this one's, and the first one
// found settles the answer. Without agent mode, a role instance UUID or an installer product there
// is nothing to rank, and the master counts as primary.
bool master_commands_is_primary(const char *path)
{
    const char *const *dirs = kiv_config_get_base_dirs();
    const char *own_uuid = kiv_config_get_role_instance_uuid();
    if (kiv_config_get_mode() != KIV_MODE_AGENT || own_uuid == NULL || own_uuid[0] == '\0') {
        kiv_log(__func__, KIV_LOG_DEBUG, "WEF00175", 0, 0, "Current master is primary (not a role)");
        return true;
    }
    const char *mode_word = kiv_config_get_mode_name();
    const char *product = kiv_config_installer_product(path, mode_word);
    if (product == NULL) {
        kiv_log(__func__, KIV_LOG_DEBUG, "WEF00176", 0, 0, "Current master is primary (installed as universal: '%s')",
                path);
        return true;
    }
    int own_place = product_place(product);
    kiv_log(__func__, KIV_LOG_DEBUG, "WEF00178", 0, 0, "Current master was installed by '%s' installer", product);
    for (int i = 0; dirs != NULL && dirs[i] != NULL; i++) {
        const char *uuid = jov_config_load_string_entry_from(dirs[i], "role_instance_uuid");
        if (uuid == NULL || uuid[0] == '\0' || strcmp(uuid, own_uuid) == 0)
            continue;
        int place = dir_place(dirs[i], mode_word);
        // Strict, so another instance of the same product does not displace this one. It also
        // keeps the log below in range: own_place is at most the index of the closing NULL, so a
        // smaller place names a real word.
        if (place < own_place) {
            kiv_log(__func__, KIV_LOG_INFO, "WEF00174", 0, 0,
                    "Current master is not primary (role instance '%s' of product '%s' is active on the host)", uuid,
                    kiv_config_product_words[place]);
            return false;
        }
    }
    kiv_log(__func__, KIV_LOG_DEBUG, "WEF00177", 0, 0, "Current master is primary (no higher priority instances found)");
    return true;
}

bool master_commands_update_ca_certs(const uint8_t *bundle, uint32_t length)
{
    char *current = kiv_config_entry_path("ca_crt.pem.current");
    char *installed = kiv_config_entry_path("ca_crt.pem");
    char *previous = kiv_config_entry_path("ca_crt.pem.previous");
    bool result;
    {
        kiv_shared_lock_guard lock;
        kiv_buffer buf = {};
        // The comparison uses .current when it can be read, otherwise the installed bundle. Only
        // .current is written here, so the installed file stays as the fallback.
        if (kiv_buffer_read_file(&buf, current, false) != 0)
            kiv_buffer_read_file(&buf, installed, false);
        // An empty bundle is settled by its length alone, so memcmp is not called with a pointer
        // that may be null.
        if (buf.size == length && (length == 0 || memcmp(buf.data, bundle, length) == 0)) {
            kiv_log(__func__, KIV_LOG_TRACE, "WEF00181", 0, 0, "Installed CA certificates are up to date");
            result = true;
        } else {
            // The old .current is kept as .previous so that it can be put back if the new one
            // cannot be written or made readable. When nothing was moved, nothing is put back.
            bool moved = access(current, R_OK) == 0 && kiv_system_rename(current, previous);
            // Written to a temporary file and renamed into place, so that a
            // failed write never leaves a partial bundle for the HTTPS layer.
            int err = kiv_path_write_file(bundle, length, current, false, 0644);
            if (err == 0 && chmod(current, 0644) != 0) {
                // Saved before unlink, which may change errno.
                err = errno;
                unlink(current);
            }
            if (err != 0) {
                if (moved)
                    kiv_system_rename(previous, current);
                kiv_log(__func__, KIV_LOG_ERROR, "WEF00179", 0, err, "Failed to update CA certificates");
                result = false;
            } else {
                kiv_log(__func__, KIV_LOG_INFO, "WEF00180", 0, 0, "Successfully updated CA certificates");
                result = true;
            }
        }
        kiv_buffer_free(&buf);
    }
    kiv_free(current);
    kiv_free(installed);
    kiv_free(previous);
    return result;
}

// A configuration stored by an older version may name one of the agent's own
// programs as a client; it is run without that client, which would copy the
// master without end.
static void drop_own_programs(master_proto::config_input *config)
{
    google::protobuf::RepeatedPtrField<master_proto::client_config> *clients = config->mutable_client();
    int kept = 0;
    std::string dropped;
    for (int i = 0; i < clients->size(); i++) {
        if (master_commands_own_program(clients->Get(i).name())) {
            dropped += (dropped.empty() ? "" : ", ") + kiv_log_printable(clients->Get(i).name());
            continue;
        }
        // Kept clients move forward in their order and dropped ones collect at the end. For a,
        // updater, b the swap at i = 2 with kept = 1 gives a, b, updater; kept becomes 2 and the
        // last element is deleted.
        if (kept != i)
            clients->SwapElements(kept, i);
        kept++;
    }
    if (dropped.empty())
        return;
    clients->DeleteSubrange(kept, clients->size() - kept);
    kiv_log(__func__, KIV_LOG_WARNING, "WEF00266", 0, 0,
            "Stored MASTER config names programs of the agent itself as clients; loaded without them: %s",
            dropped.c_str());
}

bool master_commands_load_config(void)
{
    // Once loaded or stored, memory wins over the file: a change on disk is not seen until the
    // flag is reset.
    if (g_config_loaded)
        return true;
    // A host that is not registered does not take up a configuration left on disk, so the file
    // goes before the load is tried.
    if (!kiv_config_is_registered())
        kiv_config_remove_entry(MASTER_CONF);
    if (kiv_config_load_structured_entry(MASTER_CONF, &g_config)) {
        g_config_loaded = true;
        drop_own_programs(&g_config);
    } else {
        // A failed load may leave part of a message behind. The flag stays false, so the next call
        // tries the file again.
        g_config.Clear();
    }
    return g_config_loaded;
}

bool master_commands_store_config(const master_proto::config_input &config)
{
    // It runs until the master ends whether or not it is stored.
    g_config.CopyFrom(config);
    g_config_loaded = true;
    if (kiv_config_store_structured_entry(MASTER_CONF, config))
        return true;
    // A failed store leaves the last stored configuration intact (a full disk
    // is the usual cause); it is what the next start runs, so it stays.
    kiv_health_report(__func__, KIV_LOG_ERROR, "WEF00118", 0, 0, "Unable to store config %s", MASTER_CONF);
    return false;
}

void master_commands_load_stored_config(void)
{
    if (!master_commands_load_config()) {
        kiv_log(__func__, KIV_LOG_INFO, "WEF00112", 0, 0, "Stored MASTER config is not available");
        return;
    }
    // Kept whatever happens here: only the controller's next configuration,
    // a deprovision or a reprovision replaces or removes it.
    if (!master_commands_apply_stored_config(g_config)) {
        kiv_health_report(__func__, KIV_LOG_CRITICAL, "WEF00140", 0, 0, "Stored MASTER config is no longer valid");
        // The flag stays true, so later calls see an empty configuration and master_config_version
        // returns NULL, instead of the refused file being read again.
        g_config.Clear();
    }
}

void master_print_config(void)
{
    if (!master_commands_load_config())
        return;
    std::string text;
    google::protobuf::TextFormat::PrintToString(g_config, &text);
    printf("\n*** %s config ***\n\n%s", MASTER_CONF, text.c_str());
    fflush(stdout);
}

// The pointer belongs to g_config and is good only until the configuration is next stored, cleared
// or loaded.
const char *master_config_version(void)
{
    if (master_commands_load_config() && g_config.has_config_version())
        return g_config.config_version().c_str();
    return NULL;
}

void master_commands_disable(void)
{
    kiv_log(__func__, KIV_LOG_INFO, "WEF00151", 0, 0, "Unloading master config");
    master_commands_stop_all_instances();
    cleanup_stopped();
    g_config_loaded = false;
    g_config.Clear();
}

void master_commands_check_reset_id(void)
{
    kiv_shared_lock_guard lock;
    if (!kiv_config_connect_id_changed())
        return;
    kiv_log(__func__, KIV_LOG_INFO, "WEF00178", 0, 0, "Host connection identity has changed; resetting the master");
    master_commands_disable();
    kiv_config_remove_entry(MASTER_CONF);
    kiv_config_unregister();
}

// Takes the lock only after the instances have been stopped, then removes the configuration, the
// credentials and the API key.
bool master_commands_deprovision(void)
{
    master_commands_disable();
    kiv_shared_lock_guard lock;
    kiv_config_remove_entry(MASTER_CONF);
    kiv_config_remove_credentials();
    kiv_config_remove_api_key();
    return true;
}

// The programs are stopped and the stored configuration is removed before the new provisioning is
// tried, so both are gone even when it fails and false is returned.
bool master_commands_reprovision(const char *api_key)
{
    kiv_config_set_api_key(api_key);
    master_commands_disable();
    bool result;
    {
        kiv_shared_lock_guard lock;
        kiv_config_remove_entry(MASTER_CONF);
        // The new pair goes through temporary files: on failure the old one
        // stays in use.
        result = kiv_config_reprovision_host();
    }
    // The key is set only for the length of this call and is reset on success and failure alike.
    kiv_config_set_api_key(NULL);
    return result;
}
