// Speed of whole-stack reads of MRC files already in the page cache, each
// reported as a ratio to a plain memcpy of the same destination bytes from a
// mapping of the float32 file, timed interleaved in the same run
// (ratio_to_memcpy: 1.0 is memcpy's speed, higher is faster). Arrays are
// made and touched once and reused, so that first-touch faults of fresh
// memory stay out of the timing.

#include <benchmark/benchmark.h>

#include <nurvel/array.hpp>
#include <nurvel/image_file_format_selector.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "formats/memory_mapping/image_file_mapping.hpp"

namespace nurvel {
namespace {

using clock_type = std::chrono::steady_clock;

// 16 images of 4096 x 4096: 1 GiB of float32 values.
constexpr std::uint64_t images = 16;
constexpr std::uint64_t side = 4096;

std::vector<std::uint64_t> const stack_extents{images, side, side};

// Three stacks of the same shape, written once by the library's own writer
// (one image repeated) and removed when the process ends.
class bench_files {
public:
    bench_files()
        : folder_(std::filesystem::temp_directory_path() / ("nurvel-mrc-bench-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(folder_);
        for (numerical_type type : {numerical_type::float32, numerical_type::int16, numerical_type::uint16})
            create(type);
    }
    ~bench_files() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::string get_path(numerical_type type) const { return (folder_ / (std::string(to_string(type)) + ".mrcs")).string(); }

private:
    void create(numerical_type type) {
        std::vector<std::uint64_t> const image_extents{side, side};
        array image = make_array(make_contiguous_array_descriptor(image_extents, numerical_type::float32));
        auto* const values = reinterpret_cast<float*>(image.get_data());
        for (std::uint64_t i = 0; i < side * side; ++i) values[i] = static_cast<float>(i % 20000);
        auto const writer = image_file_write_format_selector::get_shared()->open(
            get_path(type), image_descriptor(stack_extents, 2, type), image_metadata());
        image_transfer_plan plan(image_transfer_shape(image_extents, 3, 2));
        for (std::uint64_t k = 0; k < images; ++k) {
            std::uint64_t const file_offset[3] = {k, 0, 0};
            std::uint64_t const array_offset[2] = {0, 0};
            plan.add(file_offset, array_offset);
        }
        writer->write(const_array_ref(image), plan);
        writer->flush();
        // Waiting for the write-back here keeps it out of the first timings;
        // the pages stay in the cache.
        int const descriptor = ::open(get_path(type).c_str(), O_RDONLY);
        if (descriptor >= 0) {
            (void)::fsync(descriptor);
            ::close(descriptor);
        }
    }

    std::filesystem::path folder_;
};

bench_files const& get_files() {
    static bench_files const files;
    return files;
}

// The destination of every read: one float32 stack, touched once.
array& get_destination() {
    static array destination = [] {
        array made = make_array(make_contiguous_array_descriptor(stack_extents, numerical_type::float32));
        std::memset(made.get_data(), 1, images * side * side * 4);
        return made;
    }();
    return destination;
}

image_transfer_plan make_whole_plan() {
    image_transfer_plan plan(image_transfer_shape(stack_extents, 3, 3));
    std::uint64_t const zero[3] = {0, 0, 0};
    plan.add(zero, zero);
    return plan;
}

void read_whole_stack(benchmark::State& state, numerical_type file_type) {
    auto const& files = get_files();
    array& destination = get_destination();
    std::uint64_t const bytes = images * side * side * 4;
    // The baseline copies the float32 file's values from a mapping of it.
    image_file_mapping const baseline(files.get_path(numerical_type::float32), 0);
    std::byte const* const baseline_values = baseline.get_data() + 1024;
    auto const reader = image_file_read_format_selector::get_shared()->open(files.get_path(file_type));
    auto const plan = make_whole_plan();
    // Both sources are read once before timing, so both sit in the cache.
    reader->read(array_ref(destination), plan);
    std::memcpy(destination.get_data(), baseline_values, bytes);

    double read_seconds = 0;
    double memcpy_seconds = 0;
    for (auto _ : state) {
        auto const t0 = clock_type::now();
        reader->read(array_ref(destination), plan);
        benchmark::ClobberMemory();
        auto const t1 = clock_type::now();
        std::memcpy(destination.get_data(), baseline_values, bytes);
        benchmark::ClobberMemory();
        auto const t2 = clock_type::now();
        double const read = std::chrono::duration<double>(t1 - t0).count();
        read_seconds += read;
        memcpy_seconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(read);
    }
    state.counters["ratio_to_memcpy"] = memcpy_seconds / read_seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void read_float32_stack_into_float32(benchmark::State& state) { read_whole_stack(state, numerical_type::float32); }
void read_int16_stack_into_float32(benchmark::State& state) { read_whole_stack(state, numerical_type::int16); }
void read_uint16_stack_into_float32(benchmark::State& state) { read_whole_stack(state, numerical_type::uint16); }

BENCHMARK(read_float32_stack_into_float32)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(read_int16_stack_into_float32)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(read_uint16_stack_into_float32)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// Patch reads: 64 x 64 patches scattered over the stack, reported as time
// per patch; the schedule merges and batches their pages.
void read_float32_patches_of_64_by_64(benchmark::State& state) {
    std::uint64_t const patches = 4096;
    auto const reader = image_file_read_format_selector::get_shared()->open(get_files().get_path(numerical_type::float32));
    image_transfer_plan plan(image_transfer_shape({64, 64}, 3, 3));
    for (std::uint64_t i = 0; i < patches; ++i) {
        std::uint64_t const file_offset[3] = {i % images, (i * 37) % (side - 64), (i * 101) % (side - 64)};
        std::uint64_t const array_offset[3] = {i, 0, 0};
        plan.add(file_offset, array_offset);
    }
    std::vector<std::uint64_t> const patch_extents{patches, 64, 64};
    array destination = make_array(make_contiguous_array_descriptor(patch_extents, numerical_type::float32));
    std::memset(destination.get_data(), 1, patches * 64 * 64 * 4);
    for (auto _ : state) {
        reader->read(array_ref(destination), plan);
        benchmark::ClobberMemory();
    }
    state.counters["time_per_patch"] = benchmark::Counter(
        static_cast<double>(patches), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(read_float32_patches_of_64_by_64)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nurvel
