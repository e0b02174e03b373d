// How batch reads scale with threads: whole MRC files already in the page
// cache, read on 1, 2, 4 and 8 threads of the caller's own (each calling
// read into its own reused array) and by the loader on a pool of as many
// workers (read_batch_async into one reused array), each timed interleaved
// in the same iteration with as many plain threads that open, pread and
// close every file into their own buffer (ratio_to_plain: 1.0 is the plain
// threads' speed, higher is faster). Two workloads: 250 files of
// 4 x 512 x 512 float32 values (4 MiB each: 1 GiB, which the page cache of a
// shared machine keeps, where 4 GiB were partly read from disk) and 10,000
// of 64 x 64 (and, for small_files_on_workers, 10,000 of 128 x 128 and
// 2,500 of 256 x 256). The loader's rows also give ratio_to_plain_into_place, the
// plain threads reading each file into its place in the loader's array (the
// baseline of what the loader does), and speedup_over_one_worker, the loader
// on a pool of one timed in the same iteration; every row counts the page
// faults per file of the batch read and of the plain threads.
// small_file_cost_steps splits the loader's time on the small files into
// what each part of a read adds (see there). one_movie reads every frame of
// one stack file (see there).
// Files go to the temporary folder and are removed when the
// process ends.

#include <benchmark/benchmark.h>

#include <tiffio.h>

#include <nurvel/array.hpp>
#include <nurvel/caching_image_reader_provider.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/batch_io.hpp>
#include <nurvel/executor.hpp>
#include <nurvel/executor_image_loader.hpp>
#include <nurvel/file_image_reader_provider.hpp>
#include <nurvel/image_io.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_folder.hpp"
#include "bench_threads.hpp"
#include "page_cache_states.hpp"

namespace nurvel {
namespace {

// An MRC file without extended header keeps its values after 1024 bytes.
constexpr std::uint64_t mrc_header_bytes = 1024;

struct workload_shape {
    char const* name;
    std::uint64_t files;
    std::uint64_t extents[3];
    std::uint64_t get_value_bytes() const noexcept { return extents[0] * extents[1] * extents[2] * 4; }
};

constexpr workload_shape workloads[] = {
    {"large", 250, {4, 512, 512}},
    {"small", 10000, {1, 64, 64}},
    {"small_128", 10000, {1, 128, 128}},
    // A quarter as many files: 10,000 of them would keep 2.5 GiB in the page
    // cache and as much again in the destination, on a machine others share.
    {"small_256", 2500, {1, 256, 256}},
};

// The files of one workload, written once by the library's own writer, and
// the loader's destination, touched once.
class workload_files {
public:
    explicit workload_files(workload_shape const& shape) : shape_(shape), folder_(std::string("batch-scaling-") + shape.name) {
        array image = make_array(make_contiguous_array_descriptor(get_file_extents(), numerical_type::float32));
        auto* const values = reinterpret_cast<float*>(image.get_data());
        std::uint64_t const count = shape_.get_value_bytes() / 4;
        auto const& selector = *image_file_write_format_selector::get_shared();
        for (std::uint64_t i = 0; i < shape_.files; ++i) {
            for (std::uint64_t k = 0; k < count; ++k) values[k] = static_cast<float>(i + k);
            std::string const path = folder_.path_of("image_" + std::to_string(i) + ".mrc");
            write_single(const_array_ref(image), path, selector, numerical_type::float32, image_metadata());
            locations_.emplace_back(path, image_location::no_stack_index);
        }
        std::vector<std::uint64_t> batch_extents{shape_.files};
        for (std::uint64_t const extent : get_file_extents()) batch_extents.push_back(extent);
        destination_ = make_array(make_contiguous_array_descriptor(batch_extents, numerical_type::float32));
        std::memset(destination_.get_data(), 1, shape_.files * shape_.get_value_bytes());
    }

