// The log writer thread and its bounded queue. Threads touching this file:
// the writer ("tablegate:log_writer"), which alone takes items out of the
// queue and runs the store's write batches; every relay thread, its
// companion and the feeder's threads, which put items in; main, which
// starts and stops the writer.
#include "tablegate/logwriter.h"

#include <atomic>
#include <cstddef>
#include <ctime>
#include <new>

#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/thread.h"
#include "basekit/utils.h"
#include "gw/msg.h"
#include "tablegate/refusals.h"
#include "tablegate/status.h"
#include "tablegate/store.h"
#include "tablegate/tablegate.h"

struct LogReceipt {
    std::atomic<int> state{0};
    std::atomic<int> refs{2};
    long thread = -1; // woken when the state changes
    // sql_ids (gw_malloc'd longs) of the settlements whose delete was
    // refused for good, or null for none: made and appended to by the
    // writer before the state is marked, taken out by the maker after it
    // has seen the mark.
    List *undeleted = nullptr;
};

namespace {

// Items the queue holds at most before producers wait: a fifth of a second
// of relay traffic at 50,000 messages/s, a few megabytes of short messages;
// enough to ride out a commit, small enough that a stuck database stops the
// peers quickly instead of growing the process.
constexpr long QUEUE_BOUND = 10000;
// Rows in one transaction at most, so that a long backlog is written in
// pieces that each commit in good time.
constexpr long BATCH_MAX = 5000;
// Pauses between attempts at a failing batch.
constexpr double RETRY_FIRST = 0.1;
constexpr double RETRY_MAX = 5.0;
// How often a producer that waits for room looks again.
constexpr double ROOM_POLL = 0.005;

// A queued row; the store sees its `row`, the first member, so that a
// StoreRow handed back leads to its item.
struct LogItem {
    StoreRow row;
    LogReceipt *receipt;
    // The receipt of the logwriter_apply call the item came with (borrowed:
    // the call's last item holds it, and it is done with after this one).
    LogReceipt *apply_receipt;
    double queued_at; // monotonic seconds
    bool settled;     // committed or refused for good: done with
    LogItem *next;    // the next item of the queue
};
static_assert(offsetof(LogItem, row) == 0, "a StoreRow leads to its LogItem");

// The queue: a chain of items in the order they were handed over, which
// producers append to one at a time and the writer takes out a batch at a
// time, each under one hold of the lock.
Mutex *queue_lock = nullptr;
LogItem *queue_head GW_GUARDED_BY(queue_lock) = nullptr;
LogItem *queue_tail GW_GUARDED_BY(queue_lock) = nullptr;
long queue_length GW_GUARDED_BY(queue_lock) = 0;
// The threads (boxed gwthread ids) that wait for room in the queue; the
// writer wakes them as soon as a commit has made room, rather than letting
// them find it at their next look.
List *room_waiters GW_GUARDED_BY(queue_lock) = nullptr;
std::atomic<long> room_waiting{0};
// Rows handed over and not yet committed (queued or in the writer's batch).
std::atomic<long> uncommitted{0};
std::atomic<bool> enabled{false};
std::atomic<bool> stopping{false};
std::atomic<int> writer_idle{0};
// Set by logwriter_commit_soon: the next batch goes without waiting out the
// interval.
std::atomic<bool> commit_asked{false};
long writer_thread = -1;
double stop_deadline = 0;
// How long the first row of a batch may wait for others to join it.
double commit_interval = 0;

void receipt_settle(LogReceipt *receipt, int state)
{
    if (receipt == nullptr)
        return;
    long thread = receipt->thread;
    receipt->state.store(state);
    gwthread_wakeup(thread);
    log_receipt_release(receipt);
}

void item_destroy(LogItem *item, int receipt_state)
{
    receipt_settle(item->receipt, receipt_state);
    msg_destroy(item->row.msg);
    gw_free(item);
}

bool queue_full(void)
{
    return uncommitted.load() >= QUEUE_BOUND && !stopping.load() && tablegate_is_running();
}

void enqueue(LogItem *item)
{
    // Back-pressure: the producer waits, and with it the peer whose
    // connection it reads; not once the program stops, so that shutdown
    // never waits for the database. The writer wakes it when a commit
    // makes room; the poll is a safety net only.
    if (queue_full()) {
        long *self = gw_new(long);
        *self = gwthread_self();
        {
            MutexGuard guard(queue_lock);
            gwlist_append(room_waiters, self);
            room_waiting++;
        }
        while (queue_full())
            gwthread_sleep(ROOM_POLL);
        {
            MutexGuard guard(queue_lock);
            gwlist_delete_equal(room_waiters, self);
            room_waiting--;
        }
        gw_free(self);
    }
    uncommitted++;
    item->queued_at = gw_monotonic_seconds();
    item->next = nullptr;
    {
        MutexGuard guard(queue_lock);
        if (queue_tail != nullptr)
            queue_tail->next = item;
        else
            queue_head = item;
        queue_tail = item;
        queue_length++;
    }
    if (writer_idle.exchange(0))
        gwthread_wakeup(writer_thread);
}

// Wakes the producers that wait for room.
void wake_room_waiters(void)
{
    if (room_waiting.load() == 0)
        return;
    MutexGuard guard(queue_lock);
    long count = gwlist_len(room_waiters);
    for (long i = 0; i < count; ++i)
        gwthread_wakeup(*static_cast<long *>(gwlist_get(room_waiters, i)));
}

// Items waiting in the queue.
long queue_waiting(void)
{
    MutexGuard guard(queue_lock);
    return queue_length;
}

// Takes the first item out of the queue; null when it is empty.
LogItem *queue_take_first(void)
{
    MutexGuard guard(queue_lock);
    LogItem *item = queue_head;
    if (item != nullptr) {
        queue_head = item->next;
        if (queue_head == nullptr)
            queue_tail = nullptr;
        queue_length--;
    }
    return item;
}

// Moves waiting items into `batch`, up to the batch bound; the chain is
// cut out under one hold of the lock and appended after it is let go.
void take_waiting(List *batch)
{
    long room = BATCH_MAX - gwlist_len(batch);
    if (room <= 0)
        return;
    LogItem *first;
    {
        MutexGuard guard(queue_lock);
        first = queue_head;
        if (first == nullptr)
            return;
        LogItem *last = first;
        long taken = 1;
        while (taken < room && last->next != nullptr) {
            last = last->next;
            taken++;
        }
        queue_head = last->next;
        if (queue_head == nullptr)
            queue_tail = nullptr;
        queue_length -= taken;
        last->next = nullptr;
    }
    for (LogItem *item = first; item != nullptr;) {
        LogItem *next = item->next;
        gwlist_append(batch, item);
        item = next;
    }
}

// A row the store is done with, committed or refused for good: its item
// is marked, to be taken out of the batch.
void row_settled(StoreRow *row, bool stored, void *context)
{
    (void)context;
    LogItem *item = reinterpret_cast<LogItem *>(row);
    item->settled = true;
    // A settlement whose row stays in the table: its producer must know, or
    // it would read the row again and send it again.
    if (!stored && row->take && item->apply_receipt != nullptr) {
        LogReceipt *receipt = item->apply_receipt;
        if (receipt->undeleted == nullptr)
            receipt->undeleted = gwlist_create();
        long *sql_id = gw_new(long);
        *sql_id = row->sql_id;
        gwlist_append(receipt->undeleted, sql_id);
    }
}

// Commits `batch`, in one transaction when the database takes every row;
// rows it refuses for good are narrowed down and dropped with their line.
// Items committed or refused leave the batch, their receipts marked (a
// refused row's message is acknowledged as well: trying it again cannot
// help); true when the batch is empty, false after a failure that passes,
// with the rest kept in order.
// `rows` is the writer's scratch list, empty, kept from one commit to the
// next so that its room is not grown again for every batch.
bool commit(List *batch, List *rows)
{
    long count = gwlist_len(batch);
    for (long i = 0; i < count; ++i)
        gwlist_append(rows, &static_cast<LogItem *>(gwlist_get(batch, i))->row);
    bool ok = store_settle_narrowed(tablegate_settings.store, rows, row_settled, nullptr);
    if (gwlist_len(rows) > 0)
        gwlist_delete(rows, 0, gwlist_len(rows));
    List *left = gwlist_create();
    long done = 0;
    while (LogItem *item = static_cast<LogItem *>(gwlist_extract_first(batch))) {
        if (!item->settled) {
            gwlist_append(left, item);
            continue;
        }
        done++;
        item_destroy(item, 1);
    }
    if (done > 0) {
        uncommitted -= done;
        wake_room_waiters();
    }
    while (void *item = gwlist_extract_first(left))
        gwlist_append(batch, item);
    gwlist_destroy(left, nullptr);
    return ok;
}

void log_writer(void *arg)
{
    (void)arg;
    List *batch = gwlist_create();
    List *rows = gwlist_create();
    bool failing = false;
    double pause = RETRY_FIRST;
    double failing_since = 0;

    for (;;) {
        take_waiting(batch);
        if (gwlist_len(batch) == 0) {
            if (stopping.load())
                break;
            // With nothing to write, the memory of the rows it freed for
            // relays that have ended goes back to the system.
            gw_native_trim_if_asked();
            // Rows wake the writer as they arrive.
            writer_idle.store(1);
            if (queue_waiting() == 0)
                gwthread_sleep(1.0);
            writer_idle.store(0);
            continue;
        }
        // Rows are committed together: a batch goes once its first row has
        // waited the interval, once it is full, once a producer that waits
        // for it asked (logwriter_commit_soon) or once the writer stops.
        double first_at = static_cast<LogItem *>(gwlist_get(batch, 0))->queued_at;
        double left = first_at + commit_interval - gw_monotonic_seconds();
        if (!failing && left > 0 && gwlist_len(batch) < BATCH_MAX && !stopping.load() &&
            !commit_asked.load()) {
            gwthread_sleep(left);
            continue;
        }
        commit_asked.store(false);
        // After a failure the store stays quiet; the episode is reported
        // once here, and once more when it ends.
        store_set_quiet(failing);
        long trying = gwlist_len(batch);
        if (commit(batch, rows)) {
            if (failing)
                log_info(0, "Log writer recovered: %ld rows committed after %.1f s of failures",
                         trying, gw_monotonic_seconds() - failing_since);
            failing = false;
            pause = RETRY_FIRST;
            continue;
        }
        if (!failing) {
            log_error(0,
                      "Log writer could not commit %ld rows (%s); keeping them and trying "
                      "again",
                      gwlist_len(batch), store_last_error());
            failing = true;
            failing_since = gw_monotonic_seconds();
        }
        double wait = pause;
        if (stopping.load()) {
            double left = stop_deadline - gw_monotonic_seconds();
            if (left <= 0)
                break;
            wait = wait < left ? wait : left;
        }
        gwthread_sleep(wait);
        pause = pause * 2 < RETRY_MAX ? pause * 2 : RETRY_MAX;
    }
    store_set_quiet(false);

    long lost = gwlist_len(batch) + queue_waiting();
    if (lost > 0)
        log_error(0, "Log writer stops with %ld rows not written to the log table", lost);
    while (LogItem *item = static_cast<LogItem *>(gwlist_extract_first(batch)))
        item_destroy(item, -1);
    gwlist_destroy(batch, nullptr);
    gwlist_destroy(rows, nullptr);
}

void free_sql_id(void *item) { gw_free(item); }

LogItem *item_create(void)
{
    LogItem *item = gw_new(LogItem);
    item->next = nullptr;
    item->receipt = nullptr;
    item->apply_receipt = nullptr;
    item->settled = false;
    return item;
}

} // namespace

