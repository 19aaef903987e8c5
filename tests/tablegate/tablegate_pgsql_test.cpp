// PostgreSQL message store against a real server (the PG* variables of the
// environment name it; scripts/with-postgres starts a throw-away one): the
// table layout, the row mapping both ways, rows taken exactly once by
// concurrent takers, the claims of the acknowledged mode (held, skipped,
// extended, run out, released), settlements in one statement (every value
// kept, rows already gone passed over, log tables of other column types),
// stores racing for one table, a lost connection, batches of log rows, the
// password kept out of the log, and two stores in one process that share
// nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <libpq-fe.h>
#include <map>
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
#include "basekit/utils.h"
#include "gw/msg.h"
#include "tablegate/store.h"
#include "tablegate/tablegate_pgsql.h"
#include "tests/support/raw_db.h"
#include "tests/support/scratch_db.h"
#include "tests/support/store_conf.h"
#include "tests/support/testutil.h"

namespace {

using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;

std::string text_of(const Octstr *os)
{
    return os == nullptr ? "<null>"
                         : std::string(octstr_get_cstr(os), static_cast<size_t>(octstr_len(os)));
}

Octstr *os(const std::string &s)
{
    return octstr_create_from_data(s.data(), static_cast<long>(s.size()));
}

class PgStoreTest : public ScratchDbTest {
protected:
    PgStoreTest() : ScratchDbTest("tgpgsql", "unused.db") {}

