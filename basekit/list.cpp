// List: ring buffer of item pointers under one operation lock, with a
// condition variable for blocking consumers.
#include "basekit/list.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/log.h"
#include "basekit/thread.h"

// Slot of the item at logical position `i`.
#define INDEX(list, i) (((list)->start + (i)) % (list)->capacity)
// Expands to an assignable slot, so swap_items can write through it. The capacity must not be 0.
// With capacity 5 and start 3, position 3 is slot 1.
#define GET(list, i) ((list)->items[INDEX(list, i)])

namespace {

void lock(List *list) GW_ACQUIRE(list->op_lock)
{
    gw_assert(list != NULL);
    mutex_lock(list->op_lock);
}

void unlock(List *list) GW_RELEASE(list->op_lock)
{
    gw_assert(list != NULL);
    mutex_unlock(list->op_lock);
}

// Makes room for one more item: grows the slot array by exactly one slot
// when it is full, keeping a wrapped sequence contiguous modulo the new size.
void make_bigger(List *list) GW_REQUIRES(list->op_lock)
{
    if (list->len < list->capacity)
        return;

    long old_size = list->capacity;
    // After a deletion start is reduced modulo the capacity, so it equals the capacity only in a
    // list that has no slots yet.
    gw_assert(list->start < old_size || (list->start == 0 && old_size == 0));
    list->items = static_cast<void **>(
        gw_realloc(list->items, (size_t)(old_size + 1) * sizeof(list->items[0])));
    list->capacity = old_size + 1;

    // The list is full here, so this holds only when start is 0 and the new slot already follows
    // the last item.
    if (list->start + list->len <= old_size)
        return;

    // The first `wrapped` items of the array belong to the tail of the
    // sequence: slot 0 goes into the new last slot, the rest move down one.
    long wrapped = list->start + list->len - old_size;
    // Slot 0 has to be saved before the move overwrites it. Capacity 4, start 2 and slots c d a b
    // give wrapped = 2: c goes to slot 4 and d to slot 0, so positions 0 to 3 are slots 2, 3, 4, 0
    // and read a b c d.
    list->items[old_size] = list->items[0];
    if (wrapped > 1)
        memmove(&list->items[0], &list->items[1], (size_t)(wrapped - 1) * sizeof(list->items[0]));
}

// Drops the pointers only; the items themselves are not destroyed. The position must hold an item
// even when count is 0, so an empty list fails the assertion.
void delete_items_from_list(List *list, long pos, long count) GW_REQUIRES(list->op_lock)
{
    gw_assert(pos >= 0);
    gw_assert(pos < list->len);
    gw_assert(count >= 0);
    gw_assert(pos + count <= list->len);

    // Removing from the front moves no items, which keeps queue use cheap: with capacity 5 and
    // start 4, removing two leaves start at 1.
    if (pos == 0) {
        list->start = (list->start + count) % list->capacity;
        list->len -= count;
        return;
    }
    if (pos + count == list->len) {
        list->len -= count;
        return;
    }

    long tail = list->len - count - pos;
    // Below the capacity the whole sequence is contiguous, so one memmove closes the gap.
    // Otherwise it may wrap and each slot is computed; going upwards reads each item before its
    // slot is overwritten.
    if (list->start + list->len < list->capacity) {
        memmove(&list->items[list->start + pos], &list->items[list->start + pos + count],
                (size_t)tail * sizeof(list->items[0]));
    } else {
        for (long j = 0; j < tail; ++j)
            list->items[INDEX(list, pos + j)] = list->items[INDEX(list, pos + count + j)];
    }
    list->len -= count;
}

void append_locked(List *list, void *item) GW_REQUIRES(list->op_lock)
{
    // Has to come first: it guarantees a free slot and a capacity above 0 for the modulo below.
    make_bigger(list);
    list->items[(list->start + list->len) % list->capacity] = item;
    list->len++;
    pthread_cond_signal(list->nonempty);
}

// The list must not be empty: with no slots the modulo in GET would divide by zero.
void *extract_first_locked(List *list) GW_REQUIRES(list->op_lock)
{
    void *item = GET(list, 0);
    delete_items_from_list(list, 0, 1);
    return item;
}

// Cancellation during a wait on `nonempty` leaves the platform mutex taken
// again; release it so the list stays usable.
void release_op_lock(void *arg)
{
    Mutex *m = static_cast<Mutex *>(arg);
    mutex_before_wait(m);
    pthread_mutex_unlock(&m->mutex);
}

// Waits on `nonempty` with op_lock held by the caller. The wait releases
// and retakes the platform mutex, so the owner field follows it.
// `deadline` null waits without limit; returns the wait's result.
int wait_nonempty(List *list, const struct timespec *deadline) GW_REQUIRES(list->op_lock)
{
    int ret;
    mutex_before_wait(list->op_lock);
    pthread_cleanup_push(release_op_lock, list->op_lock);
    // A return does not promise an item: wakeups can be spurious, and another consumer may have
    // been faster. Callers therefore test the length again in a loop.
    if (deadline == NULL)
        ret = pthread_cond_wait(list->nonempty, &list->op_lock->mutex);
    else
        ret = pthread_cond_timedwait(list->nonempty, &list->op_lock->mutex, deadline);
    // Removes the handler without running it, because after a normal return the caller still needs
    // the mutex.
    pthread_cleanup_pop(0);
    mutex_after_wait(list->op_lock);
    return ret;
}

void swap_items(List *list, long a, long b) GW_REQUIRES(list->op_lock)
{
    void *tmp = GET(list, a);
    GET(list, a) = GET(list, b);
    GET(list, b) = tmp;
}

// Quicksort of positions lo..hi with the last item of the range as pivot.
// Recursion goes into the smaller part and the larger one is looped on, so
// the stack stays logarithmic even for already sorted input.
void quicksort(List *list, long lo, long hi, gwlist_item_cmp_t *cmp) GW_REQUIRES(list->op_lock)
{
    while (lo < hi) {
        void *pivot = GET(list, hi);
        // During the scan, positions lo to i-1 hold items less than the pivot and i to j-1 the
        // others. For 3 1 2 the pivot is 2: 1 changes places with 3, then the pivot with 3, giving
        // 1 2 3. Equal items may change their order.
        long i = lo;
        for (long j = lo; j < hi; ++j) {
            if (cmp(GET(list, j), pivot) < 0) {
                swap_items(list, i, j);
                ++i;
            }
        }
        swap_items(list, i, hi);
        // The pivot is now in its final place and belongs to neither part. On ascending input the
        // right part is empty and the loop goes on with one item fewer, so the stack stays flat
        // but 1000 items cost 499500 comparisons.
        if (i - lo < hi - i) {
            quicksort(list, lo, i - 1, cmp);
            lo = i + 1;
        } else {
            quicksort(list, i + 1, hi, cmp);
            hi = i - 1;
        }
    }
}

} // namespace

