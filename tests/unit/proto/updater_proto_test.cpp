// The updater's request bodies and failure replies.
#include <gtest/gtest.h>

#include "../proto/updater_proto.piqi.pb.h"
#include "proto_wire.h"

using namespace kiv_test;

namespace {

const Golden<updater_proto::update_agent_input> kUpdates[] = {
    {"name and version",
     [](updater_proto::update_agent_input &m) {
         m.set_name("master");
         m.set_version("2.25.0");
     },
     "0a 06 'master' 12 06 '2.25.0'"},
    {"name only", [](updater_proto::update_agent_input &m) { m.set_name("master"); }, "0a 06 'master'", false},
};

const Golden<updater_proto::install_component_input> kInstalls[] = {
    {"strict", [](updater_proto::install_component_input &m) {
         fill_info(m.mutable_info());
         m.set_strict(true);
     },
     "0a 10 " INFO_WIRE " 10 01"},
    {"strict false is written", [](updater_proto::install_component_input &m) {
         fill_info(m.mutable_info());
         m.set_strict(false);
     },
     "0a 10 " INFO_WIRE " 10 00"},
    {"strict absent", [](updater_proto::install_component_input &m) { fill_info(m.mutable_info()); },
     "0a 10 " INFO_WIRE},
};

const Golden<updater_proto::remove_component_input> kRemoves[] = {
    {"component", [](updater_proto::remove_component_input &m) { fill_info(m.mutable_info()); },
     "0a 10 " INFO_WIRE},
};

TEST(UpdaterSchema, GoldenBytes)
{
    expect_golden(kUpdates);
    expect_golden(kInstalls);
    expect_golden(kRemoves);
}

TEST(UpdaterSchema, MessagesWithOneRequiredString)
{
    const char *types[] = {"updater_proto.error_details", "updater_proto.update_agent_error",
                           "updater_proto.install_component_error", "updater_proto.remove_component_error"};
    for (const char *t : types)
        expect_one_required_string(t, "reason");
}

const Reread<updater_proto::install_component_input> kReceivedInstalls[] = {
    {"without strict", "0a 10 " INFO_WIRE, true, "0a 10 " INFO_WIRE,
     [](const updater_proto::install_component_input &m) {
         EXPECT_FALSE(m.has_strict());
         EXPECT_EQ(m.info().name(), "a");
     }},
    {"strict false", "0a 10 " INFO_WIRE " 10 00", true, "0a 10 " INFO_WIRE " 10 00",
     [](const updater_proto::install_component_input &m) {
         EXPECT_TRUE(m.has_strict());
         EXPECT_FALSE(m.strict());
     }},
    {"without info", "10 01", false, nullptr},
    {"info without version", "0a 0d 0a 01 'a' 10 01 22 06 0a 01 'f' 12 01 's'", false, nullptr},
    {"info whose install command lacks its command line", "0a 14 " INFO_WIRE " 42 02 12 00", false, nullptr},
};

TEST(UpdaterSchema, ReadingRequestBodies)
{
    expect_reread(kReceivedInstalls);
}

TEST(UpdaterSchema, RequiredFieldsAtEveryDepth)
{
    updater_proto::install_component_input install;
    fill_info(install.mutable_info());
    install.set_strict(true);
    expect_required_exactly(install,
                            {"info", "info.name", "info.type", "info.version", "info.file", "info.file.name",
                             "info.file.sha1"},
                            {"info.file.sources", "info.other_files", "info.deps", "info.version_command",
                             "info.install_command", "info.remove_command", "info.start_command",
                             "info.stop_command"});
    updater_proto::remove_component_input remove;
    fill_info(remove.mutable_info());
    expect_required_exactly(remove,
                            {"info", "info.name", "info.type", "info.version", "info.file", "info.file.name",
                             "info.file.sha1"},
                            {"info.file.sources", "info.other_files", "info.deps", "info.version_command",
                             "info.install_command", "info.remove_command", "info.start_command",
                             "info.stop_command"});
    updater_proto::update_agent_input update;
    update.set_name("master");
    update.set_version("1");
    expect_required_exactly(update, {"name", "version"});
}

TEST(UpdaterSchema, TruncationAndReuse)
{
    const std::string install = wire("0a 10 " INFO_WIRE " 10 01");
    expect_cuts_fail<updater_proto::install_component_input>(install);
    expect_cuts_fail<updater_proto::update_agent_input>(wire("0a 06 'master' 12 06 '2.25.0'"));
    // A strict flag of an earlier request must not survive into the next one.
    expect_parse_replaces<updater_proto::install_component_input>(install, wire("0a 10 " INFO_WIRE));
    updater_proto::install_component_input m;
    ASSERT_TRUE(read(m, install));
    ASSERT_TRUE(read(m, wire("0a 10 " INFO_WIRE)));
    EXPECT_FALSE(m.has_strict());
}

TEST(UpdaterSchema, InvalidUtf8IsKeptAndReported)
{
    expect_bad_utf8_kept<updater_proto::update_agent_input>(wire("0a 01 'm' 12 01 ff"),
                                                            "updater_proto.update_agent_input.version");
}

TEST(UpdaterSchemaDeathTest, NullReasonEndsTheProcess)
{
    updater_proto::error_details m;
    KIV_EXPECT_PROCESS_DIES(m.set_reason(static_cast<const char *>(nullptr)));
}

}  // namespace
