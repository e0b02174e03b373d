// Speed of opening a DM 4 file whose tree holds 100,000 tags beside one
// image of 4096 x 4096 float32 values (64 MiB), with the file in the page
// cache. Reported in milliseconds per open and as a ratio to a baseline
// timed interleaved in the same run: mapping the same file and reading each
// byte of its structure (everything but the image values) once
// (ratio_to_structure_scan: 1.0 is the baseline's speed, higher is faster).
// Opening does not touch the values, so their size does not enter the time.
//
// And the speed of a batch of 2,000 small DM 4 files of 64 x 64 float32
// values, in the page cache, whose values begin at an offset their type is
// aligned at or not: read on 1 or 8 threads of the caller's own (each
// calling read into its own reused array) or by the loader on a pool of as
// many workers (read_batch_async into one reused array), timed interleaved
// in the same iteration with as many plain threads that open, pread and
// close every file into their own buffer (ratio_to_plain: 1.0 is the plain
// threads' speed, higher is faster).

#include <benchmark/benchmark.h>

#include <nurvel/array.hpp>
#include <nurvel/image_file_probe.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_folder.hpp"
#include "bench_threads.hpp"
#include "dm4_bench_bytes.hpp"
#include "formats/dm/dm_file_formats.hpp"
#include "formats/memory_mapping/image_file_mapping.hpp"

namespace nurvel {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t tag_count = 100000;
constexpr std::uint64_t side = 4096;

// The file, written once and removed when the process ends; the tags are
// 100 groups of 999 data each under ImageTags, and the image's own tags.
class bench_file {
public:
    bench_file() : path_(std::filesystem::temp_directory_path() / ("nurvel-dm-bench-" + std::to_string(::getpid()) + ".dm4")) {
        bench::dm4_bytes out;
        out.header(1);
        out.group("ImageList", 1);
        out.group("", 2);
        out.group("ImageTags", 100);
        for (int g = 0; g < 100; ++g) {
            out.group("Group " + std::to_string(g), 999);
            for (int d = 0; d < 999; ++d) out.datum("Value " + std::to_string(d), {20, 15, 0, 2, 0, 7, 0, 3, 4}, 48);
        }
        out.group("ImageData", 3);
        out.integer("DataType", 2);
        out.group("Dimensions", 2);
        out.integer("", side);
        out.integer("", side);
        structure_bytes_ = out.size();
        std::ofstream stream(path_, std::ios::binary | std::ios::trunc);
        stream.write(out.get().data(), static_cast<std::streamsize>(out.size()));
        bench::dm4_bytes data;
        data.datum("Data", {20, 6, side * side}, 0);
        stream.write(data.get().data(), static_cast<std::streamsize>(data.size()));
        structure_bytes_ += data.size();
        std::vector<char> const values(side * side * 4, 0);
        stream.write(values.data(), static_cast<std::streamsize>(values.size()));
        // ImageList, the image, ImageTags, the groups and their data, and
        // ImageData with its five tags.
        tag_total_ = 3 + 100 + 100 * 999 + 1 + 5;
    }
    ~bench_file() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

