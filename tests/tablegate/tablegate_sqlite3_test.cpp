// SQLite3 message store against real database files: the table layout,
// the pool size rules, the row mapping of save_one and fetch_one column by
// column, restarts on an existing file, fetches while other connections hold
// locks on the file, concurrent logging, the configuration panics, the lock
// file that keeps a second bridge off the file, and the check that looks
// without changing anything.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

#include "basekit/cfg.h"
#include "basekit/gwthread.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "basekit/utils.h"
#include "gw/msg.h"
#include "tablegate/store.h"
#include "tablegate/tablegate_sqlite3.h"
#include "tests/support/scratch_db.h"
#include "tests/support/store_conf.h"
#include "tests/support/testutil.h"

namespace {

std::string text_of(const Octstr *os)
{
    return os == nullptr ? "<null>"
                         : std::string(octstr_get_cstr(os), static_cast<size_t>(octstr_len(os)));
}

// One SQL value as read back: nullopt for NULL, else its type and text.
struct Value {
    int type;
    std::string text;
    bool operator==(const Value &o) const { return type == o.type && text == o.text; }
};
using Row = std::vector<std::optional<Value>>;

std::optional<Value> integer(long long v) { return Value{SQLITE_INTEGER, std::to_string(v)}; }

std::optional<Value> text(const std::string &s) { return Value{SQLITE_TEXT, s}; }

std::optional<Value> blob(const std::string &s) { return Value{SQLITE_BLOB, s}; }

const std::optional<Value> null_value;

// A connection of its own on the database file, as other software has.
class RawDb {
public:
    explicit RawDb(const std::string &path)
    {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb &) = delete;
    RawDb &operator=(const RawDb &) = delete;

    void exec(const std::string &sql)
    {
        char *err = nullptr;
        int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
        sqlite3_free(err);
    }
    std::vector<Row> rows(const std::string &sql)
    {
        std::vector<Row> out;
        sqlite3_stmt *stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
        while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
            Row row;
            for (int i = 0; i < sqlite3_column_count(stmt); i++) {
                int type = sqlite3_column_type(stmt, i);
                if (type == SQLITE_NULL) {
                    row.push_back(std::nullopt);
                    continue;
                }
                const char *t = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
                row.push_back(Value{type, std::string(t, sqlite3_column_bytes(stmt, i))});
            }
            out.push_back(row);
        }
        sqlite3_finalize(stmt);
        return out;
    }
    long long count(const std::string &table)
    {
        std::vector<Row> r = rows("SELECT count(*) FROM " + table);
        return r.empty() ? -1 : std::stoll(r[0][0]->text);
    }
    sqlite3 *handle() { return db_; }

private:
    sqlite3 *db_ = nullptr;
};

// The 27 columns of both tables, in order, with their declared types.
const std::vector<std::pair<std::string, std::string>> table_columns = {
    {"sql_id", "INTEGER"},       {"momt", "CHAR(3)"},         {"sender", "VARCHAR(20)"},
    {"receiver", "VARCHAR(20)"}, {"udhdata", "BLOB"},         {"msgdata", "TEXT"},
    {"time", "BIGINT(20)"},      {"smsc_id", "VARCHAR(255)"}, {"service", "VARCHAR(255)"},
    {"account", "VARCHAR(255)"}, {"id", "BIGINT(20)"},        {"sms_type", "BIGINT(20)"},
    {"mclass", "BIGINT(20)"},    {"mwi", "BIGINT(20)"},       {"coding", "BIGINT(20)"},
    {"compress", "BIGINT(20)"},  {"validity", "BIGINT(20)"},  {"deferred", "BIGINT(20)"},
    {"dlr_mask", "BIGINT(20)"},  {"dlr_url", "VARCHAR(255)"}, {"pid", "BIGINT(20)"},
    {"alt_dcs", "BIGINT(20)"},   {"rpi", "BIGINT(20)"},       {"charset", "VARCHAR(255)"},
    {"boxc_id", "VARCHAR(255)"}, {"binfo", "VARCHAR(255)"},   {"meta_data", "TEXT"},
};

// The panic line `text`, in which each "DIR" stands for the scratch
// directory (a death test runs in a process of its own, with a directory of
// its own).
std::string re_panic_in_scratch(const std::string &text)
{
    size_t at = text.find("DIR");
    if (at == std::string::npos)
        return re_panic(text);
    std::string re = re_panic(text.substr(0, at));
    for (size_t next; (next = text.find("DIR", at + 3)) != std::string::npos; at = next)
        re += "/[^ ]+" + re_literal(text.substr(at + 3, next - at - 3));
    return re + "/[^ ]+" + re_literal(text.substr(at + 3));
}

// The store's own CREATE TABLE statement for `table`.
std::string tablegate_create(const std::string &table)
{
    Octstr *name = octstr_create(table.c_str());
    Octstr *sql = tablegate_sqlite3_create_sql(name);
    std::string out = text_of(sql);
    octstr_destroy(sql);
    octstr_destroy(name);
    return out;
}

class StoreTest : public ScratchDbTest {
protected:
    StoreTest() : ScratchDbTest("tgsqlite3", "store.db") {}
    void TearDown() override
    {
        stop();
        store_set_check_only(false);
        // The row a test's last fetch noted is the thread's: forgotten, so
        // that the next test in this process starts without one.
        store_taken_row();
        ScratchDbTest::TearDown();
    }

    // The configuration text: a `tablegate` group (`extra` appended) and one
    // `sqlite3-connection` group for this test's file (`conn_extra`
    // appended).
    std::string conf(const std::string &extra = "textgate-id = tgid\n",
                     const std::string &conn_extra = "")
    {
        return store_conf_text(db_path_, extra, conn_extra);
    }

    // Reads `text` as the configuration and starts the store on it.
    void start(const std::string &text)
    {
        cfg_ = read_store_conf(dir_ + "/tablegate.conf", text);
        ASSERT_NE(cfg_, nullptr);
        store_ = tablegate_init_sqlite3(cfg_);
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

    Cfg *cfg_ = nullptr;
    TableStoreOps *store_ = nullptr;
};

TEST_F(StoreTest, TableOfOperations)
{
    start(conf());
    EXPECT_EQ(octstr_str_compare(store_->type_name, "Sqlite3"), 0);
    EXPECT_NE(store_->configure, nullptr);
    EXPECT_NE(store_->close_store, nullptr);
    EXPECT_NE(store_->fetch_one, nullptr);
    EXPECT_NE(store_->save_one, nullptr);
    EXPECT_EQ(store_->fetch_batch, nullptr);
    EXPECT_EQ(store_->save_batch, nullptr);
}

TEST_F(StoreTest, ConfigureCreatesBothTablesWithTheSameColumns)
{
    start(conf());
    RawDb raw(db_path_);
    for (const char *table : {"sent", "outbox"}) {
        SCOPED_TRACE(table);
        std::vector<Row> info = raw.rows(std::string("PRAGMA table_info(") + table + ")");
        ASSERT_EQ(info.size(), table_columns.size());
        for (size_t i = 0; i < info.size(); i++) {
            EXPECT_EQ(info[i][1]->text, table_columns[i].first);
            EXPECT_EQ(info[i][2]->text, table_columns[i].second);
            EXPECT_EQ(info[i][3]->text, "0"); // NULL allowed
        }
        EXPECT_EQ(info[0][5]->text, "1"); // sql_id is the primary key
        std::vector<Row> master =
            raw.rows(std::string("SELECT sql FROM sqlite_master WHERE name = '") + table + "'");
        ASSERT_EQ(master.size(), 1u);
        EXPECT_NE(master[0][0]->text.find("sql_id INTEGER PRIMARY KEY AUTOINCREMENT"),
                  std::string::npos);
    }
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos);
}

