// MySQL/MariaDB message store: the log table and the insert table on a
// MariaDB or MySQL server, worked on through the prepared statements of a
// pool of connections (basekit/dbpool_mysql.h). Every value is a bound
// parameter; only the configured table names, quoted as identifiers, and
// numbers of placeholders are part of statement texts.
//
// Statements that name a variable number of rows use a small set of
// texts: lists of sql_id values are padded to a power of two with their
// last value (a value twice in IN (...) changes nothing), and log rows go
// in multi-row INSERTs of power-of-two sizes, so that every connection
// prepares a few dozen texts once and keeps them.
//
// Locks on the insert table: a claim is one statement of its own and a
// settlement's transaction locks rows in one statement (two on MySQL, the
// second on rows the first locked), each in sql_id order, under READ
// COMMITTED: a transaction never holds rows of the table while it waits
// for more of them (the renewals take theirs with SKIP LOCKED), so
// bridges that claim and settle at the same time find no deadlock.
//
// Text values are made storable before they are bound: valid UTF-8, cut
// to their column's length (read from the log table at configure); a
// failure's error number tells a row's fault from one that passes. Binary
// columns (BLOB, VARBINARY, BINARY, read from both tables at configure)
// hold bytes both ways (tablegate/store_values.h). At configure the tables
// are read first and their privileges tried with statements that change
// nothing; only what is missing is made, never by a check (prepare_tables).
//
// Each store made by the factory owns one record (MysqlStore: its pool,
// table names, statement texts, column rules, claims and rows in flight),
// reached by every operation through the table it embeds and released by
// close_store, so that two stores of one process share nothing but the
// process's watchdog of database waits (tablegate/store_server.h).
// Threads: the factory, configure and close_store run on the main thread;
// the other operations on the feeder, the log writer and the relays at
// the same time, each on a pooled connection of its own; the claim
// renewer's thread extends the claims, given the record as its argument.
#include "tablegate/tablegate_mysql.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "basekit/cfg.h"
#include "basekit/dbpool.h"
#include "basekit/dbpool_mysql.h"
#include "basekit/gwmem-native.h"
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
// Seconds the client library waits for a connection to the server.
constexpr int CONNECT_TIMEOUT = 10;
// Seconds a read of the server's answer or a write to the server may
// take before the connection counts as lost: the bound on a statement.
constexpr int IO_TIMEOUT = 30;
// Seconds a statement waits for a lock another session holds, table or
// row (it then fails and is tried again later), and the longer wait that
// creating the tables may take at the start.
constexpr int LOCK_TIMEOUT = 3;
constexpr int SCHEMA_LOCK_TIMEOUT = 30;
// Attempts of a claim or a settlement that the server rolls back whole as
// a deadlock's victim (error 1213), before its failure is an error.
constexpr int DEADLOCK_ATTEMPTS = 4;
constexpr unsigned int ER_LOCK_DEADLOCK = 1213;
// Seconds during which the claims of a claim whose answer was lost are
// given back again before each claim: the server may still run the lost
// statement after the first attempt.
constexpr double LOST_CLAIM_SECONDS = 5;
// The largest list of sql_id values in one statement.
constexpr long MAX_ID_LIST = 512;
// The most log rows in one INSERT (25 values each), and the most bytes of
// values in one, well below the servers' default max_allowed_packet of
// 16 MiB (MariaDB) or 64 MiB (MySQL).
constexpr long MAX_INSERT_ROWS = 256;
constexpr long MAX_INSERT_BYTES = 4L * 1024 * 1024;

constexpr const char no_conn_msg[] = "MYSQL: Database pool got no connection! DB update failed!";

// The store's own record, one per store made: written by the factory and
// configure on the main thread, read-only while the store is in use but
// for the set of rows in flight (thread-safe). Reached from every
// operation through the table it embeds (`ops.state`), and by the claim
// renewer's thread through its argument.
struct MysqlStore {
    TableStoreOps ops = {};
    DBPool *pool = nullptr;
    Octstr *log_table = nullptr;    // quoted
    Octstr *insert_table = nullptr; // quoted
    Octstr *textgate_id = nullptr;
    // The acknowledged mode's claims: this bridge's token, their length.
    // Each claim marks its rows with a tag of its own, the token followed by
    // "/" and the claim's number (claim_seq), so that it reads back exactly
    // the rows it claimed; the claims of this bridge are the rows whose tag
    // matches claim_pattern (a LIKE pattern: the token, "/", anything).
    Octstr *claim_token = nullptr;
    Octstr *claim_pattern = nullptr;
    std::atomic<unsigned long> claim_seq{0};
    // Tags of claims whose answer was lost (LostClaim, thread-safe list):
    // their rows are given back before the next claims.
    List *lost_claims = nullptr;
    // Whether the server is MariaDB, whose DELETE ... RETURNING says which
    // rows a settlement deleted in the same round trip.
    bool mariadb = false;
    long claim_seconds = DEFAULT_CLAIM_TIMEOUT;
    ClaimRenewer claim_renewer;
    // Whether this bridge claims rows: the acknowledged mode at a real start.
    bool claims_in_use = false;
    // Whether this store runs the watchdog of database waits (it started it
    // at configure).
    bool watching = false;
    // The rows handed out by fetch_window and not settled yet.
    RowsInFlight in_flight;
    // Statement texts with the table names in place, built by configure.
    Octstr *fetch_one_text = nullptr;
    Octstr *delete_one_text = nullptr;
    Octstr *claim_text = nullptr;
    Octstr *claimed_text = nullptr;
    Octstr *unclaim_text = nullptr;
    Octstr *renew_text = nullptr;
    Octstr *release_text = nullptr;
    Octstr *depth_text = nullptr;

    // What the log table's text columns take (the session speaks utf8mb4):
    // valid UTF-8, each column's length, and characters up to U+FFFF only in a
    // column of the three-byte utf8; and which of its columns are binary; read
    // from the table at configure.
    StoreValueRules value_rules;
    // Per column, whether the insert table keeps it as bytes; read by configure.
    StoreValueRules insert_columns;
};

MysqlStore *of(const TableStoreOps *store) { return static_cast<MysqlStore *>(store->state); }

// ---- Statements -------------------------------------------------------------

// Reports a failed statement: an error line (unless the calling thread
// asked for quiet), and the text kept as the thread's last store error,
// with its class by the error number.
void report_text(const char *text, unsigned int number = 0)
{
    if (store_error_class_mysql(number) == STORE_ERROR_ROW)
        store_note_row_error(text);
    else
        store_note_error(text);
    if (!store_is_quiet())
        log_error(0, "MYSQL: %s", text != nullptr ? text : "");
}

// The server's error number of the calling thread's last failed
// statement (0 when it had none), for a caller that tries again on some.
thread_local unsigned int last_errno = 0;

void report(void *db)
{
    last_errno = dbpool_mysql_errno(db);
    report_text(dbpool_mysql_error(db), last_errno);
}

// The values of one statement.
class Params {
public:
    Params() = default;
    ~Params()
    {
        gw_free(values_);
        gwlist_destroy(owned_, octstr_destroy_item);
    }
    Params(const Params &) = delete;
    Params &operator=(const Params &) = delete;

    void null() { add({DBMYSQL_NULL, 0, nullptr, 0}); }
    // A message string: null or empty as NULL, else its bytes (borrowed).
    void string(const Octstr *os)
    {
        if (os == nullptr || octstr_len(os) == 0)
            null();
        else
            add({DBMYSQL_TEXT, 0, octstr_get_cstr(os), static_cast<unsigned long>(octstr_len(os))});
    }
    // A message string of column `col` for a binary column: null or empty
    // as NULL, else the bytes it stands for (owned).
    void bytes(const StoreColumn &col, const Octstr *os)
    {
        if (os == nullptr || octstr_len(os) == 0) {
            null();
            return;
        }
        Octstr *raw = store_values_to_bytes(col, os);
        if (owned_ == nullptr)
            owned_ = gwlist_create();
        gwlist_append(owned_, raw);
        add({DBMYSQL_BYTES, 0, octstr_get_cstr(raw), static_cast<unsigned long>(octstr_len(raw))});
    }
    // A number, always set.
    void number(long value) { add({DBMYSQL_INTEGER, value, nullptr, 0}); }
    // A message integer: -1 ("not set") as NULL.
    void integer(long value)
    {
        if (value == -1)
            null();
        else
            number(value);
    }

