// Rows the database refuses for good, against a fake store that refuses
// given rows for good and fails others for a while: every other row is
// committed, once; a refused settlement still deletes its row; a failure
// that passes keeps the rest in order, and so does a failure the store
// notes no reason for; the log writer marks the receipt of a refused row,
// so that its message is acknowledged, and names the settlements whose
// delete was refused. Against a real SQLite3 store wrapped by the fault
// store: a lock in the middle of a narrowing leaves exactly the rows not
// done in the tables, a batch the writer could not commit goes in once it
// can, and rows that arrive while a commit stalls go in together.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "basekit/cfg.h"
#include "basekit/gwmem-native.h"
#include "basekit/gwthread.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "gw/msg.h"
#include "tablegate/logwriter.h"
#include "tablegate/refusals.h"
#include "tablegate/run_state.h"
#include "tablegate/status.h"
#include "tablegate/store.h"
#include "tablegate/tablegate.h"
#include "tests/support/fault_store.h"
#include "tests/support/scratch_db.h"
#include "tests/support/store_conf.h"
#include "tests/support/testutil.h"

namespace {

// A store whose settle_rows commits a batch unless it holds a row whose
// sender is in `bad` (refused for good), or the call is one of the
// `passing_failures` (a lock that goes away).
struct FakeStore {
    std::set<std::string> bad;
    std::set<int> passing_failures;
    std::set<int> silent_failures; // calls that fail without noting why
    std::set<long> undeletable;    // sql_ids whose delete is refused for good
    double pause = 0;              // seconds each call takes, as a slow disk would
    int calls = 0;
    std::vector<std::string> logged; // senders of committed log rows
    std::vector<long> deleted;       // sql_ids of committed settlements
};
FakeStore fake;

int fake_settle(const TableStoreOps * /*store*/, List *rows)
{
    fake.calls++;
    if (fake.pause > 0)
        gwthread_sleep(fake.pause);
    if (fake.passing_failures.count(fake.calls) > 0) {
        store_note_error("database is locked");
        return -1;
    }
    if (fake.silent_failures.count(fake.calls) > 0)
        return -1;
    for (long i = 0; i < gwlist_len(rows); ++i) {
        const StoreRow *row = static_cast<const StoreRow *>(gwlist_get(rows, i));
        if (row->take && fake.undeletable.count(row->sql_id) > 0) {
            store_note_row_error("kept by a trigger");
            return -1;
        }
        if (row->msg != nullptr && fake.bad.count(str(row->msg->sms.sender)) > 0) {
            store_note_row_error("value too long for type character varying(20)");
            return -1;
        }
    }
    for (long i = 0; i < gwlist_len(rows); ++i) {
        const StoreRow *row = static_cast<const StoreRow *>(gwlist_get(rows, i));
        if (row->take)
            fake.deleted.push_back(row->sql_id);
        if (row->msg != nullptr)
            fake.logged.push_back(str(row->msg->sms.sender));
    }
    return 0;
}

StoreRow *make_row(const std::string &sender, long sql_id = 0)
{
    StoreRow *row = static_cast<StoreRow *>(gw_malloc(sizeof(StoreRow)));
    row->sql_id = sql_id;
    row->take = sql_id > 0;
    row->msg = msg_create(sms);
    row->msg->sms.sender = octstr_create(sender.c_str());
    row->momt = octstr_imm(sql_id > 0 ? "MT" : "MO");
    return row;
}

std::string sender_of(int i) { return "s" + std::to_string(i); }

struct Settled {
    std::vector<long> sql_ids; // in the order they were handed back
    std::vector<bool> stored;
};

void note_settled(StoreRow *row, bool stored, void *context)
{
    Settled *s = static_cast<Settled *>(context);
    s->sql_ids.push_back(row->sql_id);
    s->stored.push_back(stored);
    store_row_destroy(row);
}

class Refusals : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake = FakeStore();
        ops = TableStoreOps();
        ops.type_name = octstr_imm("Fake");
        ops.settle_rows = fake_settle;
        tablegate_settings_set_store(&ops);
        refused_before = bridge_counters.log_rows_refused.load();
    }
    void TearDown() override { gwlist_destroy(rows, store_row_destroy); }

    // Rows 1..n as settlements (sql_id i, sender s<i>).
    void settlements(int n)
    {
        for (int i = 1; i <= n; ++i)
            gwlist_append(rows, make_row(sender_of(i), i));
    }
    long refused() const { return bridge_counters.log_rows_refused.load() - refused_before; }

    BasekitScope basekit;
    TableStoreOps ops;
    List *rows = gwlist_create();
    long refused_before = 0;
    Settled settled;
};

