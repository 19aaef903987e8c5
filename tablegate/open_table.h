// An open-addressed hash table from a fixed-size key (a message id's 16
// bytes, or a row number) to a non-null pointer, for the feeder's rows in
// flight and held rows: a lookup costs a hash and a few adjacent slots, and
// nothing is allocated or formatted per row. Not thread-safe: the owner
// locks a table that two threads use.
#ifndef TABLEGATE_OPEN_TABLE_H
#define TABLEGATE_OPEN_TABLE_H

#include <cstdint>
#include <cstring>

#include "basekit/gwmem-native.h"
#include "basekit/log.h"
#include "basekit/uuid.h"

// The 16 bytes of a message id, as a key.
struct IdKey {
    unsigned char bytes[16];
};
static_assert(sizeof(uuid_t) == sizeof(IdKey::bytes));

inline IdKey id_key(const uuid_t id)
{
    IdKey key;
    memcpy(key.bytes, id, sizeof key.bytes);
    return key;
}

inline bool open_table_same(const IdKey &a, const IdKey &b)
{
    return memcmp(a.bytes, b.bytes, 16) == 0;
}
inline bool open_table_same(long a, long b) { return a == b; }

// A 64-bit mix of the key's bits, so that ids that differ in a few bits
// (row numbers in a row, or ids from a generator with little entropy in
// some bytes) still spread over the table.
inline uint64_t open_table_mix(uint64_t h)
{
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
}
inline uint64_t open_table_hash(const IdKey &key)
{
    uint64_t a, b;
    memcpy(&a, key.bytes, 8);
    memcpy(&b, key.bytes + 8, 8);
    return open_table_mix(a ^ open_table_mix(b));
}
inline uint64_t open_table_hash(long key) { return open_table_mix(static_cast<uint64_t>(key)); }

// An open-addressed table from `Key` to a non-null pointer: linear probing,
// removal by shifting the entries after a freed slot back, and a size that
// doubles when the table is half full, so that a lookup touches a few
// adjacent slots and no operation allocates once the table has grown to
// the window. Not thread-safe: its owner locks it where two threads use it.
template <typename Key> class OpenTable {
public:
    explicit OpenTable(long expected)
    {
        long capacity = 16;
        while (capacity < expected * 2)
            capacity *= 2;
        allocate(capacity);
    }
    ~OpenTable() { gw_free(slots_); }
    OpenTable(const OpenTable &) = delete;
    OpenTable &operator=(const OpenTable &) = delete;

    long count(void) const { return count_; }

    // Stores `value` under `key`, replacing what was there.
    void put(const Key &key, void *value)
    {
        gw_assert(value != nullptr);
        if ((count_ + 1) * 2 > capacity_)
            grow();
        Slot *slot = find(key);
        if (slot->value == nullptr)
            count_++;
        slot->key = key;
        slot->value = value;
    }

    void *get(const Key &key) const { return const_cast<OpenTable *>(this)->find(key)->value; }

    // Removes the entry of `key`; its value, or null when there was none.
    void *remove(const Key &key)
    {
        Slot *slot = find(key);
        void *value = slot->value;
        if (value == nullptr)
            return nullptr;
        count_--;
        // Entries after the freed slot that probed past it move back.
        long mask = capacity_ - 1;
        long hole = slot - slots_;
        for (long i = (hole + 1) & mask; slots_[i].value != nullptr; i = (i + 1) & mask) {
            long home = static_cast<long>(open_table_hash(slots_[i].key)) & mask;
            // The entry may stay when its home lies cyclically in (hole, i].
            bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
            if (stays)
                continue;
            slots_[hole] = slots_[i];
            hole = i;
        }
        slots_[hole].value = nullptr;
        return value;
    }

    // Calls `fn(value)` for every entry.
    template <typename Fn> void each(Fn fn) const
    {
        for (long i = 0; i < capacity_; ++i)
            if (slots_[i].value != nullptr)
                fn(slots_[i].value);
    }

    // Empties the table, calling `fn(value)` for every entry first.
    template <typename Fn> void clear(Fn fn)
    {
        for (long i = 0; i < capacity_; ++i) {
            if (slots_[i].value != nullptr)
                fn(slots_[i].value);
            slots_[i].value = nullptr;
        }
        count_ = 0;
    }

private:
    struct Slot {
        Key key;
        void *value; // null: free
    };

    void allocate(long capacity)
    {
        capacity_ = capacity;
        slots_ = static_cast<Slot *>(gw_calloc(capacity, sizeof(Slot)));
    }

    Slot *find(const Key &key)
    {
        long mask = capacity_ - 1;
        long i = static_cast<long>(open_table_hash(key)) & mask;
        while (slots_[i].value != nullptr && !open_table_same(slots_[i].key, key))
            i = (i + 1) & mask;
        return &slots_[i];
    }

    void grow(void)
    {
        Slot *old = slots_;
        long old_capacity = capacity_;
        allocate(capacity_ * 2);
        count_ = 0;
        for (long i = 0; i < old_capacity; ++i)
            if (old[i].value != nullptr)
                put(old[i].key, old[i].value);
        gw_free(old);
    }

    Slot *slots_ = nullptr;
    long capacity_ = 0;
    long count_ = 0;
};

#endif
