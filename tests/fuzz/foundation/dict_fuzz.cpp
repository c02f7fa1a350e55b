// Dict documents arrive from the controller (request headers of the data
// transport, configuration values) and typed values from outside text (the
// container runtimes' fields). Two serialised dicts and a text: parse, sort,
// de-duplicate, look up, merge, type the text. Beyond the sanitizers: the
// order is a strict order on the values seen, a sorted unique dict has rising
// keys, the binary search finds what the scan finds, and a merge keeps every
// key with the dict's own element winning.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/fuzz_library.h"
#include "kiv_dict.h"

using kiv_dict::dict;
using kiv_dict::elem;
using kiv_dict::value;

static void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "dict: %s\n", what);
        abort();
    }
}

// Irreflexive and asymmetric on every pair of values met at the top level;
// equality agrees with the order.
static void check_order(const dict &d)
{
    int n = d.elem_size() < 16 ? d.elem_size() : 16;
    for (int i = 0; i < n; i++) {
        const value &a = d.elem(i).value();
        check(!value_less(a, a), "a value is less than itself");
        for (int j = 0; j < n; j++) {
            const value &b = d.elem(j).value();
            bool ab = value_less(a, b), ba = value_less(b, a);
            check(!(ab && ba), "two values are each less than the other");
            if (value_equal(a, b))
                check(!ab && !ba, "equal values are ordered");
            check(elem_less(d.elem(i), d.elem(j)) != elem_less(d.elem(j), d.elem(i)) ||
                      !elem_less(d.elem(i), d.elem(j)),
                  "two elements are each less than the other");
        }
    }
}

static void check_sorted_unique(const dict &d)
{
    for (int i = 1; i < d.elem_size(); i++)
        check(d.elem(i - 1).key() < d.elem(i).key(), "keys of a sorted unique dict do not rise");
}

static void check_lookups(const dict &sorted)
{
    for (int i = 0; i < sorted.elem_size(); i++) {
        const std::string &key = sorted.elem(i).key();
        if (key.empty() || key.find('\0') != std::string::npos)
            continue;
        const elem *by_search = kiv_dict_find(&sorted, key.c_str(), true);
        const elem *by_scan = kiv_dict_find(&sorted, key.c_str(), false);
        check(by_search == &sorted.elem(i) && by_scan == by_search, "lookups disagree");
        check(kiv_dict_find_elem(&sorted, &sorted.elem(i), elem_key_less, true) == &sorted.elem(i),
              "element lookup misses");
    }
}

static void check_merge(const dict &own, const dict &other)
{
    dict merged = own;
    kiv_dict_merge(&merged, &other, false);
    check_sorted_unique(merged);
    for (const dict *source : {&own, &other}) {
        for (const elem &e : source->elem()) {
            if (e.key().empty() || e.key().find('\0') != std::string::npos)
                continue;
            check(kiv_dict_find(&merged, e.key().c_str(), true) != NULL, "a merge lost a key");
        }
    }
    for (const elem &m : merged.elem()) {
        bool in_own = false, from_own = false;
        for (const elem &e : own.elem()) {
            if (e.key() == m.key()) {
                in_own = true;
                from_own = from_own || value_equal(e.value(), m.value());
            }
        }
        check(!in_own || from_own, "a merge let the other dict's element win");
    }
}

static void check_field(const std::string &text)
{
    dict d;
    bool added = kiv_dict_add_field(&d, "k", text.c_str());
    check(added == (d.elem_size() == 1), "add_field result and content disagree");
    if (!added)
        return;
    const value &v = d.elem(0).value();
    if (v.has_i()) {
        // A number only when the whole text reads as exactly that number.
        char *end = NULL;
        double real = strtod(text.c_str(), &end);
        check(*end == '\0' && real == (double)v.i(), "an integer that the text does not hold");
    } else if (v.has_str()) {
        check(v.str() == text, "a string that is not the text");
    } else {
        check(v.has_b() && text == (v.b() ? "true" : "false"), "a bool that the text does not spell");
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (fuzz_quiet_log(), true);
    (void)quiet;
    FuzzedDataProvider in(data, size);
    int32_t flags = in.ConsumeIntegralInRange<int32_t>(0, 3);
    int32_t dict_flags = in.ConsumeIntegralInRange<int32_t>(0, 3);
    int32_t list_flags = in.ConsumeIntegralInRange<int32_t>(0, 3);
    std::string text = in.ConsumeRandomLengthString(64);
    std::string first = in.ConsumeRandomLengthString(size);
    std::string second = in.ConsumeRemainingBytesAsString();

    check_field(text.c_str());

    dict own, other;
    if (!own.ParsePartialFromString(first))
        return 0;
    if (!other.ParsePartialFromString(second))
        other.Clear();
    check_order(own);

    dict sorted = own;
    kiv_dict_sort(&sorted, KIV_DICT_SORT | KIV_DICT_UNIQUE, dict_flags, list_flags);
    check_sorted_unique(sorted);
    check_lookups(sorted);

    dict shaped = own;
    kiv_dict_sort(&shaped, flags, dict_flags, list_flags);
    check(shaped.elem_size() <= own.elem_size(), "a sort added elements");

    check_merge(own, other);
    return 0;
}
