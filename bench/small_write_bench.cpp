// Speed of writing many files through the library beside what a user writes
// by hand, timed interleaved in the same run:
//
// - small_writes: write_single of 100 files of n x n float32 values (n = 64,
//   128, 192, 256, 512) as .mrc or .tif (small_integer_tiff_writes: of
//   int16 values as .tif, which the library compresses by LZW), over files
//   that exist already or to new paths, on tmpfs (/dev/shm) and on the file
//   system of the folder the benchmark binary lies in (the build folder).
//   The plain loop writes the same bytes: open(O_TRUNC) + write of the
//   header (the library's own) and of the values + close for MRC, plain
//   libtiff for TIFF (the tags and strips the library writes, LZW for
//   integers). New paths are made free (unlinked) before
//   each side's timed loop, outside its time. Beside them, two hand loops
//   of the least a write does that puts its new file in place in one step
//   (bench::write_replacing_plainly): bare (O_TMPFILE, one pwritev, link,
//   rename) and guarded (in one folder held open, the ACL kept as well).
//   floor_ratio_to_plain_loop and guarded_ratio_to_plain_loop are those
//   loops' speed beside the plain loop's: what the guarantees of a
//   replacement cost by themselves; ratio_to_guarded_loop is the library's
//   beside the guarded loop (CPU time for all of them on cpu_ counters).
// - batch_writes: write_batch_async of as many files over existing files on
//   a kept pool of 8 workers into a file_image_writer_provider, then the
//   provider's flush (batch_ms and flush_ms, the two parts of the library's
//   time), beside 8 plain threads writing the same files, and 8 threads of
//   the guarded hand loop of a replacement.
//
// ratio_to_plain_loop is the loop's wall time over the library's (1.0: as
// fast, higher: faster); cpu_ratio_to_plain_loop the same of the process's
// CPU time (all threads, system time included), which a shared machine's
// other work does not add to. faults are the process's minor page faults
// per file of each side, allocations_per_file the library's allocations
// through operator new a file (counted by this executable's own). The system
// calls a file costs are counted by count_small_write_calls.sh, which runs
// small_write_calls under strace.

#include <benchmark/benchmark.h>

#include <tiffio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <nurvel/array.hpp>
#include <nurvel/batch_io.hpp>
#include <nurvel/executor.hpp>
#include <nurvel/executor_image_saver.hpp>
#include <nurvel/file_image_writer_provider.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_io.hpp>

#include "bench_folder.hpp"
#include "bench_threads.hpp"
#include "counted_allocations.hpp"
#include "plain_write_loops.hpp"

namespace nurvel {
namespace {

using clock_type = std::chrono::steady_clock;
using bytes_t = std::vector<char>;

constexpr std::uint64_t mrc_header_bytes = 1024;
constexpr std::uint64_t small_file_count = 100;

enum class format_kind { mrc, tif };
enum class place_kind { tmpfs, build_folder };

bench::bench_folder const& get_folder(place_kind place) {
    if (place == place_kind::tmpfs) {
        static bench::bench_folder const folder("small-write", "/dev/shm");
        return folder;
    }
    static bench::bench_folder const folder("small-write", std::filesystem::read_symlink("/proc/self/exe").parent_path());
    return folder;
}

double get_process_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double count_minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt);
}

using bench::allocation_count;
using bench::read_file;
using bench::write_all;

// "<prefix><group>-<number><extension>".
std::string make_name(char const* prefix, std::uint64_t group, std::uint64_t number, char const* extension) {
    std::string name(prefix);
    name.append(std::to_string(group));
    name.push_back('-');
    name.append(std::to_string(number));
    name.append(extension);
    return name;
}

void write_mrc_plainly(std::string const& path, bytes_t const& header, void const* values, std::uint64_t bytes) {
    int const descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) throw std::runtime_error("open failed");
    write_all(descriptor, header.data(), header.size());
    write_all(descriptor, values, bytes);
    ::close(descriptor);
}

