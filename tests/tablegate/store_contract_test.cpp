// What every message store promises, run against each store kind: the
// SQLite3 store on a scratch file, the PostgreSQL and MySQL/MariaDB stores
// against the servers that scripts/with-postgres and scripts/with-mariadb
// start (a store kind whose server is not there is skipped with one line).
// The cases: values mapped both ways, rows taken once by concurrent
// takers, the window of the acknowledged mode and its claims, settlements
// in one transaction, rows the log table refuses for good, and a take
// while another connection holds the insert table's rows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "basekit/cfg.h"
#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/list.h"
#include "basekit/octstr.h"
#include "gw/msg.h"
#include "tablegate/refusals.h"
#include "tablegate/settings.h"
#include "tablegate/store.h"
#include "tablegate/tablegate.h"
#include "tests/support/raw_db.h"
#include "tests/support/scratch_db.h"
#include "tests/support/store_conf.h"
#include "tests/support/testutil.h"

namespace {

using Cell = RawCell;
using Row = RawRow;

std::string env(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

// A store kind and what differs in reaching its database.
struct StoreKind {
    const char *name; // the store's type name
    // The variable its server sets (empty: the store needs no server).
    const char *server_env;
    const char *skip_line;
    // The connection group for the tests' database.
    std::function<std::string(const std::string &db_path)> connection;
    std::function<std::unique_ptr<RawDb>(const std::string &db_path)> raw;
    // Statements with which another connection holds the insert table's
    // rows until it rolls back.
    std::vector<std::string> hold_rows;
    // Makes the log table refuse a row whose sender is 'bad', for good.
    std::string refuse_bad;
};

// Names the kind in a failing case's line.
void PrintTo(const StoreKind &kind, std::ostream *out) { *out << kind.name; }

std::string mysql_connection(const std::string &)
{
    return "group = mysql-connection\nid = db\nhost = " + env("TABLEGATE_MYSQL_HOST") +
           "\nport = " + env("TABLEGATE_MYSQL_PORT") +
           "\nusername = " + env("TABLEGATE_MYSQL_USER") +
           "\npassword = " + env("TABLEGATE_MYSQL_PASSWORD") +
           "\ndatabase = " + env("TABLEGATE_MYSQL_DATABASE") + "\nmax-connections = 4\n";
}

const StoreKind store_kinds[] = {
    {"Sqlite3",
     "",
     "",
     [](const std::string &db) {
         return "group = sqlite3-connection\nid = db\ndatabase = " + db +
                "\nmax-connections = 4\nlock-timeout = 200\n";
     },
     [](const std::string &db) -> std::unique_ptr<RawDb> {
         return std::make_unique<RawSqlite>(db);
     },
     {"BEGIN IMMEDIATE"},
     "CREATE TRIGGER refuse_bad BEFORE INSERT ON sent WHEN NEW.sender = 'bad' "
     "BEGIN SELECT RAISE(ABORT, 'bad sender'); END"},
    {"PgSQL",
     "PGHOST",
     "no PostgreSQL server: run through scripts/with-postgres",
     [](const std::string &) {
         return std::string("group = pgsql-connection\nid = db\nmax-connections = 4\n");
     },
     [](const std::string &) -> std::unique_ptr<RawDb> { return std::make_unique<RawPg>(); },
     {"BEGIN", "SELECT sql_id FROM outbox FOR UPDATE"},
     "ALTER TABLE sent ADD CONSTRAINT refuse_bad CHECK (sender <> 'bad')"},
    {"MySQL",
     "TABLEGATE_MYSQL_PORT",
     "no MariaDB server: run through scripts/with-mariadb",
     mysql_connection,
     [](const std::string &) -> std::unique_ptr<RawDb> { return std::make_unique<RawMy>(); },
     {"BEGIN", "SELECT sql_id FROM outbox FOR UPDATE"},
     "ALTER TABLE sent ADD CONSTRAINT refuse_bad CHECK (sender <> 'bad')"},
};

Octstr *os(const std::string &s)
{
    return octstr_create_from_data(s.data(), static_cast<long>(s.size()));
}

void put(Octstr *&field, const std::string &s)
{
    octstr_destroy(field);
    field = os(s);
}

// Inserts rows 1..n with receiver "+<i>" and text "m<i>".
void insert_rows(RawDb &raw, int n)
{
    std::string sql = "INSERT INTO outbox (receiver, msgdata) VALUES ";
    for (int i = 1; i <= n; i++)
        sql += (i > 1 ? ", ('+" : "('+") + std::to_string(i) + "', 'm" + std::to_string(i) + "')";
    raw.exec(sql);
}

// The sql_ids of `rows` (StoreRows) in their order.
std::vector<long> ids_of(List *rows)
{
    std::vector<long> ids;
    for (long i = 0; i < gwlist_len(rows); i++)
        ids.push_back(static_cast<StoreRow *>(gwlist_get(rows, i))->sql_id);
    return ids;
}

// A window read of up to `limit` rows above `after`: their sql_ids.
std::vector<long> window(const TableStoreOps *store, long after, long limit)
{
    List *got = gwlist_create();
    long n = store_fetch_window(store, got, after, limit);
    std::vector<long> ids = ids_of(got);
    EXPECT_EQ(n, static_cast<long>(ids.size()));
    gwlist_destroy(got, store_row_destroy);
    return ids;
}

StoreRow *settlement(long sql_id, const char *sender)
{
    StoreRow *row = gw_new(StoreRow);
    *row = {sql_id, 1, msg_create(sms), octstr_imm("MT")};
    row->msg->sms.sender = octstr_create(sender);
    return row;
}

class StoreContract : public ScratchDbTest, public testing::WithParamInterface<StoreKind> {
protected:
    StoreContract() : ScratchDbTest("tgcontract", "contract.db") {}

    void SetUp() override
    {
        const StoreKind &kind = GetParam();
        if (*kind.server_env != '\0' && env(kind.server_env).empty())
            GTEST_SKIP() << kind.skip_line;
        ScratchDbTest::SetUp();
        raw_ = kind.raw(db_path_);
        ASSERT_TRUE(raw_->ok()) << raw_->error();
        if (*kind.server_env != '\0')
            raw_->exec("DROP TABLE IF EXISTS sent, outbox");
        cfg_ = read_store_conf(dir_ + "/tablegate.conf",
                               "group = tablegate\nid = db\nsql-log-table = sent\n"
                               "sql-insert-table = outbox\ntextgate-id = tgid\n\n" +
                                   kind.connection(db_path_));
        ASSERT_NE(cfg_, nullptr);
        store_ = tablegate_store_create(cfg_);
        ASSERT_NE(store_, nullptr);
        ASSERT_STREQ(octstr_get_cstr(store_->type_name), kind.name);
        store_configure(store_, cfg_);
        tablegate_settings_set_store(store_);
    }
    void TearDown() override
    {
        if (store_ != nullptr)
            store_close(store_);
        tablegate_settings_set_store(nullptr);
        raw_.reset();
        if (cfg_ != nullptr)
            cfg_destroy(cfg_);
        if (!IsSkipped())
            ScratchDbTest::TearDown();
    }

    std::unique_ptr<RawDb> raw_;
    Cfg *cfg_ = nullptr;
    TableStoreOps *store_ = nullptr;
};

// ---- values ------------------------------------------------------------

struct SaveCase {
    const char *what;
    const char *column;
    std::function<void(Msg *)> set;
    Cell stored;
};

const SaveCase save_cases[] = {
    {"sender", "sender", [](Msg *m) { put(m->sms.sender, "+4911"); }, "+4911"},
    {"sender with a quote", "sender", [](Msg *m) { put(m->sms.sender, "O'Brien"); }, "O'Brien"},
    {"sender empty", "sender", [](Msg *m) { put(m->sms.sender, ""); }, std::nullopt},
    {"sender null", "sender", [](Msg *) {}, std::nullopt},
    {"msgdata with SQL", "msgdata", [](Msg *m) { put(m->sms.msgdata, "x'); DROP TABLE sent; --"); },
     "x'); DROP TABLE sent; --"},
    {"time", "time", [](Msg *m) { m->sms.time = 4102444800L; }, "4102444800"},
    {"time -1", "time", [](Msg *m) { m->sms.time = -1; }, std::nullopt},
    {"mclass 0", "mclass", [](Msg *m) { m->sms.mclass = 0; }, "0"},
    {"validity negative", "validity", [](Msg *m) { m->sms.validity = -2; }, "-2"},
    {"account empty", "account", [](Msg *m) { put(m->sms.account, ""); }, std::nullopt},
    {"dlr_url", "dlr_url", [](Msg *m) { put(m->sms.dlr_url, "http://h/?a=%d"); }, "http://h/?a=%d"},
    {"meta_data", "meta_data", [](Msg *m) { put(m->sms.meta_data, "?smpp?a=b&"); }, "?smpp?a=b&"},
};

TEST_P(StoreContract, ValuesGoIntoTheirColumnsAndComeBackWhole)
{
    // Message to log row, field by field.
    for (const SaveCase &c : save_cases) {
        SCOPED_TRACE(c.what);
        Msg *msg = msg_create(sms);
        c.set(msg);
        ASSERT_EQ(store_save_one(store_, msg, octstr_imm("DLR")), 0);
        msg_destroy(msg);
        std::vector<Row> got = raw_->rows(std::string("SELECT momt, ") + c.column +
                                          " FROM sent ORDER BY sql_id DESC LIMIT 1");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0][0], Cell("DLR"));
        EXPECT_EQ(got[0][1], c.stored);
    }

