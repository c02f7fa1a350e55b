#pragma once
// The updater's library start-up once per test program: zo-updater's own
// descriptor, the base directory <tmp>/root (bin/ and updates/ below it), the
// controller over plain HTTP on a closed port. Responses that a handler built
// are read back from the protocol library's packet.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../proto/kiv_proto.piqi.pb.h"
#include "../proto/updater_proto.piqi.pb.h"
#include "kiv_app.h"
#include "kiv_config.h"
#include "kiv_health.h"
#include "kiv_main.h"
#include "kiv_proto.h"
#include "kiv_test_support.h"
#include "updater_requests.h"
#include "updater_start.h"

class UpdaterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static bool done = false;
        if (done)
            return;
        done = true;
        static KivTempDir *dir = new KivTempDir();
        static kiv_app_descriptor app;
        memset(&app, 0, sizeof app);
        updater_fill_descriptor(&app, "tessel");
        root() = dir->path() + "/root";
        static std::string share = dir->path() + "/share";
        static std::vector<std::string> args = {dir->path() + "/root/bin/zo-updater", "--root-dir", root(),
                                                "--share-dir", share, "--no-https", "-H", "127.0.0.1", "-P", "1"};
        static std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        ASSERT_TRUE(kiv_test_write_file(root() + "/bin/.keep", ""));
        ASSERT_TRUE(kiv_main_init((int)args.size(), argv.data(), &app));
        updater_set_updates_dir();
    }

    void SetUp() override { kiv_health_reset(); }
    void TearDown() override { kiv_health_reset(); }

public:
    // The base directory.
    static std::string &root()
    {
        static std::string r;
        return r;
    }

protected:
    // What the last handler answered: the status (200, 500, or the protocol
    // error's code) and the error reply's reason or the protocol error's text.
    struct Answer {
        int status;
        std::string text;
    };
    static Answer answer()
    {
        const uint8_t *data = nullptr;
        uint32_t len = 0;
        EXPECT_TRUE(kiv_proto_finish_packet(&data, &len));
        kiv_proto::header header;
        const uint8_t *body = nullptr;
        EXPECT_TRUE(kiv_proto_parse_packet(data, len, &header, &body));
        const kiv_proto::response &r = header.response();
        if (r.has_protocol_error_code())
            return {(int)r.protocol_error_code(), r.protocol_error_details()};
        updater_proto::error_details reply;
        if (r.status() == 500) {
            EXPECT_TRUE(reply.ParseFromArray(body, (int)r.size()));
        }
        return {(int)r.status(), reply.reason()};
    }

    // Serves one request through the descriptor's handler.
    static Answer serve(const char *name, const std::string &body)
    {
        EXPECT_EQ(updater_request_handler(name, (const uint8_t *)body.data(), (uint32_t)body.size()), 0);
        return answer();
    }
    static Answer serve(const char *name, const google::protobuf::MessageLite &body)
    {
        return serve(name, body.SerializePartialAsString());
    }

    static updater_proto::update_agent_input update_agent(const std::string &name, const std::string &version)
    {
        updater_proto::update_agent_input in;
        in.set_name(name);
        in.set_version(version);
        return in;
    }

    // The newest health item, "" when there is none.
    static std::string last_item()
    {
        const kiv_health::status_update *s = kiv_health_get_status();
        return s->item_size() ? s->item(s->item_size() - 1).details() : "";
    }
};
