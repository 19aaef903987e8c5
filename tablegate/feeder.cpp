// The database feeder: moves insert-table rows to the core as MT messages
// over the bridge's own core connection (see link.h), logs what it sent and
// the MO messages and delivery reports the core sends it (see msglog.h),
// and, in the acknowledged mode, settles the rows the core answered for.
// Threads touching this file: the feeder and its companion.
#include "tablegate/feeder.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "basekit/charset.h"
#include "basekit/conn.h"
#include "basekit/dict.h"
#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/utils.h"
#include "basekit/uuid.h"
#include "gw/msg.h"
#include "gw/shared.h"
#include "tablegate/link.h"
#include "tablegate/logwriter.h"
#include "tablegate/msglog.h"
#include "tablegate/open_table.h"
#include "tablegate/refusals.h"
#include "tablegate/status.h"
#include "tablegate/store.h"
#include "tablegate/tablegate.h"

namespace {

// Prepares the text of a message read from the database: URL-decodes it
// and converts `msgdata` from `charset` for codings 0 (to UTF-8) and 2 (to
// UTF-16BE). 0, or -1 when the message must be dropped.
int charset_processing(Msg *msg)
{
    gw_assert(msg_type(msg) == sms);

    if (octstr_url_decode(msg->sms.msgdata) == -1)
        return -1;
    if (octstr_url_decode(msg->sms.udhdata) == -1)
        return -1;

    if (octstr_len(msg->sms.charset) == 0)
        return 0;

    const char *target = nullptr;
    if (msg->sms.coding == 0)
        target = "UTF-8";
    else if (msg->sms.coding == 2)
        target = "UTF-16BE";
    if (target == nullptr || msg->sms.msgdata == nullptr)
        return 0;

    if (charset_convert(msg->sms.msgdata, octstr_get_cstr(msg->sms.charset), target) == -1)
        return -1;
    return 0;
}

// Announces the feeder's identity (null when textgate-id is not set).
void identify_to_corehub(Boxc *boxc)
{
    Msg *msg = msg_create(admin);
    msg->admin.command = ADMIN_IDENTIFY;
    msg->admin.boxc_id = octstr_duplicate(boxc->identity);
    if (send_msg(boxc->core_conn, boxc, msg) == 0) {
        const TablegateSettings &settings = tablegate_settings;
        if (boxc->identity != nullptr)
            log_info(0, "Feeder identified itself to corehub at %s:%ld as '%s'",
                     octstr_get_cstr(settings.corehub_host), settings.corehub_port,
                     octstr_get_cstr(boxc->identity));
        else
            log_info(0, "Feeder identified itself to corehub at %s:%ld (no textgate-id)",
                     octstr_get_cstr(settings.corehub_host), settings.corehub_port);
    }
    msg_destroy(msg);
}

// Output the feeder's core connection may hold unsent before the feeder
// takes further rows: a core that stops reading then costs at most this
// much (plus what the kernel buffers), not the table.
constexpr long FEEDER_OUTPUT_BOUND = 16384;
// The kernel's send buffer of the feeder's connection in the mode where
// rows are deleted as they are taken (Linux doubles the value).
constexpr int FEEDER_SNDBUF = 65536;
// How often rows without an integer sql_id are looked for.
constexpr double UNUSABLE_CHECK_SECONDS = 60.0;
// Pause before a row the core refused for now (nack 2) is sent again.
constexpr double NACK_RETRY_SECONDS = 30.0;
// Longest time acknowledgements are collected before they are committed.
constexpr double SETTLE_SECONDS = 0.05;
// Acknowledgements worth a commit of their own while further rows are in
// flight: a commit costs a journal write and its sync whatever its size,
// and this many rows share it as the batched loop of the benchmark does.
constexpr long SETTLE_ROWS = 100;
// Pause before a failed settlement is tried again.
constexpr double SETTLE_RETRY_SECONDS = 1.0;
// Pauses between attempts to reach the core at start-up.
constexpr double CONNECT_FIRST_RETRY = 1.0;
constexpr double CONNECT_MAX_RETRY = 30.0;

// The ack values of the family: accepted, refused for good, refused for
// now, queued by the core.
constexpr long NACK_SUCCESS = 0;
constexpr long NACK_FAILED = 1;
constexpr long NACK_FAILED_TMP = 2;
constexpr long NACK_BUFFERED = 3;

// Counters of the feeder, for operators (written by the feeder threads).
FeederCounters &counters = feeder_counters;

void check_ack_timeout(bool *warned, double *next_check);

// Waits while the core connection holds more unsent output than the
// bound; false when the connection failed or the feeder is to stop. With
// `warned`, the acknowledged mode's time-out is watched meanwhile: a core
// that stops reading sends no acknowledgement either.
bool wait_for_output_room(Boxc *boxc, bool *warned = nullptr, double *next_check = nullptr)
{
    Connection *conn = boxc->core_conn;
    while (conn_outbuf_len(conn) > FEEDER_OUTPUT_BOUND) {
        if (!tablegate_is_running() || !boxc_active(boxc) || conn_error(conn))
            return false;
        if (warned != nullptr)
            check_ack_timeout(warned, next_check);
        gwthread_pollfd(conn_descriptor(conn), POLLOUT, 0.5);
        if (conn_write_pending(conn) < 0)
            return false;
    }
    return !conn_error(conn);
}

// Writes what the core connection holds buffered, as much as the socket
// takes now (the rest waits for wait_for_output_room or the next push);
// false, after the error line, when the write failed (without a line when
// the connection had failed before, as send_msg). Either feeder thread.
bool push_output(Boxc *boxc)
{
    if (conn_error(boxc->core_conn))
        return false;
    if (conn_write_pending(boxc->core_conn) >= 0)
        return true;
    log_error(0, "Couldn't write Msg to box <%s>, disconnecting", boxc_peer_name(boxc));
    return false;
}

// The longest the feeder waits before it reads an empty insert table again.
constexpr double EMPTY_TABLE_READ_SECONDS = 1.0;

// Waits after a read that found no row to take, until rows may have come:
// the store looks for a sign of them every empty-table-wait (a store that
// cannot look sleeps, and the table is read after each wait), and the
// table is read again at the latest after a second, or after one wait when
// empty-table-wait is longer. Ends at once when the program stops or the
// connection ends (gwthread_wakeup cuts the look short).
void wait_for_new_rows(Boxc *boxc)
{
    const TablegateSettings &settings = tablegate_settings;
    double step = (double)settings.empty_table_wait / 1000.0;
    double until = gw_monotonic_seconds() +
                   (step > EMPTY_TABLE_READ_SECONDS ? step : EMPTY_TABLE_READ_SECONDS);
    for (;;) {
        double left = until - gw_monotonic_seconds();
        if (left <= 0 || !tablegate_is_running() || !boxc_active(boxc))
            return;
        if (store_wait_for_rows(settings.store, left, step))
            return;
    }
}

// Logs, once each per run, the rows that cannot be taken because their
// sql_id is not an integer; looks again every minute.
class UnusableRows {
public:
    UnusableRows() : seen_(dict_create(16, nullptr)) {}
    ~UnusableRows() { dict_destroy(seen_); }
    UnusableRows(const UnusableRows &) = delete;
    UnusableRows &operator=(const UnusableRows &) = delete;

