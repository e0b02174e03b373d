#include "transfer/vector_rows.hpp"

#include <immintrin.h>

#include "transfer/float16_rows.hpp"
#include "transfer/value_conversion.hpp"

namespace nurvel {

bool has_vector_row_instructions() noexcept {
    static bool const available = has_float16_instructions() && __builtin_cpu_supports("avx2");
    return available;
}

namespace {

// The scalar rule for the lanes of one vector.
template <typename Destination, typename Source>
inline void convert_lanes(std::byte* destination, std::byte const* source, std::uint64_t count) noexcept {
    for (std::uint64_t k = 0; k < count; ++k)
        store_value(destination + k * sizeof(Destination),
                    convert_value<Destination>(load_value<Source>(source + k * sizeof(Source))));
}

// Four float64 values truncated toward zero to 64-bit integers, exact where
// every |v| < 2^51: rounding toward zero gives an integer that the addition of
// 1.5 * 2^52 places, exactly, in the low bits of the sum's significand, in two's
// complement. Neither step depends on the rounding mode, and a subnormal read
// as zero truncates to the same 0. False where a lane is out of that range or
// NaN.
[[gnu::target("avx2")]] inline bool truncate_doubles(__m256d values, __m256i& result) noexcept {
    __m256d const magic = _mm256_set1_pd(0x1.8p52);
    __m256d const limit = _mm256_set1_pd(0x1p51);
    __m256d const magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), values);
    // Ordered: a NaN lane is out of range.
    __m256d const inside = _mm256_cmp_pd(magnitude, limit, _CMP_LT_OQ);
    __m256d const whole = _mm256_round_pd(values, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    result = _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(whole, magic)), _mm256_castpd_si256(magic));
    return _mm256_movemask_pd(inside) == 0xF;
}

// Eight float32 values truncated toward zero, as the low 32 bits of the
// 64-bit truncation and a mask of the lanes from 2^31 up, exact where every
// value is in -2^31 < v < 2^32: those from 2^31 up lose 2^31 (exactly) before
// the truncation and get bit 31 back after it. The instruction's own invalid
// result, 0x80000000, marks a lane outside (and -2^31 itself, which the scalar
// rule then gives).
[[gnu::target("avx2")]] inline bool truncate_floats(__m256 values, __m256i& low, __m256i& high_lanes) noexcept {
    __m256 const two_31 = _mm256_set1_ps(0x1p31f);
    __m256 const high = _mm256_cmp_ps(values, two_31, _CMP_GE_OQ);
    __m256i const truncated = _mm256_cvttps_epi32(_mm256_sub_ps(values, _mm256_and_ps(high, two_31)));
    __m256i const indefinite = _mm256_set1_epi32(std::int32_t{-2147483647 - 1});
    high_lanes = _mm256_castps_si256(high);
    low = _mm256_xor_si256(truncated, _mm256_and_si256(high_lanes, indefinite));
    return _mm256_testz_si256(_mm256_cmpeq_epi32(truncated, indefinite), _mm256_cmpeq_epi32(truncated, indefinite));
}

// The 64-bit truncation of four lanes of truncate_floats: sign-extended below
// 2^31, zero-extended from 2^31 up.
[[gnu::target("avx2")]] inline __m256i widen_truncation(__m128i low, __m128i high_lanes) noexcept {
    __m256i const extended = _mm256_cvtepi32_epi64(low);
    __m256i const upper_halves = _mm256_slli_epi64(_mm256_cvtepi32_epi64(high_lanes), 32);
    return _mm256_andnot_si256(upper_halves, extended);
}

template <typename Destination, typename Source>
struct vector_row;

// float32 into uint32, int64 and uint64: for values inside the fast range
// all three are the low bits of the 64-bit truncation.
template <typename Destination>
struct vector_row<Destination, float> {
    static constexpr std::uint64_t width = 8;
    [[gnu::target("avx2")]] static bool convert(std::byte* destination, std::byte const* source) noexcept {
        __m256i low, high_lanes;
        bool const exact = truncate_floats(_mm256_loadu_ps(reinterpret_cast<float const*>(source)), low, high_lanes);
        if (!exact) return false;
        if constexpr (sizeof(Destination) == 4) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), low);
        } else {
            auto* const out = reinterpret_cast<__m256i*>(destination);
            _mm256_storeu_si256(out, widen_truncation(_mm256_castsi256_si128(low), _mm256_castsi256_si128(high_lanes)));
            _mm256_storeu_si256(out + 1, widen_truncation(_mm256_extracti128_si256(low, 1),
                                                          _mm256_extracti128_si256(high_lanes, 1)));
        }
        return true;
    }
};

// float64 into uint32, int64 and uint64, the low bits of the 64-bit
// truncation likewise.
template <typename Destination>
struct vector_row<Destination, double> {
    static constexpr std::uint64_t width = 8;
    [[gnu::target("avx2")]] static bool convert(std::byte* destination, std::byte const* source) noexcept {
        auto const* const in = reinterpret_cast<double const*>(source);
        __m256i first, second;
        bool const exact = truncate_doubles(_mm256_loadu_pd(in), first) & truncate_doubles(_mm256_loadu_pd(in + 4), second);
        if (!exact) return false;
        if constexpr (sizeof(Destination) == 4) {
            // The low halves of the eight lanes, in order.
            __m256i const even = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
            __m256i const a = _mm256_permutevar8x32_epi32(first, even);
            __m256i const b = _mm256_permutevar8x32_epi32(second, even);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), _mm256_blend_epi32(a, b, 0xF0));
        } else {
            auto* const out = reinterpret_cast<__m256i*>(destination);
            _mm256_storeu_si256(out, first);
            _mm256_storeu_si256(out + 1, second);
        }
        return true;
    }
};

