// List: ring buffer growth and order, positional operations and their
// assertions, matching, sorting and the producer/consumer protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "basekit/gwthread.h"
#include "basekit/list.h"
#include "basekit/thread-annotations.h"
#include "tests/support/testutil.h"

namespace {

// Items are pointers into this array; item k stands for the number k.
int pool[100000];

// A pointer stands for its index, so k must stay within 0 to 99999. The ints themselves are
// neither read nor set; value turns a pointer back into its number by subtraction.
void *item(int k) { return &pool[k]; }

int value(void *p) { return static_cast<int>(static_cast<int *>(p) - pool); }

// The ring fields, read under the list's operation lock.
struct Ring {
    // The list's own array, not a copy. It is read after ring_of has released the lock, and an
    // append that grows the list may replace it, so take a new Ring after a change.
    void **items;
    long capacity, start, len;
};

Ring ring_of(List *list)
{
    mutex_lock(list->op_lock);
    Ring ring{list->items, list->capacity, list->start, list->len};
    mutex_unlock(list->op_lock);
    return ring;
}

// Reads by position through the public calls, so the result is in list order wherever start lies.
// Length and items are fetched in separate calls, so no other thread may change the list
// meanwhile.
std::vector<int> contents(List *list)
{
    std::vector<int> out;
    for (long i = 0; i < gwlist_len(list); ++i)
        out.push_back(value(gwlist_get(list, i)));
    return out;
}

// Builds a list with `capacity` slots whose first item sits in slot `start`:
// a full ring of fillers is rotated `start` times and emptied, so the items
// then appended begin at `start` and wrap around the end of the array.
List *make_ring(long capacity, long start, const std::vector<int> &items)
{
    List *list = gwlist_create();
    for (long i = 0; i < capacity; ++i)
        gwlist_append(list, item(0));
    // Each turn takes out the front item and puts a filler into the freed slot, so the ring is
    // full again while start has moved on by one.
    for (long i = 0; i < start; ++i) {
        gwlist_extract_first(list);
        gwlist_append(list, item(0));
    }
    // Taking out capacity items moves start once round the ring to where it was: with capacity 4
    // and start 2 it goes 3, 0, 1, 2. Hence start must be below capacity.
    for (long i = 0; i < capacity; ++i)
        gwlist_extract_first(list);
    for (int k : items)
        gwlist_append(list, item(k));
    EXPECT_EQ(capacity, ring_of(list).capacity);
    EXPECT_EQ(capacity == 0 ? 0 : start, ring_of(list).start);
    return list;
}

// "basekit/list.cpp:<line>: <func>: Assertion `<expr>' failed."
std::string list_assert(const std::string &func, const std::string &expr)
{
    return re_panic("basekit/list.cpp:") + "[0-9]+" +
           re_literal(": " + func + ": Assertion `" + expr + "' failed.");
}

int int_equal(void *a, void *b) { return value(a) == value(b); }

int is_even(void *a, void *) { return value(a) % 2 == 0; }

// The difference cannot overflow, as both numbers lie between 0 and 99999.
int cmp_int(const void *a, const void *b)
{
    return value(const_cast<void *>(a)) - value(const_cast<void *>(b));
}

class ListTest : public testing::Test {
protected:
    BasekitScope scope;
};

TEST_F(ListTest, GrowsOneSlotAtATime)
{
    List *list = gwlist_create();
    // A new list has no array; the first append allocates it, and each append to a full list adds
    // exactly one slot.
    EXPECT_EQ(nullptr, ring_of(list).items);
    EXPECT_EQ(0, ring_of(list).capacity);
    EXPECT_EQ(0, ring_of(list).start);
    EXPECT_EQ(0, gwlist_len(list));
    for (int k = 1; k <= 3; ++k) {
        gwlist_append(list, item(k));
        EXPECT_EQ(k, ring_of(list).capacity);
        EXPECT_EQ(k, ring_of(list).len);
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3}), contents(list));
    gwlist_destroy(list, nullptr);
    EXPECT_EQ(0, gwlist_len(nullptr));
}

