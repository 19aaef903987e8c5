// Pieces shared by the stores on database servers (PostgreSQL, MySQL): a
// pooled connection held for one operation, the reading of the `tablegate`
// group, the columns a log row writes, the CREATE TABLE and INSERT
// statements generated from the column list in a server's dialect, the
// claim token of the acknowledged mode, the set of rows in flight, the
// thread that extends the claims, the watchdog that cuts the database
// waits at the stop, and the verdicts of the start on the tables (missing
// columns, tables and privileges). How a value travels, as bytes or as
// text, is tablegate/store_values.h's.
//
// Threads: a PooledConn belongs to the thread that made it; the claim
// renewer and the watchdog are started and stopped by the main thread and
// run on threads of their own; the set of rows in flight is shared by the
// feeder, the settling threads and the renewer.
#ifndef TABLEGATE_STORE_SERVER_H
#define TABLEGATE_STORE_SERVER_H

#include <atomic>
#include <cstddef>

#include "basekit/dbpool.h"
#include "basekit/log.h"
#include "basekit/thread.h"
#include "tablegate/store.h"

struct Cfg;
struct CfgGroup;
struct List;
struct Octstr;

// ---- Waits on the server and the stop -----------------------------------
//
// Every pooled connection in use is watched: its socket, the statement it
// runs and since when. Once the store's wait deadline has passed (the
// program stops, tablegate/store.h), the watchdog thread shuts the socket
// of every watched connection, at once and for every connection taken
// afterwards, so that a statement that waits for a lock, for a server that
// does not answer or on a link that passes nothing returns at once: one
// warning line per cut names the statement and how long it had run. The
// connection is broken afterwards and the pool replaces it.

// Starts the watchdog for the store `store` ("PgSQL") whose statement
// lines begin with `driver` ("PGSQL"); main thread, once the store is set
// up. Panics "TABLEGATE: <store>: could not start the thread that watches
// database waits" when it cannot. One watchdog serves every store of the
// process: a second start only counts the store in.
void store_server_watch_start(const char *store, const char *driver);
// Counts a store out; the last one stops the watchdog and waits for it.
// Main thread, after that store's pool is gone.
void store_server_watch_stop(void);

// Watches the connection with socket `fd` (< 0: not watched) until end()
// or the object's end, on the thread that made it.
class ConnWatch {
public:
    explicit ConnWatch(int fd);
    ~ConnWatch() { end(); }
    // Stops watching (before the connection goes back to the pool, where
    // another thread may close its socket); a second call does nothing.
    void end();
    ConnWatch(const ConnWatch &) = delete;
    ConnWatch &operator=(const ConnWatch &) = delete;

private:
    int slot_;
    int outer_; // the thread's previous watch
    bool ended_ = false;
};

// Marks the calling thread's watched connection as running `sql` (on
// `table`, quoted, or null) for the object's life; elapsed() says for how
// long.
class StatementWatch {
public:
    StatementWatch(const Octstr *sql, const Octstr *table);
    ~StatementWatch();
    // The statement is over and the connection's socket is now `fd`: a
    // driver that found the connection lost has closed its socket (-1),
    // whose number another thread may get next, so it is no longer cut.
    void finished(int fd);
    StatementWatch(const StatementWatch &) = delete;
    StatementWatch &operator=(const StatementWatch &) = delete;
    double elapsed() const;

private:
    double started_;
};

// A statement for a log line: "`<its first 72 bytes>'", with "..." when
// it is longer, and " on table <table>" when `table` (quoted) is not null;
// written to `out` (`size` bytes).
void store_server_describe_statement(const Octstr *sql, const Octstr *table, char *out,
                                     size_t size);
// Of the quoted table names `first` and `second`, the one that `sql` names
// first; null when it names neither.
const Octstr *store_server_table_named(const Octstr *sql, const Octstr *first,
                                       const Octstr *second);

