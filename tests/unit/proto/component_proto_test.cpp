// Component descriptions sent to the master and the updater.
#include <gtest/gtest.h>

#include <vector>

#include "../proto/component_proto.piqi.pb.h"
#include "proto_wire.h"

using namespace kiv_test;

namespace {

// Checks the protobuf bytes of component descriptions and their commands in both directions. The
// golden tables pair a filling function with the bytes expected from it; the reread tables start
// from received bytes and state whether they are accepted, what is written back and what the
// fields hold. In the wire text a quoted part stands for its characters and the other pairs are
// hex bytes. fill_file and fill_command also set optional fields, so that
// RequiredFieldsAtEveryDepth can tell these from the required ones.
void fill_file(component_proto::component_file *f, const char *name)
{
    f->set_name(name);
    f->set_sha1("da39a3ee5e6b4b0d3255bfef95601890afd80709");
    transport::uri *src = f->add_sources();
    src->set_schema(transport::https);
    src->set_host("h");
    src->set_port(443);
    src->set_uri_ref("/f");
}

void fill_command(component_proto::component_command *c, const char *line)
{
    c->set_command_line(line);
    c->set_input("y");
    c->add_success_codes(0);
    c->add_reboot_codes(3010);
}

// A tag is the field number times eight plus the wire type: 0a is field 1 with a length, 10 is
// field 2 as a varint. In the first row 22 34 opens the file with 52 bytes, 2 + 8 for the name and
// 2 + 40 for the sha1.
const Golden<component_proto::component_info> kInfos[] = {
    {"executable with its four required fields",
     [](component_proto::component_info &m) {
         m.set_name("agent");
         m.set_type(component_proto::executable);
         m.set_version("1.0");
         m.mutable_file()->set_name("zo-agent");
         m.mutable_file()->set_sha1("da39a3ee5e6b4b0d3255bfef95601890afd80709");
     },
     "0a 05 'agent' 10 01 1a 03 '1.0' 22 34 0a 08 'zo-agent' 12 28 'da39a3ee5e6b4b0d3255bfef95601890afd80709'"},
    {"package with every list",
     [](component_proto::component_info &m) {
         m.set_name("p");
         m.set_type(component_proto::package);
         m.set_version("2");
         component_proto::component_file *f = m.mutable_file();
         f->set_name("f");
         f->set_sha1("s");
         transport::uri *src = f->add_sources();
         src->set_schema(transport::https);
         src->set_host("h");
         // 443 is 0x1bb and becomes the varint bb 03: the low seven bits 3b with the continuation
         // bit set, then 3.
         src->set_port(443);
         src->set_uri_ref("/f");
         f = m.add_other_files();
         f->set_name("g");
         f->set_sha1("t");
         m.add_deps()->set_name("d");
         component_proto::component_command *c = m.add_version_command();
         c->set_command_line("v");
         c->add_success_codes(0);
         c = m.add_install_command();
         c->set_command_line("i");
         c->set_input("y");
         c->add_success_codes(0);
         c->add_success_codes(1);
         c->add_reboot_codes(3010);
         m.add_remove_command()->set_command_line("r");
         m.add_start_command()->set_command_line("s");
         m.add_stop_command()->set_command_line("t");
     },
     "0a 01 'p' 10 02 1a 01 '2' 22 14 0a 01 'f' 12 01 's' 1a 0c 08 02 12 01 'h' 18 bb 03 22 02 '/f' "
     "2a 06 0a 01 'g' 12 01 't' 32 03 0a 01 'd' 3a 05 0a 01 'v' 18 00 "
     "42 0d 0a 01 'i' 12 01 'y' 18 00 18 01 20 c2 17 4a 03 0a 01 'r' 52 03 0a 01 's' 5a 03 0a 01 't'"},
    {"without file",
     [](component_proto::component_info &m) {
         // The missing file is a required field, so this row ends in false.
         m.set_name("a");
         m.set_type(component_proto::package);
         m.set_version("1");
     },
     "0a 01 'a' 10 02 1a 01 '1'", false},
};

const Golden<component_proto::component_command> kCommands[] = {
    {"exit codes one per tag",
     [](component_proto::component_command &m) {
         // Both lists are unpacked: tag 18 or 20 is repeated before each value, and the order of
         // adding is kept, 3010 (c2 17) ahead of 5.
         m.set_command_line("c");
         m.add_success_codes(0);
         m.add_success_codes(1);
         m.add_reboot_codes(3010);
         m.add_reboot_codes(5);
     },
     "0a 01 'c' 18 00 18 01 20 c2 17 20 05"},
    {"command line only", [](component_proto::component_command &m) { m.set_command_line("&p --version"); },
     "0a 0c '&p --version'"},
};

TEST(ComponentSchema, GoldenBytes)
{
    expect_golden(kInfos);
    expect_golden(kCommands);
}

std::vector<uint32_t> codes(const google::protobuf::RepeatedField<uint32_t> &f)
{
    return std::vector<uint32_t>(f.begin(), f.end());
}

// A protobuf parser has to take repeated numbers both packed (tag 1a or 22, a length in bytes,
// then the values) and with one tag per value (18 or 20). Whichever form arrives, the output is
// unpacked. In the row cut inside, 1a 03 announces three bytes but two follow, so the parse fails.
const Reread<component_proto::component_command> kReceivedCommands[] = {
    {"packed success codes are accepted and written one per tag", "0a 01 'c' 1a 02 00 01", true,
     "0a 01 'c' 18 00 18 01",
     [](const component_proto::component_command &m) {
         EXPECT_EQ(codes(m.success_codes()), (std::vector<uint32_t>{0, 1}));
     }},
    {"separate tags read the same", "0a 01 'c' 18 00 18 01", true, "0a 01 'c' 18 00 18 01",
     [](const component_proto::component_command &m) {
         EXPECT_EQ(codes(m.success_codes()), (std::vector<uint32_t>{0, 1}));
     }},
    {"packed and separate mixed", "0a 01 'c' 18 00 1a 01 01", true, "0a 01 'c' 18 00 18 01",
     [](const component_proto::component_command &m) {
         EXPECT_EQ(codes(m.success_codes()), (std::vector<uint32_t>{0, 1}));
     }},
    {"packed reboot codes", "0a 01 'c' 22 03 c2 17 05", true, "0a 01 'c' 20 c2 17 20 05",
     [](const component_proto::component_command &m) {
         EXPECT_EQ(codes(m.reboot_codes()), (std::vector<uint32_t>{3010, 5}));
         EXPECT_EQ(m.success_codes_size(), 0);
     }},
    {"a packed list cut inside", "0a 01 'c' 1a 03 00 01", false, nullptr},
    {"without command line", "12 01 'y'", false, nullptr},
};

// Required means present, not filled: 22 04 0a 00 12 00 is a file with an empty name and an empty
// sha1, and it is accepted. The failing rows lack a required field, at the top or in a nested
// message: 32 00 is a dependency with no fields, and 5a 02 12 00 is a stop command with nothing
// but an empty input.
const Reread<component_proto::component_info> kReceivedInfos[] = {
    {"the four required fields and nothing else", "0a 01 'a' 10 02 1a 01 '1' 22 04 0a 00 12 00", true,
     "0a 01 'a' 10 02 1a 01 '1' 22 04 0a 00 12 00",
     [](const component_proto::component_info &m) {
         EXPECT_EQ(m.type(), component_proto::package);
         EXPECT_EQ(m.version_command_size(), 0);
         EXPECT_EQ(m.install_command_size(), 0);
         EXPECT_EQ(m.file().sources_size(), 0);
     }},
    {"type 3 leaves the required type unset", "0a 01 'a' 10 03 1a 01 '1' 22 04 0a 00 12 00", false, nullptr},
    {"a file without sha1", "0a 01 'a' 10 01 1a 01 '1' 22 02 0a 00", false, nullptr},
    {"a dependency without name", "0a 01 'a' 10 01 1a 01 '1' 22 04 0a 00 12 00 32 00", false, nullptr},
    {"a stop command without command line", "0a 01 'a' 10 01 1a 01 '1' 22 04 0a 00 12 00 5a 02 12 00", false,
     nullptr},
};

TEST(ComponentSchema, ReadingDescriptions)
{
    expect_reread(kReceivedCommands);
    expect_reread(kReceivedInfos);
}

// A proto2 enum is closed, so the parser does not store 3 in type but keeps it among the unknown
// fields. The getter then returns the default, executable, and has_type is needed to see the
// difference. Unknown fields are written after the known ones, which moves 10 03 from second place
// to the end.
TEST(ComponentSchema, UndeclaredTypeIsKeptWithTheUnknownData)
{
    component_proto::component_info m;
    const std::string in = wire("0a 01 'a' 10 03 1a 01 '1' 22 04 0a 00 12 00");
    // The partial parse skips the check for required fields; an ordinary one would return false
    // because type is unset.
    ASSERT_TRUE(m.ParsePartialFromArray(in.data(), (int)in.size()));
    EXPECT_FALSE(m.has_type());
    EXPECT_EQ(m.type(), component_proto::executable);
    EXPECT_FALSE(m.IsInitialized());
    EXPECT_EQ(hex(write(m)), hex(wire("0a 01 'a' 1a 01 '1' 22 04 0a 00 12 00 10 03")));
}

// Each repeated field gets an entry, because the required fields of a nested message count only
// once that message exists. schema, host, input and the exit codes are set as well but do not
// appear in the list: they are optional.
TEST(ComponentSchema, RequiredFieldsAtEveryDepth)
{
    component_proto::component_info full;
    full.set_name("n");
    full.set_type(component_proto::package);
    full.set_version("1");
    fill_file(full.mutable_file(), "f");
    fill_file(full.add_other_files(), "g");
    full.add_deps()->set_name("d");
    fill_command(full.add_version_command(), "v");
    fill_command(full.add_install_command(), "i");
    fill_command(full.add_remove_command(), "r");
    fill_command(full.add_start_command(), "s");
    fill_command(full.add_stop_command(), "t");
    expect_required_exactly(full, {"name",
                                   "type",
                                   "version",
                                   "file",
                                   "file.name",
                                   "file.sha1",
                                   "file.sources[0].port",
                                   "file.sources[0].uri_ref",
                                   "other_files[0].name",
                                   "other_files[0].sha1",
                                   "other_files[0].sources[0].port",
                                   "other_files[0].sources[0].uri_ref",
                                   "deps[0].name",
                                   "version_command[0].command_line",
                                   "install_command[0].command_line",
                                   "remove_command[0].command_line",
                                   "start_command[0].command_line",
                                   "stop_command[0].command_line"});
}

// file() may be read without presence and then gives an empty file, so has_file is what tells an
// absent file from an empty one. type reads as executable because the enum declares no 0 and falls
// back to its first value.
TEST(ComponentSchema, DefaultInstanceStandsForNoComponent)
{
    const component_proto::component_info &none = component_proto::component_info::default_instance();
    EXPECT_EQ(none.name(), "");
    EXPECT_EQ(none.version(), "");
    EXPECT_EQ(none.type(), component_proto::executable);
    EXPECT_FALSE(none.has_file());
    EXPECT_EQ(none.file().name(), "");
    EXPECT_EQ(none.version_command_size(), 0);
}

TEST(ComponentSchema, TruncationAndReuse)
{
    const std::string full = wire(
        "0a 01 'p' 10 02 1a 01 '2' 22 14 0a 01 'f' 12 01 's' 1a 0c 08 02 12 01 'h' 18 bb 03 22 02 '/f' "
        "2a 06 0a 01 'g' 12 01 't' 32 03 0a 01 'd' 3a 05 0a 01 'v' 18 00 "
        "42 0d 0a 01 'i' 12 01 'y' 18 00 18 01 20 c2 17 4a 03 0a 01 'r' 52 03 0a 01 's' 5a 03 0a 01 't'");
    expect_cuts_fail<component_proto::component_info>(full);
    expect_cuts_fail<component_proto::component_command>(wire("0a 01 'c' 12 01 'y' 18 00 18 01 20 c2 17"));
    expect_parse_replaces<component_proto::component_info>(full, wire("0a 01 'a' 10 01 1a 01 '1' 22 04 0a 00 12 00"));
    // The second record is the smaller one, so that leftovers would show: a merge instead of a
    // replacement would give the codes 0, 1, 2 and keep the input y.
    expect_parse_replaces<component_proto::component_command>(wire("0a 01 'c' 18 00 18 01 20 05 12 01 'y'"),
                                                              wire("0a 01 'd' 18 02"));
}

TEST(ComponentSchema, InvalidUtf8IsKeptAndReported)
{
    // ff occurs in no UTF-8 text, and the e2 below opens a three-byte character that ends after
    // one byte. The fields are proto2 strings, so such bytes do not make the parse fail.
    expect_bad_utf8_kept<component_proto::component_command>(wire("0a 03 'ls' ff"),
                                                             "component_proto.component_command.command_line");
    expect_bad_utf8_kept<component_proto::component_file>(wire("0a 01 'f' 12 01 e2"),
                                                          "component_proto.component_file.sha1");
}

TEST(ComponentSchema, EnumValidity)
{
    const struct {
        int value;
        bool valid;
    } cases[] = {{0, false}, {1, true}, {2, true}, {3, false}, {-1, false}};
    for (const auto &c : cases)
        EXPECT_EQ(component_proto::component_type_IsValid(c.value), c.valid) << c.value;
}

TEST(ComponentSchemaDeathTest, CheckedOperationsEndTheProcess)
{
    component_proto::component_info info;
    component_proto::component_command cmd;
    // One code is added so that index 1, read below, is the first position past the end.
    cmd.add_success_codes(0);
    KIV_EXPECT_PROCESS_DIES(info.set_type(static_cast<component_proto::component_type>(3)));
    KIV_EXPECT_PROCESS_DIES(cmd.set_command_line(static_cast<const char *>(nullptr)));
    KIV_EXPECT_PROCESS_DIES(cmd.set_input(static_cast<const char *>(nullptr)));
    KIV_EXPECT_PROCESS_DIES((void)cmd.success_codes(1));
    KIV_EXPECT_PROCESS_DIES(info.MergeFrom(info));
}

}  // namespace
