// Part of transfer_bench: the pairs whose contiguous native rows have a
// vector form of the library's own, and those whose plain loop the compiler
// vectorises, each timed beside a hand-written AVX2 loop of the same
// conversion and beside memcpy of the same destination bytes, interleaved in
// the same run, at 1024 x 1024 values and at 64 x 64 (in cache). Counters:
// ratio_to_memcpy (the library), loop_ratio_to_memcpy (the loop),
// ratio_to_loop (library / loop; 1.0 is the loop's speed), each the median of
// the iterations' ratios; the library and the loop take turns at going first.
// Complex pairs are their parts' real rows of twice the length.
//
// The sources hold moderate values, as image data do, with edge values at
// random places, a given number in 100000 (the second argument): NaNs,
// infinities, values beyond the target's range, 64-bit integers beyond
// 2^51. The loops give the exact rule's bits for every input too: the fast
// form for a whole vector, and where a lane lies outside its range, the
// rule's result for the vector blended in; set-up checks that they give the
// library's bits.

#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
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
#define NURVEL_LOOP_PART [[gnu::target("avx2,f16c"), gnu::always_inline]] inline

NURVEL_LOOP_PART bool any_lane(__m256i mask) { return !_mm256_testz_si256(mask, mask); }

NURVEL_LOOP_PART __m256i indefinite_lanes(__m256i truncated) {
    return _mm256_cmpeq_epi32(truncated, _mm256_set1_epi32(std::int32_t{-2147483647 - 1}));
}

NURVEL_LOOP_PART __m128i indefinite_lanes(__m128i truncated) {
    return _mm_cmpeq_epi32(truncated, _mm_set1_epi32(std::int32_t{-2147483647 - 1}));
}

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

// The rule's truncation of float64 values into int64, for every input, by
// floating-point steps that are all exact: the value rounded toward zero,
// split into a high part (a multiple of 2^32) and a remainder below 2^32,
// each turned into its 32 bits; the indefinite integer from 2^63 on and for
// NaNs.
NURVEL_LOOP_PART __m256i doubles_to_int64(__m256d v) {
    __m256d const t = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    __m256d const q = _mm256_floor_pd(_mm256_mul_pd(t, _mm256_set1_pd(0x1p-32)));
    __m256d const r = _mm256_sub_pd(t, _mm256_mul_pd(q, _mm256_set1_pd(0x1p32)));
    __m256i const high = _mm256_slli_epi64(_mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(q)), 32);
    __m256i const low = _mm256_and_si256(_mm256_castpd_si256(_mm256_add_pd(r, _mm256_set1_pd(0x1p52))),
                                         _mm256_set1_epi64x(0xFFFFFFFF));
    __m256d const magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
    __m256d const outside = _mm256_cmp_pd(magnitude, _mm256_set1_pd(0x1p63), _CMP_NLT_UQ);
    return _mm256_blendv_epi8(_mm256_or_si256(high, low), _mm256_set1_epi64x(std::int64_t{-9223372036854775807 - 1}),
                              _mm256_castpd_si256(outside));
}

// Into uint64: from 2^63 up the value less 2^63, with bit 63 flipped.
NURVEL_LOOP_PART __m256i doubles_to_uint64(__m256d v) {
    __m256d const two_63 = _mm256_set1_pd(0x1p63);
    __m256d const high = _mm256_cmp_pd(v, two_63, _CMP_GE_OQ);
    __m256i const t = doubles_to_int64(_mm256_sub_pd(v, _mm256_and_pd(high, two_63)));
    return _mm256_xor_si256(t, _mm256_slli_epi64(_mm256_castpd_si256(high), 63));
}

// The low halves of doubles_to_int64, four lanes.
NURVEL_LOOP_PART __m128i doubles_to_low_32_bits(__m256d v) {
    __m256i const t = doubles_to_int64(v);
    return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(t, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)));
}