void write_tiff_plainly(std::string const& path, void const* values, std::uint64_t side, bool integers) {
    TIFF* const tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) throw std::runtime_error("TIFFOpen failed");
    bench::write_tiff_page_plainly(tiff, static_cast<char const*>(values), side, side, integers ? 2 : 4, integers);
    TIFFClose(tiff);
}

// The files of one small-writes row: one source image, the paths of each
// side, and the MRC header the library writes.
class small_files {
public:
    // Integers (int16, of a detector's counts) or float32 values.
    small_files(format_kind format, place_kind place, std::uint64_t side, std::uint64_t count, bool integers = false)
        : format_(format), side_(side), integers_(integers) {
        std::uint64_t const extents[] = {side, side};
        source_ = make_array(make_contiguous_array_descriptor(extents, get_type()));
        if (integers) {
            auto* const values = reinterpret_cast<std::int16_t*>(source_.get_data());
            for (std::uint64_t k = 0; k < side * side; ++k) values[k] = static_cast<std::int16_t>((k * 7) % 23 + k % 5);
        } else {
            auto* const values = reinterpret_cast<float*>(source_.get_data());
            for (std::uint64_t k = 0; k < side * side; ++k) values[k] = static_cast<float>(k % 8191) - 1000.0f + 0.25f;
        }
        char const* const extension = format == format_kind::mrc ? ".mrc" : ".tif";
        char const* const kind = integers ? "-i" : "";
        for (std::uint64_t i = 0; i < count; ++i) {
            library_paths_.push_back(get_folder(place).path_of(make_name("library-s", side, i, kind) + extension));
            plain_paths_.push_back(get_folder(place).path_of(make_name("plain-s", side, i, kind) + extension));
            floor_paths_.push_back(get_folder(place).path_of(make_name("floor-s", side, i, kind) + extension));
        }
        write_library(0);
        bytes_t const bytes = read_file(library_paths_[0]);
        header_.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(mrc_header_bytes));
        write_plain(0);
        // The library's TIFF tags differ from plain libtiff's defaults in
        // bytes that do not matter here; its values are the same.
        if (format == format_kind::mrc && read_file(plain_paths_[0]) != bytes)
            throw std::runtime_error("the library's file and the plain loop's differ");
    }

    std::uint64_t get_count() const noexcept { return library_paths_.size(); }
    numerical_type get_type() const noexcept { return integers_ ? numerical_type::int16 : numerical_type::float32; }
    std::uint64_t get_sample_bytes() const noexcept { return integers_ ? 2 : 4; }
    void write_library(std::uint64_t i) const {
        write_single(const_array_ref(source_), library_paths_[i], *image_file_write_format_selector::get_shared(),
                     get_type(), image_metadata());
    }
    void write_plain(std::uint64_t i) const {
        if (format_ == format_kind::mrc)
            write_mrc_plainly(plain_paths_[i], header_, source_.get_data(), side_ * side_ * get_sample_bytes());
        else
            write_tiff_plainly(plain_paths_[i], source_.get_data(), side_, integers_);
    }
    // The hand loop of a replacement, bare or guarded.
    void write_floor(std::uint64_t i, bool guarded) const {
        std::string const& path = floor_paths_[i];
        std::size_t const slash = path.rfind('/');
        std::string const folder = path.substr(0, slash);
        std::string const name = path.substr(slash + 1);
        bench::write_replacing_plainly(folder, name, guarded, [&](int descriptor) {
            if (format_ == format_kind::mrc) {
                iovec const parts[] = {{const_cast<char*>(header_.data()), header_.size()},
                                       {const_cast<std::byte*>(source_.get_data()),
                                        static_cast<std::size_t>(side_ * side_ * get_sample_bytes())}};
                return bench::write_parts(descriptor, parts, 2);
            }
            // libtiff closes the descriptor it is given.
            TIFF* const tiff = TIFFFdOpen(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0), name.c_str(), "w");
            if (tiff == nullptr) throw std::runtime_error("TIFFFdOpen failed");
            bench::write_tiff_page_plainly(tiff, reinterpret_cast<char const*>(source_.get_data()), side_, side_,
                                           get_sample_bytes(), integers_);
            TIFFClose(tiff);
            return 0;
        });
    }
    void remove_floor() const {
        for (auto const& path : floor_paths_) ::unlink(path.c_str());
    }
    void remove_library() const {
        for (auto const& path : library_paths_) ::unlink(path.c_str());
    }
    void remove_plain() const {
        for (auto const& path : plain_paths_) ::unlink(path.c_str());
    }

