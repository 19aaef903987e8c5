// PostgreSQL message store: the log table and the insert table on a
// PostgreSQL server, worked on through the libpq handles of a pool of
// connections. Every value travels as a statement parameter; only the
// configured table names, quoted as identifiers, are part of statement
// texts. The statements that run often are kept prepared on each
// connection (which ones a connection has is kept with it by libpq), and a
// batch of log rows, with the deletes of the rows it settles, is one
// statement whose values come in one array per column. Text values are
// made storable before they are bound (no NUL, valid UTF-8 for a UTF-8
// session); a failure's SQLSTATE tells a row's fault (classes 22 and 23)
// from one that passes. BYTEA values are bytes both ways: the type of each
// column read comes with the result, that of the log table's columns is
// read at configure (tablegate/store_values.h). At configure the tables
// are read from the catalogue first (columns, privileges, ownership) and
// only what is missing is made, never by a check (prepare_tables).
//
// Each store's state lives in its record (PgsqlStore), made by the factory
// and released by close_store; the operations reach it through the table
// they are given, the claim renewer's thread through its argument. Only
// the constants are global. Threads: configure and close_store run on the
// main thread; every operation on any thread (wait_for_rows on the feeder
// only); the renewer on its own, and with notify-channel the listener of
// notifications on its own.
#include "tablegate/tablegate_pgsql.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libpq-events.h>
#include <libpq-fe.h>
#include <new>
#include <poll.h>
#include <unistd.h>

#include "basekit/cfg.h"
#include "basekit/dbpool.h"
#include "basekit/dbpool_pgsql.h"
#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/utils.h"
#include "gw/msg.h"
#include "tablegate/settings.h"
#include "tablegate/settings_check.h"
#include "tablegate/store_server.h"
#include "tablegate/store_values.h"

namespace {

// Seconds a claim of the acknowledged mode runs without being extended.
constexpr long DEFAULT_CLAIM_TIMEOUT = 60;
// Seconds libpq waits for a connection to the server (unless
// PGCONNECT_TIMEOUT says otherwise).
constexpr int CONNECT_TIMEOUT = 10;
// The session's bounds, in milliseconds: the longest run of a statement,
// and the longest wait for a lock another session holds (the statement
// then fails and the feeder, the writer or the renewer tries again
// later), and the longer wait that creating the tables may take at the
// start.
constexpr int STATEMENT_TIMEOUT_MS = 30000;
constexpr int LOCK_TIMEOUT_MS = 3000;
constexpr const char SCHEMA_LOCK_TIMEOUT[] = "30s";

constexpr const char no_conn_msg[] = "PGSQL: Database pool got no connection! DB update failed!";

// The type of BYTEA values in a result (the server reports a domain's base
// type).
constexpr Oid BYTEA_OID = 17;

// What the server takes in text values: never a NUL (text parameters end
// at the first one), and only UTF-8 when the session speaks it (the server
// refuses the whole statement otherwise). Bytes (the log table's BYTEA
// columns, read by configure) go as they are.
StoreValueRules make_rules(bool utf8)
{
    StoreValueRules rules;
    rules.utf8 = utf8;
    rules.no_nul = true;
    return rules;
}

// The statements every operation of the feeder and the writer runs, kept
// prepared on each connection of the pool, so that the server parses and
// plans them once per connection rather than at every run.
enum Statement {
    ST_FETCH_ONE,  // fetch_one's DELETE ... RETURNING
    ST_WINDOW,     // the claim of fetch_window
    ST_WINDOW_OWN, // the claim that also looks for this bridge's stray claims
    ST_SETTLE,     // deletes taken rows and writes their log rows
    ST_LOG,        // writes log rows only
    ST_RENEW,      // extends the claims of the rows in flight
    ST_DEPTH,      // the depth sample
    STATEMENT_COUNT
};
// Each statement's name on the connections.
constexpr const char *statement_names[STATEMENT_COUNT] = {
    "tablegate_fetch_one", "tablegate_window", "tablegate_window_own", "tablegate_settle",
    "tablegate_log",       "tablegate_renew",  "tablegate_depth"};

// The store's own record, behind `ops.state`: made by tablegate_init_pgsql,
// completed by configure on the main thread and read-only while the store
// is in use, but for the rows in flight (thread-safe); released by
// close_store. Every operation reaches it through the table it was given,
// the claim renewer through its argument.
struct PgsqlStore {
    TableStoreOps ops{};
    DBPool *pool = nullptr;
    Octstr *log_table = nullptr;    // quoted
    Octstr *insert_table = nullptr; // quoted
    Octstr *textgate_id = nullptr;
    // The acknowledged mode's claims: this bridge's token, their length.
    Octstr *claim_token = nullptr;
    long claim_seconds = DEFAULT_CLAIM_TIMEOUT;
    Octstr *claim_seconds_text = nullptr;
    ClaimRenewer claim_renewer;
    // Whether this bridge claims rows: the acknowledged mode at a real start.
    bool claims_in_use = false;
    // Whether configure started the watchdog of the database waits.
    bool watching = false;
    // The rows handed out by fetch_window and not settled yet.
    RowsInFlight in_flight;
    // Until when (gw_monotonic_seconds) this bridge may hold claims on rows
    // that are not in flight: those of a claim statement whose answer was
    // lost (the server may commit it after the give-back ran) or that a
    // release could not give back. Until then every fetch_window looks for
    // them too; later they have run out and come back as any claim that ran
    // out.
    std::atomic<double> stray_until{0};
    // The texts of the statements kept prepared on every connection
    // (Statement), and of the rare ones run as they are, with the table
    // names in place; built by configure.
    Octstr *statements[STATEMENT_COUNT] = {};
    Octstr *release_text = nullptr;
    Octstr *give_back_text = nullptr;
    // Per column, whether the log table keeps it as BYTEA, and the type of
    // the array that carries the column's values of a batch of log rows (the
    // column's own type, without its length); read by configure.
    bool log_binary[STORE_VALUES_MAX_COLUMNS] = {};
    Octstr *log_types[STORE_VALUES_MAX_COLUMNS] = {};
    // The rules of a UTF-8 session and of any other, with the log table's
    // BYTEA columns (read by configure).
    StoreValueRules utf8_rules = make_rules(true);
    StoreValueRules byte_rules = make_rules(false);
    // New rows by notification (notify-channel): the channel (null: none),
    // whether a trigger notifies it (read by configure), and the listener,
    // a thread with a connection of its own that LISTENs on the channel and
    // writes a byte into the pipe `wake` for the notifications it reads, so
    // that the feeder's wait_for_rows waits on the pipe. `listening` is set
    // while the listener's connection LISTENs.
    Octstr *notify_channel = nullptr;
    bool notify_trigger = false;
    bool notify_trigger_found = false;
    DBConf *listen_conf = nullptr;
    long listener = -1;
    std::atomic<bool> listener_stop{false};
    std::atomic<bool> listening{false};
    int wake[2] = {-1, -1};
};

PgsqlStore *of(const TableStoreOps *store) { return static_cast<PgsqlStore *>(store->state); }

// ---- Statements -------------------------------------------------------------

// Reports a failed statement: an error line (unless the calling thread
// asked for quiet), and the text kept as the thread's last store error,
// with its class by the SQLSTATE (null when the server sent none).
void report_text(const char *text, const char *sqlstate = nullptr)
{
    Octstr *os = octstr_create(text != nullptr ? text : "");
    octstr_strip_crlfs(os);
    if (store_error_class_pgsql(sqlstate) == STORE_ERROR_ROW)
        store_note_row_error(octstr_get_cstr(os));
    else
        store_note_error(octstr_get_cstr(os));
    if (!store_is_quiet())
        log_error(0, "PGSQL: %s", octstr_get_cstr(os));
    octstr_destroy(os);
}

// The parameters of one statement: borrowed texts, binary values or NULLs,
// and the texts made for numbers (owned).
class Params {
public:
    Params() : owned_(gwlist_create()) {}
    ~Params()
    {
        gwlist_destroy(owned_, octstr_destroy_item);
        gw_free(values_);
        gw_free(lengths_);
        gw_free(formats_);
    }
    Params(const Params &) = delete;
    Params &operator=(const Params &) = delete;

    void null() { add(nullptr, 0, 0); }
    // A message string: null or empty as NULL, else its bytes (borrowed).
    void string(const Octstr *os)
    {
        if (os == nullptr || octstr_len(os) == 0)
            null();
        else
            add(octstr_get_cstr(os), static_cast<int>(octstr_len(os)), 0);
    }
    // Text taken over by the parameters.
    void owned(Octstr *os)
    {
        gwlist_append(owned_, os);
        add(octstr_get_cstr(os), static_cast<int>(octstr_len(os)), 0);
    }
    // A message string of column `col` for a BYTEA column: null or empty
    // as NULL, else the bytes it stands for (owned).
    void bytes(const StoreColumn &col, const Octstr *os)
    {
        if (os == nullptr || octstr_len(os) == 0) {
            null();
            return;
        }
        Octstr *raw = store_values_to_bytes(col, os);
        gwlist_append(owned_, raw);
        add(octstr_get_cstr(raw), static_cast<int>(octstr_len(raw)), 1);
    }
    // A message integer: -1 ("not set") as NULL.
    void integer(long value)
    {
        if (value == -1)
            null();
        else
            owned(octstr_format("%ld", value));
    }

