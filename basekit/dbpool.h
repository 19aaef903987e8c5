// DBPool: a pool of open database connections of one driver, handed out to
// threads one at a time. The pool knows nothing about SQL: every database
// action goes through the driver's table of six operations (DBOps).
//
// Invariants: `curr_size` counts every DBPoolConn the pool created and has
// not destroyed (idle ones in the queue plus those handed out); it never
// exceeds `max_size` through dbpool_increase. The idle queue has one
// producer registered from creation to the start of destruction, so that
// consumers wait while every connection is handed out.
//
// Ownership: the pool owns its DBConf from dbpool_create on (released
// through the driver's conf_destroy) and its idle connections; a handed-out
// DBPoolConn belongs to its taker until it is produced back. Driver tables
// are static and not owned.
//
// Thread safety: every operation may be called from any thread; the queue's
// user lock serialises the changes of `curr_size`. A handed-out connection
// is used by one thread only. dbpool_destroy must not race with produce.
#ifndef BASEKIT_DBPOOL_H
#define BASEKIT_DBPOOL_H

#include <atomic>
#include <cstdint>

#include "basekit/log.h"

struct Octstr;
struct List;
struct DBPool;

// Type codes of the drivers this build knows.
enum { DBPOOL_MYSQL = 1, DBPOOL_PGSQL = 3, DBPOOL_SQLITE3 = 5 };

// Configuration of the SQLite3 driver: the database file name (given to
// SQLite unchanged) and the busy time-out in milliseconds (0 or less: none).
struct SQLite3Conf {
    Octstr *file;
    int lock_timeout;
};

// Configuration of the PostgreSQL driver: the connection keywords given to
// libpq (null: not passed, so that libpq's environment and service files
// decide), the connect time-out in seconds (0: libpq's own default) and
// the session's bounds in milliseconds (0: the server's setting): every
// statement's run (statement_timeout) and every wait for a lock
// (lock_timeout).
struct PgSQLConf {
    Octstr *host;
    Octstr *port;
    Octstr *username;
    Octstr *password;
    Octstr *database;
    int connect_timeout;
    int statement_timeout;
    int lock_timeout;
};

// Configuration of the MySQL/MariaDB driver: the connection settings given
// to the client library (null: its default; a host of null or "localhost"
// means the server's local socket), the path of the server's Unix socket
// (null: TCP to host and port; set: that socket, host and port unused),
// the file of the certificate authority
// that signs the server's certificate (null: no TLS; set: TLS required, the
// certificate and the host name verified) and the connect time-out in
// seconds (0: the library's own default), the longest wait for the
// server's answer or for the server to take what is sent, in seconds (0:
// the library's default, none), and the session's lock waits in seconds
// (lock_wait_timeout for table locks, innodb_lock_wait_timeout for row
// locks; 0: the server's settings).
struct MySQLConf {
    Octstr *host;
    Octstr *port;
    Octstr *username;
    Octstr *password;
    Octstr *database;
    Octstr *socket;
    Octstr *ssl_ca;
    int connect_timeout;
    int io_timeout;
    int lock_timeout;
};

// Driver configuration holder, one member per driver.
struct DBConf {
    SQLite3Conf *sqlite3;
    PgSQLConf *pgsql;
    MySQLConf *mysql;
};

// The driver's operations, in slot order. Any slot may be null; the pool
// asserts on those it needs.
struct DBOps {
    // A new connection handle, or null when none could be opened.
    void *(*open)(const DBConf *conf);
    // Closes the handle.
    void (*close)(void *conn);
    // 0 when the connection is usable, anything else when not.
    int (*check)(void *conn);
    // Releases the configuration (and the DBConf itself).
    void (*conf_destroy)(DBConf *conf);
    // Runs a query with text parameters (List of Octstr, or null): 0 with a
    // new List of rows, each a List of Octstr, in *result; -1 with null.
    int (*select)(void *conn, const Octstr *sql, List *binds, List **result);
    // Runs a statement with text parameters: rows changed, or -1.
    int (*update)(void *conn, const Octstr *sql, List *binds);
};

