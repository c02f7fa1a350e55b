#pragma once
#include <cstddef>
#include <cstdint>

// Provisioning: the host's certificate and key from the controller's
// provisioning service, proven by the API key or the cloud identity.

namespace kiv_provision { class error_description; }

// One attempt. `time_remaining` (seconds, -1 none) goes into the body. True
// when a matching certificate and key were stored (the API key is then
// removed); false with `desc` saying why, and no credential file of the target
// paths left (except when there was no way to prove the right, which touches
// nothing).
bool kiv_config_provision_host(int64_t time_remaining, kiv_provision::error_description *desc);
// A new pair in place of the old one; the old pair stays usable on failure.
bool kiv_config_reprovision_host(void);

// The provision command: retries until its time is up, then ends the process
// with 0, 1 or 11. The caller holds nothing; the command takes the shared
// system lock for its whole run.
void kiv_config_run_provision(void) __attribute__((noreturn));
// The print-prov-meta command (always exit 0).
void kiv_config_run_print_prov_meta(void) __attribute__((noreturn));

// Where the key starts in a reply: the PKCS#1 RSA begin line, else the
// unencrypted PKCS#8 one, each only as a whole line. NULL when neither is there.
const char *kiv_config_find_key_start(const char *text);
// A successful provisioning reply (NUL-terminated) split into the
// certificate (the text before the key's begin line, `cert_len` bytes) and
// the key (from `key` to the end). True only when the key is there and the
// pair belongs together; each refusal is logged.
bool kiv_config_provision_split_reply(const char *text, size_t *cert_len, const char **key, size_t *key_len);

// The retry rule of the provision command. Seconds left of the command's time
// (never below 0): `prov_timeout`, or the service's retry time when that is
// negative, minus what has elapsed; 0 for a single attempt.
int64_t kiv_config_provision_time_left(int32_t prov_timeout, uint32_t retry_timeout, int64_t elapsed);
// Seconds between two provisioning attempts, of the provision command and of
// the master's passes: the service's hint, but never less than
// KIV_PROV_MIN_RETRY_WAIT, so that a hint of 0 does not become a flood.
#define KIV_PROV_MIN_RETRY_WAIT 1u
uint32_t kiv_config_provision_retry_wait(uint32_t hint);
// Whether another attempt follows a failed one, and how long to wait first
// (what is left of the time at most, but never less than the least wait).
bool kiv_config_provision_should_retry(const kiv_provision::error_description *desc, int64_t left_before,
                                       int64_t left_after, uint32_t *wait);
