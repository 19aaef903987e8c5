// The statements generated from the store's column list, and the checks
// every store's factory starts with.
#include <gtest/gtest.h>

#include "basekit/cfg.h"
#include "basekit/octstr.h"
#include "tablegate/store.h"
#include "tablegate/tablegate_mysql.h"
#include "tablegate/tablegate_pgsql.h"
#include "tablegate/tablegate_sqlite3.h"
#include "tests/support/scratch_db.h"
#include "tests/support/store_conf.h"
#include "tests/support/testutil.h"

namespace {

// Checks, against values written out by hand, what the SQLite, PostgreSQL and MySQL stores build
// and decide without a server. The tests on this fixture call one helper at a time and compare its
// whole result: SQL text, a quoted name, a verdict on a version string or an error class. The
// strings returned by the generators belong to the test, which destroys them. The factory test at
// the end instead feeds small configuration texts to each store's create function and expects the
// process to exit with a given panic.
class StoreColumns : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so this exists before the body starts and
    // outlives the strings the body creates.
    BasekitScope basekit;
};

TEST_F(StoreColumns, CreateTableIsTheDocumentedStatement)
{
    Octstr *sql = tablegate_sqlite3_create_sql(octstr_imm("send_sms"));
    // The whole text is compared, so column order, types and spacing all count. A column added to
    // the shared list has to be added here, in the select list, in the two other CREATE TABLE
    // texts and, unless it is left out as id is, in the insert list. The table name stands
    // unquoted here, unlike in the other two stores.
    EXPECT_EQ(str(sql),
              "CREATE TABLE IF NOT EXISTS send_sms ( sql_id INTEGER PRIMARY KEY AUTOINCREMENT, "
              "momt CHAR(3) NULL, sender VARCHAR(20) NULL, receiver VARCHAR(20) NULL, udhdata "
              "BLOB NULL, msgdata TEXT NULL, time BIGINT(20) NULL, smsc_id VARCHAR(255) NULL, "
              "service VARCHAR(255) NULL, account VARCHAR(255) NULL, id BIGINT(20) NULL, "
              "sms_type BIGINT(20) NULL, mclass BIGINT(20) NULL, mwi BIGINT(20) NULL, coding "
              "BIGINT(20) NULL, compress BIGINT(20) NULL, validity BIGINT(20) NULL, deferred "
              "BIGINT(20) NULL, dlr_mask BIGINT(20) NULL, dlr_url VARCHAR(255) NULL, pid "
              "BIGINT(20) NULL, alt_dcs BIGINT(20) NULL, rpi BIGINT(20) NULL, charset "
              "VARCHAR(255) NULL, boxc_id VARCHAR(255) NULL, binfo VARCHAR(255) NULL, meta_data "
              "TEXT NULL)");
    octstr_destroy(sql);
}

TEST_F(StoreColumns, SelectReadsEveryColumnAndInsertWritesAllButId)
{
    Octstr *select = store_select_list();
    EXPECT_EQ(str(select), "sql_id, momt, sender, receiver, udhdata, msgdata, time, smsc_id, "
                           "service, account, id, sms_type, mclass, mwi, coding, compress, "
                           "validity, deferred, dlr_mask, dlr_url, pid, alt_dcs, rpi, charset, "
                           "boxc_id, binfo, meta_data");
    // Only id is missing, so positions in the two lists agree up to account, the 10th, and differ
    // after it: sms_type is 12th in the select list but 11th here. An index worked out for one
    // list must not be used for the other. sql_id stays in both.
    Octstr *insert = store_insert_list();
    EXPECT_EQ(str(insert), "sql_id, momt, sender, receiver, udhdata, msgdata, time, smsc_id, "
                           "service, account, sms_type, mclass, mwi, coding, compress, "
                           "validity, deferred, dlr_mask, dlr_url, pid, alt_dcs, rpi, charset, "
                           "boxc_id, binfo, meta_data");
    octstr_destroy(select);
    octstr_destroy(insert);
}