private:
    format_kind format_;
    std::uint64_t side_;
    bool integers_;
    array source_;
    std::vector<std::string> library_paths_;
    std::vector<std::string> plain_paths_;
    std::vector<std::string> floor_paths_;
    bytes_t header_;
};

struct side_time {
    double wall = 0;
    double cpu = 0;
    double faults = 0;
    double allocations = 0;
};

template <typename body_type>
double time_side(body_type const& body, side_time& total) {
    double const faults = count_minor_faults();
    std::uint64_t const allocations = allocation_count.load(std::memory_order_relaxed);
    double const cpu = get_process_seconds();
    auto const start = clock_type::now();
    body();
    double const wall = std::chrono::duration<double>(clock_type::now() - start).count();
    total.cpu += get_process_seconds() - cpu;
    total.allocations += static_cast<double>(allocation_count.load(std::memory_order_relaxed) - allocations);
    total.faults += count_minor_faults() - faults;
    total.wall += wall;
    return wall;
}

void report(benchmark::State& state, side_time const& library, side_time const& plain, double files) {
    state.counters["ratio_to_plain_loop"] = plain.wall / library.wall;
    state.counters["cpu_ratio_to_plain_loop"] = plain.cpu / library.cpu;
    state.counters["us_per_file"] = 1e6 * library.wall / files;
    state.counters["plain_us_per_file"] = 1e6 * plain.wall / files;
    state.counters["faults_per_file"] = library.faults / files;
    state.counters["plain_faults_per_file"] = plain.faults / files;
    state.counters["allocations_per_file"] = library.allocations / files;
}

// Arguments: format (0 MRC, 1 TIFF), place (0 tmpfs, 1 the build folder),
// side, and whether the files exist (1) or the paths are new (0).
void time_small_writes(benchmark::State& state, bool integers) {
    auto const format = static_cast<format_kind>(state.range(0));
    auto const place = static_cast<place_kind>(state.range(1));
    auto const side = static_cast<std::uint64_t>(state.range(2));
    bool const existing = state.range(3) != 0;
    small_files const files(format, place, side, small_file_count, integers);
    auto const library = [&] {
        for (std::uint64_t i = 0; i < files.get_count(); ++i) files.write_library(i);
    };
    auto const plain = [&] {
        for (std::uint64_t i = 0; i < files.get_count(); ++i) files.write_plain(i);
    };
    auto const floor = [&](bool guarded) {
        for (std::uint64_t i = 0; i < files.get_count(); ++i) files.write_floor(i, guarded);
    };
    library();
    plain();
    floor(false);
    floor(true);
    side_time library_time;
    side_time plain_time;
    side_time bare_time;
    side_time guarded_time;
    std::uint64_t round = 0;
    for (auto _ : state) {
        double taken = 0;
        auto const run = [&](int side) {
            switch (side) {
                case 0:
                    if (!existing) files.remove_library();
                    taken = time_side(library, library_time);
                    break;
                case 1:
                    if (!existing) files.remove_plain();
                    time_side(plain, plain_time);
                    break;
                default:
                    if (!existing) files.remove_floor();
                    time_side([&] { floor(side == 3); }, side == 3 ? guarded_time : bare_time);
            }
        };
        // Each side takes each place in the order in turn.
        for (int k = 0; k < 4; ++k) run(static_cast<int>((round + static_cast<std::uint64_t>(k)) % 4));
        ++round;
        state.SetIterationTime(taken);
    }
    files.remove_library();
    files.remove_plain();
    files.remove_floor();
    report(state, library_time, plain_time, static_cast<double>(state.iterations() * files.get_count()));
    state.counters["floor_ratio_to_plain_loop"] = plain_time.wall / bare_time.wall;
    state.counters["guarded_ratio_to_plain_loop"] = plain_time.wall / guarded_time.wall;
    state.counters["ratio_to_guarded_loop"] = guarded_time.wall / library_time.wall;
    state.counters["cpu_floor_ratio_to_plain_loop"] = plain_time.cpu / bare_time.cpu;
    state.counters["cpu_guarded_ratio_to_plain_loop"] = plain_time.cpu / guarded_time.cpu;
    state.counters["cpu_ratio_to_guarded_loop"] = guarded_time.cpu / library_time.cpu;
}