    void SetUp() override
    {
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
    // `pgsql-connection` group "db" with `conn` (libpq's environment
    // gives the rest).
    std::string conf(const std::string &extra = "textgate-id = tgid\n",
                     const std::string &conn = "")
    {
        return "group = tablegate\nid = db\nsql-log-table = sent\nsql-insert-table = outbox\n" +
               extra + "\ngroup = pgsql-connection\nid = db\n" + conn;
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
        raw_.exec("INSERT INTO outbox (receiver, msgdata) SELECT '+' || i, 'm' || i FROM "
                  "generate_series(1, $1) i",
                  {std::to_string(n)});
    }

    RawPg raw_;
    Cfg *cfg_ = nullptr;
    TableStoreOps *store_ = nullptr;
};

TEST_F(PgStoreTest, CreatesBothTablesWithPostgresTypesAndTheClaimColumns)
{
    start(conf());
    EXPECT_EQ(text_of(store_->type_name), "PgSQL");
    EXPECT_NE(store_->fetch_window, nullptr);
    EXPECT_NE(store_->settle_rows, nullptr);
    EXPECT_EQ(store_->unusable_rows, nullptr);
    const std::map<std::string, std::string> types = {
        {"sql_id", "bigint"},
        {"momt", "character varying"},
        {"sender", "character varying"},
        {"udhdata", "bytea"},
        {"msgdata", "text"},
        {"time", "bigint"},
        {"meta_data", "text"},
        {"dlr_url", "character varying"},
    };
    for (const char *table : {"sent", "outbox"}) {
        SCOPED_TRACE(table);
        std::vector<Row> cols = raw_.rows("SELECT column_name, data_type, column_default FROM "
                                          "information_schema.columns WHERE table_name = $1 "
                                          "ORDER BY ordinal_position",
                                          {table});
        size_t expected = std::string(table) == "outbox" ? 29 : 27;
        ASSERT_EQ(cols.size(), expected);
        for (const Row &c : cols) {
            auto it = types.find(*c[0]);
            if (it != types.end()) {
                EXPECT_EQ(*c[1], it->second) << *c[0];
            }
        }
        EXPECT_NE(cols[0][2].value_or("").find("nextval"), std::string::npos);
    }
    std::vector<Row> claim = raw_.rows("SELECT data_type FROM information_schema.columns WHERE "
                                       "table_name = 'outbox' AND column_name LIKE 'tablegate_%' "
                                       "ORDER BY column_name");
    ASSERT_EQ(claim.size(), 2u);
    EXPECT_EQ(*claim[0][0], "character varying");
    EXPECT_EQ(*claim[1][0], "timestamp with time zone");
    // A second start on existing tables changes nothing and fails nothing.
    stop();
    insert_rows(2);
    start(conf());
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox"), 2);
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos) << log_text();
}

TEST_F(PgStoreTest, SaveOneAndFetchOneKeepEveryValue)
{
    start(conf());
    // Bytes of every kind in the BYTEA column (given URL-encoded, as the
    // bridge logs them), quotes and backslashes in text.
    const std::string udh("\x00\x05\\x'\"\xff", 7);
    Msg *msg = msg_create(sms);
    msg->sms.sender = os("O'Brien \\ \"x\"");
    msg->sms.receiver = os("+4930");
    msg->sms.udhdata = os(udh);
    octstr_url_encode(msg->sms.udhdata);
    msg->sms.msgdata = os("Hello+world%21");
    msg->sms.time = 1700000000;
    msg->sms.coding = 2;
    msg->sms.dlr_mask = 31;
    msg->sms.meta_data = os("?smpp?a=b");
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
        {"encode(udhdata, 'hex')", "00055c782722ff"},
        {"msgdata", "Hello+world%21"},
        {"time", "1700000000"},
        {"coding", "2"},
        {"dlr_mask", "31"},
        {"meta_data", "?smpp?a=b"},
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
    EXPECT_EQ(text_of(back->sms.msgdata), "Hello+world%21");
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

// Tables made by other software decide by their own types: BYTEA msgdata
// holds bytes both ways, TEXT udhdata the URL-encoded text, in either
// bytea_output; written by save_one and by a settlement alike.
TEST_F(PgStoreTest, TablesOfOtherSoftwareKeepBytesOnlyInTheirByteaColumns)
{
    for (const char *table : {"sent", "outbox"}) {
        Octstr *name = octstr_create(table);
        Octstr *create = tablegate_pgsql_create_sql(name);
        std::string sql = text_of(create);
        octstr_destroy(create);
        octstr_destroy(name);
        for (auto [from, to] :
             {std::pair<std::string, std::string>{"\"udhdata\" BYTEA", "\"udhdata\" TEXT"},
              {"\"msgdata\" TEXT", "\"msgdata\" BYTEA"}}) {
            size_t at = sql.find(from);
            ASSERT_NE(at, std::string::npos) << sql;
            sql.replace(at, from.size(), to);
        }
        raw_.exec(sql);
    }
    start(conf());
    Msg *msg = msg_create(sms);
    msg->sms.udhdata = os("%05%00%03%2B");
    msg->sms.msgdata = os("Hi+%00%E9");
    ASSERT_EQ(store_save_one(store_, msg, octstr_imm("MO")), 0);
    List *rows = gwlist_create();
    StoreRow row = {0, 0, msg, octstr_imm("MT")};
    gwlist_append(rows, &row);
    ASSERT_EQ(store_settle_rows(store_, rows), 0);
    gwlist_destroy(rows, nullptr);
    msg_destroy(msg);
    EXPECT_EQ(raw_.rows("SELECT udhdata, encode(msgdata, 'hex') FROM sent"),
              (std::vector<Row>{{"%05%00%03%2B", "48692000e9"}, {"%05%00%03%2B", "48692000e9"}}));

    const char *options = getenv("PGOPTIONS");
    const std::string kept = options != nullptr ? options : "";
    for (const char *output : {"hex", "escape"}) {
        SCOPED_TRACE(output);
        setenv("PGOPTIONS", (kept + " -c bytea_output=" + output).c_str(), 1);
        stop();
        start(conf());
        raw_.exec("INSERT INTO outbox (udhdata, msgdata) VALUES ('%05%00+', '\\x2b0025ff'::bytea)");
        Msg *back = store_fetch_one(store_);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(text_of(back->sms.udhdata), "%05%00+");
        EXPECT_EQ(text_of(back->sms.msgdata), "%2B%00%25%FF");
        msg_destroy(back);
    }
    if (options != nullptr)
        setenv("PGOPTIONS", kept.c_str(), 1);
    else
        unsetenv("PGOPTIONS");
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

TEST_F(PgStoreTest, ConcurrentTakersTakeEveryRowExactlyOnce)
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
    std::vector<std::vector<std::string>> taken;
    for (const Taker &t : takers)
        taken.push_back(t.taken);
    std::multiset<std::string> all;
    for (const auto &v : taken)
        all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(rows));
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<size_t>(rows));
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox"), 0);
    // Every taker got rows: they did not wait for each other's locks.
    for (const auto &v : taken)
        EXPECT_GT(v.size(), 0u);
}

// The claims of another bridge, written as that bridge writes them.
void claim_as(RawPg &raw, const std::string &token, const std::string &ids, const char *until)
{
    raw.exec(std::string("UPDATE outbox SET tablegate_claim = $1, tablegate_claim_until = ") +
                 until + " WHERE sql_id = ANY($2::bigint[])",
             {token, ids});
}

std::vector<long> window_ids(TableStoreOps *store, long limit, List *rows = nullptr)
{
    List *got = gwlist_create();
    long n = store_fetch_window(store, got, 0, limit);
    std::vector<long> ids;
    for (long i = 0; i < gwlist_len(got); i++)
        ids.push_back(static_cast<StoreRow *>(gwlist_get(got, i))->sql_id);
    EXPECT_EQ(n, static_cast<long>(ids.size()));
    if (rows != nullptr)
        while (void *r = gwlist_extract_first(got))
            gwlist_append(rows, r);
    gwlist_destroy(got, store_row_destroy);
    return ids;
}

