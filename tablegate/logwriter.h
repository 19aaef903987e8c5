// The log writer: one thread ("tablegate:log_writer") that owns the
// writes of the log table when `log-commit-interval` is above 0. Relays and
// the feeder hand it rows through a bounded queue and go on; it commits
// what is waiting in one transaction per batch, at most the interval after
// the first row of a batch arrived. A batch that fails (busy, locked, I/O
// error, disk full) is kept and tried again with a growing pause; while the
// queue is full, producers wait, so back-pressure reaches the peers through
// their connections rather than through memory. A row the database
// refuses for good (a value it will never take) costs only that row: the
// others of its batch are committed, it is written on an error line.
//
// The acknowledged feeder's settlements (deleted insert-table rows and
// their MT rows) go through the writer too, so that one thread at a time
// writes the database. A row handed over with a receipt tells its
// producer when it has been committed, so that a message the core sent is
// acknowledged only once its row is stored.
//
// Thread safety: every function may be called from any bridge thread;
// logwriter_start and logwriter_stop only by main.
#ifndef TABLEGATE_LOGWRITER_H
#define TABLEGATE_LOGWRITER_H

struct List;
struct Msg;
struct Octstr;
struct LogReceipt;

// Starts the writer thread, which commits a batch once its first row has
// waited `interval_ms` (or once it is full); call once, after the store is
// configured.
void logwriter_start(long interval_ms);
// True while the writer takes rows.
bool logwriter_enabled(void);
// Commits what is queued, waiting `seconds` at most, then stops the thread.
// Rows that could not be committed by then are counted in one error line.
void logwriter_stop(double seconds);

// Queues a log row for `msg` (taken over, in its log form) with the
// direction word `momt` (an immutable string). Waits while the queue is
// full. With `receipt` (may be null), the receipt is marked once the row is
// committed, or refused for good, and the thread that made it is woken.
void logwriter_save(Msg *msg, const Octstr *momt, LogReceipt *receipt);
// Queues every StoreRow of `rows` (taken over with the list) to be applied
// in the writer's next transactions. With `receipt` (may be null), the
// receipt is marked once the last of them is committed (the writer commits
// in queue order, so all of them are by then), and it holds the rows whose
// delete was refused for good (log_receipt_take_undeleted).
void logwriter_apply(List *rows, LogReceipt *receipt = nullptr);
// Asks the writer to commit the batch it holds, or the next rows it is
// handed, at once rather than once the first row has waited the interval:
// for a caller that cannot go on before those rows are committed (the
// acknowledged feeder with a full window) no more rows come meanwhile, so
// waiting out the interval would only stall it. Nothing while the writer
// is off.
void logwriter_commit_soon(void);
// Rows handed over and not yet committed (0 while the writer is off).
long logwriter_queued(void);
// True while the queue is full, so that a row handed over now would wait
// for room.
bool logwriter_full(void);

// A new receipt, owned jointly by the caller and the writer.
[[nodiscard]] LogReceipt *log_receipt_create(void);
// 0 while the row waits, 1 once committed or refused for good (written on
// an error line: the message can be acknowledged, trying again would not
// store it), -1 when it will not be (the writer stopped first).
[[nodiscard]] int log_receipt_state(const LogReceipt *receipt);
// Gives up the caller's share; the receipt goes when both have let go.
void log_receipt_release(LogReceipt *receipt);
// Once the receipt of a logwriter_apply is marked: takes out, one at a
// time, the sql_id of a settlement of that call whose insert-table row the
// database refused to delete for good (the row stays in the table, so its
// producer must pass over it); false when none is left. Called by the
// receipt's maker only.
[[nodiscard]] bool log_receipt_take_undeleted(LogReceipt *receipt, long *sql_id);

#endif
