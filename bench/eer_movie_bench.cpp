// The workload of a user rendering an EER movie: 400 frames of 4096 x 4096
// pixels, compression 65001, 0.015 events per pixel per frame (1.0e8
// events), cut into 10 fractions at binning 1 and read fraction by fraction
// into one reused uint32 array. Rates are events per second (items), stage
// by stage and end to end:
//   copying_strips    the baseline of the same run: a copy of every strip,
//                     held in memory, into one reused buffer, at the rate of
//                     the events they hold
//   strip_decoding    the strip decoder alone over strips held in memory
//   frame_reading     the timeline reader: every frame read, decoded and
//                     stored in a timeline, fraction by fraction
//   counting          the counting renderer over a stored fraction's timeline
//   one_reader        one detector_event_image_reader, every fraction read
//   general_path      the same over a timeline reader that offers the EER
//                     reader's events through the public interface alone,
//                     as any other timeline reader does: each fraction read
//                     whole into a timeline and then counted (frame_reading
//                     and counting in one reader)
//   end_to_end        read(array_ref, image_location, provider) through a
//                     detector_event_image_reader_provider: a fresh reader,
//                     as a user's loop gets it, per fraction
//   end_to_end_beside_hand_decoder
//                     end_to_end at binning 1 and 2, interleaved in each
//                     iteration with the decoder a user writes by hand
//                     after RELION's renderer (ratio_to_hand: its time over
//                     nurvel's, higher is faster)
//   end_to_end_on_threads
//                     movies rendered side by side, as a pipeline renders
//                     many: every thread renders the whole movie end to end
//                     through its own provider, as separate processes would;
//                     timed on the clock, interleaved in each iteration with
//                     one thread alone (efficiency: the threads' rate over as
//                     many times the one thread's)
//   one_movie_on_workers
//                     one movie by the loader over an event image provider
//                     on a pool of W workers (read_batch_async of its
//                     fractions into one array), timed on the clock,
//                     interleaved in each iteration with W threads each
//                     rendering the movie end to end through its own
//                     provider, as separate processes would
//                     (ratio_to_processes: their time per movie over the
//                     loader's, 1.0 as fast, higher is faster; load_ms and
//                     load_cpu_ms: a load's time on the clock and the
//                     process's processor time during it, every thread's,
//                     which tells idle workers from work the processes don't
//                     do; apart_cpu_ms_per_movie: the same of the W
//                     renderings, per movie)
//   one_fraction_on_workers
//                     the same for the movie's first fraction alone, one
//                     region of the loader's, beside W renderings of it
//   one_fraction_on_workers_through_a_cache
//                     the same through a caching provider in front of the
//                     event image provider, whose reader the first load
//                     made: each load a fraction the reader has not kept,
//                     the next of the movie's in turn
//   end_to_end_*      the same through other shapes of the same events: one
//                     strip per frame (the movie to time other tools on, as
//                     they read a frame's strips as one stream), the
//                     compressions 65000 and 65002, binnings 2 and 4
// Each movie (about 150 MB) is written once into a folder of the temporary
// directory that outlives the run (NURVEL_EER_MOVIE_FOLDER to choose
// another) and reused by later runs; its events are made again in memory
// on every run, from a fixed seed. Pin to one core to compare with other
// tools; rates are of processor time.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nurvel/array.hpp>
#include <nurvel/batch_io.hpp>
#include <nurvel/caching_image_reader_provider.hpp>
#include <nurvel/counting_detector_event_renderer.hpp>
#include <nurvel/detector_event_binning.hpp>
#include <nurvel/detector_event_fractionation.hpp>
#include <nurvel/detector_event_image_reader.hpp>
#include <nurvel/detector_event_image_reader_provider.hpp>
#include <nurvel/detector_event_timeline.hpp>
#include <nurvel/detector_event_timeline_descriptor.hpp>
#include <nurvel/detector_event_timeline_file_read_format_selector.hpp>
#include <nurvel/detector_event_timeline_reader.hpp>
#include <nurvel/executor.hpp>
#include <nurvel/executor_image_loader.hpp>
#include <nurvel/file_detector_event_timeline_reader_provider.hpp>
#include <nurvel/image_io.hpp>
#include <nurvel/image_location.hpp>
#include <nurvel/image_reader.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>

