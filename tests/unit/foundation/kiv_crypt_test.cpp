/*
 * Encrypts data to a host's certificate and decrypts it with that host's certificate and key, both
 * through the library and against the openssl command. Four certificate and key pairs are made
 * once for the suite in a shared temporary directory, and the tests only read them. Results arrive
 * as BUF_MEM, which BufMemPtr frees and content() copies into a string for comparison. A failure
 * is expected as a null result together with one error record. The short forms depend on
 * process-wide host files, so the test that sets them clears them again at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "kiv_crypt.h"
#include "kiv_log.h"
#include "kiv_test_support.h"

namespace {

// Certificates and keys are made here with the openssl command; no key is
// kept in the tree. "rsa" and "ec" are two hosts; "rsa2" a third host with
// the same key type as "rsa", and "locked" has a pass-phrase-protected key.
class KivCrypt : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new KivTempDir();
        make_pair("rsa", "-newkey rsa:2048 -nodes");
        make_pair("rsa2", "-newkey rsa:2048 -nodes");
        make_pair("ec", "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes");
        // Without -nodes the key is written encrypted under the given pass phrase.
        make_pair("locked", "-newkey rsa:2048 -passout pass:secret");
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // The name becomes both the subject and the file names: "rsa" gives rsa_crt.pem and
    // rsa_key.pem. The command goes through the shell unquoted, so names must be plain words.
    static void make_pair(const std::string &name, const std::string &key_options)
    {
        std::string cmd = "openssl req -x509 -days 2 -subj /CN=" + name + " " + key_options + " -keyout " +
                          key(name) + " -out " + cert(name) + " >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    static std::string cert(const std::string &name) { return *dir_ / (name + "_crt.pem"); }
    static std::string key(const std::string &name) { return *dir_ / (name + "_key.pem"); }
    static std::string file(const std::string &name) { return *dir_ / name; }

    // Set and deleted by the two suite hooks. cert(), key() and file() dereference it, so they may
    // be called only between those.
    static KivTempDir *dir_;
};
KivTempDir *KivCrypt::dir_;

struct BufMemFree {
    void operator()(BUF_MEM *b) const { kiv_crypt_buffer_free(b); }
};
typedef std::unique_ptr<BUF_MEM, BufMemFree> BufMemPtr;

// The length comes from the buffer, so zero bytes inside the data survive the copy. A null data
// pointer is replaced by "", since std::string must not be built from null.
std::string content(const BUF_MEM *b)
{
    size_t n = 0;
    const char *d = kiv_crypt_buffer_data(b, &n);
    return std::string(d != nullptr ? d : "", n);
}

std::string all_bytes(size_t n)
{
    std::string s;
    // 7 is odd, so each run of 256 steps passes through all 256 byte values. Adding i / 256 shifts
    // every block by one: byte 0 is 0 and byte 256 is 1792 + 1, which is 1 after the cut to a
    // byte.
    for (size_t i = 0; i < n; i++)
        s += (char)(i * 7 + i / 256);
    return s;
}

TEST_F(KivCrypt, RoundTripForEachKeyType)
{
    // The third input needs its explicit length 5, as a string built from the bare literal would
    // stop at the leading zero byte. The last one is 1 MiB.
    const std::string inputs[] = {"", "hello", std::string("\0\r\n\x80\xff", 5), all_bytes(1 << 20)};
    for (const char *host : {"rsa", "ec"}) {
        for (const std::string &in : inputs) {
            SCOPED_TRACE(std::string(host) + ", " + std::to_string(in.size()) + " bytes");
            BufMemPtr enc(kiv_crypt_encode_bin_ex(in.data(), in.size(), cert(host).c_str()));
            ASSERT_NE(enc, nullptr);
            std::string der = content(enc.get());
            EXPECT_GT(der.size(), in.size());
            EXPECT_EQ(der[0], '\x30');   // a DER SEQUENCE, not PEM or S/MIME text
            BufMemPtr dec(kiv_crypt_decode_bin_ex(der.data(), der.size(), cert(host).c_str(), key(host).c_str()));
            ASSERT_NE(dec, nullptr);
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing a megabyte of binary.
            EXPECT_TRUE(content(dec.get()) == in);   // binary mode: no line-ending changes
        }
    }
}

// The envelope is standard CMS enveloped data with AES-256-CBC: the openssl
// command reads what we write and we read what it writes.
TEST_F(KivCrypt, InteroperatesWithTheOpensslCommand)
{
    // Mixes a bare newline with a CR LF pair, so a conversion of line endings in either direction
    // would change it.
    const std::string in = "line one\nline two\r\n\x01\x02";
    BufMemPtr enc(kiv_crypt_encode_bin_ex(in.data(), in.size(), cert("rsa").c_str()));
    ASSERT_NE(enc, nullptr);
    ASSERT_TRUE(kiv_test_write_file(file("ours.der"), content(enc.get())));
    std::string cmd = "openssl cms -decrypt -binary -inform DER -in " + file("ours.der") + " -recip " + cert("rsa") +
                      " -inkey " + key("rsa") + " -out " + file("ours.out") + " 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(kiv_test_slurp(file("ours.out")), in);
    // Prints the structure without decrypting, which is where the content type and the cipher can
    // be read.
    cmd = "openssl cms -cmsout -print -inform DER -in " + file("ours.der") + " > " + file("ours.txt") + " 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string printed = kiv_test_slurp(file("ours.txt"));
    EXPECT_NE(printed.find("pkcs7-envelopedData"), std::string::npos) << printed;
    EXPECT_NE(printed.find("aes-256-cbc"), std::string::npos) << printed;

    ASSERT_TRUE(kiv_test_write_file(file("theirs.in"), in));
    // The other direction uses the EC pair, so the two halves together cover both key types.
    cmd = "openssl cms -encrypt -binary -aes256 -outform DER -in " + file("theirs.in") + " -out " +
          file("theirs.der") + " " + cert("ec") + " 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string der = kiv_test_slurp(file("theirs.der"));
    BufMemPtr dec(kiv_crypt_decode_bin_ex(der.data(), der.size(), cert("ec").c_str(), key("ec").c_str()));
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(content(dec.get()), in);
}

TEST_F(KivCrypt, DecodeFailures)
{
    BufMemPtr enc(kiv_crypt_encode_bin_ex("secret", 6, cert("rsa").c_str()));
    ASSERT_NE(enc, nullptr);
    const std::string der = content(enc.get());
    // Ends in ": ", after which the reason must follow. The truncated case needs its own prefix
    // because the size logged is that of the input given, here half.
    const std::string size = "Failed to decode binary of size " + std::to_string(der.size()) + ": ";

    struct Case {
        const char *name;
        std::string cert, key, der, text;
    };
    // The first two cases expect the mismatch to be named. "not a recipient" has a matching pair,
    // but the envelope was made for another certificate. Where only the prefix is given, the
    // wording of the reason is left open.
    const Case cases[] = {
        {"key of another host", cert("rsa"), key("rsa2"), der,
         size + "Private key does not match certificate public key"},
        {"key of another type", cert("rsa"), key("ec"), der, size + "Private key does not match certificate public key"},
        {"not a recipient", cert("rsa2"), key("rsa2"), der, size},
        {"truncated", cert("rsa"), key("rsa"), der.substr(0, der.size() / 2),
         "Failed to decode binary of size " + std::to_string(der.size() / 2) + ": "},
        {"no certificate", file("missing.pem"), key("rsa"), der, size},
        {"no key", cert("rsa"), file("missing.pem"), der, size},
        // Without a terminal an encrypted key fails instead of asking.
        {"key with a pass phrase", cert("locked"), key("locked"), der, size},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KivLogCapture log;
        BufMemPtr dec(kiv_crypt_decode_bin_ex(c.der.data(), c.der.size(), c.cert.c_str(), c.key.c_str()));
        EXPECT_EQ(dec, nullptr);
        auto records = log.find("KIV01701", KIV_LOG_ERROR, c.text);
        // One failure gives exactly one record; the ASSERT also guards the indexing below.
        ASSERT_EQ(records.size(), 1u) << log.raw();
        EXPECT_EQ(records[0].function, "kiv_crypt_decode_bin");
        // The prefix ends in a blank, so a record without a reason would end in one too.
        EXPECT_NE(records[0].text.back(), ' ') << "no failure text: " << records[0].text;
    }
}

TEST_F(KivCrypt, EncodeFailureWithoutACertificate)
{
    // The second path exists and is valid PEM but holds a key, so a file without a certificate
    // must fail like a missing one.
    for (const std::string &path : {file("missing.pem"), key("rsa")}) {
        KivLogCapture log;
        EXPECT_EQ(kiv_crypt_encode_bin_ex("hello", 5, path.c_str()), nullptr);
        auto records = log.find("KIV01700", KIV_LOG_ERROR, "Failed to encode binary of size 5: ");
        ASSERT_EQ(records.size(), 1u) << log.raw();
        EXPECT_EQ(records[0].function, "kiv_crypt_encode_bin");
    }
}

TEST_F(KivCrypt, ShortFormsUseTheHostFilesTheyWereTold)
{
    // Before start-up has told the files, the short forms fail as with a missing file.
    kiv_crypt_set_host_files(nullptr, nullptr);
    {
        KivLogCapture log;
        EXPECT_EQ(kiv_crypt_encode_bin("hello", 5), nullptr);
        EXPECT_EQ(log.find("KIV01700", KIV_LOG_ERROR, "Failed to encode binary of size 5: ").size(), 1u)
            << log.raw();
    }
    // Named strings keep the pointers valid through the later calls, whether or not the setter
    // copies the text.
    const std::string rsa_cert = cert("rsa"), rsa_key = key("rsa");
    kiv_crypt_set_host_files(rsa_cert.c_str(), rsa_key.c_str());
    BufMemPtr enc(kiv_crypt_encode_bin("hello", 5));
    ASSERT_NE(enc, nullptr);
    std::string der = content(enc.get());
    // Opening the short form's output with explicitly named files proves which certificate it
    // used.
    BufMemPtr with_rsa(kiv_crypt_decode_bin_ex(der.data(), der.size(), rsa_cert.c_str(), rsa_key.c_str()));
    ASSERT_NE(with_rsa, nullptr);
    EXPECT_EQ(content(with_rsa.get()), "hello");

    // Told another host, the short forms follow: its envelope opens, rsa's does not.
    const std::string ec_cert = cert("ec"), ec_key = key("ec");
    kiv_crypt_set_host_files(ec_cert.c_str(), ec_key.c_str());
    BufMemPtr enc_ec(kiv_crypt_encode_bin("ec host", 7));
    ASSERT_NE(enc_ec, nullptr);
    std::string der_ec = content(enc_ec.get());
    BufMemPtr dec_ec(kiv_crypt_decode_bin(der_ec.data(), der_ec.size()));
    ASSERT_NE(dec_ec, nullptr);
    EXPECT_EQ(content(dec_ec.get()), "ec host");
    {
        KivLogCapture log;
        // der was made for rsa, while the short form now uses the EC files.
        EXPECT_EQ(kiv_crypt_decode_bin(der.data(), der.size()), nullptr);
        EXPECT_EQ(log.find("KIV01701", KIV_LOG_ERROR, "Failed to decode binary of size").size(), 1u) << log.raw();
    }
    // Cleared while the path strings still exist, and so that no later test inherits this host.
    kiv_crypt_set_host_files(nullptr, nullptr);
}

TEST(KivCryptBuffer, NullBufferHasNoData)
{
    // Starts at 99, so the 0 expected below must have been written by the call.
    size_t n = 99;
    EXPECT_EQ(kiv_crypt_buffer_data(nullptr, &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(kiv_crypt_buffer_data(nullptr, nullptr), nullptr);
    kiv_crypt_buffer_free(nullptr);
}

}  // namespace
