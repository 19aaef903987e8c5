// Relay throughput with many front-ends streaming at once, and what idle
// front-ends cost, through the real tablegate executable (save-mt off).
//
// One bridge runs as a child process with a fake core on 127.0.0.1 that
// takes the feeder's connection (acknowledging any sms) and then one core
// connection per front-end. The ceiling beside it, in the same run, is a
// plain forwarder of this process: per front-end two threads copying bytes
// with blocking reads and writes, nothing else.
//
// Streaming: for each front-end count N of --fanout (default 1,10,100,500)
// N front-ends are connected to the bridge and N to the forwarder; in each
// round every front-end writes --messages/N sms frames of --body-size
// bytes as fast as its socket takes them, a reader per core end counts them
// (and checks each body arrives unchanged); messages per second from the
// first write to the last arrival. Rounds alternate forwarder, bridge,
// forwarder, bridge (--rounds each) and print the ratio bridge/forwarder of
// each round and its median. The front-ends of one N stay connected until
// the next N is set up.
//
// Idle: --idle front-ends (default 500) connect and send nothing; after two
// seconds of settling the bridge's CPU time (utime + stime of
// /proc/<pid>/stat) and its context switches (voluntary and involuntary,
// summed over /proc/<pid>/task/*/status) are read over --idle-seconds
// (default 10), with its VmRSS; beside them the same figures with no
// front-end at all.
// With --beyond=N, N front-ends more are connected after that and the
// benchmark prints how many of them got a relay (a core connection) within
// two seconds, to show where the thread table ends.
//
// Nothing is asserted. TABLEGATE_BIN names the directory of the executable
// when it is not next to this one.
#include <cstdio>
#include <dirent.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basekit/basekit.h"
#include "basekit/log.h"
#include "bench/bridge_bench_support.h"

namespace {

struct Options {
    long messages, body_size, idle, idle_seconds, beyond;
    int rounds;
    std::vector<long> fanout;
};

std::vector<long> parse_list(const std::string &text)
{
    std::vector<long> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            out.push_back(std::stol(item));
    return out;
}

std::string flag_text(int argc, char **argv, const char *name, const char *fallback)
{
    std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; i++)
        if (std::string(argv[i]).compare(0, prefix.size(), prefix) == 0)
            return argv[i] + prefix.size();
    return fallback;
}

// Copies bytes from one socket to another until end of file.
void pump(int from, int to)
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

// N front-end / core socket pairs through one path (the bridge or the
// forwarder).
struct Pairs {
    std::vector<int> fe, core;
    std::vector<std::thread> pumps; // the forwarder's, when it is the path
    std::vector<int> fwd_fds;       // the forwarder's own sockets

    void close_all()
    {
        for (int fd : fe)
            shutdown(fd, SHUT_RDWR);
        for (int fd : core)
            shutdown(fd, SHUT_RDWR);
        for (std::thread &t : pumps)
            t.join();
        for (int fd : fe)
            close(fd);
        for (int fd : core)
            close(fd);
        for (int fd : fwd_fds)
            close(fd);
        fe.clear();
        core.clear();
        pumps.clear();
        fwd_fds.clear();
    }
};

// Connects `n` front-ends to the bridge on `fe_port`, accepting the core
// connection of each before the next connects, so that the pairs match.
void connect_bridge(Pairs &p, long n, int fe_port, int core_lfd)
{
    for (long i = 0; i < n; i++) {
        p.fe.push_back(bench::connect_loopback(fe_port, 10.0));
        p.core.push_back(bench::accept_within(core_lfd, 10.0, "a relay's core connection"));
    }
}

// The same through `n` plain forwarders of this process.
void connect_forwarder(Pairs &p, long n, int core_lfd, int core_port)
{
    int port = 0;
    int lfd = bench::listen_loopback(&port);
    for (long i = 0; i < n; i++) {
        int fe = bench::connect_loopback(port, 5.0);
        int fwd_fe = bench::accept_within(lfd, 5.0, "a forwarder front-end");
        int fwd_core = bench::connect_loopback(core_port, 5.0);
        int core = bench::accept_within(core_lfd, 5.0, "a forwarder core connection");
        p.fe.push_back(fe);
        p.core.push_back(core);
        p.fwd_fds.push_back(fwd_fe);
        p.fwd_fds.push_back(fwd_core);
        p.pumps.emplace_back(pump, fwd_fe, fwd_core);
        p.pumps.emplace_back(pump, fwd_core, fwd_fe);
    }
    close(lfd);
}