#include "../tests/formats/eer/eer_test_writer.hpp"
#include "eer_generated_strip.hpp"
#include "formats/eer/eer_detector_event_timeline_reader.hpp"
#include "formats/eer/eer_encoding.hpp"
#include "formats/eer/eer_strip_decoder.hpp"

namespace nurvel::eer {
namespace {

constexpr std::uint32_t side = 4096;
constexpr std::uint64_t frame_count = 400;
constexpr std::uint64_t fraction_count = 10;
constexpr double density = 0.015;

// How a movie stores its frames: the workload's own is 65001 in strips of
// 256 rows.
struct movie_shape {
    std::uint16_t compression;
    eer_test::widths widths;
    std::uint32_t rows_per_strip;
};

constexpr movie_shape workload{65001, eer_test::widths_65001, 256};
// One strip per frame, the shape of tools that read a frame's strips as one
// stream.
constexpr movie_shape one_strip{65001, eer_test::widths_65001, side};
constexpr movie_shape shape_65000{65000, eer_test::widths_65000, 256};
// 65002 without width tags takes the widths of 65001.
constexpr movie_shape shape_65002{65002, eer_test::widths_65001, 256};

struct movie {
    std::vector<eer_test::bytes_t> strips;
    std::string path;
    std::uint64_t events = 0;
    std::uint64_t strips_per_frame = 0;
};

std::string movie_folder() {
    if (char const* const chosen = std::getenv("NURVEL_EER_MOVIE_FOLDER")) return chosen;
    return (std::filesystem::temp_directory_path() / "nurvel-eer-movie-bench").string();
}

movie make_movie(movie_shape const& shape) {
    movie m;
    m.strips_per_frame = side / shape.rows_per_strip;
    std::mt19937_64 random(15);
    std::vector<eer_test::page> pages(frame_count);
    for (eer_test::page& p : pages) {
        p.width = side;
        p.height = side;
        p.compression = shape.compression;
        p.rows_per_strip = shape.rows_per_strip;
        for (std::uint64_t s = 0; s < m.strips_per_frame; ++s) {
            std::uint64_t codes = 0;
            m.strips.push_back(bench::make_generated_strip(random, density,
                                                           std::uint64_t{shape.rows_per_strip} * side,
                                                           shape.widths, m.events, codes));
            p.strips.push_back(m.strips.back());
        }
    }
    std::filesystem::create_directories(movie_folder());
    std::string name = "/movie-400x4096-";
    name += std::to_string(shape.compression);
    name += "-0.015";
    if (shape.rows_per_strip != 256) {
        name += "-";
        name += std::to_string(shape.rows_per_strip);
        name += "-rows";
    }
    m.path = movie_folder() + name + ".eer";
    eer_test::bytes_t const file = eer_test::build_tiff(pages);
    std::error_code error;
    if (std::filesystem::file_size(m.path, error) != file.size() || error)
        std::ofstream(m.path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<char const*>(file.data()), static_cast<std::streamsize>(file.size()));
    return m;
}

// Each movie is made once per run, when a benchmark first asks for it.
movie const& get_movie(movie_shape const& shape = workload) {
    static std::map<std::pair<std::uint16_t, std::uint32_t>, movie> made;
    auto const key = std::make_pair(shape.compression, shape.rows_per_strip);
    auto found = made.find(key);
    if (found == made.end()) found = made.emplace(key, make_movie(shape)).first;
    return found->second;
}

std::uint64_t fraction_begin(std::uint64_t fraction) {
    return detector_event_fractionation(fraction_count).get_fraction_begin(fraction, frame_count);
}

// The processor time of the whole process, every thread's.
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The rates are of the process's processor time, which other processes on
// a shared machine disturb less than the time on the clock.
template <class body>
void time_iterations(benchmark::State& state, body&& run) {
    for (auto _ : state) run();
}

void copying_strips(benchmark::State& state) {
    movie const& m = get_movie();
    std::uint64_t bytes = 0;
    for (auto const& strip : m.strips) bytes = std::max<std::uint64_t>(bytes, strip.size());
    std::vector<unsigned char> copy(bytes);
    time_iterations(state, [&] {
        for (auto const& strip : m.strips) {
            std::memcpy(copy.data(), strip.data(), strip.size());
            benchmark::DoNotOptimize(copy.data());
        }
    });
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m.events));
}

