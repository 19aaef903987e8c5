// How long a row that another program inserts into an empty insert table
// takes to reach the core, at about one row a second, and what an idle
// bridge costs. For each store (SQLite on a file in the scratch directory;
// PostgreSQL when libpq's environment names a server, e.g. under
// scripts/with-postgres) and each of two settings, the defaults and the
// settings examples/tablegate.conf recommends (empty-table-wait 10, the
// acknowledged mode, the log writer; on PostgreSQL notify-channel with its
// trigger), rounds alternate between
//
//   the ceiling: a bare loop in this process that reads the insert table
//     with one statement at the same interval as the bridge looks (one
//     second by default, empty-table-wait with the recommended settings),
//     taking the row as the store does, and
//   the bridge: the real executable with a fake core that acknowledges
//     every message,
//
// each time inserting rows one at a time from a connection of its own,
// 0.8 to 1.2 s apart, and timing each from its commit to its arrival.
// Then the CPU time of the idle bridge with the recommended settings over
// 10 s, from /proc/<pid>/stat. It prints medians and 99th percentiles and
// asserts nothing about speed.
//
//   --rows=N     rows per setting and side, split over the rounds (60)
//   --rounds=N   rounds per setting (2)
//   --idle=S     seconds of the idle measurement (10)
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "basekit/basekit.h"
#include "bench/bridge_bench_support.h"
#include "tablegate/tablegate_pgsql.h"
#include "tablegate/tablegate_sqlite3.h"

namespace {

const std::string log_table = "lat_log";
const std::string insert_table = "lat_insert";

// The times at which rows reached whoever takes them, in arrival order.
class Arrivals {
public:
    void note()
    {
        std::lock_guard<std::mutex> lock(mu_);
        times_.push_back(bench::now_seconds());
    }
    // The arrival time of row `n` (counted from 0), waiting up to `seconds`;
    // -1 when it did not come.
    double wait_for(size_t n, double seconds)
    {
        double deadline = bench::now_seconds() + seconds;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (times_.size() > n)
                    return times_[n];
            }
            if (bench::now_seconds() > deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

private:
    std::mutex mu_;
    std::vector<double> times_;
};

// One store kind: inserting a row as another program would, taking one as
// the bare loop does, and the bridge's configuration.
struct Store {
    const char *name;
    std::function<void()> reset;
    std::function<double()> insert; // the moment the commit returned
    std::function<bool()> take;     // one row taken?
    std::function<std::string(int core_port, bool recommended)> conf;
};

// ---- SQLite -------------------------------------------------------------------

struct SqliteSide {
    std::string path;
    sqlite3 *inserter = nullptr;
    sqlite3 *taker = nullptr;

    void reset()
    {
        sqlite3_close(inserter);
        sqlite3_close(taker);
        std::remove(path.c_str());
        inserter = bench::open_db(path);
        bench::create_tables(inserter, {log_table, insert_table});
        taker = bench::open_db(path);
        // The bridge's log writer and its own takes share the file.
        sqlite3_busy_timeout(inserter, 5000);
        sqlite3_busy_timeout(taker, 5000);
    }
    double insert()
    {
        bench::exec_sql(inserter, "INSERT INTO " + insert_table +
                                      " (receiver, msgdata) VALUES ('+4700', 'latency')");
        return bench::now_seconds();
    }
    // The store's take: the first row, deleted, in one write transaction.
    bool take()
    {
        bench::exec_sql(taker, "BEGIN IMMEDIATE");
        sqlite3_stmt *st = nullptr;
        std::string sql = "SELECT sql_id FROM " + insert_table + " ORDER BY sql_id LIMIT 1";
        sqlite3_prepare_v2(taker, sql.c_str(), -1, &st, nullptr);
        bool got = sqlite3_step(st) == SQLITE_ROW;
        long id = got ? (long)sqlite3_column_int64(st, 0) : 0;
        sqlite3_finalize(st);
        if (got)
            bench::exec_sql(taker, "DELETE FROM " + insert_table +
                                       " WHERE sql_id = " + std::to_string(id));
        bench::exec_sql(taker, "COMMIT");
        return got;
    }
};

// ---- PostgreSQL ---------------------------------------------------------------------

struct PgSide {
    PGconn *inserter = nullptr;
    PGconn *taker = nullptr;