    workload_shape const& get_shape() const noexcept { return shape_; }
    std::vector<image_location> const& get_locations() const noexcept { return locations_; }
    array& get_destination() noexcept { return destination_; }
    std::span<std::uint64_t const> get_file_extents() const noexcept {
        return shape_.extents[0] == 1 ? std::span<std::uint64_t const>(shape_.extents + 1, 2)
                                      : std::span<std::uint64_t const>(shape_.extents, 3);
    }

private:
    workload_shape shape_;
    bench::bench_folder folder_;
    std::vector<image_location> locations_;
    array destination_;
};

// One workload's files at a time, so that the page cache holds one of them.
workload_files& get_workload(std::uint64_t index) {
    static std::unique_ptr<workload_files> files;
    static std::uint64_t loaded = ~std::uint64_t{0};
    if (loaded != index) {
        files.reset();
        files = std::make_unique<workload_files>(workloads[index]);
        loaded = index;
    }
    return *files;
}

// Arguments: workload (0 large, 1 small), mode (0 the caller's threads, 1
// the loader on a pool) and thread count.
void read_files_on_threads(benchmark::State& state) {
    workload_files& files = get_workload(static_cast<std::uint64_t>(state.range(0)));
    bench::float32_file_batch const batch{files.get_locations(), files.get_file_extents(), mrc_header_bytes,
                                          files.get_shape().get_value_bytes(), files.get_destination()};
    bench::time_batch_beside_plain_threads(state, batch, static_cast<bench::batch_reading>(state.range(1)),
                                           static_cast<std::uint64_t>(state.range(2)), {true, true});
}

void add_rows(benchmark::internal::Benchmark* rows) {
    rows->ArgNames({"workload", "loader", "threads"});
    for (std::int64_t workload = 0; workload < 2; ++workload)
        for (std::int64_t mode = 0; mode < 2; ++mode)
            for (std::int64_t threads : {1, 2, 4, 8}) rows->Args({workload, mode, threads});
}
BENCHMARK(read_files_on_threads)->Apply(add_rows)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);

// Where the loader's time per small file goes: the small workload read into
// the loader's destination in steps that each add one thing a batch read
// does, timed one after another in every iteration, each as a ratio to the
// first (plain threads that open, pread the values into the file's place and
// close; higher is faster): the same with the file's status (fstat), then
// with the file read whole into a new buffer and its values copied into
// place, as the library reads a small file; nurvel::read of each file into
// its place on as many threads of the caller's own; the loader on a pool
// kept from one iteration to the next, as a pipeline keeps it (the row's
// time), whose workers have slept through the steps before; the same pool
// again at once, its workers having slept only between two batches; and the
// loader on a pool made for each batch. The two kept-pool steps tell the
// pool's own cost from how long its sleeping workers take to be running
// again where the system places woken threads on busy processors.
void small_file_cost_steps(benchmark::State& state) {
    using clock_type = std::chrono::steady_clock;
    workload_files& files = get_workload(1);
    std::uint64_t const threads = static_cast<std::uint64_t>(state.range(0));
    std::vector<image_location> const& locations = files.get_locations();
    std::uint64_t const bytes = files.get_shape().get_value_bytes();
    std::byte* const destination = files.get_destination().get_data();
    array_descriptor const element = make_contiguous_array_descriptor(files.get_file_extents(), numerical_type::float32);
    auto provider = std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared());
    executor_image_loader const kept_loader(provider, std::make_shared<thread_pool_executor>(threads));
    auto const open_file = [&](std::uint64_t i) {
        int const descriptor = ::open(locations[i].get_key().c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) throw std::runtime_error("open failed");
        return descriptor;
    };
    auto const read_values = [&](int descriptor, std::byte* to, std::uint64_t count, std::uint64_t offset) {
        if (::pread(descriptor, to, count, static_cast<off_t>(offset)) != static_cast<ssize_t>(count))
            throw std::runtime_error("pread failed");
    };
    auto const plain = [&](std::uint64_t, std::uint64_t i) {
        int const descriptor = open_file(i);
        read_values(descriptor, destination + i * bytes, bytes, mrc_header_bytes);
        ::close(descriptor);
    };
    auto const get_size = [](int descriptor) {
        struct stat status {};
        if (::fstat(descriptor, &status) != 0) throw std::runtime_error("fstat failed");
        return static_cast<std::uint64_t>(status.st_size);
    };
    auto const with_status = [&](std::uint64_t, std::uint64_t i) {
        int const descriptor = open_file(i);
        (void)get_size(descriptor);
        read_values(descriptor, destination + i * bytes, bytes, mrc_header_bytes);
        ::close(descriptor);
    };
    auto const read_whole = [&](std::uint64_t, std::uint64_t i) {
        int const descriptor = open_file(i);
        std::uint64_t const size = get_size(descriptor);
        std::unique_ptr<std::byte[]> const contents(new std::byte[size]);
        read_values(descriptor, contents.get(), size, 0);
        std::memcpy(destination + i * bytes, contents.get() + mrc_header_bytes, bytes);
        ::close(descriptor);
    };
    auto const library_read = [&](std::uint64_t, std::uint64_t i) {
        read(array_ref(std::span<std::byte>(destination + i * bytes, bytes), element), locations[i], *provider);
    };
    auto const load_on = [&](executor_image_loader const& loader) {
        read_batch_async(loader, files.get_destination().share(), locations)->get();
    };
    char const* const names[] = {"with_status", "read_whole", "library_read", "kept_pool", "kept_pool_again",
                                 "new_pool"};
    double seconds[7] = {};
    auto const time_step = [&](int step, auto const& body) {
        auto const start = clock_type::now();
        body();
        benchmark::ClobberMemory();
        double const taken = std::chrono::duration<double>(clock_type::now() - start).count();
        seconds[step] += taken;
        return taken;
    };
    load_on(kept_loader);
    for (auto _ : state) {
        time_step(0, [&] { bench::run_on_threads(threads, locations.size(), plain); });
        time_step(1, [&] { bench::run_on_threads(threads, locations.size(), with_status); });
        time_step(2, [&] { bench::run_on_threads(threads, locations.size(), read_whole); });
        time_step(3, [&] { bench::run_on_threads(threads, locations.size(), library_read); });
        state.SetIterationTime(time_step(4, [&] { load_on(kept_loader); }));
        time_step(5, [&] { load_on(kept_loader); });
        time_step(6, [&] {
            executor_image_loader const new_loader(provider, std::make_shared<thread_pool_executor>(threads));
            load_on(new_loader);
        });
    }
    for (int step = 1; step < 7; ++step) state.counters[names[step - 1]] = seconds[0] / seconds[step];
    state.counters["plain_ms"] = 1000 * seconds[0] / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * locations.size()));
}
// The loader on a pool of 4, 8 and 16 workers over small files of 64 x 64,
// 128 x 128 and 256 x 256 float32 values, each iteration timed beside as
// many plain threads that open each file, pread its header into a buffer of
// their own and its values into the file's place in the loader's array, and
// close it: what a hand-written loader of these files does
// (ratio_to_plain: 1.0 is their speed, higher is faster). The loader's
// first batch is checked against the files' values before any is timed.
void small_files_on_workers(benchmark::State& state) {
    using clock_type = std::chrono::steady_clock;
    workload_files& files = get_workload(static_cast<std::uint64_t>(state.range(0)));
    std::uint64_t const workers = static_cast<std::uint64_t>(state.range(1));
    std::vector<image_location> const& locations = files.get_locations();
    std::uint64_t const bytes = files.get_shape().get_value_bytes();
    std::byte* const destination = files.get_destination().get_data();
    std::vector<std::vector<std::byte>> headers(workers, std::vector<std::byte>(mrc_header_bytes, std::byte{1}));
    auto const plain = [&](std::uint64_t t, std::uint64_t i) {
        int const descriptor = ::open(locations[i].get_key().c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) throw std::runtime_error("open failed");
        if (::pread(descriptor, headers[t].data(), mrc_header_bytes, 0) != static_cast<ssize_t>(mrc_header_bytes) ||
            ::pread(descriptor, destination + i * bytes, bytes, static_cast<off_t>(mrc_header_bytes)) !=
                static_cast<ssize_t>(bytes))
            throw std::runtime_error("pread failed");
        ::close(descriptor);
    };
    auto provider = std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared());
    executor_image_loader const loader(provider, std::make_shared<thread_pool_executor>(workers));
    auto const load = [&] { read_batch_async(loader, files.get_destination().share(), locations)->get(); };
    load();
    // File i holds the values i + k.
    std::uint64_t const count = bytes / 4;
    auto const* const values = reinterpret_cast<float const*>(destination);
    for (std::uint64_t i = 0; i < locations.size(); ++i)
        for (std::uint64_t k = 0; k < count; ++k)
            if (values[i * count + k] != static_cast<float>(i + k)) {
                state.SkipWithError("the loader's values differ from the files'");
                return;
            }
    bench::run_on_threads(workers, locations.size(), plain);
    double load_seconds = 0;
    double plain_seconds = 0;
    for (auto _ : state) {
        auto const t0 = clock_type::now();
        load();
        benchmark::ClobberMemory();
        auto const t1 = clock_type::now();
        bench::run_on_threads(workers, locations.size(), plain);
        benchmark::ClobberMemory();
        auto const t2 = clock_type::now();
        double const seconds = std::chrono::duration<double>(t1 - t0).count();
        load_seconds += seconds;
        plain_seconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(seconds);
    }
    state.counters["ratio_to_plain"] = plain_seconds / load_seconds;
    state.counters["plain_ms"] = 1000 * plain_seconds / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * locations.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * locations.size() * bytes));
}
// Each workload's rows one after another, so that its files are written once.
void add_worker_rows(benchmark::internal::Benchmark* rows) {
    rows->ArgNames({"workload", "workers"});
    for (std::int64_t workload = 1; workload < 4; ++workload)
        for (std::int64_t workers : {4, 8, 16}) rows->Args({workload, workers});
}
BENCHMARK(small_files_on_workers)
    ->Apply(add_worker_rows)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