    void check(void)
    {
        const TableStoreOps *store = tablegate_settings.store;
        double now = gw_monotonic_seconds();
        if (!store_has_unusable_rows(store) || now < next_)
            return;
        next_ = now + UNUSABLE_CHECK_SECONDS;
        List *ids = gwlist_create();
        store_unusable_rows(store, ids, 10);
        while (Octstr *id = static_cast<Octstr *>(gwlist_extract_first(ids))) {
            if (dict_put_once(seen_, id, seen_) == 1)
                log_error(0,
                          "Row with sql_id %s in the insert table cannot be taken or deleted "
                          "(sql_id is not an integer), skipping it",
                          octstr_get_cstr(id));
            octstr_destroy(id);
        }
        gwlist_destroy(ids, nullptr);
    }

private:
    Dict *seen_;
    double next_ = 0;
};

// Names a row dropped without being sent, on the line after the one that
// says why, and counts it once by reason. `sql_id` is -1 for a store that
// cannot tell which row a message came from.
void report_dropped_row(long sql_id, const Octstr *receiver, DropReason reason)
{
    log_error(0, "Dropped row: sql_id %ld, receiver <%s>", sql_id, octstr_get_cstr(receiver));
    counters.dropped[reason]++;
}

// Readies a fetched message (of row `sql_id`) for the core: text, sender,
// absolute times. false when it was dropped (reported and destroyed).
bool prepare_for_core(Msg *msg, long sql_id)
{
    const TablegateSettings &settings = tablegate_settings;
    if (charset_processing(msg) == -1) {
        log_error(0, "Could not charset process message, dropping it!");
        report_dropped_row(sql_id, msg->sms.receiver, DROP_CHARSET);
        msg_destroy(msg);
        return false;
    }
    if (settings.global_sender != nullptr && octstr_len(msg->sms.sender) == 0) {
        octstr_destroy(msg->sms.sender);
        msg->sms.sender = octstr_duplicate(settings.global_sender);
    }
    // A time the wire cannot carry would reach the core wrapped round.
    static constexpr const char *fields[] = {"validity", "deferred"};
    long *values[] = {&msg->sms.validity, &msg->sms.deferred};
    long absolute[2];
    for (int i = 0; i < 2; ++i) {
        if (!absolute_from_minutes(*values[i], &absolute[i])) {
            log_error(0,
                      "Cannot send %s of %ld minutes: the time does not fit the message, "
                      "dropping it!",
                      fields[i], *values[i]);
            report_dropped_row(sql_id, msg->sms.receiver, DROP_TIME);
            msg_destroy(msg);
            return false;
        }
    }
    msg->sms.validity = absolute[0];
    msg->sms.deferred = absolute[1];
    return true;
}

// ---- The acknowledged mode ------------------------------------------------
//
// Rows are read without being deleted and stay in the insert table until
// the core acknowledges their message. The feeder thread sends; its
// companion reads the acknowledgements and settles the rows (delete, and
// with save-mt the MT log row) in batched transactions. What one thread
// hands the other goes through the in-flight table (keyed by the 16 bytes
// of the message id), the list of deferred rows and the array of settled
// row numbers, each under its own lock. The rows of one read leave in one
// write: the connection buffers up to FEEDER_OUTPUT_BOUND bytes and the
// feeder pushes the rest out after the read's last row.
//
// Every row the feeder has sent and whose row is not yet deleted is held:
// in flight, deferred by nack 2, or answered and waiting for its commit.
// The held rows make up the window (at most ack-window of them), so that
// what waits for the core or for the database is bounded whatever either
// does. Only the feeder thread adds and removes held rows: the companion
// reports committed rows through the settled list, which the feeder reads
// before each read of the table, so that a row deleted by a commit is never
// taken for a new one by a read that started before the commit.
//
// The table is read in sql_id order from a cursor, passing over held rows;
// a read that reaches the end of the table starts again from the smallest
// sql_id, so that rows written below the cursor (explicit or reused ids)
// are found within a second.
//
// A lost core connection ends one connection's run, not the feeder: the
// rows in flight and deferred are forgotten (they are still in the table
// and are read again), collected settlements go on to their commit, and the
// feeder connects again.

// A row whose message was sent and is waiting for its acknowledgement.
struct InFlight {
    long sql_id;
    Msg *msg;       // as sent: absolute times, decoded text
    double sent_at; // monotonic seconds; for deferred rows, when to resend
};

void in_flight_destroy(void *item)
{
    InFlight *f = static_cast<InFlight *>(item);
    if (f == nullptr)
        return;
    msg_destroy(f->msg);
    gw_free(f);
}

// The rows in flight by their message's id: the feeder puts, the companion
// takes them as acknowledgements come, and the feeder's time-out check
// walks them, hence the lock.
class InFlightTable {
public:
    explicit InFlightTable(long expected) : lock_(mutex_create()), table_(expected) {}
    ~InFlightTable()
    {
        table_.clear([](void *f) { in_flight_destroy(f); });
        mutex_destroy(lock_);
    }
    InFlightTable(const InFlightTable &) = delete;
    InFlightTable &operator=(const InFlightTable &) = delete;

    void put(InFlight *f)
    {
        MutexGuard guard(lock_);
        table_.put(id_key(f->msg->sms.id), f);
        counters.in_flight.store(table_.count());
    }

