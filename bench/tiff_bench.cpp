// Speed of reading TIFF stacks through the library, each timed in the same
// run against a plain libtiff loop that decodes every strip of every page
// into one buffer of the whole stack (ratio_to_libtiff: 1.0 is the loop's
// time, lower is faster). Files are written once and read from the page
// cache; destination arrays are allocated once and reused.
//
// The row uncompressed_uint16_stack_opened_per_read reads a whole stack of
// uncompressed uint16 pages through nurvel::read and a file reader provider,
// the file probed and opened anew for every read, as a caller of whole files
// does; times are the CPU time of the thread (system time included), which a
// shared machine's other work does not add to. It reads the file that the
// environment variable NURVEL_BENCH_TIFF_STACK names, else a 16 x 1024 x 1024
// stack of its own; tiff_stack_tifffile.py runs it interleaved with
// tifffile's memmap and copy of the same file.

#include <benchmark/benchmark.h>

#include <tiffio.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <time.h>
#include <unistd.h>

#include <nurvel/array.hpp>
#include <nurvel/file_image_reader_provider.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_io.hpp>

#include "formats/tiff/tiff_image_reader.hpp"
#include "formats/tiff/tiff_image_writer.hpp"
#include "bench_folder.hpp"

namespace nurvel::tiff {
namespace {

using clock_type = std::chrono::steady_clock;

using bench::bench_folder;

bench_folder& get_folder() {
    static bench_folder folder("tiff");
    return folder;
}

std::vector<std::uint64_t> stack_extents(std::uint64_t pages, std::uint64_t height, std::uint64_t width) {
    return {pages, height, width};
}

image_transfer_plan make_whole_plan(std::vector<std::uint64_t> const& extents) {
    image_transfer_plan plan(image_transfer_shape(extents, extents.size(), extents.size()));
    std::vector<std::uint64_t> const zero(extents.size(), 0);
    plan.add(zero, zero);
    return plan;
}

// Writes the stack through the library's writer (float samples
// uncompressed, integers LZW, strips of about 256 KiB) once per name.
// Samples are smooth with a little noise, so that LZW sees image-like data.
std::string const& make_stack(std::string const& name, std::vector<std::uint64_t> const& extents,
                              numerical_type type) {
    static std::vector<std::pair<std::string, std::string>> made;
    for (auto const& entry : made)
        if (entry.first == name) return entry.second;
    std::string const path = get_folder().path_of(name + ".tif");
    std::uint64_t const page_values = extents[1] * extents[2];
    std::vector<std::byte> page(page_values * get_size(type));
    std::uint32_t noise = 12345;
    {
        tiff_image_writer writer(path, image_descriptor(extents, 2, type));
        array_descriptor const descriptor = make_contiguous_array_descriptor(
            std::vector<std::uint64_t>{1, extents[1], extents[2]}, type);
        for (std::uint64_t p = 0; p < extents[0]; ++p) {
            for (std::uint64_t i = 0; i < page_values; ++i) {
                noise = noise * 1664525u + 1013904223u;
                std::uint64_t const row = i / extents[2];
                std::uint64_t const column = i % extents[2];
                double const value = static_cast<double>((row + column + p) % 1024) + (noise >> 29);
                if (type == numerical_type::float32) {
                    float const sample = static_cast<float>(value);
                    std::memcpy(page.data() + 4 * i, &sample, 4);
                } else {
                    auto const sample = static_cast<std::uint16_t>(value);
                    std::memcpy(page.data() + 2 * i, &sample, 2);
                }
            }
            image_transfer_plan plan(image_transfer_shape({1, extents[1], extents[2]}, 3, 3));
            plan.add(std::vector<std::uint64_t>{p, 0, 0}, std::vector<std::uint64_t>{0, 0, 0});
            writer.write(const_array_ref(std::span<std::byte const>(page), descriptor), plan);
        }
    }
    made.emplace_back(name, path);
    return made.back().second;
}

// The plain loop: every strip of every page into one buffer.
void read_with_libtiff(std::string const& path, std::byte* buffer) {
    TIFF* const tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) std::abort();
    std::byte* target = buffer;
    do {
        for (tstrip_t strip = 0; strip < TIFFNumberOfStrips(tiff); ++strip) {
            tmsize_t const size = TIFFReadEncodedStrip(tiff, strip, target, -1);
            if (size < 0) std::abort();
            target += size;
        }
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
}

void read_with_library(std::string const& path, array& target, image_transfer_plan const& plan) {
    tiff_image_reader const reader(path);
    reader.read(array_ref(target), plan);
}

// Opening and reading the whole stack, timed interleaved with the plain
// loop; the iteration time is the library's.
void run_stack(benchmark::State& state, std::string const& name, std::vector<std::uint64_t> const& extents,
               numerical_type type) {
    std::string const& path = make_stack(name, extents, type);
    array target = make_array(make_contiguous_array_descriptor(extents, type));
    std::uint64_t const bytes = extents[0] * extents[1] * extents[2] * get_size(type);
    std::vector<std::byte> buffer(bytes);
    image_transfer_plan const plan = make_whole_plan(extents);
    // Warm the page cache and both destinations.
    std::memset(target.get_data(), 0, bytes);
    read_with_libtiff(path, buffer.data());
    read_with_library(path, target, plan);

    double library_seconds = 0;
    double libtiff_seconds = 0;
    for (auto _ : state) {
        auto const start = clock_type::now();
        read_with_libtiff(path, buffer.data());
        auto const middle = clock_type::now();
        read_with_library(path, target, plan);
        auto const end = clock_type::now();
        double const library = std::chrono::duration<double>(end - middle).count();
        libtiff_seconds += std::chrono::duration<double>(middle - start).count();
        library_seconds += library;
        state.SetIterationTime(library);
        benchmark::DoNotOptimize(target.get_data());
    }
    if (std::memcmp(buffer.data(), target.get_data(), bytes) != 0) state.SkipWithError("the reads differ");
    state.counters["ratio_to_libtiff"] = library_seconds / libtiff_seconds;
    state.counters["libtiff_seconds"] = libtiff_seconds / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

void uncompressed_float32_stack(benchmark::State& state) {
    run_stack(state, "float32-4096", stack_extents(16, 4096, 4096), numerical_type::float32);
}

void lzw_uint16_stack(benchmark::State& state) {
    run_stack(state, "uint16-lzw-4096", stack_extents(16, 4096, 4096), numerical_type::uint16);
}

// Opening a stack of 20,000 small uncompressed pages and reading every one,
// page by page in order, as a caller of single images does: what remains is
// the cost of reaching each page, which must not grow with its place in the
// file.
void many_pages_one_by_one(benchmark::State& state) {
    std::vector<std::uint64_t> const extents = stack_extents(20000, 32, 32);
    std::string const& path = make_stack("many-pages", extents, numerical_type::float32);
    array target = make_array(make_contiguous_array_descriptor(std::vector<std::uint64_t>{32, 32},
                                                               numerical_type::float32));
    for (auto _ : state) {
        tiff_image_reader const reader(path);
        for (std::uint64_t p = 0; p < extents[0]; ++p) {
            image_transfer_plan plan(image_transfer_shape({32, 32}, 3, 2));
            plan.add(std::vector<std::uint64_t>{p, 0, 0}, std::vector<std::uint64_t>{0, 0});
            reader.read(array_ref(target), plan);
        }
        benchmark::DoNotOptimize(target.get_data());
    }
}

double get_thread_seconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// An uncompressed uint16 stack in strips of 64 rows, written by libtiff.
std::string const& make_uncompressed_uint16_stack(std::vector<std::uint64_t> const& extents) {
    static std::string const path = [&extents] {
        std::string const made = get_folder().path_of("uint16-uncompressed.tif");
        TIFF* const tiff = TIFFOpen(made.c_str(), "w");
        if (tiff == nullptr) std::abort();
        std::vector<std::uint16_t> row(extents[2]);
        for (std::uint64_t p = 0; p < extents[0]; ++p) {
            TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(extents[2]));
            TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(extents[1]));
            TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
            TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
            TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
            TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 64);
            for (std::uint64_t r = 0; r < extents[1]; ++r) {
                for (std::uint64_t c = 0; c < extents[2]; ++c)
                    row[c] = static_cast<std::uint16_t>((p * 7 + r * 3 + c) % 65521);
                if (TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(r), 0) < 0) std::abort();
            }
            if (!TIFFWriteDirectory(tiff)) std::abort();
        }
        TIFFClose(tiff);
        return made;
    }();
    return path;
}