BENCHMARK(small_file_cost_steps)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

// One movie of 40 frames of 2048 x 2048 uint16 (320 MiB, in the page cache)
// read whole into float32 by read_batch_async, one location a frame, on a
// pool of W workers, interleaved in each iteration with W plain threads that
// each open the file once and take frames from a counter, reading each and
// converting it into its place: by pread of 256 KiB at a time for the MRC
// file, by libtiff (TIFFSetDirectory, TIFFReadEncodedStrip of strips of 64
// rows) for the TIFF files, uncompressed, deflated and LZW-compressed. ratio_to_plain is the
// threads' time over the loader's (1.0 as fast, higher is faster); the
// loader reads through a file provider (provider 0) or a caching provider of
// capacity 4 kept from one iteration to the next (provider 1). The movie is
// held in the page cache page by page (folios 0) or in large folios (1),
// put in that state before the row's first read. The minor page faults of
// a frame read are counted for the loader (faults_per_frame) and the plain
// threads (plain_faults_per_frame).
constexpr std::uint64_t movie_frames = 40;
constexpr std::uint64_t movie_side = 2048;
constexpr std::uint64_t movie_frame_values = movie_side * movie_side;

enum class movie_format { mrc = 0, tiff = 1, tiff_deflate = 2, tiff_lzw = 3 };

