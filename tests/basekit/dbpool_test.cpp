// Database connection pool, driven by a test driver whose handles are
// numbers: handing out and giving back, waiting for a connection,
// destruction while a consumer waits, broken and unopenable connections,
// growing and shrinking, the check of idle connections, the statement
// forwarders and the assertions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "basekit/dbpool.h"
#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/utils.h"
#include "tests/support/testutil.h"

namespace {

// The test driver: open hands out 1, 2, 3, ... (or fails while
// fail_open is set); check fails for the numbers in `broken`.
struct Driver {
    // Advances only when an open succeeds, so failed attempts leave no gap: the first open after a
    // run of failures still yields 1. A test may set it back to 1 to restart the numbering.
    std::atomic<int> next{1};
    // Counts attempts, failed ones included, which lets a test tell a pool that keeps retrying
    // from one that merely waits.
    std::atomic<int> open_calls{0};
    std::atomic<bool> fail_open{false};
    std::atomic<int> conf_destroyed{0};
    // Guards `broken` and `closed`, which the pool may reach from a consumer thread while the test
    // thread reads or changes them. The other members are atomics and need no lock.
    std::mutex lock;
    std::set<intptr_t> broken;
    // Kept in closing order, because tests compare the exact sequence.
    std::vector<intptr_t> closed;
};
// The driver functions find their state through this global, since their signatures carry no
// pointer to it. It is valid from SetUp to TearDown, so a pool has to be destroyed inside the test
// that made it.
Driver *drv;

void *t_open(const DBConf *)
{
    drv->open_calls++;
    if (drv->fail_open)
        return nullptr;
    // The number itself is the handle and points to nothing. Counting from 1 keeps it apart from
    // null, which means a failed open.
    return reinterpret_cast<void *>(static_cast<intptr_t>(drv->next++));
}

void t_close(void *conn)
{
    std::lock_guard<std::mutex> g(drv->lock);
    drv->closed.push_back(reinterpret_cast<intptr_t>(conn));
}

// Nonzero reports a dead connection. The answer depends on the number alone, so a handle opened as
// a replacement passes unless its number was listed too.
int t_check(void *conn)
{
    std::lock_guard<std::mutex> g(drv->lock);
    return drv->broken.count(reinterpret_cast<intptr_t>(conn)) ? 1 : 0;
}

// Frees what new_conf allocated: the pool takes ownership of the configuration, and the counter
// lets tests verify that it is released exactly once.
void t_conf_destroy(DBConf *conf)
{
    drv->conf_destroyed++;
    gw_free(conf);
}

// select answers with one row holding the handle number; update with it.
int t_select(void *conn, const Octstr *, List *, List **result)
{
    *result = gwlist_create();
    // The row, its string and the outer list all pass to the caller, who has to destroy them from
    // the inside out.
    List *row = gwlist_create();
    gwlist_append(row, octstr_format("%ld", static_cast<long>(reinterpret_cast<intptr_t>(conn))));
    gwlist_append(*result, row);
    return 0;
}

// Encodes both inputs in the return value: handle 1 with two binds gives 1 * 100 + 2 = 102, and
// null binds give 100.
int t_update(void *conn, const Octstr *, List *binds)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(conn)) * 100 +
           (binds != nullptr ? static_cast<int>(gwlist_len(binds)) : 0);
}

const DBOps full_ops = {t_open, t_close, t_check, t_conf_destroy, t_select, t_update};
// The null slots are check, select and update. A pool must still work with this table, treating
// connections as alive and refusing statements.
const DBOps no_check_ops = {t_open, t_close, nullptr, t_conf_destroy, nullptr, nullptr};
// This table and the next each lack a slot that the pool asserts on, open here and close below.
const DBOps no_open_ops = {nullptr, t_close, t_check, t_conf_destroy, nullptr, nullptr};
const DBOps no_close_ops = {t_open, nullptr, t_check, t_conf_destroy, nullptr, nullptr};

// Undoes the cast made in t_open, so a connection can be compared by its number.
intptr_t num(const DBPoolConn *pc) { return reinterpret_cast<intptr_t>(pc->conn); }

