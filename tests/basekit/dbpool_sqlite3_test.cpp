// SQLite3 pool driver against real database files: opening (with and
// without busy time-out, failing), the select and update rules with text
// parameters, their failures and messages, and the pool built on it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "basekit/dbpool.h"
#include "basekit/dbpool_sqlite3.h"
#include "basekit/gwmem-native.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "tests/support/scratch_db.h"
#include "tests/support/testutil.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// The caller owns the result. open_db() gives it to conf_destroy, while tests that build a pool
// pass it to dbpool_create and leave it alone from then on.
DBConf *make_conf(const std::string &file, int lock_timeout)
{
    DBConf *conf = gw_new(DBConf);
    conf->sqlite3 = gw_new(SQLite3Conf);
    conf->sqlite3->file = octstr_create(file.c_str());
    conf->sqlite3->lock_timeout = lock_timeout;
    return conf;
}

// A List of new Octstr made from `values`; destroy with free_binds.
List *make_binds(const std::vector<std::string> &values)
{
    // Order matters: the first value goes to the first `?` of the statement, the second to the
    // next.
    List *l = gwlist_create();
    for (const std::string &v : values)
        gwlist_append(l, octstr_create_from_data(v.data(), static_cast<long>(v.size())));
    return l;
}

// Destroys the strings along with the list. The driver calls leave the binds with the caller, so
// this runs after each statement, whether it worked or failed.
void free_binds(List *l) { gwlist_destroy(l, octstr_destroy_item); }

// Tests reach the driver through the dbpool_sqlite3_ops table, as the pool does. update() and
// select() turn C++ values into driver strings and lists, run them on the shared connection from
// db(), and free what they made. That connection is opened on first use, so a test that needs the
// file absent or its own handles simply avoids these helpers.
class SQLite3DriverTest : public ScratchDbTest {
protected:
    SQLite3DriverTest() : ScratchDbTest("dbpool-sqlite3", "test.db") {}
    void TearDown() override
    {
        // The connection has to go before the base fixture is torn down. It is null in tests that
        // never called db().
        if (conn_ != nullptr)
            dbpool_sqlite3_ops.close(conn_);
        ScratchDbTest::TearDown();
    }

    // Opens the test file through the driver.
    void *open_db(int lock_timeout = 0)
    {
        DBConf *conf = make_conf(db_path_, lock_timeout);
        void *conn = dbpool_sqlite3_ops.open(conf);
        // The configuration is freed while the connection lives on, so the driver must not need it
        // once open has returned.
        dbpool_sqlite3_ops.conf_destroy(conf);
        return conn;
    }
    // The driver connection most tests work on, with table t(a, b, c).
    void *db()
    {
        if (conn_ == nullptr) {
            // conn_ has to be set before the CREATE TABLE, because update() calls db() again and
            // must find the connection there instead of opening another.
            conn_ = open_db();
            EXPECT_EQ(update("CREATE TABLE t (a TEXT, b INTEGER, c BLOB)"), 0);
        }
        return conn_;
    }
    // Returns the driver's own result: the number of rows changed, or -1 on failure. Without
    // `params` the driver gets a null list, not an empty one.
    int update(const std::string &sql, const std::vector<std::string> *params = nullptr)
    {
        Octstr *os = octstr_create(sql.c_str());
        List *binds = params != nullptr ? make_binds(*params) : nullptr;
        int rc = dbpool_sqlite3_ops.update(db(), os, binds);
        if (binds != nullptr)
            free_binds(binds);
        octstr_destroy(os);
        return rc;
    }
    // Runs the driver's select; the rows as strings, `rc` its result.
    Rows select(const std::string &sql, int *rc, const std::vector<std::string> *params = nullptr,
                bool *null_result = nullptr)
    {
        Octstr *os = octstr_create(sql.c_str());
        List *binds = params != nullptr ? make_binds(*params) : nullptr;
        // A deliberately bogus non-null pointer. Failure tests expect null afterwards, and
        // starting from null would let a driver that never writes the result pass.
        List *result = reinterpret_cast<List *>(1);
        *rc = dbpool_sqlite3_ops.select(db(), os, binds, &result);
        Rows rows;
        if (null_result != nullptr)
            *null_result = result == nullptr;
        // On success the caller owns the result: a list of rows, each a list of strings. An empty
        // list enters this branch too and still has to be destroyed.
        if (result != nullptr) {
            for (long i = 0; i < gwlist_len(result); i++) {
                List *row = static_cast<List *>(gwlist_get(result, i));
                std::vector<std::string> r;
                for (long j = 0; j < gwlist_len(row); j++) {
                    Octstr *v = static_cast<Octstr *>(gwlist_get(row, j));
                    r.emplace_back(octstr_get_cstr(v), static_cast<size_t>(octstr_len(v)));
                }
                rows.push_back(r);
                // Each row goes with its strings as soon as it is copied, so the outer list is
                // destroyed below without an item destructor; giving it one would free the rows
                // twice.
                gwlist_destroy(row, octstr_destroy_item);
            }
            gwlist_destroy(result, nullptr);
        }
        if (binds != nullptr)
            free_binds(binds);
        octstr_destroy(os);
        return rows;
    }
    void *conn_ = nullptr;
};

