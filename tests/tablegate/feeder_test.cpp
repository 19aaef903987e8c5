// The feeder's acknowledged mode, run as the program runs it (the feeder
// thread and its companion, a real SQLite3 store wrapped by the fault
// store) against a fake core on a 127.0.0.1 socket that speaks the framed
// wire format: what each answer does to its row, answers in any order, a
// window that bounds the rows in flight, a lost core connection whose rows
// in flight go out again once, and settlements that fail and are tried
// again without losing or doubling a row, with and without the log writer.
#include <gtest/gtest.h>

#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "basekit/cfg.h"
#include "basekit/conn.h"
#include "basekit/gwthread.h"
#include "basekit/octstr.h"
#include "basekit/utils.h"
#include "gw/msg.h"
#include "gw/shared.h"
#include "tablegate/feeder.h"
#include "tablegate/logwriter.h"
#include "tablegate/run_state.h"
#include "tablegate/settings.h"
#include "tablegate/store.h"
#include "tests/support/fault_store.h"
#include "tests/support/raw_db.h"
#include "tests/support/scratch_db.h"
#include "tests/support/store_conf.h"
#include "tests/support/testutil.h"

namespace {

// The core's end of one feeder connection.
class CoreLink {
public:
    explicit CoreLink(int fd) : conn_(conn_wrap_fd(fd)) {}
    ~CoreLink() { conn_destroy(conn_); }
    CoreLink(const CoreLink &) = delete;
    CoreLink &operator=(const CoreLink &) = delete;

    // The next short message the feeder sends within `seconds` (the
    // caller's), passing over its identify message; null when none came.
    Msg *next_sms(double seconds)
    {
        double until = gw_monotonic_seconds() + seconds;
        for (;;) {
            double left = until - gw_monotonic_seconds();
            if (left <= 0)
                return nullptr;
            Msg *msg = nullptr;
            if (read_from_corehub_real(conn_, &msg, left) != 0)
                return nullptr;
            if (msg_type(msg) == sms)
                return msg;
            msg_destroy(msg);
        }
    }
    // Answers `msg` with `nack`.
    void answer(const Msg *msg, long nack)
    {
        Msg *a = msg_create(ack);
        a->ack.nack = nack;
        uuid_copy(a->ack.id, msg->sms.id);
        Octstr *pack = msg_pack(a);
        EXPECT_EQ(conn_write_withlen(conn_, pack), 0);
        EXPECT_EQ(conn_flush(conn_), 0);
        octstr_destroy(pack);
        msg_destroy(a);
    }

private:
    Connection *conn_;
};

class Feeder : public ScratchDbTest {
protected:
    Feeder() : ScratchDbTest("tgfeeder", "store.db") {}

    void SetUp() override
    {
        ScratchDbTest::SetUp();
        listener_ = listen_on_loopback(&port_);
        ASSERT_GE(listener_, 0);
    }
    void TearDown() override
    {
        stop();
        close(listener_);
        ScratchDbTest::TearDown();
    }