void logwriter_start(long interval_ms)
{
    gw_assert(queue_lock == nullptr);
    commit_interval = (double)interval_ms / 1000.0;
    queue_lock = mutex_create();
    {
        MutexGuard guard(queue_lock);
        room_waiters = gwlist_create();
    }
    uncommitted.store(0);
    stopping.store(false);
    writer_thread = gwthread_create(log_writer, nullptr);
    if (writer_thread == -1)
        log_panic(0, "Could not start the log writer thread");
    enabled.store(true);
}

bool logwriter_enabled(void) { return enabled.load(); }

void logwriter_commit_soon(void)
{
    if (!enabled.load() || commit_asked.exchange(true))
        return;
    gwthread_wakeup(writer_thread);
}

long logwriter_queued(void) { return uncommitted.load(); }

bool logwriter_full(void) { return enabled.load() && uncommitted.load() >= QUEUE_BOUND; }

void logwriter_stop(double seconds)
{
    if (!enabled.load())
        return;
    stop_deadline = gw_monotonic_seconds() + seconds;
    store_set_wait_deadline(stop_deadline);
    stopping.store(true);
    gwthread_wakeup(writer_thread);
    gwthread_join(writer_thread);
    enabled.store(false);
    while (LogItem *item = queue_take_first())
        item_destroy(item, -1);
    {
        MutexGuard guard(queue_lock);
        gwlist_destroy(room_waiters, nullptr);
        room_waiters = nullptr;
    }
    mutex_destroy(queue_lock);
    queue_lock = nullptr;
    writer_thread = -1;
}

