#pragma once
// What the batch benchmarks share: a batch of files shared out among
// threads, the plain baseline that opens, preads and closes each file, and
// the timing of a batch read beside that baseline.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <nurvel/array.hpp>
#include <nurvel/batch_io.hpp>
#include <nurvel/executor.hpp>
#include <nurvel/executor_image_loader.hpp>
#include <nurvel/file_image_reader_provider.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_io.hpp>
#include <nurvel/image_location.hpp>

namespace nurvel::bench {

// Runs the body on as many threads, each taking the next file until none
// is left; the body gets the thread's number and the file's.
template <typename body_type>
void run_on_threads(std::uint64_t threads, std::uint64_t files, body_type const& body) {
    std::atomic<std::uint64_t> next{0};
    std::vector<std::thread> running;
    running.reserve(threads);
    for (std::uint64_t t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            for (std::uint64_t i = next.fetch_add(1, std::memory_order_relaxed); i < files;
                 i = next.fetch_add(1, std::memory_order_relaxed))
                body(t, i);
        });
    for (auto& thread : running) thread.join();
}

// Opens each file, preads that many bytes from the offset to where the
// place function puts the thread's file, and closes it.
template <typename place_type>
void read_files_plainly(std::vector<image_location> const& locations, std::uint64_t threads, std::uint64_t offset,
                        std::uint64_t bytes, place_type const& place) {
    run_on_threads(threads, locations.size(), [&](std::uint64_t t, std::uint64_t i) {
        int const descriptor = ::open(locations[i].get_key().c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) throw std::runtime_error("open failed");
        if (::pread(descriptor, place(t, i), bytes, static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes))
            throw std::runtime_error("pread failed");
        ::close(descriptor);
    });
}

// A batch of files of float32 values, each read whole: where the plain
// threads find the values in a file, and the loader's destination (the
// files one after another), touched once.
struct float32_file_batch {
    std::vector<image_location> const& locations;
    std::span<std::uint64_t const> file_extents;
    std::uint64_t value_offset;
    std::uint64_t value_bytes;
    array& destination;
};

enum class batch_reading { callers_threads = 0, loader = 1 };

// The page faults of the whole process so far: minor (a page mapped or
// first touched) and major (a page read from disk).
struct page_fault_count {
    double minor = 0;
    double major = 0;
};

inline page_fault_count count_page_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return {static_cast<double>(usage.ru_minflt), static_cast<double>(usage.ru_majflt)};
}

// What else a batch row times beside the plain threads reading into their
// own buffer: the plain threads reading each file into its place in the
// destination, and the loader on a pool of one worker.
struct batch_baselines {
    bool into_place = false;
    bool one_worker = false;
};

