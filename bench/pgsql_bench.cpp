// Feeder throughput on PostgreSQL in the acknowledged mode (ack-window
// 1000, limit-per-cycle 100, save-mt on, log-commit-interval 50): rows per
// second from a pre-filled insert table to the core through one and
// through three real tablegate processes on the same insert table, each
// with its own fake core that answers every sms at once with an ack
// (bench::FeederCore). Beside them, in the same run, a bare libpq loop
// doing the store's SQL for the same rows: claim 100 rows with the store's
// claiming UPDATE ... RETURNING, then in one transaction delete them and
// write their 100 MT rows with one multi-row INSERT.
//
// The time of a bridge run goes from the first sms at any core to the
// moment the insert table is seen empty (polled every 2 ms); every row must
// then be logged once. The server is the one the PG* variables name (run it
// under pg_virtualenv: `pg_virtualenv build/bin/pgsql_bench`).
//
// Rounds alternate (bare loop, one bridge, three bridges, bare loop, ...);
// the summary prints the median of each and the ratios.
//
// Then the status port's depth sample: the insert table is filled with
// --depth-rows rows once, and in alternating rounds of 20 samples each the
// store's insert_depth (through a store made as a bridge makes it) is timed
// against a bare `SELECT 1` round trip, the ceiling, and the earlier
// sample's full count beside them; medians in microseconds.
//
// Flags: --rows=N (default 30000; env PGSQL_BENCH_ROWS), --rounds=N (3),
// --depth-rows=N (1000000; 0: no depth part), --verbosity=N (the bridges'
// -v, default 1). TABLEGATE_BIN names the directory of the executable when
// it is not next to this one. Nothing is asserted.
#include <cstdio>
#include <cstring>
#include <libpq-fe.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "basekit/basekit.h"
#include "basekit/cfg.h"
#include "basekit/list.h"
#include "basekit/log.h"
#include "bench/bridge_bench_support.h"
#include "tablegate/tablegate_pgsql.h"
#include "tests/support/store_conf.h"

