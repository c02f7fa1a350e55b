/*
 * Exercises typed documents made of nested dicts and lists: turning text into typed values, adding
 * and reading members, ordering, sorting, searching and merging. The one-letter builders put a
 * document together in a single expression, and show() turns the result back into text, so most
 * checks compare whole documents as strings. The order set by value_less and elem_less carries the
 * rest: sorting follows it, duplicates are removed only between neighbours, and a search told that
 * its input is sorted relies on it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv_dict.h"
#include "kiv_log.h"
#include "kiv_test_support.h"

namespace {

using kiv_dict::dict;
using kiv_dict::elem;
using kiv_dict::list;
using kiv_dict::value;

// Small builders for values and documents.
value B(bool b)
{
    value v;
    v.set_b(b);
    return v;
}
value I(int32_t i)
{
    value v;
    v.set_i(i);
    return v;
}
value S(const std::string &s)
{
    value v;
    v.set_str(s);
    return v;
}
// mutable_list() is called even for no items, so L({}) is a value holding an empty list and
// differs from Empty().
value L(std::vector<value> items)
{
    value v;
    list *l = v.mutable_list();
    for (const value &x : items)
        *l->add_elem() = x;
    return v;
}
// Keeps the given order and does not check for repeated keys, so the tests can build unsorted
// dicts and duplicates on purpose.
value D(std::vector<std::pair<std::string, value>> items)
{
    value v;
    dict *d = v.mutable_dict();
    for (const auto &kv : items) {
        elem *e = d->add_elem();
        e->set_key(kv.first);
        *e->mutable_value() = kv.second;
    }
    return v;
}
// A value with no member set, which show() prints as "-".
value Empty()
{
    return value();
}

// "key=text" for each element, to compare whole documents at a glance.
std::string show(const value &v);
std::string show(const dict &d)
{
    // A size above 1 means something already follows the opening brace, so the blank goes between
    // elements only: {a=1 b=2}.
    std::string s = "{";
    for (const elem &e : d.elem())
        s += (s.size() > 1 ? " " : "") + e.key() + "=" + show(e.value());
    return s + "}";
}
// Tests the kinds in the order in which value_less ranks them, and prints only the first one
// present.
std::string show(const value &v)
{
    if (v.has_b())
        return v.b() ? "true" : "false";
    if (v.has_i())
        return std::to_string(v.i());
    if (v.has_str())
        return "'" + v.str() + "'";
    if (v.has_list()) {
        std::string s = "[";
        for (const value &x : v.list().elem())
            s += (s.size() > 1 ? " " : "") + show(x);
        return s + "]";
    }
    if (v.has_dict())
        return show(v.dict());
    return "-";
}

struct FieldCase {
    const char *text;
    const char *expect;   // show() of the added value, or NULL when nothing is added
    // The log code expected. It tells which rule took the text, also where nothing is added.
    const char *code;
};
// "4.0" is not an integer as a whole text, but as a float it is whole and in range, so the integer
// 4 is stored. "4.5" is not whole and "2147483648" is one above the 32-bit maximum, so both stay
// strings. Only the exact lower-case forms of true, false and null are recognised, while "<no
// value>" is matched in the two letter cases listed.
const FieldCase kFields[] = {
    {"42", "42", "KIV02301"},
    {"-2147483648", "-2147483648", "KIV02301"},
    {"007", "7", "KIV02301"},             // decimal, leading zeros dropped
    {" 7", "7", "KIV02301"},              // the number parsers skip leading blanks
    {"7 ", "'7 '", "KIV02307"},           // but the whole text must be used
    {"4.0", "4", "KIV02302"},
    {"-0.0", "0", "KIV02302"},
    {"0x10", "16", "KIV02302"},           // strtod reads hexadecimal
    {"2147483647.0", "2147483647", "KIV02302"},
    {"4.5", "'4.5'", "KIV02307"},
    {"1e10", "'1e10'", "KIV02307"},       // whole, but beyond 32 bits
    {"2147483648", "'2147483648'", "KIV02307"},
    {"99999999999999999999", "'99999999999999999999'", "KIV02307"},
    {"1e-400", "'1e-400'", "KIV02307"},   // underflows: not the number it reads as
    {"nan", "'nan'", "KIV02307"},
    {"inf", "'inf'", "KIV02307"},
    {"true", "true", "KIV02303"},
    {"false", "false", "KIV02304"},
    {"True", "'True'", "KIV02307"},
    {"FALSE", "'FALSE'", "KIV02307"},
    {"", nullptr, "KIV02300"},
    {"null", nullptr, "KIV02305"},
    {"NULL", "'NULL'", "KIV02307"},
    {"<no value>", nullptr, "KIV02306"},
    {"<NO VALUE>", nullptr, "KIV02306"},
    {"<No Value> ", "'<No Value> '", "KIV02307"},
    {"plain text", "'plain text'", "KIV02307"},
};

TEST(KivDict, AddFieldTypesTheText)
{
    for (const FieldCase &c : kFields) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        dict d;
        KivLogCapture log;
        bool added = kiv_dict_add_field(&d, "k", c.text);
        EXPECT_EQ(added, c.expect != nullptr);
        if (c.expect == nullptr) {
            EXPECT_EQ(d.elem_size(), 0);
        } else {
            ASSERT_EQ(d.elem_size(), 1);
            EXPECT_EQ(d.elem(0).key(), "k");
            EXPECT_EQ(show(d.elem(0).value()), c.expect);
        }
        // Every text leaves exactly one debug record, including those that add no element.
        auto records = log.find(c.code, KIV_LOG_DEBUG);
        ASSERT_EQ(records.size(), 1u) << log.raw();
        EXPECT_EQ(records[0].function, "kiv_dict_add_field");
        EXPECT_NE(records[0].text.find("'k'"), std::string::npos) << records[0].text;
    }
}

// Fixes the exact wording. The labels are padded so that the quoted key starts after nine
// characters in all seven forms.
TEST(KivDict, AddFieldLogTexts)
{
    dict d;
    KivLogCapture log;
    kiv_dict_add_field(&d, "n", "42");
    kiv_dict_add_field(&d, "f", "4.0");
    kiv_dict_add_field(&d, "b", "true");
    kiv_dict_add_field(&d, "s", "x");
    kiv_dict_add_field(&d, "e", "");
    kiv_dict_add_field(&d, "z", "null");
    kiv_dict_add_field(&d, "v", "<no value>");
    EXPECT_TRUE(log.has("KIV02301", KIV_LOG_DEBUG, "    INT  'n': 42"));
    EXPECT_TRUE(log.has("KIV02302", KIV_LOG_DEBUG, "  FLOAT  'f': 4"));
    EXPECT_TRUE(log.has("KIV02303", KIV_LOG_DEBUG, "    BOOL 'b': 'true'"));
    EXPECT_TRUE(log.has("KIV02307", KIV_LOG_DEBUG, "    STR  's': 'x'"));
    EXPECT_TRUE(log.has("KIV02300", KIV_LOG_DEBUG, "  EMPTY  'e': IGNORED"));
    EXPECT_TRUE(log.has("KIV02305", KIV_LOG_DEBUG, "    NULL 'z': IGNORED"));
    EXPECT_TRUE(log.has("KIV02306", KIV_LOG_DEBUG, "NO VALUE 'v': IGNORED"));
}

TEST(KivDict, AddersAppendTypedElements)
{
    dict d;
    kiv_dict_add_bool(&d, "b", false);
    kiv_dict_add_int(&d, "i", -5);
    kiv_dict_add_str(&d, "s", "text");
    // Takes three bytes of the literal, so the zero byte is kept and the c is dropped.
    kiv_dict_add_strn(&d, "n", "a\0bc", 3);
    // The returned pointer leads into d itself, so what is added through it afterwards appears in
    // d.
    dict *sub = kiv_dict_add_dict(&d, "d");
    kiv_dict_add_int(sub, "x", 1);
    list *l = kiv_dict_add_list(&d, "l");
    kiv_dict_list_add_str(l, "one");
    kiv_dict_add_str(kiv_dict_list_add_dict(l), "y", "two");
    kiv_dict_add_int(&d, "i", 6);   // no check for an existing key
    // The zero byte is added as a single character, because a literal containing it would be cut
    // short there.
    EXPECT_EQ(show(d), std::string("{b=false i=-5 s='text' n='a") + '\0' + "b' d={x=1} l=['one' {y='two'}] i=6}");
    EXPECT_EQ(d.elem(3).value().str(), std::string("a\0b", 3));
    // Protobuf reports false here if a required field were left unset in an element, however
    // deeply nested.
    EXPECT_TRUE(d.IsInitialized());
}

TEST(KivDict, AccessorsReturnNullForAbsentMembers)
{
    dict d;
    kiv_dict_add_int(&d, "i", 1);
    kiv_dict_add_str(&d, "s", "x");
    kiv_dict_add_dict(&d, "d");
    kiv_dict_add_list(&d, "l");
    // An element with a key but no value, for the case where the inner message itself is absent.
    d.add_elem()->set_key("novalue");
    const elem &ei = d.elem(0), &es = d.elem(1), &ed = d.elem(2), &el = d.elem(3), &en = d.elem(4);

    EXPECT_EQ(kiv_dict_elem_get_str(&ei), nullptr);   // holds an integer
    EXPECT_STREQ(kiv_dict_elem_get_str(&es), "x");
    EXPECT_EQ(kiv_dict_elem_get_dict(&es), nullptr);
    // Comparing addresses shows that the accessor returns the member in place and not a copy.
    EXPECT_EQ(kiv_dict_elem_get_dict(&ed), &ed.value().dict());
    EXPECT_EQ(kiv_dict_elem_get_list(&el), &el.value().list());
    EXPECT_EQ(kiv_dict_elem_get_list(&ed), nullptr);
    EXPECT_EQ(kiv_dict_elem_get_str(&en), nullptr);
    EXPECT_EQ(kiv_dict_elem_get_str(nullptr), nullptr);
    EXPECT_EQ(kiv_dict_value_get_str(nullptr), nullptr);
    EXPECT_EQ(kiv_dict_value_get_list(nullptr), nullptr);
    EXPECT_EQ(kiv_dict_value_get_dict(nullptr), nullptr);

    // Protobuf's own mutable_ calls create an absent member. These accessors must return null
    // instead, and the has_ checks below confirm that asking left the element unchanged.
    elem *mi = d.mutable_elem(0), *ms = d.mutable_elem(1), *md = d.mutable_elem(2), *ml = d.mutable_elem(3);
    EXPECT_EQ(kiv_dict_elem_mutable_str(mi), nullptr);
    ASSERT_NE(kiv_dict_elem_mutable_str(ms), nullptr);
    *kiv_dict_elem_mutable_str(ms) = "changed";
    EXPECT_EQ(d.elem(1).value().str(), "changed");
    EXPECT_EQ(kiv_dict_elem_mutable_dict(ms), nullptr);
    EXPECT_FALSE(d.elem(1).value().has_dict());   // asking did not create one
    EXPECT_NE(kiv_dict_elem_mutable_dict(md), nullptr);
    EXPECT_NE(kiv_dict_elem_mutable_list(ml), nullptr);
    EXPECT_EQ(kiv_dict_elem_mutable_list(md), nullptr);
    EXPECT_FALSE(d.elem(2).value().has_list());
    EXPECT_EQ(kiv_dict_elem_mutable_str(d.mutable_elem(4)), nullptr);
    EXPECT_FALSE(d.elem(4).has_value());
    EXPECT_EQ(kiv_dict_value_mutable_str(nullptr), nullptr);
}

TEST(KivDict, ValueOrderAcrossAndWithinKinds)
{
    // Ascending; each is less than every later one.
    const value ordered[] = {
        Empty(), B(false), B(true), I(-3), I(0), I(7), S(""), S("a"), S("ab"), S("b"), S("\xC3\xA9"),
        L({}), L({I(1), I(1), I(5)}), L({I(1), I(2)}), L({I(1), I(2), I(0)}), L({S("a")}),
        D({}), D({{"a", I(1)}}), D({{"a", I(2)}}), D({{"b", Empty()}}),
    };
    const size_t n = sizeof ordered / sizeof ordered[0];
    // All pairs are tried in both directions, including each value with itself, so the order must
    // be strict and agree with equality. Lists compare element by element: [1 1 5] precedes [1 2]
    // at the second element, and [1 2] precedes [1 2 0] as its prefix. Bytes count as unsigned,
    // which puts 0xC3 (195) after "b" (98).
    for (size_t i = 0; i < n; i++) {
        for (size_t j = 0; j < n; j++) {
            EXPECT_EQ(value_less(ordered[i], ordered[j]), i < j) << show(ordered[i]) << " < " << show(ordered[j]);
            EXPECT_EQ(value_equal(ordered[i], ordered[j]), i == j) << show(ordered[i]) << " == " << show(ordered[j]);
        }
    }
    // A value with several members counts as its first kind (b before i).
    value both = B(true);
    // Setting i leaves b in place, so the value now holds two members. By the integers alone, -100
    // would not be less than -1000.
    both.set_i(-100);
    EXPECT_TRUE(value_less(both, I(-1000)));
    EXPECT_TRUE(value_equal(both, B(true)));
}

TEST(KivDict, ListSortOrdersKindsAndValues)
{
    value v = L({D({{"k", I(1)}}), S("b"), L({I(1), I(2), I(0)}), I(2), B(true), L({I(1), I(2)}), I(-1),
                 B(false), S("a"), L({I(1), I(1), I(5)})});
    // The flags apply to the outer list only; with 0 for the nested ones, the inner lists keep
    // their element order.
    kiv_dict_list_sort(v.mutable_list(), KIV_DICT_SORT, 0, 0);
    EXPECT_EQ(show(v), "[false true -1 2 'a' 'b' [1 1 5] [1 2] [1 2 0] {k=1}]");
}

TEST(KivDict, ListUniqueKeepsTheFirstOfAdjacentEqualValues)
{
    value v = L({I(1), I(1), S("x"), I(1), S("x"), S("x")});
    kiv_dict_list_sort(v.mutable_list(), KIV_DICT_UNIQUE, 0, 0);
    EXPECT_EQ(show(v), "[1 'x' 1 'x']");   // only adjacent runs
    // Sorting first brings equal values together: [1 'x' 1 'x'] becomes [1 1 'x' 'x'], and then
    // each run shrinks to one.
    kiv_dict_list_sort(v.mutable_list(), KIV_DICT_SORT | KIV_DICT_UNIQUE, 0, 0);
    EXPECT_EQ(show(v), "[1 'x']");
}

// Orders by the integer member "n" only (an absent one counts as 0).
bool n_less(const value &a, const value &b)
{
    // Searched as unsorted, so the place of "n" within the dict does not matter.
    const elem *x = kiv_dict_find(&a.dict(), "n", false), *y = kiv_dict_find(&b.dict(), "n", false);
    return (x ? x->value().i() : 0) < (y ? y->value().i() : 0);
}

// Derived from n_less, so values that count as equal are neighbours after a sort by n_less.
bool n_equal(const value &a, const value &b)
{
    return !n_less(a, b) && !n_less(b, a);
}

TEST(KivDict, ListSortByAComparatorKeepsEqualValuesInOrder)
{
    value v = L({D({{"n", I(2)}, {"t", S("a")}}), D({{"n", I(1)}, {"t", S("b")}}), D({{"n", I(2)}, {"t", S("c")}}),
                 D({{"t", S("d")}}), D({{"n", I(1)}, {"t", S("e")}})});
    // The sort must be stable: 'a' and 'c' both have n=2 and keep their order, and 'd' without an
    // n comes first as 0. Without an equality function nothing is removed.
    kiv_dict_list_sort_by(v.mutable_list(), n_less, nullptr);
    EXPECT_EQ(show(v), "[{t='d'} {n=1 t='b'} {n=1 t='e'} {n=2 t='a'} {n=2 t='c'}]");
    kiv_dict_list_sort_by(v.mutable_list(), n_less, n_equal);
    EXPECT_EQ(show(v), "[{t='d'} {n=1 t='b'} {n=2 t='a'}]");   // the first of each run
    // A null list must be accepted and do nothing.
    kiv_dict_list_sort_by(nullptr, n_less, n_equal);
}

TEST(KivDict, FindOnUnsortedAndSortedDicts)
{
    dict d;
    kiv_dict_add_int(&d, "b", 9);
    kiv_dict_add_int(&d, "a", 5);
    kiv_dict_add_int(&d, "b", 3);
    kiv_dict_add_str(&d, "ab", "x");

    const elem *e = kiv_dict_find(&d, "b", false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value().i(), 9);   // the first in stored order
    EXPECT_EQ(kiv_dict_find(&d, "", false), nullptr);
    EXPECT_EQ(kiv_dict_find(&d, nullptr, false), nullptr);
    EXPECT_EQ(kiv_dict_find(nullptr, "b", false), nullptr);
    EXPECT_EQ(kiv_dict_find(&d, "c", false), nullptr);

    // Elements sort by key and then by value, so b=3 moves ahead of b=9, and removal by key keeps
    // the first of the two.
    kiv_dict_sort(&d, KIV_DICT_SORT | KIV_DICT_UNIQUE, 0, 0);
    EXPECT_EQ(show(d), "{a=5 ab='x' b=3}");   // the smaller value survives
    // On a sorted dict both ways of searching must agree. The absent keys would fall in the middle
    // ("aa"), past the end ("c") and before the start ("0").
    for (bool sorted : {true, false}) {
        e = kiv_dict_find(&d, "b", sorted);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->value().i(), 3);
        ASSERT_NE(kiv_dict_find(&d, "ab", sorted), nullptr);
        EXPECT_EQ(kiv_dict_find(&d, "aa", sorted), nullptr);
        EXPECT_EQ(kiv_dict_find(&d, "c", sorted), nullptr);
        EXPECT_EQ(kiv_dict_find(&d, "0", sorted), nullptr);
    }
    // The pointer leads into the dict, so the change below is visible through d.
    elem *m = kiv_dict_find_mutable(&d, "a", true);
    ASSERT_NE(m, nullptr);
    m->mutable_value()->set_i(6);
    EXPECT_EQ(d.elem(0).value().i(), 6);
}

TEST(KivDict, FindElementAndValueWithAComparator)
{
    dict d;
    kiv_dict_add_int(&d, "a", 1);
    kiv_dict_add_int(&d, "b", 2);
    kiv_dict_add_int(&d, "b", 4);
    kiv_dict_add_int(&d, "c", 3);

    elem probe;
    probe.set_key("b");
    *probe.mutable_value() = I(4);
    // A sorted search takes a less-than function and an unsorted one an equality function.
    // elem_less compares key and value, so it passes over b=2 and reaches b=4 at index 2.
    const elem *e = kiv_dict_find_elem(&d, &probe, elem_less, true);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, &d.elem(2));
    e = kiv_dict_find_elem(&d, &probe, elem_key_less, true);   // lower bound by key only
    EXPECT_EQ(e, &d.elem(1));
    e = kiv_dict_find_elem(&d, &probe, elem_equal, false);
    EXPECT_EQ(e, &d.elem(2));
    e = kiv_dict_find_elem(&d, &probe, elem_key_equal, false);
    EXPECT_EQ(e, &d.elem(1));
    *probe.mutable_value() = I(5);
    // The first element not less than b=5 is c=3. It is not equal to the probe, so the answer must
    // be null and not that neighbour.
    EXPECT_EQ(kiv_dict_find_elem(&d, &probe, elem_less, true), nullptr);
    EXPECT_EQ(kiv_dict_find_elem(&d, &probe, elem_equal, false), nullptr);
    EXPECT_EQ(kiv_dict_find_elem(nullptr, &probe, elem_equal, false), nullptr);
    EXPECT_EQ(kiv_dict_find_elem(&d, nullptr, elem_equal, false), nullptr);

    // Already in value_less order, as integers rank before strings; the sorted searches below
    // depend on that.
    value l = L({I(1), I(3), S("x")});
    value x = S("x");
    EXPECT_EQ(kiv_dict_list_find_value(&l.list(), &x, value_less, true), &l.list().elem(2));
    EXPECT_EQ(kiv_dict_list_find_value(&l.list(), &x, value_equal, false), &l.list().elem(2));
    value two = I(2);
    EXPECT_EQ(kiv_dict_list_find_value(&l.list(), &two, value_less, true), nullptr);
    EXPECT_EQ(kiv_dict_list_find_value(&l.list(), &two, value_equal, false), nullptr);
}

TEST(KivDict, NestedSortUsesTheNestedFlags)
{
    value doc = D({{"z", D({{"y", I(2)}, {"x", I(1)}, {"x", I(0)}})},
                   {"a", L({I(3), I(1), I(3), D({{"q", I(1)}, {"p", I(1)}})})},
                   {"m", I(0)}});
    // A copy, so that the second half can start again from the unsorted document.
    dict d = doc.dict();
    // The flags are for this dict, for nested dicts and for nested lists, in that order. Nested
    // dicts lose duplicates, so x=1 goes and x=0 stays. Nested lists are only sorted, so 3 remains
    // twice. The dict inside the list is reached as well.
    kiv_dict_sort(&d, KIV_DICT_SORT, KIV_DICT_SORT | KIV_DICT_UNIQUE, KIV_DICT_SORT);
    EXPECT_EQ(show(d), "{a=[1 3 3 {p=1 q=1}] m=0 z={x=0 y=2}}");

    // Without nested flags only the top level moves.
    d = doc.dict();
    kiv_dict_sort(&d, KIV_DICT_SORT, 0, 0);
    EXPECT_EQ(show(d), "{a=[3 1 3 {q=1 p=1}] m=0 z={y=2 x=1 x=0}}");
}

TEST(KivDict, MergeKeepsTheDictsOwnElements)
{
    struct Case {
        value mine, other;
        const char *expect;
    };
    // Inputs may be unsorted and hold repeated keys. Within one side the smaller value survives:
    // a=0 over a=1, and b=0 over b=1. Between the sides the dict's own element wins whatever its
    // value, so 'mine' stays although true ranks lower.
    const Case cases[] = {
        {D({{"a", I(1)}, {"c", I(3)}}), D({{"a", I(2)}, {"b", I(2)}}), "{a=1 b=2 c=3}"},
        {D({{"c", I(3)}, {"a", I(1)}}), D({{"b", I(2)}, {"a", I(2)}, {"d", S("x")}}), "{a=1 b=2 c=3 d='x'}"},
        {D({}), D({{"b", I(2)}, {"a", I(1)}, {"a", I(0)}}), "{a=0 b=2}"},
        {D({{"k", S("mine")}}), D({{"k", B(true)}}), "{k='mine'}"},   // own wins over a smaller value
        {D({{"b", I(1)}, {"b", I(0)}}), D({}), "{b=0}"},
    };
    for (const Case &c : cases) {
        dict d = c.mine.dict();
        kiv_dict_merge(&d, &c.other.dict(), false);
        EXPECT_EQ(show(d), c.expect) << show(c.mine) << " + " << show(c.other);
    }

    dict d = D({{"b", I(2)}, {"a", I(1)}, {"b", I(1)}}).dict();
    kiv_dict_merge(&d, nullptr, false);   // only sorts and de-duplicates
    EXPECT_EQ(show(d), "{a=1 b=1}");

    // Both already sorted: merged as they are.
    d = D({{"a", I(1)}, {"c", I(3)}}).dict();
    dict other = D({{"a", I(9)}, {"b", I(2)}}).dict();
    // Passing true promises that both sides are sorted already. The own a=1 still wins over a=9,
    // and the check on other shows that the source is left unchanged.
    kiv_dict_merge(&d, &other, true);
    EXPECT_EQ(show(d), "{a=1 b=2 c=3}");
    EXPECT_EQ(show(other), "{a=9 b=2}");
}

// EXPECT_DEATH runs each statement in a child process, so d in this one stays empty. The expected
// text comes from protobuf's check on setting a string from a null pointer.
TEST(KivDictDeathTest, NullKeyOrStringEndsTheProcess)
{
    dict d;
    EXPECT_DEATH(kiv_dict_add_int(&d, nullptr, 1), "CHECK failed: value != NULL");
    EXPECT_DEATH(kiv_dict_add_str(&d, "k", nullptr), "CHECK failed: value != NULL");
    EXPECT_DEATH(kiv_dict_add_field(&d, nullptr, "1"), "CHECK failed: value != NULL");
}

}  // namespace
