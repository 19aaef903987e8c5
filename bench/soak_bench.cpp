// Resident memory of the real tablegate under a long relay load and after
// it: does what the relays used come back?
//
// One bridge runs as a child process with a generated configuration (empty
// tables, so its feeder idles) and a fake core on 127.0.0.1. Front-ends
// (--frontends, default 2) each run rounds, over and over until the load's
// time is up: connect to the bridge, stream --messages sms frames (default
// 300000, bodies of --body-size bytes, default 200) as fast as the bridge
// takes them, while the fake core answers every sms it gets on a relay's
// core connection with an MO of the same size, which the relay carries back
// to the front-end; the round ends once the front-end has all of its MOs,
// and the front-end disconnects, which ends its relay. When the time is up
// (--seconds, default 300) every front-end disconnects at once, wherever its
// round is, and the benchmark waits until the bridge has closed every relay
// connection to the core.
//
// Sampled from /proc/<pid>/status: VmRSS of the idle bridge before the load
// (after --settle seconds, default 2), every --sample seconds during it
// (default 15) with the thread count and the messages carried so far, and
// --after seconds after the last relay ended (default 10); the peak of the
// samples and the kernel's high-water mark (VmHWM). With --log the bridge
// also logs every MT and MO (save-mt, save-mo, log-commit-interval 50);
// without it neither is logged, so the relays alone are measured. Nothing
// is asserted.
//
// Flags: --seconds=N [SOAK_SECONDS], --frontends=N, --messages=N,
// --body-size=N, --sample=N, --after=N, --settle=N, --log, --verbosity=N
// (the bridge's -v, default 1), --keep (keeps the scratch directory).
// TABLEGATE_BIN names the directory of the executable when it is not next
// to this one.
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basekit/basekit.h"
#include "basekit/log.h"
#include "bench/bridge_bench_support.h"

namespace {

struct Options {
    long seconds, frontends, messages, body_size, sample, after, settle, interval;
    int verbosity;
    bool log, keep;
};

struct ProcStatus {
    long rss_kb = -1, hwm_kb = -1, threads = -1;
};

ProcStatus proc_status(pid_t pid)
{
    ProcStatus st;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:")
            in >> st.rss_kb;
        else if (key == "VmHWM:")
            in >> st.hwm_kb;
        else if (key == "Threads:")
            in >> st.threads;
        std::getline(in, key);
    }
    return st;
}

// Whether a sanitizer runtime or valgrind is mapped into the process, whose
// figures then say little about the allocator.
bool instrumented(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char *lib : {"libasan", "libtsan", "vgpreload"})
        if (text.find(lib) != std::string::npos)
            return true;
    return false;
}

// A block of framed copies of `body`, about 64 KiB, and how many it holds.
std::string block_of(const std::string &body, long *count)
{
    std::string framed = frame(body);
    *count = std::max<long>(1, 65536 / static_cast<long>(framed.size()));
    std::string block;
    for (long i = 0; i < *count; i++)
        block += framed;
    return block;
}

// The load: the front-end rounds and the fake core's relay connections.
class Load {
public:
    Load(const Options &o, int frontend_port, int core_lfd, const std::string &mt,
         const std::string &mo)
        : o_(o), frontend_port_(frontend_port), core_lfd_(core_lfd), mo_frame_(frame(mo))
    {
        mt_block_ = block_of(mt, &mt_per_block_);
    }

    void start(double until)
    {
        until_ = until;
        acceptor_ = std::thread([this] { accept_relays(); });
        for (long i = 0; i < o_.frontends; i++)
            frontends_.emplace_back([this] { run_frontend(); });
    }

    // Waits for the front-ends (which stop at the end of the load) and for
    // every relay connection to the core to be closed by the bridge.
    void finish()
    {
        for (std::thread &t : frontends_)
            t.join();
        // The acceptor polls the time; after the load it takes no more.
        acceptor_.join();
        std::vector<std::thread> cores;
        {
            std::lock_guard<std::mutex> g(cores_mutex_);
            cores.swap(cores_);
        }
        for (std::thread &t : cores)
            t.join();
    }

    long carried() const { return carried_.load(); }
    long rounds() const { return rounds_.load(); }
    long short_rounds() const { return short_rounds_.load(); }

private:
    bool load_on() const { return bench::now_seconds() < until_; }