// The fields are not filled in, because the driver functions above never read them.
DBConf *new_conf() { return gw_new(DBConf); }

// A consumer thread: takes one connection from `pool` and records it.
struct Consumer {
    DBPool *pool;
    // Set after `got` is stored, so a false value means that the consumer has not yet come back
    // from the pool.
    std::atomic<bool> done{false};
    // A plain pointer: read it only after joining the thread. Null is also a real outcome, when
    // the pool gives up or is destroyed.
    DBPoolConn *got = nullptr;
    long thread = -1;
};

// Runs on its own thread because the call may block until the test gives a connection back,
// destroys the pool or lets the deadline pass.
void consume_thread(void *arg)
{
    Consumer *c = static_cast<Consumer *>(arg);
    c->got = dbpool_conn_consume(c->pool);
    c->done = true;
}

// The thread keeps the address of `c`, so the caller must join it before `c` goes out of scope.
void start(Consumer &c, DBPool *pool)
{
    c.pool = pool;
    c.thread = gwthread_create(consume_thread, &c);
    ASSERT_GE(c.thread, 0);
}

class DBPoolTest : public testing::Test {
protected:
    // The log file takes everything from debug level up, because several tests search it for debug
    // lines, while the standard output level stays at warnings.
    void SetUp() override
    {
        drv = new Driver;
        dir_ = make_scratch_dir("dbpool");
        log_path_ = dir_ + "/log";
        log_set_output_level(GW_WARNING);
        ASSERT_GE(log_open(log_path_.c_str(), GW_DEBUG, 0), 0);
    }
    // Pools and consumer threads must be gone by now, since the driver functions would otherwise
    // use a deleted driver.
    void TearDown() override
    {
        delete drv;
        drv = nullptr;
        std::filesystem::remove_all(dir_);
    }
    // Returns a copy made under the lock, so the comparison that follows works on a stable list.
    std::vector<intptr_t> closed()
    {
        std::lock_guard<std::mutex> g(drv->lock);
        return drv->closed;
    }
    // Replaces the whole set; an empty argument makes all handles healthy again.
    void set_broken(std::set<intptr_t> b)
    {
        std::lock_guard<std::mutex> g(drv->lock);
        drv->broken = std::move(b);
    }
    std::string log_text() { return read_file(log_path_); }

    BasekitScope scope_;
    std::string dir_;
    std::string log_path_;
};