std::uint16_t get_movie_compression(movie_format format) {
    switch (format) {
    case movie_format::tiff_deflate: return COMPRESSION_ADOBE_DEFLATE;
    case movie_format::tiff_lzw: return COMPRESSION_LZW;
    default: return COMPRESSION_NONE;
    }
}

std::uint16_t get_movie_value(std::uint64_t frame, std::uint64_t row, std::uint64_t column) {
    return static_cast<std::uint16_t>((frame * 7 + row * 3 + column) % 251 + ((row * column) >> 9) % 31);
}

std::string const& get_movie(movie_format format) {
    static bench::bench_folder folder("batch-scaling-movie");
    static std::string paths[4];
    std::string& path = paths[static_cast<int>(format)];
    if (!path.empty()) return path;
    std::vector<std::uint16_t> frame(movie_frame_values);
    if (format == movie_format::mrc) {
        array movie = make_array(make_contiguous_array_descriptor(
            std::vector<std::uint64_t>{movie_frames, movie_side, movie_side}, numerical_type::uint16));
        auto* const values = reinterpret_cast<std::uint16_t*>(movie.get_data());
        for (std::uint64_t f = 0; f < movie_frames; ++f)
            for (std::uint64_t r = 0; r < movie_side; ++r)
                for (std::uint64_t c = 0; c < movie_side; ++c)
                    values[(f * movie_side + r) * movie_side + c] = get_movie_value(f, r, c);
        path = folder.path_of("movie.mrcs");
        write_stack(const_array_ref(movie), path, *image_file_write_format_selector::get_shared(),
                    numerical_type::uint16, image_metadata());
        return path;
    }
    char const* const names[] = {"", "movie.tif", "movie-deflate.tif", "movie-lzw.tif"};
    path = folder.path_of(names[static_cast<int>(format)]);
    TIFF* const tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) std::abort();
    for (std::uint64_t f = 0; f < movie_frames; ++f) {
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(movie_side));
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(movie_side));
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, get_movie_compression(format));
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 64);
        for (std::uint64_t r = 0; r < movie_side; ++r) {
            for (std::uint64_t c = 0; c < movie_side; ++c) frame[c] = get_movie_value(f, r, c);
            if (TIFFWriteScanline(tiff, frame.data(), static_cast<std::uint32_t>(r), 0) < 0) std::abort();
        }
        if (!TIFFWriteDirectory(tiff)) std::abort();
    }
    TIFFClose(tiff);
    return path;
}

void convert_frame_part(float* target, std::uint16_t const* source, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) target[i] = static_cast<float>(source[i]);
}