    // Takes the relays' core connections as they come and echoes on each
    // until the bridge closes it.
    void accept_relays()
    {
        while (load_on()) {
            pollfd p{core_lfd_, POLLIN, 0};
            if (poll(&p, 1, 200) != 1)
                continue;
            int fd = accept(core_lfd_, nullptr, nullptr);
            if (fd < 0)
                continue;
            bench::set_nodelay(fd);
            std::lock_guard<std::mutex> g(cores_mutex_);
            cores_.emplace_back([this, fd] { echo(fd); });
        }
    }

    // One MO back for every sms, written in batches of whatever arrived
    // together.
    void echo(int fd)
    {
        bench::FrameReader in(fd);
        std::string out;
        std::string_view body;
        while (in.next(&body, 3600.0)) {
            if (bench::body_kind(body) == bench::kind_sms)
                out += mo_frame_;
            if (!out.empty() && (!in.has_frame() || out.size() >= 65536)) {
                if (!bench::send_all(fd, out.data(), out.size()))
                    break;
                out.clear();
            }
        }
        close(fd);
    }

    // Rounds of one front-end until the load's time is up.
    void run_frontend()
    {
        while (load_on()) {
            int fd = bench::connect_loopback(frontend_port_, 10.0);
            std::atomic<bool> stop{false};
            std::thread writer([&] {
                for (long sent = 0; sent < o_.messages && !stop.load() && load_on();) {
                    long n = std::min(mt_per_block_, o_.messages - sent);
                    size_t bytes = static_cast<size_t>(n) * (mt_block_.size() / mt_per_block_);
                    if (!send_with_deadline(fd, mt_block_.data(), bytes))
                        break;
                    sent += n;
                }
            });
            long got = 0;
            bench::FrameReader in(fd);
            std::string_view body;
            while (got < o_.messages && load_on()) {
                pollfd p{fd, POLLIN, 0};
                if (!in.has_frame() && poll(&p, 1, 200) == 0)
                    continue;
                if (!in.next(&body, 30.0))
                    break;
                if (bench::body_kind(body) == bench::kind_sms) {
                    got++;
                    carried_.fetch_add(1);
                }
            }
            stop = true;
            // The writer may be blocked in a send that the bridge no longer
            // takes: shutting the socket down ends it.
            shutdown(fd, SHUT_RDWR);
            writer.join();
            close(fd);
            rounds_.fetch_add(1);
            if (got < o_.messages)
                short_rounds_.fetch_add(1);
        }
    }

    // Sends all of `data`, giving up when the load's time is up.
    bool send_with_deadline(int fd, const char *data, size_t len)
    {
        while (len > 0) {
            pollfd p{fd, POLLOUT, 0};
            int pr = poll(&p, 1, 200);
            if (!load_on())
                return false;
            if (pr <= 0)
                continue;
            ssize_t n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                    continue;
                return false;
            }
            data += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    }