TEST_F(ListTest, SteadyQueueKeepsItsSizeAndWalksTheRing)
{
    List *list = gwlist_create();
    for (int k = 0; k < 5; ++k)
        gwlist_append(list, item(k));
    // Room for one item is made first, so the rounds below go from 4 items to 5 and back and do
    // not need a sixth slot.
    EXPECT_EQ(0, value(gwlist_extract_first(list)));
    // From its largest size on, the queue neither grows nor reallocates.
    void **array = ring_of(list).items;
    std::vector<long> starts;
    int next_out = 1;
    for (int k = 5; k < 40; ++k) {
        gwlist_append(list, item(k));
        EXPECT_EQ(next_out++, value(gwlist_extract_first(list)));
        starts.push_back(ring_of(list).start);
        ASSERT_EQ(5, ring_of(list).capacity);
        ASSERT_EQ(array, ring_of(list).items);
    }
    // unique drops neighbouring duplicates, hence the sort. In 35 rounds start has gone round the
    // five slots seven times, so each of 0 to 4 must have come up.
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    EXPECT_EQ((std::vector<long>{0, 1, 2, 3, 4}), starts);
    EXPECT_EQ((std::vector<int>{36, 37, 38, 39}), contents(list));
    gwlist_destroy(list, nullptr);
}

TEST_F(ListTest, GrowingAWrappedRingKeepsTheOrder)
{
    // Capacity 4, start 2: items 1, 2 in slots 2, 3 and 3, 4 in slots 0, 1.
    List *list = make_ring(4, 2, {1, 2, 3, 4});
    EXPECT_EQ(3, value(ring_of(list).items[0]));
    EXPECT_EQ(4, value(ring_of(list).items[1]));
    gwlist_append(list, item(5));
    // One slot is added at the end, so the wrapped items must close up: item 3 moves from slot 0
    // to 4, item 4 from 1 to 0, and item 5 goes into slot 1. start stays at 2.
    EXPECT_EQ(5, ring_of(list).capacity);
    EXPECT_EQ(2, ring_of(list).start);
    EXPECT_EQ(3, value(ring_of(list).items[4]));
    EXPECT_EQ(4, value(ring_of(list).items[0]));
    EXPECT_EQ(5, value(ring_of(list).items[1]));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), contents(list));

    // A longer wrapped part moves down as a block.
    List *longer = make_ring(6, 3, {1, 2, 3, 4, 5, 6});
    gwlist_append(longer, item(7));
    EXPECT_EQ(7, ring_of(longer).capacity);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7}), contents(longer));
    gwlist_destroy(list, nullptr);
    gwlist_destroy(longer, nullptr);
}

struct InsertCase {
    long capacity, start;
    std::vector<int> initial;
    long pos;
    std::vector<int> expected;
};

TEST_F(ListTest, InsertPlacesTheItemBeforePosition)
{
    // Position 0 and the position after the last item are both allowed. The rings with four items
    // in four slots are full, so there the array has to grow before the item can go in.
    const InsertCase cases[] = {
        {0, 0, {}, 0, {9}},
        {4, 0, {1, 2, 3}, 0, {9, 1, 2, 3}},
        {4, 0, {1, 2, 3}, 3, {1, 2, 3, 9}},
        {4, 3, {1, 2, 3}, 1, {1, 9, 2, 3}},
        {4, 2, {1, 2, 3, 4}, 2, {1, 2, 9, 3, 4}},
        {4, 2, {1, 2, 3, 4}, 0, {9, 1, 2, 3, 4}},
        {4, 2, {1, 2, 3, 4}, 4, {1, 2, 3, 4, 9}},
        {5, 4, {1, 2, 3}, 1, {1, 9, 2, 3}},
    };
    for (const InsertCase &c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + " start " +
                     std::to_string(c.start) + " pos " + std::to_string(c.pos));
        List *list = make_ring(c.capacity, c.start, c.initial);
        gwlist_insert(list, c.pos, item(9));
        EXPECT_EQ(c.expected, contents(list));
        // The array grows just when the items no longer fit: three items in 4 slots become four
        // without growth, while four become five with capacity 5.
        EXPECT_EQ(std::max<long>(c.capacity, (long)c.expected.size()), ring_of(list).capacity);
        gwlist_destroy(list, nullptr);
    }
}

