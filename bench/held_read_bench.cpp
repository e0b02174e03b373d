// The reads of a held reader (one that a caching provider keeps, as
// pipelines keep their readers), each over a whole life of the reader: a
// new caching provider per lap, so that its first read is timed with the
// rest. Each beside the best loop written by hand for that pattern, in the
// same laps, the files in the page cache in one of two states (argument
// folios): 0, written 4 KiB at a time so that it holds them page by page, as
// most clusters' kernels do; 1, dropped from the cache and read again in
// order by read(2) 128 KiB at a time, as cat does, so that this kernel holds
// them in large folios, as after cat, cp, a download or readahead (the
// minflt counters tell the state a row ran in: 16 faults a MiB mapped for
// pages of 4 KiB, a few for large folios):
//
// mrc_frames: a stack of 16 images of 2048 x 3072 values (int8, int16,
// uint16, float16, float32) read frame by frame, each frame once, into a
// float32 array: held; fresh, a reader made per frame; mapped: the file
// mapped once and each frame converted from the mapping; by_hand: open,
// pread 256 KiB chunks, convert each, close, per frame. held_to_best and
// fresh_to_best are the faster hand-written loop's time / nurvel's.
// movie_batches: the int8 stack read in 4 batches of 4 frames into float32
// by read_batch_async on 4 workers, through a caching provider (held) beside
// a file provider (fresh).
// tiff_frames: 16 pages of 2048 x 3072 uint8 in strips of 64 rows, in tiles
// of 256 x 256, in LZW or deflate strips of one row (as tiffcp -c lzw writes
// them) or of 64, frame by frame into float32, held, beside libtiff opened
// once ("r") decoding every block into a reused buffer and converting it
// into a reused frame; and 16 float32 pages in strips of 16 rows, into
// float32. The uncompressed strips are also read by fresh readers, and
// beside the file mapped once and each strip converted from the mapping, and
// each strip read by pread into a reused buffer and converted (held_to_best,
// fresh_to_best as for mrc_frames). A lap of these takes a second or more: they run 4 s, for laps
// enough that the ratio is not one lap's.
// whole_again: a 4096 x 4096 float32 MRC image read whole into float32 10
// or 100 times by one held reader, beside a pread loop and a loop that maps
// the file once and copies it each time; ratio is to the faster.
// tiff_whole_again: the same of a 4096 x 4096 float32 TIFF page in strips
// of 16 rows, beside the strips copied from a mapping made once, or read
// into place by pread.
// boxes: 1,000 random 64 x 64 boxes of a 4096 x 4096 float32 MRC image, or
// 100 random 64^3 boxes of a 512^3 float32 volume, read one by one, 3
// passes, beside the file mapped once and each box's rows copied;
// tiff_boxes the same of a float32 TIFF page in strips of 16 rows.
// compressed_again: a page read whole again and again (20 times) into
// another type: 1024 x 1024 int64, LZW (as nurvel writes integer pages),
// into float64; 4096 x 4096 uint16, deflate, into float32; beside the page
// decoded once by libtiff and converted from memory each time.
// compressed_boxes: 1,000 random 64 x 64 boxes of the same pages, 3
// passes, into the same types, beside the page decoded once by libtiff and
// each box converted from memory; the decoding is timed on both sides.
//
// compressed_many_files: 32 files of one 2048 x 2048 uint16 LZW page (in
// strips of 32 rows; names of one file) each read whole twice into float32
// through one caching provider that holds all their readers, beside libtiff
// opened per read decoding every strip into a reused buffer and converting
// it; held_kept_MiB is what the held readers hold at the end of a lap
// beyond what they held after the first file (resident memory).
//
// Counters: <side>_ms and <side>_minflt per lap; ratio = the baseline's
// time / nurvel's held time (1.0 is the hand-written speed, higher faster).

#include <benchmark/benchmark.h>

#include <tiffio.h>

#include <nurvel/array.hpp>
#include <nurvel/batch_io.hpp>
#include <nurvel/caching_image_reader_provider.hpp>
#include <nurvel/completion.hpp>
#include <nurvel/executor.hpp>
#include <nurvel/executor_image_loader.hpp>
#include <nurvel/file_image_reader_provider.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_io.hpp>
#include <nurvel/image_location.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "bench_folder.hpp"
#include "page_cache_states.hpp"
#include "timed_laps.hpp"

