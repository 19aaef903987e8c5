// Database connection pool: a queue of idle driver connections with one
// producer registered for the pool's whole life, so that consumers block
// while every connection is handed out.
#include "basekit/dbpool.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "basekit/dbpool_mysql.h"
#include "basekit/dbpool_pgsql.h"
#include "basekit/dbpool_sqlite3.h"
#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/thread-annotations.h"
#include "basekit/utils.h"

// curr_size changes only under the queue's user lock; the reconnect loop
// reads it without the lock (atomically), see curr_size below.
struct DBPool {
    List *pool;
    uint32_t max_size;
    uint32_t curr_size GW_GUARDED_BY(pool->user_lock);
    DBConf *conf;
    const DBOps *db_ops;
    int db_type;
    // Threads inside dbpool_conn_consume, and the flag set when destruction
    // starts: destruction waits for those threads to leave before it frees
    // the queue they wait on. Both are touched through std::atomic_ref only.
    long consumers;
    int destroying;
};

namespace {

long load(long &v) { return std::atomic_ref<long>(v).load(); }

bool destroying(DBPool *p) { return std::atomic_ref<int>(p->destroying).load() != 0; }

// An atomic read without the lock: the reconnect loop only polls it, and
// dbpool_increase re-checks it under the lock.
uint32_t curr_size(DBPool *p) GW_NO_THREAD_SAFETY_ANALYSIS
{
    return std::atomic_ref<uint32_t>(p->curr_size).load();
}

// Changes curr_size.
void add_curr_size(DBPool *p, int delta) GW_REQUIRES(p->pool->user_lock)
{
    std::atomic_ref<uint32_t>(p->curr_size).fetch_add(static_cast<uint32_t>(delta));
}

std::atomic<double> wait_deadline{0};

// Reopens up to max_size connections while the pool owns none, every 0.1 s,
// logging `msg` at each attempt. Returns false when the pool is being
// destroyed or the wait deadline has passed meanwhile.
bool reconnect_while_empty(DBPool *p, const char *msg)
{
    while (curr_size(p) == 0) {
        if (destroying(p) || dbpool_past_wait_deadline())
            return false;
        log_debug("dbpool", 0, "%s", msg);
        dbpool_increase(p, p->max_size - curr_size(p));
        if (curr_size(p) == 0)
            gwthread_sleep(0.1);
    }
    return true;
}

} // namespace

// The new pool is not shared yet, so curr_size is set without the lock.
DBPool *dbpool_create_with_ops(int db_type, const DBOps *db_ops, DBConf *conf,
                               unsigned int connections) GW_NO_THREAD_SAFETY_ANALYSIS
{
    gw_assert(db_ops != nullptr);
    if (conf == nullptr)
        return nullptr;

    DBPool *p = gw_new(DBPool);
    p->pool = gwlist_create();
    gwlist_add_producer(p->pool);
    p->max_size = connections;
    p->curr_size = 0;
    p->conf = conf;
    p->db_ops = db_ops;
    p->db_type = db_type;
    p->consumers = 0;
    p->destroying = 0;

    dbpool_increase(p, connections);
    return p;
}

DBPool *dbpool_create(int db_type, DBConf *conf, unsigned int connections)
{
    if (conf == nullptr)
        return nullptr;

    const DBOps *ops = nullptr;
    switch (db_type) {
    case DBPOOL_SQLITE3:
        ops = &dbpool_sqlite3_ops;
        break;
    case DBPOOL_PGSQL:
        ops = &dbpool_pgsql_ops;
        break;
    case DBPOOL_MYSQL:
        ops = &dbpool_mysql_ops;
        break;
    default:
        log_panic(0, "Unknown dbpool type defined.");
    }
    return dbpool_create_with_ops(db_type, ops, conf, connections);
}

