// Speed of TIFF reads beside what a user would write by hand with libtiff,
// timed in the same run, interleaved (the two take turns at going first),
// on the thread's CPU time (system time included), files in the page cache,
// destinations allocated once and reused.
//
// Converted reads (uint16 or uint8 pages into float32): the library reads
// through nurvel::read and a file reader provider, a reader made for each
// read ("fresh"), or through one reader made once and read again ("held");
// libtiff opens the file with TIFFOpen for each read (fresh) or once (held),
// and decodes every strip with TIFFReadEncodedStrip into one reused strip
// buffer, converting it with an AVX2 loop into the destination. The counter
// speed_ratio is libtiff's time over the library's (the library's speed as a
// fraction of libtiff's: 1.0 is as fast, higher is faster).
//
// small_page_same_type_beside_converted reads an 8 x 8 float32 page whole
// through a held reader into float32, and through another into float64:
// same_type_to_converted is the first's time over the second's.
//
// float32_stack_same_type_held reads an uncompressed float32 stack whole,
// same type, through a held reader, beside libtiff opened once reading every
// strip of every page into place: time_ratio is the library's time over
// libtiff's (lower is faster). NURVEL_BENCH_TIFF_STACK_PAGES sets its pages of
// 4096 x 4096 (16, 1 GiB, by default).
//
// Every row counts the page faults (minor and major) of a read, the
// library's (faults_per_read) and libtiff's (libtiff_faults_per_read).

#include <benchmark/benchmark.h>

#include <tiffio.h>

#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include <nurvel/array.hpp>
#include <nurvel/file_image_reader_provider.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_io.hpp>

#include "bench_folder.hpp"
#include "formats/tiff/tiff_image_reader.hpp"

namespace nurvel::tiff {
namespace {

bench::bench_folder& get_folder() {
    static bench::bench_folder folder("tiff-read");
    return folder;
}

double get_thread_seconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::uint64_t get_page_faults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<std::uint64_t>(usage.ru_minflt + usage.ru_majflt);
}

struct stack_file {
    std::uint32_t pages;
    std::uint32_t height;
    std::uint32_t width;
    std::uint16_t bits;
    std::uint16_t sample_format;
    std::uint16_t compression;
    // 0 for one strip of the whole page.
    std::uint32_t rows_per_strip;
};

// Written once per name with libtiff: smooth values with a little noise, so
// that the compressions see image-like data.
std::string const& make_file(std::string const& name, stack_file const& f) {
    static std::vector<std::pair<std::string, std::string>> made;
    for (auto const& entry : made)
        if (entry.first == name) return entry.second;
    std::string const path = get_folder().path_of(name + ".tif");
    TIFF* const tiff = TIFFOpen(path.c_str(), "w8");
    if (tiff == nullptr) std::abort();
    std::uint64_t const sample = f.bits / 8;
    std::vector<unsigned char> row(f.width * sample);
    std::uint32_t noise = 12345;
    for (std::uint32_t p = 0; p < f.pages; ++p) {
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, f.width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, f.height);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, f.bits);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, f.sample_format);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, f.compression);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, f.rows_per_strip != 0 ? f.rows_per_strip : f.height);
        for (std::uint32_t r = 0; r < f.height; ++r) {
            for (std::uint32_t c = 0; c < f.width; ++c) {
                noise = noise * 1664525u + 1013904223u;
                std::uint32_t const value = (r + c + p) % 200 + (noise >> 29);
                if (f.bits == 8) {
                    row[c] = static_cast<unsigned char>(value);
                } else if (f.bits == 16) {
                    auto const v = static_cast<std::uint16_t>(value * 50);
                    std::memcpy(row.data() + 2 * c, &v, 2);
                } else {
                    auto const v = static_cast<float>(value) * 0.5f;
                    std::memcpy(row.data() + 4 * c, &v, 4);
                }
            }
            if (TIFFWriteScanline(tiff, row.data(), r, 0) < 0) std::abort();
        }
        if (!TIFFWriteDirectory(tiff)) std::abort();
    }
    TIFFClose(tiff);
    made.emplace_back(name, path);
    return made.back().second;
}

