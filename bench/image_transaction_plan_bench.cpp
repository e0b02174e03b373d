// Cost of planning a transfer over many files: interning each file's key and
// adding one region per file, as the batch planners do.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nurvel/image_transaction_plan.hpp>

namespace {

void plan_one_region_per_distinct_file(benchmark::State& state) {
    auto const file_count = static_cast<std::uint64_t>(state.range(0));
    std::vector<std::string> keys;
    keys.reserve(file_count);
    for (std::uint64_t i = 0; i < file_count; ++i) keys.push_back("/data/session/movie_" + std::to_string(i) + ".mrc");
    std::array<std::uint64_t, 3> const file_offset{0, 0, 0};
    std::array<std::uint64_t, 3> array_offset{0, 0, 0};
    for (auto _ : state) {
        nurvel::image_transaction_plan plan(nurvel::image_transfer_shape({512, 512}, 3, 3));
        for (std::uint64_t i = 0; i < file_count; ++i) {
            array_offset[0] = i;
            plan.add(plan.add_file(keys[i]), file_offset, array_offset);
        }
        benchmark::DoNotOptimize(plan.get_region_count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * file_count));
}
BENCHMARK(plan_one_region_per_distinct_file)->RangeMultiplier(8)->Range(64, 32768);

}  // namespace
