#pragma once
#include <cstddef>
#include <openssl/buffer.h>

#include "kiv_config.h"

// CMS envelope for the host's own certificate: bytes are encrypted for the
// certificate (AES-256-CBC, binary mode, DER) and decrypted with its private
// key. Results are OpenSSL memory buffers owned by the caller (NULL on
// failure, logged KIV01700 / KIV01701).

// With the certificate and key files named by the caller (PEM).
BUF_MEM *kiv_crypt_encode_bin_ex(const void *bytes, size_t length, const char *cert_path);
BUF_MEM *kiv_crypt_decode_bin_ex(const void *der, size_t length, const char *cert_path,
                                 const char *key_path);

// With the host certificate and key of the configuration. Inline, so that
// code using only the explicit forms does not need the configuration state.
inline BUF_MEM *kiv_crypt_encode_bin(const void *bytes, size_t length)
{
    return kiv_crypt_encode_bin_ex(bytes, length, kiv_config_get_cert_path());
}

inline BUF_MEM *kiv_crypt_decode_bin(const void *der, size_t length)
{
    return kiv_crypt_decode_bin_ex(der, length, kiv_config_get_cert_path(), kiv_config_get_key_path());
}

// Data pointer and length of a result (NULL and 0 for NULL).
const char *kiv_crypt_buffer_data(const BUF_MEM *buffer, size_t *length);
void kiv_crypt_buffer_free(BUF_MEM *buffer);
