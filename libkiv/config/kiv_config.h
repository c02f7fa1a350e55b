#pragma once
#include <cstdint>

#include "kiv_app.h"
#include "kiv_log.h"

// Host environment types (configured, pushed or detected).
enum {
    KIV_HOST_TYPE_NONE = 0,
    KIV_HOST_TYPE_STANDALONE = 1,
    KIV_HOST_TYPE_AMAZON_EC2 = 2,
    KIV_HOST_TYPE_CLOUDSTACK = 5,
    KIV_HOST_TYPE_MS_AZURE = 6,
    KIV_HOST_TYPE_AMAZON_ECS = 7,
};

#define KIV_CONFIG_MAX_DIRS 7
#define KIV_CONFIG_NULL_UUID "00000000-0000-0000-0000-000000000000"

// The process-wide configuration state. Built by the client's start-up
// (kiv_config_init) from the descriptor, the command line and the stored
// entries; afterwards changed only by registration and the API-key operations,
// the controller switch and redirects, and pushed library configurations.
// Every `char *` string (and log_config.file) is the state's own copy: whoever
// replaces one frees it, and kiv_config_reset_state frees them all. The
// `const char *` ones are borrowed from the descriptor, the command line or
// literals and are never freed.
struct kiv_config_state {
    const char *product;
    uint32_t mode;
    const char *url_service;
    const char *url_segment;
    char *base_dirs[KIV_CONFIG_MAX_DIRS + 1];         // NULL-terminated
    const char *shared_dir;
    const char *reg_paths[KIV_CONFIG_MAX_DIRS + 1];   // only the first is ever set
    const char *shared_dir2;
    char *instance_id;
    kiv_log_config log_config;
    uint8_t log_file_mbytes_set;
    char *api_key;                 // NULL when none
    uint8_t api_key_set;           // from --key: stored and pushed keys are ignored
    // The secret options given (--key, --proxy), each option and its value
    // NUL-terminated one after the other, as they reach the children through
    // a pipe instead of their command lines; NULL when none.
    char *secret_options;
    uint32_t secret_options_size;
    char *host_uuid;
    char *role_instance_uuid;
    uint8_t reg_id_hash[20];
    int32_t inst_type;             // --inst-type: 0 not given, 1 host, 2 role, 3 appliance
    const char *cust_uuid;
    int32_t host_type;
    uint8_t host_type_set;
    int32_t detected_host_type;
    uint32_t compression_level;
    uint8_t compression_level_set;
    uint8_t use_http;
    char *proxy_url;               // NULL environment, "" none, else the URL
    uint8_t proxy_url_set;
    uint8_t use_https;
    uint8_t https_verify_server;
    char *controller_host;         // current: the home or the backup host
    uint16_t controller_port;
    char *home_controller_host;
    uint16_t home_controller_port;
    char *backup_controller_host;  // NULL or "" = none
    uint16_t backup_controller_port;
    uint8_t backup_current;        // the backup controller is the current one
    char *controller_url_path;
    char *host_cert_path;
    char *host_key_path;
    char *ca_cert_path;
    uint8_t self_update;
    uint8_t slave_mode;
    uint8_t daemon_mode;
    uint8_t debug_http;
    uint8_t cmd_configure;
    uint8_t default_controller_host;
    uint8_t is_master;
    int32_t prov_timeout;          // -1: the service's retry time; 0: one attempt
    uint8_t use_direct_transport;
    uint8_t use_direct_transport_set;
    uint8_t app_direct_transport;
    const char *title;
    const char *version;
    kiv_app_print_config_hook print_config_hook;
    kiv_app_config_version_hook app_config_version_hook;
    uint8_t kiv_config_loaded;
    uint8_t cmd_provision;
    uint8_t cmd_print_config;
    uint8_t cmd_print_prov_meta;
    uint8_t cmd_validate;
    uint8_t cmd_print_metadata;
    char *deployment_json;
    uint8_t crash_dump_state[2];   // [0] capture enabled, [1] capture decided
};

// Index names of crash_dump_state.
enum { KIV_CRASH_DUMP_ENABLED = 0, KIV_CRASH_DUMP_DECIDED = 1 };

