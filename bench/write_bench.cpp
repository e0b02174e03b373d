// Speed of writing stacks through the library beside what a user writes by
// hand, timed interleaved in the same run over files that exist already:
//
// - float32 -> .mrcs: open(O_TRUNC), write of the header and of the values,
//   close;
// - float32 -> int16 .mrcs: the values converted into a reused 2 MiB buffer
//   and written from it;
// - float32 -> .tif: plain libtiff, TIFFWriteEncodedStrip of every strip
//   straight from the values, with the tags and strips the library writes;
// - int16 -> LZW .tif: the same loop, LZW-compressed.
//
// Each is written on tmpfs (/dev/shm) and on the file system of the folder
// the benchmark binary lies in (the build folder), as a whole stack
// (write_stack) and image by image into a held writer
// (file_image_writer_provider, write_batch_async on one worker). The two
// files are checked to hold the same bytes before anything is timed.
// ratio_to_plain_loop is the loop's time over the library's (1.0: as fast,
// higher: faster); faults are the minor and major page faults of the
// process per write of a stack, of each side. Sources are made and touched
// once and reused.

#include <benchmark/benchmark.h>

#include <tiffio.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <nurvel/array.hpp>
#include <nurvel/batch_io.hpp>
#include <nurvel/executor.hpp>
#include <nurvel/executor_image_saver.hpp>
#include <nurvel/file_image_writer_provider.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_io.hpp>

#include "bench_folder.hpp"
#include "plain_write_loops.hpp"

namespace nurvel {
namespace {

using clock_type = std::chrono::steady_clock;
using bytes_t = std::vector<char>;

enum class target_kind { mrcs_float32, mrcs_int16, tif_float32, tif_lzw_int16 };
enum class place_kind { tmpfs, build_folder };
enum class write_kind { whole_stack, image_by_image };

constexpr std::uint64_t mrc_header_bytes = 1024;
constexpr std::uint64_t conversion_buffer_bytes = 2 << 20;

struct target {
    char const* extension;
    numerical_type source_type;
    numerical_type file_type;
    std::array<std::uint64_t, 3> extents;
};

// LZW runs at a few hundred MB/s: its stack is smaller.
target get_target(target_kind kind) {
    switch (kind) {
        case target_kind::mrcs_float32: return {".mrcs", numerical_type::float32, numerical_type::float32, {4, 4096, 4096}};
        case target_kind::mrcs_int16: return {".mrcs", numerical_type::float32, numerical_type::int16, {4, 4096, 4096}};
        case target_kind::tif_float32: return {".tif", numerical_type::float32, numerical_type::float32, {4, 4096, 4096}};
        case target_kind::tif_lzw_int16: return {".tif", numerical_type::int16, numerical_type::int16, {4, 2048, 2048}};
    }
    throw std::logic_error("no such target");
}

std::uint64_t get_value_count(target const& t) { return t.extents[0] * t.extents[1] * t.extents[2]; }

bench::bench_folder const& get_folder(place_kind place) {
    if (place == place_kind::tmpfs) {
        static bench::bench_folder const folder("write", "/dev/shm");
        return folder;
    }
    static bench::bench_folder const folder("write", std::filesystem::read_symlink("/proc/self/exe").parent_path());
    return folder;
}

// Values that fit int16 when converted; micrograph-like small counts for
// LZW.
array const& get_source(target const& t) {
    static array float32_source = [] {
        std::uint64_t const extents[] = {4, 4096, 4096};
        array made = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
        auto* const values = reinterpret_cast<float*>(made.get_data());
        for (std::uint64_t k = 0; k < 4 * 4096 * 4096; ++k) values[k] = static_cast<float>(k % 8191) - 1000.0f + 0.25f;
        return made;
    }();
    static array int16_source = [] {
        std::uint64_t const extents[] = {4, 2048, 2048};
        array made = make_array(make_contiguous_array_descriptor(extents, numerical_type::int16));
        auto* const values = reinterpret_cast<std::int16_t*>(made.get_data());
        std::uint32_t noise = 12345;
        for (std::uint64_t k = 0; k < 4 * 2048 * 2048; ++k) {
            noise = noise * 1664525u + 1013904223u;
            values[k] = static_cast<std::int16_t>(((k % 2048) / 64) + (noise >> 29));
        }
        return made;
    }();
    return t.source_type == numerical_type::float32 ? float32_source : int16_source;
}

using bench::read_file;
using bench::write_all;

// The plain loops. The MRC header is the one the library wrote.
void write_mrc_plainly(target const& t, std::string const& path, bytes_t const& header, std::vector<std::int16_t>& buffer) {
    int const descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) throw std::runtime_error("open failed");
    write_all(descriptor, header.data(), header.size());
    array const& source = get_source(t);
    std::uint64_t const count = get_value_count(t);
    if (t.file_type == t.source_type) {
        write_all(descriptor, source.get_data(), count * get_size(t.file_type));
    } else {
        auto const* const values = reinterpret_cast<float const*>(source.get_data());
        for (std::uint64_t first = 0; first < count; first += buffer.size()) {
            std::uint64_t const n = std::min<std::uint64_t>(buffer.size(), count - first);
            // The library truncates toward zero, as a cast does.
            for (std::uint64_t k = 0; k < n; ++k) buffer[k] = static_cast<std::int16_t>(values[first + k]);
            write_all(descriptor, buffer.data(), n * sizeof(std::int16_t));
        }
    }
    ::close(descriptor);
}

void write_tiff_plainly(target const& t, std::string const& path) {
    TIFF* const tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) throw std::runtime_error("TIFFOpen failed");
    std::uint64_t const height = t.extents[1];
    std::uint64_t const width = t.extents[2];
    std::uint64_t const sample_bytes = get_size(t.file_type);
    auto const* const data = reinterpret_cast<char const*>(get_source(t).get_data());
    for (std::uint64_t page = 0; page < t.extents[0]; ++page)
        bench::write_tiff_page_plainly(tiff, data + page * height * width * sample_bytes, height, width, sample_bytes,
                                       t.file_type == numerical_type::int16);
    TIFFClose(tiff);
}

