#pragma once
// What the fuzz targets share: the library started once per process as a
// program would start it (an agent "fuzzapp" whose base and shared
// directories lie in a scratch directory, controller on loopback), and
// logging kept off standard error, where a record per input would cost more
// than the input itself.
#include <cstdlib>
#include <cstring>
#include <stdio.h>
#include <string>
#include <unistd.h>

#include <google/protobuf/stubs/logging.h>

#include "kiv_app.h"
#include "kiv_config.h"
#include "kiv_config_init.h"
#include "kiv_log.h"
#include "kiv_socket.h"

// The scratch directory of this process. It is left in place: under the
// sandbox /tmp is a private file system that goes with the run.
inline const std::string &fuzz_scratch_dir()
{
    static const std::string *dir = [] {
        const char *tmp = getenv("TMPDIR");
        std::string *made = new std::string(std::string(tmp != NULL && *tmp ? tmp : "/tmp") + "/kiv-fuzz-XXXXXX");
        if (mkdtemp(&(*made)[0]) == NULL) {
            perror("mkdtemp");
            abort();
        }
        return made;
    }();
    return *dir;
}

// Records up to `level` are formatted and kept in the embedded ring
// (level 0: none at all); nothing reaches standard error or a file.
inline void fuzz_log_config(kiv_log_config *log, int level)
{
    memset(log, 0, sizeof *log);
    log->level = level;
    log->mode = level > 0 ? KIV_LOG_MODE_EMBED : KIV_LOG_MODE_STDERR;
    log->to_stderr = 0;
    log->max_buffer_size = 65536;
}

inline void fuzz_quiet_log(int level = 0)
{
    // Protocol buffers report text fields that are not UTF-8 on standard
    // error: noise, since any bytes may come.
    google::protobuf::SetLogHandler(NULL);
    kiv_log_config log;
    fuzz_log_config(&log, level);
    kiv_log_configure(&log);
}

// Starts the library once: kiv_config_init from a command line, as a program
// does, and libcurl's set-up. The state is the library's own afterwards.
inline kiv_config_state *fuzz_start_library(int log_level = 0, uint16_t controller_port = 9)
{
    static kiv_config_state *state = [log_level, controller_port] {
        static kiv_app_descriptor app;
        memset(&app, 0, sizeof app);
        app.name = "fuzzapp";
        app.title = "Fuzz Application";
        app.version = "1.0.0";
        app.product = "tessel";
        app.mode = KIV_MODE_AGENT;
        app.url_service = "zocollect";
        static std::string root = fuzz_scratch_dir() + "/base", share = fuzz_scratch_dir() + "/shared";
        static std::string args[] = {fuzz_scratch_dir() + "/bin/zo-fuzzapp",
                                     "--root-dir", root, "--share-dir", share, "--no-https",
                                     "--host", "127.0.0.1", "--port", std::to_string(controller_port),
                                     "--log-level", "1"};
        static char *argv[sizeof args / sizeof args[0] + 1];
        for (size_t i = 0; i < sizeof args / sizeof args[0]; i++)
            argv[i] = &args[i][0];
        kiv_config_state *st = kiv_config_init((int)(sizeof args / sizeof args[0]), argv, &app);
        if (st == NULL || !kiv_socket_init()) {
            fprintf(stderr, "fuzz: the library did not start\n");
            abort();
        }
        fuzz_quiet_log(log_level);
        return st;
    }();
    return state;
}
