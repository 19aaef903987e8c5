// Feeder throughput on MariaDB in the acknowledged mode (ack-window 1000,
// limit-per-cycle 100, save-mt on, log-commit-interval 50): rows per second
// from a pre-filled insert table to the core through one and through three
// real tablegate processes on the same insert table, each with its own fake
// core that answers every sms at once with an ack (bench::FeederCore).
// Beside them, in the same run, a bare loop over the MariaDB C API doing the
// store's statements for the same rows, prepared once per connection and
// kept as the store keeps them: claim 100 rows (the claiming UPDATE ...
// ORDER BY sql_id LIMIT 100 on its own, then the read of the rows by the
// claim's tag), then in one transaction delete them (DELETE ... RETURNING
// sql_id) and write their 100 MT rows with the store's multi-row INSERTs.
//
// The time of a bridge run goes from the first sms at any core to the
// moment the insert table is seen empty (polled every 2 ms); every row must
// then be logged once. The server is the one the TABLEGATE_MYSQL_HOST,
// _PORT, _USER, _PASSWORD and _DATABASE variables name (run it under
// scripts/with-mariadb: `scripts/with-mariadb build/bin/mysql_bench`).
//
// Rounds alternate (bare loop, one bridge, three bridges, bare loop, ...);
// the summary prints the median of each and the ratios: one bridge against
// the bare loop, three bridges against one. Then the status
// port's depth sample: the insert table is filled with --depth-rows rows
// once, and in alternating rounds of 20 samples each the store's
// insert_depth (through a store made as a bridge makes it) is timed
// against a bare `SELECT 1` round trip, the ceiling, with the earlier
// sample's full count beside them; medians in microseconds.
//
// Flags: --rows=N (default 30000; env MYSQL_BENCH_ROWS), --rounds=N (3),
// --depth-rows=N (1000000; 0: no depth part), --verbosity=N (the
// bridges' -v, default 1), --keep (leave the scratch directory with the
// configurations and the bridges' logs). TABLEGATE_BIN names the directory
// of the executable when it is not next to this one. Nothing is asserted.
#include <cstdio>
#include <map>
#include <memory>
#include <mysql.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "basekit/basekit.h"
#include "basekit/cfg.h"
#include "basekit/log.h"
#include "bench/bridge_bench_support.h"
#include "tablegate/tablegate_mysql.h"
#include "tests/support/store_conf.h"