// A pooled connection claimed for one operation and given back when the
// scope ends; `db` is null, after the error line `no_conn_line`, when the
// pool gave none (the line kept as the thread's last store error, a
// failure that passes). A connection that broke under a statement goes back too:
// the pool's check finds it broken at the next claim and opens a new one.
// While it is held, its socket (`socket_of`) is watched for the stop.
template <typename Handle> class PooledConn {
public:
    PooledConn(DBPool *pool, const char *no_conn_line, int (*socket_of)(Handle *))
        : pc_(dbpool_conn_consume(pool)),
          watch_(pc_ != nullptr ? socket_of(static_cast<Handle *>(pc_->conn)) : -1)
    {
        if (pc_ == nullptr) {
            // Noted as a failure that passes, so that a narrowing after a
            // row's fault does not take it for one.
            store_note_error(no_conn_line);
            log_error(0, "%s", no_conn_line);
            return;
        }
        db = static_cast<Handle *>(pc_->conn);
    }
    ~PooledConn()
    {
        watch_.end();
        if (pc_ != nullptr)
            dbpool_conn_produce(pc_);
    }
    PooledConn(const PooledConn &) = delete;
    PooledConn &operator=(const PooledConn &) = delete;

    Handle *db = nullptr;

private:
    DBPoolConn *pc_;
    ConnWatch watch_;
};

// ---- Rows in flight -------------------------------------------------------

// The sql_id values of the rows a store handed out in the acknowledged
// mode and has not seen settled: the rows in flight, whose claims the
// renewer extends. A claim of this bridge on a row outside the set is one
// whose rows the feeder never got (a claim statement whose answer was
// lost) or gave up: the store takes such rows again. Thread-safe: the
// feeder adds, the settling threads remove, the renewer reads. Static
// storage serves (it needs no library set-up).
// The depth sample of a server store (insert_depth) reads no more than
// two ends of the primary key and the first rows by it, so that its cost
// does not grow with the table: the depth is the span of the sql_id
// values, max(sql_id) - min(sql_id) + 1, exact when no row is missing in
// between (more when rows in the middle are gone); the oldest `time` is
// the smallest positive one among the first STORE_DEPTH_HEAD_ROWS rows by
// sql_id (the oldest rows, as the rows are taken in sql_id order).
constexpr long STORE_DEPTH_HEAD_ROWS = 100;

class RowsInFlight {
public:
    RowsInFlight();
    ~RowsInFlight();
    RowsInFlight(const RowsInFlight &) = delete;
    RowsInFlight &operator=(const RowsInFlight &) = delete;

    void add(long sql_id);
    void remove(long sql_id);
    bool contains(long sql_id);
    void clear();
    long count();
    // The values in ascending order (new, gw_free them) and their number.
    long *snapshot(long *count);
    // The values as a PostgreSQL array literal "{1,2,3}" (new, the caller's).
    Octstr *array_text();

private:
    long find(long sql_id) const; // the insertion place; caller holds lock_
    Mutex lock_storage_;
    Mutex *lock_;
    long *ids_;
    long count_;
    long cap_;
};

// The `tablegate` group; panics "TABLEGATE: <store>: group 'tablegate' is
// not specified!" without one.
CfgGroup *store_server_tablegate_group(Cfg *cfg, const char *store);
// The value of `key` (new, the caller's); panics "TABLEGATE: <store>:
// directive '<key>' is not specified!" when it is missing.
Octstr *store_server_required_key(CfgGroup *grp, const char *store, const char *key);
// Panics "'sql-insert-table' and 'sql-log-table' in group 'tablegate' name
// the same table '<name>': the bridge would send its own log rows", as the
// SQLite store does.
[[noreturn]] void store_server_same_table_panic(const Octstr *insert_name);
// Whether the group asks for the acknowledged mode (an ack-window above 0).
bool store_server_acknowledged(CfgGroup *grp);

// ---- The tables at the start ---------------------------------------------
//
// A server store reads both tables before it works on them: an existing
// table must have every column the bridge reads (the insert table) or
// writes (the log table) and give the account the privileges the bridge
// uses on it; a missing table is created, and the claim columns added to
// an insert table that lacks them, only where the account may, and only
// at a real start (store_check_only: a check says what a start would make
// in an info line and changes nothing). What cannot work stops the start
// with one panic line naming the table and the column or privilege; the
// check gives the same line. `store` is the store's name in its lines
// ("PgSQL"), `account` the server's name of the session's account.