    // Insert-table row to message: NULL gives an empty string or -1.
    raw_->exec("INSERT INTO outbox (sender, receiver, msgdata, time, coding) VALUES "
               "('+47', 'it''s', 'Hello%20World', 1700000000123, 2)");
    long want_id = std::stol(*raw_->rows("SELECT max(sql_id) FROM outbox")[0][0]);
    Msg *back = store_fetch_one(store_);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(store_taken_row(), want_id);
    EXPECT_EQ(str(back->sms.sender), "+47");
    EXPECT_EQ(str(back->sms.receiver), "it's");
    EXPECT_EQ(str(back->sms.msgdata), "Hello%20World");
    EXPECT_EQ(back->sms.time, 1700000000123L);
    EXPECT_EQ(back->sms.coding, 2);
    EXPECT_EQ(back->sms.validity, -1);
    EXPECT_EQ(str(back->sms.smsc_id), "");
    msg_destroy(back);
    EXPECT_EQ(raw_->count("SELECT count(*) FROM outbox"), 0);
    EXPECT_EQ(store_fetch_one(store_), nullptr);

    // Both ways: a logged message copied into the insert table comes out
    // the same, bytes of its UDH included (every string set, since a taken
    // row's NULL strings come out empty).
    raw_->exec("DELETE FROM sent");
    Msg *msg = msg_create(sms);
    put(msg->sms.sender, "+4911");
    put(msg->sms.receiver, "+4922");
    put(msg->sms.udhdata, "%05%00%03%2B%01");
    put(msg->sms.msgdata, "Hi%20there");
    put(msg->sms.smsc_id, "smsc1");
    put(msg->sms.service, "svc");
    put(msg->sms.account, "acct");
    put(msg->sms.dlr_url, "http://h/?a=%d");
    put(msg->sms.boxc_id, "tgid"); // what the store names its messages
    put(msg->sms.binfo, "bi");
    put(msg->sms.charset, "UTF-8");
    put(msg->sms.meta_data, "?smpp?a=b&");
    msg->sms.time = 1700000000;
    msg->sms.sms_type = 2;
    msg->sms.coding = 2;
    msg->sms.dlr_mask = 31;
    msg->sms.validity = 1440;
    ASSERT_EQ(store_save_one(store_, msg, octstr_imm("MT")), 0);
    Octstr *cols = store_insert_list();
    raw_->exec(std::string("INSERT INTO outbox (") + octstr_get_cstr(cols) + ") SELECT " +
               octstr_get_cstr(cols) + " FROM sent");
    octstr_destroy(cols);
    back = store_fetch_one(store_);
    ASSERT_NE(back, nullptr);
    uuid_copy(back->sms.id, msg->sms.id); // not stored
    Octstr *a = msg_pack(msg);
    Octstr *b = msg_pack(back);
    EXPECT_EQ(str(a), str(b));
    octstr_destroy(a);
    octstr_destroy(b);
    msg_destroy(msg);
    msg_destroy(back);
}