    int count() const { return count_; }
    const char *const *values() const { return values_; }
    const int *lengths() const { return lengths_; }
    const int *formats() const { return formats_; }

private:
    void add(const char *value, int length, int format)
    {
        if (count_ == cap_) {
            cap_ = cap_ == 0 ? 32 : cap_ * 2;
            size_t n = static_cast<size_t>(cap_);
            values_ = static_cast<const char **>(gw_realloc(values_, n * sizeof *values_));
            lengths_ = static_cast<int *>(gw_realloc(lengths_, n * sizeof *lengths_));
            formats_ = static_cast<int *>(gw_realloc(formats_, n * sizeof *formats_));
        }
        values_[count_] = value;
        lengths_[count_] = length;
        formats_[count_] = format;
        count_++;
    }

    List *owned_;
    const char **values_ = nullptr;
    int *lengths_ = nullptr;
    int *formats_ = nullptr;
    int count_ = 0;
    int cap_ = 0;
};

// Whether a failed statement ended because a bound ran out: the server's
// statement_timeout or lock_timeout, or a connection that broke under it
// after a wait (keep-alive, the system's time-out, the stop).
bool timed_out(PGconn *db, const PGresult *res, double waited)
{
    const char *state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    if (state != nullptr && (strcmp(state, "57014") == 0 || strcmp(state, "55P03") == 0))
        return true;
    return PQstatus(db) != CONNECTION_OK && waited >= 1.0;
}

// The result `res` of `sql` when its status is `want`, else null after an
// error line, which names the statement and how long it waited when a
// bound ended it.
PGresult *checked(PGconn *db, const Octstr *sql, const Octstr *table, const StatementWatch &watch,
                  PGresult *res, ExecStatusType want)
{
    if (res != nullptr && PQresultStatus(res) == want)
        return res;
    const char *why = res != nullptr ? PQresultErrorMessage(res) : PQerrorMessage(db);
    if (timed_out(db, res, watch.elapsed())) {
        char what[160];
        store_server_describe_statement(sql, table, what, sizeof what);
        Octstr *text = octstr_format("%s gave up after %.1f s: %s", what, watch.elapsed(),
                                     why != nullptr ? why : "");
        report_text(octstr_get_cstr(text));
        octstr_destroy(text);
    } else {
        report_text(why, res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr);
    }
    PQclear(res);
    return nullptr;
}

// Runs `sql` with `params`; the result when its status is `want`, else null
// after an error line (see checked).
PGresult *run(const PgsqlStore *s, PGconn *db, const Octstr *sql, const Params *params,
              ExecStatusType want)
{
    const Octstr *table = store_server_table_named(sql, s->insert_table, s->log_table);
    StatementWatch watch(sql, table);
    PGresult *res =
        PQexecParams(db, octstr_get_cstr(sql), params ? params->count() : 0, nullptr,
                     params ? params->values() : nullptr, params ? params->lengths() : nullptr,
                     params ? params->formats() : nullptr, 0);
    watch.finished(PQsocket(db));
    return checked(db, sql, table, watch, res, want);
}

// Which statements a connection has prepared: libpq keeps the set with the
// connection (its event data), so that a connection that the pool opens
// anew, or that libpq resets, starts with none, and the set goes when the
// connection is closed.
struct PreparedSet {
    unsigned done;
};

int prepared_set_events(PGEventId event, void *info, void *pass_through)
{
    (void)pass_through;
    if (event == PGEVT_REGISTER) {
        PreparedSet *set = static_cast<PreparedSet *>(gw_malloc(sizeof(PreparedSet)));
        set->done = 0;
        PQsetInstanceData(static_cast<PGEventRegister *>(info)->conn, prepared_set_events, set);
    } else if (event == PGEVT_CONNRESET) {
        PGconn *db = static_cast<PGEventConnReset *>(info)->conn;
        if (void *set = PQinstanceData(db, prepared_set_events))
            static_cast<PreparedSet *>(set)->done = 0;
    } else if (event == PGEVT_CONNDESTROY) {
        PGconn *db = static_cast<PGEventConnDestroy *>(info)->conn;
        gw_free(PQinstanceData(db, prepared_set_events));
        PQsetInstanceData(db, prepared_set_events, nullptr);
    }
    return 1;
}

// The set of the statements `db` has prepared, registered with the
// connection at its first use; null when libpq refused the registration.
PreparedSet *prepared_set(PGconn *db)
{
    void *set = PQinstanceData(db, prepared_set_events);
    if (set == nullptr &&
        PQregisterEventProc(db, prepared_set_events, "tablegate prepared statements", nullptr))
        set = PQinstanceData(db, prepared_set_events);
    return static_cast<PreparedSet *>(set);
}

// Whether a failed statement's SQLSTATE is `code`.
bool failed_with(const PGresult *res, const char *code)
{
    const char *state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    return state != nullptr && strcmp(state, code) == 0;
}

// Runs statement `st` of the store with `params` as prepared on `db`,
// preparing it first where the connection has not; as run() otherwise.
// The session may know more or fewer statements than the set says (a
// DISCARD ALL, a pooler in front of the server that changed the session):
// one that the session has already is taken as prepared, one that it lost
// is prepared again once.
PGresult *run_prepared(const PgsqlStore *s, PGconn *db, Statement st, const Params *params,
                       ExecStatusType want)
{
    const Octstr *sql = s->statements[st];
    PreparedSet *set = prepared_set(db);
    if (set == nullptr)
        return run(s, db, sql, params, want);
    const Octstr *table = store_server_table_named(sql, s->insert_table, s->log_table);
    StatementWatch watch(sql, table);
    const unsigned bit = 1u << st;
    PGresult *res = nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if ((set->done & bit) == 0) {
            res =
                PQprepare(db, statement_names[st], octstr_get_cstr(sql), params->count(), nullptr);
            bool ready = res != nullptr &&
                         (PQresultStatus(res) == PGRES_COMMAND_OK || failed_with(res, "42P05"));
            if (!ready)
                break;
            PQclear(res);
            set->done |= bit;
        }
        res = PQexecPrepared(db, statement_names[st], params->count(), params->values(),
                             params->lengths(), params->formats(), 0);
        if (attempt > 0 || !failed_with(res, "26000"))
            break;
        PQclear(res);
        res = nullptr;
        set->done &= ~bit;
    }
    watch.finished(PQsocket(db));
    return checked(db, sql, table, watch, res, want);
}

// The number of rows a command changed, its result released; -1 for no
// result (its error has been logged).
long command_rows(PGresult *res)
{
    if (res == nullptr)
        return -1;
    long rows = atol(PQcmdTuples(res));
    PQclear(res);
    return rows;
}

// Runs a statement that returns no rows; the number of rows it changed, or
// -1 after an error line.
long run_command(const PgsqlStore *s, PGconn *db, const Octstr *sql, const Params *params = nullptr)
{
    return command_rows(run(s, db, sql, params, PGRES_COMMAND_OK));
}

// The same for a prepared statement of the store.
long run_prepared_command(const PgsqlStore *s, PGconn *db, Statement st, const Params *params)
{
    return command_rows(run_prepared(s, db, st, params, PGRES_COMMAND_OK));
}

// Ends an open transaction without keeping its changes.
void rollback(const PgsqlStore *s, PGconn *db)
{
    if (PQtransactionStatus(db) != PQTRANS_IDLE && PQstatus(db) == CONNECTION_OK)
        run_command(s, db, octstr_imm("ROLLBACK"));
}

// A pooled connection of the store for one operation.
class ClaimedConn : public PooledConn<PGconn> {
public:
    explicit ClaimedConn(const PgsqlStore *s)
        : PooledConn<PGconn>(s->pool, no_conn_msg, [](PGconn *c) { return PQsocket(c); })
    {
    }
};

// ---- Columns and rows -------------------------------------------------------

// The PostgreSQL type of a column.
const char *pg_type(const StoreColumn &col)
{
    if (col.kind == STORE_COL_ROWID)
        return "BIGSERIAL PRIMARY KEY";
    if (store_column_holds_bytes(col))
        return "BYTEA NULL";
    if (strncmp(col.sqlite_type, "BIGINT", 6) == 0)
        return "BIGINT NULL";
    // CHAR would pad "MT" to "MT " when it is read back.
    if (strncmp(col.sqlite_type, "CHAR(", 5) == 0)
        return "VARCHAR(3) NULL";
    // SQLite does not enforce a VARCHAR's length; nor does this table, so
    // that no value the SQLite store keeps is refused here.
    if (strncmp(col.sqlite_type, "VARCHAR(", 8) == 0)
        return "VARCHAR NULL";
    return col.sqlite_type;
}

const SqlDialect dialect = {tablegate_pgsql_quote_ident, pg_type, "", true};

void append_ident(Octstr *sql, const char *name) { store_server_append_ident(sql, name, dialect); }

// Every column, in table order, as the reading statements return them
// (each of its own type: row_to_msg tells BYTEA values by the result).
Octstr *select_list(void)
{
    Octstr *list = octstr_create("");
    for (int i = 0; i < store_column_count; ++i) {
        if (i > 0)
            octstr_append_cstr(list, ", ");
        octstr_append_cstr(list, "t.");
        append_ident(list, store_columns[i].name);
    }
    return list;
}