namespace nurvel {
namespace {

using bench::chunk_bytes;
using bench::read_by_hand;
using bench::run_laps;
using bench::timed_side;
using extents_t = std::vector<std::uint64_t>;

constexpr std::uint64_t frames = 16;
constexpr std::uint64_t frame_rows = 2048;
constexpr std::uint64_t frame_columns = 3072;
constexpr std::uint64_t mrc_header_bytes = 1024;

bench::bench_folder const& get_folder() {
    static bench::bench_folder const folder("held-read");
    return folder;
}

std::vector<std::byte>& get_chunk_buffer() {
    static std::vector<std::byte> buffer(chunk_bytes, std::byte{1});
    return buffer;
}

std::shared_ptr<image_reader_provider> make_files() {
    return std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared());
}

std::shared_ptr<image_reader_provider> make_held() {
    return std::make_shared<caching_image_reader_provider>(make_files(), 4);
}

// Puts the file in the page cache in the state of the row's argument folios.
void hold_in_page_cache(std::string const& path, benchmark::State const& state, int argument) {
    bench::hold_in_page_cache(path, state.range(argument) == 1);
}

array make_touched(extents_t const& extents, numerical_type type) {
    array made = make_array(make_contiguous_array_descriptor(extents, type));
    std::uint64_t count = get_size(type);
    for (auto extent : extents) count *= extent;
    std::memset(made.get_data(), 1, count);
    return made;
}

// A file mapped whole for reading, as long as it lives.
class mapped_file {
public:
    explicit mapped_file(std::string const& path) : descriptor_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (descriptor_ < 0) throw std::runtime_error(path + ": not opened");
        size_ = static_cast<std::size_t>(::lseek(descriptor_, 0, SEEK_END));
        data_ = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, descriptor_, 0);
        if (data_ == MAP_FAILED) {
            ::close(descriptor_);
            throw std::runtime_error(path + ": not mapped");
        }
    }
    mapped_file(mapped_file const&) = delete;
    mapped_file& operator=(mapped_file const&) = delete;
    ~mapped_file() {
        ::munmap(data_, size_);
        ::close(descriptor_);
    }
    std::byte const* get_data() const noexcept { return static_cast<std::byte const*>(data_); }

private:
    int descriptor_;
    std::size_t size_ = 0;
    void* data_ = nullptr;
};

// held_to_best (and fresh_to_best where there is a fresh side): the faster
// of the hand-written sides from first on, time / nurvel's.
void set_ratios_to_best(benchmark::State& state, std::vector<timed_side> const& sides, std::size_t first) {
    double best = sides[first].seconds;
    for (std::size_t k = first; k < sides.size(); ++k) best = std::min(best, sides[k].seconds);
    for (std::size_t k = 0; k < first; ++k) state.counters[std::string(sides[k].name) + "_to_best"] = best / sides[k].seconds;
}

// An MRC file of small whole values in the type, written once per name.
std::string const& get_mrc_file(std::string const& name, extents_t const& extents, numerical_type type) {
    static std::map<std::string, std::string> files;
    auto found = files.find(name);
    if (found != files.end()) return found->second;
    std::string const path = get_folder().path_of(name + ".mrc");
    std::uint64_t count = 1;
    for (auto extent : extents) count *= extent;
    array values = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
    auto* const data = reinterpret_cast<float*>(values.get_data());
    for (std::uint64_t i = 0; i < count; ++i) data[i] = static_cast<float>((i * 7) % 100);
    if (extents.size() == 3 && name.find("volume") == std::string::npos)
        write_stack(const_array_ref(values), path, *image_file_write_format_selector::get_shared(), type,
                    image_metadata());
    else
        write_single(const_array_ref(values), path, *image_file_write_format_selector::get_shared(), type,
                     image_metadata());
    bench::rewrite_page_by_page(path);
    return files.emplace(name, path).first->second;
}

constexpr numerical_type frame_types[] = {numerical_type::int8, numerical_type::int16, numerical_type::uint16,
                                          numerical_type::float16, numerical_type::float32};

// Arguments: index in frame_types, folios.
void mrc_frames(benchmark::State& state) {
    numerical_type const type = frame_types[state.range(0)];
    std::string const& path =
        get_mrc_file(std::string("frames_") + to_string(type), {frames, frame_rows, frame_columns}, type);
    hold_in_page_cache(path, state, 1);
    array frame = make_touched({frame_rows, frame_columns}, numerical_type::float32);
    auto* const floats = reinterpret_cast<float*>(frame.get_data());
    std::uint64_t const frame_values = frame_rows * frame_columns;
    std::vector<timed_side> sides{
        {"held",
         [&] {
             auto const provider = make_held();
             for (std::uint64_t f = 0; f < frames; ++f) read(array_ref(frame), image_location(path, f), *provider);
         }},
        {"fresh",
         [&] {
             auto const provider = make_files();
             for (std::uint64_t f = 0; f < frames; ++f) read(array_ref(frame), image_location(path, f), *provider);
         }},
        {"mapped",
         [&] {
             mapped_file const mapped(path);
             for (std::uint64_t f = 0; f < frames; ++f)
                 bench::convert_by_hand(mapped.get_data() + mrc_header_bytes + f * frame_values * get_size(type),
                                        floats, frame_values, type);
             benchmark::ClobberMemory();
         }},
        {"by_hand", [&] {
             for (std::uint64_t f = 0; f < frames; ++f)
                 read_by_hand(path, mrc_header_bytes + f * frame_values * get_size(type), frame_values, type, floats,
                              get_chunk_buffer().data());
         }}};
    run_laps(state, sides, 1);
    set_ratios_to_best(state, sides, 2);
}
BENCHMARK(mrc_frames)->ArgNames({"type", "folios"})->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);