    const Options &o_;
    int frontend_port_, core_lfd_;
    std::string mo_frame_, mt_block_;
    long mt_per_block_ = 1;
    double until_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> frontends_;
    std::mutex cores_mutex_;
    std::vector<std::thread> cores_;
    std::atomic<long> carried_{0}, rounds_{0}, short_rounds_{0};
};

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    Options o;
    o.seconds = bench::flag_long(argc, argv, "seconds", "SOAK_SECONDS", 300);
    o.frontends = bench::flag_long(argc, argv, "frontends", nullptr, 2);
    o.messages = bench::flag_long(argc, argv, "messages", nullptr, 300000);
    o.body_size = bench::flag_long(argc, argv, "body-size", nullptr, 200);
    o.sample = bench::flag_long(argc, argv, "sample", nullptr, 15);
    o.after = bench::flag_long(argc, argv, "after", nullptr, 10);
    o.settle = bench::flag_long(argc, argv, "settle", nullptr, 2);
    o.verbosity = static_cast<int>(bench::flag_long(argc, argv, "verbosity", nullptr, 1));
    o.log = !bench::flag_set(argc, argv, "no-log");
    o.interval = bench::flag_long(argc, argv, "interval", nullptr, 50);
    o.keep = bench::flag_set(argc, argv, "keep");
    if (o.seconds < 1 || o.frontends < 1 || o.messages < 1 || o.sample < 1 || o.after < 0 ||
        o.settle < 0)
        bench::die("seconds, front-ends, messages and the sampling period must be at least 1");

    basekit_init();
    log_set_output_level(GW_WARNING);
    std::string exe = bench::find_tablegate();
    std::string dir = bench::make_scratch("soak-bench");

    Msg *msg = bench::make_sms_of_size(o.body_size);
    std::string mt = bench::octstr_to_string(msg_pack(msg));
    msg->sms.sms_type = 0; // an MO, as the core delivers it
    std::string mo = bench::octstr_to_string(msg_pack(msg));
    msg_destroy(msg);

    std::string db = dir + "/soak.db";
    {
        sqlite3 *h = bench::open_db(db);
        bench::create_tables(h, {"sent", "outbox"});
        sqlite3_close(h);
    }
    int core_lfd = -1;
    bench::BridgeSettings s = bench::bridge_settings(db, "sent", "outbox", o.log, &core_lfd);
    s.save_mo = o.log;
    s.log_commit_interval = o.log ? o.interval : 0;
    std::string conf = bench::write_conf(dir + "/tablegate.conf", s);
    std::string log = dir + "/tablegate.log";
    bench::Bridge bridge(exe, conf, dir, log, o.verbosity);
    pid_t pid = bench::running_bridge;
    int feeder_fd = bench::accept_within(core_lfd, 10.0, "the bridge's feeder");
    bench::FeederCore feeder;
    std::thread feeder_server([&] { feeder.serve(feeder_fd); });

    std::printf("soak_bench: %ld front-ends, rounds of %ld sms of %zu bytes each way, for %ld s; "
                "logging %s, log-commit-interval %ld\nbridge %s (pid %d), log %s\n",
                o.frontends, o.messages, mt.size(), o.seconds, o.log ? "on" : "off", o.interval,
                exe.c_str(), pid, log.c_str());
    sleep(static_cast<unsigned>(o.settle));
    if (instrumented(pid))
        std::printf("warning: the bridge runs with a sanitizer or valgrind; figures say little\n");
    ProcStatus idle = proc_status(pid);
    std::printf("idle before: VmRSS %ld kB, %ld threads\n", idle.rss_kb, idle.threads);

    Load load(o, s.frontend_port, core_lfd, mt, mo);
    double t0 = bench::now_seconds();
    load.start(t0 + static_cast<double>(o.seconds));
    long peak = idle.rss_kb;
    for (long k = 1; k * o.sample <= o.seconds; k++) {
        double at = t0 + static_cast<double>(k * o.sample);
        double left = at - bench::now_seconds();
        if (left > 0)
            usleep(static_cast<useconds_t>(left * 1e6));
        ProcStatus st = proc_status(pid);
        peak = std::max(peak, st.rss_kb);
        std::printf("  %5ld s: VmRSS %7ld kB, %3ld threads, %ld MOs carried, %ld rounds\n",
                    k * o.sample, st.rss_kb, st.threads, load.carried(), load.rounds());
        std::fflush(stdout);
    }
    load.finish();
    double ended = bench::now_seconds();
    ProcStatus closed = proc_status(pid);
    std::printf("load over after %.1f s: every relay closed; VmRSS %ld kB, %ld threads\n",
                ended - t0, closed.rss_kb, closed.threads);
    sleep(static_cast<unsigned>(o.after));
    ProcStatus idle_after = proc_status(pid);

    std::printf("\nsummary\n");
    std::printf("  MOs carried back %ld (%.0f/s), rounds %ld (%ld cut short, the last ones by the "
                "end of the load)\n",
                load.carried(), load.carried() / (ended - t0), load.rounds(), load.short_rounds());
    std::printf("  idle before       %7ld kB\n", idle.rss_kb);
    std::printf("  peak of samples   %7ld kB (%+ld kB)\n", peak, peak - idle.rss_kb);
    std::printf("  VmHWM             %7ld kB\n", idle_after.hwm_kb);
    std::printf("  %ld s after       %7ld kB (%+ld kB), %ld threads\n", o.after, idle_after.rss_kb,
                idle_after.rss_kb - idle.rss_kb, idle_after.threads);

    int status = bridge.stop();
    std::printf("bridge stopped with status %d\n", status);
    feeder_server.join();
    close(feeder_fd);
    close(core_lfd);
    if (o.keep)
        std::printf("kept %s\n", dir.c_str());
    else
        std::filesystem::remove_all(dir);
    basekit_shutdown();
    return 0;
}
