// The MySQL/MariaDB message store: the log table and the insert table on a
// MariaDB (10.6 or later) or MySQL (8.0 or later) server, reached through
// MariaDB Connector/C connections of the library's pool
// (basekit/dbpool_mysql.h). Older servers lack SKIP LOCKED and are refused
// at start-up. Several bridges may share one insert table:
//
// - the default mode takes a row in one transaction that locks exactly one
//   row (FOR UPDATE SKIP LOCKED), deletes it and commits before the message
//   is handed out, so that no two bridges take the same row;
// - the acknowledged mode claims the rows it reads: two columns of the
//   insert table, tablegate_claim (the claiming bridge's token and the
//   claim's number) and tablegate_claim_until (when the claim runs out),
//   set by one UPDATE ... ORDER BY sql_id LIMIT n of its own, whose rows
//   are then read by their tag: claimers lock rows in primary-key order
//   and take no gap locks (READ COMMITTED), settlements delete in sql_id
//   order, so that bridges that claim and settle at the same time do not
//   deadlock (a deadlock's victim is still tried again, with a warning).
//   No other bridge reads a row while its claim runs; a thread of the
//   store extends the bridge's claims on the rows in flight every quarter
//   of `claim-timeout`, so a bridge that dies (or loses its database for
//   longer than that) gives its rows back to the others within
//   `claim-timeout` seconds. close_store releases the claims at once. A
//   claim whose answer was lost is given back on a connection of its own;
//   the bridge's claims on rows that are not in flight are not extended,
//   and come back to it when they run out.
//
// Every statement and lock wait is bounded (read and write time-outs,
// lock_wait_timeout, innodb_lock_wait_timeout), and once the stop deadline
// passes the watchdog of tablegate/store_server.h cuts the connections
// that still wait.
//
// Every value travels as a bound parameter of a prepared statement; only
// the configured table names, quoted as identifiers, are part of statement
// texts. The tables are InnoDB with the utf8mb4 character set.
//
// Each store has a record of its own behind its table (`state`): made by
// tablegate_init_mysql, completed by configure on the main thread and
// read-only afterwards, but for the set of rows in flight (thread-safe),
// and released with everything it owns by close_store. Several stores may
// live in one process, on the same server or on others, sharing nothing.
// Every operation may be called from any thread at the same time, each
// holding one pooled connection for its whole duration.
#ifndef TABLEGATE_TABLEGATE_MYSQL_H
#define TABLEGATE_TABLEGATE_MYSQL_H

#include "tablegate/store.h"

struct Octstr;
struct Cfg;

// The store factory: reads the `tablegate` group's `id` (and
// `textgate-id`), picks the first `mysql-connection` group with that id,
// creates the pool and returns a new store's table (in its record, freed
// by close_store).
// Every failure is a panic: no `tablegate` group, no `id`, no matching
// connection group, a `port`, `max-connections` or `claim-timeout` that is
// not a whole number in its range, a pool without connections, a server too old for SKIP
// LOCKED. Each call makes a store of its own.
TableStoreOps *tablegate_init_mysql(Cfg *cfg);

// Returns the statement that creates a table of the store's columns named
// `table` (quoted as an identifier) when it does not exist, with the MySQL
// types of the columns (new, the caller's).
Octstr *tablegate_mysql_create_sql(const Octstr *table);

// Whether the server that announces itself with `server_info` (the
// version text of its handshake: "10.11.6-MariaDB-0+deb12u1",
// "5.5.5-10.6.12-MariaDB", "8.0.36") offers FOR UPDATE SKIP LOCKED.
bool tablegate_mysql_version_supported(const char *server_info);

// Returns `name` quoted as a MySQL identifier: in backticks, each backtick
// inside doubled (new, the caller's).
Octstr *tablegate_mysql_quote_ident(const Octstr *name);

#endif
