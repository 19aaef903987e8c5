// MySQL/MariaDB message store against a real server (the TABLEGATE_MYSQL_*
// variables name it; scripts/with-mariadb starts a throw-away one): the
// table layout, the row mapping both ways, rows taken exactly once by
// concurrent takers, the claims of the acknowledged mode (held, skipped,
// extended, run out, released), settlements in one transaction, a lost
// connection, batches of log rows, tables made by other software, and the
// password kept out of the log.
#include <algorithm>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mysql.h>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "basekit/cfg.h"
#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "gw/msg.h"
#include "tablegate/store.h"
#include "tablegate/tablegate_mysql.h"
#include "tests/support/raw_db.h"
#include "tests/support/scratch_db.h"
#include "tests/support/store_conf.h"
#include "tests/support/testutil.h"

namespace {

using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;

std::string env(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

std::string text_of(const Octstr *os)
{
    return os == nullptr ? "<null>"
                         : std::string(octstr_get_cstr(os), static_cast<size_t>(octstr_len(os)));
}

Octstr *os(const std::string &s)
{
    return octstr_create_from_data(s.data(), static_cast<long>(s.size()));
}

class MyStoreTest : public ScratchDbTest {
protected:
    MyStoreTest() : ScratchDbTest("tgmysql", "unused.db") {}

    void SetUp() override
    {
        if (env("TABLEGATE_MYSQL_PORT").empty())
            GTEST_SKIP() << "no MariaDB server: run through scripts/with-mariadb";
        ScratchDbTest::SetUp();
        ASSERT_TRUE(raw_.ok()) << raw_.error();
        raw_.exec("DROP TABLE IF EXISTS sent, outbox");
    }
    void TearDown() override
    {
        stop();
        ScratchDbTest::TearDown();
    }

    // A `tablegate` group on connection "db" (`extra` appended) and a
    // `mysql-connection` group "db" on the test server with `conn`.
    std::string conf(const std::string &extra = "textgate-id = tgid\n",
                     const std::string &conn = "", const std::string &password = "")
    {
        return "group = tablegate\nid = db\nsql-log-table = sent\nsql-insert-table = outbox\n" +
               extra +
               "\ngroup = mysql-connection\nid = db\nhost = " + env("TABLEGATE_MYSQL_HOST") +
               "\nport = " + env("TABLEGATE_MYSQL_PORT") +
               "\nusername = " + env("TABLEGATE_MYSQL_USER") +
               "\npassword = " + (password.empty() ? env("TABLEGATE_MYSQL_PASSWORD") : password) +
               "\ndatabase = " + env("TABLEGATE_MYSQL_DATABASE") + "\n" + conn;
    }
    void start(const std::string &text)
    {
        cfg_ = read_store_conf(dir_ + "/tablegate.conf", text);
        ASSERT_NE(cfg_, nullptr);
        store_ = tablegate_store_create(cfg_);
        ASSERT_NE(store_, nullptr);
        store_configure(store_, cfg_);
    }
    void stop()
    {
        if (store_ != nullptr)
            store_close(store_);
        store_ = nullptr;
        cfg_destroy(cfg_);
        cfg_ = nullptr;
    }
    // Inserts `n` rows with receiver "+<i>" and text "m<i>".
    void insert_rows(int n)
    {
        raw_.exec("INSERT INTO outbox (receiver, msgdata) SELECT CONCAT('+', seq), CONCAT('m', "
                  "seq) FROM seq_1_to_" +
                  std::to_string(n));
    }

    RawMy raw_;
    Cfg *cfg_ = nullptr;
    TableStoreOps *store_ = nullptr;
};

TEST_F(MyStoreTest, CreatesBothTablesWithMySqlTypesAndTheClaimColumns)
{
    start(conf());
    EXPECT_EQ(text_of(store_->type_name), "MySQL");
    EXPECT_NE(store_->fetch_window, nullptr);
    EXPECT_NE(store_->settle_rows, nullptr);
    EXPECT_NE(store_->insert_depth, nullptr);
    EXPECT_EQ(store_->unusable_rows, nullptr);
    const std::map<std::string, std::string> types = {
        {"sql_id", "bigint"},      {"momt", "varchar"},         {"sender", "varchar"},
        {"udhdata", "blob"},       {"msgdata", "mediumtext"},   {"time", "bigint"},
        {"dlr_url", "mediumtext"}, {"meta_data", "mediumtext"}, {"binfo", "mediumtext"},
        {"smsc_id", "varchar"},    {"service", "mediumtext"},   {"account", "mediumtext"},
    };
    for (const char *table : {"sent", "outbox"}) {
        SCOPED_TRACE(table);
        std::vector<Row> cols = raw_.rows(
            std::string("SELECT COLUMN_NAME, DATA_TYPE, EXTRA FROM information_schema.COLUMNS "
                        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '") +
            table + "' ORDER BY ORDINAL_POSITION");
        size_t expected = std::string(table) == "outbox" ? 29 : 27;
        ASSERT_EQ(cols.size(), expected);
        for (const Row &c : cols) {
            auto it = types.find(*c[0]);
            if (it != types.end()) {
                EXPECT_EQ(*c[1], it->second) << *c[0];
            }
        }
        EXPECT_EQ(*cols[0][2], "auto_increment");
        std::vector<Row> t = raw_.rows(
            std::string("SELECT ENGINE, TABLE_COLLATION FROM information_schema.TABLES WHERE "
                        "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '") +
            table + "'");
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(*t[0][0], "InnoDB");
        EXPECT_EQ(t[0][1]->rfind("utf8mb4", 0), 0u) << *t[0][1];
    }
    std::vector<Row> claim = raw_.rows(
        "SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME = 'outbox' AND COLUMN_NAME LIKE 'tablegate%' ORDER BY COLUMN_NAME");
    ASSERT_EQ(claim.size(), 2u);
    EXPECT_EQ(*claim[0][0], "varchar(255)");
    EXPECT_EQ(*claim[1][0], "datetime(6)");
    // A second start on existing tables changes nothing and fails nothing.
    stop();
    insert_rows(2);
    start(conf());
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox"), 2);
    long oldest = -1;
    EXPECT_EQ(store_insert_depth(store_, &oldest), 2);
    EXPECT_EQ(oldest, 0);
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos) << log_text();
}

TEST_F(MyStoreTest, SaveOneAndFetchOneKeepEveryValue)
{
    start(conf());
    // Bytes of every kind in the BLOB column (given URL-encoded, as the
    // bridge logs them), quotes and backslashes and a character outside the
    // BMP in text, a value longer than one fetch buffer.
    const std::string udh("\x00\x05\\x'\"\xff", 7);
    const std::string long_text(70000, 'z');
    Msg *msg = msg_create(sms);
    msg->sms.sender = os("O'Brien \\ \"x\"");
    msg->sms.receiver = os("+4930");
    msg->sms.udhdata = os(udh);
    octstr_url_encode(msg->sms.udhdata);
    msg->sms.msgdata = os("Hello \xF0\x9F\x98\x80 world");
    msg->sms.time = 1700000000;
    msg->sms.coding = 2;
    msg->sms.dlr_mask = 31;
    msg->sms.meta_data = os(long_text);
    msg->sms.service = os(""); // empty: NULL
    ASSERT_EQ(store_save_one(store_, msg, octstr_imm("MT")), 0);

    struct Case {
        const char *column;
        Cell stored;
    };
    const Case cases[] = {
        {"momt", "MT"},
        {"sender", "O'Brien \\ \"x\""},
        {"receiver", "+4930"},
        {"HEX(udhdata)", "00055C782722FF"},
        {"msgdata", "Hello \xF0\x9F\x98\x80 world"},
        {"time", "1700000000"},
        {"coding", "2"},
        {"dlr_mask", "31"},
        {"LENGTH(meta_data)", "70000"},
        {"service", Cell()},
        {"mclass", Cell()},
        {"id", Cell()},
        {"boxc_id", Cell()},
    };
    for (const Case &c : cases) {
        std::vector<Row> r = raw_.rows(std::string("SELECT ") + c.column + " FROM sent");
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0][0], c.stored) << c.column;
    }

