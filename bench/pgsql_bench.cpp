// Feeder throughput on PostgreSQL in the acknowledged mode (ack-window
// 1000, limit-per-cycle 100, save-mt on, log-commit-interval 50): rows per
// second from a pre-filled insert table to the core through one and
// through three real tablegate processes on the same insert table, each
// with its own fake core that answers every sms at once with an ack
// (bench::FeederCore). Beside them, in the same run, the ceiling: a bare
// libpq loop doing the store's SQL for the same rows, prepared as the
// store prepares it: claim 100 rows with the store's claiming UPDATE ...
// RETURNING, then delete them and write their 100 MT rows in the store's
// one settling statement. And, for reference, the loop of the statements
// the store ran before: the claim unprepared, then BEGIN, DELETE, one
// multi-row INSERT and COMMIT.
//
// The time of a bridge run goes from the first sms at any core to the
// moment the insert table is seen empty (polled every 2 ms, through the
// end of the log table's key until it holds as many rows: drained());
// every row must then be logged once. The server is the one the PG*
// variables name (run it under pg_virtualenv: `pg_virtualenv
// build/bin/pgsql_bench`, or scripts/with-postgres).
//
// Rounds alternate (the earlier statements, the bare loop, one bridge,
// three bridges, the earlier statements, ...); each round prints its
// figures and its ratios (one bridge to the bare loop of the same round,
// three bridges to one), the summary the median of each and of the ratios.
//
// Then the status port's depth sample: the insert table is filled with
// --depth-rows rows once, and in alternating rounds of 20 samples each the
// store's insert_depth (through a store made as a bridge makes it) is timed
// against a bare `SELECT 1` round trip, the ceiling, and the earlier
// sample's full count beside them; medians in microseconds.
//
// Flags: --rows=N (default 30000; env PGSQL_BENCH_ROWS), --rounds=N (3),
// --depth-rows=N (1000000; 0: no depth part), --verbosity=N (the bridges'
// -v, default 1), --skip-bare, --skip-one, --skip-three (leave a kind of
// run out, to profile the others alone). TABLEGATE_BIN names the
// directory of the executable when it is not next to this one. Nothing is
// asserted.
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

// Whether `table` has no row, stopping at the first row rather than
// counting them all.
bool is_empty(PGconn *c, const std::string &table)
{
    PGresult *r =
        must(c, PQexec(c, ("SELECT NOT EXISTS (SELECT 1 FROM " + table + ")").c_str()), "is_empty");
    bool empty = strcmp(PQgetvalue(r, 0, 0), "t") == 0;
    PQclear(r);
    return empty;
}