void movie_batches(benchmark::State& state) {
    std::string const& path = get_mrc_file("frames_int8", {frames, frame_rows, frame_columns}, numerical_type::int8);
    hold_in_page_cache(path, state, 0);
    array batch = make_touched({4, frame_rows, frame_columns}, numerical_type::float32);
    auto const workers = std::make_shared<thread_pool_executor>(4);
    auto const read_batches = [&](std::shared_ptr<image_reader_provider> provider) {
        executor_image_loader const loader(std::move(provider), workers);
        for (std::uint64_t first = 0; first < frames; first += 4) {
            std::vector<image_location> locations;
            for (std::uint64_t f = first; f < first + 4; ++f) locations.emplace_back(path, f);
            read_batch_async(loader, batch.share(), locations)->get();
        }
    };
    std::vector<timed_side> sides{{"held", [&] { read_batches(make_held()); }},
                                  {"fresh", [&] { read_batches(make_files()); }}};
    run_laps(state, sides, 1);
}
BENCHMARK(movie_batches)->ArgNames({"folios"})->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);

// How a TIFF file's pages are cut.
struct tiff_cut {
    char const* name;
    std::uint16_t compression;
    std::uint32_t rows_per_strip;
    std::uint32_t tile_side;
};

constexpr tiff_cut tiff_cuts[] = {
    {"strips_64", COMPRESSION_NONE, 64, 0},        {"tiles_256", COMPRESSION_NONE, 0, 256},
    {"lzw_rows_1", COMPRESSION_LZW, 1, 0},         {"lzw_rows_64", COMPRESSION_LZW, 64, 0},
    {"deflate_rows_64", COMPRESSION_ADOBE_DEFLATE, 64, 0},
    {"float32_strips_16", COMPRESSION_NONE, 16, 0},
};

// Pages of smooth values with a little noise, so that the codecs see
// image-like data; bits 8 (uint8), 16 (uint16), 32 (float32) or 64 (int64).
std::string const& get_tiff_file(std::string const& name, tiff_cut const& cut, std::uint64_t pages,
                                 std::uint32_t rows, std::uint32_t columns, std::uint16_t bits) {
    static std::map<std::string, std::string> files;
    auto found = files.find(name);
    if (found != files.end()) return found->second;
    std::string const path = get_folder().path_of(name + ".tif");
    TIFF* const tiff = TIFFOpen(path.c_str(), "w8");
    if (tiff == nullptr) throw std::runtime_error(path + ": not created");
    std::uint64_t const sample = bits / 8;
    std::vector<unsigned char> page(std::uint64_t{rows} * columns * sample);
    std::uint32_t noise = 12345;
    for (std::uint64_t p = 0; p < pages; ++p) {
        for (std::uint64_t i = 0; i < std::uint64_t{rows} * columns; ++i) {
            noise = noise * 1664525u + 1013904223u;
            std::uint64_t const value = (i / columns + i % columns + p) % 200 + (noise >> 29);
            if (bits == 32) {
                float const real = static_cast<float>(value) * 0.5f;
                std::memcpy(page.data() + i * sample, &real, sample);
            } else {
                std::memcpy(page.data() + i * sample, &value, sample);
            }
        }
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, columns);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, rows);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT,
                     bits == 32 ? SAMPLEFORMAT_IEEEFP : bits == 64 ? SAMPLEFORMAT_INT : SAMPLEFORMAT_UINT);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, cut.compression);
        if (cut.tile_side != 0) {
            TIFFSetField(tiff, TIFFTAG_TILEWIDTH, cut.tile_side);
            TIFFSetField(tiff, TIFFTAG_TILELENGTH, cut.tile_side);
            std::vector<unsigned char> tile(std::uint64_t{cut.tile_side} * cut.tile_side * sample, 0);
            for (std::uint32_t r = 0; r < rows; r += cut.tile_side)
                for (std::uint32_t c = 0; c < columns; c += cut.tile_side) {
                    for (std::uint32_t y = 0; y < cut.tile_side && r + y < rows; ++y)
                        std::memcpy(tile.data() + y * cut.tile_side * sample,
                                    page.data() + ((r + y) * std::uint64_t{columns} + c) * sample,
                                    std::min<std::uint64_t>(cut.tile_side, columns - c) * sample);
                    if (TIFFWriteTile(tiff, tile.data(), c, r, 0, 0) < 0) throw std::runtime_error("tile");
                }
        } else {
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, cut.rows_per_strip);
            std::uint64_t const strip_bytes = std::uint64_t{cut.rows_per_strip} * columns * sample;
            for (std::uint32_t s = 0; s * cut.rows_per_strip < rows; ++s) {
                std::uint64_t const begin = s * strip_bytes;
                std::uint64_t const size = std::min<std::uint64_t>(strip_bytes, page.size() - begin);
                if (TIFFWriteEncodedStrip(tiff, s, page.data() + begin, static_cast<tmsize_t>(size)) < 0)
                    throw std::runtime_error("strip");
            }
        }
        if (!TIFFWriteDirectory(tiff)) throw std::runtime_error("directory");
    }
    TIFFClose(tiff);
    bench::rewrite_page_by_page(path);
    return files.emplace(name, path).first->second;
}

