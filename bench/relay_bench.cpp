// Relay throughput and round trip through the real tablegate executable,
// with MT logging off and on, in one run on the disk under the scratch
// directory ($TMPDIR, else /tmp; the run names the file system it is on).
//
// Three bridges run side by side as child processes, each with a generated
// configuration, its own database file with empty tables (their feeders
// idle) and its own fake core on 127.0.0.1, which takes the feeder's
// connection (acknowledging any sms) and then the relay's core connection
// once the fake front-end has connected to the bridge:
//   (a) save-mt off;
//   (b) save-mt on, log-commit-interval = 50 (--interval): a log-writer
//       thread commits the queued MT rows in batches;
//   (c) save-mt on, log-commit-interval unset (0, one commit per message);
//       shorter runs, since every message waits for the disk.
// Measured over one relay:
//   - pipelined: the front-end writes sms frames with 200-byte bodies as
//     fast as it can, the core counts them (and checks each body arrives
//     unchanged); messages per second from the first write to the last
//     arrival. Rounds alternate (a) and (b) and print the ratio (b)/(a) of
//     each round. After every round of (b) the benchmark waits until the
//     log table holds every row sent so far (it polls max(rowid), which
//     counts the rows since no row is ever deleted), prints how long after
//     the last arrival the last row was committed and the rate from the
//     first write to that commit, then counts the rows. Then the
//     database's ceiling for (b): the same rows through the writer's own
//     batched SQL in a bare loop (32-row INSERTs, every column bound per
//     row, 5000 rows per commit, a fresh file in the same directory), with
//     the ratio of (b) to it and to the smaller of it and (a);
//   - round trip: the front-end sends one sms, the core answers it with an
//     ack, which the bridge relays back; p50 and p99 of the time until the
//     front-end has it, one at a time, and the p50 of its two halves
//     (front-end write to core arrival, ack write to front-end arrival).
//     Blocks of (a) and (b) alternate.
// For reference, with (a) only: the same traffic sent directly from a second
// front-end socket to the fake core, and through a plain forwarder (two
// threads of this process copying bytes, no parsing), which shows what two
// extra hops between threads cost on this machine. With (c): the bare log
// INSERT alone, the store's INSERT of the same row on a file in the same
// directory, once per message in autocommit mode, and (the disk's ceiling
// for a batching writer) in transactions of 5000 rows.
// After the bridges stop, the log table of each is counted against the sms
// sent through it. Nothing is asserted.
//
// Flags (env in brackets): --messages=N pipelined messages per round for (a)
// and (b), default 200000 [RELAY_BENCH_MESSAGES]; --slow-messages=N the same
// for (c), default 1000 [RELAY_BENCH_SLOW_MESSAGES]; --rounds=N pipelined
// rounds of (a) and (b), default 3; --round-trips=N round trips in all for
// (a) and for (b), default 2000, in --rt-blocks=N alternating blocks,
// default 4, after 200 unrecorded ones each; --slow-round-trips=N for (c),
// default 300; --interval=MS the log-commit-interval of (b), default 50;
// --body-size=N, default 200; --verbosity=N the bridges' -v, default 1;
// --keep keeps the scratch directory; --status-port=N opens status ports N,
// N+1 and N+2 on (a), (b) and (c), for bench/scrape_load.py to scrape while
// the benchmark runs. TABLEGATE_BIN names the directory of
// the executable when it is not next to this one.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/statfs.h>
#include <thread>
#include <vector>

#include "basekit/basekit.h"
#include "basekit/log.h"
#include "bench/bridge_bench_support.h"