// The drain check of a bridge run, polled every 2 ms: whether the insert
// table is empty once the log table may hold a row for each of the `rows`
// rows. Until then it reads only the end of the log table's primary key (a
// row's delete and its MT row commit together, so the insert table cannot
// be empty before), for the scan of the insert table, which passes the
// rows deleted before it, would otherwise take a share of the server from
// the bridges that the bare loop does not pay.
bool drained(PGconn *c, long rows)
{
    PGresult *r = must(c, PQexec(c, ("SELECT coalesce(max(sql_id), 0) FROM " + log_table).c_str()),
                       "drained");
    long logged = atol(PQgetvalue(r, 0, 0));
    PQclear(r);
    return logged >= rows && is_empty(c, insert_table);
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

// The statements the store ran before its settlement became one: the
// claim unprepared, then BEGIN, a DELETE, one multi-row INSERT of the log
// rows and COMMIT; a reference beside the ceiling.
double bare_loop_four_statements(PGconn *c, long rows)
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

// Appends `value` to an array literal as a quoted element.
void append_element(std::string &array, const char *value)
{
    array += '"';
    for (const char *p = value; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\')
            array += '\\';
        array += *p;
    }
    array += '"';
}

// The ceiling: the store's own two statements, prepared as the store
// prepares them: claim 100 rows, then delete them and write their 100 MT
// rows in one statement, the log rows' values in one array per column.
double bare_loop(PGconn *c, long rows)
{
    Octstr *quoted = octstr_format("\"%s\"", insert_table.c_str());
    Octstr *claim_sql = tablegate_pgsql_claim_sql(quoted);
    Octstr *log_quoted = octstr_format("\"%s\"", log_table.c_str());
    Octstr *settle_sql = tablegate_pgsql_settle_sql(quoted, log_quoted);
    PQclear(must(c, PQprepare(c, "claim", octstr_get_cstr(claim_sql), 4, nullptr), "prepare"));
    PQclear(must(c, PQprepare(c, "settle", octstr_get_cstr(settle_sql), 27, nullptr), "prepare"));
    octstr_destroy(settle_sql);
    octstr_destroy(log_quoted);
    octstr_destroy(claim_sql);
    octstr_destroy(quoted);
    double start = bench::now_seconds();
    long done = 0;
    while (done < rows) {
        const char *cp[4] = {"bare", "60", "100", "{}"};
        PGresult *r = must(c, PQexecPrepared(c, "claim", 4, cp, nullptr, nullptr, 0), "claim");
        int n = PQntuples(r);
        if (n == 0) {
            PQclear(r);
            break;
        }
        // $1 and $2: the rows' sql_id; $3..$27: the 25 written columns,
        // columns 1..27 of the result without sql_id and id.
        std::vector<std::string> arrays(27, "{");
        for (int i = 0; i < n; ++i) {
            for (std::string &a : arrays)
                if (i > 0)
                    a += ',';
            arrays[0] += PQgetvalue(r, i, 0);
            arrays[1] += PQgetvalue(r, i, 0);
            for (int col = 0; col < 25; ++col) {
                int src = col + 1 + (col >= 9 ? 1 : 0);
                if (PQgetisnull(r, i, src))
                    arrays[col + 2] += "NULL";
                else
                    append_element(arrays[col + 2], PQgetvalue(r, i, src));
            }
        }
        PQclear(r);
        std::vector<const char *> pv;
        for (std::string &a : arrays) {
            a += '}';
            pv.push_back(a.c_str());
        }
        PQclear(must(c, PQexecPrepared(c, "settle", 27, pv.data(), nullptr, nullptr, 0), "settle"));
        done += n;
    }
    double span = bench::now_seconds() - start;
    exec(c, "DEALLOCATE ALL");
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
                                           [c, rows] { return drained(c, rows); });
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

    bool skip_bare = bench::flag_set(argc, argv, "skip-bare");
    bool skip_one = bench::flag_set(argc, argv, "skip-one");
    bool skip_three = bench::flag_set(argc, argv, "skip-three");
    std::vector<double> before, bare, one, three, ratio_one, ratio_three;
    for (int r = 0; r < rounds; r++) {
        if (!skip_bare) {
            reset_tables(c);
            prefill(c, rows);
            before.push_back(bare_loop_four_statements(c, rows));
            reset_tables(c);
            prefill(c, rows);
            bare.push_back(bare_loop(c, rows));
        } else {
            before.push_back(0);
            bare.push_back(0);
        }
        one.push_back(skip_one ? 0 : run_bridges(c, exe, dir, 1, rows, verbosity));
        three.push_back(skip_three ? 0 : run_bridges(c, exe, dir, 3, rows, verbosity));
        ratio_one.push_back(bare.back() > 0 ? one.back() / bare.back() : 0);
        ratio_three.push_back(one.back() > 0 ? three.back() / one.back() : 0);
        printf("  round %d: four statements %.0f, bare %.0f, one %.0f (%.2f), three %.0f (%.2f) "
               "rows/s\n",
               r + 1, before.back(), bare.back(), one.back(), ratio_one.back(), three.back(),
               ratio_three.back());
    }
    double b = bench::median(bare), o = bench::median(one), t = bench::median(three);
    printf("bare libpq loop, the earlier four statements per 100 rows:     %8.0f rows/s\n",
           bench::median(before));
    printf("bare libpq loop (claim 100, then delete + 100 MT rows in one statement, both "
           "prepared): %8.0f rows/s\n",
           b);
    printf("one bridge:                                                     %8.0f rows/s "
           "(%.2f x the bare loop; per round, median %.2f)\n",
           o, b > 0 ? o / b : 0, bench::median(ratio_one));
    printf("three bridges together:                                         %8.0f rows/s "
           "(%.2f x one bridge; per round, median %.2f)\n",
           t, o > 0 ? t / o : 0, bench::median(ratio_three));
    if (depth_rows > 0)
        depth_part(c, dir, depth_rows, rounds);
    PQfinish(c);
    std::filesystem::remove_all(dir);
    basekit_shutdown();
    return 0;
}
