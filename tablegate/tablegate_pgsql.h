// The PostgreSQL message store: the log table and the insert table on a
// PostgreSQL server, reached through libpq connections of the library's
// pool (basekit/dbpool_pgsql.h). Several bridges may share one insert
// table:
//
// - the default mode takes a row with one statement that deletes exactly
//   one row and returns it, skipping rows that other transactions hold
//   (FOR UPDATE SKIP LOCKED), so that no two bridges take the same row;
// - the acknowledged mode claims the rows it reads: two columns of the
//   insert table, tablegate_claim (the claiming bridge's token) and
//   tablegate_claim_until (when the claim runs out), set in the statement
//   that reads them. No other bridge reads a row while its claim runs; a
//   thread of the store extends the bridge's claims on the rows in flight
//   every quarter of `claim-timeout`, so a bridge that dies (or loses its
//   database for longer than that) gives its rows back to the others within
//   `claim-timeout` seconds. close_store releases the claims at once. A
//   claim statement whose connection broke (its answer may be lost although
//   it was committed) is given back on a connection of its own, and the bridge
//   takes its own claims on rows that are not in flight again.
//
// A settlement deletes the rows it takes and writes their log rows in one
// statement; the statements the feeder, the log writer and the renewer run
// are prepared once on each connection.
//
// Every statement and lock wait is bounded (statement_timeout,
// lock_timeout, TCP keep-alive on the connections), and once the stop
// deadline passes the watchdog of tablegate/store_server.h cuts the
// connections that still wait.
//
// Each store keeps its state in a record of its own (its pool, table names,
// statements, claim token and renewer, rows in flight), so that two stores
// in one process share nothing but the process-wide watchdog. The record
// is set by tablegate_init_pgsql and configure on the main thread and
// read-only afterwards, but for the set of rows in flight (thread-safe);
// every operation may be called from any thread at the same time, each
// holding one pooled connection for its whole duration; the claim renewer
// runs on a thread of its own per store.
//
// With `notify-channel` set, a thread of the store LISTENs on that channel
// on a connection of its own (not the pool's) and wakes the feeder's
// wait_for_rows through a pipe; the trigger that notifies the channel on
// INSERT is made at configure only with `notify-trigger`, and never
// dropped.
#ifndef TABLEGATE_TABLEGATE_PGSQL_H
#define TABLEGATE_TABLEGATE_PGSQL_H

#include "tablegate/store.h"

struct Octstr;
struct List;
struct Cfg;

// The store factory: reads the `tablegate` group's `id` (and
// `textgate-id`), picks the first `pgsql-connection` group with that id,
// creates the pool and returns the table of a new store, whose record
// close_store releases with it. Every failure is a panic: no `tablegate`
// group, no `id`, no matching connection group, a negative
// `max-connections` or `claim-timeout`, a pool without connections. Each
// call makes a store of its own.
TableStoreOps *tablegate_init_pgsql(Cfg *cfg);

// Returns the statement that creates a table of the store's columns named
// `table` (quoted as an identifier) when it does not exist, with the
// PostgreSQL types of the columns (new, the caller's).
Octstr *tablegate_pgsql_create_sql(const Octstr *table);

// Returns the statement by which the acknowledged mode claims rows of the
// insert table `table` (quoted as an identifier) and reads them: $1 the
// claim token, $2 the claim's seconds, $3 the most rows, $4 the rows in
// flight as an array; it returns the claimed rows' columns, sql_id first
// (new, the caller's). Its rows are found through the partial indexes that
// configure adds to the insert table.
Octstr *tablegate_pgsql_claim_sql(const Octstr *table);
// Returns the statement by which a settlement deletes the rows it takes
// from the insert table `insert_table` and writes their log rows into
// `log_table` (both quoted as identifiers), in one statement and for
// tables of the store's own column types: $1 the sql_id values of the rows
// taken, as an array; $2 the key of each log row, the sql_id of its row or
// NULL for a log row of no row (a log row whose row was not deleted is
// not written); from $3 on one array per written column, in table order,
// the rows in array order (new, the caller's).
Octstr *tablegate_pgsql_settle_sql(const Octstr *insert_table, const Octstr *log_table);
// Returns the statements that make the claim columns' indexes of the
// insert table `name` (unquoted), each when it does not exist, in a List
// of new Octstrs (the caller's).
List *tablegate_pgsql_claim_index_sql(const Octstr *name);
// Returns `name` quoted as an SQL identifier: in double quotes, each double
// quote inside doubled (new, the caller's).
Octstr *tablegate_pgsql_quote_ident(const Octstr *name);

#endif