void strip_decoding(benchmark::State& state) {
    movie const& m = get_movie();
    eer_test::widths const widths = workload.widths;
    std::uint64_t const rows_per_strip = workload.rows_per_strip;
    std::uint64_t const strips_per_frame = m.strips_per_frame;
    eer_strip_decoder const decoder(eer_encoding(widths.run, widths.horizontal, widths.vertical), side);
    std::vector<std::uint32_t> positions;
    time_iterations(state, [&] {
        for (std::uint64_t f = 0; f < frame_count; ++f) {
            positions.clear();
            for (std::uint64_t s = 0; s < strips_per_frame; ++s) {
                auto const& strip = m.strips[f * strips_per_frame + s];
                if (!decoder.decode(strip.data(), strip.size(), s * rows_per_strip, rows_per_strip, positions))
                    state.SkipWithError("A generated strip does not decode.");
            }
            benchmark::DoNotOptimize(positions.data());
        }
    });
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m.events));
}

void frame_reading(benchmark::State& state) {
    movie const& m = get_movie();
    eer_detector_event_timeline_reader const reader(m.path);
    detector_event_timeline timeline(2);
    reader.read(fraction_begin(0), fraction_begin(1), timeline);
    time_iterations(state, [&] {
        for (std::uint64_t f = 0; f < fraction_count; ++f) {
            reader.read(fraction_begin(f), fraction_begin(f + 1), timeline);
            benchmark::DoNotOptimize(timeline.get_event_count());
        }
    });
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m.events));
}

void counting(benchmark::State& state) {
    movie const& m = get_movie();
    eer_detector_event_timeline_reader const reader(m.path);
    detector_event_timeline timeline(2);
    reader.read(fraction_begin(0), fraction_begin(1), timeline);
    counting_detector_event_renderer const renderer(detector_event_binning(1));
    std::vector<std::uint64_t> const shape = {side, side};
    array image = make_array(make_contiguous_array_descriptor(shape, numerical_type::uint32));
    renderer.render(reader.get_descriptor(), timeline, array_ref(image));
    time_iterations(state, [&] {
        renderer.render(reader.get_descriptor(), timeline, array_ref(image));
        benchmark::DoNotOptimize(image.get_data());
    });
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * timeline.get_event_count()));
}

std::shared_ptr<counting_detector_event_renderer const> make_renderer(std::uint64_t binning = 1) {
    return std::make_shared<counting_detector_event_renderer const>(detector_event_binning(binning));
}

// The EER reader's events and nothing more: without its frame by frame
// counting, an image reader over it takes the way of every other timeline
// reader.
class public_interface_timeline_reader final : public detector_event_timeline_reader {
public:
    explicit public_interface_timeline_reader(std::string const& path) : events_(path) {}

    detector_event_timeline_descriptor const& get_descriptor() const override { return events_.get_descriptor(); }
    void read(std::uint64_t first, std::uint64_t end, detector_event_timeline& destination) const override {
        events_.read(first, end, destination);
    }

private:
    eer_detector_event_timeline_reader const events_;
};

void read_fractions(benchmark::State& state, std::shared_ptr<detector_event_timeline_reader const> events) {
    movie const& m = get_movie();
    detector_event_image_reader const reader(std::move(events), detector_event_fractionation(fraction_count),
                                             make_renderer());
    std::vector<std::uint64_t> const shape = {side, side};
    array image = make_array(make_contiguous_array_descriptor(shape, numerical_type::uint32));
    std::vector<image_transfer_plan> const plans = bench::make_fraction_plans(shape, fraction_count);
    for (auto const& plan : plans) reader.read(array_ref(image), plan);
    time_iterations(state, [&] {
        for (auto const& plan : plans) reader.read(array_ref(image), plan);
        benchmark::DoNotOptimize(image.get_data());
    });
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m.events));
}

void one_reader(benchmark::State& state) {
    read_fractions(state, std::make_shared<eer_detector_event_timeline_reader const>(get_movie().path));
}

void general_path(benchmark::State& state) {
    read_fractions(state, std::make_shared<public_interface_timeline_reader const>(get_movie().path));
}

