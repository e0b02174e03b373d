// The reads that pipelines run most, each timed beside what a user would
// write by hand, interleaved in the same laps (the order of the sides
// reversed every other lap), with the files in the page cache and every
// destination touched once before and reused:
//
// mrc_converted: a 4096 x 4096 image (or a stack of 20 of them) of int16,
// uint16, float16, uint8 or int8 values read whole into a float32 array by
// read(array_ref, image_location, provider): fresh, a reader made per read
// (file_image_reader_provider); held, the reader of a caching provider read
// again and again. Beside: open, pread of 256 KiB chunks into one reused
// buffer, an AVX2 conversion of each, close ("by_hand").
// dm_small: 2,000 DM 4 files of a float32 stack of 3 x 100 x 128 values (150
// KiB each, their values aligned or not) read whole into float32 by fresh
// readers on 1 or 8 threads, beside the MRC files of the same values read
// the same way ("mrc") and the plain threads that open, pread and close each
// file ("by_hand").
// dm_large: a DM 4 file of 4096 x 4096 int16 values read into float32, fresh
// or held, beside the MRC file of the same values and the loop by hand.
// held_same_type: a 512 MiB MRC file of float32 values read whole into a
// float32 array by the held reader of a caching provider, beside memcpy from
// a mapping of the file made once ("by_hand").
// new_array: read(path, provider, float32) of a 4096 x 4096 int16 MRC file,
// which returns a new 64 MiB array each time, beside the same done by hand
// as mrcfile.mmap and numpy's astype do it: the file mapped, a new block
// allocated (and advised to use huge pages, as numpy does for large ones),
// converted with AVX2, unmapped; bench/new_array_mrcfile.py times mrcfile
// itself.
//
// Counters: nurvel_ms and by_hand_ms (mrc_ms for the DM rows) per read;
// ratio = by hand's time / nurvel's (1.0 is the hand-written speed, higher
// is faster), of the summed times of the same laps; and the page faults per
// read of each side (minor and major, from getrusage).

#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <nurvel/array.hpp>
#include <nurvel/caching_image_reader_provider.hpp>
#include <nurvel/file_image_reader_provider.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_io.hpp>
#include <nurvel/image_location.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "bench_folder.hpp"
#include "bench_threads.hpp"
#include "dm4_bench_bytes.hpp"
#include "timed_laps.hpp"

