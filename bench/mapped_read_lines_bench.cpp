// Where the mapped reader's lines lie: a reader's first read never maps,
// and converts through windows of the thread's, while later reads take the
// mapping; the region size from which regions that are the array's bytes
// already are read by pread straight into place on a first read is 16 KiB.
// Each row times, interleaved in the same laps, the reader made on an open
// file (the path the reader chooses: "chosen") beside the reader made on a
// mapping, which always converts from the mapping ("mapped"), and a memcpy
// of the same bytes. Each row also times by hand, with the library's own
// pieces, the way the reader once took or the other side of the line: in
// converted_whole_file, pread of the whole file into a reused buffer, then
// the conversion ("buffered"); in same_type_regions, one pread per region
// straight into place ("in_place").
//
// converted_whole_file: MRC files of 256 columns of float32 values behind
// the 1024-byte header, 256 KiB ... 16 MiB in all, read whole into float64.
// same_type_regions: MRC files of 8 MiB of float32 values in rows of the
// region size (4 KiB ... 1 MiB), every other row read into the rows of a
// float32 array, one region each.
// held 0: a reader made, read and dropped per read, as a batch of reads of
// files does (the mapped side maps and unmaps every time; in place and
// buffered open the file per read); held 1: one reader per thread read
// again and again (the mapped side maps once).
//
// Each of 1 or 8 threads reads its own files in a loop; the threads are made
// once per row and wait between laps. Every time is the wall time of one
// side's part of a lap, from the start of all threads to the end of the
// last; the manual time is the whole lap's. Counters: chosen_us, mapped_us,
// by_hand_us (buffered or in_place) and memcpy_us per lap, of reads_per_lap
// reads in all threads; and speeds as ratios of the summed times of the same
// laps (higher is faster): ratio_to_mapped = mapped / chosen,
// ratio_to_memcpy = memcpy / chosen, mapped_ratio_to_memcpy = memcpy /
// mapped, by_hand_ratio_to_mapped = mapped / by hand and
// by_hand_ratio_to_memcpy = memcpy / by hand. Arrays and buffers are touched
// once before the laps and reused; the files are written once per process,
// stay in the page cache and are removed when the process ends.

#include <benchmark/benchmark.h>

#include <nurvel/array.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_io.hpp>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_folder.hpp"
#include "formats/memory_mapping/image_file_layout.hpp"
#include "formats/memory_mapping/image_file_mapping.hpp"
#include "formats/memory_mapping/mapped_image_reader.hpp"
#include "io/probed_image_file.hpp"
#include "transfer/image_region_traversal.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;
// An MRC file without extended header keeps its values after 1024 bytes.
constexpr std::uint64_t mrc_header_bytes = 1024;

// Threads made once and run lap after lap, so that no lap pays for starting
// them; a lap ends when the last thread has finished its part.
class thread_team {
public:
    explicit thread_team(std::uint64_t count)
        : start_(static_cast<std::ptrdiff_t>(count + 1)), finish_(static_cast<std::ptrdiff_t>(count + 1)) {
        for (std::uint64_t t = 0; t < count; ++t)
            workers_.emplace_back([this, t] {
                for (;;) {
                    start_.arrive_and_wait();
                    if (stopping_) return;
                    try {
                        job_(t);
                    } catch (...) {
                        std::lock_guard const lock(error_mutex_);
                        if (!error_) error_ = std::current_exception();
                    }
                    finish_.arrive_and_wait();
                }
            });
    }
    thread_team(thread_team const&) = delete;
    thread_team& operator=(thread_team const&) = delete;
    ~thread_team() {
        stopping_ = true;
        start_.arrive_and_wait();
        for (auto& worker : workers_) worker.join();
    }

    // The job gets the thread's number; the wall time of the lap, in seconds.
    double run(std::function<void(std::uint64_t)> job) {
        job_ = std::move(job);
        auto const begin = clock_type::now();
        start_.arrive_and_wait();
        finish_.arrive_and_wait();
        double const seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
        return seconds;
    }

private:
    std::barrier<> start_;
    std::barrier<> finish_;
    std::function<void(std::uint64_t)> job_;
    bool stopping_ = false;
    std::mutex error_mutex_;
    std::exception_ptr error_;
    std::vector<std::thread> workers_;
};

// A float32 MRC file of rows x columns values, and the layout of its values.
struct bench_file {
    std::string path;
    std::uint64_t rows;
    std::uint64_t columns;