// The library's side: a whole stack, or a held writer given one image at a
// time.
class library_writing {
public:
    library_writing(target const& t, std::string path)
        : target_(t),
          path_(std::move(path)),
          selector_(image_file_write_format_selector::get_shared()),
          provider_(std::make_shared<file_image_writer_provider>(selector_)),
          saver_(provider_, std::make_shared<thread_pool_executor>(1)) {
        array const& source = get_source(t);
        std::uint64_t const image_bytes = t.extents[1] * t.extents[2] * get_size(t.source_type);
        std::uint64_t const image_extents[] = {1, t.extents[1], t.extents[2]};
        // The source outlives every view of it.
        auto const keep_alive = std::make_shared<int const>(0);
        for (std::uint64_t i = 0; i < t.extents[0]; ++i)
            images_.emplace_back(std::span<std::byte const>(source.get_data() + i * image_bytes, image_bytes),
                                 keep_alive,
                                 make_contiguous_array_descriptor(image_extents, t.source_type));
    }

    void write(write_kind kind) {
        if (kind == write_kind::whole_stack) {
            write_stack(const_array_ref(get_source(target_)), path_, *selector_, target_.file_type, image_metadata());
            return;
        }
        provider_->declare(path_, image_descriptor(target_.extents, 2, target_.file_type), image_metadata());
        for (std::uint64_t i = 0; i < images_.size(); ++i) {
            image_location const location(path_, i);
            write_batch_async(saver_, images_[i].share(), std::span<image_location const>(&location, 1))->get();
        }
        provider_->close(path_);
    }

private:
    target target_;
    std::string path_;
    std::shared_ptr<image_file_write_format_selector const> selector_;
    std::shared_ptr<file_image_writer_provider> provider_;
    executor_image_saver saver_;
    std::vector<const_array> images_;
};

