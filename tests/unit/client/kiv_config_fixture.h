#pragma once
// A configuration started from a command line by the client's start-up, in the
// directories of KivConfigFilesTest.
#include <cstring>
#include <string>
#include <vector>

#include "../config/kiv_config_files.h"
#include "kiv_app.h"
#include "kiv_config.h"
#include "kiv_config_init.h"

class KivConfigTest : public KivConfigFilesTest {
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
        KivConfigFilesTest::SetUp();
    }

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

    // Argument `i` of the last init as the process sees it now.
    const char *arg(size_t i) const
    {
        return argv_[i];
    }

private:
    std::vector<std::vector<char>> storage_;
    std::vector<char *> argv_;
};