// One pooled connection: the driver's handle and the owning pool.
struct DBPoolConn {
    void *conn;
    DBPool *pool;
};

// New pool of driver `db_type` owning `conf`, opening `connections` at once
// (it may come back with fewer, even none: check dbpool_conn_count). Null
// when conf is null (conf is then not released). Panics: an unknown type
// ("Unknown dbpool type defined.").
DBPool *dbpool_create(int db_type, DBConf *conf, unsigned int connections);
// As dbpool_create, with the driver table given directly (for drivers that
// are not built in). Null when conf is null. Panics: db_ops null.
DBPool *dbpool_create_with_ops(int db_type, const DBOps *db_ops, DBConf *conf,
                               unsigned int connections);
// Wakes every thread waiting in dbpool_conn_consume (they get null) and
// waits until they have left, closes the idle connections, releases the
// configuration and frees the pool. Handed-out connections are not closed
// and must not be produced back afterwards. Null does nothing.
void dbpool_destroy(DBPool *p);

// Opens up to `count` connections while fewer than max_size exist; returns
// how many were opened.
unsigned int dbpool_increase(DBPool *p, unsigned int count);
// Closes up to `count` idle connections; returns how many were closed.
unsigned int dbpool_decrease(DBPool *p, unsigned int count);
// The number of idle connections (handed-out ones are not counted).
long dbpool_conn_count(DBPool *p);
// Tests every idle connection and replaces the broken ones; returns the
// number of good connections found plus the number newly opened.
unsigned int dbpool_check(DBPool *p);

// A usable connection, waiting as long as needed (reopening connections
// every 0.1 s while the pool has none); null when max_size is 0 or when the
// pool is destroyed while waiting.
DBPoolConn *dbpool_conn_consume(DBPool *p);
// A moment (gw_monotonic_seconds) after which threads that wait for any
// pool to reopen its connections give up: dbpool_conn_consume then returns
// null instead of trying again, so that a database that is gone cannot hold
// a program's stop. 0 (the default): never. Thread-safe.
void dbpool_set_wait_deadline(double when);
// Whether that moment has passed: drivers that wait for a server outside a
// statement (a connect under way) give up when it has. Thread-safe.
bool dbpool_past_wait_deadline(void);

// What a driver last reported of a failed connect. The pool tries again
// ten times a second while a server is away, so the same failure is an
// error line once a minute and a debug line in between; a connect that
// succeeds starts over. A record in static storage needs no set-up, and
// threads may share it.
struct DBConnectFailures {
    // The failure's text hash in the upper 40 bits, the second of its last
    // error line (modulo 2^24) in the lower 24; 0 when none is remembered.
    std::atomic<uint64_t> last{0};
};
// Whether the failed connect described by `text` at `now`
// (gw_monotonic_seconds) repeats the one last reported as an error less
// than a minute ago; when not, it becomes the one reported. Of threads that
// fail alike at once exactly one gets false.
bool dbpool_connect_failure_repeats(DBConnectFailures *f, const char *text, double now);
// Logs the failed connect described by the printf-style `format`: an error
// line, or a debug line under `place` when it repeats (see above).
void dbpool_log_connect_failure(DBConnectFailures *f, const char *place, const char *format, ...)
    GW_PRINTF(3, 4);
// A connect succeeded: the next failure is an error line again.
void dbpool_connect_succeeded(DBConnectFailures *f);

// Gives the connection back to the end of its pool's queue and wakes one
// waiting consumer.
void dbpool_conn_produce(DBPoolConn *pc);
// Closes the handle (when not null) and frees the record; it must no longer
// be counted by its pool (the pool's own paths do that).
void dbpool_conn_destroy(DBPoolConn *pc);

// The driver's select on the connection's handle: -1 (and *result null)
// when sql or pc is null or the driver has no select.
int dbpool_conn_select(DBPoolConn *pc, const Octstr *sql, List *binds, List **result);
// The driver's update on the connection's handle: -1 when sql or pc is null
// or the driver has no update.
int dbpool_conn_update(DBPoolConn *pc, const Octstr *sql, List *binds);

#endif