    long count() const { return count_; }
    const DBMySQLValue *values() const { return values_; }

private:
    void add(DBMySQLValue v)
    {
        if (count_ == cap_) {
            cap_ = cap_ == 0 ? 32 : cap_ * 2;
            values_ = static_cast<DBMySQLValue *>(
                gw_realloc(values_, static_cast<size_t>(cap_) * sizeof *values_));
        }
        values_[count_++] = v;
    }

    DBMySQLValue *values_ = nullptr;
    long count_ = 0;
    long cap_ = 0;
    List *owned_ = nullptr; // the bytes of binary columns
};

// Reports the failure of `sql` on `db`: the line names the statement and
// how long it waited when a bound ended it (a lock wait's time-out, the
// server's statement time-out, a read or write that ran out of time or was
// cut at the stop).
void report_failure(const MysqlStore *my, void *db, const Octstr *sql, double waited)
{
    unsigned int number = dbpool_mysql_errno(db);
    last_errno = number;
    bool bound = number == 1205 || number == 1969 || number == 3024 ||
                 (dbpool_mysql_connection_lost(number) && waited >= 1.0);
    if (!bound) {
        report(db);
        return;
    }
    char what[160];
    store_server_describe_statement(
        sql, store_server_table_named(sql, my->insert_table, my->log_table), what, sizeof what);
    Octstr *text =
        octstr_format("%s gave up after %.1f s: %s", what, waited, dbpool_mysql_error(db));
    report_text(octstr_get_cstr(text));
    octstr_destroy(text);
}

// Runs `sql` with `params`; rows read or changed, or -1 after an error line.
long run(const MysqlStore *my, void *db, const Octstr *sql, const Params *params,
         List **rows = nullptr)
{
    StatementWatch watch(sql, store_server_table_named(sql, my->insert_table, my->log_table));
    long done = dbpool_mysql_execute(db, sql, params != nullptr ? params->values() : nullptr,
                                     params != nullptr ? params->count() : 0, rows);
    watch.finished(dbpool_mysql_socket(db));
    if (done < 0)
        report_failure(my, db, sql, watch.elapsed());
    return done;
}

bool query(const MysqlStore *my, void *db, const char *sql)
{
    Octstr *text = octstr_create(sql);
    StatementWatch watch(text, nullptr);
    bool ok = dbpool_mysql_query(db, sql) == 0;
    watch.finished(dbpool_mysql_socket(db));
    if (!ok)
        report_failure(my, db, text, watch.elapsed());
    octstr_destroy(text);
    return ok;
}

// Ends an open transaction without keeping its changes (a connection that
// is gone has lost it already).
void rollback(void *db)
{
    if (!dbpool_mysql_is_broken(db))
        dbpool_mysql_query(db, "ROLLBACK");
}

void destroy_rows(List *rows)
{
    if (rows == nullptr)
        return;
    while (gwlist_len(rows) > 0)
        gwlist_destroy(static_cast<List *>(gwlist_extract_first(rows)), octstr_destroy_item);
    gwlist_destroy(rows, nullptr);
}

// A pooled connection of the store for one operation.
class ClaimedConn : public PooledConn<void> {
public:
    explicit ClaimedConn(const MysqlStore *my)
        : PooledConn<void>(my->pool, no_conn_msg, dbpool_mysql_socket)
    {
    }
};

// ---- Columns and rows -------------------------------------------------------

// Strings with a natural bound, which stay VARCHAR(255): addresses
// (`sender`, `receiver`: numbers and alphanumeric names of a few dozen
// characters), the core's names of its SMS centres (`smsc_id`) and names of
// character sets (`charset`). Every other string (`service`, `account`,
// `dlr_url`, `boxc_id`, `binfo`, besides `msgdata` and `meta_data`) is what
// front-ends and applications make it, a call-back URL with its query
// string, say: those are MEDIUMTEXT, which holds a whole message of the
// default max-message-size, as SQLite holds any length. A longer value
// than a column holds is cut to fit, with a warning (see value_rules).
bool naturally_bounded(const StoreColumn &col)
{
    return col.str_field == &SmsFields::sender || col.str_field == &SmsFields::receiver ||
           col.str_field == &SmsFields::smsc_id || col.str_field == &SmsFields::charset;
}

// The MySQL type of a column (MySQL enforces lengths where SQLite does
// not).
const char *my_type(const StoreColumn &col)
{
    if (col.kind == STORE_COL_ROWID)
        return "BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY";
    if (store_column_holds_bytes(col))
        return "BLOB NULL";
    if (strncmp(col.sqlite_type, "BIGINT", 6) == 0)
        return "BIGINT NULL";
    if (strncmp(col.sqlite_type, "CHAR(", 5) == 0)
        return "VARCHAR(3) NULL";
    if (strncmp(col.sqlite_type, "VARCHAR(", 8) == 0 && naturally_bounded(col))
        return "VARCHAR(255) NULL";
    if (col.kind == STORE_COL_OCTSTR)
        return "MEDIUMTEXT NULL";
    return col.sqlite_type;
}

const SqlDialect dialect = {tablegate_mysql_quote_ident, my_type,
                            " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4", false};

void append_ident(Octstr *sql, const char *name) { store_server_append_ident(sql, name, dialect); }

// Every column, in table order, as the reading statements return them.
Octstr *select_list(void)
{
    Octstr *list = octstr_create("");
    for (int i = 0; i < store_column_count; ++i) {
        if (i > 0)
            octstr_append_cstr(list, ", ");
        append_ident(list, store_columns[i].name);
    }
    return list;
}

// A multi-row INSERT of `rows` log rows (new, the caller's).
Octstr *insert_sql(const MysqlStore *my, long rows)
{
    return store_server_insert_sql(my->log_table, rows, dialect);
}

// `head` followed by " IN (?, ?, ...)" with `n` placeholders (new, the
// caller's).
Octstr *id_list_sql(const Octstr *head, long n)
{
    Octstr *sql = octstr_duplicate(head);
    octstr_append_cstr(sql, " IN (");
    for (long i = 0; i < n; ++i)
        octstr_append_cstr(sql, i > 0 ? ", ?" : "?");
    octstr_append_cstr(sql, ")");
    return sql;
}

long padded_size(long n)
{
    long size = 1;
    while (size < n)
        size *= 2;
    return size;
}

// Runs the statement `head` IN (ids) `tail` for `count` ids in lists of
// at most MAX_ID_LIST, each padded to a power of two, with the values of
// `before` (given the store) in front of each list; rows a SELECT returns
// are appended to *rows (see dbpool_mysql_execute). Rows read or changed,
// or -1 after an error line.
long run_id_lists(const MysqlStore *my, void *db, const Octstr *head, const long *ids, long count,
                  void (*before)(const MysqlStore *, Params *), const char *tail = "",
                  List **rows = nullptr)
{
    long done = 0;
    for (long start = 0; start < count; start += MAX_ID_LIST) {
        long n = count - start < MAX_ID_LIST ? count - start : MAX_ID_LIST;
        long size = padded_size(n);
        Params params;
        if (before != nullptr)
            before(my, &params);
        for (long i = 0; i < size; ++i)
            params.number(ids[start + (i < n ? i : n - 1)]);
        Octstr *sql = id_list_sql(head, size);
        octstr_append_cstr(sql, tail);
        long one = run(my, db, sql, &params, rows);
        octstr_destroy(sql);
        if (one < 0)
            return -1;
        done += one;
    }
    return done;
}