// float32 to uint32: values from 2^31 up lose 2^31 before the truncation and
// get bit 31 back after it; a vector with a lane beyond 2^32, below -2^31 or
// NaN is converted again through float64.
NURVEL_LOOP float32_to_uint32_loop(std::byte* d, std::byte const* s, std::uint64_t n) {
    __m256 const two_31 = _mm256_set1_ps(0x1p31f);
    for (std::uint64_t k = 0; k + 8 <= n; k += 8) {
        __m256 const v = _mm256_loadu_ps(reinterpret_cast<float const*>(s + 4 * k));
        __m256 const high = _mm256_cmp_ps(v, two_31, _CMP_GE_OQ);
        __m256i const t = _mm256_cvttps_epi32(_mm256_sub_ps(v, _mm256_and_ps(high, two_31)));
        __m256i r = _mm256_xor_si256(t, _mm256_slli_epi32(_mm256_castps_si256(high), 31));
        __m256i const outside = indefinite_lanes(t);
        if (any_lane(outside)) {
            __m128i const a = doubles_to_low_32_bits(_mm256_cvtps_pd(_mm256_castps256_ps128(v)));
            __m128i const b = doubles_to_low_32_bits(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
            r = _mm256_blendv_epi8(r, _mm256_setr_m128i(a, b), outside);
        }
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
        __m128i r = _mm_or_si128(t, bit);
        __m128i const outside = indefinite_lanes(t);
        if (!_mm_testz_si128(outside, outside)) r = _mm_blendv_epi8(r, doubles_to_low_32_bits(v), outside);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * k), r);
    }
}

// float64 and float32 to 64-bit integers: a 32-bit truncation, sign-extended.
template <bool is_signed>
NURVEL_LOOP float64_to_64_bit_loop(std::byte* d, std::byte const* s, std::uint64_t n) {
    for (std::uint64_t k = 0; k + 4 <= n; k += 4) {
        __m256d const v = _mm256_loadu_pd(reinterpret_cast<double const*>(s + 8 * k));
        __m128i const t = _mm256_cvttpd_epi32(v);
        __m256i r = _mm256_cvtepi32_epi64(t);
        __m128i const outside = indefinite_lanes(t);
        if (!_mm_testz_si128(outside, outside))
            r = _mm256_blendv_epi8(r, is_signed ? doubles_to_int64(v) : doubles_to_uint64(v),
                                   _mm256_cvtepi32_epi64(outside));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 8 * k), r);
    }
}

template <bool is_signed>
NURVEL_LOOP float32_to_64_bit_loop(std::byte* d, std::byte const* s, std::uint64_t n) {
    for (std::uint64_t k = 0; k + 8 <= n; k += 8) {
        __m256 const v = _mm256_loadu_ps(reinterpret_cast<float const*>(s + 4 * k));
        __m256i const t = _mm256_cvttps_epi32(v);
        __m256i a = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(t));
        __m256i b = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(t, 1));
        __m256i const outside = indefinite_lanes(t);
        if (any_lane(outside)) {
            __m256d const low = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
            __m256d const high = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
            a = _mm256_blendv_epi8(a, is_signed ? doubles_to_int64(low) : doubles_to_uint64(low),
                                   _mm256_cvtepi32_epi64(_mm256_castsi256_si128(outside)));
            b = _mm256_blendv_epi8(b, is_signed ? doubles_to_int64(high) : doubles_to_uint64(high),
                                   _mm256_cvtepi32_epi64(_mm256_extracti128_si256(outside, 1)));
        }
        auto* const out = reinterpret_cast<__m256i*>(d + 8 * k);
        _mm256_storeu_si256(out, a);
        _mm256_storeu_si256(out + 1, b);
    }
}

// 64-bit integers to floats: the 32-bit halves as float64, summed with one
// rounding; exact for every uint64.
NURVEL_LOOP_PART __m256d uint64_to_doubles(__m256i u) {
    __m256d const two_52 = _mm256_set1_pd(0x1p52);
    __m256d const two_84 = _mm256_set1_pd(0x1p84);
    __m256i const low_bits = _mm256_and_si256(u, _mm256_set1_epi64x(0xFFFFFFFF));
    __m256d const low = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(low_bits, _mm256_castpd_si256(two_52))), two_52);
    __m256d const high = _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(u, 32), _mm256_castpd_si256(two_84))), two_84);
    return _mm256_add_pd(high, low);
}

// Every int64 likewise, split at bit 48: the high part, signed, placed in the
// significand of 3 * 2^67 (whose unit is 2^16, so 2^48 once shifted), the low
// 48 bits in that of 2^52.
NURVEL_LOOP_PART __m256d int64_to_doubles(__m256i i) {
    __m256i const high = _mm256_blend_epi16(_mm256_srai_epi32(i, 16), _mm256_setzero_si256(), 0x33);
    __m256d const high_value = _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_add_epi64(high, _mm256_castpd_si256(_mm256_set1_pd(0x1.8p68)))),
        _mm256_set1_pd(0x1.8p68 + 0x1p52));
    __m256i const low = _mm256_blend_epi16(i, _mm256_castpd_si256(_mm256_set1_pd(0x1p52)), 0x88);
    return _mm256_add_pd(high_value, _mm256_castsi256_pd(low));
}