// libtiff opened once, every block of every page decoded into one reused
// buffer and converted into place, each page into the same frame, as the
// held reader reads them.
template <typename value_type, typename target_type>
void read_pages_with_libtiff(TIFF* tiff, std::uint64_t pages, target_type* page, std::vector<unsigned char>& block) {
    std::uint32_t rows = 0, columns = 0;
    for (std::uint64_t p = 0; p < pages; ++p) {
        if (!TIFFSetDirectory(tiff, static_cast<tdir_t>(p))) throw std::runtime_error("page");
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &rows);
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &columns);
        if (TIFFIsTiled(tiff)) {
            std::uint32_t side = 0;
            TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &side);
            block.resize(static_cast<std::size_t>(TIFFTileSize64(tiff)));
            for (std::uint32_t t = 0; t < TIFFNumberOfTiles(tiff); ++t) {
                if (TIFFReadEncodedTile(tiff, t, block.data(), -1) < 0) throw std::runtime_error("tile");
                std::uint32_t const across = (columns + side - 1) / side;
                std::uint32_t const r0 = t / across * side, c0 = t % across * side;
                auto const* const values = reinterpret_cast<value_type const*>(block.data());
                for (std::uint32_t y = 0; y < side && r0 + y < rows; ++y)
                    for (std::uint32_t x = 0; x < side && c0 + x < columns; ++x)
                        page[(r0 + y) * std::uint64_t{columns} + c0 + x] = static_cast<target_type>(values[y * side + x]);
            }
            continue;
        }
        block.resize(static_cast<std::size_t>(TIFFStripSize64(tiff)));
        target_type* out = page;
        for (std::uint32_t s = 0; s < TIFFNumberOfStrips(tiff); ++s) {
            tmsize_t const got = TIFFReadEncodedStrip(tiff, s, block.data(), -1);
            if (got < 0) throw std::runtime_error("strip");
            auto const* const values = reinterpret_cast<value_type const*>(block.data());
            std::uint64_t const count = static_cast<std::uint64_t>(got) / sizeof(value_type);
            for (std::uint64_t i = 0; i < count; ++i) out[i] = static_cast<target_type>(values[i]);
            out += count;
        }
    }
}

// The offsets of the strips of every page of a TIFF file, page after page.
std::vector<std::uint64_t> get_all_strip_offsets(std::string const& path) {
    std::vector<std::uint64_t> offsets;
    TIFF* const tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) throw std::runtime_error(path + ": not opened");
    do {
        for (std::uint32_t s = 0; s < TIFFNumberOfStrips(tiff); ++s) offsets.push_back(TIFFGetStrileOffset(tiff, s));
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    return offsets;
}

// Arguments: index in tiff_cuts, folios.
void tiff_frames(benchmark::State& state) {
    tiff_cut const& cut = tiff_cuts[state.range(0)];
    // The last cut stores float32 samples, read into their own type.
    bool const floats = state.range(0) == 5;
    std::string const& path = get_tiff_file(std::string("frames_") + cut.name, cut, frames, frame_rows,
                                            frame_columns, floats ? 32 : 8);
    hold_in_page_cache(path, state, 1);
    array frame = make_touched({frame_rows, frame_columns}, numerical_type::float32);
    auto* const frame_floats = reinterpret_cast<float*>(frame.get_data());
    // Uncompressed strips, also read fresh and by hand from a mapping and by pread.
    bool const stored = cut.compression == COMPRESSION_NONE && cut.tile_side == 0;
    std::vector<std::uint64_t> const strips = stored ? get_all_strip_offsets(path) : std::vector<std::uint64_t>();
    numerical_type const sample_type = floats ? numerical_type::float32 : numerical_type::uint8;
    std::uint64_t const strip_values = std::uint64_t{cut.rows_per_strip} * frame_columns;
    std::uint64_t const strip_bytes = strip_values * get_size(sample_type);
    std::uint64_t const strips_per_frame = stored ? frame_rows / cut.rows_per_strip : 1;
    std::vector<float> libtiff_frame(frame_rows * frame_columns, 1.0f);
    std::vector<unsigned char> block;
    TIFF* const tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) throw std::runtime_error(path + ": not opened");
    std::vector<timed_side> sides{
        {"held",
         [&] {
             auto const provider = make_held();
             for (std::uint64_t f = 0; f < frames; ++f) read(array_ref(frame), image_location(path, f), *provider);
         }},
        {"libtiff", [&] {
             if (floats)
                 read_pages_with_libtiff<float>(tiff, frames, libtiff_frame.data(), block);
             else
                 read_pages_with_libtiff<std::uint8_t>(tiff, frames, libtiff_frame.data(), block);
         }}};
    if (stored) {
        sides.insert(sides.begin() + 1,
                     {{"fresh",
                       [&] {
                           auto const provider = make_files();
                           for (std::uint64_t f = 0; f < frames; ++f)
                               read(array_ref(frame), image_location(path, f), *provider);
                       }},
                      {"mapped",
                       [&] {
                           mapped_file const mapped(path);
                           for (std::uint64_t k = 0; k < strips.size(); ++k)
                               bench::convert_by_hand(mapped.get_data() + strips[k],
                                                      frame_floats + k % strips_per_frame * strip_values,
                                                      strip_values, sample_type);
                           benchmark::ClobberMemory();
                       }},
                      {"pread", [&] {
                           int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                           std::byte* const buffer = get_chunk_buffer().data();
                           for (std::uint64_t k = 0; k < strips.size(); ++k) {
                               if (::pread(descriptor, buffer, strip_bytes, static_cast<off_t>(strips[k])) !=
                                   static_cast<ssize_t>(strip_bytes))
                                   throw std::runtime_error(path + ": short read");
                               bench::convert_by_hand(buffer, frame_floats + k % strips_per_frame * strip_values,
                                                      strip_values, sample_type);
                           }
                           ::close(descriptor);
                       }}});
    }
    run_laps(state, sides, 1);
    if (stored) {
        double const best = std::min(sides[2].seconds, sides[3].seconds);
        state.counters["held_to_best"] = best / sides[0].seconds;
        state.counters["fresh_to_best"] = best / sides[1].seconds;
    }
    TIFFClose(tiff);
}
BENCHMARK(tiff_frames)->ArgNames({"cut", "folios"})->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}})->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(4);