// Appends the values of one log row for `msg` with direction `momt`; the
// number of bytes they carry.
long log_row_params(const MysqlStore *my, Params *params, const Msg *msg, const Octstr *momt)
{
    long bytes = 0;
    for (int i = 0; i < store_column_count; ++i) {
        const StoreColumn &col = store_columns[i];
        if (col.kind == STORE_COL_MOMT) {
            params->string(momt);
        } else if (col.kind == STORE_COL_INTEGER) {
            params->integer(msg->sms.*col.int_field);
        } else if (col.kind == STORE_COL_OCTSTR) {
            const Octstr *os = msg->sms.*col.str_field;
            if (my->value_rules.binary[i])
                params->bytes(col, os);
            else
                params->string(os);
            bytes += os != nullptr ? octstr_len(os) : 0;
        }
    }
    return bytes;
}

long row_bytes(const Msg *msg)
{
    long bytes = 0;
    for (int i = 0; i < store_column_count; ++i) {
        const StoreColumn &col = store_columns[i];
        if (col.kind == STORE_COL_OCTSTR && msg->sms.*col.str_field != nullptr)
            bytes += octstr_len(msg->sms.*col.str_field);
    }
    return bytes;
}

// A row of the select list as a new `sms` message.
Msg *row_to_msg(const MysqlStore *my, List *row)
{
    Msg *msg = msg_create(sms);
    for (int pos = 0; pos < store_column_count; ++pos) {
        const StoreColumn &col = store_columns[pos];
        Octstr *value = static_cast<Octstr *>(gwlist_get(row, pos));
        if (col.kind == STORE_COL_INTEGER) {
            msg->sms.*col.int_field = value == nullptr ? -1 : atol(octstr_get_cstr(value));
        } else if (col.kind != STORE_COL_OCTSTR) {
            continue;
        } else if (value == nullptr && col.str_field == &SmsFields::boxc_id) {
            msg->sms.boxc_id = octstr_duplicate(my->textgate_id);
        } else {
            octstr_destroy(msg->sms.*col.str_field);
            Octstr *os = value != nullptr ? octstr_duplicate(value) : octstr_create("");
            if (value != nullptr && my->insert_columns.binary[pos])
                store_values_from_bytes(col, os);
            msg->sms.*col.str_field = os;
        }
    }
    return msg;
}

long row_sql_id(List *row)
{
    Octstr *value = static_cast<Octstr *>(gwlist_get(row, 0));
    return value != nullptr ? atol(octstr_get_cstr(value)) : -1;
}

// Writes the log rows of `rows` that carry a message, in INSERTs of
// power-of-two sizes bounded in rows and bytes, their values made storable
// first (in place, with a warning); false after an error line.
bool insert_log_rows(const MysqlStore *my, void *db, List *rows)
{
    List *msgs = gwlist_create();
    for (long i = 0; i < gwlist_len(rows); ++i) {
        StoreRow *row = static_cast<StoreRow *>(gwlist_get(rows, i));
        if (row->msg == nullptr)
            continue;
        store_values_repair(row->msg, row->momt, row->take ? row->sql_id : 0, my->value_rules);
        gwlist_append(msgs, row);
    }
    long count = gwlist_len(msgs);
    long i = 0;
    bool ok = true;
    while (ok && i < count) {
        // The largest power of two of rows that fits in both bounds.
        long take = 1;
        long bytes = row_bytes(static_cast<StoreRow *>(gwlist_get(msgs, i))->msg);
        while (take * 2 <= count - i && take * 2 <= MAX_INSERT_ROWS) {
            long more = 0;
            for (long j = i + take; j < i + take * 2; ++j)
                more += row_bytes(static_cast<StoreRow *>(gwlist_get(msgs, j))->msg);
            if (bytes + more > MAX_INSERT_BYTES)
                break;
            bytes += more;
            take *= 2;
        }
        Params params;
        for (long j = i; j < i + take; ++j) {
            const StoreRow *row = static_cast<const StoreRow *>(gwlist_get(msgs, j));
            log_row_params(my, &params, row->msg,
                           row->momt != nullptr ? row->momt : octstr_imm("MT"));
        }
        Octstr *sql = insert_sql(my, take);
        ok = run(my, db, sql, &params) == take;
        octstr_destroy(sql);
        i += take;
    }
    gwlist_destroy(msgs, nullptr);
    return ok;
}

// ---- Configuration ----------------------------------------------------------

void seconds_value(const MysqlStore *my, Params *params) { params->number(my->claim_seconds); }

// Extends this bridge's claims (the claim renewer's function). Rows that a
// transaction holds (a settlement deleting them, most often) are passed
// over rather than waited for: a renewal that waited could let the
// bridge's other claims run out meanwhile. `arg` is the store's record.
void renew_claims(void *arg)
{
    MysqlStore *my = static_cast<MysqlStore *>(arg);
    ClaimedConn conn(my);
    if (conn.db == nullptr)
        return;
    void *db = conn.db;
    if (my->in_flight.count() == 0)
        return;
    Params params;
    params.string(my->claim_pattern);
    List *rows = nullptr;
    bool ok =
        query(my, db, "START TRANSACTION") && run(my, db, my->renew_text, &params, &rows) >= 0;
    long found = ok ? gwlist_len(rows) : 0;
    // Only the rows in flight are extended: a claim the feeder never got
    // runs out, and the rows come back.
    long *ids = static_cast<long *>(gw_malloc(static_cast<size_t>(found + 1) * sizeof *ids));
    long n = 0;
    for (long i = 0; i < found; ++i) {
        long id = row_sql_id(static_cast<List *>(gwlist_get(rows, i)));
        if (my->in_flight.contains(id))
            ids[n++] = id;
    }
    if (n > 0) {
        Octstr *head = octstr_format("UPDATE %S SET tablegate_claim_until = NOW(6) + INTERVAL ? "
                                     "SECOND WHERE sql_id",
                                     my->insert_table);
        ok = run_id_lists(my, db, head, ids, n, seconds_value) >= 0;
        octstr_destroy(head);
    }
    gw_free(ids);
    destroy_rows(rows);
    ok = ok && query(my, db, "COMMIT");
    if (!ok) {
        rollback(db);
        log_warning(0,
                    "MYSQL: could not extend this bridge's claims; they run out in %ld s "
                    "unless a later attempt succeeds",
                    my->claim_seconds);
    }
}

// The column names of `table` (unquoted) in the connection's database, in
// lower case; null after an error line.
List *column_names(const MysqlStore *my, void *db, const Octstr *table)
{
    Params params;
    params.string(table);
    List *rows = nullptr;
    if (run(my, db,
            octstr_imm("SELECT LOWER(COLUMN_NAME) FROM information_schema.COLUMNS WHERE "
                       "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?"),
            &params, &rows) < 0) {
        destroy_rows(rows);
        return nullptr;
    }
    List *names = gwlist_create();
    while (gwlist_len(rows) > 0) {
        List *row = static_cast<List *>(gwlist_extract_first(rows));
        gwlist_append(names, gwlist_extract_first(row));
        gwlist_destroy(row, octstr_destroy_item);
    }
    gwlist_destroy(rows, nullptr);
    return names;
}

// The account of the session as the server's grants name it
// ('user'@'host'; new, the caller's).
Octstr *session_account(const MysqlStore *my, void *db)
{
    List *rows = nullptr;
    Octstr *account = nullptr;
    if (run(my, db, octstr_imm("SELECT CURRENT_USER()"), nullptr, &rows) == 1) {
        const Octstr *who =
            static_cast<Octstr *>(gwlist_get(static_cast<List *>(gwlist_get(rows, 0)), 0));
        long at = who != nullptr ? octstr_rsearch_char(who, '@', octstr_len(who) - 1) : -1;
        if (at >= 0) {
            Octstr *user = octstr_copy(who, 0, at);
            Octstr *host = octstr_copy(who, at + 1, octstr_len(who) - at - 1);
            account = octstr_format("'%S'@'%S'", user, host);
            octstr_destroy(user);
            octstr_destroy(host);
        }
    }
    destroy_rows(rows);
    return account != nullptr ? account : octstr_create("(unknown)");
}

