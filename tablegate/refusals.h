// Rows the database refuses for good: the narrowing of a refused batch
// down to the rows at fault, and the one error line that keeps a refused
// row's content. (Each store tells a row's fault from a failure that passes
// through store_note_row_error, tablegate/store.h.)
//
// A batch of settlements and log rows (StoreRow) that the store refuses
// with a row's fault is split in halves, each tried on its own, down to
// the single rows at fault, so that every other row is committed. A
// refused log row is written in full on one error line and counted in
// tablegate_log_rows_refused_total; a refused settlement (its MT log row
// refused) still deletes its insert-table row, without the log row.
// Failures that pass (locks, I/O, a server that is away) stop the
// narrowing: what is not committed stays for the caller to try again.
//
// Threads: any thread that writes through the store (the log writer, the
// feeder's companion, relays).
#ifndef TABLEGATE_REFUSALS_H
#define TABLEGATE_REFUSALS_H

#include "tablegate/store.h"

struct List;

// Every field of the log row of `row` (its message, borrowed) as
// name=value pairs for one log line: NULL for a value the row writes as
// NULL, numbers as they are, strings in double quotes with backslash,
// double quote and every byte outside printable ASCII escaped (\\, \",
// \xHH), so that the line stays one line (new, the caller's).
Octstr *refused_row_text(const StoreRow *row);

// Writes the refused log row of `row` on one error line with the server's
// reason `reason`, and counts it.
void refused_row_report(const StoreRow *row, const char *reason);

// Called for each row that store_settle_narrowed is done with: `stored`
// is false when the row was refused for good (for a settlement: its
// insert-table row could not be deleted). The row is the callback's.
using StoreSettled = void (*)(StoreRow *row, bool stored, void *context);

// Applies the StoreRows of `rows` through `store`'s settle_rows, in one
// transaction when it can and narrowing a refusal down to the rows at
// fault (see above). Each row it is done with, committed or refused, is
// taken out of `rows` and handed to `settled`, in order; committed rows
// are counted (status_count_log_batch). True when `rows` is empty at the
// end; false after a failure that passes, with the rows not yet done left
// in `rows` in their order and the store's last error kept.
bool store_settle_narrowed(const TableStoreOps *store, List *rows, StoreSettled settled,
                           void *context);

#endif