TEST_F(StoreTest, MaxConnectionsGivesThePoolSize)
{
    struct Case {
        const char *setting;
        size_t connections;
    };
    const Case cases[] = {
        {"", 1},
        {"max-connections = 0\n", 1},
        {"max-connections = 3\n", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        size_t before = count_of(log_text(), "SQLite3: Opened or created database file");
        start(conf("", c.setting));
        EXPECT_EQ(count_of(log_text(), "SQLite3: Opened or created database file"),
                  before + c.connections);
        stop();
    }
}

TEST_F(StoreTest, LockTimeoutIsGivenToTheConnections)
{
    start(conf("", "lock-timeout = 250\nmax-connections = 2\n"));
    EXPECT_EQ(count_of(log_text(), "INFO: SQLite3: Setting lock timeout to 250"), 2u);
}

// ---- save_one ----------------------------------------------------------

using MsgSetter = std::function<void(Msg *)>;

struct SaveCase {
    const char *what;
    const char *column;
    MsgSetter set;
    std::optional<Value> stored;
};

Octstr *os(const std::string &s)
{
    return octstr_create_from_data(s.data(), static_cast<long>(s.size()));
}

// Replaces a message string with a new one made from `s`.
void put(Octstr *&field, const std::string &s)
{
    octstr_destroy(field);
    field = os(s);
}

const std::vector<SaveCase> save_cases = {
    {"sender", "sender", [](Msg *m) { put(m->sms.sender, "+4911"); }, text("+4911")},
    {"sender with a quote", "sender", [](Msg *m) { put(m->sms.sender, "O'Brien"); },
     text("O'Brien")},
    {"sender empty", "sender", [](Msg *m) { put(m->sms.sender, ""); }, null_value},
    {"sender null", "sender", [](Msg *) {}, null_value},
    {"receiver", "receiver", [](Msg *m) { put(m->sms.receiver, "12345"); }, text("12345")},
    // The log form of msgdata and udhdata is URL-encoded: a BLOB column
    // gets the bytes, a TEXT column the text.
    {"udhdata", "udhdata", [](Msg *m) { put(m->sms.udhdata, "%06%05"); }, blob("\x06\x05")},
    {"udhdata with NUL and plus bytes", "udhdata",
     [](Msg *m) { put(m->sms.udhdata, "%05%00%03%2B%01+"); },
     blob(std::string("\x05\x00\x03\x2B\x01 ", 6))},
    {"msgdata with an encoded NUL", "msgdata", [](Msg *m) { put(m->sms.msgdata, "ab%00cd"); },
     text("ab%00cd")},
    {"msgdata with a zero byte", "msgdata",
     [](Msg *m) { put(m->sms.msgdata, std::string("a\0b", 3)); }, text(std::string("a\0b", 3))},
    {"msgdata with SQL", "msgdata", [](Msg *m) { put(m->sms.msgdata, "x'); DROP TABLE sent; --"); },
     text("x'); DROP TABLE sent; --")},
    {"time", "time", [](Msg *m) { m->sms.time = 4102444800L; }, integer(4102444800LL)},
    {"time -1", "time", [](Msg *m) { m->sms.time = -1; }, null_value},
    {"smsc_id", "smsc_id", [](Msg *m) { put(m->sms.smsc_id, "smsc1"); }, text("smsc1")},
    {"service", "service", [](Msg *m) { put(m->sms.service, "svc"); }, text("svc")},
    {"account", "account", [](Msg *m) { put(m->sms.account, "acct"); }, text("acct")},
    {"account empty", "account", [](Msg *m) { put(m->sms.account, ""); }, null_value},
    {"sms_type", "sms_type", [](Msg *m) { m->sms.sms_type = 2; }, integer(2)},
    {"mclass 0", "mclass", [](Msg *m) { m->sms.mclass = 0; }, integer(0)},
    {"mwi", "mwi", [](Msg *m) { m->sms.mwi = 3; }, integer(3)},
    {"coding", "coding", [](Msg *m) { m->sms.coding = 2; }, integer(2)},
    {"compress", "compress", [](Msg *m) { m->sms.compress = 1; }, integer(1)},
    {"validity", "validity", [](Msg *m) { m->sms.validity = 1440; }, integer(1440)},
    {"validity negative", "validity", [](Msg *m) { m->sms.validity = -2; }, integer(-2)},
    {"deferred", "deferred", [](Msg *m) { m->sms.deferred = 5; }, integer(5)},
    {"dlr_mask", "dlr_mask", [](Msg *m) { m->sms.dlr_mask = 31; }, integer(31)},
    {"dlr_url", "dlr_url", [](Msg *m) { put(m->sms.dlr_url, "http://h/?a=%d"); },
     text("http://h/?a=%d")},
    {"pid", "pid", [](Msg *m) { m->sms.pid = 64; }, integer(64)},
    {"alt_dcs", "alt_dcs", [](Msg *m) { m->sms.alt_dcs = 1; }, integer(1)},
    {"rpi -1", "rpi", [](Msg *m) { m->sms.rpi = -1; }, null_value},
    {"rpi", "rpi", [](Msg *m) { m->sms.rpi = 2; }, integer(2)},
    {"charset", "charset", [](Msg *m) { put(m->sms.charset, "UTF-8"); }, text("UTF-8")},
    {"boxc_id", "boxc_id", [](Msg *m) { put(m->sms.boxc_id, "box"); }, text("box")},
    {"binfo", "binfo", [](Msg *m) { put(m->sms.binfo, "bi"); }, text("bi")},
    {"meta_data", "meta_data", [](Msg *m) { put(m->sms.meta_data, "?smpp?a=b&"); },
     text("?smpp?a=b&")},
};

TEST_F(StoreTest, SaveOneWritesEachFieldToItsColumn)
{
    start(conf());
    RawDb raw(db_path_);
    long long expected_id = 0;
    for (const SaveCase &c : save_cases) {
        SCOPED_TRACE(c.what);
        Msg *msg = msg_create(sms);
        c.set(msg);
        put(msg->sms.smsc_number, "not stored");
        Octstr *momt = octstr_create("MT");
        store_save_one(store_, msg, momt);
        octstr_destroy(momt);
        msg_destroy(msg);

        std::vector<Row> rows = raw.rows(std::string("SELECT sql_id, momt, id, ") + c.column +
                                         " FROM sent ORDER BY sql_id DESC LIMIT 1");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], integer(++expected_id)); // sql_id counts up
        EXPECT_EQ(rows[0][1], text("MT"));
        EXPECT_EQ(rows[0][2], null_value); // id is never written
        EXPECT_EQ(rows[0][3], c.stored);
    }
    EXPECT_EQ(raw.count("sent"), static_cast<long long>(save_cases.size()));
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos);
}