// Runs `sql`, a statement that changes nothing, to see whether the account
// may: 0 when the server ran it, else the server's error number.
unsigned int probe(void *db, const Octstr *sql)
{
    return dbpool_mysql_query(db, octstr_get_cstr(sql)) == 0 ? 0 : dbpool_mysql_errno(db);
}

// Whether an error number is a privilege refused: on a table, a column or
// the database.
bool access_denied(unsigned int number)
{
    return number == 1142 || number == 1143 || number == 1044;
}

[[noreturn]] void probe_failed(void *db, bool is_insert, const Octstr *table)
{
    log_panic(0, "TABLEGATE: MySQL: could not check the privileges on %s table '%s': %s",
              is_insert ? "insert" : "log", octstr_get_cstr(table), dbpool_mysql_error(db));
}

// Whether the account may run `sql`: it reads or changes no row, or it
// fails with `after_check` (a duplicate column, say), an error the server
// finds only once it has granted the statement. Panics on any other
// failure than a privilege refused.
bool may_run(void *db, const Octstr *sql, unsigned int after_check, bool is_insert,
             const Octstr *table)
{
    unsigned int number = probe(db, sql);
    if (number == 0 || (after_check != 0 && number == after_check))
        return true;
    if (!access_denied(number))
        probe_failed(db, is_insert, table);
    return false;
}

// The claim columns of the insert table and their index.
constexpr const char claim_columns[] = "tablegate_claim VARCHAR(255) NULL, tablegate_claim_until "
                                       "DATETIME(6) NULL, INDEX tablegate_claim (tablegate_claim)";

// Makes the missing tables (`make_log`, `make_insert`) and adds the claim
// columns to the insert table when it lacks them, under a lock of the
// server's so that bridges starting at the same moment do not collide.
// Panics when the server refuses.
void make_tables(const MysqlStore *my, void *db, const Octstr *log_name, const Octstr *insert_name,
                 bool make_log, bool make_insert)
{
    List *lock_rows = nullptr;
    bool locked = false;
    if (run(my, db, octstr_imm("SELECT GET_LOCK('tablegate-schema', 30)"), nullptr, &lock_rows) >=
        0) {
        Octstr *granted =
            static_cast<Octstr *>(gwlist_get(static_cast<List *>(gwlist_get(lock_rows, 0)), 0));
        locked = granted != nullptr && octstr_str_compare(granted, "1") == 0;
        if (!locked)
            log_warning(0, "TABLEGATE: MySQL: the schema lock 'tablegate-schema' was not "
                           "granted within 30 s; making the tables without it");
    }
    destroy_rows(lock_rows);
    // Changing a table waits for every session that uses it: longer than an
    // ordinary lock wait, once at the start.
    char wait[64];
    snprintf(wait, sizeof wait, "SET SESSION lock_wait_timeout = %d", SCHEMA_LOCK_TIMEOUT);
    bool ok = query(my, db, wait);
    for (const Octstr *table : {log_name, insert_name}) {
        if (!ok || !(table == log_name ? make_log : make_insert))
            continue;
        // The insert table is made with its claim columns: no ALTER needed.
        Octstr *sql = table == insert_name ? store_server_create_sql(table, dialect, claim_columns)
                                           : tablegate_mysql_create_sql(table);
        ok = run(my, db, sql, nullptr) >= 0;
        octstr_destroy(sql);
    }
    // Another bridge may have added them meanwhile.
    List *names = ok ? column_names(my, db, insert_name) : nullptr;
    ok = ok && names != nullptr;
    if (ok && !store_server_has_claim_columns(names, true)) {
        Octstr *sql = octstr_format("ALTER TABLE %S ADD COLUMN tablegate_claim VARCHAR(255) "
                                    "NULL, ADD COLUMN tablegate_claim_until DATETIME(6) NULL, "
                                    "ADD INDEX tablegate_claim (tablegate_claim)",
                                    my->insert_table);
        ok = run(my, db, sql, nullptr) >= 0;
        octstr_destroy(sql);
    }
    gwlist_destroy(names, octstr_destroy_item);
    char error[256];
    snprintf(error, sizeof error, "%s", store_last_error());
    snprintf(wait, sizeof wait, "SET SESSION lock_wait_timeout = %d", LOCK_TIMEOUT);
    ok = query(my, db, wait) && ok;
    if (locked)
        dbpool_mysql_query(db, "SELECT RELEASE_LOCK('tablegate-schema')");
    if (!ok)
        store_server_make_failed_panic("MySQL", error);
}

// Reads both tables in the connection's database and stops the start on
// what cannot work (see tablegate/store_server.h): a missing column; a
// missing table that the account may not create; missing claim columns
// that it may not add (ALTER); SELECT and DELETE on the insert table (and
// UPDATE in the acknowledged mode, which claims rows) and INSERT on the
// log table. The privileges are tried with statements that change nothing;
// those on a table the start creates are tried once it exists. At a real
// start it then makes what is missing; a check only says so.
void prepare_tables(const MysqlStore *my, void *db, const Octstr *log_name,
                    const Octstr *insert_name, bool claims)
{
    Octstr *account = session_account(my, db);
    const Octstr *names[2] = {insert_name, log_name};
    bool exists[2] = {false, false};
    bool has_claims = true;
    for (int t = 0; t < 2; ++t) {
        bool is_insert = t == 0;
        const Octstr *name = names[t];
        Octstr *quoted = tablegate_mysql_quote_ident(name);
        List *columns = column_names(my, db, name);
        if (columns == nullptr)
            log_panic(0, "TABLEGATE: MySQL: could not read the tables: %s", store_last_error());
        exists[t] = gwlist_len(columns) > 0;
        if (!exists[t]) {
            // Two columns of one name: granted, the statement fails
            // without making the table.
            Octstr *sql = octstr_format("CREATE TABLE %S (tablegate_probe INT, tablegate_probe "
                                        "INT)",
                                        quoted);
            unsigned int number = probe(db, sql);
            octstr_destroy(sql);
            // A table the account may not see is not among the columns
            // it reads, yet it exists.
            if (number == 1050)
                store_server_privilege_panic("MySQL", is_insert, name, account, "SELECT");
            if (access_denied(number))
                store_server_cannot_create_panic("MySQL", is_insert, name, account,
                                                 "no CREATE privilege");
            if (number != 1060 && number != 0)
                probe_failed(db, is_insert, name);
            if (store_check_only())
                store_server_would_create("MySQL", is_insert, name);
        } else {
            const char *absent = store_server_missing_column(columns, is_insert, true);
            if (absent != nullptr) {
                gwlist_destroy(columns, octstr_destroy_item);
                store_server_no_column_panic("MySQL", is_insert, name, absent);
            }
            if (is_insert && !store_server_has_claim_columns(columns, true)) {
                has_claims = false;
                Octstr *sql = octstr_format("ALTER TABLE %S ADD COLUMN tablegate_probe INT, ADD "
                                            "COLUMN tablegate_probe INT",
                                            quoted);
                bool may = may_run(db, sql, 1060, true, name);
                octstr_destroy(sql);
                if (!may)
                    store_server_cannot_add_claims_panic("MySQL", name, account,
                                                         "no ALTER privilege on the table");
                if (store_check_only())
                    store_server_would_add_claims("MySQL", name);
            }
        }
        gwlist_destroy(columns, octstr_destroy_item);
        octstr_destroy(quoted);
    }
    if (!store_check_only() && (!exists[0] || !exists[1] || !has_claims)) {
        make_tables(my, db, log_name, insert_name, !exists[1], !exists[0]);
        exists[0] = exists[1] = has_claims = true;
    }
    for (int t = 0; t < 2; ++t) {
        if (!exists[t])
            continue;
        bool is_insert = t == 0;
        Octstr *quoted = tablegate_mysql_quote_ident(names[t]);
        Octstr *list = select_list();
        const struct {
            const char *privilege;
            Octstr *sql;
            bool needed;
        } needs[] = {
            {"SELECT", octstr_format("SELECT %S FROM %S LIMIT 0", list, quoted), is_insert},
            {"DELETE", octstr_format("DELETE FROM %S WHERE 1 = 0", quoted), is_insert},
            {"UPDATE",
             octstr_format("UPDATE %S SET %s = NULL WHERE 1 = 0", quoted,
                           has_claims ? "tablegate_claim" : "sql_id"),
             is_insert && claims},
            {"INSERT",
             octstr_format("INSERT INTO %S (momt) SELECT NULL FROM DUAL WHERE 1 = 0", quoted),
             !is_insert},
        };
        const char *denied = nullptr;
        for (const auto &need : needs) {
            if (denied == nullptr && need.needed && !may_run(db, need.sql, 0, is_insert, names[t]))
                denied = need.privilege;
            octstr_destroy(need.sql);
        }
        octstr_destroy(list);
        octstr_destroy(quoted);
        if (denied != nullptr)
            store_server_privilege_panic("MySQL", is_insert, names[t], account, denied);
    }
    octstr_destroy(account);
}

