// The message path's own cost: msg_unpack then msg_pack of a typical sms
// body of about 200 bytes, as the relay does for every frame, on one
// thread and on eight at once, and beside it msg_pack alone and
// msg_create (which draws the ids). The ceiling is the least a copy of the body costs: a memcpy
// into a fresh gw_malloc'ed buffer, freed again.
//
// Rounds alternate ceiling and figure, each running for a fixed time; the
// program prints every round and the medians with their ratio. It asserts
// nothing about speed. Usage: msg_bench [rounds [seconds-per-run [name]]],
// where a name (unpack+pack, pack or create) runs that figure alone, for
// perf.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "basekit/basekit.h"
#include "basekit/gwmem-native.h"
#include "basekit/octstr.h"
#include "gw/msg.h"

namespace {

using Clock = std::chrono::steady_clock;

// An MT as a front-end sends it: numbers, a 20-byte text, the routing
// fields the core fills in, and the -1 of every unset integer.
Octstr *typical_sms_body()
{
    Msg *m = msg_create(sms);
    m->sms.sender = octstr_create("+358401234567");
    m->sms.receiver = octstr_create("+358409876543");
    m->sms.msgdata = octstr_create(std::string(20, 'x').c_str());
    m->sms.time = 1700000000;
    m->sms.smsc_id = octstr_create("smsc-a");
    m->sms.service = octstr_create("default");
    m->sms.sms_type = 2;
    m->sms.coding = 0;
    m->sms.dlr_mask = 31;
    m->sms.boxc_id = octstr_create("textgate-1");
    Octstr *body = msg_pack(m);
    msg_destroy(m);
    return body;
}

// Keeps the compiler from dropping work whose result nobody reads.
inline void keep(const void *p) { asm volatile("" : : "r"(p) : "memory"); }

void copy_once(const Octstr *body)
{
    long len = octstr_len(body);
    char *buf = static_cast<char *>(gw_malloc(len));
    memcpy(buf, octstr_get_cstr(body), len);
    keep(buf);
    gw_free(buf);
}

void unpack_pack_once(const Octstr *body)
{
    Msg *m = msg_unpack(body);
    Octstr *again = msg_pack(m);
    keep(again);
    octstr_destroy(again);
    msg_destroy(m);
}

// The record packed each time, unpacked once by main.
Msg *pack_source;

void pack_once(const Octstr *)
{
    Octstr *packed = msg_pack(pack_source);
    keep(packed);
    octstr_destroy(packed);
}

void create_once(const Octstr *)
{
    Msg *m = msg_create(sms);
    keep(m);
    msg_destroy(m);
}

// Operations per second of `op` on `threads` threads at once for `seconds`.
double run(void (*op)(const Octstr *), const Octstr *body, int threads, double seconds)
{
    std::atomic<bool> stop{false};
    std::atomic<long> total{0};
    std::vector<std::thread> workers;
    auto start = Clock::now();
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&] {
            long n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                for (int i = 0; i < 64; i++)
                    op(body);
                n += 64;
            }
            total.fetch_add(n);
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &w : workers)
        w.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return (double)total.load() / elapsed;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void measure(const char *name, void (*op)(const Octstr *), const Octstr *body, int threads,
             int rounds, double seconds)
{
    std::vector<double> ceilings, figures, ratios;
    for (int r = 0; r < rounds; r++) {
        double c = run(copy_once, body, threads, seconds);
        double f = run(op, body, threads, seconds);
        ceilings.push_back(c);
        figures.push_back(f);
        ratios.push_back(f / c);
        printf("  %-12s threads %d round %d: ceiling %12.0f/s  figure %12.0f/s  ratio %.4f\n", name,
               threads, r + 1, c, f, f / c);
    }
    printf("%-12s threads %d: median ceiling %.0f/s, median figure %.0f/s, median ratio %.4f "
           "(rounds %d, ratio %.4f..%.4f)\n",
           name, threads, median(ceilings), median(figures), median(ratios), rounds,
           *std::min_element(ratios.begin(), ratios.end()),
           *std::max_element(ratios.begin(), ratios.end()));
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 7;
    double seconds = argc > 2 ? atof(argv[2]) : 0.3;
    std::string only = argc > 3 ? argv[3] : "";
    basekit_init();
    Octstr *body = typical_sms_body();
    pack_source = msg_unpack(body);
    printf("msg_bench: sms body of %ld bytes, %d rounds of %.2f s, ceiling: gw_malloc + memcpy + "
           "gw_free of the body\n",
           octstr_len(body), rounds, seconds);
    for (int threads : {1, 8}) {
        if (only.empty() || only == "unpack+pack")
            measure("unpack+pack", unpack_pack_once, body, threads, rounds, seconds);
        if (only.empty() || only == "pack")
            measure("pack", pack_once, body, threads, rounds, seconds);
        if (only.empty() || only == "create")
            measure("create", create_once, body, threads, rounds, seconds);
    }
    msg_destroy(pack_source);
    octstr_destroy(body);
    basekit_shutdown();
    return 0;
}