// The new list is not shared yet, so its fields are set without the lock.
List *gwlist_create(void) GW_NO_THREAD_SAFETY_ANALYSIS
{
    List *list = gw_new(List);
    // No slots are allocated until the first item arrives and make_bigger adds one.
    list->items = NULL;
    list->capacity = 0;
    list->start = 0;
    list->len = 0;
    list->op_lock = mutex_create();
    // Separate from op_lock so that a caller can hold it across several list operations, each of
    // which takes op_lock itself.
    list->user_lock = mutex_create();
    list->nonempty = static_cast<pthread_cond_t *>(gw_malloc(sizeof(pthread_cond_t)));
    int ret = pthread_cond_init(list->nonempty, NULL);
    if (ret != 0)
        log_panic(ret, "gwlist_create: cannot create condition variable");
    list->num_producers = 0;
    list->num_consumers = 0;
    return list;
}

// The caller is the last user, so the slot array goes without the lock.
void gwlist_destroy(List *list, gwlist_item_destructor_t *destructor) GW_NO_THREAD_SAFETY_ANALYSIS
{
    if (list == NULL)
        return;

    // gwlist_extract_first takes op_lock itself, so the lock is given up before the loop, and the
    // destructor runs without it. With no destructor the items are left to the caller.
    if (destructor != NULL) {
        lock(list);
        long len = list->len;
        unlock(list);
        while (len-- > 0)
            destructor(gwlist_extract_first(list));
    }

    mutex_destroy(list->op_lock);
    mutex_destroy(list->user_lock);
    pthread_cond_destroy(list->nonempty);
    gw_free(list->nonempty);
    gw_free(list->items);
    gw_free(list);
}