TEST_F(Refusals, OnlyTheRowsAtFaultAreLeftOut)
{
    // Narrowing, not row by row: k rows at fault among n cost at most
    // 1 + 2 k log2(n) transactions.
    struct {
        int rows;
        std::set<int> bad;
        int most_calls;
    } cases[] = {
        {64, {37}, 1 + 2 * 6},
        {20, {1, 8, 20}, 1 + 2 * 3 * 5},
        {1, {1}, 1},
        {7, {1, 2, 3, 4, 5, 6, 7}, 2 * 7 - 1},
    };
    for (const auto &c : cases) {
        SetUp();
        for (int b : c.bad)
            fake.bad.insert(sender_of(b));
        // Log rows only (MO, no sql_id): a refused one is dropped.
        for (int i = 1; i <= c.rows; ++i) {
            StoreRow *row = make_row(sender_of(i));
            row->sql_id = i; // to tell them apart; `take` stays 0
            gwlist_append(rows, row);
        }
        ASSERT_TRUE(store_settle_narrowed(&ops, rows, note_settled, &settled));
        EXPECT_EQ(gwlist_len(rows), 0);
        std::vector<std::string> want;
        for (int i = 1; i <= c.rows; ++i)
            if (c.bad.count(i) == 0)
                want.push_back(sender_of(i));
        EXPECT_EQ(fake.logged, want) << c.rows << " rows";
        EXPECT_EQ(refused(), static_cast<long>(c.bad.size()));
        EXPECT_LE(fake.calls, c.most_calls);
        // Every row comes back once, in order, refused ones marked.
        ASSERT_EQ(settled.sql_ids.size(), static_cast<size_t>(c.rows));
        for (int i = 1; i <= c.rows; ++i) {
            EXPECT_EQ(settled.sql_ids[i - 1], i);
            EXPECT_EQ(settled.stored[i - 1], c.bad.count(i) == 0) << i;
        }
        settled = Settled();
    }
}

