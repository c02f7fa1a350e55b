// Provisioning of the host certificate and key, the provision and
// print-prov-meta commands, and re-provisioning.
#include "kiv_config_provision.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include <openssl/crypto.h>

#include "../proto/kiv_provision.piqi.pb.h"
#include "jov_config_entry.h"
#include "kiv_alloc.h"
#include "kiv_autoclaim.h"
#include "kiv_buffer.h"
#include "kiv_config.h"
#include "kiv_config_cmdline.h"
#include "kiv_config_controller.h"
#include "kiv_config_entry.h"
#include "kiv_config_identity.h"
#include "kiv_crypt.h"
#include "kiv_http.h"
#include "kiv_lock.h"
#include "kiv_log.h"
#include "kiv_path.h"
#include "jov_config_entry.h"
#include "kiv_process.h"
#include "kiv_system.h"

#define PKCS1_BEGIN "-----BEGIN RSA PRIVATE KEY-----"
#define PKCS8_BEGIN "-----BEGIN PRIVATE KEY-----"
#define READ_STEP 128
#define HEADER_SIZE 256

static const char *find_line(const char *text, const char *line)
{
    size_t n = strlen(line);
    for (const char *p = strstr(text, line); p != NULL; p = strstr(p + 1, line)) {
        const char *end = p + n;
        bool starts = p == text || p[-1] == '\n';
        bool ends = *end == '\0' || *end == '\n' || (end[0] == '\r' && end[1] == '\n');
        if (starts && ends)
            return p;
    }
    return NULL;
}

const char *kiv_config_find_key_start(const char *text)
{
    const char *key = find_line(text, PKCS1_BEGIN);
    return key != NULL ? key : find_line(text, PKCS8_BEGIN);
}

bool kiv_config_provision_split_reply(const char *text, size_t *cert_len, const char **key, size_t *key_len)
{
    *key = kiv_config_find_key_start(text);
    if (*key == NULL) {
        kiv_log("kiv_config_provision_host", KIV_LOG_ERROR, "KIV00076", 0, 0,
                "No private key eyecatcher in the provisioning response");
        return false;
    }
    *cert_len = (size_t)(*key - text);
    *key_len = strlen(*key);
    // A pair that does not belong together would leave a host that can never
    // connect, with its API key already gone: such a reply is refused whole.
    if (!kiv_crypt_pem_pair_matches(text, *cert_len, *key, *key_len)) {
        kiv_log("kiv_config_provision_host", KIV_LOG_ERROR, "KIV00132", 0, 0,
                "The provisioning response holds no certificate with its matching private key");
        return false;
    }
    return true;
}

static void set_start_values(kiv_provision::error_description *desc)
{
    desc->set_originator("agent");
    desc->set_error_code("request_error");
    desc->set_description("Failed to issue provisioning request");
    desc->set_retry_wait_hint((uint32_t)rand() % 30 + 30);
    if (!desc->has_retry_timeout())
        desc->set_retry_timeout(120);
}

