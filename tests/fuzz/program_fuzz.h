#pragma once
// What the targets of the programs' requests share: the library started for
// the program with a private, empty base directory (in the sandbox's own
// /tmp), and the check of the one reply every request must get.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "../proto/kiv_proto.piqi.pb.h"
#include "kiv_app.h"
#include "kiv_log.h"
#include "kiv_main.h"
#include "kiv_proto.h"

// Starts the library for `app` as "<base>/bin/zo-<program>" with "--root-dir
// <base>", "--share-dir", "--no-https" and `extra`; `dirs` are made below the
// base first. False when any step failed.
inline bool fuzz_start_program(const kiv_app_descriptor *app, const std::string &program,
                               const std::vector<std::string> &dirs, const std::vector<std::string> &extra)
{
    static char tmpl[] = "/tmp/fuzz-program-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (dir == NULL)
        return false;
    std::string base = std::string(dir) + "/root";
    std::string share = std::string(dir) + "/share";
    std::string command = "mkdir -p '" + share + "'";
    for (const std::string &d : dirs)
        command += " '" + base + "/" + d + "'";
    if (system(command.c_str()) != 0)
        return false;
    static std::vector<std::string> text;
    text = {base + "/bin/zo-" + program, "--root-dir", base, "--share-dir", share, "--no-https"};
    text.insert(text.end(), extra.begin(), extra.end());
    static std::vector<char *> argv;
    for (std::string &a : text)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (!kiv_main_init((int)text.size(), argv.data(), app))
        return false;
    // Only findings are of interest: no record of each refused body.
    kiv_log_set_level(KIV_LOG_CRITICAL);
    google::protobuf::SetLogHandler(NULL);
    return true;
}

// The reply a handler prepared: exactly one well-formed response packet, or
// the process ends as a finding.
inline const kiv_proto::response &fuzz_one_reply(const uint8_t **body)
{
    static kiv_proto::header header;
    const uint8_t *packet = NULL;
    uint32_t length = 0;
    if (!kiv_proto_finish_packet(&packet, &length) || !kiv_proto_parse_packet(packet, length, &header, body) ||
        !header.has_response())
        abort();
    return header.response();
}