// Whether a MySQL data type (information_schema's DATA_TYPE, lower case)
// keeps bytes.
bool binary_type(const Octstr *type)
{
    for (const char *name : {"tinyblob", "blob", "mediumblob", "longblob", "binary", "varbinary"})
        if (octstr_str_compare(type, name) == 0)
            return true;
    return false;
}

// Reads what each column of the table `table` (unquoted) holds into
// `rules`: whether it is binary (BLOB, VARBINARY, BINARY), whose bytes are
// neither repaired nor cut; for a text column the length of a VARCHAR or
// CHAR in characters, of a TEXT type in bytes, and whether its character
// set is the three-byte utf8. A table made by other software may be
// narrower than the one this store creates, or keep `udhdata` as text; a
// value longer than its column is then cut, with a warning, rather than
// refused. Keeps the rules it has after an error line.
void read_column_bounds(const MysqlStore *my, void *db, const Octstr *table, StoreValueRules *rules)
{
    Params params;
    params.string(table);
    List *rows = nullptr;
    if (run(my, db,
            octstr_imm("SELECT LOWER(COLUMN_NAME), LOWER(DATA_TYPE), CHARACTER_MAXIMUM_LENGTH, "
                       "CHARACTER_OCTET_LENGTH, LOWER(CHARACTER_SET_NAME) FROM "
                       "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                       "TABLE_NAME = ?"),
            &params, &rows) >= 0) {
        for (long r = 0; r < gwlist_len(rows); ++r) {
            List *row = static_cast<List *>(gwlist_get(rows, r));
            Octstr *name = static_cast<Octstr *>(gwlist_get(row, 0));
            Octstr *type = static_cast<Octstr *>(gwlist_get(row, 1));
            Octstr *chars = static_cast<Octstr *>(gwlist_get(row, 2));
            Octstr *bytes = static_cast<Octstr *>(gwlist_get(row, 3));
            Octstr *charset = static_cast<Octstr *>(gwlist_get(row, 4));
            for (int i = 0; name != nullptr && type != nullptr && i < store_column_count; ++i) {
                const StoreColumn &col = store_columns[i];
                if (col.kind != STORE_COL_OCTSTR || octstr_str_compare(name, col.name) != 0)
                    continue;
                rules->binary[i] = binary_type(type);
                bool is_char = octstr_str_compare(type, "varchar") == 0 ||
                               octstr_str_compare(type, "char") == 0;
                bool bounded = !rules->binary[i];
                rules->max_chars[i] =
                    bounded && is_char && chars != nullptr ? atol(octstr_get_cstr(chars)) : 0;
                rules->max_bytes[i] =
                    bounded && !is_char && bytes != nullptr ? atol(octstr_get_cstr(bytes)) : 0;
                rules->bmp_only[i] = bounded && charset != nullptr &&
                                     (octstr_str_compare(charset, "utf8") == 0 ||
                                      octstr_str_compare(charset, "utf8mb3") == 0);
            }
        }
    }
    destroy_rows(rows);
}

// Whether the server compares table names without regard to case
// (lower_case_table_names 1 or 2); false when it does not or cannot say.
bool names_fold_case(const MysqlStore *my, void *db)
{
    List *rows = nullptr;
    bool fold = false;
    if (run(my, db, octstr_imm("SELECT @@lower_case_table_names"), nullptr, &rows) == 1) {
        Octstr *value =
            static_cast<Octstr *>(gwlist_get(static_cast<List *>(gwlist_get(rows, 0)), 0));
        fold = value != nullptr && octstr_str_compare(value, "0") != 0;
    }
    destroy_rows(rows);
    return fold;
}

void clear_texts(MysqlStore *my)
{
    for (Octstr **p : {&my->log_table, &my->insert_table, &my->fetch_one_text, &my->delete_one_text,
                       &my->claim_text, &my->claimed_text, &my->unclaim_text, &my->renew_text,
                       &my->release_text, &my->depth_text}) {
        octstr_destroy(*p);
        *p = nullptr;
    }
}

void configure(const TableStoreOps *store, Cfg *cfg)
{
    MysqlStore *my = of(store);
    gw_assert(cfg != nullptr);
    gw_assert(my->pool != nullptr);
    CfgGroup *grp = store_server_tablegate_group(cfg, "MySQL");
    Octstr *log_name = store_server_required_key(grp, "MySQL", "sql-log-table");
    Octstr *insert_name = store_server_required_key(grp, "MySQL", "sql-insert-table");
    // Both names are quoted identifiers in the connection's database: the
    // same text is the same table, and so are texts that differ only in case
    // on a server that folds table names (lower_case_table_names). One
    // table for both would feed the bridge's own log rows back to the core.
    if (octstr_compare(log_name, insert_name) == 0)
        store_server_same_table_panic(insert_name);
    if (octstr_case_compare(log_name, insert_name) == 0) {
        ClaimedConn conn(my);
        if (conn.db != nullptr && names_fold_case(my, conn.db))
            store_server_same_table_panic(insert_name);
    }

    clear_texts(my);
    my->log_table = tablegate_mysql_quote_ident(log_name);
    my->insert_table = tablegate_mysql_quote_ident(insert_name);
    Octstr *list = select_list();
    // Claims that ran out belong to nobody; a bridge does not take back its
    // own (it may still wait for their answers).
    my->fetch_one_text = octstr_format("SELECT %S FROM %S WHERE tablegate_claim_until IS NULL OR "
                                       "tablegate_claim_until < NOW(6) ORDER BY sql_id LIMIT 1 FOR "
                                       "UPDATE SKIP LOCKED",
                                       list, my->insert_table);
    my->delete_one_text = octstr_format("DELETE FROM %S WHERE sql_id = ?", my->insert_table);
    // A claim is one statement on its own, in sql_id order: every claimer
    // locks rows in the order of the primary key, a row at a time, and under
    // READ COMMITTED passes over a row that another transaction holds
    // unless the row's committed version is free (then it waits for that
    // transaction's end and looks again). Claims that ran out belong to
    // nobody: this bridge's own come back too unless they are in flight
    // (fetch_window passes over those). Its claims that are not in flight
    // are not extended, so they run out.
    my->claim_text = octstr_format("UPDATE %S SET tablegate_claim = ?, tablegate_claim_until = "
                                   "NOW(6) + INTERVAL ? SECOND WHERE tablegate_claim_until IS "
                                   "NULL OR tablegate_claim_until < NOW(6) ORDER BY sql_id LIMIT ?",
                                   my->insert_table);
    // The rows of one claim, through the index of the claim column.
    my->claimed_text = octstr_format("SELECT %S FROM %S WHERE tablegate_claim = ? ORDER BY sql_id",
                                     list, my->insert_table);
    my->unclaim_text =
        octstr_format("UPDATE %S SET tablegate_claim = NULL, tablegate_claim_until = "
                      "NULL WHERE tablegate_claim = ?",
                      my->insert_table);
    octstr_destroy(list);
    my->renew_text =
        octstr_format("SELECT sql_id FROM %S WHERE tablegate_claim LIKE ? ESCAPE '!' FOR UPDATE "
                      "SKIP LOCKED",
                      my->insert_table);
    my->release_text =
        octstr_format("UPDATE %S SET tablegate_claim = NULL, tablegate_claim_until = "
                      "NULL WHERE tablegate_claim LIKE ? ESCAPE '!'",
                      my->insert_table);
    // Two ends of the primary key and the first rows by it: no scan.
    my->depth_text = octstr_format(
        "SELECT (SELECT MAX(sql_id) FROM %S) - (SELECT MIN(sql_id) FROM %S) + 1, (SELECT "
        "MIN(`time`) FROM (SELECT `time` FROM %S ORDER BY sql_id LIMIT %ld) AS head WHERE `time` "
        "> 0)",
        my->insert_table, my->insert_table, my->insert_table, STORE_DEPTH_HEAD_ROWS);

    {
        ClaimedConn conn(my);
        if (conn.db == nullptr)
            log_panic(0, "TABLEGATE: MySQL: no connection to read the tables with");
        prepare_tables(my, conn.db, log_name, insert_name, store_server_acknowledged(grp));
        my->value_rules = StoreValueRules();
        my->value_rules.utf8 = true;
        my->insert_columns = StoreValueRules();
        read_column_bounds(my, conn.db, log_name, &my->value_rules);
        read_column_bounds(my, conn.db, insert_name, &my->insert_columns);
    }
    octstr_destroy(log_name);
    octstr_destroy(insert_name);

    // A check claims nothing (its tables may not even exist yet).
    my->claims_in_use = store_server_acknowledged(grp) && !store_check_only();
    if (my->claims_in_use)
        my->claim_renewer.start(static_cast<double>(my->claim_seconds) / 4.0, renew_claims, my,
                                "MySQL");
    if (!my->watching)
        store_server_watch_start("MySQL", "MYSQL");
    my->watching = true;
}

void forget_lost_claims(MysqlStore *my);

// Releases everything the record owns, the record too.
void close_store(const TableStoreOps *store)
{
    MysqlStore *my = of(store);
    my->claim_renewer.stop();
    // Rows this bridge still has in flight go back to the others at once.
    if (my->pool != nullptr && my->release_text != nullptr && my->claims_in_use) {
        ClaimedConn conn(my);
        Params params;
        params.string(my->claim_pattern);
        if (conn.db != nullptr)
            run(my, conn.db, my->release_text, &params);
    }
    dbpool_destroy(my->pool);
    my->pool = nullptr;
    if (my->watching)
        store_server_watch_stop();
    my->in_flight.clear();
    clear_texts(my);
    octstr_destroy(my->textgate_id);
    octstr_destroy(my->claim_token);
    octstr_destroy(my->claim_pattern);
    forget_lost_claims(my);
    gwlist_destroy(my->lost_claims, nullptr);
    my->~MysqlStore();
    gw_free(my);
}

// ---- Operations -------------------------------------------------------------

// Takes the oldest row that no claim holds: locked, deleted and committed
// before its message is handed out; when any step fails, nothing changed.
Msg *fetch_one(const TableStoreOps *store)
{
    MysqlStore *my = of(store);
    gw_assert(my->pool != nullptr);
    ClaimedConn conn(my);
    if (conn.db == nullptr)
        return nullptr;
    void *db = conn.db;
    if (!query(my, db, "START TRANSACTION"))
        return nullptr;
    List *rows = nullptr;
    Msg *msg = nullptr;
    bool ok = run(my, db, my->fetch_one_text, nullptr, &rows) >= 0;
    if (ok && gwlist_len(rows) == 1) {
        List *row = static_cast<List *>(gwlist_get(rows, 0));
        Params params;
        params.number(row_sql_id(row));
        ok = run(my, db, my->delete_one_text, &params) == 1;
        if (ok) {
            msg = row_to_msg(my, row);
            store_note_taken(row_sql_id(row));
        }
    }
    destroy_rows(rows);
    if (ok)
        ok = query(my, db, "COMMIT");
    if (!ok) {
        rollback(db);
        msg_destroy(msg);
        msg = nullptr;
    }
    return msg;
}

int save_one(const TableStoreOps *store, const Msg *msg, const Octstr *momt)
{
    MysqlStore *my = of(store);
    gw_assert(my->pool != nullptr);
    gw_assert(msg != nullptr);
    gw_assert(msg_type(msg) == sms);
    gw_assert(momt != nullptr);
    ClaimedConn conn(my);
    if (conn.db == nullptr)
        return -1;
    // The caller's message stays as it is: a copy is repaired.
    Msg *copy = store_values_fit(msg, my->value_rules) ? nullptr : msg_duplicate(msg);
    StoreRow row = {0, 0, copy != nullptr ? copy : const_cast<Msg *>(msg), momt};
    List *rows = gwlist_create();
    gwlist_append(rows, &row);
    bool ok = insert_log_rows(my, conn.db, rows);
    gwlist_destroy(rows, nullptr);
    msg_destroy(copy);
    return ok ? 0 : -1;
}

// A claim whose answer was lost: its tag and when (gw_monotonic_seconds).
struct LostClaim {
    Octstr *tag;
    double since;
};

void forget_lost_claims(MysqlStore *my)
{
    LostClaim *lost;
    while ((lost = static_cast<LostClaim *>(gwlist_extract_first(my->lost_claims))) != nullptr) {
        octstr_destroy(lost->tag);
        gw_free(lost);
    }
}

// Gives back the rows of the claim tagged `tag`, on a connection of its
// own; false after an error line.
bool unclaim(MysqlStore *my, const Octstr *tag)
{
    ClaimedConn conn(my);
    if (conn.db == nullptr)
        return false;
    Params params;
    params.string(tag);
    return run(my, conn.db, my->unclaim_text, &params) >= 0;
}

// Gives back the rows of a claim that may have been made although the
// bridge did not see it succeed (its connection was lost with the
// statement or before the rows were read), so that rows it never got do
// not stay claimed by it. The server may still be running the lost
// statement when it is given back first, so it is given back again before
// each claim of the next LOST_CLAIM_SECONDS: no other claim has its tag.
void claim_lost(MysqlStore *my, Octstr *tag)
{
    LostClaim *lost = gw_new(LostClaim);
    lost->tag = tag;
    lost->since = gw_monotonic_seconds();
    unclaim(my, tag);
    gwlist_append(my->lost_claims, lost);
}

void give_back_lost_claims(MysqlStore *my)
{
    for (long n = gwlist_len(my->lost_claims); n > 0; --n) {
        LostClaim *lost = static_cast<LostClaim *>(gwlist_extract_first(my->lost_claims));
        if (lost == nullptr)
            break;
        bool done =
            unclaim(my, lost->tag) && gw_monotonic_seconds() - lost->since >= LOST_CLAIM_SECONDS;
        if (!done) {
            gwlist_append(my->lost_claims, lost);
            continue;
        }
        octstr_destroy(lost->tag);
        gw_free(lost);
    }
}

// Claims up to `limit` of the oldest rows that no running claim holds and
// appends them in sql_id order, in two round trips without a transaction:
// the claiming UPDATE, which marks them with a tag of this claim alone,
// and the read of the rows with that tag. `after` is not used: the
// bridge's own claims keep out the rows it has in flight, and rows whose
// claim ran out (a bridge that died) must come back whatever their number.
long claim_window(MysqlStore *my, List *rows, long limit)
{
    if (gwlist_len(my->lost_claims) > 0)
        give_back_lost_claims(my);
    Octstr *tag = octstr_format("%S/%lu", my->claim_token, ++my->claim_seq);
    List *found = nullptr;
    long claimed = -1;
    bool read = false;
    {
        ClaimedConn conn(my);
        if (conn.db == nullptr) {
            octstr_destroy(tag);
            return -1;
        }
        void *db = conn.db;
        Params params;
        params.string(tag);
        params.number(my->claim_seconds);
        params.number(limit);
        claimed = run(my, db, my->claim_text, &params);
        // A statement the server refused changed nothing; one whose answer
        // was lost may have claimed rows.
        if (claimed < 0 && !dbpool_mysql_is_broken(db)) {
            octstr_destroy(tag);
            return -1;
        }
        if (claimed > 0) {
            Params by_tag;
            by_tag.string(tag);
            read = run(my, db, my->claimed_text, &by_tag, &found) >= 0;
        }
    }
    if (claimed < 0 || (claimed > 0 && !read)) {
        destroy_rows(found);
        claim_lost(my, tag);
        return -1;
    }
    octstr_destroy(tag);
    long n = 0;
    for (long i = 0; i < gwlist_len(found); ++i) {
        List *row = static_cast<List *>(gwlist_get(found, i));
        long id = row_sql_id(row);
        // Rows in flight whose claims ran out, claimed again: they stay
        // with the feeder.
        if (my->in_flight.contains(id))
            continue;
        StoreRow *sr = gw_new(StoreRow);
        sr->sql_id = id;
        sr->take = 1;
        sr->msg = row_to_msg(my, row);
        my->in_flight.add(id);
        gwlist_append(rows, sr);
        ++n;
    }
    destroy_rows(found);
    return n;
}

// Runs `attempt` again while the server chose it as the victim of a
// deadlock (error 1213), which rolled its transaction or statement back
// whole, so that trying again is safe. A deadlock whose next attempt
// succeeds is a warning; only the last attempt's failure, or another
// failure, is an error line. The result of the last attempt.
template <typename Attempt> long retry_deadlocks(const char *what, Attempt attempt)
{
    bool was_quiet = store_is_quiet();
    for (int n = 1;; ++n) {
        bool last = n == DEADLOCK_ATTEMPTS;
        store_set_quiet(was_quiet || !last);
        last_errno = 0;
        long result = attempt();
        store_set_quiet(was_quiet);
        if (result >= 0) {
            if (n > 1)
                log_warning(0,
                            "MYSQL: %s was rolled back as a deadlock's victim; attempt %d of %d "
                            "succeeded",
                            what, n, DEADLOCK_ATTEMPTS);
            return result;
        }
        if (last)
            return result;
        if (last_errno != ER_LOCK_DEADLOCK) {
            // The failure was kept without its line: say it now.
            if (!was_quiet && last_errno != 0)
                log_error(0, "MYSQL: %s", store_last_error());
            return result;
        }
    }
}

long fetch_window(const TableStoreOps *store, List *rows, long after, long limit)
{
    MysqlStore *my = of(store);
    (void)after;
    gw_assert(my->pool != nullptr);
    gw_assert(rows != nullptr);
    return retry_deadlocks("a claim", [&] { return claim_window(my, rows, limit); });
}

// Puts into `present` (room for `count`) the sql_id values among `ids`
// (ascending) whose rows are in the insert table, locked until the
// transaction ends, sorted; *found says how many. False after an error line.
bool lock_present(const MysqlStore *my, void *db, const long *ids, long count, long *present,
                  long *found)
{
    *found = 0;
    Octstr *head = octstr_format("SELECT sql_id FROM %S WHERE sql_id", my->insert_table);
    List *rows = nullptr;
    bool ok = run_id_lists(my, db, head, ids, count, nullptr, " FOR UPDATE", &rows) >= 0;
    for (long r = 0; ok && r < gwlist_len(rows) && *found < count; ++r)
        present[(*found)++] = row_sql_id(static_cast<List *>(gwlist_get(rows, r)));
    destroy_rows(rows);
    octstr_destroy(head);
    std::sort(present, present + *found);
    return ok;
}

// Deletes the rows of `ids` (ascending) that are in the insert table and
// puts their sql_id values into `present` (room for `count`), sorted;
// *found says how many. MariaDB says which rows it deleted in the same
// statement (DELETE ... RETURNING); MySQL locks them first. False after an
// error line.
bool delete_present(const MysqlStore *my, void *db, const long *ids, long count, long *present,
                    long *found)
{
    *found = 0;
    Octstr *head = octstr_format("DELETE FROM %S WHERE sql_id", my->insert_table);
    bool ok;
    if (my->mariadb) {
        List *rows = nullptr;
        ok = run_id_lists(my, db, head, ids, count, nullptr, " RETURNING sql_id", &rows) >= 0;
        for (long r = 0; ok && r < gwlist_len(rows) && *found < count; ++r)
            present[(*found)++] = row_sql_id(static_cast<List *>(gwlist_get(rows, r)));
        destroy_rows(rows);
        std::sort(present, present + *found);
    } else {
        ok = lock_present(my, db, ids, count, present, found);
        if (ok && *found > 0)
            ok = run_id_lists(my, db, head, present, *found, nullptr) >= 0;
    }
    octstr_destroy(head);
    return ok;
}

// Applies every StoreRow of `rows` in one transaction: DELETEs for the
// rows taken, in sql_id order, multi-row INSERTs for the log rows. 0, or
// -1 after an error line with nothing changed. A row that is already gone
// counts as taken, and its log row is not written: its row and its log
// row went together, so it was settled before (by an attempt whose COMMIT
// was not seen to succeed, or by another bridge after this one's claim ran
// out). A retry therefore never writes a row's MT log row twice.
int settle_once(MysqlStore *my, List *rows)
{
    ClaimedConn conn(my);
    if (conn.db == nullptr)
        return -1;
    void *db = conn.db;
    long count = gwlist_len(rows);
    long *ids = static_cast<long *>(gw_malloc(static_cast<size_t>(count + 1) * sizeof *ids));
    long *present = static_cast<long *>(gw_malloc(static_cast<size_t>(count + 1) * sizeof *ids));
    long taken = 0, found = 0;
    for (long i = 0; i < count; ++i) {
        const StoreRow *row = static_cast<const StoreRow *>(gwlist_get(rows, i));
        if (row->take)
            ids[taken++] = row->sql_id;
    }
    std::sort(ids, ids + taken);
    bool ok = query(my, db, "START TRANSACTION");
    if (ok && taken > 0)
        ok = delete_present(my, db, ids, taken, present, &found);
    if (ok) {
        List *log_rows = gwlist_create();
        for (long i = 0; i < count; ++i) {
            StoreRow *row = static_cast<StoreRow *>(gwlist_get(rows, i));
            if (!row->take || std::binary_search(present, present + found, row->sql_id))
                gwlist_append(log_rows, row);
        }
        ok = insert_log_rows(my, db, log_rows);
        gwlist_destroy(log_rows, nullptr);
    }
    gw_free(present);
    ok = ok && query(my, db, "COMMIT");
    if (!ok) {
        rollback(db);
        gw_free(ids);
        return -1;
    }
    for (long i = 0; i < taken; ++i)
        my->in_flight.remove(ids[i]);
    gw_free(ids);
    return 0;
}

int settle_rows(const TableStoreOps *store, List *rows)
{
    MysqlStore *my = of(store);
    gw_assert(my->pool != nullptr);
    gw_assert(rows != nullptr);
    return static_cast<int>(retry_deadlocks("a settlement", [&] { return settle_once(my, rows); }));
}

// The feeder gave up every row it held: this bridge's claims go back.
void release_window(const TableStoreOps *store)
{
    MysqlStore *my = of(store);
    gw_assert(my->pool != nullptr);
    my->in_flight.clear();
    ClaimedConn conn(my);
    if (conn.db == nullptr)
        return;
    Params params;
    params.string(my->claim_pattern);
    run(my, conn.db, my->release_text, &params);
}

long insert_depth(const TableStoreOps *store, long *oldest_time)
{
    MysqlStore *my = of(store);
    gw_assert(my->pool != nullptr);
    *oldest_time = 0;
    ClaimedConn conn(my);
    if (conn.db == nullptr)
        return -1;
    List *rows = nullptr;
    long depth = -1;
    if (run(my, conn.db, my->depth_text, nullptr, &rows) == 1) {
        List *row = static_cast<List *>(gwlist_get(rows, 0));
        Octstr *n = static_cast<Octstr *>(gwlist_get(row, 0));
        Octstr *oldest = static_cast<Octstr *>(gwlist_get(row, 1));
        depth = n != nullptr ? atol(octstr_get_cstr(n)) : 0;
        *oldest_time = oldest != nullptr ? atol(octstr_get_cstr(oldest)) : 0;
    }
    destroy_rows(rows);
    return depth;
}

} // namespace

