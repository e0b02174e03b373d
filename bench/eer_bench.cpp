// Speed of reading EER movies of 4096 x 4096 pixels at 0.001, 0.01 and 0.1
// events per pixel per frame. strip_decoding: the strip decoder alone over
// strips held in memory (items: codes), as a ratio to a memcpy of the same
// bytes measured in the same run. strip_counting: the same strips of 20 or
// 40 frames counted into binned counters. whole_fractions: the file, from the page
// cache, read, decoded and counted into uint32 images, fraction by fraction,
// at binning 1 and 2 (items: events). Destinations, timelines and buffers
// are made once and reused.

#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <time.h>
#include <unistd.h>

#include <nurvel/array.hpp>
#include <nurvel/counting_detector_event_renderer.hpp>
#include <nurvel/detector_event_binning.hpp>
#include <nurvel/detector_event_fractionation.hpp>
#include <nurvel/detector_event_image_reader.hpp>
#include <nurvel/detector_event_timeline.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>

#include "../tests/formats/eer/eer_test_writer.hpp"
#include "eer_generated_strip.hpp"
#include "events/detector_event_counter.hpp"
#include "formats/eer/eer_detector_event_timeline_reader.hpp"
#include "formats/eer/eer_encoding.hpp"
#include "formats/eer/eer_strip_decoder.hpp"
#include "bench_folder.hpp"

namespace nurvel::eer {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::uint32_t side = 4096;
constexpr std::uint32_t rows_per_strip = 256;
// Fewer frames than a real movie's 1000, so that a run stays short; the
// rates do not depend on the frame count. Two fractions of 20 frames each.
constexpr std::uint64_t frame_count = 40;
constexpr std::uint64_t fraction_count = 2;
constexpr eer_test::widths widths = eer_test::widths_65001;

using bench::bench_folder;

bench_folder& get_folder() {
    static bench_folder folder("eer");
    return folder;
}

// A generated movie: its strips, its file and what it holds.
struct movie {
    std::vector<eer_test::bytes_t> strips;
    std::string path;
    std::uint64_t events = 0;
    std::uint64_t codes = 0;
};

// Events at geometric gaps, so that 16 million pixels need no draw each.
eer_test::bytes_t make_strip(std::mt19937_64& random, double density, movie& m) {
    return bench::make_generated_strip(random, density, std::uint64_t{rows_per_strip} * side, widths, m.events,
                                       m.codes);
}

movie const& get_movie(double density) {
    static std::map<double, movie> movies;
    auto found = movies.find(density);
    if (found != movies.end()) return found->second;
    movie m;
    std::mt19937_64 random(static_cast<std::uint64_t>(density * 1e6));
    std::vector<eer_test::page> pages;
    for (std::uint64_t f = 0; f < frame_count; ++f) {
        eer_test::page p;
        p.width = side;
        p.height = side;
        p.compression = 65001;
        p.rows_per_strip = rows_per_strip;
        for (std::uint32_t s = 0; s < side / rows_per_strip; ++s) {
            m.strips.push_back(make_strip(random, density, m));
            p.strips.push_back(m.strips.back());
        }
        pages.push_back(std::move(p));
    }
    m.path = get_folder().path_of("movie-" + std::to_string(density) + ".eer");
    eer_test::bytes_t const file = eer_test::build_tiff(pages);
    std::ofstream(m.path, std::ios::binary)
        .write(reinterpret_cast<char const*>(file.data()), static_cast<std::streamsize>(file.size()));
    return movies.emplace(density, std::move(m)).first->second;
}

double density_of(benchmark::State const& state) { return static_cast<double>(state.range(0)) / 1000.0; }

void strip_decoding(benchmark::State& state) {
    movie const& m = get_movie(density_of(state));
    eer_strip_decoder const decoder(eer_encoding(widths.run, widths.horizontal, widths.vertical), side);
    std::vector<std::uint32_t> positions;
    std::uint64_t bytes = 0;
    for (auto const& s : m.strips) bytes = std::max<std::uint64_t>(bytes, s.size());
    std::vector<unsigned char> copy(bytes);
    double decode_seconds = 0;
    double copy_seconds = 0;
    for (auto _ : state) {
        auto const start = clock_type::now();
        for (std::uint64_t f = 0; f < frame_count; ++f) {
            positions.clear();
            for (std::uint64_t s = 0; s < side / rows_per_strip; ++s) {
                auto const& strip = m.strips[f * (side / rows_per_strip) + s];
                if (!decoder.decode(strip.data(), strip.size(), s * rows_per_strip, rows_per_strip, positions))
                    state.SkipWithError("A generated strip does not decode.");
            }
            benchmark::DoNotOptimize(positions.data());
        }
        auto const middle = clock_type::now();
        for (auto const& strip : m.strips) {
            std::memcpy(copy.data(), strip.data(), strip.size());
            benchmark::DoNotOptimize(copy.data());
        }
        auto const end = clock_type::now();
        decode_seconds += std::chrono::duration<double>(middle - start).count();
        copy_seconds += std::chrono::duration<double>(end - middle).count();
        state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m.codes));
    state.counters["codes_per_frame"] = static_cast<double>(m.codes) / frame_count;
    state.counters["ratio_to_memcpy"] = decode_seconds / copy_seconds;
}

