// The PostgreSQL driver of the database pool: its table of operations on
// libpq connections. A connection handle is the PGconn itself, opened with
// PQconnectStartParams from the keywords of the configuration (never a
// connection string put together from them), so that every value reaches
// libpq as it is. Keywords that are not configured are not passed: libpq's
// environment (PGHOST, PGSSLMODE, PGPASSFILE, ...) and its service and
// password files then decide, as for any libpq program.
//
// Every connection asks for TCP keep-alive (idle 10 s, then 3 probes 5 s
// apart) and a TCP user time-out of 20 s, so that a link that stops
// passing packets breaks the connection instead of holding a statement,
// and carries the configured statement_timeout and lock_timeout in its
// startup options. The connect itself is bounded by the connect time-out
// and gives up when the pool's wait deadline passes.
//
// Ownership: the configuration (DBConf holding a PgSQLConf) is allocated by
// whoever creates the pool and released by the table's conf_destroy.
// Select results are new Lists of new rows (Lists of new Octstr) owned by
// the caller; parameter lists are borrowed.
//
// Thread safety: the table is constant; each handle is used by one thread at
// a time.
#ifndef BASEKIT_DBPOOL_PGSQL_H
#define BASEKIT_DBPOOL_PGSQL_H

#include "basekit/dbpool.h"

struct Octstr;

// The PostgreSQL operations, in slot order:
// open: a new connection, or null after an error line naming the server's
//   or libpq's reason (also null, silently, without a PgSQLConf);
// close: PQfinish (null: none);
// check: 0 while the connection's status is CONNECTION_OK, -1 otherwise
//   (a connection lost under a statement is then replaced by the pool);
// conf_destroy: destroys the strings and frees both records (null: none);
// select: runs the statement with text parameters $1, $2, ...; 0 with a new
//   List of rows (SQL NULL as an empty Octstr), or -1 and null;
// update: runs the statement with text parameters; rows changed, or -1.
extern const DBOps dbpool_pgsql_ops;

// The connection settings for a debug line (new, the caller's): every
// configured keyword with its value, the password shown as "********".
Octstr *dbpool_pgsql_describe(const PgSQLConf *conf);

#endif