// The type of a column's values in its array parameter where the log
// table's own types are not known: the store's type, without its length.
const char *default_array_type(const StoreColumn &col)
{
    if (store_column_holds_bytes(col))
        return "bytea";
    if (strncmp(col.sqlite_type, "BIGINT", 6) == 0)
        return "bigint";
    if (strncmp(col.sqlite_type, "TEXT", 4) == 0)
        return "text";
    return "varchar";
}

// The statement that writes a batch of log rows into `log_table` from one
// array per written column, $k of the array type `types[i]` of column i
// (null: default_array_type), the rows in the order of the arrays. With
// `insert_table` set, it first deletes the rows of that table whose sql_id
// is in $1 and writes only the log rows whose key in $2 is NULL or the
// sql_id of a row it deleted; the columns' arrays follow from $3. One
// statement, so that a settlement is one round trip and commits whole or
// not at all, and one text whatever the number of rows, so that it stays
// prepared (new, the caller's).
Octstr *log_rows_sql(const Octstr *insert_table, const Octstr *log_table,
                     Octstr *const types[STORE_VALUES_MAX_COLUMNS])
{
    Octstr *sql = octstr_create("");
    if (insert_table != nullptr)
        octstr_format_append(sql,
                             "WITH gone AS (DELETE FROM %S WHERE sql_id = ANY($1::bigint[]) "
                             "RETURNING sql_id) ",
                             insert_table);
    octstr_format_append(sql, "INSERT INTO %S (", log_table);
    Octstr *arrays = octstr_create("");
    Octstr *values = octstr_create("");
    int param = insert_table != nullptr ? 2 : 0;
    if (insert_table != nullptr)
        octstr_append_cstr(arrays, "$2::bigint[]");
    for (int i = 0; i < store_column_count; ++i) {
        const StoreColumn &col = store_columns[i];
        if (!store_column_written(col))
            continue;
        bool first = ++param == (insert_table != nullptr ? 3 : 1);
        if (!first) {
            octstr_append_cstr(sql, ", ");
            octstr_append_cstr(values, ", ");
        }
        if (octstr_len(arrays) > 0)
            octstr_append_cstr(arrays, ", ");
        append_ident(sql, col.name);
        octstr_format_append(values, "v%d", i);
        octstr_format_append(arrays, "$%d::%s[]", param,
                             types != nullptr && types[i] != nullptr ? octstr_get_cstr(types[i])
                                                                     : default_array_type(col));
    }
    octstr_format_append(sql, ") SELECT %S FROM unnest(%S) AS u(%s%S)", values, arrays,
                         insert_table != nullptr ? "k, " : "", values);
    if (insert_table != nullptr)
        octstr_append_cstr(sql, " WHERE k IS NULL OR k IN (SELECT sql_id FROM gone)");
    octstr_destroy(arrays);
    octstr_destroy(values);
    return sql;
}

// ---- Arrays of values ---------------------------------------------------------

// One array parameter in PostgreSQL's text form, "{...}", built value by
// value: each value in double quotes, a backslash before every double
// quote and backslash inside it; NULL for none.
class ArrayText {
public:
    ArrayText() : text_(octstr_create("{")) {}
    ~ArrayText() { octstr_destroy(text_); }
    ArrayText(const ArrayText &) = delete;
    ArrayText &operator=(const ArrayText &) = delete;

    void null()
    {
        next();
        octstr_append_data(text_, "NULL", 4);
    }
    // A message integer: -1 ("not set") as NULL.
    void integer(long value)
    {
        if (value == -1) {
            null();
            return;
        }
        next();
        octstr_append_decimal(text_, value);
    }
    // A message string: null or empty as NULL, else its bytes.
    void string(const Octstr *os)
    {
        if (os == nullptr || octstr_len(os) == 0) {
            null();
            return;
        }
        next();
        octstr_append_char(text_, '"');
        const char *run = octstr_get_cstr(os);
        const char *end = run + octstr_len(os);
        for (const char *p = run; p < end; ++p) {
            if (*p != '"' && *p != '\\')
                continue;
            octstr_append_data(text_, run, p - run);
            octstr_append_char(text_, '\\');
            run = p;
        }
        octstr_append_data(text_, run, end - run);
        octstr_append_char(text_, '"');
    }
    // Bytes for a BYTEA value, in its hex form: null or empty as NULL.
    void bytes(const Octstr *raw)
    {
        if (raw == nullptr || octstr_len(raw) == 0) {
            null();
            return;
        }
        static constexpr char digits[] = "0123456789abcdef";
        next();
        octstr_append_data(text_, "\"\\\\x", 4);
        const unsigned char *p = reinterpret_cast<const unsigned char *>(octstr_get_cstr(raw));
        char pair[2];
        for (long i = 0; i < octstr_len(raw); ++i) {
            pair[0] = digits[p[i] >> 4];
            pair[1] = digits[p[i] & 15];
            octstr_append_data(text_, pair, 2);
        }
        octstr_append_char(text_, '"');
    }
    long count() const { return count_; }
    // The array (new, the caller's); the builder starts empty again.
    Octstr *take()
    {
        octstr_append_char(text_, '}');
        Octstr *text = text_;
        text_ = octstr_create("{");
        count_ = 0;
        return text;
    }

private:
    void next()
    {
        if (count_++ > 0)
            octstr_append_char(text_, ',');
    }

    Octstr *text_;
    long count_ = 0;
};

// Appends the values of one log row for `msg` with direction `momt` to the
// arrays of the written columns (`columns`, by column).
void log_row_values(const PgsqlStore *s, ArrayText *columns, const Msg *msg, const Octstr *momt)
{
    for (int i = 0; i < store_column_count; ++i) {
        const StoreColumn &col = store_columns[i];
        if (col.kind == STORE_COL_MOMT) {
            columns[i].string(momt);
        } else if (col.kind == STORE_COL_INTEGER) {
            columns[i].integer(msg->sms.*col.int_field);
        } else if (col.kind == STORE_COL_OCTSTR && s->log_binary[i]) {
            const Octstr *value = msg->sms.*col.str_field;
            Octstr *raw = value != nullptr && octstr_len(value) > 0
                              ? store_values_to_bytes(col, value)
                              : nullptr;
            columns[i].bytes(raw);
            octstr_destroy(raw);
        } else if (col.kind == STORE_COL_OCTSTR) {
            columns[i].string(msg->sms.*col.str_field);
        }
    }
}

// Row `r` of a result of the select list as a new `sms` message.
Msg *row_to_msg(const PgsqlStore *s, const PGresult *res, int r)
{
    Msg *msg = msg_create(sms);
    for (int pos = 0; pos < store_column_count; ++pos) {
        const StoreColumn &col = store_columns[pos];
        bool null = PQgetisnull(res, r, pos);
        const char *value = PQgetvalue(res, r, pos);
        if (col.kind == STORE_COL_INTEGER) {
            msg->sms.*col.int_field = null ? -1 : atol(value);
        } else if (col.kind != STORE_COL_OCTSTR) {
            continue;
        } else if (null && col.str_field == &SmsFields::boxc_id) {
            msg->sms.boxc_id = octstr_duplicate(s->textgate_id);
        } else if (!null && PQftype(res, pos) == BYTEA_OID) {
            // The text form of the bytes, in either bytea_output.
            size_t length = 0;
            unsigned char *raw =
                PQunescapeBytea(reinterpret_cast<const unsigned char *>(value), &length);
            Octstr *os = octstr_create_from_data(reinterpret_cast<const char *>(raw),
                                                 raw != nullptr ? static_cast<long>(length) : 0);
            PQfreemem(raw);
            store_values_from_bytes(col, os);
            msg->sms.*col.str_field = os;
        } else {
            msg->sms.*col.str_field = octstr_create_from_data(value, PQgetlength(res, r, pos));
        }
    }
    return msg;
}

const StoreValueRules &value_rules(const PgsqlStore *s, PGconn *db)
{
    const char *encoding = PQparameterStatus(db, "client_encoding");
    return encoding != nullptr && strcmp(encoding, "UTF8") == 0 ? s->utf8_rules : s->byte_rules;
}

// Applies the StoreRows of `rows` in one statement: deletes the rows taken
// and writes the log rows of those that carry a message (ST_SETTLE), or
// only writes log rows when none is taken (ST_LOG). A taken row that is
// already gone keeps its log row out. The values are made storable first
// (in place, with a warning). false after an error line, with nothing
// changed.
bool write_rows(const PgsqlStore *s, PGconn *db, List *rows)
{
    long count = gwlist_len(rows);
    const StoreValueRules &rules = value_rules(s, db);
    ArrayText taken;
    ArrayText keys;
    ArrayText columns[STORE_VALUES_MAX_COLUMNS];
    long logged = 0;
    for (long r = 0; r < count; ++r) {
        StoreRow *row = static_cast<StoreRow *>(gwlist_get(rows, r));
        if (row->take)
            taken.integer(row->sql_id);
        if (row->msg == nullptr)
            continue;
        store_values_repair(row->msg, row->momt, row->take ? row->sql_id : 0, rules);
        keys.integer(row->take ? row->sql_id : -1);
        log_row_values(s, columns, row->msg, row->momt != nullptr ? row->momt : octstr_imm("MT"));
        logged++;
    }
    if (taken.count() == 0 && logged == 0)
        return true;
    Params params;
    Statement st = taken.count() > 0 ? ST_SETTLE : ST_LOG;
    if (st == ST_SETTLE) {
        params.owned(taken.take());
        params.owned(keys.take());
    }
    for (int i = 0; i < store_column_count; ++i)
        if (store_column_written(store_columns[i]))
            params.owned(columns[i].take());
    return run_prepared_command(s, db, st, &params) >= 0;
}

