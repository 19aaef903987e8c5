// The SQLite3 driver of the database pool: its table of operations for
// SQLite 3 database files. A connection handle is the sqlite3 database
// handle itself; each pooled connection is a separate open of the same file,
// with the busy time-out of the configuration. Contention between handles is
// left to SQLite's locking.
//
// Ownership: the configuration (DBConf holding an SQLite3Conf) is allocated
// by whoever creates the pool and released by the table's conf_destroy.
// Select results are new Lists of new rows (Lists of new Octstr) owned by
// the caller; parameter lists are borrowed.
//
// Thread safety: the table is constant; each handle is used by one thread at
// a time.
#ifndef BASEKIT_DBPOOL_SQLITE3_H
#define BASEKIT_DBPOOL_SQLITE3_H

#include "basekit/dbpool.h"

// The SQLite3 operations, in slot order:
// open: a new handle on conf->sqlite3->file (created when missing), or null
//   after error lines (also null, silently, without an SQLite3Conf);
// close: closes a handle, retrying while the database is busy (null: none);
// check: 0 for a non-null handle, -1 for null;
// conf_destroy: destroys the file name and frees both records (null: none);
// select: runs the first statement of the text, parameters bound as text;
//   0 with a new List of rows (SQL NULL as an empty Octstr), or -1 and null;
// update: runs the first statement of the text once; rows changed, or -1
//   (also for a statement that yields rows).
extern const DBOps dbpool_sqlite3_ops;

#endif