void small_writes(benchmark::State& state) { time_small_writes(state, false); }
void small_integer_tiff_writes(benchmark::State& state) { time_small_writes(state, true); }

void add_small_rows(benchmark::internal::Benchmark* bench, int first_format) {
    bench->ArgNames({"tif", "on_build_fs", "side", "existing"});
    for (int format = first_format; format < 2; ++format)
        for (int place = 0; place < 2; ++place)
            for (int side : {64, 128, 192, 256, 512})
                for (int existing : {1, 0}) bench->Args({format, place, side, existing});
}
BENCHMARK(small_writes)
    ->Apply([](benchmark::internal::Benchmark* bench) { add_small_rows(bench, 0); })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
BENCHMARK(small_integer_tiff_writes)
    ->Apply([](benchmark::internal::Benchmark* bench) { add_small_rows(bench, 1); })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

// Only one side's writes of 100 files, over existing ones or to new paths,
// as many passes as asked: count_small_write_calls.sh counts the system
// calls of a run of one pass and of one of two under strace, whose
// difference is what 100 writes cost (and, for new paths, 100 unlinks).
// Arguments: loop (0 library, 1 plain, 2 the bare hand loop of a
// replacement, 3 the guarded one), format, place, image side, whether the
// files exist, passes.
void small_write_calls(benchmark::State& state) {
    auto const side = state.range(0);
    bool const existing = state.range(4) != 0;
    small_files const files(static_cast<format_kind>(state.range(1)), static_cast<place_kind>(state.range(2)),
                            static_cast<std::uint64_t>(state.range(3)), small_file_count);
    auto const pass = [&] {
        if (!existing) side == 0 ? files.remove_library() : side == 1 ? files.remove_plain() : files.remove_floor();
        for (std::uint64_t i = 0; i < files.get_count(); ++i) {
            if (side == 0)
                files.write_library(i);
            else if (side == 1)
                files.write_plain(i);
            else
                files.write_floor(i, side == 3);
        }
    };
    pass();
    for (auto _ : state)
        for (std::int64_t k = 0; k < state.range(5); ++k) pass();
    files.remove_library();
    files.remove_plain();
    files.remove_floor();
}
BENCHMARK(small_write_calls)
    ->ArgNames({"loop", "tif", "on_build_fs", "side", "existing", "passes"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}, {0, 1}, {256}, {1, 0}, {1, 2}})
    ->Iterations(1);

