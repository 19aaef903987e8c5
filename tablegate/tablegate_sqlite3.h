// The SQLite3 message store: the bridge's database side, reached only
// through its table of operations, TableStoreOps. One SQLite file holds the
// log table (rows written by save_one, marked "MO", "MT" or "DLR") and the
// insert table (rows written by other software and taken one at a time,
// deleted as they are taken, by fetch_one). Connections come from a pool of
// SQLite3 connections opened at start-up.
//
// Each store is a record of its own (its pool, both table names, the
// statement texts, the front-end identity used for rows without boxc_id,
// the lock on its file), so that two stores in one process share nothing.
// The record is made by tablegate_init_sqlite3 and filled by configure on
// the main thread, read-only afterwards, and released with the table by
// close_store. fetch_one and save_one may be called from any thread at the
// same time: each call holds one pooled connection for its whole duration.
#ifndef TABLEGATE_TABLEGATE_SQLITE3_H
#define TABLEGATE_TABLEGATE_SQLITE3_H

#include "tablegate/store.h"

struct Octstr;
struct Cfg;

// The store factory: reads the `tablegate` group's `id` (and `textgate-id`),
// picks the first `sqlite3-connection` group with that id, creates the pool
// and returns the filled table of a new store (released by its
// close_store). Every failure is a panic: no `tablegate` group, no `id`, no
// matching connection group, no `database`, a negative `max-connections`,
// a pool without connections, a file another store holds.
TableStoreOps *tablegate_init_sqlite3(Cfg *cfg);

// Returns the statement that creates a table of the store's columns named
// `table` when it does not exist (new, the caller's).
Octstr *tablegate_sqlite3_create_sql(const Octstr *table);

#endif
