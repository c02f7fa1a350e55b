/*
 * Compares, reads, fills, searches, sorts and merges dictionaries and lists held as protobuf
 * messages. A dictionary is a repeated field of key and value elements, so nothing stops duplicate
 * keys or keeps an order while elements are added. Sorting brings in the order that the binary
 * searches and the merge depend on, and de-duplication relies on it to place equal items side by
 * side. All of them share one set of comparison functions, which order by key bytes first and then
 * by value, recursing into nested containers.
 */
#include "kiv_dict.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "kiv_log.h"
#include "kiv_system.h"

using kiv_dict::dict;
using kiv_dict::elem;
using kiv_dict::list;
using kiv_dict::value;

// The order of these constants is the sort order between values of different kinds, so moving one
// changes how mixed lists sort.
enum value_kind { KIND_EMPTY, KIND_BOOL, KIND_INT, KIND_STR, KIND_LIST, KIND_DICT };

static value_kind kind_of(const value &v)
{
    if (v.has_b())
        return KIND_BOOL;
    if (v.has_i())
        return KIND_INT;
    if (v.has_str())
        return KIND_STR;
    if (v.has_list())
        return KIND_LIST;
    if (v.has_dict())
        return KIND_DICT;
    return KIND_EMPTY;
}

// A strict ordering usable with std::sort. The kind decides first, so the integer 10 comes before
// the string "1"; within a kind false precedes true and strings go by bytes. Containers compare
// item by item, a shorter one first when it is a prefix: [1], [1, 2], [2].
bool value_less(const value &a, const value &b)
{
    value_kind ka = kind_of(a);
    value_kind kb = kind_of(b);
    if (ka != kb)
        return ka < kb;
    switch (ka) {
    case KIND_BOOL:
        return !a.b() && b.b();
    case KIND_INT:
        return a.i() < b.i();
    case KIND_STR:
        return a.str().compare(b.str()) < 0;
    case KIND_LIST:
        return std::lexicographical_compare(a.list().elem().begin(), a.list().elem().end(),
                                            b.list().elem().begin(), b.list().elem().end(), value_less);
    case KIND_DICT:
        return std::lexicographical_compare(a.dict().elem().begin(), a.dict().elem().end(),
                                            b.dict().elem().begin(), b.dict().elem().end(), elem_less);
    case KIND_EMPTY:
        break;
    }
    return false;
}

// Both ends are passed to std::equal, so containers of different length are unequal. Order counts
// as well: two dictionaries with the same elements in another order differ until both are sorted.
bool value_equal(const value &a, const value &b)
{
    value_kind k = kind_of(a);
    if (k != kind_of(b))
        return false;
    switch (k) {
    case KIND_BOOL:
        return a.b() == b.b();
    case KIND_INT:
        return a.i() == b.i();
    case KIND_STR:
        return a.str() == b.str();
    case KIND_LIST:
        return std::equal(a.list().elem().begin(), a.list().elem().end(), b.list().elem().begin(),
                          b.list().elem().end(), value_equal);
    case KIND_DICT:
        return std::equal(a.dict().elem().begin(), a.dict().elem().end(), b.dict().elem().begin(),
                          b.dict().elem().end(), elem_equal);
    case KIND_EMPTY:
        break;
    }
    return true;
}

// Ignores the value, so elements with the same key tie; the merge relies on this. Comparison is by
// bytes, which puts "B" before "a".
bool elem_key_less(const elem &a, const elem &b)
{
    return a.key().compare(b.key()) < 0;
}

// An absent value reads as the default instance, which holds no member: the
// empty value.
bool elem_less(const elem &a, const elem &b)
{
    int c = a.key().compare(b.key());
    if (c != 0)
        return c < 0;
    return value_less(a.value(), b.value());
}

bool elem_key_equal(const elem &a, const elem &b)
{
    return a.key() == b.key();
}

bool elem_equal(const elem &a, const elem &b)
{
    return a.key() == b.key() && value_equal(a.value(), b.value());
}

// --- accessors ---

const char *kiv_dict_value_get_str(const value *v)
{
    return v != NULL && v->has_str() ? v->str().c_str() : NULL;
}

const list *kiv_dict_value_get_list(const value *v)
{
    return v != NULL && v->has_list() ? &v->list() : NULL;
}

const dict *kiv_dict_value_get_dict(const value *v)
{
    return v != NULL && v->has_dict() ? &v->dict() : NULL;
}

// Turns a missing element and an element without a value into NULL, which the value accessors
// accept, so lookups can be chained without checks.
static const value *elem_value(const elem *e)
{
    return e != NULL && e->has_value() ? &e->value() : NULL;
}

const char *kiv_dict_elem_get_str(const elem *e)
{
    return kiv_dict_value_get_str(elem_value(e));
}