void dbpool_destroy(DBPool *p)
{
    if (p == nullptr)
        return;
    gw_assert(p->pool != nullptr);
    gw_assert(p->db_ops != nullptr);

    // Release the waiters: with the producer gone, gwlist_consume returns
    // null on the empty queue, and the reconnect loops see the flag. Wait
    // until every consumer has left before the queue goes away.
    std::atomic_ref<int>(p->destroying).store(1);
    gwlist_remove_producer(p->pool);
    while (load(p->consumers) > 0)
        gwthread_sleep(0.001);

    DBPoolConn *pc;
    while ((pc = static_cast<DBPoolConn *>(gwlist_extract_first(p->pool))) != nullptr)
        dbpool_conn_destroy(pc);
    gwlist_destroy(p->pool, nullptr);

    if (p->db_ops->conf_destroy != nullptr)
        p->db_ops->conf_destroy(p->conf);
    gw_free(p);
}

unsigned int dbpool_increase(DBPool *p, unsigned int count)
{
    gw_assert(p != nullptr);
    gw_assert(p->pool != nullptr);
    gw_assert(p->db_ops != nullptr);
    gw_assert(p->db_ops->open != nullptr);

    unsigned int opened = 0;
    gwlist_lock(p->pool);
    for (unsigned int i = 0; i < count && p->curr_size < p->max_size; i++) {
        void *conn = p->db_ops->open(p->conf);
        if (conn == nullptr)
            continue;
        DBPoolConn *pc = gw_new(DBPoolConn);
        pc->conn = conn;
        pc->pool = p;
        add_curr_size(p, 1);
        gwlist_produce(p->pool, pc);
        opened++;
    }
    gwlist_unlock(p->pool);
    return opened;
}

unsigned int dbpool_decrease(DBPool *p, unsigned int count)
{
    gw_assert(p != nullptr);
    gw_assert(p->pool != nullptr);
    gw_assert(p->db_ops != nullptr);
    gw_assert(p->db_ops->close != nullptr);

    unsigned int closed = 0;
    gwlist_lock(p->pool);
    for (; closed < count; closed++) {
        DBPoolConn *pc = static_cast<DBPoolConn *>(gwlist_extract_first(p->pool));
        if (pc == nullptr)
            break;
        dbpool_conn_destroy(pc);
        add_curr_size(p, -1);
    }
    gwlist_unlock(p->pool);
    return closed;
}

long dbpool_conn_count(DBPool *p)
{
    gw_assert(p != nullptr);
    gw_assert(p->pool != nullptr);
    return gwlist_len(p->pool);
}

void dbpool_set_wait_deadline(double when) { wait_deadline.store(when); }

bool dbpool_past_wait_deadline(void)
{
    double when = wait_deadline.load();
    return when > 0 && gw_monotonic_seconds() >= when;
}

namespace {

constexpr uint64_t REPORT_SECOND_MASK = (uint64_t{1} << 24) - 1;
constexpr uint64_t CONNECT_REPORT_SECONDS = 60;

// FNV-1a over the text, with its top bit set so that no text hashes to the
// empty record.
uint64_t failure_hash(const char *text)
{
    uint64_t h = 14695981039346656037ull;
    for (const char *c = text; *c != '\0'; ++c) {
        h ^= static_cast<unsigned char>(*c);
        h *= 1099511628211ull;
    }
    return (h | (uint64_t{1} << 63)) & ~REPORT_SECOND_MASK;
}

} // namespace

bool dbpool_connect_failure_repeats(DBConnectFailures *f, const char *text, double now)
{
    uint64_t hash = failure_hash(text);
    uint64_t second = static_cast<uint64_t>(now) & REPORT_SECOND_MASK;
    uint64_t last = f->last.load();
    for (;;) {
        if (last != 0 && (last & ~REPORT_SECOND_MASK) == hash &&
            ((second - (last & REPORT_SECOND_MASK)) & REPORT_SECOND_MASK) < CONNECT_REPORT_SECONDS)
            return true;
        if (f->last.compare_exchange_weak(last, hash | second))
            return false;
    }
}

void dbpool_log_connect_failure(DBConnectFailures *f, const char *place, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Octstr *text = octstr_format_valist(format, args);
    va_end(args);
    if (dbpool_connect_failure_repeats(f, octstr_get_cstr(text), gw_monotonic_seconds()))
        log_debug(place, 0, "%s", octstr_get_cstr(text));
    else
        log_error(0, "%s", octstr_get_cstr(text));
    octstr_destroy(text);
}