// Arguments: place, file count, image side. Files of one image each, over
// existing files.
void batch_writes(benchmark::State& state) {
    auto const place = static_cast<place_kind>(state.range(0));
    auto const count = static_cast<std::uint64_t>(state.range(1));
    auto const side = static_cast<std::uint64_t>(state.range(2));
    std::uint64_t const threads = 8;
    std::uint64_t const image_bytes = side * side * 4;
    std::uint64_t const extents[] = {count, side, side};
    array source = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
    auto* const values = reinterpret_cast<float*>(source.get_data());
    for (std::uint64_t k = 0; k < count * side * side; ++k) values[k] = static_cast<float>(k % 8191);
    std::vector<image_location> locations;
    std::vector<std::string> plain_paths;
    std::vector<std::string> guarded_names;
    for (std::uint64_t i = 0; i < count; ++i) {
        locations.emplace_back(get_folder(place).path_of(make_name("library-b", count * 10000 + side, i, ".mrc")),
                               image_location::no_stack_index);
        plain_paths.push_back(get_folder(place).path_of(make_name("plain-b", count * 10000 + side, i, ".mrc")));
        guarded_names.push_back(make_name("guarded-b", count * 10000 + side, i, ".mrc"));
    }
    auto const selector = image_file_write_format_selector::get_shared();
    auto const pool = std::make_shared<thread_pool_executor>(threads);
    image_descriptor const file(std::vector<std::uint64_t>{side, side}, 2, numerical_type::float32);
    double batch_seconds = 0;
    double flush_seconds = 0;
    auto const library = [&] {
        auto const provider = std::make_shared<file_image_writer_provider>(selector);
        for (auto const& location : locations) provider->declare(location.get_key(), file, image_metadata());
        executor_image_saver const saver(provider, pool);
        auto const start = clock_type::now();
        write_batch_async(saver, source.share_const(), locations)->get();
        auto const written = clock_type::now();
        provider->flush();
        batch_seconds += std::chrono::duration<double>(written - start).count();
        flush_seconds += std::chrono::duration<double>(clock_type::now() - written).count();
    };
    library();
    bytes_t const bytes = read_file(locations[0].get_key());
    bytes_t const header(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(mrc_header_bytes));
    auto const plain = [&] {
        bench::run_on_threads(threads, count, [&](std::uint64_t, std::uint64_t i) {
            write_mrc_plainly(plain_paths[i], header, source.get_data() + i * image_bytes, image_bytes);
        });
    };
    std::string const folder = get_folder(place).path_of("");
    // The guarded hand loop of a replacement on as many threads.
    auto const guarded = [&] {
        bench::run_on_threads(threads, count, [&](std::uint64_t, std::uint64_t i) {
            iovec const parts[] = {{const_cast<char*>(header.data()), header.size()},
                                   {const_cast<std::byte*>(source.get_data()) + i * image_bytes, image_bytes}};
            bench::write_replacing_plainly(folder, guarded_names[i], true,
                                           [&](int descriptor) { return bench::write_parts(descriptor, parts, 2); });
        });
    };
    plain();
    guarded();
    if (read_file(plain_paths[0]) != bytes) {
        state.SkipWithError("the library's file and the plain loop's differ");
        return;
    }
    batch_seconds = flush_seconds = 0;
    side_time library_time;
    side_time plain_time;
    side_time guarded_time;
    std::uint64_t round = 0;
    for (auto _ : state) {
        double taken = 0;
        // Each side takes each place in the order in turn.
        for (std::uint64_t k = 0; k < 3; ++k) {
            std::uint64_t const side_now = (round + k) % 3;
            if (side_now == 0)
                taken = time_side(library, library_time);
            else if (side_now == 1)
                time_side(plain, plain_time);
            else
                time_side(guarded, guarded_time);
        }
        ++round;
        state.SetIterationTime(taken);
    }
    auto const iterations = static_cast<double>(state.iterations());
    report(state, library_time, plain_time, iterations * static_cast<double>(count));
    state.counters["batch_ms"] = 1000 * batch_seconds / iterations;
    state.counters["flush_ms"] = 1000 * flush_seconds / iterations;
    state.counters["plain_ms"] = 1000 * plain_time.wall / iterations;
    state.counters["guarded_ratio_to_plain_loop"] = plain_time.wall / guarded_time.wall;
    state.counters["cpu_guarded_ratio_to_plain_loop"] = plain_time.cpu / guarded_time.cpu;
    state.counters["ratio_to_guarded_loop"] = guarded_time.wall / library_time.wall;
    state.counters["cpu_ratio_to_guarded_loop"] = guarded_time.cpu / library_time.cpu;
    for (auto const& location : locations) ::unlink(location.get_key().c_str());
    for (auto const& path : plain_paths) ::unlink(path.c_str());
    for (auto const& name : guarded_names) ::unlink((folder + name).c_str());
}
BENCHMARK(batch_writes)
    ->ArgNames({"on_build_fs", "files", "side"})
    ->ArgsProduct({{0, 1}, {100}, {1024}})
    ->Args({0, 1000, 128})
    ->Args({1, 1000, 128})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

}  // namespace
}  // namespace nurvel
