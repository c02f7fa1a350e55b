// The updater's request handler: which names it serves, bodies that do not
// parse, and failure replies that always name the failure of the request they
// answer (also when the health list is full, and request after request).
#include <gtest/gtest.h>

#include <string>

#include "../proto/component_proto.piqi.pb.h"
#include "../proto/updater_proto.piqi.pb.h"
#include "kiv_health.h"
#include "kiv_log.h"
#include "kiv_test_support.h"
#include "updater_fixture.h"

namespace {

// Requests go through the handler as serialized bodies, and the tests compare the reply with the
// log and the health list. Unknown names and unreadable bodies get protocol errors, while a
// request that was understood but failed gets status 500 with a reason. Several tests send more
// than one request in a row, since the handler keeps its parsed input and failure text between
// calls and nothing of one request may show in the next.
const ::testing::Environment *const kSystemLayer = ::testing::AddGlobalTestEnvironment(new KivSystemLayer);

class RequestsTest : public UpdaterTest {};

TEST_F(RequestsTest, OnlyTheTwoNamesAreServedAndBodiesMustBeComplete)
{
    updater_proto::update_agent_input name_only;
    // The version is left out, and no_digest below lacks the file's sha1. Both are required, so
    // only the partial serialization can write these bodies.
    name_only.set_name("odr");
    updater_proto::install_component_input no_digest;
    no_digest.mutable_info()->set_name("c");
    no_digest.mutable_info()->set_type(component_proto::package);
    no_digest.mutable_info()->set_version("1");
    no_digest.mutable_info()->mutable_file()->set_name("f");
    // The first two names are one suffix too long and one letter too short, so a prefix match
    // would be caught. In "\xff\xff" both bytes announce a further byte, so the field tag never
    // ends.
    const struct {
        const char *name;
        std::string body;
        int status;
        const char *text;
    } cases[] = {
        {"install_component_x", "", 404, "unknown updater request name"},
        {"update_agen", "", 404, "unknown updater request name"},
        {"remove_component", "", 404, "unknown updater request name"},
        {"update_agent", name_only.SerializePartialAsString(), 400, "failed to parse request parameters"},
        {"install_component", "", 400, "failed to parse request parameters"},
        {"install_component", no_digest.SerializePartialAsString(), 400, "failed to parse request parameters"},
        {"update_agent", "\xff\xff", 400, "failed to parse request parameters"},
    };
    for (const auto &c : cases) {
        KivLogCapture log;
        Answer a = serve(c.name, c.body);
        log.stop();
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.text, c.text) << c.name;
        // The parse error is logged for a 400 and must be absent for a 404, where the body is not
        // looked at.
        EXPECT_EQ(log.has("KIV00065", KIV_LOG_ERROR), c.status == 400) << c.name;
    }
    // A body that the packet could not hold is no body.
    EXPECT_EQ(updater_request_handler("update_agent", nullptr, 12), 0);
    EXPECT_EQ(answer().status, 400);
    EXPECT_EQ(kiv_health_get_status()->item_size(), 0);
}

TEST_F(RequestsTest, EachFailureReplyNamesItsOwnFailure)
{
    // The name is well formed but has no update channel, so the request fails at the URL; the
    // second one fails earlier, at the name check.
    Answer first = serve("update_agent", update_agent("zocollect", "1.0"));
    EXPECT_EQ(first.status, 500);
    EXPECT_EQ(first.text, "ORQ00003 Unable to find client zocollect version 1.0 URL");
    Answer second = serve("update_agent", update_agent("no/such", "2.0"));
    EXPECT_EQ(second.status, 500);
    EXPECT_EQ(second.text, "ORQ00030 Unsafe client name 'no/such'");
    EXPECT_EQ(last_item(), second.text);
}

TEST_F(RequestsTest, AFullHealthListDoesNotHideTheFailure)
{
    for (int i = 0; i < KIV_HEALTH_MAX_ITEMS + 5; i++)
        kiv_health_report("filler", KIV_LOG_ERROR, "TST00001", 0, 0, "earlier trouble %d", i);
    // The list must already be full, its last entry only counting skipped items. The reply's
    // reason then cannot be taken from the newest item.
    ASSERT_NE(last_item().find("skipped"), std::string::npos);
    Answer a = serve("update_agent", update_agent("zocollect", "1.0"));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.text, "ORQ00003 Unable to find client zocollect version 1.0 URL");
}

TEST_F(RequestsTest, StrictDoesNotOutliveItsRequest)
{
    // A package at 2.1 where 2.0 is asked for: present unless strict. It has
    // no sources, so a strict request fails at the download.
    KivTempDir dir;
    ASSERT_TRUE(dir.write("version.sh", "#!/bin/sh\nprintf 2.1\n", 0755));
    updater_proto::install_component_input in;
    component_proto::component_info *info = in.mutable_info();
    info->set_name("pkg");
    info->set_type(component_proto::package);
    info->set_version("2.0");
    info->mutable_file()->set_name("pkg.deb");
    info->mutable_file()->set_sha1(std::string(40, 'a'));
    info->add_version_command()->set_command_line(dir / "version.sh");
    info->mutable_version_command(0)->add_success_codes(0);
    in.set_strict(true);
    Answer strict = serve("install_component", in);
    EXPECT_EQ(strict.status, 500);
    EXPECT_EQ(strict.text, "ORQ00012 Unable to download file pkg.deb");
    in.clear_strict();
    // The field is now absent, not false. 2.1 is not lower than 2.0, so the package counts as
    // present and no download is tried; a strict flag kept from the first request would give 500
    // again.
    EXPECT_EQ(serve("install_component", in).status, 200);
}

}  // namespace