// A uint64 as a float64 whose rounding into float32 is the integer's own:
// below 2^53 exact, from there the low 11 bits folded into a sticky bit.
NURVEL_LOOP_PART __m256d uint64_to_doubles_for_float32(__m256i u) {
    __m256d const exact = uint64_to_doubles(u);
    __m256i const wide = _mm256_srli_epi64(u, 53);
    if (!any_lane(wide)) return exact;
    __m256i const dropped = _mm256_and_si256(u, _mm256_set1_epi64x(0x7FF));
    __m256i const sticky = _mm256_andnot_si256(_mm256_cmpeq_epi64(dropped, _mm256_setzero_si256()),
                                               _mm256_set1_epi64x(1));
    __m256d const folded = _mm256_mul_pd(uint64_to_doubles(_mm256_or_si256(_mm256_srli_epi64(u, 11), sticky)),
                                         _mm256_set1_pd(0x1p11));
    return _mm256_blendv_pd(exact, folded, _mm256_castsi256_pd(_mm256_cmpgt_epi64(wide, _mm256_setzero_si256())));
}

NURVEL_LOOP uint64_to_float32_loop(std::byte* d, std::byte const* s, std::uint64_t n) {
    for (std::uint64_t k = 0; k + 4 <= n; k += 4) {
        __m256i const u = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(s + 8 * k));
        _mm_storeu_ps(reinterpret_cast<float*>(d + 4 * k), _mm256_cvtpd_ps(uint64_to_doubles_for_float32(u)));
    }
}

NURVEL_LOOP uint64_to_float64_loop(std::byte* d, std::byte const* s, std::uint64_t n) {
    for (std::uint64_t k = 0; k + 4 <= n; k += 4) {
        __m256d const v = uint64_to_doubles(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(s + 8 * k)));
        _mm256_storeu_pd(reinterpret_cast<double*>(d + 8 * k), v);
    }
}

// int64 to float64 for magnitudes below 2^51 by the significand of
// 1.5 * 2^52; a vector with a lane beyond takes int64_to_doubles.
NURVEL_LOOP_PART __m256d int64_below_2_51_to_doubles(__m256i i) {
    __m256d const magic = _mm256_set1_pd(0x1.8p52);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(i, _mm256_castpd_si256(magic))), magic);
}

NURVEL_LOOP_PART __m256i lanes_beyond_2_51(__m256i i) {
    __m256i const shifted = _mm256_add_epi64(i, _mm256_set1_epi64x(std::int64_t{1} << 51));
    return _mm256_cmpgt_epi64(_mm256_srli_epi64(shifted, 52), _mm256_setzero_si256());
}

NURVEL_LOOP int64_to_float64_loop(std::byte* d, std::byte const* s, std::uint64_t n) {
    for (std::uint64_t k = 0; k + 4 <= n; k += 4) {
        __m256i const i = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(s + 8 * k));
        __m256d r = int64_below_2_51_to_doubles(i);
        __m256i const outside = lanes_beyond_2_51(i);
        if (any_lane(outside)) r = _mm256_blendv_pd(r, int64_to_doubles(i), _mm256_castsi256_pd(outside));
        _mm256_storeu_pd(reinterpret_cast<double*>(d + 8 * k), r);
    }
}

// int64 to float32: exactly a float64 first below 2^51, so the rounding into
// float32 is the only one; beyond, the magnitude as uint64 with its sign put
// back on the float64.
NURVEL_LOOP int64_to_float32_loop(std::byte* d, std::byte const* s, std::uint64_t n) {
    for (std::uint64_t k = 0; k + 4 <= n; k += 4) {
        __m256i const i = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(s + 8 * k));
        __m256d r = int64_below_2_51_to_doubles(i);
        __m256i const outside = lanes_beyond_2_51(i);
        if (any_lane(outside)) {
            __m256i const negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), i);
            __m256i const magnitude = _mm256_sub_epi64(_mm256_xor_si256(i, negative), negative);
            __m256d const wide = _mm256_xor_pd(uint64_to_doubles_for_float32(magnitude),
                                               _mm256_and_pd(_mm256_castsi256_pd(negative), _mm256_set1_pd(-0.0)));
            r = _mm256_blendv_pd(r, wide, _mm256_castsi256_pd(outside));
        }
        _mm_storeu_ps(reinterpret_cast<float*>(d + 4 * k), _mm256_cvtpd_ps(r));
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

bool is_complex(numerical_type type) {
    return type == nt::complex_float16 || type == nt::complex_float32 || type == nt::complex_float64;
}