TEST_F(StoreColumns, PostgresNamesAreQuotedAsIdentifiers)
{
    // A double quote inside the name is doubled and the result wrapped in a pair, so a"b becomes
    // "a""b". In the DROP TABLE case the doubling keeps the identifier open to its last character,
    // and the rest stays part of the name. Quoting also preserves capitals, which PostgreSQL would
    // otherwise fold to lower case.
    const std::pair<const char *, const char *> cases[] = {
        {"sms_log", "\"sms_log\""},
        {"Mixed Case", "\"Mixed Case\""},
        {"a\"b", "\"a\"\"b\""},
        {"x\"; DROP TABLE y; --", "\"x\"\"; DROP TABLE y; --\""},
        {"", "\"\""},
    };
    for (const auto &[name, quoted] : cases) {
        Octstr *in = octstr_create(name);
        Octstr *out = tablegate_pgsql_quote_ident(in);
        EXPECT_EQ(str(out), quoted) << name;
        // The quoted name is a separate string, so both it and the input are destroyed.
        octstr_destroy(out);
        octstr_destroy(in);
    }
}

TEST_F(StoreColumns, PostgresCreateTableMapsEveryColumnType)
{
    Octstr *sql = tablegate_pgsql_create_sql(octstr_imm("send_sms"));
    // Column names are quoted as well as the table's. Against the SQLite text, BLOB turns into
    // BYTEA, BIGINT(20) loses its width, and the VARCHAR columns lose their length limit, except
    // momt, which is held to 3 characters.
    EXPECT_EQ(str(sql),
              "CREATE TABLE IF NOT EXISTS \"send_sms\" ( \"sql_id\" BIGSERIAL PRIMARY KEY, "
              "\"momt\" VARCHAR(3) NULL, \"sender\" VARCHAR NULL, \"receiver\" VARCHAR NULL, "
              "\"udhdata\" BYTEA NULL, \"msgdata\" TEXT NULL, \"time\" BIGINT NULL, \"smsc_id\" "
              "VARCHAR NULL, \"service\" VARCHAR NULL, \"account\" VARCHAR NULL, \"id\" BIGINT "
              "NULL, \"sms_type\" BIGINT NULL, \"mclass\" BIGINT NULL, \"mwi\" BIGINT NULL, "
              "\"coding\" BIGINT NULL, \"compress\" BIGINT NULL, \"validity\" BIGINT NULL, "
              "\"deferred\" BIGINT NULL, \"dlr_mask\" BIGINT NULL, \"dlr_url\" VARCHAR NULL, "
              "\"pid\" BIGINT NULL, \"alt_dcs\" BIGINT NULL, \"rpi\" BIGINT NULL, \"charset\" "
              "VARCHAR NULL, \"boxc_id\" VARCHAR NULL, \"binfo\" VARCHAR NULL, \"meta_data\" TEXT "
              "NULL)");
    octstr_destroy(sql);
}

TEST_F(StoreColumns, MySqlNamesAreQuotedWithBackticks)
{
    // Here the backtick is the character that is doubled: a`b becomes `a``b`. Single and double
    // quotes have no special meaning between backticks, so they pass through unchanged.
    const std::pair<const char *, const char *> cases[] = {
        {"sms_log", "`sms_log`"},
        {"a`b", "`a``b`"},
        {"x`; DROP TABLE y; --", "`x``; DROP TABLE y; --`"},
        {"dq\"and'sq", "`dq\"and'sq`"},
    };
    for (const auto &[name, quoted] : cases) {
        Octstr *in = octstr_create(name);
        Octstr *out = tablegate_mysql_quote_ident(in);
        EXPECT_EQ(str(out), quoted) << name;
        octstr_destroy(out);
        octstr_destroy(in);
    }
}

