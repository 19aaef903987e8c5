// The fault-injecting store: a wrapper record per wrap, holding the
// wrapped store, the plans and the counts.
// Threads: any thread that calls the store; planning from the test thread.
#include "tests/support/fault_store.h"

#include <chrono>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "basekit/gwmem-native.h"

namespace {

// One planned fault for a range of calls of one operation. Plans stay in the list after they fire;
// the call count moving past the range is what ends them.
struct Plan {
    FaultOp op;
    long first; // the first call it applies to
    // Inclusive, so a plan for a single call has first equal to last.
    long last;  // the last one
    bool stall; // else fail
    StoreErrorClass error_class;
    std::string text;
    double seconds;
};

struct FaultStore {
    // Its address is what the tests hold as the store, and its state member points back to this
    // record.
    TableStoreOps ops;
    TableStoreOps *inner;
    std::mutex lock;
    std::vector<Plan> plans;
    // Indexed by operation and guarded by the lock, like the plans; COUNT only gives the size.
    long calls[static_cast<int>(FaultOp::COUNT)] = {};
};

// Works only on a store made by fault_store_wrap, which sets the state pointer.
FaultStore *of(const TableStoreOps *store) { return static_cast<FaultStore *>(store->state); }

// Counts the call of `op` and returns what is planned for it: true when it
// fails (the error noted on the calling thread); a stall waits first.
bool due(const TableStoreOps *store, FaultOp op)
{
    FaultStore *fs = of(store);
    bool fail = false;
    double stall = 0;
    std::string text;
    StoreErrorClass error_class = STORE_ERROR_PASSES;
    {
        std::lock_guard<std::mutex> guard(fs->lock);
        // Incremented before the comparison, so the first call is number 1, and calls that go on
        // to fail are counted too.
        long n = ++fs->calls[static_cast<int>(op)];
        for (const Plan &p : fs->plans) {
            if (p.op != op || n < p.first || n > p.last)
                continue;
            if (p.stall) {
                // Stalls that match the same call add up: plans of 0.5 and 0.25 seconds make it
                // wait 0.75. Among failures the one planned last wins, since each match overwrites
                // the text and class.
                stall += p.seconds;
            } else {
                fail = true;
                text = p.text;
                error_class = p.error_class;
            }
        }
    }
    // The lock is released by now, so other threads can go on calling, counting and planning
    // during the wait. What was planned has been copied into locals for the same reason.
    if (stall > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(stall));
    if (!fail)
        return false;
    if (error_class == STORE_ERROR_ROW)
        store_note_row_error(text.c_str());
    else
        store_note_error(text.c_str());
    return true;
}

void configure(const TableStoreOps *store, Cfg *cfg) { store_configure(of(store)->inner, cfg); }

void close_store(const TableStoreOps *store)
{
    // The wrapped store goes first, because its pointer is read from the record that the next call
    // frees. The store pointer is dangling after that.
    store_close(of(store)->inner);
    fault_store_release(const_cast<TableStoreOps *>(store));
}

Msg *fetch_one(const TableStoreOps *store)
{
    // due runs before anything else, so a planned failure returns without touching the wrapped
    // store, while a stall delays the real call.
    return due(store, FaultOp::FETCH_ONE) ? nullptr : store_fetch_one(of(store)->inner);
}

int save_one(const TableStoreOps *store, const Msg *msg, const Octstr *momt)
{
    return due(store, FaultOp::SAVE_ONE) ? -1 : store_save_one(of(store)->inner, msg, momt);
}

long fetch_batch(const TableStoreOps *store, List *fetched, long limit)
{
    // This operation has no FaultOp value, so it is neither counted nor able to fail by plan. The
    // same holds for save_batch, unusable_rows, release_window and wait_for_rows.
    return store_fetch_batch(of(store)->inner, fetched, limit);
}

void save_batch(const TableStoreOps *store, List *msgs, const Octstr *momt, int save_mt)
{
    store_save_batch(of(store)->inner, msgs, momt, save_mt);
}

long fetch_window(const TableStoreOps *store, List *rows, long after, long limit)
{
    return due(store, FaultOp::FETCH_WINDOW)
               ? -1
               : store_fetch_window(of(store)->inner, rows, after, limit);
}

int settle_rows(const TableStoreOps *store, List *rows)
{
    return due(store, FaultOp::SETTLE_ROWS) ? -1 : store_settle_rows(of(store)->inner, rows);
}

long unusable_rows(const TableStoreOps *store, List *ids, long limit)
{
    return store_unusable_rows(of(store)->inner, ids, limit);
}

long insert_depth(const TableStoreOps *store, long *oldest_time)
{
    // The output is set on failure too, so the caller does not read an unset time.
    if (due(store, FaultOp::INSERT_DEPTH)) {
        *oldest_time = 0;
        return -1;
    }
    return store_insert_depth(of(store)->inner, oldest_time);
}

void release_window(const TableStoreOps *store) { store_release_window(of(store)->inner); }

bool wait_for_rows(const TableStoreOps *store, double seconds, double step)
{
    return store_wait_for_rows(of(store)->inner, seconds, step);
}

} // namespace

