// The column table of the message store, expanded from its declaration
// list, and the store factory. Read-only data; the factory runs once on the
// main thread at start-up.
#include "tablegate/store.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "basekit/cfg.h"
#include "basekit/dbpool.h"
#include "basekit/gwmem-native.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "tablegate/tablegate_mysql.h"
#include "tablegate/tablegate_pgsql.h"
#include "tablegate/tablegate_sqlite3.h"

namespace {

constexpr long SmsFields::*no_int = nullptr;
constexpr Octstr *SmsFields::*no_str = nullptr;

// Joins the names of the columns for which `keep` holds.
template <typename Pred> Octstr *join_names(Pred keep)
{
    Octstr *list = octstr_create("");
    for (int i = 0; i < store_column_count; ++i) {
        if (!keep(store_columns[i]))
            continue;
        if (octstr_len(list) > 0)
            octstr_append_cstr(list, ", ");
        octstr_append_cstr(list, store_columns[i].name);
    }
    return list;
}

// MySQL/MariaDB errors that a row's values cause.
constexpr unsigned int MYSQL_ROW_ERRORS[] = {
    1048, // column cannot be null
    1062, // duplicate entry for a key
    1169, // duplicate entry for a unique constraint
    1216, // a foreign key's parent row is missing (older servers)
    1264, // out of range value
    1265, // data truncated
    1292, // incorrect (truncated) value
    1300, // invalid character string
    1366, // incorrect string value (bytes the column's character set lacks)
    1367, // illegal value
    1406, // data too long for a column
    1452, // a foreign key's parent row is missing
    1690, // value out of range (unsigned arithmetic)
    3819, // check constraint violated (MySQL)
    4025, // check constraint failed (MariaDB)
};

thread_local bool quiet_errors = false;
thread_local char last_error[256];
thread_local StoreErrorClass last_class = STORE_ERROR_PASSES;
thread_local long taken_row = -1;
std::atomic<double> wait_deadline{0};
// Set once by main before any other thread starts.
bool check_only_run = false;
std::atomic<void (*)(void)> wait_deadline_changed{nullptr};

} // namespace

const StoreColumn store_columns[] = {
#define STORE_ROWID(name, type) {#name, type, STORE_COL_ROWID, no_int, no_str},
#define STORE_MOMT(name, type) {#name, type, STORE_COL_MOMT, no_int, no_str},
#define STORE_OCTSTR(name, type) {#name, type, STORE_COL_OCTSTR, no_int, &SmsFields::name},
#define STORE_INTEGER(name, type) {#name, type, STORE_COL_INTEGER, &SmsFields::name, no_str},
#define STORE_UNUSED(name, type) {#name, type, STORE_COL_UNUSED, no_int, no_str},
#include "tablegate/store-decl.h"
};

const int store_column_count = static_cast<int>(sizeof store_columns / sizeof store_columns[0]);

Octstr *store_select_list(void)
{
    return join_names([](const StoreColumn &) { return true; });
}

Octstr *store_insert_list(void)
{
    return join_names([](const StoreColumn &col) { return col.kind != STORE_COL_UNUSED; });
}

void store_row_destroy(void *item)
{
    StoreRow *row = static_cast<StoreRow *>(item);
    if (row == nullptr)
        return;
    msg_destroy(row->msg);
    gw_free(row);
}

void store_note_taken(long sql_id) { taken_row = sql_id; }

long store_taken_row(void)
{
    long sql_id = taken_row;
    taken_row = -1;
    return sql_id;
}

void store_set_wait_deadline(double when)
{
    wait_deadline.store(when);
    // Threads waiting for the database to come back give up too.
    dbpool_set_wait_deadline(when);
    if (void (*changed)(void) = wait_deadline_changed.load())
        changed();
}

void store_on_wait_deadline(void (*changed)(void)) { wait_deadline_changed.store(changed); }

double store_wait_deadline(void) { return wait_deadline.load(); }

void store_set_check_only(bool check_only) { check_only_run = check_only; }

bool store_check_only(void) { return check_only_run; }

void store_set_quiet(bool quiet) { quiet_errors = quiet; }

bool store_is_quiet(void) { return quiet_errors; }

const char *store_last_error(void) { return last_error; }

void store_note_error(const char *text)
{
    snprintf(last_error, sizeof last_error, "%s", text != nullptr ? text : "");
    last_class = STORE_ERROR_PASSES;
}

void store_note_row_error(const char *text)
{
    store_note_error(text);
    last_class = STORE_ERROR_ROW;
}

StoreErrorClass store_last_error_class(void) { return last_class; }