// The whole stack read anew through the library's read function, timed
// interleaved with the plain libtiff loop.
void uncompressed_uint16_stack_opened_per_read(benchmark::State& state) {
    char const* const given = std::getenv("NURVEL_BENCH_TIFF_STACK");
    std::string const path = given != nullptr ? std::string(given)
                                              : make_uncompressed_uint16_stack(stack_extents(16, 1024, 1024));
    file_image_reader_provider provider(image_file_read_format_selector::get_shared());
    image_descriptor const descriptor = query_descriptor(provider, path);
    auto const extents = descriptor.get_extents();
    array target = make_array(make_contiguous_array_descriptor(extents, descriptor.get_data_type()));
    std::uint64_t bytes = get_size(descriptor.get_data_type());
    for (std::uint64_t const extent : extents) bytes *= extent;
    std::vector<std::byte> buffer(bytes);
    image_location const location(path, image_location::no_stack_index);
    std::memset(target.get_data(), 0, bytes);
    read_with_libtiff(path, buffer.data());
    read(array_ref(target), location, provider);

    double library_seconds = 0;
    double libtiff_seconds = 0;
    for (auto _ : state) {
        double const start = get_thread_seconds();
        read_with_libtiff(path, buffer.data());
        double const middle = get_thread_seconds();
        read(array_ref(target), location, provider);
        double const end = get_thread_seconds();
        libtiff_seconds += middle - start;
        library_seconds += end - middle;
        state.SetIterationTime(end - middle);
        benchmark::DoNotOptimize(target.get_data());
    }
    if (std::memcmp(buffer.data(), target.get_data(), bytes) != 0) state.SkipWithError("the reads differ");
    double const reads = static_cast<double>(state.iterations());
    state.counters["ratio_to_libtiff"] = library_seconds / libtiff_seconds;
    state.counters["ms_per_read"] = library_seconds * 1e3 / reads;
    state.counters["libtiff_ms_per_read"] = libtiff_seconds * 1e3 / reads;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

BENCHMARK(uncompressed_float32_stack)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(lzw_uint16_stack)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(many_pages_one_by_one)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(uncompressed_uint16_stack_opened_per_read)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace nurvel::tiff