namespace {

const std::string log_table = "bench_log";
const std::string insert_table = "bench_insert";

// Seconds a claim of the bare loop and of the bridges runs.
constexpr long claim_seconds = 60;
// Rows per claim: the bridges' limit-per-cycle.
constexpr long batch = 100;

// The server's settings, from the environment that scripts/with-mariadb sets.
struct Server {
    std::string host, user, password, database;
    unsigned port = 0;
};

std::string env_or_die(const char *name)
{
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0')
        bench::die(std::string(name) + " is not set: run under scripts/with-mariadb (or set the "
                                       "TABLEGATE_MYSQL_* variables)");
    return v;
}

Server server_from_env()
{
    Server s;
    s.host = env_or_die("TABLEGATE_MYSQL_HOST");
    s.port = static_cast<unsigned>(std::atol(env_or_die("TABLEGATE_MYSQL_PORT").c_str()));
    s.user = env_or_die("TABLEGATE_MYSQL_USER");
    s.password = env_or_die("TABLEGATE_MYSQL_PASSWORD");
    s.database = env_or_die("TABLEGATE_MYSQL_DATABASE");
    return s;
}

MYSQL *connect_db(const Server &s)
{
    MYSQL *c = mysql_init(nullptr);
    if (c == nullptr)
        bench::die("mysql_init");
    if (mysql_real_connect(c, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                           s.database.c_str(), s.port, nullptr, 0) == nullptr)
        bench::die(std::string("mysql_real_connect: ") + mysql_error(c));
    if (mysql_set_character_set(c, "utf8mb4") != 0)
        bench::die(std::string("utf8mb4: ") + mysql_error(c));
    // The session of the store's connections.
    for (const char *setup :
         {"SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED", "SET time_zone = '+00:00'",
          "SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@sql_mode, ''), 'STRICT_TRANS_TABLES')"})
        if (mysql_query(c, setup) != 0)
            bench::die(std::string(setup) + ": " + mysql_error(c));
    return c;
}

void exec(MYSQL *c, const std::string &sql)
{
    if (mysql_real_query(c, sql.data(), sql.size()) != 0)
        bench::die(sql.substr(0, 60) + ": " + mysql_error(c));
    // A statement that returns rows here has them dropped.
    if (MYSQL_RES *r = mysql_store_result(c))
        mysql_free_result(r);
}

long count(MYSQL *c, const std::string &table)
{
    std::string sql = "SELECT count(*) FROM " + table;
    if (mysql_real_query(c, sql.data(), sql.size()) != 0)
        bench::die("count: " + std::string(mysql_error(c)));
    MYSQL_RES *r = mysql_store_result(c);
    MYSQL_ROW row = r ? mysql_fetch_row(r) : nullptr;
    if (row == nullptr || row[0] == nullptr)
        bench::die("count: no row");
    long n = std::atol(row[0]);
    mysql_free_result(r);
    return n;
}

// Whether `table` has no row: a look at its first key, far cheaper than a
// count that the polling would repeat every 2 ms beside the bridges.
bool is_empty(MYSQL *c, const std::string &table)
{
    std::string sql = "SELECT 1 FROM " + table + " LIMIT 1";
    if (mysql_real_query(c, sql.data(), sql.size()) != 0)
        bench::die("poll: " + std::string(mysql_error(c)));
    MYSQL_RES *r = mysql_store_result(c);
    if (r == nullptr)
        bench::die("poll: " + std::string(mysql_error(c)));
    bool empty = mysql_num_rows(r) == 0;
    mysql_free_result(r);
    return empty;
}

// The store's own tables, made as its configure makes them (the bridges
// then find them complete).
void reset_tables(MYSQL *c)
{
    exec(c, "DROP TABLE IF EXISTS " + log_table + ", " + insert_table);
    for (const std::string &t : {log_table, insert_table}) {
        Octstr *name = octstr_create(t.c_str());
        Octstr *sql = tablegate_mysql_create_sql(name);
        exec(c, octstr_get_cstr(sql));
        octstr_destroy(sql);
        octstr_destroy(name);
    }
    exec(c,
         "ALTER TABLE " + insert_table +
             " ADD COLUMN tablegate_claim VARCHAR(255) NULL, ADD COLUMN "
             "tablegate_claim_until DATETIME(6) NULL, ADD INDEX tablegate_claim (tablegate_claim)");
}

// `n` rows of a typical outgoing message (not timed).
void prefill(MYSQL *c, long n)
{
    exec(c, "INSERT INTO " + insert_table +
                " (momt, sender, receiver, msgdata, `time`, smsc_id, service, sms_type, coding, "
                "dlr_mask, dlr_url, charset, validity) SELECT 'MT', '4915112345', "
                "CONCAT('+4917', seq), CONCAT('Your+code+is+', seq, '.+Valid+for+10+minutes.'), "
                "1700000000, 'smsc1', 'bench', 2, 0, 31, CONCAT('http://127.0.0.1/dlr?id=', seq), "
                "'UTF-8', 60 FROM seq_1_to_" +
                std::to_string(n));
    exec(c, "ANALYZE TABLE " + insert_table);
}

// `name` quoted as the store quotes identifiers.
std::string quoted(const char *name)
{
    Octstr *raw = octstr_create(name);
    Octstr *q = tablegate_mysql_quote_ident(raw);
    std::string s = octstr_get_cstr(q);
    octstr_destroy(q);
    octstr_destroy(raw);
    return s;
}

// The store's column lists: every column (its SELECT) and the columns a log
// row writes (not sql_id, not the unused ones), each quoted.
std::string column_list(bool log_row)
{
    std::string list;
    for (int i = 0; i < store_column_count; ++i) {
        StoreColumnKind kind = store_columns[i].kind;
        if (log_row && (kind == STORE_COL_ROWID || kind == STORE_COL_UNUSED))
            continue;
        list += (list.empty() ? "" : ", ") + quoted(store_columns[i].name);
    }
    return list;
}

// "(?, ..., ?)" lists as the store writes them: " IN (?, ?)" and "(?, ?)".
std::string marks(long n)
{
    std::string s;
    for (long i = 0; i < n; ++i)
        s += i ? ", ?" : "?";
    return s;
}

// The values of a log row.
int log_column_count_of_store()
{
    int n = 0;
    for (int i = 0; i < store_column_count; ++i)
        n += store_columns[i].kind != STORE_COL_ROWID && store_columns[i].kind != STORE_COL_UNUSED;
    return n;
}
const int log_column_count = log_column_count_of_store();

// The store's list sizes: a power of two, padded with the last value.
long padded_size(long n)
{
    long size = 1;
    while (size < n)
        size *= 2;
    return size;
}

// A bound value, of the types the store binds.
struct Value {
    enum Type { null, integer, text, bytes } type = null;
    long long number = 0;
    const std::string *data = nullptr; // borrowed
    unsigned long length = 0;
};

// The prepared statements of one connection, each prepared at its first
// use and kept, as the store's connections keep theirs.
class Statements {
public:
    explicit Statements(MYSQL *c) : c_(c) {}
    ~Statements()
    {
        for (auto &[sql, st] : kept_)
            mysql_stmt_close(st);
    }
    Statements(const Statements &) = delete;
    Statements &operator=(const Statements &) = delete;