namespace {

// A certificate-authority file that cannot be read stops the start naming
// the key and the file: the client library would only say that the
// server does not support SSL.
void check_ca_file(CfgGroup *grp, const Octstr *path)
{
    const char *why = nullptr;
    FILE *f = fopen(octstr_get_cstr(path), "r");
    int c = EOF;
    if (f == nullptr) {
        why = strerror(errno);
    } else {
        c = fgetc(f);
        if (c == EOF)
            why = ferror(f) ? strerror(errno) : "the file is empty";
        fclose(f);
    }
    if (why == nullptr)
        return;
    Octstr *where = settings_where(grp, "ssl-ca-file");
    char line[1024];
    snprintf(line, sizeof line,
             "Bad value '%s' for 'ssl-ca-file' in group 'mysql-connection'%s: cannot read the "
             "certificate authority file: %s",
             octstr_get_cstr(path), octstr_get_cstr(where), why);
    octstr_destroy(where);
    log_panic(0, "%s", line);
}

} // namespace

bool tablegate_mysql_version_supported(const char *server_info)
{
    if (server_info == nullptr)
        return false;
    // MariaDB servers may announce themselves behind a "5.5.5-" prefix.
    const char *text = server_info;
    bool mariadb = strstr(server_info, "MariaDB") != nullptr;
    if (mariadb && strncmp(text, "5.5.5-", 6) == 0)
        text += 6;
    int major = 0, minor = 0;
    if (sscanf(text, "%d.%d", &major, &minor) != 2)
        return false;
    if (mariadb)
        return major > 10 || (major == 10 && minor >= 6);
    return major >= 8;
}

