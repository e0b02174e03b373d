// Cost of describing and allocating arrays, the first step of every read.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include <nurvel/array.hpp>

namespace {

void make_contiguous_descriptor(benchmark::State& state) {
    std::array<std::uint64_t, 3> const extents{16, 4096, 4096};
    for (auto _ : state) {
        auto descriptor = nurvel::make_contiguous_array_descriptor(extents, nurvel::numerical_type::float32);
        benchmark::DoNotOptimize(descriptor);
    }
}
BENCHMARK(make_contiguous_descriptor);

// The memory is never touched, so this is the allocator's cost, not the
// hypervisor's first-touch cost.
void make_array_of_one_image(benchmark::State& state) {
    std::array<std::uint64_t, 2> const extents{4096, 4096};
    auto const descriptor = nurvel::make_contiguous_array_descriptor(extents, nurvel::numerical_type::float32);
    for (auto _ : state) {
        auto made = nurvel::make_array(descriptor);
        benchmark::DoNotOptimize(made.get_data());
    }
}
BENCHMARK(make_array_of_one_image);

}  // namespace
