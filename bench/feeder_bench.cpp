// Feeder throughput: rows per second from a pre-filled insert table to the
// core, through the real tablegate executable, with MT logging on
// (save-mt true) and off; beside it the bare SQLite loop that issues the
// feeder's statements per row (BEGIN, SELECT of the first row, DELETE of
// it, COMMIT, and with logging the log INSERT) on a file in the same
// directory in the same run.
//
// The bridge runs as a child process with a generated configuration in a
// scratch directory; a fake core on 127.0.0.1 acknowledges every sms and
// notes when the first and the last arrived. Rounds alternate bridge and
// bare loop so that disk behaviour hits both alike; the summary prints the
// median of each and their ratio. Nothing is asserted.
//
// Flags: --rows=N (rows per measurement, default 1500; env FEEDER_BENCH_ROWS),
// --rounds=N (default 3; env FEEDER_BENCH_ROUNDS), --verbosity=N (the
// bridge's -v, default 1), --keep (keep the scratch directory).
// TABLEGATE_BIN names the directory of the executable when it is not next
// to this one.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bridge_bench_support.h"

namespace {

const std::string log_table = "sent";
const std::string insert_table = "outbox";

// Fills the insert table of `path` with `n` rows of a typical outgoing
// message, in one transaction (not timed).
void prefill(const std::string &path, int n)
{
    sqlite3 *db = bench::open_db(path);
    bench::create_tables(db, {log_table, insert_table});
    bench::exec_sql(db, "BEGIN");
    sqlite3_stmt *stmt = nullptr;
    std::string sql = "INSERT INTO " + insert_table +
                      " (momt, sender, receiver, msgdata, time, smsc_id, service, sms_type, "
                      "coding, dlr_mask, dlr_url, charset, validity) VALUES ('MT', '4915112345', "
                      "?, 'Your%20code%20is%20123456.%20It%20expires%20in%2010%20minutes.', "
                      "1700000000, 'smsc1', 'otp', 2, 0, 31, 'http://dlr.example/?id=%i&s=%d', "
                      "'UTF-8', 10)";
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    for (int i = 0; i < n; i++) {
        std::string receiver = "49170" + std::to_string(1000000 + i);
        sqlite3_bind_text(stmt, 1, receiver.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) != SQLITE_DONE)
            bench::die("prefill: " + std::string(sqlite3_errmsg(db)));
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    bench::exec_sql(db, "COMMIT");
    sqlite3_close(db);
}

struct Config {
    std::string exe, dir;
    int rows;
    int verbosity;
};

// One bridge run over `rows` pre-filled rows; rows per second from the
// first sms at the core to the last.
double run_bridge(const Config &c, bool save_mt, int round)
{
    std::string tag = std::string(save_mt ? "mt-on-" : "mt-off-") + std::to_string(round);
    std::string db = c.dir + "/bridge-" + tag + ".db";
    prefill(db, c.rows);

    int core_lfd = -1;
    bench::BridgeSettings s =
        bench::bridge_settings(db, log_table, insert_table, save_mt, &core_lfd);
    std::string conf = bench::write_conf(c.dir + "/tablegate-" + tag + ".conf", s);

    bench::Bridge bridge(c.exe, conf, c.dir, c.dir + "/tablegate-" + tag + ".log", c.verbosity);
    int feeder_fd = bench::accept_within(core_lfd, 10.0, "the bridge's feeder");
    bench::FeederCore core;
    std::thread server([&] { core.serve(feeder_fd); });

    // A row takes a few milliseconds at worst; allow a generous margin.
    double deadline = bench::now_seconds() + 30.0 + c.rows * 0.05;
    long last_seen = -1;
    double last_progress = bench::now_seconds();
    while (core.sms_seen.load() < c.rows && bench::now_seconds() < deadline) {
        long seen = core.sms_seen.load();
        if (seen != last_seen) {
            last_seen = seen;
            last_progress = bench::now_seconds();
        } else if (bench::now_seconds() - last_progress > 15.0) {
            break; // the feed stalled
        }
        usleep(2000);
    }
    long seen = core.sms_seen.load();
    int status = bridge.stop();
    server.join();
    close(feeder_fd);
    close(core_lfd);

    long left = bench::count_rows(db, insert_table);
    long logged = bench::count_rows(db, log_table);
    double span = core.last.load() - core.first.load();
    double rate = seen > 1 && span > 0 ? (seen - 1) / span : 0;
    std::printf("  bridge  save-mt %-3s round %d: %6.1f rows/s  (%ld of %d rows at the core, %ld "
                "left in the insert table, %ld logged, exit status %d%s)\n",
                save_mt ? "on" : "off", round, rate, seen, c.rows, left, logged, status,
                core.bad_ack.load() ? ", an sms could not be acknowledged" : "");
    if (seen < c.rows)
        std::printf("  WARNING: the feed did not complete; see %s/tablegate-%s.log\n",
                    c.dir.c_str(), tag.c_str());
    return rate;
}

// The same statements issued directly on a file beside the bridge's, each
// compiled per row as the store compiles them; rows per second.
double run_bare(const Config &c, bool save_mt, int round)
{
    std::string db_path = c.dir + "/bare-" + std::string(save_mt ? "mt-on-" : "mt-off-") +
                          std::to_string(round) + ".db";
    prefill(db_path, c.rows);
    sqlite3 *db = bench::open_db(db_path);
    sqlite3_busy_timeout(db, 5000);
    bench::BareMover mover(db, insert_table, log_table);
    int moved = 0;
    double t0 = bench::now_seconds();
    while (moved < c.rows && mover.move_one(save_mt))
        moved++;
    double elapsed = bench::now_seconds() - t0;
    sqlite3_close(db);
    double rate = moved / elapsed;
    std::printf("  bare    save-mt %-3s round %d: %6.1f rows/s  (%d rows)\n",
                save_mt ? "on" : "off", round, rate, moved);
    return rate;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    Config c;
    c.exe = bench::find_tablegate();
    c.rows = static_cast<int>(bench::flag_long(argc, argv, "rows", "FEEDER_BENCH_ROWS", 1500));
    int rounds = static_cast<int>(bench::flag_long(argc, argv, "rounds", "FEEDER_BENCH_ROUNDS", 3));
    c.verbosity = static_cast<int>(bench::flag_long(argc, argv, "verbosity", nullptr, 1));
    bool keep = bench::flag_set(argc, argv, "keep");
    if (c.rows < 2 || rounds < 1)
        bench::die("--rows must be at least 2 and --rounds at least 1");
    c.dir = bench::make_scratch("feeder-bench");

    std::printf("feeder_bench: %d rows per measurement, %d rounds, bridge %s -v %d\n"
                "scratch directory (bridge and bare loop alike): %s\n",
                c.rows, rounds, c.exe.c_str(), c.verbosity, c.dir.c_str());

    std::vector<double> bridge_on, bare_on, bridge_off, bare_off;
    for (int r = 1; r <= rounds; r++) {
        bridge_on.push_back(run_bridge(c, true, r));
        bare_on.push_back(run_bare(c, true, r));
        bridge_off.push_back(run_bridge(c, false, r));
        bare_off.push_back(run_bare(c, false, r));
    }

    double bon = bench::median(bridge_on), aon = bench::median(bare_on);
    double boff = bench::median(bridge_off), aoff = bench::median(bare_off);
    // Disk speed drifts; the ratio within each round pairs runs made
    // seconds apart.
    auto round_ratios = [](const std::vector<double> &a, const std::vector<double> &b) {
        std::vector<double> r;
        for (size_t i = 0; i < a.size() && i < b.size(); i++)
            if (b[i] > 0)
                r.push_back(a[i] / b[i]);
        return bench::median(r);
    };
    std::printf("\nmedians over %d rounds:\n", rounds);
    std::printf("  save-mt on : bridge %7.1f rows/s  bare loop (BEGIN, SELECT, DELETE, COMMIT, "
                "INSERT) %7.1f rows/s  bridge/bare %.2f (median of the per-round ratios %.2f)\n",
                bon, aon, aon > 0 ? bon / aon : 0, round_ratios(bridge_on, bare_on));
    std::printf("  save-mt off: bridge %7.1f rows/s  bare loop (BEGIN, SELECT, DELETE, COMMIT) "
                "        %7.1f rows/s  bridge/bare %.2f (median of the per-round ratios %.2f)\n",
                boff, aoff, aoff > 0 ? boff / aoff : 0, round_ratios(bridge_off, bare_off));

    if (keep)
        std::printf("kept %s\n", c.dir.c_str());
    else
        std::filesystem::remove_all(c.dir);
    return 0;
}
