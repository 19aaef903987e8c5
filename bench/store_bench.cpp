// Throughput of the SQLite3 message store on the bridge's hot path: per row,
// one fetch_one (BEGIN, SELECT, DELETE, COMMIT) and one save_one (INSERT)
// of the fetched message, as the feeder does with MT logging on. Beside it,
// a bare loop over the SQLite C API issues the same statements, compiled
// the same way, on the same file in the same run. Both start from the same
// pre-filled insert table. Rounds alternate so that disk behaviour hits both
// alike; the summary prints the best rate of each and their ratio.
//
// Then the log writer's own ceiling: the writer thread (log-commit-interval
// --interval=MS, default 50) committing --writer-rows=N log rows (default
// 100000) that a test loop hands it as fast as the queue takes them,
// against the bare batched loop on the same file: the store's INSERT
// prepared once, every column bound again per row, 5000 rows (the writer's
// largest batch) per BEGIN IMMEDIATE ... COMMIT. --writer-rounds=N
// alternating rounds (default 5, bare first); each prints its rows per
// second and the ratio writer/bare, and the summary their medians.
//
// Last, the status port's depth sample on an insert table of 1 M rows
// (STORE_BENCH_DEPTH_ROWS; 0: none) against a bare SELECT 1 (depth_part).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "basekit/basekit.h"
#include "basekit/cfg.h"
#include "basekit/gwthread.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "bench/bridge_bench_support.h"
#include "gw/msg.h"
#include "tablegate/logwriter.h"
#include "tablegate/msglog.h"
#include "tablegate/run_state.h"
#include "tablegate/settings.h"
#include "tablegate/store.h"
#include "tablegate/tablegate_sqlite3.h"
#include "tests/support/store_conf.h"

namespace {

constexpr int rows_per_round = 2000;
constexpr int rounds = 3;

std::string db_path;
TableStoreOps *store;
std::vector<double> store_rates, bare_rates;

// Fills the insert table with `n` rows of a typical outgoing message, in
// one transaction (not timed).
void prefill(int n)
{
    sqlite3 *db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    bench::exec_sql(db, "BEGIN");
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO outbox (momt, sender, receiver, msgdata, time, smsc_id, "
                       "service, sms_type, coding, dlr_mask, dlr_url, charset) VALUES ('MT', "
                       "'4915112345', ?, 'Your%20code%20is%20123456.%20It%20expires%20in%2010%"
                       "20minutes.', 1700000000, 'smsc1', 'otp', 2, 0, 31, "
                       "'http://dlr.example/?id=%i&s=%d', 'UTF-8')",
                       -1, &stmt, nullptr);
    for (int i = 0; i < n; i++) {
        std::string receiver = "49170" + std::to_string(1000000 + i);
        sqlite3_bind_text(stmt, 1, receiver.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    bench::exec_sql(db, "COMMIT");
    sqlite3_close(db);
}

double rate(int rows, std::chrono::steady_clock::duration d)
{
    return rows / std::chrono::duration<double>(d).count();
}

void BM_Store(benchmark::State &state)
{
    prefill(rows_per_round);
    Octstr *momt = octstr_create("MT");
    long moved = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Msg *msg = store_fetch_one(store);
        if (msg == nullptr) {
            state.SkipWithError("fetch_one gave no message");
            break;
        }
        store_save_one(store, msg, momt);
        msg_destroy(msg);
        moved++;
    }
    auto elapsed = std::chrono::steady_clock::now() - t0;
    octstr_destroy(momt);
    state.SetItemsProcessed(moved);
    store_rates.push_back(rate(static_cast<int>(moved), elapsed));
}

// The store's statements, issued directly: the same texts, compiled per
// row as the store compiles them, the same bindings.
void BM_Bare(benchmark::State &state)
{
    prefill(rows_per_round);
    sqlite3 *db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    bench::BareMover mover(db, "outbox", "sent");
    long moved = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!mover.move_one(true)) {
            state.SkipWithError("no row");
            break;
        }
        moved++;
    }
    auto elapsed = std::chrono::steady_clock::now() - t0;
    sqlite3_close(db);
    state.SetItemsProcessed(moved);
    bare_rates.push_back(rate(static_cast<int>(moved), elapsed));
}

