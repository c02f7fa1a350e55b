#pragma once
// A configuration started from a command line in a temporary directory: base
// directory <tmp>/base, shared directory <tmp>/shared, program file
// <tmp>/bin/<name>. Entries are written and read as files, independently of the
// library's own entry code.
#include <cstring>
#include <sys/stat.h>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "kiv_app.h"
#include "kiv_config.h"
#include "kiv_config_init.h"
#include "kiv_test_support.h"

class KivConfigTest : public KivTempDirTest {
protected:
    kiv_app_descriptor app;

    void SetUp() override
    {
        memset(&app, 0, sizeof app);
        app.name = "testapp";
        app.title = "Test Application";
        app.version = "1.0.0";
        app.product = "tessel";
        app.mode = KIV_MODE_AGENT;
        app.url_service = "zocollect";
        mkdir((tmp / "base").c_str(), 0755);
        mkdir((tmp / "shared").c_str(), 0755);
        mkdir((tmp / "bin").c_str(), 0755);
    }

    std::string base() const { return tmp / "base"; }
    std::string shared() const { return tmp / "shared"; }
    std::string program(const std::string &name = "zo-testapp") const { return tmp / ("bin/" + name); }

    // Runs kiv_config_init with the program file, the two directories and
    // `extra`. The argument strings stay alive with the test (the state points
    // into them).
    kiv_config_state *init(const std::vector<std::string> &extra, const std::string &argv0 = "",
                           bool with_dirs = true)
    {
        std::vector<std::string> args = {argv0.empty() ? program() : argv0};
        if (with_dirs) {
            args.insert(args.end(), {"--root-dir", base(), "--share-dir", shared()});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        storage_.clear();
        for (const std::string &a : args)
            storage_.push_back(std::vector<char>(a.c_str(), a.c_str() + a.size() + 1));
        argv_.clear();
        for (auto &s : storage_)
            argv_.push_back(s.data());
        argv_.push_back(nullptr);
        return kiv_config_init((int)args.size(), argv_.data(), &app);
    }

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

private:
    std::vector<std::vector<char>> storage_;
    std::vector<char *> argv_;
};