// W threads, each with the file open once, frames from a counter.
void read_movie_plainly(movie_format format, std::string const& path, std::uint64_t threads, float* destination) {
    std::atomic<std::uint64_t> next{0};
    std::vector<std::thread> running;
    for (std::uint64_t t = 0; t < threads; ++t)
        running.emplace_back([&] {
            if (format == movie_format::mrc) {
                constexpr std::uint64_t chunk_values = 128 * 1024;
                std::vector<std::uint16_t> buffer(chunk_values);
                int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (descriptor < 0) std::abort();
                for (std::uint64_t f = next.fetch_add(1); f < movie_frames; f = next.fetch_add(1))
                    for (std::uint64_t done = 0; done < movie_frame_values; done += chunk_values) {
                        off_t const offset = static_cast<off_t>(mrc_header_bytes + 2 * (f * movie_frame_values + done));
                        if (::pread(descriptor, buffer.data(), 2 * chunk_values, offset) !=
                            static_cast<ssize_t>(2 * chunk_values))
                            std::abort();
                        convert_frame_part(destination + f * movie_frame_values + done, buffer.data(), chunk_values);
                    }
                ::close(descriptor);
                return;
            }
            TIFF* const tiff = TIFFOpen(path.c_str(), "r");
            if (tiff == nullptr) std::abort();
            std::vector<std::uint16_t> buffer(64 * movie_side);
            for (std::uint64_t f = next.fetch_add(1); f < movie_frames; f = next.fetch_add(1)) {
                if (!TIFFSetDirectory(tiff, static_cast<tdir_t>(f))) std::abort();
                for (std::uint32_t strip = 0; strip < movie_side / 64; ++strip) {
                    if (TIFFReadEncodedStrip(tiff, strip, buffer.data(), 2 * buffer.size()) < 0) std::abort();
                    convert_frame_part(destination + f * movie_frame_values + strip * buffer.size(), buffer.data(),
                                       buffer.size());
                }
            }
            TIFFClose(tiff);
        });
    for (auto& thread : running) thread.join();
}

// Arguments: format (0 MRC, 1 TIFF, 2 deflated TIFF, 3 LZW TIFF), workers, provider
// (0 file, 1 caching), folios.
void one_movie(benchmark::State& state) {
    using clock_type = std::chrono::steady_clock;
    auto const format = static_cast<movie_format>(state.range(0));
    std::uint64_t const workers = static_cast<std::uint64_t>(state.range(1));
    std::string const& path = get_movie(format);
    bench::hold_in_page_cache(path, state.range(3) == 1);
    std::vector<image_location> locations;
    for (std::uint64_t f = 0; f < movie_frames; ++f) locations.emplace_back(path, static_cast<std::int64_t>(f));
    std::vector<std::uint64_t> const extents{movie_frames, movie_side, movie_side};
    array destination = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
    std::vector<float> plain(movie_frames * movie_frame_values);
    std::memset(destination.get_data(), 1, plain.size() * 4);
    std::shared_ptr<image_reader_provider> provider =
        std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared());
    if (state.range(2) == 1) provider = std::make_shared<caching_image_reader_provider>(provider, 4);
    executor_image_loader const loader(provider, std::make_shared<thread_pool_executor>(workers));
    auto const load = [&] { read_batch_async(loader, destination.share(), locations)->get(); };
    load();
    read_movie_plainly(format, path, workers, plain.data());
    if (std::memcmp(plain.data(), destination.get_data(), plain.size() * 4) != 0) {
        state.SkipWithError("the loader's values differ from the plain threads'");
        return;
    }
    double loader_seconds = 0;
    double plain_seconds = 0;
    double faults[2] = {};
    bool loader_first = true;
    for (auto _ : state) {
        double seconds[2];
        for (int turn = 0; turn < 2; ++turn) {
            bool const loading = (turn == 0) == loader_first;
            double const faults_before = bench::count_page_faults().minor;
            auto const start = clock_type::now();
            if (loading)
                load();
            else
                read_movie_plainly(format, path, workers, plain.data());
            benchmark::ClobberMemory();
            seconds[loading ? 0 : 1] = std::chrono::duration<double>(clock_type::now() - start).count();
            faults[loading ? 0 : 1] += bench::count_page_faults().minor - faults_before;
        }
        loader_first = !loader_first;
        loader_seconds += seconds[0];
        plain_seconds += seconds[1];
        state.SetIterationTime(seconds[0]);
    }
    state.counters["ratio_to_plain"] = plain_seconds / loader_seconds;
    state.counters["plain_ms"] = 1000 * plain_seconds / static_cast<double>(state.iterations());
    double const frames = static_cast<double>(state.iterations() * movie_frames);
    state.counters["faults_per_frame"] = faults[0] / frames;
    state.counters["plain_faults_per_frame"] = faults[1] / frames;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * movie_frames * movie_frame_values * 2));
}
BENCHMARK(one_movie)
    ->ArgNames({"format", "workers", "provider", "folios"})
    ->ArgsProduct({{0, 1, 2, 3}, {4, 8, 16}, {0, 1}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

}  // namespace
}  // namespace nurvel