    // Runs `sql` with `values`; the statement, its result (if any) still to
    // be fetched.
    MYSQL_STMT *execute(const std::string &sql, std::vector<Value> &values)
    {
        MYSQL_STMT *st = prepared(sql);
        binds_.assign(values.size(), MYSQL_BIND{});
        for (size_t i = 0; i < values.size(); ++i) {
            Value &v = values[i];
            MYSQL_BIND &b = binds_[i];
            switch (v.type) {
            case Value::null:
                b.buffer_type = MYSQL_TYPE_NULL;
                break;
            case Value::integer:
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &v.number;
                break;
            case Value::text:
            case Value::bytes:
                b.buffer_type = v.type == Value::text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
                b.buffer = const_cast<char *>(v.data->data());
                v.length = static_cast<unsigned long>(v.data->size());
                b.buffer_length = v.length;
                b.length = &v.length;
                break;
            }
        }
        if (values.size() != mysql_stmt_param_count(st))
            bench::die(sql.substr(0, 60) + ": " + std::to_string(values.size()) + " values for " +
                       std::to_string(mysql_stmt_param_count(st)));
        if (!values.empty() && mysql_stmt_bind_param(st, binds_.data()) != 0)
            fail(st, sql, "bind");
        if (mysql_stmt_execute(st) != 0)
            fail(st, sql, "execute");
        return st;
    }

    [[noreturn]] static void fail(MYSQL_STMT *st, const std::string &sql, const char *what)
    {
        bench::die(sql.substr(0, 60) + ": " + what + ": " + mysql_stmt_error(st));
    }

private:
    MYSQL_STMT *prepared(const std::string &sql)
    {
        auto found = kept_.find(sql);
        if (found != kept_.end())
            return found->second;
        MYSQL_STMT *st = mysql_stmt_init(c_);
        if (st == nullptr)
            bench::die("mysql_stmt_init");
        if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0)
            fail(st, sql, "prepare");
        kept_.emplace(sql, st);
        return st;
    }

    MYSQL *c_;
    std::map<std::string, MYSQL_STMT *> kept_;
    std::vector<MYSQL_BIND> binds_;
};

// One cell of a fetched row.
struct Cell {
    std::string text;
    bool null = false;
};