    static PGconn *connect()
    {
        PGconn *c = PQconnectdb("");
        if (PQstatus(c) != CONNECTION_OK)
            bench::die(std::string("libpq: ") + PQerrorMessage(c));
        PQsetNoticeProcessor(
            c, [](void *, const char *) {}, nullptr);
        return c;
    }
    static PGresult *exec(PGconn *c, const std::string &sql)
    {
        PGresult *r = PQexec(c, sql.c_str());
        ExecStatusType st = PQresultStatus(r);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
            bench::die(sql + ": " + PQresultErrorMessage(r));
        return r;
    }
    void reset()
    {
        if (inserter == nullptr) {
            inserter = connect();
            taker = connect();
        }
        PQclear(exec(inserter, "DROP TABLE IF EXISTS " + log_table + ", " + insert_table));
        for (const std::string &name : {log_table, insert_table}) {
            Octstr *table = octstr_create(name.c_str());
            Octstr *sql = tablegate_pgsql_create_sql(table);
            PQclear(exec(inserter, octstr_get_cstr(sql)));
            octstr_destroy(sql);
            octstr_destroy(table);
        }
    }
    double insert()
    {
        PQclear(exec(inserter, "INSERT INTO " + insert_table +
                                   " (receiver, msgdata) VALUES ('+4700', 'latency')"));
        return bench::now_seconds();
    }
    // The store's take of the default mode: one statement.
    bool take()
    {
        PGresult *r = exec(taker, "DELETE FROM " + insert_table +
                                      " WHERE sql_id = (SELECT sql_id FROM " + insert_table +
                                      " ORDER BY sql_id LIMIT 1 FOR UPDATE SKIP LOCKED) "
                                      "RETURNING sql_id");
        bool got = PQntuples(r) > 0;
        PQclear(r);
        return got;
    }
};

std::string tablegate_keys(int core_port, bool recommended)
{
    std::string keys =
        "group = tablegate\ncorehub-host = 127.0.0.1\ncorehub-port = " + std::to_string(core_port) +
        "\ntextgate-port = " + std::to_string(bench::free_port()) +
        "\nbox-deny-ip = \"*.*.*.*\"\nbox-allow-ip = \"127.0.0.1\"\n"
        "textgate-id = bench\nid = db\nsql-log-table = " +
        log_table + "\nsql-insert-table = " + insert_table + "\n";
    if (recommended)
        keys += "empty-table-wait = 10\nack-window = 1000\nlimit-per-cycle = 100\n"
                "log-commit-interval = 50\n";
    return keys + "\n";
}

// ---- The measurement ----------------------------------------------------------------

struct Figures {
    std::vector<double> ceiling, bridge;
    double idle_cpu = -1;
};

// Inserts `rows` rows about a second apart and returns each one's time from
// its commit to its arrival in `arrivals` (counted from `first`).
std::vector<double> feed(Store &store, Arrivals &arrivals, long rows, std::mt19937 &rng)
{
    std::uniform_real_distribution<double> gap(0.8, 1.2);
    std::vector<double> got;
    for (long n = 0; n < rows; ++n) {
        std::this_thread::sleep_for(std::chrono::duration<double>(gap(rng)));
        double committed = store.insert();
        double arrived = arrivals.wait_for(static_cast<size_t>(n), 10.0);
        if (arrived < 0)
            bench::die(std::string(store.name) + ": a row did not arrive within 10 s");
        got.push_back(arrived - committed);
    }
    return got;
}

std::vector<double> run_ceiling(Store &store, double interval, long rows, std::mt19937 &rng)
{
    Arrivals arrivals;
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop.load()) {
            if (store.take())
                arrivals.note();
            else
                std::this_thread::sleep_for(std::chrono::duration<double>(interval));
        }
    });
    std::vector<double> got = feed(store, arrivals, rows, rng);
    stop = true;
    poller.join();
    return got;
}