TEST_F(DBPoolTest, CreateOpensTheConnectionsAndDestroyReleasesEverything)
{
    // The maximum of 3 is also the number opened at creation, giving handles 1, 2 and 3 in that
    // order.
    DBPool *p = dbpool_create_with_ops(DBPOOL_SQLITE3, &full_ops, new_conf(), 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(drv->open_calls, 3);
    EXPECT_EQ(dbpool_conn_count(p), 3);

    // Handed-out connections are not counted, nor closed by destroy.
    DBPoolConn *pc = dbpool_conn_consume(p);
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(num(pc), 1);
    EXPECT_EQ(dbpool_conn_count(p), 2);
    dbpool_destroy(p);
    // Handle 1 is absent because it was handed out; the idle ones are closed from the front of the
    // queue.
    EXPECT_EQ(closed(), (std::vector<intptr_t>{2, 3}));
    EXPECT_EQ(drv->conf_destroyed, 1);
    // With the pool destroyed there is nothing to give the connection back to, so the test frees
    // the record itself.
    gw_free(pc);

    dbpool_destroy(nullptr);
    // A missing configuration is refused before any open is tried, which the unchanged count of 3
    // below confirms.
    EXPECT_EQ(dbpool_create_with_ops(DBPOOL_SQLITE3, &full_ops, nullptr, 3), nullptr);
    EXPECT_EQ(dbpool_create(DBPOOL_SQLITE3, nullptr, 3), nullptr);
    EXPECT_EQ(drv->open_calls, 3);
}

TEST_F(DBPoolTest, PoolOfZeroConnectionsGivesNothing)
{
    DBPool *p = dbpool_create_with_ops(DBPOOL_SQLITE3, &full_ops, new_conf(), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(dbpool_conn_count(p), 0);
    // With a maximum of zero no connection can ever come back, so the call returns null at once
    // instead of blocking the test.
    EXPECT_EQ(dbpool_conn_consume(p), nullptr);
    EXPECT_EQ(dbpool_conn_consume(p), nullptr);
    EXPECT_EQ(dbpool_increase(p, 4), 0u);
    EXPECT_EQ(drv->open_calls, 0);
    dbpool_destroy(p);
    EXPECT_EQ(drv->conf_destroyed, 1);
}

// The idle connections form a first-in, first-out queue. After 1 and 2 are taken it holds 3;
// giving back 2 and then 1 makes it 3, 2, 1.
TEST_F(DBPoolTest, ProducedConnectionsQueueAtTheEnd)
{
    DBPool *p = dbpool_create_with_ops(DBPOOL_SQLITE3, &full_ops, new_conf(), 3);
    DBPoolConn *a = dbpool_conn_consume(p);
    DBPoolConn *b = dbpool_conn_consume(p);
    EXPECT_EQ(num(a), 1);
    EXPECT_EQ(num(b), 2);
    dbpool_conn_produce(b);
    dbpool_conn_produce(a);
    EXPECT_EQ(dbpool_conn_count(p), 3);
    std::vector<intptr_t> order;
    std::vector<DBPoolConn *> taken;
    for (int i = 0; i < 3; i++) {
        taken.push_back(dbpool_conn_consume(p));
        order.push_back(num(taken.back()));
    }
    EXPECT_EQ(order, (std::vector<intptr_t>{3, 2, 1}));
    for (DBPoolConn *pc : taken)
        dbpool_conn_produce(pc);
    dbpool_destroy(p);
}

// Both connections are out, so the pool is empty but already owns its maximum. The consumer must
// block rather than reconnect.
TEST_F(DBPoolTest, ConsumerWaitsUntilAConnectionIsGivenBack)
{
    DBPool *p = dbpool_create_with_ops(DBPOOL_SQLITE3, &full_ops, new_conf(), 2);
    DBPoolConn *a = dbpool_conn_consume(p);
    DBPoolConn *b = dbpool_conn_consume(p);
    ASSERT_NE(b, nullptr);

    Consumer c;
    start(c, p);
    // Gives the new thread time to reach the wait, so that the false flag below means something.
    gwthread_sleep(0.3);
    EXPECT_FALSE(c.done);
    EXPECT_EQ(drv->open_calls, 2); // a full pool opens nothing more

    dbpool_conn_produce(b);
    gwthread_join(c.thread);
    ASSERT_TRUE(c.done);
    // Compares the record pointer, not just the handle number: the waiting consumer gets the very
    // connection that was produced.
    EXPECT_EQ(c.got, b);
    dbpool_conn_produce(a);
    dbpool_conn_produce(c.got);
    dbpool_destroy(p);
}

// Two consumers wait so that waking just one of them would leave the second join hanging.
TEST_F(DBPoolTest, DestroyReleasesAWaitingConsumerWithNull)
{
    DBPool *p = dbpool_create_with_ops(DBPOOL_SQLITE3, &full_ops, new_conf(), 1);
    DBPoolConn *a = dbpool_conn_consume(p);
    Consumer c1, c2;
    start(c1, p);
    start(c2, p);
    gwthread_sleep(0.2);
    EXPECT_FALSE(c1.done);
    EXPECT_FALSE(c2.done);

    dbpool_destroy(p);
    gwthread_join(c1.thread);
    gwthread_join(c2.thread);
    EXPECT_TRUE(c1.done);
    EXPECT_EQ(c1.got, nullptr);
    EXPECT_EQ(c2.got, nullptr);
    EXPECT_TRUE(closed().empty()); // the handed-out one stays open
    EXPECT_EQ(drv->conf_destroyed, 1);
    gw_free(a);
}

TEST_F(DBPoolTest, UnopenablePoolIsEmptyAndConsumerRetriesUntilOpenSucceeds)
{
    drv->fail_open = true;
    DBPool *p = dbpool_create_with_ops(DBPOOL_SQLITE3, &full_ops, new_conf(), 2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(dbpool_conn_count(p), 0);
    // One attempt per missing connection: the first failure does not stop the second open.
    EXPECT_EQ(drv->open_calls, 2);

    Consumer c;
    start(c, p);
    // Long enough for at least three retry rounds at 0.1 s each, with some slack for a slow
    // machine. Together with the two opens at creation that makes 2 + 2 * 3 = 8 attempts.
    gwthread_sleep(0.45);
    EXPECT_FALSE(c.done);
    int attempts = drv->open_calls;
    EXPECT_GE(attempts, 2 + 2 * 3); // retries every 0.1 s, two opens each

    drv->fail_open = false;
    gwthread_join(c.thread);
    ASSERT_NE(c.got, nullptr);
    // The failures used up no numbers, so the first successful open is 1.
    EXPECT_EQ(num(c.got), 1);
    EXPECT_EQ(dbpool_conn_count(p), 1); // reopened up to the maximum
    EXPECT_NE(log_text().find("DEBUG: DBPool has no connections, reconnecting up to maximum..."),
              std::string::npos);
    dbpool_conn_produce(c.got);
    dbpool_destroy(p);
}

// Here the pool owns nothing, so the consumer sits in the reconnect loop and not in the wait for a
// returned connection. Destruction has to end that loop as well.
TEST_F(DBPoolTest, DestroyReleasesAConsumerThatIsReconnecting)
{
    drv->fail_open = true;
    DBPool *p = dbpool_create_with_ops(DBPOOL_SQLITE3, &full_ops, new_conf(), 1);
    Consumer c;
    start(c, p);
    gwthread_sleep(0.25);
    EXPECT_FALSE(c.done);
    dbpool_destroy(p);
    gwthread_join(c.thread);
    EXPECT_EQ(c.got, nullptr);
    EXPECT_EQ(drv->conf_destroyed, 1);
}

TEST_F(DBPoolTest, AConsumerWaitingForADatabaseThatIsGoneGivesUpAtTheWaitDeadline)
{
    drv->fail_open = true;
    DBPool *p = dbpool_create_with_ops(DBPOOL_SQLITE3, &full_ops, new_conf(), 1);
    Consumer c;
    start(c, p);
    gwthread_sleep(0.25);
    EXPECT_FALSE(c.done);
    double set_at = gw_monotonic_seconds();
    // The deadline is an absolute time on the monotonic clock. It is set while the consumer is
    // already waiting, so the wait has to notice a change made after it began.
    dbpool_set_wait_deadline(set_at + 0.2);
    gwthread_join(c.thread);
    double waited = gw_monotonic_seconds() - set_at;
    EXPECT_EQ(c.got, nullptr);
    // The lower bound sits a little under 0.2 s to allow for timing jitter; the upper one is wide
    // enough for a loaded machine.
    EXPECT_GE(waited, 0.15);
    EXPECT_LT(waited, 1.0);
    // Past the deadline a new consumer does not wait at all; the pool
    // itself still works once the database is back.
    EXPECT_EQ(dbpool_conn_consume(p), nullptr);
    // Zero lifts the deadline. The call names no pool, so a value left behind would also reach the
    // tests that run later.
    dbpool_set_wait_deadline(0);
    drv->fail_open = false;
    DBPoolConn *pc = dbpool_conn_consume(p);
    EXPECT_NE(pc, nullptr);
    dbpool_conn_produce(pc);
    dbpool_destroy(p);
}

TEST_F(DBPoolTest, TheSameConnectFailureIsAnErrorOnceAMinute)
{
    struct Step {
        const char *text; // null: a connect succeeds
        // Seconds passed in by the test instead of read from a clock, so a minute can go by
        // instantly.
        double now;
        bool repeats;
    };
    // The minute runs from the last reported failure: 159.9 is 59.9 s after 100.0 and repeats,
    // while 160.0 is a full 60 s after it and is reported, so repeats do not extend the period.
    // Only the latest text is remembered, which is why "refused" is new again at 160.6 after "auth
    // failed". A success at 162.0 forgets the failure, so 162.1 is reported.
    const Step steps[] = {
        {"refused", 100.0, false}, {"refused", 100.1, true},      {"refused", 159.9, true},
        {"refused", 160.0, false}, {"auth failed", 160.5, false}, {"refused", 160.6, false},
        {"refused", 161.0, true},  {nullptr, 162.0, false},       {"refused", 162.1, false},
        {"refused", 0.5e9, false}, {"refused", 0.5e9 + 1, true},
    };
    DBConnectFailures f;
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << (s.text ? s.text : "(success)") << " at " << s.now);
        if (s.text == nullptr)
            dbpool_connect_succeeded(&f);
        else
            EXPECT_EQ(dbpool_connect_failure_repeats(&f, s.text, s.now), s.repeats);
    }

    // Threads that fail alike at the same moment: one error line.
    DBConnectFailures shared;
    // Of the 8000 calls exactly one may answer that the failure is new, so the comparison and the
    // recording must happen as one step. The time 5.0 also shows that a fresh record does not
    // count as a failure reported at zero.
    std::atomic<int> reported{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < 1000; ++n)
                if (!dbpool_connect_failure_repeats(&shared, "refused", 5.0))
                    reported.fetch_add(1);
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(reported.load(), 1);

    // What reaches the log.
    DBConnectFailures logged;
    // The calls follow each other well within a minute, so the first is logged as an error and the
    // other two drop to debug level.
    for (int i = 0; i < 3; ++i)
        dbpool_log_connect_failure(&logged, "dbpool.test", "TEST: could not connect: refused");
    std::string text = log_text();
    auto count = [&](const std::string &line) {
        size_t n = 0;
        // Moves past each match, so no line is counted twice. The newline in the searched text
        // ties the match to the end of a log line.
        for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size())
            ++n;
        return n;
    };
    size_t errors = count("ERROR: TEST: could not connect: refused\n");
    size_t debugs = count("DEBUG: TEST: could not connect: refused\n");
    EXPECT_EQ(errors, 1u) << text;
    EXPECT_EQ(debugs, 2u) << text;
}

