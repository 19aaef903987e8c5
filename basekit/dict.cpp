// Dict: fixed-size hash table of Lists of items under one table lock. Lock
// order is always the table lock first, then one bucket's own list lock.
#include "basekit/dict.h"

#include <cstddef>

#include "basekit/gwmem-native.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/thread.h"

struct Dict {
    List **buckets;    // bucket_count slots; null until a key hashes there
    long bucket_count; // twice the size hint, fixed for the table's life
    long key_count;
    dict_value_destructor_t *value_destructor; // may be null
    Mutex *lock;                               // guards every field above and the bucket contents
};

namespace {

using Item = DictItem;

// A new item holding its own copy of `key`.
Item *item_create(const Octstr *key, void *value)
{
    Item *item = gw_new(Item);
    item->key = octstr_duplicate(key);
    item->value = value;
    return item;
}

// Frees the item and its key copy; the value is the caller's business.
void item_destroy(Item *item)
{
    octstr_destroy(item->key);
    gw_free(item);
}

// Match function for the bucket lists: `pattern` is the searched key.
int item_has_key(void *item, void *pattern)
{
    return octstr_compare(static_cast<const Octstr *>(pattern), static_cast<Item *>(item)->key) ==
           0;
}

long key_to_index(const Dict *dict, const Octstr *key)
{
    return static_cast<long>(octstr_hash_key(key) % static_cast<unsigned long>(dict->bucket_count));
}

// The list operations take the pattern as a plain pointer; they only read it.
void *as_pattern(const Octstr *key) { return const_cast<Octstr *>(key); }

// Searches the bucket of `key` for its item; null when absent. Lock held.
Item *find_item(Dict *dict, const Octstr *key)
{
    List *bucket = dict->buckets[key_to_index(dict, key)];
    if (bucket == nullptr)
        return nullptr;
    return static_cast<Item *>(gwlist_search(bucket, as_pattern(key), item_has_key));
}

// Appends a new item for `key` (known to be absent) to its bucket, creating
// the bucket on first use. Lock held.
void add_item(Dict *dict, const Octstr *key, void *value)
{
    long index = key_to_index(dict, key);
    if (dict->buckets[index] == nullptr)
        dict->buckets[index] = gwlist_create();
    gwlist_append(dict->buckets[index], item_create(key, value));
    ++dict->key_count;
}

} // namespace

Dict *dict_create(long size_hint, dict_value_destructor_t *value_destructor)
{
    Dict *dict = gw_new(Dict);
    dict->bucket_count = size_hint * 2;
    // A hint of 0 asks for a zero-sized table, which the memory module refuses.
    dict->buckets =
        static_cast<List **>(gw_malloc(sizeof(List *) * static_cast<size_t>(dict->bucket_count)));
    for (long i = 0; i < dict->bucket_count; ++i)
        dict->buckets[i] = nullptr;
    dict->key_count = 0;
    dict->value_destructor = value_destructor;
    dict->lock = mutex_create();
    return dict;
}

void dict_destroy(Dict *dict)
{
    if (dict == nullptr)
        return;
    for (long i = 0; i < dict->bucket_count; ++i) {
        List *bucket = dict->buckets[i];
        if (bucket == nullptr)
            continue;
        Item *item;
        while ((item = static_cast<Item *>(gwlist_extract_first(bucket))) != nullptr) {
            if (dict->value_destructor != nullptr)
                dict->value_destructor(item->value);
            item_destroy(item);
        }
        gwlist_destroy(bucket, nullptr);
    }
    mutex_destroy(dict->lock);
    gw_free(dict->buckets);
    gw_free(dict);
}

void dict_put(Dict *dict, const Octstr *key, void *value)
{
    gw_assert(dict != NULL);
    gw_assert(key != NULL);

    if (value == nullptr) {
        // The removed value is destroyed outside the lock.
        void *old_value = dict_remove(dict, key);
        if (dict->value_destructor != nullptr)
            dict->value_destructor(old_value);
        return;
    }

    MutexGuard guard(dict->lock);
    Item *item = find_item(dict, key);
    if (item != nullptr) {
        if (dict->value_destructor != nullptr)
            dict->value_destructor(item->value);
        item->value = value;
        return;
    }
    add_item(dict, key, value);
}