struct Result {
    double rate;
    long arrived, altered;
};

// Every front-end of `p` writes `per` frames at once; messages per second.
Result stream(Pairs &p, const std::string &framed, const std::string &body, long per)
{
    size_t n = p.fe.size();
    std::atomic<long> arrived{0}, altered{0};
    std::atomic<double> last{0};
    std::vector<std::thread> readers, writers;
    long per_block = std::max<long>(1, 65536 / static_cast<long>(framed.size()));
    std::string block;
    for (long i = 0; i < per_block; i++)
        block += framed;
    double t0 = bench::now_seconds();
    for (size_t i = 0; i < n; i++) {
        readers.emplace_back([&, i] {
            bench::FrameReader in(p.core[i]);
            std::string_view got;
            long mine = 0;
            while (mine < per && in.next(&got, 30.0)) {
                if (bench::body_kind(got) != bench::kind_sms)
                    continue;
                if (got != body)
                    altered++;
                mine++;
            }
            arrived += mine;
            double t = bench::now_seconds();
            double prev = last.load();
            while (t > prev && !last.compare_exchange_weak(prev, t)) {
            }
        });
        writers.emplace_back([&, i] {
            for (long sent = 0; sent < per;) {
                long k = std::min(per_block, per - sent);
                if (!bench::send_all(p.fe[i], block.data(), static_cast<size_t>(k) * framed.size()))
                    break;
                sent += k;
            }
        });
    }
    for (std::thread &t : writers)
        t.join();
    for (std::thread &t : readers)
        t.join();
    double span = last.load() - t0;
    return {span > 0 ? arrived.load() / span : 0, arrived.load(), altered.load()};
}

// CPU seconds (utime + stime) of process `pid`.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close_paren = text.rfind(')');
    std::stringstream rest(text.substr(close_paren + 2));
    std::string field;
    double ticks = 0;
    // Fields after the command: state is the 3rd of the line, utime the
    // 14th and stime the 15th.
    for (int i = 3; i <= 15 && rest >> field; i++)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Context switches summed over the threads of `pid`, and their count.
long context_switches(pid_t pid, long *threads)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    long total = 0;
    *threads = 0;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        (*threads)++;
        std::ifstream in(dir + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
    }
    closedir(d);
    return total;
}

// VmRSS of process `pid` in kB.
long rss_kb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

