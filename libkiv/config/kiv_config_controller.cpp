/*
 * Keeps the home, backup and current controller addresses of the configuration state in step. A
 * switch copies home or backup over the current address; an accepted redirect replaces home, and
 * the current address too unless the backup is in use. Connection records point into this state,
 * so fill them after such a change, not before.
 */
#include "kiv_config_controller.h"

#include <cstring>

#include "kiv_alloc.h"
#include "kiv_config.h"
#include "kiv_config_entry.h"
#include "kiv_log.h"
#include "kiv_http_conn.h"
#include "kiv_system.h"

// The record borrows the state's strings; sessions only read them.
void kiv_config_init_http_conn(kiv_http_conn *conn)
{
    kiv_config_state *state = kiv_config_get_state();
    conn->host = state->controller_host;
    conn->port = state->controller_port;
    // The session connects to the current host but names the public controller
    // in its URL, Host header and certificate check.
    conn->virtual_host = const_cast<char *>(kiv_config_builtin_controller_host());
    conn->base_path = state->controller_url_path;
    conn->proxy = const_cast<char *>(state->proxy_url);
    conn->follow_redirects = state->default_controller_host;
    conn->use_tls = state->use_https;
    conn->use_client_cert = state->use_https;
    conn->verify_peer = state->https_verify_server;
    conn->ca_path = const_cast<char *>(state->ca_cert_path);
    conn->cert_path = const_cast<char *>(state->host_cert_path);
    conn->key_path = const_cast<char *>(state->host_key_path);
}

bool kiv_config_switch_controller(bool to_backup)
{
    kiv_config_state *state = kiv_config_get_state();
    // Without a backup the call fails in both directions: even to_backup == false then leaves the
    // current address alone.
    if (state->backup_controller_host == NULL || state->backup_controller_host[0] == '\0')
        return false;
    const char *host = to_backup ? state->backup_controller_host : state->home_controller_host;
    uint16_t port = to_backup ? state->backup_controller_port : state->home_controller_port;
    // The current host is an allocation of its own, so freeing it at the next switch leaves the
    // home and backup strings intact.
    char *copy = kiv_strdup(host);
    kiv_free(state->controller_host);
    state->controller_host = copy;
    state->controller_port = port;
    state->backup_current = to_backup;
    kiv_log(__func__, KIV_LOG_INFO, "KIV00336", 0, 0, "Switching the controller to %s:%hu.\n",
            state->controller_host, state->controller_port);
    return true;
}

void kiv_config_process_redirect_url(const char *host, uint16_t port)
{
    kiv_config_state *state = kiv_config_get_state();
    if (host == NULL || *host == '\0')
        return;
    // A redirect only moves the home controller for good when the server that
    // sent it proved who it is; an unverified one could send the agent anywhere.
    if (!state->use_https || !state->https_verify_server) {
        kiv_log(__func__, KIV_LOG_WARNING, "KIV00335", 0, 0,
                "Not adopting redirect to %s:%hu as the home controller: the controller is not verified",
                host, port);
        return;
    }
    char number[8];
    kiv_snprintf(number, sizeof number, "%hu", port);
    bool stored = kiv_config_store_string_entry("home_controller_port", number);
    // The call stands before && so that the host is written even when storing the port failed.
    stored = kiv_config_store_string_entry("home_controller_host", host) && stored;
    if (!stored)
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00334", 0, 0,
                "Failed to store home controller info from redirect url %s:%hu", host, port);
    // A failed store is only logged; the new home still takes effect in memory.
    kiv_free(state->home_controller_host);
    state->home_controller_host = kiv_strdup(host);
    state->home_controller_port = port;
    // With backup b current, a redirect to c changes only home: connections stay on b until
    // kiv_config_switch_controller(false) copies c over the current address.
    if (!state->backup_current) {
        kiv_free(state->controller_host);
        state->controller_host = kiv_strdup(host);
        state->controller_port = port;
    }
}