const list *kiv_dict_elem_get_list(const elem *e)
{
    return kiv_dict_value_get_list(elem_value(e));
}

const dict *kiv_dict_elem_get_dict(const elem *e)
{
    return kiv_dict_value_get_dict(elem_value(e));
}

// The presence test comes first because protobuf's mutable_ calls create the member when it is
// absent: a mere query would change the value.
std::string *kiv_dict_value_mutable_str(value *v)
{
    return v != NULL && v->has_str() ? v->mutable_str() : NULL;
}

dict *kiv_dict_value_mutable_dict(value *v)
{
    return v != NULL && v->has_dict() ? v->mutable_dict() : NULL;
}

list *kiv_dict_value_mutable_list(value *v)
{
    return v != NULL && v->has_list() ? v->mutable_list() : NULL;
}

static value *elem_mutable_value(elem *e)
{
    return e != NULL && e->has_value() ? e->mutable_value() : NULL;
}

std::string *kiv_dict_elem_mutable_str(elem *e)
{
    return kiv_dict_value_mutable_str(elem_mutable_value(e));
}

dict *kiv_dict_elem_mutable_dict(elem *e)
{
    return kiv_dict_value_mutable_dict(elem_mutable_value(e));
}

list *kiv_dict_elem_mutable_list(elem *e)
{
    return kiv_dict_value_mutable_list(elem_mutable_value(e));
}

// --- adders ---

// A NULL key or string is a caller's bug; the generated setters would fail on
// it in a way that depends on the protobuf release, so it is stopped here.
static void check_not_null(const void *p)
{
    if (p == NULL) {
        kiv_system_fatal(EINVAL, "CHECK failed: value != NULL: ");
        abort();
    }
}

// Appends without looking for the key, so adding it twice keeps both elements. It also ends any
// sorted order: sort again before searching with `sorted` set.
static value *add_value(dict *d, const char *key)
{
    check_not_null(key);
    elem *e = d->add_elem();
    e->set_key(key);
    return e->mutable_value();
}

void kiv_dict_add_bool(dict *d, const char *key, bool b)
{
    add_value(d, key)->set_b(b);
}

void kiv_dict_add_int(dict *d, const char *key, int32_t i)
{
    add_value(d, key)->set_i(i);
}

void kiv_dict_add_str(dict *d, const char *key, const char *str)
{
    check_not_null(str);
    add_value(d, key)->set_str(str);
}

// Takes the length instead of stopping at a zero byte, so binary data is kept whole. `bytes` must
// not be NULL even for length 0.
void kiv_dict_add_strn(dict *d, const char *key, const char *bytes, size_t length)
{
    check_not_null(bytes);
    add_value(d, key)->set_str(bytes, length);
}

// Asking for the mutable member marks it as present, so a dictionary that is never filled still
// reads as a dictionary, not as an empty value.
dict *kiv_dict_add_dict(dict *d, const char *key)
{
    return add_value(d, key)->mutable_dict();
}

list *kiv_dict_add_list(dict *d, const char *key)
{
    return add_value(d, key)->mutable_list();
}

void kiv_dict_list_add_str(list *l, const char *str)
{
    check_not_null(str);
    l->add_elem()->set_str(str);
}

dict *kiv_dict_list_add_dict(list *l)
{
    return l->add_elem()->mutable_dict();
}

// Guesses the type from the text, trying integer, whole-number float, boolean and then the ignored
// words before settling for a string. The result tells whether an element was added; when it is
// false the key stays absent.
bool kiv_dict_add_field(dict *d, const char *key, const char *text)
{
    check_not_null(key);
    check_not_null(text);
    if (text[0] == '\0') {
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV02300", 0, 0, "  EMPTY  '%s': IGNORED", key);
        return false;
    }
    size_t length = strlen(text);
    char *end = NULL;

    // The number parsers skip leading blanks, so " 7" is the integer 7; the
    // whole text must be used, so "7 " stays a string.
    errno = 0;
    // Base 10 accepts leading zeros, so "007" becomes 7. "3000000000" parses but exceeds 32 bits;
    // the float attempt rejects it for the same reason and it stays a string.
    long long ll = strtoll(text, &end, 10);
    if (errno == 0 && end == text + length && ll >= INT32_MIN && ll <= INT32_MAX) {
        kiv_dict_add_int(d, key, (int32_t)ll);
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV02301", 0, 0, "    INT  '%s': %lld", key, ll);
        return true;
    }
    errno = 0;
    // Catches whole numbers in other notations: "4.0" gives 4, "1e3" gives 1000 and "0x10" gives
    // 16. "2.5" fails the floor test, and "nan" fails the range tests, so both end up as strings.
    double real = strtod(text, &end);
    if (errno == 0 && end == text + length && real >= -2147483648.0 && real <= 2147483647.0 && real == std::floor(real)) {
        kiv_dict_add_int(d, key, (int32_t)real);
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV02302", 0, 0, "  FLOAT  '%s': %lld", key, (long long)real);
        return true;
    }
    // Case matters here: "True" is stored as a string.
    if (strcmp(text, "true") == 0) {
        kiv_dict_add_bool(d, key, true);
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV02303", 0, 0, "    BOOL '%s': '%s'", key, text);
        return true;
    }
    if (strcmp(text, "false") == 0) {
        kiv_dict_add_bool(d, key, false);
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV02304", 0, 0, "    BOOL '%s': '%s'", key, text);
        return true;
    }
    if (strcmp(text, "null") == 0) {
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV02305", 0, 0, "    NULL '%s': IGNORED", key);
        return false;
    }
    if (strcasecmp(text, "<no value>") == 0) {
        kiv_log(__func__, KIV_LOG_DEBUG, "KIV02306", 0, 0, "NO VALUE '%s': IGNORED", key);
        return false;
    }
    kiv_dict_add_str(d, key, text);
    kiv_log(__func__, KIV_LOG_DEBUG, "KIV02307", 0, 0, "    STR  '%s': '%s'", key, text);
    return true;
}

