// The subset of the container runtime interface that the container metadata
// reads (proto3, lite runtime, published field numbers).
#include <gtest/gtest.h>

#include "../proto/cri_api.pb.h"
#include "proto_wire.h"

using namespace kiv_test;

namespace {

// Checks the bytes of the container runtime messages, written and read, against hand-made wire
// text. Most of the cases turn on proto3 rules: a plain field holding its default value is not
// written, a nested message is written once it is present, enums are open, and strings must be
// valid UTF-8. The golden tables fill a message and give its bytes; the reread tables give
// received bytes and check the fields and the bytes written back. The tests below hand both kinds
// to the helpers from proto_wire.h.
const Golden<runtime::v1::VersionRequest> kVersionRequests[] = {
    {"empty", [](runtime::v1::VersionRequest &) {}, ""},
    {"with version", [](runtime::v1::VersionRequest &m) { m.set_version("v1"); }, "0a 02 'v1'"},
};

const Golden<runtime::v1::VersionResponse> kVersionResponses[] = {
    {"every field",
     [](runtime::v1::VersionResponse &m) {
         m.set_version("0.1.0");
         m.set_runtime_name("containerd");
         m.set_runtime_version("v1.6.20");
         m.set_runtime_api_version("v1");
     },
     "0a 05 '0.1.0' 12 0a 'containerd' 1a 07 'v1.6.20' 22 02 'v1'"},
};

const Golden<runtime::v1::ListContainersRequest> kListRequests[] = {
    {"no filter", [](runtime::v1::ListContainersRequest &) {}, ""},
    {"running containers",
     [](runtime::v1::ListContainersRequest &m) {
         // mutable_filter and mutable_state create the nested messages on the way, and each adds a
         // tag and a length: 0a 04 for the filter, 12 02 for the state message, then 08 01 for the
         // value.
         m.mutable_filter()->mutable_state()->set_state(runtime::v1::CONTAINER_RUNNING);
     },
     "0a 04 12 02 08 01"},
    {"created containers: the state is zero but the filter and its state are present",
     [](runtime::v1::ListContainersRequest &m) {
         // CONTAINER_CREATED is 0, so the inner 08 00 is left out, but the state message itself
         // remains as 12 00. A reader can therefore still tell a filter on created containers from
         // no filter.
         m.mutable_filter()->mutable_state()->set_state(runtime::v1::CONTAINER_CREATED);
     },
     "0a 02 12 00"},
};

const Golden<runtime::v1::ListContainersResponse> kListResponses[] = {
    {"two containers",
     [](runtime::v1::ListContainersResponse &m) {
         // The first container takes 0x13 = 19 bytes: 4 for the id, 4 for the sandbox id and 11
         // for the image reference. The second has just an id and takes 4.
         runtime::v1::Container *c = m.add_containers();
         c->set_id("c1");
         c->set_pod_sandbox_id("p1");
         c->set_image_ref("sha256:ab");
         m.add_containers()->set_id("c2");
     },
     "0a 13 0a 02 'c1' 12 02 'p1' 2a 09 'sha256:ab' 0a 04 0a 02 'c2'"},
    {"no containers", [](runtime::v1::ListContainersResponse &) {}, ""},
};

const Golden<runtime::v1::ContainerStatusRequest> kStatusRequests[] = {
    {"verbose", [](runtime::v1::ContainerStatusRequest &m) {
         m.set_container_id("c1");
         m.set_verbose(true);
     },
     "0a 02 'c1' 10 01"},
};

const Golden<runtime::v1::ContainerStatusResponse> kStatusResponses[] = {
    {"status with one label, one annotation and one info entry",
     [](runtime::v1::ContainerStatusResponse &m) {
         // The maps hold one entry apiece, because protobuf promises no order for map entries and
         // the bytes of a larger map could vary. An entry is a small message with the key as field
         // 1 and the value as field 2: 62 06 0a 01 'a' 12 01 'b'.
         runtime::v1::ContainerStatus *s = m.mutable_status();
         s->set_id("c1");
         s->mutable_metadata()->set_name("web");
         s->set_state(runtime::v1::CONTAINER_EXITED);
         s->set_created_at(1700000000);
         (*s->mutable_labels())["a"] = "b";
         (*s->mutable_annotations())["k"] = "v";
         (*m.mutable_info())["info"] = "{}";
     },
     "0a 23 0a 02 'c1' 12 05 0a 03 'web' 18 02 20 80 e2 cf aa 06 62 06 0a 01 'a' 12 01 'b' "
     "6a 06 0a 01 'k' 12 01 'v' 12 0a 0a 04 'info' 12 02 '{}'"},
    {"a negative creation time takes ten bytes (int64, not zig-zag)",
     [](runtime::v1::ContainerStatusResponse &m) { m.mutable_status()->set_created_at(-1); },
     "0a 0b 20 ff ff ff ff ff ff ff ff ff 01"},
};

const Golden<runtime::v1::PodSandboxStatusRequest> kSandboxRequests[] = {
    {"verbose", [](runtime::v1::PodSandboxStatusRequest &m) {
         m.set_pod_sandbox_id("p1");
         m.set_verbose(true);
     },
     "0a 02 'p1' 10 01"},
};

const Golden<runtime::v1::PodSandboxStatusResponse> kSandboxResponses[] = {
    {"network, namespaces, labels and annotations",
     [](runtime::v1::PodSandboxStatusResponse &m) {
         // Fields are written by number whatever the order of the setters. The chain through
         // linux, namespaces and options nests three messages, seen as 32 09, 0a 07 and 12 05; the
         // innermost holds 08 02 for NODE and 22 01 't' for the target.
         runtime::v1::PodSandboxStatus *s = m.mutable_status();
         s->set_id("p1");
         s->mutable_network()->set_ip("10.0.0.2");
         s->mutable_network()->add_additional_ips()->set_ip("fd00::2");
         runtime::v1::NamespaceOption *o = s->mutable_linux()->mutable_namespaces()->mutable_options();
         o->set_network(runtime::v1::NODE);
         o->set_target_id("t");
         (*s->mutable_labels())["l"] = "1";
         (*s->mutable_annotations())["n"] = "2";
     },
     "0a 36 0a 02 'p1' 2a 15 0a 08 '10.0.0.2' 12 09 0a 07 'fd00::2' 32 09 0a 07 12 05 08 02 22 01 't' "
     "3a 06 0a 01 'l' 12 01 '1' 42 06 0a 01 'n' 12 01 '2'"},
};

const Golden<runtime::v1::ImageStatusRequest> kImageRequests[] = {
    {"image by name", [](runtime::v1::ImageStatusRequest &m) {
         m.mutable_image()->set_image("busybox");
         m.set_verbose(true);
     },
     "0a 09 0a 07 'busybox' 10 01"},
};

const Golden<runtime::v1::ImageSpec> kImageSpecs[] = {
    {"with annotation", [](runtime::v1::ImageSpec &m) {
         m.set_image("busybox");
         (*m.mutable_annotations())["a"] = "b";
     },
     "0a 07 'busybox' 12 06 0a 01 'a' 12 01 'b'"},
};

const Golden<runtime::v1::ImageStatusResponse> kImageResponses[] = {
    {"image larger than 4 GiB",
     [](runtime::v1::ImageStatusResponse &m) {
         runtime::v1::Image *i = m.mutable_image();
         i->set_id("sha256:1");
         i->add_repo_tags("busybox:1");
         i->add_repo_digests("busybox@sha256:2");
         // The size needs more than 32 bits: cut to 32 it would become 705032704. As a varint it
         // takes the five bytes 80 e4 97 d0 12.
         i->set_size(5000000000ull);
         i->mutable_spec()->set_image("busybox");
     },
     "0a 38 0a 08 'sha256:1' 12 09 'busybox:1' 1a 10 'busybox@sha256:2' 20 80 e4 97 d0 12 "
     "3a 09 0a 07 'busybox'"},
    {"no such image", [](runtime::v1::ImageStatusResponse &) {}, ""},
};

const Golden<runtime::v1::AttachRequest> kAttachRequests[] = {
    {"stdin, stdout and stderr without tty",
     [](runtime::v1::AttachRequest &m) {
         m.set_container_id("c1");
         m.set_stdin(true);
         // Setting false leaves no trace in the bytes: tag 18 is missing here and appears in the
         // next row, where tty is true.
         m.set_tty(false);
         m.set_stdout(true);
         m.set_stderr(true);
     },
     "0a 02 'c1' 10 01 20 01 28 01"},
    {"tty only", [](runtime::v1::AttachRequest &m) { m.set_tty(true); }, "18 01"},
};

const Golden<runtime::v1::AttachResponse> kAttachResponses[] = {
    {"url", [](runtime::v1::AttachResponse &m) { m.set_url("/attach/x"); }, "0a 09 '/attach/x'"},
};

TEST(CriSchema, GoldenBytes)
{
    expect_golden(kVersionRequests);
    expect_golden(kVersionResponses);
    expect_golden(kListRequests);
    expect_golden(kListResponses);
    expect_golden(kStatusRequests);
    expect_golden(kStatusResponses);
    expect_golden(kSandboxRequests);
    expect_golden(kSandboxResponses);
    expect_golden(kImageRequests);
    expect_golden(kImageSpecs);
    expect_golden(kImageResponses);
    expect_golden(kAttachRequests);
    expect_golden(kAttachResponses);
}

// Fields 3, 6 and 7 are unknown to this Container. They survive a read and a write, but move
// behind the known fields, so 2a 01 'i' comes ahead of 1a 05 in the output. In the last row ff is
// not valid UTF-8, which proto3 refuses while parsing.
const Reread<runtime::v1::Container> kContainers[] = {
    {"fields of a full runtime that are not read here are kept and written after the known ones",
     "0a 02 'c1' 1a 05 0a 03 'web' 2a 01 'i' 30 01 38 05", true, "0a 02 'c1' 2a 01 'i' 1a 05 0a 03 'web' 30 01 38 05",
     [](const runtime::v1::Container &m) {
         EXPECT_EQ(m.id(), "c1");
         EXPECT_EQ(m.image_ref(), "i");
     }},
    {"invalid UTF-8 in a proto3 string fails the parse", "0a 01 ff", false, nullptr},
};

// 7 is outside the declared states 0 to 3, yet it is stored and written back in place. Code that
// switches on the state has to expect such numbers.
const Reread<runtime::v1::ContainerStateValue> kStates[] = {
    {"an undeclared state stays in the field (open enum)", "08 07", true, "08 07",
     [](const runtime::v1::ContainerStateValue &m) { EXPECT_EQ((int)m.state(), 7); }},
};

// A map travels as repeated entries, so a sender may repeat a key or leave out a value. When
// written again, an entry carries both parts, hence 62 03 grows to 62 05 with 12 00 for the empty
// value. The row with several labels gives no output bytes, because their order is not fixed.
const Reread<runtime::v1::ContainerStatus> kStatuses[] = {
    {"a repeated map key: the later entry wins", "62 06 0a 01 'a' 12 01 'b' 62 06 0a 01 'a' 12 01 'c'", true,
     "62 06 0a 01 'a' 12 01 'c'",
     [](const runtime::v1::ContainerStatus &m) {
         ASSERT_EQ(m.labels().size(), 1u);
         EXPECT_EQ(m.labels().at("a"), "c");
     }},
    {"a map entry without value", "62 03 0a 01 'a'", true, "62 05 0a 01 'a' 12 00",
     [](const runtime::v1::ContainerStatus &m) { EXPECT_EQ(m.labels().at("a"), ""); }},
    {"several labels and annotations",
     "62 06 0a 01 'a' 12 01 'b' 62 06 0a 01 'c' 12 01 'd' 6a 07 0a 01 'x' 12 02 'yz'", true, nullptr,
     [](const runtime::v1::ContainerStatus &m) {
         // The size is asserted first, so that a wrong count ends the check before at() is asked
         // for a key that may be missing.
         ASSERT_EQ(m.labels().size(), 2u);
         EXPECT_EQ(m.labels().at("a"), "b");
         EXPECT_EQ(m.labels().at("c"), "d");
         EXPECT_EQ(m.annotations().at("x"), "yz");
     }},
    {"fields sent with their default values are not written again", "0a 00 18 00 20 00", true, "",
     [](const runtime::v1::ContainerStatus &m) { EXPECT_FALSE(m.has_metadata()); }},
};

TEST(CriSchema, ReadingRuntimeReplies)
{
    expect_reread(kContainers);
    expect_reread(kStates);
    expect_reread(kStatuses);
}

TEST(CriSchema, TruncatedRepliesFail)
{
    expect_cuts_fail<runtime::v1::ListContainersResponse>(
        wire("0a 13 0a 02 'c1' 12 02 'p1' 2a 09 'sha256:ab' 0a 04 0a 02 'c2'"));
    // This reply is a single top-level field, 0a 36 with 54 bytes behind it, so a cut anywhere
    // after the first byte falls inside that field. The image reply below has the same shape.
    expect_cuts_fail<runtime::v1::PodSandboxStatusResponse>(
        wire("0a 36 0a 02 'p1' 2a 15 0a 08 '10.0.0.2' 12 09 0a 07 'fd00::2' 32 09 0a 07 12 05 08 02 22 01 't' "
             "3a 06 0a 01 'l' 12 01 '1' 42 06 0a 01 'n' 12 01 '2'"));
    expect_cuts_fail<runtime::v1::ImageStatusResponse>(
        wire("0a 38 0a 08 'sha256:1' 12 09 'busybox:1' 1a 10 'busybox@sha256:2' 20 80 e4 97 d0 12 "
             "3a 09 0a 07 'busybox'"));
}

// Empty input is a valid proto3 message, and parsing it must leave no containers. In the second
// case a merge would keep label a and the info entry next to the new id c9.
TEST(CriSchema, ParseLeavesNothingOfEarlierContent)
{
    expect_parse_replaces<runtime::v1::ListContainersResponse>(
        wire("0a 13 0a 02 'c1' 12 02 'p1' 2a 09 'sha256:ab' 0a 04 0a 02 'c2'"), wire(""));
    expect_parse_replaces<runtime::v1::ContainerStatusResponse>(
        wire("0a 08 62 06 0a 01 'a' 12 01 'b' 12 0a 0a 04 'info' 12 02 '{}'"), wire("0a 04 0a 02 'c9'"));
}

// The lite runtime has no descriptors, but GetTypeName still works there and includes the package.
TEST(CriSchema, TypeNamesCarryThePackage)
{
    EXPECT_EQ(runtime::v1::VersionResponse().GetTypeName(), "runtime.v1.VersionResponse");
    EXPECT_EQ(runtime::v1::ListContainersRequest().GetTypeName(), "runtime.v1.ListContainersRequest");
}

// The two enums share one table because both declare exactly 0 to 3 among the values tried.
TEST(CriSchema, EnumValidity)
{
    const struct {
        int value;
        bool valid;
    } cases[] = {{-1, false}, {0, true}, {1, true}, {2, true}, {3, true}, {4, false}};
    for (const auto &c : cases) {
        EXPECT_EQ(runtime::v1::ContainerState_IsValid(c.value), c.valid) << c.value;
        EXPECT_EQ(runtime::v1::NamespaceMode_IsValid(c.value), c.valid) << c.value;
    }
}

}  // namespace