namespace {

const std::string log_table = "sent";
const std::string insert_table = "outbox";
constexpr long rt_warmup = 200;
constexpr long bare_batch = 5000;
// Rows to one multi-row INSERT in the bare batched loop, as the log
// writer's store runs them.
constexpr long bare_per_statement = 32;

struct Options {
    long messages, slow_messages, round_trips, slow_round_trips, interval;
    int rounds, rt_blocks, verbosity;
    long body_size;
    long status_port; // first of three status ports, for (a), (b), (c); 0: off
    bool keep;
};

// One way from a front-end socket to a core socket (through the bridge or
// not), with a reader on each end.
struct Path {
    const char *name;
    int fe_fd, core_fd;
    bench::FrameReader fe_in, core_in;
    Path(const char *n, int fe, int core)
        : name(n), fe_fd(fe), core_fd(core), fe_in(fe), core_in(core)
    {
    }
};

// A minimal relay for reference: two threads in this process copying bytes
// between a front-end socket and a core socket with blocking reads and
// writes, nothing else. Its round trip shows what two extra hops between
// threads cost on this machine, whatever the relay does with the bytes.
class PlainForwarder {
public:
    // Listens for the front-end and connects to the core at `core_port`.
    explicit PlainForwarder(int core_port) : core_port_(core_port)
    {
        lfd_ = bench::listen_loopback(&port_);
    }

    int port() const { return port_; }

    // Takes the front-end waiting on port(), connects to the core and starts
    // copying both ways.
    void start()
    {
        fe_ = bench::accept_within(lfd_, 5.0, "the front-end of the plain forwarder");
        core_ = bench::connect_loopback(core_port_, 5.0);
        up_ = std::thread(pump, fe_, core_);
        down_ = std::thread(pump, core_, fe_);
    }

    // Call after the front-end and core ends have been closed.
    void stop()
    {
        up_.join();
        down_.join();
        close(fe_);
        close(core_);
        close(lfd_);
        lfd_ = -1;
    }

    ~PlainForwarder()
    {
        if (lfd_ >= 0)
            close(lfd_);
    }

private:
    static void pump(int from, int to)
    {
        std::vector<char> buf(65536);
        for (;;) {
            ssize_t n = read(from, buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || !bench::send_all(to, buf.data(), static_cast<size_t>(n)))
                break;
        }
        shutdown(to, SHUT_WR);
    }