// ---- Configuration ----------------------------------------------------------

// Extends this bridge's claims (the claim renewer's function).
void renew_claims(void *arg)
{
    PgsqlStore *s = static_cast<PgsqlStore *>(arg);
    ClaimedConn conn(s);
    if (conn.db == nullptr)
        return;
    if (s->in_flight.count() == 0)
        return;
    Params params;
    params.string(s->claim_token);
    params.string(s->claim_seconds_text);
    params.owned(s->in_flight.array_text());
    if (run_prepared_command(s, conn.db, ST_RENEW, &params) < 0)
        log_warning(0,
                    "PGSQL: could not extend this bridge's claims; they run out in %ld s "
                    "unless a later attempt succeeds",
                    s->claim_seconds);
}

// The rows of a query that the start runs to read the tables, with the
// text parameters `first` and `second` (null: none): a List of rows, each
// a List of new Octstrs (null for SQL NULL). Panics when the server
// refuses it: a start that cannot read its tables cannot work on them.
List *inspect(const PgsqlStore *s, PGconn *db, const char *sql, const Octstr *first,
              const Octstr *second = nullptr)
{
    Params params;
    for (const Octstr *p : {first, second})
        if (p != nullptr)
            params.string(p);
    Octstr *text = octstr_create(sql);
    store_set_quiet(true);
    PGresult *res = run(s, db, text, &params, PGRES_TUPLES_OK);
    store_set_quiet(false);
    octstr_destroy(text);
    if (res == nullptr)
        log_panic(0, "TABLEGATE: PgSQL: could not read the tables: %s", store_last_error());
    List *rows = gwlist_create();
    for (int r = 0; r < PQntuples(res); ++r) {
        List *row = gwlist_create();
        for (int c = 0; c < PQnfields(res); ++c)
            gwlist_append(
                row, PQgetisnull(res, r, c)
                         ? nullptr
                         : octstr_create_from_data(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
        gwlist_append(rows, row);
    }
    PQclear(res);
    return rows;
}

void destroy_rows(List *rows)
{
    while (gwlist_len(rows) > 0)
        gwlist_destroy(static_cast<List *>(gwlist_extract_first(rows)), octstr_destroy_item);
    gwlist_destroy(rows, nullptr);
}

// Value `col` of row `row` of `rows` (borrowed; null for SQL NULL or no
// such row).
const Octstr *cell(List *rows, long row, long col)
{
    List *r = row < gwlist_len(rows) ? static_cast<List *>(gwlist_get(rows, row)) : nullptr;
    return r != nullptr && col < gwlist_len(r) ? static_cast<const Octstr *>(gwlist_get(r, col))
                                               : nullptr;
}

bool is_true(const Octstr *os) { return os != nullptr && octstr_str_compare(os, "t") == 0; }

// The partial indexes through which a claim finds its rows (window_sql):
// the name's suffix and what follows ON <table>.
constexpr struct {
    const char *suffix;
    const char *what;
} claim_indexes[] = {
    {"_tablegate_claim", "(tablegate_claim) WHERE tablegate_claim IS NOT NULL"},
    {"_tablegate_free", "(sql_id) WHERE tablegate_claim_until IS NULL"},
    {"_tablegate_until", "(tablegate_claim_until) WHERE tablegate_claim_until IS NOT NULL"},
};

// Makes the missing tables (`make_log`, `make_insert`), the claim columns
// of the insert table when `add_claims` is set and the claim indexes when
// any of these or `add_indexes` is set, in one transaction under a lock of
// its own, so that bridges starting at the same moment do not collide in
// the catalogue. Panics when the server refuses.
void make_tables(const PgsqlStore *s, PGconn *db, const Octstr *log_name, const Octstr *insert_name,
                 bool make_log, bool make_insert, bool add_claims, bool add_indexes)
{
    bool ok = run_command(s, db, octstr_imm("BEGIN")) >= 0;
    // Adding the claim columns waits for every session that uses the
    // insert table: longer than an ordinary lock wait, once at the start.
    if (ok) {
        Octstr *sql = octstr_format("SET LOCAL lock_timeout = '%s'", SCHEMA_LOCK_TIMEOUT);
        ok = run_command(s, db, sql) >= 0;
        octstr_destroy(sql);
    }
    if (ok) {
        PGresult *res = run(s, db, octstr_imm("SELECT pg_advisory_xact_lock(7341962)"), nullptr,
                            PGRES_TUPLES_OK);
        ok = res != nullptr;
        PQclear(res);
    }
    for (const Octstr *table : {log_name, insert_name}) {
        if (!ok)
            break;
        if (!(table == log_name ? make_log : make_insert))
            continue;
        Octstr *sql = tablegate_pgsql_create_sql(table);
        ok = run_command(s, db, sql) >= 0;
        octstr_destroy(sql);
    }
    if (ok && (add_claims || make_insert)) {
        Octstr *sql = octstr_format(
            "ALTER TABLE %S ADD COLUMN IF NOT EXISTS tablegate_claim VARCHAR(255) NULL, "
            "ADD COLUMN IF NOT EXISTS tablegate_claim_until TIMESTAMPTZ NULL",
            s->insert_table);
        ok = run_command(s, db, sql) >= 0;
        octstr_destroy(sql);
    }
    if (ok && (add_claims || make_insert || add_indexes)) {
        List *indexes = tablegate_pgsql_claim_index_sql(insert_name);
        for (long i = 0; ok && i < gwlist_len(indexes); ++i)
            ok = run_command(s, db, static_cast<Octstr *>(gwlist_get(indexes, i))) >= 0;
        gwlist_destroy(indexes, octstr_destroy_item);
    }
    if (ok)
        ok = run_command(s, db, octstr_imm("COMMIT")) >= 0;
    if (!ok) {
        char error[256];
        snprintf(error, sizeof error, "%s", store_last_error());
        rollback(s, db);
        store_server_make_failed_panic("PgSQL", error);
    }
}

// Reads both tables (found through the session's search_path, as every
// statement finds them) and stops the start on what cannot work (see
// tablegate/store_server.h): a missing column; a missing table where the
// account may not create tables in the session's schema; a missing claim
// column where the account does not own the insert table (only an owner
// may alter a table); SELECT, UPDATE (FOR UPDATE takes it) and DELETE on
// the insert table, INSERT on the log table and USAGE on its sql_id
// sequence. At a real start it then makes what is missing; a check only
// says so.
void prepare_tables(const PgsqlStore *s, PGconn *db, const Octstr *log_name,
                    const Octstr *insert_name)
{
    List *session = inspect(s, db,
                            "SELECT quote_ident(current_user), current_schema(), "
                            "has_schema_privilege(current_schema(), 'CREATE')",
                            nullptr);
    Octstr *account = octstr_format("'%S'", cell(session, 0, 0));
    const Octstr *schema = cell(session, 0, 1);
    bool may_create = is_true(cell(session, 0, 2));
    bool missing[2] = {false, false};
    bool add_claims = false;
    bool add_indexes = false;
    const Octstr *names[2] = {insert_name, log_name};
    for (int t = 0; t < 2; ++t) {
        bool is_insert = t == 0;
        const Octstr *name = names[t];
        Octstr *quoted = tablegate_pgsql_quote_ident(name);
        List *found = inspect(s, db,
                              "SELECT c.oid, pg_has_role(c.relowner, 'USAGE'), "
                              "has_table_privilege(c.oid, 'SELECT'), "
                              "has_table_privilege(c.oid, 'INSERT'), "
                              "has_table_privilege(c.oid, 'UPDATE'), "
                              "has_table_privilege(c.oid, 'DELETE') FROM pg_class c WHERE "
                              "c.oid = to_regclass($1::text)",
                              quoted);
        if (gwlist_len(found) == 0) {
            destroy_rows(found);
            octstr_destroy(quoted);
            if (!may_create) {
                char why[200];
                if (schema == nullptr)
                    snprintf(why, sizeof why, "no schema of its search_path exists");
                else
                    snprintf(why, sizeof why, "no CREATE privilege on schema %s",
                             octstr_get_cstr(schema));
                store_server_cannot_create_panic("PgSQL", is_insert, name, account, why);
            }
            missing[t] = true;
            if (store_check_only())
                store_server_would_create("PgSQL", is_insert, name);
            continue;
        }
        List *columns = inspect(s, db,
                                "SELECT attname FROM pg_attribute WHERE attrelid = $1::oid AND "
                                "attnum > 0 AND NOT attisdropped",
                                cell(found, 0, 0));
        List *column_names = gwlist_create();
        for (long i = 0; i < gwlist_len(columns); ++i)
            gwlist_append(column_names, const_cast<Octstr *>(cell(columns, i, 0)));
        // Every statement quotes the column names: the case counts.
        const char *absent = store_server_missing_column(column_names, is_insert, false);
        bool claims = store_server_has_claim_columns(column_names, false);
        gwlist_destroy(column_names, nullptr);
        destroy_rows(columns);
        if (absent != nullptr)
            store_server_no_column_panic("PgSQL", is_insert, name, absent);
        bool owner = is_true(cell(found, 0, 1));
        // A table whose claim columns an earlier bridge made may lack the
        // later claim indexes: an owner adds them (claims work without
        // them, only slower).
        if (is_insert && claims && owner) {
            List *indexes = inspect(s, db,
                                    "SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = "
                                    "i.indexrelid WHERE i.indrelid = $1::oid AND c.relname IN "
                                    "($2 || '_tablegate_claim', $2 || '_tablegate_free', $2 || "
                                    "'_tablegate_until')",
                                    cell(found, 0, 0), name);
            add_indexes = atol(octstr_get_cstr(cell(indexes, 0, 0))) <
                          static_cast<long>(sizeof claim_indexes / sizeof claim_indexes[0]);
            destroy_rows(indexes);
        }
        if (is_insert && !claims) {
            if (!owner)
                store_server_cannot_add_claims_panic("PgSQL", name, account,
                                                     "only an owner of the table may alter it");
            add_claims = true;
            if (store_check_only())
                store_server_would_add_claims("PgSQL", name);
        }
        const struct {
            const char *privilege;
            int column;
            bool needed;
        } needs[] = {{"SELECT", 2, is_insert},
                     {"INSERT", 3, !is_insert},
                     {"UPDATE", 4, is_insert},
                     {"DELETE", 5, is_insert}};
        for (const auto &need : needs)
            if (need.needed && !is_true(cell(found, 0, need.column)))
                store_server_privilege_panic("PgSQL", is_insert, name, account, need.privilege);
        destroy_rows(found);
        if (!is_insert) {
            // A log row takes its sql_id from the column's sequence.
            List *seq = inspect(s, db,
                                "SELECT s, has_sequence_privilege(s, 'USAGE') FROM "
                                "pg_get_serial_sequence($1::text, 'sql_id') AS s WHERE s IS "
                                "NOT NULL",
                                quoted);
            if (gwlist_len(seq) > 0 && !is_true(cell(seq, 0, 1)))
                log_panic(0,
                          "TABLEGATE: PgSQL: the account %s has no USAGE privilege on sequence "
                          "%s of log table '%s'",
                          octstr_get_cstr(account), octstr_get_cstr(cell(seq, 0, 0)),
                          octstr_get_cstr(name));
            destroy_rows(seq);
        }
        octstr_destroy(quoted);
    }
    destroy_rows(session);
    octstr_destroy(account);
    if (!store_check_only() && (missing[0] || missing[1] || add_claims || add_indexes))
        make_tables(s, db, log_name, insert_name, missing[1], missing[0], add_claims, add_indexes);
}

// Reads which columns of the log table `table` (quoted) are BYTEA (or a
// domain over it), resolving the name as the statements do: the bytes of
// those are written as they are, every other column takes text. A table
// made by other software may keep `udhdata` as TEXT, which then holds
// URL-encoded text. Reads each column's type too, by its own name (which
// carries no length: "bpchar" rather than "character", which is one
// character): the batch of log rows carries a column's values in an array
// of that type, so that the server reads each value as it would read it
// for the column, and the column's own length applies when the row is
// written. Without an
// answer (or a connection: `db` null) the bridge's own layout holds.
void read_log_columns(PgsqlStore *s, PGconn *db, const Octstr *table)
{
    for (int i = 0; i < store_column_count; ++i) {
        s->log_binary[i] = store_column_holds_bytes(store_columns[i]);
        octstr_destroy(s->log_types[i]);
        s->log_types[i] = nullptr;
    }
    Params params;
    params.string(table);
    PGresult *res = nullptr;
    if (db != nullptr)
        res = run(s, db,
                  octstr_imm("SELECT a.attname, COALESCE(NULLIF(ty.typbasetype, 0), ty.oid) = "
                             "'bytea'::regtype, quote_ident(n.nspname) || '.' || "
                             "quote_ident(ty.typname) FROM pg_attribute a JOIN pg_type ty ON "
                             "ty.oid = a.atttypid JOIN pg_namespace n ON n.oid = ty.typnamespace "
                             "WHERE a.attrelid = to_regclass($1) AND a.attnum > 0 AND NOT "
                             "a.attisdropped"),
                  &params, PGRES_TUPLES_OK);
    for (int r = 0; res != nullptr && r < PQntuples(res); ++r) {
        const char *name = PQgetvalue(res, r, 0);
        for (int i = 0; i < store_column_count; ++i) {
            if (strcmp(name, store_columns[i].name) != 0)
                continue;
            s->log_binary[i] = strcmp(PQgetvalue(res, r, 1), "t") == 0;
            s->log_types[i] = octstr_create(PQgetvalue(res, r, 2));
        }
    }
    PQclear(res);
    for (int i = 0; i < store_column_count; ++i)
        s->utf8_rules.binary[i] = s->byte_rules.binary[i] = s->log_binary[i];
}

// The claim statement of fetch_window: $1 the claim token, $2 the claim's
// seconds, $3 the limit, $4 the rows in flight. The rows are looked up
// where an index holds them, so that a claim never reads past the rows
// that claims hold (in flight here or at other bridges): rows no claim
// holds through the partial index on sql_id of the rows without a claim,
// claims that ran out (a bridge that died) through the partial index on
// the claim's end. Claims that ran out belong to nobody, but for this
// bridge's rows in flight, even when they ran out: it may still wait for
// their answers. With `own`, also this bridge's claims on rows that are
// not in flight before they run out (a claim statement whose answer was
// lost), found through the index of the claim column. Each part takes at
// most $3 rows; the oldest $3 of them are claimed (the locks of the others
// end with the statement), each found by its key whatever the size of the
// table.
Octstr *window_sql(const Octstr *table, const Octstr *list, bool own)
{
    Octstr *own_part =
        own ? octstr_format(", own AS MATERIALIZED (SELECT sql_id FROM %S WHERE tablegate_claim = "
                            "$1 AND NOT (sql_id = ANY($4::bigint[])) ORDER BY sql_id LIMIT $3 "
                            "FOR UPDATE SKIP LOCKED)",
                            table)
            : octstr_create("");
    Octstr *sql = octstr_format(
        "WITH free AS MATERIALIZED (SELECT sql_id FROM %S WHERE tablegate_claim_until IS NULL "
        "ORDER BY sql_id LIMIT $3 FOR UPDATE SKIP LOCKED), lapsed AS MATERIALIZED (SELECT "
        "sql_id FROM %S WHERE tablegate_claim_until < now() AND (tablegate_claim IS DISTINCT "
        "FROM $1 OR NOT (sql_id = ANY($4::bigint[]))) ORDER BY sql_id LIMIT $3 FOR UPDATE SKIP "
        "LOCKED)%S, picked AS (SELECT sql_id FROM "
        "free UNION ALL SELECT sql_id FROM lapsed%s ORDER BY sql_id LIMIT $3) UPDATE %S AS t SET "
        "tablegate_claim = $1, tablegate_claim_until = now() + make_interval(secs => $2) WHERE "
        "t.sql_id = ANY (ARRAY(SELECT sql_id FROM picked)) RETURNING %S",
        table, table, own_part, own ? " UNION ALL SELECT sql_id FROM own" : "", table, list);
    octstr_destroy(own_part);
    return sql;
}

void clear_texts(PgsqlStore *s)
{
    for (Octstr **p : {&s->log_table, &s->insert_table, &s->release_text, &s->give_back_text}) {
        octstr_destroy(*p);
        *p = nullptr;
    }
    for (Octstr *&text : s->statements) {
        octstr_destroy(text);
        text = nullptr;
    }
    for (Octstr *&type : s->log_types) {
        octstr_destroy(type);
        type = nullptr;
    }
}

// ---- New rows by notification -------------------------------------------

// Seconds between attempts to reach the server for the listener.
constexpr double LISTEN_RETRY_SECONDS = 5.0;

// The connection settings of the listener: those of the pool's connections
// (new, released with the driver's conf_destroy).
DBConf *make_listen_conf(CfgGroup *conn_grp)
{
    DBConf *conf = gw_new(DBConf);
    conf->pgsql = gw_new(PgSQLConf);
    conf->pgsql->host = cfg_get(conn_grp, octstr_imm("host"));
    conf->pgsql->port = cfg_get(conn_grp, octstr_imm("port"));
    conf->pgsql->username = cfg_get(conn_grp, octstr_imm("username"));
    conf->pgsql->password = cfg_get(conn_grp, octstr_imm("password"));
    conf->pgsql->database = cfg_get(conn_grp, octstr_imm("database"));
    conf->pgsql->connect_timeout = CONNECT_TIMEOUT;
    conf->pgsql->statement_timeout = STATEMENT_TIMEOUT_MS;
    conf->pgsql->lock_timeout = LOCK_TIMEOUT_MS;
    return conf;
}

// Reads notify-channel and notify-trigger. The channel goes into statement
// texts: only a plain name is taken. Panics: a channel that is not one, a
// trigger asked for without a channel.
void read_notify_keys(PgsqlStore *s, CfgGroup *conn_grp)
{
    Octstr *channel = cfg_get(conn_grp, octstr_imm("notify-channel"));
    int trigger = 0;
    if (checked_bool(&trigger, conn_grp, "notify-trigger") == -1)
        trigger = 0;
    if (channel != nullptr && !is_plain_sql_name(channel)) {
        Octstr *where = settings_where(conn_grp, "notify-channel");
        char line[1024];
        snprintf(line, sizeof line,
                 "Bad value '%s' for 'notify-channel' in group 'pgsql-connection'%s: not a plain "
                 "SQL name (letters, digits and '_', not starting with a digit)",
                 octstr_get_cstr(channel), octstr_get_cstr(where));
        octstr_destroy(where);
        octstr_destroy(channel);
        log_panic(0, "%s", line);
    }
    if (channel == nullptr && trigger)
        log_panic(0, "'notify-trigger' in group 'pgsql-connection' needs 'notify-channel'");
    s->notify_channel = channel;
    s->notify_trigger = trigger != 0;
    if (channel != nullptr)
        s->listen_conf = make_listen_conf(conn_grp);
}

// Whether an enabled INSERT trigger on the insert table names the channel,
// in its function's text or in its arguments. Panics when the server
// refuses the query.
bool notify_trigger_exists(const PgsqlStore *s, PGconn *db)
{
    List *found = inspect(s, db,
                          "SELECT 1 FROM pg_trigger t JOIN pg_proc p ON p.oid = t.tgfoid WHERE "
                          "t.tgrelid = to_regclass($1::text) AND NOT t.tgisinternal AND "
                          "t.tgenabled <> 'D' AND (t.tgtype & 4) <> 0 AND (position($2 in "
                          "p.prosrc) > 0 OR position(convert_to($2, 'UTF8') in t.tgargs) > 0)",
                          s->insert_table, s->notify_channel);
    bool exists = gwlist_len(found) > 0;
    destroy_rows(found);
    return exists;
}

// Creates the function tablegate_notify() and the trigger tablegate_notify
// on the insert table that calls it for the channel, each when it is
// missing, in one transaction under the lock of the table creation.
// Panics when the server refuses.
void make_notify_trigger(const PgsqlStore *s, PGconn *db)
{
    bool ok = run_command(s, db, octstr_imm("BEGIN")) >= 0;
    if (ok) {
        Octstr *sql = octstr_format("SET LOCAL lock_timeout = '%s'", SCHEMA_LOCK_TIMEOUT);
        ok = run_command(s, db, sql) >= 0;
        octstr_destroy(sql);
    }
    if (ok) {
        PGresult *res = run(s, db, octstr_imm("SELECT pg_advisory_xact_lock(7341962)"), nullptr,
                            PGRES_TUPLES_OK);
        ok = res != nullptr;
        PQclear(res);
    }
    if (ok) {
        List *have =
            inspect(s, db, "SELECT to_regprocedure('tablegate_notify()') IS NULL", nullptr);
        bool missing = is_true(cell(have, 0, 0));
        destroy_rows(have);
        if (missing)
            ok = run_command(s, db,
                             octstr_imm("CREATE FUNCTION tablegate_notify() RETURNS trigger "
                                        "LANGUAGE plpgsql AS $$BEGIN PERFORM "
                                        "pg_notify(TG_ARGV[0], ''); RETURN NULL; END$$")) >= 0;
    }
    if (ok) {
        List *have = inspect(s, db,
                             "SELECT count(*) = 0 FROM pg_trigger WHERE tgrelid = "
                             "to_regclass($1::text) AND tgname = 'tablegate_notify'",
                             s->insert_table);
        bool missing = is_true(cell(have, 0, 0));
        destroy_rows(have);
        if (missing) {
            Octstr *sql = octstr_format(
                "CREATE TRIGGER tablegate_notify AFTER INSERT ON %S FOR EACH STATEMENT EXECUTE "
                "FUNCTION tablegate_notify('%S')",
                s->insert_table, s->notify_channel);
            ok = run_command(s, db, sql) >= 0;
            octstr_destroy(sql);
        }
    }
    if (ok)
        ok = run_command(s, db, octstr_imm("COMMIT")) >= 0;
    if (!ok) {
        char error[256];
        snprintf(error, sizeof error, "%s", store_last_error());
        rollback(s, db);
        log_panic(0,
                  "TABLEGATE: PgSQL: could not create the trigger that notifies channel '%s': %s",
                  octstr_get_cstr(s->notify_channel), error);
    }
}

// With a channel: looks for the trigger that notifies it, creates it when
// asked to (a check says it would), and says at start whether the feeder
// is woken by notifications or reads the table after every wait.
void prepare_notify(PgsqlStore *s, PGconn *db)
{
    if (s->notify_channel == nullptr)
        return;
    const char *channel = octstr_get_cstr(s->notify_channel);
    s->notify_trigger_found = notify_trigger_exists(s, db);
    if (!s->notify_trigger_found && s->notify_trigger) {
        if (store_check_only()) {
            log_info(0,
                     "TABLEGATE: PgSQL: a start creates the trigger tablegate_notify on %s that "
                     "notifies channel '%s'",
                     octstr_get_cstr(s->insert_table), channel);
            return;
        }
        make_notify_trigger(s, db);
        log_info(0,
                 "TABLEGATE: PgSQL: created the trigger tablegate_notify on %s that notifies "
                 "channel '%s'",
                 octstr_get_cstr(s->insert_table), channel);
        s->notify_trigger_found = notify_trigger_exists(s, db);
    }
    if (s->notify_trigger_found)
        log_info(0, "TABLEGATE: PgSQL: the feeder listens on channel '%s' for new rows of %s",
                 channel, octstr_get_cstr(s->insert_table));
    else
        log_warning(0,
                    "TABLEGATE: PgSQL: no trigger on %s notifies channel '%s': the feeder reads "
                    "the insert table every %ld ms",
                    octstr_get_cstr(s->insert_table), channel, tablegate_settings.empty_table_wait);
}

// Tells the feeder that rows may have come (the pipe holds a byte at most
// until it is drained; a full pipe has said so already).
void signal_rows(PgsqlStore *s)
{
    char byte = 1;
    if (write(s->wake[1], &byte, 1) < 0 && errno != EAGAIN)
        log_error(errno, "PGSQL: could not wake the feeder");
}

// Empties the pipe; whether it held anything.
bool drain_wake(PgsqlStore *s)
{
    char buf[64];
    bool any = false;
    while (read(s->wake[0], buf, sizeof buf) > 0)
        any = true;
    return any;
}

// A connection of the listener's own, LISTENing on the channel; null
// (after the driver's or the statement's error line) when it cannot be had.
PGconn *open_listener(PgsqlStore *s)
{
    PGconn *db = static_cast<PGconn *>(dbpool_pgsql_ops.open(s->listen_conf));
    if (db == nullptr)
        return nullptr;
    Octstr *channel = tablegate_pgsql_quote_ident(s->notify_channel);
    Octstr *sql = octstr_format("LISTEN %S", channel);
    bool ok = run_command(s, db, sql) >= 0;
    octstr_destroy(sql);
    octstr_destroy(channel);
    if (!ok) {
        PQfinish(db);
        return nullptr;
    }
    return db;
}

// The listener's thread: keeps a connection LISTENing on the channel
// (trying again every 5 s while it cannot), reads every notification as it
// comes, so that none piles up at the server while the feeder is busy,
// and wakes the feeder for them. Ends when close_store stops it.
void listen_for_rows(void *arg)
{
    PgsqlStore *s = static_cast<PgsqlStore *>(arg);
    const char *channel = octstr_get_cstr(s->notify_channel);
    PGconn *db = nullptr;
    bool lost = false;
    while (!s->listener_stop.load()) {
        if (db == nullptr) {
            db = open_listener(s);
            if (db == nullptr) {
                gwthread_sleep(LISTEN_RETRY_SECONDS);
                continue;
            }
            if (lost)
                log_info(0, "PGSQL: listening on channel '%s' again", channel);
            lost = false;
            s->listening.store(true);
            // Rows may have come while nobody listened.
            signal_rows(s);
        }
        gwthread_pollfd(PQsocket(db), POLLIN, -1);
        if (s->listener_stop.load())
            break;
        if (PQconsumeInput(db) == 0 || PQstatus(db) != CONNECTION_OK) {
            s->listening.store(false);
            signal_rows(s);
            log_warning(0,
                        "PGSQL: the connection listening on channel '%s' was lost; the insert "
                        "table is read every %ld ms until it is back",
                        channel, tablegate_settings.empty_table_wait);
            PQfinish(db);
            db = nullptr;
            lost = true;
            gwthread_sleep(LISTEN_RETRY_SECONDS);
            continue;
        }
        bool notified = false;
        while (PGnotify *n = PQnotifies(db)) {
            notified = true;
            PQfreemem(n);
        }
        if (notified)
            signal_rows(s);
    }
    s->listening.store(false);
    PQfinish(db);
}

// Starts the listener at a real start with a channel.
void start_listener(PgsqlStore *s)
{
    if (s->notify_channel == nullptr || store_check_only() || s->listener >= 0)
        return;
    if (pipe2(s->wake, O_CLOEXEC | O_NONBLOCK) != 0)
        log_panic(errno, "TABLEGATE: PgSQL: could not make the pipe that wakes the feeder");
    s->listener_stop.store(false);
    s->listener = gwthread_create(listen_for_rows, s);
    if (s->listener < 0)
        log_panic(0, "TABLEGATE: PgSQL: could not start the thread that listens on channel '%s'",
                  octstr_get_cstr(s->notify_channel));
}

// Stops the listener and releases what notifications need.
void stop_listener(PgsqlStore *s)
{
    if (s->listener >= 0) {
        s->listener_stop.store(true);
        gwthread_wakeup(s->listener);
        gwthread_join(s->listener);
        s->listener = -1;
    }
    for (int &fd : s->wake) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    if (s->listen_conf != nullptr)
        dbpool_pgsql_ops.conf_destroy(s->listen_conf);
    s->listen_conf = nullptr;
    octstr_destroy(s->notify_channel);
    s->notify_channel = nullptr;
}

// The feeder's wait: on the pipe the listener writes into. When the
// listener does not LISTEN (not yet, or its connection was lost) or no
// trigger notifies the channel, the table is read after every wait.
bool wait_for_rows(const TableStoreOps *store, double seconds, double step)
{
    PgsqlStore *s = of(store);
    if (!s->listening.load() || !s->notify_trigger_found) {
        // The listener's first LISTEN ends the wait, too.
        gwthread_pollfd(s->wake[0], POLLIN, step < seconds ? step : seconds);
        drain_wake(s);
        return true;
    }
    if (drain_wake(s))
        return true;
    gwthread_pollfd(s->wake[0], POLLIN, seconds);
    return drain_wake(s);
}

void configure(const TableStoreOps *store, Cfg *cfg)
{
    PgsqlStore *s = of(store);
    gw_assert(cfg != nullptr);
    gw_assert(s->pool != nullptr);
    CfgGroup *grp = store_server_tablegate_group(cfg, "PgSQL");
    Octstr *log_name = store_server_required_key(grp, "PgSQL", "sql-log-table");
    Octstr *insert_name = store_server_required_key(grp, "PgSQL", "sql-insert-table");
    // Both names are quoted identifiers, resolved alike through the
    // session's search_path: the same text is the same table, and names
    // that differ (in case too) are different tables. One table for both
    // would feed the bridge's own log rows back to the core.
    if (octstr_compare(log_name, insert_name) == 0)
        store_server_same_table_panic(insert_name);

    clear_texts(s);
    s->log_table = tablegate_pgsql_quote_ident(log_name);
    s->insert_table = tablegate_pgsql_quote_ident(insert_name);
    Octstr *list = select_list();
    // Claims that ran out belong to nobody.
    s->statements[ST_FETCH_ONE] = octstr_format(
        "DELETE FROM %S AS t WHERE t.sql_id = (SELECT sql_id FROM %S WHERE "
        "tablegate_claim_until IS NULL OR tablegate_claim_until < now() ORDER BY sql_id "
        "LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING %S",
        s->insert_table, s->insert_table, list);
    s->statements[ST_WINDOW] = window_sql(s->insert_table, list, false);
    s->statements[ST_WINDOW_OWN] = window_sql(s->insert_table, list, true);
    octstr_destroy(list);
    // Only the rows in flight ($3) are extended: a claim the feeder never
    // got runs out. Rows that a transaction holds (a settlement deleting
    // them, most often) are passed over rather than waited for: a renewal
    // that waited could let the bridge's other claims run out meanwhile.
    s->statements[ST_RENEW] =
        octstr_format("UPDATE %S SET tablegate_claim_until = now() + "
                      "make_interval(secs => $2) WHERE sql_id IN (SELECT sql_id FROM %S "
                      "WHERE tablegate_claim = $1 AND sql_id = ANY($3::bigint[]) FOR "
                      "UPDATE SKIP LOCKED)",
                      s->insert_table, s->insert_table);
    s->release_text = octstr_format("UPDATE %S SET tablegate_claim = NULL, tablegate_claim_until = "
                                    "NULL WHERE tablegate_claim = $1",
                                    s->insert_table);
    s->give_back_text = octstr_format("UPDATE %S SET tablegate_claim = NULL, tablegate_claim_until "
                                      "= NULL WHERE tablegate_claim = $1 AND NOT (sql_id = "
                                      "ANY($2::bigint[]))",
                                      s->insert_table);
    // Two ends of the primary key and the first rows by it: no scan.
    s->statements[ST_DEPTH] = octstr_format(
        "SELECT (SELECT max(sql_id) FROM %S) - (SELECT min(sql_id) FROM %S) + 1, (SELECT "
        "min(\"time\") FROM (SELECT \"time\" FROM %S ORDER BY sql_id LIMIT %ld) AS head WHERE "
        "\"time\" > 0)",
        s->insert_table, s->insert_table, s->insert_table, STORE_DEPTH_HEAD_ROWS);

    {
        ClaimedConn conn(s);
        if (conn.db == nullptr)
            log_panic(0, "TABLEGATE: PgSQL: no connection to read the tables with");
        prepare_tables(s, conn.db, log_name, insert_name);
        read_log_columns(s, conn.db, s->log_table);
        s->statements[ST_SETTLE] = log_rows_sql(s->insert_table, s->log_table, s->log_types);
        s->statements[ST_LOG] = log_rows_sql(nullptr, s->log_table, s->log_types);
        prepare_notify(s, conn.db);
    }
    start_listener(s);
    octstr_destroy(log_name);
    octstr_destroy(insert_name);

    // A check claims nothing (its tables may not even exist yet).
    s->claims_in_use = store_server_acknowledged(grp) && !store_check_only();
    if (s->claims_in_use)
        s->claim_renewer.start(static_cast<double>(s->claim_seconds) / 4.0, renew_claims, s,
                               "PgSQL");
    if (!s->watching)
        store_server_watch_start("PgSQL", "PGSQL");
    s->watching = true;
}

void close_store(const TableStoreOps *store)
{
    PgsqlStore *s = of(store);
    stop_listener(s);
    s->claim_renewer.stop();
    // Rows this bridge still has in flight go back to the others at once.
    if (s->pool != nullptr && s->release_text != nullptr && s->claims_in_use) {
        ClaimedConn conn(s);
        Params params;
        params.string(s->claim_token);
        if (conn.db != nullptr)
            run_command(s, conn.db, s->release_text, &params);
    }
    dbpool_destroy(s->pool);
    s->pool = nullptr;
    if (s->watching)
        store_server_watch_stop();
    s->in_flight.clear();
    clear_texts(s);
    octstr_destroy(s->textgate_id);
    octstr_destroy(s->claim_token);
    octstr_destroy(s->claim_seconds_text);
    s->~PgsqlStore();
    gw_free(s);
}

// ---- Operations -------------------------------------------------------------

// Takes the oldest row that no claim holds, deleting it in the same
// statement: the message is handed out only once its row is gone for good;
// when the statement fails, nothing changed.
Msg *fetch_one(const TableStoreOps *store)
{
    PgsqlStore *s = of(store);
    gw_assert(s->pool != nullptr);
    ClaimedConn conn(s);
    if (conn.db == nullptr)
        return nullptr;
    Params none;
    PGresult *res = run_prepared(s, conn.db, ST_FETCH_ONE, &none, PGRES_TUPLES_OK);
    if (res == nullptr)
        return nullptr;
    Msg *msg = PQntuples(res) == 1 ? row_to_msg(s, res, 0) : nullptr;
    if (msg != nullptr)
        store_note_taken(atol(PQgetvalue(res, 0, 0)));
    PQclear(res);
    return msg;
}

int save_one(const TableStoreOps *store, const Msg *msg, const Octstr *momt)
{
    PgsqlStore *s = of(store);
    gw_assert(s->pool != nullptr);
    gw_assert(msg != nullptr);
    gw_assert(msg_type(msg) == sms);
    gw_assert(momt != nullptr);
    ClaimedConn conn(s);
    if (conn.db == nullptr)
        return -1;
    // The caller's message stays as it is: a copy is repaired.
    Msg *copy = store_values_fit(msg, value_rules(s, conn.db)) ? nullptr : msg_duplicate(msg);
    StoreRow row = {0, 0, copy != nullptr ? copy : const_cast<Msg *>(msg), momt};
    List *rows = gwlist_create();
    gwlist_append(rows, &row);
    bool ok = write_rows(s, conn.db, rows);
    gwlist_destroy(rows, nullptr);
    msg_destroy(copy);
    return ok ? 0 : -1;
}

struct Picked {
    long sql_id;
    int row;
};

int by_sql_id(const void *a, const void *b)
{
    long x = static_cast<const Picked *>(a)->sql_id;
    long y = static_cast<const Picked *>(b)->sql_id;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Claims of this bridge on rows that are not in flight may exist for the
// next claim-timeout seconds: the claims look for them meanwhile.
void note_stray_claims(PgsqlStore *s)
{
    s->stray_until = gw_monotonic_seconds() + static_cast<double>(s->claim_seconds);
}

// Gives back this bridge's claims on rows that are not in flight: those of
// a claim statement that failed, which may have been committed although
// its answer never came. On a connection of its own (the pool replaces
// the one that broke); the claims that follow look for such rows too, for
// the server may commit the lost statement after this one ran.
void give_back_claims(PgsqlStore *s)
{
    note_stray_claims(s);
    ClaimedConn conn(s);
    if (conn.db == nullptr)
        return;
    Params params;
    params.string(s->claim_token);
    params.owned(s->in_flight.array_text());
    long rows = run_command(s, conn.db, s->give_back_text, &params);
    if (rows > 0)
        log_info(0, "PGSQL: gave back %ld rows claimed by a statement that failed", rows);
}

// Claims up to `limit` of the oldest rows that no running claim holds, in
// one statement (window_sql), and appends them in sql_id order. `after` is
// not used: the bridge's own claims keep out the rows it has in flight, and
// rows whose claim ran out (a bridge that died) must come back whatever
// their number.
long fetch_window(const TableStoreOps *store, List *rows, long after, long limit)
{
    PgsqlStore *s = of(store);
    (void)after;
    gw_assert(s->pool != nullptr);
    gw_assert(rows != nullptr);
    PGresult *res = nullptr;
    bool answer_lost = false;
    {
        ClaimedConn conn(s);
        if (conn.db == nullptr)
            return -1;
        Params params;
        params.string(s->claim_token);
        params.string(s->claim_seconds_text);
        params.integer(limit);
        params.owned(s->in_flight.array_text());
        bool own = gw_monotonic_seconds() < s->stray_until;
        res = run_prepared(s, conn.db, own ? ST_WINDOW_OWN : ST_WINDOW, &params, PGRES_TUPLES_OK);
        // A statement the server refused changed nothing; one whose
        // connection broke may have claimed rows that never came.
        answer_lost = res == nullptr && PQstatus(conn.db) != CONNECTION_OK;
    }
    if (res == nullptr) {
        if (answer_lost)
            give_back_claims(s);
        return -1;
    }
    int n = PQntuples(res);
    Picked *order = static_cast<Picked *>(gw_calloc(n > 0 ? n : 1, sizeof(Picked)));
    for (int r = 0; r < n; ++r)
        order[r] = {atol(PQgetvalue(res, r, 0)), r};
    qsort(order, static_cast<size_t>(n), sizeof *order, by_sql_id);
    for (int i = 0; i < n; ++i) {
        StoreRow *row = gw_new(StoreRow);
        row->sql_id = order[i].sql_id;
        row->take = 1;
        row->msg = row_to_msg(s, res, order[i].row);
        s->in_flight.add(row->sql_id);
        gwlist_append(rows, row);
    }
    gw_free(order);
    PQclear(res);
    return n;
}

// Applies every StoreRow of `rows` in one statement (write_rows): the
// deletes of the rows taken and the log rows commit together. 0, or -1
// after an error line with nothing changed. A row that is already gone
// counts as taken, and its log row is not written: its row and its log row
// went together, so it was settled before (by an attempt whose commit was
// not seen to succeed, or by another bridge after this one's claim ran
// out). A retry therefore never writes a row's MT log row twice.
int settle_rows(const TableStoreOps *store, List *rows)
{
    PgsqlStore *s = of(store);
    gw_assert(s->pool != nullptr);
    gw_assert(rows != nullptr);
    {
        ClaimedConn conn(s);
        if (conn.db == nullptr || !write_rows(s, conn.db, rows))
            return -1;
    }
    long count = gwlist_len(rows);
    for (long i = 0; i < count; ++i) {
        const StoreRow *row = static_cast<const StoreRow *>(gwlist_get(rows, i));
        if (row->take)
            s->in_flight.remove(row->sql_id);
    }
    return 0;
}

// The feeder gave up every row it held: this bridge's claims go back.
void release_window(const TableStoreOps *store)
{
    PgsqlStore *s = of(store);
    gw_assert(s->pool != nullptr);
    s->in_flight.clear();
    ClaimedConn conn(s);
    Params params;
    params.string(s->claim_token);
    // Claims not given back now are looked for by the claims that follow.
    if (conn.db == nullptr || run_command(s, conn.db, s->release_text, &params) < 0)
        note_stray_claims(s);
}

// The insert table's depth as the span of its sql_id values, and the
// oldest positive `time` among its first rows by sql_id (see
// tablegate/store_server.h).
long insert_depth(const TableStoreOps *store, long *oldest_time)
{
    PgsqlStore *s = of(store);
    gw_assert(s->pool != nullptr);
    *oldest_time = 0;
    ClaimedConn conn(s);
    if (conn.db == nullptr)
        return -1;
    Params none;
    PGresult *res = run_prepared(s, conn.db, ST_DEPTH, &none, PGRES_TUPLES_OK);
    if (res == nullptr)
        return -1;
    long depth = PQgetisnull(res, 0, 0) ? 0 : atol(PQgetvalue(res, 0, 0));
    if (!PQgetisnull(res, 0, 1))
        *oldest_time = atol(PQgetvalue(res, 0, 1));
    PQclear(res);
    return depth;
}

} // namespace

TableStoreOps *tablegate_init_pgsql(Cfg *cfg)
{
    gw_assert(cfg != nullptr);

    CfgGroup *grp = nullptr;
    CfgGroup *conn_grp = store_find_connection(cfg, "PgSQL", "pgsql-connection", &grp);

    // Numbers are checked before anything is opened: a value that is not a
    // whole number in range stops the start naming the key and its line.
    long max_conns = 1;
    checked_integer(&max_conns, conn_grp, "max-connections", RULE_COUNT);
    if (max_conns == 0)
        max_conns = 1;
    long claim_seconds = connection_integer(conn_grp, "claim-timeout");

    DBConf *conf = gw_new(DBConf);
    conf->pgsql = gw_new(PgSQLConf);
    conf->pgsql->host = cfg_get(conn_grp, octstr_imm("host"));
    conf->pgsql->port = cfg_get(conn_grp, octstr_imm("port"));
    conf->pgsql->username = cfg_get(conn_grp, octstr_imm("username"));
    conf->pgsql->password = cfg_get(conn_grp, octstr_imm("password"));
    conf->pgsql->database = cfg_get(conn_grp, octstr_imm("database"));
    conf->pgsql->connect_timeout = CONNECT_TIMEOUT;
    conf->pgsql->statement_timeout = STATEMENT_TIMEOUT_MS;
    conf->pgsql->lock_timeout = LOCK_TIMEOUT_MS;
    Octstr *described = dbpool_pgsql_describe(conf->pgsql);
    log_debug("tablegate", 0, "TABLEGATE: PgSQL: %s, %ld connections, claim-timeout %ld s",
              octstr_get_cstr(described), max_conns, claim_seconds);
    octstr_destroy(described);

    PgsqlStore *s = new (gw_malloc(sizeof(PgsqlStore))) PgsqlStore;
    s->claim_seconds = claim_seconds;
    s->pool = store_open_pool("PgSQL", DBPOOL_PGSQL, conf, max_conns);

    s->textgate_id = cfg_get(grp, octstr_imm("textgate-id"));
    read_notify_keys(s, conn_grp);
    s->claim_token = store_server_claim_token();
    s->claim_seconds_text = octstr_format("%ld", s->claim_seconds);

    s->ops.type_name = octstr_imm("PgSQL");
    s->ops.configure = configure;
    s->ops.close_store = close_store;
    s->ops.fetch_one = fetch_one;
    s->ops.save_one = save_one;
    s->ops.fetch_batch = nullptr;
    s->ops.save_batch = nullptr;
    s->ops.fetch_window = fetch_window;
    s->ops.settle_rows = settle_rows;
    // Every sql_id of a BIGSERIAL key is an integer.
    s->ops.unusable_rows = nullptr;
    s->ops.insert_depth = insert_depth;
    s->ops.release_window = release_window;
    s->ops.wait_for_rows = s->notify_channel != nullptr ? wait_for_rows : nullptr;
    s->ops.state = s;
    return &s->ops;
}

Octstr *tablegate_pgsql_quote_ident(const Octstr *name)
{
    Octstr *quoted = octstr_create("\"");
    for (long i = 0; i < octstr_len(name); ++i) {
        int ch = octstr_get_char(name, i);
        if (ch == '"')
            octstr_append_char(quoted, '"');
        octstr_append_char(quoted, ch);
    }
    octstr_append_char(quoted, '"');
    return quoted;
}

Octstr *tablegate_pgsql_claim_sql(const Octstr *table)
{
    Octstr *list = select_list();
    Octstr *sql = window_sql(table, list, false);
    octstr_destroy(list);
    return sql;
}

Octstr *tablegate_pgsql_settle_sql(const Octstr *insert_table, const Octstr *log_table)
{
    return log_rows_sql(insert_table, log_table, nullptr);
}

List *tablegate_pgsql_claim_index_sql(const Octstr *name)
{
    Octstr *table = tablegate_pgsql_quote_ident(name);
    List *statements = gwlist_create();
    for (const auto &ix : claim_indexes) {
        Octstr *index_name = octstr_format("%S%s", name, ix.suffix);
        Octstr *index = tablegate_pgsql_quote_ident(index_name);
        gwlist_append(statements, octstr_format("CREATE INDEX IF NOT EXISTS %S ON %S %s", index,
                                                table, ix.what));
        octstr_destroy(index);
        octstr_destroy(index_name);
    }
    octstr_destroy(table);
    return statements;
}

Octstr *tablegate_pgsql_create_sql(const Octstr *table)
{
    return store_server_create_sql(table, dialect);
}
