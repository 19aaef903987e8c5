// Relay throughput and round trip through the real tablegate executable,
// each beside the same traffic sent directly from the fake front-end to the
// fake core in the same run.
//
// The bridge runs as a child process with a generated configuration in a
// scratch directory and an empty insert table (its feeder idles). A fake
// core on 127.0.0.1 takes the feeder's connection (acknowledging any sms),
// then the relay's own core connection after the fake front-end connects
// to the bridge, then a direct connection from a second front-end socket.
// Measured, with MT logging off and then on (save-mt), over both paths:
//   - pipelined: the front-end writes sms frames with 200-byte bodies as
//     fast as it can, the core counts them (and checks each body arrives
//     unchanged); messages per second from the first write to the last
//     arrival;
//   - round trip: the front-end sends one sms, the core answers it with an
//     ack, which the bridge relays back; p50 and p99 of the time until the
//     front-end has it.
// With MT logging off a third path serves as a reference: a plain forwarder
// (two threads of this process copying bytes, no parsing), which shows what
// two extra hops between threads cost on this machine.
// With MT logging on it also times the bare log INSERT alone: the store's
// INSERT of the same row, autocommit, once per message, on a file in the
// same directory, prepared once and also compiled per row (as the store
// compiles it). Rounds alternate the paths; the summary prints medians and
// ratios. Nothing is asserted.
//
// Flags (env in brackets): --messages=N pipelined messages per round with MT
// logging off, default 200000 [RELAY_BENCH_MESSAGES]; --mt-messages=N the
// same with MT logging on, default 1000 [RELAY_BENCH_MT_MESSAGES];
// --round-trips=N per round, default 10000; --mt-round-trips=N, default 300;
// --rounds=N rounds with MT logging off, default 3; --mt-rounds=N, default 4;
// --body-size=N, default 200; --verbosity=N the bridge's -v, default 1;
// --keep keeps the scratch directory. TABLEGATE_BIN names the directory of
// the executable when it is not next to this one.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "basekit/basekit.h"
#include "basekit/log.h"
#include "bench/bridge_bench_support.h"

namespace {

const std::string log_table = "sent";
const std::string insert_table = "outbox";

struct Options {
    long messages, mt_messages, round_trips, mt_round_trips;
    int rounds, mt_rounds, verbosity;
    long body_size;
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
    return {rate, arrived, altered};
}

// `count` round trips (after `warmup` unrecorded ones): sms out, ack back.
// Microseconds per round trip; fewer when the path broke.
std::vector<double> round_trips(Path &p, const Traffic &t, long count, long warmup)
{
    long total = count + warmup;
    std::thread core([&] {
        std::string_view body;
        for (long i = 0; i < total && p.core_in.next(&body, 30.0);) {
            if (bench::body_kind(body) != bench::kind_sms)
                continue;
            std::string ack = frame(bench::ack_for(body));
            if (!bench::send_all(p.core_fd, ack.data(), ack.size()))
                break;
            i++;
        }
    });
    std::vector<double> us;
    us.reserve(static_cast<size_t>(count));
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
        if (i >= warmup)
            us.push_back((bench::now_seconds() - t0) * 1e6);
    }
    core.join();
    return us;
}

// The bare log INSERT: the store's statement bound with the row that the
// bridge logs for `msg`, run `count` times in autocommit mode; prepared
// once and reused, or (`prepare_each`) compiled and finalised per row as
// the store does. Rows per second.
double bare_insert(const std::string &path, Msg *msg, long count, bool prepare_each)
{
    sqlite3 *db = bench::open_db(path);
    sqlite3_busy_timeout(db, 5000);
    bench::create_tables(db, {log_table});
    std::string sql = bench::insert_sql(log_table);
    auto prepare = [&] {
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
        return ins;
    };
    sqlite3_stmt *ins = prepare_each ? nullptr : prepare();
    double t0 = bench::now_seconds();
    for (long i = 0; i < count; i++) {
        if (prepare_each)
            ins = prepare();
        if (sqlite3_step(ins) != SQLITE_DONE)
            bench::die("bare INSERT: " + std::string(sqlite3_errmsg(db)));
        if (prepare_each)
            sqlite3_finalize(ins);
        else
            sqlite3_reset(ins);
    }
    double elapsed = bench::now_seconds() - t0;
    if (!prepare_each)
        sqlite3_finalize(ins);
    sqlite3_close(db);
    return count / elapsed;
}

void print_pipelined(const char *name, int round, const PipelineResult &r, long count)
{
    std::printf("  pipelined %-6s round %d: %10.0f msg/s  (%ld of %ld arrived%s)\n", name, round,
                r.rate, r.arrived, count,
                r.altered ? (", " + std::to_string(r.altered) + " altered").c_str() : "");
}

void print_latency(const char *name, const std::vector<double> &us, long wanted)
{
    std::printf("  round trip %-6s: p50 %8.1f us  p99 %8.1f us  (%zu of %ld samples)\n", name,
                bench::percentile(us, 50), bench::percentile(us, 99), us.size(), wanted);
}

