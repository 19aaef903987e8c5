// The MySQL/MariaDB driver of the database pool: its table of operations on
// MariaDB Connector/C connections (which speak to MySQL servers too), and
// the statement runner that the message store uses on them.
//
// A connection handle is a MySQLConnection: the client handle, a flag set
// once the server connection was found lost (the pool's check then reports
// the handle broken and the pool replaces it) and the connection's
// prepared statements, each prepared once and kept until the handle is
// closed. A connection goes over TCP to the host and port, or through the
// server's Unix socket when one is configured (host and port then
// unused). Sessions are opened with the utf8mb4 character set, READ
// COMMITTED isolation, the time zone '+00:00', no automatic reconnect,
// LOAD DATA LOCAL refused, the configured bounds on reads, writes and lock
// waits, and a connect that gives up when the pool's wait deadline passes.
//
// Ownership: the configuration (DBConf holding a MySQLConf) is allocated by
// whoever creates the pool and released by the table's conf_destroy.
// Result rows are new Lists owned by the caller; parameters are borrowed.
//
// Thread safety: the table is constant; each handle is used by one thread at
// a time.
#ifndef BASEKIT_DBPOOL_MYSQL_H
#define BASEKIT_DBPOOL_MYSQL_H

#include <mysql.h>

#include "basekit/dbpool.h"

struct Octstr;
struct List;

// The MySQL operations, in slot order:
// open: a new connection, or null after an error line naming the client
//   library's reason (also null, silently, without a MySQLConf);
// close: closes the prepared statements and the connection (null: none);
// check: 0 while no lost connection has been seen on the handle, -1 after;
// conf_destroy: destroys the strings and frees both records (null: none);
// select: runs the statement with text parameters (?, ?, ...); 0 with a new
//   List of rows (SQL NULL as an empty Octstr), or -1 and null;
// update: runs the statement with text parameters; rows changed, or -1.
extern const DBOps dbpool_mysql_ops;

// The connection settings for a debug line (new, the caller's): every
// configured setting with its value, the password shown as "********".
Octstr *dbpool_mysql_describe(const MySQLConf *conf);

// A value bound to a statement parameter.
enum DBMySQLValueType { DBMYSQL_NULL, DBMYSQL_INTEGER, DBMYSQL_TEXT, DBMYSQL_BYTES };
struct DBMySQLValue {
    DBMySQLValueType type;
    long long integer;    // DBMYSQL_INTEGER
    const char *data;     // DBMYSQL_TEXT, DBMYSQL_BYTES: borrowed
    unsigned long length; // of data
};

// Runs `sql` as a prepared statement of the connection `conn` (a pool
// handle) with the `count` values of `params`. A statement that returns
// rows appends each row to `*rows` (a new List made when *rows is null; a
// row is a List of new Octstr, null for SQL NULL) and returns the number of
// rows; any other returns the number of rows it changed. -1 on failure, the
// reason kept for dbpool_mysql_error (nothing is logged). A failure that
// shows the server connection lost marks the handle broken.
long dbpool_mysql_execute(void *conn, const Octstr *sql, const DBMySQLValue *params, long count,
                          List **rows);
// Runs a statement without values or result rows ("START TRANSACTION",
// "COMMIT", ...): 0, or -1 as dbpool_mysql_execute.
int dbpool_mysql_query(void *conn, const char *sql);
// The text of the connection's last failure ("" when none).
const char *dbpool_mysql_error(void *conn);
// The client or server error number of that failure (0 when none).
unsigned int dbpool_mysql_errno(void *conn);
// The connection's socket, for a thread that must cut it (see
// tablegate/store_server.h); -1 when it has none.
int dbpool_mysql_socket(void *conn);
// Whether the handle has been found to have lost its server connection.
bool dbpool_mysql_is_broken(void *conn);
// The server's version text ("10.11.6-MariaDB-0+deb12u1", "8.0.36"; borrowed).
const char *dbpool_mysql_server_info(void *conn);

// Whether a client or server error number means that the connection to the
// server is gone (server gone away or lost, refused, shut down, killed).
bool dbpool_mysql_connection_lost(unsigned int error_number);

#endif