// ---- take-once -----------------------------------------------------------

struct Taker {
    const TableStoreOps *store;
    std::atomic<long> *taken;
    long total;
    std::vector<std::string> receivers;
};

void take_rows(void *arg)
{
    Taker *t = static_cast<Taker *>(arg);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A take may come back empty while another holds the table: go on
    // until every row is out.
    while (t->taken->load() < t->total && std::chrono::steady_clock::now() < until) {
        Msg *m = store_fetch_one(t->store);
        if (m == nullptr)
            continue;
        t->taken->fetch_add(1);
        t->receivers.push_back(str(m->sms.receiver));
        msg_destroy(m);
    }
}

TEST_P(StoreContract, ConcurrentTakersTakeEachRowOnce)
{
    const int rows = 200;
    insert_rows(*raw_, rows);
    std::atomic<long> taken{0};
    std::vector<Taker> takers(4, Taker{store_, &taken, rows, {}});
    std::vector<long> threads;
    store_set_quiet(true);
    for (Taker &t : takers)
        threads.push_back(gwthread_create(take_rows, &t));
    for (long id : threads) {
        ASSERT_GE(id, 0);
        gwthread_join(id);
    }
    store_set_quiet(false);
    std::multiset<std::string> got;
    for (const Taker &t : takers)
        got.insert(t.receivers.begin(), t.receivers.end());
    std::multiset<std::string> want;
    for (int i = 1; i <= rows; i++)
        want.insert("+" + std::to_string(i));
    EXPECT_EQ(got, want);
    EXPECT_EQ(raw_->count("SELECT count(*) FROM outbox"), 0);
}

