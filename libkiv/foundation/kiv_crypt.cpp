/*
 * Encrypts bytes into a DER-encoded CMS envelope for a certificate and decrypts them with the
 * matching private key, using OpenSSL. The short forms supply the stored host paths to the file
 * forms, which read the PEM files and hand the objects to the forms that do the work. OpenSSL's
 * error queue carries the reason for a failure between these layers: it is emptied at the start,
 * kept when reading a file fails, logged once by the innermost form and emptied again. A separate
 * check tells whether a PEM certificate and key belong together.
 */
#include "kiv_crypt.h"

#include <climits>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "kiv_log.h"
#include "kiv_system.h"

// OpenSSL error texts are cut to this size.
static const size_t kErrorText = 1024;

// The host's own certificate and key, told by the configuration at start-up.
static const char *g_host_cert_path;
// Both paths are plain pointers without a lock, so they have to be set before other threads use
// the short forms.
static const char *g_host_key_path;

// The agent runs without a terminal: an encrypted key fails instead of
// prompting for a pass phrase.
static int no_pass_phrase(char *, int, int, void *)
{
    return -1;
}

// Takes the oldest queued error, which is nearest to the cause, and drops the later ones. The
// fallback is used only when OpenSSL queued nothing.
static void first_error_text(char *text, size_t size, const char *fallback)
{
    unsigned long e = ERR_get_error();
    if (e != 0)
        ERR_error_string_n(e, text, size);
    else
        kiv_snprintf(text, size, "%s", fallback);
    ERR_clear_error();
}

// Returns NULL on failure and leaves OpenSSL's error queued, for log_failure to report later. The
// caller frees the certificate.
static X509 *read_certificate(const char *path)
{
    BIO *in = BIO_new_file(path != NULL ? path : "", "r");
    if (in == NULL)
        return NULL;
    X509 *cert = PEM_read_bio_X509(in, NULL, no_pass_phrase, NULL);
    BIO_free(in);
    return cert;
}

static EVP_PKEY *read_private_key(const char *path)
{
    BIO *in = BIO_new_file(path != NULL ? path : "", "r");
    if (in == NULL)
        return NULL;
    EVP_PKEY *key = PEM_read_bio_PrivateKey(in, NULL, no_pass_phrase, NULL);
    BIO_free(in);
    return key;
}

// Takes the memory block out of a memory BIO and frees the BIO.
static BUF_MEM *take_memory(BIO *out)
{
    BUF_MEM *mem = NULL;
    // The order matters: the block is fetched first, then BIO_NOCLOSE stops BIO_free from
    // releasing it along with the BIO.
    BIO_get_mem_ptr(out, &mem);
    (void)BIO_set_close(out, BIO_NOCLOSE);
    BIO_free(out);
    return mem;
}

// Logs under the name of the short form, whichever form was called.
static void log_failure(bool encode, size_t length, const char *failure)
{
    char text[kErrorText];
    first_error_text(text, sizeof text, failure);
    if (encode)
        kiv_log("kiv_crypt_encode_bin", KIV_LOG_ERROR, "KIV01700", 0, 0, "Failed to encode binary of size %llu: %s",
                (unsigned long long)length, text);
    else
        kiv_log("kiv_crypt_decode_bin", KIV_LOG_ERROR, "KIV01701", 0, 0, "Failed to decode binary of size %llu: %s",
                (unsigned long long)length, text);
}

BUF_MEM *kiv_crypt_encode_bin_with(const void *bytes, size_t length, X509 *cert)
{
    // Without a certificate the queue holds why reading it failed.
    if (cert != NULL)
        ERR_clear_error();
    BUF_MEM *result = NULL;
    STACK_OF(X509) *recipients = NULL;
    EVP_CIPHER *cipher = NULL;
    BIO *in = NULL;
    BIO *out = NULL;
    CMS_ContentInfo *cms = NULL;

    // The BIO takes an int length, and a negative one would make it measure the data as a C
    // string.
    if (length > INT_MAX) {
        log_failure(true, length, "input too large");
        return NULL;
    }
    // The stack borrows the certificate: it is freed without its elements.
    if (cert != NULL && (recipients = sk_X509_new_null()) != NULL && sk_X509_push(recipients, cert) > 0 &&
        (cipher = EVP_CIPHER_fetch(NULL, "AES-256-CBC", NULL)) != NULL &&
        (in = BIO_new_mem_buf(length != 0 ? bytes : "", (int)length)) != NULL &&
        (cms = CMS_encrypt(recipients, in, cipher, CMS_BINARY)) != NULL && (out = BIO_new(BIO_s_mem())) != NULL &&
        i2d_CMS_bio(out, cms) == 1) {
        result = take_memory(out);
        // The BIO is already freed; without this the clean-up below would free it twice.
        out = NULL;
    }
    if (result == NULL)
        log_failure(true, length, "unknown error");
    ERR_clear_error();
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    EVP_CIPHER_free(cipher);
    sk_X509_free(recipients);
    return result;
}