    // The same row in the insert table comes back as the same message; a
    // NULL boxc_id becomes the textgate-id.
    raw_.exec("INSERT INTO outbox (momt, sender, receiver, udhdata, msgdata, time, coding, "
              "dlr_mask, meta_data) SELECT momt, sender, receiver, udhdata, msgdata, time, "
              "coding, dlr_mask, meta_data FROM sent");
    Msg *back = store_fetch_one(store_);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(text_of(back->sms.sender), text_of(msg->sms.sender));
    // Handed over URL-encoded: the feeder's decoding gives the bytes whole.
    EXPECT_EQ(text_of(back->sms.udhdata), text_of(msg->sms.udhdata));
    EXPECT_EQ(octstr_url_decode(back->sms.udhdata), 0);
    EXPECT_EQ(text_of(back->sms.udhdata), udh);
    EXPECT_EQ(text_of(back->sms.msgdata), "Hello \xF0\x9F\x98\x80 world");
    EXPECT_EQ(text_of(back->sms.meta_data), long_text);
    EXPECT_EQ(text_of(back->sms.service), "");
    EXPECT_EQ(text_of(back->sms.boxc_id), "tgid");
    EXPECT_EQ(back->sms.time, 1700000000);
    EXPECT_EQ(back->sms.coding, 2);
    EXPECT_EQ(back->sms.mclass, -1);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox"), 0);
    EXPECT_EQ(store_fetch_one(store_), nullptr); // empty table
    msg_destroy(back);
    msg_destroy(msg);
}

// Tables made by other software decide by their own types: binary
// msgdata (VARBINARY here) holds bytes both ways, not cut to its length in
// characters; TEXT udhdata the URL-encoded text, cut to its length; written
// by save_one and by a settlement alike.
TEST_F(MyStoreTest, TablesOfOtherSoftwareKeepBytesOnlyInTheirBinaryColumns)
{
    start(conf());
    stop();
    for (const char *table : {"sent", "outbox"})
        raw_.exec(std::string("ALTER TABLE ") + table +
                  " MODIFY udhdata VARCHAR(12) NULL, MODIFY msgdata VARBINARY(8) NULL");
    start(conf());
    Msg *msg = msg_create(sms);
    msg->sms.udhdata = os("%05%00%03%2B%01");
    msg->sms.msgdata = os("Hi+%00%E9%25%2B%00");
    ASSERT_EQ(store_save_one(store_, msg, octstr_imm("MO")), 0);
    List *rows = gwlist_create();
    StoreRow row = {0, 0, msg, octstr_imm("MT")};
    gwlist_append(rows, &row);
    ASSERT_EQ(store_settle_rows(store_, rows), 0);
    gwlist_destroy(rows, nullptr);
    msg_destroy(msg);
    EXPECT_EQ(raw_.rows("SELECT udhdata, HEX(msgdata) FROM sent ORDER BY sql_id"),
              (std::vector<Row>{{"%05%00%03%2B", "48692000E9252B00"},
                                {"%05%00%03%2B", "48692000E9252B00"}}));

    raw_.exec("INSERT INTO outbox (udhdata, msgdata) VALUES ('%05%00+', X'2B0025FF')");
    Msg *back = store_fetch_one(store_);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(text_of(back->sms.udhdata), "%05%00+");
    EXPECT_EQ(text_of(back->sms.msgdata), "%2B%00%25%FF");
    msg_destroy(back);
}