// CPU seconds (user and system) the process `pid` has used so far.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Fields after the command: state is the 3rd field; utime the 14th.
    std::vector<std::string> fields;
    size_t pos = close + 2;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        fields.push_back(text.substr(pos, end - pos));
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    if (fields.size() < 13)
        return -1;
    double ticks = atof(fields[11].c_str()) + atof(fields[12].c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<double> run_bridge(Store &store, bool recommended, long rows, std::mt19937 &rng,
                               const std::string &exe, const std::string &dir, double idle,
                               double *idle_cpu)
{
    int lfd = -1;
    int port = 0;
    lfd = bench::listen_loopback(&port);
    std::string conf = dir + "/latency.conf";
    {
        std::ofstream out(conf);
        out << store.conf(port, recommended);
    }
    bench::Bridge bridge(exe, conf, dir, dir + "/latency.log", 1);
    pid_t pid = bench::running_bridge;
    int fd = bench::accept_within(lfd, 30.0, "the feeder's core connection");
    Arrivals arrivals;
    std::atomic<bool> identified{false};
    std::thread core([&] {
        bench::FrameReader reader(fd);
        std::string_view body;
        while (reader.next(&body, 3600.0)) {
            uint32_t kind = bench::body_kind(body);
            if (kind == bench::kind_admin)
                identified = true;
            if (kind != bench::kind_sms)
                continue;
            arrivals.note();
            std::string ack = bench::ack_for(body);
            std::string frame;
            bench::put_be32(frame, static_cast<uint32_t>(ack.size()));
            frame += ack;
            bench::send_all(fd, frame.data(), frame.size());
        }
    });
    for (int i = 0; i < 300 && !identified.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Past the start: the feeder has found the table empty and waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<double> got = feed(store, arrivals, rows, rng);
    if (idle > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        double before = cpu_seconds(pid);
        double t0 = bench::now_seconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(idle));
        *idle_cpu = (cpu_seconds(pid) - before) / (bench::now_seconds() - t0);
    }
    bridge.stop();
    shutdown(fd, SHUT_RDWR);
    core.join();
    close(fd);
    close(lfd);
    return got;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void print_row(const char *store, const char *setting, const Figures &f)
{
    double c50 = percentile(f.ceiling, 0.5) * 1000, c99 = percentile(f.ceiling, 0.99) * 1000;
    double b50 = percentile(f.bridge, 0.5) * 1000, b99 = percentile(f.bridge, 0.99) * 1000;
    printf("  %-10s %-12s ceiling p50 %7.1f ms p99 %7.1f ms | bridge p50 %7.1f ms p99 %7.1f "
           "ms (%zu rows) | bridge/ceiling p50 %.2f p99 %.2f\n",
           store, setting, c50, c99, b50, b99, f.bridge.size(), c50 > 0 ? b50 / c50 : 0,
           c99 > 0 ? b99 / c99 : 0);
    if (f.idle_cpu >= 0)
        printf("  %-10s %-12s idle bridge: %.3f %% of a core\n", store, setting, f.idle_cpu * 100);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    long rows = bench::flag_long(argc, argv, "rows", "LATENCY_BENCH_ROWS", 60);
    long rounds = bench::flag_long(argc, argv, "rounds", nullptr, 2);
    double idle = (double)bench::flag_long(argc, argv, "idle", nullptr, 10);
    basekit_init();
    std::string exe = bench::find_tablegate();
    std::string dir = bench::make_scratch("latency-bench");
    std::mt19937 rng(27);

    SqliteSide lite{dir + "/latency.db"};
    PgSide pg;
    std::vector<Store> stores;
    stores.push_back({"SQLite", [&] { lite.reset(); }, [&] { return lite.insert(); },
                      [&] { return lite.take(); },
                      [&](int port, bool recommended) {
                          return tablegate_keys(port, recommended) +
                                 "group = sqlite3-connection\nid = db\ndatabase = " + lite.path +
                                 "\nmax-connections = 2\n";
                      }});
    if (std::getenv("PGHOST") != nullptr || std::getenv("PGPORT") != nullptr)
        stores.push_back(
            {"PostgreSQL", [&] { pg.reset(); }, [&] { return pg.insert(); },
             [&] { return pg.take(); },
             [&](int port, bool recommended) {
                 return tablegate_keys(port, recommended) +
                        "group = pgsql-connection\nid = db\nmax-connections = 4\n" +
                        (recommended ? "notify-channel = lat_rows\nnotify-trigger = true\n" : "");
             }});
    else
        printf("latency_bench: PGHOST/PGPORT unset, PostgreSQL left out (run it under "
               "scripts/with-postgres)\n");

    printf("latency_bench: %ld rows per setting and side in %ld alternating rounds, a row every "
           "0.8-1.2 s\n",
           rows, rounds);
    for (Store &store : stores) {
        for (bool recommended : {false, true}) {
            const char *setting = recommended ? "recommended" : "defaults";
            double interval = recommended ? 0.010 : 1.0;
            store.reset();
            Figures f;
            long per_round = (rows + rounds - 1) / rounds;
            for (long r = 0; r < rounds; ++r) {
                std::vector<double> c = run_ceiling(store, interval, per_round, rng);
                bool last = r == rounds - 1;
                std::vector<double> b = run_bridge(store, recommended, per_round, rng, exe, dir,
                                                   last && recommended ? idle : 0, &f.idle_cpu);
                printf("  %-10s %-12s round %ld: ceiling p50 %.1f ms, bridge p50 %.1f ms\n",
                       store.name, setting, r + 1, percentile(c, 0.5) * 1000,
                       percentile(b, 0.5) * 1000);
                f.ceiling.insert(f.ceiling.end(), c.begin(), c.end());
                f.bridge.insert(f.bridge.end(), b.begin(), b.end());
            }
            print_row(store.name, setting, f);
        }
    }
    return 0;
}
