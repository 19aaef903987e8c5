// The server stores' shared pieces that work without a server: the rows
// in flight, a pooled connection the pool could not give, the description
// of a statement for a log line, the watchdog that cuts the connections
// still waiting once the stop deadline passes, and the drivers' connects,
// which give up at that deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "basekit/dbpool.h"
#include "basekit/dbpool_mysql.h"
#include "basekit/dbpool_pgsql.h"
#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/octstr.h"
#include "basekit/utils.h"
#include "tablegate/store.h"
#include "tablegate/store_server.h"
#include "tests/support/testutil.h"

namespace {

class StoreServer : public ::testing::Test {
protected:
    BasekitScope basekit;
    void TearDown() override { store_set_wait_deadline(0); }
};

TEST_F(StoreServer, RowsInFlightKeepEachIdOnceInOrder)
{
    RowsInFlight rows;
    EXPECT_EQ(str(Os(rows.array_text())), "{}");
    for (long id : {7L, 3L, 9L, 3L, -2L, 100L})
        rows.add(id);
    EXPECT_EQ(rows.count(), 5);
    EXPECT_EQ(str(Os(rows.array_text())), "{-2,3,7,9,100}");
    rows.remove(7);
    rows.remove(8); // not there: nothing
    rows.remove(100);
    EXPECT_TRUE(rows.contains(3));
    EXPECT_FALSE(rows.contains(7));
    EXPECT_FALSE(rows.contains(100));
    long n = 0;
    long *ids = rows.snapshot(&n);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(ids[0], -2);
    EXPECT_EQ(ids[1], 3);
    EXPECT_EQ(ids[2], 9);
    gw_free(ids);
    // Growing past the first allocation keeps the order.
    for (long id = 1000; id > 800; --id)
        rows.add(id);
    EXPECT_EQ(rows.count(), 203);
    EXPECT_TRUE(rows.contains(801));
    EXPECT_TRUE(rows.contains(1000));
    rows.clear();
    EXPECT_EQ(rows.count(), 0);
    EXPECT_FALSE(rows.contains(3));
}

void *never_open(const DBConf *) { return nullptr; }
void never_close(void *) {}
void free_conf(DBConf *conf) { gw_free(conf); }
const DBOps no_connection_ops = {never_open, never_close, nullptr, free_conf, nullptr, nullptr};

// A pool that gives no connection (at the stop) is a failure that passes,
// whatever the thread's failure before it was: a narrowing of a refused
// batch must not take it for a row's fault.
TEST_F(StoreServer, NoConnectionFromThePoolIsAFailureThatPasses)
{
    DBPool *pool = dbpool_create_with_ops(DBPOOL_SQLITE3, &no_connection_ops, gw_new(DBConf), 0);
    ASSERT_NE(pool, nullptr);
    store_note_row_error("new row violates check constraint");
    {
        PooledConn<void> conn(pool, "TEST: no connection", [](void *) { return -1; });
        EXPECT_EQ(conn.db, nullptr);
    }
    EXPECT_EQ(store_last_error_class(), STORE_ERROR_PASSES);
    EXPECT_STREQ(store_last_error(), "TEST: no connection");
    dbpool_destroy(pool);
}

TEST_F(StoreServer, AStatementIsDescribedByItsHeadAndTheTableItNames)
{
    Os insert("\"ins\""), log("\"ins_log\"");
    struct Case {
        const char *sql;
        const Octstr *table;
        const char *described;
    } cases[] = {
        {"DELETE FROM \"ins\" WHERE sql_id = $1", insert,
         "`DELETE FROM \"ins\" WHERE sql_id = $1' on table \"ins\""},
        {"INSERT INTO \"ins_log\" (a) VALUES ($1)", log,
         "`INSERT INTO \"ins_log\" (a) VALUES ($1)' on table \"ins_log\""},
        {"COMMIT", nullptr, "`COMMIT'"},
        {"SELECT a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, t, u, v, w FROM "
         "\"ins\"",
         insert,
         "`SELECT a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, t, u, v,...' on "
         "table \"ins\""},
    };
    for (const Case &c : cases) {
        Os sql(c.sql);
        const Octstr *table = store_server_table_named(sql, insert, log);
        EXPECT_EQ(table, c.table) << c.sql;
        char out[160];
        store_server_describe_statement(sql, table, out, sizeof out);
        EXPECT_EQ(std::string(out), c.described);
    }
    // Whichever the statement names first.
    Os both("INSERT INTO \"ins_log\" SELECT * FROM \"ins\"");
    EXPECT_EQ(store_server_table_named(both, insert, log), log.p);
}

struct Waiter {
    int fd;
    std::atomic<bool> done{false};
    std::atomic<long> got{-2};
};

// Waits in a plain recv on a watched connection, as a driver does.
void wait_on_socket(void *arg)
{
    Waiter *w = static_cast<Waiter *>(arg);
    ConnWatch watch(w->fd);
    StatementWatch statement(octstr_imm("SELECT pg_sleep(3600)"), nullptr);
    char byte;
    w->got.store(recv(w->fd, &byte, 1, 0));
    w->done.store(true);
}

TEST_F(StoreServer, TheWatchdogCutsAWaitingConnectionOnceTheDeadlinePasses)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    store_server_watch_start("Test", "TEST");
    Waiter w;
    w.fd = pair[0];
    long thread = gwthread_create(wait_on_socket, &w);
    ASSERT_NE(thread, -1);
    // Nothing is cut before the deadline.
    usleep(300 * 1000);
    EXPECT_FALSE(w.done.load());
    auto start = Clock::now();
    store_set_wait_deadline(gw_monotonic_seconds() + 0.2);
    EXPECT_TRUE(eventually([&] { return w.done.load(); }));
    double waited = seconds_since(start);
    EXPECT_EQ(w.got.load(), 0); // the socket was shut: end of file
    EXPECT_GE(waited, 0.15);
    EXPECT_LT(waited, 1.0);
    gwthread_join(thread);
    store_server_watch_stop();
    close(pair[0]);
    close(pair[1]);
}

