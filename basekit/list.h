// List: a thread-safe ordered sequence of untyped item pointers that doubles
// as a blocking producer/consumer queue.
//
// The items live in a ring buffer of `capacity` slots: item i sits in slot
// (start + i) % capacity, 0 <= len <= capacity, and start < capacity unless
// both are 0. The buffer grows by exactly one slot whenever an item is added
// to a full list and never shrinks, so taking from the front and appending
// stay constant-time once a queue has reached its largest size.
//
// Ownership: the list owns its slot array and locks, never its items; it
// frees them only through the destructor given to gwlist_destroy.
//
// Thread safety: every operation takes `op_lock` for its whole duration and
// is atomic with respect to all others on the same list. `user_lock`
// (gwlist_lock/gwlist_unlock) is separate and lets cooperating callers make a
// sequence of operations atomic among themselves. gwlist_destroy must not
// race with other users. Match and comparison functions run with `op_lock`
// held and must not use the same list.
//
// Queue protocol: each producer calls gwlist_add_producer before producing
// and gwlist_remove_producer when done; consumers loop on gwlist_consume
// until it returns null, which happens only when the list is empty and no
// producer is left, so every produced item is consumed.
#ifndef BASEKIT_LIST_H
#define BASEKIT_LIST_H

#include <pthread.h>

#include "basekit/thread-annotations.h"
#include "basekit/thread.h"

// The record is visible so that the module's tests can inspect the ring;
// only basekit/list.cpp reads or writes its fields.
struct List {
    void **items GW_GUARDED_BY(op_lock) GW_PT_GUARDED_BY(op_lock);
    long capacity GW_GUARDED_BY(op_lock);
    long start GW_GUARDED_BY(op_lock);
    long len GW_GUARDED_BY(op_lock);
    Mutex *op_lock;
    Mutex *user_lock;
    pthread_cond_t *nonempty;
    long num_producers GW_GUARDED_BY(op_lock);
    long num_consumers GW_GUARDED_BY(op_lock);
};

// Destructor of one item, given to gwlist_destroy.
typedef void gwlist_item_destructor_t(void *item);
// Match function: non-zero when `item` matches `pattern`.
typedef int gwlist_item_matches_t(void *item, void *pattern);
// Comparison of two items: negative, zero or positive.
typedef int gwlist_item_cmp_t(const void *a, const void *b);

// Returns a new empty list (no slot array yet) owned by the caller.
List *gwlist_create(void);
// Null list: nothing. With a destructor, extracts the items front to back
// and calls it on each (no list lock held during the call); then frees
// the locks, the slot array and the record.
void gwlist_destroy(List *list, gwlist_item_destructor_t *destructor);
// Returns the number of items; 0 for a null list.
long gwlist_len(List *list);

// Adds `item` at the end and wakes one waiting consumer.
void gwlist_append(List *list, void *item);
// Appends `item` unless an item already matches it under `cmp`.
void gwlist_append_unique(List *list, void *item, gwlist_item_matches_t *cmp);
// Inserts `item` before position `pos` (pos == len appends) and wakes one
// consumer. Panics unless 0 <= pos <= len.
void gwlist_insert(List *list, long pos, void *item);
// Removes `count` items from position `pos`. Panics unless 0 <= pos < len,
// count >= 0 and pos + count <= len (so even count 0 needs pos < len).
void gwlist_delete(List *list, long pos, long count);
// Removes every item matching `pat`; returns how many.
long gwlist_delete_matching(List *list, void *pat, gwlist_item_matches_t *matches);
// Removes every item that is the pointer `item`; returns how many.
long gwlist_delete_equal(List *list, void *item);

// Returns the item at `pos`, left in place. Panics unless 0 <= pos < len.
void *gwlist_get(List *list, long pos);
// Removes and returns the first item; null when empty. REQUIRES: list.
void *gwlist_extract_first(List *list);
// Removes the items matching `pat` and returns them in list order in a new
// list; null (list unchanged) when none matches.
List *gwlist_extract_matching(List *list, void *pat, gwlist_item_matches_t *cmp);

// Take and release `user_lock`. REQUIRES: list != NULL. Callers may state
// what it guards with GW_GUARDED_BY(list->user_lock).
void gwlist_lock(List *list) GW_ACQUIRE(list->user_lock);
void gwlist_unlock(List *list) GW_RELEASE(list->user_lock);

// Blocks while the list is empty and a producer is registered, taking
// nothing. Returns 1 when an item is there, -1 when empty and no producer.
int gwlist_wait_until_nonempty(List *list);

// Registers one producer.
void gwlist_add_producer(List *list);
// Returns the number of registered producers.
long gwlist_producer_count(List *list);
// Returns the number of threads inside gwlist_consume/gwlist_timed_consume.
long gwlist_consumer_count(List *list);
// Unregisters one producer and wakes every waiting consumer. Panics when
// none is registered.
void gwlist_remove_producer(List *list);

// Exactly gwlist_append; marks queue use.
void gwlist_produce(List *list, void *item);
// Removes and returns the first item, blocking while the list is empty and a
// producer is registered; null when empty with no producer left.
void *gwlist_consume(List *list);
// As gwlist_consume, but gives up after `sec` whole seconds: then returns
// an item if one arrived, else null.
void *gwlist_timed_consume(List *list, long sec);

// Returns the first item matching `pattern` (left in place), or null.
void *gwlist_search(List *list, void *pattern, gwlist_item_matches_t *cmp);
// Returns a new list of every matching item (left in place), or null.
List *gwlist_search_all(List *list, void *pattern, gwlist_item_matches_t *cmp);
// Returns the position of the pointer `item`, or -1.
long gwlist_search_equal(List *list, void *item);

// Sorts the items in place, calling `cmp` with two items. Panics when the
// list or `cmp` is null.
void gwlist_sort(List *list, gwlist_item_cmp_t *cmp);

#endif