    image_file_layout get_layout() const {
        std::uint64_t const extents[] = {rows, columns};
        return image_file_layout(image_descriptor(extents, 2, numerical_type::float32),
                                 {static_cast<std::int64_t>(columns), 1}, mrc_header_bytes, byte_order::little_endian);
    }
};

// Every file of the process, written by the library's own writer the first
// time it is asked for, one per thread and shape.
bench_file const& get_file(std::uint64_t rows, std::uint64_t columns, std::uint64_t thread) {
    static bench::bench_folder const folder("mapped-read-lines");
    static std::map<std::string, bench_file> files;
    std::string const name = std::to_string(rows) + "x" + std::to_string(columns) + "_" + std::to_string(thread) + ".mrc";
    auto found = files.find(name);
    if (found != files.end()) return found->second;
    std::uint64_t const extents[] = {rows, columns};
    array image = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
    auto* const values = reinterpret_cast<float*>(image.get_data());
    for (std::uint64_t i = 0; i < rows * columns; ++i) values[i] = static_cast<float>(i % 65536);
    std::string const path = folder.path_of(name);
    write_single(const_array_ref(image), path, *image_file_write_format_selector::get_shared(),
                 numerical_type::float32, image_metadata());
    return files.emplace(name, bench_file{path, rows, columns}).first->second;
}

std::shared_ptr<probed_image_file const> open_probed(std::string const& path) {
    auto file = probed_image_file::open(path);
    if (file == nullptr) throw std::runtime_error(path + ": not opened");
    return file;
}

void read_exactly(probed_image_file const& file, std::uint64_t offset, std::span<std::byte> bytes) {
    if (file.read_at(offset, bytes) != static_cast<std::int64_t>(bytes.size()))
        throw std::runtime_error("short read");
}

array make_touched_array(std::span<std::uint64_t const> extents, numerical_type type) {
    array made = make_array(make_contiguous_array_descriptor(extents, type));
    std::uint64_t bytes = get_size(type);
    for (std::uint64_t const extent : extents) bytes *= extent;
    std::memset(made.get_data(), 1, bytes);
    return made;
}

image_region_traversal make_traversal(image_transfer_plan const& plan, image_file_layout const& layout,
                                      array const& destination) {
    auto const& array_descriptor = destination.get_descriptor();
    return make_image_region_read_traversal(plan, layout.get_descriptor().get_extents(), layout.get_strides(),
                                            array_descriptor.get_extents(), array_descriptor.get_strides(),
                                            array_descriptor.get_offset());
}

// The sides of one row, each a job of the thread team, and their summed
// lap times.
struct timed_side {
    std::function<void(std::uint64_t)> job;
    double seconds = 0;
};

// What the threads of one row read: each thread's file, its reused array and
// memcpy source, and, for a held row, its open file and its two readers.
class thread_reads {
public:
    // The plan's array is of the given extents and type; copy_bytes are
    // what the memcpy side copies per read.
    thread_reads(std::uint64_t rows, std::uint64_t columns, std::uint64_t threads, bool held,
                 image_transfer_plan plan, std::span<std::uint64_t const> array_extents, numerical_type array_type,
                 std::uint64_t copy_bytes, std::uint64_t reads)
        : layout_(get_file(rows, columns, 0).get_layout()),
          plan_(std::move(plan)),
          held_(held),
          copy_bytes_(copy_bytes),
          reads_(reads) {
        for (std::uint64_t t = 0; t < threads; ++t) {
            paths_.push_back(get_file(rows, columns, t).path);
            destinations_.push_back(make_touched_array(array_extents, array_type));
            copy_sources_.emplace_back(copy_bytes, std::byte{1});
            if (!held) continue;
            files_.push_back(open_probed(paths_.back()));
            chosen_readers_.push_back(make_chosen_reader(t));
            mapped_readers_.push_back(make_mapped_reader(t));
        }
    }

    image_file_layout const& get_layout() const noexcept { return layout_; }
    image_transfer_plan const& get_plan() const noexcept { return plan_; }
    std::uint64_t get_reads() const noexcept { return reads_; }
    array& get_destination(std::uint64_t t) noexcept { return destinations_[t]; }
    // The thread's file, held or opened anew.
    std::shared_ptr<probed_image_file const> get_open_file(std::uint64_t t) const {
        return held_ ? files_[t] : open_probed(paths_[t]);
    }