// The event image provider of a user's loop, over the file provider.
std::unique_ptr<detector_event_image_reader_provider> make_provider(std::uint64_t binning) {
    auto const events = std::make_shared<file_detector_event_timeline_reader_provider>(
        detector_event_timeline_file_read_format_selector::get_shared());
    return std::make_unique<detector_event_image_reader_provider>(
        events, detector_event_fractionation(fraction_count), make_renderer(binning));
}

void read_through_provider(benchmark::State& state, movie_shape const& shape, std::uint64_t binning) {
    movie const& m = get_movie(shape);
    std::unique_ptr<detector_event_image_reader_provider> const provider = make_provider(binning);
    std::vector<std::uint64_t> const shape_of_image = {side / binning, side / binning};
    array image = make_array(make_contiguous_array_descriptor(shape_of_image, numerical_type::uint32));
    read(array_ref(image), image_location(m.path, 0), *provider);
    time_iterations(state, [&] {
        for (std::uint64_t f = 0; f < fraction_count; ++f) read(array_ref(image), image_location(m.path, f), *provider);
        benchmark::DoNotOptimize(image.get_data());
    });
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m.events));
    // For the rates of other tools timed on the same movie.
    state.counters["events"] = static_cast<double>(m.events);
}

void end_to_end(benchmark::State& state) { read_through_provider(state, workload, 1); }

// The decoder a user writes by hand after RELION's renderer: 64 bits loaded
// at the bit position for every code, a branch on the skip code, the
// subpixel field stepped over, a counter of one byte per image pixel, the
// strips of a fraction counted frame by frame. The strips are held in
// memory with room to load past their ends.
class hand_decoder {
public:
    hand_decoder(movie const& m, std::uint64_t binning)
        : movie_(m), shift_(static_cast<unsigned>(std::countr_zero(binning))), columns_(side / binning) {
        for (auto const& strip : m.strips) {
            padded_.emplace_back(strip.begin(), strip.end());
            padded_.back().resize(strip.size() + 8);
        }
        counts_.resize(columns_ * columns_);
    }

    void count_fraction(std::uint64_t fraction) {
        std::fill(counts_.begin(), counts_.end(), 0);
        std::uint64_t const rows_per_strip = side / movie_.strips_per_frame;
        for (std::uint64_t f = fraction_begin(fraction); f < fraction_begin(fraction + 1); ++f)
            for (std::uint64_t s = 0; s < movie_.strips_per_frame; ++s) {
                std::vector<unsigned char> const& bytes = padded_[f * movie_.strips_per_frame + s];
                count_strip(bytes.data(), (bytes.size() - 8) * 8, s * rows_per_strip, rows_per_strip * side);
            }
        benchmark::DoNotOptimize(counts_.data());
    }

    std::vector<std::uint8_t> const& get_counts() const noexcept { return counts_; }

private:
    void count_strip(unsigned char const* bytes, std::uint64_t bits, std::uint64_t first_row, std::uint64_t pixels) {
        std::uint64_t bit = 0;
        std::uint64_t pixel = 0;
        while (bit + 7 <= bits) {
            std::uint64_t chunk;
            std::memcpy(&chunk, bytes + (bit >> 3), sizeof chunk);
            chunk >>= bit & 7;
            std::uint64_t const run = chunk & 127;
            bit += 7;
            pixel += run;
            if (run == 127) continue;
            if (pixel >= pixels) break;
            std::uint64_t const row = first_row + pixel / side;
            std::uint64_t const column = pixel % side;
            ++counts_[(row >> shift_) * columns_ + (column >> shift_)];
            bit += 4;
            ++pixel;
        }
    }

    movie const& movie_;
    unsigned shift_;
    std::uint64_t columns_;
    std::vector<std::vector<unsigned char>> padded_;
    std::vector<std::uint8_t> counts_;
};