TEST_F(StoreTest, SaveOneOfAnEmptyMessageWritesOnlyNullsAndTheDirection)
{
    start(conf());
    for (const char *word : {"MO", "DLR"}) {
        Msg *msg = msg_create(sms);
        store_save_one(store_, msg, octstr_imm(word));
        msg_destroy(msg);
    }
    RawDb raw(db_path_);
    std::vector<Row> rows = raw.rows("SELECT * FROM sent ORDER BY sql_id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], integer(1));
    EXPECT_EQ(rows[1][0], integer(2));
    EXPECT_EQ(rows[0][1], text("MO"));
    EXPECT_EQ(rows[1][1], text("DLR"));
    for (const Row &row : rows)
        for (size_t i = 2; i < row.size(); i++)
            EXPECT_EQ(row[i], null_value) << table_columns[i].first;
    EXPECT_EQ(raw.count("outbox"), 0);
}

// ---- fetch_one ---------------------------------------------------------

struct FetchCase {
    const char *column;
    const char *sql_value;
    std::function<std::string(const Msg *)> field;
    std::string expected;
};

#define STR(f) [](const Msg *m) { return text_of(m->sms.f); }
#define INT(f) [](const Msg *m) { return std::to_string(m->sms.f); }

const std::vector<FetchCase> fetch_cases = {
    {"sender", "NULL", STR(sender), ""},
    {"sender", "'+4911'", STR(sender), "+4911"},
    {"receiver", "'it''s'", STR(receiver), "it's"},
    // A BLOB value is handed over URL-encoded, so that the feeder's
    // decoding gives its bytes back whole; a text value as it is.
    {"udhdata", "X'0605'", STR(udhdata), "%06%05"},
    {"udhdata", "X'050003012B2502'", STR(udhdata), "%05%00%03%01%2B%25%02"},
    {"udhdata", "'%05%00+'", STR(udhdata), "%05%00+"},
    {"msgdata", "X'48692000'", STR(msgdata), "Hi+%00"},
    {"sender", "X'2B3437'", STR(sender), "+47"},
    // An INTEGER value in a string field's column reads as its digits
    // (udhdata is a BLOB column: the value keeps its type).
    {"udhdata", "4915112345", STR(udhdata), "4915112345"},
    {"udhdata", "-7", STR(udhdata), "-7"},
    {"msgdata", "'Hello%20World'", STR(msgdata), "Hello%20World"},
    {"msgdata", "NULL", STR(msgdata), ""},
    {"time", "1700000000123", INT(time), "1700000000123"},
    {"time", "NULL", INT(time), "-1"},
    {"time", "9223372036854775807", INT(time), "9223372036854775807"},
    {"smsc_id", "'smsc1'", STR(smsc_id), "smsc1"},
    {"service", "NULL", STR(service), ""},
    {"account", "'acct'", STR(account), "acct"},
    {"sms_type", "2", INT(sms_type), "2"},
    {"mclass", "'1x'", INT(mclass), "1"},
    {"mwi", "'abc'", INT(mwi), "0"},
    {"coding", "' 2'", INT(coding), "2"},
    {"compress", "NULL", INT(compress), "-1"},
    {"validity", "NULL", INT(validity), "-1"},
    {"validity", "1440", INT(validity), "1440"},
    {"validity", "12.9", INT(validity), "12"},
    {"deferred", "-5", INT(deferred), "-5"},
    {"dlr_mask", "31", INT(dlr_mask), "31"},
    {"dlr_url", "'http://h/'", STR(dlr_url), "http://h/"},
    {"pid", "0", INT(pid), "0"},
    {"alt_dcs", "NULL", INT(alt_dcs), "-1"},
    {"rpi", "1", INT(rpi), "1"},
    {"charset", "'UTF-8'", STR(charset), "UTF-8"},
    {"boxc_id", "NULL", STR(boxc_id), "tgid"},
    {"boxc_id", "'own'", STR(boxc_id), "own"},
    {"binfo", "NULL", STR(binfo), ""},
    {"meta_data", "'?a?b=c'", STR(meta_data), "?a?b=c"},
};

#undef STR
#undef INT

TEST_F(StoreTest, FetchOneReadsEachColumnIntoItsFieldAndDeletesTheRow)
{
    start(conf());
    RawDb raw(db_path_);
    for (const FetchCase &c : fetch_cases) {
        SCOPED_TRACE(std::string(c.column) + " = " + c.sql_value);
        raw.exec(std::string("INSERT INTO outbox (") + c.column + ") VALUES (" + c.sql_value + ")");
        Msg *msg = store_fetch_one(store_);
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(msg_type(msg), sms);
        EXPECT_EQ(c.field(msg), c.expected);
        // Fields without a column keep their creation values.
        EXPECT_EQ(msg->sms.smsc_number, nullptr);
        EXPECT_EQ(msg->sms.priority, -1);
        EXPECT_FALSE(uuid_is_null(msg->sms.id));
        msg_destroy(msg);
        EXPECT_EQ(raw.count("outbox"), 0);
        EXPECT_EQ(store_fetch_one(store_), nullptr);
    }
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos);
}