// A thread that takes rows until the table is empty.
struct Taker {
    TableStoreOps *store;
    std::vector<std::string> taken;
};

void take_rows(void *arg)
{
    Taker *t = static_cast<Taker *>(arg);
    while (Msg *m = store_fetch_one(t->store)) {
        t->taken.push_back(text_of(m->sms.msgdata));
        msg_destroy(m);
    }
}

TEST_F(MyStoreTest, ConcurrentTakersTakeEveryRowExactlyOnce)
{
    start(conf("", "max-connections = 4\n"));
    const int rows = 2000;
    insert_rows(rows);
    std::vector<Taker> takers(4);
    std::vector<long> threads;
    for (Taker &t : takers) {
        t.store = store_;
        threads.push_back(gwthread_create(take_rows, &t));
    }
    for (long t : threads)
        gwthread_join(t);
    std::multiset<std::string> all;
    for (const Taker &t : takers)
        all.insert(t.taken.begin(), t.taken.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(rows));
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<size_t>(rows));
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox"), 0);
    // Every taker got rows: they did not wait for each other's locks.
    for (const Taker &t : takers)
        EXPECT_GT(t.taken.size(), 0u);
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos) << log_text();
}

// The claims of another bridge, written as that bridge writes them.
void claim_as(RawMy &raw, const std::string &token, const std::string &ids, const char *until)
{
    raw.exec("UPDATE outbox SET tablegate_claim = '" + token +
             "', tablegate_claim_until = " + until + " WHERE sql_id IN (" + ids + ")");
}

std::vector<long> window_ids(TableStoreOps *store, long limit)
{
    List *got = gwlist_create();
    long n = store_fetch_window(store, got, 0, limit);
    std::vector<long> ids;
    for (long i = 0; i < gwlist_len(got); i++)
        ids.push_back(static_cast<StoreRow *>(gwlist_get(got, i))->sql_id);
    EXPECT_EQ(n, static_cast<long>(ids.size()));
    gwlist_destroy(got, store_row_destroy);
    return ids;
}

TEST_F(MyStoreTest, WindowClaimsRowsAndSkipsRunningClaims)
{
    start(conf("ack-window = 10\n"));
    insert_rows(8);
    // Rows 1-2 held by a running claim of another bridge, 3 by one that ran out.
    claim_as(raw_, "other", "1, 2", "NOW(6) + INTERVAL 1 HOUR");
    claim_as(raw_, "other", "3", "NOW(6) - INTERVAL 1 SECOND");
    // `after` does not hide row 3: a claim that ran out comes back.
    List *got = gwlist_create();
    ASSERT_EQ(store_fetch_window(store_, got, 5, 3), 3);
    std::vector<long> ids;
    for (long i = 0; i < gwlist_len(got); i++) {
        StoreRow *row = static_cast<StoreRow *>(gwlist_get(got, i));
        ids.push_back(row->sql_id);
        EXPECT_EQ(row->take, 1);
        EXPECT_EQ(text_of(row->msg->sms.msgdata), "m" + std::to_string(row->sql_id));
    }
    EXPECT_EQ(ids, (std::vector<long>{3, 4, 5}));
    // Read, not taken; now claimed by this bridge for claim-timeout seconds.
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox"), 8);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox WHERE tablegate_claim <> 'other' AND "
                         "tablegate_claim_until BETWEEN NOW(6) + INTERVAL 55 SECOND AND NOW(6) + "
                         "INTERVAL 61 SECOND"),
              3);
    // Its own claims keep them out of the next read; a read of more rows
    // than one padded list holds works the same.
    EXPECT_EQ(window_ids(store_, 10), (std::vector<long>{6, 7, 8}));
    EXPECT_EQ(window_ids(store_, 10), std::vector<long>{});
    // Each claim marks its rows with a tag of its own, behind the bridge's
    // token ("host/pid/id"), so that it reads back its own rows only.
    EXPECT_EQ(raw_.count("SELECT count(DISTINCT tablegate_claim) FROM outbox WHERE sql_id "
                         "BETWEEN 3 AND 8"),
              2);
    EXPECT_EQ(raw_.count("SELECT count(DISTINCT SUBSTRING_INDEX(tablegate_claim, '/', 3)) FROM "
                         "outbox WHERE sql_id BETWEEN 3 AND 8"),
              1);
    // The default mode's take skips claimed rows too.
    EXPECT_EQ(store_fetch_one(store_), nullptr);

    // Settling: deletes and MT rows in one transaction.
    StoreRow *first = static_cast<StoreRow *>(gwlist_get(got, 0));
    StoreRow *second = static_cast<StoreRow *>(gwlist_get(got, 1));
    second->msg->sms.msgdata = (octstr_destroy(second->msg->sms.msgdata), os("sent"));
    msg_destroy(first->msg);
    first->msg = nullptr; // refused: deleted without a log row
    StoreRow gone = {999, 1, nullptr, nullptr};
    gwlist_append(got, &gone); // already gone: counts as taken
    ASSERT_EQ(store_settle_rows(store_, got), 0);
    gwlist_delete(got, gwlist_len(got) - 1, 1);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox WHERE sql_id IN (3, 4, 5)"), 0);
    std::vector<Row> logged = raw_.rows("SELECT momt, msgdata FROM sent ORDER BY sql_id");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], (Row{Cell("MT"), Cell("sent")}));
    EXPECT_EQ(logged[1], (Row{Cell("MT"), Cell("m5")}));
    // The same settlement again (a retry after a COMMIT whose answer was
    // lost): the rows are gone, so their MT rows are not written twice.
    ASSERT_EQ(store_settle_rows(store_, got), 0);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM sent"), 2);

    // A settlement that fails changes nothing: a log column that no row of
    // the bridge fills and that refuses NULL.
    raw_.exec("ALTER TABLE sent ADD COLUMN must CHAR(1) NOT NULL");
    List *more = gwlist_create();
    StoreRow *r6 = gw_new(StoreRow);
    *r6 = {6, 1, msg_create(sms), nullptr};
    gwlist_append(more, r6);
    store_set_quiet(true);
    EXPECT_EQ(store_settle_rows(store_, more), -1);
    store_set_quiet(false);
    EXPECT_NE(std::string(store_last_error()).find("must"), std::string::npos)
        << store_last_error();
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox WHERE sql_id = 6"), 1);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM sent"), 2);
    gwlist_destroy(more, store_row_destroy);
    gwlist_destroy(got, store_row_destroy);
}