TEST_F(PgStoreTest, WindowClaimsRowsAndSkipsRunningClaims)
{
    start(conf("ack-window = 10\n"));
    insert_rows(8);
    // Rows 1-2 held by a running claim of another bridge, 3 by one that ran out.
    claim_as(raw_, "other", "{1,2}", "now() + interval '1 hour'");
    claim_as(raw_, "other", "{3}", "now() - interval '1 second'");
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
                         "tablegate_claim_until BETWEEN now() + interval '55 s' AND now() + "
                         "interval '61 s'"),
              3);
    // Its own claims keep them out of the next read.
    EXPECT_EQ(window_ids(store_, 10), (std::vector<long>{6, 7, 8}));
    EXPECT_EQ(window_ids(store_, 10), std::vector<long>{});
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

    // A settlement that fails changes nothing.
    raw_.exec("ALTER TABLE sent ADD COLUMN must CHAR(1) NOT NULL DEFAULT 'x'");
    raw_.exec("ALTER TABLE sent ALTER COLUMN must DROP DEFAULT");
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

// A settlement of many rows is one statement whose values travel in one
// array per column: every value comes back as it was given (quotes,
// backslashes, braces, commas, the word NULL, bytes of every kind), the
// rows that are already gone keep their log rows out, and log rows of no
// row are written among them, in the order of the batch.
TEST_F(PgStoreTest, ASettlementOfManyRowsKeepsEveryValueAndSkipsRowsAlreadyGone)
{
    start(conf("ack-window = 2000\n"));
    const long count = 1200;
    insert_rows(static_cast<int>(count));
    List *rows = gwlist_create();
    ASSERT_EQ(store_fetch_window(store_, rows, 0, count), count);
    // Another bridge settled every third row after this one's claim ran out.
    raw_.exec("DELETE FROM outbox WHERE sql_id % 3 = 0");

    const struct {
        const char *text;    // msgdata and sender as given
        const char *udh;     // udhdata, URL-coded
        const char *udh_hex; // udhdata as stored in its BYTEA column
        long validity;
    } values[] = {
        {"plain", nullptr, nullptr, 10},
        {"\"", "%00", "00", -1},
        {"\\", "%5C", "5c", 1L << 40},
        {"\\\"{}", "%22%5C%7B%7D%2C", "225c7b7d2c", 0},
        {"NULL", "NULL", "4e554c4c", 5},
        {"a,b}{c", "%FF%FE%00%01", "fffe0001", -1},
        {" spaced \t\nlines ", "%20", "20", 7},
        {"Caf\xC3\xA9 \xE2\x82\xAC", "x", "78", 8},
        {"", "", nullptr, -1}, // empty strings are NULL
    };
    const long kinds = sizeof values / sizeof values[0];
    std::vector<Row> expected;
    std::vector<StoreRow *> extra;
    List *batch = gwlist_create();
    for (long i = 0; i < count; i++) {
        StoreRow *row = static_cast<StoreRow *>(gwlist_get(rows, i));
        const auto &v = values[i % kinds];
        Msg *msg = row->msg;
        for (Octstr **field : {&msg->sms.msgdata, &msg->sms.sender, &msg->sms.udhdata})
            octstr_destroy(*field);
        msg->sms.msgdata = os(v.text);
        msg->sms.sender = os(v.text);
        msg->sms.udhdata = v.udh != nullptr ? os(v.udh) : nullptr;
        msg->sms.validity = v.validity;
        gwlist_append(batch, row);
        auto cell = [](const char *text) { return text[0] != '\0' ? Cell(text) : Cell(); };
        if (row->sql_id % 3 != 0)
            expected.push_back(Row{Cell("MT"), cell(v.text), cell(v.text),
                                   v.udh_hex != nullptr ? Cell(v.udh_hex) : Cell(),
                                   v.validity != -1 ? Cell(std::to_string(v.validity)) : Cell(),
                                   Cell("+" + std::to_string(row->sql_id))});
        if (i % 500 == 0) {
            // A log row of no row, among the others.
            StoreRow *mo = gw_new(StoreRow);
            *mo = {0, 0, msg_create(sms), octstr_imm("MO")};
            mo->msg->sms.msgdata = octstr_format("mo%ld", i);
            gwlist_append(batch, mo);
            extra.push_back(mo);
            expected.push_back(
                Row{Cell("MO"), Cell("mo" + std::to_string(i)), Cell(), Cell(), Cell(), Cell()});
        }
    }
    ASSERT_EQ(store_settle_rows(store_, batch), 0) << store_last_error();
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox"), 0);
    EXPECT_EQ(raw_.rows("SELECT momt, msgdata, sender, encode(udhdata, 'hex'), validity, receiver "
                        "FROM sent ORDER BY sql_id"),
              expected);
    gwlist_destroy(batch, nullptr);
    for (StoreRow *mo : extra)
        store_row_destroy(mo);
    gwlist_destroy(rows, store_row_destroy);
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos) << log_text();
}

