// Key validation: a GET of the key's validation path on the controller.
#include "kiv_config_validate.h"

#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "kiv_config_controller.h"
#include "kiv_config_entry.h"
#include "kiv_config_identity.h"
#include "kiv_http.h"
#include "kiv_log.h"
#include "kiv_system.h"

#define VALIDATE_PREFIX "/tovan/validate/"

bool kiv_config_validate_key(const char *key)
{
    kiv_log(__func__, KIV_LOG_TRACE, "KIV00401", 0, 0, "Trying to validate the host api_key");
    if (!kiv_config_has_credentials() || !key || !*key)
        return false;
    char path[256];
    memcpy(path, VALIDATE_PREFIX, sizeof(VALIDATE_PREFIX));
    if (!kiv_http_escape_segment(key, path + sizeof(VALIDATE_PREFIX) - 1,
                                 sizeof(path) - (sizeof(VALIDATE_PREFIX) - 1))) {
        // A cut key would only ask about a different key.
        kiv_log(__func__, KIV_LOG_ERROR, "KIV00402", 0, 0, "The api_key is too long to validate");
        return false;
    }
    kiv_http_conn conn;
    memset(&conn, 0, sizeof(conn));
    kiv_config_init_http_conn(&conn);
    conn.base_path = path;
    conn.quiet = 1;
    conn.secret_path = 1;   // the path is the key: logs show it masked
    kiv_socket *s = kiv_http_connect(&conn);
    if (!s) {
        printf("Failed to connect to the backend.\n");
        return false;
    }
    int32_t r = kiv_http_fetch(s, NULL, NULL, 0, NULL, 0);
    kiv_http_close(s);
    // The path held the key: nothing of it stays on the stack.
    OPENSSL_cleanse(path, sizeof(path));
    return r == 0;
}