long gwlist_len(List *list)
{
    if (list == NULL)
        return 0;
    lock(list);
    long len = list->len;
    unlock(list);
    return len;
}

// Stores the pointer as it is. A null item cannot be told from the null that the extracting and
// consuming functions return for no item.
void gwlist_append(List *list, void *item)
{
    lock(list);
    append_locked(list, item);
    unlock(list);
}

// Calls cmp with the stored item first and the new one second. On a match the new pointer is not
// stored, and the caller is not told.
void gwlist_append_unique(List *list, void *item, gwlist_item_matches_t *cmp)
{
    lock(list);
    bool found = false;
    for (long i = 0; i < list->len; ++i) {
        if (cmp(GET(list, i), item)) {
            found = true;
            break;
        }
    }
    if (!found)
        append_locked(list, item);
    unlock(list);
}

void gwlist_insert(List *list, long pos, void *item)
{
    lock(list);
    gw_assert(pos >= 0);
    gw_assert(pos <= list->len);

    make_bigger(list);
    // Runs from the end down so that each item is copied before its slot is reused: inserting at 1
    // in A B C moves C to 3, then B to 2. With pos equal to the length nothing moves.
    for (long i = list->len; i > pos; --i)
        list->items[INDEX(list, i)] = GET(list, i - 1);
    list->items[INDEX(list, pos)] = item;
    list->len++;
    pthread_cond_signal(list->nonempty);
    unlock(list);
}

void gwlist_delete(List *list, long pos, long count)
{
    lock(list);
    delete_items_from_list(list, pos, count);
    unlock(list);
}

long gwlist_delete_matching(List *list, void *pat, gwlist_item_matches_t *matches)
{
    lock(list);
    long deleted = 0;
    long i = 0;
    while (i < list->len) {
        if (matches(GET(list, i), pat)) {
            // The next item has moved into position i, so i stays: for x x y, matching x, it is 0
            // for both deletions.
            delete_items_from_list(list, i, 1);
            ++deleted;
        } else {
            ++i;
        }
    }
    unlock(list);
    return deleted;
}

long gwlist_delete_equal(List *list, void *item)
{
    lock(list);
    long deleted = 0;
    long i = 0;
    while (i < list->len) {
        if (GET(list, i) == item) {
            delete_items_from_list(list, i, 1);
            ++deleted;
        } else {
            ++i;
        }
    }
    unlock(list);
    return deleted;
}

void *gwlist_get(List *list, long pos)
{
    lock(list);
    gw_assert(pos >= 0);
    gw_assert(pos < list->len);
    void *item = GET(list, pos);
    unlock(list);
    return item;
}

void *gwlist_extract_first(List *list)
{
    lock(list);
    void *item = NULL;
    if (list->len > 0)
        item = extract_first_locked(list);
    unlock(list);
    return item;
}

// Moves the matching items, in their order, to a new list; returns null, not an empty list, when
// none match.
List *gwlist_extract_matching(List *list, void *pat, gwlist_item_matches_t *cmp)
{
    lock(list);
    List *result = NULL;
    long i = 0;
    while (i < list->len) {
        void *item = GET(list, i);
        if (cmp(item, pat)) {
            if (result == NULL)
                result = gwlist_create();
            // Takes the new list's lock while this one's is held; no other thread knows the new
            // list yet, so this cannot block.
            gwlist_append(result, item);
            delete_items_from_list(list, i, 1);
        } else {
            ++i;
        }
    }
    unlock(list);
    return result;
}

// Excludes only other callers of gwlist_lock; list operations by threads that do not take it still
// go ahead.
void gwlist_lock(List *list)
{
    gw_assert(list != NULL);
    mutex_lock(list->user_lock);
}

void gwlist_unlock(List *list)
{
    gw_assert(list != NULL);
    mutex_unlock(list->user_lock);
}