    // The row in flight for message `id`, taken out; null when none is.
    InFlight *take(const uuid_t id)
    {
        MutexGuard guard(lock_);
        InFlight *f = static_cast<InFlight *>(table_.remove(id_key(id)));
        counters.in_flight.store(table_.count());
        return f;
    }

    long count(void)
    {
        MutexGuard guard(lock_);
        return table_.count();
    }

    // The oldest send time of the rows in flight, `now` when there is none.
    double oldest_sent(double now)
    {
        MutexGuard guard(lock_);
        table_.each([&now](void *f) {
            double sent = static_cast<InFlight *>(f)->sent_at;
            if (sent < now)
                now = sent;
        });
        return now;
    }

    // Empties the table, calling `fn` for every row.
    template <typename Fn> void clear(Fn fn)
    {
        MutexGuard guard(lock_);
        table_.clear([&fn](void *f) { fn(static_cast<InFlight *>(f)); });
        counters.in_flight.store(0);
    }

private:
    Mutex *lock_;
    OpenTable<IdKey> table_ GW_GUARDED_BY(lock_);
};

// Row numbers handed from the companion to the feeder (committed rows), in
// a growing array under a lock: no allocation per row once it has grown.
class RowIds {
public:
    RowIds() : lock_(mutex_create()) {}
    ~RowIds()
    {
        gw_free(ids_);
        mutex_destroy(lock_);
    }
    RowIds(const RowIds &) = delete;
    RowIds &operator=(const RowIds &) = delete;

    void append(long sql_id)
    {
        MutexGuard guard(lock_);
        push(sql_id);
    }

    // Appends every id of `other`, which is emptied.
    void take_all(RowIds *other)
    {
        long *ids;
        long len;
        {
            MutexGuard guard(other->lock_);
            ids = other->ids_;
            len = other->len_;
            other->ids_ = nullptr;
            other->len_ = other->cap_ = 0;
        }
        {
            MutexGuard guard(lock_);
            for (long i = 0; i < len; ++i)
                push(ids[i]);
        }
        gw_free(ids);
    }

    // Calls `fn(sql_id)` for every id and empties the array.
    template <typename Fn> void drain(Fn fn)
    {
        MutexGuard guard(lock_);
        for (long i = 0; i < len_; ++i)
            fn(ids_[i]);
        len_ = 0;
    }

private:
    void push(long sql_id) GW_REQUIRES(lock_)
    {
        if (len_ == cap_) {
            cap_ = cap_ == 0 ? 64 : cap_ * 2;
            ids_ = static_cast<long *>(gw_realloc(ids_, cap_ * sizeof(long)));
        }
        ids_[len_++] = sql_id;
    }

