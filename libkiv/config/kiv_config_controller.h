#pragma once
#include <cstdint>

struct kiv_http_conn;

// Which controller is current (home or backup), how a connection to it is set
// up, and how a permanent redirect of the controller becomes the new home.

// Fills a zeroed parameter record with the current controller, the TLS settings
// and files, the proxy and the control-channel path; callers adjust it after.
void kiv_config_init_http_conn(kiv_http_conn *conn);
// Makes the backup (to_backup) or the home controller current; false, with
// nothing changed, when no backup controller is configured.
bool kiv_config_switch_controller(bool to_backup);
// Stores and adopts the target of a permanent redirect as the home controller.
void kiv_config_process_redirect_url(const char *host, uint16_t port);