// A log table of other software, with column types of its own: each value
// is read as the column reads it (an integer into INTEGER and NUMERIC, a
// text into CHAR, JSON and a domain), and the column's length holds: a
// value too long is a row's fault, not cut.
TEST_F(PgStoreTest, LogColumnsOfOtherTypesReadTheirValuesAsTheColumnsDo)
{
    raw_.exec("DROP DOMAIN IF EXISTS service_name");
    raw_.exec("CREATE DOMAIN service_name AS VARCHAR(10) CHECK (VALUE <> 'banned')");
    Octstr *name = octstr_create("sent");
    Octstr *create = tablegate_pgsql_create_sql(name);
    std::string sql = text_of(create);
    octstr_destroy(create);
    octstr_destroy(name);
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"\"momt\" VARCHAR(3)", "\"momt\" CHAR(3)"},
          {"\"sender\" VARCHAR", "\"sender\" VARCHAR(5)"},
          {"\"time\" BIGINT", "\"time\" NUMERIC(20)"},
          {"\"sms_type\" BIGINT", "\"sms_type\" INTEGER"},
          {"\"service\" VARCHAR", "\"service\" service_name"},
          {"\"meta_data\" TEXT", "\"meta_data\" JSON"}}) {
        size_t at = sql.find(from);
        ASSERT_NE(at, std::string::npos) << from << " in " << sql;
        sql.replace(at, from.size(), to);
    }
    raw_.exec(sql);
    start(conf("ack-window = 10\n"));
    insert_rows(2);
    List *rows = gwlist_create();
    ASSERT_EQ(store_fetch_window(store_, rows, 0, 10), 2);
    for (long i = 0; i < 2; i++) {
        Msg *msg = static_cast<StoreRow *>(gwlist_get(rows, i))->msg;
        // The row's own values are replaced, not leaked.
        auto set = [](Octstr *&field, const char *text) {
            octstr_destroy(field);
            field = os(text);
        };
        set(msg->sms.sender, i == 0 ? "12345" : "123456");
        msg->sms.time = 1700000000 + i;
        msg->sms.sms_type = 2;
        set(msg->sms.service, "svc");
        set(msg->sms.meta_data, "{\"k\": \"v\"}");
    }
    List *first = gwlist_create();
    gwlist_append(first, gwlist_get(rows, 0));
    ASSERT_EQ(store_settle_rows(store_, first), 0) << store_last_error();
    gwlist_destroy(first, nullptr);
    EXPECT_EQ(raw_.rows("SELECT momt, sender, \"time\", sms_type, service, meta_data ->> 'k' "
                        "FROM sent"),
              (std::vector<Row>{{"MT ", "12345", "1700000000", "2", "svc", "v"}}));

    List *second = gwlist_create();
    gwlist_append(second, gwlist_get(rows, 1));
    store_set_quiet(true);
    EXPECT_EQ(store_settle_rows(store_, second), -1);
    store_set_quiet(false);
    EXPECT_EQ(store_last_error_class(), STORE_ERROR_ROW) << store_last_error();
    EXPECT_EQ(raw_.count("SELECT count(*) FROM sent"), 1);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox"), 1);
    gwlist_destroy(second, nullptr);
    gwlist_destroy(rows, store_row_destroy);
    stop();
    raw_.exec("DROP TABLE sent");
    raw_.exec("DROP DOMAIN service_name");
}

// Bridges that claim and settle the same insert table at the same time,
// each with a store of its own (its own claim token and connections):
// every row is claimed, sent and settled by exactly one of them, and has
// exactly one MT row.
struct WindowTaker {
    TableStoreOps *store = nullptr;
    long limit = 0;
    std::atomic<long> *settled = nullptr;
    long total = 0;
    std::vector<long> taken;
    bool failed = false;
};

void take_windows(void *arg)
{
    WindowTaker *t = static_cast<WindowTaker *>(arg);
    double deadline = gw_monotonic_seconds() + 60;
    while (t->settled->load() < t->total && gw_monotonic_seconds() < deadline) {
        List *rows = gwlist_create();
        long n = store_fetch_window(t->store, rows, 0, t->limit);
        if (n < 0)
            t->failed = true;
        for (long i = 0; i < gwlist_len(rows); i++)
            t->taken.push_back(static_cast<StoreRow *>(gwlist_get(rows, i))->sql_id);
        if (n > 0 && store_settle_rows(t->store, rows) != 0)
            t->failed = true;
        else if (n > 0)
            *t->settled += n;
        gwlist_destroy(rows, store_row_destroy);
    }
}