// Edge values of each source type (of each part of a complex one), as bit
// patterns: for floats NaNs (one signalling), infinities, values beyond 2^31,
// 2^32, 2^63 and 2^64 of either sign, a subnormal and -0; for integers,
// values beyond 2^51 and 2^52, up to the extremes.
std::vector<std::uint64_t> get_edge_bits(numerical_type component) {
    switch (component) {
        case nt::float16:
            return {0x7C01, 0xFD00, 0x7E00, 0x7C00, 0xFC00, 0x0001, 0x8000, 0x7BFF};
        case nt::float32:
            return {0x7FC00000, 0xFFC00001, 0x7F800001, 0x7F800000, 0xFF800000, 0x4F32D05E /* 3e9 */,
                    0x4FA6E49C /* 5.6e9 */, 0xCF32D05E, 0x5F0AC723 /* 1e19 */, 0x5F8AC723 /* 2e19 */, 0xDF0AC723,
                    0x7149F2CA /* 1e30 */, 0x00000001, 0x80000000};
        case nt::float64:
            return {0x7FF8000000000000, 0xFFF8000000000001, 0x7FF0000000000001, 0x7FF0000000000000,
                    0xFFF0000000000000, 0x41E65A0BC0000000 /* 3e9 */, 0x41F4DC9380000000 /* 5.6e9 */,
                    0xC1E65A0BC0000000, 0x4341C37937E08000 /* 1e16 */, 0x43E158E460913D00 /* 1e19 */,
                    0x43F158E460913D00 /* 2e19 */, 0xC3E158E460913D00, 0x7E37E43C8800759C /* 1e300 */,
                    0x47EFFFFFF0000000 /* beyond float32 */, 0x0000000000000001, 0x8000000000000000};
        case nt::int64:
            return {std::uint64_t{1} << 51, static_cast<std::uint64_t>(-(std::int64_t{1} << 51) - 1),
                    (std::uint64_t{1} << 53) + 1, (std::uint64_t{1} << 62) + 12345, std::uint64_t{1} << 63,
                    (std::uint64_t{1} << 63) - 1, static_cast<std::uint64_t>(-(std::int64_t{1} << 60) - 7)};
        default:
            return {std::uint64_t{1} << 52, (std::uint64_t{1} << 53) + 1, std::uint64_t{1} << 63, ~std::uint64_t{0},
                    (std::uint64_t{1} << 60) + 12345, 0x0123456789ABCDEF};
    }
}

// Moderate values of the source's type, as image data holds: -500 to 499.5,
// halves included, for float sources (each part of a complex one), 0 to 10^6
// for integer ones; then the edge values, at places drawn by a fixed
// sequence, edges_per_100000 of them on average.
void fill_source(std::vector<std::byte>& source, numerical_type type, std::uint64_t edges_per_100000) {
    numerical_type const component = type == nt::complex_float16   ? nt::float16
                                     : type == nt::complex_float32 ? nt::float32
                                     : type == nt::complex_float64 ? nt::float64
                                                                   : type;
    std::size_t const size = get_size(component);
    bool const is_float = component == nt::float16 || component == nt::float32 || component == nt::float64;
    std::vector<std::uint64_t> const edges = get_edge_bits(component);
    std::uint64_t state = 0x9E3779B97F4A7C15u;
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
        // xorshift64*
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        std::uint64_t const draw = state * 0x2545F4914F6CDD1Du;
        if ((draw >> 32) % 100000 < edges_per_100000) {
            std::uint64_t const bits = edges[(draw & 0xFFFFFFFF) % edges.size()];
            std::memcpy(at, &bits, size);
        }
    }
}