// A window read copies its rows out of the statement and builds their
// messages afterwards: every row of one read, the all-NULL one and values
// longer than the copy's first buffer included, reads as a take reads it.
TEST_F(StoreTest, AWindowReadBuildsEachRowAsATakeDoes)
{
    start(conf());
    RawDb raw(db_path_);
    for (const FetchCase &c : fetch_cases)
        raw.exec(std::string("INSERT INTO outbox (") + c.column + ") VALUES (" + c.sql_value + ")");
    raw.exec("INSERT INTO outbox DEFAULT VALUES");
    std::string long_text(9000, 'x');
    long_text.replace(0, 5, "first");
    raw.exec("INSERT INTO outbox (msgdata, udhdata) VALUES ('" + long_text + "', zeroblob(5000))");
    raw.exec("INSERT INTO outbox (receiver) VALUES ('+last')");

    List *rows = gwlist_create();
    long expected_rows = static_cast<long>(fetch_cases.size()) + 3;
    ASSERT_EQ(store_fetch_window(store_, rows, 0, 1000), expected_rows);
    ASSERT_EQ(gwlist_len(rows), expected_rows);
    for (size_t i = 0; i < fetch_cases.size(); i++) {
        const FetchCase &c = fetch_cases[i];
        SCOPED_TRACE(std::string(c.column) + " = " + c.sql_value);
        const StoreRow *row = static_cast<const StoreRow *>(gwlist_get(rows, (long)i));
        EXPECT_EQ(row->sql_id, static_cast<long>(i) + 1);
        EXPECT_EQ(row->take, 1);
        EXPECT_EQ(c.field(row->msg), c.expected);
    }
    const Msg *all_null =
        static_cast<const StoreRow *>(gwlist_get(rows, (long)fetch_cases.size()))->msg;
    EXPECT_EQ(text_of(all_null->sms.receiver), "");
    EXPECT_EQ(all_null->sms.validity, -1);
    EXPECT_EQ(text_of(all_null->sms.boxc_id), "tgid");
    const Msg *long_one =
        static_cast<const StoreRow *>(gwlist_get(rows, (long)fetch_cases.size() + 1))->msg;
    EXPECT_EQ(text_of(long_one->sms.msgdata), long_text);
    std::string zeros;
    for (int i = 0; i < 5000; i++)
        zeros += "%00";
    EXPECT_EQ(text_of(long_one->sms.udhdata), zeros);
    const Msg *last = static_cast<const StoreRow *>(gwlist_get(rows, expected_rows - 1))->msg;
    EXPECT_EQ(text_of(last->sms.receiver), "+last");
    EXPECT_EQ(text_of(last->sms.msgdata), "");
    gwlist_destroy(rows, store_row_destroy);
    // Read, not taken.
    EXPECT_EQ(raw.count("outbox"), expected_rows);
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos);
}

TEST_F(StoreTest, FetchOneOfAnAllNullRow)
{
    start(conf(""));
    RawDb raw(db_path_);
    raw.exec("INSERT INTO outbox DEFAULT VALUES");
    Msg *msg = store_fetch_one(store_);
    ASSERT_NE(msg, nullptr);
    for (Octstr *f : {msg->sms.sender, msg->sms.receiver, msg->sms.udhdata, msg->sms.msgdata,
                      msg->sms.smsc_id, msg->sms.service, msg->sms.account, msg->sms.dlr_url,
                      msg->sms.charset, msg->sms.binfo, msg->sms.meta_data})
        EXPECT_EQ(text_of(f), "");
    for (long f : {msg->sms.time, msg->sms.sms_type, msg->sms.mclass, msg->sms.mwi, msg->sms.coding,
                   msg->sms.compress, msg->sms.validity, msg->sms.deferred, msg->sms.dlr_mask,
                   msg->sms.pid, msg->sms.alt_dcs, msg->sms.rpi})
        EXPECT_EQ(f, -1);
    EXPECT_EQ(msg->sms.boxc_id, nullptr); // no textgate-id configured
    msg_destroy(msg);
}

TEST_F(StoreTest, FetchOneNotesTheRowItTookForTheCaller)
{
    // The feeder names a row it drops by this number; it belongs to one
    // fetch only, and a fetch that takes nothing notes nothing.
    start(conf());
    RawDb raw(db_path_);
    raw.exec("INSERT INTO outbox (sql_id, receiver) VALUES (41, '+1'), (7, '+2')");
    EXPECT_EQ(store_taken_row(), -1);
    for (long expected : {7L, 41L}) {
        Msg *msg = store_fetch_one(store_);
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(store_taken_row(), expected);
        EXPECT_EQ(store_taken_row(), -1);
        msg_destroy(msg);
    }
    EXPECT_EQ(store_fetch_one(store_), nullptr);
    EXPECT_EQ(store_taken_row(), -1);
}

TEST_F(StoreTest, SavedRowFetchedBackGivesTheSameMessage)
{
    start(conf());
    Msg *msg = msg_create(sms);
    for (const SaveCase &c : save_cases)
        if (c.stored != null_value)
            c.set(msg); // later cases of a field replace earlier ones
    store_save_one(store_, msg, octstr_imm("MT"));
    RawDb raw(db_path_);
    raw.exec("INSERT INTO outbox SELECT * FROM sent");
    Msg *back = store_fetch_one(store_);
    ASSERT_NE(back, nullptr);
    // The bodies differ only in the UUID, which is not stored.
    uuid_copy(back->sms.id, msg->sms.id);
    Octstr *a = msg_pack(msg);
    Octstr *b = msg_pack(back);
    EXPECT_EQ(text_of(a), text_of(b));
    octstr_destroy(a);
    octstr_destroy(b);
    msg_destroy(msg);
    msg_destroy(back);
}

// A log table made by other software decides by its own declared types:
// TEXT udhdata keeps the URL-encoded text, BLOB msgdata gets the bytes,
// whether written by save_one or by a settlement.
TEST_F(StoreTest, LogTableOfOtherSoftwareGetsBytesOnlyInItsBlobColumns)
{
    std::string create = tablegate_create("sent");
    for (auto [from, to] : {std::pair<std::string, std::string>{"udhdata BLOB", "udhdata TEXT"},
                            {"msgdata TEXT", "msgdata blob"}}) {
        size_t at = create.find(from);
        ASSERT_NE(at, std::string::npos) << create;
        create.replace(at, from.size(), to);
    }
    {
        RawDb raw(db_path_);
        raw.exec(create);
    }
    start(conf());
    Msg *msg = msg_create(sms);
    put(msg->sms.udhdata, "%05%00%03%2B");
    put(msg->sms.msgdata, "Hi+%00%E9");
    ASSERT_EQ(store_save_one(store_, msg, octstr_imm("MO")), 0);
    List *rows = gwlist_create();
    StoreRow row = {0, 0, msg, octstr_imm("MT")};
    gwlist_append(rows, &row);
    ASSERT_EQ(store_settle_rows(store_, rows), 0);
    gwlist_destroy(rows, nullptr);
    msg_destroy(msg);
    RawDb raw(db_path_);
    std::vector<Row> got = raw.rows("SELECT udhdata, msgdata FROM sent ORDER BY sql_id");
    ASSERT_EQ(got.size(), 2u);
    for (const Row &r : got) {
        EXPECT_EQ(r[0], text("%05%00%03%2B"));
        EXPECT_EQ(r[1], blob(std::string("Hi \0\xE9", 5)));
    }
}