    std::string get_path() const { return path_.string(); }
    std::uint64_t get_structure_bytes() const { return structure_bytes_; }
    std::uint64_t get_tag_count() const { return tag_total_; }

private:
    std::filesystem::path path_;
    std::uint64_t structure_bytes_ = 0;
    std::uint64_t tag_total_ = 0;
};

void open_dm4_file_of_100000_tags(benchmark::State& state) {
    static bench_file const file;
    image_file_probe const probe(file.get_path());
    dm::dm_file_read_format format;
    (void)format.open(probe);

    double open_seconds = 0;
    double scan_seconds = 0;
    std::uint64_t checksum = 0;
    for (auto _ : state) {
        auto const t0 = clock_type::now();
        auto reader = format.open(probe);
        benchmark::DoNotOptimize(reader);
        reader.reset();
        auto const t1 = clock_type::now();
        {
            image_file_mapping const mapping(file.get_path(), 0);
            auto const* const bytes = reinterpret_cast<unsigned char const*>(mapping.get_data());
            for (std::uint64_t i = 0; i < file.get_structure_bytes(); ++i) checksum += bytes[i];
            benchmark::DoNotOptimize(checksum);
        }
        auto const t2 = clock_type::now();
        double const open = std::chrono::duration<double>(t1 - t0).count();
        open_seconds += open;
        scan_seconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(open);
    }
    state.counters["tags"] = static_cast<double>(file.get_tag_count());
    state.counters["ratio_to_structure_scan"] = scan_seconds / open_seconds;
}
BENCHMARK(open_dm4_file_of_100000_tags)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

constexpr std::uint64_t batch_files = 2000;
constexpr std::uint64_t batch_side = 64;
constexpr std::uint64_t batch_value_bytes = batch_side * batch_side * 4;

// The batch's files, written once per alignment, and the loader's
// destination, touched once.
class batch_files_of_dm4 {
public:
    explicit batch_files_of_dm4(bool aligned) : folder_(aligned ? "dm-batch-aligned" : "dm-batch-unaligned") {
        bench::dm4_bytes out;
        out.header(1);
        out.group("ImageList", 1);
        out.group("", 1);
        out.group("ImageData", 4);
        out.integer("DataType", 2);
        out.group("Dimensions", 2);
        out.integer("", batch_side);
        out.integer("", batch_side);
        // The values follow the filler's bytes and the Data datum's 51 bytes
        // of entry, delimiter and three type words.
        std::uint64_t const before_filler = out.size() + 45 + 51;
        std::uint64_t const filler = aligned ? (4 - before_filler % 4) % 4 : (before_filler % 4 == 0 ? 1 : 0);
        out.datum("Filler", {18, filler}, filler);
        out.datum("Data", {20, 6, batch_side * batch_side}, 0);
        data_offset_ = out.size();
        std::string bytes = out.get();
        for (std::uint64_t k = 0; k < batch_side * batch_side; ++k) {
            float const value = static_cast<float>(k);
            bytes.append(reinterpret_cast<char const*>(&value), 4);
        }
        for (std::uint64_t i = 0; i < batch_files; ++i) {
            std::string const path = folder_.path_of("image_" + std::to_string(i) + ".dm4");
            std::ofstream stream(path, std::ios::binary | std::ios::trunc);
            stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            locations_.emplace_back(path, image_location::no_stack_index);
        }
        std::uint64_t const extents[3] = {batch_files, batch_side, batch_side};
        destination_ = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
        std::memset(destination_.get_data(), 1, batch_files * batch_value_bytes);
    }

    std::vector<image_location> const& get_locations() const noexcept { return locations_; }
    std::uint64_t get_data_offset() const noexcept { return data_offset_; }
    array& get_destination() noexcept { return destination_; }

private:
    bench::bench_folder folder_;
    std::vector<image_location> locations_;
    std::uint64_t data_offset_ = 0;
    array destination_;
};

batch_files_of_dm4& get_batch(bool aligned) {
    static batch_files_of_dm4 aligned_files(true);
    static batch_files_of_dm4 unaligned_files(false);
    return aligned ? aligned_files : unaligned_files;
}

// Arguments: loader (0 the caller's threads, 1 the loader on a pool),
// thread count, and whether the values are aligned.
void read_batch_of_small_dm4_files(benchmark::State& state) {
    batch_files_of_dm4& files = get_batch(state.range(2) != 0);
    std::uint64_t const extents[2] = {batch_side, batch_side};
    bench::float32_file_batch const batch{files.get_locations(), extents, files.get_data_offset(), batch_value_bytes,
                                          files.get_destination()};
    bench::time_batch_beside_plain_threads(state, batch, static_cast<bench::batch_reading>(state.range(0)),
                                           static_cast<std::uint64_t>(state.range(1)), {});
}
BENCHMARK(read_batch_of_small_dm4_files)
    ->ArgNames({"loader", "threads", "aligned"})
    ->ArgsProduct({{0, 1}, {1, 8}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

}  // namespace
}  // namespace nurvel
