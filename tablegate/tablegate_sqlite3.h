// The SQLite3 message store: the bridge's database side, reached only
// through its table of operations, TableStoreOps. One SQLite file holds the
// log table (rows written by save_one, marked "MO", "MT" or "DLR") and the
// insert table (rows written by other software and taken one at a time,
// deleted as they are taken, by fetch_one). Connections come from a pool of
// SQLite3 connections opened at start-up.
//
// The store's state (the pool, both table names, the front-end identity
// used for rows without boxc_id) is set by tablegate_init_sqlite3 and
// configure on the main thread and read-only afterwards. fetch_one and
// save_one may be called from any thread at the same time: each call holds
// one pooled connection for its whole duration. The table and the type name
// live until the process ends; close_store releases the pool only.
#ifndef TABLEGATE_TABLEGATE_SQLITE3_H
#define TABLEGATE_TABLEGATE_SQLITE3_H

struct Octstr;
struct List;
struct Cfg;
struct Msg;

// The store's table of operations, in slot order. A slot a store does not
// offer is null (the SQLite3 store leaves both batch slots null).
struct TableStoreOps {
    // Names the store kind ("Sqlite3"); owned by the store.
    Octstr *type_name;
    // Reads the table names from the `tablegate` group and creates both
    // tables when they do not exist. Panics: no `tablegate` group, a missing
    // table name (naming the key).
    void (*configure)(Cfg *cfg);
    // Destroys the pool; no store operation may run during or after it.
    void (*close_store)(void);
    // Takes one row of the insert table and returns it as a new `sms` Msg
    // (the caller's), the row deleted; null when the table is empty, the
    // pool gives no connection or the statement fails (the row then stays).
    Msg *(*fetch_one)(void);
    // Inserts one row for `msg` (an `sms`, borrowed) into the log table with
    // the direction word `momt`; failures are logged and the row is lost.
    void (*save_one)(const Msg *msg, const Octstr *momt);
    // Moves up to `limit` messages into `fetched`; returns how many.
    long (*fetch_batch)(List *fetched, long limit);
    // Logs (when save_mt is set) and takes every message out of `msgs`.
    void (*save_batch)(List *msgs, const Octstr *momt, int save_mt);
};

// The store factory: reads the `tablegate` group's `id` (and `textgate-id`),
// picks the first `sqlite3-connection` group with that id, creates the pool
// and returns the filled table (static, never freed). Every failure is a
// panic: no `tablegate` group, no `id`, no matching connection group, no
// `database`, a negative `max-connections`, a pool without connections.
// Calling it again is allowed only after close_store.
TableStoreOps *tablegate_init_sqlite3(Cfg *cfg);

#endif
