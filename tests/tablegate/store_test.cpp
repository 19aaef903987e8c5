// The statements generated from the store's column list.
#include <gtest/gtest.h>

#include "basekit/octstr.h"
#include "tablegate/store.h"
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

} // namespace
