// PostgreSQL driver of the database pool.
#include "basekit/dbpool_pgsql.h"

#include <cstdio>
#include <cstdlib>
#include <libpq-fe.h>

#include "basekit/gwmem-native.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"

namespace {

// The libpq keyword of each configured value, in the order of PgSQLConf.
struct Keyword {
    const char *name;
    Octstr *PgSQLConf::*value;
};
constexpr Keyword keywords[] = {
    {"host", &PgSQLConf::host},       {"port", &PgSQLConf::port},
    {"user", &PgSQLConf::username},   {"password", &PgSQLConf::password},
    {"dbname", &PgSQLConf::database},
};
constexpr int keyword_count = sizeof keywords / sizeof keywords[0];

DBConnectFailures connect_failures;

// libpq's message without its trailing line end, for a log line.
Octstr *pq_message(const char *text)
{
    Octstr *os = octstr_create(text != nullptr ? text : "");
    octstr_strip_crlfs(os);
    return os;
}

void *pgsql_open_conn(const DBConf *db_conf)
{
    if (db_conf == nullptr || db_conf->pgsql == nullptr)
        return nullptr;
    const PgSQLConf *conf = db_conf->pgsql;

    // Room for every keyword, the time-out, the program name and the end.
    const char *names[keyword_count + 3];
    const char *values[keyword_count + 3];
    int n = 0;
    for (const Keyword &kw : keywords) {
        const Octstr *value = conf->*kw.value;
        if (value == nullptr)
            continue;
        names[n] = kw.name;
        values[n++] = octstr_get_cstr(value);
    }
    char timeout[16];
    if (conf->connect_timeout > 0 && getenv("PGCONNECT_TIMEOUT") == nullptr) {
        snprintf(timeout, sizeof timeout, "%d", conf->connect_timeout);
        names[n] = "connect_timeout";
        values[n++] = timeout;
    }
    if (getenv("PGAPPNAME") == nullptr) {
        names[n] = "application_name";
        values[n++] = "tablegate";
    }
    names[n] = nullptr;
    values[n] = nullptr;

    // expand_dbname 0: a database name is only ever a name.
    PGconn *conn = PQconnectdbParams(names, values, 0);
    if (conn == nullptr) {
        log_error(0, "PGSQL: libpq could not allocate a connection");
        return nullptr;
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        Octstr *why = pq_message(PQerrorMessage(conn));
        dbpool_log_connect_failure(&connect_failures, "dbpool.pgsql",
                                   "PGSQL: could not connect to the database: %s",
                                   octstr_get_cstr(why));
        octstr_destroy(why);
        PQfinish(conn);
        return nullptr;
    }
    // Server notices (such as "relation already exists, skipping") are
    // not errors; they go to the debug log instead of standard error.
    PQsetNoticeProcessor(
        conn,
        [](void *, const char *message) {
            Octstr *text = pq_message(message);
            log_debug("dbpool.pgsql", 0, "PGSQL: %s", octstr_get_cstr(text));
            octstr_destroy(text);
        },
        nullptr);
    dbpool_connect_succeeded(&connect_failures);
    log_info(0, "PGSQL: connected to database `%s' on %s port %s (server version %d).", PQdb(conn),
             PQhost(conn), PQport(conn), PQserverVersion(conn));
    return conn;
}

void pgsql_close_conn(void *conn)
{
    if (conn != nullptr)
        PQfinish(static_cast<PGconn *>(conn));
}

int pgsql_check_conn(void *conn)
{
    if (conn == nullptr)
        return -1;
    return PQstatus(static_cast<PGconn *>(conn)) == CONNECTION_OK ? 0 : -1;
}

void pgsql_conf_destroy(DBConf *db_conf)
{
    if (db_conf == nullptr)
        return;
    if (db_conf->pgsql != nullptr) {
        for (const Keyword &kw : keywords)
            octstr_destroy(db_conf->pgsql->*kw.value);
        gw_free(db_conf->pgsql);
    }
    gw_free(db_conf);
}

// Runs `sql` with `binds` (Octstr, borrowed) as text parameters; the
// result, or null after an error line.
PGresult *exec(PGconn *conn, const Octstr *sql, List *binds, ExecStatusType want)
{
    long n = binds != nullptr ? gwlist_len(binds) : 0;
    const char **values =
        n > 0 ? static_cast<const char **>(gw_native_calloc(static_cast<size_t>(n), sizeof(char *)))
              : nullptr;
    for (long i = 0; i < n; i++)
        values[i] = octstr_get_cstr(static_cast<const Octstr *>(gwlist_get(binds, i)));
    PGresult *res = PQexecParams(conn, octstr_get_cstr(sql), static_cast<int>(n), nullptr, values,
                                 nullptr, nullptr, 0);
    gw_free(values);
    if (res == nullptr || PQresultStatus(res) != want) {
        Octstr *why = pq_message(PQerrorMessage(conn));
        log_error(0, "PGSQL: %s", octstr_get_cstr(why));
        octstr_destroy(why);
        PQclear(res);
        return nullptr;
    }
    return res;
}

int pgsql_select(void *conn, const Octstr *sql, List *binds, List **result)
{
    gw_assert(result != nullptr);
    *result = nullptr;
    gw_assert(conn != nullptr);
    gw_assert(sql != nullptr);
    PGresult *res = exec(static_cast<PGconn *>(conn), sql, binds, PGRES_TUPLES_OK);
    if (res == nullptr)
        return -1;
    List *rows = gwlist_create();
    int cols = PQnfields(res);
    for (int r = 0; r < PQntuples(res); r++) {
        List *row = gwlist_create();
        for (int c = 0; c < cols; c++)
            gwlist_append(row,
                          octstr_create_from_data(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
        gwlist_append(rows, row);
    }
    PQclear(res);
    *result = rows;
    return 0;
}

int pgsql_update(void *conn, const Octstr *sql, List *binds)
{
    gw_assert(conn != nullptr);
    gw_assert(sql != nullptr);
    PGresult *res = exec(static_cast<PGconn *>(conn), sql, binds, PGRES_COMMAND_OK);
    if (res == nullptr)
        return -1;
    int rows = atoi(PQcmdTuples(res));
    PQclear(res);
    return rows;
}

} // namespace

const DBOps dbpool_pgsql_ops = {
    pgsql_open_conn,    pgsql_close_conn, pgsql_check_conn,
    pgsql_conf_destroy, pgsql_select,     pgsql_update,
};

Octstr *dbpool_pgsql_describe(const PgSQLConf *conf)
{
    Octstr *text = octstr_create("");
    for (const Keyword &kw : keywords) {
        const Octstr *value = conf->*kw.value;
        if (value == nullptr)
            continue;
        if (octstr_len(text) > 0)
            octstr_append_cstr(text, " ");
        octstr_append_cstr(text, kw.name);
        octstr_append_cstr(text, "=");
        if (kw.value == &PgSQLConf::password)
            octstr_append_cstr(text, "********");
        else
            octstr_append(text, value);
    }
    if (octstr_len(text) == 0)
        octstr_append_cstr(text, "(libpq defaults)");
    return text;
}