    int core_port_, port_ = 0, lfd_ = -1, fe_ = -1, core_ = -1;
    std::thread up_, down_;
};

// The frame to send, a block of copies of it, and its body for checking.
struct Traffic {
    std::string body, framed, block;
    long per_block;
};

struct PipelineResult {
    double rate;
    long arrived, altered;
    double first_write, last_arrival;
};

// Writes `count` frames as fast as the socket takes them while the core end
// counts them; messages per second from the first write to the last arrival.
PipelineResult pipelined(Path &p, const Traffic &t, long count)
{
    long arrived = 0, altered = 0;
    double last = 0;
    std::thread core([&] {
        std::string_view body;
        while (arrived < count && p.core_in.next(&body, 30.0)) {
            if (bench::body_kind(body) != bench::kind_sms)
                continue;
            if (body != t.body)
                altered++;
            arrived++;
        }
        last = bench::now_seconds();
    });
    double t0 = bench::now_seconds();
    for (long sent = 0; sent < count;) {
        long n = std::min(t.per_block, count - sent);
        if (!bench::send_all(p.fe_fd, t.block.data(), static_cast<size_t>(n) * t.framed.size()))
            break;
        sent += n;
    }
    core.join();
    double rate = arrived > 0 && last > t0 ? arrived / (last - t0) : 0;
    return {rate, arrived, altered, t0, last};
}

// Round-trip samples in microseconds: whole, and its two halves (front-end
// write to core arrival, core's ack write to front-end arrival; both ends
// are in this process and read the same clock).
struct Trips {
    std::vector<double> whole, up, down;
    void add(const Trips &o)
    {
        whole.insert(whole.end(), o.whole.begin(), o.whole.end());
        up.insert(up.end(), o.up.begin(), o.up.end());
        down.insert(down.end(), o.down.begin(), o.down.end());
    }
};

// `count` round trips (after `warmup` unrecorded ones): sms out, ack back;
// fewer samples when the path broke.
Trips round_trips(Path &p, const Traffic &t, long count, long warmup)
{
    long total = count + warmup;
    // When the core had each sms and when it wrote the ack.
    std::vector<std::atomic<double>> arrived(static_cast<size_t>(total)),
        answered(static_cast<size_t>(total));
    std::thread core([&] {
        std::string_view body;
        for (long i = 0; i < total && p.core_in.next(&body, 30.0);) {
            if (bench::body_kind(body) != bench::kind_sms)
                continue;
            arrived[static_cast<size_t>(i)].store(bench::now_seconds());
            std::string ack = frame(bench::ack_for(body));
            answered[static_cast<size_t>(i)].store(bench::now_seconds());
            if (!bench::send_all(p.core_fd, ack.data(), ack.size()))
                break;
            i++;
        }
    });
    Trips r;
    r.whole.reserve(static_cast<size_t>(count));
    for (long i = 0; i < total; i++) {
        double t0 = bench::now_seconds();
        if (!bench::send_all(p.fe_fd, t.framed.data(), t.framed.size()))
            break;
        std::string_view body;
        bool got = false;
        while (p.fe_in.next(&body, 30.0)) {
            if (bench::body_kind(body) == bench::kind_ack) {
                got = true;
                break;
            }
        }
        if (!got)
            break;
        double t1 = bench::now_seconds();
        if (i >= warmup) {
            // The core thread wrote both times before it sent the ack
            // that the front-end has just read.
            size_t k = static_cast<size_t>(i);
            r.whole.push_back((t1 - t0) * 1e6);
            r.up.push_back((arrived[k].load() - t0) * 1e6);
            r.down.push_back((t1 - answered[k].load()) * 1e6);
        }
    }
    core.join();
    return r;
}

// The bare log INSERT: the store's statement, prepared once, bound with
// the row that the bridge logs for `msg`, run `count` times, `per_commit`
// rows per transaction (1: autocommit). Rows per second.
double bare_insert(const std::string &path, Msg *msg, long count, long per_commit)
{
    sqlite3 *db = bench::open_db(path);
    sqlite3_busy_timeout(db, 5000);
    bench::create_tables(db, {log_table});
    std::string sql = bench::insert_sql(log_table);
    sqlite3_stmt *ins = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &ins, nullptr) !=
        SQLITE_OK)
        bench::die("prepare: " + std::string(sqlite3_errmsg(db)));
    const auto &s = msg->sms;
    auto text = [&](int pos, Octstr *os) {
        if (os == nullptr || octstr_len(os) == 0)
            sqlite3_bind_null(ins, pos);
        else
            sqlite3_bind_text(ins, pos, octstr_get_cstr(os), static_cast<int>(octstr_len(os)),
                              SQLITE_STATIC);
    };
    auto integer = [&](int pos, long v) {
        if (v == -1)
            sqlite3_bind_null(ins, pos);
        else
            sqlite3_bind_int64(ins, pos, v);
    };
    sqlite3_bind_text(ins, 1, "MT", 2, SQLITE_STATIC);
    text(2, s.sender);
    text(3, s.receiver);
    text(4, s.udhdata);
    text(5, s.msgdata);
    integer(6, s.time);
    text(7, s.smsc_id);
    text(8, s.service);
    text(9, s.account);
    integer(10, s.sms_type);
    integer(11, s.mclass);
    integer(12, s.mwi);
    integer(13, s.coding);
    integer(14, s.compress);
    integer(15, s.validity);
    integer(16, s.deferred);
    integer(17, s.dlr_mask);
    text(18, s.dlr_url);
    integer(19, s.pid);
    integer(20, s.alt_dcs);
    integer(21, s.rpi);
    text(22, s.charset);
    text(23, s.boxc_id);
    text(24, s.binfo);
    text(25, s.meta_data);
    double t0 = bench::now_seconds();
    for (long i = 0; i < count; i++) {
        if (per_commit > 1 && i % per_commit == 0)
            bench::exec_sql(db, "BEGIN IMMEDIATE");
        if (sqlite3_step(ins) != SQLITE_DONE)
            bench::die("bare INSERT: " + std::string(sqlite3_errmsg(db)));
        sqlite3_reset(ins);
        if (per_commit > 1 && (i % per_commit == per_commit - 1 || i == count - 1))
            bench::exec_sql(db, "COMMIT");
    }
    double elapsed = bench::now_seconds() - t0;
    sqlite3_finalize(ins);
    sqlite3_close(db);
    return count / elapsed;
}

