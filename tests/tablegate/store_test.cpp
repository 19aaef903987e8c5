// The statements generated from the store's column list.
#include <gtest/gtest.h>

#include "basekit/octstr.h"
#include "tablegate/store.h"
#include "tablegate/tablegate_mysql.h"
#include "tablegate/tablegate_pgsql.h"
#include "tablegate/tablegate_sqlite3.h"
#include "tests/support/testutil.h"

namespace {

class StoreColumns : public ::testing::Test {
protected:
    BasekitScope basekit;
};

TEST_F(StoreColumns, CreateTableIsTheDocumentedStatement)
{
    Octstr *sql = tablegate_sqlite3_create_sql(octstr_imm("send_sms"));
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
        octstr_destroy(out);
        octstr_destroy(in);
    }
}

TEST_F(StoreColumns, PostgresCreateTableMapsEveryColumnType)
{
    Octstr *sql = tablegate_pgsql_create_sql(octstr_imm("send_sms"));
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
    EXPECT_EQ(str(sql),
              "CREATE TABLE IF NOT EXISTS `send_sms` ( `sql_id` BIGINT NOT NULL AUTO_INCREMENT "
              "PRIMARY KEY, `momt` VARCHAR(3) NULL, `sender` VARCHAR(255) NULL, `receiver` "
              "VARCHAR(255) NULL, `udhdata` BLOB NULL, `msgdata` MEDIUMTEXT NULL, `time` BIGINT "
              "NULL, `smsc_id` VARCHAR(255) NULL, `service` VARCHAR(255) NULL, `account` "
              "VARCHAR(255) NULL, `id` BIGINT NULL, `sms_type` BIGINT NULL, `mclass` BIGINT NULL, "
              "`mwi` BIGINT NULL, `coding` BIGINT NULL, `compress` BIGINT NULL, `validity` BIGINT "
              "NULL, `deferred` BIGINT NULL, `dlr_mask` BIGINT NULL, `dlr_url` VARCHAR(255) NULL, "
              "`pid` BIGINT NULL, `alt_dcs` BIGINT NULL, `rpi` BIGINT NULL, `charset` "
              "VARCHAR(255) NULL, `boxc_id` VARCHAR(255) NULL, `binfo` VARCHAR(255) NULL, "
              "`meta_data` MEDIUMTEXT NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
    octstr_destroy(sql);
}

// Servers without FOR UPDATE SKIP LOCKED are refused at start-up.
TEST_F(StoreColumns, MySqlServerVersionsWithoutSkipLockedAreRefused)
{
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
    EXPECT_FALSE(tablegate_mysql_version_supported(nullptr));
}

} // namespace