struct page_faults {
    double minor = 0;
    double major = 0;
};

page_faults count_faults() {
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return {static_cast<double>(usage.ru_minflt), static_cast<double>(usage.ru_majflt)};
}

// Arguments: target, place (0 tmpfs, 1 the build folder), and whole stack
// (0) or image by image (1).
void write_beside_plain_loop(benchmark::State& state) {
    auto const t = get_target(static_cast<target_kind>(state.range(0)));
    auto const place = static_cast<place_kind>(state.range(1));
    auto const kind = static_cast<write_kind>(state.range(2));
    std::string const name = std::string(kind == write_kind::whole_stack ? "stack" : "images") + t.extension;
    std::string const library_path = get_folder(place).path_of("library-" + name);
    std::string const plain_path = get_folder(place).path_of("plain-" + name);
    library_writing library(t, library_path);
    std::vector<std::int16_t> buffer(conversion_buffer_bytes / sizeof(std::int16_t));
    std::fill(buffer.begin(), buffer.end(), std::int16_t{1});

    // Both files exist before timing, and hold the same bytes.
    library.write(kind);
    bytes_t const library_bytes = read_file(library_path);
    bytes_t const header(library_bytes.begin(), library_bytes.begin() + static_cast<std::ptrdiff_t>(mrc_header_bytes));
    bool const mrc = t.extension == std::string(".mrcs");
    auto const write_plainly = [&] {
        if (mrc)
            write_mrc_plainly(t, plain_path, header, buffer);
        else
            write_tiff_plainly(t, plain_path);
    };
    write_plainly();
    if (read_file(plain_path) != library_bytes) {
        state.SkipWithError("the library's file and the plain loop's differ");
        return;
    }

    double library_seconds = 0;
    double plain_seconds = 0;
    page_faults library_faults;
    page_faults plain_faults;
    bool library_first = true;
    for (auto _ : state) {
        auto const time = [](auto const& body, double& seconds, page_faults& faults) {
            page_faults const before = count_faults();
            auto const start = clock_type::now();
            body();
            double const taken = std::chrono::duration<double>(clock_type::now() - start).count();
            page_faults const after = count_faults();
            seconds += taken;
            faults.minor += after.minor - before.minor;
            faults.major += after.major - before.major;
            return taken;
        };
        double taken;
        if (library_first) {
            taken = time([&] { library.write(kind); }, library_seconds, library_faults);
            time(write_plainly, plain_seconds, plain_faults);
        } else {
            time(write_plainly, plain_seconds, plain_faults);
            taken = time([&] { library.write(kind); }, library_seconds, library_faults);
        }
        library_first = !library_first;
        state.SetIterationTime(taken);
    }
    auto const iterations = static_cast<double>(state.iterations());
    state.counters["ratio_to_plain_loop"] = plain_seconds / library_seconds;
    state.counters["plain_loop_ms"] = 1000 * plain_seconds / iterations;
    state.counters["minor_faults"] = library_faults.minor / iterations;
    state.counters["plain_minor_faults"] = plain_faults.minor / iterations;
    state.counters["major_faults"] = library_faults.major / iterations;
    state.counters["plain_major_faults"] = plain_faults.major / iterations;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * get_value_count(t) * get_size(t.file_type)));
}

void add_rows(benchmark::internal::Benchmark* bench) {
    bench->ArgNames({"target", "on_build_fs", "image_by_image"});
    for (int target = 0; target < 4; ++target)
        for (int place = 0; place < 2; ++place)
            for (int kind = 0; kind < 2; ++kind) bench->Args({target, place, kind});
}
BENCHMARK(write_beside_plain_loop)->Apply(add_rows)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
}  // namespace nurvel