// The status port's depth sample on an insert table of `n` rows: in
// alternating rounds of 20 samples each, the store's insert_depth against
// a bare `SELECT 1` on a connection of its own (the ceiling), with the
// earlier sample's full count beside them; medians in microseconds. The
// table is filled once with one multi-row statement (not timed).
void depth_part(long n, int depth_rounds)
{
    sqlite3 *db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    bench::exec_sql(db, "DELETE FROM outbox");
    bench::exec_sql(db,
                    ("WITH RECURSIVE i(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM i WHERE x < " +
                     std::to_string(n) +
                     ") INSERT INTO outbox (momt, receiver, msgdata, time) SELECT 'MT', "
                     "'49170' || x, 'Your%20code', 1700000000 FROM i")
                        .c_str());
    auto median_us = [](int k, auto f) {
        std::vector<double> t;
        for (int i = 0; i < k; i++) {
            auto t0 = std::chrono::steady_clock::now();
            f();
            t.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count());
        }
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
    };
    auto step = [db](const char *sql) {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
        }
        sqlite3_finalize(stmt);
    };
    long oldest = 0;
    long depth = store_insert_depth(store, &oldest);
    std::vector<double> ceiling, sample, counted;
    for (int r = 0; r < depth_rounds; r++) {
        ceiling.push_back(median_us(20, [&] { step("SELECT 1"); }));
        sample.push_back(median_us(20, [&] { store_insert_depth(store, &oldest); }));
        counted.push_back(median_us(3, [&] {
            step("SELECT COUNT(*), MIN(CASE WHEN typeof(time) = 'integer' AND time > 0 THEN time "
                 "END) FROM outbox");
        }));
    }
    bench::exec_sql(db, "DELETE FROM outbox");
    sqlite3_close(db);
    auto mid = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("depth sample, %ld rows (it reads %ld, oldest time %ld), %d rounds:\n", n, depth,
                oldest, depth_rounds);
    std::printf("  bare SELECT 1:                   %9.1f us\n", mid(ceiling));
    std::printf("  the store's insert_depth:        %9.1f us (%.2f x SELECT 1)\n", mid(sample),
                mid(sample) / mid(ceiling));
    std::printf("  a full count (the earlier one):  %9.1f us\n", mid(counted));
}

// The row the writer rounds log: a typical MT message in its log form.
Msg *writer_template(void)
{
    Msg *msg = bench::make_sms_of_size(200);
    msg->sms.smsc_id = octstr_create("smsc1");
    msg->sms.service = octstr_create("otp");
    msg->sms.dlr_mask = 31;
    msg->sms.dlr_url = octstr_create("http://dlr.example/?id=%i&s=%d");
    msg->sms.charset = octstr_create("UTF-8");
    mt_to_log_form(msg);
    return msg;
}

// The log writer committing `count` rows handed over by this thread; rows
// per second from the first hand-over to the last commit.
double writer_round(const Msg *row, long count, long interval_ms)
{
    logwriter_start(interval_ms);
    double t0 = bench::now_seconds();
    for (long i = 0; i < count; i++)
        logwriter_save(msg_duplicate(row), octstr_imm("MT"), nullptr);
    while (logwriter_queued() > 0)
        gwthread_sleep(0.0005);
    double elapsed = bench::now_seconds() - t0;
    logwriter_stop(5.0);
    return count / elapsed;
}

