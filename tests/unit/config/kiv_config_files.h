#pragma once
// A configuration's directories in a temporary directory: base directory
// <tmp>/base, shared directory <tmp>/shared, program file <tmp>/bin/<name>.
// Entries are written and read as files, independently of the library's own
// entry code.
#include <cstring>
#include <sys/stat.h>
#include <string>

#include <openssl/sha.h>

#include "kiv_test_support.h"

class KivConfigFilesTest : public KivTempDirTest {
protected:
    void SetUp() override
    {
        mkdir((tmp / "base").c_str(), 0755);
        mkdir((tmp / "shared").c_str(), 0755);
        mkdir((tmp / "bin").c_str(), 0755);
    }

    std::string base() const { return tmp / "base"; }
    std::string shared() const { return tmp / "shared"; }
    std::string program(const std::string &name = "zo-testapp") const { return tmp / ("bin/" + name); }

    // An entry file and its digest, as a string entry is stored.
    static void write_entry_in(const std::string &dir, const std::string &name, const std::string &content)
    {
        uint8_t digest[20];
        SHA1((const unsigned char *)content.data(), content.size(), digest);
        ASSERT_TRUE(kiv_test_write_file(dir + "/etc/" + name, content));
        ASSERT_TRUE(kiv_test_write_file(dir + "/etc/" + name + ".sha1", std::string((char *)digest, 20)));
    }
    void entry(const std::string &name, const std::string &text) { write_entry_in(base(), name, text + "\n"); }
    void binary_entry(const std::string &name, const std::string &bytes) { write_entry_in(base(), name, bytes); }

    // The content of an entry whose digest matches; "<absent>" or "<corrupt>".
    static std::string read_entry_in(const std::string &dir, const std::string &name)
    {
        std::string content, digest;
        if (!kiv_test_read_file(dir + "/etc/" + name, &content))
            return "<absent>";
        if (!kiv_test_read_file(dir + "/etc/" + name + ".sha1", &digest))
            return "<corrupt>";
        uint8_t sha[20];
        SHA1((const unsigned char *)content.data(), content.size(), sha);
        if (digest != std::string((char *)sha, 20))
            return "<corrupt>";
        return content;
    }
    std::string stored(const std::string &name) { return read_entry_in(base(), name); }
    std::string stored_shared(const std::string &name) { return read_entry_in(shared(), name); }

    static std::string sha1_of(const std::string &bytes)
    {
        uint8_t sha[20];
        SHA1((const unsigned char *)bytes.data(), bytes.size(), sha);
        return std::string((char *)sha, 20);
    }

    // A host certificate and key in the shared directory (content is opaque to
    // the identity check: only its SHA-1 counts).
    void credentials(const std::string &cert = "-----CERT A-----\n")
    {
        ASSERT_TRUE(kiv_test_write_file(shared() + "/etc/host_crt.pem", cert));
        ASSERT_TRUE(kiv_test_write_file(shared() + "/etc/host_key.pem", "-----KEY-----\n", 0600));
    }
};