struct DeleteCase {
    long capacity, start;
    std::vector<int> initial;
    long pos, count;
    std::vector<int> expected;
};

TEST_F(ListTest, DeleteRemovesTheRange)
{
    // In the case with capacity 5, start 3, pos 1 and count 2, items 2 and 3 sit in slots 4 and 0;
    // items 4 and 5 move from slots 1 and 2 into them.
    const DeleteCase cases[] = {
        {4, 0, {1, 2, 3, 4}, 0, 2, {3, 4}},          // front: start advances
        {4, 3, {1, 2, 3, 4}, 0, 3, {4}},             // front of a wrapped ring
        {4, 0, {1, 2, 3, 4}, 2, 2, {1, 2}},          // range ends at the last item
        {6, 0, {1, 2, 3, 4, 5}, 1, 2, {1, 4, 5}},    // block move
        {5, 3, {1, 2, 3, 4, 5}, 1, 2, {1, 4, 5}},    // wrapped: item by item
        {5, 4, {1, 2, 3, 4, 5}, 1, 1, {1, 3, 4, 5}}, // wrapped at slot 0
        {4, 1, {1, 2, 3}, 1, 1, {1, 3}},             // ends exactly at the array end
        {4, 0, {1, 2, 3}, 1, 0, {1, 2, 3}},          // count 0
        {4, 2, {1, 2, 3, 4}, 0, 4, {}},              // everything
    };
    for (const DeleteCase &c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + " start " +
                     std::to_string(c.start) + " pos " + std::to_string(c.pos) + " count " +
                     std::to_string(c.count));
        List *list = make_ring(c.capacity, c.start, c.initial);
        gwlist_delete(list, c.pos, c.count);
        EXPECT_EQ(c.expected, contents(list));
        // Deleting gives back no slots, even when the list is emptied.
        EXPECT_EQ(c.capacity, ring_of(list).capacity);
        gwlist_destroy(list, nullptr);
    }
}

TEST_F(ListTest, DeleteAtFrontOnlyAdvancesStart)
{
    List *list = make_ring(4, 0, {1, 2, 3, 4});
    gwlist_delete(list, 0, 3);
    // Items 1 to 3 go by moving start from 0 to 3; item 4 is not copied and stays in slot 3.
    EXPECT_EQ(3, ring_of(list).start);
    EXPECT_EQ(4, value(ring_of(list).items[3]));
    gwlist_destroy(list, nullptr);
}