TEST_F(StoreColumns, MySqlCreateTableMapsEveryColumnType)
{
    Octstr *sql = tablegate_mysql_create_sql(octstr_imm("send_sms"));
    // The types do not follow SQLite's one for one: sender and receiver widen from 20 to 255
    // characters, while service, account, dlr_url, boxc_id and binfo become MEDIUMTEXT. InnoDB
    // supplies the row locks that FOR UPDATE depends on, and utf8mb4 can store four-byte
    // characters.
    EXPECT_EQ(str(sql),
              "CREATE TABLE IF NOT EXISTS `send_sms` ( `sql_id` BIGINT NOT NULL AUTO_INCREMENT "
              "PRIMARY KEY, `momt` VARCHAR(3) NULL, `sender` VARCHAR(255) NULL, `receiver` "
              "VARCHAR(255) NULL, `udhdata` BLOB NULL, `msgdata` MEDIUMTEXT NULL, `time` BIGINT "
              "NULL, `smsc_id` VARCHAR(255) NULL, `service` MEDIUMTEXT NULL, `account` "
              "MEDIUMTEXT NULL, `id` BIGINT NULL, `sms_type` BIGINT NULL, `mclass` BIGINT NULL, "
              "`mwi` BIGINT NULL, `coding` BIGINT NULL, `compress` BIGINT NULL, `validity` BIGINT "
              "NULL, `deferred` BIGINT NULL, `dlr_mask` BIGINT NULL, `dlr_url` MEDIUMTEXT NULL, "
              "`pid` BIGINT NULL, `alt_dcs` BIGINT NULL, `rpi` BIGINT NULL, `charset` "
              "VARCHAR(255) NULL, `boxc_id` MEDIUMTEXT NULL, `binfo` MEDIUMTEXT NULL, "
              "`meta_data` MEDIUMTEXT NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
    octstr_destroy(sql);
}

// Servers without FOR UPDATE SKIP LOCKED are refused at start-up.
TEST_F(StoreColumns, MySqlServerVersionsWithoutSkipLockedAreRefused)
{
    // The limit is 10.6 for MariaDB and 8.0 for the rest. Parts must be compared as numbers, since
    // as text 10.11 would sort before 10.6. MariaDB may put 5.5.5- before its real version, so
    // 5.5.5-10.6.12 counts as 10.6.12 and is accepted, while 5.5.5-10.3.39 is refused. Text with
    // no version in it is refused too.
    const std::pair<const char *, bool> cases[] = {
        {"10.11.6-MariaDB-0+deb12u1", true},
        {"10.6.0-MariaDB", true},
        {"11.4.2-MariaDB-ubu2404", true},
        {"5.5.5-10.6.12-MariaDB", true},
        {"10.5.23-MariaDB", false},
        {"5.5.5-10.3.39-MariaDB-0+deb10u1", false},
        {"8.0.36", true},
        {"8.4.0-commercial", true},
        {"9.0.1", true},
        {"5.7.44-log", false},
        {"", false},
        {"garbage", false},
    };
    for (const auto &[info, supported] : cases)
        EXPECT_EQ(tablegate_mysql_version_supported(info), supported) << info;
    // A null version gets the same refusal as an unreadable one.
    EXPECT_FALSE(tablegate_mysql_version_supported(nullptr));
}

// Which failures a row's values cause (trying the row again cannot help)
// and which pass.
TEST_F(StoreColumns, ErrorCodesTellARowsFaultFromOneThatPasses)
{
    // The first two characters of an SQLSTATE give its class: the codes in 22 and 23 blame the
    // row, and the others here pass. A missing table would fail any row alike, so no single row is
    // blamed for it. An empty code also passes, so a failure without a code is not held against a
    // row.
    const std::pair<const char *, StoreErrorClass> pgsql[] = {
        {"22021", STORE_ERROR_ROW},    // invalid byte sequence for encoding
        {"22001", STORE_ERROR_ROW},    // value too long
        {"22003", STORE_ERROR_ROW},    // numeric value out of range
        {"23505", STORE_ERROR_ROW},    // unique violation
        {"23514", STORE_ERROR_ROW},    // check violation
        {"40001", STORE_ERROR_PASSES}, // serialization failure
        {"40P01", STORE_ERROR_PASSES}, // deadlock
        {"55P03", STORE_ERROR_PASSES}, // lock not available
        {"57014", STORE_ERROR_PASSES}, // statement cancelled (a time-out)
        {"08006", STORE_ERROR_PASSES}, // connection failure
        {"53100", STORE_ERROR_PASSES}, // disk full
        {"42P01", STORE_ERROR_PASSES}, // no such table: the operator's to mend
        {"", STORE_ERROR_PASSES},
    };
    for (const auto &c : pgsql)
        EXPECT_EQ(store_error_class_pgsql(c.first), c.second) << c.first;
    EXPECT_EQ(store_error_class_pgsql(nullptr), STORE_ERROR_PASSES);

    // These numbers have no prefix to sort them by: 1364 passes while its near neighbour 1366 is
    // the row's fault, so a range test would get some wrong. Zero passes.
    const std::pair<unsigned int, StoreErrorClass> mysql[] = {
        {1406, STORE_ERROR_ROW},    {1366, STORE_ERROR_ROW},    {1264, STORE_ERROR_ROW},
        {1048, STORE_ERROR_ROW},    {1062, STORE_ERROR_ROW},    {1452, STORE_ERROR_ROW},
        {3819, STORE_ERROR_ROW},    {4025, STORE_ERROR_ROW},    {1205, STORE_ERROR_PASSES},
        {1213, STORE_ERROR_PASSES}, {2013, STORE_ERROR_PASSES}, {1146, STORE_ERROR_PASSES},
        {1364, STORE_ERROR_PASSES}, {0, STORE_ERROR_PASSES},
    };
    for (const auto &c : mysql)
        EXPECT_EQ(store_error_class_mysql(c.first), c.second) << c.first;

    // SQLite keeps the primary code in the low 8 bits of an extended one. 19 | (6 << 8) is 1555,
    // and 1555 & 0xff is 19 again, so it must land in the same class as plain 19.
    const std::pair<int, StoreErrorClass> sqlite[] = {
        {19, STORE_ERROR_ROW},            // SQLITE_CONSTRAINT
        {19 | (6 << 8), STORE_ERROR_ROW}, // SQLITE_CONSTRAINT_PRIMARYKEY
        {20, STORE_ERROR_ROW},            // SQLITE_MISMATCH
        {18, STORE_ERROR_ROW},            // SQLITE_TOOBIG
        {5, STORE_ERROR_PASSES},          // SQLITE_BUSY
        {6, STORE_ERROR_PASSES},          // SQLITE_LOCKED
        {10, STORE_ERROR_PASSES},         // SQLITE_IOERR
        {13, STORE_ERROR_PASSES},         // SQLITE_FULL
        {1, STORE_ERROR_PASSES},          // SQLITE_ERROR
    };
    for (const auto &c : sqlite)
        EXPECT_EQ(store_error_class_sqlite3(c.first), c.second) << c.first;
}

class StoreFactories : public ScratchDbTest {
protected:
    // The test below takes only dir_ from the base class, as the place for its configuration file.
    StoreFactories() : ScratchDbTest("tgfactory", "unused.db") {}
};

// The `tablegate` group, its id and the connection group it names are
// looked up the same way by every store, each panic naming the store. (No
// server is needed: these come before any connection.)
TEST_F(StoreFactories, EveryStoreChecksTheGroupTheIdAndItsConnectionGroup)
{
    const struct {
        const char *name;
        const char *group;
        // The three factories share this signature, which lets one loop drive them all. The
        // returned table is never used, because each call is expected to exit first.
        TableStoreOps *(*create)(Cfg *cfg);
    } stores[] = {
        {"Sqlite3", "sqlite3-connection", tablegate_init_sqlite3},
        {"PgSQL", "pgsql-connection", tablegate_init_pgsql},
        {"MySQL", "mysql-connection", tablegate_init_mysql},
    };
    // At 300 characters, the id would be cut by a 256-byte message buffer, and the comparison
    // would then fail.
    const std::string long_id(300, 'x');
    for (const auto &store : stores) {
        SCOPED_TRACE(store.name);
        // The leading newline leaves a blank line between the tablegate group and this one. The
        // first case has no tablegate group, so it drops that newline with substr(1).
        const std::string conn = std::string("\ngroup = ") + store.group + "\nid = db\n";
        const std::string prefix = std::string("TABLEGATE: ") + store.name + ": ";
        // The cases follow the order of the checks, each text getting past the one before: no
        // tablegate group, then a group without an id, then an id that does not match the
        // connection group's db. For PgSQL the first expects "TABLEGATE: PgSQL: group 'tablegate'
        // is not specified!".
        const struct {
            std::string text;
            std::string panic;
        } cases[] = {
            {conn.substr(1), prefix + "group 'tablegate' is not specified!"},
            {"group = tablegate\nsql-log-table = a\n" + conn,
             prefix + "directive 'id' is not specified!"},
            {"group = tablegate\nid = other\n" + conn,
             prefix + "connection settings for id 'other' are not specified!"},
            // The id is named whole, however long.
            {"group = tablegate\nid = " + long_id + "\n" + conn,
             prefix + "connection settings for id '" + long_id + "' are not specified!"},
        };
        for (const auto &c : cases) {
            Cfg *cfg = read_store_conf(dir_ + "/tablegate.conf", c.text);
            // A null configuration ends the test here, before it can reach a factory.
            ASSERT_NE(cfg, nullptr) << c.text;
            // The factory runs in a child process, so its exit ends only the child. Both the exit
            // status 1 and the panic on standard error must match, and a factory that returns
            // normally fails the check. The parent still owns cfg and destroys it afterwards.
            EXPECT_EXIT(store.create(cfg), testing::ExitedWithCode(1), re_panic(c.panic));
            cfg_destroy(cfg);
        }
    }
}

} // namespace