namespace {

const std::string log_table = "bench_log";
const std::string insert_table = "bench_insert";

PGconn *connect_db()
{
    PGconn *c = PQconnectdb("");
    if (PQstatus(c) != CONNECTION_OK)
        bench::die(std::string("libpq: ") + PQerrorMessage(c));
    PQsetNoticeProcessor(
        c, [](void *, const char *) {}, nullptr);
    return c;
}

PGresult *must(PGconn *c, PGresult *res, const char *what)
{
    ExecStatusType st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        bench::die(std::string(what) + ": " + PQresultErrorMessage(res));
    (void)c;
    return res;
}

void exec(PGconn *c, const std::string &sql)
{
    PQclear(must(c, PQexec(c, sql.c_str()), sql.c_str()));
}

long count(PGconn *c, const std::string &table)
{
    PGresult *r = must(c, PQexec(c, ("SELECT count(*) FROM " + table).c_str()), "count");
    long n = atol(PQgetvalue(r, 0, 0));
    PQclear(r);
    return n;
}

// Whether `table` has no row: the drain check, polled every 2 ms, which
// stops at the first row rather than counting them all.
bool is_empty(PGconn *c, const std::string &table)
{
    PGresult *r =
        must(c, PQexec(c, ("SELECT NOT EXISTS (SELECT 1 FROM " + table + ")").c_str()), "is_empty");
    bool empty = strcmp(PQgetvalue(r, 0, 0), "t") == 0;
    PQclear(r);
    return empty;
}

// The store's own tables (made by a bridge's configure in the same way).
void reset_tables(PGconn *c)
{
    exec(c, "DROP TABLE IF EXISTS " + log_table + ", " + insert_table);
    for (const std::string &t : {log_table, insert_table}) {
        Octstr *name = octstr_create(t.c_str());
        Octstr *sql = tablegate_pgsql_create_sql(name);
        exec(c, octstr_get_cstr(sql));
        octstr_destroy(sql);
        octstr_destroy(name);
    }
    exec(c, "ALTER TABLE " + insert_table +
                " ADD COLUMN tablegate_claim VARCHAR(255) NULL, ADD COLUMN "
                "tablegate_claim_until TIMESTAMPTZ NULL");
    Octstr *name = octstr_create(insert_table.c_str());
    List *indexes = tablegate_pgsql_claim_index_sql(name);
    for (long i = 0; i < gwlist_len(indexes); i++)
        exec(c, octstr_get_cstr(static_cast<Octstr *>(gwlist_get(indexes, i))));
    gwlist_destroy(indexes, octstr_destroy_item);
    octstr_destroy(name);
}

// `n` rows of a typical outgoing message (not timed).
void prefill(PGconn *c, long n)
{
    exec(c, "INSERT INTO " + insert_table +
                " (momt, sender, receiver, msgdata, time, smsc_id, service, sms_type, coding, "
                "dlr_mask, dlr_url, charset, validity) SELECT 'MT', '4915112345', '+4917' || i, "
                "'Your+code+is+' || i || '.+Valid+for+10+minutes.', 1700000000, 'smsc1', "
                "'bench', 2, 0, 31, 'http://127.0.0.1/dlr?id=' || i, 'UTF-8', 60 FROM "
                "generate_series(1, " +
                std::to_string(n) + ") i");
    exec(c, "ANALYZE " + insert_table);
}

// The column list of the log rows and the store's claiming statement.
const char *log_columns = "momt, sender, receiver, udhdata, msgdata, \"time\", smsc_id, service, "
                          "account, sms_type, mclass, mwi, coding, compress, validity, deferred, "
                          "dlr_mask, dlr_url, pid, alt_dcs, rpi, charset, boxc_id, binfo, "
                          "meta_data";

double bare_loop(PGconn *c, long rows)
{
    Octstr *quoted = octstr_format("\"%s\"", insert_table.c_str());
    Octstr *claim_sql = tablegate_pgsql_claim_sql(quoted);
    const std::string claim = octstr_get_cstr(claim_sql);
    octstr_destroy(claim_sql);
    octstr_destroy(quoted);
    const std::string del =
        "DELETE FROM " + insert_table + " WHERE sql_id = ANY($1::bigint[]) RETURNING sql_id";
    double start = bench::now_seconds();
    long done = 0;
    while (done < rows) {
        const char *cp[4] = {"bare", "60", "100", "{}"};
        PGresult *r =
            must(c, PQexecParams(c, claim.c_str(), 4, nullptr, cp, nullptr, nullptr, 0), "claim");
        int n = PQntuples(r);
        if (n == 0) {
            PQclear(r);
            break;
        }
        std::string ids = "{";
        std::string ins =
            std::string("INSERT INTO ") + log_table + " (" + log_columns + ") VALUES ";
        std::vector<std::string> vals;
        int p = 1;
        for (int i = 0; i < n; ++i) {
            ids += (i ? "," : "") + std::string(PQgetvalue(r, i, 0));
            ins += i ? ", (" : "(";
            for (int col = 0; col < 25; ++col) {
                ins += (col ? ", $" : "$") + std::to_string(p++);
                // Columns 1..27 of the result without sql_id and id.
                int src = col + 1 + (col >= 9 ? 1 : 0);
                vals.push_back(PQgetisnull(r, i, src) ? std::string() : PQgetvalue(r, i, src));
            }
            ins += ")";
        }
        ids += "}";
        PQclear(r);
        std::vector<const char *> pv;
        for (const std::string &v : vals)
            pv.push_back(v.empty() ? nullptr : v.c_str());
        exec(c, "BEGIN");
        const char *dp[1] = {ids.c_str()};
        PQclear(must(c, PQexecParams(c, del.c_str(), 1, nullptr, dp, nullptr, nullptr, 0), "del"));
        PQclear(must(c,
                     PQexecParams(c, ins.c_str(), static_cast<int>(pv.size()), nullptr, pv.data(),
                                  nullptr, nullptr, 0),
                     "insert"));
        exec(c, "COMMIT");
        done += n;
    }
    double span = bench::now_seconds() - start;
    return done / span;
}

std::string write_conf(const std::string &path, int core_port)
{
    std::ofstream out(path);
    out << "group = tablegate\ncorehub-host = 127.0.0.1\ncorehub-port = " << core_port
        << "\ntextgate-port = " << bench::free_port()
        << "\nbox-deny-ip = \"*.*.*.*\"\nbox-allow-ip = \"127.0.0.1\"\ntextgate-id = bench\n"
        << "save-mt = true\nid = pg\nsql-log-table = " << log_table
        << "\nsql-insert-table = " << insert_table
        << "\nack-window = 1000\nlimit-per-cycle = 100\nlog-commit-interval = 50\n\n"
        << "group = pgsql-connection\nid = pg\nmax-connections = 4\n";
    return path;
}

// Rows per second of `bridges` bridges on the table of `rows` rows.
double run_bridges(PGconn *c, const std::string &exe, const std::string &dir, int bridges,
                   long rows, int verbosity)
{
    reset_tables(c);
    prefill(c, rows);
    bench::FleetRun run = bench::run_fleet(bridges, rows, exe, dir, verbosity, write_conf,
                                           [c] { return is_empty(c, insert_table); });
    long logged = count(c, log_table);
    printf("  %d bridge(s): sms per core%s, MT rows %ld of %ld%s\n", bridges, run.per_core.c_str(),
           logged, rows, run.drained ? "" : " (did not drain in 120 s)");
    return run.rows_per_second;
}

// Microseconds of one call of `f`, the median of `n`.
template <typename F> double median_us(int n, F f)
{
    std::vector<double> t;
    for (int i = 0; i < n; i++) {
        double start = bench::now_seconds();
        f();
        t.push_back((bench::now_seconds() - start) * 1e6);
    }
    return bench::median(t);
}

// The depth sample against a bare round trip on a table of `rows` rows.
void depth_part(PGconn *c, const std::string &dir, long rows, int rounds)
{
    reset_tables(c);
    prefill(c, rows);
    std::string conf = "group = tablegate\nid = pg\nsql-log-table = " + log_table +
                       "\nsql-insert-table = " + insert_table +
                       "\n\ngroup = pgsql-connection\nid = pg\n";
    Cfg *cfg = read_store_conf(dir + "/depth.conf", conf);
    if (cfg == nullptr)
        bench::die("cannot read the depth part's configuration");
    TableStoreOps *store = tablegate_init_pgsql(cfg);
    store_configure(store, cfg);
    long oldest = 0;
    long depth = store_insert_depth(store, &oldest);
    std::vector<double> ceiling, sample, counted;
    for (int r = 0; r < rounds; r++) {
        ceiling.push_back(median_us(20, [c] { PQclear(PQexec(c, "SELECT 1")); }));
        sample.push_back(median_us(20, [store, &oldest] { store_insert_depth(store, &oldest); }));
        counted.push_back(median_us(3, [c] {
            PQclear(PQexec(c, ("SELECT count(*), min(CASE WHEN \"time\" > 0 THEN \"time\" END) "
                               "FROM " +
                               insert_table)
                                  .c_str()));
        }));
    }
    store_close(store);
    cfg_destroy(cfg);
    printf("depth sample, %ld rows (it reads %ld, oldest time %ld), %d rounds:\n", rows, depth,
           oldest, rounds);
    printf("  bare SELECT 1 round trip:        %9.0f us\n", bench::median(ceiling));
    printf("  the store's insert_depth:        %9.0f us (%.2f x the round trip)\n",
           bench::median(sample), bench::median(sample) / bench::median(ceiling));
    printf("  a full count (the earlier one):  %9.0f us\n", bench::median(counted));
}

} // namespace

