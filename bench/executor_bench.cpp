// Cost of handing work to the thread pool: the round trip of one empty task,
// and the rate at which a stream of empty tasks is run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include <nurvel/completion.hpp>
#include <nurvel/executor.hpp>

namespace {

class empty_task final : public nurvel::task {
public:
    void run() override {}
};

// Submit one task and wait for it: the latency a caller sees.
void round_trip_of_an_empty_task(benchmark::State& state) {
    nurvel::thread_pool_executor pool(4);
    for (auto _ : state) {
        auto const done = std::make_shared<nurvel::counting_completion>(1);
        pool.submit(std::make_unique<empty_task>(), done);
        done->wait();
    }
}
BENCHMARK(round_trip_of_an_empty_task)->UseRealTime();

// Submit a batch under one completion and wait for all of it.
void empty_tasks_per_second(benchmark::State& state) {
    nurvel::thread_pool_executor pool(4);
    std::uint64_t const batch = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        auto const done = std::make_shared<nurvel::counting_completion>(batch);
        for (std::uint64_t i = 0; i < batch; ++i) pool.submit(std::make_unique<empty_task>(), done);
        done->wait();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(empty_tasks_per_second)->Arg(10000)->UseRealTime();

}  // namespace