void logwriter_save(Msg *msg, const Octstr *momt, LogReceipt *receipt)
{
    gw_assert(queue_lock != nullptr);
    LogItem *item = item_create();
    item->row.msg = msg;
    item->row.momt = momt;
    item->receipt = receipt;
    enqueue(item);
}

void logwriter_apply(List *rows, LogReceipt *receipt)
{
    gw_assert(queue_lock != nullptr);
    while (StoreRow *row = static_cast<StoreRow *>(gwlist_extract_first(rows))) {
        LogItem *item = item_create();
        item->row = *row;
        gw_free(row);
        item->apply_receipt = receipt;
        if (gwlist_len(rows) == 0)
            item->receipt = receipt;
        enqueue(item);
    }
    gwlist_destroy(rows, nullptr);
}

LogReceipt *log_receipt_create(void)
{
    LogReceipt *receipt = new (gw_malloc(sizeof(LogReceipt))) LogReceipt;
    receipt->thread = gwthread_self();
    return receipt;
}

int log_receipt_state(const LogReceipt *receipt) { return receipt->state.load(); }

void log_receipt_release(LogReceipt *receipt)
{
    if (receipt != nullptr && receipt->refs.fetch_sub(1) == 1) {
        gwlist_destroy(receipt->undeleted, free_sql_id);
        receipt->~LogReceipt();
        gw_free(receipt);
    }
}

bool log_receipt_take_undeleted(LogReceipt *receipt, long *sql_id)
{
    if (receipt->undeleted == nullptr)
        return false;
    long *taken = static_cast<long *>(gwlist_extract_first(receipt->undeleted));
    if (taken == nullptr)
        return false;
    *sql_id = *taken;
    gw_free(taken);
    return true;
}