// One bridge with save-mt `save_mt`: both measurements over both paths.
void run_mode(const Options &o, const std::string &exe, const std::string &dir, Traffic &t,
              Msg *msg, bool save_mt)
{
    const char *mode = save_mt ? "on" : "off";
    std::string tag = std::string("mt-") + mode;
    std::string db = dir + "/relay-" + tag + ".db";
    {
        sqlite3 *h = bench::open_db(db);
        bench::create_tables(h, {log_table, insert_table});
        sqlite3_close(h);
    }

    int core_lfd = -1;
    bench::BridgeSettings s =
        bench::bridge_settings(db, log_table, insert_table, save_mt, &core_lfd);
    std::string conf = bench::write_conf(dir + "/tablegate-" + tag + ".conf", s);
    std::string log = dir + "/tablegate-" + tag + ".log";

    std::printf("\nsave-mt %s (bridge log %s)\n", mode, log.c_str());
    bench::Bridge bridge(exe, conf, dir, log, o.verbosity);
    int feeder_fd = bench::accept_within(core_lfd, 10.0, "the bridge's feeder");
    bench::FeederCore feeder;
    std::thread feeder_server([&] { feeder.serve(feeder_fd); });

    int fe_fd = bench::connect_loopback(s.frontend_port, 10.0);
    int relay_fd = bench::accept_within(core_lfd, 10.0, "the bridge's relay");
    int direct_fe_fd = bench::connect_loopback(s.core_port, 5.0);
    int direct_core_fd = bench::accept_within(core_lfd, 5.0, "the direct front-end");
    Path through("bridge", fe_fd, relay_fd);
    Path direct("direct", direct_fe_fd, direct_core_fd);
    // With MT logging off, a plain forwarder as a third reference path.
    PlainForwarder forwarder(s.core_port);
    int fwd_fe_fd = -1, fwd_core_fd = -1;
    if (!save_mt) {
        fwd_fe_fd = bench::connect_loopback(forwarder.port(), 5.0);
        forwarder.start();
        fwd_core_fd = bench::accept_within(core_lfd, 5.0, "the plain forwarder");
    }
    Path plain("plain", fwd_fe_fd, fwd_core_fd);
    Path *paths[] = {&through, &direct, &plain};
    int npaths = save_mt ? 2 : 3;

    long messages = save_mt ? o.mt_messages : o.messages;
    long trips = save_mt ? o.mt_round_trips : o.round_trips;
    int rounds = save_mt ? o.mt_rounds : o.rounds;
    long warmup = save_mt ? 20 : 1000;
    long sent_through = 0;

    // Bare log INSERT, prepared once / compiled per row.
    std::vector<double> rate[3], bare, bare_each;
    for (int r = 1; r <= rounds; r++) {
        for (int i = 0; i < npaths; i++) {
            PipelineResult res = pipelined(*paths[i], t, messages);
            if (i == 0)
                sent_through += messages;
            print_pipelined(paths[i]->name, r, res, messages);
            rate[i].push_back(res.rate);
        }
        if (save_mt) {
            double b = bare_insert(dir + "/bare-insert.db", msg, messages, false);
            std::printf("  bare log INSERT  round %d: %10.0f rows/s  (%ld rows, prepared once)\n",
                        r, b, messages);
            bare.push_back(b);
            b = bare_insert(dir + "/bare-insert-each.db", msg, messages, true);
            std::printf("  bare log INSERT  round %d: %10.0f rows/s  (%ld rows, compiled per "
                        "row)\n",
                        r, b, messages);
            bare_each.push_back(b);
        }
    }

    std::vector<double> us[3];
    for (int r = 1; r <= rounds; r++) {
        for (int i = 0; i < npaths; i++) {
            std::vector<double> v = round_trips(*paths[i], t, trips, r == 1 ? warmup : 0);
            if (i == 0)
                sent_through += trips + (r == 1 ? warmup : 0);
            us[i].insert(us[i].end(), v.begin(), v.end());
        }
    }
    print_latency("bridge", us[0], trips * rounds);
    print_latency("direct", us[1], trips * rounds);
    if (!save_mt)
        print_latency("plain", us[2], trips * rounds);

    close(fe_fd);
    close(direct_fe_fd);
    close(direct_core_fd);
    if (!save_mt) {
        close(fwd_fe_fd);
        close(fwd_core_fd);
        forwarder.stop();
    }
    // Let the relay notice its front-end has gone and log what it has,
    // before the bridge is stopped.
    usleep(200000);
    int status = bridge.stop();
    close(relay_fd);
    feeder_server.join();
    close(feeder_fd);
    close(core_lfd);
    long logged = bench::count_rows(db, log_table);
    std::printf("  bridge exit status %d; log table rows %ld (sms sent through the bridge %ld)\n",
                status, logged, sent_through);

    double b = bench::median(rate[0]), d = bench::median(rate[1]);
    double p50b = bench::percentile(us[0], 50), p50d = bench::percentile(us[1], 50);
    double p99b = bench::percentile(us[0], 99), p99d = bench::percentile(us[1], 99);
    std::printf("summary save-mt %s (medians over %d rounds):\n", mode, rounds);
    std::printf("  throughput: bridge %.0f msg/s, direct %.0f msg/s, bridge/direct %.4f\n", b, d,
                d > 0 ? b / d : 0);
    if (save_mt) {
        // Disk speed drifts; the ratio within each round pairs runs made
        // seconds apart.
        auto round_ratios = [&](const std::vector<double> &base) {
            std::vector<double> ratios;
            for (size_t i = 0; i < base.size() && i < rate[0].size(); i++)
                if (base[i] > 0)
                    ratios.push_back(rate[0][i] / base[i]);
            return bench::median(ratios);
        };
        double bi = bench::median(bare), be = bench::median(bare_each);
        std::printf("  bare log INSERT prepared once %.0f rows/s, bridge/bare INSERT %.2f "
                    "(median of the per-round ratios %.2f)\n",
                    bi, bi > 0 ? b / bi : 0, round_ratios(bare));
        std::printf("  bare log INSERT compiled per row %.0f rows/s, bridge/bare INSERT %.2f "
                    "(median of the per-round ratios %.2f)\n",
                    be, be > 0 ? b / be : 0, round_ratios(bare_each));
    }
    std::printf("  round trip p50: bridge %.1f us, direct %.1f us, bridge - direct %.1f us, "
                "bridge/direct %.2f\n",
                p50b, p50d, p50b - p50d, p50d > 0 ? p50b / p50d : 0);
    std::printf("  round trip p99: bridge %.1f us, direct %.1f us, bridge - direct %.1f us, "
                "bridge/direct %.2f\n",
                p99b, p99d, p99b - p99d, p99d > 0 ? p99b / p99d : 0);
    if (!save_mt) {
        double p50p = bench::percentile(us[2], 50);
        std::printf("  reference, plain forwarder (two threads copying bytes): %.0f msg/s, round "
                    "trip p50 %.1f us (plain - direct %.1f us); bridge - plain %.1f us\n",
                    bench::median(rate[2]), p50p, p50p - p50d, p50b - p50p);
    }
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    Options o;
    o.messages = bench::flag_long(argc, argv, "messages", "RELAY_BENCH_MESSAGES", 200000);
    o.mt_messages = bench::flag_long(argc, argv, "mt-messages", "RELAY_BENCH_MT_MESSAGES", 1000);
    o.round_trips = bench::flag_long(argc, argv, "round-trips", nullptr, 10000);
    o.mt_round_trips = bench::flag_long(argc, argv, "mt-round-trips", nullptr, 300);
    o.rounds = static_cast<int>(bench::flag_long(argc, argv, "rounds", nullptr, 3));
    o.mt_rounds = static_cast<int>(bench::flag_long(argc, argv, "mt-rounds", nullptr, 4));
    o.body_size = bench::flag_long(argc, argv, "body-size", nullptr, 200);
    o.verbosity = static_cast<int>(bench::flag_long(argc, argv, "verbosity", nullptr, 1));
    o.keep = bench::flag_set(argc, argv, "keep");
    if (o.messages < 1 || o.mt_messages < 1 || o.round_trips < 1 || o.mt_round_trips < 1 ||
        o.rounds < 1 || o.mt_rounds < 1)
        bench::die("counts and rounds must be at least 1");

    basekit_init();
    log_set_output_level(GW_WARNING);
    std::string exe = bench::find_tablegate();
    std::string dir = bench::make_scratch("relay-bench");

    Msg *msg = bench::make_sms_of_size(o.body_size);
    Traffic t;
    t.body = bench::octstr_to_string(msg_pack(msg));
    t.framed = frame(t.body);
    t.per_block = std::max<long>(1, 65536 / static_cast<long>(t.framed.size()));
    for (long i = 0; i < t.per_block; i++)
        t.block += t.framed;

    std::printf("relay_bench: sms bodies of %zu bytes; MT logging off: %ld pipelined messages "
                "and %ld round trips per round, %d rounds; on: %ld and %ld, %d rounds\n"
                "bridge %s -v %d, scratch directory %s\n",
                t.body.size(), o.messages, o.round_trips, o.rounds, o.mt_messages, o.mt_round_trips,
                o.mt_rounds, exe.c_str(), o.verbosity, dir.c_str());

    run_mode(o, exe, dir, t, msg, false);
    run_mode(o, exe, dir, t, msg, true);

    msg_destroy(msg);
    if (o.keep)
        std::printf("kept %s\n", dir.c_str());
    else
        std::filesystem::remove_all(dir);
    basekit_shutdown();
    return 0;
}
