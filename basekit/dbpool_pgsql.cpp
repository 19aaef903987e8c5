// PostgreSQL driver of the database pool.
#include "basekit/dbpool_pgsql.h"

#include <cstdio>
#include <cstdlib>
#include <libpq-fe.h>
#include <poll.h>
#include <utility>

#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/utils.h"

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

// TCP keep-alive on the server connection: a link that stops passing
// packets is found within about 25 s whatever a statement waits for.
constexpr const char KEEPALIVE_IDLE[] = "10";
constexpr const char KEEPALIVE_INTERVAL[] = "5";
constexpr const char KEEPALIVE_COUNT[] = "3";
// Milliseconds sent data may stay unacknowledged before the system drops
// the connection.
constexpr const char TCP_USER_TIMEOUT[] = "20000";

// Waits for the connect that PQconnectStartParams began: false, with the
// reason in *why (new), when it failed, took more than `timeout` seconds
// (0: no limit of its own) or the pool's wait deadline passed meanwhile, so
// that a server that accepts connections but never answers cannot hold a
// program's stop.
bool finish_connect(PGconn *conn, int timeout, Octstr **why)
{
    double give_up = timeout > 0 ? gw_monotonic_seconds() + timeout : 0;
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            *why = pq_message(PQerrorMessage(conn));
            return false;
        }
        int fd = PQsocket(conn);
        if (fd < 0) {
            *why = pq_message(PQerrorMessage(conn));
            return false;
        }
        // In steps of 0.1 s, so that the deadlines are seen.
        int ready = gwthread_pollfd(fd, state == PGRES_POLLING_READING ? POLLIN : POLLOUT, 0.1);
        if (ready != 0) {
            state = PQconnectPoll(conn);
            continue;
        }
        if (dbpool_past_wait_deadline()) {
            *why = octstr_create("given up: the program is stopping");
            return false;
        }
        if (give_up > 0 && gw_monotonic_seconds() >= give_up) {
            *why = octstr_format("no answer from the server within %d s", timeout);
            return false;
        }
    }
    return true;
}

void *pgsql_open_conn(const DBConf *db_conf)
{
    if (db_conf == nullptr || db_conf->pgsql == nullptr)
        return nullptr;
    const PgSQLConf *conf = db_conf->pgsql;

    // Room for every keyword, the session settings, the program name and
    // the end.
    constexpr int extra = 8;
    const char *names[keyword_count + extra];
    const char *values[keyword_count + extra];
    int n = 0;
    for (const Keyword &kw : keywords) {
        const Octstr *value = conf->*kw.value;
        if (value == nullptr)
            continue;
        names[n] = kw.name;
        values[n++] = octstr_get_cstr(value);
    }
    for (const auto &[name, value] : {std::pair{"keepalives", "1"},
                                      {"keepalives_idle", KEEPALIVE_IDLE},
                                      {"keepalives_interval", KEEPALIVE_INTERVAL},
                                      {"keepalives_count", KEEPALIVE_COUNT},
                                      {"tcp_user_timeout", TCP_USER_TIMEOUT}}) {
        names[n] = name;
        values[n++] = value;
    }
    // The session's bounds go in the startup packet, after what PGOPTIONS
    // asks for (passing `options` replaces the variable).
    Octstr *options = octstr_create(getenv("PGOPTIONS") != nullptr ? getenv("PGOPTIONS") : "");
    if (conf->statement_timeout > 0)
        octstr_format_append(options, " -c statement_timeout=%d", conf->statement_timeout);
    if (conf->lock_timeout > 0)
        octstr_format_append(options, " -c lock_timeout=%d", conf->lock_timeout);
    if (octstr_len(options) > 0) {
        names[n] = "options";
        values[n++] = octstr_get_cstr(options);
    }
    if (getenv("PGAPPNAME") == nullptr) {
        names[n] = "application_name";
        values[n++] = "tablegate";
    }
    names[n] = nullptr;
    values[n] = nullptr;

    // The connect time-out is kept here rather than by libpq, whose own
    // applies only to a connect that blocks. PGCONNECT_TIMEOUT still wins.
    int timeout = conf->connect_timeout;
    if (getenv("PGCONNECT_TIMEOUT") != nullptr)
        timeout = atoi(getenv("PGCONNECT_TIMEOUT"));

    // expand_dbname 0: a database name is only ever a name.
    PGconn *conn = PQconnectStartParams(names, values, 0);
    octstr_destroy(options);
    if (conn == nullptr) {
        log_error(0, "PGSQL: libpq could not allocate a connection");
        return nullptr;
    }
    Octstr *why = nullptr;
    if (!finish_connect(conn, timeout, &why) || PQstatus(conn) != CONNECTION_OK) {
        if (why == nullptr)
            why = pq_message(PQerrorMessage(conn));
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
