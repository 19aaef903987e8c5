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

#include "tablegate/store.h"

struct Octstr;
struct Cfg;

// The store factory: reads the `tablegate` group's `id` (and `textgate-id`),
// picks the first `sqlite3-connection` group with that id, creates the pool
// and returns the filled table (static, never freed). Every failure is a
// panic: no `tablegate` group, no `id`, no matching connection group, no
// `database`, a negative `max-connections`, a pool without connections.
// Calling it again is allowed only after close_store.
TableStoreOps *tablegate_init_sqlite3(Cfg *cfg);

// Returns the statement that creates a table of the store's columns named
// `table` when it does not exist (new, the caller's).
Octstr *tablegate_sqlite3_create_sql(const Octstr *table);

#endif