    Mutex *lock_;
    long *ids_ GW_GUARDED_BY(lock_) = nullptr;
    long len_ GW_GUARDED_BY(lock_) = 0;
    long cap_ GW_GUARDED_BY(lock_) = 0;
};

// Settlements collected by the companion and not yet committed (or, with
// the log writer, not yet handed over). They outlive a lost connection.
struct Settlements {
    List *rows = nullptr; // StoreRow, message in its log form or null
    double first_at = 0;  // when the first of them came
    double retry_at = 0;  // after a failed commit: not before
};

// Settlements handed to the log writer: their rows, and the receipt the
// writer marks once the last of them is committed.
struct CommittingBatch {
    LogReceipt *receipt;
    RowIds *ids; // sql_id of each row
};

struct AckState {
    InFlightTable *in_flight = nullptr; // message id -> InFlight
    List *deferred = nullptr;           // InFlight refused for now, by due time
    OpenTable<long> *held = nullptr;    // sql_id -> &held_mark; the feeder thread's
    Dict *skipped = nullptr;            // row_key of dropped rows that could not be deleted
    RowIds *settled = nullptr;          // sql_id of committed rows, for the feeder
    List *committing = nullptr;         // CommittingBatch, in hand-over order; the companion's
    Settlements pending;                // the companion's
    long feeder_thread = -1;
    std::atomic<int> acked_since_warning{0};
};
AckState ack_state;
int held_mark;

// The key of a row in the skipped container (new).
Octstr *row_key(long sql_id) { return octstr_format("%ld", sql_id); }

// Passes over row `sql_id` for the rest of the run.
void skip_row(long sql_id)
{
    Octstr *key = row_key(sql_id);
    dict_put(ack_state.skipped, key, &held_mark);
    octstr_destroy(key);
}

void hold_row(long sql_id) { ack_state.held->put(sql_id, &held_mark); }

void release_row(long sql_id) { ack_state.held->remove(sql_id); }

// True when a read of the table must pass over the row: it is held, or it
// was dropped and could not be deleted.
bool passed_over(long sql_id)
{
    if (ack_state.held->get(sql_id) != nullptr)
        return true;
    if (dict_key_count(ack_state.skipped) == 0)
        return false;
    Octstr *key = row_key(sql_id);
    bool over = dict_get(ack_state.skipped, key) != nullptr;
    octstr_destroy(key);
    return over;
}

// Releases the rows whose settlement the companion has seen committed.
void release_settled(void)
{
    ack_state.settled->drain([](long sql_id) { release_row(sql_id); });
}

// Reports committed settlements to the feeder (taking over `ids`' items)
// and wakes it: the window has room again.
void report_settled(RowIds *ids)
{
    ack_state.settled->take_all(ids);
    gwthread_wakeup(ack_state.feeder_thread);
}

// Warns once when the oldest row in flight has waited longer than
// ack-timeout; the rows go on waiting (nothing is sent twice in a run).
void check_ack_timeout(bool *warned, double *next_check)
{
    if (ack_state.acked_since_warning.exchange(0))
        *warned = false;
    // The oldest row is found by a walk over the window: once a second.
    if (gw_monotonic_seconds() < *next_check)
        return;
    *next_check = gw_monotonic_seconds() + 1.0;
    long count = ack_state.in_flight->count();
    if (*warned || count == 0)
        return;
    double oldest = ack_state.in_flight->oldest_sent(gw_monotonic_seconds());
    long timeout = tablegate_settings.ack_timeout;
    if (gw_monotonic_seconds() - oldest > (double)timeout) {
        log_warning(0, "no acknowledgement from the core for %ld rows for %ld s", count, timeout);
        *warned = true;
    }
}

// Deletes one row in a transaction of its own; logs when that fails.
void delete_dropped_row(long sql_id)
{
    StoreRow row = {sql_id, 1, nullptr, nullptr};
    List *rows = gwlist_create();
    gwlist_append(rows, &row);
    if (store_settle_rows(tablegate_settings.store, rows) == -1) {
        log_error(0, "Could not delete row with sql_id %ld from the insert table, skipping it",
                  sql_id);
        // Passed over for the rest of the run, as a row that cannot be taken.
        skip_row(sql_id);
    }
    gwlist_destroy(rows, nullptr);
}

// Sends one prepared row and puts it in flight first, so that an ack that
// comes back at once finds it. false when the connection failed (the row
// stays in the table). A message above max-message-size is never sent: its
// row is dropped, as one that cannot be prepared.
bool send_in_flight(Boxc *boxc, InFlight *f, double now)
{
    f->sent_at = now;
    hold_row(f->sql_id);
    ack_state.in_flight->put(f);
    int ret = send_msg(boxc->core_conn, boxc, f->msg);
    if (ret != 0) {
        // Not sent: nothing can have answered it, and no other row of this
        // connection holds its id.
        InFlight *refused = ack_state.in_flight->take(f->msg->sms.id);
        gw_assert(refused == f);
        // The row stays in the table: read again on the next connection.
        release_row(refused->sql_id);
        if (ret == -1) {
            in_flight_destroy(refused);
            return false;
        }
        report_dropped_row(refused->sql_id, refused->msg->sms.receiver, DROP_OVERSIZED);
        delete_dropped_row(refused->sql_id);
        in_flight_destroy(refused);
        return true;
    }
    counters.sent++;
    return true;
}

// Sends again the rows refused for now whose pause is over; false when the
// connection failed.
bool resend_deferred(Boxc *boxc)
{
    double now = gw_monotonic_seconds();
    for (bool sent = false;; sent = true) {
        gwlist_lock(ack_state.deferred);
        InFlight *f = nullptr;
        if (gwlist_len(ack_state.deferred) > 0) {
            InFlight *first = static_cast<InFlight *>(gwlist_get(ack_state.deferred, 0));
            if (first->sent_at <= now) {
                f = first;
                gwlist_delete(ack_state.deferred, 0, 1);
            }
        }
        gwlist_unlock(ack_state.deferred);
        if (f == nullptr)
            return !sent || push_output(boxc);
        if (!send_in_flight(boxc, f, gw_monotonic_seconds()))
            return false;
    }
}

// Moves `cursor` over the held rows right after it: ids are integers, so
// no other row can lie between consecutive held ones, and a read that
// starts past them need not read them again.
long skip_held(long cursor)
{
    while (cursor != LONG_MIN && cursor < LONG_MAX && passed_over(cursor + 1))
        cursor++;
    return cursor;
}

// The feeder loop of the acknowledged mode, for one core connection.
void sql_acknowledged(Boxc *boxc)
{
    const TablegateSettings &settings = tablegate_settings;
    long cursor = LONG_MIN;
    long sent_in_pass = 0; // rows sent since the read from the smallest sql_id
    List *rows = gwlist_create();
    UnusableRows unusable;
    bool warned = false;
    double next_timeout_check = 0;

    while (tablegate_is_running() && boxc_active(boxc)) {
        release_settled();
        unusable.check();
        check_ack_timeout(&warned, &next_timeout_check);
        if (!resend_deferred(boxc) || !wait_for_output_room(boxc, &warned, &next_timeout_check))
            break;
        long room = settings.ack_window - ack_state.held->count();
        if (room <= 0) {
            // The companion wakes us when commits free the window; the log
            // writer commits the rows that hold it at once.
            logwriter_commit_soon();
            gwthread_sleep(1.0);
            continue;
        }
        long limit = settings.limit_per_cycle < room ? settings.limit_per_cycle : room;
        cursor = skip_held(cursor);
        long fetched = store_fetch_window(settings.store, rows, cursor, limit);
        if (fetched < 0) {
            gwthread_sleep(1.0);
            continue;
        }
        bool failed = false;
        double now = gw_monotonic_seconds();
        while (StoreRow *row = static_cast<StoreRow *>(gwlist_extract_first(rows))) {
            cursor = row->sql_id;
            Msg *msg = row->msg;
            row->msg = nullptr;
            long sql_id = row->sql_id;
            store_row_destroy(row);
            if (failed || passed_over(sql_id)) {
                msg_destroy(msg);
                continue;
            }
            if (!prepare_for_core(msg, sql_id)) {
                delete_dropped_row(sql_id);
                continue;
            }
            InFlight *f = gw_new(InFlight);
            f->sql_id = sql_id;
            f->msg = msg;
            failed = !send_in_flight(boxc, f, now);
            sent_in_pass++;
        }
        // The rows of one read went into the connection's buffer, which
        // writes once it holds FEEDER_OUTPUT_BOUND bytes: what is left goes
        // out now, in one write rather than one per row.
        if (failed || !push_output(boxc))
            break;
        if (fetched < limit) {
            // The end of the table: the next read starts from the smallest
            // sql_id again, at once when this pass sent rows (new ones may
            // lie below them), after a pause when it found nothing.
            bool idle = sent_in_pass == 0;
            cursor = LONG_MIN;
            sent_in_pass = 0;
            if (idle)
                wait_for_new_rows(boxc);
        }
    }
    gwlist_destroy(rows, store_row_destroy);
}

// Forgets the rows in flight and deferred after their connection was lost:
// they are still in the insert table and are read again. Rows answered and
// waiting for their commit stay held.
void forget_unanswered(void)
{
    ack_state.in_flight->clear([](InFlight *f) {
        release_row(f->sql_id);
        in_flight_destroy(f);
    });
    while (InFlight *f = static_cast<InFlight *>(gwlist_extract_first(ack_state.deferred))) {
        release_row(f->sql_id);
        in_flight_destroy(f);
    }
    counters.in_flight.store(0);
}

// Warnings about messages the core refused for now, one line a second at
// most: the first at once, the others counted into the next line.
class TemporaryRefusals {
public:
    TemporaryRefusals() = default;
    TemporaryRefusals(const TemporaryRefusals &) = delete;
    TemporaryRefusals &operator=(const TemporaryRefusals &) = delete;
    ~TemporaryRefusals() { octstr_destroy(receiver_); }

