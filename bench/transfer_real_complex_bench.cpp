// Speed of the transfers between real and complex rows and of float64 into
// uint32, each reported as a ratio to memcpy of the same destination bytes,
// timed interleaved in the same run (ratio_to_memcpy: 1.0 is memcpy's speed,
// higher is faster).

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transfer_bench_support.hpp"

namespace nurvel {
namespace {

using transfer_bench::transfer_case;

// Finite, moderate values, as image data holds; the bytes are reversed for a
// swapped file source so that it holds the same values.
void fill_source(std::vector<std::byte>& source, numerical_type type, bool reversed) {
    std::size_t const size = get_size(type);
    for (std::size_t i = 0; i < source.size() / size; ++i) {
        // Half steps from 0 to 499.5, repeating every 1000 values (i = 1003 gives 3 * 0.5 = 1.5).
        // Each is exact in both float32 and float64, so the narrowing below loses nothing.
        double const v = static_cast<double>(i % 1000) * 0.5;
        std::byte* const at = source.data() + i * size;
        if (type == numerical_type::float64) {
            // The swap works on the integer bit pattern, since reversed bytes held in a double
            // would be some other number; memcpy then stores them without a typed pointer into the
            // byte buffer.
            auto bits = std::bit_cast<std::uint64_t>(v);
            if (reversed) bits = __builtin_bswap64(bits);
            std::memcpy(at, &bits, 8);
        } else if (type == numerical_type::float32) {
            auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(v));
            if (reversed) bits = __builtin_bswap32(bits);
            std::memcpy(at, &bits, 4);
        } else if (type == numerical_type::uint16) {
            // Whole numbers from 0 to 999 here, as the half steps of v would not survive in an
            // integer.
            auto value = static_cast<std::uint16_t>(i % 1000);
            if (reversed) value = __builtin_bswap16(value);
            std::memcpy(at, &value, 2);
        } else {
            // Of the rows below, only the float16 source comes here. The mask keeps each byte at
            // or below 0x3F, so the exponent bits are never all ones and no infinity or NaN
            // appears: i = 10, b = 1 gives 73 & 0x3F = 9.
            for (std::size_t b = 0; b < size; ++b) at[b] = static_cast<std::byte>((i * 7 + b * 3) & 0x3F);
        }
    }
}

void run_case(benchmark::State& state, transfer_case c) {
    std::uint64_t const rows = 1024;
    std::uint64_t const columns = 1024;
    auto const traversal = transfer_bench::make_traversal(rows, columns, columns, c.write);
    std::uint64_t const values = rows * columns;
    // The two buffers hold equally many values but differ in bytes: for float32 into
    // complex_float32 the array takes 4 MiB and the file 8 MiB.
    std::vector<std::byte> file(values * get_size(c.file_type));
    std::vector<std::byte> array(values * get_size(c.array_type));
    // The source is overwritten in full just below, so this pattern stays only in the destination.
    std::memset(file.data(), 1, file.size());
    std::memset(array.data(), 1, array.size());
    // The byte order describes the file alone: a write starts from native values in the array even
    // when the file is big-endian, while a read needs its source swapped beforehand.
    if (c.write)
        fill_source(array, c.array_type, false);
    else
        fill_source(file, c.file_type, c.order == byte_order::big_endian);
    transfer_bench::time_against_memcpy(state, c, traversal, file, array);
}

constexpr auto le = byte_order::little_endian;
constexpr auto be = byte_order::big_endian;
using nt = numerical_type;

// The braces fill transfer_case by position, so the argument order matters. With manual time the
// benchmark reports the time handed to it, not the length of the whole loop.
#define NURVEL_REAL_COMPLEX_BENCH(name, file, array, write, order)                                   \
    void name(benchmark::State& state) { run_case(state, {file, array, write, order}); }             \
    BENCHMARK(name)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The file type comes first in both directions: it is the destination of a write row and the
// source of a read row, whereas the names run from source to destination.
NURVEL_REAL_COMPLEX_BENCH(write_float32_into_complex_float16, nt::complex_float16, nt::float32, true, le)
NURVEL_REAL_COMPLEX_BENCH(write_float32_into_complex_float32, nt::complex_float32, nt::float32, true, le)
NURVEL_REAL_COMPLEX_BENCH(write_float32_into_swapped_complex_float32, nt::complex_float32, nt::float32, true, be)
NURVEL_REAL_COMPLEX_BENCH(write_float32_into_complex_float64, nt::complex_float64, nt::float32, true, le)
NURVEL_REAL_COMPLEX_BENCH(write_float64_into_complex_float32, nt::complex_float32, nt::float64, true, le)
NURVEL_REAL_COMPLEX_BENCH(write_float64_into_complex_float64, nt::complex_float64, nt::float64, true, le)
NURVEL_REAL_COMPLEX_BENCH(read_float32_into_complex_float32, nt::float32, nt::complex_float32, false, le)
NURVEL_REAL_COMPLEX_BENCH(read_swapped_float32_into_complex_float32, nt::float32, nt::complex_float32, false, be)
NURVEL_REAL_COMPLEX_BENCH(read_float16_into_complex_float32, nt::float16, nt::complex_float32, false, le)
NURVEL_REAL_COMPLEX_BENCH(read_uint16_into_complex_float32, nt::uint16, nt::complex_float32, false, le)
NURVEL_REAL_COMPLEX_BENCH(read_float64_into_complex_float32, nt::float64, nt::complex_float32, false, le)
NURVEL_REAL_COMPLEX_BENCH(read_float64_into_complex_float64, nt::float64, nt::complex_float64, false, le)
NURVEL_REAL_COMPLEX_BENCH(read_float64_into_uint32, nt::float64, nt::uint32, false, le)
NURVEL_REAL_COMPLEX_BENCH(write_float64_into_uint32, nt::uint32, nt::float64, true, le)

}  // namespace
}  // namespace nurvel
