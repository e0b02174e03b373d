// Speed of batch transfers: planning a batch over many distinct files on the
// caller's thread, and reading many small MRC files already in the page
// cache into one array on a pool of workers, reported against a plain
// single-threaded loop of open + mmap + memcpy of the same files, timed
// interleaved in the same run (ratio_to_plain_loop: 1.0 is the loop's speed,
// higher is faster). Arrays are made and touched once and reused, so that
// first-touch faults of fresh memory stay out of the timing.

#include <benchmark/benchmark.h>

#include <nurvel/array.hpp>
#include <nurvel/batch_io.hpp>
#include <nurvel/caching_image_reader_provider.hpp>
#include <nurvel/executor.hpp>
#include <nurvel/executor_image_loader.hpp>
#include <nurvel/file_image_reader_provider.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_io.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "async/batch_plans.hpp"

namespace nurvel {
namespace {

using clock_type = std::chrono::steady_clock;

// Paths of the length a processing pipeline passes, too long for the
// short-string buffer.
std::vector<image_location> make_distinct_locations(std::uint64_t count) {
    std::vector<image_location> locations;
    locations.reserve(count);
    char name[96];
    for (std::uint64_t i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "/data/project/motion_corrected/micrograph_%07llu.mrc",
                      static_cast<unsigned long long>(i));
        locations.emplace_back(name, image_location::no_stack_index);
    }
    return locations;
}

constexpr std::uint64_t planned_files = 100000;

void plan_a_batch_over_distinct_files(benchmark::State& state) {
    std::vector<image_location> const locations = make_distinct_locations(planned_files);
    std::uint64_t const extents[] = {planned_files, 64, 64};
    for (auto _ : state) {
        image_transaction_plan plan = make_batch_plan(extents, locations);
        benchmark::DoNotOptimize(plan);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * planned_files));
}
BENCHMARK(plan_a_batch_over_distinct_files)->Unit(benchmark::kMillisecond);

// Tells each notifier at once and runs nothing: what a load costs its
// caller, grouping, per-file plans and tasks included, without the reads.
class discarding_executor final : public executor {
public:
    void submit(std::unique_ptr<task> work, std::shared_ptr<completion_notifier> notifier) override {
        notifier->notify_done(nullptr);
        work.reset();
    }
};

void submit_a_batch_over_distinct_files(benchmark::State& state) {
    std::vector<image_location> const locations = make_distinct_locations(planned_files);
    std::uint64_t const extents[] = {planned_files, 64, 64};
    // The array is never touched; one element is enough to stand for it.
    std::uint64_t const tiny[] = {1};
    array destination = make_array(make_contiguous_array_descriptor(tiny, numerical_type::float32));
    executor_image_loader const loader(
        std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared()),
        std::make_shared<discarding_executor>());
    for (auto _ : state) {
        image_transaction_plan const plan = make_batch_plan(extents, locations);
        loader.load(destination.share(), plan, strict_image_transfer_sanitizer::get_shared())->get();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * planned_files));
}
BENCHMARK(submit_a_batch_over_distinct_files)->Unit(benchmark::kMillisecond);

constexpr std::uint64_t small_files = 10000;
constexpr std::uint64_t side = 64;
constexpr std::uint64_t image_bytes = side * side * 4;
// An MRC file without extended header keeps its values after 1024 bytes.
constexpr std::uint64_t mrc_header_bytes = 1024;

// 10,000 MRC files of side x side float32 values, written once by the
// library's own writer and removed when the process ends.
class small_files_on_disk {
public:
    explicit small_files_on_disk(std::uint64_t file_side)
        : folder_(std::filesystem::temp_directory_path() /
                  ("nurvel-batch-bench-" + std::to_string(::getpid()) + "-" + std::to_string(file_side))) {
        std::filesystem::create_directories(folder_);
        std::uint64_t const extents[] = {file_side, file_side};
        array image = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
        auto* const values = reinterpret_cast<float*>(image.get_data());
        auto const& selector = *image_file_write_format_selector::get_shared();
        for (std::uint64_t i = 0; i < small_files; ++i) {
            for (std::uint64_t k = 0; k < file_side * file_side; ++k) values[k] = static_cast<float>(i + k);
            std::string const path = (folder_ / ("image_" + std::to_string(i) + ".mrc")).string();
            write_single(const_array_ref(image), path, selector, numerical_type::float32, image_metadata());
            if (std::filesystem::file_size(path) != mrc_header_bytes + file_side * file_side * 4)
                throw std::runtime_error(path + ": the benchmark expects no extended header");
            locations_.emplace_back(path, image_location::no_stack_index);
        }
    }
    ~small_files_on_disk() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::vector<image_location> const& get_locations() const noexcept { return locations_; }

private:
    std::filesystem::path folder_;
    std::vector<image_location> locations_;
};

small_files_on_disk const& get_small_files() {
    static small_files_on_disk const files(side);
    return files;
}

// Of 128 x 128 values: 65 KiB each, past what a probe reads whole.
constexpr std::uint64_t larger_side = 128;

small_files_on_disk const& get_larger_small_files() {
    static small_files_on_disk const files(larger_side);
    return files;
}

