#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "../proto/dict.piqi.pb.h"

// Typed key/value documents over the generated kiv_dict messages.
//
// The kind of a value is its first member present in the order b, i, str,
// list, dict (none: empty), and kinds order as empty < bool < integer < string
// < list < dict. Strings and keys compare byte-wise, a proper prefix first.

// Total order on values; two empty values are not ordered.
bool value_less(const kiv_dict::value &a, const kiv_dict::value &b);
// Same kind and equal content (dicts element by element in stored order).
bool value_equal(const kiv_dict::value &a, const kiv_dict::value &b);
bool elem_key_less(const kiv_dict::elem &a, const kiv_dict::elem &b);
// By key, then by value (an absent value counts as empty).
bool elem_less(const kiv_dict::elem &a, const kiv_dict::elem &b);
bool elem_key_equal(const kiv_dict::elem &a, const kiv_dict::elem &b);
bool elem_equal(const kiv_dict::elem &a, const kiv_dict::elem &b);

typedef bool (*kiv_dict_elem_compare)(const kiv_dict::elem &a, const kiv_dict::elem &b);
typedef bool (*kiv_dict_value_compare)(const kiv_dict::value &a, const kiv_dict::value &b);

// Sort flags.
enum {
    KIV_DICT_SORT = 1,     // sort (elements by elem_less, list values by value_less)
    KIV_DICT_UNIQUE = 2,   // keep the first of every run of adjacent equal keys / values
};

// Accessors: NULL for a NULL argument or an absent member.
const char *kiv_dict_value_get_str(const kiv_dict::value *v);
const kiv_dict::list *kiv_dict_value_get_list(const kiv_dict::value *v);
const kiv_dict::dict *kiv_dict_value_get_dict(const kiv_dict::value *v);
const char *kiv_dict_elem_get_str(const kiv_dict::elem *e);
const kiv_dict::list *kiv_dict_elem_get_list(const kiv_dict::elem *e);
const kiv_dict::dict *kiv_dict_elem_get_dict(const kiv_dict::elem *e);
std::string *kiv_dict_value_mutable_str(kiv_dict::value *v);
kiv_dict::dict *kiv_dict_value_mutable_dict(kiv_dict::value *v);
kiv_dict::list *kiv_dict_value_mutable_list(kiv_dict::value *v);
std::string *kiv_dict_elem_mutable_str(kiv_dict::elem *e);
kiv_dict::dict *kiv_dict_elem_mutable_dict(kiv_dict::elem *e);
kiv_dict::list *kiv_dict_elem_mutable_list(kiv_dict::elem *e);

// Adders append at the end without looking for an existing key. A NULL key or
// string is a programming error that ends the process.
void kiv_dict_add_bool(kiv_dict::dict *d, const char *key, bool b);
void kiv_dict_add_int(kiv_dict::dict *d, const char *key, int32_t i);
void kiv_dict_add_str(kiv_dict::dict *d, const char *key, const char *str);
void kiv_dict_add_strn(kiv_dict::dict *d, const char *key, const char *bytes, size_t length);
kiv_dict::dict *kiv_dict_add_dict(kiv_dict::dict *d, const char *key);
kiv_dict::list *kiv_dict_add_list(kiv_dict::dict *d, const char *key);
// Types the text: decimal integer, whole floating-point number in the 32-bit
// range, "true"/"false", else a string; "", "null" and "<no value>" (any case)
// add nothing. True when an element was added.
bool kiv_dict_add_field(kiv_dict::dict *d, const char *key, const char *text);
void kiv_dict_list_add_str(kiv_dict::list *l, const char *str);
kiv_dict::dict *kiv_dict_list_add_dict(kiv_dict::list *l);

// The element with that key, or NULL (also for a NULL dict or a NULL or empty
// key). `sorted` promises the dict is sorted by key (binary search).
const kiv_dict::elem *kiv_dict_find(const kiv_dict::dict *d, const char *key, bool sorted);
kiv_dict::elem *kiv_dict_find_mutable(kiv_dict::dict *d, const char *key, bool sorted);
// Sorted: the element at the comparator's lower bound when `element` is not
// less than it; unsorted: the first element for which the comparator holds.
const kiv_dict::elem *kiv_dict_find_elem(const kiv_dict::dict *d, const kiv_dict::elem *element,
                                         kiv_dict_elem_compare compare, bool sorted);
const kiv_dict::value *kiv_dict_list_find_value(const kiv_dict::list *l, const kiv_dict::value *value,
                                                kiv_dict_value_compare compare, bool sorted);

// Sorts and/or de-duplicates, first visiting nested dicts and lists with their
// own flags when either nested flag set is not 0.
void kiv_dict_sort(kiv_dict::dict *d, int32_t flags, int32_t dict_flags, int32_t list_flags);
void kiv_dict_list_sort(kiv_dict::list *l, int32_t flags, int32_t dict_flags, int32_t list_flags);
// Sorts the list by `less`, equal values keeping their order, and with
// `equal` keeps only the first of every run of adjacent values it holds equal.
void kiv_dict_list_sort_by(kiv_dict::list *l, kiv_dict_value_compare less, kiv_dict_value_compare equal);
// Merges `other` (not `d` itself) into `d`: the result is sorted by key with
// unique keys, and for a key in both the element of `d` wins. `sorted` promises
// both are sorted already.
void kiv_dict_merge(kiv_dict::dict *d, const kiv_dict::dict *other, bool sorted);