// Bare loop: the store's statements of the acknowledged mode over the C API
// for every row of the insert table, `batch` rows at a time, with the
// store's statement texts, value types, list padding and INSERT sizes:
//   the claiming UPDATE ... WHERE <free> ORDER BY sql_id LIMIT ?; the
//   SELECT of the rows WHERE tablegate_claim = <the claim's tag>
//   START TRANSACTION; DELETE ... WHERE sql_id IN (...) RETURNING sql_id;
//   the multi-row INSERTs of the log rows; COMMIT
// Each row's values go back as they were read: text as text, udhdata as
// bytes, integers as integers, empty and NULL as NULL.
double bare_loop(MYSQL *c, long rows)
{
    const std::string ins = quoted(insert_table.c_str());
    const std::string log = quoted(log_table.c_str());
    const std::string claim =
        "UPDATE " + ins +
        " SET tablegate_claim = ?, tablegate_claim_until = NOW(6) + INTERVAL ? SECOND WHERE "
        "tablegate_claim_until IS NULL OR tablegate_claim_until < NOW(6) ORDER BY sql_id LIMIT ?";
    const std::string window = "SELECT " + column_list(false) + " FROM " + ins +
                               " WHERE tablegate_claim = ? ORDER BY sql_id";
    const std::string delete_head = "DELETE FROM " + ins + " WHERE sql_id IN (";
    const std::string insert_head = "INSERT INTO " + log + " (" + column_list(true) + ") VALUES ";
    long claims = 0;
    std::string tag;
    const std::string mt = "MT";

    // The result buffers of the window SELECT, every column as text.
    constexpr unsigned long cell_size = 4096;
    const int columns = store_column_count;
    std::vector<std::vector<char>> buffers(columns, std::vector<char>(cell_size));
    std::vector<unsigned long> lengths(columns);
    std::vector<my_bool> nulls(columns), truncated(columns);
    std::vector<MYSQL_BIND> result(columns);
    for (int i = 0; i < columns; ++i) {
        result[i] = MYSQL_BIND{};
        result[i].buffer_type = MYSQL_TYPE_STRING;
        result[i].buffer = buffers[i].data();
        result[i].buffer_length = cell_size;
        result[i].length = &lengths[i];
        result[i].is_null = &nulls[i];
        result[i].error = &truncated[i];
    }

    Statements statements(c);
    std::vector<long long> ids;
    std::vector<std::vector<Cell>> fetched;
    std::vector<Value> values;
    // The values of an sql_id list padded as the store pads it.
    auto add_ids = [&](long n) {
        for (long i = 0; i < padded_size(n); ++i) {
            Value v;
            v.type = Value::integer;
            v.number = ids[static_cast<size_t>(i < n ? i : n - 1)];
            values.push_back(v);
        }
    };
    auto text_value = [](const Cell &cell, Value::Type type) {
        Value v;
        if (!cell.null && !cell.text.empty()) {
            v.type = type;
            v.data = &cell.text;
        }
        return v;
    };

    double start = bench::now_seconds();
    long done = 0;
    while (done < rows) {
        ids.clear();
        fetched.clear();
        values.clear();
        tag = "bare/" + std::to_string(++claims);
        Value v;
        v.type = Value::text;
        v.data = &tag;
        values.push_back(v);
        v.type = Value::integer;
        v.number = claim_seconds;
        values.push_back(v);
        v.number = batch;
        values.push_back(v);
        MYSQL_STMT *upd = statements.execute(claim, values);
        if (mysql_stmt_affected_rows(upd) == 0)
            break;
        values.resize(1);
        MYSQL_STMT *sel = statements.execute(window, values);
        if (mysql_stmt_bind_result(sel, result.data()) != 0)
            Statements::fail(sel, window, "bind result");
        for (;;) {
            int f = mysql_stmt_fetch(sel);
            if (f == MYSQL_NO_DATA)
                break;
            if (f != 0)
                Statements::fail(sel, window, f == MYSQL_DATA_TRUNCATED ? "truncated" : "fetch");
            std::vector<Cell> row(columns);
            for (int i = 0; i < columns; ++i) {
                row[i].null = nulls[i];
                if (!nulls[i])
                    row[i].text.assign(buffers[i].data(), lengths[i]);
            }
            ids.push_back(std::atoll(row[0].text.c_str()));
            fetched.push_back(std::move(row));
        }
        mysql_stmt_free_result(sel);
        long n = static_cast<long>(ids.size());
        if (n == 0)
            break;

        exec(c, "START TRANSACTION");
        values.clear();
        add_ids(n);
        // The settlement deletes the rows it takes and reads which it
        // deleted (those get their log rows).
        {
            MYSQL_STMT *del = statements.execute(
                delete_head + marks(padded_size(n)) + ") RETURNING sql_id", values);
            if (mysql_stmt_store_result(del) != 0)
                Statements::fail(del, delete_head, "store result");
            mysql_stmt_free_result(del);
        }
        // INSERTs of the largest power of two of rows left, as the store
        // splits them (100 rows: 64, 32, 4).
        for (long i = 0; i < n;) {
            long take = 1;
            while (take * 2 <= n - i)
                take *= 2;
            std::string sql = insert_head;
            values.clear();
            for (long r = 0; r < take; ++r) {
                sql += (r ? ", (" : "(") + marks(log_column_count) + ")";
                const std::vector<Cell> &row = fetched[static_cast<size_t>(i + r)];
                for (int col = 0; col < store_column_count; ++col) {
                    const StoreColumn &sc = store_columns[col];
                    const Cell &cell = row[col];
                    if (sc.kind == STORE_COL_MOMT) {
                        Value m;
                        m.type = Value::text;
                        m.data = &mt;
                        values.push_back(m);
                    } else if (sc.kind == STORE_COL_INTEGER) {
                        Value num;
                        if (!cell.null) {
                            num.type = Value::integer;
                            num.number = std::atoll(cell.text.c_str());
                        }
                        values.push_back(num);
                    } else if (sc.kind == STORE_COL_OCTSTR) {
                        bool bytes = std::strncmp(sc.sqlite_type, "BLOB", 4) == 0;
                        values.push_back(text_value(cell, bytes ? Value::bytes : Value::text));
                    }
                }
            }
            statements.execute(sql, values);
            i += take;
        }
        exec(c, "COMMIT");
        done += n;
    }
    double span = bench::now_seconds() - start;
    return done / span;
}