// Formats one header line; false when it does not fit in 255 characters.
static bool format_header(char *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
static bool format_header(char *out, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = kiv_vsnprintf(out, HEADER_SIZE, format, ap);
    va_end(ap);
    return n >= 0 && n < HEADER_SIZE;
}

// Reads the whole reply; the text is NUL-terminated. False on a failed read.
static bool read_reply(kiv_socket *s, kiv_buffer *reply)
{
    for (;;) {
        kiv_buffer_reserve(reply, (uint64_t)reply->size + READ_STEP + 1);
        int32_t n = kiv_http_recv(s, reply->data + reply->size, READ_STEP);
        if (n < 0)
            return false;
        reply->size += (uint32_t)n;
        if (n < READ_STEP)
            break;
    }
    kiv_buffer_append(reply, "", 1);
    return true;
}

// Writes the pair; the key file is created readable by its owner only.
static bool store_pair(const char *cert, size_t cert_len, const char *key, size_t key_len,
                       kiv_provision::error_description *desc)
{
    kiv_config_state *state = kiv_config_get_state();
    int err = kiv_path_write_file(cert, (uint32_t)cert_len, state->host_cert_path, false, 0644);
    if (err != 0) {
        kiv_log("kiv_config_provision_host", KIV_LOG_ERROR, "KIV00077", 0, err, "Could not save \"%s\"",
                state->host_cert_path);
        desc->set_error_code("storage_error");
        return false;
    }
    err = kiv_path_write_file(key, (uint32_t)key_len, state->host_key_path, false, 0600);
    if (err != 0) {
        kiv_log("kiv_config_provision_host", KIV_LOG_ERROR, "KIV00078", 0, err, "Could not save \"%s\"",
                state->host_key_path);
        desc->set_error_code("storage_error");
        return false;
    }
    kiv_system_restrict_access(state->host_key_path);
    return true;
}

// The attempt after the prerequisite check; false leaves the description set.
static bool provision_attempt(int64_t time_remaining, kiv_provision::error_description *desc)
{
    kiv_config_state *state = kiv_config_get_state();
    kiv_buffer body = {}, token = {}, reply = {};
    if (!kiv_autoclaim_fetch_registration_body_identity_token(time_remaining, &body, &token)) {
        kiv_log("kiv_config_provision_host", KIV_LOG_ERROR, "KIV00069", 0, 0,
                "Failed to fetch auto deployment document and identity token");
        kiv_buffer_free(&body);
        kiv_buffer_free(&token);
        return false;
    }

    char lines[5][HEADER_SIZE];
    char *headers[5];
    int32_t count = 0;
    bool ok = true;
    if (state->api_key != NULL) {
        if (!format_header(lines[count], "X-Pemra-API-Key: %s", state->api_key)) {
            kiv_log("kiv_config_provision_host", KIV_LOG_ERROR, "KIV00071", 0, 0, "API key is too long");
            ok = false;
        }
        headers[count] = lines[count];
        count++;
    }
    if (ok && !format_header(lines[count], "X-Pemra-Inst-Type: %s", kiv_config_get_inst_type_name())) {
        kiv_log("kiv_config_provision_host", KIV_LOG_ERROR, "KIV00081", 0, 0, "Instance type is too long");
        ok = false;
    }
    headers[count] = lines[count];
    count++;
    const char *token_text = token.size > 0 ? (const char *)token.data : "";
    if (ok && *token_text != '\0') {
        // The token is cut, not refused: the service judges it.
        format_header(lines[count], "X-Pemra-Identity-Token: %s", token_text);
        headers[count] = lines[count];
        count++;
    }
    if (ok) {
        format_header(lines[count], "Content-Type: application/json");
        headers[count] = lines[count];
        count++;
    }
    if (ok && !state->use_https) {
        const char *cust = state->cust_uuid != NULL ? state->cust_uuid : "";
        if (!format_header(lines[count], "X-SSL-Certificate-Subject: /C=US/ST=%s/O=%s/OU=%s/OU=%s/CN=%s",
                           KIV_CERT_SUBJECT_STATE, KIV_CERT_SUBJECT_ORG, cust, kiv_config_get_inst_type_name(),
                           KIV_CONFIG_NULL_UUID)) {
            kiv_log("kiv_config_provision_host", KIV_LOG_ERROR, "KIV00072", 0, 0,
                    "Provisioning UUID header is too long");
            ok = false;
        }
        headers[count] = lines[count];
        count++;
    }
    if (!ok)
        desc->set_error_code("prereq_not_met");

    kiv_socket *s = NULL;
    char *path = NULL, *prov_crt = NULL, *prov_key = NULL;
    if (ok) {
        kiv_http_conn conn;
        memset(&conn, 0, sizeof conn);
        kiv_config_init_http_conn(&conn);
        path = kiv_config_make_url_path("tovan", "new", NULL);
        conn.base_path = path;
        conn.ignore_http_errors = 1;
        // A certificate chain and a key: a reply of more is no provisioning reply.
        conn.reply_limit = 1024 * 1024;
        conn.headers = headers;
        conn.header_count = count;
        if (state->use_https) {
            // The host has no certificate yet: the package's provisioning
            // identity opens the session.
            prov_crt = kiv_config_entry_path("prov_crt.pem");
            prov_key = kiv_config_entry_path("prov_key.pem");
            // The package's key, narrowed to its owner if it came wider.
            jov_config_restrict_entry(kiv_config_get_base_dir(), "prov_key.pem");
            conn.cert_path = prov_crt;
            conn.key_path = prov_key;
        }
        s = kiv_http_connect(&conn);
        if (s == NULL) {
            kiv_log("kiv_config_provision_host", KIV_LOG_ERROR, "KIV00073", 0, 0,
                    "Cound not initialize provisioning request");
            ok = false;
        }
    }
    if (ok && kiv_http_fetch(s, NULL, body.data, (int32_t)body.size - 1, NULL, 0) < 0) {
        kiv_log("kiv_config_provision_host", KIV_LOG_ERROR, "KIV00074", 0, 0, "Could not issue provisioning request");
        ok = false;
    }
    if (ok && !read_reply(s, &reply)) {
        kiv_log("kiv_config_provision_host", KIV_LOG_ERROR, "KIV00075", 0, 0, "Could not fetch provisioning response");
        ok = false;
    }
    const char *text = ok ? (const char *)reply.data : "";
    int32_t status = ok ? kiv_http_get_response_code(s) : 0;
    if (ok && status > 299) {
        kiv_autoclaim_provision_error((uint32_t)status, text, desc);
        kiv_log("kiv_config_provision_host", KIV_LOG_ERROR, "KIV00120", 0, 0, "Unable to provision an agent: (%s/%s) %s",
                desc->originator().c_str(), desc->error_code().c_str(), desc->description().c_str());
        ok = false;
    }
    const char *key = NULL;
    size_t cert_len = 0, key_len = 0;
    if (ok)
        ok = kiv_config_provision_split_reply(text, &cert_len, &key, &key_len);
    if (ok)
        ok = store_pair(text, cert_len, key, key_len, desc);
    if (ok) {
        uint16_t port = 0;
        const char *moved = kiv_http_get_redirect_host(s, &port);
        if (moved != NULL && *moved != '\0')
            kiv_config_process_redirect_url(moved, port);
        kiv_log("kiv_config_provision_host", KIV_LOG_INFO, "KIV00080", 0, 0, "Fetched host certificate \"%s\", \"%s\"",
                state->host_cert_path, state->host_key_path);
        kiv_config_remove_api_key();
        desc->Clear();
    } else {
        kiv_config_remove_credentials();
    }
    kiv_http_close(s);
    OPENSSL_cleanse(lines, sizeof lines);
    if (reply.data != NULL)
        OPENSSL_cleanse(reply.data, reply.size);
    kiv_buffer_free(&reply);
    kiv_buffer_free(&body);
    kiv_buffer_free(&token);
    kiv_free(path);
    kiv_free(prov_crt);
    kiv_free(prov_key);
    return ok;
}

bool kiv_config_provision_host(int64_t time_remaining, kiv_provision::error_description *desc)
{
    set_start_values(desc);
    kiv_log(__func__, KIV_LOG_TRACE, "KIV00068", 0, 0, "Trying to provision the host of type %s",
            kiv_config_get_host_type_name());
    if (kiv_config_get_state()->api_key == NULL && !kiv_autoclaim_is_supported(kiv_config_get_host_type())) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00070", 0, 0,
                "No API key configured, cannot automatically provision the host in the environment that doesn't support autoclaim");
        desc->set_error_code("prereq_not_met");
        return false;
    }
    return provision_attempt(time_remaining, desc);
}