TEST_F(PgStoreTest, BridgesRacingForOneTableTakeEveryRowOnce)
{
    start(conf("ack-window = 100\n"));
    const long count = 3000;
    insert_rows(static_cast<int>(count));
    std::vector<Cfg *> cfgs;
    std::vector<TableStoreOps *> stores = {store_};
    for (int i = 0; i < 2; i++) {
        cfgs.push_back(read_store_conf(dir_ + "/more" + std::to_string(i) + ".conf",
                                       conf("ack-window = 100\n", "max-connections = 2\n")));
        ASSERT_NE(cfgs.back(), nullptr);
        stores.push_back(tablegate_store_create(cfgs.back()));
        store_configure(stores.back(), cfgs.back());
    }
    std::atomic<long> settled{0};
    std::vector<WindowTaker> takers(stores.size());
    for (size_t i = 0; i < stores.size(); i++) {
        takers[i].store = stores[i];
        takers[i].limit = 37 + 20 * static_cast<long>(i);
        takers[i].settled = &settled;
        takers[i].total = count;
    }
    std::vector<long> threads;
    for (WindowTaker &t : takers)
        threads.push_back(gwthread_create(take_windows, &t));
    for (long t : threads)
        gwthread_join(t);
    std::multiset<long> all;
    for (const WindowTaker &t : takers) {
        EXPECT_FALSE(t.failed) << store_last_error();
        EXPECT_GT(t.taken.size(), 0u);
        all.insert(t.taken.begin(), t.taken.end());
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(count));
    EXPECT_EQ(std::set<long>(all.begin(), all.end()).size(), static_cast<size_t>(count));
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox"), 0);
    EXPECT_EQ(raw_.count("SELECT count(DISTINCT receiver) FROM sent WHERE momt = 'MT'"), count);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM sent"), count);
    for (size_t i = 1; i < stores.size(); i++) {
        store_close(stores[i]);
        cfg_destroy(cfgs[i - 1]);
    }
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos) << log_text();
}

TEST_F(PgStoreTest, ClaimsAreExtendedWhileHeldAndReleasedAtClose)
{
    start(conf("ack-window = 10\n", "claim-timeout = 2\n"));
    insert_rows(3);
    EXPECT_EQ(window_ids(store_, 2).size(), 2u);
    // Another transaction holds row 1 meanwhile: the renewals pass it over
    // instead of waiting behind it.
    RawPg locker;
    locker.exec("BEGIN");
    EXPECT_EQ(locker.rows("SELECT sql_id FROM outbox WHERE sql_id = 1 FOR UPDATE").size(), 1u);
    // Three times the claim's length later row 2's claim still runs: the
    // store's thread extended it; row 1's ran out while it was held.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox WHERE tablegate_claim_until > now() AND "
                         "sql_id = 2"),
              1);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox WHERE tablegate_claim_until > now() AND "
                         "sql_id = 1"),
              0);
    // Released, it is this bridge's again at the next renewal.
    locker.exec("ROLLBACK");
    EXPECT_TRUE(eventually([&] {
        return raw_.count("SELECT count(*) FROM outbox WHERE tablegate_claim_until > now()") == 2;
    }));
    EXPECT_EQ(window_ids(store_, 10), std::vector<long>{3});
    stop();
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox WHERE tablegate_claim IS NULL AND "
                         "tablegate_claim_until IS NULL"),
              3);
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos) << log_text();
}

TEST_F(PgStoreTest, AClaimReadsNoRowThatAClaimHolds)
{
    // An insert table as an earlier bridge left it: the claim columns and
    // the index of the claim column only. The start adds the others.
    Octstr *name = octstr_create("outbox");
    Octstr *create = tablegate_pgsql_create_sql(name);
    raw_.exec(octstr_get_cstr(create));
    octstr_destroy(create);
    raw_.exec("ALTER TABLE outbox ADD COLUMN tablegate_claim VARCHAR(255) NULL, ADD COLUMN "
              "tablegate_claim_until TIMESTAMPTZ NULL");
    raw_.exec("CREATE INDEX outbox_tablegate_claim ON outbox (tablegate_claim) WHERE "
              "tablegate_claim IS NOT NULL");
    start(conf("ack-window = 10\n"));
    EXPECT_EQ(raw_.count("SELECT count(*) FROM pg_indexes WHERE tablename = 'outbox' AND "
                         "indexname LIKE 'outbox\\_tablegate\\_%'"),
              3);

    // 3,000 rows that other bridges hold in front of 10 free ones, and 5
    // of this bridge in flight whose claims ran out.
    insert_rows(3015);
    claim_as(
        raw_, "other",
        "{" +
            [] {
                std::string ids;
                for (int i = 1; i <= 3000; i++)
                    ids += (i > 1 ? "," : "") + std::to_string(i);
                return ids;
            }() +
            "}",
        "now() + interval '1 hour'");
    claim_as(raw_, "mine", "{3011,3012,3013,3014,3015}", "now() - interval '1 second'");
    raw_.exec("ANALYZE outbox");
    Octstr *claim = tablegate_pgsql_claim_sql(octstr_imm("\"outbox\""));
    raw_.exec("BEGIN");
    std::vector<Row> plan =
        raw_.rows(std::string("EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF) ") + octstr_get_cstr(claim),
                  {"mine", "60", "100", "{3011,3012,3013,3014,3015}"});
    raw_.exec("ROLLBACK");
    octstr_destroy(claim);
    std::string text;
    for (const Row &r : plan)
        text += r[0].value_or("") + "\n";
    // No step reads the rows other bridges hold: at most this bridge's
    // rows in flight are read and passed over.
    EXPECT_EQ(text.find("Seq Scan"), std::string::npos) << text;
    for (size_t at = text.find("Rows Removed by Filter: "); at != std::string::npos;
         at = text.find("Rows Removed by Filter: ", at + 1))
        EXPECT_LE(std::stol(text.substr(at + 24)), 5) << text;
    EXPECT_NE(text.find("outbox_tablegate_free on outbox (actual rows=10 loops=1)"),
              std::string::npos)
        << text;
    octstr_destroy(name);

    // The store's own claim takes the free rows and the other claims that
    // ran out.
    std::vector<long> want;
    for (long i = 3001; i <= 3015; i++)
        want.push_back(i);
    EXPECT_EQ(window_ids(store_, 100), want);
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos) << log_text();
}

