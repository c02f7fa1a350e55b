#pragma once
// One master per test executable: the library started once with <dir>/root as
// the base directory and no HTTPS, the master's arguments stored. Every test
// starts with empty bin and etc directories, an empty instance list, no
// configuration and no health items. Program files are small shell scripts
// that log each start ("<pid> <arguments>") to <dir>/runs/<tag>.log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "kiv_alloc.h"
#include "kiv_app.h"
#include "kiv_config.h"
#include "kiv_health.h"
#include "kiv_main.h"
#include "kiv_process.h"
#include "kiv_test_support.h"
#include "linux_master.h"
#include "master_commands.h"
#include "master_requests.h"

// Runs until SIGINT or SIGTERM, then exits 0.
#define MASTER_TEST_RUN "trap 'exit 0' INT TERM\nsleep 600 &\nwait\n"

class MasterTest : public ::testing::Test {
protected:
    static KivTempDir &dir()
    {
        static KivTempDir *d = new KivTempDir();
        return *d;
    }
    static std::string base() { return dir() / "root"; }
    static std::string bin(const std::string &name) { return base() + "/bin/" + name; }
    static std::string etc(const std::string &name) { return base() + "/etc/" + name; }
    static std::string runs(const std::string &tag) { return dir() / ("runs/" + tag + ".log"); }
    // The arguments the master was started with (after argv[0]).
    static std::vector<std::string> &args()
    {
        static std::vector<std::string> a;
        return a;
    }

    static void SetUpTestSuite()
    {
        static bool started = false;
        if (started)
            return;
        started = true;
        static kiv_app_descriptor app;
        master_commands_describe(&app, "2.24.1");
        static std::vector<std::string> argv_text = {base() + "/bin/zo-master", "--root-dir", base(),
                                                     "--share-dir", dir() / "share", "-d", "--no-https"};
        args().assign(argv_text.begin() + 1, argv_text.end());
        static std::vector<char *> argv;
        for (std::string &a : argv_text)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        ASSERT_TRUE(init_without_daemon((int)argv_text.size(), argv.data(), &app));
        master_commands_store_params((int)argv_text.size(), argv.data());
        ASSERT_TRUE(linux_master_install_sigchld());
    }

    static bool init_without_daemon(int argc, char **argv, const kiv_app_descriptor *app)
    {
        // kiv_main_init would daemonise for "-d": start it with the option
        // left out, and store the full vector afterwards.
        std::vector<char *> kept;
        for (int i = 0; i < argc; i++)
            if (strcmp(argv[i], "-d") != 0)
                kept.push_back(argv[i]);
        kept.push_back(nullptr);
        return kiv_main_init((int)kept.size() - 1, kept.data(), app);
    }

    void SetUp() override
    {
        clear_instances();
        kiv_health_reset();
        kiv_system_set_shutdown(false);
        kiv_config_state *state = kiv_config_get_state();
        state->mode = KIV_MODE_AGENT;
        state->self_update = 0;
        for (const char *d : {"/bin", "/etc"})
            ASSERT_EQ(0, system(("rm -rf '" + base() + d + "' && mkdir -p '" + base() + d + "'").c_str()));
        ASSERT_EQ(0, system(("rm -rf '" + dir() / "runs" + "' && mkdir -p '" + dir() / "runs" + "'").c_str()));
        master_commands_forget_config();
        register_host(true);
    }

    void TearDown() override
    {
        clear_instances();
        kiv_system_set_shutdown(false);
    }

    static void register_host(bool registered)
    {
        kiv_config_state *state = kiv_config_get_state();
        kiv_free(state->host_uuid);
        state->host_uuid = registered ? kiv_strdup("11111111-2222-3333-4444-555555555555") : nullptr;
    }

    static void clear_instances()
    {
        while (master_instances_count() > 0) {
            master_instance *record = master_instances_at(0);
            if (record->pid != 0)
                stop_instance(record, false);
            master_instances_remove(0);
        }
    }

    // A program file: logs its start to runs/<tag>.log, then runs `body`.
    static void program(const std::string &file, const std::string &body = MASTER_TEST_RUN, std::string tag = "")
    {
        if (tag.empty())
            tag = file;
        // The body's leading traps are set before the start line: a test that
        // signals the program once it has started must find them in place.
        size_t traps = 0;
        while (body.compare(traps, 5, "trap ") == 0 && body.find('\n', traps) != std::string::npos)
            traps = body.find('\n', traps) + 1;
        std::string text = "#!/bin/sh\n" + body.substr(0, traps) + "echo \"$$ $*\" >> '" + runs(tag) + "'\n" +
                           body.substr(traps);
        ASSERT_TRUE(kiv_test_write_file(bin(file), text, 0755));
    }

    // The start lines of a program ("<pid> <arguments>").
    static std::vector<std::string> starts(const std::string &tag)
    {
        std::vector<std::string> lines;
        std::string text;
        if (!kiv_test_read_file(runs(tag), &text))
            return lines;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }

    // Waits until the program has logged `n` starts.
    static bool wait_starts(const std::string &tag, size_t n, int timeout_ms = 30000)
    {
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            if (starts(tag).size() >= n)
                return true;
            kiv_system_sleep_ms(10);
        }
        return starts(tag).size() >= n;
    }

    // A client record started through the configuration path.
    static master_instance *start_client(const std::string &program_name, uint32_t index)
    {
        master_instance record;
        memset(&record, 0, sizeof record);
        snprintf(record.program, sizeof record.program, "%s", program_name.c_str());
        if (!create_process(&record, index))
            return nullptr;
        master_instances_append(&record);
        return master_instances_at(master_instances_count() - 1);
    }

    // "<program>:<index>" of every record, in list order ("!" marks no process).
    static std::string list()
    {
        std::string text;
        for (uint32_t i = 0; i < master_instances_count(); i++) {
            const master_instance *r = master_instances_at(i);
            if (!text.empty())
                text += " ";
            text += std::string(r->program) + ":" + std::to_string(r->index) + (r->pid == 0 ? "!" : "");
        }
        return text;
    }

    static bool has_health(const std::string &fragment)
    {
        const kiv_health::status_update *status = kiv_health_get_status();
        for (int i = 0; i < status->item_size(); i++)
            if (status->item(i).details().find(fragment) != std::string::npos)
                return true;
        return false;
    }
};