// --- lookups ---

template <typename Elems>
static int find_index(const Elems &elems, const char *key, bool sorted)
{
    // An empty key is never found, even if an element has one.
    if (key == NULL || key[0] == '\0')
        return -1;
    size_t n = strlen(key);
    if (sorted) {
        // Comparing against the raw characters and their length avoids building a std::string.
        // lower_bound stops at the first match, as the linear scan does: with keys a, c, c both
        // return index 1 for "c".
        auto it = std::lower_bound(elems.begin(), elems.end(), key, [n](const elem &e, const char *k) {
            return e.key().compare(0, std::string::npos, k, n) < 0;
        });
        if (it != elems.end() && it->key().compare(0, std::string::npos, key, n) == 0)
            return (int)(it - elems.begin());
        return -1;
    }
    for (int i = 0; i < elems.size(); i++) {
        if (elems.Get(i).key().compare(0, std::string::npos, key, n) == 0)
            return i;
    }
    return -1;
}

// `sorted` is the caller's promise that the keys are in byte order; if they are not, the binary
// search can miss a key that is present. The element returned still belongs to the dictionary.
const elem *kiv_dict_find(const dict *d, const char *key, bool sorted)
{
    if (d == NULL)
        return NULL;
    int i = find_index(d->elem(), key, sorted);
    return i >= 0 ? &d->elem(i) : NULL;
}

// Changing the key through the result can break the order that later sorted searches need.
elem *kiv_dict_find_mutable(dict *d, const char *key, bool sorted)
{
    if (d == NULL)
        return NULL;
    int i = find_index(d->elem(), key, sorted);
    return i >= 0 ? d->mutable_elem(i) : NULL;
}

// `compare` has two meanings: a less-than when `sorted` is set, an equality otherwise. Passing the
// wrong kind gives wrong answers without any error.
template <typename Items, typename Item, typename Compare>
static const Item *find_item(const Items &items, const Item &item, Compare compare, bool sorted)
{
    if (sorted) {
        auto it = std::lower_bound(items.begin(), items.end(), item, compare);
        // lower_bound gives the first item not less than the wanted one, which may be greater. In
        // 1, 3, 5 a search for 4 stops at 5, and since 4 < 5 it is not a match.
        if (it != items.end() && !compare(item, *it))
            return &*it;
        return NULL;
    }
    for (const Item &x : items) {
        if (compare(x, item))
            return &x;
    }
    return NULL;
}

// The comparison chosen sets what is matched: the elem_key_ functions look at the key alone,
// elem_less and elem_equal at key and value.
const elem *kiv_dict_find_elem(const dict *d, const elem *element, kiv_dict_elem_compare compare, bool sorted)
{
    if (d == NULL || element == NULL || compare == NULL)
        return NULL;
    return find_item(d->elem(), *element, compare, sorted);
}

const value *kiv_dict_list_find_value(const list *l, const value *v, kiv_dict_value_compare compare, bool sorted)
{
    if (l == NULL || v == NULL || compare == NULL)
        return NULL;
    return find_item(l->elem(), *v, compare, sorted);
}

// --- sorting and merging ---

// Keeps the first of every run of adjacent items for which `same` holds and
// drops the rest. Works on the stored pointers, so nothing is copied.
template <typename T, typename Same>
static void remove_adjacent(google::protobuf::RepeatedPtrField<T> *items, Same same)
{
    int kept = 0;
    for (int i = 0; i < items->size(); i++) {
        if (kept > 0 && same(items->Get(kept - 1), items->Get(i)))
            continue;
        // The dropped item swaps into position i, already passed, so duplicates gather at the
        // tail. For keys a, a, b the third element moves to index 1, and the one item from index 2
        // on is deleted.
        if (i != kept)
            items->SwapElements(i, kept);
        kept++;
    }
    if (kept < items->size())
        items->DeleteSubrange(kept, items->size() - kept);
}

