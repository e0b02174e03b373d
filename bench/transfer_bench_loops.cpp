// Part of transfer_bench: the pairs whose contiguous native rows have a
// vector form of the library's own, and those whose plain loop the compiler
// vectorises, each timed beside a hand-written AVX2 loop of the same
// conversion and beside memcpy of the same destination bytes, interleaved in
// the same run, at 1024 x 1024 values and at 64 x 64 (in cache). Counters:
// ratio_to_memcpy (the library), loop_ratio_to_memcpy (the loop),
// ratio_to_loop (library / loop; 1.0 is the loop's speed). The loops are
// exact only for the moderate values the sources hold here; set-up checks
// that they give the library's bits. Complex pairs are their parts' real rows
// of twice the length.

#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transfer/half_precision.hpp"
#include "transfer_bench_support.hpp"

namespace nurvel {
namespace {

using nt = numerical_type;
using loop_function = void (*)(std::byte*, std::byte const*, std::uint64_t);

#define NURVEL_LOOP [[gnu::target("avx2,f16c")]] void

// float16 to float32: F16C, with the quiet bit that it sets on signalling
// NaNs cleared again.
NURVEL_LOOP float16_to_float32_loop(std::byte* d, std::byte const* s, std::uint64_t n) {
    for (std::uint64_t k = 0; k + 8 <= n; k += 8) {
        __m128i const h = _mm_loadu_si128(reinterpret_cast<__m128i const*>(s + 2 * k));
        __m128i const m = _mm_and_si128(h, _mm_set1_epi16(0x7FFF));
        __m128i const sn = _mm_and_si128(_mm_cmpgt_epi16(m, _mm_set1_epi16(0x7C00)),
                                         _mm_cmplt_epi16(m, _mm_set1_epi16(0x7E00)));
        __m256i const quiet = _mm256_and_si256(_mm256_cvtepi16_epi32(sn), _mm256_set1_epi32(0x00400000));
        __m256 const f = _mm256_cvtph_ps(h);
        _mm256_storeu_ps(reinterpret_cast<float*>(d + 4 * k), _mm256_andnot_ps(_mm256_castsi256_ps(quiet), f));
    }
}

// float32 to uint32: values from 2^31 up lose 2^31 before the truncation and
// get bit 31 back after it.
NURVEL_LOOP float32_to_uint32_loop(std::byte* d, std::byte const* s, std::uint64_t n) {
    __m256 const two_31 = _mm256_set1_ps(0x1p31f);
    for (std::uint64_t k = 0; k + 8 <= n; k += 8) {
        __m256 const v = _mm256_loadu_ps(reinterpret_cast<float const*>(s + 4 * k));
        __m256 const high = _mm256_cmp_ps(v, two_31, _CMP_GE_OQ);
        __m256i const t = _mm256_cvttps_epi32(_mm256_sub_ps(v, _mm256_and_ps(high, two_31)));
        __m256i const r = _mm256_xor_si256(t, _mm256_slli_epi32(_mm256_castps_si256(high), 31));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * k), r);
    }
}

// float64 to uint32 by the same split, four values per truncation.
NURVEL_LOOP float64_to_uint32_loop(std::byte* d, std::byte const* s, std::uint64_t n) {
    __m256d const two_31 = _mm256_set1_pd(0x1p31);
    for (std::uint64_t k = 0; k + 4 <= n; k += 4) {
        __m256d const v = _mm256_loadu_pd(reinterpret_cast<double const*>(s + 8 * k));
        __m256d const high = _mm256_cmp_pd(v, two_31, _CMP_GE_OQ);
        __m128i const t = _mm256_cvttpd_epi32(_mm256_sub_pd(v, _mm256_and_pd(high, two_31)));
        __m128i const bit = _mm_slli_epi32(_mm256_cvtpd_epi32(_mm256_and_pd(high, _mm256_set1_pd(1.0))), 31);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * k), _mm_or_si128(t, bit));
    }
}

// float64 and float32 to 64-bit integers: a 32-bit truncation, sign-extended.
NURVEL_LOOP float64_to_int64_loop(std::byte* d, std::byte const* s, std::uint64_t n) {
    for (std::uint64_t k = 0; k + 4 <= n; k += 4) {
        __m128i const t = _mm256_cvttpd_epi32(_mm256_loadu_pd(reinterpret_cast<double const*>(s + 8 * k)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 8 * k), _mm256_cvtepi32_epi64(t));
    }
}