TEST_F(DBPoolTest, BrokenConnectionIsClosedWhenTaken)
{
    // Not the last one: the pool shrinks and the next idle one is handed out.
    DBPool *p = dbpool_create_with_ops(DBPOOL_SQLITE3, &full_ops, new_conf(), 3);
    set_broken({1});
    DBPoolConn *pc = dbpool_conn_consume(p);
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(num(pc), 2);
    EXPECT_EQ(closed(), (std::vector<intptr_t>{1}));
    // Of three connections, 1 was closed and 2 is handed out, leaving 3 idle. With an idle one
    // still available nothing is reopened, so the open count stays at 3.
    EXPECT_EQ(dbpool_conn_count(p), 1);
    EXPECT_EQ(drv->open_calls, 3);
    dbpool_conn_produce(pc);
    dbpool_destroy(p);
}

TEST_F(DBPoolTest, BrokenLastConnectionIsReplacedUpToTheMaximum)
{
    DBPool *p = dbpool_create_with_ops(DBPOOL_SQLITE3, &full_ops, new_conf(), 2);
    // Handles 1 and 2 are both closed while one consumer looks for a live connection. That empties
    // the pool, which then opens 3 and 4; these are not in the set and pass the check.
    set_broken({1, 2});
    DBPoolConn *pc = dbpool_conn_consume(p);
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(num(pc), 3);
    EXPECT_EQ(closed(), (std::vector<intptr_t>{1, 2}));
    EXPECT_EQ(drv->open_calls, 4);
    EXPECT_EQ(dbpool_conn_count(p), 1); // 4 idle, 3 handed out
    EXPECT_NE(log_text().find("DEBUG: DBPool has too few connections, reconnecting up to "
                              "maximum..."),
              std::string::npos);
    dbpool_conn_produce(pc);
    dbpool_destroy(p);
}