bool kiv_config_reprovision_host(void)
{
    kiv_config_state *state = kiv_config_get_state();
    char *key_path = state->host_key_path;
    char *cert_path = state->host_cert_path;
    char *tmp_key = jov_config_shared_entry_path("tmp_key.pem");
    char *tmp_crt = jov_config_shared_entry_path("tmp_crt.pem");
    state->host_key_path = tmp_key;
    state->host_cert_path = tmp_crt;
    kiv_provision::error_description desc;
    bool ok = kiv_config_provision_host(0, &desc);
    state->host_key_path = key_path;
    state->host_cert_path = cert_path;
    if (ok) {
        // Each rename replaces its file at once, so the old pair stays whole
        // until the new one takes over. A link to the old key lets a failed
        // second rename put the old pair back.
        char *old_key = kiv_strdup_printf("%s.old", key_path);
        unlink(old_key);
        bool saved = link(key_path, old_key) == 0;
        kiv_log(__func__, KIV_LOG_INFO, "KIV00086", 0, 0, "renaming %s to %s, %s to %s", tmp_key, key_path, tmp_crt,
                cert_path);
        if (rename(tmp_key, key_path) != 0) {
            kiv_log(__func__, KIV_LOG_ERROR, "KIV00087", 0, errno, "renaming failed");
            ok = false;
        } else if (rename(tmp_crt, cert_path) != 0) {
            kiv_log(__func__, KIV_LOG_ERROR, "KIV00087", 0, errno, "renaming failed");
            if (!saved || rename(old_key, key_path) != 0)
                kiv_log(__func__, KIV_LOG_ERROR, "KIV00133", 0, errno, "restoring the old key %s failed", key_path);
            ok = false;
        }
        unlink(old_key);
        kiv_free(old_key);
        if (!ok) {
            unlink(tmp_key);
            unlink(tmp_crt);
        }
    }
    kiv_free(tmp_key);
    kiv_free(tmp_crt);
    if (!ok)
        return false;
    // The new certificate needs a new registration.
    kiv_config_unregister();
    return true;
}