std::string write_conf(const std::string &path, int core_port, const Server &s)
{
    std::ofstream out(path);
    out << "group = tablegate\ncorehub-host = 127.0.0.1\ncorehub-port = " << core_port
        << "\ntextgate-port = " << bench::free_port()
        << "\nbox-deny-ip = \"*.*.*.*\"\nbox-allow-ip = \"127.0.0.1\"\ntextgate-id = bench\n"
        << "save-mt = true\nid = my\nsql-log-table = " << log_table
        << "\nsql-insert-table = " << insert_table
        << "\nack-window = 1000\nlimit-per-cycle = " << batch << "\nlog-commit-interval = 50\n\n"
        << "group = mysql-connection\nid = my\nhost = " << s.host << "\nport = " << s.port
        << "\nusername = " << s.user << "\npassword = " << s.password
        << "\ndatabase = " << s.database
        << "\nmax-connections = 4\nclaim-timeout = " << claim_seconds << "\n";
    out.close();
    // The file holds the server's password.
    chmod(path.c_str(), 0600);
    return path;
}

// Rows per second of `bridges` bridges on the table of `rows` rows.
double run_bridges(MYSQL *c, const Server &s, const std::string &exe, const std::string &dir,
                   int bridges, long rows, int verbosity)
{
    reset_tables(c);
    prefill(c, rows);
    bench::FleetRun run = bench::run_fleet(
        bridges, rows, exe, dir, verbosity,
        [&s](const std::string &path, int port) { return write_conf(path, port, s); },
        [c] { return is_empty(c, insert_table); });
    long logged = count(c, log_table);
    printf("  %d bridge(s): sms per core%s, MT rows logged %ld of %ld%s%s\n", bridges,
           run.per_core.c_str(), logged, rows, run.drained ? "" : " (did not drain in 120 s)",
           run.bad_ack ? " (an sms could not be acknowledged)" : "");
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
void depth_part(MYSQL *c, const Server &s, const std::string &dir, long rows, int rounds)
{
    reset_tables(c);
    prefill(c, rows);
    std::string conf = "group = tablegate\nid = my\nsql-log-table = " + log_table +
                       "\nsql-insert-table = " + insert_table +
                       "\n\ngroup = mysql-connection\nid = my\nhost = " + s.host +
                       "\nport = " + std::to_string(s.port) + "\nusername = " + s.user +
                       "\npassword = " + s.password + "\ndatabase = " + s.database + "\n";
    Cfg *cfg = read_store_conf(dir + "/depth.conf", conf);
    if (cfg == nullptr)
        bench::die("cannot read the depth part's configuration");
    TableStoreOps *store = tablegate_init_mysql(cfg);
    store_configure(store, cfg);
    long oldest = 0;
    long depth = store_insert_depth(store, &oldest);
    const std::string full = "SELECT COUNT(*), MIN(CASE WHEN `time` > 0 THEN `time` END) FROM " +
                             quoted(insert_table.c_str());
    std::vector<double> ceiling, sample, counted;
    for (int r = 0; r < rounds; r++) {
        ceiling.push_back(median_us(20, [c] {
            if (mysql_query(c, "SELECT 1") == 0)
                mysql_free_result(mysql_store_result(c));
        }));
        sample.push_back(median_us(20, [store, &oldest] { store_insert_depth(store, &oldest); }));
        counted.push_back(median_us(3, [c, &full] {
            if (mysql_query(c, full.c_str()) == 0)
                mysql_free_result(mysql_store_result(c));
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
    long rows = bench::flag_long(argc, argv, "rows", "MYSQL_BENCH_ROWS", 30000);
    int rounds = static_cast<int>(bench::flag_long(argc, argv, "rounds", nullptr, 3));
    long depth_rows = bench::flag_long(argc, argv, "depth-rows", nullptr, 1000000);
    int verbosity = static_cast<int>(bench::flag_long(argc, argv, "verbosity", nullptr, 1));
    bool keep = bench::flag_set(argc, argv, "keep");
    if (rows <= 0)
        bench::die("--rows must be positive");
    Server server = server_from_env();
    basekit_init();
    log_set_output_level(GW_WARNING);
    std::string exe = bench::find_tablegate();
    std::string dir = bench::make_scratch("mysql-bench");
    MYSQL *c = connect_db(server);
    printf("mysql_bench: %ld rows, server %s, ack-window 1000, limit-per-cycle %ld, save-mt, "
           "log-commit-interval 50\n",
           rows, mysql_get_server_info(c), batch);

    std::vector<double> bare, one, three;
    for (int r = 0; r < rounds; r++) {
        reset_tables(c);
        prefill(c, rows);
        bare.push_back(bare_loop(c, rows));
        long bare_logged = count(c, log_table);
        printf("  bare loop: %.0f rows/s, MT rows logged %ld of %ld\n", bare.back(), bare_logged,
               rows);
        fflush(stdout);
        one.push_back(run_bridges(c, server, exe, dir, 1, rows, verbosity));
        three.push_back(run_bridges(c, server, exe, dir, 3, rows, verbosity));
        printf("  round %d: bare %.0f, one %.0f, three %.0f rows/s\n", r + 1, bare.back(),
               one.back(), three.back());
        fflush(stdout);
    }
    double b = bench::median(bare), o = bench::median(one), t = bench::median(three);
    printf("bare C API loop (the store's statements, 100 rows a cycle):       %8.0f rows/s\n", b);
    printf("one bridge:                                                       %8.0f rows/s "
           "(%.2f x the bare loop)\n",
           o, b > 0 ? o / b : 0);
    printf("three bridges together:                                           %8.0f rows/s "
           "(%.2f x one bridge)\n",
           t, o > 0 ? t / o : 0);
    if (depth_rows > 0)
        depth_part(c, server, dir, depth_rows, rounds);
    mysql_close(c);
    if (keep)
        printf("configurations and bridge logs kept in %s\n", dir.c_str());
    else
        std::filesystem::remove_all(dir);
    basekit_shutdown();
    return 0;
}