    void note(long sql_id, const Octstr *receiver)
    {
        count_++;
        sql_id_ = sql_id;
        octstr_destroy(receiver_);
        receiver_ = octstr_duplicate(receiver);
        tick();
    }

    // Writes the line that is due, if any; with `force`, what is counted.
    void tick(bool force = false)
    {
        double now = gw_monotonic_seconds();
        if (count_ == 0 || (!force && logged_at_ != 0 && now - logged_at_ < 1.0))
            return;
        if (count_ == 1)
            log_warning(0,
                        "Core refused message for now (nack 2): sql_id %ld, receiver <%s>; "
                        "sending it again in %.0f s",
                        sql_id_, octstr_get_cstr(receiver_), NACK_RETRY_SECONDS);
        else
            log_warning(0,
                        "Core refused %ld messages for now (nack 2) in %.1f s, the last sql_id "
                        "%ld, receiver <%s>; sending them again in %.0f s",
                        count_, now - logged_at_, sql_id_, octstr_get_cstr(receiver_),
                        NACK_RETRY_SECONDS);
        count_ = 0;
        logged_at_ = now;
    }

private:
    long count_ = 0;
    long sql_id_ = 0;
    Octstr *receiver_ = nullptr;
    double logged_at_ = 0;
};

// Ends the life of a row the core answered for: its settlement is collected
// (the row stays held until it is committed), or, refused for now, it waits
// as a deferred row. An ack for an unknown id is dropped.
void handle_ack(const Msg *ack_msg, Settlements *pending, TemporaryRefusals *refusals)
{
    const TablegateSettings &settings = tablegate_settings;
    InFlight *f = ack_state.in_flight->take(ack_msg->ack.id);
    if (f == nullptr) {
        log_debug(TABLEGATE_DEBUG_PLACE, 0, "corehub_to_sql: ack for a message not in flight");
        return;
    }
    ack_state.acked_since_warning.store(1);
    long nack = ack_msg->ack.nack;
    if (nack < 0 || nack > NACK_BUFFERED)
        nack = NACK_FAILED;
    counters.acked[nack]++;

    if (nack == NACK_FAILED_TMP) {
        refusals->note(f->sql_id, f->msg->sms.receiver);
        f->sent_at = gw_monotonic_seconds() + NACK_RETRY_SECONDS;
        gwlist_append(ack_state.deferred, f);
    } else {
        StoreRow *row = gw_new(StoreRow);
        row->sql_id = f->sql_id;
        row->take = 1;
        if (nack == NACK_FAILED) {
            log_warning(0,
                        "Core refused message (nack %ld): sql_id %ld, receiver <%s>; row "
                        "deleted",
                        ack_msg->ack.nack, f->sql_id, octstr_get_cstr(f->msg->sms.receiver));
        } else if ((nack == NACK_SUCCESS || nack == NACK_BUFFERED) && settings.save_mt) {
            row->msg = f->msg;
            f->msg = nullptr;
            mt_to_log_form(row->msg);
        }
        if (gwlist_len(pending->rows) == 0)
            pending->first_at = gw_monotonic_seconds();
        gwlist_append(pending->rows, row);
        in_flight_destroy(f);
    }
}

// The sql_id of every row of `rows` (StoreRow items), in a new array.
RowIds *ids_of(List *rows)
{
    RowIds *ids = new (gw_new(RowIds)) RowIds();
    long count = gwlist_len(rows);
    for (long i = 0; i < count; ++i)
        ids->append(static_cast<StoreRow *>(gwlist_get(rows, i))->sql_id);
    return ids;
}

void row_ids_destroy(RowIds *ids)
{
    if (ids == nullptr)
        return;
    ids->~RowIds();
    gw_free(ids);
}

void committing_batch_destroy(void *item)
{
    CommittingBatch *batch = static_cast<CommittingBatch *>(item);
    log_receipt_release(batch->receipt);
    row_ids_destroy(batch->ids);
    gw_free(batch);
}

// Reports the settlements the log writer has committed, in hand-over order.
void collect_committed(void)
{
    while (gwlist_len(ack_state.committing) > 0) {
        CommittingBatch *batch =
            static_cast<CommittingBatch *>(gwlist_get(ack_state.committing, 0));
        // -1: the writer stopped first; the rows stay in the table.
        if (log_receipt_state(batch->receipt) == 0)
            return;
        gwlist_delete(ack_state.committing, 0, 1);
        // Rows whose delete the database refused for good stay in the
        // table: passed over, as without the writer (settled_row).
        long sql_id;
        while (log_receipt_take_undeleted(batch->receipt, &sql_id))
            skip_row(sql_id);
        report_settled(batch->ids);
        committing_batch_destroy(batch);
    }
}

// Collects the sql_id of a settlement the store is done with (into the
// RowIds `context`), so that the feeder no longer holds the row. A row whose
// delete the database refuses for good stays in the table: it is passed over
// for the rest of the run, as a dropped row that could not be deleted.
void settled_row(StoreRow *row, bool stored, void *context)
{
    RowIds *ids = static_cast<RowIds *>(context);
    if (!stored && row->take)
        skip_row(row->sql_id);
    ids->append(row->sql_id);
    store_row_destroy(row);
}

// Commits the collected settlements; on failure they are kept and tried
// again after a pause.
void settle(Settlements *pending)
{
    if (gwlist_len(pending->rows) == 0 || gw_monotonic_seconds() < pending->retry_at)
        return;
    if (logwriter_enabled()) {
        // The writer commits them with the log rows and keeps them through
        // failures.
        List *rows = pending->rows;
        pending->rows = gwlist_create();
        CommittingBatch *batch = gw_new(CommittingBatch);
        batch->ids = ids_of(rows);
        batch->receipt = log_receipt_create();
        gwlist_append(ack_state.committing, batch);
        logwriter_apply(rows, batch->receipt);
        return;
    }
    // Rows the database refuses for good are narrowed down and settled
    // without their log row; the others wait only for failures that pass.
    RowIds ids;
    bool done = store_settle_narrowed(tablegate_settings.store, pending->rows, settled_row, &ids);
    report_settled(&ids);
    if (!done) {
        log_error(0, "Could not settle %ld acknowledged rows, trying again",
                  gwlist_len(pending->rows));
        pending->retry_at = gw_monotonic_seconds() + SETTLE_RETRY_SECONDS;
    }
}

// An acknowledgement that waits until the row of its message is stored.
struct PendingAnswer {
    LogReceipt *receipt;
    Msg *ack_msg;
};

Msg *ack_for(const Msg *msg)
{
    Msg *ack_msg = msg_create(ack);
    ack_msg->ack.nack = 0;
    ack_msg->ack.time = msg->sms.time;
    uuid_copy(ack_msg->ack.id, msg->sms.id);
    return ack_msg;
}

// Answers an MO message or delivery report the core sent on the feeder's
// connection: logs it and acknowledges it once its row is stored. A
// message whose row could not be stored for now is not acknowledged, so
// that the core keeps it and delivers it again; one whose row the database
// refuses for good is acknowledged (its row written on an error line), so
// that the core does not deliver it for ever. With the log writer on, the
// answer waits in `answers` until the writer has committed or refused the
// row.
void answer_from_core(Boxc *boxc, const Msg *msg, List *answers)
{
    LogReceipt *receipt = logwriter_enabled() ? log_receipt_create() : nullptr;
    int logged = log_from_core(msg, receipt);
    if (logged == 0 && receipt != nullptr) {
        PendingAnswer *answer = gw_new(PendingAnswer);
        answer->receipt = receipt;
        answer->ack_msg = ack_for(msg);
        gwlist_append(answers, answer);
        return;
    }
    log_receipt_release(receipt);
    if (logged == -1) {
        char id[UUID_STR_LEN + 1];
        uuid_unparse(msg->sms.id, id);
        log_error(0,
                  "Could not store message %s from the core; not acknowledging it, the "
                  "core keeps it",
                  id);
        bridge_counters.acks_withheld++;
        return;
    }
    Msg *ack_msg = ack_for(msg);
    // An acknowledgement that could not be written has had its line; the
    // core keeps the message, and the failed connection ends this
    // companion's next read. It goes out at once, not when the feeder's
    // next rows fill the buffer.
    if (send_msg(boxc->core_conn, boxc, ack_msg) == 0)
        (void)push_output(boxc);
    msg_destroy(ack_msg);
}

void pending_answer_destroy(void *item)
{
    PendingAnswer *answer = static_cast<PendingAnswer *>(item);
    log_receipt_release(answer->receipt);
    msg_destroy(answer->ack_msg);
    gw_free(answer);
}

// Sends, in order, the acknowledgements whose rows are committed.
void send_answers(Boxc *boxc, List *answers)
{
    while (gwlist_len(answers) > 0) {
        PendingAnswer *answer = static_cast<PendingAnswer *>(gwlist_get(answers, 0));
        int state = log_receipt_state(answer->receipt);
        if (state == 0)
            return;
        // As in answer_from_core: an acknowledgement not written has had
        // its line, and the companion's next read ends the run.
        if (state != 1)
            bridge_counters.acks_withheld++;
        else if (send_msg(boxc->core_conn, boxc, answer->ack_msg) == 0)
            (void)push_output(boxc);
        gwlist_delete(answers, 0, 1);
        pending_answer_destroy(answer);
    }
}

// How the companion saw the feeder's connection end.
enum LinkEnd : int { LINK_OPEN = 0, LINK_LOST = 1, LINK_SHUTDOWN_ORDER = 2 };
// Written by the companion, read by the feeder after joining it.
std::atomic<int> link_end{LINK_OPEN};

// Companion of the feeder, for one core connection: reads it, logs MO and
// DLR, acknowledges every short message once it is stored and, in the
// acknowledged mode, settles the rows the core answered for. A shutdown
// order ends the whole program; so does the end of the connection in the
// default mode. In the acknowledged mode the end of the connection ends
// this connection's run only: the feeder connects again. Rows still in
// flight stay in the insert table and go out again.
void corehub_to_sql(void *arg)
{
    Boxc *boxc = static_cast<Boxc *>(arg);
    bool acknowledged = tablegate_settings.ack_window > 0;
    Settlements &pending = ack_state.pending;
    List *answers = gwlist_create(); // PendingAnswer, in arrival order
    TemporaryRefusals refusals;

    while (tablegate_is_running() && boxc_active(boxc)) {
        Msg *msg = nullptr;
        // Acknowledgements are collected while more are waiting, and
        // committed once none is and a commit is worth its cost (SETTLE_ROWS
        // of them, or every row sent is answered), or once the oldest has
        // waited SETTLE_SECONDS.
        double wait = 1.0;
        long collected = gwlist_len(pending.rows);
        if (collected > 0) {
            double now = gw_monotonic_seconds();
            bool ready = collected >= SETTLE_ROWS || ack_state.in_flight->count() == 0;
            double due = ready ? now : pending.first_at + SETTLE_SECONDS;
            if (pending.retry_at > due)
                due = pending.retry_at;
            wait = due - now;
            wait = wait < 0 ? 0 : (wait > 1.0 ? 1.0 : wait);
        }
        int ret = read_from_corehub_real(boxc->core_conn, &msg, wait);
        if (ret == 0)
            status_note_core_message();
        if (gwlist_len(pending.rows) > 0 &&
            (ret == 1 || gw_monotonic_seconds() - pending.first_at >= SETTLE_SECONDS))
            settle(&pending);
        collect_committed();
        refusals.tick();
        send_answers(boxc, answers);
        if (ret == 1)
            continue;
        if (ret == -1) {
            report_oversized_frame(boxc->core_conn, boxc);
            settle(&pending);
            link_end.store(LINK_LOST);
            boxc_stop(boxc);
            if (!acknowledged)
                tablegate_shut_down();
            // The feeder may be waiting for room in the window.
            gwthread_wakeup(ack_state.feeder_thread);
            log_debug(TABLEGATE_DEBUG_PLACE, 0, "corehub_to_sql: connection to corehub died.");
            break;
        }
        if (msg_type(msg) == heartbeat) {
            log_debug(TABLEGATE_DEBUG_PLACE, 0,
                      "corehub_to_sql: catch an heartbeat - we are alive");
        } else if (tablegate_is_admin(msg, ADMIN_SHUTDOWN)) {
            settle(&pending);
            link_end.store(LINK_SHUTDOWN_ORDER);
            boxc_stop(boxc);
            tablegate_shut_down();
            log_info(0, "Corehub told us to shutdown.");
            log_debug(TABLEGATE_DEBUG_PLACE, 0, "corehub_to_sql: Corehub told us to shutdown.");
            msg_destroy(msg);
            break;
        } else if (msg_type(msg) == sms) {
            answer_from_core(boxc, msg, answers);
        } else if (msg_type(msg) == ack && acknowledged) {
            handle_ack(msg, &pending, &refusals);
        }
        msg_destroy(msg);
    }
    bridge_counters.core_connected.store(0);
    bridge_counters.core_disconnects++;
    if (gwlist_len(pending.rows) > 0) {
        pending.retry_at = 0;
        settle(&pending);
    }
    collect_committed();
    // Settlements that did not commit stay for the next connection's
    // companion. Answers still waiting are not sent, neither here nor on a
    // new connection: the core keeps those messages and delivers them again.
    gwlist_destroy(answers, pending_answer_destroy);
    refusals.tick(true);
}

// One row-by-row cycle.
void sql_single(Boxc *boxc)
{
    const TablegateSettings &settings = tablegate_settings;
    if (!wait_for_output_room(boxc)) {
        gwthread_sleep(1.0);
        return;
    }
    Msg *msg = store_fetch_one(settings.store);
    if (msg == nullptr) {
        wait_for_new_rows(boxc);
        return;
    }
    long sql_id = store_taken_row();
    if (!prepare_for_core(msg, sql_id))
        return;

    // Only a message that went out is logged as MT.
    int ret = send_msg(boxc->core_conn, boxc, msg);
    if (ret == 0) {
        counters.sent++;
        if (settings.save_mt) {
            mt_to_log_form(msg);
            // The message is sent and its row gone: an MT row not stored
            // has had its line and is counted, and cannot be tried again.
            (void)store_log_row(msg, octstr_imm("MT"), nullptr);
            return;
        }
    } else if (ret == -2) {
        // Above max-message-size: the row is gone, the message never sent.
        report_dropped_row(sql_id, msg->sms.receiver, DROP_OVERSIZED);
    }
    msg_destroy(msg);
}

// Batch loop, for a store that offers fetch_batch and save_batch.
void sql_list(Boxc *boxc)
{
    const TablegateSettings &settings = tablegate_settings;
    List *fetched = gwlist_create();
    List *sent = gwlist_create();
    gwlist_add_producer(fetched);
    gwlist_add_producer(sent);

    while (tablegate_is_running() && boxc_active(boxc)) {
        if (store_fetch_batch(settings.store, fetched, settings.limit_per_cycle) <= 0) {
            wait_for_new_rows(boxc);
            continue;
        }
        while (gwlist_len(fetched) > 0) {
            Msg *msg = static_cast<Msg *>(gwlist_extract_first(fetched));
            // A batch carries no row numbers.
            if (!prepare_for_core(msg, -1))
                continue;
            int ret = send_msg(boxc->core_conn, boxc, msg);
            if (ret != 0) {
                if (ret == -2)
                    report_dropped_row(-1, msg->sms.receiver, DROP_OVERSIZED);
                msg_destroy(msg);
                continue;
            }
            if (settings.save_mt)
                mt_to_log_form(msg);
            gwlist_append(sent, msg);
        }
        store_save_batch(settings.store, sent, octstr_imm("MT"), settings.save_mt);
    }

    gwlist_remove_producer(fetched);
    gwlist_remove_producer(sent);
    gwlist_destroy(fetched, msg_destroy_item);
    gwlist_destroy(sent, msg_destroy_item);
}

// Sleeps `seconds` unless the program leaves running meanwhile; a wakeup
// left over from the last connection (a commit reported late) does not cut
// it short.
void pause_while_running(double seconds)
{
    double until = gw_monotonic_seconds() + seconds;
    for (double left = seconds; left > 0 && tablegate_is_running();
         left = until - gw_monotonic_seconds())
        gwthread_sleep(left);
}

// Opens the feeder's core connection, trying again after `*pause` (1 s
// doubling to 30 s, a warning each time) while the core cannot be reached;
// a connection made starts the pause at 1 s again. Null once the program
// leaves running.
Connection *connect_feeder(double *pause)
{
    const TablegateSettings &settings = tablegate_settings;
    while (tablegate_is_running()) {
        Connection *conn = connect_to_corehub_real(
            settings.corehub_host, (int)settings.corehub_port, settings.corehub_port_ssl, nullptr);
        if (conn != nullptr) {
            *pause = CONNECT_FIRST_RETRY;
            return conn;
        }
        log_warning(0, "Feeder could not connect to corehub at %s:%ld, trying again in %.0f s",
                    octstr_get_cstr(settings.corehub_host), settings.corehub_port, *pause);
        pause_while_running(*pause);
        *pause = *pause * 2 < CONNECT_MAX_RETRY ? *pause * 2 : CONNECT_MAX_RETRY;
    }
    return nullptr;
}

// How a connection's run ended.
enum RunEnd { RUN_STOPPED, RUN_LOST, RUN_SHUTDOWN_ORDER, RUN_FAILED };

// What ended a lost connection, for its log line.
const char *loss_reason(Connection *conn)
{
    if (conn_bad_frame(conn) > 0)
        return "a frame above max-message-size";
    if (conn_error(conn))
        return "a read or write error";
    return "closed by corehub";
}

// One connection's run: the companion, the identify message and the feed,
// until the program stops, the connection ends or the core orders a
// shutdown. `boxc` is released.
RunEnd run_connection(Boxc *boxc)
{
    const TablegateSettings &settings = tablegate_settings;
    boxc_limit_frames(boxc->core_conn);
    bridge_counters.core_connects++;
    link_end.store(LINK_OPEN);

    bool acknowledged = settings.ack_window > 0;
    if (!acknowledged) {
        // Rows are gone from the table once written: keep what the kernel
        // holds for a core that stops reading (and loses it when it goes
        // away) small.
        int sndbuf = FEEDER_SNDBUF;
        if (setsockopt(conn_descriptor(boxc->core_conn), SOL_SOCKET, SO_SNDBUF, &sndbuf,
                       sizeof sndbuf) != 0)
            log_warning(errno, "Could not bound the send buffer of the feeder's connection");
    }

    boxc->companion = gwthread_create(corehub_to_sql, boxc);
    if (boxc->companion == -1) {
        // Nobody would read what the core sends on this connection.
        log_error(0, "Failed to start a new thread, the feeder ends");
        boxc_destroy(boxc);
        return RUN_FAILED;
    }
    identify_to_corehub(boxc);
    // Healthy from here: the core knows who we are.
    if (!conn_error(boxc->core_conn) && boxc_active(boxc))
        bridge_counters.core_connected.store(1);

    bool batch = store_has_batches(settings.store) && settings.limit_per_cycle > 1;
    if (acknowledged) {
        // The rows of one read leave in one write (see sql_acknowledged).
        conn_set_output_buffering(boxc->core_conn, (int)FEEDER_OUTPUT_BOUND);
        sql_acknowledged(boxc);
    } else if (batch) {
        sql_list(boxc);
    } else {
        UnusableRows unusable;
        while (tablegate_is_running() && boxc_active(boxc)) {
            unusable.check();
            sql_single(boxc);
            // A connection that failed takes no further row.
            if (conn_error(boxc->core_conn))
                break;
        }
    }
    boxc_stop(boxc);
    gwthread_wakeup(boxc->companion);
    gwthread_join(boxc->companion);
    bridge_counters.core_connected.store(0);

    RunEnd end = RUN_STOPPED;
    if (link_end.load() == LINK_SHUTDOWN_ORDER) {
        end = RUN_SHUTDOWN_ORDER;
    } else if (link_end.load() == LINK_LOST || conn_error(boxc->core_conn) ||
               conn_eof(boxc->core_conn)) {
        end = RUN_LOST;
        long waiting =
            acknowledged ? ack_state.in_flight->count() + gwlist_len(ack_state.deferred) : 0;
        if (!acknowledged)
            log_warning(0, "Feeder lost its connection to corehub at %s:%ld (%s), shutting down",
                        octstr_get_cstr(settings.corehub_host), settings.corehub_port,
                        loss_reason(boxc->core_conn));
        else if (tablegate_is_running())
            log_warning(0,
                        "Feeder lost its connection to corehub at %s:%ld (%s), connecting again; "
                        "%ld rows waiting for an answer go out again",
                        octstr_get_cstr(settings.corehub_host), settings.corehub_port,
                        loss_reason(boxc->core_conn), waiting);
    }
    boxc_destroy(boxc);
    return end;
}

void feeder_state_create(void)
{
    const TablegateSettings &settings = tablegate_settings;
    long size = settings.ack_window > 0 ? settings.ack_window : 16;
    ack_state.in_flight = new (gw_new(InFlightTable)) InFlightTable(size);
    ack_state.deferred = gwlist_create();
    ack_state.held = new (gw_new(OpenTable<long>)) OpenTable<long>(size);
    ack_state.skipped = dict_create(16, nullptr);
    ack_state.settled = new (gw_new(RowIds)) RowIds();
    ack_state.committing = gwlist_create();
    ack_state.pending.rows = gwlist_create();
    ack_state.feeder_thread = gwthread_self();
}

void feeder_state_destroy(void)
{
    long unsettled = gwlist_len(ack_state.pending.rows);
    if (unsettled > 0)
        log_info(0,
                 "Feeder stops with %ld acknowledged rows not settled; they stay in the "
                 "insert table",
                 unsettled);
    ack_state.in_flight->~InFlightTable();
    gw_free(ack_state.in_flight);
    gwlist_destroy(ack_state.deferred, in_flight_destroy);
    ack_state.held->~OpenTable<long>();
    gw_free(ack_state.held);
    dict_destroy(ack_state.skipped);
    row_ids_destroy(ack_state.settled);
    gwlist_destroy(ack_state.committing, committing_batch_destroy);
    gwlist_destroy(ack_state.pending.rows, store_row_destroy);
    counters.in_flight.store(0);
    ack_state.in_flight = nullptr;
    ack_state.held = nullptr;
    ack_state.skipped = nullptr;
    ack_state.settled = nullptr;
    ack_state.deferred = ack_state.committing = nullptr;
    ack_state.pending.rows = nullptr;
}

} // namespace