[[gnu::target("avx2")]] void convert_to_float32(float* target, unsigned char const* source, std::uint64_t count,
                                                std::uint16_t bits) {
    std::uint64_t i = 0;
    if (bits == 16) {
        for (; i + 8 <= count; i += 8) {
            __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(source + 2 * i));
            _mm256_storeu_ps(target + i, _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(v)));
        }
        for (; i < count; ++i) {
            std::uint16_t v;
            std::memcpy(&v, source + 2 * i, 2);
            target[i] = static_cast<float>(v);
        }
        return;
    }
    for (; i + 8 <= count; i += 8) {
        __m128i const v = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(source + i));
        _mm256_storeu_ps(target + i, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v)));
    }
    for (; i < count; ++i) target[i] = static_cast<float>(source[i]);
}

// The hand-written loop: every strip of every page decoded into one reused
// strip buffer and converted into place.
struct libtiff_loop {
    std::vector<unsigned char> strip;

    void read_pages(TIFF* tiff, stack_file const& f, float* target, bool rewind) {
        std::uint64_t const page_values = std::uint64_t{f.width} * f.height;
        for (std::uint32_t p = 0; p < f.pages; ++p) {
            if (p > 0 || rewind) {
                if (f.pages > 1 && !TIFFSetDirectory(tiff, static_cast<tdir_t>(p))) std::abort();
            }
            std::uint64_t const size = static_cast<std::uint64_t>(TIFFStripSize64(tiff));
            if (strip.size() < size) strip.resize(size);
            float* out = target + p * page_values;
            for (tstrip_t s = 0; s < TIFFNumberOfStrips(tiff); ++s) {
                tmsize_t const got = TIFFReadEncodedStrip(tiff, s, strip.data(), -1);
                if (got < 0) std::abort();
                std::uint64_t const values = static_cast<std::uint64_t>(got) / (f.bits / 8);
                convert_to_float32(out, strip.data(), values, f.bits);
                out += values;
            }
        }
    }
};

image_transfer_plan make_whole_plan(std::vector<std::uint64_t> const& extents) {
    image_transfer_plan plan(image_transfer_shape(extents, extents.size(), extents.size()));
    std::vector<std::uint64_t> const zero(extents.size(), 0);
    plan.add(zero, zero);
    return plan;
}

std::vector<std::uint64_t> extents_of(stack_file const& f) {
    if (f.pages == 1) return {f.height, f.width};
    return {f.pages, f.height, f.width};
}

// Times the two reads in turns; the iteration time is the library's.
template <typename library_read, typename libtiff_read>
void time_in_turns(benchmark::State& state, library_read const& library, libtiff_read const& baseline,
                   char const* ratio_name, bool library_over_baseline) {
    double library_seconds = 0;
    double baseline_seconds = 0;
    std::uint64_t library_faults = 0;
    std::uint64_t baseline_faults = 0;
    bool library_first = true;
    for (auto _ : state) {
        auto const time = [](auto const& read, double& seconds, std::uint64_t& faults) {
            std::uint64_t const faults_before = get_page_faults();
            double const start = get_thread_seconds();
            read();
            double const taken = get_thread_seconds() - start;
            faults += get_page_faults() - faults_before;
            seconds += taken;
            return taken;
        };
        double library_time;
        if (library_first) {
            library_time = time(library, library_seconds, library_faults);
            time(baseline, baseline_seconds, baseline_faults);
        } else {
            time(baseline, baseline_seconds, baseline_faults);
            library_time = time(library, library_seconds, library_faults);
        }
        library_first = !library_first;
        state.SetIterationTime(library_time);
    }
    double const reads = static_cast<double>(state.iterations());
    state.counters[ratio_name] =
        library_over_baseline ? library_seconds / baseline_seconds : baseline_seconds / library_seconds;
    state.counters["ms_per_read"] = library_seconds * 1e3 / reads;
    state.counters["libtiff_ms_per_read"] = baseline_seconds * 1e3 / reads;
    state.counters["faults_per_read"] = static_cast<double>(library_faults) / reads;
    state.counters["libtiff_faults_per_read"] = static_cast<double>(baseline_faults) / reads;
}