namespace nurvel {
namespace {

using bench::chunk_bytes;
using bench::clock_type;
using bench::convert_by_hand;
using bench::read_by_hand;
using bench::run_laps;
using bench::timed_side;

constexpr std::uint64_t side = 4096;
constexpr std::uint64_t mrc_header_bytes = 1024;

bench::bench_folder const& get_folder() {
    static bench::bench_folder const folder("converted-read");
    return folder;
}

// Values every type holds exactly, in a float32 array of the extents.
array make_values(std::vector<std::uint64_t> const& extents) {
    array values = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
    std::uint64_t count = 1;
    for (auto extent : extents) count *= extent;
    auto* const data = reinterpret_cast<float*>(values.get_data());
    for (std::uint64_t i = 0; i < count; ++i) data[i] = static_cast<float>((i * 7) % 100);
    return values;
}

// An MRC file of those values stored as the type, written once per process.
std::string const& get_mrc_file(std::string const& name, std::vector<std::uint64_t> const& extents,
                                numerical_type type) {
    static std::map<std::string, std::string> files;
    auto found = files.find(name);
    if (found != files.end()) return found->second;
    std::string const path = get_folder().path_of(name + ".mrc");
    array const values = make_values(extents);
    if (extents.size() == 3)
        write_stack(const_array_ref(values), path, *image_file_write_format_selector::get_shared(), type,
                    image_metadata());
    else
        write_single(const_array_ref(values), path, *image_file_write_format_selector::get_shared(), type,
                     image_metadata());
    return files.emplace(name, path).first->second;
}

// A DM 4 file of those values, of float32 or int16 (codes 2 and 1), with the
// tags after the values that cameras' files have; its values aligned or one
// byte past. The offset of the values is given back.
std::string write_dm_file(std::string const& path, std::vector<std::uint64_t> const& extents, numerical_type type,
                          bool aligned, std::uint64_t& values_offset) {
    array const values = make_values(extents);
    std::uint64_t count = 1;
    for (auto extent : extents) count *= extent;
    std::uint64_t const element = get_size(type);
    std::vector<std::byte> stored(count * element);
    auto const* const floats = reinterpret_cast<float const*>(values.get_data());
    for (std::uint64_t i = 0; i < count; ++i) {
        if (type == numerical_type::int16) {
            auto const v = static_cast<std::int16_t>(floats[i]);
            std::memcpy(stored.data() + 2 * i, &v, 2);
        } else {
            std::memcpy(stored.data() + 4 * i, floats + i, 4);
        }
    }
    bench::dm4_bytes out;
    out.header(1);
    out.group("ImageList", 1);
    out.group("", 2);
    out.group("ImageData", 4);
    out.integer("DataType", type == numerical_type::int16 ? 1 : 2);
    out.group("Dimensions", extents.size());
    for (std::size_t k = extents.size(); k-- > 0;) out.integer("", static_cast<std::uint32_t>(extents[k]));
    // The Data datum takes 51 bytes of entry, delimiter and type words.
    std::uint64_t const before_filler = out.size() + 45 + 51;
    std::uint64_t const filler = aligned ? (element - before_filler % element) % element
                                         : (before_filler % element == 0 ? 1 : 0);
    out.datum("Filler", {18, filler}, filler);
    out.datum("Data", {20, type == numerical_type::int16 ? 2u : 6u, count}, 0);
    values_offset = out.size();
    out.raw(stored.data(), stored.size());
    out.group("ImageTags", 40);
    for (int i = 0; i < 40; ++i) out.integer("Tag " + std::to_string(i), static_cast<std::uint32_t>(i));
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(out.get().data(), static_cast<std::streamsize>(out.size()));
    if (!stream) throw std::runtime_error(path + ": not written");
    return path;
}

array make_touched_float32(std::vector<std::uint64_t> const& extents) {
    array made = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
    std::uint64_t count = 1;
    for (auto extent : extents) count *= extent;
    std::memset(made.get_data(), 1, count * 4);
    return made;
}

std::shared_ptr<image_reader_provider> make_provider(bool held) {
    auto files = std::make_shared<file_image_reader_provider>(image_file_read_format_selector::get_shared());
    if (!held) return files;
    return std::make_shared<caching_image_reader_provider>(std::move(files), 16);
}

// A chunk buffer of the hand-written loop, touched once.
std::vector<std::byte>& get_chunk_buffer() {
    static std::vector<std::byte> buffer(chunk_bytes, std::byte{1});
    return buffer;
}

constexpr numerical_type file_types[] = {numerical_type::int16, numerical_type::uint16, numerical_type::float16,
                                         numerical_type::uint8, numerical_type::int8};

// Arguments: index in file_types, stack (0 one image, 1 twenty), held.
void mrc_converted(benchmark::State& state) {
    numerical_type const type = file_types[state.range(0)];
    bool const stack = state.range(1) != 0;
    bool const held = state.range(2) != 0;
    std::vector<std::uint64_t> const extents =
        stack ? std::vector<std::uint64_t>{20, side, side} : std::vector<std::uint64_t>{side, side};
    std::string const& path =
        get_mrc_file(std::string(to_string(type)) + (stack ? "_stack" : "_image"), extents, type);
    std::uint64_t const count = stack ? 20 * side * side : side * side;
    array destination = make_touched_float32(extents);
    auto const provider = make_provider(held);
    image_location const location(path, image_location::no_stack_index);
    auto* const floats = reinterpret_cast<float*>(destination.get_data());
    std::vector<timed_side> sides{
        {"nurvel", [&] { read(array_ref(destination), location, *provider); }},
        {"by_hand",
         [&] { read_by_hand(path, mrc_header_bytes, count, type, floats, get_chunk_buffer().data()); }}};
    run_laps(state, sides, 1);
}
BENCHMARK(mrc_converted)
    ->ArgNames({"type", "stack", "held"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0}, {0, 1}})
    ->Args({0, 1, 0})
    ->Args({0, 1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

constexpr std::uint64_t small_files = 2000;
std::vector<std::uint64_t> const small_extents{3, 100, 128};

// The small files of one kind, written once: DM aligned, DM unaligned, MRC.
struct small_file_set {
    std::vector<image_location> locations;
    std::uint64_t values_offset = 0;
};

small_file_set const& get_small_files(int kind) {
    static std::map<int, small_file_set> sets;
    auto found = sets.find(kind);
    if (found != sets.end()) return found->second;
    small_file_set made;
    std::string const& mrc = get_mrc_file("small", small_extents, numerical_type::float32);
    made.values_offset = mrc_header_bytes;
    std::ifstream source(mrc, std::ios::binary);
    std::string const mrc_bytes{std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>()};
    for (std::uint64_t i = 0; i < small_files; ++i) {
        std::string const path = get_folder().path_of("small_" + std::to_string(kind) + "_" + std::to_string(i) +
                                                      (kind == 2 ? ".mrc" : ".dm4"));
        if (kind == 2) {
            std::ofstream stream(path, std::ios::binary | std::ios::trunc);
            stream.write(mrc_bytes.data(), static_cast<std::streamsize>(mrc_bytes.size()));
        } else {
            write_dm_file(path, small_extents, numerical_type::float32, kind == 0, made.values_offset);
        }
        made.locations.emplace_back(path, image_location::no_stack_index);
    }
    return sets.emplace(kind, std::move(made)).first->second;
}

// Arguments: thread count, and whether the DM files' values are aligned.
void dm_small(benchmark::State& state) {
    auto const threads = static_cast<std::uint64_t>(state.range(0));
    small_file_set const& dm = get_small_files(state.range(1) != 0 ? 0 : 1);
    small_file_set const& mrc = get_small_files(2);
    std::uint64_t const value_bytes = 3 * 100 * 128 * 4;
    std::vector<array> destinations;
    for (std::uint64_t t = 0; t < threads; ++t) destinations.push_back(make_touched_float32(small_extents));
    auto const provider = make_provider(false);
    auto const read_set = [&](small_file_set const& set) {
        bench::run_on_threads(threads, small_files, [&](std::uint64_t t, std::uint64_t i) {
            read(array_ref(destinations[t]), set.locations[i], *provider);
        });
    };
    std::vector<timed_side> sides{
        {"nurvel", [&] { read_set(dm); }},
        {"mrc", [&] { read_set(mrc); }},
        {"by_hand", [&] {
             bench::read_files_plainly(dm.locations, threads, dm.values_offset, value_bytes,
                                       [&](std::uint64_t t, std::uint64_t) { return destinations[t].get_data(); });
         }}};
    run_laps(state, sides, static_cast<double>(small_files));
}
BENCHMARK(dm_small)
    ->ArgNames({"threads", "aligned"})
    ->ArgsProduct({{1, 8}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

// Argument: held.
void dm_large(benchmark::State& state) {
    bool const held = state.range(0) != 0;
    std::vector<std::uint64_t> const extents{side, side};
    static std::uint64_t values_offset = 0;
    static std::string const dm =
        write_dm_file(get_folder().path_of("large.dm4"), extents, numerical_type::int16, true, values_offset);
    std::string const& mrc = get_mrc_file("int16_image", extents, numerical_type::int16);
    array destination = make_touched_float32(extents);
    auto const provider = make_provider(held);
    image_location const dm_location(dm, image_location::no_stack_index);
    image_location const mrc_location(mrc, image_location::no_stack_index);
    auto* const floats = reinterpret_cast<float*>(destination.get_data());
    std::vector<timed_side> sides{
        {"nurvel", [&] { read(array_ref(destination), dm_location, *provider); }},
        {"mrc", [&] { read(array_ref(destination), mrc_location, *provider); }},
        {"by_hand", [&] {
             read_by_hand(dm, values_offset, side * side, numerical_type::int16, floats, get_chunk_buffer().data());
         }}};
    run_laps(state, sides, 1);
}
BENCHMARK(dm_large)->ArgNames({"held"})->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);

// The 512 MiB file, read whole into its own type by a held reader.
void held_same_type(benchmark::State& state) {
    std::vector<std::uint64_t> const extents{8, side, side};
    std::string const& path = get_mrc_file("float32_512mib", extents, numerical_type::float32);
    std::uint64_t const bytes = 8 * side * side * 4;
    array destination = make_touched_float32(extents);
    auto const provider = make_provider(true);
    image_location const location(path, image_location::no_stack_index);
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    void* const mapping = ::mmap(nullptr, bytes + mrc_header_bytes, PROT_READ, MAP_SHARED, descriptor, 0);
    ::close(descriptor);
    if (mapping == MAP_FAILED) throw std::runtime_error(path + ": not mapped");
    std::vector<timed_side> sides{
        {"nurvel", [&] { read(array_ref(destination), location, *provider); }},
        {"by_hand", [&] {
             std::memcpy(destination.get_data(), static_cast<std::byte const*>(mapping) + mrc_header_bytes, bytes);
         }}};
    run_laps(state, sides, 1);
    ::munmap(mapping, bytes + mrc_header_bytes);
}
BENCHMARK(held_same_type)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// A new array per read: what mrcfile.mmap(path).data.astype(float32) does.
void new_array(benchmark::State& state) {
    std::vector<std::uint64_t> const extents{side, side};
    std::string const& path = get_mrc_file("int16_image", extents, numerical_type::int16);
    auto const provider = make_provider(false);
    std::uint64_t const file_bytes = mrc_header_bytes + side * side * 2;
    std::uint64_t const array_bytes = side * side * 4;
    std::vector<timed_side> sides{
        {"nurvel",
         [&] {
             array made = read(path, *provider, numerical_type::float32);
             benchmark::DoNotOptimize(made.get_data());
         }},
        {"by_hand", [&] {
             int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
             void* const mapping = ::mmap(nullptr, file_bytes, PROT_READ, MAP_SHARED, descriptor, 0);
             ::close(descriptor);
             if (mapping == MAP_FAILED) throw std::runtime_error(path + ": not mapped");
             void* const block = std::malloc(array_bytes);
             if (block == nullptr) throw std::bad_alloc();
             // As numpy does, the huge pages inside a large block.
             auto const begin = (reinterpret_cast<std::uintptr_t>(block) + (1u << 21) - 1) & ~std::uintptr_t{(1u << 21) - 1};
             auto const end = (reinterpret_cast<std::uintptr_t>(block) + array_bytes) & ~std::uintptr_t{(1u << 21) - 1};
             if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
             convert_by_hand(static_cast<std::byte const*>(mapping) + mrc_header_bytes, static_cast<float*>(block),
                             side * side, numerical_type::int16);
             benchmark::DoNotOptimize(block);
             ::munmap(mapping, file_bytes);
             std::free(block);
         }}};
    run_laps(state, sides, 1);
}
BENCHMARK(new_array)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace
}  // namespace nurvel