// The strip decoder counting the strips of a fraction's frames, held in
// memory, into uint16 counters at a binning, band of rows by band of rows
// as the reader counts a fraction in place (items: codes), timed on the
// thread's processor clock, as a ratio to a memcpy of the same bytes.
void strip_counting(benchmark::State& state) {
    movie const& m = get_movie(density_of(state));
    unsigned const binning_shift = static_cast<unsigned>(std::countr_zero(static_cast<std::uint64_t>(state.range(1))));
    std::uint64_t const frames = static_cast<std::uint64_t>(state.range(2));
    eer_encoding const encoding(widths.run, widths.horizontal, widths.vertical);
    eer_strip_decoder const decoder(encoding, side);
    std::uint64_t const columns = side >> binning_shift;
    std::vector<std::uint16_t> counts(columns * columns);
    detector_event_counter::shifted_counters const counters{counts.data(),
                                                            numerical_type::uint16,
                                                            static_cast<unsigned>(widths.vertical) + binning_shift,
                                                            static_cast<unsigned>(widths.horizontal) + binning_shift,
                                                            columns,
                                                            columns,
                                                            false};
    // Bands of as many counters as the reader's.
    std::uint64_t const band_rows = (std::uint64_t{1} << 17) / columns << binning_shift;
    std::uint64_t const strips_per_frame = side / rows_per_strip;
    struct frame_cursor {
        std::uint64_t strip = 0;
        eer_strip_decoder::cursor at;
    };
    std::vector<frame_cursor> cursors(frames);
    std::vector<eer_strip_decoder::strip_part> parts;
    std::vector<eer_strip_decoder::progress> results(frames);
    std::vector<std::size_t> in_band;
    std::uint64_t bytes = 0;
    for (std::uint64_t f = 0; f < frames; ++f)
        for (std::uint64_t s = 0; s < strips_per_frame; ++s) bytes += m.strips[f * strips_per_frame + s].size();
    std::vector<unsigned char> copy(bytes);
    double count_seconds = 0;
    double copy_seconds = 0;
    auto const thread_seconds = [] {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    for (auto _ : state) {
        double const start = thread_seconds();
        std::fill(cursors.begin(), cursors.end(), frame_cursor{});
        for (std::uint64_t band_begin = 0; band_begin < side; band_begin += band_rows) {
            std::uint64_t const band_end = std::min<std::uint64_t>(side, band_begin + band_rows);
            counters.zero_rows(band_begin >> binning_shift, band_end >> binning_shift);
            in_band.clear();
            for (std::uint64_t f = 0; f < frames; ++f)
                if (cursors[f].strip < strips_per_frame && cursors[f].strip * rows_per_strip < band_end)
                    in_band.push_back(f);
            while (!in_band.empty()) {
                parts.clear();
                for (std::size_t const f : in_band) {
                    auto const& strip = m.strips[f * strips_per_frame + cursors[f].strip];
                    std::uint64_t const first_row = cursors[f].strip * rows_per_strip;
                    parts.push_back({strip.data(), strip.size(), first_row, rows_per_strip, band_end - first_row,
                                     &cursors[f].at});
                }
                decoder.count(parts, results.data(), counters);
                std::size_t going = 0;
                for (std::size_t i = 0; i < in_band.size(); ++i) {
                    std::size_t const f = in_band[i];
                    if (results[i] == eer_strip_decoder::progress::malformed)
                        state.SkipWithError("A generated strip does not decode.");
                    if (results[i] != eer_strip_decoder::progress::finished) continue;
                    cursors[f] = {cursors[f].strip + 1, {}};
                    if (cursors[f].strip < strips_per_frame && cursors[f].strip * rows_per_strip < band_end)
                        in_band[going++] = f;
                }
                in_band.resize(going);
            }
        }
        benchmark::DoNotOptimize(counts.data());
        double const middle = thread_seconds();
        std::size_t at = 0;
        for (std::uint64_t f = 0; f < frames; ++f)
            for (std::uint64_t s = 0; s < strips_per_frame; ++s) {
                auto const& strip = m.strips[f * strips_per_frame + s];
                std::memcpy(copy.data() + at, strip.data(), strip.size());
                at += strip.size();
            }
        benchmark::DoNotOptimize(copy.data());
        double const end = thread_seconds();
        count_seconds += middle - start;
        copy_seconds += end - middle;
        state.SetIterationTime(middle - start);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m.codes * frames / frame_count));
    state.counters["ratio_to_memcpy"] = count_seconds / copy_seconds;
}

