// The narrowing of refused batches and the line of a refused row. Threads:
// whichever writes through the store; no state of its own.
#include "tablegate/refusals.h"

#include "basekit/gwmem-native.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "gw/msg.h"
#include "tablegate/status.h"

namespace {

void append_quoted(Octstr *out, const Octstr *value)
{
    octstr_append_char(out, '"');
    for (long i = 0; i < octstr_len(value); ++i) {
        int ch = octstr_get_char(value, i);
        if (ch == '\\' || ch == '"') {
            octstr_append_char(out, '\\');
            octstr_append_char(out, ch);
        } else if (ch < 0x20 || ch > 0x7e) {
            octstr_format_append(out, "\\x%02X", ch);
        } else {
            octstr_append_char(out, ch);
        }
    }
    octstr_append_char(out, '"');
}

struct Narrowing {
    const TableStoreOps *store;
    List *whole; // the caller's list of every row, in order
    long count;
    StoreRow **rows;
    bool *done;
    bool *refused;
};

// One transaction for `rows` through `store`. A failure the store reports
// without noting its class (the pool giving no connection at the stop)
// counts as one that passes, never as the row's fault of the failure
// before it, which would refuse rows the database never saw.
bool settle_part(const TableStoreOps *store, List *rows)
{
    store_note_error("the store gave no reason");
    return store_settle_rows(store, rows) == 0;
}

// One transaction for rows[from, to) that are not done; the store's
// answer.
bool try_rows(Narrowing *n, long from, long to)
{
    // The first try takes the whole batch, which is the caller's list as
    // it stands: it goes to the store without a copy.
    bool whole = from == 0 && to == n->count;
    for (long i = from; i < to && whole; ++i)
        whole = !n->done[i];
    List *part = n->whole;
    if (!whole) {
        part = gwlist_create();
        for (long i = from; i < to; ++i)
            if (!n->done[i])
                gwlist_append(part, n->rows[i]);
    }
    bool ok = gwlist_len(part) == 0 || settle_part(n->store, part);
    if (ok && gwlist_len(part) > 0) {
        status_count_log_batch(part);
        for (long i = from; i < to; ++i)
            n->done[i] = true;
    }
    if (!whole)
        gwlist_destroy(part, nullptr);
    return ok;
}

bool split(Narrowing *n, long from, long to);

// Commits rows[from, to), halving at a row's fault; false at a failure
// that passes.
bool narrow(Narrowing *n, long from, long to)
{
    if (try_rows(n, from, to))
        return true;
    if (store_last_error_class() != STORE_ERROR_ROW)
        return false;
    return split(n, from, to);
}

// Goes on with rows[from, to), which the store refused with a row's fault:
// each half on its own, or the single row at fault.
bool split(Narrowing *n, long from, long to)
{
    if (to - from > 1) {
        long mid = from + (to - from) / 2;
        return narrow(n, from, mid) && narrow(n, mid, to);
    }
    StoreRow *row = n->rows[from];
    if (row->msg != nullptr) {
        refused_row_report(row, store_last_error());
        msg_destroy(row->msg);
        row->msg = nullptr;
        if (!row->take) {
            n->done[from] = true;
            n->refused[from] = true;
            return true;
        }
        // The settlement goes on without its log row.
        return narrow(n, from, to);
    }
    log_error(0,
              "Could not delete row with sql_id %ld from the insert table (%s); the database "
              "refuses it for good, leaving it",
              row->sql_id, store_last_error());
    n->done[from] = true;
    n->refused[from] = true;
    return true;
}

} // namespace

Octstr *refused_row_text(const StoreRow *row)
{
    const Msg *msg = row->msg;
    Octstr *out = octstr_create("");
    if (row->take)
        octstr_format_append(out, "sql_id=%ld ", row->sql_id);
    octstr_format_append(out, "momt=%s", row->momt != nullptr ? octstr_get_cstr(row->momt) : "MT");
    for (int i = 0; i < store_column_count; ++i) {
        const StoreColumn &col = store_columns[i];
        if (col.kind == STORE_COL_INTEGER) {
            long value = msg->sms.*col.int_field;
            if (value == -1)
                octstr_format_append(out, " %s=NULL", col.name);
            else
                octstr_format_append(out, " %s=%ld", col.name, value);
        } else if (col.kind == STORE_COL_OCTSTR) {
            const Octstr *value = msg->sms.*col.str_field;
            octstr_format_append(out, " %s=", col.name);
            if (value == nullptr || octstr_len(value) == 0)
                octstr_append_cstr(out, "NULL");
            else
                append_quoted(out, value);
        }
    }
    return out;
}

void refused_row_report(const StoreRow *row, const char *reason)
{
    Octstr *text = refused_row_text(row);
    // The server's reason may span lines (PostgreSQL's detail, hint):
    // one line, its breaks as blanks.
    Octstr *why = octstr_create(reason != nullptr ? reason : "");
    octstr_strip_crlfs(why);
    for (long i = 0; i < octstr_len(why); ++i)
        if (octstr_get_char(why, i) < 0x20)
            octstr_set_char(why, i, ' ');
    log_error(0, "Log table refused a row for good (%s); not writing it: %s", octstr_get_cstr(why),
              octstr_get_cstr(text));
    octstr_destroy(why);
    octstr_destroy(text);
    bridge_counters.log_rows_refused++;
}

bool store_settle_narrowed(const TableStoreOps *store, List *rows, StoreSettled settled,
                           void *context)
{
    long count = gwlist_len(rows);
    if (count == 0)
        return true;
    Narrowing n;
    n.store = store;
    n.whole = rows;
    n.count = count;
    n.rows = static_cast<StoreRow **>(gw_malloc(static_cast<size_t>(count) * sizeof *n.rows));
    n.done = static_cast<bool *>(gw_calloc(static_cast<size_t>(count), sizeof *n.done));
    n.refused = static_cast<bool *>(gw_calloc(static_cast<size_t>(count), sizeof *n.refused));
    for (long i = 0; i < count; ++i)
        n.rows[i] = static_cast<StoreRow *>(gwlist_get(rows, i));

    bool ok = try_rows(&n, 0, count);
    if (!ok && store_last_error_class() == STORE_ERROR_ROW) {
        // The store has reported the batch's failure; the halves are
        // tried quietly, each row at fault gets its own line.
        status_count_log_failure(store_last_error());
        bool was_quiet = store_is_quiet();
        store_set_quiet(true);
        ok = split(&n, 0, count);
        store_set_quiet(was_quiet);
    } else if (!ok) {
        status_count_log_failure(store_last_error());
    }

    gwlist_delete(rows, 0, count);
    for (long i = 0; i < count; ++i)
        if (!n.done[i])
            gwlist_append(rows, n.rows[i]);
    for (long i = 0; i < count; ++i)
        if (n.done[i])
            settled(n.rows[i], !n.refused[i], context);
    gw_free(n.rows);
    gw_free(n.done);
    gw_free(n.refused);
    return ok;
}