TEST_F(DBPoolTest, IncreaseStopsAtTheMaximumAndDecreaseClosesIdleOnes)
{
    DBPool *p = dbpool_create_with_ops(DBPOOL_SQLITE3, &full_ops, new_conf(), 2);
    EXPECT_EQ(dbpool_increase(p, 5), 0u);
    EXPECT_EQ(drv->open_calls, 2);

    DBPoolConn *held = dbpool_conn_consume(p);
    EXPECT_EQ(dbpool_decrease(p, 5), 1u); // only the idle one
    EXPECT_EQ(closed(), (std::vector<intptr_t>{2}));
    EXPECT_EQ(dbpool_conn_count(p), 0);
    // The held connection still counts as owned, so a maximum of 2 leaves room for one more
    // although five were requested.
    EXPECT_EQ(dbpool_increase(p, 5), 1u); // back to two owned
    EXPECT_EQ(dbpool_increase(p, 0), 0u);
    EXPECT_EQ(dbpool_conn_count(p), 1);

    // Failed opens count as attempts.
    dbpool_conn_produce(held);
    EXPECT_EQ(dbpool_decrease(p, 2), 2u);
    drv->fail_open = true;
    // The single requested open fails and is not tried again; the result counts connections
    // gained, hence 0.
    EXPECT_EQ(dbpool_increase(p, 1), 0u);
    drv->fail_open = false;
    EXPECT_EQ(dbpool_increase(p, 1), 1u);
    EXPECT_EQ(dbpool_conn_count(p), 1);
    dbpool_destroy(p);
}

