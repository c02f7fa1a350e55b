// The CMS envelope that the controller sends to this host, decoded with the
// host's key. The pair is made at start (no key is kept in the tree), so an
// input either is an envelope as it stands (first byte even), or (first byte
// odd) a plaintext that is first sealed for this host and then changed by the
// byte edits the input names: that reaches the key agreement, the unwrapping
// and the padding of a real envelope. Beyond the sanitizers: an envelope
// without edits opens to its plaintext.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "config/fuzz_library.h"
#include "kiv_crypt.h"

static void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "cms: %s\n", what);
        abort();
    }
}

// The pair is kept in memory for the life of the process: reading it from
// files for every input would cost far more than the decoding fuzzed.
struct host_pair {
    X509 *cert;
    EVP_PKEY *key;
};

static host_pair make_pair(void)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    check(key != NULL && cert != NULL, "no key pair");
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC, (const unsigned char *)"fuzz", -1,
                               -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    check(X509_sign(cert, key, EVP_sha256()) > 0, "the certificate was not signed");
    return host_pair{cert, key};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (fuzz_quiet_log(), true);
    static host_pair host = make_pair();
    (void)quiet;
    if (size < 2)
        return 0;

    std::string envelope;
    std::string plaintext;
    size_t edits = 0;
    if ((data[0] & 1) == 0) {
        envelope.assign((const char *)data + 1, size - 1);
    } else {
        // [1] edit count (0..7), then three bytes per edit: offset (16 bits)
        // and the byte XORed in there; the rest is the plaintext.
        edits = data[1] % 8;
        size_t at = 2 + 3 * edits;
        if (at > size)
            return 0;
        plaintext.assign((const char *)data + at, size - at);
        BUF_MEM *sealed = kiv_crypt_encode_bin_with(plaintext.data(), plaintext.size(), host.cert);
        check(sealed != NULL, "a plaintext could not be sealed");
        size_t n = 0;
        const char *bytes = kiv_crypt_buffer_data(sealed, &n);
        envelope.assign(bytes, n);
        kiv_crypt_buffer_free(sealed);
        for (size_t i = 0; i < edits; i++) {
            const uint8_t *e = data + 2 + 3 * i;
            envelope[((size_t)e[0] << 8 | e[1]) % envelope.size()] ^= (char)(e[2] != 0 ? e[2] : 1);
        }
    }
    BUF_MEM *opened = kiv_crypt_decode_bin_with(envelope.data(), envelope.size(), host.cert, host.key);
    if ((data[0] & 1) != 0 && edits == 0) {
        size_t n = 0;
        const char *bytes = kiv_crypt_buffer_data(opened, &n);
        check(opened != NULL && std::string(bytes, n) == plaintext, "an untouched envelope does not open");
    }
    kiv_crypt_buffer_free(opened);
    return 0;
}