TableStoreOps *tablegate_init_mysql(Cfg *cfg)
{
    gw_assert(cfg != nullptr);

    CfgGroup *grp = nullptr;
    CfgGroup *conn_grp = store_find_connection(cfg, "MySQL", "mysql-connection", &grp);

    // Numbers are checked before anything is opened: a value that is not a
    // whole number in range stops the start naming the key and its line.
    long max_conns = 1;
    checked_integer(&max_conns, conn_grp, "max-connections", RULE_COUNT);
    if (max_conns == 0)
        max_conns = 1;
    long claim_seconds = connection_integer(conn_grp, "claim-timeout");
    long port = 0;
    checked_integer(&port, conn_grp, "port", RULE_PORT);

    DBConf *conf = gw_new(DBConf);
    conf->mysql = gw_new(MySQLConf);
    conf->mysql->host = cfg_get(conn_grp, octstr_imm("host"));
    conf->mysql->port = cfg_get(conn_grp, octstr_imm("port"));
    conf->mysql->username = cfg_get(conn_grp, octstr_imm("username"));
    conf->mysql->password = cfg_get(conn_grp, octstr_imm("password"));
    conf->mysql->database = cfg_get(conn_grp, octstr_imm("database"));
    conf->mysql->socket = cfg_get(conn_grp, octstr_imm("socket"));
    conf->mysql->ssl_ca = cfg_get(conn_grp, octstr_imm("ssl-ca-file"));
    // Relative paths mean what they meant where the command was started,
    // also after "-d" has moved the daemon to "/".
    for (Octstr *path : {conf->mysql->socket, conf->mysql->ssl_ca})
        if (path != nullptr && octstr_len(path) > 0)
            path_make_absolute(path);
    if (conf->mysql->ssl_ca != nullptr)
        check_ca_file(conn_grp, conf->mysql->ssl_ca);
    conf->mysql->connect_timeout = CONNECT_TIMEOUT;
    conf->mysql->io_timeout = IO_TIMEOUT;
    conf->mysql->lock_timeout = LOCK_TIMEOUT;
    Octstr *described = dbpool_mysql_describe(conf->mysql);
    log_debug("tablegate", 0, "TABLEGATE: MySQL: %s, %ld connections, claim-timeout %ld s",
              octstr_get_cstr(described), max_conns, claim_seconds);
    octstr_destroy(described);

    DBPool *pool = store_open_pool("MySQL", DBPOOL_MYSQL, conf, max_conns);
    char info[128];
    {
        DBPoolConn *pc = dbpool_conn_consume(pool);
        snprintf(info, sizeof info, "%s", pc != nullptr ? dbpool_mysql_server_info(pc->conn) : "");
        if (pc != nullptr)
            dbpool_conn_produce(pc);
        if (!tablegate_mysql_version_supported(info))
            log_panic(0,
                      "TABLEGATE: MySQL: server version '%s' is not supported: this store needs "
                      "MariaDB 10.6 or later or MySQL 8.0 or later (FOR UPDATE SKIP LOCKED)",
                      info);
    }

    MysqlStore *my = new (gw_malloc(sizeof(MysqlStore))) MysqlStore();
    my->pool = pool;
    my->claim_seconds = claim_seconds;
    my->textgate_id = cfg_get(grp, octstr_imm("textgate-id"));
    my->claim_token = store_server_claim_token();
    // The token with LIKE's wildcards and the escape character escaped.
    my->claim_pattern = octstr_create("");
    for (long i = 0; i < octstr_len(my->claim_token); ++i) {
        int ch = octstr_get_char(my->claim_token, i);
        if (ch == '%' || ch == '_' || ch == '!')
            octstr_append_char(my->claim_pattern, '!');
        octstr_append_char(my->claim_pattern, ch);
    }
    octstr_append_cstr(my->claim_pattern, "/%");
    my->lost_claims = gwlist_create();
    my->mariadb = strstr(info, "MariaDB") != nullptr;

    TableStoreOps &ops = my->ops;
    ops.type_name = octstr_imm("MySQL");
    ops.configure = configure;
    ops.close_store = close_store;
    ops.fetch_one = fetch_one;
    ops.save_one = save_one;
    ops.fetch_batch = nullptr;
    ops.save_batch = nullptr;
    ops.fetch_window = fetch_window;
    ops.settle_rows = settle_rows;
    // Every sql_id of an AUTO_INCREMENT BIGINT key is an integer.
    ops.unusable_rows = nullptr;
    ops.insert_depth = insert_depth;
    ops.release_window = release_window;
    ops.state = my;
    return &ops;
}

Octstr *tablegate_mysql_quote_ident(const Octstr *name)
{
    Octstr *quoted = octstr_create("`");
    for (long i = 0; i < octstr_len(name); ++i) {
        int ch = octstr_get_char(name, i);
        if (ch == '`')
            octstr_append_char(quoted, '`');
        octstr_append_char(quoted, ch);
    }
    octstr_append_char(quoted, '`');
    return quoted;
}

Octstr *tablegate_mysql_create_sql(const Octstr *table)
{
    return store_server_create_sql(table, dialect);
}
