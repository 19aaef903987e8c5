// The feeder's open-addressed table, against a std::map doing the same
// puts and removals: removal shifts the entries behind a freed slot back,
// which is where such a table loses or hides entries when it is wrong.
#include "tablegate/open_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace {

// Ids that differ in their last two bytes only, as ids drawn by a poor
// generator might.
IdKey clustered(unsigned n)
{
    uuid_t id = {};
    id[15] = static_cast<unsigned char>(n);
    id[14] = static_cast<unsigned char>(n >> 8);
    IdKey key = id_key(id);
    return key;
}

template <typename Key, typename Make> void check_against_map(Make make, unsigned keys, long size)
{
    OpenTable<Key> table(size);
    std::map<unsigned, int *> model;
    static int values[4096];
    std::mt19937 rng(27);
    for (int step = 0; step < 20000; step++) {
        unsigned n = rng() % keys;
        int *value = &values[(n + step) % 4096];
        switch (rng() % 3) {
        case 0:
        case 1:
            if (rng() % 2) {
                table.put(make(n), value);
                model[n] = value;
            } else {
                void *got = table.remove(make(n));
                auto it = model.find(n);
                ASSERT_EQ(got, it == model.end() ? nullptr : it->second) << "step " << step;
                if (it != model.end())
                    model.erase(it);
            }
            break;
        case 2: {
            auto it = model.find(n);
            ASSERT_EQ(table.get(make(n)), it == model.end() ? nullptr : it->second)
                << "step " << step;
            break;
        }
        }
        ASSERT_EQ(table.count(), static_cast<long>(model.size()));
    }
    // Every entry left is found, and each walk meets it once.
    long walked = 0;
    table.each([&](void *) { walked++; });
    EXPECT_EQ(walked, static_cast<long>(model.size()));
    for (auto &[n, value] : model)
        EXPECT_EQ(table.get(make(n)), value);
    long cleared = 0;
    table.clear([&](void *) { cleared++; });
    EXPECT_EQ(cleared, static_cast<long>(model.size()));
    EXPECT_EQ(table.count(), 0);
    for (auto &entry : model)
        EXPECT_EQ(table.get(make(entry.first)), nullptr);
}

TEST(OpenTable, PutsAndRemovalsAgreeWithAMapForIdsAndRowNumbers)
{
    // Few keys in a small table, half full at most: probe runs that wrap
    // round its end; many keys from a small start: it grows under them.
    check_against_map<IdKey>(clustered, 40, 16);
    check_against_map<IdKey>(clustered, 3000, 4);
    check_against_map<long>([](unsigned n) { return static_cast<long>(n) - 20; }, 40, 16);
    check_against_map<long>([](unsigned n) { return static_cast<long>(n) * 1024; }, 3000, 4);
}

} // namespace