void whole_fractions(benchmark::State& state) {
    movie const& m = get_movie(density_of(state));
    std::uint64_t const binning = static_cast<std::uint64_t>(state.range(1));
    auto const events = std::make_shared<eer_detector_event_timeline_reader const>(m.path);
    auto const renderer = std::make_shared<counting_detector_event_renderer const>(detector_event_binning(binning));
    detector_event_image_reader const reader(events, detector_event_fractionation(fraction_count), renderer);
    std::vector<std::uint64_t> const shape = {side / binning, side / binning};
    array image = make_array(make_contiguous_array_descriptor(shape, numerical_type::uint32));
    std::vector<image_transfer_plan> const plans = bench::make_fraction_plans(shape, fraction_count);
    // Every fraction differs from the one before, so each read renders. One
    // untimed pass grows the reader's timeline.
    for (auto const& plan : plans) reader.read(array_ref(image), plan);
    for (auto _ : state) {
        auto const start = clock_type::now();
        for (auto const& plan : plans) reader.read(array_ref(image), plan);
        benchmark::DoNotOptimize(image.get_data());
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m.events));
    state.counters["events_per_frame"] = static_cast<double>(m.events) / frame_count;
}

// The file read and decoded into a timeline, fraction by fraction, without
// rendering: what the reader itself costs of whole_fractions.
void fraction_timelines(benchmark::State& state) {
    movie const& m = get_movie(density_of(state));
    eer_detector_event_timeline_reader const reader(m.path);
    detector_event_timeline timeline(2);
    detector_event_fractionation const cut(fraction_count);
    // One untimed pass grows the buffers; the timed ones reuse them.
    for (std::uint64_t f = 0; f < fraction_count; ++f)
        reader.read(cut.get_fraction_begin(f, frame_count), cut.get_fraction_begin(f + 1, frame_count), timeline);
    for (auto _ : state) {
        auto const start = clock_type::now();
        for (std::uint64_t f = 0; f < fraction_count; ++f)
            reader.read(cut.get_fraction_begin(f, frame_count), cut.get_fraction_begin(f + 1, frame_count), timeline);
        benchmark::DoNotOptimize(timeline.get_event_count());
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m.events));
}

// Densities in thousandths of an event per pixel per frame.
BENCHMARK(strip_decoding)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(fraction_timelines)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(strip_counting)
    ->ArgsProduct({{1, 10, 100}, {1, 2, 4}, {frame_count / fraction_count, frame_count}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(whole_fractions)
    ->ArgsProduct({{1, 10, 100}, {1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nurvel::eer