TEST_F(SQLite3DriverTest, OpenCreatesTheFileAndLogsIt)
{
    // Without this check, a file left from elsewhere would make the creation test below
    // meaningless.
    ASSERT_FALSE(std::filesystem::exists(db_path_));
    void *conn = open_db();
    ASSERT_NE(conn, nullptr);
    EXPECT_TRUE(std::filesystem::exists(db_path_));
    EXPECT_EQ(dbpool_sqlite3_ops.check(conn), 0);
    EXPECT_EQ(dbpool_sqlite3_ops.check(nullptr), -1);
    dbpool_sqlite3_ops.close(conn);
    // Closing null must be harmless; the log check further down also shows that it reports no
    // error.
    dbpool_sqlite3_ops.close(nullptr);

    std::string log = log_text();
    EXPECT_NE(log.find("INFO: SQLite3: Opened or created database file `" + db_path_ + "'."),
              std::string::npos);
    // The version is asked of the linked library, so a different SQLite does not break the test.
    EXPECT_NE(log.find(std::string("INFO: SQLite3: library version ") + sqlite3_libversion() + "."),
              std::string::npos);
    EXPECT_EQ(log.find("ERROR"), std::string::npos);

    // No SQLite3Conf: null and no message.
    DBConf empty{};
    EXPECT_EQ(dbpool_sqlite3_ops.open(&empty), nullptr);
    // Comparing the whole log proves that the refused open added no line of any level.
    EXPECT_EQ(log_text(), log);
}

TEST_F(SQLite3DriverTest, BusyTimeoutIsSetOnlyWhenPositive)
{
    struct Case {
        int lock_timeout;
        bool waits;
    };
    // The time-out is in milliseconds. Zero and negative values both mean failing at once.
    for (const Case c : {Case{0, false}, Case{-5, false}, Case{300, true}}) {
        SCOPED_TRACE(c.lock_timeout);
        // The log grows over the passes, so only the increase counts. The holder is opened with
        // time-out 0 and adds no such line, which leaves the waiter as the one source.
        size_t before = count_of(log_text(), "SQLite3: Setting lock timeout to");
        void *holder = open_db();
        void *waiter = open_db(c.lock_timeout);
        ASSERT_NE(waiter, nullptr);
        std::string log = log_text();
        EXPECT_EQ(count_of(log, "SQLite3: Setting lock timeout to"), before + (c.waits ? 1 : 0));
        if (c.waits) {
            EXPECT_NE(log.find("INFO: SQLite3: Setting lock timeout to 300"), std::string::npos);
        }

        // The holder keeps a write lock; the waiter's write fails busy,
        // after the time-out when there is one.
        Octstr *begin = octstr_create("BEGIN IMMEDIATE");
        Octstr *rollback = octstr_create("ROLLBACK");
        Octstr *create = octstr_create("CREATE TABLE IF NOT EXISTS x (a)");
        // BEGIN IMMEDIATE takes the write lock right away, whereas a plain BEGIN would wait for
        // the first write and leave the waiter unblocked.
        ASSERT_GE(dbpool_sqlite3_ops.update(holder, begin, nullptr), 0);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(dbpool_sqlite3_ops.update(waiter, create, nullptr), -1);
        auto waited = std::chrono::steady_clock::now() - t0;
        if (c.waits) {
            // 250 leaves some slack under the 300 ms time-out, and the 200 below stays clear of
            // it, so the two outcomes cannot be confused on a slightly slow run.
            EXPECT_GE(waited, std::chrono::milliseconds(250));
        } else {
            EXPECT_LT(waited, std::chrono::milliseconds(200));
        }
        EXPECT_NE(log_text().find("ERROR: SQLite3: database is locked"), std::string::npos);
        // Releases the lock before the handles are closed; the next pass uses the same file and
        // needs it free.
        ASSERT_GE(dbpool_sqlite3_ops.update(holder, rollback, nullptr), 0);
        octstr_destroy(begin);
        octstr_destroy(rollback);
        octstr_destroy(create);
        dbpool_sqlite3_ops.close(holder);
        dbpool_sqlite3_ops.close(waiter);
    }
}