// Claims of this bridge on rows that are not in flight (a claim statement
// whose answer was lost) come back once they run out.
TEST_F(PgStoreTest, OwnClaimsNotInFlightComeBackOnceTheyRunOut)
{
    start(conf("ack-window = 10\n"));
    insert_rows(4);
    EXPECT_EQ(window_ids(store_, 1), std::vector<long>{1});
    std::string token = *raw_.rows("SELECT tablegate_claim FROM outbox WHERE sql_id = 1")[0][0];
    claim_as(raw_, token, "{2}", "now() - interval '1 second'");
    claim_as(raw_, token, "{3}", "now() + interval '1 hour'");
    EXPECT_EQ(window_ids(store_, 10), (std::vector<long>{2, 4}));
}

TEST_F(PgStoreTest, ClaimsOfADeadBridgeComeBackAfterClaimTimeout)
{
    start(conf("ack-window = 10\n", "claim-timeout = 1\n"));
    insert_rows(2);
    // A bridge that died (its claims are no longer extended).
    claim_as(raw_, "dead", "{1,2}", "now() + interval '1 second'");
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

TEST_F(PgStoreTest, LostConnectionsFailOneCycleAndAreReopened)
{
    start(conf("", "max-connections = 2\n"));
    insert_rows(3);
    Msg *m = store_fetch_one(store_);
    ASSERT_NE(m, nullptr);
    msg_destroy(m);
    // The server ends every connection of the store (as a restart does).
    EXPECT_EQ(raw_.count("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                         "application_name = 'tablegate'"),
              2);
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

TEST_F(PgStoreTest, LogBatchesLargerThanOneStatementAreWrittenWhole)
{
    start(conf());
    List *rows = gwlist_create();
    const int count = 2501; // a batch of thousands of rows, in one statement
    for (int i = 0; i < count; i++) {
        StoreRow *row = gw_new(StoreRow);
        row->msg = msg_create(sms);
        row->msg->sms.msgdata = octstr_format("r%d", i);
        row->momt = octstr_imm(i % 2 ? "MO" : "DLR");
        gwlist_append(rows, row);
    }
    ASSERT_EQ(store_settle_rows(store_, rows), 0);
    gwlist_destroy(rows, store_row_destroy);
    EXPECT_EQ(raw_.count("SELECT count(DISTINCT msgdata) FROM sent"), count);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM sent WHERE momt = 'MO'"), count / 2);
    // In order of the batch.
    EXPECT_EQ(raw_.count("SELECT count(*) FROM sent WHERE msgdata <> 'r' || (sql_id - 1)"), 0);
}

// Values a UTF-8 server would refuse are repaired before they are bound
// (a NUL too: it would cut the text); what the table still refuses is a
// row's fault, told apart from a failure that passes.
TEST_F(PgStoreTest, BadValuesAreRepairedAndARowsFaultIsToldApart)
{
    start(conf());
    raw_.exec("ALTER TABLE sent ADD CONSTRAINT no_poison CHECK (sender <> 'poison')");
    Msg *msg = msg_create(sms);
    msg->sms.sender = os("Caf\xE9");
    msg->sms.service = os(std::string("ab\0cd", 5));
    msg->sms.udhdata = os("%E9%00");
    msg->sms.dlr_url = os(std::string(300, 'u'));
    ASSERT_EQ(store_save_one(store_, msg, octstr_imm("MO")), 0);
    // The caller's message is left as it was.
    EXPECT_EQ(text_of(msg->sms.sender), "Caf\xE9");
    std::vector<Row> r = raw_.rows("SELECT sender, service, encode(udhdata, 'hex'), "
                                   "length(dlr_url) FROM sent");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], (Row{"Caf\xEF\xBF\xBD",
                         "ab\xEF\xBF\xBD"
                         "cd",
                         "e900", "300"}));

    // In a batch, repaired in place (a retry warns no more).
    List *rows = gwlist_create();
    StoreRow *row = gw_new(StoreRow);
    row->msg = msg;
    row->momt = octstr_imm("MT");
    gwlist_append(rows, row);
    ASSERT_EQ(store_settle_rows(store_, rows), 0);
    EXPECT_EQ(text_of(msg->sms.sender), "Caf\xEF\xBF\xBD");

    octstr_destroy(msg->sms.sender);
    msg->sms.sender = os("poison");
    EXPECT_EQ(store_settle_rows(store_, rows), -1);
    EXPECT_EQ(store_last_error_class(), STORE_ERROR_ROW) << store_last_error();
    EXPECT_EQ(store_save_one(store_, msg, octstr_imm("MO")), -1);
    EXPECT_EQ(store_last_error_class(), STORE_ERROR_ROW) << store_last_error();

    // A table that is gone is the operator's to mend: the rows wait.
    raw_.exec("DROP TABLE sent");
    octstr_destroy(msg->sms.sender);
    msg->sms.sender = os("fine");
    EXPECT_EQ(store_settle_rows(store_, rows), -1);
    EXPECT_EQ(store_last_error_class(), STORE_ERROR_PASSES) << store_last_error();
    gwlist_destroy(rows, store_row_destroy);
}

TEST_F(PgStoreTest, TableNamesAreQuotedAndThePasswordIsMasked)
{
    const char *password = getenv("PGPASSWORD");
    std::string pw = password != nullptr ? password : "";
    raw_.exec("DROP TABLE IF EXISTS \"odd\"\"log; x\"");
    start("group = tablegate\nid = db\nsql-log-table = odd\"log; x\nsql-insert-table = outbox\n"
          "\ngroup = pgsql-connection\nid = db\npassword = " +
          (pw.empty() ? std::string("unused-secret") : pw) + "\n");
    Msg *msg = msg_create(sms);
    EXPECT_EQ(store_save_one(store_, msg, octstr_imm("MO")), 0);
    msg_destroy(msg);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM \"odd\"\"log; x\""), 1);
    std::string log = log_text();
    EXPECT_NE(log.find("password=********"), std::string::npos) << log;
    if (!pw.empty()) {
        EXPECT_EQ(log.find(pw), std::string::npos);
    }
    raw_.exec("DROP TABLE \"odd\"\"log; x\"");
}

