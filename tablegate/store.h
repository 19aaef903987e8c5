// The message store behind the bridge: its table of operations
// (TableStoreOps) and the calls through which the rest of the bridge uses
// it, the column list that every store shares, the start that every
// store's factory shares, and the store factory that picks a store from
// the configuration.
//
// A store keeps two tables with the same columns (tablegate/store-decl.h):
// the log table, into which the bridge writes the MO, MT and DLR messages
// it is told to log, and the insert table, from which the feeder takes
// outgoing messages. The store's state is set at start-up on the main
// thread and read-only afterwards; fetch_one is called by the feeder
// thread, save_one by the feeder and every relay thread at the same time.
#ifndef TABLEGATE_STORE_H
#define TABLEGATE_STORE_H

#include "basekit/gwthread.h"
#include "gw/msg.h"

struct Octstr;
struct List;
struct Cfg;
struct CfgGroup;

// The store's table of operations, in slot order, and the store itself:
// every operation is given the table it was reached through, and the
// store keeps its state in its own record behind `state`, so that a store
// can be wrapped (tests/support/fault_store.h) or made twice without the
// two sharing anything. A slot a store does not offer is null (the SQLite3
// store leaves both batch slots null).
struct TableStoreOps {
    // Names the store kind ("Sqlite3"); owned by the store.
    Octstr *type_name;
    // Reads the table names from the `tablegate` group and creates both
    // tables when they do not exist. Panics: no `tablegate` group, a missing
    // table name (naming the key).
    void (*configure)(const TableStoreOps *store, Cfg *cfg);
    // Releases the store's connections and its record; no store operation
    // may run during or after it.
    void (*close_store)(const TableStoreOps *store);
    // Takes one row of the insert table and returns it as a new `sms` Msg
    // (the caller's), the row deleted; null when the table is empty, the
    // store has no connection or the statement fails (the row then stays).
    Msg *(*fetch_one)(const TableStoreOps *store);
    // Inserts one row for `msg` (an `sms`, borrowed) into the log table with
    // the direction word `momt`. 0, or -1 after an error line (the row is
    // not written).
    int (*save_one)(const TableStoreOps *store, const Msg *msg, const Octstr *momt);
    // Moves up to `limit` messages into `fetched`; returns how many.
    long (*fetch_batch)(const TableStoreOps *store, List *fetched, long limit);
    // Logs (when save_mt is set) and takes every message out of `msgs`.
    void (*save_batch)(const TableStoreOps *store, List *msgs, const Octstr *momt, int save_mt);

    // The acknowledged mode, where a row stays in the insert table until the
    // core has acknowledged its message.
    // Reads up to `limit` rows with an integer sql_id above `after`, in
    // sql_id order, without taking them (a store shared by several bridges
    // claims them instead and may read claimable rows whatever `after`
    // says, see tablegate/tablegate_pgsql.h): appends a new StoreRow (the
    // caller's, with its message) per row to `rows`; returns how many, or
    // -1 when the read failed.
    long (*fetch_window)(const TableStoreOps *store, List *rows, long after, long limit);
    // In one transaction, for every StoreRow in `rows` (borrowed): deletes
    // its insert-table row when `take` is set and writes its log row when it
    // carries a message (in its log form). 0, or -1 when nothing changed.
    int (*settle_rows)(const TableStoreOps *store, List *rows);
    // Appends up to `limit` new Octstrs naming the sql_id values of rows
    // that have no integer sql_id (they can be neither taken nor deleted);
    // returns how many.
    long (*unusable_rows)(const TableStoreOps *store, List *ids, long limit);
    // Counts the insert table's rows: how many, or -1 when the count
    // failed; *oldest_time is the smallest positive `time` among them (0
    // when none has one). Null when the store cannot count.
    long (*insert_depth)(const TableStoreOps *store, long *oldest_time);
    // The feeder holds none of the rows fetch_window gave it any more (it
    // lost its core connection and reads the window again): a store that
    // claims rows gives back this bridge's claims, so that the next
    // fetch_window returns them at once. Null when the store has nothing to
    // give back.
    void (*release_window)(const TableStoreOps *store);
    // The feeder found the insert table empty: waits up to `seconds` for a
    // sign that rows may have come since (a cheap look that reads no row,
    // such as SQLite's data_version or a PostgreSQL notification), looking
    // at most once every `step` seconds and not before `step` has passed.
    // true when they may have, and the table is worth reading; false when
    // the time passed without a sign. Cut short by gwthread_wakeup. Feeder
    // thread only. Null when the store has no such look.
    bool (*wait_for_rows)(const TableStoreOps *store, double seconds, double step);