int main(int argc, char **argv)
{
    long rows = bench::flag_long(argc, argv, "rows", "PGSQL_BENCH_ROWS", 30000);
    int rounds = static_cast<int>(bench::flag_long(argc, argv, "rounds", nullptr, 3));
    long depth_rows = bench::flag_long(argc, argv, "depth-rows", nullptr, 1000000);
    int verbosity = static_cast<int>(bench::flag_long(argc, argv, "verbosity", nullptr, 1));
    basekit_init();
    log_set_output_level(GW_WARNING);
    std::string exe = bench::find_tablegate();
    std::string dir = bench::make_scratch("pgsql-bench");
    PGconn *c = connect_db();
    printf("pgsql_bench: %ld rows, %d rounds, server %d, ack-window 1000, limit-per-cycle 100, "
           "save-mt, log-commit-interval 50\n",
           rows, rounds, PQserverVersion(c));

    std::vector<double> bare, one, three;
    for (int r = 0; r < rounds; r++) {
        reset_tables(c);
        prefill(c, rows);
        bare.push_back(bare_loop(c, rows));
        one.push_back(run_bridges(c, exe, dir, 1, rows, verbosity));
        three.push_back(run_bridges(c, exe, dir, 3, rows, verbosity));
        printf("  round %d: bare %.0f, one %.0f, three %.0f rows/s\n", r + 1, bare.back(),
               one.back(), three.back());
    }
    double b = bench::median(bare), o = bench::median(one), t = bench::median(three);
    printf("bare libpq loop (claim 100, delete + 100 MT rows per transaction): %8.0f rows/s\n", b);
    printf("one bridge:                                                     %8.0f rows/s "
           "(%.2f x the bare loop)\n",
           o, b > 0 ? o / b : 0);
    printf("three bridges together:                                         %8.0f rows/s "
           "(%.2f x one bridge)\n",
           t, o > 0 ? t / o : 0);
    if (depth_rows > 0)
        depth_part(c, dir, depth_rows, rounds);
    PQfinish(c);
    std::filesystem::remove_all(dir);
    basekit_shutdown();
    return 0;
}