// ---- the acknowledged mode -----------------------------------------------

TEST_P(StoreContract, TheWindowReadsRowsWithoutTakingThemAndSettlesThemInOneGo)
{
    raw_->exec("INSERT INTO outbox (receiver, time) VALUES ('a', 100), ('b', 50), ('c', NULL)");
    long oldest = -7;
    EXPECT_EQ(store_insert_depth(store_, &oldest), 3);
    EXPECT_EQ(oldest, 50);
    raw_->exec("DELETE FROM outbox");
    EXPECT_EQ(store_insert_depth(store_, &oldest), 0);

    insert_rows(*raw_, 5);
    long first = std::stol(*raw_->rows("SELECT min(sql_id) FROM outbox")[0][0]);
    auto ids = [first](std::vector<long> rel) {
        for (long &i : rel)
            i += first - 1;
        return rel;
    };
    List *got = gwlist_create();
    ASSERT_EQ(store_fetch_window(store_, got, 0, 3), 3);
    EXPECT_EQ(ids_of(got), ids({1, 2, 3}));
    for (long i = 0; i < gwlist_len(got); i++) {
        StoreRow *row = static_cast<StoreRow *>(gwlist_get(got, i));
        EXPECT_EQ(row->take, 1);
        EXPECT_EQ(str(row->msg->sms.msgdata), "m" + std::to_string(row->sql_id - first + 1));
    }
    EXPECT_EQ(raw_->count("SELECT count(*) FROM outbox"), 5); // read, not taken
    // The rest of the window lies above the rows held.
    EXPECT_EQ(window(store_, first + 2, 10), ids({4, 5}));
    // Given back (or never claimed), the whole table is there again.
    store_release_window(store_);
    EXPECT_EQ(window(store_, 0, 10), ids({1, 2, 3, 4, 5}));
    store_release_window(store_);

    // Settling: deletes and MT rows in one transaction; a row already gone
    // counts as taken.
    StoreRow *one = static_cast<StoreRow *>(gwlist_get(got, 0));
    StoreRow *three = static_cast<StoreRow *>(gwlist_get(got, 2));
    msg_destroy(three->msg);
    three->msg = nullptr; // deleted without a log row
    StoreRow gone = {first + 999, 1, nullptr, nullptr};
    gwlist_append(got, &gone);
    ASSERT_EQ(store_settle_rows(store_, got), 0);
    gwlist_delete(got, gwlist_len(got) - 1, 1);
    EXPECT_EQ(raw_->count("SELECT count(*) FROM outbox"), 2);
    std::vector<Row> logged = raw_->rows("SELECT momt, msgdata FROM sent ORDER BY sql_id");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], (Row{Cell("MT"), Cell("m1")}));
    EXPECT_EQ(logged[1], (Row{Cell("MT"), Cell("m2")}));
    EXPECT_EQ(one->sql_id, first);
    gwlist_destroy(got, store_row_destroy);
}