// end_to_end beside the hand decoder, interleaved in each iteration, at
// the binning given (ratio_to_hand: the hand decoder's time over nurvel's,
// higher is faster). The counts of both are compared once.
void end_to_end_beside_hand_decoder(benchmark::State& state) {
    using clock_type = std::chrono::steady_clock;
    movie const& m = get_movie();
    auto const binning = static_cast<std::uint64_t>(state.range(0));
    hand_decoder hand(m, binning);
    std::unique_ptr<detector_event_image_reader_provider> const provider = make_provider(binning);
    std::vector<std::uint64_t> const shape = {side / binning, side / binning};
    array image = make_array(make_contiguous_array_descriptor(shape, numerical_type::uint32));
    read(array_ref(image), image_location(m.path, 0), *provider);
    hand.count_fraction(0);
    auto const* const counted = reinterpret_cast<std::uint32_t const*>(image.get_data());
    if (!std::equal(hand.get_counts().begin(), hand.get_counts().end(), counted))
        state.SkipWithError("The hand decoder's counts differ from nurvel's.");
    double by_hand = 0;
    double by_nurvel = 0;
    for (auto _ : state) {
        auto const t0 = clock_type::now();
        for (std::uint64_t f = 0; f < fraction_count; ++f) hand.count_fraction(f);
        auto const t1 = clock_type::now();
        for (std::uint64_t f = 0; f < fraction_count; ++f) read(array_ref(image), image_location(m.path, f), *provider);
        benchmark::DoNotOptimize(image.get_data());
        auto const t2 = clock_type::now();
        by_hand += std::chrono::duration<double>(t1 - t0).count();
        by_nurvel += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m.events));
    state.counters["ratio_to_hand"] = by_hand / by_nurvel;
    state.counters["hand_events_per_second"] = static_cast<double>(state.iterations() * m.events) / by_hand;
}

// One user's renderer of the workload's movie, fraction by fraction.
class movie_rendering {
public:
    explicit movie_rendering(movie const& m)
        : movie_(m),
          provider_(std::make_shared<file_detector_event_timeline_reader_provider>(
                        detector_event_timeline_file_read_format_selector::get_shared()),
                    detector_event_fractionation(fraction_count), make_renderer()),
          image_(make_array(make_contiguous_array_descriptor(std::vector<std::uint64_t>{side, side},
                                                             numerical_type::uint32))) {}

    // The first fractions of the movie, all by default.
    void render(std::uint64_t fractions = fraction_count) {
        for (std::uint64_t f = 0; f < fractions; ++f)
            read(array_ref(image_), image_location(movie_.path, f), provider_);
        benchmark::DoNotOptimize(image_.get_data());
    }

private:
    movie const& movie_;
    detector_event_image_reader_provider provider_;
    array image_;
};

void end_to_end_on_threads(benchmark::State& state) {
    using clock_type = std::chrono::steady_clock;
    movie const& m = get_movie();
    auto const threads = static_cast<std::uint64_t>(state.range(0));
    std::vector<movie_rendering> renderings;
    for (std::uint64_t t = 0; t < threads; ++t) renderings.emplace_back(m);
    for (auto& rendering : renderings) rendering.render();
    double together = 0;
    double alone = 0;
    for (auto _ : state) {
        auto const t0 = clock_type::now();
        std::vector<std::thread> running;
        for (auto& rendering : renderings) running.emplace_back([&rendering] { rendering.render(); });
        for (auto& thread : running) thread.join();
        auto const t1 = clock_type::now();
        renderings.front().render();
        auto const t2 = clock_type::now();
        together += std::chrono::duration<double>(t1 - t0).count();
        alone += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m.events * threads));
    state.counters["efficiency"] = alone / together;
}

// W renderings side by side, as separate processes would: of the whole
// movie, or of its first fraction alone.
void render_apart(std::vector<movie_rendering>& renderings, std::uint64_t fractions) {
    std::vector<std::thread> running;
    for (auto& rendering : renderings) running.emplace_back([&rendering, fractions] { rendering.render(fractions); });
    for (auto& thread : running) thread.join();
}