// Returns 1 when an item is present, -1 when the list is empty and has no producers. The item is
// not reserved, so another consumer may take it first.
int gwlist_wait_until_nonempty(List *list)
{
    lock(list);
    while (list->len == 0 && list->num_producers > 0)
        wait_nonempty(list, NULL);
    int ret = list->len > 0 ? 1 : -1;
    unlock(list);
    return ret;
}

// Must happen before consumers start waiting for this producer's items, since with a count of 0
// they return at once on an empty list.
void gwlist_add_producer(List *list)
{
    lock(list);
    list->num_producers++;
    unlock(list);
}

long gwlist_producer_count(List *list)
{
    lock(list);
    long n = list->num_producers;
    unlock(list);
    return n;
}

long gwlist_consumer_count(List *list)
{
    lock(list);
    long n = list->num_consumers;
    unlock(list);
    return n;
}

void gwlist_remove_producer(List *list)
{
    lock(list);
    gw_assert(list->num_producers > 0);
    list->num_producers--;
    // Wakes all waiters, since after the last producer has gone each one must see the count of 0
    // and return; a signal might wake just one.
    pthread_cond_broadcast(list->nonempty);
    unlock(list);
}

void gwlist_produce(List *list, void *item) { gwlist_append(list, item); }

void *gwlist_consume(List *list)
{
    lock(list);
    list->num_consumers++;
    // The length is tested before the producer count, so items left behind by the last producer
    // are still handed out before null is returned.
    while (list->len == 0) {
        if (list->num_producers <= 0) {
            list->num_consumers--;
            unlock(list);
            return NULL;
        }
        wait_nonempty(list, NULL);
    }
    void *item = extract_first_locked(list);
    list->num_consumers--;
    unlock(list);
    return item;
}

void *gwlist_timed_consume(List *list, long sec)
{
    struct timespec deadline;
    // An absolute time in whole seconds, fixed once so that early wakeups do not extend the wait.
    // The fraction is lost: called at 10.7 with sec 2, it ends at 12.0, after 1.3 seconds.
    deadline.tv_sec = time(NULL) + sec;
    deadline.tv_nsec = 0;

    lock(list);
    list->num_consumers++;
    while (list->len == 0 && list->num_producers > 0) {
        if (wait_nonempty(list, &deadline) == ETIMEDOUT)
            break;
    }
    void *item = NULL;
    // Tested again even after a time-out, as an item may have arrived before the mutex was
    // retaken.
    if (list->len > 0)
        item = extract_first_locked(list);
    list->num_consumers--;
    unlock(list);
    return item;
}

void *gwlist_search(List *list, void *pattern, gwlist_item_matches_t *cmp)
{
    lock(list);
    void *found = NULL;
    for (long i = 0; i < list->len; ++i) {
        if (cmp(GET(list, i), pattern)) {
            found = GET(list, i);
            break;
        }
    }
    unlock(list);
    return found;
}

// The result holds the same pointers as this list, so only one of the two may be destroyed with a
// destructor that frees the items. Null when nothing matches.
List *gwlist_search_all(List *list, void *pattern, gwlist_item_matches_t *cmp)
{
    lock(list);
    List *result = NULL;
    for (long i = 0; i < list->len; ++i) {
        void *item = GET(list, i);
        if (cmp(item, pattern)) {
            if (result == NULL)
                result = gwlist_create();
            gwlist_append(result, item);
        }
    }
    unlock(list);
    return result;
}

// Compares pointers, not contents. The position holds only until another thread changes the list.
long gwlist_search_equal(List *list, void *item)
{
    lock(list);
    long pos = -1;
    for (long i = 0; i < list->len; ++i) {
        if (GET(list, i) == item) {
            pos = i;
            break;
        }
    }
    unlock(list);
    return pos;
}

void gwlist_sort(List *list, gwlist_item_cmp_t *cmp)
{
    gw_assert(list != NULL && cmp != NULL);
    lock(list);
    // For an empty list the upper bound is -1, so the sort ends before it touches a slot.
    quicksort(list, 0, list->len - 1, cmp);
    unlock(list);
}