// A batch long enough for the stores' many-row INSERTs, a run of log rows
// broken by one settlement: every row goes in once, in the batch's order,
// each with its own values; a row refused inside such a run costs only
// itself.
TEST_P(StoreContract, LongRunsOfLogRowsGoInInOrderAndARefusalCostsOnlyItsRow)
{
    raw_->exec(GetParam().refuse_bad);
    insert_rows(*raw_, 1);
    long first = std::stol(*raw_->rows("SELECT min(sql_id) FROM outbox")[0][0]);
    constexpr int count = 150;
    constexpr int settled_at = 70;
    constexpr int bad_at = 100;
    for (bool with_bad : {false, true}) {
        SCOPED_TRACE(with_bad ? "a refused row inside a run" : "every row good");
        raw_->exec("DELETE FROM sent");
        List *rows = gwlist_create();
        for (int i = 0; i < count; ++i) {
            std::string sender = with_bad && i == bad_at ? "bad" : "s" + std::to_string(i);
            if (i == settled_at && !with_bad) {
                gwlist_append(rows, settlement(first, sender.c_str()));
                continue;
            }
            StoreRow *row = gw_new(StoreRow);
            *row = {0, 0, msg_create(sms), octstr_imm("MO")};
            row->msg->sms.sender = octstr_create(sender.c_str());
            row->msg->sms.msgdata = octstr_format("m%d", i);
            row->msg->sms.coding = i % 3;
            gwlist_append(rows, row);
        }
        std::vector<bool> stored;
        auto note = [](StoreRow *row, bool ok, void *context) {
            static_cast<std::vector<bool> *>(context)->push_back(ok);
            store_row_destroy(row);
        };
        store_set_quiet(true);
        EXPECT_TRUE(store_settle_narrowed(store_, rows, note, &stored));
        store_set_quiet(false);
        gwlist_destroy(rows, store_row_destroy);
        ASSERT_EQ(stored.size(), static_cast<size_t>(count));
        std::vector<Row> logged =
            raw_->rows("SELECT momt, sender, msgdata, coding FROM sent ORDER BY sql_id");
        ASSERT_EQ(logged.size(), static_cast<size_t>(with_bad ? count - 1 : count));
        size_t at = 0;
        for (int i = 0; i < count; ++i) {
            if (with_bad && i == bad_at) {
                EXPECT_FALSE(stored[i]);
                continue;
            }
            EXPECT_TRUE(stored[i]) << i;
            const char *momt = !with_bad && i == settled_at ? "MT" : "MO";
            std::string data = !with_bad && i == settled_at ? "" : "m" + std::to_string(i);
            std::string coding = !with_bad && i == settled_at ? "" : std::to_string(i % 3);
            Row want{Cell(momt), Cell("s" + std::to_string(i))};
            ASSERT_LT(at, logged.size());
            EXPECT_EQ(logged[at][0], want[0]) << i;
            EXPECT_EQ(logged[at][1], want[1]) << i;
            if (data.empty())
                EXPECT_EQ(logged[at][2], std::nullopt) << i;
            else
                EXPECT_EQ(logged[at][2], Cell(data)) << i;
            if (coding.empty())
                EXPECT_EQ(logged[at][3], std::nullopt) << i;
            else
                EXPECT_EQ(logged[at][3], Cell(coding)) << i;
            at++;
        }
    }
    EXPECT_EQ(raw_->count("SELECT count(*) FROM outbox"), 0);
}