    // Reads the settings (acknowledged mode, `extra` added) and opens the
    // store on a database file of its own, behind the fault store.
    void open_store(const std::string &extra)
    {
        db_file_ = dir_ + "/feed" + std::to_string(++stores_) + ".db";
        cfg_ =
            read_store_conf(dir_ + "/tablegate.conf",
                            store_conf_text(db_file_, "corehub-host = 127.0.0.1\ncorehub-port = " +
                                                          std::to_string(port_) + "\n" + extra));
        ASSERT_NE(cfg_, nullptr);
        tablegate_settings_read(cfg_, false);
        TableStoreOps *real = tablegate_store_create(cfg_);
        ASSERT_NE(real, nullptr);
        store_configure(real, cfg_);
        store_ = fault_store_wrap(real);
        tablegate_settings_set_store(store_);
        if (tablegate_settings.log_commit_interval > 0)
            logwriter_start(tablegate_settings.log_commit_interval);
    }
    // Rows with receivers r1..rn, in sql_id order.
    void insert_rows(int n)
    {
        RawSqlite raw(db_file_);
        ASSERT_TRUE(raw.ok()) << raw.error();
        for (int i = 1; i <= n; ++i)
            raw.exec("INSERT INTO outbox (sender, receiver, msgdata) VALUES ('tg', 'r" +
                     std::to_string(i) + "', 'text')");
    }
    void start_feeder()
    {
        tablegate_status.store(TG_STARTING);
        tablegate_start_running();
        feeder_ = gwthread_create(sql_to_corehub, nullptr);
        ASSERT_NE(feeder_, -1);
    }
    // The feeder's next connection, within five seconds.
    CoreLink *accept_link()
    {
        struct pollfd p = {listener_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return nullptr;
        int fd = accept(listener_, nullptr, nullptr);
        return fd < 0 ? nullptr : new CoreLink(fd);
    }
    // Stops the feeder as main does at shutdown, then the writer and the
    // store.
    void stop()
    {
        if (feeder_ >= 0) {
            tablegate_shut_down();
            gwthread_wakeup(feeder_);
            gwthread_join(feeder_);
            feeder_ = -1;
        }
        if (store_ != nullptr) {
            logwriter_stop(1.0);
            tablegate_settings_set_store(nullptr);
            store_close(store_);
            store_ = nullptr;
            tablegate_settings_release();
        }
        if (cfg_ != nullptr) {
            cfg_destroy(cfg_);
            cfg_ = nullptr;
        }
    }

    // The first column of `sql`'s rows, sorted, read through a connection
    // of the test's own that waits for the store's write lock.
    std::vector<std::string> column(const std::string &sql)
    {
        sqlite3 *db = nullptr;
        std::vector<std::string> out;
        EXPECT_EQ(sqlite3_open(db_file_.c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt *stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
        int rc = SQLITE_DONE;
        while (stmt != nullptr && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const unsigned char *t = sqlite3_column_text(stmt, 0);
            out.push_back(t != nullptr ? reinterpret_cast<const char *>(t) : "NULL");
        }
        EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Receivers of the rows left in the insert table, and of the MT rows
    // logged.
    std::vector<std::string> left_rows() { return column("SELECT receiver FROM outbox"); }
    std::vector<std::string> logged_mt()
    {
        return column("SELECT receiver FROM sent WHERE momt = 'MT'");
    }

    int listener_ = -1;
    int port_ = 0;
    int stores_ = 0;
    std::string db_file_;
    Cfg *cfg_ = nullptr;
    TableStoreOps *store_ = nullptr;
    long feeder_ = -1;
};

std::string receiver_of(const Msg *msg) { return str(msg->sms.receiver); }

using Rows = std::vector<std::string>;

// Every answer does to its row what the acknowledged mode promises, also
// when the answers come in another order than the rows went out; a window
// of two lets no third row out before an answer frees room.
TEST_F(Feeder, EachAnswerSettlesItsRowInAnyOrder)
{
    struct Case {
        const char *name;
        bool save_mt;
        std::vector<std::pair<int, long>> answers; // row number, nack; in answer order
        Rows left;
        Rows logged;
    } cases[] = {
        {"accepted", true, {{1, 0}}, {}, {"r1"}},
        {"accepted, no save-mt", false, {{1, 0}}, {}, {}},
        {"queued by the core", true, {{1, 3}}, {}, {"r1"}},
        {"refused for good", true, {{1, 1}}, {}, {}},
        {"refused for now", true, {{1, 2}}, {"r1"}, {}},
        {"unknown nack", true, {{1, 9}}, {}, {}},
        {"out of order", true, {{2, 0}, {1, 1}, {4, 2}, {3, 3}}, {"r4"}, {"r2", "r3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open_store(std::string("ack-window = 2\nlimit-per-cycle = 2\nsave-mt = ") +
                   (c.save_mt ? "true" : "false") + "\n");
        int rows = static_cast<int>(c.answers.size());
        insert_rows(rows);
        start_feeder();
        CoreLink *link = accept_link();
        ASSERT_NE(link, nullptr);

        // The rows come out in sql_id order, at most two before an answer.
        std::map<int, Msg *> sent;
        int next = 1;
        auto take = [&](int want) {
            while (next <= want) {
                Msg *msg = link->next_sms(3.0);
                ASSERT_NE(msg, nullptr) << "row " << next;
                EXPECT_EQ(receiver_of(msg), "r" + std::to_string(next));
                sent[next++] = msg;
            }
        };
        take(std::min(rows, 2));
        if (rows > 2) {
            // The window is full until an answer's commit frees it.
            Msg *early = link->next_sms(0.3);
            EXPECT_EQ(early, nullptr) << "a third row went out with two held";
            msg_destroy(early);
        }
        for (const auto &[row, nack] : c.answers) {
            ASSERT_EQ(sent.count(row), 1u) << "row " << row << " was not sent";
            link->answer(sent[row], nack);
            // A row refused for now stays held: it frees no room.
            if (nack == 2 || next > rows)
                continue;
            take(next);
        }
        EXPECT_TRUE(eventually([&] { return left_rows() == c.left && logged_mt() == c.logged; }))
            << "left " << testing::PrintToString(left_rows()) << ", logged "
            << testing::PrintToString(logged_mt());
        // Nothing is sent twice on one connection.
        Msg *again = link->next_sms(0.2);
        EXPECT_EQ(again, nullptr);
        msg_destroy(again);
        stop();
        EXPECT_EQ(left_rows(), c.left);
        for (auto &[row, msg] : sent)
            msg_destroy(msg);
        delete link;
    }
}

// Who commits the settlements: the feeder itself, or the log writer.
struct CommitMode {
    const char *name;
    const char *extra;
};
constexpr CommitMode COMMIT_MODES[] = {
    {"feeder commits", ""},
    {"log writer commits", "log-commit-interval = 20\n"},
};

// A full window of rows, more than one statement of a settlement names,
// answered in reverse order with every kind of answer mixed: each row
// answered for is deleted once and logged once when its answer says so, the
// rows refused for now stay; by the feeder itself and through the log
// writer.
TEST_F(Feeder, AFullWindowOfMixedAnswersSettlesEachRowOnce)
{
    constexpr int count = 240;
    const long nacks[] = {0, 1, 2, 3};
    for (const CommitMode &c : COMMIT_MODES) {
        SCOPED_TRACE(c.name);
        open_store(std::string("ack-window = 240\nlimit-per-cycle = 100\nsave-mt = true\n") +
                   c.extra);
        insert_rows(count);
        start_feeder();
        CoreLink *link = accept_link();
        ASSERT_NE(link, nullptr);
        std::vector<Msg *> msgs;
        for (int i = 0; i < count; ++i) {
            msgs.push_back(link->next_sms(3.0));
            ASSERT_NE(msgs.back(), nullptr) << "row " << i + 1;
            EXPECT_EQ(receiver_of(msgs.back()), "r" + std::to_string(i + 1));
        }
        Rows left, logged;
        for (int i = count - 1; i >= 0; --i) {
            long nack = nacks[i % 4];
            link->answer(msgs[i], nack);
            std::string receiver = "r" + std::to_string(i + 1);
            if (nack == 2)
                left.push_back(receiver);
            else if (nack != 1)
                logged.push_back(receiver);
        }
        std::sort(left.begin(), left.end());
        std::sort(logged.begin(), logged.end());
        EXPECT_TRUE(eventually([&] { return left_rows() == left && logged_mt() == logged; }))
            << left_rows().size() << " left, " << logged_mt().size() << " logged";
        Msg *again = link->next_sms(0.3);
        EXPECT_EQ(again, nullptr);
        msg_destroy(again);
        stop();
        EXPECT_EQ(left_rows(), left);
        EXPECT_EQ(logged_mt(), logged);
        for (Msg *msg : msgs)
            msg_destroy(msg);
        delete link;
    }
}

// A lost core connection: the feeder connects again and sends the rows
// that were in flight, once each; the row answered before the loss is not
// sent again.
TEST_F(Feeder, RowsInFlightGoOutAgainOnceAfterALostConnection)
{
    open_store("ack-window = 4\nsave-mt = true\n");
    insert_rows(3);
    start_feeder();
    CoreLink *first = accept_link();
    ASSERT_NE(first, nullptr);
    std::vector<Msg *> msgs;
    for (int i = 0; i < 3; ++i) {
        msgs.push_back(first->next_sms(3.0));
        ASSERT_NE(msgs.back(), nullptr);
    }
    first->answer(msgs[0], 0);
    EXPECT_TRUE(eventually([&] { return logged_mt() == Rows{"r1"}; }));
    delete first;

    CoreLink *second = accept_link();
    ASSERT_NE(second, nullptr);
    Rows again;
    std::vector<Msg *> resent;
    while (Msg *msg = second->next_sms(1.5)) {
        again.push_back(receiver_of(msg));
        resent.push_back(msg);
    }
    EXPECT_EQ(again, (Rows{"r2", "r3"}));
    for (Msg *msg : resent)
        second->answer(msg, 0);
    EXPECT_TRUE(eventually([&] { return left_rows().empty(); }));
    EXPECT_EQ(logged_mt(), (Rows{"r1", "r2", "r3"}));
    EXPECT_NE(log_text().find("Feeder lost its connection to corehub at 127.0.0.1:" +
                              std::to_string(port_) + " (closed by corehub), connecting again; " +
                              "2 rows waiting for an answer go out again"),
              std::string::npos)
        << log_text();
    stop();
    for (Msg *msg : msgs)
        msg_destroy(msg);
    for (Msg *msg : resent)
        msg_destroy(msg);
    delete second;
}

// With its window full the feeder cannot go on before the rows that hold
// it are committed: the log writer commits them at once rather than once
// its interval has passed, so that rows keep flowing as they are answered.
TEST_F(Feeder, AFullWindowIsCommittedWithoutWaitingOutTheWritersInterval)
{
    open_store("ack-window = 2\nsave-mt = true\nlog-commit-interval = 5000\n");
    insert_rows(6);
    start_feeder();
    CoreLink *link = accept_link();
    ASSERT_NE(link, nullptr);
    Clock::time_point begin = Clock::now();
    for (int i = 0; i < 6; ++i) {
        // A third row waits for the first two rows' commit.
        Msg *msg = link->next_sms(3.0);
        ASSERT_NE(msg, nullptr) << "row " << i + 1 << " did not come";
        link->answer(msg, 0);
        msg_destroy(msg);
    }
    EXPECT_TRUE(eventually([&] { return left_rows().empty(); }))
        << testing::PrintToString(left_rows());
    EXPECT_LT(seconds_since(begin), 4.0);
    EXPECT_EQ(logged_mt(), (Rows{"r1", "r2", "r3", "r4", "r5", "r6"}));
    stop();
    delete link;
}

// Settlements the database refuses for a while (a lock) are tried again
// until they commit: every answered row is deleted and logged exactly once,
// and none is sent again; by the feeder itself and through the log writer.
TEST_F(Feeder, AFailedSettlementIsTriedAgainWithoutLosingOrDoublingARow)
{
    for (const CommitMode &c : COMMIT_MODES) {
        SCOPED_TRACE(c.name);
        open_store(std::string("ack-window = 4\nsave-mt = true\n") + c.extra);
        fault_store_fail(store_, FaultOp::SETTLE_ROWS, 1, STORE_ERROR_PASSES, "database is locked",
                         2);
        insert_rows(3);
        start_feeder();
        CoreLink *link = accept_link();
        ASSERT_NE(link, nullptr);
        std::vector<Msg *> msgs;
        for (int i = 0; i < 3; ++i) {
            msgs.push_back(link->next_sms(3.0));
            ASSERT_NE(msgs.back(), nullptr);
        }
        for (Msg *msg : msgs)
            link->answer(msg, 0);
        EXPECT_TRUE(eventually([&] { return left_rows().empty(); }))
            << testing::PrintToString(left_rows());
        EXPECT_EQ(logged_mt(), (Rows{"r1", "r2", "r3"}));
        EXPECT_GE(fault_store_calls(store_, FaultOp::SETTLE_ROWS), 3);
        Msg *again = link->next_sms(0.3);
        EXPECT_EQ(again, nullptr);
        msg_destroy(again);
        stop();
        EXPECT_EQ(logged_mt(), (Rows{"r1", "r2", "r3"}));
        for (Msg *msg : msgs)
            msg_destroy(msg);
        delete link;
    }
}

} // namespace