// The loader's read of the first fractions of the movie on W workers,
// interleaved in each iteration with W renderings of as many fractions side
// by side (ratio_to_processes: their time per rendering over the loader's).
// Through a cache, the loader reads one fraction at a time, the next in
// turn, so that the reader it keeps has not kept it.
void fractions_on_workers(benchmark::State& state, std::uint64_t fractions, bool through_a_cache = false) {
    using clock_type = std::chrono::steady_clock;
    movie const& m = get_movie();
    auto const workers = static_cast<std::uint64_t>(state.range(0));
    std::shared_ptr<image_reader_provider> provider = std::make_shared<detector_event_image_reader_provider>(
        std::make_shared<file_detector_event_timeline_reader_provider>(
            detector_event_timeline_file_read_format_selector::get_shared()),
        detector_event_fractionation(fraction_count), make_renderer());
    if (through_a_cache) provider = std::make_shared<caching_image_reader_provider>(std::move(provider), 4);
    executor_image_loader const loader(provider, std::make_shared<thread_pool_executor>(workers));
    array images = make_array(
        make_contiguous_array_descriptor(std::vector<std::uint64_t>{fractions, side, side}, numerical_type::uint32));
    std::vector<image_location> locations;
    for (std::uint64_t f = 0; f < fractions; ++f) locations.emplace_back(m.path, static_cast<std::int64_t>(f));
    std::vector<movie_rendering> renderings;
    for (std::uint64_t t = 0; t < workers; ++t) renderings.emplace_back(m);
    std::uint64_t loads = 0;
    auto const load = [&] {
        if (through_a_cache)
            locations.front() = image_location(m.path, static_cast<std::int64_t>(loads % fraction_count));
        ++loads;
        read_batch_async(loader, images.share(), locations)->get();
    };
    load();
    render_apart(renderings, fractions);
    double loading = 0;
    double apart = 0;
    double loading_cpu = 0;
    double apart_cpu = 0;
    bool load_first = true;
    for (auto _ : state) {
        double seconds[2];
        for (int turn = 0; turn < 2; ++turn) {
            bool const loads = (turn == 0) == load_first;
            auto const start = clock_type::now();
            double const cpu_before = process_cpu_seconds();
            if (loads)
                load();
            else
                render_apart(renderings, fractions);
            seconds[loads ? 0 : 1] = std::chrono::duration<double>(clock_type::now() - start).count();
            (loads ? loading_cpu : apart_cpu) += process_cpu_seconds() - cpu_before;
        }
        load_first = !load_first;
        loading += seconds[0];
        apart += seconds[1];
        state.SetIterationTime(seconds[0]);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m.events * fractions / fraction_count));
    state.counters["ratio_to_processes"] = apart / static_cast<double>(workers) / loading;
    state.counters["apart_ms_per_movie"] = 1000 * apart / static_cast<double>(workers * state.iterations());
    state.counters["load_ms"] = 1000 * loading / static_cast<double>(state.iterations());
    state.counters["load_cpu_ms"] = 1000 * loading_cpu / static_cast<double>(state.iterations());
    state.counters["apart_cpu_ms_per_movie"] =
        1000 * apart_cpu / static_cast<double>(workers * state.iterations());
}

void one_movie_on_workers(benchmark::State& state) { fractions_on_workers(state, fraction_count); }
void one_fraction_on_workers(benchmark::State& state) { fractions_on_workers(state, 1); }
void one_fraction_on_workers_through_a_cache(benchmark::State& state) { fractions_on_workers(state, 1, true); }

// The same events in other shapes and binnings, for comparison with the
// workload per event.
void end_to_end_one_strip_per_frame(benchmark::State& state) { read_through_provider(state, one_strip, 1); }
void end_to_end_65000(benchmark::State& state) { read_through_provider(state, shape_65000, 1); }
void end_to_end_65002(benchmark::State& state) { read_through_provider(state, shape_65002, 1); }
void end_to_end_binning_2(benchmark::State& state) { read_through_provider(state, workload, 2); }
void end_to_end_binning_4(benchmark::State& state) { read_through_provider(state, workload, 4); }

BENCHMARK(copying_strips)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(strip_decoding)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(frame_reading)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(counting)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(one_reader)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(general_path)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(end_to_end)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(end_to_end_beside_hand_decoder)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(end_to_end_on_threads)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(one_movie_on_workers)->Arg(4)->Arg(8)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(one_fraction_on_workers)->Arg(8)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(one_fraction_on_workers_through_a_cache)
    ->Arg(8)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(end_to_end_one_strip_per_frame)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(end_to_end_65000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(end_to_end_65002)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(end_to_end_binning_2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(end_to_end_binning_4)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace nurvel::eer
