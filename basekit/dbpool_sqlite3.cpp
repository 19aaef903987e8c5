// SQLite3 driver of the database pool.
#include "basekit/dbpool_sqlite3.h"

#include <sqlite3.h>

#include "basekit/gwmem-native.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"

namespace {

// The missing-configuration case returns before any log line, while a failed open is logged twice,
// once with the file name and once with SQLite's reason. On success the bare handle goes out as a
// void pointer, which the operations below cast back to sqlite3.
void *sqlite3_open_conn(const DBConf *db_conf)
{
    if (db_conf == nullptr || db_conf->sqlite3 == nullptr)
        return nullptr;
    const SQLite3Conf *conf = db_conf->sqlite3;
    gw_assert(conf->file != nullptr);

    // The pool hands a connection to one thread at a time, so SQLite's own
    // lock around every call on it would only cost time.
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(octstr_get_cstr(conf->file), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        log_error(0, "SQLite3: can not open or create database file `%s'!",
                  octstr_get_cstr(conf->file));
        // A failed open normally still yields a handle that carries the error. The message has to
        // be read before the close, and the close is needed to release that handle.
        log_error(0, "SQLite3: %s", sqlite3_errmsg(db));
        sqlite3_close(db);
        return nullptr;
    }
    // The time-out is in milliseconds: 5000 lets a statement wait about five seconds for another
    // handle's lock before it fails as busy. With zero or less no wait is set here.
    if (conf->lock_timeout > 0) {
        log_info(0, "SQLite3: Setting lock timeout to %d", conf->lock_timeout);
        sqlite3_busy_timeout(db, conf->lock_timeout);
    }
    log_info(0, "SQLite3: Opened or created database file `%s'.", octstr_get_cstr(conf->file));
    log_info(0, "SQLite3: library version %s.", sqlite3_libversion());
    return db;
}

void sqlite3_close_conn(void *conn)
{
    if (conn == nullptr)
        return;
    // Each pass asks for the handle's first remaining statement. Finalizing it takes it off the
    // handle, so the loop ends once none is left.
    sqlite3 *db = static_cast<sqlite3 *>(conn);
    // Statements that users of the handle kept compiled go with it;
    // otherwise the handle could not be closed.
    while (sqlite3_stmt *stmt = sqlite3_next_stmt(db, nullptr))
        sqlite3_finalize(stmt);
    int rc;
    do {
        rc = sqlite3_close(db);
    } while (rc == SQLITE_BUSY);
    if (rc == SQLITE_ERROR)
        log_error(0, "SQLite3: error while closing database file.");
}

// Only the pointer is tested and no query is run, so 0 does not show that the file can still be
// used.
int sqlite3_check_conn(void *conn) { return conn == nullptr ? -1 : 0; }

void sqlite3_conf_destroy(DBConf *db_conf)
{
    if (db_conf == nullptr)
        return;
    if (db_conf->sqlite3 != nullptr) {
        octstr_destroy(db_conf->sqlite3->file);
        gw_free(db_conf->sqlite3);
    }
    gw_free(db_conf);
}

// Compiles the first statement of `sql` and binds `binds` (Octstr, borrowed
// for the statement's life) as text to placeholders 1, 2, ... Returns the
// statement, or null after an error line (nothing left open).
sqlite3_stmt *prepare(sqlite3 *db, const Octstr *sql, List *binds, bool is_update)
{
    sqlite3_stmt *stmt = nullptr;
    // The length includes the terminating zero byte.
    if (sqlite3_prepare_v2(db, octstr_get_cstr(sql), static_cast<int>(octstr_len(sql) + 1), &stmt,
                           nullptr) != SQLITE_OK) {
        log_error(0, "SQLite3: %s", sqlite3_errmsg(db));
        // After a failed compile stmt is null, which sqlite3_finalize accepts.
        sqlite3_finalize(stmt);
        return nullptr;
    }
    if (is_update)
        log_debug("dbpool.sqlite3", 0, "sqlite3_prepare done");
    if (binds != nullptr) {
        long n = gwlist_len(binds);
        // List positions count from 0 and placeholders from 1, so item 0 goes to placeholder 1. An
        // item beyond the last placeholder makes the bind fail, while placeholders without an item
        // stay NULL.
        for (long i = 0; i < n; i++) {
            const Octstr *val = static_cast<const Octstr *>(gwlist_get(binds, i));
            // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so the
            // strings must stay unchanged until the statement is finalized. Both callers finalize
            // before they return. The length here leaves out the terminating zero, which would
            // otherwise become part of the value.
            if (sqlite3_bind_text(stmt, static_cast<int>(i + 1), octstr_get_cstr(val),
                                  static_cast<int>(octstr_len(val)), SQLITE_STATIC) != SQLITE_OK) {
                log_error(0, "SQLite3: %s", sqlite3_errmsg(db));
                sqlite3_finalize(stmt);
                return nullptr;
            }
        }
    }
    return stmt;
}

// Destructor for the outer list of a result: each of its items is itself a list of Octstr.
void destroy_row(void *row) { gwlist_destroy(static_cast<List *>(row), octstr_destroy_item); }

int sqlite3_select(void *conn, const Octstr *sql, List *binds, List **result)
{
    gw_assert(result != nullptr);
    *result = nullptr;
    gw_assert(conn != nullptr);
    gw_assert(sql != nullptr);
    sqlite3 *db = static_cast<sqlite3 *>(conn);

    sqlite3_stmt *stmt = prepare(db, sql, binds, false);
    if (stmt == nullptr)
        return -1;

    List *rows = gwlist_create();
    int rc;
    // rc outlives the loop because it tells a finished result from a step that failed midway.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        int cols = sqlite3_data_count(stmt);
        log_debug("dbpool.sqlite3", 0, "SQL has %d columns", cols);
        List *row = gwlist_create();
        for (int i = 0; i < cols; i++) {
            // The type is asked for before the text, since reading a column as text may convert
            // it. An integer 42 arrives as "42".
            if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
                gwlist_append(row, octstr_create(""));
            } else {
                // This pointer belongs to SQLite and holds only until the next step or the
                // finalize, so the row gets an Octstr made from it at once.
                const unsigned char *text = sqlite3_column_text(stmt, i);
                gwlist_append(
                    row,
                    octstr_create(text != nullptr ? reinterpret_cast<const char *>(text) : ""));
            }
        }
        gwlist_append(rows, row);
    }
    if (rc != SQLITE_DONE) {
        log_error(0, "SQLite3: %s", sqlite3_errmsg(db));
        // Rows already read are dropped, so a failure after three rows gives the caller no partial
        // result.
        gwlist_destroy(rows, destroy_row);
        sqlite3_finalize(stmt);
        return -1;
    }
    sqlite3_finalize(stmt);
    *result = rows;
    return 0;
}

int sqlite3_update(void *conn, const Octstr *sql, List *binds)
{
    gw_assert(conn != nullptr);
    gw_assert(sql != nullptr);
    sqlite3 *db = static_cast<sqlite3 *>(conn);

    sqlite3_stmt *stmt = prepare(db, sql, binds, true);
    if (stmt == nullptr)
        return -1;
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        log_error(0, "SQLite3: %s", sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        return -1;
    }
    log_debug("dbpool.sqlite3", 0, "sqlite3_step done");
    // The count belongs to the connection, so it is read before another statement can run on this
    // handle. An UPDATE whose condition matches nothing gives 0, not -1.
    int rows = sqlite3_changes(db);
    log_debug("dbpool.sqlite3", 0, "rows processed = %d", rows);
    sqlite3_finalize(stmt);
    return rows;
}

} // namespace

// The entries are matched to the slots by position, and this table is the only way to reach the
// functions above from outside.
const DBOps dbpool_sqlite3_ops = {
    sqlite3_open_conn,    sqlite3_close_conn, sqlite3_check_conn,
    sqlite3_conf_destroy, sqlite3_select,     sqlite3_update,
};