template <typename T, typename Less>
static void sort_items(google::protobuf::RepeatedPtrField<T> *items, int from, Less less)
{
    // Items before `from` stay where they are, which lets the merge sort just the part it
    // appended.
    std::sort(items->pointer_begin() + from, items->pointer_end(),
              [less](const T *a, const T *b) { return less(*a, *b); });
}

// Passes the same flags on as both the container's own and those for deeper levels, so they reach
// every depth. Other kinds hold nothing to sort.
static void sort_nested(value *v, int32_t dict_flags, int32_t list_flags)
{
    if (v->has_dict())
        kiv_dict_sort(v->mutable_dict(), dict_flags, dict_flags, list_flags);
    else if (v->has_list())
        kiv_dict_list_sort(v->mutable_list(), list_flags, dict_flags, list_flags);
}

// `flags` applies to this dictionary alone, the other two to the dictionaries and lists below it.
// KIV_DICT_UNIQUE without KIV_DICT_SORT drops only duplicates that already stand next to each
// other.
void kiv_dict_sort(dict *d, int32_t flags, int32_t dict_flags, int32_t list_flags)
{
    if (d == NULL)
        return;
    // Nested containers go first, because elem_less compares them for equal keys; sorting them
    // later could undo the order made here.
    if (dict_flags != 0 || list_flags != 0) {
        for (elem &e : *d->mutable_elem()) {
            if (e.has_value())
                sort_nested(e.mutable_value(), dict_flags, list_flags);
        }
    }
    if (flags & KIV_DICT_SORT)
        sort_items(d->mutable_elem(), 0, elem_less);
    // After a sort the smallest value of a repeated key survives: a=2, a=1 leaves a=1.
    if (flags & KIV_DICT_UNIQUE)
        remove_adjacent(d->mutable_elem(), elem_key_equal);
}

void kiv_dict_list_sort(list *l, int32_t flags, int32_t dict_flags, int32_t list_flags)
{
    if (l == NULL)
        return;
    if (dict_flags != 0 || list_flags != 0) {
        for (value &v : *l->mutable_elem())
            sort_nested(&v, dict_flags, list_flags);
    }
    if (flags & KIV_DICT_SORT)
        sort_items(l->mutable_elem(), 0, value_less);
    // Whole values are compared, unlike the key-only test for dictionaries: sorting [3, 1, 3] with
    // both flags gives [1, 3].
    if (flags & KIV_DICT_UNIQUE)
        remove_adjacent(l->mutable_elem(), value_equal);
}

void kiv_dict_list_sort_by(list *l, kiv_dict_value_compare less, kiv_dict_value_compare equal)
{
    if (l == NULL)
        return;
    auto *items = l->mutable_elem();
    // Stable, so items that tie keep their order and the earliest survives. `equal` sees only
    // neighbours, so items it matches have to be brought together by `less`.
    std::stable_sort(items->pointer_begin(), items->pointer_end(),
                     [less](const value *a, const value *b) { return less(*a, *b); });
    if (equal != NULL)
        remove_adjacent(items, equal);
}

// Adds the elements of `other` whose keys are not in `d`, leaving `d` sorted by key without
// duplicates. With {a=1, c=3} and {a=9, b=2} the result is {a=1, b=2, c=3}. Set `sorted` only if
// both are already in key order. Values are not combined: for a shared key, a nested dictionary in
// `other` is dropped whole.
void kiv_dict_merge(dict *d, const dict *other, bool sorted)
{
    if (d == NULL)
        return;
    // Marks where the appended elements will begin, so it is taken before MergeFrom grows the
    // field.
    int n = d->elem_size();
    if (!sorted)
        kiv_dict_sort(d, KIV_DICT_SORT, 0, 0);
    if (other != NULL)
        d->MergeFrom(*other);
    // elem_less orders by key first, so both halves meet the key order that the merge below
    // requires.
    if (!sorted)
        sort_items(d->mutable_elem(), n, elem_less);
    // Stable, so that for equal keys the dict's own elements stay in front and
    // survive the de-duplication.
    auto *elems = d->mutable_elem();
    std::inplace_merge(elems->pointer_begin(), elems->pointer_begin() + n, elems->pointer_end(),
                       [](const elem *a, const elem *b) { return elem_key_less(*a, *b); });
    // Runs even when `other` is NULL, so duplicate keys within `d` itself are dropped too.
    kiv_dict_sort(d, KIV_DICT_UNIQUE, 0, 0);
}