TEST_F(ListTest, PositionAssertionsAreFatal)
{
    struct Case {
        const char *name;
        // Plain function pointers are enough because the lambdas capture nothing. The list has two
        // items, so position 2 is past the end for get and delete, while insert accepts 2 and
        // fails at 3.
        void (*call)(List *);
        const char *func;
        const char *expr;
    } cases[] = {
        {"get -1", [](List *l) { gwlist_get(l, -1); }, "gwlist_get", "pos >= 0"},
        {"get len", [](List *l) { gwlist_get(l, 2); }, "gwlist_get", "pos < list->len"},
        {"insert -1", [](List *l) { gwlist_insert(l, -1, item(1)); }, "gwlist_insert", "pos >= 0"},
        {"insert len+1", [](List *l) { gwlist_insert(l, 3, item(1)); }, "gwlist_insert",
         "pos <= list->len"},
        {"delete -1", [](List *l) { gwlist_delete(l, -1, 1); }, "delete_items_from_list",
         "pos >= 0"},
        {"delete len", [](List *l) { gwlist_delete(l, 2, 0); }, "delete_items_from_list",
         "pos < list->len"},
        {"delete count -1", [](List *l) { gwlist_delete(l, 0, -1); }, "delete_items_from_list",
         "count >= 0"},
        {"delete past end", [](List *l) { gwlist_delete(l, 1, 2); }, "delete_items_from_list",
         "pos + count <= list->len"},
        {"remove producer", [](List *l) { gwlist_remove_producer(l); }, "gwlist_remove_producer",
         "list->num_producers > 0"},
        {"sort without cmp", [](List *l) { gwlist_sort(l, nullptr); }, "gwlist_sort",
         "list != NULL && cmp != NULL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        List *list = make_ring(2, 0, {1, 2});
        // The panic happens in the child, so the parent's list is untouched and still has to be
        // destroyed. The checks of gwlist_delete are reported under the name of its helper,
        // delete_items_from_list.
        EXPECT_EXIT(c.call(list), testing::ExitedWithCode(1), list_assert(c.func, c.expr));
        gwlist_destroy(list, nullptr);
    }
}

// Ends the process, so the lock it names is never released.
void lock_null_list() GW_NO_THREAD_SAFETY_ANALYSIS { gwlist_lock(nullptr); }

TEST_F(ListTest, EmptyAndNullListAssertions)
{
    List *empty = gwlist_create();
    // Even deleting nothing needs an existing position: in an empty list 0 is not below the length
    // 0.
    EXPECT_EXIT(gwlist_delete(empty, 0, 0), testing::ExitedWithCode(1),
                list_assert("delete_items_from_list", "pos < list->len"));
    EXPECT_EXIT(gwlist_extract_first(nullptr), testing::ExitedWithCode(1),
                list_assert("lock", "list != NULL"));
    EXPECT_EXIT(lock_null_list(), testing::ExitedWithCode(1),
                list_assert("gwlist_lock", "list != NULL"));
    EXPECT_EXIT(gwlist_sort(nullptr, cmp_int), testing::ExitedWithCode(1),
                list_assert("gwlist_sort", "list != NULL && cmp != NULL"));
    EXPECT_EQ(nullptr, gwlist_extract_first(empty));
    gwlist_destroy(empty, nullptr);
}

// Global because the destructor callback receives just the item. It outlives a test, so the test
// clears it first.
std::vector<int> destroyed;

void record_destroyed(void *p) { destroyed.push_back(value(p)); }

TEST_F(ListTest, DestroyCallsTheDestructorFrontToBack)
{
    destroyed.clear();
    // Item 5 sits in slot 3 and 6 to 8 in slots 0 to 2, so a walk in slot order would give 6, 7,
    // 8, 5.
    List *list = make_ring(4, 3, {5, 6, 7, 8});
    gwlist_destroy(list, record_destroyed);
    EXPECT_EQ((std::vector<int>{5, 6, 7, 8}), destroyed);
    gwlist_destroy(nullptr, record_destroyed);
    EXPECT_EQ(4u, destroyed.size());
}

TEST_F(ListTest, ExtractMatchingKeepsBothOrders)
{
    List *none = make_ring(4, 2, {1, 3, 5});
    // Without a match the result is null and not an empty list, so callers must check it before
    // use.
    EXPECT_EQ(nullptr, gwlist_extract_matching(none, nullptr, is_even));
    EXPECT_EQ((std::vector<int>{1, 3, 5}), contents(none));
    gwlist_destroy(none, nullptr);

    // Adjacent matches and matches across the wrap point are all visited.
    List *list = make_ring(6, 4, {2, 4, 1, 6, 3, 8});
    // After 2 is taken out, 4 moves up to its position, so a walk that stepped on regardless would
    // miss it. The matches come back in a new list that the caller destroys.
    List *evens = gwlist_extract_matching(list, nullptr, is_even);
    ASSERT_NE(nullptr, evens);
    EXPECT_EQ((std::vector<int>{2, 4, 6, 8}), contents(evens));
    EXPECT_EQ((std::vector<int>{1, 3}), contents(list));
    gwlist_destroy(evens, nullptr);
    gwlist_destroy(list, nullptr);
}

TEST_F(ListTest, SearchAndDeleteByMatchOrPointer)
{
    List *list = make_ring(6, 5, {1, 2, 3, 2, 4});
    EXPECT_EQ(item(2), gwlist_search(list, item(2), int_equal));
    EXPECT_EQ(nullptr, gwlist_search(list, item(9), int_equal));
    EXPECT_EQ(1, gwlist_search_equal(list, item(2)));
    EXPECT_EQ(-1, gwlist_search_equal(list, item(9)));

    // The new list holds the same pointers and the old one keeps its five items, so it is
    // destroyed without a destructor for the items.
    List *all = gwlist_search_all(list, nullptr, is_even);
    ASSERT_NE(nullptr, all);
    EXPECT_EQ((std::vector<int>{2, 2, 4}), contents(all));
    EXPECT_EQ(5, gwlist_len(list));
    EXPECT_EQ(nullptr, gwlist_search_all(list, item(9), int_equal));
    gwlist_destroy(all, nullptr);

    EXPECT_EQ(2, gwlist_delete_equal(list, item(2)));
    EXPECT_EQ((std::vector<int>{1, 3, 4}), contents(list));
    EXPECT_EQ(0, gwlist_delete_equal(list, item(2)));
    EXPECT_EQ(1, gwlist_delete_matching(list, nullptr, is_even));
    EXPECT_EQ((std::vector<int>{1, 3}), contents(list));

    gwlist_append_unique(list, item(3), int_equal);
    gwlist_append_unique(list, item(7), int_equal);
    EXPECT_EQ((std::vector<int>{1, 3, 7}), contents(list));
    gwlist_destroy(list, nullptr);
}

TEST_F(ListTest, SortOrdersTheItems)
{
    struct Case {
        long capacity, start;
        std::vector<int> items;
    } cases[] = {
        {0, 0, {}},
        {1, 0, {4}},
        {5, 0, {1, 2, 3, 4, 5}},
        {5, 3, {5, 4, 3, 2, 1}},
        {7, 4, {3, 1, 3, 2, 1, 3, 2}},
        {6, 1, {2, 2, 2, 2, 2, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + " start " +
                     std::to_string(c.start));
        List *list = make_ring(c.capacity, c.start, c.items);
        gwlist_sort(list, cmp_int);
        std::vector<int> expected = c.items;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, contents(list));
        gwlist_destroy(list, nullptr);
    }

    // A long sorted input stays shallow and correct.
    List *big = gwlist_create();
    for (int k = 0; k < 3000; ++k)
        gwlist_append(big, item(k));
    gwlist_sort(big, cmp_int);
    bool ordered = true;
    for (long i = 0; i < gwlist_len(big); ++i)
        ordered = ordered && value(gwlist_get(big, i)) == i;
    EXPECT_TRUE(ordered);
    gwlist_destroy(big, nullptr);
}

// True when the kernel reports thread `tid` of this process as sleeping.
bool thread_sleeps(pid_t tid)
{
    // The stat line holds the id, the name in parentheses, a space and the state letter. The name
    // may itself contain a closing parenthesis, so the last one is searched for and the state is
    // two characters on. Text without a parenthesis gives false.
    std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

struct ConsumerState {
    List *list;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    // Not null to begin with, so a null found after the join came from gwlist_consume.
    void *result = item(0);
};

void consume_one(void *arg)
{
    ConsumerState *s = static_cast<ConsumerState *>(arg);
    // The kernel's id, not the gwthread number, since thread_sleeps looks under /proc. It is
    // stored before the call that may block.
    s->tid = static_cast<pid_t>(syscall(SYS_gettid));
    s->result = gwlist_consume(s->list);
    s->done = true;
}

TEST_F(ListTest, ConsumeWithoutProducerReturnsAtOnce)
{
    List *list = gwlist_create();
    // Empty and without producers, the list can expect no more items, so waiting would hang the
    // test.
    EXPECT_EQ(nullptr, gwlist_consume(list));
    EXPECT_EQ(-1, gwlist_wait_until_nonempty(list));
    gwlist_produce(list, item(3));
    EXPECT_EQ(1, gwlist_wait_until_nonempty(list));
    EXPECT_EQ(item(3), gwlist_consume(list));
    EXPECT_EQ(0, gwlist_consumer_count(list));
    gwlist_destroy(list, nullptr);
}

TEST_F(ListTest, ConsumerBlocksUntilAnItemIsProduced)
{
    List *list = gwlist_create();
    gwlist_add_producer(list);
    EXPECT_EQ(1, gwlist_producer_count(list));
    ConsumerState s;
    s.list = list;
    long t = gwthread_create(consume_one, &s);
    ASSERT_GE(t, 0);
    // Looked at without taking the lock: the waiting consumer has given
    // it up and says so.
    ASSERT_TRUE(eventually([&] { return s.tid != 0 && thread_sleeps(s.tid); }));
    // An owner of -1 means that the lock is free. Locking to look would change the owner, and the
    // load is atomic because other threads write the field.
    EXPECT_EQ(-1, __atomic_load_n(&list->op_lock->owner, __ATOMIC_RELAXED));
    EXPECT_EQ(1, gwlist_consumer_count(list));
    EXPECT_FALSE(s.done);
    gwlist_produce(list, item(42));
    gwthread_join(t);
    EXPECT_TRUE(s.done);
    EXPECT_EQ(item(42), s.result);
    EXPECT_EQ(0, gwlist_consumer_count(list));
    gwlist_remove_producer(list);
    gwlist_destroy(list, nullptr);
}

TEST_F(ListTest, RemovingTheLastProducerReleasesEveryConsumer)
{
    List *list = gwlist_create();
    gwlist_add_producer(list);
    gwlist_add_producer(list);
    ConsumerState a, b;
    a.list = b.list = list;
    long ta = gwthread_create(consume_one, &a);
    long tb = gwthread_create(consume_one, &b);
    // Both must be waiting before the producers go, or a late consumer would return at once
    // without having been released.
    ASSERT_TRUE(eventually([&] { return gwlist_consumer_count(list) == 2; }));
    gwlist_remove_producer(list);
    // One producer is still registered: the consumers wait on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(a.done);
    EXPECT_FALSE(b.done);
    // This one removal has to wake both consumers; if it woke one, the other's join would hang.
    gwlist_remove_producer(list);
    gwthread_join(ta);
    gwthread_join(tb);
    EXPECT_EQ(nullptr, a.result);
    EXPECT_EQ(nullptr, b.result);
    EXPECT_EQ(0, gwlist_consumer_count(list));
    gwlist_destroy(list, nullptr);
}

struct TimedState {
    List *list;
    long seconds;
    void *result = item(0);
    double elapsed = 0;
};

void timed_consume_one(void *arg)
{
    TimedState *s = static_cast<TimedState *>(arg);
    auto t0 = std::chrono::steady_clock::now();
    s->result = gwlist_timed_consume(s->list, s->seconds);
    s->elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(ListTest, TimedConsumeGivesUpOrTakesTheItem)
{
    List *list = gwlist_create();
    gwlist_add_producer(list);

    TimedState idle;
    idle.list = list;
    idle.seconds = 1;
    long t = gwthread_create(timed_consume_one, &idle);
    gwthread_join(t);
    EXPECT_EQ(nullptr, idle.result);
    EXPECT_LT(idle.elapsed, 2.5);

    TimedState fed;
    fed.list = list;
    fed.seconds = 30;
    t = gwthread_create(timed_consume_one, &fed);
    ASSERT_TRUE(eventually([&] { return gwlist_consumer_count(list) == 1; }));
    gwlist_produce(list, item(7));
    gwthread_join(t);
    EXPECT_EQ(item(7), fed.result);
    EXPECT_LT(fed.elapsed, 10.0);

    gwlist_remove_producer(list);
    gwlist_destroy(list, nullptr);
}

constexpr int kProducers = 4;
constexpr int kConsumers = 4;
constexpr int kPerProducer = 5000;

// Shared by all eight threads. The atomic counters hand each thread its own index, so a consumer
// writes to its own vector without a lock; the test reads the vectors after the joins.
struct Queue {
    List *list;
    std::atomic<int> next_producer{0};
    std::vector<int> taken[kConsumers];
    std::atomic<int> next_consumer{0};
};

void producer(void *arg)
{
    Queue *q = static_cast<Queue *>(arg);
    int p = q->next_producer++;
    for (int k = 0; k < kPerProducer; ++k) {
        // Producer p makes the numbers from p * 5000 on, so producer 2 makes 10000 to 14999. The
        // 20000 numbers do not overlap and fit into pool.
        gwlist_produce(q->list, item(p * kPerProducer + k));
        if (k % 500 == 0)
            std::this_thread::yield();
    }
    // Comes after the last item: leaving earlier could let consumers find an empty list without
    // producers and stop too soon.
    gwlist_remove_producer(q->list);
}

void consumer(void *arg)
{
    Queue *q = static_cast<Queue *>(arg);
    std::vector<int> &mine = q->taken[q->next_consumer++];
    void *p;
    // Null ends the loop, which happens when the list is empty and the last producer has left.
    // Item 0 is the address of pool[0], which is not null, so it does not end it.
    while ((p = gwlist_consume(q->list)) != nullptr)
        mine.push_back(value(p));
}

TEST_F(ListTest, EveryProducedItemIsConsumedExactlyOnce)
{
    Queue q;
    q.list = gwlist_create();
    // Producers register before anyone can consume, as the protocol asks.
    for (int i = 0; i < kProducers; ++i)
        gwlist_add_producer(q.list);
    std::vector<long> threads;
    for (int i = 0; i < kConsumers; ++i)
        threads.push_back(gwthread_create(consumer, &q));
    for (int i = 0; i < kProducers; ++i)
        threads.push_back(gwthread_create(producer, &q));
    for (long t : threads) {
        ASSERT_GE(t, 0);
        gwthread_join(t);
    }

    std::vector<int> counts(kProducers * kPerProducer, 0);
    for (const std::vector<int> &taken : q.taken) {
        // Items of one producer reach one consumer in the order produced.
        int last[kProducers] = {-1, -1, -1, -1};
        for (int k : taken) {
            counts[k]++;
            // k / 5000 gives the producer: 12345 belongs to producer 2. Starting last at -1 lets
            // item 0 pass.
            EXPECT_LT(last[k / kPerProducer], k);
            last[k / kPerProducer] = k;
        }
    }
    // A lost item would leave 0 here, and one delivered twice 2.
    EXPECT_TRUE(std::all_of(counts.begin(), counts.end(), [](int c) { return c == 1; }));
    EXPECT_EQ(0, gwlist_len(q.list));
    EXPECT_EQ(0, gwlist_producer_count(q.list));
    EXPECT_EQ(0, gwlist_consumer_count(q.list));
    gwlist_destroy(q.list, nullptr);
}

struct UserLockState {
    List *list;
    std::atomic<bool> locked{false};
};

void take_user_lock(void *arg)
{
    UserLockState *s = static_cast<UserLockState *>(arg);
    gwlist_lock(s->list);
    // Set while the lock is held, so true proves that gwlist_lock returned.
    s->locked = true;
    gwlist_unlock(s->list);
}

TEST_F(ListTest, UserLockExcludesOnlyOtherUserLockers)
{
    UserLockState s;
    s.list = gwlist_create();
    // The user lock is separate from the op_lock that guards the list's fields, so holding it does
    // not stop this thread's own append and extraction.
    gwlist_lock(s.list);
    // The list's own operations go on under the user lock.
    gwlist_append(s.list, item(1));
    EXPECT_EQ(item(1), gwlist_extract_first(s.list));
    long t = gwthread_create(take_user_lock, &s);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(s.locked);
    gwlist_unlock(s.list);
    gwthread_join(t);
    EXPECT_TRUE(s.locked);
    gwlist_destroy(s.list, nullptr);
}

} // namespace