TEST_F(StoreTest, RestartKeepsTablesAndRows)
{
    start(conf());
    Msg *msg = msg_create(sms);
    put(msg->sms.sender, "keep");
    store_save_one(store_, msg, octstr_imm("MO"));
    msg_destroy(msg);
    {
        RawDb raw(db_path_);
        raw.exec("INSERT INTO outbox (receiver) VALUES ('first')");
        raw.exec("INSERT INTO outbox (receiver) VALUES ('second')");
    }
    stop();

    start(conf());
    RawDb raw(db_path_);
    EXPECT_EQ(raw.count("sent"), 1);
    EXPECT_EQ(raw.count("outbox"), 2);
    EXPECT_EQ(raw.rows("SELECT sender FROM sent")[0][0], text("keep"));
    msg = store_fetch_one(store_);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(text_of(msg->sms.receiver), "first");
    msg_destroy(msg);
    msg = msg_create(sms);
    store_save_one(store_, msg, octstr_imm("MT"));
    msg_destroy(msg);
    EXPECT_EQ(raw.rows("SELECT max(sql_id) FROM sent")[0][0], integer(2));
}

// While another connection holds a lock that keeps the store from deleting
// the row (a write lock) or from committing the delete (a read lock), the
// row stays and no message comes out; afterwards it comes out exactly once.
TEST_F(StoreTest, LockedFileLeavesTheRowUntilItCanBeDeleted)
{
    struct Case {
        const char *lock;
        const char *statements;
    };
    const Case cases[] = {
        {"write lock", "BEGIN IMMEDIATE"},
        {"read lock", "BEGIN; SELECT count(*) FROM outbox"},
    };
    start(conf());
    RawDb other(db_path_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lock);
        other.exec("INSERT INTO outbox (receiver) VALUES ('once')");
        size_t errors = count_of(log_text(), "ERROR: SQLITE3: database is locked");
        other.exec(c.statements);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(store_fetch_one(store_), nullptr);
        EXPECT_EQ(count_of(log_text(), "ERROR: SQLITE3: database is locked"), errors + 3);
        EXPECT_EQ(other.count("outbox"), 1);
        EXPECT_TRUE(sqlite3_get_autocommit(other.handle()) == 0);
        other.exec("ROLLBACK");

        Msg *msg = store_fetch_one(store_);
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(text_of(msg->sms.receiver), "once");
        msg_destroy(msg);
        EXPECT_EQ(store_fetch_one(store_), nullptr);
        EXPECT_EQ(other.count("outbox"), 0);
    }

    // A log row written while the file is locked is lost with an error.
    other.exec("BEGIN IMMEDIATE");
    Msg *msg = msg_create(sms);
    size_t errors = count_of(log_text(), "ERROR: SQLITE3: database is locked");
    store_save_one(store_, msg, octstr_imm("MT"));
    msg_destroy(msg);
    EXPECT_EQ(count_of(log_text(), "ERROR: SQLITE3: database is locked"), errors + 1);
    other.exec("ROLLBACK");
    EXPECT_EQ(other.count("sent"), 0);
}

// The feeder's wait after an empty read: a commit of another connection
// that adds an insert-table row ends it, no sooner than one step into it;
// commits to the log table alone and an idle file do not.
TEST_F(StoreTest, WaitForRowsEndsOnAnotherConnectionsRowAfterOneStep)
{
    start(conf());
    ASSERT_NE(store_->wait_for_rows, nullptr);
    // The first wait notes where the file stands and lets the feeder read.
    EXPECT_TRUE(store_wait_for_rows(store_, 1.0, 0.01));
    struct Case {
        const char *what;
        const char *sql; // committed 50 ms into the wait; null: none
        double seconds, step;
        bool rows;
        double at_least, below; // seconds the wait took
    };
    const Case cases[] = {
        {"idle file", nullptr, 0.3, 0.01, false, 0.29, 0.6},
        {"log row only", "INSERT INTO sent (momt) VALUES ('MO')", 0.3, 0.01, false, 0.29, 0.6},
        {"insert-table row", "INSERT INTO outbox (receiver) VALUES ('a')", 1.0, 0.01, true, 0.04,
         0.3},
        {"row within the step", "INSERT INTO outbox (receiver) VALUES ('b')", 1.0, 0.5, true, 0.49,
         0.8},
    };
    RawDb other(db_path_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::thread writer([&] {
            if (c.sql == nullptr)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            other.exec(c.sql);
        });
        double began = gw_monotonic_seconds();
        bool rows = store_wait_for_rows(store_, c.seconds, c.step);
        double took = gw_monotonic_seconds() - began;
        writer.join();
        EXPECT_EQ(rows, c.rows);
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
    }
}

// The feeder's wait on a thread of its own, so that a wait that does not
// end by itself can be woken and reported instead of hanging the run.
struct ThreadWait {
    TableStoreOps *store;
    double seconds, step;
    bool rows = false;
    std::atomic<bool> done{false};
};

void run_thread_wait(void *arg)
{
    ThreadWait *w = static_cast<ThreadWait *>(arg);
    w->rows = store_wait_for_rows(w->store, w->seconds, w->step);
    w->done.store(true);
}

// A wait whose end passes while it reads the events of the file's directory
// (a long queue of them, the last a commit of another connection) ends
// there by itself, with no rows. The feeder, which waits again whatever is
// left of its second, makes such short waits whenever a sleep ends a little
// early; a sleep asked for a time already gone would last until a wakeup
// that an idle core never causes.
TEST_F(StoreTest, WaitForRowsWhoseEndPassesWhileItReadsTheEventsEndsByItself)
{
    start(conf());
    // The first wait opens the feeder's handle and the watch.
    ASSERT_TRUE(store_wait_for_rows(store_, 1.0, 0.01));
    RawDb other(db_path_);
    constexpr double SECONDS = 20e-6;
    constexpr double RESCUE_SECONDS = 5.0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Two files written by turns, so that the kernel merges none of the
        // events; then the commit the wait must see.
        int fds[2] = {open((dir_ + "/noise-a").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600),
                      open((dir_ + "/noise-b").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)};
        ASSERT_GE(fds[0], 0);
        ASSERT_GE(fds[1], 0);
        for (int i = 0; i < 6000; ++i)
            for (int fd : fds)
                ASSERT_EQ(write(fd, "x", 1), 1);
        close(fds[0]);
        close(fds[1]);
        other.exec("INSERT INTO sent (momt) VALUES ('MO')");

        ThreadWait w{store_, SECONDS, 1.0};
        long thread = gwthread_create(run_thread_wait, &w);
        ASSERT_GE(thread, 0);
        double rescue_at = gw_monotonic_seconds() + RESCUE_SECONDS;
        while (!w.done.load() && gw_monotonic_seconds() < rescue_at)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        bool ended_by_itself = w.done.load();
        while (!w.done.load()) {
            gwthread_wakeup(thread);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        gwthread_join(thread);
        EXPECT_TRUE(ended_by_itself) << "a wait of " << SECONDS * 1e6 << " us still slept after "
                                     << RESCUE_SECONDS << " s and ended only when woken";
        EXPECT_FALSE(w.rows);
        if (!ended_by_itself)
            break;
    }
}