// Plaintext is handed out only after CMS_decrypt reports success; anything written before a
// failure is freed with the BIO.
BUF_MEM *kiv_crypt_decode_bin_with(const void *der, size_t length, X509 *cert, EVP_PKEY *key)
{
    if (cert != NULL && key != NULL)
        ERR_clear_error();
    BUF_MEM *result = NULL;
    const char *failure = "unknown error";
    BIO *in = NULL;
    BIO *out = NULL;
    CMS_ContentInfo *cms = NULL;

    if (length > INT_MAX) {
        failure = "input too large";
    } else if (cert != NULL && key != NULL) {
        // 1 equal, 0 different, -1 different key types, -2 cannot be compared.
        int same = EVP_PKEY_eq(X509_get0_pubkey(cert), key);
        // A result of -2 is let through, leaving the decision to the decryption itself.
        if (same == 0 || same == -1) {
            // Empties the queue so that the log shows the mismatch text, not an OpenSSL error.
            ERR_clear_error();
            failure = "Private key does not match certificate public key";
        } else if ((in = BIO_new_mem_buf(length != 0 ? der : "", (int)length)) != NULL &&
                   (cms = d2i_CMS_bio(in, NULL)) != NULL && (out = BIO_new(BIO_s_mem())) != NULL &&
                   CMS_decrypt(cms, key, cert, NULL, out, CMS_BINARY) == 1) {
            result = take_memory(out);
            out = NULL;
        }
    }
    if (result == NULL)
        log_failure(false, length, failure);
    ERR_clear_error();
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    return result;
}

BUF_MEM *kiv_crypt_encode_bin_ex(const void *bytes, size_t length, const char *cert_path)
{
    // Done before the file is read, so that an error left by earlier OpenSSL work is not logged as
    // the reason.
    ERR_clear_error();
    // Input that is too large skips the file; the inner form then finds an empty queue and logs
    // "input too large".
    X509 *cert = length > INT_MAX ? NULL : read_certificate(cert_path);
    BUF_MEM *result = kiv_crypt_encode_bin_with(bytes, length, cert);
    X509_free(cert);
    return result;
}

BUF_MEM *kiv_crypt_decode_bin_ex(const void *der, size_t length, const char *cert_path,
                                 const char *key_path)
{
    ERR_clear_error();
    X509 *cert = NULL;
    EVP_PKEY *key = NULL;
    // The key is not read after a failed certificate, so the first queued error is the
    // certificate's.
    if (length <= INT_MAX && (cert = read_certificate(cert_path)) != NULL)
        key = read_private_key(key_path);
    BUF_MEM *result = kiv_crypt_decode_bin_with(der, length, cert, key);
    EVP_PKEY_free(key);
    X509_free(cert);
    return result;
}

void kiv_crypt_set_host_files(const char *cert_path, const char *key_path)
{
    g_host_cert_path = cert_path;
    g_host_key_path = key_path;
}

BUF_MEM *kiv_crypt_encode_bin(const void *bytes, size_t length)
{
    return kiv_crypt_encode_bin_ex(bytes, length, g_host_cert_path);
}

BUF_MEM *kiv_crypt_decode_bin(const void *der, size_t length)
{
    return kiv_crypt_decode_bin_ex(der, length, g_host_cert_path, g_host_key_path);
}

// The pointer is borrowed and ends with the buffer. The bytes may contain zeros, so use the length
// to find their end.
const char *kiv_crypt_buffer_data(const BUF_MEM *buffer, size_t *length)
{
    if (length != NULL)
        *length = buffer != NULL ? buffer->length : 0;
    return buffer != NULL ? buffer->data : NULL;
}

void kiv_crypt_buffer_free(BUF_MEM *buffer)
{
    BUF_MEM_free(buffer);
}

// Logs nothing: a text that cannot be parsed, an encrypted key and a mismatch all give false. Only
// the first certificate in `cert` is compared, so a chain has to start with the key's own.
bool kiv_crypt_pem_pair_matches(const char *cert, size_t cert_len, const char *key, size_t key_len)
{
    if (cert == NULL || key == NULL || cert_len > INT_MAX || key_len > INT_MAX)
        return false;
    BIO *cert_bio = BIO_new_mem_buf(cert, (int)cert_len);
    BIO *key_bio = BIO_new_mem_buf(key, (int)key_len);
    X509 *x509 = cert_bio != NULL ? PEM_read_bio_X509(cert_bio, NULL, no_pass_phrase, NULL) : NULL;
    EVP_PKEY *pkey = key_bio != NULL ? PEM_read_bio_PrivateKey(key_bio, NULL, no_pass_phrase, NULL) : NULL;
    bool match = x509 != NULL && pkey != NULL && X509_check_private_key(x509, pkey) == 1;
    EVP_PKEY_free(pkey);
    X509_free(x509);
    BIO_free(key_bio);
    BIO_free(cert_bio);
    // Failed parsing and mismatches queue errors that would otherwise show up in a later,
    // unrelated OpenSSL call.
    ERR_clear_error();
    return match;
}