void print_idle(const char *what, pid_t pid, double seconds)
{
    long threads = 0;
    double c0 = cpu_seconds(pid);
    long s0 = context_switches(pid, &threads);
    usleep(static_cast<useconds_t>(seconds * 1e6));
    double c1 = cpu_seconds(pid);
    long s1 = context_switches(pid, &threads);
    std::printf("  %-28s %4ld threads, VmRSS %ld kB: CPU %.3f %% of a core, %.1f context "
                "switches/s over %.0f s\n",
                what, threads, rss_kb(pid), 100.0 * (c1 - c0) / seconds,
                (double)(s1 - s0) / seconds, seconds);
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    o.messages = bench::flag_long(argc, argv, "messages", "FANOUT_BENCH_MESSAGES", 200000);
    o.body_size = bench::flag_long(argc, argv, "body-size", nullptr, 200);
    o.rounds = static_cast<int>(bench::flag_long(argc, argv, "rounds", nullptr, 3));
    o.idle = bench::flag_long(argc, argv, "idle", nullptr, 500);
    o.idle_seconds = bench::flag_long(argc, argv, "idle-seconds", nullptr, 10);
    o.beyond = bench::flag_long(argc, argv, "beyond", nullptr, 0);
    o.fanout = parse_list(flag_text(argc, argv, "fanout", "1,10,100,500"));
    if (o.messages < 1 || o.rounds < 1 || o.idle < 0 || o.idle_seconds < 1)
        bench::die("counts and rounds must be at least 1");

    basekit_init();
    log_set_output_level(GW_WARNING);
    std::string exe = bench::find_tablegate();
    std::string dir = bench::make_scratch("fanout-bench");

    Msg *msg = bench::make_sms_of_size(o.body_size);
    std::string body = bench::octstr_to_string(msg_pack(msg));
    msg_destroy(msg);
    std::string framed = frame(body);

    std::string db = dir + "/fanout.db";
    {
        sqlite3 *h = bench::open_db(db);
        bench::create_tables(h, {"sent", "outbox"});
        sqlite3_close(h);
    }
    int core_lfd = -1;
    bench::BridgeSettings s = bench::bridge_settings(db, "sent", "outbox", false, &core_lfd);
    s.save_mo = false;
    std::string conf = bench::write_conf(dir + "/tablegate.conf", s);
    std::string log = dir + "/tablegate.log";
    bench::Bridge bridge(exe, conf, dir, log, 1);
    pid_t pid = bench::running_bridge;
    int feeder_fd = bench::accept_within(core_lfd, 10.0, "the bridge's feeder");
    bench::FeederCore feeder;
    std::thread feeder_server([&] { feeder.serve(feeder_fd); });

    std::printf("fanout_bench: sms bodies of %zu bytes, %ld messages per round in all, %d rounds; "
                "bridge %s (pid %d, save-mt off)\nscratch directory %s\n",
                body.size(), o.messages, o.rounds, exe.c_str(), pid, dir.c_str());

    std::printf("\nstreaming, N front-ends at once, forwarder and bridge alternating\n");
    std::vector<std::string> summary;
    for (long n : o.fanout) {
        Pairs through_bridge, through_forwarder;
        connect_bridge(through_bridge, n, s.frontend_port, core_lfd);
        connect_forwarder(through_forwarder, n, core_lfd, s.core_port);
        long per = std::max<long>(1, o.messages / n);
        std::vector<double> fwd_rates, bridge_rates, ratios;
        for (int r = 1; r <= o.rounds; r++) {
            Result f = stream(through_forwarder, framed, body, per);
            Result b = stream(through_bridge, framed, body, per);
            fwd_rates.push_back(f.rate);
            bridge_rates.push_back(b.rate);
            ratios.push_back(f.rate > 0 ? b.rate / f.rate : 0);
            std::printf("  N=%-4ld round %d: forwarder %10.0f msg/s (%ld arrived, %ld altered), "
                        "bridge %10.0f msg/s (%ld arrived, %ld altered), ratio %.3f\n",
                        n, r, f.rate, f.arrived, f.altered, b.rate, b.arrived, b.altered,
                        ratios.back());
        }
        char line[256];
        std::snprintf(line, sizeof line,
                      "  N=%-4ld forwarder %10.0f msg/s, bridge %10.0f msg/s, ratio %.3f "
                      "(median of the per-round ratios %.3f)",
                      n, bench::median(fwd_rates), bench::median(bridge_rates),
                      bench::median(bridge_rates) / bench::median(fwd_rates),
                      bench::median(ratios));
        summary.push_back(line);
        through_forwarder.close_all();
        through_bridge.close_all();
        // The relays notice their ends and go before the next N.
        usleep(500000);
    }

    std::printf("\nidle\n");
    usleep(1000000);
    print_idle("no front-end", pid, (double)o.idle_seconds);
    Pairs idle;
    connect_bridge(idle, o.idle, s.frontend_port, core_lfd);
    usleep(2000000);
    char what[64];
    std::snprintf(what, sizeof what, "%ld idle front-ends", o.idle);
    print_idle(what, pid, (double)o.idle_seconds);

    if (o.beyond > 0) {
        long relayed = 0;
        std::vector<int> extra;
        for (long i = 0; i < o.beyond; i++) {
            extra.push_back(bench::connect_loopback(s.frontend_port, 5.0));
            pollfd pfd{core_lfd, POLLIN, 0};
            if (poll(&pfd, 1, 2000) == 1) {
                idle.core.push_back(accept(core_lfd, nullptr, nullptr));
                relayed++;
            }
        }
        std::printf("  %ld front-ends more after %ld: %ld got a relay; the bridge's log says:\n",
                    o.beyond, o.idle, relayed);
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line))
            if (line.find("thread") != std::string::npos ||
                line.find("disconnecting client") != std::string::npos)
                std::printf("    %s\n", line.c_str());
        for (int fd : extra)
            close(fd);
    }
    idle.close_all();

    std::printf("\nsummary (medians over %d rounds)\n", o.rounds);
    for (const std::string &line : summary)
        std::printf("%s\n", line.c_str());

    int status = bridge.stop();
    std::printf("bridge exit status %d\n", status);
    feeder_server.join();
    close(feeder_fd);
    close(core_lfd);
    std::filesystem::remove_all(dir);
    basekit_shutdown();
    return 0;
}