// Times the batch read on as many threads of the caller's own (each calling
// read into its own reused array) or by the loader on a pool of as many
// workers (read_batch_async into the batch's destination), interleaved in
// each iteration with as many plain threads reading into their own buffer
// (ratio_to_plain: 1.0 is their speed, higher is faster). Where asked, the
// loader's rows also time the plain threads reading each file into its
// place in the destination (ratio_to_plain_into_place, the baseline of what
// the loader does: what the one large array costs in itself), and the
// loader on a pool of one (speedup_over_one_worker). The into-place phase
// slows the next batch read where the destination is small enough to stay
// partly in the cache. Page faults per file are counted for the batch read
// (faults_per_file) and the plain threads (plain_faults_per_file).
inline void time_batch_beside_plain_threads(benchmark::State& state, float32_file_batch const& batch,
                                            batch_reading mode, std::uint64_t threads, batch_baselines baselines) {
    using clock_type = std::chrono::steady_clock;
    auto const& locations = batch.locations;
    std::uint64_t const bytes = batch.value_bytes;
    bool const loading = mode == batch_reading::loader;
    bool const time_into_place = baselines.into_place && loading;
    bool const time_one_worker = baselines.one_worker && loading && threads > 1;
    std::vector<std::vector<std::byte>> buffers(threads, std::vector<std::byte>(bytes, std::byte{1}));
    std::vector<array> arrays;
    for (std::uint64_t t = 0; t < threads; ++t) {
        arrays.push_back(make_array(make_contiguous_array_descriptor(batch.file_extents, numerical_type::float32)));
        std::memset(arrays.back().get_data(), 1, bytes);
    }
    auto provider = std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared());
    executor_image_loader const loader(provider, std::make_shared<thread_pool_executor>(threads));
    std::unique_ptr<executor_image_loader const> const one_worker =
        time_one_worker ? std::make_unique<executor_image_loader const>(provider, std::make_shared<thread_pool_executor>(1))
                        : nullptr;
    auto const read_by_mode = [&] {
        if (loading) {
            read_batch_async(loader, batch.destination.share(), locations)->get();
            return;
        }
        run_on_threads(threads, locations.size(),
                       [&](std::uint64_t t, std::uint64_t i) { read(array_ref(arrays[t]), locations[i], *provider); });
    };
    auto const read_plainly = [&] {
        read_files_plainly(locations, threads, batch.value_offset, bytes,
                           [&](std::uint64_t t, std::uint64_t) { return buffers[t].data(); });
    };
    std::byte* const destination = batch.destination.get_data();
    auto const read_plainly_into_place = [&] {
        read_files_plainly(locations, threads, batch.value_offset, bytes,
                           [&](std::uint64_t, std::uint64_t i) { return destination + i * bytes; });
    };
    // Each phase after the first is timed from where the previous one ended.
    auto const time_phase = [](auto const& phase, clock_type::time_point& start) {
        phase();
        benchmark::ClobberMemory();
        auto const end = clock_type::now();
        double const seconds = std::chrono::duration<double>(end - start).count();
        start = end;
        return seconds;
    };

    // Once each before timing, for the page cache and the pools' threads.
    read_by_mode();
    read_plainly();
    if (one_worker) read_batch_async(*one_worker, batch.destination.share(), locations)->get();

    double mode_seconds = 0;
    double plain_seconds = 0;
    double in_place_seconds = 0;
    double one_worker_seconds = 0;
    double mode_faults = 0;
    double plain_faults = 0;
    double major_faults = 0;
    for (auto _ : state) {
        page_fault_count const f0 = count_page_faults();
        auto t = clock_type::now();
        double const seconds = time_phase(read_by_mode, t);
        page_fault_count const f1 = count_page_faults();
        plain_seconds += time_phase(read_plainly, t);
        page_fault_count const f2 = count_page_faults();
        if (time_into_place) in_place_seconds += time_phase(read_plainly_into_place, t);
        if (one_worker)
            one_worker_seconds += time_phase(
                [&] { read_batch_async(*one_worker, batch.destination.share(), locations)->get(); }, t);
        mode_seconds += seconds;
        mode_faults += f1.minor - f0.minor;
        plain_faults += f2.minor - f1.minor;
        major_faults += (f1.major - f0.major) + (f2.major - f1.major);
        state.SetIterationTime(seconds);
    }
    double const iterations = static_cast<double>(state.iterations());
    double const files = iterations * static_cast<double>(locations.size());
    state.counters["ratio_to_plain"] = plain_seconds / mode_seconds;
    if (time_into_place) state.counters["ratio_to_plain_into_place"] = in_place_seconds / mode_seconds;
    if (one_worker) state.counters["speedup_over_one_worker"] = one_worker_seconds / mode_seconds;
    state.counters["plain_ms"] = 1000 * plain_seconds / iterations;
    state.counters["faults_per_file"] = mode_faults / files;
    state.counters["plain_faults_per_file"] = plain_faults / files;
    state.counters["major_faults"] = major_faults;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * locations.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * locations.size() * bytes));
}

}  // namespace nurvel::bench