TEST_F(MyStoreTest, WindowsLargerThanOneIdListClaimEveryRow)
{
    start(conf("ack-window = 2000\n"));
    insert_rows(1300);
    std::vector<long> ids = window_ids(store_, 1200); // lists of 512, 512, 176 (padded to 256)
    ASSERT_EQ(ids.size(), 1200u);
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), 1200);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox WHERE tablegate_claim IS NOT NULL"), 1200);
    EXPECT_EQ(window_ids(store_, 1000).size(), 100u);
}

// A bridge of its own that claims windows and settles them until the
// table is empty: the sql_id values it settled.
struct WindowTaker {
    TableStoreOps *store;
    std::vector<long> settled;
    int failures = 0;
};

void take_windows(void *arg)
{
    WindowTaker *t = static_cast<WindowTaker *>(arg);
    for (int empty = 0; empty < 3;) {
        List *rows = gwlist_create();
        long n = store_fetch_window(t->store, rows, 0, 7);
        if (n < 0)
            t->failures++;
        empty = n == 0 ? empty + 1 : 0;
        for (long i = 0; i < gwlist_len(rows); i++)
            t->settled.push_back(static_cast<StoreRow *>(gwlist_get(rows, i))->sql_id);
        if (n > 0 && store_settle_rows(t->store, rows) != 0)
            t->failures++;
        gwlist_destroy(rows, store_row_destroy);
    }
}

