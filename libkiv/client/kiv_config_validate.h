#pragma once

// Asks the controller whether `key` is the provisioning API key this host was
// provisioned with (the controller knows the host by its client certificate).
// False without host credentials, without a key, when no session can be made
// (after printing "Failed to connect to the backend." on standard output) and
// when the controller does not answer with a 2xx status.
bool kiv_config_validate_key(const char *key);