NURVEL_LOOP float32_to_int64_loop(std::byte* d, std::byte const* s, std::uint64_t n) {
    for (std::uint64_t k = 0; k + 8 <= n; k += 8) {
        __m256i const t = _mm256_cvttps_epi32(_mm256_loadu_ps(reinterpret_cast<float const*>(s + 4 * k)));
        auto* const out = reinterpret_cast<__m256i*>(d + 8 * k);
        _mm256_storeu_si256(out, _mm256_cvtepi32_epi64(_mm256_castsi256_si128(t)));
        _mm256_storeu_si256(out + 1, _mm256_cvtepi32_epi64(_mm256_extracti128_si256(t, 1)));
    }
}

// 64-bit integers to floats: the 32-bit halves as float64, summed exactly.
[[gnu::target("avx2,f16c")]] inline __m256d uint64_to_doubles(__m256i u) {
    __m256d const two_52 = _mm256_set1_pd(0x1p52);
    __m256d const two_84 = _mm256_set1_pd(0x1p84);
    __m256i const low_bits = _mm256_and_si256(u, _mm256_set1_epi64x(0xFFFFFFFF));
    __m256d const low = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(low_bits, _mm256_castpd_si256(two_52))), two_52);
    __m256d const high = _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(u, 32), _mm256_castpd_si256(two_84))), two_84);
    return _mm256_add_pd(high, low);
}

NURVEL_LOOP uint64_to_float32_loop(std::byte* d, std::byte const* s, std::uint64_t n) {
    for (std::uint64_t k = 0; k + 4 <= n; k += 4) {
        __m256d const v = uint64_to_doubles(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(s + 8 * k)));
        _mm_storeu_ps(reinterpret_cast<float*>(d + 4 * k), _mm256_cvtpd_ps(v));
    }
}

NURVEL_LOOP uint64_to_float64_loop(std::byte* d, std::byte const* s, std::uint64_t n) {
    for (std::uint64_t k = 0; k + 4 <= n; k += 4) {
        __m256d const v = uint64_to_doubles(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(s + 8 * k)));
        _mm256_storeu_pd(reinterpret_cast<double*>(d + 8 * k), v);
    }
}

// int64 to float64 for magnitudes below 2^51.
NURVEL_LOOP int64_to_float64_loop(std::byte* d, std::byte const* s, std::uint64_t n) {
    __m256d const magic = _mm256_set1_pd(0x1.8p52);
    for (std::uint64_t k = 0; k + 4 <= n; k += 4) {
        __m256i const i = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(s + 8 * k));
        __m256d const placed = _mm256_castsi256_pd(_mm256_add_epi64(i, _mm256_castpd_si256(magic)));
        _mm256_storeu_pd(reinterpret_cast<double*>(d + 8 * k), _mm256_sub_pd(placed, magic));
    }
}

// float32 to 16-bit integers: the 32-bit truncation's low half, which the
// rule keeps, by an unsigned pack of the masked words.
NURVEL_LOOP float32_to_16_bit_loop(std::byte* d, std::byte const* s, std::uint64_t n) {
    __m256i const low_half = _mm256_set1_epi32(0xFFFF);
    for (std::uint64_t k = 0; k + 16 <= n; k += 16) {
        auto const* const in = reinterpret_cast<float const*>(s + 4 * k);
        __m256i const a = _mm256_and_si256(_mm256_cvttps_epi32(_mm256_loadu_ps(in)), low_half);
        __m256i const b = _mm256_and_si256(_mm256_cvttps_epi32(_mm256_loadu_ps(in + 8)), low_half);
        __m256i const packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 2 * k), packed);
    }
}

// float32 to float16, rounded to nearest by F16C.
NURVEL_LOOP float32_to_float16_loop(std::byte* d, std::byte const* s, std::uint64_t n) {
    for (std::uint64_t k = 0; k + 8 <= n; k += 8) {
        __m256 const v = _mm256_loadu_ps(reinterpret_cast<float const*>(s + 4 * k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * k), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
    }
}

// float64 to float32, one rounding per value.
NURVEL_LOOP float64_to_float32_loop(std::byte* d, std::byte const* s, std::uint64_t n) {
    for (std::uint64_t k = 0; k + 4 <= n; k += 4) {
        __m256d const v = _mm256_loadu_pd(reinterpret_cast<double const*>(s + 8 * k));
        _mm_storeu_ps(reinterpret_cast<float*>(d + 4 * k), _mm256_cvtpd_ps(v));
    }
}

// int64 to float32 for magnitudes below 2^51: exactly a float64 first, so
// the rounding into float32 is the only one.
NURVEL_LOOP int64_to_float32_loop(std::byte* d, std::byte const* s, std::uint64_t n) {
    __m256d const magic = _mm256_set1_pd(0x1.8p52);
    for (std::uint64_t k = 0; k + 4 <= n; k += 4) {
        __m256i const i = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(s + 8 * k));
        __m256d const placed = _mm256_castsi256_pd(_mm256_add_epi64(i, _mm256_castpd_si256(magic)));
        _mm_storeu_ps(reinterpret_cast<float*>(d + 4 * k), _mm256_cvtpd_ps(_mm256_sub_pd(placed, magic)));
    }
}