TEST_F(DBPoolTest, CheckReplacesBrokenIdleConnections)
{
    struct Case {
        const char *name;
        const DBOps *ops;
        bool reopen_fails;
        // The number of live connections dbpool_check reports, followed by the idle count expected
        // afterwards.
        unsigned int expected;
        long idle_after;
    };
    const Case cases[] = {
        {"reopened", &full_ops, false, 3, 3},
        {"reopen fails", &full_ops, true, 2, 2},
        {"no check slot", &no_check_ops, false, 3, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Restarts the numbering so that each case opens 1, 2 and 3, and marking 2 as broken hits
        // the middle one.
        drv->next = 1;
        drv->fail_open = false;
        DBPool *p = dbpool_create_with_ops(DBPOOL_SQLITE3, c.ops, new_conf(), 3);
        set_broken({2});
        // Switched on only after creation, so the pool starts full and just the replacement of
        // handle 2 fails, leaving two.
        drv->fail_open = c.reopen_fails;
        EXPECT_EQ(dbpool_check(p), c.expected);
        EXPECT_EQ(dbpool_conn_count(p), c.idle_after);
        drv->fail_open = false;
        dbpool_destroy(p);
        set_broken({});
    }

    DBPool *p = dbpool_create_with_ops(DBPOOL_SQLITE3, &full_ops, new_conf(), 1);
    DBPoolConn *pc = dbpool_conn_consume(p);
    EXPECT_EQ(dbpool_check(p), 0u); // nothing idle
    dbpool_conn_produce(pc);
    dbpool_destroy(p);
}

TEST_F(DBPoolTest, SelectAndUpdateGoToTheDriver)
{
    DBPool *p = dbpool_create_with_ops(DBPOOL_SQLITE3, &full_ops, new_conf(), 1);
    DBPoolConn *pc = dbpool_conn_consume(p);
    Octstr *sql = octstr_create("anything");
    List *binds = gwlist_create();
    // The same string is listed twice because only the number of binds matters. The list is later
    // destroyed without an item destructor, and the string is freed once on its own.
    gwlist_append(binds, sql);
    gwlist_append(binds, sql);

    // A non-null dummy value, so the checks below can tell whether the call really wrote the
    // result.
    List *result = reinterpret_cast<List *>(1);
    ASSERT_EQ(dbpool_conn_select(pc, sql, nullptr, &result), 0);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(gwlist_len(result), 1);
    EXPECT_EQ(
        octstr_str_compare(
            static_cast<Octstr *>(gwlist_get(static_cast<List *>(gwlist_get(result, 0)), 0)), "1"),
        0);
    gwlist_destroy(static_cast<List *>(gwlist_get(result, 0)), octstr_destroy_item);
    gwlist_destroy(result, nullptr);
    EXPECT_EQ(dbpool_conn_update(pc, sql, binds), 102);
    EXPECT_EQ(dbpool_conn_update(pc, sql, nullptr), 100);

    // Set to the dummy again: a refused select must also overwrite it, with null.
    result = reinterpret_cast<List *>(1);
    EXPECT_EQ(dbpool_conn_select(pc, nullptr, nullptr, &result), -1);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(dbpool_conn_select(nullptr, sql, nullptr, &result), -1);
    EXPECT_EQ(dbpool_conn_update(pc, nullptr, nullptr), -1);
    EXPECT_EQ(dbpool_conn_update(nullptr, sql, nullptr), -1);
    dbpool_conn_produce(pc);
    dbpool_destroy(p);

    // A driver without the two slots.
    p = dbpool_create_with_ops(DBPOOL_SQLITE3, &no_check_ops, new_conf(), 1);
    pc = dbpool_conn_consume(p);
    EXPECT_EQ(dbpool_conn_select(pc, sql, nullptr, &result), -1);
    EXPECT_EQ(dbpool_conn_update(pc, sql, nullptr), -1);
    dbpool_conn_produce(pc);
    dbpool_destroy(p);
    gwlist_destroy(binds, nullptr);
    octstr_destroy(sql);
}

// ---- Fatal misuse ------------------------------------------------------

std::string re_assert(const std::string &func, const std::string &expr)
{
    // The function name and expression must match the assertion text exactly, so renaming a
    // variable in the pool code requires a change here.
    return re_assertion("basekit/dbpool.cpp", func, expr);
}

TEST_F(DBPoolTest, FatalMisuse)
{
    // EXPECT_EXIT runs each statement in a child process. This configuration therefore survives
    // the calls below and can be handed to a real pool afterwards.
    DBConf *conf = new_conf();
    EXPECT_EXIT(dbpool_create(99, conf, 1), testing::ExitedWithCode(1),
                re_panic("Unknown dbpool type defined."));
    // The assertion names dbpool_increase because creation opens its connections through that
    // function.
    EXPECT_EXIT(dbpool_create_with_ops(DBPOOL_SQLITE3, &no_open_ops, conf, 1),
                testing::ExitedWithCode(1),
                re_assert("dbpool_increase", "p->db_ops->open != nullptr"));
    EXPECT_EXIT(dbpool_conn_count(nullptr), testing::ExitedWithCode(1),
                re_assert("dbpool_conn_count", "p != nullptr"));
    EXPECT_EXIT(dbpool_conn_consume(nullptr), testing::ExitedWithCode(1),
                re_assert("dbpool_conn_consume", "p != nullptr"));
    EXPECT_EXIT(dbpool_conn_destroy(nullptr), testing::ExitedWithCode(1),
                re_assert("dbpool_conn_destroy", "pc != nullptr"));
    EXPECT_EXIT(dbpool_conn_produce(nullptr), testing::ExitedWithCode(1),
                re_assert("dbpool_conn_produce", "pc != nullptr"));

    DBPool *p = dbpool_create_with_ops(DBPOOL_SQLITE3, &no_close_ops, conf, 1);
    EXPECT_EXIT(dbpool_decrease(p, 1), testing::ExitedWithCode(1),
                re_assert("dbpool_decrease", "p->db_ops->close != nullptr"));
    DBPoolConn *pc = dbpool_conn_consume(p);
    // Saved so that the record can be repaired after the check and given back normally.
    void *handle = pc->conn;
    pc->conn = nullptr;
    EXPECT_EXIT(dbpool_conn_produce(pc), testing::ExitedWithCode(1),
                re_assert("dbpool_conn_produce", "pc->conn != nullptr"));
    pc->conn = handle;
    dbpool_conn_produce(pc);
    dbpool_destroy(p);
}

} // namespace
