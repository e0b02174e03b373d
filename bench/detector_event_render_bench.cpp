// Speed of counting a synthetic event timeline into an image, in events per
// second and as a ratio to memcpy of the timeline's coordinates, timed
// interleaved in the same run (ratio_to_memcpy: 1.0 is memcpy's speed of the
// same bytes, higher is faster).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <nurvel/array.hpp>
#include <nurvel/array_descriptor.hpp>
#include <nurvel/counting_detector_event_renderer.hpp>
#include <nurvel/detector_event_binning.hpp>
#include <nurvel/detector_event_timeline.hpp>
#include <nurvel/detector_event_timeline_descriptor.hpp>

namespace nurvel {
namespace {

using clock_type = std::chrono::steady_clock;

// A 4096 x 4096 detector at 4 x 4 subpixels, as EER files describe theirs.
constexpr std::uint64_t grid = 16384;
constexpr std::uint64_t subdivision = 4;

// Uniformly random positions; in raster order within each group, as EER
// frames deliver them, or shuffled, the worst case for the counters' caches.
detector_event_timeline make_timeline(std::uint64_t groups, std::uint64_t events_per_group, bool raster) {
    detector_event_timeline timeline(2);
    timeline.reserve(groups, groups * events_per_group);
    std::vector<std::uint32_t> coordinates(2 * events_per_group);
    std::uint64_t state = 88172645463325252u;
    for (std::uint64_t g = 0; g < groups; ++g) {
        for (auto& coordinate : coordinates) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            coordinate = static_cast<std::uint32_t>(state % grid);
        }
        if (raster) {
            std::vector<std::uint64_t> keys(events_per_group);
            for (std::uint64_t e = 0; e < events_per_group; ++e)
                keys[e] = std::uint64_t{coordinates[2 * e]} << 32 | coordinates[2 * e + 1];
            std::sort(keys.begin(), keys.end());
            for (std::uint64_t e = 0; e < events_per_group; ++e) {
                coordinates[2 * e] = static_cast<std::uint32_t>(keys[e] >> 32);
                coordinates[2 * e + 1] = static_cast<std::uint32_t>(keys[e]);
            }
        }
        timeline.add_group(g, detector_event_position_view(coordinates.data(), coordinates.size(), 2));
    }
    return timeline;
}

void render_timeline(benchmark::State& state, std::uint64_t factor, numerical_type type, bool raster) {
    std::uint64_t const extents[2] = {grid, grid};
    std::uint64_t const subdivisions[2] = {subdivision, subdivision};
    detector_event_timeline_descriptor const descriptor(extents, subdivisions, 1000, 0);
    auto const timeline = make_timeline(40, static_cast<std::uint64_t>(state.range(0)), raster);
    counting_detector_event_renderer const renderer{detector_event_binning(factor)};
    array image = make_array(make_contiguous_array_descriptor(renderer.get_image_extents(descriptor), type));
    renderer.render(descriptor, timeline, image);

    auto const positions = timeline.get_positions();
    std::uint64_t const bytes = positions.get_coordinate_count() * sizeof(std::uint32_t);
    std::vector<std::byte> copy(bytes, std::byte{1});
    std::memcpy(copy.data(), positions.get_data(), bytes);

    double render_seconds = 0;
    double memcpy_seconds = 0;
    for (auto _ : state) {
        auto const start = clock_type::now();
        renderer.render(descriptor, timeline, image);
        auto const middle = clock_type::now();
        std::memcpy(copy.data(), positions.get_data(), bytes);
        benchmark::DoNotOptimize(copy.data());
        auto const end = clock_type::now();
        render_seconds += std::chrono::duration<double>(middle - start).count();
        memcpy_seconds += std::chrono::duration<double>(end - middle).count();
        benchmark::ClobberMemory();
    }
    double const events = static_cast<double>(timeline.get_event_count()) * static_cast<double>(state.iterations());
    state.counters["events_per_second"] = benchmark::Counter(events / render_seconds);
    state.counters["ratio_to_memcpy"] = benchmark::Counter(memcpy_seconds / render_seconds);
}

void render_raster_binning_1_uint32(benchmark::State& state) { render_timeline(state, 1, numerical_type::uint32, true); }
void render_raster_binning_2_uint32(benchmark::State& state) { render_timeline(state, 2, numerical_type::uint32, true); }
void render_shuffled_binning_1_uint32(benchmark::State& state) {
    render_timeline(state, 1, numerical_type::uint32, false);
}
void render_shuffled_binning_2_uint32(benchmark::State& state) {
    render_timeline(state, 2, numerical_type::uint32, false);
}
// Through the renderer's own count buffer and the uint32 transfer.
void render_raster_binning_1_float32(benchmark::State& state) {
    render_timeline(state, 1, numerical_type::float32, true);
}

// Events per group: a sparse and a dense fraction of 40 time quanta.
BENCHMARK(render_raster_binning_1_uint32)->Arg(25000)->Arg(250000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(render_raster_binning_2_uint32)->Arg(25000)->Arg(250000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(render_shuffled_binning_1_uint32)->Arg(250000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(render_shuffled_binning_2_uint32)->Arg(250000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(render_raster_binning_1_float32)->Arg(250000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nurvel