// Bridges whose claims and settlements race for the same rows: each claim
// takes only rows that are still free, so every row goes to one bridge
// once, its MT row written once; the server finds no deadlock among them,
// so no claim or settlement needs its second attempt.
TEST_F(MyStoreTest, BridgesClaimingAtOnceTakeEveryRowOnce)
{
    start(conf("textgate-id = tg0\nack-window = 100\n"));
    const int rows = 1500;
    insert_rows(rows);
    std::vector<Cfg *> cfgs;
    std::vector<WindowTaker> takers(3);
    takers[0].store = store_;
    for (int b = 1; b < 3; b++) {
        cfgs.push_back(
            read_store_conf(dir_ + "/b" + std::to_string(b) + ".conf",
                            conf("textgate-id = tg" + std::to_string(b) + "\nack-window = 100\n")));
        ASSERT_NE(cfgs.back(), nullptr);
        takers[b].store = tablegate_store_create(cfgs.back());
        store_configure(takers[b].store, cfgs.back());
    }
    std::vector<long> threads;
    for (WindowTaker &t : takers)
        threads.push_back(gwthread_create(take_windows, &t));
    for (long t : threads)
        gwthread_join(t);
    std::vector<long> all;
    for (const WindowTaker &t : takers) {
        EXPECT_EQ(t.failures, 0);
        EXPECT_GT(t.settled.size(), 0u);
        all.insert(all.end(), t.settled.begin(), t.settled.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<long> want(rows);
    for (int i = 0; i < rows; i++)
        want[i] = i + 1;
    EXPECT_EQ(all, want);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox"), 0);
    EXPECT_EQ(raw_.count("SELECT count(DISTINCT receiver) FROM sent WHERE momt = 'MT'"), rows);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM sent"), rows);
    for (int b = 1; b < 3; b++) {
        store_close(takers[b].store);
        cfg_destroy(cfgs[b - 1]);
    }
    std::string log = log_text();
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    size_t retries = 0;
    for (size_t at = log.find("deadlock's victim"); at != std::string::npos;
         at = log.find("deadlock's victim", at + 1))
        retries++;
    std::cout << "attempts repeated after a deadlock: " << retries << "\n";
    EXPECT_EQ(retries, 0u) << log;
}

// A claim of its own thread: the sql_id values it got and how long it took.
struct WindowClaim {
    TableStoreOps *store = nullptr;
    long limit = 0;
    std::vector<long> ids;
    double seconds = 0;
};

void claim_window_of(void *arg)
{
    WindowClaim *c = static_cast<WindowClaim *>(arg);
    Clock::time_point begin = Clock::now();
    c->ids = window_ids(c->store, c->limit);
    c->seconds = seconds_since(begin);
}

// A claim that meets rows a settlement of another bridge holds (deleted,
// not yet committed): rows whose claim still runs are passed over without
// waiting; rows whose claim ran out are free in their committed version,
// so the claim waits for the settlement's end and then passes over the
// rows it deleted. Either way each row goes to one bridge only.
TEST_F(MyStoreTest, AClaimRacingASettlementTakesOnlyTheRowsLeft)
{
    start(conf("ack-window = 10\n"));
    const struct {
        const char *until; // of the settling bridge's claims on rows 1-3
        bool waits;
    } cases[] = {
        {"NOW(6) + INTERVAL 1 HOUR", false},
        {"NOW(6) - INTERVAL 1 SECOND", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.until);
        raw_.exec("DELETE FROM outbox");
        raw_.exec("ALTER TABLE outbox AUTO_INCREMENT = 1");
        insert_rows(6);
        claim_as(raw_, "settler", "1, 2, 3", c.until);
        RawMy settler;
        settler.exec("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");
        settler.exec("BEGIN");
        settler.exec("DELETE FROM outbox WHERE sql_id IN (1, 2, 3)");
        WindowClaim claim;
        claim.store = store_;
        claim.limit = 10;
        long thread = gwthread_create(claim_window_of, &claim);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        settler.exec("COMMIT");
        gwthread_join(thread);
        EXPECT_EQ(claim.ids, (std::vector<long>{4, 5, 6}));
        if (c.waits)
            EXPECT_GE(claim.seconds, 0.6);
        else
            EXPECT_LT(claim.seconds, 0.5);
        // Settled: nothing left in flight for the next case.
        List *rows = gwlist_create();
        for (long id : claim.ids) {
            StoreRow *row = gw_new(StoreRow);
            *row = {id, 1, nullptr, nullptr};
            gwlist_append(rows, row);
        }
        EXPECT_EQ(store_settle_rows(store_, rows), 0);
        gwlist_destroy(rows, store_row_destroy);
    }
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox"), 0);
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos) << log_text();
}

// Rows of a bridge whose claims ran out (it lost its database for longer
// than claim-timeout) are claimed by another bridge; the first bridge's
// renewals then leave them alone, the second bridge's settlement writes
// their MT rows, and the first bridge's late settlement finds them gone and
// writes none: one MT row each.
TEST_F(MyStoreTest, ALapsedClaimIsTakenByAnotherBridgeAndSettledOnce)
{
    start(conf("textgate-id = tga\nack-window = 10\n", "claim-timeout = 2\n"));
    Cfg *other_cfg =
        read_store_conf(dir_ + "/b.conf", conf("textgate-id = tgb\nack-window = 10\n"));
    ASSERT_NE(other_cfg, nullptr);
    TableStoreOps *other = tablegate_store_create(other_cfg);
    store_configure(other, other_cfg);
    insert_rows(4);
    List *first = gwlist_create();
    ASSERT_EQ(store_fetch_window(store_, first, 0, 2), 2);
    // Its claims run out while it cannot reach the database.
    raw_.exec("UPDATE outbox SET tablegate_claim_until = NOW(6) - INTERVAL 1 SECOND WHERE sql_id "
              "IN (1, 2)");
    List *second = gwlist_create();
    ASSERT_EQ(store_fetch_window(other, second, 0, 10), 4);
    std::string other_tag =
        raw_.rows("SELECT tablegate_claim FROM outbox WHERE sql_id = 1")[0][0].value_or("");
    // Renewals of the first bridge (every half second) do not take them back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox WHERE tablegate_claim = '" + other_tag +
                         "' AND tablegate_claim_until > NOW(6) + INTERVAL 50 SECOND"),
              4);
    EXPECT_EQ(store_settle_rows(other, second), 0);
    EXPECT_EQ(store_settle_rows(store_, first), 0);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox"), 0);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM sent WHERE momt = 'MT'"), 4);
    EXPECT_EQ(raw_.count("SELECT count(DISTINCT receiver) FROM sent"), 4);
    gwlist_destroy(first, store_row_destroy);
    gwlist_destroy(second, store_row_destroy);
    store_close(other);
    cfg_destroy(other_cfg);
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos) << log_text();
}

TEST_F(MyStoreTest, ClaimsAreExtendedWhileHeldAndReleasedAtClose)
{
    start(conf("ack-window = 10\n", "claim-timeout = 2\n"));
    insert_rows(3);
    EXPECT_EQ(window_ids(store_, 2).size(), 2u);
    // Another transaction holds row 1 meanwhile: the renewals pass it over
    // instead of waiting behind it.
    RawMy locker;
    locker.exec("BEGIN");
    EXPECT_EQ(locker.rows("SELECT sql_id FROM outbox WHERE sql_id = 1 FOR UPDATE").size(), 1u);
    // Three times the claim's length later row 2's claim still runs: the
    // store's thread extended it; row 1's ran out while it was held.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox WHERE tablegate_claim_until > NOW(6) AND "
                         "sql_id = 2"),
              1);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox WHERE tablegate_claim_until > NOW(6) AND "
                         "sql_id = 1"),
              0);
    // Released, it is this bridge's again at the next renewal.
    locker.exec("ROLLBACK");
    EXPECT_TRUE(eventually([&] {
        return raw_.count("SELECT count(*) FROM outbox WHERE tablegate_claim_until > NOW(6)") == 2;
    }));
    EXPECT_EQ(window_ids(store_, 10), std::vector<long>{3});
    stop();
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox WHERE tablegate_claim IS NULL AND "
                         "tablegate_claim_until IS NULL"),
              3);
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos) << log_text();
}

TEST_F(MyStoreTest, ClaimsOfADeadBridgeComeBackAfterClaimTimeout)
{
    start(conf("ack-window = 10\n", "claim-timeout = 1\n"));
    insert_rows(2);
    // A bridge that died (its claims are no longer extended).
    claim_as(raw_, "dead", "1, 2", "NOW(6) + INTERVAL 1 SECOND");
    EXPECT_EQ(window_ids(store_, 10), std::vector<long>{});
    Clock::time_point begin = Clock::now();
    std::vector<long> back;
    while (back.empty() && seconds_since(begin) < 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        back = window_ids(store_, 10);
    }
    EXPECT_EQ(back, (std::vector<long>{1, 2}));
    EXPECT_GE(seconds_since(begin), 0.5);
}

