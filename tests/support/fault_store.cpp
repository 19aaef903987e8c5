// The fault-injecting store: its one table, the plans and the counts.
// Threads: any thread that calls the store; planning from the test thread.
#include "tests/support/fault_store.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <chrono>

namespace {

struct Plan {
    FaultOp op;
    long first; // the first call it applies to
    long last;  // the last one
    bool stall; // else fail
    StoreErrorClass error_class;
    std::string text;
    double seconds;
};

std::mutex lock;
TableStoreOps *inner = nullptr;
TableStoreOps fault_ops;
std::vector<Plan> plans;
long calls[static_cast<int>(FaultOp::COUNT)];

// Counts the call of `op` and returns what is planned for it: true when it
// fails (the error noted on the calling thread); a stall waits first.
bool due(FaultOp op)
{
    bool fail = false;
    double stall = 0;
    std::string text;
    StoreErrorClass error_class = STORE_ERROR_PASSES;
    {
        std::lock_guard<std::mutex> guard(lock);
        long n = ++calls[static_cast<int>(op)];
        for (const Plan &p : plans) {
            if (p.op != op || n < p.first || n > p.last)
                continue;
            if (p.stall) {
                stall += p.seconds;
            } else {
                fail = true;
                text = p.text;
                error_class = p.error_class;
            }
        }
    }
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

Msg *fetch_one(void) { return due(FaultOp::FETCH_ONE) ? nullptr : store_fetch_one(inner); }

int save_one(const Msg *msg, const Octstr *momt)
{
    return due(FaultOp::SAVE_ONE) ? -1 : store_save_one(inner, msg, momt);
}

long fetch_window(List *rows, long after, long limit)
{
    return due(FaultOp::FETCH_WINDOW) ? -1 : store_fetch_window(inner, rows, after, limit);
}

int settle_rows(List *rows)
{
    return due(FaultOp::SETTLE_ROWS) ? -1 : store_settle_rows(inner, rows);
}

long insert_depth(long *oldest_time)
{
    if (due(FaultOp::INSERT_DEPTH)) {
        *oldest_time = 0;
        return -1;
    }
    return store_insert_depth(inner, oldest_time);
}

} // namespace

TableStoreOps *fault_store_wrap(TableStoreOps *wrapped)
{
    std::lock_guard<std::mutex> guard(lock);
    inner = wrapped;
    plans.clear();
    for (long &n : calls)
        n = 0;
    // The slots the wrapped store offers, those with faults through this
    // store; the rest are the wrapped store's own.
    fault_ops = *wrapped;
    fault_ops.fetch_one = wrapped->fetch_one != nullptr ? fetch_one : nullptr;
    fault_ops.save_one = wrapped->save_one != nullptr ? save_one : nullptr;
    fault_ops.fetch_window = wrapped->fetch_window != nullptr ? fetch_window : nullptr;
    fault_ops.settle_rows = wrapped->settle_rows != nullptr ? settle_rows : nullptr;
    fault_ops.insert_depth = wrapped->insert_depth != nullptr ? insert_depth : nullptr;
    return &fault_ops;
}

void fault_store_fail(FaultOp op, long nth, StoreErrorClass error_class, const char *text,
                      long times)
{
    std::lock_guard<std::mutex> guard(lock);
    plans.push_back({op, nth, nth + times - 1, false, error_class, text, 0});
}

void fault_store_stall(FaultOp op, long nth, double seconds)
{
    std::lock_guard<std::mutex> guard(lock);
    plans.push_back({op, nth, nth, true, STORE_ERROR_PASSES, "", seconds});
}

long fault_store_calls(FaultOp op)
{
    std::lock_guard<std::mutex> guard(lock);
    return calls[static_cast<int>(op)];
}