int dict_put_once(Dict *dict, const Octstr *key, void *value)
{
    gw_assert(dict != NULL);
    gw_assert(key != NULL);

    if (value == nullptr) {
        void *old_value = dict_remove(dict, key);
        if (dict->value_destructor != nullptr)
            dict->value_destructor(old_value);
        return 1;
    }

    MutexGuard guard(dict->lock);
    if (find_item(dict, key) != nullptr) {
        // The dictionary owns what it was given, so a refused value is dropped.
        if (dict->value_destructor != nullptr)
            dict->value_destructor(value);
        return 0;
    }
    add_item(dict, key, value);
    return 1;
}

void *dict_get(Dict *dict, const Octstr *key)
{
    gw_assert(dict != NULL);
    gw_assert(key != NULL);

    MutexGuard guard(dict->lock);
    Item *item = find_item(dict, key);
    return item != nullptr ? item->value : nullptr;
}

void *dict_remove(Dict *dict, const Octstr *key)
{
    gw_assert(dict != NULL);
    gw_assert(key != NULL);

    MutexGuard guard(dict->lock);
    List *bucket = dict->buckets[key_to_index(dict, key)];
    if (bucket == nullptr)
        return nullptr;
    List *list = gwlist_extract_matching(bucket, as_pattern(key), item_has_key);
    // A key is stored once; more than one match means the table is corrupt.
    gw_assert(list == NULL || gwlist_len(list) == 1);
    if (list == nullptr)
        return nullptr;
    Item *item = static_cast<Item *>(gwlist_extract_first(list));
    gwlist_destroy(list, nullptr);
    void *value = item->value;
    item_destroy(item);
    --dict->key_count;
    return value;
}

long dict_key_count(Dict *dict)
{
    gw_assert(dict != NULL);

    MutexGuard guard(dict->lock);
    return dict->key_count;
}

List *dict_keys(Dict *dict)
{
    gw_assert(dict != NULL);

    List *keys = gwlist_create();
    MutexGuard guard(dict->lock);
    for (long i = 0; i < dict->bucket_count; ++i) {
        List *bucket = dict->buckets[i];
        if (bucket == nullptr)
            continue;
        long len = gwlist_len(bucket);
        for (long j = 0; j < len; ++j) {
            Item *item = static_cast<Item *>(gwlist_get(bucket, j));
            gwlist_append(keys, octstr_duplicate(item->key));
        }
    }
    return keys;
}

Dict *dict_duplicate(Dict *dict, dict_value_duplicator_t *duplicate)
{
    gw_assert(dict != NULL);
    gw_assert(duplicate != NULL);

    MutexGuard guard(dict->lock);
    // Same bucket count, so every key lands in the same bucket index and the
    // copy keeps the original's key order.
    Dict *copy = dict_create(dict->bucket_count / 2, dict->value_destructor);
    for (long i = 0; i < dict->bucket_count; ++i) {
        List *bucket = dict->buckets[i];
        if (bucket == nullptr)
            continue;
        long len = gwlist_len(bucket);
        for (long j = 0; j < len; ++j) {
            Item *item = static_cast<Item *>(gwlist_get(bucket, j));
            void *value = duplicate(item->value);
            if (value != nullptr)
                add_item(copy, item->key, value);
        }
    }
    return copy;
}

long dict_traverse(Dict *dict, dict_traverse_func_t *func, void *data)
{
    gw_assert(dict != NULL);
    gw_assert(func != NULL);

    MutexGuard guard(dict->lock);
    long visited = 0;
    for (long i = 0; i < dict->bucket_count; ++i) {
        List *bucket = dict->buckets[i];
        if (bucket == nullptr)
            continue;
        long len = gwlist_len(bucket);
        for (long j = 0; j < len; ++j) {
            Item *item = static_cast<Item *>(gwlist_get(bucket, j));
            func(item->key, item->value, data);
            ++visited;
        }
    }
    return visited;
}

long dict_traverse_sorted(Dict *dict, dict_item_cmp_t *cmp, dict_traverse_func_t *func, void *data)
{
    gw_assert(dict != NULL);
    gw_assert(cmp != NULL);
    gw_assert(func != NULL);

    MutexGuard guard(dict->lock);
    List *items = gwlist_create();
    for (long i = 0; i < dict->bucket_count; ++i) {
        List *bucket = dict->buckets[i];
        if (bucket == nullptr)
            continue;
        long len = gwlist_len(bucket);
        for (long j = 0; j < len; ++j)
            gwlist_append(items, gwlist_get(bucket, j));
    }
    gwlist_sort(items, cmp);
    long visited = gwlist_len(items);
    for (long j = 0; j < visited; ++j) {
        Item *item = static_cast<Item *>(gwlist_get(items, j));
        func(item->key, item->value, data);
    }
    gwlist_destroy(items, nullptr);
    return visited;
}