StoreErrorClass store_error_class_pgsql(const char *sqlstate)
{
    if (sqlstate != nullptr && strlen(sqlstate) == 5 && sqlstate[0] == '2' &&
        (sqlstate[1] == '2' || sqlstate[1] == '3'))
        return STORE_ERROR_ROW;
    return STORE_ERROR_PASSES;
}

StoreErrorClass store_error_class_mysql(unsigned int number)
{
    for (unsigned int code : MYSQL_ROW_ERRORS)
        if (code == number)
            return STORE_ERROR_ROW;
    return STORE_ERROR_PASSES;
}

StoreErrorClass store_error_class_sqlite3(int code)
{
    switch (code & 0xff) {
    case 18: // SQLITE_TOOBIG
    case 19: // SQLITE_CONSTRAINT
    case 20: // SQLITE_MISMATCH
        return STORE_ERROR_ROW;
    default:
        return STORE_ERROR_PASSES;
    }
}

CfgGroup *store_connection_group(Cfg *cfg, const char *kind, const Octstr *id)
{
    CfgGroup *found = nullptr;
    List *groups = cfg_get_multi_group(cfg, octstr_imm(kind));
    for (long i = 0; groups != nullptr && i < gwlist_len(groups) && found == nullptr; i++) {
        CfgGroup *g = static_cast<CfgGroup *>(gwlist_get(groups, i));
        Octstr *gid = cfg_get(g, octstr_imm("id"));
        if (gid != nullptr && octstr_compare(gid, id) == 0)
            found = g;
        octstr_destroy(gid);
    }
    gwlist_destroy(groups, nullptr);
    return found;
}

CfgGroup *store_tablegate_group(Cfg *cfg, const char *store)
{
    CfgGroup *grp = cfg_get_single_group(cfg, octstr_imm("tablegate"));
    if (grp == nullptr)
        log_panic(0, "TABLEGATE: %s: group 'tablegate' is not specified!", store);
    return grp;
}

CfgGroup *store_find_connection(Cfg *cfg, const char *store, const char *kind,
                                CfgGroup **tablegate_grp)
{
    CfgGroup *grp = store_tablegate_group(cfg, store);
    Octstr *id = cfg_get(grp, octstr_imm("id"));
    if (id == nullptr)
        log_panic(0, "TABLEGATE: %s: directive 'id' is not specified!", store);
    CfgGroup *conn_grp = store_connection_group(cfg, kind, id);
    if (conn_grp == nullptr) {
        // The id is copied so that the panic leaves nothing unreachable.
        char text[1024];
        snprintf(text, sizeof text, "%s", octstr_get_cstr(id));
        octstr_destroy(id);
        log_panic(0, "TABLEGATE: %s: connection settings for id '%s' are not specified!", store,
                  text);
    }
    octstr_destroy(id);
    if (tablegate_grp != nullptr)
        *tablegate_grp = grp;
    return conn_grp;
}

DBPool *store_open_pool(const char *store, int db_type, DBConf *conf, long connections)
{
    DBPool *pool = dbpool_create(db_type, conf, static_cast<unsigned int>(connections));
    if (pool == nullptr || dbpool_conn_count(pool) == 0)
        log_panic(0, "TABLEGATE: %s: database pool has no connections!", store);
    return pool;
}

namespace {

// The store kinds, each with its connection group.
struct StoreKind {
    const char *group;
    TableStoreOps *(*create)(Cfg *cfg);
};
constexpr StoreKind store_kinds[] = {
    {"sqlite3-connection", tablegate_init_sqlite3},
    {"pgsql-connection", tablegate_init_pgsql},
    {"mysql-connection", tablegate_init_mysql},
};

} // namespace

// The `tablegate` group's id names a connection group of one kind: that
// kind's store. Without such a group the SQLite3 store reports what is
// missing, as it always did.
TableStoreOps *tablegate_store_create(Cfg *cfg)
{
    CfgGroup *grp = cfg_get_single_group(cfg, octstr_imm("tablegate"));
    Octstr *id = grp != nullptr ? cfg_get(grp, octstr_imm("id")) : nullptr;
    if (id == nullptr)
        return tablegate_init_sqlite3(cfg);
    const StoreKind *chosen = nullptr;
    for (const StoreKind &kind : store_kinds) {
        if (store_connection_group(cfg, kind.group, id) == nullptr)
            continue;
        if (chosen != nullptr) {
            char text[256];
            snprintf(text, sizeof text, "%s", octstr_get_cstr(id));
            octstr_destroy(id);
            log_panic(0,
                      "TABLEGATE: id '%s' names both a '%s' and a '%s' group; it must name "
                      "exactly one",
                      text, chosen->group, kind.group);
        }
        chosen = &kind;
    }
    octstr_destroy(id);
    return chosen != nullptr ? chosen->create(cfg) : tablegate_init_sqlite3(cfg);
}