// The file mapped once and read whole, or by pread, life times.
void map_and_copy(std::string const& path, std::byte* target, std::uint64_t offset, std::uint64_t bytes,
                  std::uint64_t life) {
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t const size = offset + bytes;
    void* const data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, descriptor, 0);
    if (data == MAP_FAILED) throw std::runtime_error(path + ": not mapped");
    for (std::uint64_t read = 0; read < life; ++read)
        std::memcpy(target, static_cast<std::byte const*>(data) + offset, bytes);
    benchmark::ClobberMemory();
    ::munmap(data, size);
    ::close(descriptor);
}

void pread_again(std::string const& path, std::byte* target, std::uint64_t offset, std::uint64_t bytes,
                 std::uint64_t life) {
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (std::uint64_t read = 0; read < life; ++read)
        if (::pread(descriptor, target, bytes, static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes))
            throw std::runtime_error(path + ": short read");
    ::close(descriptor);
}

// Arguments: reads over the life of the reader, folios.
void whole_again(benchmark::State& state) {
    std::uint64_t const life = static_cast<std::uint64_t>(state.range(0));
    std::string const& path = get_mrc_file("image", {4096, 4096}, numerical_type::float32);
    hold_in_page_cache(path, state, 1);
    array image = make_touched({4096, 4096}, numerical_type::float32);
    std::uint64_t const bytes = 4096 * 4096 * 4;
    std::vector<timed_side> sides{
        {"held",
         [&] {
             auto const provider = make_held();
             for (std::uint64_t r = 0; r < life; ++r) read(array_ref(image), image_location(path, image_location::no_stack_index), *provider);
         }},
        {"mapped", [&] { map_and_copy(path, image.get_data(), mrc_header_bytes, bytes, life); }},
        {"pread", [&] { pread_again(path, image.get_data(), mrc_header_bytes, bytes, life); }}};
    run_laps(state, sides, 1);
    state.counters["ratio_to_best"] = std::min(sides[1].seconds, sides[2].seconds) / sides[0].seconds;
}
BENCHMARK(whole_again)->ArgNames({"life", "folios"})->ArgsProduct({{10, 100}, {0, 1}})->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);

// The offsets of the strips of a TIFF file's first page.
std::vector<std::uint64_t> get_strip_offsets(std::string const& path) {
    std::vector<std::uint64_t> offsets;
    TIFF* const tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) throw std::runtime_error(path + ": not opened");
    for (std::uint32_t s = 0; s < TIFFNumberOfStrips(tiff); ++s) offsets.push_back(TIFFGetStrileOffset(tiff, s));
    TIFFClose(tiff);
    return offsets;
}

