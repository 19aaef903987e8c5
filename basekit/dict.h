// Dict: a thread-safe hash table from Octstr keys (compared by content, so
// NUL bytes and letter case count) to untyped, non-null value pointers.
//
// The table has a fixed number of buckets, twice the size hint given at
// creation, and never resizes. A bucket is a List of items, created the
// first time a key hashes to it and kept until the dictionary is destroyed.
// A key is stored at most once in the whole table.
//
// Ownership: the dictionary owns its own copy of every key (callers may pass
// constants or temporaries) and, through the optional value destructor, the
// values it stores: it calls the destructor on every value it drops.
// dict_remove hands the value back to the caller instead.
//
// Thread safety: every operation but dict_create and dict_destroy holds the
// dictionary's lock while it touches the table. The value destructor runs
// with that lock held when dict_put replaces a value and when dict_put_once
// refuses one, so it must not call back into the same dictionary. A value
// returned by dict_get stays owned by the dictionary and may be replaced or
// destroyed by another thread's dict_put afterwards. dict_destroy must not
// race with other users.
#ifndef BASEKIT_DICT_H
#define BASEKIT_DICT_H

struct Octstr;
struct List;
struct Dict;

// One stored entry, as handed to the comparison function of
// dict_traverse_sorted. Read only: both fields belong to the dictionary.
struct DictItem {
    Octstr *key;
    void *value;
};

// Destroys a value the dictionary drops. dict_put with a null value calls it
// with null when the key was absent, so it must accept null.
typedef void dict_value_destructor_t(void *value);
// Returns a new copy of `value` for dict_duplicate (null: the key is left out).
typedef void *dict_value_duplicator_t(void *value);
// Visitor of dict_traverse and dict_traverse_sorted; `data` is the caller's.
typedef void dict_traverse_func_t(const Octstr *key, void *value, void *data);
// Compares two items, each a `const DictItem *`: negative, zero or positive.
typedef int dict_item_cmp_t(const void *a, const void *b);

// New empty dictionary with 2 * size_hint buckets, owned by the caller.
// `value_destructor` may be null. A hint of 0 panics in the memory module.
Dict *dict_create(long size_hint, dict_value_destructor_t *value_destructor);
// Null does nothing. Calls the value destructor on every stored value (no
// lock held), destroys the key copies, the buckets and the dictionary.
void dict_destroy(Dict *dict);

// Stores `value` under a copy of `key`, destroying the value it replaces.
// A null value removes the key and passes the removed value (null when the
// key was absent) to the value destructor. Panics: dict or key null.
void dict_put(Dict *dict, const Octstr *key, void *value);
// Stores `value` only when `key` is absent and returns 1; when present,
// keeps the stored value, destroys `value` and returns 0. A null value acts
// as dict_put with null and returns 1. Either way the dictionary takes
// ownership of `value`. Panics: dict or key null.
int dict_put_once(Dict *dict, const Octstr *key, void *value);
// The value stored under `key` (still owned by the dictionary), or null.
// Panics: dict or key null.
void *dict_get(Dict *dict, const Octstr *key);
// Removes `key` and returns its value to the caller without destroying it,
// or null when the key is absent. Panics: dict or key null.
void *dict_remove(Dict *dict, const Octstr *key);
// The number of keys stored. Panics: dict null.
long dict_key_count(Dict *dict);
// New List of new copies of every key, in bucket order and, within a bucket,
// in insertion order; the caller owns the list and the copies.
// Panics: dict null.
List *dict_keys(Dict *dict);

// New dictionary with the same bucket count and value destructor, holding
// every key with the value `duplicate` makes of its value (a null copy
// leaves the key out). `duplicate` runs with the lock held and must not use
// the dictionary. Panics: dict or duplicate null.
Dict *dict_duplicate(Dict *dict, dict_value_duplicator_t *duplicate);
// Calls `func(key, value, data)` on every item, bucket by bucket, with the
// lock held (so `func` must not use the dictionary); returns the number of
// items visited. Panics: dict or func null.
long dict_traverse(Dict *dict, dict_traverse_func_t *func, void *data);
// As dict_traverse, in the order that `cmp` gives the items (sorted with
// gwlist_sort). Panics: dict, cmp or func null.
long dict_traverse_sorted(Dict *dict, dict_item_cmp_t *cmp, dict_traverse_func_t *func, void *data);

#endif