void expect_equal(benchmark::State& state, array const& a, std::vector<float> const& b) {
    if (std::memcmp(a.get_data(), b.data(), b.size() * sizeof(float)) != 0) state.SkipWithError("the reads differ");
}

// A converted read into float32, fresh or held, beside the libtiff loop.
void run_converted(benchmark::State& state, char const* name, stack_file f, bool held) {
    std::string const& path = make_file(name, f);
    std::vector<std::uint64_t> const extents = extents_of(f);
    std::uint64_t const values = std::uint64_t{f.pages} * f.height * f.width;
    array target = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
    std::memset(target.get_data(), 0, values * sizeof(float));
    std::vector<float> expected(values, 1.0f);
    libtiff_loop loop;

    file_image_reader_provider provider(image_file_read_format_selector::get_shared());
    image_location const location(path, image_location::no_stack_index);
    image_transfer_plan const plan = make_whole_plan(extents);
    std::unique_ptr<tiff_image_reader> reader;
    TIFF* held_tiff = nullptr;
    if (held) {
        reader = std::make_unique<tiff_image_reader>(path);
        held_tiff = TIFFOpen(path.c_str(), "r");
        if (held_tiff == nullptr) std::abort();
    }
    auto const library = [&] {
        if (held)
            reader->read(array_ref(target), plan);
        else
            read(array_ref(target), location, provider);
        benchmark::DoNotOptimize(target.get_data());
    };
    auto const baseline = [&] {
        if (held) {
            loop.read_pages(held_tiff, f, expected.data(), true);
        } else {
            TIFF* const tiff = TIFFOpen(path.c_str(), "r");
            if (tiff == nullptr) std::abort();
            loop.read_pages(tiff, f, expected.data(), false);
            TIFFClose(tiff);
        }
        benchmark::DoNotOptimize(expected.data());
    };
    // Warms the page cache, the buffers and a held reader, which maps the
    // file at its second read.
    library();
    if (held) library();
    baseline();
    time_in_turns(state, library, baseline, "speed_ratio", false);
    expect_equal(state, target, expected);
    if (held_tiff != nullptr) TIFFClose(held_tiff);
    state.SetBytesProcessed(static_cast<std::int64_t>(values * sizeof(float)) * state.iterations());
}

constexpr stack_file uint16_one_strip{1, 4096, 4096, 16, SAMPLEFORMAT_UINT, COMPRESSION_NONE, 0};
constexpr stack_file uint16_16_row_strips{1, 4096, 4096, 16, SAMPLEFORMAT_UINT, COMPRESSION_NONE, 16};
constexpr stack_file uint16_deflate_16_row_strips{1, 4096, 4096, 16, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE, 16};
constexpr stack_file uint8_lzw_8_pages{8, 4096, 4096, 8, SAMPLEFORMAT_UINT, COMPRESSION_LZW, 64};

// 1000 whole reads of an 8 x 8 float32 page by a held reader into float32,
// and by another into float64, in turns.
void small_page_same_type_beside_converted(benchmark::State& state) {
    constexpr stack_file small{1, 8, 8, 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_NONE, 0};
    std::string const& path = make_file("float32-8x8", small);
    // Readers of their own, so that neither read finds the page as the other
    // left it.
    tiff_image_reader const same_reader(path);
    tiff_image_reader const converting_reader(path);
    std::vector<std::uint64_t> const extents{8, 8};
    array same = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
    array converted = make_array(make_contiguous_array_descriptor(extents, numerical_type::float64));
    image_transfer_plan const plan = make_whole_plan(extents);
    constexpr int reads = 1000;
    auto const same_type = [&] {
        for (int i = 0; i < reads; ++i) same_reader.read(array_ref(same), plan);
        benchmark::DoNotOptimize(same.get_data());
    };
    auto const into_float64 = [&] {
        for (int i = 0; i < reads; ++i) converting_reader.read(array_ref(converted), plan);
        benchmark::DoNotOptimize(converted.get_data());
    };
    same_type();
    into_float64();
    time_in_turns(state, same_type, into_float64, "same_type_to_converted", true);
    // Per read, not per thousand: the milliseconds of a thousand are the
    // microseconds of one.
    state.counters["us_per_read"] = state.counters["ms_per_read"];
    state.counters["converted_us_per_read"] = state.counters["libtiff_ms_per_read"];
    state.counters.erase("ms_per_read");
    state.counters.erase("libtiff_ms_per_read");
    for (char const* counter : {"faults_per_read", "libtiff_faults_per_read"})
        state.counters[counter] = state.counters[counter] / reads;
}