// Two stores of one process share the watchdog: the one that stops first
// leaves it running for the other, whose waits are still cut at the stop.
TEST_F(StoreServer, TheWatchdogRunsUntilTheLastStoreStopsIt)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    store_server_watch_start("Test", "TEST");
    store_server_watch_start("Other", "OTHER");
    store_server_watch_stop();
    Waiter w;
    w.fd = pair[0];
    long thread = gwthread_create(wait_on_socket, &w);
    ASSERT_NE(thread, -1);
    store_set_wait_deadline(gw_monotonic_seconds() + 0.1);
    EXPECT_TRUE(eventually([&] { return w.done.load(); }));
    EXPECT_EQ(w.got.load(), 0);
    if (!w.done.load())
        shutdown(pair[1], SHUT_RDWR); // let the waiter end
    gwthread_join(thread);
    store_server_watch_stop();
    close(pair[0]);
    close(pair[1]);
}

// A listening socket that never accepts: the system completes the TCP
// handshake, and the server never says a word.
struct MuteServer {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    MuteServer()
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        listen(fd, 8);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~MuteServer() { close(fd); }
};

TEST_F(StoreServer, AConnectToAServerThatNeverAnswersGivesUpAtTheDeadline)
{
    MuteServer server;
    ASSERT_GT(server.port, 0);
    for (int driver : {DBPOOL_PGSQL, DBPOOL_MYSQL}) {
        SCOPED_TRACE(driver == DBPOOL_PGSQL ? "PostgreSQL" : "MySQL");
        DBConf conf{};
        PgSQLConf pg{};
        MySQLConf my{};
        Os host("127.0.0.1"), port(octstr_format("%d", server.port)), user("nobody");
        pg.host = my.host = host;
        pg.port = my.port = port;
        pg.username = my.username = user;
        pg.connect_timeout = my.connect_timeout = 10;
        conf.pgsql = &pg;
        conf.mysql = &my;
        const DBOps &ops = driver == DBPOOL_PGSQL ? dbpool_pgsql_ops : dbpool_mysql_ops;
        store_set_wait_deadline(gw_monotonic_seconds() + 0.3);
        auto start = Clock::now();
        void *conn = ops.open(&conf);
        double waited = seconds_since(start);
        EXPECT_EQ(conn, nullptr);
        if (conn != nullptr)
            ops.close(conn);
        // Not the connect time-out of 10 s.
        EXPECT_LT(waited, 2.0);
        store_set_wait_deadline(0);
    }
}

} // namespace
