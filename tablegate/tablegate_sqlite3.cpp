// SQLite3 message store: the log table and the insert table in one SQLite
// file, worked on directly through the handles of a pool of SQLite3
// connections. Every value that comes from a message or a row travels as a
// bound parameter; only the configured table names are part of statement
// texts.
#include "tablegate/tablegate_sqlite3.h"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include <sqlite3.h>

#include "basekit/cfg.h"
#include "basekit/dbpool.h"
#include "basekit/gwmem-native.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "gw/msg.h"

namespace {

constexpr const char no_conn_msg[] = "SQLITE3: Database pool got no connection! DB update failed!";

// Store state: written by the factory and configure on the main thread,
// read-only while the store is in use.
DBPool *pool;
Octstr *log_table;
Octstr *insert_table;
Octstr *textgate_id;
// The statement texts with the table names in place, built by configure.
Octstr *select_text;
Octstr *delete_text;
Octstr *insert_text;

TableStoreOps store_ops;

// Runs `sql` with sqlite3_exec; the number of changed rows, or -1 after
// an error line.
long sqlite3_update(sqlite3 *db, const Octstr *sql)
{
    char *errmsg = nullptr;
    if (sqlite3_exec(db, octstr_get_cstr(sql), nullptr, nullptr, &errmsg) != SQLITE_OK) {
        log_error(0, "SQLITE3: %s", errmsg != nullptr ? errmsg : sqlite3_errmsg(db));
        sqlite3_free(errmsg);
        return -1;
    }
    return sqlite3_changes(db);
}

// Compiles the query `sql`; the statement, or null after an error line.
sqlite3_stmt *sqlite3_select(sqlite3 *db, const Octstr *sql)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, octstr_get_cstr(sql), static_cast<int>(octstr_len(sql)), &stmt,
                           nullptr) != SQLITE_OK) {
        log_error(0, "SQLITE3: Could not compile query: %s", sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return stmt;
}

// Compiles a statement with parameters; the statement, or null after an
// error line.
sqlite3_stmt *prepare(sqlite3 *db, const Octstr *sql)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, octstr_get_cstr(sql), static_cast<int>(octstr_len(sql)), &stmt,
                           nullptr) != SQLITE_OK) {
        log_error(0, "SQLITE3: %s", sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return stmt;
}

// Runs a prepared statement to its end and finalises it; the number of
// changed rows, or -1 after an error line.
long run_prepared(sqlite3 *db, sqlite3_stmt *stmt)
{
    long changes = -1;
    if (sqlite3_step(stmt) == SQLITE_DONE)
        changes = sqlite3_changes(db);
    else
        log_error(0, "SQLITE3: %s", sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    return changes;
}

// Binds a message string: null or empty as NULL, anything else as text of
// exactly its bytes (the string outlives the statement).
int bind_string(sqlite3_stmt *stmt, int pos, const Octstr *os)
{
    if (os == nullptr || octstr_len(os) == 0)
        return sqlite3_bind_null(stmt, pos);
    return sqlite3_bind_text(stmt, pos, octstr_get_cstr(os), static_cast<int>(octstr_len(os)),
                             SQLITE_STATIC);
}

// Binds a message integer: -1 ("not set") as NULL.
int bind_integer(sqlite3_stmt *stmt, int pos, long value)
{
    if (value == -1)
        return sqlite3_bind_null(stmt, pos);
    return sqlite3_bind_int64(stmt, pos, static_cast<sqlite3_int64>(value));
}

// A column in its text form as a new Octstr; SQL NULL gives "".
Octstr *column_string(sqlite3_stmt *stmt, int pos)
{
    const unsigned char *text = sqlite3_column_text(stmt, pos);
    if (text == nullptr)
        return octstr_create("");
    return octstr_create_from_data(reinterpret_cast<const char *>(text),
                                   sqlite3_column_bytes(stmt, pos));
}

// A column's leading decimal number, read as atol reads text; NULL gives -1.
long column_integer(sqlite3_stmt *stmt, int pos)
{
    if (sqlite3_column_type(stmt, pos) == SQLITE_NULL)
        return -1;
    const unsigned char *text = sqlite3_column_text(stmt, pos);
    return text == nullptr ? 0 : atol(reinterpret_cast<const char *>(text));
}

// The current row of the insert-table query (every column, in table
// order) as a new `sms` message.
Msg *row_to_msg(sqlite3_stmt *stmt)
{
    Msg *msg = msg_create(sms);
    for (int pos = 0; pos < store_column_count; ++pos) {
        const StoreColumn &col = store_columns[pos];
        if (col.kind == STORE_COL_INTEGER) {
            msg->sms.*col.int_field = column_integer(stmt, pos);
        } else if (col.kind != STORE_COL_OCTSTR) {
            continue;
        } else if (col.str_field == &SmsFields::boxc_id &&
                   sqlite3_column_type(stmt, pos) == SQLITE_NULL) {
            msg->sms.boxc_id = octstr_duplicate(textgate_id);
        } else {
            msg->sms.*col.str_field = column_string(stmt, pos);
        }
    }
    return msg;
}

// The statements with a table name in place (new, the caller's).
Octstr *select_sql(const Octstr *table)
{
    Octstr *list = store_select_list();
    Octstr *sql = octstr_format("SELECT %S FROM %S LIMIT 0,1", list, table);
    octstr_destroy(list);
    return sql;
}

Octstr *insert_sql(const Octstr *table)
{
    Octstr *list = store_insert_list();
    Octstr *values = octstr_create("");
    for (int i = 0; i < store_column_count; ++i) {
        const StoreColumn &col = store_columns[i];
        if (col.kind == STORE_COL_UNUSED)
            continue;
        if (octstr_len(values) > 0)
            octstr_append_cstr(values, ", ");
        // The database numbers the row.
        octstr_append_cstr(values, col.kind == STORE_COL_ROWID ? "NULL" : "?");
    }
    Octstr *sql = octstr_format("INSERT INTO %S (%S) VALUES (%S)", table, list, values);
    octstr_destroy(list);
    octstr_destroy(values);
    return sql;
}

// Ends the transaction opened by fetch_one without keeping its changes.
void rollback(sqlite3 *db)
{
    if (sqlite3_get_autocommit(db) == 0)
        sqlite3_update(db, octstr_imm("ROLLBACK"));
}

CfgGroup *tablegate_group(Cfg *cfg)
{
    CfgGroup *grp = cfg_get_single_group(cfg, octstr_imm("tablegate"));
    if (grp == nullptr)
        log_panic(0, "TABLEGATE: Sqlite3: group 'tablegate' is not specified!");
    return grp;
}

Octstr *required_key(CfgGroup *grp, const char *key)
{
    Octstr *value = cfg_get(grp, octstr_imm(key));
    if (value == nullptr)
        log_panic(0, "TABLEGATE: Sqlite3: directive '%s' is not specified!", key);
    return value;
}

void configure(Cfg *cfg)
{
    gw_assert(cfg != nullptr);
    gw_assert(pool != nullptr);
    CfgGroup *grp = tablegate_group(cfg);
    Octstr *log_name = required_key(grp, "sql-log-table");
    Octstr *insert_name = required_key(grp, "sql-insert-table");

    octstr_destroy(log_table);
    octstr_destroy(insert_table);
    octstr_destroy(select_text);
    octstr_destroy(delete_text);
    octstr_destroy(insert_text);
    log_table = log_name;
    insert_table = insert_name;
    select_text = select_sql(insert_table);
    delete_text = octstr_format("DELETE FROM %S WHERE sql_id = ?", insert_table);
    insert_text = insert_sql(log_table);

    DBPoolConn *pc = dbpool_conn_consume(pool);
    if (pc == nullptr) {
        log_error(0, "%s", no_conn_msg);
        return;
    }
    sqlite3 *db = static_cast<sqlite3 *>(pc->conn);
    for (const Octstr *table : {log_table, insert_table}) {
        Octstr *sql = tablegate_sqlite3_create_sql(table);
        sqlite3_update(db, sql);
        octstr_destroy(sql);
    }
    dbpool_conn_produce(pc);
}

void close_store(void)
{
    dbpool_destroy(pool);
    pool = nullptr;
    octstr_destroy(log_table);
    octstr_destroy(insert_table);
    octstr_destroy(textgate_id);
    octstr_destroy(select_text);
    octstr_destroy(delete_text);
    octstr_destroy(insert_text);
    log_table = insert_table = textgate_id = nullptr;
    select_text = delete_text = insert_text = nullptr;
}

// Takes the first row of the insert table and deletes it in one
// transaction. The message is handed out only once its row is gone for
// good: when the DELETE or the COMMIT fails (another connection holding a
// lock on the file, say), the transaction is rolled back, the row stays and
// no message is returned, so that the caller tries again later.
Msg *fetch_one(void)
{
    gw_assert(pool != nullptr);
    gw_assert(select_text != nullptr);
    DBPoolConn *pc = dbpool_conn_consume(pool);
    if (pc == nullptr) {
        log_error(0, "%s", no_conn_msg);
        return nullptr;
    }
    sqlite3 *db = static_cast<sqlite3 *>(pc->conn);
    Msg *msg = nullptr;

    if (sqlite3_update(db, octstr_imm("BEGIN")) < 0) {
        dbpool_conn_produce(pc);
        return nullptr;
    }
    bool ok = false;
    sqlite3_stmt *stmt = sqlite3_select(db, select_text);
    if (stmt != nullptr) {
        sqlite3_int64 sql_id = 0;
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            sql_id = sqlite3_column_int64(stmt, 0);
            msg = row_to_msg(stmt);
        } else if (rc != SQLITE_DONE) {
            log_error(0, "SQLITE3: %s", sqlite3_errmsg(db));
        }
        sqlite3_finalize(stmt);
        ok = rc == SQLITE_ROW || rc == SQLITE_DONE;

        if (msg != nullptr) {
            ok = false;
            sqlite3_stmt *del = prepare(db, delete_text);
            if (del != nullptr && sqlite3_bind_int64(del, 1, sql_id) != SQLITE_OK) {
                log_error(0, "SQLITE3: %s", sqlite3_errmsg(db));
                sqlite3_finalize(del);
            } else if (del != nullptr) {
                // Exactly this row must be gone before the message goes out.
                ok = run_prepared(db, del) == 1;
            }
        }
    }
    if (ok)
        ok = sqlite3_update(db, octstr_imm("COMMIT")) >= 0;
    if (!ok) {
        rollback(db);
        msg_destroy(msg);
        msg = nullptr;
    }
    dbpool_conn_produce(pc);
    return msg;
}

void save_one(const Msg *msg, const Octstr *momt)
{
    gw_assert(pool != nullptr);
    gw_assert(insert_text != nullptr);
    gw_assert(msg != nullptr);
    gw_assert(msg_type(msg) == sms);
    gw_assert(momt != nullptr);

    DBPoolConn *pc = dbpool_conn_consume(pool);
    if (pc == nullptr) {
        log_error(0, "%s", no_conn_msg);
        return;
    }
    sqlite3 *db = static_cast<sqlite3 *>(pc->conn);
    sqlite3_stmt *stmt = prepare(db, insert_text);
    if (stmt != nullptr) {
        int rc = SQLITE_OK;
        int pos = 1;
        for (int i = 0; i < store_column_count && rc == SQLITE_OK; ++i) {
            const StoreColumn &col = store_columns[i];
            if (col.kind == STORE_COL_MOMT)
                rc = bind_string(stmt, pos++, momt);
            else if (col.kind == STORE_COL_INTEGER)
                rc = bind_integer(stmt, pos++, msg->sms.*col.int_field);
            else if (col.kind == STORE_COL_OCTSTR)
                rc = bind_string(stmt, pos++, msg->sms.*col.str_field);
        }
        if (rc != SQLITE_OK) {
            log_error(0, "SQLITE3: %s", sqlite3_errmsg(db));
            sqlite3_finalize(stmt);
        } else {
            run_prepared(db, stmt);
        }
    }
    dbpool_conn_produce(pc);
}

} // namespace