    // The reader made on an open file, and the one made on a mapping, each
    // held or made per read; then the memcpy of the same bytes.
    timed_side make_chosen_side() {
        return make_reader_side(chosen_readers_, &thread_reads::make_chosen_reader);
    }
    timed_side make_mapped_side() {
        return make_reader_side(mapped_readers_, &thread_reads::make_mapped_reader);
    }
    timed_side make_memcpy_side() {
        return {[this](std::uint64_t t) {
                    for (std::uint64_t i = 0; i < reads_; ++i)
                        std::memcpy(destinations_[t].get_data(), copy_sources_[t].data(), copy_bytes_);
                }};
    }

private:
    using reader_maker = std::unique_ptr<mapped_image_reader> (thread_reads::*)(std::uint64_t) const;

    std::unique_ptr<mapped_image_reader> make_chosen_reader(std::uint64_t t) const {
        return std::make_unique<mapped_image_reader>(paths_[t], open_probed(paths_[t]), layout_, image_metadata());
    }
    std::unique_ptr<mapped_image_reader> make_mapped_reader(std::uint64_t t) const {
        return std::make_unique<mapped_image_reader>(image_file_mapping(paths_[t], 0), layout_, image_metadata());
    }
    timed_side make_reader_side(std::vector<std::unique_ptr<mapped_image_reader>> const& held, reader_maker make) {
        // A reader made for one read lives until that read ends.
        return {[this, &held, make](std::uint64_t t) {
                    for (std::uint64_t i = 0; i < reads_; ++i)
                        (held_ ? *held[t] : *(this->*make)(t)).read(array_ref(destinations_[t]), plan_);
                }};
    }

    image_file_layout layout_;
    image_transfer_plan plan_;
    bool held_;
    std::uint64_t copy_bytes_;
    std::uint64_t reads_;
    std::vector<std::string> paths_;
    std::vector<array> destinations_;
    std::vector<std::vector<std::byte>> copy_sources_;
    std::vector<std::shared_ptr<probed_image_file const>> files_;
    std::vector<std::unique_ptr<mapped_image_reader>> chosen_readers_;
    std::vector<std::unique_ptr<mapped_image_reader>> mapped_readers_;
};

// Times the sides chosen, mapped, the by-hand one and memcpy: each once
// untimed, then all of them in each lap, in an order reversed every other
// lap so that a drift of the machine's speed falls on all alike. The manual
// time is the whole lap's, so that the minimum time bounds the row however
// slow one side is; each side's time per lap is a counter.
void run_laps(benchmark::State& state, thread_reads& reads, std::uint64_t threads, timed_side by_hand) {
    std::vector<timed_side> sides{reads.make_chosen_side(), reads.make_mapped_side(), std::move(by_hand),
                                  reads.make_memcpy_side()};
    thread_team team(threads);
    for (auto& side : sides) team.run(side.job);
    bool reversed = false;
    for (auto _ : state) {
        double lap_seconds = 0;
        for (std::size_t k = 0; k < sides.size(); ++k) {
            auto& side = sides[reversed ? sides.size() - 1 - k : k];
            double const seconds = team.run(side.job);
            benchmark::ClobberMemory();
            side.seconds += seconds;
            lap_seconds += seconds;
        }
        reversed = !reversed;
        state.SetIterationTime(lap_seconds);
    }
    double const laps = static_cast<double>(state.iterations());
    // The by-hand side's counters have one name in every row, as a table of
    // rows (--benchmark_format=csv) wants the same counters in all of them.
    static char const* const counter_names[] = {"chosen", "mapped", "by_hand", "memcpy"};
    for (std::size_t k = 0; k < sides.size(); ++k)
        state.counters[std::string(counter_names[k]) + "_us"] = 1e6 * sides[k].seconds / laps;
    double const chosen = sides[0].seconds;
    double const mapped = sides[1].seconds;
    double const by_hand_side = sides[2].seconds;
    double const copy = sides[3].seconds;
    state.counters["ratio_to_mapped"] = mapped / chosen;
    state.counters["ratio_to_memcpy"] = copy / chosen;
    state.counters["mapped_ratio_to_memcpy"] = copy / mapped;
    state.counters["by_hand_ratio_to_mapped"] = mapped / by_hand_side;
    state.counters["by_hand_ratio_to_memcpy"] = copy / by_hand_side;
}