TEST_F(StoreTest, FailingStatementsGiveNothingAndTheStoreGoesOn)
{
    // A table dropped under the running store: the query fails when run.
    start(conf());
    {
        RawDb raw(db_path_);
        raw.exec("DROP TABLE outbox");
    }
    EXPECT_EQ(store_fetch_one(store_), nullptr);
    EXPECT_NE(log_text().find("ERROR: SQLITE3: no such table: outbox"), std::string::npos);
    Msg *msg = msg_create(sms);
    store_save_one(store_, msg, octstr_imm("MO"));
    msg_destroy(msg);
    {
        RawDb raw(db_path_);
        EXPECT_EQ(raw.count("sent"), 1);
    }
    stop();
}

struct Saver {
    TableStoreOps *store;
    int rows;
};

void save_rows(void *arg)
{
    Saver *s = static_cast<Saver *>(arg);
    for (int i = 0; i < s->rows; i++) {
        Msg *msg = msg_create(sms);
        msg->sms.time = i;
        store_save_one(s->store, msg, octstr_imm("MO"));
        msg_destroy(msg);
    }
}

TEST_F(StoreTest, ConcurrentSavesAreAllLogged)
{
    start(conf("", "max-connections = 3\nlock-timeout = 10000\n"));
    Saver saver{store_, 25};
    std::vector<long> threads;
    for (int i = 0; i < 4; i++)
        threads.push_back(gwthread_create(save_rows, &saver));
    for (long t : threads) {
        ASSERT_GE(t, 0);
        gwthread_join(t);
    }
    RawDb raw(db_path_);
    EXPECT_EQ(raw.count("sent"), 100);
    EXPECT_EQ(raw.rows("SELECT count(DISTINCT sql_id), max(sql_id) FROM sent")[0],
              (Row{integer(100), integer(100)}));
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos);
}

// ---- Configuration faults ------------------------------------------------

