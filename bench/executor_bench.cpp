// Cost of handing work to the thread pool: the round trip of one empty task,
// the rate at which a stream of empty tasks is run, and a batch of short
// tasks on the pool beside plain threads taking the same work from a counter.

#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nurvel/completion.hpp>
#include <nurvel/executor.hpp>

#include "bench_folder.hpp"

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

namespace {

// The work of one short task: a chain of dependent multiplications that the
// compiler can't fold (about 2 us here), or three preads of 64 bytes of a
// file in the page cache, as the loader's tasks are bound by system calls.
enum class short_work { computation = 0, reads = 1 };

class short_work_file {
public:
    short_work_file() {
        descriptor_ = ::open(folder_.path_of("small").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (descriptor_ < 0) throw std::runtime_error("open failed");
        std::vector<char> const bytes(4096, 'x');
        if (::write(descriptor_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("write failed");
    }
    short_work_file(short_work_file const&) = delete;
    short_work_file& operator=(short_work_file const&) = delete;
    ~short_work_file() { ::close(descriptor_); }
    int get_descriptor() const noexcept { return descriptor_; }

private:
    nurvel::bench::bench_folder folder_{"executor"};
    int descriptor_ = -1;
};

void do_short_work(short_work kind, int descriptor, std::uint64_t index) {
    if (kind == short_work::computation) {
        std::uint64_t value = index | 1;
        for (int i = 0; i < 1000; ++i) value = (value * 0x9E3779B97F4A7C15ull) ^ (value >> 29);
        benchmark::DoNotOptimize(value);
        return;
    }
    char bytes[64];
    for (int i = 0; i < 3; ++i) {
        off_t const offset = static_cast<off_t>(((index + static_cast<std::uint64_t>(i)) % 60) * 64);
        if (::pread(descriptor, bytes, sizeof bytes, offset) != static_cast<ssize_t>(sizeof bytes))
            throw std::runtime_error("pread failed");
        benchmark::DoNotOptimize(bytes);
    }
}

class short_task final : public nurvel::task {
public:
    short_task(short_work kind, int descriptor, std::uint64_t index) noexcept
        : kind_(kind), descriptor_(descriptor), index_(index) {}
    void run() override { do_short_work(kind_, descriptor_, index_); }

private:
    short_work kind_;
    int descriptor_;
    std::uint64_t index_;
};

// As many plain threads, kept from one batch to the next as the pool is, each
// taking the next piece of work from an atomic counter until none is left.
class plain_threads {
public:
    plain_threads(std::uint64_t count, short_work kind, int descriptor)
        : start_(static_cast<std::ptrdiff_t>(count + 1)), end_(static_cast<std::ptrdiff_t>(count + 1)) {
        threads_.reserve(count);
        for (std::uint64_t t = 0; t < count; ++t)
            threads_.emplace_back([this, kind, descriptor] {
                for (;;) {
                    start_.arrive_and_wait();
                    if (quitting_.load(std::memory_order_relaxed)) return;
                    for (std::uint64_t i = next_.fetch_add(1, std::memory_order_relaxed); i < batch_;
                         i = next_.fetch_add(1, std::memory_order_relaxed))
                        do_short_work(kind, descriptor, i);
                    end_.arrive_and_wait();
                }
            });
    }
    plain_threads(plain_threads const&) = delete;
    plain_threads& operator=(plain_threads const&) = delete;
    ~plain_threads() {
        quitting_.store(true, std::memory_order_relaxed);
        start_.arrive_and_wait();
        for (std::thread& thread : threads_) thread.join();
    }

    void run_batch(std::uint64_t batch) {
        batch_ = batch;
        next_.store(0, std::memory_order_relaxed);
        start_.arrive_and_wait();
        end_.arrive_and_wait();
    }

private:
    std::barrier<> start_;
    std::barrier<> end_;
    std::atomic<bool> quitting_{false};
    std::atomic<std::uint64_t> next_{0};
    std::uint64_t batch_ = 0;
    std::vector<std::thread> threads_;
};

// A batch of 10,000 short tasks under one completion on a pool of 8, and the
// same work on 8 plain threads, one after the other in every iteration; the
// time is the pool's, and ratio_to_plain_threads is the plain threads' time
// over the pool's (1.0 is their speed, higher is faster).
void short_tasks_beside_plain_threads(benchmark::State& state) {
    using clock_type = std::chrono::steady_clock;
    constexpr std::uint64_t workers = 8;
    constexpr std::uint64_t batch = 10000;
    auto const kind = static_cast<short_work>(state.range(0));
    short_work_file const file;
    nurvel::thread_pool_executor pool(workers);
    plain_threads plain(workers, kind, file.get_descriptor());
    auto const run_on_pool = [&] {
        auto const done = std::make_shared<nurvel::counting_completion>(batch);
        for (std::uint64_t i = 0; i < batch; ++i)
            pool.submit(std::make_unique<short_task>(kind, file.get_descriptor(), i), done);
        done->get();
    };
    run_on_pool();
    plain.run_batch(batch);

    double pool_seconds = 0;
    double plain_seconds = 0;
    for (auto _ : state) {
        auto const t0 = clock_type::now();
        run_on_pool();
        auto const t1 = clock_type::now();
        plain.run_batch(batch);
        auto const t2 = clock_type::now();
        double const on_pool = std::chrono::duration<double>(t1 - t0).count();
        pool_seconds += on_pool;
        plain_seconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(on_pool);
    }
    state.counters["ratio_to_plain_threads"] = plain_seconds / pool_seconds;
    state.counters["plain_ms"] = 1000 * plain_seconds / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(short_tasks_beside_plain_threads)
    ->ArgName("reads")
    ->Arg(static_cast<int>(short_work::computation))
    ->Arg(static_cast<int>(short_work::reads))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