    // The store's own record (its connections, table names and statements),
    // made by its factory and released by close_store; only the store's
    // operations look inside it.
    void *state;
};

// The calls into a store. Every caller goes through these rather than the
// slots, so that the policy for an operation a store does not offer lives
// here: a missing fetch_batch takes nothing (0), a missing save_batch
// leaves `msgs` as it is, a missing unusable_rows finds none (0), a
// missing insert_depth reports a count that failed (-1, *oldest_time 0),
// a missing release_window has nothing to give back, and a missing
// wait_for_rows sleeps one step and says that rows may have come (the
// feeder then reads the table after every step). The operations
// every store offers (configure, close_store, fetch_one, save_one,
// fetch_window, settle_rows) are called as they are.
inline void store_configure(const TableStoreOps *store, Cfg *cfg) { store->configure(store, cfg); }
inline void store_close(const TableStoreOps *store) { store->close_store(store); }
inline Msg *store_fetch_one(const TableStoreOps *store) { return store->fetch_one(store); }
inline int store_save_one(const TableStoreOps *store, const Msg *msg, const Octstr *momt)
{
    return store->save_one(store, msg, momt);
}
// Whether the store offers both batch operations (the feeder's batch mode).
inline bool store_has_batches(const TableStoreOps *store)
{
    return store->fetch_batch != nullptr && store->save_batch != nullptr;
}
inline long store_fetch_batch(const TableStoreOps *store, List *fetched, long limit)
{
    return store->fetch_batch != nullptr ? store->fetch_batch(store, fetched, limit) : 0;
}
inline void store_save_batch(const TableStoreOps *store, List *msgs, const Octstr *momt,
                             int save_mt)
{
    if (store->save_batch != nullptr)
        store->save_batch(store, msgs, momt, save_mt);
}
inline long store_fetch_window(const TableStoreOps *store, List *rows, long after, long limit)
{
    return store->fetch_window(store, rows, after, limit);
}
inline int store_settle_rows(const TableStoreOps *store, List *rows)
{
    return store->settle_rows(store, rows);
}
// Whether the store can name rows it cannot take (rows without an integer
// sql_id); one that cannot has none.
inline bool store_has_unusable_rows(const TableStoreOps *store)
{
    return store->unusable_rows != nullptr;
}
inline long store_unusable_rows(const TableStoreOps *store, List *ids, long limit)
{
    return store->unusable_rows != nullptr ? store->unusable_rows(store, ids, limit) : 0;
}
// Whether the store can count its insert table.
inline bool store_has_insert_depth(const TableStoreOps *store)
{
    return store->insert_depth != nullptr;
}
inline long store_insert_depth(const TableStoreOps *store, long *oldest_time)
{
    *oldest_time = 0;
    return store->insert_depth != nullptr ? store->insert_depth(store, oldest_time) : -1;
}
inline void store_release_window(const TableStoreOps *store)
{
    if (store->release_window != nullptr)
        store->release_window(store);
}
inline bool store_wait_for_rows(const TableStoreOps *store, double seconds, double step)
{
    if (store->wait_for_rows != nullptr)
        return store->wait_for_rows(store, seconds, step);
    gwthread_sleep(step < seconds ? step : seconds);
    return true;
}

// A row of the insert table as read (its number and its message), or one
// change of a write batch: with `take` set, the insert-table row `sql_id`
// is deleted; a message, when present, is written as a log row with the
// direction word `momt` ("MT" when null).
struct StoreRow {
    long sql_id;
    int take;
    Msg *msg;
    const Octstr *momt; // borrowed, an immutable string
};

// Releases a StoreRow and its message (a List item destructor). Null does
// nothing.
void store_row_destroy(void *row);

// The sql_id of the row the calling thread's last fetch_one took, so that
// the feeder can name a row it drops: a store's fetch_one notes it with
// store_note_taken before it hands out the row's message; store_taken_row
// returns it and forgets it (-1 when none was noted since).
void store_note_taken(long sql_id);
long store_taken_row(void);

// Error reporting of the calling thread's store operations: with quiet
// set, failures are not logged, only kept; store_last_error returns the
// text of the thread's last failure (borrowed until its next failure; ""
// when none).
void store_set_quiet(bool quiet);
bool store_is_quiet(void);
const char *store_last_error(void);
void store_note_error(const char *text);