// The bare batched loop: the store's INSERT prepared once on a connection
// of its own to the same file, each row bound column by column, `per_commit`
// rows per transaction.
double bare_batched_round(const Msg *row, long count, long per_commit)
{
    sqlite3 *db = bench::open_db(db_path);
    sqlite3_busy_timeout(db, 5000);
    std::string sql = bench::insert_sql("sent");
    sqlite3_stmt *ins = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &ins, nullptr) !=
        SQLITE_OK)
        bench::die("prepare: " + std::string(sqlite3_errmsg(db)));
    double t0 = bench::now_seconds();
    for (long i = 0; i < count; i++) {
        if (i % per_commit == 0)
            bench::exec_sql(db, "BEGIN IMMEDIATE");
        int pos = 1;
        for (int c = 0; c < store_column_count; ++c) {
            const StoreColumn &col = store_columns[c];
            if (col.kind == STORE_COL_MOMT) {
                sqlite3_bind_text(ins, pos++, "MT", 2, SQLITE_STATIC);
            } else if (col.kind == STORE_COL_INTEGER) {
                long v = row->sms.*col.int_field;
                if (v == -1)
                    sqlite3_bind_null(ins, pos++);
                else
                    sqlite3_bind_int64(ins, pos++, v);
            } else if (col.kind == STORE_COL_OCTSTR) {
                const Octstr *os = row->sms.*col.str_field;
                if (os == nullptr || octstr_len(os) == 0)
                    sqlite3_bind_null(ins, pos++);
                else
                    sqlite3_bind_text(ins, pos++, octstr_get_cstr(os),
                                      static_cast<int>(octstr_len(os)), SQLITE_STATIC);
            }
        }
        if (sqlite3_step(ins) != SQLITE_DONE)
            bench::die("bare INSERT: " + std::string(sqlite3_errmsg(db)));
        sqlite3_reset(ins);
        if (i % per_commit == per_commit - 1 || i == count - 1)
            bench::exec_sql(db, "COMMIT");
    }
    double elapsed = bench::now_seconds() - t0;
    sqlite3_finalize(ins);
    sqlite3_close(db);
    return count / elapsed;
}

void writer_ceiling(long rows, int rounds, long interval_ms)
{
    tablegate_settings_set_store(store);
    // The queue's bound holds the producer only while the program runs.
    tablegate_start_running();
    Msg *row = writer_template();
    std::vector<double> writer, bare, ratios;
    std::printf("\nlog writer (log-commit-interval %ld) against the bare batched INSERT loop, "
                "%ld rows per round, %s\n",
                interval_ms, rows, db_path.c_str());
    for (int r = 1; r <= rounds; r++) {
        bare.push_back(bare_batched_round(row, rows, 5000));
        writer.push_back(writer_round(row, rows, interval_ms));
        ratios.push_back(writer.back() / bare.back());
        std::printf("  round %d: bare %9.0f rows/s  writer %9.0f rows/s  writer/bare %.3f\n", r,
                    bare.back(), writer.back(), ratios.back());
    }
    std::printf("  medians: bare %.0f rows/s, writer %.0f rows/s, writer/bare %.3f (median of "
                "the per-round ratios)\n",
                bench::median(bare), bench::median(writer), bench::median(ratios));
    msg_destroy(row);
    tablegate_settings_set_store(nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    basekit_init();
    log_set_output_level(GW_WARNING);
    long writer_rows = bench::flag_long(argc, argv, "writer-rows", nullptr, 100000);
    long writer_rounds = bench::flag_long(argc, argv, "writer-rounds", nullptr, 5);
    long interval = bench::flag_long(argc, argv, "interval", nullptr, 50);
    // The writer's flags are this program's; the rest go to the library.
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg.rfind("--writer-rows=", 0) != 0 && arg.rfind("--writer-rounds=", 0) != 0 &&
            arg.rfind("--interval=", 0) != 0)
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        basekit_shutdown();
        return 1;
    }

    std::string dir = bench::make_scratch("store-bench");
    db_path = dir + "/bench.db";
    Cfg *cfg = read_store_conf(dir + "/tablegate.conf", store_conf_text(db_path));
    if (cfg == nullptr)
        return 1;
    store = tablegate_init_sqlite3(cfg);
    store_configure(store, cfg);

    for (int r = 0; r < rounds; r++) {
        benchmark::RegisterBenchmark("BM_Store", BM_Store)
            ->Iterations(rows_per_round)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("BM_Bare", BM_Bare)
            ->Iterations(rows_per_round)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();

    if (!store_rates.empty() && !bare_rates.empty()) {
        double s = *std::max_element(store_rates.begin(), store_rates.end());
        double b = *std::max_element(bare_rates.begin(), bare_rates.end());
        std::printf("store: %.0f rows/s  bare SQLite loop: %.0f rows/s  store/bare: %.1f%%\n", s, b,
                    100.0 * s / b);
    }
    if (writer_rows > 0 && writer_rounds > 0)
        writer_ceiling(writer_rows, static_cast<int>(writer_rounds), interval);

    const char *depth_rows = std::getenv("STORE_BENCH_DEPTH_ROWS");
    long n = depth_rows != nullptr ? std::atol(depth_rows) : 1000000;
    if (n > 0)
        depth_part(n, 5);

    benchmark::Shutdown();
    store_close(store);
    cfg_destroy(cfg);
    basekit_shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