// A row the log table refuses for good is noted as the row's fault and
// changes nothing in its transaction; narrowed down, it costs only itself,
// and its settlement still deletes its insert-table row.
TEST_P(StoreContract, ARefusedRowIsTheRowsFaultAndCostsOnlyItself)
{
    raw_->exec(GetParam().refuse_bad);
    insert_rows(*raw_, 4);
    long first = std::stol(*raw_->rows("SELECT min(sql_id) FROM outbox")[0][0]);

    List *rows = gwlist_create();
    gwlist_append(rows, settlement(first, "good"));
    gwlist_append(rows, settlement(first + 1, "bad"));
    store_set_quiet(true);
    EXPECT_EQ(store_settle_rows(store_, rows), -1);
    store_set_quiet(false);
    EXPECT_EQ(store_last_error_class(), STORE_ERROR_ROW) << store_last_error();
    EXPECT_EQ(raw_->count("SELECT count(*) FROM outbox"), 4);
    EXPECT_EQ(raw_->count("SELECT count(*) FROM sent"), 0);

    Msg *bad = msg_create(sms);
    bad->sms.sender = octstr_create("bad");
    store_set_quiet(true);
    EXPECT_EQ(store_save_one(store_, bad, octstr_imm("MO")), -1);
    store_set_quiet(false);
    EXPECT_EQ(store_last_error_class(), STORE_ERROR_ROW) << store_last_error();
    msg_destroy(bad);

    gwlist_append(rows, settlement(first + 2, "good"));
    gwlist_append(rows, settlement(first + 3, "good"));
    std::vector<bool> stored;
    auto note = [](StoreRow *row, bool ok, void *context) {
        static_cast<std::vector<bool> *>(context)->push_back(ok);
        store_row_destroy(row);
    };
    store_set_quiet(true);
    EXPECT_TRUE(store_settle_narrowed(store_, rows, note, &stored));
    store_set_quiet(false);
    EXPECT_EQ(stored, std::vector<bool>(4, true));
    EXPECT_EQ(raw_->count("SELECT count(*) FROM outbox"), 0);
    EXPECT_EQ(raw_->count("SELECT count(*) FROM sent"), 3);
    EXPECT_EQ(raw_->count("SELECT count(*) FROM sent WHERE sender = 'bad'"), 0);
    gwlist_destroy(rows, store_row_destroy);
}

