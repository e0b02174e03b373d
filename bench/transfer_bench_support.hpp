#pragma once
// What the value-transfer benchmarks share: one image as a traversal, and the
// timing of a transfer interleaved with memcpy of the same destination bytes
// (ratio_to_memcpy: 1.0 is memcpy's speed, higher is faster).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <nurvel/image_transfer_plan.hpp>

#include "transfer/region_transfer.hpp"

namespace nurvel::transfer_bench {

struct transfer_case {
    numerical_type file_type;
    numerical_type array_type;
    bool write;
    byte_order order;
};

// One image of rows x columns, whole rows or runs of `run` values per row.
inline image_region_traversal make_traversal(std::uint64_t rows, std::uint64_t columns, std::uint64_t run,
                                             bool write) {
    image_transfer_plan plan(image_transfer_shape({rows, run}, 2, 2));
    std::uint64_t const zero[2] = {0, 0};
    plan.add(zero, zero);
    std::vector<std::uint64_t> const extents{rows, columns};
    std::vector<std::int64_t> const strides{static_cast<std::int64_t>(columns), 1};
    return write ? make_image_region_write_traversal(plan, extents, strides, extents, strides, 0)
                 : make_image_region_read_traversal(plan, extents, strides, extents, strides, 0);
}

// The buffers are filled by the caller once and reused, so first-touch
// faults stay out of the timing.
inline void time_against_memcpy(benchmark::State& state, transfer_case const& c,
                                image_region_traversal const& traversal, std::vector<std::byte>& file,
                                std::vector<std::byte>& array) {
    using clock_type = std::chrono::steady_clock;
    auto& destination = c.write ? file : array;
    std::vector<std::byte> copy(destination.size());
    std::vector<std::byte> baseline(destination.size(), std::byte{1});

    double transfer_seconds = 0;
    double memcpy_seconds = 0;
    for (auto _ : state) {
        auto const t0 = clock_type::now();
        if (c.write)
            transfer_array_to_file(traversal, array.data(), c.array_type, file.data(), c.file_type, c.order);
        else
            transfer_file_to_array(traversal, array.data(), c.array_type, file.data(), c.file_type, c.order);
        auto const t1 = clock_type::now();
        std::memcpy(copy.data(), baseline.data(), copy.size());
        auto const t2 = clock_type::now();
        benchmark::DoNotOptimize(destination.data());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        double const transfer = std::chrono::duration<double>(t1 - t0).count();
        transfer_seconds += transfer;
        memcpy_seconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(transfer);
    }
    state.counters["ratio_to_memcpy"] = memcpy_seconds / transfer_seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * destination.size()));
}

}  // namespace nurvel::transfer_bench
