// Tests of the dictionary: value ownership rules, key identity by content,
// key order by bucket, the traversal and copy operations, the assertion
// texts of null arguments and concurrent use from several threads.
#include "basekit/dict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "basekit/gwthread.h"
#include "basekit/list.h"
#include "basekit/octstr.h"
#include "tests/support/testutil.h"

namespace {

// Every call of the value destructor, in order (null included).
std::mutex g_destroyed_mutex;
// Shared by all tests in this program, so the fixture empties it before each one. Access goes
// through the mutex above.
std::vector<void *> g_destroyed;

// Passed to dict_create as the value destructor. It frees nothing and locks because several writer
// threads may drop values at the same time.
void record_destroy(void *value)
{
    std::lock_guard<std::mutex> guard(g_destroyed_mutex);
    g_destroyed.push_back(value);
}

// Distinct value pointers that are never dereferenced by the dictionary.
int g_slots[20000];
// The index must stay below 20000. Tests use separate ranges, such as i for originals and 10000 +
// i for copies, so a pointer tells where it came from.
void *V(int i) { return &g_slots[i]; }

// Uses the explicit length, so NUL bytes inside the key are kept.
Octstr *make_key(const std::string &bytes)
{
    return octstr_create_from_data(bytes.data(), static_cast<long>(bytes.size()));
}

// The counterpart of make_key: copying by length keeps embedded NUL bytes, which a plain C string
// conversion would cut off.
std::string to_string(const Octstr *os)
{
    return std::string(octstr_get_cstr(os), static_cast<size_t>(octstr_len(os)));
}

// Owns one Octstr key for the duration of a test statement.
struct Key {
    explicit Key(const std::string &bytes) : os(make_key(bytes)) {}
    ~Key() { octstr_destroy(os); }
    // A copy would hold the same Octstr, and both destructors would free it.
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    Octstr *os;
};

// The temporary key is destroyed on return, so later lookups work only if the dictionary keeps its
// own copy.
void put(Dict *d, const std::string &k, void *v)
{
    Key key(k);
    dict_put(d, key.os, v);
}

// Builds a fresh key object for each lookup, so a hit proves comparison by content and not by
// pointer.
void *get(Dict *d, const std::string &k)
{
    Key key(k);
    return dict_get(d, key.os);
}

// The value returned belongs to the caller again; null means the key was absent.
void *remove_key(Dict *d, const std::string &k)
{
    Key key(k);
    return dict_remove(d, key.os);
}

// dict_keys as strings; checks that the copies are new records.
std::vector<std::string> keys_of(Dict *d)
{
    // The list and its strings belong to the caller, so both are destroyed once the text has been
    // copied out.
    List *keys = dict_keys(d);
    std::vector<std::string> out;
    for (long i = 0; i < gwlist_len(keys); ++i)
        out.push_back(to_string(static_cast<Octstr *>(gwlist_get(keys, i))));
    gwlist_destroy(keys, octstr_destroy_item);
    return out;
}

// The order dict_keys must give for keys inserted in `inserted` order into a
// table of `buckets` buckets: by bucket index, then by insertion.
std::vector<std::string> bucket_order(const std::vector<std::string> &inserted, long buckets)
{
    // Computes the order independently of the dictionary's own traversal, using just the hash
    // function and the bucket count.
    std::vector<std::string> out;
    for (long b = 0; b < buckets; ++b) {
        // Scanning all keys again for each bucket keeps their insertion order within it. With 6
        // buckets, hashes 8 and 2 both land in bucket 2, and the key inserted first comes first.
        for (const std::string &k : inserted) {
            Key key(k);
            if (static_cast<long>(octstr_hash_key(key.os) % static_cast<unsigned long>(buckets)) ==
                b)
                out.push_back(k);
        }
    }
    return out;
}

class DictTest : public testing::Test {
protected:
    // Clears what earlier tests recorded, since the list is global and outlives each fixture.
    DictTest()
    {
        std::lock_guard<std::mutex> guard(g_destroyed_mutex);
        g_destroyed.clear();
    }
    // Returns a snapshot, so a test can keep the state from before an operation and compare it
    // with a later one.
    std::vector<void *> destroyed()
    {
        std::lock_guard<std::mutex> guard(g_destroyed_mutex);
        return g_destroyed;
    }
    BasekitScope scope;
};

// Walks one dictionary through the ownership changes and checks the destructor record after each
// stage. The record only grows, so each expected list contains the earlier entries too.
TEST_F(DictTest, PutGetReplaceRemoveFollowTheOwnershipRules)
{
    Dict *d = dict_create(8, record_destroy);
    EXPECT_EQ(get(d, "alpha"), nullptr);
    EXPECT_EQ(dict_key_count(d), 0);

    // Storing passes ownership to the dictionary. No destructor runs yet, because no value has
    // been displaced.
    put(d, "alpha", V(1));
    put(d, "beta", V(2));
    EXPECT_EQ(get(d, "alpha"), V(1));
    EXPECT_EQ(dict_key_count(d), 2);
    EXPECT_TRUE(destroyed().empty());

    // Replacing destroys exactly the old value and adds no key.
    put(d, "alpha", V(3));
    EXPECT_EQ(get(d, "alpha"), V(3));
    EXPECT_EQ(dict_key_count(d), 2);
    EXPECT_EQ(destroyed(), std::vector<void *>{V(1)});

    // Removal hands the value back without destroying it.
    EXPECT_EQ(remove_key(d, "alpha"), V(3));
    EXPECT_EQ(get(d, "alpha"), nullptr);
    EXPECT_EQ(dict_key_count(d), 1);
    // Removing an absent key returns null and leaves the record untouched, unlike putting null
    // under an absent key further down.
    EXPECT_EQ(remove_key(d, "alpha"), nullptr);
    EXPECT_EQ(remove_key(d, "never-there"), nullptr);
    EXPECT_EQ(destroyed(), std::vector<void *>{V(1)});

    // A null value removes the key and destroys the removed value; for an
    // absent key the destructor receives null.
    put(d, "beta", nullptr);
    EXPECT_EQ(get(d, "beta"), nullptr);
    EXPECT_EQ(dict_key_count(d), 0);
    put(d, "gamma", nullptr);
    EXPECT_EQ(dict_key_count(d), 0);
    EXPECT_EQ(destroyed(), (std::vector<void *>{V(1), V(2), nullptr}));

    dict_destroy(d);
    // The dictionary was already empty, so destroying it adds nothing to the three recorded calls.
    EXPECT_EQ(destroyed().size(), 3u);
}

TEST_F(DictTest, PutOnceRefusesPresentKeyAndDropsTheRefusedValue)
{
    Dict *d = dict_create(4, record_destroy);
    Key key("k");
    EXPECT_EQ(dict_put_once(d, key.os, V(1)), 1);
    // A return of 0 means the key was taken. The dictionary still takes the refused value and
    // destroys it, so the caller must not use it afterwards.
    EXPECT_EQ(dict_put_once(d, key.os, V(2)), 0);
    EXPECT_EQ(dict_get(d, key.os), V(1));
    EXPECT_EQ(dict_key_count(d), 1);
    EXPECT_EQ(destroyed(), std::vector<void *>{V(2)});

    // Null value: removal as dict_put does it, and 1.
    EXPECT_EQ(dict_put_once(d, key.os, nullptr), 1);
    EXPECT_EQ(dict_get(d, key.os), nullptr);
    EXPECT_EQ(dict_key_count(d), 0);
    // V(2) was dropped at the refusal and V(1) at the removal. Once the key is gone, the next
    // dict_put_once succeeds.
    EXPECT_EQ(destroyed(), (std::vector<void *>{V(2), V(1)}));
    EXPECT_EQ(dict_put_once(d, key.os, V(3)), 1);
    EXPECT_EQ(dict_get(d, key.os), V(3));
    dict_destroy(d);
}

// Goes through the operations that would otherwise drop a value: replacing, a refused put, putting
// null and destroying the dictionary. With a null destructor each must simply let go of the
// pointer.
TEST_F(DictTest, WithoutDestructorValuesAreLeftToTheCaller)
{
    Dict *d = dict_create(2, nullptr);
    put(d, "a", V(1));
    put(d, "a", V(2));
    put(d, "b", V(3));
    Key b("b");
    EXPECT_EQ(dict_put_once(d, b.os, V(4)), 0);
    EXPECT_EQ(dict_get(d, b.os), V(3));
    put(d, "b", nullptr);
    EXPECT_EQ(dict_key_count(d), 1);
    dict_destroy(d);
    EXPECT_TRUE(destroyed().empty());
}

// Splits 60 keys into three groups of 20 by i modulo 3: group 0 is removed, group 1 is replaced
// and group 2 is left alone. Removed values go back to the test and must not appear in the record.
TEST_F(DictTest, DestroyDestroysEachStoredValueOnce)
{
    dict_destroy(nullptr);

    Dict *d = dict_create(3, record_destroy);
    // A multiset ignores the order of destruction but still shows a value destroyed twice.
    std::multiset<void *> expected;
    for (int i = 0; i < 60; ++i)
        put(d, "key" + std::to_string(i), V(i));
    for (int i = 0; i < 60; i += 3)
        EXPECT_EQ(remove_key(d, "key" + std::to_string(i)), V(i));
    for (int i = 1; i < 60; i += 3)
        put(d, "key" + std::to_string(i), V(1000 + i)); // destroys V(i)
    // Taken before dict_destroy, when only the 20 values displaced by replacement may have been
    // destroyed.
    std::vector<void *> replaced = destroyed();
    std::multiset<void *> before(replaced.begin(), replaced.end());
    for (int i = 1; i < 60; i += 3)
        expected.insert(V(i));
    EXPECT_EQ(before, expected);

    dict_destroy(d);
    for (int i = 1; i < 60; i += 3)
        expected.insert(V(1000 + i));
    for (int i = 2; i < 60; i += 3)
        expected.insert(V(i));
    std::vector<void *> all = destroyed();
    // The total is 60 entries: 20 replaced values, their 20 replacements and the 20 values of the
    // untouched group.
    EXPECT_EQ(std::multiset<void *>(all.begin(), all.end()), expected);
}

TEST_F(DictTest, KeysAreCopiedAndComparedByContent)
{
    // The values are real strings here, so the dictionary gets a destructor that frees them.
    Dict *d = dict_create(4, octstr_destroy_item);
    Octstr *key = octstr_create("name");
    dict_put(d, key, octstr_create("first"));
    // Changing and destroying the caller's key leaves the stored copy alone.
    octstr_append_cstr(key, "-changed");
    // The caller's key now reads "name-changed", which was never stored.
    EXPECT_EQ(dict_get(d, key), nullptr);
    octstr_destroy(key);
    // A different key object with the original content finds the value, so the stored key did not
    // follow the change.
    Octstr *value = static_cast<Octstr *>(dict_get(d, octstr_imm("name")));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(to_string(value), "first");

    // dict_keys hands out new copies that the caller may destroy.
    List *keys = dict_keys(d);
    ASSERT_EQ(gwlist_len(keys), 1);
    Octstr *copy = static_cast<Octstr *>(gwlist_get(keys, 0));
    // Altering the copy must not reach the key inside the dictionary, which the second listing
    // below confirms.
    octstr_append_cstr(copy, "!");
    gwlist_destroy(keys, octstr_destroy_item);
    EXPECT_EQ(keys_of(d), std::vector<std::string>{"name"});
    dict_destroy(d);
}

TEST_F(DictTest, KeysWithNulBytesCaseAndEqualHashesStayDistinct)
{
    // "", "\0" and "\0\0" all hash to 0 and so share a bucket in any table.
    const std::vector<std::string> keys = {
        std::string(),
        std::string("\0", 1),
        std::string("\0\0", 2),
        "a",
        "A",
        std::string("a\0b", 3),
        std::string("a\0c", 3),
        "ab",
        std::string("ab\0", 3),
    };
    {
        Key k0(keys[0]), k1(keys[1]), k2(keys[2]);
        // Checks the premise of the test: without equal hashes, these keys would not exercise
        // comparison within one bucket.
        ASSERT_EQ(octstr_hash_key(k0.os), octstr_hash_key(k1.os));
        ASSERT_EQ(octstr_hash_key(k1.os), octstr_hash_key(k2.os));
    }
    // The hint gives 32 buckets, yet the three keys with hash 0 still meet in the first one, where
    // only length and content separate them.
    Dict *d = dict_create(16, record_destroy);
    // Each value carries the index of its key, so a lookup that stops at the wrong neighbour
    // returns a visibly wrong pointer.
    for (size_t i = 0; i < keys.size(); ++i)
        put(d, keys[i], V(static_cast<int>(i)));
    EXPECT_EQ(dict_key_count(d), static_cast<long>(keys.size()));
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(get(d, keys[i]), V(static_cast<int>(i))) << "key #" << i;

    // Removing one key of the colliding bucket leaves its neighbours.
    EXPECT_EQ(remove_key(d, keys[1]), V(1));
    EXPECT_EQ(get(d, keys[0]), V(0));
    EXPECT_EQ(get(d, keys[1]), nullptr);
    EXPECT_EQ(get(d, keys[2]), V(2));
    EXPECT_EQ(dict_key_count(d), static_cast<long>(keys.size()) - 1);
    EXPECT_TRUE(destroyed().empty());
    dict_destroy(d);
}

// dict_keys order: bucket index (hash modulo twice the hint), then insertion.
class DictKeyOrderTest : public DictTest, public testing::WithParamInterface<long> {};

// Each hint runs the whole sequence of filling, replacing, reinserting and emptying.
TEST_P(DictKeyOrderTest, KeysComeInBucketThenInsertionOrder)
{
    const long hint = GetParam();
    Dict *d = dict_create(hint, nullptr);
    EXPECT_TRUE(keys_of(d).empty());

    std::vector<std::string> inserted;
    // Produces k0, k7, k14 and so on up to k273, forty distinct keys.
    for (int i = 0; i < 40; ++i)
        inserted.push_back("k" + std::to_string(i * 7));
    for (size_t i = 0; i < inserted.size(); ++i)
        put(d, inserted[i], V(static_cast<int>(i)));
    std::vector<std::string> expected = bucket_order(inserted, 2 * hint);
    ASSERT_NE(expected, inserted); // the keys really spread over buckets
    // Makes sure the expected order depends on the doubling of the hint; otherwise a table with
    // half the buckets would pass as well.
    ASSERT_NE(expected, bucket_order(inserted, hint));
    EXPECT_EQ(keys_of(d), expected);

    // Replacing a value keeps the key in place; re-adding a removed key puts
    // it last in its bucket.
    put(d, inserted[0], V(100));
    EXPECT_EQ(keys_of(d), expected);
    remove_key(d, inserted[0]);
    put(d, inserted[0], V(101));
    // Models the reinsertion by moving the first key to the end. bucket_order then puts it last in
    // its own bucket and leaves the other buckets as they were.
    std::vector<std::string> reinserted(inserted.begin() + 1, inserted.end());
    reinserted.push_back(inserted[0]);
    EXPECT_EQ(keys_of(d), bucket_order(reinserted, 2 * hint));

    // Emptied buckets stay but contribute nothing.
    for (const std::string &k : inserted)
        remove_key(d, k);
    EXPECT_EQ(dict_key_count(d), 0);
    EXPECT_TRUE(keys_of(d).empty());
    // Shows that a table whose buckets have all been emptied still accepts keys.
    put(d, "again", V(1));
    EXPECT_EQ(keys_of(d), std::vector<std::string>{"again"});
    dict_destroy(d);
}

// These hints give 2, 6 and 14 buckets, so the order is tested with crowded and with sparse
// tables.
INSTANTIATE_TEST_SUITE_P(Hints, DictKeyOrderTest, testing::Values(1L, 3L, 7L));

// Stands in for a value copier. Returning null for one value tests that its key is left out of the
// duplicate, and the fixed offset makes each copy recognisable.
void *copy_unless_slot_5(void *value)
{
    if (value == V(5))
        return nullptr;
    return static_cast<int *>(value) + 10000; // V(i) -> V(10000 + i)
}

TEST_F(DictTest, DuplicateCopiesEveryValueAndKeepsOrderAndDestructor)
{
    Dict *d = dict_create(2, record_destroy);
    std::vector<std::string> inserted;
    for (int i = 0; i < 12; ++i) {
        inserted.push_back("dup" + std::to_string(i));
        put(d, inserted.back(), V(i));
    }
    Dict *copy = dict_duplicate(d, copy_unless_slot_5);
    // The duplicate must list its keys in the same order as the original, with only "dup5"
    // missing.
    std::vector<std::string> expected = keys_of(d);
    expected.erase(std::find(expected.begin(), expected.end(), "dup5"));
    EXPECT_EQ(keys_of(copy), expected);
    EXPECT_EQ(dict_key_count(copy), 11);
    EXPECT_EQ(get(copy, "dup5"), nullptr);
    for (int i = 0; i < 12; ++i) {
        if (i != 5) {
            EXPECT_EQ(get(copy, inserted[i]), V(10000 + i));
        }
        EXPECT_EQ(get(d, inserted[i]), V(i));
    }
    // Duplicating destroys nothing. The null copy does not reach the destructor either, unlike a
    // null put under an absent key.
    EXPECT_TRUE(destroyed().empty());

    // The copy has its own keys and the same destructor.
    dict_destroy(d);
    // The original and its keys are gone, so this lookup works only if the duplicate owns its
    // keys.
    EXPECT_EQ(get(copy, "dup0"), V(10000));
    size_t originals = destroyed().size();
    EXPECT_EQ(originals, 12u);
    dict_destroy(copy);
    std::vector<void *> all = destroyed();
    // Entries beyond the first 12 come from destroying the duplicate; the offset skips those of
    // the original.
    std::set<void *> copies(all.begin() + static_cast<long>(originals), all.end());
    std::set<void *> expected_copies;
    for (int i = 0; i < 12; ++i)
        if (i != 5)
            expected_copies.insert(V(10000 + i));
    EXPECT_EQ(copies, expected_copies);
    // The set above hides repeats, so the total also has to be 12 + 11 = 23 to rule out a value
    // destroyed twice.
    EXPECT_EQ(all.size(), originals + 11);
}

struct Visits {
    // Pairs in the order of the visits. The key is stored as a copy, so it can be examined after
    // the traversal.
    std::vector<std::pair<std::string, void *>> seen;
};

// `data` is the pointer given to the traversal, passed through unchanged; here it is the Visits to
// fill.
void record_visit(const Octstr *key, void *value, void *data)
{
    static_cast<Visits *>(data)->seen.emplace_back(to_string(key), value);
}

// The arguments arrive as pointers to DictItem records. Comparing b with a, instead of a with b,
// reverses the order.
int by_key_descending(const void *a, const void *b)
{
    return octstr_compare(static_cast<const DictItem *>(b)->key,
                          static_cast<const DictItem *>(a)->key);
}

// The pointers all lie in g_slots, so comparing addresses is the same as comparing indexes.
int by_value_ascending(const void *a, const void *b)
{
    const void *va = static_cast<const DictItem *>(a)->value;
    const void *vb = static_cast<const DictItem *>(b)->value;
    return va < vb ? -1 : va > vb ? 1 : 0;
}

TEST_F(DictTest, TraverseVisitsEveryItemInKeyOrder)
{
    Dict *d = dict_create(3, nullptr);
    Visits empty;
    // An empty dictionary gives a count of 0 and no callback.
    EXPECT_EQ(dict_traverse(d, record_visit, &empty), 0);
    EXPECT_TRUE(empty.seen.empty());

    // Remembers which value belongs to each key, so the visits can be checked as pairs and not
    // just counted.
    std::map<std::string, void *> stored;
    for (int i = 0; i < 25; ++i) {
        std::string k = "t" + std::to_string(i * 13);
        put(d, k, V(i));
        stored[k] = V(i);
    }
    Visits visits;
    EXPECT_EQ(dict_traverse(d, record_visit, &visits), 25);
    std::vector<std::string> order;
    for (const auto &[k, v] : visits.seen) {
        order.push_back(k);
        EXPECT_EQ(stored.at(k), v) << k;
    }
    // Traversal and dict_keys must agree on the order, which by the test above is bucket first and
    // insertion second.
    EXPECT_EQ(order, keys_of(d));
    dict_destroy(d);
}

TEST_F(DictTest, TraverseSortedFollowsTheComparison)
{
    Dict *d = dict_create(4, nullptr);
    // Includes "a" and "a" followed by a NUL byte, which differ only in length; the longer one
    // sorts after the shorter.
    const std::vector<std::string> keys = {"m", "b", "x", "a", "q", std::string("a\0", 2), "c"};
    // Values fall as the insertion index rises: with seven keys "m" gets V(7) and "c" gets V(1).
    // Sorting by value must therefore yield the insertion order reversed.
    for (size_t i = 0; i < keys.size(); ++i)
        put(d, keys[i], V(static_cast<int>(keys.size() - i)));

    Visits by_key;
    EXPECT_EQ(dict_traverse_sorted(d, by_key_descending, record_visit, &by_key),
              static_cast<long>(keys.size()));
    std::vector<std::string> sorted = keys;
    // Sorting through reverse iterators leaves the vector in descending order, matching the
    // comparison above.
    std::sort(sorted.rbegin(), sorted.rend());
    ASSERT_EQ(by_key.seen.size(), sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) {
        EXPECT_EQ(by_key.seen[i].first, sorted[i]);
        EXPECT_EQ(by_key.seen[i].second, get(d, sorted[i]));
    }

    Visits by_value;
    EXPECT_EQ(dict_traverse_sorted(d, by_value_ascending, record_visit, &by_value),
              static_cast<long>(keys.size()));
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(by_value.seen[i].first, keys[keys.size() - 1 - i]);
    // Sorting works on the side: the dictionary still holds all its keys afterwards.
    EXPECT_EQ(dict_key_count(d), static_cast<long>(keys.size()));
    dict_destroy(d);
}

// The full panic text of a failed assertion in the dictionary module; the
// line number is left open.
std::string dict_assert_re(const std::string &func, const std::string &expr)
{
    // The digit pattern is joined in between the two helper results so that it acts as a pattern,
    // while the text around it has to match as written.
    return re_panic("basekit/dict.cpp:") + "[0-9]+" +
           re_literal(": " + func + ": Assertion `" + expr + "' failed.");
}

// This function and the next serve as valid non-null arguments, so that only the argument under
// test is null.
void visit_nothing(const Octstr *, void *, void *) {}
void *copy_nothing(void *) { return nullptr; }

struct NullArgCase {
    const char *func;
    const char *expr;
    // Receives a working dictionary and key. Each case replaces one argument with null and ignores
    // the parameter it does not need.
    std::function<void(Dict *, Octstr *)> call;
};

TEST_F(DictTest, NullArgumentsPanicWithTheAssertionText)
{
    const std::vector<NullArgCase> cases = {
        {"dict_put", "dict != NULL", [](Dict *, Octstr *k) { dict_put(nullptr, k, V(1)); }},
        {"dict_put", "key != NULL", [](Dict *d, Octstr *) { dict_put(d, nullptr, V(1)); }},
        {"dict_put", "key != NULL", [](Dict *d, Octstr *) { dict_put(d, nullptr, nullptr); }},
        {"dict_put_once", "dict != NULL",
         [](Dict *, Octstr *k) { dict_put_once(nullptr, k, V(1)); }},
        {"dict_put_once", "key != NULL",
         [](Dict *d, Octstr *) { dict_put_once(d, nullptr, V(1)); }},
        {"dict_get", "dict != NULL", [](Dict *, Octstr *k) { dict_get(nullptr, k); }},
        {"dict_get", "key != NULL", [](Dict *d, Octstr *) { dict_get(d, nullptr); }},
        {"dict_remove", "dict != NULL", [](Dict *, Octstr *k) { dict_remove(nullptr, k); }},
        {"dict_remove", "key != NULL", [](Dict *d, Octstr *) { dict_remove(d, nullptr); }},
        {"dict_key_count", "dict != NULL", [](Dict *, Octstr *) { dict_key_count(nullptr); }},
        {"dict_keys", "dict != NULL", [](Dict *, Octstr *) { dict_keys(nullptr); }},
        {"dict_duplicate", "dict != NULL",
         [](Dict *, Octstr *) { dict_duplicate(nullptr, copy_nothing); }},
        {"dict_duplicate", "duplicate != NULL",
         [](Dict *d, Octstr *) { dict_duplicate(d, nullptr); }},
        {"dict_traverse", "dict != NULL",
         [](Dict *, Octstr *) { dict_traverse(nullptr, visit_nothing, nullptr); }},
        {"dict_traverse", "func != NULL",
         [](Dict *d, Octstr *) { dict_traverse(d, nullptr, nullptr); }},
        {"dict_traverse_sorted", "dict != NULL",
         [](Dict *, Octstr *) {
             // Both function arguments are valid here, so the null dictionary is the one thing
             // that can trip an assertion.
             dict_traverse_sorted(nullptr, by_key_descending, visit_nothing, nullptr);
         }},
        {"dict_traverse_sorted", "cmp != NULL",
         [](Dict *d, Octstr *) { dict_traverse_sorted(d, nullptr, visit_nothing, nullptr); }},
        {"dict_traverse_sorted", "func != NULL",
         [](Dict *d, Octstr *) { dict_traverse_sorted(d, by_key_descending, nullptr, nullptr); }},
    };
    for (const NullArgCase &c : cases) {
        SCOPED_TRACE(std::string(c.func) + " / " + c.expr);
        // The block runs in a child process, so the dictionary is built there and ends with it.
        // The parent compares the exit code and the error text, then goes on to the next case.
        EXPECT_EXIT(
            {
                Dict *d = dict_create(2, nullptr);
                put(d, "present", V(1));
                c.call(d, octstr_imm("present"));
            },
            testing::ExitedWithCode(1), dict_assert_re(c.func, c.expr));
    }
}

TEST_F(DictTest, ZeroSizeHintIsRefusedByTheMemoryModule)
{
    // A hint of zero asks for zero buckets, and the allocation for them fails the size assertion.
    // The refusal therefore carries the memory module's name and not the dictionary's.
    EXPECT_EXIT(dict_create(0, nullptr), testing::ExitedWithCode(1),
                re_panic("basekit/gwmem-native.cpp:") + "[0-9]+" +
                    re_literal(": gw_native_malloc: Assertion `size > 0' failed."));
    // The smallest table, two buckets, holds any number of keys.
    Dict *d = dict_create(1, nullptr);
    // A hundred keys in two buckets put at least fifty in one of them, so lookups depend on
    // searching a long chain.
    for (int i = 0; i < 100; ++i)
        put(d, "small" + std::to_string(i), V(i));
    EXPECT_EQ(dict_key_count(d), 100);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(get(d, "small" + std::to_string(i)), V(i));
    dict_destroy(d);
}

// Concurrent writers: each thread puts its own keys and competes with the
// others with dict_put_once on a shared set.
constexpr int kThreads = 4;
// Own values cover V(0) to V(1599) with four threads, well below the shared values that start at
// V(10000).
constexpr int kOwnKeys = 400;
// Must not exceed kOwnKeys, because the shared puts run inside the loop over the own keys.
constexpr int kSharedKeys = 100;

// Each thread has its own record. `wins` needs no lock, since the test reads it only after joining
// the threads.
struct Writer {
    Dict *dict;
    int index;
    int wins;
};

void writer_thread(void *arg)
{
    Writer *w = static_cast<Writer *>(arg);
    for (int n = 0; n < kOwnKeys; ++n) {
        Key key("own-" + std::to_string(w->index) + "-" + std::to_string(n));
        // The index is unique across threads: thread 2 stores its key 5 as V(2 * 400 + 5), which
        // is V(805).
        dict_put(w->dict, key.os, V(w->index * kOwnKeys + n));
        if (n < kSharedKeys) {
            Key shared("shared-" + std::to_string(n));
            // dict_put_once returns 1 for the thread that stores the value and 0 for the others,
            // so the sum counts wins. Thread 2 offers V(10205) for shared key 5, which identifies
            // the winner later.
            w->wins += dict_put_once(w->dict, shared.os, V(10000 + w->index * kSharedKeys + n));
        }
    }
}

TEST_F(DictTest, ConcurrentPutsAllArrive)
{
    Dict *d = dict_create(16, record_destroy);
    Writer writers[kThreads];
    long threads[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        // Filled in before the thread starts, and the array outlives the threads because they are
        // joined below.
        writers[i] = Writer{d, i, 0};
        threads[i] = gwthread_create(writer_thread, &writers[i]);
        ASSERT_GE(threads[i], 0);
    }
    // After the joins no writer is left, so the checks that follow see a dictionary at rest.
    for (long t : threads)
        gwthread_join(t);

    // 4 * 400 own keys plus 100 shared ones make 1700; a put lost in a race would lower the count.
    EXPECT_EQ(dict_key_count(d), kThreads * kOwnKeys + kSharedKeys);
    EXPECT_EQ(keys_of(d).size(), static_cast<size_t>(kThreads * kOwnKeys + kSharedKeys));
    for (int i = 0; i < kThreads; ++i)
        for (int n = 0; n < kOwnKeys; ++n)
            ASSERT_EQ(get(d, "own-" + std::to_string(i) + "-" + std::to_string(n)),
                      V(i * kOwnKeys + n));

    // Each shared key has exactly one winner; every losing value was destroyed.
    int wins = 0;
    for (const Writer &w : writers)
        wins += w.wins;
    EXPECT_EQ(wins, kSharedKeys);
    std::vector<void *> lost = destroyed();
    // Three of the four offers for each shared key lose, which makes 300 destroyed values. Own
    // keys are put once each and add none.
    EXPECT_EQ(lost.size(), static_cast<size_t>((kThreads - 1) * kSharedKeys));
    std::set<void *> lost_set(lost.begin(), lost.end());
    // Equal sizes mean that no losing value was destroyed twice.
    EXPECT_EQ(lost_set.size(), lost.size());
    // Rebuilds the four values offered for each shared key. The stored one must not have been
    // destroyed, and the other three must have been.
    for (int n = 0; n < kSharedKeys; ++n) {
        void *stored = get(d, "shared-" + std::to_string(n));
        int owners = 0;
        for (int i = 0; i < kThreads; ++i) {
            void *candidate = V(10000 + i * kSharedKeys + n);
            if (candidate == stored) {
                ++owners;
                EXPECT_EQ(lost_set.count(candidate), 0u);
            } else {
                EXPECT_EQ(lost_set.count(candidate), 1u);
            }
        }
        EXPECT_EQ(owners, 1) << "shared-" << n;
    }
    dict_destroy(d);
}

} // namespace