// A settlement of more keys than one statement names, mixed with rows it
// keeps (log rows of rows that stay, rows it does not name, a key already
// gone): a log row refused near its end changes nothing, deletes included;
// the same settlement tried again takes exactly its rows and writes each
// log row once, in its order.
TEST_P(StoreContract, ALargeMixedSettlementTakesExactlyItsRowsOrNothing)
{
    raw_->exec(GetParam().refuse_bad);
    constexpr int count = 300;
    insert_rows(*raw_, count);
    long first = std::stol(*raw_->rows("SELECT min(sql_id) FROM outbox")[0][0]);
    List *rows = gwlist_create();
    std::set<std::string> left;      // receivers that stay
    std::vector<std::string> logged; // senders, in settlement order
    StoreRow *late = nullptr;        // a log row near the end
    for (int i = 1; i <= count; ++i) {
        std::string receiver = "+" + std::to_string(i);
        std::string sender = "s" + std::to_string(i);
        switch (i % 5) {
        case 0: // not named
            left.insert(receiver);
            continue;
        case 1: { // deleted without a log row
            StoreRow *row = settlement(first + i - 1, "");
            msg_destroy(row->msg);
            row->msg = nullptr;
            gwlist_append(rows, row);
            break;
        }
        case 2: { // a log row only: its insert-table row stays
            StoreRow *row = settlement(0, sender.c_str());
            row->take = 0;
            row->momt = octstr_imm("MO");
            gwlist_append(rows, row);
            left.insert(receiver);
            logged.push_back(sender);
            break;
        }
        default:
            gwlist_append(rows, settlement(first + i - 1, sender.c_str()));
            logged.push_back(sender);
            if (i == count - 2)
                late = static_cast<StoreRow *>(gwlist_get(rows, gwlist_len(rows) - 1));
        }
        if (i == count / 2) {
            gwlist_append(rows, settlement(first + count + 10, "gone"));
            logged.push_back("gone");
        }
    }
    ASSERT_NE(late, nullptr);
    auto receivers_left = [this] {
        std::set<std::string> out;
        for (const Row &row : raw_->rows("SELECT receiver FROM outbox"))
            out.insert(*row[0]);
        return out;
    };
    auto senders_logged = [this] {
        std::vector<std::string> out;
        for (const Row &row : raw_->rows("SELECT sender FROM sent ORDER BY sql_id"))
            out.push_back(row[0] ? *row[0] : "NULL");
        return out;
    };

    put(late->msg->sms.sender, "bad");
    store_set_quiet(true);
    EXPECT_EQ(store_settle_rows(store_, rows), -1);
    store_set_quiet(false);
    EXPECT_EQ(raw_->count("SELECT count(*) FROM outbox"), count);
    EXPECT_EQ(raw_->count("SELECT count(*) FROM sent"), 0);

    put(late->msg->sms.sender, "s" + std::to_string(count - 2));
    ASSERT_EQ(store_settle_rows(store_, rows), 0) << store_last_error();
    EXPECT_EQ(receivers_left(), left);
    EXPECT_EQ(senders_logged(), logged);
    gwlist_destroy(rows, store_row_destroy);
}

// ---- a held table --------------------------------------------------------

// While another connection holds the insert table's rows, a take gives
// nothing within a short time (it neither hangs nor takes a held row);
// once they are let go, the row comes out exactly once.
TEST_P(StoreContract, ATakeWhileTheRowsAreHeldGivesNothingAndTheRowStays)
{
    insert_rows(*raw_, 1);
    std::unique_ptr<RawDb> other = GetParam().raw(db_path_);
    for (const std::string &sql : GetParam().hold_rows)
        other->exec(sql);
    store_set_quiet(true);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(store_fetch_one(store_), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    store_set_quiet(false);
    other->exec("ROLLBACK");
    EXPECT_EQ(raw_->count("SELECT count(*) FROM outbox"), 1);

    Msg *msg = store_fetch_one(store_);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(str(msg->sms.receiver), "+1");
    msg_destroy(msg);
    EXPECT_EQ(store_fetch_one(store_), nullptr);
    EXPECT_EQ(raw_->count("SELECT count(*) FROM outbox"), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, testing::ValuesIn(store_kinds),
                         [](const testing::TestParamInfo<StoreKind> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