// Two stores of one process on two pairs of tables of the same server,
// each with its own textgate-id and claims: every write and take reaches
// only its own tables, and one store goes on working after the other is
// closed.
TEST_F(MyStoreTest, TwoStoresInOneProcessShareNothing)
{
    raw_.exec("DROP TABLE IF EXISTS sent_b, outbox_b");
    start(conf("textgate-id = tga\nack-window = 10\n"));
    std::string b_text = conf("textgate-id = tgb\nack-window = 10\n");
    for (const char *table : {"sent", "outbox"})
        b_text.replace(b_text.find(std::string("= ") + table + "\n"), strlen(table) + 3,
                       std::string("= ") + table + "_b\n");
    Cfg *b_cfg = read_store_conf(dir_ + "/b.conf", b_text);
    ASSERT_NE(b_cfg, nullptr);
    TableStoreOps *b = tablegate_store_create(b_cfg);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b, store_);
    store_configure(b, b_cfg);
    raw_.exec("INSERT INTO outbox (msgdata) VALUES ('a1'), ('a2')");
    raw_.exec("INSERT INTO outbox_b (msgdata) VALUES ('b1'), ('b2'), ('b3')");

    // What each store saves lands in its own log table.
    for (auto [store, text] : {std::pair{store_, "to a"}, std::pair{b, "to b"}}) {
        Msg *msg = msg_create(sms);
        msg->sms.msgdata = os(text);
        EXPECT_EQ(store_save_one(store, msg, octstr_imm("MO")), 0);
        msg_destroy(msg);
    }
    EXPECT_EQ(raw_.rows("SELECT msgdata FROM sent"), (std::vector<Row>{{Cell("to a")}}));
    EXPECT_EQ(raw_.rows("SELECT msgdata FROM sent_b"), (std::vector<Row>{{Cell("to b")}}));

    // Each reads its own rows, with its own textgate-id, under its own claim.
    auto window = [](TableStoreOps *store, List *rows) {
        EXPECT_GE(store_fetch_window(store, rows, 0, 10), 0);
        std::vector<std::string> seen;
        for (long i = 0; i < gwlist_len(rows); i++) {
            const Msg *m = static_cast<StoreRow *>(gwlist_get(rows, i))->msg;
            seen.push_back(text_of(m->sms.msgdata) + "@" + text_of(m->sms.boxc_id));
        }
        return seen;
    };
    List *a_rows = gwlist_create();
    List *b_rows = gwlist_create();
    EXPECT_EQ(window(store_, a_rows), (std::vector<std::string>{"a1@tga", "a2@tga"}));
    EXPECT_EQ(window(b, b_rows), (std::vector<std::string>{"b1@tgb", "b2@tgb", "b3@tgb"}));
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox a, outbox_b b WHERE a.tablegate_claim = "
                         "b.tablegate_claim"),
              0);
    long oldest = -1;
    EXPECT_EQ(store_insert_depth(store_, &oldest), 2);
    EXPECT_EQ(store_insert_depth(b, &oldest), 3);

    // A's settlement takes A's rows only; then A is closed.
    ASSERT_EQ(store_settle_rows(store_, a_rows), 0);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox"), 0);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM sent WHERE momt = 'MT'"), 2);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox_b"), 3);
    gwlist_destroy(a_rows, store_row_destroy);
    stop();

    // B goes on: it settles two of its rows, logs, counts, and its close
    // gives back its claim on the third.
    StoreRow *third = static_cast<StoreRow *>(gwlist_get(b_rows, 2));
    gwlist_delete(b_rows, 2, 1);
    ASSERT_EQ(store_settle_rows(b, b_rows), 0);
    Msg *msg = msg_create(sms);
    msg->sms.msgdata = os("after");
    EXPECT_EQ(store_save_one(b, msg, octstr_imm("MO")), 0);
    msg_destroy(msg);
    EXPECT_EQ(store_insert_depth(b, &oldest), 1);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox_b WHERE tablegate_claim IS NOT NULL"), 1);
    store_close(b);
    EXPECT_EQ(raw_.rows("SELECT msgdata, tablegate_claim FROM outbox_b"),
              (std::vector<Row>{{Cell("b3"), Cell()}}));
    EXPECT_EQ(raw_.rows("SELECT momt, msgdata FROM sent_b ORDER BY sql_id"),
              (std::vector<Row>{{Cell("MO"), Cell("to b")},
                                {Cell("MT"), Cell("b1")},
                                {Cell("MT"), Cell("b2")},
                                {Cell("MO"), Cell("after")}}));
    EXPECT_EQ(raw_.count("SELECT count(*) FROM sent"), 3);
    store_row_destroy(third);
    gwlist_destroy(b_rows, store_row_destroy);
    cfg_destroy(b_cfg);
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos) << log_text();
}

// The server ends every connection of the store (as a restart does).
long long kill_store_connections(RawMy &raw)
{
    std::vector<Row> ids = raw.rows("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" +
                                    env("TABLEGATE_MYSQL_USER") + "' AND ID <> CONNECTION_ID()");
    for (const Row &r : ids)
        raw.exec("KILL CONNECTION " + *r[0]);
    return static_cast<long long>(ids.size());
}