TableStoreOps *fault_store_wrap(TableStoreOps *wrapped)
{
    // The memory comes from gw_malloc, and placement new then constructs the mutex and vector in
    // it. Plain delete would not match this; fault_store_release undoes both steps.
    FaultStore *fs = new (gw_malloc(sizeof(FaultStore))) FaultStore;
    fs->inner = wrapped;
    // Every slot the wrapped store offers is offered, through this store;
    // the ones it leaves null stay null, so the wrappers' policy for a
    // missing operation is the wrapped store's.
    TableStoreOps &ops = fs->ops;
    // Gives a defined value to any slot not assigned below.
    ops = TableStoreOps();
    ops.type_name = wrapped->type_name;
    ops.configure = configure;
    ops.close_store = close_store;
    ops.fetch_one = fetch_one;
    ops.save_one = save_one;
    ops.fetch_batch = wrapped->fetch_batch != nullptr ? fetch_batch : nullptr;
    ops.save_batch = wrapped->save_batch != nullptr ? save_batch : nullptr;
    ops.fetch_window = wrapped->fetch_window != nullptr ? fetch_window : nullptr;
    ops.settle_rows = wrapped->settle_rows != nullptr ? settle_rows : nullptr;
    ops.unusable_rows = wrapped->unusable_rows != nullptr ? unusable_rows : nullptr;
    ops.insert_depth = wrapped->insert_depth != nullptr ? insert_depth : nullptr;
    ops.release_window = wrapped->release_window != nullptr ? release_window : nullptr;
    ops.wait_for_rows = wrapped->wait_for_rows != nullptr ? wait_for_rows : nullptr;
    ops.state = fs;
    return &fs->ops;
}

void fault_store_release(TableStoreOps *fault)
{
    // The record has to be looked up before the destructor runs, since the pointer passed in lies
    // inside it.
    FaultStore *fs = of(fault);
    fs->~FaultStore();
    gw_free(fs);
}

void fault_store_fail(const TableStoreOps *fault, FaultOp op, long nth, StoreErrorClass error_class,
                      const char *text, long times)
{
    FaultStore *fs = of(fault);
    std::lock_guard<std::mutex> guard(fs->lock);
    // The range is inclusive, hence the minus one: nth 3 with times 2 covers calls 3 and 4.
    // Numbers count from the wrap, not from this call, so a plan for a call already made never
    // fires.
    fs->plans.push_back({op, nth, nth + times - 1, false, error_class, text, 0});
}

void fault_store_stall(const TableStoreOps *fault, FaultOp op, long nth, double seconds)
{
    FaultStore *fs = of(fault);
    std::lock_guard<std::mutex> guard(fs->lock);
    // The class and text are fillers, which due does not read for a stall.
    fs->plans.push_back({op, nth, nth, true, STORE_ERROR_PASSES, "", seconds});
}

long fault_store_calls(const TableStoreOps *fault, FaultOp op)
{
    FaultStore *fs = of(fault);
    std::lock_guard<std::mutex> guard(fs->lock);
    return fs->calls[static_cast<int>(op)];
}
