// The provisioning service's reply. The first byte picks the kind: even, a
// successful reply split into the certificate and its key; odd, an error
// reply (the next two bytes give the HTTP status) read into the error
// description that the retry rule works on. The rest is the reply's text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "../proto/kiv_provision.piqi.pb.h"
#include "kiv_autoclaim.h"
#include "kiv_build_config.h"
#include "kiv_config_provision.h"
#include "kiv_json.h"
#include "kiv_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = (kiv_json_init(), kiv_log_set_level(KIV_LOG_CRITICAL), true);
    (void)once;
    if (size < 3)
        return 0;
    std::string text((const char *)data + 3, size - 3);
    if (data[0] % 2 == 0) {
        size_t cert_len = 0, key_len = 0;
        const char *key = NULL;
        if (!kiv_config_provision_split_reply(text.c_str(), &cert_len, &key, &key_len))
            return 0;
        // The two parts are the whole text, and the key starts with its
        // begin line.
        if (key != text.c_str() + cert_len || cert_len + key_len != strlen(text.c_str()) ||
            strncmp(key, "-----BEGIN ", 11) != 0)
            abort();
        return 0;
    }
    uint32_t status = 300u + (uint32_t)((data[1] << 8 | data[2]) % 300);
    kiv_provision::error_description desc;
    kiv_autoclaim_provision_error(status, text.c_str(), &desc);
    // The service's hints are capped, so that it cannot hold the command
    // for longer than it may run.
    if (desc.retry_wait_hint() > KIV_BUILD_PROV_MAX_RETRY_WAIT ||
        desc.retry_timeout() > KIV_BUILD_PROV_MAX_RETRY_TIMEOUT)
        abort();
    // A wait never outlasts the time that is left.
    uint32_t wait = 0;
    if (kiv_config_provision_should_retry(&desc, 600, 300, &wait) && wait > 300)
        abort();
    return 0;
}