array make_batch_destination(std::uint64_t file_side) {
    std::uint64_t const extents[] = {small_files, file_side, file_side};
    array made = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
    std::memset(made.get_data(), 1, small_files * file_side * file_side * 4);
    return made;
}

array& get_batch_destination() {
    static array destination = make_batch_destination(side);
    return destination;
}

// The baseline: every file opened, mapped, copied and let go, one after the
// other on this thread.
void copy_in_a_plain_loop(std::vector<image_location> const& locations, std::byte* destination) {
    for (std::uint64_t i = 0; i < locations.size(); ++i) {
        int const descriptor = ::open(locations[i].get_key().c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) throw std::runtime_error("open failed");
        void* const mapped = ::mmap(nullptr, mrc_header_bytes + image_bytes, PROT_READ, MAP_SHARED, descriptor, 0);
        if (mapped == MAP_FAILED) throw std::runtime_error("mmap failed");
        std::memcpy(destination + i * image_bytes, static_cast<std::byte const*>(mapped) + mrc_header_bytes,
                    image_bytes);
        ::munmap(mapped, mrc_header_bytes + image_bytes);
        ::close(descriptor);
    }
}

// Arguments: worker count, and whether a caching provider large enough for
// every file keeps the readers open between iterations (1) or each file is
// opened anew, as the plain loop does (0).
void read_small_files_in_a_batch(benchmark::State& state) {
    auto const workers = static_cast<std::uint64_t>(state.range(0));
    bool const cached = state.range(1) != 0;
    std::vector<image_location> const& locations = get_small_files().get_locations();
    array& destination = get_batch_destination();
    std::shared_ptr<image_reader_provider> provider =
        std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared());
    if (cached) provider = std::make_shared<caching_image_reader_provider>(std::move(provider), small_files);
    executor_image_loader const loader(provider, std::make_shared<thread_pool_executor>(workers));

    // Both run once before timing: the files sit in the page cache, and the
    // cache, when there is one, holds every reader.
    read_batch_async(loader, destination.share(), locations)->get();
    copy_in_a_plain_loop(locations, destination.get_data());

    double load_seconds = 0;
    double loop_seconds = 0;
    for (auto _ : state) {
        auto const t0 = clock_type::now();
        read_batch_async(loader, destination.share(), locations)->get();
        benchmark::ClobberMemory();
        auto const t1 = clock_type::now();
        copy_in_a_plain_loop(locations, destination.get_data());
        benchmark::ClobberMemory();
        auto const t2 = clock_type::now();
        double const load = std::chrono::duration<double>(t1 - t0).count();
        load_seconds += load;
        loop_seconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(load);
    }
    state.counters["ratio_to_plain_loop"] = loop_seconds / load_seconds;
    state.counters["plain_loop_ms"] = 1000 * loop_seconds / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * small_files));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * small_files * image_bytes));
}
BENCHMARK(read_small_files_in_a_batch)
    ->ArgNames({"workers", "cached"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({8, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

// A caching provider of 4 readers in front of the loader, over 10,000
// files that each miss it, beside the file provider alone, timed
// interleaved in the same iteration on pools of as many workers
// (ratio_to_file_provider: 1.0 is the file provider's speed, higher is
// faster). Every acquire drops a reader: what a cache costs its callers
// when it holds none of what they read. Arguments: worker count, side.
void read_small_files_through_a_small_cache(benchmark::State& state) {
    auto const workers = static_cast<std::uint64_t>(state.range(0));
    auto const file_side = static_cast<std::uint64_t>(state.range(1));
    std::vector<image_location> const& locations =
        (file_side == larger_side ? get_larger_small_files() : get_small_files()).get_locations();
    static array larger_destination = make_batch_destination(larger_side);
    array& destination = file_side == larger_side ? larger_destination : get_batch_destination();
    auto const files = std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared());
    auto const executor = std::make_shared<thread_pool_executor>(workers);
    executor_image_loader const cached(std::make_shared<caching_image_reader_provider>(files, 4), executor);
    executor_image_loader const alone(files, executor);

    read_batch_async(cached, destination.share(), locations)->get();
    read_batch_async(alone, destination.share(), locations)->get();

    double cached_seconds = 0;
    double alone_seconds = 0;
    for (auto _ : state) {
        auto const t0 = clock_type::now();
        read_batch_async(cached, destination.share(), locations)->get();
        benchmark::ClobberMemory();
        auto const t1 = clock_type::now();
        read_batch_async(alone, destination.share(), locations)->get();
        benchmark::ClobberMemory();
        auto const t2 = clock_type::now();
        double const load = std::chrono::duration<double>(t1 - t0).count();
        cached_seconds += load;
        alone_seconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(load);
    }
    state.counters["ratio_to_file_provider"] = alone_seconds / cached_seconds;
    state.counters["file_provider_ms"] = 1000 * alone_seconds / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * small_files));
}
BENCHMARK(read_small_files_through_a_small_cache)
    ->ArgNames({"workers", "side"})
    ->Args({4, 128})
    ->Args({8, 128})
    ->Args({16, 128})
    ->Args({8, 64})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

}  // namespace
}  // namespace nurvel