TEST_F(SQLite3DriverTest, OpenInAMissingDirectoryFails)
{
    // SQLite creates a missing file but not missing directories, so this path cannot be opened.
    std::string bad = dir_ + "/no/such/dir/x.db";
    DBConf *conf = make_conf(bad, 0);
    EXPECT_EQ(dbpool_sqlite3_ops.open(conf), nullptr);
    std::string log = log_text();
    size_t first = log.find("ERROR: SQLite3: can not open or create database file `" + bad + "'!");
    size_t second = log.find("ERROR: SQLite3: unable to open database file");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    // The driver's line naming the file comes first, then SQLite's own reason.
    EXPECT_LT(first, second);

    // Through the pool: no connection at all.
    DBPool *p = dbpool_create(DBPOOL_SQLITE3, conf, 2);
    // Failed connections do not make the pool itself fail: it is created with a count of 0, so
    // callers have to check the count and not just the pointer.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(dbpool_conn_count(p), 0);
    dbpool_destroy(p);
}

TEST_F(SQLite3DriverTest, SelectReturnsRowsOfTextColumns)
{
    // The apostrophe needs no escaping because the value is bound, not pasted into the SQL. "42"
    // is bound as text too, and the INTEGER column converts it.
    std::vector<std::string> row1{"it's", "42"};
    ASSERT_EQ(update("INSERT INTO t (a, b, c) VALUES (?, ?, NULL)", &row1), 1);
    // The blob is the bytes 'a', 0, 'b'. Cast to text it keeps all three in the database, but the
    // driver hands back only "a".
    ASSERT_EQ(update("INSERT INTO t (a, b, c) VALUES (NULL, 7, CAST(X'610062' AS TEXT))"), 1);

    int rc = 0;
    Rows rows = select("SELECT a, b, c FROM t ORDER BY rowid", &rc);
    EXPECT_EQ(rc, 0);
    // NULL becomes "", numbers their text, text with a zero byte is cut.
    EXPECT_EQ(rows, (Rows{{"it's", "42", ""}, {"", "7", "a"}}));

    std::vector<std::string> params{"7"};
    // The parameter is the text "7" and the stored value the integer 7; they match because SQLite
    // applies the column's INTEGER affinity to the comparison.
    rows = select("SELECT b, a FROM t WHERE b = ?", &rc, &params);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(rows, (Rows{{"7", ""}}));

    // Starts as the opposite of what is expected, so select() must really have written it.
    bool null_result = true;
    params = {"none"};
    rows = select("SELECT a FROM t WHERE a = ?", &rc, &params, &null_result);
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(null_result); // an empty list, not null
    EXPECT_TRUE(rows.empty());
    EXPECT_NE(log_text().find("DEBUG: SQL has 2 columns"), std::string::npos);
}

TEST_F(SQLite3DriverTest, SelectFailuresGiveMinusOneAndNull)
{
    struct Case {
        const char *sql;
        std::vector<std::string> params;
        const char *message;
    };
    // The first two fail while the statement is prepared. The third prepares well but has one `?`
    // for two values, so binding the second is out of range.
    const Case cases[] = {
        {"SELECT FROM WHERE", {}, "ERROR: SQLite3: near \"FROM\": syntax error"},
        {"SELECT a FROM missing", {}, "ERROR: SQLite3: no such table: missing"},
        {"SELECT a FROM t WHERE a = ?", {"x", "y"}, "ERROR: SQLite3: column index out of range"},
    };
    db();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        int rc = 0;
        bool null_result = false;
        select(c.sql, &rc, c.params.empty() ? nullptr : &c.params, &null_result);
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(null_result);
        EXPECT_NE(log_text().find(c.message), std::string::npos);
    }
    // A failure while stepping discards the rows collected so far.
    ASSERT_EQ(update("INSERT INTO t (a, b) VALUES ('x', 1)"), 1);
    ASSERT_EQ(update("INSERT INTO t (a, b) VALUES ('y', 2)"), 1);
    int rc = 0;
    bool null_result = false;
    // For b = 1 the argument is -9223372036854775807, whose absolute value still fits in 64 bits.
    // For b = 2 it is -9223372036854775808, which has no positive counterpart, so abs() raises the
    // overflow only when the query runs.
    select("SELECT a, abs(-9223372036854775807 - (b - 1)) FROM t ORDER BY b", &rc, nullptr,
           &null_result);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(null_result);
    EXPECT_NE(log_text().find("ERROR: SQLite3: integer overflow"), std::string::npos);
    // Nothing is left open: the handle closes cleanly.
    EXPECT_EQ(sqlite3_next_stmt(static_cast<sqlite3 *>(db()), nullptr), nullptr);
}

