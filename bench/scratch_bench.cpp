// Speed of reads served from a scratch that holds every image, float32
// images into float32 arrays, reported as a ratio to memcpy of the same bytes
// out of the scratch, timed interleaved in the same run (ratio_to_memcpy: 1.0
// is memcpy's speed, higher is faster). The scratch lies in host memory, or
// (the _mapped rows) in a mapped file, whose runs other processes could
// reload and whose reads check for that. Arrays are made once and reused.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nurvel/array.hpp>
#include <nurvel/executor.hpp>
#include <nurvel/image_location.hpp>
#include <nurvel/image_location_grouping.hpp>
#include <nurvel/indexed_image_scratch.hpp>
#include <nurvel/scratch_image_reader_provider.hpp>

#include "bench_folder.hpp"
#include "scratch/image_scratch_layout.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel {
namespace {

using clock_type = std::chrono::steady_clock;

// A stack of float32 images in memory, read like a file.
class memory_image_reader final : public image_reader {
public:
    memory_image_reader(std::uint64_t count, std::uint64_t side)
        : descriptor_(std::vector<std::uint64_t>{count, side, side}, 2, numerical_type::float32),
          values_(make_array(make_contiguous_array_descriptor(descriptor_.get_extents(), numerical_type::float32))) {
        auto* const data = reinterpret_cast<float*>(values_.get_data());
        for (std::uint64_t i = 0; i < count * side * side; ++i) data[i] = static_cast<float>(i % 4093);
    }
    image_descriptor const& get_descriptor() const override { return descriptor_; }
    image_metadata const& get_metadata() const override { return metadata_; }
    void read(array_ref destination, image_transfer_plan const& plan) const override {
        transfer_array_regions(const_array_ref(values_), destination, plan);
    }

private:
    image_descriptor descriptor_;
    image_metadata metadata_;
    array values_;
};

class memory_provider final : public image_reader_provider {
public:
    explicit memory_provider(std::shared_ptr<image_reader> reader) : reader_(std::move(reader)) {}
    std::shared_ptr<image_reader> acquire(std::string const&) override { return reader_; }

private:
    std::shared_ptr<image_reader> reader_;
};

image_transfer_plan make_image_plan(std::uint64_t side, std::uint64_t first, std::uint64_t count) {
    image_transfer_plan plan(image_transfer_shape({side, side}, 3, 3));
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t const file_offset[] = {first + i, 0, 0};
        std::uint64_t const array_offset[] = {i, 0, 0};
        plan.add(file_offset, array_offset);
    }
    return plan;
}

bench::bench_folder const& get_folder() {
    static bench::bench_folder const folder("scratch");
    return folder;
}