TEST_F(StoreTest, ConfigurationFaultsArePanics)
{
    const std::string missing_dir = dir_ + "/no/such/dir/x.db";
    struct Case {
        std::string what;
        std::string text;
        std::string panic;
    };
    const std::string conn = "\ngroup = sqlite3-connection\nid = db\ndatabase = " + db_path_ + "\n";
    const Case cases[] = {
        {"no tablegate group", conn.substr(1),
         "TABLEGATE: Sqlite3: group 'tablegate' is not specified!"},
        {"no id", "group = tablegate\nsql-log-table = a\nsql-insert-table = b\n" + conn,
         "TABLEGATE: Sqlite3: directive 'id' is not specified!"},
        {"no connection group", "group = tablegate\nid = db\n",
         "TABLEGATE: Sqlite3: connection settings for id 'db' are not specified!"},
        {"no matching connection group",
         "group = tablegate\nid = db\n\ngroup = sqlite3-connection\ndatabase = x\n"
         "\ngroup = sqlite3-connection\nid = other\ndatabase = y\n",
         "TABLEGATE: Sqlite3: connection settings for id 'db' are not specified!"},
        {"no database", "group = tablegate\nid = db\n\ngroup = sqlite3-connection\nid = db\n",
         "TABLEGATE: Sqlite3: directive 'database' is not specified!"},
        {"negative max-connections", conf("", "max-connections = -2\n"),
         "TABLEGATE: Sqlite3: directive 'max-connections' must not be negative, got -2!"},
        {"unopenable database",
         "group = tablegate\nid = db\n\ngroup = sqlite3-connection\nid = db\ndatabase = " +
             missing_dir + "\n",
         "TABLEGATE: Sqlite3: database `DIR/no/such/dir/x.db' cannot be created: directory "
         "`DIR/no/such/dir': No such file or directory"},
        {"no log table", "group = tablegate\nid = db\nsql-insert-table = b\n" + conn,
         "TABLEGATE: Sqlite3: directive 'sql-log-table' is not specified!"},
        {"no insert table", "group = tablegate\nid = db\nsql-log-table = a\n" + conn,
         "TABLEGATE: Sqlite3: directive 'sql-insert-table' is not specified!"},
        // A value that is present and bad names its key, value and line.
        {"max-connections not a number", conf("", "max-connections = two\n"),
         "Bad value 'two' for 'max-connections' in group 'sqlite3-connection' (line 9 of "
         "DIR/tablegate.conf): not a whole number of 0 or more"},
        {"lock-timeout with a unit", conf("", "lock-timeout = 5s\n"),
         "Bad value '5s' for 'lock-timeout' in group 'sqlite3-connection' (line 9 of "
         "DIR/tablegate.conf): not a number of milliseconds (0-2147483647)"},
        {"lock-timeout negative", conf("", "lock-timeout = -1\n"),
         "Bad value '-1' for 'lock-timeout' in group 'sqlite3-connection' (line 9 of "
         "DIR/tablegate.conf): not a number of milliseconds (0-2147483647)"},
        {"lock-timeout beyond an int", conf("", "lock-timeout = 2147483648\n"),
         "Bad value '2147483648' for 'lock-timeout' in group 'sqlite3-connection' (line 9 of "
         "DIR/tablegate.conf): not a number of milliseconds (0-2147483647)"},
        // Table names go into statement texts: plain names only, and two.
        {"log table name with a blank",
         "group = tablegate\nid = db\nsql-log-table = bad log\nsql-insert-table = b\n" + conn,
         "Bad value 'bad log' for 'sql-log-table' in group 'tablegate' (line 3 of "
         "DIR/tablegate.conf): not a plain SQL name (letters, digits and '_', not starting "
         "with a digit)"},
        {"insert table name with a statement",
         "group = tablegate\nid = db\nsql-log-table = a\nsql-insert-table = b; DROP TABLE a\n" +
             conn,
         "Bad value 'b; DROP TABLE a' for 'sql-insert-table' in group 'tablegate' (line 4 of "
         "DIR/tablegate.conf): not a plain SQL name (letters, digits and '_', not starting "
         "with a digit)"},
        {"table name starting with a digit",
         "group = tablegate\nid = db\nsql-log-table = 1a\nsql-insert-table = b\n" + conn,
         "Bad value '1a' for 'sql-log-table' in group 'tablegate' (line 3 of DIR/tablegate.conf): "
         "not a plain SQL name (letters, digits and '_', not starting "
         "with a digit)"},
        {"one table for both",
         "group = tablegate\nid = db\nsql-log-table = Sms\nsql-insert-table = sms\n" + conn,
         "'sql-insert-table' and 'sql-log-table' in group 'tablegate' name the same table "
         "'sms': the bridge would send its own log rows"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(start(c.text), testing::ExitedWithCode(1), re_panic_in_scratch(c.panic));
    }
    // The second of several connection groups is found by its id.
    start("group = tablegate\nid = two\nsql-log-table = a\nsql-insert-table = b\n"
          "\ngroup = sqlite3-connection\nid = one\ndatabase = " +
          missing_dir + "\n\ngroup = sqlite3-connection\nid = two\ndatabase = " + db_path_ + "\n");
    RawDb raw(db_path_);
    EXPECT_EQ(raw.count("a"), 0);
    EXPECT_EQ(raw.count("b"), 0);
}

// Existing tables are checked after the missing ones are created: each must
// have every column the bridge reads (insert table) or writes (log table),
// and a file that is no database stops the start with SQLite's words.
TEST_F(StoreTest, ExistingTablesAndFilesAreCheckedAtStartUp)
{
    struct Case {
        std::string what;
        std::string schema; // run on the file before the start
        std::string panic;
    };
    const Case cases[] = {
        {"insert table without msgdata", "CREATE TABLE outbox (sql_id INTEGER PRIMARY KEY, momt)",
         "TABLEGATE: Sqlite3: insert table 'outbox' has no column 'sender'"},
        {"insert table lacking the last column",
         tablegate_create("outbox").replace(tablegate_create("outbox").find(", meta_data TEXT"), 16,
                                            ""),
         "TABLEGATE: Sqlite3: insert table 'outbox' has no column 'meta_data'"},
        {"log table without dlr_url",
         tablegate_create("sent").replace(tablegate_create("sent").find(", dlr_url VARCHAR(255)"),
                                          22, ""),
         "TABLEGATE: Sqlite3: log table 'sent' has no column 'dlr_url'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(db_path_);
        {
            RawDb raw(db_path_);
            raw.exec(c.schema);
        }
        EXPECT_EXIT(start(conf()), testing::ExitedWithCode(1), re_panic(c.panic));
    }

    // Not a database: a text file where the database should be.
    std::filesystem::remove(db_path_);
    std::ofstream(db_path_) << "this is not a database, just some text that is long enough to "
                               "fill the header of an SQLite file and then some more\n";
    EXPECT_EXIT(start(conf()), testing::ExitedWithCode(1),
                re_panic_in_scratch("TABLEGATE: Sqlite3: database `DIR/store.db': file is not a "
                                    "database"));

    // Columns in another order and of other letter cases are the same
    // columns; an sql_id without INTEGER PRIMARY KEY is a warning only
    // (such rows are reported apart while the others flow).
    std::filesystem::remove(db_path_);
    {
        RawDb raw(db_path_);
        std::string loose = tablegate_create("outbox");
        loose.replace(loose.find("sql_id INTEGER PRIMARY KEY AUTOINCREMENT"), 40, "SQL_ID TEXT");
        raw.exec(loose);
    }
    start(conf());
    EXPECT_EQ(count_of(log_text(), "WARNING: TABLEGATE: Sqlite3: column 'sql_id' of insert table "
                                   "'outbox' is not an INTEGER PRIMARY KEY"),
              1u);
    // The depth of such a table, whose sql_id values are no span of
    // numbers, is its count of rows.
    {
        RawDb raw(db_path_);
        raw.exec("INSERT INTO outbox (sql_id, receiver, time) VALUES ('a', 'x', 30), (7, 'y', 20), "
                 "('b', 'z', NULL)");
    }
    long oldest = 0;
    EXPECT_EQ(store_insert_depth(store_, &oldest), 3);
    EXPECT_EQ(oldest, 20);
    stop();
    // The tables the store creates pass without a word.
    std::filesystem::remove(db_path_);
    size_t warnings = count_of(log_text(), "WARNING");
    start(conf());
    EXPECT_EQ(count_of(log_text(), "WARNING"), warnings);
}

// ---- One bridge per file, and the check ------------------------------------

// Another process's hold on the lock file of `db`: an exclusive flock, with
// the holder's process number in the file.
class LockHolder {
public:
    LockHolder(const std::string &db, long pid)
        : fd_(open((db + ".tablegate-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0);
        std::string text = std::to_string(pid) + "\n";
        EXPECT_EQ(pwrite(fd_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }
    ~LockHolder() { close(fd_); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

private:
    int fd_;
};

// Whether some open file description holds a lock on the lock file of `db`.
bool lock_is_held(const std::string &db)
{
    int fd = open((db + ".tablegate-lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
    close(fd);
    return held;
}

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lock is the store's in the default mode as much as in the
// acknowledged one: held with the process number in it while the store is
// open, and a store on a file whose lock is held stops naming the holder.
TEST_F(StoreTest, TheStoreLocksItsFileInEitherMode)
{
    for (const char *mode : {"", "ack-window = 10\n"}) {
        SCOPED_TRACE(mode);
        start(conf(mode));
        EXPECT_TRUE(lock_is_held(db_path_));
        EXPECT_EQ(file_text(db_path_ + ".tablegate-lock"), std::to_string(getpid()) + "\n");
        stop();
        EXPECT_FALSE(lock_is_held(db_path_));
    }
    LockHolder other(db_path_, 4242);
    for (const char *mode : {"", "ack-window = 10\n"}) {
        SCOPED_TRACE(mode);
        EXPECT_EXIT(
            start(conf(mode)), testing::ExitedWithCode(1),
            re_panic_in_scratch("TABLEGATE: Sqlite3: database `DIR/store.db' is used by "
                                "another tablegate (lock file `DIR/store.db.tablegate-lock' "
                                "held by process 4242)"));
    }
}

// The names of the tables and indexes in the file.
std::vector<std::string> schema_names(const std::string &db)
{
    RawDb raw(db);
    std::vector<std::string> names;
    for (const Row &r : raw.rows("SELECT name FROM sqlite_master ORDER BY name"))
        names.push_back(r[0]->text);
    return names;
}

// A check looks at the file as a start would and changes nothing: no file
// created, no table made, the lock neither taken nor fought over; a table
// a start would refuse is refused with the start's line.
TEST_F(StoreTest, CheckLooksAtTheFileAndChangesNothing)
{
    store_set_check_only(true);

    // No file yet: none is made, and the check says a start makes it.
    start(conf());
    stop();
    EXPECT_FALSE(std::filesystem::exists(db_path_));
    EXPECT_FALSE(std::filesystem::exists(db_path_ + ".tablegate-lock"));
    EXPECT_EQ(count_of(log_text(), "INFO: TABLEGATE: Sqlite3: database `" + db_path_ +
                                       "' does not exist yet: a start creates it with both tables"),
              1u);

    // A file without the tables: they are not made.
    {
        RawDb raw(db_path_);
        raw.exec("CREATE TABLE other (x)");
    }
    start(conf());
    stop();
    EXPECT_EQ(schema_names(db_path_), std::vector<std::string>{"other"});
    EXPECT_EQ(count_of(log_text(), "INFO: TABLEGATE: Sqlite3: insert table 'outbox' does not "
                                   "exist yet: a start creates it"),
              1u);
    EXPECT_EQ(count_of(log_text(), "INFO: TABLEGATE: Sqlite3: log table 'sent' does not exist "
                                   "yet: a start creates it"),
              1u);

    // A running bridge holds the lock: the check names it and goes on, and
    // the lock stays the holder's.
    {
        LockHolder running(db_path_, 4243);
        start(conf());
        stop();
        EXPECT_TRUE(lock_is_held(db_path_));
        EXPECT_EQ(file_text(db_path_ + ".tablegate-lock"), "4243\n");
    }
    EXPECT_EQ(count_of(log_text(), "INFO: TABLEGATE: Sqlite3: database `" + db_path_ +
                                       "' is in use by a running tablegate (lock file `" +
                                       db_path_ +
                                       ".tablegate-lock' held by process 4243); checking it "
                                       "without the lock"),
              1u);

    // An insert table that a start refuses is refused by the check alike,
    // and a file that is not a database too.
    {
        RawDb raw(db_path_);
        raw.exec("CREATE TABLE outbox (sql_id INTEGER PRIMARY KEY, momt)");
    }
    EXPECT_EXIT(start(conf()), testing::ExitedWithCode(1),
                re_panic("TABLEGATE: Sqlite3: insert table 'outbox' has no column 'sender'"));
    std::filesystem::remove(db_path_);
    std::ofstream(db_path_) << "this is not a database, just some text that is long enough to "
                               "fill the header of an SQLite file and then some more\n";
    EXPECT_EXIT(start(conf()), testing::ExitedWithCode(1),
                re_panic_in_scratch("TABLEGATE: Sqlite3: database `DIR/store.db': file is not a "
                                    "database"));
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos);
}

// The start line says "(the default)" for a lock-timeout that is not set
// only, whatever value an explicit one has.
TEST_F(StoreTest, StartLineNamesTheDefaultLockTimeoutOnlyWhenUnset)
{
    struct Case {
        const char *setting;
        const char *line;
    };
    const Case cases[] = {
        {"", "lock-timeout 5000 ms (the default)\n"},
        {"lock-timeout = 5000\n", "lock-timeout 5000 ms\n"},
        {"lock-timeout = 0\n", "lock-timeout 0 ms\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        std::string line =
            "DEBUG: TABLEGATE: Sqlite3: database `" + db_path_ + "', 1 connections, " + c.line;
        size_t before = count_of(log_text(), line);
        start(conf("", c.setting));
        stop();
        EXPECT_EQ(count_of(log_text(), line), before + 1);
    }
}

// Two stores in one process share nothing: each works on its own file and
// tables, hands out its own front-end identity, writes bytes where its own
// log table keeps them, holds its own lock, and one goes on alone once the
// other is closed.
TEST_F(StoreTest, TwoStoresInOneProcessKeepToThemselves)
{
    const std::string other_db = dir_ + "/other.db";
    {
        // The second log table is of other software: udhdata as TEXT.
        std::string create = tablegate_create("logged");
        create.replace(create.find("udhdata BLOB"), 12, "udhdata TEXT");
        RawDb raw(other_db);
        raw.exec(create);
    }
    start(conf("textgate-id = first\n"));
    Cfg *other_cfg = read_store_conf(
        dir_ + "/other.conf",
        "group = tablegate\nid = db\nsql-log-table = logged\nsql-insert-table = queued\n"
        "textgate-id = second\n\ngroup = sqlite3-connection\nid = db\ndatabase = " +
            other_db + "\nmax-connections = 2\n");
    ASSERT_NE(other_cfg, nullptr);
    TableStoreOps *other = tablegate_init_sqlite3(other_cfg);
    ASSERT_NE(other, nullptr);
    store_configure(other, other_cfg);
    EXPECT_TRUE(lock_is_held(db_path_));
    EXPECT_TRUE(lock_is_held(other_db));

    RawDb first_raw(db_path_);
    RawDb second_raw(other_db);
    first_raw.exec("INSERT INTO outbox (receiver) VALUES ('to-first')");
    second_raw.exec("INSERT INTO queued (receiver) VALUES ('to-second')");
    struct Side {
        TableStoreOps *store;
        const char *receiver;
        const char *boxc_id;
    };
    for (const Side &side :
         {Side{store_, "to-first", "first"}, Side{other, "to-second", "second"}}) {
        SCOPED_TRACE(side.receiver);
        Msg *msg = store_fetch_one(side.store);
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(text_of(msg->sms.receiver), side.receiver);
        EXPECT_EQ(text_of(msg->sms.boxc_id), side.boxc_id);
        msg_destroy(msg);
        EXPECT_EQ(store_fetch_one(side.store), nullptr);

        msg = msg_create(sms);
        put(msg->sms.sender, std::string("from-") + side.boxc_id);
        put(msg->sms.udhdata, "%06%05");
        EXPECT_EQ(store_save_one(side.store, msg, octstr_imm("MO")), 0);
        msg_destroy(msg);
    }
    EXPECT_EQ(first_raw.count("outbox"), 0);
    EXPECT_EQ(second_raw.count("queued"), 0);
    EXPECT_EQ(first_raw.rows("SELECT sender, udhdata FROM sent"),
              (std::vector<Row>{{text("from-first"), blob("\x06\x05")}}));
    EXPECT_EQ(second_raw.rows("SELECT sender, udhdata FROM logged"),
              (std::vector<Row>{{text("from-second"), text("%06%05")}}));

    // Closing the first leaves the second whole.
    stop();
    EXPECT_FALSE(lock_is_held(db_path_));
    EXPECT_TRUE(lock_is_held(other_db));
    second_raw.exec("INSERT INTO queued (receiver) VALUES ('later')");
    Msg *msg = store_fetch_one(other);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(text_of(msg->sms.receiver), "later");
    EXPECT_EQ(text_of(msg->sms.boxc_id), "second");
    EXPECT_EQ(store_save_one(other, msg, octstr_imm("MT")), 0);
    msg_destroy(msg);
    EXPECT_EQ(second_raw.count("logged"), 2);
    EXPECT_EQ(second_raw.count("queued"), 0);
    store_close(other);
    cfg_destroy(other_cfg);
    EXPECT_FALSE(lock_is_held(other_db));
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos);
}

} // namespace