TEST_F(SQLite3DriverTest, UpdateReturnsTheRowsChanged)
{
    // Two rows share b = 2, so the UPDATE below has to report 2 and not merely a success flag.
    std::vector<std::string> p1{"a", "1"}, p2{"b", "2"}, p3{"c", "2"};
    EXPECT_EQ(update("INSERT INTO t (a, b) VALUES (?, ?)", &p1), 1);
    EXPECT_EQ(update("INSERT INTO t (a, b) VALUES (?, ?)", &p2), 1);
    EXPECT_EQ(update("INSERT INTO t (a, b) VALUES (?, ?)", &p3), 1);
    std::vector<std::string> two{"2"};
    EXPECT_EQ(update("UPDATE t SET a = 'z' WHERE b = ?", &two), 2);
    EXPECT_EQ(update("DELETE FROM t WHERE b = 99"), 0);
    std::string log = log_text();
    EXPECT_NE(log.find("DEBUG: sqlite3_prepare done"), std::string::npos);
    EXPECT_NE(log.find("DEBUG: sqlite3_step done"), std::string::npos);
    EXPECT_NE(log.find("DEBUG: rows processed = 2"), std::string::npos);

    // Only the first of two statements runs.
    EXPECT_EQ(update("DELETE FROM t WHERE b = 1; DELETE FROM t"), 1);
    int rc = 0;
    // Both rows with b = 2 are still there, which they would not be had the second DELETE run.
    EXPECT_EQ(select("SELECT a FROM t ORDER BY rowid", &rc), (Rows{{"z"}, {"z"}}));
}

TEST_F(SQLite3DriverTest, UpdateFailures)
{
    struct Case {
        const char *sql;
        std::vector<std::string> params;
        const char *message;
    };
    const Case cases[] = {
        {"SELECT a FROM t", {}, "ERROR: SQLite3: "},
        {"INSERT INTO t (a) VALUES (?)", {"x", "y"}, "ERROR: SQLite3: column index out of range"},
        {"INSERT INTO nowhere VALUES (1)", {}, "ERROR: SQLite3: no such table: nowhere"},
    };
    // The SELECT case needs this row: update treats a statement that yields a row as a failure,
    // and an empty table would yield none.
    ASSERT_EQ(update("INSERT INTO t (a) VALUES ('row')"), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        // Counted beforehand because the log is shared by the cases and the first message is just
        // a prefix that other errors also match. Each failure must add exactly one line.
        size_t errors = count_of(log_text(), c.message);
        EXPECT_EQ(update(c.sql, c.params.empty() ? nullptr : &c.params), -1);
        EXPECT_EQ(count_of(log_text(), c.message), errors + 1);
        // Asks SQLite for the first statement still open on the connection. Null means that the
        // failure path finalized its statement; a leftover one would keep sqlite3_close from
        // succeeding.
        EXPECT_EQ(sqlite3_next_stmt(static_cast<sqlite3 *>(db()), nullptr), nullptr);
    }
    int rc = 0;
    // Still the one row from the start, so the INSERT that failed in binding stored nothing.
    EXPECT_EQ(select("SELECT count(*) FROM t", &rc), (Rows{{"1"}}));
}

TEST_F(SQLite3DriverTest, PoolOfSQLiteConnectionsRunsStatements)
{
    DBPool *p = dbpool_create(DBPOOL_SQLITE3, make_conf(db_path_, 0), 2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(dbpool_conn_count(p), 2);
    // Both connections are opened while the pool is created, before any is asked for.
    EXPECT_EQ(count_of(log_text(), "SQLite3: Opened or created database file"), 2u);

    DBPoolConn *a = dbpool_conn_consume(p);
    DBPoolConn *b = dbpool_conn_consume(p);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both are held at the same time, so they must be separate SQLite handles.
    EXPECT_NE(a->conn, b->conn);
    Octstr *create = octstr_create("CREATE TABLE u (v)");
    Octstr *insert = octstr_create("INSERT INTO u VALUES (?)");
    Octstr *query = octstr_create("SELECT v FROM u");
    List *binds = make_binds({"hello"});
    EXPECT_EQ(dbpool_conn_update(a, create, nullptr), 0);
    EXPECT_EQ(dbpool_conn_update(a, insert, binds), 1);
    List *result = nullptr;
    // Connection b reads what a wrote. No transaction is open, so each update is committed at once
    // and visible through the shared file.
    ASSERT_EQ(dbpool_conn_select(b, query, nullptr, &result), 0);
    ASSERT_EQ(gwlist_len(result), 1);
    List *row = static_cast<List *>(gwlist_get(result, 0));
    EXPECT_EQ(octstr_str_compare(static_cast<Octstr *>(gwlist_get(row, 0)), "hello"), 0);
    gwlist_destroy(row, octstr_destroy_item);
    gwlist_destroy(result, nullptr);
    free_binds(binds);
    octstr_destroy(create);
    octstr_destroy(insert);
    octstr_destroy(query);
    // Both connections go back before the pool is destroyed, so that it can close them.
    dbpool_conn_produce(a);
    dbpool_conn_produce(b);
    dbpool_destroy(p);
    EXPECT_EQ(log_text().find("error while closing"), std::string::npos);
}

} // namespace