TEST_F(Refusals, ARefusedSettlementStillDeletesItsRow)
{
    settlements(6);
    fake.bad.insert(sender_of(4));
    ASSERT_TRUE(store_settle_narrowed(&ops, rows, note_settled, &settled));
    EXPECT_EQ(fake.deleted, (std::vector<long>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(fake.logged, (std::vector<std::string>{"s1", "s2", "s3", "s5", "s6"}));
    EXPECT_EQ(refused(), 1);
    // Its row is gone: the settlement counts as stored.
    EXPECT_EQ(settled.stored, std::vector<bool>(6, true));
}

TEST_F(Refusals, AFailureThatPassesKeepsTheRestInOrder)
{
    settlements(8);
    fake.bad.insert(sender_of(6));
    // The whole batch is refused (call 1), its first half commits (2), the
    // second half is refused (3), then the lock: the rest waits.
    fake.passing_failures = {4};
    EXPECT_FALSE(store_settle_narrowed(&ops, rows, note_settled, &settled));
    EXPECT_EQ(store_last_error_class(), STORE_ERROR_PASSES);
    EXPECT_EQ(fake.deleted, (std::vector<long>{1, 2, 3, 4}));
    ASSERT_EQ(gwlist_len(rows), 4);
    for (long i = 0; i < 4; ++i)
        EXPECT_EQ(static_cast<StoreRow *>(gwlist_get(rows, i))->sql_id, 5 + i);
    EXPECT_EQ(refused(), 0);

    // Tried again once the lock is gone: each row exactly once.
    EXPECT_TRUE(store_settle_narrowed(&ops, rows, note_settled, &settled));
    EXPECT_EQ(fake.deleted, (std::vector<long>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(fake.logged, (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5", "s7", "s8"}));
    EXPECT_EQ(refused(), 1);
    EXPECT_EQ(settled.sql_ids, (std::vector<long>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Refusals, AFailureThatPassesIsNotNarrowed)
{
    settlements(8);
    fake.passing_failures = {1};
    EXPECT_FALSE(store_settle_narrowed(&ops, rows, note_settled, &settled));
    EXPECT_EQ(fake.calls, 1);
    EXPECT_EQ(gwlist_len(rows), 8);
    EXPECT_TRUE(settled.sql_ids.empty());
    EXPECT_EQ(refused(), 0);
}

TEST_F(Refusals, AFailureThatNotesNoReasonStopsTheNarrowing)
{
    // A store path that fails without noting a class (the pool giving no
    // connection at the stop) must not inherit the row's fault of the
    // failure before it: nothing is refused, the rest waits in order.
    settlements(8);
    fake.bad.insert(sender_of(6));
    fake.silent_failures = {2};
    EXPECT_FALSE(store_settle_narrowed(&ops, rows, note_settled, &settled));
    EXPECT_EQ(store_last_error_class(), STORE_ERROR_PASSES);
    EXPECT_EQ(refused(), 0);
    EXPECT_TRUE(fake.deleted.empty());
    EXPECT_TRUE(settled.sql_ids.empty());
    ASSERT_EQ(gwlist_len(rows), 8);
    for (long i = 0; i < 8; ++i)
        EXPECT_EQ(static_cast<StoreRow *>(gwlist_get(rows, i))->sql_id, 1 + i);

    // Every later call fails that way: still nothing refused.
    for (int call = 1; call <= 64; ++call)
        fake.silent_failures.insert(fake.calls + call);
    store_note_row_error("value too long for type character varying(20)");
    EXPECT_FALSE(store_settle_narrowed(&ops, rows, note_settled, &settled));
    EXPECT_EQ(refused(), 0);
    EXPECT_EQ(gwlist_len(rows), 8);
}

std::string errors;
void keep_error(int level, const char *text)
{
    if (level == GW_ERROR)
        errors += text;
}

TEST_F(Refusals, ARefusedRowIsWrittenInFullOnOneLine)
{
    StoreRow *row = make_row("Caf\xE9\"\\", 17);
    row->msg->sms.receiver = octstr_create("line\nbreak");
    row->msg->sms.msgdata = octstr_create_from_data("ab\0cd", 5);
    row->msg->sms.coding = 2;
    gwlist_append(rows, row);
    Octstr *text = refused_row_text(row);
    std::string line = str(text);
    octstr_destroy(text);
    EXPECT_NE(line.find("sql_id=17 momt=MT sender=\"Caf\\xE9\\\"\\\\\" receiver=\"line\\x0Abreak\" "
                        "udhdata=NULL msgdata=\"ab\\x00cd\" time=NULL"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(" coding=2 "), std::string::npos) << line;
    EXPECT_NE(line.find(" meta_data=NULL"), std::string::npos) << line;
    // Every column the row writes is named.
    for (int i = 0; i < store_column_count; ++i) {
        const StoreColumn &col = store_columns[i];
        if (col.kind == STORE_COL_INTEGER || col.kind == STORE_COL_OCTSTR) {
            EXPECT_NE(line.find(std::string(" ") + col.name + "="), std::string::npos) << col.name;
        }
    }

    errors.clear();
    log_set_copy_hook(keep_error, GW_ERROR);
    refused_row_report(row, "value too long\nfor its column");
    log_set_copy_hook(nullptr, GW_ERROR);
    EXPECT_EQ(lines_of(errors).size(), 1u) << errors;
    EXPECT_NE(errors.find("ERROR: Log table refused a row for good (value too long for its "
                          "column); not writing it: sql_id=17 momt=MT "),
              std::string::npos)
        << errors;
    EXPECT_EQ(refused(), 1);
}

// The writer commits the others and marks a refused row's receipt as done
// with, so that its message is acknowledged; the writer goes on.
TEST_F(Refusals, TheWriterAcknowledgesARefusedRowAndGoesOn)
{
    fake.bad.insert("bad");
    logwriter_start(10);
    std::vector<LogReceipt *> receipts;
    for (const char *sender : {"a", "bad", "b", "c"}) {
        LogReceipt *receipt = log_receipt_create();
        receipts.push_back(receipt);
        Msg *msg = msg_create(sms);
        msg->sms.sender = octstr_create(sender);
        logwriter_save(msg, octstr_imm("MO"), receipt);
    }
    EXPECT_TRUE(eventually([&] {
        for (LogReceipt *r : receipts)
            if (log_receipt_state(r) != 1)
                return false;
        return true;
    }));
    EXPECT_EQ(logwriter_queued(), 0);
    // A later row goes as well.
    LogReceipt *later = log_receipt_create();
    Msg *msg = msg_create(sms);
    msg->sms.sender = octstr_create("d");
    logwriter_save(msg, octstr_imm("MO"), later);
    EXPECT_TRUE(eventually([&] { return log_receipt_state(later) == 1; }));
    logwriter_stop(1.0);
    EXPECT_EQ(fake.logged, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(refused(), 1);
    for (LogReceipt *r : receipts)
        log_receipt_release(r);
    log_receipt_release(later);
}

// Producers that outrun a slow store are held at the queue's bound and go
// on as the writer commits: the queue never holds more than its bound, and
// every row of every producer is committed once, in its producer's order.
constexpr int PRODUCERS = 4;
constexpr int ROWS_EACH = 4000; // all of them together well past the bound
constexpr long QUEUE_BOUND = 10000;
std::atomic<int> producers_done{0};

void produce(void *arg)
{
    int producer = *static_cast<int *>(arg);
    for (int i = 0; i < ROWS_EACH; ++i) {
        Msg *msg = msg_create(sms);
        msg->sms.sender = octstr_format("p%d-%d", producer, i);
        logwriter_save(msg, octstr_imm("MO"), nullptr);
    }
    producers_done++;
}

TEST_F(Refusals, ProducersHeldAtTheBoundGoOnAsTheWriterCommits)
{
    // The bound holds producers only while the program runs.
    tablegate_start_running();
    fake.pause = 0.02;
    producers_done = 0;
    logwriter_start(10);
    int ids[PRODUCERS];
    long threads[PRODUCERS];
    for (int p = 0; p < PRODUCERS; ++p) {
        ids[p] = p;
        threads[p] = gwthread_create(produce, &ids[p]);
        ASSERT_NE(threads[p], -1);
    }
    long most = 0;
    bool all_in = eventually([&] {
        long queued = logwriter_queued();
        most = queued > most ? queued : most;
        return producers_done.load() == PRODUCERS && queued == 0;
    });
    for (long thread : threads)
        gwthread_join(thread);
    logwriter_stop(1.0);
    EXPECT_TRUE(all_in);
    EXPECT_LE(most, QUEUE_BOUND);
    EXPECT_GT(most, 0);
    ASSERT_EQ(fake.logged.size(), static_cast<size_t>(PRODUCERS * ROWS_EACH));
    int next[PRODUCERS] = {};
    for (const std::string &sender : fake.logged) {
        int p = -1, i = -1;
        ASSERT_EQ(sscanf(sender.c_str(), "p%d-%d", &p, &i), 2) << sender;
        ASSERT_TRUE(p >= 0 && p < PRODUCERS) << sender;
        ASSERT_EQ(i, next[p]) << "producer " << p << " out of order";
        next[p]++;
    }
}

// A settlement whose delete the database refuses for good: the receipt of
// its batch names the row, so that the feeder passes over it instead of
// reading it again; the other settlements go in.
TEST_F(Refusals, TheWriterNamesTheSettlementsItCouldNotDelete)
{
    fake.undeletable = {3, 5};
    logwriter_start(10);
    List *batch = gwlist_create();
    for (int i = 1; i <= 6; ++i)
        gwlist_append(batch, make_row(sender_of(i), i));
    LogReceipt *receipt = log_receipt_create();
    logwriter_apply(batch, receipt);
    EXPECT_TRUE(eventually([&] { return log_receipt_state(receipt) == 1; }));
    std::vector<long> undeleted;
    long sql_id;
    while (log_receipt_take_undeleted(receipt, &sql_id))
        undeleted.push_back(sql_id);
    EXPECT_EQ(undeleted, (std::vector<long>{3, 5}));
    logwriter_stop(1.0);
    EXPECT_EQ(fake.deleted, (std::vector<long>{1, 2, 4, 6}));
    log_receipt_release(receipt);
}

// ---- against a real store, with faults ---------------------------------

// Runs `sql` on the store's file through a connection of its own; the
// rows' first column as text.
std::vector<std::string> sqlite_rows(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    std::vector<std::string> out;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char *t = sqlite3_column_text(stmt, 0);
        out.push_back(t != nullptr ? reinterpret_cast<const char *>(t) : "NULL");
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

class FaultyStore : public ScratchDbTest {
protected:
    FaultyStore() : ScratchDbTest("tgfaulty", "store.db") {}

    void SetUp() override
    {
        ScratchDbTest::SetUp();
        cfg_ = read_store_conf(dir_ + "/tablegate.conf", store_conf_text(db_path_));
        ASSERT_NE(cfg_, nullptr);
        real_ = tablegate_store_create(cfg_);
        ASSERT_NE(real_, nullptr);
        store_configure(real_, cfg_);
        fault_ = fault_store_wrap(real_);
        tablegate_settings_set_store(fault_);
        refused_before = bridge_counters.log_rows_refused.load();
    }
    void TearDown() override
    {
        tablegate_settings_set_store(nullptr);
        store_close(fault_);
        cfg_destroy(cfg_);
        ScratchDbTest::TearDown();
    }
    std::vector<std::string> rows(const std::string &sql) { return sqlite_rows(db_path_, sql); }
    std::vector<std::string> senders() { return rows("SELECT sender FROM sent ORDER BY sql_id"); }
    // Saves a row from `sender` through the writer; its receipt.
    LogReceipt *save(const std::string &sender)
    {
        LogReceipt *receipt = log_receipt_create();
        Msg *msg = msg_create(sms);
        msg->sms.sender = octstr_create(sender.c_str());
        logwriter_save(msg, octstr_imm("MO"), receipt);
        receipts_.push_back(receipt);
        return receipt;
    }
    bool all_committed()
    {
        for (LogReceipt *r : receipts_)
            if (log_receipt_state(r) != 1)
                return false;
        return true;
    }
    void release_receipts()
    {
        for (LogReceipt *r : receipts_)
            log_receipt_release(r);
        receipts_.clear();
    }

    Cfg *cfg_ = nullptr;
    TableStoreOps *real_ = nullptr;
    TableStoreOps *fault_ = nullptr;
    std::vector<LogReceipt *> receipts_;
    long refused_before = 0;
};

// A row the database refuses (a trigger of other software) is narrowed
// down; the lock that stops the narrowing halfway leaves exactly the rows
// not done in both tables, and the retry does them without writing a row
// twice.
TEST_F(FaultyStore, ALockHalfwayLeavesTheRestForTheRetry)
{
    rows("CREATE TRIGGER refuse_s6 BEFORE INSERT ON sent WHEN NEW.sender = 's6' "
         "BEGIN SELECT RAISE(ABORT, 'not s6'); END");
    std::string insert = "INSERT INTO outbox (sql_id, receiver) VALUES (1, 'r1')";
    for (int i = 2; i <= 8; ++i)
        insert += ", (" + std::to_string(i) + ", 'r" + std::to_string(i) + "')";
    rows(insert);
    List *batch = gwlist_create();
    for (int i = 1; i <= 8; ++i)
        gwlist_append(batch, make_row(sender_of(i), i));
    // The whole batch is refused (call 1), its first half commits (2), the
    // second half is refused (3), then the lock.
    fault_store_fail(fault_, FaultOp::SETTLE_ROWS, 4, STORE_ERROR_PASSES, "database is locked");
    Settled settled;
    store_set_quiet(true);
    EXPECT_FALSE(store_settle_narrowed(tablegate_settings.store, batch, note_settled, &settled));
    EXPECT_EQ(std::string(store_last_error()), "database is locked");
    EXPECT_EQ(senders(), (std::vector<std::string>{"s1", "s2", "s3", "s4"}));
    EXPECT_EQ(rows("SELECT sql_id FROM outbox ORDER BY sql_id"),
              (std::vector<std::string>{"5", "6", "7", "8"}));
    EXPECT_EQ(gwlist_len(batch), 4);

    EXPECT_TRUE(store_settle_narrowed(tablegate_settings.store, batch, note_settled, &settled));
    store_set_quiet(false);
    EXPECT_EQ(senders(), (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5", "s7", "s8"}));
    EXPECT_EQ(rows("SELECT count(*) FROM outbox"), std::vector<std::string>{"0"});
    EXPECT_EQ(bridge_counters.log_rows_refused.load() - refused_before, 1);
    EXPECT_EQ(settled.sql_ids, (std::vector<long>{1, 2, 3, 4, 5, 6, 7, 8}));
    gwlist_destroy(batch, store_row_destroy);
}

// Commits that fail for a while: the writer keeps the batch, says so once,
// and commits it once the database takes it again; every row once.
TEST_F(FaultyStore, TheWriterTriesAFailedBatchAgainUntilItGoesIn)
{
    fault_store_fail(fault_, FaultOp::SETTLE_ROWS, 1, STORE_ERROR_PASSES, "disk I/O error", 3);
    logwriter_start(100);
    for (const char *sender : {"a", "b", "c", "d", "e"})
        save(sender);
    EXPECT_TRUE(eventually([&] { return all_committed(); }));
    logwriter_stop(1.0);
    EXPECT_EQ(fault_store_calls(fault_, FaultOp::SETTLE_ROWS), 4);
    EXPECT_EQ(senders(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    std::string log = log_text();
    EXPECT_EQ(count_of(log, "Log writer could not commit 5 rows (disk I/O error); keeping them "
                            "and trying again"),
              1u)
        << log;
    EXPECT_EQ(count_of(log, "Log writer recovered: 5 rows committed after"), 1u) << log;
    release_receipts();
}

// Rows that arrive while a commit stalls wait in the queue and go in
// together with the next commit, not one transaction each.
TEST_F(FaultyStore, RowsArrivingDuringAStalledCommitGoInTogether)
{
    fault_store_stall(fault_, FaultOp::SETTLE_ROWS, 1, 0.5);
    logwriter_start(10);
    save("first");
    ASSERT_TRUE(
        eventually([this] { return fault_store_calls(fault_, FaultOp::SETTLE_ROWS) == 1; }));
    for (const char *sender : {"a", "b", "c", "d", "e"})
        save(sender);
    EXPECT_TRUE(eventually([&] { return all_committed(); }));
    logwriter_stop(1.0);
    EXPECT_EQ(fault_store_calls(fault_, FaultOp::SETTLE_ROWS), 2);
    EXPECT_EQ(senders(), (std::vector<std::string>{"first", "a", "b", "c", "d", "e"}));
    release_receipts();
}

} // namespace
