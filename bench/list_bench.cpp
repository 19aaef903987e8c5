// Queue throughput of List: a producer thread hands items to a consumer on
// the benchmark thread through gwlist_produce / gwlist_consume, following the
// producer protocol (register, produce, unregister; consume until null).
#include <benchmark/benchmark.h>

#include "basekit/basekit.h"
#include "basekit/gwthread.h"
#include "basekit/list.h"
#include "basekit/log.h"

namespace {

int g_item; // every produced item is this address: the queue never reads it

struct Batch {
    List *queue;
    long count;
};

void producer(void *arg)
{
    Batch *batch = static_cast<Batch *>(arg);
    for (long i = 0; i < batch->count; ++i)
        gwlist_produce(batch->queue, &g_item);
    gwlist_remove_producer(batch->queue);
}

// One iteration: a fresh queue, a producer thread producing `range(0)`
// items, and the consumer draining them until the producer has left.
void BM_ProduceConsume(benchmark::State &state)
{
    const long count = state.range(0);
    long consumed = 0;
    for (auto _ : state) {
        List *queue = gwlist_create();
        gwlist_add_producer(queue);
        Batch batch{queue, count};
        long thread = gwthread_create(producer, &batch);
        if (thread < 0) {
            gwlist_remove_producer(queue);
            gwlist_destroy(queue, nullptr);
            state.SkipWithError("gwthread_create failed");
            break;
        }
        void *item;
        while ((item = gwlist_consume(queue)) != nullptr) {
            benchmark::DoNotOptimize(item);
            ++consumed;
        }
        gwthread_join(thread);
        gwlist_destroy(queue, nullptr);
    }
    state.SetItemsProcessed(consumed);
}
BENCHMARK(BM_ProduceConsume)->Arg(1000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    basekit_init();
    // Keep the per-thread start and end lines out of the figures.
    log_set_output_level(GW_INFO);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        basekit_shutdown();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    basekit_shutdown();
    return 0;
}