// Two stores in one process, on two pairs of tables of one server, share
// nothing: each reads, takes, claims, logs and releases only its own
// rows, with its own textgate-id, and one goes on working (its claims
// extended by its own thread, its waits cut at the stop) after the other
// is closed.
TEST_F(PgStoreTest, TwoStoresInOneProcessShareNothing)
{
    raw_.exec("DROP TABLE IF EXISTS sent_a, outbox_a, sent_b, outbox_b");
    struct Instance {
        const char *name;
        Cfg *cfg;
        TableStoreOps *store;
    };
    Instance inst[2] = {{"a", nullptr, nullptr}, {"b", nullptr, nullptr}};
    for (Instance &in : inst) {
        const std::string n = in.name;
        in.cfg = read_store_conf(dir_ + "/" + n + ".conf",
                                 "group = tablegate\nid = db\nsql-log-table = sent_" + n +
                                     "\nsql-insert-table = outbox_" + n + "\ntextgate-id = " + n +
                                     "\nack-window = 10\n\ngroup = pgsql-connection\nid = db\n"
                                     "claim-timeout = 1\n");
        ASSERT_NE(in.cfg, nullptr);
        in.store = tablegate_store_create(in.cfg);
        ASSERT_NE(in.store, nullptr);
    }
    ASSERT_NE(inst[0].store, inst[1].store);
    for (Instance &in : inst) {
        store_configure(in.store, in.cfg);
        const std::string n = in.name;
        raw_.exec("INSERT INTO outbox_" + n + " (receiver, msgdata) SELECT '+' || i, '" + n +
                  "' || i FROM generate_series(1, 3) i");
    }
    TableStoreOps *a = inst[0].store;
    TableStoreOps *b = inst[1].store;

    // Each reads its own insert table and names its own textgate.
    List *rows_a = gwlist_create();
    List *rows_b = gwlist_create();
    ASSERT_EQ(store_fetch_window(a, rows_a, 0, 10), 3);
    ASSERT_EQ(store_fetch_window(b, rows_b, 0, 2), 2);
    for (auto [rows, n] : {std::pair<List *, std::string>{rows_a, "a"}, {rows_b, "b"}})
        for (long i = 0; i < gwlist_len(rows); i++) {
            const StoreRow *row = static_cast<const StoreRow *>(gwlist_get(rows, i));
            EXPECT_EQ(text_of(row->msg->sms.msgdata), n + std::to_string(row->sql_id));
            EXPECT_EQ(text_of(row->msg->sms.boxc_id), n);
        }
    // B takes its last row; A's are all claimed by A.
    Msg *taken = store_fetch_one(b);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(text_of(taken->sms.msgdata), "b3");
    msg_destroy(taken);
    EXPECT_EQ(store_fetch_one(a), nullptr);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox_a"), 3);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox_b"), 2);

    // Each logs into its own log table and claims with its own token.
    for (Instance &in : inst) {
        Msg *msg = msg_create(sms);
        msg->sms.msgdata = octstr_format("log-%s", in.name);
        ASSERT_EQ(store_save_one(in.store, msg, octstr_imm("MO")), 0);
        msg_destroy(msg);
    }
    EXPECT_EQ(raw_.rows("SELECT msgdata FROM sent_a"), (std::vector<Row>{{"log-a"}}));
    EXPECT_EQ(raw_.rows("SELECT msgdata FROM sent_b"), (std::vector<Row>{{"log-b"}}));
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox_a a, outbox_b b WHERE a.tablegate_claim = "
                         "b.tablegate_claim"),
              0);

    // A settles one of its rows and is closed: its claims go back, B's stay.
    List *first = gwlist_create();
    gwlist_append(first, gwlist_extract_first(rows_a));
    ASSERT_EQ(store_settle_rows(a, first), 0);
    gwlist_destroy(first, store_row_destroy);
    gwlist_destroy(rows_a, store_row_destroy);
    store_close(a);
    cfg_destroy(inst[0].cfg);
    EXPECT_EQ(raw_.rows("SELECT momt, msgdata FROM sent_a ORDER BY sql_id"),
              (std::vector<Row>{{"MO", "log-a"}, {"MT", "a1"}}));
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox_a WHERE tablegate_claim IS NULL"), 2);
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox_b WHERE tablegate_claim IS NOT NULL"), 2);

    // Twice its claim-timeout later B's claims still run: its own thread
    // extends them. Its rows settle into its own tables.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox_b WHERE tablegate_claim_until > now()"), 2);
    ASSERT_EQ(store_settle_rows(b, rows_b), 0);
    gwlist_destroy(rows_b, store_row_destroy);
    long oldest = -1;
    EXPECT_EQ(store_insert_depth(b, &oldest), 0);
    EXPECT_EQ(raw_.rows("SELECT momt, msgdata FROM sent_b ORDER BY sql_id"),
              (std::vector<Row>{{"MO", "log-b"}, {"MT", "b1"}, {"MT", "b2"}}));
    EXPECT_EQ(raw_.count("SELECT count(*) FROM outbox_a"), 2);
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos) << log_text();

    // The watchdog still watches B's waits: once the stop deadline has
    // passed, a statement that waits for a lock is cut at once rather than
    // after the lock time-out of 3 s.
    RawPg locker;
    locker.exec("BEGIN");
    locker.exec("LOCK TABLE outbox_b IN ACCESS EXCLUSIVE MODE");
    store_set_wait_deadline(gw_monotonic_seconds());
    Clock::time_point begin = Clock::now();
    store_set_quiet(true);
    EXPECT_EQ(store_insert_depth(b, &oldest), -1);
    store_set_quiet(false);
    EXPECT_LT(seconds_since(begin), 2.0);
    store_set_wait_deadline(0);
    locker.exec("ROLLBACK");
    store_close(b);
    cfg_destroy(inst[1].cfg);
    raw_.exec("DROP TABLE sent_a, outbox_a, sent_b, outbox_b");
}

TEST_F(PgStoreTest, NumbersOfTheConnectionGroupAreChecked)
{
    struct Case {
        const char *line;
        const char *value;
        const char *expected;
    };
    const Case cases[] = {
        {"max-connections = 2x", "2x", "not a whole number of 0 or more"},
        {"max-connections = -2", "-2", "not a whole number of 0 or more"},
        {"claim-timeout = ten", "ten", "not a whole number of 1 or more"},
        {"claim-timeout = 0", "0", "not a whole number of 1 or more"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string key(c.line, strchr(c.line, ' ') - c.line);
        // The panic comes before any connection is opened.
        EXPECT_EXIT(start(conf("", std::string(c.line) + "\n")), testing::ExitedWithCode(1),
                    testing::ContainsRegex(re_literal(std::string("PANIC: Bad value '") + c.value +
                                                      "' for '" + key +
                                                      "' in group 'pgsql-connection' (line ") +
                                           "[0-9]+ of [^)]+\\): " + re_literal(c.expected)));
    }
}

} // namespace