// Product words of the agent family, in their fixed order, NULL-terminated.
extern const char *const kiv_config_product_words[];

// The SHA-1 of the empty string: the identity hash of "no registration".
extern const uint8_t kiv_config_empty_sha1[20];

// The process-wide state (valid after kiv_config_init).
kiv_config_state *kiv_config_get_state(void);
// Frees every string the state owns, clears the held library configuration
// and zeroes the state: each initialisation starts here, so that a repeated
// one leaves nothing of the last behind.
void kiv_config_reset_state(void);

namespace kiv_control_proto { class config_input; }
// The held library configuration: valid while kiv_config_loaded is set.
kiv_control_proto::config_input *kiv_config_get_held_config(void);

// The built-in controller host: the default controller and the virtual host of
// every controller connection.
const char *kiv_config_builtin_controller_host(void);

const char *kiv_config_get_host_uuid(void);
const char *kiv_config_get_role_instance_uuid(void);
int32_t kiv_config_get_inst_type(void);
const char *kiv_config_get_inst_type_name(void);
const char *kiv_config_get_cust_uuid(void);
const char *kiv_config_get_base_dir(void);
const char *const *kiv_config_get_base_dirs(void);
const char *kiv_config_get_shared_dir(void);
const char *kiv_config_get_base_reg_path(void);
const char *kiv_config_get_second_shared_dir(void);
const char *kiv_config_get_cert_path(void);
const char *kiv_config_get_key_path(void);
const char *kiv_config_get_instance_id(void);
uint32_t kiv_config_get_mode(void);
// Sets the mode and tells the system layer whether started programs run at a
// lower priority (agent mode only).
void kiv_config_set_mode(uint32_t mode);
const char *kiv_config_get_mode_name(void);
const char *kiv_config_mode_word(uint32_t mode);
const char *kiv_config_get_url_service(void);
const char *kiv_config_get_url_segment(void);
const char *kiv_config_get_product(void);
const char *kiv_config_get_deployment_json(void);
bool kiv_config_is_registered(void);
uint32_t kiv_config_get_compression_level(void);
bool kiv_config_get_debug_http(void);
const char *kiv_config_get_version(void);
const char *kiv_config_get_app_config_version(void);
const char *kiv_config_get_kiv_config_version(void);
const char *kiv_config_get_controller_host(void);
uint16_t kiv_config_get_controller_port(void);
bool kiv_config_get_direct_transport(void);
bool kiv_config_use_direct_transport(void);
bool kiv_config_get_self_update(void);
bool kiv_config_log_level_is_debug(void);
bool kiv_config_is_master(void);
// Finds the host type by probing the host's environment; 0 when unknown.
typedef int32_t (*kiv_config_host_type_detector)(void);
// Registers the detection that kiv_config_get_host_type falls back on when no
// type is configured (NULL: none; an unconfigured type stays 0, "unknown").
void kiv_config_set_host_type_detector(kiv_config_host_type_detector detect);
// The configured type, else the detected one (detected once, then cached until
// kiv_config_clear_host_type_cache; a detection that finds none is retried).
int32_t kiv_config_get_host_type(void);
void kiv_config_clear_host_type_cache(void);
const char *kiv_config_get_host_type_name(void);
// Host type word of a type number ("unknown" for 0 and unknown numbers).
const char *kiv_config_host_type_word(int32_t host_type);

// Newly allocated /<first>/<product>/<mode word>/<instance_id>[/a][/b]; the empty
// string when `first` is empty. NULL arguments count as empty.
char *kiv_config_make_url_path(const char *first, const char *a, const char *b);
// Newly allocated <instance_id><suffix>.conf.
char *kiv_config_conf_name(const char *suffix);
// The first product word whose installer marker "zo-<word>-<mode word>" lies in
// the program's directory, or NULL.
const char *kiv_config_installer_product(const char *argv0, const char *mode_word);
// Newly allocated directory of the program file, ending in '/': the directory part
// of argv0, or, for a program started by a bare name from PATH, the directory of
// the running executable. NULL when neither is known.
char *kiv_config_program_dir(const char *argv0);
