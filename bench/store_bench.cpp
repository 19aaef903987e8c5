// Throughput of the SQLite3 message store on the bridge's hot path: per row,
// one fetch_one (BEGIN, SELECT, DELETE, COMMIT) and one save_one (INSERT)
// of the fetched message, as the feeder does with MT logging on. Beside it,
// a bare loop over the SQLite C API issues the same statements, compiled
// the same way, on the same file in the same run. Both start from the same
// pre-filled insert table. Rounds alternate so that disk behaviour hits both
// alike; the summary prints the best rate of each and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "basekit/basekit.h"
#include "basekit/cfg.h"
#include "basekit/log.h"
#include "basekit/octstr.h"
#include "gw/msg.h"
#include "tablegate/tablegate_sqlite3.h"

namespace {

constexpr int rows_per_round = 2000;
constexpr int rounds = 3;

std::string db_path;
TableStoreOps *store;
std::vector<double> store_rates, bare_rates;

int tablegate_allows(const Octstr *group, const Octstr *key)
{
    if (octstr_str_compare(group, "tablegate") != 0)
        return -1;
    for (const char *k : {"group", "id", "textgate-id", "sql-log-table", "sql-insert-table"})
        if (octstr_str_compare(key, k) == 0)
            return 1;
    return 0;
}

int tablegate_single(const Octstr *group)
{
    return octstr_str_compare(group, "tablegate") == 0;
}

void exec(sqlite3 *db, const char *sql)
{
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
        std::exit(1);
    }
}

// Fills the insert table with `n` rows of a typical outgoing message, in
// one transaction (not timed).
void prefill(int n)
{
    sqlite3 *db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    exec(db, "BEGIN");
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
    exec(db, "COMMIT");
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
        Msg *msg = store->fetch_one();
        if (msg == nullptr) {
            state.SkipWithError("fetch_one gave no message");
            break;
        }
        store->save_one(msg, momt);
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
constexpr const char select_sql[] =
    "SELECT sql_id, momt, sender, receiver, udhdata, msgdata, time, smsc_id, service, account, "
    "id, sms_type, mclass, mwi, coding, compress, validity, deferred, dlr_mask, dlr_url, pid, "
    "alt_dcs, rpi, charset, boxc_id, binfo, meta_data FROM outbox LIMIT 0,1";
constexpr const char delete_sql[] = "DELETE FROM outbox WHERE sql_id = ?";
constexpr const char insert_sql[] =
    "INSERT INTO sent (sql_id, momt, sender, receiver, udhdata, msgdata, time, smsc_id, service, "
    "account, sms_type, mclass, mwi, coding, compress, validity, deferred, dlr_mask, dlr_url, "
    "pid, alt_dcs, rpi, charset, boxc_id, binfo, meta_data) VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// SELECT positions of the inserted columns, in INSERT order after momt.
constexpr int insert_from[] = {2,  3,  4,  5,  6,  7,  8,  9,  11, 12, 13, 14,
                               15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26};

void BM_Bare(benchmark::State &state)
{
    prefill(rows_per_round);
    sqlite3 *db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    long moved = 0;
    struct Cell {
        bool null;
        std::string text;
    };
    Cell cells[27];
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        exec(db, "BEGIN");
        sqlite3_stmt *sel = nullptr;
        sqlite3_prepare_v2(db, select_sql, sizeof select_sql - 1, &sel, nullptr);
        if (sqlite3_step(sel) != SQLITE_ROW) {
            sqlite3_finalize(sel);
            exec(db, "ROLLBACK");
            state.SkipWithError("no row");
            break;
        }
        sqlite3_int64 sql_id = sqlite3_column_int64(sel, 0);
        for (int i = 0; i < 27; i++) {
            cells[i].null = sqlite3_column_type(sel, i) == SQLITE_NULL;
            const unsigned char *t = sqlite3_column_text(sel, i);
            cells[i].text.assign(t ? reinterpret_cast<const char *>(t) : "",
                                 static_cast<size_t>(sqlite3_column_bytes(sel, i)));
        }
        sqlite3_finalize(sel);

        sqlite3_stmt *del = nullptr;
        sqlite3_prepare_v2(db, delete_sql, sizeof delete_sql - 1, &del, nullptr);
        sqlite3_bind_int64(del, 1, sql_id);
        sqlite3_step(del);
        sqlite3_finalize(del);
        exec(db, "COMMIT");

        sqlite3_stmt *ins = nullptr;
        sqlite3_prepare_v2(db, insert_sql, sizeof insert_sql - 1, &ins, nullptr);
        sqlite3_bind_text(ins, 1, "MT", 2, SQLITE_STATIC);
        for (int i = 0; i < 24; i++) {
            const Cell &c = cells[insert_from[i]];
            if (c.null || c.text.empty())
                sqlite3_bind_null(ins, i + 2);
            else
                sqlite3_bind_text(ins, i + 2, c.text.data(), static_cast<int>(c.text.size()),
                                  SQLITE_STATIC);
        }
        sqlite3_step(ins);
        sqlite3_finalize(ins);
        moved++;
    }
    auto elapsed = std::chrono::steady_clock::now() - t0;
    sqlite3_close(db);
    state.SetItemsProcessed(moved);
    bare_rates.push_back(rate(static_cast<int>(moved), elapsed));
}

} // namespace

int main(int argc, char **argv)
{
    basekit_init();
    log_set_output_level(GW_WARNING);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        basekit_shutdown();
        return 1;
    }

    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp ? tmp : "/tmp") + "/tg-store-bench-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    db_path = dir + "/bench.db";
    std::string conf_path = dir + "/tablegate.conf";
    std::ofstream(conf_path) << "group = tablegate\nid = db\nsql-log-table = sent\n"
                                "sql-insert-table = outbox\n\ngroup = sqlite3-connection\n"
                                "id = db\ndatabase = "
                             << db_path << "\n";
    Octstr *name = octstr_create(conf_path.c_str());
    Cfg *cfg = cfg_create(name);
    octstr_destroy(name);
    cfg_add_hooks(tablegate_allows, tablegate_single);
    if (cfg_read(cfg) != 0)
        return 1;
    store = tablegate_init_sqlite3(cfg);
    store->configure(cfg);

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
        std::printf("store: %.0f rows/s  bare SQLite loop: %.0f rows/s  store/bare: %.1f%%\n", s,
                    b, 100.0 * s / b);
    }

    benchmark::Shutdown();
    store->close_store();
    cfg_destroy(cfg);
    basekit_shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