TableStoreOps *tablegate_init_sqlite3(Cfg *cfg)
{
    gw_assert(cfg != nullptr);
    gw_assert(pool == nullptr);

    CfgGroup *grp = tablegate_group(cfg);
    Octstr *id = cfg_get(grp, octstr_imm("id"));
    if (id == nullptr)
        log_panic(0, "TABLEGATE: Sqlite3: directive 'id' is not specified!");

    CfgGroup *conn_grp = nullptr;
    List *groups = cfg_get_multi_group(cfg, octstr_imm("sqlite3-connection"));
    for (long i = 0; groups != nullptr && i < gwlist_len(groups) && conn_grp == nullptr; i++) {
        CfgGroup *g = static_cast<CfgGroup *>(gwlist_get(groups, i));
        Octstr *gid = cfg_get(g, octstr_imm("id"));
        if (gid != nullptr && octstr_compare(gid, id) == 0)
            conn_grp = g;
        octstr_destroy(gid);
    }
    gwlist_destroy(groups, nullptr);
    if (conn_grp == nullptr)
        log_panic(0, "TABLEGATE: Sqlite3: connection settings for id '%s' are not specified!",
                  octstr_get_cstr(id));
    octstr_destroy(id);

    long max_conns;
    if (cfg_get_integer(&max_conns, conn_grp, octstr_imm("max-connections")) == -1 ||
        max_conns == 0)
        max_conns = 1;
    // The pool takes an unsigned count: a negative one would have it open
    // connections far beyond any useful number.
    if (max_conns < 0)
        log_panic(0,
                  "TABLEGATE: Sqlite3: directive 'max-connections' must not be negative, "
                  "got %ld!",
                  max_conns);
    Octstr *database = required_key(conn_grp, "database");
    long lock_timeout;
    if (cfg_get_integer(&lock_timeout, conn_grp, octstr_imm("lock-timeout")) == -1)
        lock_timeout = 0;

    DBConf *conf = gw_new(DBConf);
    conf->sqlite3 = gw_new(SQLite3Conf);
    conf->sqlite3->file = database;
    conf->sqlite3->lock_timeout = static_cast<int>(lock_timeout);
    pool = dbpool_create(DBPOOL_SQLITE3, conf, static_cast<unsigned int>(max_conns));
    if (pool == nullptr || dbpool_conn_count(pool) == 0)
        log_panic(0, "TABLEGATE: Sqlite3: database pool has no connections!");

    textgate_id = cfg_get(grp, octstr_imm("textgate-id"));

    store_ops.type_name = octstr_imm("Sqlite3");
    store_ops.configure = configure;
    store_ops.close_store = close_store;
    store_ops.fetch_one = fetch_one;
    store_ops.save_one = save_one;
    store_ops.fetch_batch = nullptr;
    store_ops.save_batch = nullptr;
    return &store_ops;
}

Octstr *tablegate_sqlite3_create_sql(const Octstr *table)
{
    Octstr *sql = octstr_format("CREATE TABLE IF NOT EXISTS %S ( ", table);
    for (int i = 0; i < store_column_count; ++i) {
        if (i > 0)
            octstr_append_cstr(sql, ", ");
        octstr_append_cstr(sql, store_columns[i].name);
        octstr_append_cstr(sql, " ");
        octstr_append_cstr(sql, store_columns[i].sqlite_type);
    }
    octstr_append_cstr(sql, ")");
    return sql;
}