bool is_complex(numerical_type type) {
    return type == nt::complex_float16 || type == nt::complex_float32 || type == nt::complex_float64;
}

// Moderate values of the source's type, as image data holds: -500 to 499.5,
// halves included, for float sources (each part of a complex one), 0 to 10^6
// for integer ones.
void fill_moderate(std::vector<std::byte>& source, numerical_type type) {
    std::size_t const size = is_complex(type) ? get_size(type) / 2 : get_size(type);
    bool const is_float = is_complex(type) || type == nt::float16 || type == nt::float32 || type == nt::float64;
    for (std::size_t i = 0; i < source.size() / size; ++i) {
        double const v = static_cast<double>(i % 2000) * 0.5 - 500.0;
        std::byte* const at = source.data() + i * size;
        if (is_float && size == 8) {
            std::memcpy(at, &v, 8);
        } else if (is_float && size == 4) {
            float const f = static_cast<float>(v);
            std::memcpy(at, &f, 4);
        } else if (is_float) {
            std::uint16_t const h = convert_float32_to_float16(static_cast<float>(v));
            std::memcpy(at, &h, 2);
        } else {
            std::uint64_t const u = (i * 7919) % 1000000;
            std::memcpy(at, &u, size);
        }
    }
}

struct loop_case {
    numerical_type file_type;
    numerical_type array_type;
    bool write;
    loop_function loop;
};

void run_case(benchmark::State& state, loop_case c, std::uint64_t side) {
    using clock_type = std::chrono::steady_clock;
    auto const traversal = transfer_bench::make_traversal(side, side, side, c.write);
    std::uint64_t const values = side * side;
    std::vector<std::byte> file(values * get_size(c.file_type));
    std::vector<std::byte> array(values * get_size(c.array_type));
    auto& source = c.write ? array : file;
    auto& destination = c.write ? file : array;
    fill_moderate(source, c.write ? c.array_type : c.file_type);
    std::vector<std::byte> loop_destination(destination.size());
    std::vector<std::byte> copy(destination.size());
    std::vector<std::byte> const baseline(destination.size(), std::byte{1});
    auto const transfer = [&] {
        if (c.write)
            transfer_array_to_file(traversal, array.data(), c.array_type, file.data(), c.file_type,
                                   byte_order::little_endian);
        else
            transfer_file_to_array(traversal, array.data(), c.array_type, file.data(), c.file_type,
                                   byte_order::little_endian);
    };
    // A complex row is its parts' real row of twice the length.
    std::uint64_t const loop_values = is_complex(c.file_type) ? 2 * values : values;
    transfer();
    c.loop(loop_destination.data(), source.data(), loop_values);
    if (loop_destination != destination) {
        state.SkipWithError("the loop does not give the library's bits");
        return;
    }
    // In cache, one timing covers many transfers, so the clock's cost stays out
    // (the time shown is then that of all of them).
    std::uint64_t const repeats = values >= 65536 ? 1 : 1048576 / values;
    double library_seconds = 0, loop_seconds = 0, memcpy_seconds = 0;
    for (auto _ : state) {
        auto const t0 = clock_type::now();
        for (std::uint64_t r = 0; r < repeats; ++r) {
            transfer();
            benchmark::ClobberMemory();
        }
        auto const t1 = clock_type::now();
        for (std::uint64_t r = 0; r < repeats; ++r) {
            c.loop(loop_destination.data(), source.data(), loop_values);
            benchmark::ClobberMemory();
        }
        auto const t2 = clock_type::now();
        for (std::uint64_t r = 0; r < repeats; ++r) {
            std::memcpy(copy.data(), baseline.data(), copy.size());
            benchmark::ClobberMemory();
        }
        auto const t3 = clock_type::now();
        benchmark::DoNotOptimize(destination.data());
        benchmark::DoNotOptimize(loop_destination.data());
        benchmark::DoNotOptimize(copy.data());
        double const library = std::chrono::duration<double>(t1 - t0).count();
        library_seconds += library;
        loop_seconds += std::chrono::duration<double>(t2 - t1).count();
        memcpy_seconds += std::chrono::duration<double>(t3 - t2).count();
        state.SetIterationTime(library);
    }
    state.counters["ratio_to_memcpy"] = memcpy_seconds / library_seconds;
    state.counters["loop_ratio_to_memcpy"] = memcpy_seconds / loop_seconds;
    state.counters["ratio_to_loop"] = loop_seconds / library_seconds;
}