// The bare batched loop of the writer's own SQL: the same row as (b) logs
// for `msg`, bound column by column for every row as the writer binds it,
// `per_statement` rows to a multi-row INSERT prepared once, `per_commit`
// rows per BEGIN IMMEDIATE ... COMMIT, on a fresh file at `path`. Rows per
// second: the database's ceiling for (b).
double bare_batched(const std::string &path, Msg *msg, long count, long per_statement,
                    long per_commit)
{
    std::remove(path.c_str());
    sqlite3 *db = bench::open_db(path);
    sqlite3_busy_timeout(db, 5000);
    bench::create_tables(db, {log_table});
    std::string one = bench::insert_sql(log_table);
    std::string tuple = one.substr(one.find(" VALUES ") + 8);
    std::string sql = one;
    for (long i = 1; i < per_statement; i++)
        sql += ", " + tuple;
    sqlite3_stmt *ins = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &ins, nullptr) !=
        SQLITE_OK)
        bench::die("prepare: " + std::string(sqlite3_errmsg(db)));
    const auto &s = msg->sms;
    int pos = 1;
    auto text = [&](Octstr *os) {
        if (os == nullptr || octstr_len(os) == 0)
            sqlite3_bind_null(ins, pos++);
        else
            sqlite3_bind_text(ins, pos++, octstr_get_cstr(os), static_cast<int>(octstr_len(os)),
                              SQLITE_STATIC);
    };
    auto integer = [&](long v) {
        if (v == -1)
            sqlite3_bind_null(ins, pos++);
        else
            sqlite3_bind_int64(ins, pos++, v);
    };
    long statements = count / per_statement;
    double t0 = bench::now_seconds();
    for (long i = 0; i < statements; i++) {
        long first = i * per_statement;
        if (first % per_commit < per_statement)
            bench::exec_sql(db, "BEGIN IMMEDIATE");
        pos = 1;
        for (long r = 0; r < per_statement; r++) {
            sqlite3_bind_text(ins, pos++, "MT", 2, SQLITE_STATIC);
            text(s.sender);
            text(s.receiver);
            text(s.udhdata);
            text(s.msgdata);
            integer(s.time);
            text(s.smsc_id);
            text(s.service);
            text(s.account);
            integer(s.sms_type);
            integer(s.mclass);
            integer(s.mwi);
            integer(s.coding);
            integer(s.compress);
            integer(s.validity);
            integer(s.deferred);
            integer(s.dlr_mask);
            text(s.dlr_url);
            integer(s.pid);
            integer(s.alt_dcs);
            integer(s.rpi);
            text(s.charset);
            text(s.boxc_id);
            text(s.binfo);
            text(s.meta_data);
        }
        if (sqlite3_step(ins) != SQLITE_DONE)
            bench::die("bare INSERT: " + std::string(sqlite3_errmsg(db)));
        sqlite3_reset(ins);
        long next = first + per_statement;
        if (next % per_commit < per_statement || i == statements - 1)
            bench::exec_sql(db, "COMMIT");
    }
    double elapsed = bench::now_seconds() - t0;
    sqlite3_finalize(ins);
    sqlite3_close(db);
    return static_cast<double>(statements * per_statement) / elapsed;
}

// The largest rowid of the log table in `db` (0 when empty): the number of
// rows written so far, since rows are only ever added.
long max_rowid(sqlite3 *db)
{
    sqlite3_stmt *st = nullptr;
    long n = -1;
    std::string sql = "SELECT coalesce(max(rowid), 0) FROM " + log_table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
}

// The mount that holds `dir`: device, file system type and options.
std::string mount_of(const std::string &dir)
{
    std::string canon = std::filesystem::weakly_canonical(dir).string();
    std::ifstream in("/proc/self/mounts");
    std::string dev, point, type, opts, best = "?", best_point;
    int a, b;
    while (in >> dev >> point >> type >> opts >> a >> b) {
        bool under = canon == point || point == "/" ||
                     (canon.compare(0, point.size(), point) == 0 && canon[point.size()] == '/');
        if (under && point.size() >= best_point.size()) {
            best_point = point;
            best = dev + " on " + point + " type " + type + " (" + opts + ")";
        }
    }
    return best;
}

