#pragma once
#include <cstddef>
#include <openssl/buffer.h>
#include <openssl/types.h>

// CMS envelope for the host's own certificate: bytes are encrypted for the
// certificate (AES-256-CBC, binary mode, DER) and decrypted with its private
// key. Results are OpenSSL memory buffers owned by the caller (NULL on
// failure, logged KIV01700 / KIV01701).

// With the certificate and key files named by the caller (PEM).
BUF_MEM *kiv_crypt_encode_bin_ex(const void *bytes, size_t length, const char *cert_path);
BUF_MEM *kiv_crypt_decode_bin_ex(const void *der, size_t length, const char *cert_path,
                                 const char *key_path);

// With a certificate and key the caller has read (borrowed, not freed); a
// NULL one fails as a missing file does, reporting the error OpenSSL queued.
BUF_MEM *kiv_crypt_encode_bin_with(const void *bytes, size_t length, X509 *cert);
BUF_MEM *kiv_crypt_decode_bin_with(const void *der, size_t length, X509 *cert, EVP_PKEY *key);

// The host certificate and key files of the short forms below, told at
// start-up; the texts are not copied and must live for the process. Until
// they are told, both forms fail as with a missing file.
void kiv_crypt_set_host_files(const char *cert_path, const char *key_path);

// With the host certificate and key told above.
BUF_MEM *kiv_crypt_encode_bin(const void *bytes, size_t length);
BUF_MEM *kiv_crypt_decode_bin(const void *der, size_t length);

// Data pointer and length of a result (NULL and 0 for NULL).
const char *kiv_crypt_buffer_data(const BUF_MEM *buffer, size_t *length);
void kiv_crypt_buffer_free(BUF_MEM *buffer);

// True when the PEM texts hold a certificate and an unencrypted private key
// that belong to each other (never asks for a pass phrase).
bool kiv_crypt_pem_pair_matches(const char *cert, size_t cert_len, const char *key, size_t key_len);