double get_median(std::vector<double>& values) {
    if (values.empty()) return 0;
    auto const middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

struct loop_case {
    numerical_type file_type;
    numerical_type array_type;
    bool write;
    loop_function loop;
};

void run_case(benchmark::State& state, loop_case c, std::uint64_t side, std::uint64_t edges_per_100000) {
    using clock_type = std::chrono::steady_clock;
    auto const traversal = transfer_bench::make_traversal(side, side, side, c.write);
    std::uint64_t const values = side * side;
    std::vector<std::byte> file(values * get_size(c.file_type));
    std::vector<std::byte> array(values * get_size(c.array_type));
    auto& source = c.write ? array : file;
    auto& destination = c.write ? file : array;
    fill_source(source, c.write ? c.array_type : c.file_type, edges_per_100000);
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
    auto const time_library = [&] {
        auto const start = clock_type::now();
        for (std::uint64_t r = 0; r < repeats; ++r) {
            transfer();
            benchmark::ClobberMemory();
        }
        return std::chrono::duration<double>(clock_type::now() - start).count();
    };
    auto const time_loop = [&] {
        auto const start = clock_type::now();
        for (std::uint64_t r = 0; r < repeats; ++r) {
            c.loop(loop_destination.data(), source.data(), loop_values);
            benchmark::ClobberMemory();
        }
        return std::chrono::duration<double>(clock_type::now() - start).count();
    };
    std::vector<double> to_loop, to_memcpy, loop_to_memcpy;
    bool library_first = true;
    for (auto _ : state) {
        // The library and the loop take turns at going first: at 1024 x 1024
        // the one that runs second finds the source in the last-level cache
        // where the first left it, and the first pays for the write-back of
        // memcpy's lines, worth a tenth of the time here.
        double library = 0;
        double loop = 0;
        if (library_first) {
            library = time_library();
            loop = time_loop();
        } else {
            loop = time_loop();
            library = time_library();
        }
        library_first = !library_first;
        auto const t0 = clock_type::now();
        for (std::uint64_t r = 0; r < repeats; ++r) {
            std::memcpy(copy.data(), baseline.data(), copy.size());
            benchmark::ClobberMemory();
        }
        double const memcpy_time = std::chrono::duration<double>(clock_type::now() - t0).count();
        benchmark::DoNotOptimize(destination.data());
        benchmark::DoNotOptimize(loop_destination.data());
        benchmark::DoNotOptimize(copy.data());
        to_loop.push_back(loop / library);
        to_memcpy.push_back(memcpy_time / library);
        loop_to_memcpy.push_back(memcpy_time / loop);
        state.SetIterationTime(library);
    }
    // Medians of the iterations' ratios: where another process takes the core
    // or the memory for a moment, one iteration is off, not the counter.
    state.counters["ratio_to_memcpy"] = get_median(to_memcpy);
    state.counters["loop_ratio_to_memcpy"] = get_median(loop_to_memcpy);
    state.counters["ratio_to_loop"] = get_median(to_loop);
}

// Named <pair>_beside_loop/<side>/<edges in 100000>, the pair as in
// transfer_bench's other rows.
#define NURVEL_LOOP_BENCH(pair, file, array, write, loop)                                               \
    void pair##_beside_loop(benchmark::State& state) {                                                   \
        run_case(state, {file, array, write, loop}, static_cast<std::uint64_t>(state.range(0)),         \
                 static_cast<std::uint64_t>(state.range(1)));                                            \
    }                                                                                                    \
    BENCHMARK(pair##_beside_loop)                                                                        \
        ->ArgsProduct({{1024, 64}, {0, 100, 1000, 50000}})                                              \
        ->UseManualTime()                                                                                \
        ->Unit(benchmark::kMicrosecond);

// The vector rows of the library.
NURVEL_LOOP_BENCH(read_float16_into_float32, nt::float16, nt::float32, false, float16_to_float32_loop)
NURVEL_LOOP_BENCH(write_float32_into_uint32, nt::uint32, nt::float32, true, float32_to_uint32_loop)
NURVEL_LOOP_BENCH(read_float32_into_uint32, nt::float32, nt::uint32, false, float32_to_uint32_loop)
NURVEL_LOOP_BENCH(read_float64_into_uint32, nt::float64, nt::uint32, false, float64_to_uint32_loop)
NURVEL_LOOP_BENCH(write_float64_into_uint32, nt::uint32, nt::float64, true, float64_to_uint32_loop)
NURVEL_LOOP_BENCH(read_float64_into_int64, nt::float64, nt::int64, false, float64_to_64_bit_loop<true>)
NURVEL_LOOP_BENCH(write_float64_into_int64, nt::int64, nt::float64, true, float64_to_64_bit_loop<true>)
NURVEL_LOOP_BENCH(read_float64_into_uint64, nt::float64, nt::uint64, false, float64_to_64_bit_loop<false>)
NURVEL_LOOP_BENCH(write_float64_into_uint64, nt::uint64, nt::float64, true, float64_to_64_bit_loop<false>)
NURVEL_LOOP_BENCH(read_float32_into_int64, nt::float32, nt::int64, false, float32_to_64_bit_loop<true>)
NURVEL_LOOP_BENCH(write_float32_into_int64, nt::int64, nt::float32, true, float32_to_64_bit_loop<true>)
NURVEL_LOOP_BENCH(read_float32_into_uint64, nt::float32, nt::uint64, false, float32_to_64_bit_loop<false>)
NURVEL_LOOP_BENCH(write_float32_into_uint64, nt::uint64, nt::float32, true, float32_to_64_bit_loop<false>)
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
