// Cost of one 8 x 8 write into an MRC file and one 8 x 8 read from a TIFF
// file through a held writer or reader and a plan made once, where the work
// around the values outweighs the values: a conversion that leaves the upper
// halves of the vector registers in use makes the legacy SSE code that runs
// after it (the library's own, libtiff's, the C library's) pay on every
// instruction, and so shows here, not in the large rows of transfer_bench.
//
// Each row converts by a vector row (float64 into float32) or by none (the
// same file type from float32, or from uint64 into float32, which the rows of
// the first kind are to be compared with, in the same run). The time shown
// is the CPU time of one call, which a shared machine's other work does not
// add to as it adds to the wall clock.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nurvel/array.hpp>
#include <nurvel/file_image_reader_provider.hpp>
#include <nurvel/file_image_writer_provider.hpp>
#include <nurvel/image_file_format_selector.hpp>
#include <nurvel/image_io.hpp>
#include <nurvel/image_metadata.hpp>
#include <nurvel/image_reader.hpp>
#include <nurvel/image_writer.hpp>

#include "bench_folder.hpp"

namespace nurvel {
namespace {

constexpr std::uint64_t side = 8;

bench::bench_folder& get_folder() {
    static bench::bench_folder folder("small-transfer");
    return folder;
}

// An image, or a stack of two, whose first one the TIFF rows read.
array make_values(numerical_type type, bool as_stack = false) {
    std::vector<std::uint64_t> const extents =
        as_stack ? std::vector<std::uint64_t>{2, side, side} : std::vector<std::uint64_t>{side, side};
    array values = make_array(make_contiguous_array_descriptor(extents, type));
    for (std::uint64_t i = 0; i < extents[0] * extents[1] * (as_stack ? side : 1); ++i) {
        double const v = static_cast<double>(i) * 0.5;
        if (type == numerical_type::float64) {
            std::memcpy(values.get_data() + 8 * i, &v, 8);
        } else if (type == numerical_type::float32) {
            float const f = static_cast<float>(v);
            std::memcpy(values.get_data() + 4 * i, &f, 4);
        } else {
            std::uint64_t const u = i;
            std::memcpy(values.get_data() + 8 * i, &u, 8);
        }
    }
    return values;
}

image_transfer_plan make_whole_image_plan(std::uint64_t file_rank) {
    image_transfer_plan plan(image_transfer_shape({side, side}, file_rank, 2));
    std::vector<std::uint64_t> const file_origin(file_rank, 0);
    std::vector<std::uint64_t> const array_origin{0, 0};
    plan.add(file_origin, array_origin);
    return plan;
}

void write_into_float32_mrc(benchmark::State& state, numerical_type array_type) {
    std::string const path =
        get_folder().path_of("write-" + std::to_string(static_cast<int>(array_type)) + ".mrc");
    file_image_writer_provider writers(image_file_write_format_selector::get_shared());
    std::vector<std::uint64_t> const extents{side, side};
    writers.declare(path, image_descriptor(extents, 2, numerical_type::float32), image_metadata{});
    std::shared_ptr<image_writer> const writer = writers.acquire(path);
    array const values = make_values(array_type);
    image_transfer_plan const plan = make_whole_image_plan(2);
    for (auto _ : state) {
        writer->write(values, plan);
        benchmark::ClobberMemory();
    }
    writers.close(path);
}

void read_from_tiff(benchmark::State& state, numerical_type file_type) {
    std::string const path = get_folder().path_of("read-" + std::to_string(static_cast<int>(file_type)) + ".tif");
    write_stack(make_values(file_type, true), path, *image_file_write_format_selector::get_shared(), file_type,
                image_metadata{});
    file_image_reader_provider readers(image_file_read_format_selector::get_shared());
    std::shared_ptr<image_reader> const reader = readers.acquire(path);
    std::vector<std::uint64_t> const extents{side, side};
    array destination = make_array(make_contiguous_array_descriptor(extents, numerical_type::float32));
    image_transfer_plan const plan = make_whole_image_plan(reader->get_descriptor().get_extents().size());
    for (auto _ : state) {
        reader->read(destination, plan);
        benchmark::DoNotOptimize(destination.get_data());
        benchmark::ClobberMemory();
    }
}

void write_float64_into_float32_mrc(benchmark::State& state) {
    write_into_float32_mrc(state, numerical_type::float64);
}
void write_uint64_into_float32_mrc(benchmark::State& state) {
    write_into_float32_mrc(state, numerical_type::uint64);
}
void write_float32_into_float32_mrc(benchmark::State& state) {
    write_into_float32_mrc(state, numerical_type::float32);
}
void read_float64_tiff_into_float32(benchmark::State& state) { read_from_tiff(state, numerical_type::float64); }
void read_float32_tiff_into_float32(benchmark::State& state) { read_from_tiff(state, numerical_type::float32); }

BENCHMARK(write_float64_into_float32_mrc);
BENCHMARK(write_uint64_into_float32_mrc);
BENCHMARK(write_float32_into_float32_mrc);
BENCHMARK(read_float64_tiff_into_float32);
BENCHMARK(read_float32_tiff_into_float32);

}  // namespace
}  // namespace nurvel