TEST_F(MyStoreTest, LostConnectionsFailOneCycleAndAreReopened)
{
    start(conf("", "max-connections = 2\n"));
    insert_rows(3);
    Msg *m = store_fetch_one(store_);
    ASSERT_NE(m, nullptr);
    msg_destroy(m);
    EXPECT_EQ(kill_store_connections(raw_), 2);
    store_set_quiet(true);
    int failures = 0, taken = 0;
    for (int i = 0; i < 10 && taken < 2; i++) {
        if (Msg *got = store_fetch_one(store_)) {
            taken++;
            msg_destroy(got);
        } else {
            failures++;
        }
    }
    store_set_quiet(false);
    EXPECT_EQ(taken, 2);
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, 2); // one failed cycle per pooled connection at most
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox"), 0);
    Msg *log_msg = msg_create(sms);
    EXPECT_EQ(store_save_one(store_, log_msg, octstr_imm("MO")), 0);
    msg_destroy(log_msg);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM sent WHERE momt = 'MO'"), 1);
}

TEST_F(MyStoreTest, LogBatchesAreWrittenWholeAndInOrder)
{
    start(conf());
    // 2501 small rows (INSERTs of 256 rows and smaller powers of two) and
    // 40 rows of 200 kB (more bytes than one INSERT carries).
    struct Case {
        int count;
        size_t size;
    };
    for (const Case &c : {Case{2501, 0}, Case{40, 200000}}) {
        SCOPED_TRACE(c.count);
        raw_.exec("DELETE FROM sent");
        List *rows = gwlist_create();
        for (int i = 0; i < c.count; i++) {
            StoreRow *row = gw_new(StoreRow);
            row->msg = msg_create(sms);
            row->msg->sms.msgdata = octstr_format("r%d", i);
            if (c.size > 0)
                row->msg->sms.meta_data = os(std::string(c.size, 'm'));
            row->momt = octstr_imm(i % 2 ? "MO" : "DLR");
            gwlist_append(rows, row);
        }
        ASSERT_EQ(store_settle_rows(store_, rows), 0);
        gwlist_destroy(rows, store_row_destroy);
        EXPECT_EQ(raw_.count("SELECT count(DISTINCT msgdata) FROM sent"), c.count);
        EXPECT_EQ(raw_.count("SELECT count(*) FROM sent WHERE momt = 'MO'"), c.count / 2);
        // In order of the batch.
        EXPECT_EQ(raw_.count("SELECT count(*) FROM (SELECT msgdata, ROW_NUMBER() OVER (ORDER BY "
                             "sql_id) - 1 AS n FROM sent) t WHERE msgdata <> CONCAT('r', n)"),
                  0);
    }
}

// Values the server would refuse are repaired before they are bound (a
// NUL is text there), values longer than a narrower column made by other
// software are cut to it, characters above U+FFFF leave a three-byte utf8
// column as U+FFFD; what the table still refuses is a row's fault, told
// apart from a failure that passes.
TEST_F(MyStoreTest, BadValuesAreRepairedAndARowsFaultIsToldApart)
{
    start(conf());
    stop();
    raw_.exec("ALTER TABLE sent MODIFY dlr_url VARCHAR(255) NULL, MODIFY receiver VARCHAR(20) "
              "CHARACTER SET utf8mb3 NULL, ADD CONSTRAINT no_poison CHECK (sender <> 'poison')");
    start(conf());
    Msg *msg = msg_create(sms);
    msg->sms.sender = os("Caf\xE9");
    msg->sms.receiver = os("+47\xF0\x9F\x98\x80");
    msg->sms.service = os(std::string("ab\0cd", 5));
    msg->sms.udhdata = os("%E9%00");
    msg->sms.dlr_url = os(std::string(300, 'u'));
    msg->sms.meta_data = os(std::string(300, 'm'));
    ASSERT_EQ(store_save_one(store_, msg, octstr_imm("MO")), 0);
    EXPECT_EQ(text_of(msg->sms.sender), "Caf\xE9");
    std::vector<Row> r = raw_.rows("SELECT sender, receiver, HEX(service), HEX(udhdata), "
                                   "LENGTH(dlr_url), LENGTH(meta_data) FROM sent");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0],
              (Row{"Caf\xEF\xBF\xBD", "+47\xEF\xBF\xBD", "6162006364", "E900", "255", "300"}));

    List *rows = gwlist_create();
    StoreRow *row = gw_new(StoreRow);
    row->msg = msg;
    row->momt = octstr_imm("MT");
    gwlist_append(rows, row);
    ASSERT_EQ(store_settle_rows(store_, rows), 0);
    EXPECT_EQ(octstr_len(msg->sms.dlr_url), 255);

    octstr_destroy(msg->sms.sender);
    msg->sms.sender = os("poison");
    EXPECT_EQ(store_settle_rows(store_, rows), -1);
    EXPECT_EQ(store_last_error_class(), STORE_ERROR_ROW) << store_last_error();
    EXPECT_EQ(store_save_one(store_, msg, octstr_imm("MO")), -1);
    EXPECT_EQ(store_last_error_class(), STORE_ERROR_ROW) << store_last_error();

    raw_.exec("DROP TABLE sent");
    octstr_destroy(msg->sms.sender);
    msg->sms.sender = os("fine");
    EXPECT_EQ(store_settle_rows(store_, rows), -1);
    EXPECT_EQ(store_last_error_class(), STORE_ERROR_PASSES) << store_last_error();
    gwlist_destroy(rows, store_row_destroy);
}