// Arguments: file size in KiB, held (0 a reader per read, 1 one reader per
// thread) and thread count.
void converted_whole_file(benchmark::State& state) {
    std::uint64_t const file_bytes = static_cast<std::uint64_t>(state.range(0)) * kib;
    bool const held = state.range(1) != 0;
    auto const threads = static_cast<std::uint64_t>(state.range(2));
    constexpr std::uint64_t columns = 256;
    std::uint64_t const rows = (file_bytes - mrc_header_bytes) / (columns * 4);
    std::uint64_t const value_bytes = rows * columns * 4;
    std::uint64_t const extents[] = {rows, columns};
    image_transfer_plan plan(image_transfer_shape({rows, columns}, 2, 2));
    plan.add(std::vector<std::uint64_t>{0, 0}, std::vector<std::uint64_t>{0, 0});
    // About 8 MiB of values per thread and lap, and never one read alone.
    thread_reads reads(rows, columns, threads, held, std::move(plan), extents, numerical_type::float64, value_bytes,
                       std::max<std::uint64_t>(2, 8 * mib / file_bytes));

    // What the reader does with a file within the line: the file read from
    // its first byte into the thread's buffer, then converted.
    std::vector<std::vector<std::byte>> buffers(threads, std::vector<std::byte>(file_bytes, std::byte{1}));
    timed_side buffered{[&](std::uint64_t t) {
                            array& destination = reads.get_destination(t);
                            for (std::uint64_t i = 0; i < reads.get_reads(); ++i) {
                                auto const file = reads.get_open_file(t);
                                read_exactly(*file, 0, std::span<std::byte>(buffers[t].data(), file_bytes));
                                auto const traversal = make_traversal(reads.get_plan(), reads.get_layout(), destination);
                                transfer_file_to_array(traversal, destination.get_data(), numerical_type::float64,
                                                       buffers[t].data() + mrc_header_bytes, numerical_type::float32,
                                                       byte_order::little_endian);
                            }
                        }};
    run_laps(state, reads, threads, std::move(buffered));
    state.counters["reads_per_lap"] = static_cast<double>(threads * reads.get_reads());
}

// Arguments: region size in KiB, held (as above) and thread count.
void same_type_regions(benchmark::State& state) {
    std::uint64_t const region_bytes = static_cast<std::uint64_t>(state.range(0)) * kib;
    bool const held = state.range(1) != 0;
    auto const threads = static_cast<std::uint64_t>(state.range(2));
    std::uint64_t const columns = region_bytes / 4;
    std::uint64_t const rows = 8 * mib / region_bytes;
    std::uint64_t const regions = rows / 2;
    std::uint64_t const array_extents[] = {regions, columns};
    // Rows 0, 2, 4, ... into the rows of the array, one region each.
    image_transfer_plan plan(image_transfer_shape({columns}, 2, 2));
    plan.reserve(regions);
    for (std::uint64_t r = 0; r < regions; ++r)
        plan.add(std::vector<std::uint64_t>{2 * r, 0}, std::vector<std::uint64_t>{r, 0});
    thread_reads reads(rows, columns, threads, held, std::move(plan), array_extents, numerical_type::float32,
                       regions * region_bytes, 2);

    // What the reader does with regions from the line up: a pread of each
    // straight into its place in the array.
    timed_side in_place{[&](std::uint64_t t) {
                            std::byte* const data = reads.get_destination(t).get_data();
                            for (std::uint64_t i = 0; i < reads.get_reads(); ++i) {
                                auto const file = reads.get_open_file(t);
                                for (std::uint64_t r = 0; r < regions; ++r)
                                    read_exactly(*file, mrc_header_bytes + 2 * r * region_bytes,
                                                 std::span<std::byte>(data + r * region_bytes, region_bytes));
                            }
                        }};
    run_laps(state, reads, threads, std::move(in_place));
    state.counters["reads_per_lap"] = static_cast<double>(threads * reads.get_reads());
}

void add_whole_file_rows(benchmark::internal::Benchmark* rows) {
    rows->ArgNames({"file_kib", "held", "threads"});
    for (std::int64_t held : {0, 1})
        for (std::int64_t threads : {1, 8})
            for (std::int64_t size : {256, 512, 1024, 2048, 4096, 16384}) rows->Args({size, held, threads});
}

void add_region_rows(benchmark::internal::Benchmark* rows) {
    rows->ArgNames({"region_kib", "held", "threads"});
    for (std::int64_t held : {0, 1})
        for (std::int64_t threads : {1, 8})
            for (std::int64_t size : {4, 16, 64, 256, 1024}) rows->Args({size, held, threads});
}

BENCHMARK(converted_whole_file)
    ->Apply(add_whole_file_rows)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.25);
BENCHMARK(same_type_regions)->Apply(add_region_rows)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.25);

}  // namespace
}  // namespace nurvel