// One bridge with its database, its fake core and the relay's path.
struct Setup {
    const char *label, *title;
    bool save_mt;
    long interval; // log-commit-interval; 0: not written
    std::string db, log;
    int core_lfd = -1, core_port = 0, feeder_fd = -1, fe_fd = -1, relay_fd = -1;
    std::unique_ptr<bench::Bridge> bridge;
    pid_t pid = 0;
    bench::FeederCore feeder;
    std::thread feeder_server;
    std::unique_ptr<Path> path;
    long sent = 0; // sms sent through the bridge
    std::vector<double> rates, block_p50;
    Trips trips;
};

void start(Setup &b, const Options &o, const std::string &exe, const std::string &dir)
{
    b.db = dir + "/relay-" + b.label + ".db";
    {
        sqlite3 *h = bench::open_db(b.db);
        bench::create_tables(h, {log_table, insert_table});
        sqlite3_close(h);
    }
    bench::BridgeSettings s =
        bench::bridge_settings(b.db, log_table, insert_table, b.save_mt, &b.core_lfd);
    b.core_port = s.core_port;
    std::string conf = bench::write_conf(dir + "/tablegate-" + b.label + ".conf", s);
    std::string keys;
    if (b.interval > 0)
        keys += "log-commit-interval = " + std::to_string(b.interval) + "\n";
    if (o.status_port > 0)
        keys += "status-port = " + std::to_string(o.status_port + (b.label[0] - 'a')) + "\n";
    bench::add_tablegate_keys(conf, keys);
    b.log = dir + "/tablegate-" + b.label + ".log";
    b.bridge = std::make_unique<bench::Bridge>(exe, conf, dir, b.log, o.verbosity);
    b.pid = bench::running_bridge;
    bench::started_bridges.push_back(b.pid);
    b.feeder_fd = bench::accept_within(b.core_lfd, 10.0, "the bridge's feeder");
    b.feeder_server = std::thread([&b] { b.feeder.serve(b.feeder_fd); });
    b.fe_fd = bench::connect_loopback(s.frontend_port, 10.0);
    b.relay_fd = bench::accept_within(b.core_lfd, 10.0, "the bridge's relay");
    b.path = std::make_unique<Path>("bridge", b.fe_fd, b.relay_fd);
}

// Stops the bridge; its exit status.
int stop(Setup &b)
{
    close(b.fe_fd);
    // Let the relay notice its front-end has gone and log what it has,
    // before the bridge is stopped.
    usleep(200000);
    int status = b.bridge->stop();
    std::erase(bench::started_bridges, b.pid);
    close(b.relay_fd);
    b.feeder_server.join();
    close(b.feeder_fd);
    close(b.core_lfd);
    return status;
}

void print_pipelined(const char *name, int round, const PipelineResult &r, long count)
{
    std::printf("  pipelined %-10s round %d: %10.0f msg/s  (%ld of %ld arrived%s)\n", name, round,
                r.rate, r.arrived, count,
                r.altered ? (", " + std::to_string(r.altered) + " altered").c_str() : "");
}

void print_latency(const char *name, const Trips &r, long wanted)
{
    std::printf("  round trip %-10s: p50 %8.1f us  p99 %8.1f us  (%zu of %ld samples); halves "
                "p50: front-end->core %.1f us, core->front-end %.1f us\n",
                name, bench::percentile(r.whole, 50), bench::percentile(r.whole, 99),
                r.whole.size(), wanted, bench::percentile(r.up, 50), bench::percentile(r.down, 50));
}

