// The database feeder and logger: moves insert-table rows to the core as
// MT messages over the bridge's own core connection, and writes MO, MT and
// DLR messages into the log table through the store. Threads touching this
// file: the feeder and its companion; every relay thread and its companion
// (the logging helpers).
#include "tablegate/feeder.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>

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
#include "tablegate/logwriter.h"
#include "tablegate/refusals.h"
#include "tablegate/relay.h"
#include "tablegate/status.h"
#include "tablegate/store.h"
#include "tablegate/tablegate.h"

namespace {

// Absolute time to minutes from now, rounding toward zero; -1 stays -1.
long minutes_from_now(long when)
{
    if (when == -1)
        return -1;
    return (when - (long)time(nullptr)) / 60;
}

// Minutes from now to an absolute time in `*absolute`; -1 stays -1. false
// when the time does not fit the wire's signed 32-bit field.
bool absolute_from_minutes(long minutes, long *absolute)
{
    if (minutes == -1) {
        *absolute = -1;
        return true;
    }
    long seconds;
    long at;
    if (__builtin_mul_overflow(minutes, 60L, &seconds) ||
        __builtin_add_overflow((long)time(nullptr), seconds, &at) || at < INT32_MIN ||
        at > INT32_MAX)
        return false;
    *absolute = at;
    return true;
}

void url_encode_text(Msg *msg)
{
    if (msg->sms.msgdata != nullptr)
        octstr_url_encode(msg->sms.msgdata);
    if (msg->sms.udhdata != nullptr)
        octstr_url_encode(msg->sms.udhdata);
}

// Turns an MT message that travels with absolute times into its log form,
// in place: validity and deferral in minutes from now, the text URL-encoded.
void mt_to_log_form(Msg *msg)
{
    msg->sms.validity = minutes_from_now(msg->sms.validity);
    msg->sms.deferred = minutes_from_now(msg->sms.deferred);
    url_encode_text(msg);
}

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

// Writes a log row for `msg` (taken over, in its log form): hands it to
// the log writer when that runs (0), otherwise stores it at once: 0 when
// stored or refused for good (the row then written on an error line, since
// trying again cannot store it), -1 when it could not be stored for now.
int store_log_row(Msg *msg, const Octstr *momt, LogReceipt *receipt)
{
    if (logwriter_enabled()) {
        logwriter_save(msg, momt, receipt);
        return 0;
    }
    int ret = tablegate_settings.store->save_one(msg, momt);
    if (ret == 0) {
        status_count_log_row(momt);
    } else {
        status_count_log_failure(store_last_error());
        if (store_last_error_class() == STORE_ERROR_ROW) {
            StoreRow row = {0, 0, msg, momt};
            refused_row_report(&row, store_last_error());
            ret = 0;
        }
    }
    msg_destroy(msg);
    return ret;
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
        TableStoreOps *store = tablegate_settings.store;
        double now = gw_monotonic_seconds();
        if (store->unusable_rows == nullptr || now < next_)
            return;
        next_ = now + UNUSABLE_CHECK_SECONDS;
        List *ids = gwlist_create();
        store->unusable_rows(ids, 10);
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

// Readies a fetched message for the core: text, sender, absolute times.
// false when it was dropped (and destroyed).
bool prepare_for_core(Msg *msg)
{
    const TablegateSettings &settings = tablegate_settings;
    if (charset_processing(msg) == -1) {
        log_error(0, "Could not charset process message, dropping it!");
        counters.dropped++;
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
            counters.dropped++;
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
// hands the other goes through the in-flight dictionary and the list of
// deferred rows, both thread-safe containers.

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

Octstr *uuid_key(const uuid_t id)
{
    char text[UUID_STR_LEN + 1];
    uuid_unparse(id, text);
    return octstr_create(text);
}

struct AckState {
    Dict *in_flight = nullptr; // uuid text -> InFlight
    List *deferred = nullptr;  // InFlight refused for now, by due time
    long feeder_thread = -1;
    std::atomic<int> acked_since_warning{0};
};
AckState ack_state;

// Oldest send time of the rows in flight.
void oldest_sent(const Octstr *, void *value, void *data)
{
    double *oldest = static_cast<double *>(data);
    double sent = static_cast<InFlight *>(value)->sent_at;
    if (sent < *oldest)
        *oldest = sent;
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
    long count = dict_key_count(ack_state.in_flight);
    if (*warned || count == 0)
        return;
    double oldest = gw_monotonic_seconds();
    dict_traverse(ack_state.in_flight, oldest_sent, &oldest);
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
    if (tablegate_settings.store->settle_rows(rows) == -1)
        log_error(0, "Could not delete row with sql_id %ld from the insert table, skipping it",
                  sql_id);
    gwlist_destroy(rows, nullptr);
}

// Sends one prepared row and puts it in flight first, so that an ack that
// comes back at once finds it. false when the connection failed (the row
// stays in the table). A message above max-message-size is never sent: its
// row is dropped, as one that cannot be prepared.
bool send_in_flight(Boxc *boxc, InFlight *f)
{
    Octstr *key = uuid_key(f->msg->sms.id);
    f->sent_at = gw_monotonic_seconds();
    dict_put(ack_state.in_flight, key, f);
    counters.in_flight.store(dict_key_count(ack_state.in_flight));
    int ret = send_msg(boxc->core_conn, boxc, f->msg);
    if (ret != 0) {
        InFlight *refused = static_cast<InFlight *>(dict_remove(ack_state.in_flight, key));
        counters.in_flight.store(dict_key_count(ack_state.in_flight));
        octstr_destroy(key);
        if (ret == -1) {
            in_flight_destroy(refused);
            return false;
        }
        log_error(0, "Dropped row: sql_id %ld, receiver <%s>", refused->sql_id,
                  octstr_get_cstr(refused->msg->sms.receiver));
        counters.dropped++;
        delete_dropped_row(refused->sql_id);
        in_flight_destroy(refused);
        return true;
    }
    octstr_destroy(key);
    counters.sent++;
    return true;
}

// Sends again the rows refused for now whose pause is over; false when the
// connection failed.
bool resend_deferred(Boxc *boxc)
{
    double now = gw_monotonic_seconds();
    for (;;) {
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
            return true;
        if (!send_in_flight(boxc, f))
            return false;
    }
}

// The feeder loop of the acknowledged mode.
void sql_acknowledged(Boxc *boxc)
{
    const TablegateSettings &settings = tablegate_settings;
    long cursor = LONG_MIN;
    List *rows = gwlist_create();
    UnusableRows unusable;
    bool warned = false;
    double next_timeout_check = 0;

    while (tablegate_is_running() && boxc_active(boxc)) {
        unusable.check();
        check_ack_timeout(&warned, &next_timeout_check);
        if (!resend_deferred(boxc) || !wait_for_output_room(boxc, &warned, &next_timeout_check))
            break;
        long room = settings.ack_window - dict_key_count(ack_state.in_flight);
        if (room <= 0) {
            // The companion wakes us when acknowledgements free the window.
            gwthread_sleep(1.0);
            continue;
        }
        long limit = settings.limit_per_cycle < room ? settings.limit_per_cycle : room;
        if (settings.store->fetch_window(rows, cursor, limit > 0 ? limit : 1) <= 0) {
            gwthread_sleep(1.0);
            continue;
        }
        bool failed = false;
        while (StoreRow *row = static_cast<StoreRow *>(gwlist_extract_first(rows))) {
            cursor = row->sql_id;
            Msg *msg = row->msg;
            row->msg = nullptr;
            long sql_id = row->sql_id;
            store_row_destroy(row);
            if (failed) {
                msg_destroy(msg);
                continue;
            }
            Octstr *receiver = octstr_duplicate(msg->sms.receiver);
            if (!prepare_for_core(msg)) {
                log_error(0, "Dropped row: sql_id %ld, receiver <%s>", sql_id,
                          octstr_get_cstr(receiver));
                delete_dropped_row(sql_id);
                octstr_destroy(receiver);
                continue;
            }
            octstr_destroy(receiver);
            InFlight *f = gw_new(InFlight);
            f->sql_id = sql_id;
            f->msg = msg;
            failed = !send_in_flight(boxc, f);
        }
        if (failed)
            break;
    }
    gwlist_destroy(rows, store_row_destroy);
    // The connection is gone with the rows it held: a store that claims
    // rows gives them back, to be read again (at the stop, close_store
    // does that).
    if (tablegate_is_running() && settings.store->release_window != nullptr)
        settings.store->release_window();
}

// Settlements collected by the companion and not yet committed.
struct Settlements {
    List *rows = gwlist_create(); // StoreRow, message in its log form or null
    double first_at = 0;          // when the first of them came
    double retry_at = 0;          // after a failed commit: not before
};

// Ends the life of a row the core answered for; false for an unknown id.
void handle_ack(const Msg *ack_msg, Settlements *pending)
{
    const TablegateSettings &settings = tablegate_settings;
    Octstr *key = uuid_key(ack_msg->ack.id);
    InFlight *f = static_cast<InFlight *>(dict_remove(ack_state.in_flight, key));
    octstr_destroy(key);
    counters.in_flight.store(dict_key_count(ack_state.in_flight));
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
        log_warning(0,
                    "Core refused message for now (nack %ld): sql_id %ld, receiver <%s>; "
                    "sending it again in %.0f s",
                    ack_msg->ack.nack, f->sql_id, octstr_get_cstr(f->msg->sms.receiver),
                    NACK_RETRY_SECONDS);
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
    // The feeder sleeps only while the window is full.
    if (dict_key_count(ack_state.in_flight) + 1 >= tablegate_settings.ack_window)
        gwthread_wakeup(ack_state.feeder_thread);
}

void settled_row(StoreRow *row, bool stored, void *context)
{
    (void)stored;
    (void)context;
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
        logwriter_apply(rows);
        return;
    }
    // Rows the database refuses for good are narrowed down and settled
    // without their log row; the others wait only for failures that pass.
    if (!store_settle_narrowed(tablegate_settings.store, pending->rows, settled_row, nullptr)) {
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
    send_msg(boxc->core_conn, boxc, ack_msg);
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
        if (state == 1)
            send_msg(boxc->core_conn, boxc, answer->ack_msg);
        else
            bridge_counters.acks_withheld++;
        gwlist_delete(answers, 0, 1);
        pending_answer_destroy(answer);
    }
}

// Companion of the feeder: reads its core connection, logs MO and DLR,
// acknowledges every short message once it is stored and, in the
// acknowledged mode, settles the rows the core answered for. The end of the
// connection or a shutdown order ends the whole program; rows still in
// flight then stay in the insert table and go out again at the next start.
void corehub_to_sql(void *arg)
{
    Boxc *boxc = static_cast<Boxc *>(arg);
    bool acknowledged = tablegate_settings.ack_window > 0;
    Settlements pending;
    List *answers = gwlist_create(); // PendingAnswer, in arrival order

    while (tablegate_is_running() && boxc_active(boxc)) {
        Msg *msg = nullptr;
        // Acknowledgements are collected while more are waiting, and
        // committed once none is or the oldest has waited long enough.
        double wait = 1.0;
        if (gwlist_len(pending.rows) > 0) {
            wait = pending.retry_at - gw_monotonic_seconds();
            wait = wait < 0 ? 0 : (wait > 1.0 ? 1.0 : wait);
        }
        int ret = read_from_corehub_real(boxc->core_conn, &msg, wait);
        if (ret == 0)
            status_note_core_message();
        if (gwlist_len(pending.rows) > 0 &&
            (ret == 1 || gw_monotonic_seconds() - pending.first_at >= SETTLE_SECONDS))
            settle(&pending);
        send_answers(boxc, answers);
        if (ret == 1)
            continue;
        if (ret == -1) {
            report_oversized_frame(boxc->core_conn, boxc);
            settle(&pending);
            boxc_stop(boxc);
            tablegate_shut_down();
            log_debug(TABLEGATE_DEBUG_PLACE, 0, "corehub_to_sql: connection to corehub died.");
            break;
        }
        if (msg_type(msg) == heartbeat) {
            log_debug(TABLEGATE_DEBUG_PLACE, 0,
                      "corehub_to_sql: catch an heartbeat - we are alive");
        } else if (tablegate_is_admin(msg, ADMIN_SHUTDOWN)) {
            settle(&pending);
            boxc_stop(boxc);
            tablegate_shut_down();
            log_debug(TABLEGATE_DEBUG_PLACE, 0, "corehub_to_sql: Corehub told us to shutdown.");
            msg_destroy(msg);
            break;
        } else if (msg_type(msg) == sms) {
            answer_from_core(boxc, msg, answers);
        } else if (msg_type(msg) == ack && acknowledged) {
            handle_ack(msg, &pending);
        }
        msg_destroy(msg);
    }
    bridge_counters.core_connected.store(0);
    bridge_counters.core_disconnects++;
    if (gwlist_len(pending.rows) > 0) {
        pending.retry_at = 0;
        settle(&pending);
    }
    gwlist_destroy(pending.rows, store_row_destroy);
    // Answers still waiting are not sent: the core keeps those messages.
    gwlist_destroy(answers, pending_answer_destroy);
}

// One row-by-row cycle.
void sql_single(Boxc *boxc)
{
    const TablegateSettings &settings = tablegate_settings;
    if (!wait_for_output_room(boxc)) {
        gwthread_sleep(1.0);
        return;
    }
    Msg *msg = settings.store->fetch_one();
    if (msg == nullptr) {
        gwthread_sleep(1.0);
        return;
    }
    if (!prepare_for_core(msg))
        return;

    // Only a message that went out is logged as MT.
    if (send_msg(boxc->core_conn, boxc, msg) == 0) {
        counters.sent++;
        if (settings.save_mt) {
            mt_to_log_form(msg);
            store_log_row(msg, octstr_imm("MT"), nullptr);
            return;
        }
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
        if (settings.store->fetch_batch(fetched, settings.limit_per_cycle) <= 0) {
            gwthread_sleep(1.0);
            continue;
        }
        while (gwlist_len(fetched) > 0) {
            Msg *msg = static_cast<Msg *>(gwlist_extract_first(fetched));
            if (!prepare_for_core(msg))
                continue;
            if (send_msg(boxc->core_conn, boxc, msg) != 0) {
                msg_destroy(msg);
                continue;
            }
            if (settings.save_mt)
                mt_to_log_form(msg);
            gwlist_append(sent, msg);
        }
        settings.store->save_batch(sent, octstr_imm("MT"), settings.save_mt);
    }

    gwlist_remove_producer(fetched);
    gwlist_remove_producer(sent);
    gwlist_destroy(fetched, msg_destroy_item);
    gwlist_destroy(sent, msg_destroy_item);
}

} // namespace

void log_mt_copy(const Msg *msg)
{
    Msg *copy = msg_duplicate(msg);
    mt_to_log_form(copy);
    store_log_row(copy, octstr_imm("MT"), nullptr);
}

int log_from_core(const Msg *msg, LogReceipt *receipt)
{
    const TablegateSettings &settings = tablegate_settings;
    bool is_dlr = msg->sms.sms_type == SMS_TYPE_DLR;
    if (is_dlr ? !settings.save_dlr : !settings.save_mo)
        return 1;
    Msg *copy = msg_duplicate(msg);
    url_encode_text(copy);
    return store_log_row(copy, octstr_imm(is_dlr ? "DLR" : "MO"), receipt);
}

void sql_to_corehub(void *arg)
{
    (void)arg;
    const TablegateSettings &settings = tablegate_settings;

    Boxc *boxc = boxc_create(nullptr, nullptr);
    boxc->identity = octstr_duplicate(settings.textgate_id);
    // A core that is not there yet is waited for: the relays work meanwhile.
    double pause = CONNECT_FIRST_RETRY;
    while (tablegate_is_running()) {
        boxc->core_conn =
            connect_to_corehub_real(settings.corehub_host, (int)settings.corehub_port, 0, nullptr);
        if (boxc->core_conn != nullptr)
            break;
        log_warning(0, "Feeder could not connect to corehub at %s:%ld, trying again in %.0f s",
                    octstr_get_cstr(settings.corehub_host), settings.corehub_port, pause);
        gwthread_sleep(pause);
        pause = pause * 2 < CONNECT_MAX_RETRY ? pause * 2 : CONNECT_MAX_RETRY;
    }
    if (boxc->core_conn == nullptr) {
        boxc_destroy(boxc);
        return;
    }
    boxc_limit_frames(boxc->core_conn);
    bridge_counters.core_connects++;
    bridge_counters.core_connected.store(1);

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
    if (acknowledged) {
        ack_state.in_flight = dict_create(settings.ack_window, in_flight_destroy);
        ack_state.deferred = gwlist_create();
        ack_state.feeder_thread = gwthread_self();
    }

    boxc->companion = gwthread_create(corehub_to_sql, boxc);
    if (boxc->companion == -1) {
        // Nobody would read what the core sends on this connection.
        log_error(0, "Failed to start a new thread, the feeder ends");
        bridge_counters.core_connected.store(0);
    } else {
        identify_to_corehub(boxc);

        bool batch = settings.store->fetch_batch != nullptr &&
                     settings.store->save_batch != nullptr && settings.limit_per_cycle > 1;
        if (acknowledged) {
            sql_acknowledged(boxc);
        } else if (batch) {
            sql_list(boxc);
        } else {
            UnusableRows unusable;
            while (tablegate_is_running() && boxc_active(boxc)) {
                unusable.check();
                sql_single(boxc);
            }
        }
        boxc_stop(boxc);
        gwthread_wakeup(boxc->companion);
        gwthread_join(boxc->companion);
    }

    if (acknowledged) {
        long waiting = dict_key_count(ack_state.in_flight) + gwlist_len(ack_state.deferred);
        if (waiting > 0)
            log_info(0,
                     "Feeder stops with %ld rows sent but not acknowledged; they stay in the "
                     "insert table",
                     waiting);
        dict_destroy(ack_state.in_flight);
        gwlist_destroy(ack_state.deferred, in_flight_destroy);
        counters.in_flight.store(0);
        ack_state.in_flight = nullptr;
        ack_state.deferred = nullptr;
    }
    boxc_destroy(boxc);
}
