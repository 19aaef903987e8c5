// MySQL/MariaDB driver of the database pool.
#include "basekit/dbpool_mysql.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <errmsg.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>

#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/utils.h"

namespace {

// Prepared statements kept per connection: more than the store uses, so
// that none is prepared twice in normal work.
constexpr int STATEMENT_CACHE = 64;
// Bytes fetched per result column in one go; longer values are fetched
// again at their length.
constexpr unsigned long COLUMN_BUFFER = 256;

// One record for the whole process: pools of this driver share it, so the same failure in two
// pools is reported as one, and a success in either clears it.
DBConnectFailures connect_failures;

// A slot is free when sql is null. Both members are set together once a prepare has succeeded and
// cleared together by forget_statement.
struct CachedStatement {
    Octstr *sql;
    MYSQL_STMT *stmt;
};

struct MySQLConnection {
    MYSQL *db;
    // Set by note_error when the connection is lost and not cleared again. mysql_check_conn
    // reports it, which makes the pool drop this connection and close it.
    bool broken;
    CachedStatement statements[STATEMENT_CACHE];
    int next_slot; // the slot that a new statement takes when all are used
    // The text of the latest failure. Success does not clear it, so it has meaning only right
    // after a call that failed.
    char error[512];
    unsigned int error_number;
};

MySQLConnection *handle(void *conn) { return static_cast<MySQLConnection *>(conn); }

void note_error(MySQLConnection *c, unsigned int number, const char *text)
{
    // The text is copied because the library keeps it in the handle or statement, which callers
    // often close next. Text that does not fit is cut short.
    snprintf(c->error, sizeof c->error, "%s (error %u)", text != nullptr ? text : "", number);
    c->error_number = number;
    if (dbpool_mysql_connection_lost(number))
        c->broken = true;
}

// Leaves the slot free for reuse. Must run while the connection is still open, since closing a
// statement also tells the server to drop it.
void forget_statement(CachedStatement *slot)
{
    if (slot->stmt != nullptr)
        mysql_stmt_close(slot->stmt);
    octstr_destroy(slot->sql);
    slot->stmt = nullptr;
    slot->sql = nullptr;
}

// The connection's prepared statement for `sql`, prepared now when it is
// not kept yet; null after a failure (noted).
CachedStatement *statement(MySQLConnection *c, const Octstr *sql)
{
    // Statements are found by their exact text, so SQL that carries its values as literals would
    // take a new slot for each value. Values should be passed as parameters.
    for (CachedStatement &slot : c->statements)
        if (slot.sql != nullptr && octstr_compare(slot.sql, sql) == 0)
            return &slot;
    CachedStatement *slot = nullptr;
    for (CachedStatement &s : c->statements)
        if (s.sql == nullptr && slot == nullptr)
            slot = &s;
    // With the 64 slots in use, a statement is evicted in turn: slot 0 first, then 1, and after 63
    // again 0. The turn ignores how recently a statement was used. Pointers to the evicted slot's
    // statement become invalid.
    if (slot == nullptr) {
        slot = &c->statements[c->next_slot];
        c->next_slot = (c->next_slot + 1) % STATEMENT_CACHE;
        forget_statement(slot);
    }
    // The slot is filled only after the prepare succeeds. A failure therefore leaves it free, even
    // when an older statement was just evicted for it.
    MYSQL_STMT *stmt = mysql_stmt_init(c->db);
    if (stmt == nullptr) {
        note_error(c, mysql_errno(c->db), mysql_error(c->db));
        return nullptr;
    }
    if (mysql_stmt_prepare(stmt, octstr_get_cstr(sql),
                           static_cast<unsigned long>(octstr_len(sql))) != 0) {
        // The error must be read before the close, because its text belongs to the statement.
        note_error(c, mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
        mysql_stmt_close(stmt);
        return nullptr;
    }
    slot->stmt = stmt;
    // The caller keeps its own string, so the cache needs a copy to compare with later.
    slot->sql = octstr_duplicate(sql);
    return slot;
}

// Reads every row of the executed statement's result into *rows; false
// after a failure (noted).
bool fetch_rows(MySQLConnection *c, MYSQL_STMT *stmt, unsigned int columns, List **rows,
                long *count)
{
    // Each column gets a bind, a length, a null flag and a truncation flag, plus 256 bytes in one
    // shared block: column 2 starts at byte 512. The library overwrites these for every row, so
    // values are copied out before the next fetch.
    MYSQL_BIND *binds = static_cast<MYSQL_BIND *>(gw_native_calloc(columns, sizeof(MYSQL_BIND)));
    unsigned long *lengths =
        static_cast<unsigned long *>(gw_native_calloc(columns, sizeof(unsigned long)));
    my_bool *nulls = static_cast<my_bool *>(gw_native_calloc(columns, sizeof(my_bool)));
    my_bool *truncated = static_cast<my_bool *>(gw_native_calloc(columns, sizeof(my_bool)));
    char *buffers = static_cast<char *>(gw_native_malloc(columns * COLUMN_BUFFER));
    for (unsigned int i = 0; i < columns; ++i) {
        // Asking for strings makes the library convert numbers and dates to text, so callers get
        // text for every column type.
        binds[i].buffer_type = MYSQL_TYPE_STRING;
        binds[i].buffer = buffers + i * COLUMN_BUFFER;
        binds[i].buffer_length = COLUMN_BUFFER;
        // Receives the value's real length even when the buffer is too small. That is how the loop
        // below notices a long value.
        binds[i].length = &lengths[i];
        binds[i].is_null = &nulls[i];
        binds[i].error = &truncated[i];
    }
    bool ok = mysql_stmt_bind_result(stmt, binds) == 0;
    // A caller may pass its own list or a null one. The null one becomes a list here even when the
    // result has no rows, so "no rows" and "not run" stay distinct.
    if (ok && *rows == nullptr)
        *rows = gwlist_create();
    while (ok) {
        int got = mysql_stmt_fetch(stmt);
        if (got == MYSQL_NO_DATA)
            break;
        // 1 means an error. MYSQL_DATA_TRUNCATED also counts as a row here, because the long
        // columns are fetched again below.
        if (got == 1) {
            ok = false;
            break;
        }
        List *row = gwlist_create();
        for (unsigned int i = 0; i < columns; ++i) {
            // SQL NULL stays a null item in the row, distinct from a text of length 0.
            // mysql_select replaces it for the generic interface.
            if (nulls[i]) {
                gwlist_append(row, nullptr);
            } else if (lengths[i] <= COLUMN_BUFFER) {
                // A value of exactly 256 bytes still fits, since the length is passed along and no
                // terminator is needed.
                gwlist_append(row, octstr_create_from_data(static_cast<char *>(binds[i].buffer),
                                                           static_cast<long>(lengths[i])));
            } else {
                // Longer than the buffer: fetched again at its full length.
                char *whole = static_cast<char *>(gw_native_malloc(lengths[i]));
                MYSQL_BIND one{};
                unsigned long length = 0;
                one.buffer_type = MYSQL_TYPE_STRING;
                one.buffer = whole;
                one.buffer_length = lengths[i];
                one.length = &length;
                // Reads the column of the current row from offset 0 without moving to the next
                // row. A 1000-byte value gets a 1000-byte buffer this way.
                if (mysql_stmt_fetch_column(stmt, &one, i, 0) != 0)
                    ok = false;
                gwlist_append(row, octstr_create_from_data(whole, static_cast<long>(length)));
                gw_free(whole);
            }
        }
        // The row is appended even when a column failed, so that it belongs to *rows and the
        // caller's clean-up frees it. The loop then ends because ok is false.
        gwlist_append(*rows, row);
        (*count)++;
    }
    if (!ok)
        note_error(c, mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
    // The rows were not buffered by the library, so the result must be released before the
    // connection can take another command. This also discards rows left unread after a failure.
    mysql_stmt_free_result(stmt);
    gw_free(buffers);
    gw_free(truncated);
    gw_free(nulls);
    gw_free(lengths);
    gw_free(binds);
    return ok;
}

// Connects `db` without blocking, so that the pool's wait deadline is seen
// while a server that accepts connections never answers: the client
// library's own connect time-out still bounds the attempt. False after a
// failure (the library's reason in the handle) or when the deadline passed
// (*stopped set).
bool connect_in_steps(MYSQL *db, const MySQLConf *conf, unsigned int port, bool *stopped)
{
    auto cstr = [](const Octstr *os) { return os != nullptr ? octstr_get_cstr(os) : nullptr; };
    MYSQL *ret = nullptr;
    // With a socket the host is left to the library ("localhost"), which
    // then takes the socket.
    const char *host = conf->socket != nullptr ? nullptr : cstr(conf->host);
    // Returns a mask of the events the library waits for, or 0 once the attempt has finished.
    // `ret` then holds the handle on success and null on failure.
    int status =
        mysql_real_connect_start(&ret, db, host, cstr(conf->username), cstr(conf->password),
                                 cstr(conf->database), port, cstr(conf->socket), 0);
    double timer_start = gw_monotonic_seconds();
    // After the deadline: the socket is shut, and the library fails at its
    // next step.
    int steps_after_stop = 0;
    while (status != 0) {
        // Asked anew on every turn, as the library may change sockets between steps, for example
        // when it tries another address of the host.
        int fd = static_cast<int>(mysql_get_socket(db));
        int events = 0;
        if (status & MYSQL_WAIT_READ)
            events |= POLLIN;
        if (status & MYSQL_WAIT_WRITE)
            events |= POLLOUT;
        if (status & MYSQL_WAIT_EXCEPT)
            events |= POLLPRI;
        int ready = 0;
        // Each event waited for is reported as ready, so that the library goes on and meets the
        // closed-down socket. After 100 such steps the loop is left with status still non-zero,
        // which counts as failure.
        if (*stopped) {
            ready = status &
                    (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT | MYSQL_WAIT_TIMEOUT);
            if (++steps_after_stop > 100)
                break;
        } else {
            // In steps of 0.1 s, so that the deadline is seen.
            int got = fd >= 0 && events != 0 ? gwthread_pollfd(fd, events, 0.1)
                                             : (gwthread_sleep(0.1), 0);
            if (got > 0) {
                // A hang-up or error counts as readable and writable, so the library makes its
                // next call and finds the reason itself.
                if (got & (POLLIN | POLLHUP | POLLERR))
                    ready |= status & MYSQL_WAIT_READ;
                if (got & (POLLOUT | POLLHUP | POLLERR))
                    ready |= status & MYSQL_WAIT_WRITE;
                if (got & POLLPRI)
                    ready |= status & MYSQL_WAIT_EXCEPT;
                // Some event arrived that matches nothing waited for. Passing 0 on would tell the
                // library that nothing happened, so it is made to look at the socket.
                if (ready == 0)
                    ready = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
            } else if ((status & MYSQL_WAIT_TIMEOUT) &&
                       (gw_monotonic_seconds() - timer_start) * 1000 >=
                           mysql_get_timeout_value_ms(db)) {
                // Reported only when the library asked for a time limit and it has run out. With a
                // limit of 10000 ms, 9.9 s of waiting is 9900 and polling goes on; at 10 s the
                // library is told.
                ready = MYSQL_WAIT_TIMEOUT;
            } else if (dbpool_past_wait_deadline()) {
                *stopped = true;
                // Shut down but not closed: the descriptor still belongs to the library, which
                // closes it with the handle.
                if (fd >= 0)
                    shutdown(fd, SHUT_RDWR);
                continue;
            } else {
                // Nothing happened within this step: the same status is waited on again, without
                // calling the library and without restarting its timer.
                continue;
            }
        }
        status = mysql_real_connect_cont(&ret, db, ready);
        // The library's time limit applies to each wait, so the clock restarts after each step.
        timer_start = gw_monotonic_seconds();
    }
    // A connect that completes after the stop is refused as well; the caller closes the handle in
    // either case.
    return status == 0 && ret != nullptr && !*stopped;
}

// Opens, configures and sets up one connection; every failure after mysql_init closes the handle
// and returns null. dbpool_increase calls this with the queue's lock held, so a slow connect
// delays other users of that queue.
void *mysql_open_conn(const DBConf *db_conf)
{
    if (db_conf == nullptr || db_conf->mysql == nullptr)
        return nullptr;
    const MySQLConf *conf = db_conf->mysql;
    static std::once_flag library;
    // The library's initialisation is not thread-safe, and several threads may open their first
    // connection at once.
    std::call_once(library, [] { mysql_library_init(0, nullptr, nullptr); });

    MYSQL *db = mysql_init(nullptr);
    if (db == nullptr) {
        log_error(0, "MYSQL: the client library could not allocate a connection");
        return nullptr;
    }
    unsigned int timeout = static_cast<unsigned int>(conf->connect_timeout);
    if (timeout > 0)
        mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // Every read and write on the connection ends: a server that stops
    // answering (or a link that stops passing packets) costs a statement at
    // most io_timeout seconds, after which the connection counts as lost.
    unsigned int io_timeout = static_cast<unsigned int>(conf->io_timeout);
    if (io_timeout > 0) {
        mysql_options(db, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
        mysql_options(db, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
    }
    // Needed for the start and continue calls in connect_in_steps, and must be set before them.
    // Later statements use the ordinary blocking calls.
    mysql_options(db, MYSQL_OPT_NONBLOCK, nullptr);
    unsigned int no_local_files = 0;
    // Turns LOAD DATA LOCAL off, so that the server cannot ask this process to send one of its
    // files.
    mysql_options(db, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
    my_bool no_reconnect = 0;
    // A silent reconnect would lose the session settings made below and the prepared statements.
    // The connection is marked broken instead, and the pool replaces it.
    mysql_options(db, MYSQL_OPT_RECONNECT, &no_reconnect);
    mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(db, MYSQL_OPT_CONNECT_ATTR_ADD, "program_name", "tablegate");
    if (conf->ssl_ca != nullptr) {
        my_bool on = 1;
        mysql_optionsv(db, MYSQL_OPT_SSL_CA, octstr_get_cstr(conf->ssl_ca));
        mysql_optionsv(db, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
        // Makes TLS a requirement; without it the library could fall back to plain text when the
        // server offers none. The cipher is checked again after the connect.
        mysql_optionsv(db, MYSQL_OPT_SSL_ENFORCE, &on);
    }

    // Port 0 means the library's default. Text that does not start with a number also gives 0
    // through atoi.
    unsigned int port = conf->port != nullptr && conf->socket == nullptr
                            ? static_cast<unsigned int>(atoi(octstr_get_cstr(conf->port)))
                            : 0;
    if (conf->socket != nullptr) {
        unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
        mysql_options(db, MYSQL_OPT_PROTOCOL, &protocol);
    }
    bool stopped = false;
    if (!connect_in_steps(db, conf, port, &stopped)) {
        if (stopped)
            dbpool_log_connect_failure(&connect_failures, "dbpool.mysql",
                                       "MYSQL: could not connect to the database: given up: the "
                                       "program is stopping");
        else
            dbpool_log_connect_failure(&connect_failures, "dbpool.mysql",
                                       "MYSQL: could not connect to the database: %s (error %u)",
                                       mysql_error(db), mysql_errno(db));
        // Comes after the log call, which reads its text from this handle. A handle needs closing
        // even when the connect failed.
        mysql_close(db);
        return nullptr;
    }
    if (conf->ssl_ca != nullptr && mysql_get_ssl_cipher(db) == nullptr) {
        log_error(0, "MYSQL: could not connect to the database: the connection is not encrypted "
                     "although ssl-ca-file is set");
        mysql_close(db);
        return nullptr;
    }
    // Strict mode: a value that does not fit is refused, never cut short.
    // Lock waits end after lock_timeout seconds, for table (metadata) and
    // row locks alike, so that a statement fails and is tried again rather
    // than sleeping behind another session's lock.
    char lock_waits[96] = "DO 0";
    // When no limit is set, the "DO 0" above stays as a statement without effect, so the list
    // below needs no special case. The text fits: 61 fixed characters, two numbers of at most 10
    // digits and the terminator make 82 of 96 bytes.
    if (conf->lock_timeout > 0)
        snprintf(lock_waits, sizeof lock_waits,
                 "SET SESSION lock_wait_timeout = %d, innodb_lock_wait_timeout = %d",
                 conf->lock_timeout, conf->lock_timeout);
    // These settings belong to the session, so each new connection needs them. If one fails the
    // connection is dropped, and the pool never hands out one that is only partly set up.
    for (const char *setup :
         {"SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED", "SET time_zone = '+00:00'",
          "SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@sql_mode, ''), 'STRICT_TRANS_TABLES')",
          static_cast<const char *>(lock_waits)}) {
        if (mysql_query(db, setup) != 0) {
            log_error(0, "MYSQL: could not set up the session (%s): %s (error %u)", setup,
                      mysql_error(db), mysql_errno(db));
            mysql_close(db);
            return nullptr;
        }
    }
    MySQLConnection *c = gw_new(MySQLConnection);
    c->db = db;
    // Recorded after the session set-up, so a server that accepts connections but refuses the
    // settings does not reset the failure record.
    dbpool_connect_succeeded(&connect_failures);
    const char *cipher = mysql_get_ssl_cipher(db);
    log_info(0, "MYSQL: connected to database `%s' on %s (server version %s, %s%s).",
             conf->database != nullptr ? octstr_get_cstr(conf->database) : "",
             mysql_get_host_info(db), mysql_get_server_info(db),
             cipher != nullptr ? "TLS " : "no TLS", cipher != nullptr ? cipher : "");
    return c;
}

void mysql_close_conn(void *conn)
{
    if (conn == nullptr)
        return;
    MySQLConnection *c = handle(conn);
    // The statements go first, while the connection they belong to still exists.
    for (CachedStatement &slot : c->statements)
        forget_statement(&slot);
    mysql_close(c->db);
    gw_free(c);
}

// Sends nothing to the server: it reads the flag left by earlier statements. A connection lost
// while idle therefore passes, and is marked broken when its next statement fails.
int mysql_check_conn(void *conn)
{
    if (conn == nullptr)
        return -1;
    return handle(conn)->broken ? -1 : 0;
}

// dbpool_destroy calls this after closing the idle connections. It frees the strings, the settings
// and the holder itself, so the caller must not touch the configuration afterwards.
void mysql_conf_destroy(DBConf *db_conf)
{
    if (db_conf == nullptr)
        return;
    if (db_conf->mysql != nullptr) {
        MySQLConf *c = db_conf->mysql;
        for (Octstr *os :
             {c->host, c->port, c->username, c->password, c->database, c->socket, c->ssl_ca})
            octstr_destroy(os);
        gw_free(c);
    }
    gw_free(db_conf);
}

// The generic operations: every parameter is text.
long run_with_text(void *conn, const Octstr *sql, List *binds, List **rows)
{
    long n = binds != nullptr ? gwlist_len(binds) : 0;
    // Room for at least one value, so that a statement without parameters does not ask for a block
    // of size 0.
    DBMySQLValue *values =
        static_cast<DBMySQLValue *>(gw_native_calloc(n > 0 ? n : 1, sizeof(DBMySQLValue)));
    for (long i = 0; i < n; i++) {
        const Octstr *os = static_cast<const Octstr *>(gwlist_get(binds, i));
        values[i].type = DBMYSQL_TEXT;
        // Points into the caller's strings without copying, so `binds` must stay unchanged until
        // the statement has run.
        values[i].data = octstr_get_cstr(os);
        values[i].length = static_cast<unsigned long>(octstr_len(os));
    }
    long done = dbpool_mysql_execute(conn, sql, values, n, rows);
    gw_free(values);
    // The message is kept in the connection, so it is still there after the values are freed.
    if (done < 0)
        log_error(0, "MYSQL: %s", dbpool_mysql_error(conn));
    return done;
}

int mysql_select(void *conn, const Octstr *sql, List *binds, List **result)
{
    gw_assert(result != nullptr);
    *result = nullptr;
    gw_assert(conn != nullptr);
    gw_assert(sql != nullptr);
    // The list is created up front, so fetch_rows adds to it. A statement that returns no result
    // set then yields an empty list, not null.
    List *rows = gwlist_create();
    if (run_with_text(conn, sql, binds, &rows) < 0) {
        // A failure part way may have left rows already read; they are freed here, and *result
        // stays null as DBOps requires.
        while (List *row = static_cast<List *>(gwlist_extract_first(rows)))
            gwlist_destroy(row, octstr_destroy_item);
        gwlist_destroy(rows, nullptr);
        return -1;
    }
    for (long r = 0; r < gwlist_len(rows); ++r) {
        List *row = static_cast<List *>(gwlist_get(rows, r));
        for (long i = 0; i < gwlist_len(row); ++i)
            if (gwlist_get(row, i) == nullptr) {
                // Delete and insert at the same index keep the column's position and the row's
                // length. Callers of the generic select can then use each item without a null
                // check.
                gwlist_delete(row, i, 1);
                gwlist_insert(row, i, octstr_create(""));
            }
    }
    *result = rows;
    return 0;
}

int mysql_update(void *conn, const Octstr *sql, List *binds)
{
    gw_assert(conn != nullptr);
    gw_assert(sql != nullptr);
    // With null rows, a result set is still read but dropped, and its row count is returned in
    // place of the changed rows.
    return static_cast<int>(run_with_text(conn, sql, binds, nullptr));
}

} // namespace

// The initialisers go by position and must follow the order of DBOps: open, close, check,
// conf_destroy, select, update.
const DBOps dbpool_mysql_ops = {
    mysql_open_conn,    mysql_close_conn, mysql_check_conn,
    mysql_conf_destroy, mysql_select,     mysql_update,
};

// Decides in note_error whether the pool must replace the connection. Other errors, such as a
// duplicate key, leave it in use. A code missing from this list would keep a dead connection in
// the pool.
bool dbpool_mysql_connection_lost(unsigned int error_number)
{
    switch (error_number) {
    case CR_CONNECTION_ERROR:  // 2002: no local socket
    case CR_CONN_HOST_ERROR:   // 2003: nobody listens
    case CR_SERVER_GONE_ERROR: // 2006
    case CR_SERVER_LOST:       // 2013
    case 2055:                 // lost, with the system's reason (MySQL clients)
    case 1053:                 // the server is shutting down
    case 1927:                 // this connection was killed (MariaDB)
    case 4031:                 // disconnected for inactivity (MySQL 8)
        return true;
    default:
        return false;
    }
}

// Runs `sql` through the statement cache. Returns the number of rows read when there is a result
// set, otherwise the number of rows changed, or -1 with the reason kept in the connection. On
// failure *rows may hold a partial list, which the caller must free.
long dbpool_mysql_execute(void *conn, const Octstr *sql, const DBMySQLValue *params, long count,
                          List **rows)
{
    gw_assert(conn != nullptr);
    gw_assert(sql != nullptr);
    MySQLConnection *c = handle(conn);
    CachedStatement *slot = statement(c, sql);
    if (slot == nullptr)
        return -1;
    MYSQL_STMT *stmt = slot->stmt;
    // The library reads one bind per placeholder, so a shorter array would be read past its end.
    // The statement itself is fine and stays cached.
    if (static_cast<long>(mysql_stmt_param_count(stmt)) != count) {
        snprintf(c->error, sizeof c->error, "statement takes %lu values, %ld given",
                 mysql_stmt_param_count(stmt), count);
        return -1;
    }
    MYSQL_BIND *binds = nullptr;
    unsigned long *lengths = nullptr;
    bool ok = true;
    if (count > 0) {
        binds = static_cast<MYSQL_BIND *>(gw_native_calloc(count, sizeof(MYSQL_BIND)));
        lengths = static_cast<unsigned long *>(gw_native_calloc(count, sizeof(unsigned long)));
        for (long i = 0; i < count; ++i) {
            // A reference, not a copy: the binds point into params[i], and the library reads them
            // during the execute.
            const DBMySQLValue &v = params[i];
            MYSQL_BIND &b = binds[i];
            switch (v.type) {
            case DBMYSQL_NULL:
                b.buffer_type = MYSQL_TYPE_NULL;
                break;
            case DBMYSQL_INTEGER:
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                // Sent as a signed 64-bit number, since calloc leaves the bind's is_unsigned flag
                // at 0.
                b.buffer = const_cast<long long *>(&v.integer);
                break;
            case DBMYSQL_TEXT:
            case DBMYSQL_BYTES:
                // Text is sent in the connection's character set; bytes go as a BLOB, which the
                // server does not convert.
                b.buffer_type = v.type == DBMYSQL_TEXT ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
                b.buffer = const_cast<char *>(v.data != nullptr ? v.data : "");
                lengths[i] = v.length;
                b.buffer_length = v.length;
                b.length = &lengths[i];
                break;
            }
        }
        ok = mysql_stmt_bind_param(stmt, binds) == 0;
    }
    ok = ok && mysql_stmt_execute(stmt) == 0;
    long done = -1;
    if (ok) {
        // Metadata exists for statements that produce columns, such as SELECT. Null here leads to
        // the count of changed rows.
        MYSQL_RES *meta = mysql_stmt_result_metadata(stmt);
        if (meta != nullptr) {
            unsigned int columns = mysql_num_fields(meta);
            mysql_free_result(meta);
            long fetched = 0;
            List *ignored = nullptr;
            // Rows must be read even if the caller wants none, or the connection could not take
            // its next command. They then go into `ignored` and are freed just below.
            if (fetch_rows(c, stmt, columns, rows != nullptr ? rows : &ignored, &fetched))
                done = fetched;
            if (ignored != nullptr) {
                while (List *row = static_cast<List *>(gwlist_extract_first(ignored)))
                    gwlist_destroy(row, octstr_destroy_item);
                gwlist_destroy(ignored, nullptr);
            }
        } else {
            // Connected without special flags, the server counts rows really changed: an UPDATE
            // that matches 3 rows, one of which already holds the new value, gives 2.
            done = static_cast<long>(mysql_stmt_affected_rows(stmt));
        }
    } else {
        // Covers failures of bind and execute; fetch_rows notes its own. It must come before
        // forget_statement, which closes the statement that holds the error.
        note_error(c, mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
    }
    gw_free(lengths);
    gw_free(binds);
    // A statement that failed is prepared afresh next time: the failure may
    // have come from a table changed under it.
    if (done < 0)
        forget_statement(slot);
    return done;
}

// Runs plain text outside the statement cache and without parameters. A failure is noted like any
// other, so it can mark the connection broken.
int dbpool_mysql_query(void *conn, const char *sql)
{
    gw_assert(conn != nullptr);
    MySQLConnection *c = handle(conn);
    if (mysql_query(c->db, sql) != 0) {
        note_error(c, mysql_errno(c->db), mysql_error(c->db));
        return -1;
    }
    // Statements such as SELECT GET_LOCK(...) return a row: read and drop it.
    MYSQL_RES *res = mysql_store_result(c->db);
    if (res != nullptr)
        mysql_free_result(res);
    return 0;
}

// Points into the connection: the next failure overwrites the text, and closing the connection
// frees it.
const char *dbpool_mysql_error(void *conn) { return handle(conn)->error; }

unsigned int dbpool_mysql_errno(void *conn) { return handle(conn)->error_number; }

// The descriptor stays the library's: callers may wait on it but must not close it.
int dbpool_mysql_socket(void *conn) { return static_cast<int>(mysql_get_socket(handle(conn)->db)); }

bool dbpool_mysql_is_broken(void *conn) { return handle(conn)->broken; }

const char *dbpool_mysql_server_info(void *conn) { return mysql_get_server_info(handle(conn)->db); }

// Builds a new string for log or error texts, owned by the caller, for example "host=db1 port=3306
// user=app password=********". Settings that are null are left out.
Octstr *dbpool_mysql_describe(const MySQLConf *conf)
{
    struct Setting {
        const char *name;
        const Octstr *value;
    };
    // Through a socket, host and port are not used: not shown.
    bool local = conf->socket != nullptr;
    const Setting settings[] = {{"socket", conf->socket},
                                {"host", local ? nullptr : conf->host},
                                {"port", local ? nullptr : conf->port},
                                {"user", conf->username},
                                {"password", conf->password},
                                {"database", conf->database},
                                {"ssl-ca-file", conf->ssl_ca}};
    Octstr *text = octstr_create("");
    for (const Setting &s : settings) {
        if (s.value == nullptr)
            continue;
        if (octstr_len(text) > 0)
            octstr_append_cstr(text, " ");
        octstr_append_cstr(text, s.name);
        octstr_append_cstr(text, "=");
        // Compares pointers, not texts, so a user name that equals the password is still shown.
        // The mask has a fixed width and does not reveal the password's length.
        if (s.value == conf->password)
            octstr_append_cstr(text, "********");
        else
            octstr_append(text, s.value);
    }
    if (octstr_len(text) == 0)
        octstr_append_cstr(text, "(client library defaults)");
    return text;
}