// uint64 below 2^52 into float32 and float64: the integer as the significand
// of 2^52 + u, less 2^52, is u exactly as a float64, which then rounds once
// into float32 by the rounding mode, as the scalar conversion does.
template <typename Destination>
struct vector_row<Destination, std::uint64_t> {
    static constexpr std::uint64_t width = 8;
    [[gnu::target("avx2")]] static bool convert(std::byte* destination, std::byte const* source) noexcept {
        auto const* const in = reinterpret_cast<__m256i const*>(source);
        __m256i const a = _mm256_loadu_si256(in);
        __m256i const b = _mm256_loadu_si256(in + 1);
        __m256i const top_bits = _mm256_set1_epi64x(static_cast<long long>(0xFFF0000000000000u));
        if (!_mm256_testz_si256(_mm256_or_si256(a, b), top_bits)) return false;
        __m256d const two_52 = _mm256_set1_pd(0x1p52);
        __m256d const x = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(a, _mm256_castpd_si256(two_52))), two_52);
        __m256d const y = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(b, _mm256_castpd_si256(two_52))), two_52);
        if constexpr (sizeof(Destination) == 4) {
            auto* const out = reinterpret_cast<float*>(destination);
            _mm_storeu_ps(out, _mm256_cvtpd_ps(x));
            _mm_storeu_ps(out + 4, _mm256_cvtpd_ps(y));
        } else {
            auto* const out = reinterpret_cast<double*>(destination);
            _mm256_storeu_pd(out, x);
            _mm256_storeu_pd(out + 4, y);
        }
        return true;
    }
};

// int64 of magnitude below 2^51 into float64, exactly: i + 1.5 * 2^52 as the
// significand of that number, less it.
template <>
struct vector_row<double, std::int64_t> {
    static constexpr std::uint64_t width = 4;
    [[gnu::target("avx2")]] static bool convert(std::byte* destination, std::byte const* source) noexcept {
        __m256i const value = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(source));
        __m256i const offset = _mm256_add_epi64(value, _mm256_set1_epi64x(std::int64_t{1} << 51));
        __m256i const top_bits = _mm256_set1_epi64x(static_cast<long long>(0xFFF0000000000000u));
        if (!_mm256_testz_si256(offset, top_bits)) return false;
        __m256d const magic = _mm256_set1_pd(0x1.8p52);
        __m256i const placed = _mm256_add_epi64(value, _mm256_castpd_si256(magic));
        _mm256_storeu_pd(reinterpret_cast<double*>(destination), _mm256_sub_pd(_mm256_castsi256_pd(placed), magic));
        return true;
    }
};

// float16 into float32 by F16C, whose widening is exact but quiets a
// signalling NaN (and raises the invalid flag for it): a vector holding one
// takes the scalar rule, which keeps it signalling.
template <>
struct vector_row<float, float16_value> {
    static constexpr std::uint64_t width = 8;
    [[gnu::target("avx2,f16c")]] static bool convert(std::byte* destination, std::byte const* source) noexcept {
        __m128i const words = _mm_loadu_si128(reinterpret_cast<__m128i const*>(source));
        __m128i const magnitude = _mm_and_si128(words, _mm_set1_epi16(0x7FFF));
        // 0x7C01 to 0x7DFF: all-ones exponent, quiet bit clear, payload not zero.
        __m128i const signalling = _mm_and_si128(_mm_cmpgt_epi16(magnitude, _mm_set1_epi16(0x7C00)),
                                                 _mm_cmplt_epi16(magnitude, _mm_set1_epi16(0x7E00)));
        if (!_mm_testz_si128(signalling, signalling)) return false;
        _mm256_storeu_ps(reinterpret_cast<float*>(destination), _mm256_cvtph_ps(words));
        return true;
    }
};

}  // namespace

template <typename Destination, typename Source>
[[gnu::target("avx2,f16c")]] void convert_row_with_vectors(std::byte* destination, std::byte const* source,
                                                           std::uint64_t count) noexcept {
    using row = vector_row<Destination, Source>;
    constexpr std::uint64_t width = row::width;
    std::uint64_t k = 0;
    for (; k + width <= count; k += width) {
        std::byte* const d = destination + k * sizeof(Destination);
        std::byte const* const s = source + k * sizeof(Source);
        if (!row::convert(d, s)) convert_lanes<Destination, Source>(d, s, width);
    }
    convert_lanes<Destination, Source>(destination + k * sizeof(Destination), source + k * sizeof(Source), count - k);
}

template void convert_row_with_vectors<float, float16_value>(std::byte*, std::byte const*, std::uint64_t) noexcept;
template void convert_row_with_vectors<std::uint32_t, float>(std::byte*, std::byte const*, std::uint64_t) noexcept;
template void convert_row_with_vectors<std::int64_t, float>(std::byte*, std::byte const*, std::uint64_t) noexcept;
template void convert_row_with_vectors<std::uint64_t, float>(std::byte*, std::byte const*, std::uint64_t) noexcept;
template void convert_row_with_vectors<std::uint32_t, double>(std::byte*, std::byte const*, std::uint64_t) noexcept;
template void convert_row_with_vectors<std::int64_t, double>(std::byte*, std::byte const*, std::uint64_t) noexcept;
template void convert_row_with_vectors<std::uint64_t, double>(std::byte*, std::byte const*, std::uint64_t) noexcept;
template void convert_row_with_vectors<float, std::uint64_t>(std::byte*, std::byte const*, std::uint64_t) noexcept;
template void convert_row_with_vectors<double, std::uint64_t>(std::byte*, std::byte const*, std::uint64_t) noexcept;
template void convert_row_with_vectors<double, std::int64_t>(std::byte*, std::byte const*, std::uint64_t) noexcept;

}  // namespace nurvel