// After a pipelined round of a logging bridge: waits (20 s at most) until
// its log table holds every row sent so far and reports how long that took.
void await_rows(Setup &b, const PipelineResult &r, long messages)
{
    sqlite3 *db = bench::open_db(b.db);
    sqlite3_busy_timeout(db, 5000);
    double deadline = bench::now_seconds() + 20.0;
    long have = max_rowid(db);
    while (have < b.sent && bench::now_seconds() < deadline) {
        usleep(2000);
        have = max_rowid(db);
    }
    double done = bench::now_seconds();
    sqlite3_close(db);
    long rows = bench::count_rows(b.db, log_table);
    if (have < b.sent)
        std::printf("    log rows: only %ld of %ld written 20 s after the last arrival\n", have,
                    b.sent);
    else
        std::printf("    log rows: the last committed %.1f ms after the last arrival; first write "
                    "to last commit %.0f rows/s\n",
                    (done - r.last_arrival) * 1e3, messages / (done - r.first_write));
    std::printf("    log table rows %ld, sms sent through the bridge %ld: %s\n", rows, b.sent,
                rows == b.sent ? "every row present" : "MISMATCH");
}

double ratio(double x, double y) { return y > 0 ? x / y : 0; }

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    Options o;
    o.messages = bench::flag_long(argc, argv, "messages", "RELAY_BENCH_MESSAGES", 200000);
    o.slow_messages =
        bench::flag_long(argc, argv, "slow-messages", "RELAY_BENCH_SLOW_MESSAGES", 1000);
    o.rounds = static_cast<int>(bench::flag_long(argc, argv, "rounds", nullptr, 3));
    o.round_trips = bench::flag_long(argc, argv, "round-trips", nullptr, 2000);
    o.rt_blocks = static_cast<int>(bench::flag_long(argc, argv, "rt-blocks", nullptr, 4));
    o.slow_round_trips = bench::flag_long(argc, argv, "slow-round-trips", nullptr, 300);
    o.interval = bench::flag_long(argc, argv, "interval", nullptr, 50);
    o.body_size = bench::flag_long(argc, argv, "body-size", nullptr, 200);
    o.verbosity = static_cast<int>(bench::flag_long(argc, argv, "verbosity", nullptr, 1));
    o.keep = bench::flag_set(argc, argv, "keep");
    o.status_port = bench::flag_long(argc, argv, "status-port", nullptr, 0);
    if (o.messages < 1 || o.slow_messages < 1 || o.rounds < 1 || o.round_trips < 1 ||
        o.rt_blocks < 1 || o.slow_round_trips < 1 || o.interval < 1)
        bench::die("counts, rounds and the interval must be at least 1");

    basekit_init();
    log_set_output_level(GW_WARNING);
    std::atexit(bench::kill_started_bridges);
    std::string exe = bench::find_tablegate();
    std::string dir = bench::make_scratch("relay-bench");

    Msg *msg = bench::make_sms_of_size(o.body_size);
    Traffic t;
    t.body = bench::octstr_to_string(msg_pack(msg));
    t.framed = frame(t.body);
    t.per_block = std::max<long>(1, 65536 / static_cast<long>(t.framed.size()));
    for (long i = 0; i < t.per_block; i++)
        t.block += t.framed;

    std::printf("relay_bench: sms bodies of %zu bytes; (a), (b): %ld pipelined messages per round, "
                "%d rounds, %ld round trips each; (c): %ld pipelined messages, %ld round trips\n"
                "bridge %s -v %d\nscratch directory %s\n  on %s\n",
                t.body.size(), o.messages, o.rounds, o.round_trips, o.slow_messages,
                o.slow_round_trips, exe.c_str(), o.verbosity, dir.c_str(), mount_of(dir).c_str());

    Setup a, b, c;
    a.label = "a";
    a.title = "(a) save-mt off";
    a.save_mt = false;
    a.interval = 0;
    b.label = "b";
    b.title = "(b) save-mt on, log-commit-interval";
    b.save_mt = true;
    b.interval = o.interval;
    c.label = "c";
    c.title = "(c) save-mt on, log-commit-interval 0 (unset)";
    c.save_mt = true;
    c.interval = 0;
    for (Setup *s : {&a, &b, &c}) {
        start(*s, o, exe, dir);
        std::printf("%s%s: bridge pid %d, log %s\n", s->title,
                    s->interval > 0 ? (" " + std::to_string(s->interval)).c_str() : "", s->pid,
                    s->log.c_str());
    }

    // References beside (a): direct to its core, and the plain forwarder.
    int direct_fe_fd = bench::connect_loopback(a.core_port, 5.0);
    int direct_core_fd = bench::accept_within(a.core_lfd, 5.0, "the direct front-end");
    Path direct("direct", direct_fe_fd, direct_core_fd);
    PlainForwarder forwarder(a.core_port);
    int fwd_fe_fd = bench::connect_loopback(forwarder.port(), 5.0);
    forwarder.start();
    int fwd_core_fd = bench::accept_within(a.core_lfd, 5.0, "the plain forwarder");
    Path plain("plain", fwd_fe_fd, fwd_core_fd);

    std::printf("\npipelined, front-end -> core, (a) and (b) alternating\n");
    std::vector<double> round_ratio, direct_rate, plain_rate, bare_rate, ceiling_ratio;
    for (int r = 1; r <= o.rounds; r++) {
        PipelineResult ra = pipelined(*a.path, t, o.messages);
        a.sent += o.messages;
        print_pipelined("(a) off", r, ra, o.messages);
        a.rates.push_back(ra.rate);
        PipelineResult rb = pipelined(*b.path, t, o.messages);
        b.sent += o.messages;
        print_pipelined("(b) on", r, rb, o.messages);
        b.rates.push_back(rb.rate);
        await_rows(b, rb, o.messages);
        round_ratio.push_back(ratio(rb.rate, ra.rate));
        std::printf("    (b)/(a) round %d: %.3f\n", r, round_ratio.back());
        double bare =
            bare_batched(dir + "/bare-multi.db", msg, o.messages, bare_per_statement, bare_batch);
        bare_rate.push_back(bare);
        double ceiling = bare < ra.rate ? bare : ra.rate;
        ceiling_ratio.push_back(ratio(rb.rate, ceiling));
        std::printf("  bare batched INSERT  round %d: %10.0f rows/s (%ld rows to a statement, %ld "
                    "to a commit)\n",
                    r, bare, bare_per_statement, bare_batch);
        std::printf("    (b)/bare round %d: %.3f; (b)/min((a), bare) %.3f\n", r,
                    ratio(rb.rate, bare), ceiling_ratio.back());
        PipelineResult rd = pipelined(direct, t, o.messages);
        print_pipelined("direct", r, rd, o.messages);
        direct_rate.push_back(rd.rate);
        PipelineResult rp = pipelined(plain, t, o.messages);
        print_pipelined("plain", r, rp, o.messages);
        plain_rate.push_back(rp.rate);
    }
    PipelineResult rc = pipelined(*c.path, t, o.slow_messages);
    c.sent += o.slow_messages;
    print_pipelined("(c) on/0", 1, rc, o.slow_messages);
    c.rates.push_back(rc.rate);
    double bare1 = bare_insert(dir + "/bare-autocommit.db", msg, o.slow_messages, 1);
    double bare_n = bare_insert(dir + "/bare-batched.db", msg, o.messages, bare_batch);
    std::printf("  bare log INSERT, autocommit:          %10.0f rows/s  (%ld rows)\n", bare1,
                o.slow_messages);
    std::printf("  bare log INSERT, %ld rows per commit: %10.0f rows/s  (%ld rows)\n", bare_batch,
                bare_n, o.messages);

    std::printf("\nround trips, one at a time, (a) and (b) in %d alternating blocks\n",
                o.rt_blocks);
    Trips us_direct, us_plain;
    for (int k = 0; k < o.rt_blocks; k++) {
        long n = o.round_trips / o.rt_blocks + (k < o.round_trips % o.rt_blocks ? 1 : 0);
        long w = k == 0 ? rt_warmup : 0;
        for (Setup *s : {&a, &b}) {
            Trips v = round_trips(*s->path, t, n, w);
            s->sent += n + w;
            s->block_p50.push_back(bench::percentile(v.whole, 50));
            s->trips.add(v);
        }
        us_direct.add(round_trips(direct, t, n, w));
        us_plain.add(round_trips(plain, t, n, w));
    }
    c.trips = round_trips(*c.path, t, o.slow_round_trips, 20);
    c.sent += o.slow_round_trips + 20;
    print_latency("(a) off", a.trips, o.round_trips);
    print_latency("(b) on", b.trips, o.round_trips);
    print_latency("(c) on/0", c.trips, o.slow_round_trips);
    print_latency("direct", us_direct, o.round_trips);
    print_latency("plain", us_plain, o.round_trips);
    std::vector<double> block_ratio;
    for (size_t k = 0; k < a.block_p50.size(); k++)
        block_ratio.push_back(ratio(b.block_p50[k], a.block_p50[k]));

    close(direct_fe_fd);
    close(direct_core_fd);
    close(fwd_fe_fd);
    close(fwd_core_fd);
    forwarder.stop();

    std::printf("\nstopping the bridges\n");
    long rows[3];
    int k = 0;
    for (Setup *s : {&a, &b, &c}) {
        int status = stop(*s);
        rows[k] = bench::count_rows(s->db, log_table);
        long want = s->save_mt ? s->sent : 0;
        std::printf("  %s: exit status %d; log table rows %ld, sms sent through the bridge %ld "
                    "(rows expected %ld: %s)\n",
                    s->label, status, rows[k], s->sent, want,
                    rows[k] == want ? "equal" : "NOT EQUAL");
        k++;
    }

    double ma = bench::median(a.rates), mb = bench::median(b.rates);
    const std::vector<double> &aw = a.trips.whole, &bw = b.trips.whole, &cw = c.trips.whole;
    double a50 = bench::percentile(aw, 50), b50 = bench::percentile(bw, 50);
    double a99 = bench::percentile(aw, 99), b99 = bench::percentile(bw, 99);
    double au = bench::percentile(a.trips.up, 50), bu = bench::percentile(b.trips.up, 50);
    double ad = bench::percentile(a.trips.down, 50), bd = bench::percentile(b.trips.down, 50);
    std::printf("\nsummary (medians over %d pipelined rounds; latency over all samples)\n",
                o.rounds);
    std::printf("  throughput (a) save-mt off                  %10.0f msg/s\n", ma);
    std::printf("  throughput (b) save-mt on, interval %-4ld    %10.0f msg/s\n", o.interval, mb);
    std::printf("  throughput (c) save-mt on, interval 0       %10.0f msg/s\n", c.rates[0]);
    std::printf("  (b)/(a) %.3f (median of the per-round ratios %.3f); (b)/(c) %.1f\n",
                ratio(mb, ma), bench::median(round_ratio), ratio(mb, c.rates[0]));
    std::printf("  bare batched INSERT %.0f rows/s; (b)/bare %.3f; (b)/min((a), bare) %.3f "
                "(median of the per-round ratios)\n",
                bench::median(bare_rate), ratio(mb, bench::median(bare_rate)),
                bench::median(ceiling_ratio));
    std::printf("  (b) log table rows after stop %ld of %ld sent: %s\n", rows[1], b.sent,
                rows[1] == b.sent ? "every row present" : "MISMATCH");
    std::printf("  round trip p50: (a) %.1f us, (b) %.1f us, (b)/(a) %.3f (median of the "
                "per-block ratios %.3f); (c) %.1f us\n",
                a50, b50, ratio(b50, a50), bench::median(block_ratio), bench::percentile(cw, 50));
    std::printf("  round trip p99: (a) %.1f us, (b) %.1f us, (b)/(a) %.3f; (c) %.1f us\n", a99, b99,
                ratio(b99, a99), bench::percentile(cw, 99));
    std::printf("  round trip halves p50: front-end->core (a) %.1f us, (b) %.1f us, (b)-(a) %.1f "
                "us; core->front-end (a) %.1f us, (b) %.1f us, (b)-(a) %.1f us\n",
                au, bu, bu - au, ad, bd, bd - ad);
    std::printf("  reference: direct %.0f msg/s, round trip p50 %.1f us; plain forwarder %.0f "
                "msg/s, round trip p50 %.1f us\n",
                bench::median(direct_rate), bench::percentile(us_direct.whole, 50),
                bench::median(plain_rate), bench::percentile(us_plain.whole, 50));

    msg_destroy(msg);
    if (o.keep)
        std::printf("kept %s\n", dir.c_str());
    else
        std::filesystem::remove_all(dir);
    basekit_shutdown();
    return 0;
}
