// Speed of opening a DM 4 file whose tree holds 100,000 tags beside one
// image of 4096 x 4096 float32 values (64 MiB), with the file in the page
// cache. Reported in milliseconds per open and as a ratio to a baseline
// timed interleaved in the same run: mapping the same file and reading each
// byte of its structure (everything but the image values) once
// (ratio_to_structure_scan: 1.0 is the baseline's speed, higher is faster).
// Opening does not touch the values, so their size does not enter the time.

#include <benchmark/benchmark.h>

#include <nurvel/image_file_probe.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "formats/dm/dm_file_formats.hpp"
#include "formats/memory_mapping/image_file_mapping.hpp"

namespace nurvel {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t tag_count = 100000;
constexpr std::uint64_t side = 4096;

// A byte-level writer of the few DM 4 entries the file needs.
class dm4_bytes {
public:
    void put(std::uint64_t value, int count) {
        for (int i = count; i-- > 0;) bytes_.push_back(static_cast<char>(value >> (8 * i)));
    }
    void entry(unsigned kind, std::string const& name) {
        put(kind, 1);
        put(name.size(), 2);
        bytes_ += name;
        put(0, 8);
    }
    void group(std::string const& name, std::uint64_t count) {
        entry(20, name);
        put(0, 2);
        put(count, 8);
    }
    void datum(std::string const& name, std::vector<std::uint64_t> const& encoding, std::uint64_t value_bytes) {
        entry(21, name);
        bytes_ += "%%%%";
        put(encoding.size(), 8);
        for (auto word : encoding) put(word, 8);
        bytes_.append(value_bytes, '\0');
    }
    void integer(std::string const& name, std::uint32_t value) {
        datum(name, {5}, 0);
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>(value >> (8 * i)));
    }
    std::string const& get() const { return bytes_; }
    std::uint64_t size() const { return bytes_.size(); }

private:
    std::string bytes_;
};

// The file, written once and removed when the process ends; the tags are
// 100 groups of 999 data each under ImageTags, and the image's own tags.
class bench_file {
public:
    bench_file() : path_(std::filesystem::temp_directory_path() / ("nurvel-dm-bench-" + std::to_string(::getpid()) + ".dm4")) {
        dm4_bytes out;
        out.put(4, 4);
        out.put(0, 8);
        out.put(1, 4);
        out.put(0, 2);
        out.put(1, 8);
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
        dm4_bytes data;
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

}  // namespace
}  // namespace nurvel