void sql_to_corehub(void *arg)
{
    (void)arg;
    const TablegateSettings &settings = tablegate_settings;
    bool acknowledged = settings.ack_window > 0;
    feeder_state_create();

    // A core that is not there yet is waited for: the relays work meanwhile.
    double pause = CONNECT_FIRST_RETRY;
    RunEnd end = RUN_STOPPED;
    while (Connection *conn = connect_feeder(&pause)) {
        Boxc *boxc = boxc_create(nullptr, nullptr);
        boxc->identity = octstr_duplicate(settings.textgate_id);
        boxc->core_conn = conn;
        double connected_at = gw_monotonic_seconds();
        end = run_connection(boxc);
        if (end != RUN_LOST || !acknowledged || !tablegate_is_running())
            break;
        // The acknowledged mode: what was in flight is read again from the
        // table and sent on the next connection.
        forget_unanswered();
        // A store that claims rows gives this bridge's claims back, so that
        // the next read returns them.
        store_release_window(settings.store);
        // A core that takes connections and drops them at once is tried
        // once a second; after a connection that served, at once.
        if (gw_monotonic_seconds() - connected_at < CONNECT_FIRST_RETRY) {
            log_warning(0, "Feeder connects to corehub at %s:%ld again in %.0f s",
                        octstr_get_cstr(settings.corehub_host), settings.corehub_port,
                        CONNECT_FIRST_RETRY);
            pause_while_running(CONNECT_FIRST_RETRY);
        }
    }

    if (acknowledged) {
        long waiting = ack_state.in_flight->count() + gwlist_len(ack_state.deferred);
        if (waiting > 0)
            log_info(0,
                     "Feeder stops with %ld rows sent but not acknowledged; they stay in the "
                     "insert table",
                     waiting);
    }
    feeder_state_destroy();
    // The bridge never runs on without its feeder.
    if (tablegate_is_running()) {
        if (end == RUN_FAILED)
            log_error(0, "The feeder ended, shutting down");
        tablegate_shut_down();
    }
}
