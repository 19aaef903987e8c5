// A store that wraps a real one and fails or stalls chosen calls, for
// tests of what the bridge does with failures a real database cannot be
// made to give on demand (a lock on the third commit, a row's fault on one
// transaction, a statement that hangs). Every operation is handed to the
// wrapped store unless a fault planned for it is due; the wrapped store's
// table is not changed.
//
// Each wrap is a store of its own, with its own plans and counts; closing
// it closes the wrapped store and releases the wrapper. Plans and call
// counts are guarded by a mutex; the operations may be called from any
// thread, the planning functions from the test's thread.
#ifndef TESTS_SUPPORT_FAULT_STORE_H
#define TESTS_SUPPORT_FAULT_STORE_H

#include "tablegate/store.h"

// The operations a fault can be planned for.
enum class FaultOp { FETCH_ONE, SAVE_ONE, FETCH_WINDOW, SETTLE_ROWS, INSERT_DEPTH, COUNT };

// Wraps `inner` (borrowed until the wrapper is closed, which closes it):
// returns a new store with the same type name and the same slots offered,
// without a plan. fault_store_release releases a wrapper without closing
// the wrapped store.
TableStoreOps *fault_store_wrap(TableStoreOps *inner);
void fault_store_release(TableStoreOps *fault);

// From the `nth` call of `op` (counted from 1 since the wrap) on, `times`
// calls fail without reaching the wrapped store, after noting `text` as the
// store's last error with class `error_class`. A failed fetch_one gives
// null, save_one and settle_rows -1, fetch_window and insert_depth -1.
void fault_store_fail(const TableStoreOps *fault, FaultOp op, long nth, StoreErrorClass error_class,
                      const char *text = "injected failure", long times = 1);

// The `nth` call of `op` waits `seconds` before it reaches the wrapped
// store, as a statement the server is slow to answer.
void fault_store_stall(const TableStoreOps *fault, FaultOp op, long nth, double seconds);

// How many calls of `op` were made since the wrap (failed ones included).
long fault_store_calls(const TableStoreOps *fault, FaultOp op);

#endif