// Arguments: reads over the life of the reader, folios. A 4096 x 4096 float32 TIFF
// page in strips of 16 rows (256 KiB, as nurvel writes them) read whole into
// float32, beside the file mapped once and its strips copied each time, and
// the strips read into place by pread each time; ratio is to the faster.
void tiff_whole_again(benchmark::State& state) {
    std::uint64_t const life = static_cast<std::uint64_t>(state.range(0));
    tiff_cut const cut{"", COMPRESSION_NONE, 16, 0};
    std::string const& path = get_tiff_file("page_float32", cut, 1, 4096, 4096, 32);
    hold_in_page_cache(path, state, 1);
    std::vector<std::uint64_t> const strips = get_strip_offsets(path);
    std::uint64_t const strip_bytes = 16 * 4096 * 4;
    array image = make_touched({4096, 4096}, numerical_type::float32);
    std::vector<timed_side> sides{
        {"held",
         [&] {
             auto const provider = make_held();
             for (std::uint64_t r = 0; r < life; ++r)
                 read(array_ref(image), image_location(path, image_location::no_stack_index), *provider);
         }},
        {"mapped",
         [&] {
             int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
             off_t const size = ::lseek(descriptor, 0, SEEK_END);
             void* const data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, descriptor, 0);
             if (data == MAP_FAILED) throw std::runtime_error(path + ": not mapped");
             for (std::uint64_t r = 0; r < life; ++r) {
                 for (std::uint64_t s = 0; s < strips.size(); ++s)
                     std::memcpy(image.get_data() + s * strip_bytes, static_cast<std::byte const*>(data) + strips[s],
                                 strip_bytes);
                 benchmark::ClobberMemory();
             }
             ::munmap(data, static_cast<std::size_t>(size));
             ::close(descriptor);
         }},
        {"pread", [&] {
             int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
             for (std::uint64_t r = 0; r < life; ++r)
                 for (std::uint64_t s = 0; s < strips.size(); ++s)
                     if (::pread(descriptor, image.get_data() + s * strip_bytes, strip_bytes,
                                 static_cast<off_t>(strips[s])) != static_cast<ssize_t>(strip_bytes))
                         throw std::runtime_error(path + ": short read");
             ::close(descriptor);
         }}};
    run_laps(state, sides, 1);
    state.counters["ratio_to_best"] = std::min(sides[1].seconds, sides[2].seconds) / sides[0].seconds;
}
BENCHMARK(tiff_whole_again)->ArgNames({"life", "folios"})->ArgsProduct({{10, 100}, {0, 1}})->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);

// The boxes of the corners, 3 passes, by the reader of a new caching provider.
void read_boxes_held(std::string const& path, std::vector<extents_t> const& corners, extents_t const& box,
                     std::uint64_t file_rank, array& target) {
    auto const provider = make_held();
    auto const reader = provider->acquire(path);
    for (int pass = 0; pass < 3; ++pass)
        for (auto const& corner : corners) {
            image_transfer_plan plan(image_transfer_shape(box, file_rank, box.size()));
            plan.add(corner, extents_t(box.size(), 0));
            reader->read(array_ref(target), plan);
        }
}

// Arguments: folios after 2 for 64 x 64 boxes of an image, 3 for 64^3 boxes of a volume.
void boxes(benchmark::State& state) {
    bool const volume = state.range(0) == 3;
    extents_t const extents = volume ? extents_t{512, 512, 512} : extents_t{4096, 4096};
    std::string const& path = get_mrc_file(volume ? "volume" : "image", extents, numerical_type::float32);
    hold_in_page_cache(path, state, 1);
    std::uint64_t const count = volume ? 100 : 1000;
    std::uint64_t const rows = extents[extents.size() - 2];
    std::uint64_t const columns = extents.back();
    std::uint64_t const sections = volume ? 64 : 1;
    extents_t const box = volume ? extents_t{64, 64, 64} : extents_t{64, 64};
    std::mt19937_64 random(7);
    std::vector<extents_t> corners;
    for (std::uint64_t i = 0; i < count; ++i) {
        extents_t corner;
        for (auto const extent : extents) corner.push_back(random() % (extent - 63));
        corners.push_back(corner);
    }
    array target = make_touched(box, numerical_type::float32);
    std::uint64_t const file_bytes = rows * columns * 4 * (volume ? extents[0] : 1);
    std::vector<timed_side> sides{
        {"held", [&] { read_boxes_held(path, corners, box, extents.size(), target); }},
        {"mapped", [&] {
             int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
             std::uint64_t const size = mrc_header_bytes + file_bytes;
             void* const data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, descriptor, 0);
             auto const* const values = static_cast<std::byte const*>(data) + mrc_header_bytes;
             std::byte* const out = target.get_data();
             for (int pass = 0; pass < 3; ++pass)
                 for (auto const& corner : corners) {
                     std::uint64_t const z = volume ? corner[0] : 0;
                     std::uint64_t const y = corner[corner.size() - 2], x = corner.back();
                     for (std::uint64_t s = 0; s < sections; ++s)
                         for (std::uint64_t r = 0; r < 64; ++r)
                             std::memcpy(out + (s * 64 + r) * 256, values + (((z + s) * rows + y + r) * columns + x) * 4,
                                         256);
                     benchmark::ClobberMemory();
                 }
             ::munmap(data, size);
             ::close(descriptor);
         }}};
    run_laps(state, sides, 1);
}
BENCHMARK(boxes)->ArgNames({"rank", "folios"})->ArgsProduct({{2, 3}, {0, 1}})->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);

