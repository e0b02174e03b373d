// Speed of the value-transfer kernels, each reported as a ratio to memcpy of
// the same destination bytes, timed interleaved in the same run
// (ratio_to_memcpy: 1.0 is memcpy's speed, higher is faster). The sources
// here hold arbitrary bytes, so float sources hold NaNs and values out of
// every integer's range, the slow case of a vector row. The rows named
// <pair>_beside_loop (transfer_bench_loops.cpp) time moderate values with a
// share of edge values beside a hand-written AVX2 loop (ratio_to_loop), at
// 1024 x 1024 and in cache.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "transfer_bench_support.hpp"

namespace nurvel {
namespace {

using transfer_bench::transfer_case;

// Sets up one row: a traversal over rows x columns values, moved in runs of `run` values, and a
// file buffer and an array buffer sized by each side's own type. `c.write` decides which of the
// two is the source, the array for a write and the file for a read. The timing itself is left to
// `time_against_memcpy`.
void run_case(benchmark::State& state, transfer_case c, std::uint64_t rows, std::uint64_t columns,
              std::uint64_t run) {
    auto const traversal = transfer_bench::make_traversal(rows, columns, run, c.write);
    // Counts the whole rows and not only the runs, so that a row whose run is shorter than its
    // columns still has buffers covering the values between runs.
    std::uint64_t const values = rows * columns;
    std::vector<std::byte> file(values * get_size(c.file_type));
    std::vector<std::byte> array(values * get_size(c.array_type));
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::byte>(i * 7 + 3);
    for (std::size_t i = 0; i < array.size(); ++i) array[i] = static_cast<std::byte>(i * 5 + 1);
    // Keep the float sources finite and moderate, as image data is.
    if ((c.array_type == numerical_type::float32 || c.array_type == numerical_type::complex_float32) && c.write)
        for (std::size_t i = 0; i < array.size() / 4; ++i) {
            // Steps through 0, 0.5, 1 up to 499.5 and starts again, so i = 1003 gives 1.5. These
            // values lie inside the range of the int16, uint16 and float16 files written below. A
            // complex_float32 array is filled by the same 4-byte steps, real and imaginary parts
            // in turn.
            float const v = static_cast<float>(i % 1000) * 0.5f;
            std::memcpy(array.data() + 4 * i, &v, 4);
        }
    transfer_bench::time_against_memcpy(state, c, traversal, file, array);
}

// Short names for the last macro argument: the rows with "swapped" in their name pass `be`, the
// others `le`.
constexpr auto le = byte_order::little_endian;
constexpr auto be = byte_order::big_endian;
using nt = numerical_type;

// Defines the function and registers it, so `name` is also the name of the row in the output. The
// types go in as file, then array, whatever the direction. A run of 1024 in 1024 columns leaves no
// gap between rows. With `UseManualTime` the iteration time has to be set through the state, which
// `run_case` leaves to `time_against_memcpy`. The last semicolon is part of the macro, so its uses
// carry none.
#define NURVEL_TRANSFER_BENCH(name, file, array, write, order)                                          \
    void name(benchmark::State& state) {                                                                 \
        run_case(state, {file, array, write, order}, 1024, 1024, 1024);                                  \
    }                                                                                                    \
    BENCHMARK(name)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Names read source into destination while the arguments stay file, array:
// `read_int16_into_float32` passes int16 then float32, but `write_float32_into_int16` passes
// int16, the file's type, first. Swapping them in a write row would measure another conversion
// than its name says.
NURVEL_TRANSFER_BENCH(read_float32_into_float32, nt::float32, nt::float32, false, le)
NURVEL_TRANSFER_BENCH(read_int16_into_int16, nt::int16, nt::int16, false, le)
NURVEL_TRANSFER_BENCH(read_uint8_into_uint8, nt::uint8, nt::uint8, false, le)
NURVEL_TRANSFER_BENCH(read_float64_into_float64, nt::float64, nt::float64, false, le)
NURVEL_TRANSFER_BENCH(read_complex_float32_into_complex_float32, nt::complex_float32, nt::complex_float32, false, le)
NURVEL_TRANSFER_BENCH(read_swapped_float32_into_float32, nt::float32, nt::float32, false, be)
NURVEL_TRANSFER_BENCH(read_uint8_into_float32, nt::uint8, nt::float32, false, le)
NURVEL_TRANSFER_BENCH(read_int8_into_float32, nt::int8, nt::float32, false, le)
NURVEL_TRANSFER_BENCH(read_int16_into_float32, nt::int16, nt::float32, false, le)
NURVEL_TRANSFER_BENCH(read_uint16_into_float32, nt::uint16, nt::float32, false, le)
NURVEL_TRANSFER_BENCH(read_float16_into_float32, nt::float16, nt::float32, false, le)
NURVEL_TRANSFER_BENCH(write_float32_into_int16, nt::int16, nt::float32, true, le)
NURVEL_TRANSFER_BENCH(write_float32_into_uint16, nt::uint16, nt::float32, true, le)
NURVEL_TRANSFER_BENCH(write_float32_into_float16, nt::float16, nt::float32, true, le)
NURVEL_TRANSFER_BENCH(read_int32_into_int32, nt::int32, nt::int32, false, le)
NURVEL_TRANSFER_BENCH(read_int64_into_int64, nt::int64, nt::int64, false, le)
NURVEL_TRANSFER_BENCH(read_int32_into_float32, nt::int32, nt::float32, false, le)
NURVEL_TRANSFER_BENCH(read_int64_into_float32, nt::int64, nt::float32, false, le)
NURVEL_TRANSFER_BENCH(read_complex_float16_into_complex_float16, nt::complex_float16, nt::complex_float16, false, le)
NURVEL_TRANSFER_BENCH(read_complex_float64_into_complex_float64, nt::complex_float64, nt::complex_float64, false, le)
NURVEL_TRANSFER_BENCH(read_swapped_complex_float32_into_complex_float32, nt::complex_float32, nt::complex_float32, false, be)
NURVEL_TRANSFER_BENCH(read_complex_float16_into_complex_float32, nt::complex_float16, nt::complex_float32, false, le)
NURVEL_TRANSFER_BENCH(read_complex_float64_into_complex_float32, nt::complex_float64, nt::complex_float32, false, le)
NURVEL_TRANSFER_BENCH(write_complex_float32_into_complex_float32, nt::complex_float32, nt::complex_float32, true, le)
NURVEL_TRANSFER_BENCH(write_float32_into_complex_float32, nt::complex_float32, nt::float32, true, le)
NURVEL_TRANSFER_BENCH(read_uint16_into_uint16, nt::uint16, nt::uint16, false, le)
NURVEL_TRANSFER_BENCH(read_uint64_into_uint64, nt::uint64, nt::uint64, false, le)
NURVEL_TRANSFER_BENCH(read_uint64_into_float32, nt::uint64, nt::float32, false, le)
NURVEL_TRANSFER_BENCH(read_float16_into_float16, nt::float16, nt::float16, false, le)
NURVEL_TRANSFER_BENCH(read_float64_into_float32, nt::float64, nt::float32, false, le)
NURVEL_TRANSFER_BENCH(write_float32_into_float64, nt::float64, nt::float32, true, le)
NURVEL_TRANSFER_BENCH(read_uint32_into_uint32, nt::uint32, nt::uint32, false, le)
NURVEL_TRANSFER_BENCH(read_swapped_uint32_into_uint32, nt::uint32, nt::uint32, false, be)
NURVEL_TRANSFER_BENCH(write_uint32_into_uint32, nt::uint32, nt::uint32, true, le)
NURVEL_TRANSFER_BENCH(write_uint32_into_swapped_uint32, nt::uint32, nt::uint32, true, be)
NURVEL_TRANSFER_BENCH(write_int32_into_uint32, nt::uint32, nt::int32, true, le)
NURVEL_TRANSFER_BENCH(read_uint32_into_float32, nt::uint32, nt::float32, false, le)
NURVEL_TRANSFER_BENCH(read_swapped_uint32_into_float32, nt::uint32, nt::float32, false, be)
NURVEL_TRANSFER_BENCH(read_uint32_into_uint8, nt::uint32, nt::uint8, false, le)
NURVEL_TRANSFER_BENCH(write_uint8_into_uint32, nt::uint32, nt::uint8, true, le)
NURVEL_TRANSFER_BENCH(read_int8_into_int8, nt::int8, nt::int8, false, le)
NURVEL_TRANSFER_BENCH(read_int8_into_uint8, nt::int8, nt::uint8, false, le)
NURVEL_TRANSFER_BENCH(write_uint8_into_int8, nt::int8, nt::uint8, true, le)
NURVEL_TRANSFER_BENCH(read_uint8_into_int8, nt::uint8, nt::int8, false, le)
NURVEL_TRANSFER_BENCH(read_swapped_float16_into_float32, nt::float16, nt::float32, false, be)
NURVEL_TRANSFER_BENCH(read_swapped_float64_into_float64, nt::float64, nt::float64, false, be)
NURVEL_TRANSFER_BENCH(read_complex_float16_into_complex_float64, nt::complex_float16, nt::complex_float64, false, le)
NURVEL_TRANSFER_BENCH(read_swapped_complex_float16_into_complex_float32, nt::complex_float16, nt::complex_float32, false, be)
NURVEL_TRANSFER_BENCH(read_complex_float32_into_complex_float64, nt::complex_float32, nt::complex_float64, false, le)
NURVEL_TRANSFER_BENCH(read_complex_float64_into_complex_float64_swapped, nt::complex_float64, nt::complex_float64, false, be)
NURVEL_TRANSFER_BENCH(write_complex_float32_into_complex_float16, nt::complex_float16, nt::complex_float32, true, le)
NURVEL_TRANSFER_BENCH(write_complex_float32_into_complex_float64, nt::complex_float64, nt::complex_float32, true, le)
NURVEL_TRANSFER_BENCH(write_float32_into_complex_float16, nt::complex_float16, nt::float32, true, le)

// Runs of 4 KiB inside wider rows: one kernel call per row.
void read_float32_runs_of_4_kib(benchmark::State& state) {
    // 1024 float32 values are the 4096 bytes of a run, half of a row of 2048 values.
    run_case(state, {nt::float32, nt::float32, false, le}, 1024, 2048, 1024);
}
BENCHMARK(read_float32_runs_of_4_kib)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Patch reads: many 4 x 4 regions, reported as time per region.
void read_patches_of_16_values(benchmark::State& state) {
    std::uint64_t const side = 1024;
    std::uint64_t const patches = 16384;
    // Each region is 4 x 4, placed by two offsets in the file and three in the array, matching the
    // lengths of the offset arrays below.
    image_transfer_plan plan(image_transfer_shape({4, 4}, 2, 3));
    for (std::uint64_t i = 0; i < patches; ++i) {
        // The remainder is at most 1019, so a region ends at index 1022 at the latest and stays
        // inside the 1024 x 1024 image. Region 100 starts at row 3700 % 1020 = 640 and column
        // 10100 % 1020 = 920. The positions repeat after 1020 regions, which is harmless as the
        // file side is only read.
        std::uint64_t const file_offset[2] = {(i * 37) % (side - 4), (i * 101) % (side - 4)};
        // Region i has slice i of the array to itself, so no two regions write the same values.
        std::uint64_t const array_offset[3] = {i, 0, 0};
        plan.add(file_offset, array_offset);
    }
    std::vector<std::uint64_t> const file_extents{side, side};
    // Strides count values, not bytes: one row down is 1024 values on.
    std::vector<std::int64_t> const file_strides{static_cast<std::int64_t>(side), 1};
    std::vector<std::uint64_t> const array_extents{patches, 4, 4};
    // Packs the slices without gaps: slice 2, row 1, column 3 lies at 32 + 4 + 3 = 39, and the
    // last value at 262143, the end of the 16384 * 16 values allocated.
    std::vector<std::int64_t> const array_strides{16, 4, 1};
    // Built once before the loop, so planning the regions is not part of the measured time.
    auto const traversal =
        make_image_region_read_traversal(plan, file_extents, file_strides, array_extents, array_strides, 0);
    std::vector<float> file(side * side, 1.5f);
    std::vector<float> array(patches * 16);
    for (auto _ : state) {
        // Same type on both sides and little-endian data, so the row is about the cost of many
        // short runs rather than of conversion.
        transfer_file_to_array(traversal, array.data(), nt::float32, file.data(), nt::float32, le);
        // Together with the clobber, makes the compiler treat the written values as used, so the
        // transfer can't be dropped.
        benchmark::DoNotOptimize(array.data());
        benchmark::ClobberMemory();
    }
    // Seconds per region (shown with an SI prefix: "18n" is 18 ns).
    state.counters["time_per_region"] = benchmark::Counter(
        static_cast<double>(patches), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// No `UseManualTime` here: the loop sets no iteration time, so the library's own timer measures
// it.
BENCHMARK(read_patches_of_16_values)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nurvel