std::uint32_t get_stack_pages() {
    char const* const given = std::getenv("NURVEL_BENCH_TIFF_STACK_PAGES");
    return given != nullptr ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10)) : 16;
}

// The whole stack, same type, by a held reader beside libtiff opened once.
void float32_stack_same_type_held(benchmark::State& state) {
    stack_file const f{get_stack_pages(), 4096, 4096, 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_NONE, 16};
    std::string const& path = make_file("float32-stack", f);
    std::vector<std::uint64_t> const extents = extents_of(f);
    std::uint64_t const bytes = std::uint64_t{f.pages} * f.height * f.width * 4;
    array target = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
    std::vector<std::byte> expected(bytes, std::byte{1});
    std::memset(target.get_data(), 0, bytes);
    image_transfer_plan const plan = make_whole_plan(extents);
    tiff_image_reader const reader(path);
    TIFF* const tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) std::abort();
    auto const library = [&] {
        reader.read(array_ref(target), plan);
        benchmark::DoNotOptimize(target.get_data());
    };
    auto const baseline = [&] {
        std::byte* into = expected.data();
        for (std::uint32_t p = 0; p < f.pages; ++p) {
            if (!TIFFSetDirectory(tiff, static_cast<tdir_t>(p))) std::abort();
            for (tstrip_t s = 0; s < TIFFNumberOfStrips(tiff); ++s) {
                tmsize_t const got = TIFFReadEncodedStrip(tiff, s, into, -1);
                if (got < 0) std::abort();
                into += got;
            }
        }
        benchmark::DoNotOptimize(expected.data());
    };
    library();
    library();
    baseline();
    time_in_turns(state, library, baseline, "time_ratio", true);
    if (std::memcmp(target.get_data(), expected.data(), bytes) != 0) state.SkipWithError("the reads differ");
    TIFFClose(tiff);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

// Rows of one read of a few dozen milliseconds take 10 iterations, of about
// one second 4.
#define NURVEL_CONVERTED(name, file, f, held, iterations)                                   \
    BENCHMARK_CAPTURE(run_converted, name, file, f, held)                                   \
        ->UseManualTime()                                                                   \
        ->Unit(benchmark::kMillisecond)                                                     \
        ->Iterations(iterations)
NURVEL_CONVERTED(uint16_one_strip_to_float32_fresh, "uint16-one-strip", uint16_one_strip, false, 10);
NURVEL_CONVERTED(uint16_one_strip_to_float32_held, "uint16-one-strip", uint16_one_strip, true, 10);
NURVEL_CONVERTED(uint16_16_row_strips_to_float32_fresh, "uint16-16-rows", uint16_16_row_strips, false, 10);
NURVEL_CONVERTED(uint16_16_row_strips_to_float32_held, "uint16-16-rows", uint16_16_row_strips, true, 10);
NURVEL_CONVERTED(uint16_deflate_16_row_strips_to_float32_fresh, "uint16-deflate-16-rows", uint16_deflate_16_row_strips,
                 false, 6);
NURVEL_CONVERTED(uint16_deflate_16_row_strips_to_float32_held, "uint16-deflate-16-rows", uint16_deflate_16_row_strips,
                 true, 6);
NURVEL_CONVERTED(uint8_lzw_8_pages_to_float32_fresh, "uint8-lzw-8-pages", uint8_lzw_8_pages, false, 4);
NURVEL_CONVERTED(uint8_lzw_8_pages_to_float32_held, "uint8-lzw-8-pages", uint8_lzw_8_pages, true, 4);
BENCHMARK(small_page_same_type_beside_converted)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(float32_stack_same_type_held)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
}  // namespace nurvel::tiff