// count images of side x side; with per_image, one read call per image (as
// reading locations one by one does), else one plan of all of them; mapped,
// a scratch in a mapped file, else in host memory.
void run_case(benchmark::State& state, std::uint64_t count, std::uint64_t side, bool per_image, bool mapped = false) {
    // The key names a file, so that the scratch stamps its runs as it does
    // those of real sources; the values come from memory.
    std::string const key = get_folder().path_of("stack");
    std::ofstream(key) << "source";
    auto const backing = std::make_shared<memory_provider>(std::make_shared<memory_image_reader>(count, side));
    std::vector<image_location> const locations{image_location(key, image_location::no_stack_index)};
    image_location_grouping const grouping(locations);
    std::uint64_t const run_length = 8;
    image_scratch_layout const layout = plan_image_scratch_layout(grouping, *backing, run_length, ~std::uint64_t{0});
    auto const storage = mapped ? create_mapped_file_image_scratch_storage(
                                      get_folder().path_of(std::to_string(count) + ".scratch"), layout.get_used())
                                : create_host_image_scratch_storage(layout.get_used());
    auto const scratch = std::make_shared<indexed_image_scratch>(grouping, *backing, storage, run_length,
                                                                 image_scratch_open_mode::create);
    synchronous_executor now;
    prefetch_scratch_async(*scratch, backing, now, grouping)->get();
    scratch_image_reader_provider provider(backing, scratch);
    auto const reader = provider.acquire(key);

    std::uint64_t const bytes = count * side * side * 4;
    unsigned char const* const held = storage->get_data() + layout.get_values_descriptor().get_offset() * 4;
    array target = make_array(make_contiguous_array_descriptor(
        std::vector<std::uint64_t>{per_image ? 1 : count, side, side}, numerical_type::float32));
    std::vector<unsigned char> copy(bytes, 1);
    std::memset(target.get_data(), 1, per_image ? bytes / count : bytes);
    image_transfer_plan const all = make_image_plan(side, 0, count);
    std::vector<image_transfer_plan> singles;
    for (std::uint64_t i = 0; i < count; ++i) singles.push_back(make_image_plan(side, i, 1));

    double read_seconds = 0;
    double memcpy_seconds = 0;
    for (auto _ : state) {
        auto const t0 = clock_type::now();
        if (per_image) {
            for (image_transfer_plan const& single : singles) {
                reader->read(array_ref(target), single);
                benchmark::DoNotOptimize(target.get_data());
            }
        } else {
            reader->read(array_ref(target), all);
        }
        auto const t1 = clock_type::now();
        if (per_image) {
            for (std::uint64_t i = 0; i < count; ++i) {
                std::memcpy(copy.data(), held + i * (bytes / count), bytes / count);
                benchmark::DoNotOptimize(copy.data());
            }
        } else {
            std::memcpy(copy.data(), held, bytes);
        }
        auto const t2 = clock_type::now();
        benchmark::DoNotOptimize(target.get_data());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        double const read = std::chrono::duration<double>(t1 - t0).count();
        read_seconds += read;
        memcpy_seconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(read);
    }
    state.counters["ratio_to_memcpy"] = memcpy_seconds / read_seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// 64 MiB of 1 MiB images, beyond the caches.
void scratch_read_64_images_of_512(benchmark::State& state) { run_case(state, 64, 512, false); }
BENCHMARK(scratch_read_64_images_of_512)->UseManualTime()->Unit(benchmark::kMicrosecond);

void scratch_read_64_images_of_512_one_by_one(benchmark::State& state) { run_case(state, 64, 512, true); }
BENCHMARK(scratch_read_64_images_of_512_one_by_one)->UseManualTime()->Unit(benchmark::kMicrosecond);

// 1 MiB in 64 KiB images.
void scratch_read_16_images_of_128(benchmark::State& state) { run_case(state, 16, 128, false); }
BENCHMARK(scratch_read_16_images_of_128)->UseManualTime()->Unit(benchmark::kMicrosecond);

void scratch_read_16_images_of_128_one_by_one(benchmark::State& state) { run_case(state, 16, 128, true); }
BENCHMARK(scratch_read_16_images_of_128_one_by_one)->UseManualTime()->Unit(benchmark::kMicrosecond);

// 1 MiB in 4 KiB images: what each region costs beyond its bytes.
void scratch_read_256_images_of_32(benchmark::State& state) { run_case(state, 256, 32, false); }
BENCHMARK(scratch_read_256_images_of_32)->UseManualTime()->Unit(benchmark::kMicrosecond);

void scratch_read_256_images_of_32_one_by_one(benchmark::State& state) { run_case(state, 256, 32, true); }
BENCHMARK(scratch_read_256_images_of_32_one_by_one)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same from a scratch in a mapped file.
void scratch_read_64_images_of_512_mapped(benchmark::State& state) { run_case(state, 64, 512, false, true); }
BENCHMARK(scratch_read_64_images_of_512_mapped)->UseManualTime()->Unit(benchmark::kMicrosecond);

void scratch_read_64_images_of_512_one_by_one_mapped(benchmark::State& state) {
    run_case(state, 64, 512, true, true);
}
BENCHMARK(scratch_read_64_images_of_512_one_by_one_mapped)->UseManualTime()->Unit(benchmark::kMicrosecond);

void scratch_read_16_images_of_128_mapped(benchmark::State& state) { run_case(state, 16, 128, false, true); }
BENCHMARK(scratch_read_16_images_of_128_mapped)->UseManualTime()->Unit(benchmark::kMicrosecond);

void scratch_read_16_images_of_128_one_by_one_mapped(benchmark::State& state) {
    run_case(state, 16, 128, true, true);
}
BENCHMARK(scratch_read_16_images_of_128_one_by_one_mapped)->UseManualTime()->Unit(benchmark::kMicrosecond);

void scratch_read_256_images_of_32_mapped(benchmark::State& state) { run_case(state, 256, 32, false, true); }
BENCHMARK(scratch_read_256_images_of_32_mapped)->UseManualTime()->Unit(benchmark::kMicrosecond);

void scratch_read_256_images_of_32_one_by_one_mapped(benchmark::State& state) {
    run_case(state, 256, 32, true, true);
}
BENCHMARK(scratch_read_256_images_of_32_one_by_one_mapped)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nurvel
