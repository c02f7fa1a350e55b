// Dict documents: the host document and the upload request headers.
#include <gtest/gtest.h>

#include <climits>

#include "../proto/dict.piqi.pb.h"
#include "proto_wire.h"

using namespace kiv_test;

namespace {

// Checks how dict documents, in which values can hold further dicts and lists, are written and
// read at various depths. This helper appends an element and returns its value, which stays owned
// by the dict; the value is present from then on, even if nothing is set in it. The tables and
// tests build on it to cover exact bytes, missing keys, cut input, deep nesting and invalid text.
// A key is required in an element wherever it sits, so one bad element deep inside makes the whole
// document fail.
kiv_dict::value *add_elem(kiv_dict::dict &d, const char *key)
{
    kiv_dict::elem *e = d.add_elem();
    e->set_key(key);
    return e->mutable_value();
}

const Golden<kiv_dict::dict> kDicts[] = {
    {"empty", [](kiv_dict::dict &) {}, ""},
    {"one string", [](kiv_dict::dict &d) { add_elem(d, "a")->set_str("b"); }, "0a 08 0a 01 'a' 12 03 1a 01 'b'"},
    {"key without value", [](kiv_dict::dict &d) { d.add_elem()->set_key("k"); }, "0a 03 0a 01 'k'"},
    {"nested list holding an integer and an empty dict",
     [](kiv_dict::dict &d) {
         kiv_dict::list *l = add_elem(d, "k")->mutable_list();
         l->add_elem()->set_i(3);
         // The call is made for its side effect: it marks an empty dict as present, which gives 0a
         // 00 inside the list element.
         l->add_elem()->mutable_dict();
     },
     "0a 0f 0a 01 'k' 12 0a 12 08 0a 02 28 06 0a 02 0a 00"},
    {"element without key", [](kiv_dict::dict &d) { d.add_elem()->mutable_value()->set_b(true); },
     "0a 04 12 02 20 01", false},
};

// Integers are zig-zag encoded: small negative numbers stay short.
const Golden<kiv_dict::value> kValues[] = {
    {"i = -1", [](kiv_dict::value &v) { v.set_i(-1); }, "28 01"},
    {"i = 1", [](kiv_dict::value &v) { v.set_i(1); }, "28 02"},
    {"i = 0", [](kiv_dict::value &v) { v.set_i(0); }, "28 00"},
    {"i = -64", [](kiv_dict::value &v) { v.set_i(-64); }, "28 7f"},
    {"i = 64", [](kiv_dict::value &v) { v.set_i(64); }, "28 80 01"},
    {"i = INT_MAX", [](kiv_dict::value &v) { v.set_i(INT_MAX); }, "28 fe ff ff ff 0f"},
    {"i = INT_MIN", [](kiv_dict::value &v) { v.set_i(INT_MIN); }, "28 ff ff ff ff 0f"},
    {"b", [](kiv_dict::value &v) { v.set_b(true); }, "20 01"},
    {"several members at once",
     [](kiv_dict::value &v) {
         // The members of a value do not exclude each other: all three are written, and false and
         // 0 count because they were set.
         v.set_str("x");
         v.set_b(false);
         v.set_i(0);
     },
     "1a 01 'x' 20 00 28 00"},
};

TEST(DictSchema, GoldenBytes)
{
    expect_golden(kDicts);
    // Zig-zag maps n to 2n, and a negative n to -2n - 1. So -64 becomes 127 and fits one byte, 64
    // becomes 128 and needs 80 01, and INT_MIN becomes 4294967295, which is ff ff ff ff 0f.
    expect_golden(kValues);
}

const Reread<kiv_dict::dict> kDocuments[] = {
    {"an element without key deep inside a nested dict",
     "0a 0d 0a 01 'k' 12 08 0a 06 0a 04 12 02 20 01", false, nullptr},
    {"an element without key inside a dict inside a list",
     "0a 0d 0a 01 'k' 12 08 12 06 0a 04 0a 02 0a 00", false, nullptr},
    {"the same with the key present",
     "0a 10 0a 01 'k' 12 0b 12 09 0a 07 0a 05 0a 03 0a 01 'j'", true,
     "0a 10 0a 01 'k' 12 0b 12 09 0a 07 0a 05 0a 03 0a 01 'j'",
     [](const kiv_dict::dict &d) {
         EXPECT_EQ(d.elem(0).value().list().elem(0).dict().elem(0).key(), "j");
     }},
};

TEST(DictSchema, ReadingDocuments)
{
    expect_reread(kDocuments);
}

// The schema is recursive, so no finite document can set every field. The second list names the
// optional fields that are left unset at the points where the filling stops; a change to the
// filling has to be matched there.
TEST(DictSchema, RequiredKeysAtEveryDepth)
{
    kiv_dict::dict full;
    kiv_dict::value *v = add_elem(full, "k");
    v->set_str("s");
    v->set_b(true);
    v->set_i(-5);
    kiv_dict::value *inner = add_elem(*v->mutable_dict(), "d");
    inner->set_str("t");
    inner->set_b(false);
    inner->set_i(7);
    kiv_dict::value *listed = v->mutable_list()->add_elem();
    listed->set_str("u");
    listed->set_b(true);
    listed->set_i(1);
    add_elem(*listed->mutable_dict(), "e")->set_str("w");
    expect_required_exactly(full, {"elem[0].key", "elem[0].value.dict.elem[0].key",
                                   "elem[0].value.list.elem[0].dict.elem[0].key"},
                            {"elem[0].value.dict.elem[0].value.dict", "elem[0].value.dict.elem[0].value.list",
                             "elem[0].value.list.elem[0].list",
                             "elem[0].value.list.elem[0].dict.elem[0].value.dict",
                             "elem[0].value.list.elem[0].dict.elem[0].value.list",
                             "elem[0].value.list.elem[0].dict.elem[0].value.b",
                             "elem[0].value.list.elem[0].dict.elem[0].value.i"});
}

TEST(DictSchema, TruncationAndReuse)
{
    const std::string nested = wire("0a 0f 0a 01 'k' 12 0a 12 08 0a 02 28 06 0a 02 0a 00");
    expect_cuts_fail<kiv_dict::dict>(nested);
    expect_cuts_fail<kiv_dict::value>(wire("1a 01 'x' 20 00 28 ff ff ff ff 0f"));
    expect_parse_replaces<kiv_dict::dict>(nested, wire("0a 03 0a 01 'z'"));
    // The first input sets str, b, i, list and dict, so each of them could be left behind; after
    // the second only i = -1 may remain.
    expect_parse_replaces<kiv_dict::value>(wire("1a 01 'x' 20 01 28 02 12 00 0a 00"), wire("28 01"));
}

// value{list{value{list{... value{i = 1}}}}}, `levels` lists deep, encoded by hand.
std::string nested_lists(int levels)
{
    // Puts a tag and a varint length before the payload. The loop emits seven bits at a time,
    // lowest first, and at least one byte: 200 becomes c8 01. Lengths above 127 do occur, from the
    // 32nd level on.
    auto wrap = [](uint8_t tag, const std::string &payload) {
        std::string out(1, (char)tag);
        for (size_t n = payload.size(); ; n >>= 7) {
            out.push_back((char)((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
            if (n <= 0x7f)
                break;
        }
        return out + payload;
    };
    std::string v = wire("28 02");
    // Each round adds two messages, the list element (0a) and the list around it (12), so the
    // message depth is twice the number of levels.
    for (int k = 0; k < levels; k++)
        v = wrap(0x12, wrap(0x0a, v));
    return v;
}

// Protobuf stops at 100 nested messages by default. The two depths lie on either side of that: 80
// passes and 120 fails.
TEST(DictSchema, NestingBeyondTheRecursionLimitFails)
{
    kiv_dict::value v;
    ASSERT_TRUE(read(v, nested_lists(40)));  // 80 messages deep
    const kiv_dict::value *at = &v;
    for (int k = 0; k < 40; k++)
        at = &at->list().elem(0);
    EXPECT_EQ(at->i(), 1);
    EXPECT_FALSE(read(v, nested_lists(60)));  // 120 messages deep
}

TEST(DictSchema, InvalidUtf8IsKeptAndReported)
{
    expect_bad_utf8_kept<kiv_dict::dict>(wire("0a 03 0a 01 ff"), "kiv_dict.elem.key");
    // The first element is well formed and the second holds 80, a continuation byte with no start,
    // so the check must reach beyond the first element.
    expect_bad_utf8_kept<kiv_dict::dict>(wire("0a 07 0a 01 'k' 12 02 1a 00 0a 08 0a 01 'j' 12 03 1a 01 80"),
                                         "kiv_dict.value.str");
}

TEST(DictSchemaDeathTest, CheckedOperationsEndTheProcess)
{
    kiv_dict::dict d;
    add_elem(d, "a");
    KIV_EXPECT_PROCESS_DIES(d.mutable_elem(0)->set_key(static_cast<const char *>(nullptr)));
    KIV_EXPECT_PROCESS_DIES((void)d.elem(1));
    KIV_EXPECT_PROCESS_DIES(d.MergeFrom(d));
}

}  // namespace