// The first column that a table of the bridge needs and `names` (its
// columns, Octstrs) lacks: every column for the insert table, every one
// but the unused ones for the log table; null when none is missing.
// `fold_case`: the server compares column names without regard to case.
const char *store_server_missing_column(List *names, bool insert_table, bool fold_case);
// Whether `names` holds `name` (`fold_case` as above).
bool store_server_has_column(List *names, const char *name, bool fold_case);
// Whether `names` holds both claim columns (tablegate_claim and
// tablegate_claim_until).
bool store_server_has_claim_columns(List *names, bool fold_case);

// Panics "TABLEGATE: <store>: <insert|log> table '<table>' has no column
// '<column>'".
[[noreturn]] void store_server_no_column_panic(const char *store, bool insert_table,
                                               const Octstr *table, const char *column);
// Panics "TABLEGATE: <store>: <insert|log> table '<table>' does not exist
// and the account <account> may not create it (<why>)".
[[noreturn]] void store_server_cannot_create_panic(const char *store, bool insert_table,
                                                   const Octstr *table, const Octstr *account,
                                                   const char *why);
// Panics "TABLEGATE: <store>: the account <account> has no <privilege>
// privilege on <insert|log> table '<table>'".
[[noreturn]] void store_server_privilege_panic(const char *store, bool insert_table,
                                               const Octstr *table, const Octstr *account,
                                               const char *privilege);
// Panics "TABLEGATE: <store>: insert table '<table>' has no claim columns
// (tablegate_claim, tablegate_claim_until) and the account <account> may
// not add them (<why>)".
[[noreturn]] void store_server_cannot_add_claims_panic(const char *store, const Octstr *table,
                                                       const Octstr *account, const char *why);
// Panics "TABLEGATE: <store>: could not create or complete the tables:
// <error>" after a statement that makes them failed at a start.
[[noreturn]] void store_server_make_failed_panic(const char *store, const char *error);
// The check's info lines: "TABLEGATE: <store>: <insert|log> table
// '<table>' does not exist; a start creates it" and "TABLEGATE: <store>:
// insert table '<table>' has no claim columns (tablegate_claim,
// tablegate_claim_until); a start adds them".
void store_server_would_create(const char *store, bool insert_table, const Octstr *table);
void store_server_would_add_claims(const char *store, const Octstr *table);
// Whether a log row writes the column: not the row number (the database
// assigns it) nor the unused columns.
bool store_column_written(const StoreColumn &col);

// How a server's SQL writes what the stores generate from the column list.
struct SqlDialect {
    // Returns a name quoted as an identifier (new, the caller's).
    Octstr *(*quote_ident)(const Octstr *name);
    // The server's type of a column, with its NULL clause.
    const char *(*column_type)(const StoreColumn &col);
    // Appended to CREATE TABLE after the column list ("" for none).
    const char *table_options;
    // Placeholders $1, $2, ... (PostgreSQL) rather than ? (MySQL).
    bool numbered_placeholders;
};

// Appends `name` quoted as an identifier of `dialect`.
void store_server_append_ident(Octstr *sql, const char *name, const SqlDialect &dialect);
// The statement that creates a table of the store's columns named `table`
// when it does not exist (new, the caller's); `more`, when not null, is
// added to the column list (", <more>").
Octstr *store_server_create_sql(const Octstr *table, const SqlDialect &dialect,
                                const char *more = nullptr);
// A multi-row INSERT of `rows` log rows into `log_table` (already quoted),
// one placeholder per written column (new, the caller's).
Octstr *store_server_insert_sql(const Octstr *log_table, long rows, const SqlDialect &dialect);

// The claim token of this bridge (new, the caller's): host name, process
// number and a random part, so that a restarted bridge does not take its
// predecessor's claims for its own.
Octstr *store_server_claim_token(void);

// The thread that extends a bridge's claims: calls `renew` every `period`
// seconds until stopped.
class ClaimRenewer {
public:
    // Starts the thread unless it runs; it calls `renew` with `arg` (the
    // store's record). Panics "TABLEGATE: <store>: could not start the
    // thread that extends claims" when it cannot.
    void start(double period, void (*renew)(void *), void *arg, const char *store);
    // Stops the thread and waits for it; nothing when it does not run.
    void stop();

private:
    // The thread's function (its name is the thread's name).
    static void renew_claims(void *self);

    long thread_ = -1;
    std::atomic<bool> stopping_{false};
    double period_ = 0;
    void (*renew_)(void *) = nullptr;
    void *arg_ = nullptr;
};

#endif