// Named <pair>_beside_loop/<side>, the pair as in transfer_bench's other rows.
#define NURVEL_LOOP_BENCH(pair, file, array, write, loop)                                               \
    void pair##_beside_loop(benchmark::State& state) {                                                   \
        run_case(state, {file, array, write, loop}, static_cast<std::uint64_t>(state.range(0)));        \
    }                                                                                                    \
    BENCHMARK(pair##_beside_loop)->Arg(1024)->Arg(64)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The vector rows of the library.
NURVEL_LOOP_BENCH(read_float16_into_float32, nt::float16, nt::float32, false, float16_to_float32_loop)
NURVEL_LOOP_BENCH(write_float32_into_uint32, nt::uint32, nt::float32, true, float32_to_uint32_loop)
NURVEL_LOOP_BENCH(read_float32_into_uint32, nt::float32, nt::uint32, false, float32_to_uint32_loop)
NURVEL_LOOP_BENCH(read_float64_into_uint32, nt::float64, nt::uint32, false, float64_to_uint32_loop)
NURVEL_LOOP_BENCH(write_float64_into_uint32, nt::uint32, nt::float64, true, float64_to_uint32_loop)
NURVEL_LOOP_BENCH(read_float64_into_int64, nt::float64, nt::int64, false, float64_to_int64_loop)
NURVEL_LOOP_BENCH(write_float64_into_int64, nt::int64, nt::float64, true, float64_to_int64_loop)
NURVEL_LOOP_BENCH(read_float64_into_uint64, nt::float64, nt::uint64, false, float64_to_int64_loop)
NURVEL_LOOP_BENCH(write_float64_into_uint64, nt::uint64, nt::float64, true, float64_to_int64_loop)
NURVEL_LOOP_BENCH(read_float32_into_int64, nt::float32, nt::int64, false, float32_to_int64_loop)
NURVEL_LOOP_BENCH(write_float32_into_int64, nt::int64, nt::float32, true, float32_to_int64_loop)
NURVEL_LOOP_BENCH(read_float32_into_uint64, nt::float32, nt::uint64, false, float32_to_int64_loop)
NURVEL_LOOP_BENCH(write_float32_into_uint64, nt::uint64, nt::float32, true, float32_to_int64_loop)
NURVEL_LOOP_BENCH(read_uint64_into_float32, nt::uint64, nt::float32, false, uint64_to_float32_loop)
NURVEL_LOOP_BENCH(write_uint64_into_float32, nt::float32, nt::uint64, true, uint64_to_float32_loop)
NURVEL_LOOP_BENCH(read_uint64_into_float64, nt::uint64, nt::float64, false, uint64_to_float64_loop)
NURVEL_LOOP_BENCH(write_uint64_into_float64, nt::float64, nt::uint64, true, uint64_to_float64_loop)
NURVEL_LOOP_BENCH(read_int64_into_float64, nt::int64, nt::float64, false, int64_to_float64_loop)
NURVEL_LOOP_BENCH(write_int64_into_float64, nt::float64, nt::int64, true, int64_to_float64_loop)

// The F16C row of the library, and rows the compiler vectorises.
NURVEL_LOOP_BENCH(write_float32_into_float16, nt::float16, nt::float32, true, float32_to_float16_loop)
NURVEL_LOOP_BENCH(write_float32_into_int16, nt::int16, nt::float32, true, float32_to_16_bit_loop)
NURVEL_LOOP_BENCH(write_float32_into_uint16, nt::uint16, nt::float32, true, float32_to_16_bit_loop)
NURVEL_LOOP_BENCH(read_int64_into_float32, nt::int64, nt::float32, false, int64_to_float32_loop)
NURVEL_LOOP_BENCH(read_float64_into_float32, nt::float64, nt::float32, false, float64_to_float32_loop)
NURVEL_LOOP_BENCH(read_complex_float64_into_complex_float32, nt::complex_float64, nt::complex_float32, false,
                  float64_to_float32_loop)
NURVEL_LOOP_BENCH(write_complex_float32_into_complex_float16, nt::complex_float16, nt::complex_float32, true,
                  float32_to_float16_loop)

}  // namespace
}  // namespace nurvel