// 1,000 random 64 x 64 boxes of a 4096 x 4096 float32 TIFF page in strips
// of 16 rows, 3 passes, beside the file mapped once and each box's rows
// copied from where its strips lie.
void tiff_boxes(benchmark::State& state) {
    tiff_cut const cut{"", COMPRESSION_NONE, 16, 0};
    std::string const& path = get_tiff_file("page_float32", cut, 1, 4096, 4096, 32);
    hold_in_page_cache(path, state, 0);
    std::vector<std::uint64_t> const strip_offsets = get_strip_offsets(path);
    std::mt19937_64 random(7);
    std::vector<extents_t> corners;
    for (int i = 0; i < 1000; ++i) corners.push_back({random() % (4096 - 63), random() % (4096 - 63)});
    array target = make_touched({64, 64}, numerical_type::float32);
    std::vector<timed_side> sides{
        {"held", [&] { read_boxes_held(path, corners, {64, 64}, 2, target); }},
        {"mapped", [&] {
             int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
             off_t const size = ::lseek(descriptor, 0, SEEK_END);
             void* const data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, descriptor, 0);
             auto const* const bytes = static_cast<std::byte const*>(data);
             for (int pass = 0; pass < 3; ++pass)
                 for (auto const& corner : corners) {
                     for (std::uint64_t r = 0; r < 64; ++r) {
                         std::uint64_t const row = corner[0] + r;
                         std::memcpy(target.get_data() + r * 256,
                                     bytes + strip_offsets[row / 16] + ((row % 16) * 4096 + corner[1]) * 4, 256);
                     }
                     benchmark::ClobberMemory();
                 }
             ::munmap(data, static_cast<std::size_t>(size));
             ::close(descriptor);
         }}};
    run_laps(state, sides, 1);
}
BENCHMARK(tiff_boxes)->ArgNames({"folios"})->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);

// Arguments: folios after 0 for the int64 LZW page into float64, 1 for the uint16 deflate
// page into float32.
void compressed_again(benchmark::State& state) {
    bool const deflate = state.range(0) == 1;
    tiff_cut const cut{"", static_cast<std::uint16_t>(deflate ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_LZW),
                       static_cast<std::uint32_t>(deflate ? 32 : 32), 0};
    std::uint32_t const side = deflate ? 4096 : 1024;
    std::string const& path = get_tiff_file(deflate ? "page_deflate" : "page_lzw", cut, 1, side, side,
                                            deflate ? 16 : 64);
    hold_in_page_cache(path, state, 1);
    numerical_type const type = deflate ? numerical_type::float32 : numerical_type::float64;
    array page = make_touched({side, side}, type);
    constexpr int life = 20;
    std::vector<unsigned char> block;
    std::vector<std::int64_t> decoded_lzw(deflate ? 0 : std::uint64_t{side} * side);
    std::vector<std::uint16_t> decoded_deflate(deflate ? std::uint64_t{side} * side : 0);
    std::vector<timed_side> sides{
        {"held",
         [&] {
             auto const provider = make_held();
             for (int r = 0; r < life; ++r) read(array_ref(page), image_location(path, image_location::no_stack_index), *provider);
         }},
        {"decoded_once", [&] {
             TIFF* const tiff = TIFFOpen(path.c_str(), "r");
             if (deflate)
                 read_pages_with_libtiff<std::uint16_t>(tiff, 1, decoded_deflate.data(), block);
             else
                 read_pages_with_libtiff<std::int64_t>(tiff, 1, decoded_lzw.data(), block);
             TIFFClose(tiff);
             for (int r = 0; r < life; ++r) {
                 std::uint64_t const count = std::uint64_t{side} * side;
                 if (deflate) {
                     auto* const out = reinterpret_cast<float*>(page.get_data());
                     for (std::uint64_t i = 0; i < count; ++i) out[i] = static_cast<float>(decoded_deflate[i]);
                 } else {
                     auto* const out = reinterpret_cast<double*>(page.get_data());
                     for (std::uint64_t i = 0; i < count; ++i) out[i] = static_cast<double>(decoded_lzw[i]);
                 }
                 benchmark::ClobberMemory();
             }
         }}};
    run_laps(state, sides, 1);
}
BENCHMARK(compressed_again)->ArgNames({"deflate", "folios"})->ArgsProduct({{0, 1}, {0, 1}})->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);