TEST_F(MyStoreTest, TablesOfOtherSoftwareMustHaveEveryColumn)
{
    // A log table without a column the bridge writes: the start panics
    // naming it. An insert table made elsewhere gets the claim columns.
    raw_.exec("CREATE TABLE sent (sql_id BIGINT AUTO_INCREMENT PRIMARY KEY, momt VARCHAR(3), "
              "sender VARCHAR(20))");
    EXPECT_EXIT(start(conf()), testing::ExitedWithCode(1),
                re_panic("TABLEGATE: MySQL: log table 'sent' has no column 'receiver'"));
    raw_.exec("DROP TABLE sent");
    Octstr *name = octstr_imm("outbox");
    Octstr *sql = tablegate_mysql_create_sql(name);
    raw_.exec(octstr_get_cstr(sql));
    octstr_destroy(sql);
    insert_rows(1);
    start(conf("ack-window = 10\n"));
    EXPECT_EQ(window_ids(store_, 10), std::vector<long>{1});
}

TEST_F(MyStoreTest, NumbersOfTheConnectionGroupAreChecked)
{
    struct Case {
        const char *line;
        const char *key;
        const char *value;
        const char *expected;
    };
    const Case cases[] = {
        {"port = 33o6", "port", "33o6", "not a port number (1-65535)"},
        {"port = 70000", "port", "70000", "not a port number (1-65535)"},
        {"max-connections = -2", "max-connections", "-2", ""},
        {"claim-timeout = 0", "claim-timeout", "0", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // The group's `port` line gives way to the case's line.
        std::string text = conf("");
        size_t at = text.find("port = ");
        text.replace(at, text.find('\n', at) - at, c.line);
        EXPECT_EXIT(start(text), testing::ExitedWithCode(1),
                    testing::ContainsRegex(re_literal(std::string("PANIC: Bad value '") + c.value +
                                                      "' for '" + c.key +
                                                      "' in group 'mysql-connection' (line ") +
                                           "[0-9]+ of [^)]+\\): " + re_literal(c.expected)));
    }
}

TEST_F(MyStoreTest, TableNamesAreQuotedAndThePasswordIsMasked)
{
    raw_.exec("DROP TABLE IF EXISTS `odd``log; x`");
    std::string text = conf();
    text.replace(text.find("sql-log-table = sent"), 20, "sql-log-table = odd`log; x");
    start(text);
    Msg *msg = msg_create(sms);
    EXPECT_EQ(store_save_one(store_, msg, octstr_imm("MO")), 0);
    msg_destroy(msg);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM `odd``log; x`"), 1);
    std::string log = log_text();
    EXPECT_NE(log.find("password=********"), std::string::npos) << log;
    EXPECT_EQ(log.find(env("TABLEGATE_MYSQL_PASSWORD")), std::string::npos);
    raw_.exec("DROP TABLE `odd``log; x`");

    // A wrong password: no connection, and the start panics.
    stop();
    EXPECT_EXIT(start(conf("", "", "wrong-secret-4711")), testing::ExitedWithCode(1),
                re_panic("TABLEGATE: MySQL: database pool has no connections!"));
}

TEST_F(MyStoreTest, WithACaFileTheServerMustProveItselfOverTls)
{
    if (env("TABLEGATE_MYSQL_SSL_CA").empty())
        GTEST_SKIP() << "the test server has no TLS certificate (no openssl)";
    start(conf("", "ssl-ca-file = " + env("TABLEGATE_MYSQL_SSL_CA") + "\n"));
    Msg *msg = msg_create(sms);
    EXPECT_EQ(store_save_one(store_, msg, octstr_imm("MO")), 0);
    msg_destroy(msg);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM sent"), 1);
    EXPECT_EQ(count_of(log_text(), "(server version "), 1);
    EXPECT_NE(log_text().find(", TLS TLS_"), std::string::npos) << log_text();
    stop();
    // A certificate that this CA did not sign: no connection.
    EXPECT_EXIT(start(conf("", "ssl-ca-file = " + env("TABLEGATE_MYSQL_OTHER_CA") + "\n")),
                testing::ExitedWithCode(1),
                re_panic("TABLEGATE: MySQL: database pool has no connections!"));
}

TEST_F(MyStoreTest, TheSocketKeyConnectsThroughTheServersSocket)
{
    if (env("TABLEGATE_MYSQL_SOCKET").empty())
        GTEST_SKIP() << "the test server names no socket";
    // host and port lead nowhere: only the socket can connect.
    std::string text = conf("", "socket = " + env("TABLEGATE_MYSQL_SOCKET") + "\n");
    text.replace(text.find("host = "), text.find('\n', text.find("host = ")) - text.find("host = "),
                 "host = 192.0.2.1");
    start(text);
    Msg *msg = msg_create(sms);
    EXPECT_EQ(store_save_one(store_, msg, octstr_imm("MO")), 0);
    msg_destroy(msg);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM sent"), 1);
    std::string log = log_text();
    EXPECT_NE(log.find("via UNIX socket"), std::string::npos) << log;
    EXPECT_NE(log.find("TABLEGATE: MySQL: socket=" + env("TABLEGATE_MYSQL_SOCKET") + " user="),
              std::string::npos)
        << log;
}

TEST_F(MyStoreTest, ACaFileThatCannotBeReadStopsTheStartNamingKeyAndFile)
{
    // Paths that are the same in the death test's child.
    const struct {
        const char *path;
        const char *why;
    } cases[] = {
        {"/nonexistent/tablegate-ca.pem", "No such file or directory"},
        {"/", "Is a directory"},
        {"/dev/null", "the file is empty"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EXIT(
            start(conf("", std::string("ssl-ca-file = ") + c.path + "\n")),
            testing::ExitedWithCode(1),
            testing::ContainsRegex(
                re_literal(std::string("PANIC: Bad value '") + c.path +
                           "' for 'ssl-ca-file' in group 'mysql-connection' (line ") +
                "[0-9]+ of [^)]+\\): " +
                re_literal(std::string("cannot read the certificate authority file: ") + c.why)));
    }
}

} // namespace