// What the calling thread's last failure says about trying again. A
// failure that passes (a lock, I/O, a server that is away) may succeed
// later with the same rows; one that a row's values cause (bad encoding, a
// value too long or out of range, a constraint) comes back every time the
// same row is written. store_note_error notes a failure that passes; a
// store that recognises a row's fault notes it with store_note_row_error.
enum StoreErrorClass { STORE_ERROR_PASSES, STORE_ERROR_ROW };
void store_note_row_error(const char *text);
StoreErrorClass store_last_error_class(void);

// The class of a failure by the server's code: a PostgreSQL SQLSTATE (five
// characters; classes 22, data exceptions, and 23, constraints, are a
// row's fault), a MySQL/MariaDB error number, a SQLite result code
// (primary or extended).
StoreErrorClass store_error_class_pgsql(const char *sqlstate);
StoreErrorClass store_error_class_mysql(unsigned int number);
StoreErrorClass store_error_class_sqlite3(int code);

// Whether the program only checks its configuration (--check): a store
// then looks at the database as a start would, says what a start would
// create or add, and changes nothing (no table, no file, no lock). Set on
// the main thread before the store is made; read by the stores during
// start-up.
void store_set_check_only(bool check_only);
bool store_check_only(void);

// A moment (monotonic seconds, 0 for none) after which the store's waits
// for database locks give up at once, the pool stops reconnecting and the
// server stores cut the connections that still wait
// (tablegate/store_server.h): set at shutdown, so that a locked database,
// a server that does not answer or a dead link cannot hold the stop.
// Thread-safe.
void store_set_wait_deadline(double when);
double store_wait_deadline(void);
// Registers the function called (on the setting thread) each time the
// deadline is set, so that a store's watchdog can act on it; null removes
// it. Main thread.
void store_on_wait_deadline(void (*changed)(void));

// What a column holds (see tablegate/store-decl.h).
enum StoreColumnKind {
    STORE_COL_ROWID,
    STORE_COL_MOMT,
    STORE_COL_OCTSTR,
    STORE_COL_INTEGER,
    STORE_COL_UNUSED
};

using SmsFields = decltype(Msg::sms);

// One column of both tables: its name, its SQLite type, what it holds and,
// for a message field, the member (the other member pointer is null).
struct StoreColumn {
    const char *name;
    const char *sqlite_type;
    StoreColumnKind kind;
    long SmsFields::*int_field;
    Octstr *SmsFields::*str_field;
};

// The columns in table order, expanded from tablegate/store-decl.h.
extern const StoreColumn store_columns[];
extern const int store_column_count;

// Returns the column names in table order joined by ", " (new, the
// caller's): the SELECT list of a fetch.
Octstr *store_select_list(void);
// Returns the column names written by an insert (every column but the
// unused ones) joined by ", " (new, the caller's).
Octstr *store_insert_list(void);

// The first connection group of kind `kind` ("sqlite3-connection", ...)
// whose `id` is `id` (borrowed, owned by `cfg`), or null when none is.
CfgGroup *store_connection_group(Cfg *cfg, const char *kind, const Octstr *id);

// What every store's factory starts with, each failure a panic that names
// the store (`store`, "Sqlite3", "PgSQL", "MySQL"). store_tablegate_group:
// the single `tablegate` group ("TABLEGATE: <store>: group 'tablegate' is
// not specified!"). store_find_connection: that group's `id` ("...
// directive 'id' is not specified!") names the first connection group of
// `kind` with that `id` ("... connection settings for id '<id>' are not
// specified!"); *tablegate_grp is set to the `tablegate` group. Both
// groups are borrowed, owned by `cfg`.
CfgGroup *store_tablegate_group(Cfg *cfg, const char *store);
CfgGroup *store_find_connection(Cfg *cfg, const char *store, const char *kind,
                                CfgGroup **tablegate_grp);
// Creates the store's pool of `connections` connections of `db_type`
// (taking `conf`); a pool without a connection is the panic "TABLEGATE:
// <store>: database pool has no connections!".
struct DBConf;
struct DBPool;
DBPool *store_open_pool(const char *store, int db_type, DBConf *conf, long connections);

// The store factory: picks the store that the `tablegate` group's `id`
// names, creates a new store of that kind and returns its table (the
// caller's, released with store_close); null when the configuration names
// no store kind that this program knows. Each store panics on its own
// configuration faults.
TableStoreOps *tablegate_store_create(Cfg *cfg);

#endif