// Arguments: folios after 0 for the int64 LZW page into float64, 1 for the uint16 deflate
// page into float32. 1,000 random 64 x 64 boxes, 3 passes, by a held
// reader, beside the page decoded once by libtiff and each box converted
// from memory, the decoding timed on both sides.
void compressed_boxes(benchmark::State& state) {
    bool const deflate = state.range(0) == 1;
    tiff_cut const cut{"", static_cast<std::uint16_t>(deflate ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_LZW), 32, 0};
    std::uint32_t const side = deflate ? 4096 : 1024;
    std::string const& path = get_tiff_file(deflate ? "page_deflate" : "page_lzw", cut, 1, side, side,
                                            deflate ? 16 : 64);
    hold_in_page_cache(path, state, 1);
    numerical_type const type = deflate ? numerical_type::float32 : numerical_type::float64;
    std::mt19937_64 random(7);
    std::vector<extents_t> corners;
    for (int i = 0; i < 1000; ++i) corners.push_back({random() % (side - 63), random() % (side - 63)});
    array target = make_touched({64, 64}, type);
    std::vector<unsigned char> block;
    std::vector<std::int64_t> decoded_lzw(deflate ? 0 : std::uint64_t{side} * side);
    std::vector<std::uint16_t> decoded_deflate(deflate ? std::uint64_t{side} * side : 0);
    auto const convert_boxes = [&](auto const* decoded, auto* out) {
        for (int pass = 0; pass < 3; ++pass)
            for (auto const& corner : corners) {
                for (std::uint64_t r = 0; r < 64; ++r) {
                    auto const* const row = decoded + (corner[0] + r) * side + corner[1];
                    for (std::uint64_t c = 0; c < 64; ++c)
                        out[r * 64 + c] = static_cast<std::remove_reference_t<decltype(*out)>>(row[c]);
                }
                benchmark::ClobberMemory();
            }
    };
    std::vector<timed_side> sides{
        {"held", [&] { read_boxes_held(path, corners, {64, 64}, 2, target); }},
        {"decoded_once", [&] {
             TIFF* const tiff = TIFFOpen(path.c_str(), "r");
             if (deflate) {
                 read_pages_with_libtiff<std::uint16_t>(tiff, 1, decoded_deflate.data(), block);
                 TIFFClose(tiff);
                 convert_boxes(decoded_deflate.data(), reinterpret_cast<float*>(target.get_data()));
             } else {
                 read_pages_with_libtiff<std::int64_t>(tiff, 1, decoded_lzw.data(), block);
                 TIFFClose(tiff);
                 convert_boxes(decoded_lzw.data(), reinterpret_cast<double*>(target.get_data()));
             }
         }}};
    run_laps(state, sides, 1);
}
BENCHMARK(compressed_boxes)->ArgNames({"deflate", "folios"})->ArgsProduct({{0, 1}, {0, 1}})->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);

// Bytes of the process in memory now.
std::uint64_t get_resident_bytes() {
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    if (std::FILE* const statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu %lu", &size, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void compressed_many_files(benchmark::State& state) {
    constexpr std::uint64_t file_count = 32;
    constexpr std::uint32_t side = 2048;
    tiff_cut const cut{"", COMPRESSION_LZW, 32, 0};
    std::string const& first = get_tiff_file("many_lzw_0", cut, 1, side, side, 16);
    std::vector<std::string> paths{first};
    for (std::uint64_t f = 1; f < file_count; ++f) {
        paths.push_back(get_folder().path_of("many_lzw_" + std::to_string(f) + ".tif"));
        ::unlink(paths.back().c_str());
        if (::link(first.c_str(), paths.back().c_str()) != 0) throw std::runtime_error(paths.back() + ": not linked");
    }
    array page = make_touched({side, side}, numerical_type::float32);
    std::vector<std::uint16_t> decoded(std::uint64_t{side} * side);
    std::vector<unsigned char> block;
    double kept_bytes = 0;
    std::uint64_t laps = 0;
    std::vector<timed_side> sides{
        {"held",
         [&] {
             auto const provider = std::make_shared<caching_image_reader_provider>(make_files(), file_count);
             std::uint64_t before = 0;
             for (int pass = 0; pass < 2; ++pass)
                 for (std::uint64_t f = 0; f < file_count; ++f) {
                     read(array_ref(page), image_location(paths[f], image_location::no_stack_index), *provider);
                     if (pass == 0 && f == 0) before = get_resident_bytes();
                 }
             std::uint64_t const after = get_resident_bytes();
             kept_bytes += after > before ? static_cast<double>(after - before) : 0.0;
             ++laps;
         }},
        {"libtiff_per_read", [&] {
             for (int pass = 0; pass < 2; ++pass)
                 for (std::uint64_t f = 0; f < file_count; ++f) {
                     TIFF* const tiff = TIFFOpen(paths[f].c_str(), "r");
                     read_pages_with_libtiff<std::uint16_t>(tiff, 1, decoded.data(), block);
                     TIFFClose(tiff);
                     auto* const out = reinterpret_cast<float*>(page.get_data());
                     for (std::uint64_t i = 0; i < decoded.size(); ++i) out[i] = static_cast<float>(decoded[i]);
                     benchmark::ClobberMemory();
                 }
         }}};
    run_laps(state, sides, 1);
    state.counters["held_kept_MiB"] = laps == 0 ? 0.0 : kept_bytes / static_cast<double>(laps) / (1 << 20);
}
BENCHMARK(compressed_many_files)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
}  // namespace nurvel