int64_t kiv_config_provision_time_left(int32_t prov_timeout, uint32_t retry_timeout, int64_t elapsed)
{
    if (prov_timeout == 0)
        return 0;
    int64_t total = prov_timeout < 0 ? (int64_t)retry_timeout : (int64_t)prov_timeout;
    int64_t left = total - elapsed;
    return left > 0 ? left : 0;
}

uint32_t kiv_config_provision_retry_wait(uint32_t hint)
{
    return hint > KIV_PROV_MIN_RETRY_WAIT ? hint : KIV_PROV_MIN_RETRY_WAIT;
}

bool kiv_config_provision_should_retry(const kiv_provision::error_description *desc, int64_t left_before,
                                       int64_t left_after, uint32_t *wait)
{
    bool retryable = kiv_autoclaim_is_deployment_missing(desc) || desc->error_code() == "request_error";
    if (!(left_after > 0 || left_before > 0) || !retryable)
        return false;
    int64_t hint = desc->retry_wait_hint();
    *wait = kiv_config_provision_retry_wait((uint32_t)(hint < left_after ? hint : left_after));
    return true;
}

static int64_t now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec;
}

void kiv_config_run_provision(void)
{
    kiv_config_state *state = kiv_config_get_state();
    int64_t start = now_seconds();
    kiv_system_lock_shared();
    bool missing = false;
    if (state->use_https && kiv_config_has_credentials()) {
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00118", 0, 0, "Cannot automatically provision an already provisioned host");
    } else {
        kiv_provision::error_description desc;
        desc.set_retry_timeout(120);
        bool to_backup = true;
        for (;;) {
            int64_t before = kiv_config_provision_time_left(state->prov_timeout, desc.retry_timeout(),
                                                            now_seconds() - start);
            if (kiv_config_provision_host(before, &desc)) {
                kiv_system_unlock_shared();
                exit(KIV_EXIT_OK);
            }
            missing = kiv_autoclaim_is_deployment_missing(&desc);
            int64_t after = kiv_config_provision_time_left(state->prov_timeout, desc.retry_timeout(),
                                                           now_seconds() - start);
            uint32_t wait = 0;
            if (!kiv_config_provision_should_retry(&desc, before, after, &wait))
                break;
            kiv_log(__func__, KIV_LOG_INFO, "KIV00127", 0, 0, "Will make another attempt in %u seconds of %u left", wait,
                    (uint32_t)after);
            if (desc.error_code() == "request_error") {
                kiv_config_switch_controller(to_backup);
                to_backup = !to_backup;
            }
            kiv_system_sleep((int32_t)wait);
            if (kiv_system_is_shutdown())
                break;
        }
    }
    kiv_system_unlock_shared();
    kiv_log(__func__, KIV_LOG_ERROR, "KIV00079", 0, 0, "Could not provision the host%s", missing ? ", try again" : "");
    exit(missing ? KIV_EXIT_ASSET_NOT_FOUND : KIV_EXIT_FAILURE);
}

void kiv_config_run_print_prov_meta(void)
{
    printf("X-Pemra-Inst-Type: %s\n", kiv_config_get_inst_type_name());
    kiv_buffer body = {}, token = {};
    if (kiv_autoclaim_fetch_registration_body_identity_token(-1, &body, &token)) {
        printf("X-Pemra-Identity-Token: %s\n", token.size > 0 ? (const char *)token.data : "");
        if (body.size > 1)
            printf("%s\n", (const char *)body.data);
    }
    kiv_buffer_free(&body);
    kiv_buffer_free(&token);
    fflush(stdout);
    exit(KIV_EXIT_OK);
}