void dbpool_connect_succeeded(DBConnectFailures *f) { f->last.store(0); }

DBPoolConn *dbpool_conn_consume(DBPool *p)
{
    gw_assert(p != nullptr);
    gw_assert(p->pool != nullptr);

    if (p->max_size == 0)
        return nullptr;

    std::atomic_ref<long>(p->consumers).fetch_add(1);
    DBPoolConn *result = nullptr;
    if (reconnect_while_empty(p, "DBPool has no connections, reconnecting up to maximum...")) {
        for (;;) {
            DBPoolConn *pc = static_cast<DBPoolConn *>(gwlist_consume(p->pool));
            if (pc == nullptr)
                break; // the pool is being destroyed
            if (pc->conn != nullptr &&
                (p->db_ops->check == nullptr || p->db_ops->check(pc->conn) == 0)) {
                result = pc;
                break;
            }
            // Broken: drop it; reopen only when it was the last one.
            gwlist_lock(p->pool);
            dbpool_conn_destroy(pc);
            add_curr_size(p, -1);
            gwlist_unlock(p->pool);
            if (!reconnect_while_empty(p, "DBPool has too few connections, reconnecting up to "
                                          "maximum..."))
                break;
        }
    }
    std::atomic_ref<long>(p->consumers).fetch_sub(1);
    return result;
}

void dbpool_conn_produce(DBPoolConn *pc)
{
    gw_assert(pc != nullptr);
    gw_assert(pc->conn != nullptr);
    gw_assert(pc->pool != nullptr);
    gw_assert(pc->pool->pool != nullptr);
    gwlist_produce(pc->pool->pool, pc);
}

unsigned int dbpool_check(DBPool *p)
{
    gw_assert(p != nullptr);
    gw_assert(p->pool != nullptr);
    gw_assert(p->db_ops != nullptr);

    if (p->db_ops->check == nullptr)
        return static_cast<unsigned int>(gwlist_len(p->pool));

    unsigned int good = 0;
    unsigned int removed = 0;
    gwlist_lock(p->pool);
    long len = gwlist_len(p->pool);
    if (len == 0) {
        gwlist_unlock(p->pool);
        return 0;
    }
    for (long i = 0; i < gwlist_len(p->pool);) {
        DBPoolConn *pc = static_cast<DBPoolConn *>(gwlist_get(p->pool, i));
        if (pc->conn == nullptr || p->db_ops->check(pc->conn) != 0) {
            gwlist_delete(p->pool, i, 1);
            dbpool_conn_destroy(pc);
            add_curr_size(p, -1);
            removed++;
        } else {
            good++;
            i++;
        }
    }
    gwlist_unlock(p->pool);

    if (removed > 0)
        return good + dbpool_increase(p, removed);
    return good;
}

void dbpool_conn_destroy(DBPoolConn *pc)
{
    gw_assert(pc != nullptr);
    if (pc->conn != nullptr && pc->pool != nullptr && pc->pool->db_ops->close != nullptr)
        pc->pool->db_ops->close(pc->conn);
    gw_free(pc);
}

int dbpool_conn_select(DBPoolConn *pc, const Octstr *sql, List *binds, List **result)
{
    if (result != nullptr)
        *result = nullptr;
    if (sql == nullptr || pc == nullptr)
        return -1;
    gw_assert(pc->pool != nullptr);
    if (pc->pool->db_ops->select == nullptr)
        return -1;
    gw_assert(result != nullptr);
    return pc->pool->db_ops->select(pc->conn, sql, binds, result);
}

int dbpool_conn_update(DBPoolConn *pc, const Octstr *sql, List *binds)
{
    if (sql == nullptr || pc == nullptr)
        return -1;
    gw_assert(pc->pool != nullptr);
    if (pc->pool->db_ops->update == nullptr)
        return -1;
    return pc->pool->db_ops->update(pc->conn, sql, binds);
}
