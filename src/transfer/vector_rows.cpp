#include "transfer/vector_rows.hpp"

#include <immintrin.h>

#include <type_traits>

#include "transfer/float16_rows.hpp"
#include "transfer/value_conversion.hpp"

namespace nurvel {

// The build without kernel clones is the baseline: its rows are the scalar
// rule throughout, so that its tests (the sanitizer build's) check that rule
// on every length and not only on tails.
bool has_vector_row_instructions() noexcept {
#if defined(NURVEL_NO_KERNEL_CLONES)
    return false;
#else
    static bool const available = has_float16_instructions() && __builtin_cpu_supports("avx2");
    return available;
#endif
}

namespace {

// The steps of a row are inlined into it: a call per vector would cost as much
// as the conversion.
#define NURVEL_VECTOR_STEP gnu::always_inline, gnu::target("avx2,f16c")

// The scalar rule, for the values after the last whole vector.
template <typename Destination, typename Source>
inline void convert_lanes(std::byte* destination, std::byte const* source, std::uint64_t count) noexcept {
    for (std::uint64_t k = 0; k < count; ++k)
        store_value(destination + k * sizeof(Destination),
                    convert_value<Destination>(load_value<Source>(source + k * sizeof(Source))));
}

// Each row converts a vector by a fast form, exact over the range that nearly
// all data keep to, and tells whether a lane fell outside it. Such a vector
// gets the rule's result for its lanes computed in the vector, by a slower
// form exact for every input, before it is stored: an edge value costs the
// one vector that holds it a few instructions, wherever it falls.
//
// The truncating instructions give the "integer indefinite" 0x80000000 for
// a lane out of their range, which marks it (the exact -2^31 too, which the
// exact form then gives as well).
[[NURVEL_VECTOR_STEP]] inline bool has_indefinite(__m256i truncated) noexcept {
    __m256i const indefinite = _mm256_cmpeq_epi32(truncated, _mm256_set1_epi32(std::int32_t{-2147483647 - 1}));
    return !_mm256_testz_si256(indefinite, indefinite);
}

[[NURVEL_VECTOR_STEP]] inline bool has_indefinite(__m128i truncated) noexcept {
    __m128i const indefinite = _mm_cmpeq_epi32(truncated, _mm_set1_epi32(std::int32_t{-2147483647 - 1}));
    return !_mm_testz_si128(indefinite, indefinite);
}

// The exact forms work on the bits: a float is its significand, with the
// leading one, shifted by its exponent. A variable shift by a count that is
// negative (taken as unsigned) or beyond the lane gives 0, so one left and
// one right shift, ORed, place the significand for every exponent, and
// zeros, subnormals, infinities and NaNs need no case of their own.

// float32 values truncated toward zero into 64 bits, the low 32 of them:
// beyond 2^55 in magnitude, and for infinities and NaNs (whose indefinite
// 64-bit integer has low half 0), nothing is left in them.
[[NURVEL_VECTOR_STEP]] inline __m256i truncate_to_low_32_bits(__m256 values) noexcept {
    __m256i const bits = _mm256_castps_si256(values);
    __m256i const exponent = _mm256_srli_epi32(_mm256_slli_epi32(bits, 1), 24);
    __m256i const significand =
        _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007FFFFF)), _mm256_set1_epi32(0x00800000));
    __m256i const unit = _mm256_set1_epi32(150);  // the exponent of a significand read as an integer
    __m256i const magnitude = _mm256_or_si256(_mm256_sllv_epi32(significand, _mm256_sub_epi32(exponent, unit)),
                                              _mm256_srlv_epi32(significand, _mm256_sub_epi32(unit, exponent)));
    __m256i const negative = _mm256_srai_epi32(bits, 31);
    return _mm256_sub_epi32(_mm256_xor_si256(magnitude, negative), negative);
}

// float64 values truncated toward zero into int64, the indefinite
// 0x8000000000000000 from 2^63 in magnitude up and for NaNs.
[[NURVEL_VECTOR_STEP]] inline __m256i truncate_to_int64(__m256d values) noexcept {
    __m256i const bits = _mm256_castpd_si256(values);
    __m256i const exponent = _mm256_srli_epi64(_mm256_slli_epi64(bits, 1), 53);
    __m256i const significand = _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000FFFFFFFFFFFFF)),
                                                _mm256_set1_epi64x(0x0010000000000000));
    __m256i const unit = _mm256_set1_epi64x(1075);
    __m256i const magnitude = _mm256_or_si256(_mm256_sllv_epi64(significand, _mm256_sub_epi64(exponent, unit)),
                                              _mm256_srlv_epi64(significand, _mm256_sub_epi64(unit, exponent)));
    __m256i const negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), bits);
    __m256i const value = _mm256_sub_epi64(_mm256_xor_si256(magnitude, negative), negative);
    __m256i const outside = _mm256_cmpgt_epi64(exponent, _mm256_set1_epi64x(1085));
    return _mm256_blendv_epi8(value, _mm256_set1_epi64x(std::int64_t{-9223372036854775807 - 1}), outside);
}

// The same into uint64: from 2^63 up (an ordered compare, so not NaN) the
// value less 2^63, exactly, with bit 63 flipped after the truncation.
[[NURVEL_VECTOR_STEP]] inline __m256i truncate_to_uint64(__m256d values) noexcept {
    __m256d const two_63 = _mm256_set1_pd(0x1p63);
    __m256d const high = _mm256_cmp_pd(values, two_63, _CMP_GE_OQ);
    __m256i const truncated = truncate_to_int64(_mm256_sub_pd(values, _mm256_and_pd(high, two_63)));
    return _mm256_xor_si256(truncated, _mm256_slli_epi64(_mm256_castpd_si256(high), 63));
}

// An integer below 2^52 placed in the significand of 2^52 (or of the given
// power above it), less that power: the integer as a float64, exactly.
[[NURVEL_VECTOR_STEP]] inline __m256d place_below_2_52(__m256i integer, double power) noexcept {
    __m256d const base = _mm256_set1_pd(power);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(integer, _mm256_castpd_si256(base))), base);
}

// Every uint64 as the nearest float64: its high half times 2^32 and its low
// half are exact, and their sum is the one rounding.
[[NURVEL_VECTOR_STEP]] inline __m256d convert_uint64_to_float64(__m256i values) noexcept {
    __m256d const high = place_below_2_52(_mm256_srli_epi64(values, 32), 0x1p84);
    __m256d const low = place_below_2_52(_mm256_and_si256(values, _mm256_set1_epi64x(0xFFFFFFFF)), 0x1p52);
    return _mm256_add_pd(high, low);
}

// Every int64 likewise, split at bit 48: the high 16 bits, signed, land in
// the significand of 3 * 2^67, whose unit is 2^16, as a multiple of 2^48
// (the arithmetic shift by 16 of the upper 32 bits, the low 32 cleared), and
// the low 48 bits in that of 2^52.
[[NURVEL_VECTOR_STEP]] inline __m256d convert_int64_to_float64(__m256i values) noexcept {
    __m256i const high = _mm256_blend_epi16(_mm256_srai_epi32(values, 16), _mm256_setzero_si256(), 0x33);
    __m256d const base = _mm256_set1_pd(0x1.8p68);
    __m256d const high_value = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(high, _mm256_castpd_si256(base))),
                                             _mm256_set1_pd(0x1.8p68 + 0x1p52));
    __m256i const low = _mm256_blend_epi16(values, _mm256_castpd_si256(_mm256_set1_pd(0x1p52)), 0x88);
    return _mm256_add_pd(high_value, _mm256_castsi256_pd(low));
}

// A magnitude of 2^36 or more as a float64 whose rounding into float32 is
// the magnitude's own, in every rounding mode: its low 12 bits are dropped
// and the lowest kept bit set where any of them was (rounding to odd), which
// leaves at least 24 + 2 significant bits and the value between the same two
// float32 neighbours.
[[NURVEL_VECTOR_STEP]] inline __m256d round_to_odd_for_float32(__m256i magnitude) noexcept {
    __m256i const dropped_zero =
        _mm256_cmpeq_epi64(_mm256_and_si256(magnitude, _mm256_set1_epi64x(0xFFF)), _mm256_setzero_si256());
    __m256i const odd = _mm256_or_si256(_mm256_srli_epi64(magnitude, 12),
                                        _mm256_andnot_si256(dropped_zero, _mm256_set1_epi64x(1)));
    return _mm256_mul_pd(place_below_2_52(odd, 0x1p52), _mm256_set1_pd(0x1p12));
}

// True where some lane's top 12 bits are not all zero.
[[NURVEL_VECTOR_STEP]] inline bool has_lane_from_2_52(__m256i values) noexcept {
    return !_mm256_testz_si256(values, _mm256_set1_epi64x(static_cast<long long>(0xFFF0000000000000u)));
}

// All ones in the lanes whose top 12 bits are zero.
[[NURVEL_VECTOR_STEP]] inline __m256d get_lanes_below_2_52(__m256i values) noexcept {
    return _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_srli_epi64(values, 52), _mm256_setzero_si256()));
}

// A row whose instructions could raise a flag (or trap) where the scalar rule
// does not sets masks_exceptions: it then runs with every exception masked and
// the register put back afterwards, leaving the caller's flags and masks as
// they were.
template <typename Destination, typename Source>
struct vector_row;

template <typename Row>
inline constexpr bool masks_exceptions = false;
template <typename Row>
    requires(Row::masks_exceptions)
inline constexpr bool masks_exceptions<Row> = true;

// float32 into uint32: the signed truncation, exact for -2^31 < v < 2^31.
template <>
struct vector_row<std::uint32_t, float> {
    static constexpr std::uint64_t width = 8;
    [[NURVEL_VECTOR_STEP]] static void convert(std::byte* destination, std::byte const* source) noexcept {
        __m256 const values = _mm256_loadu_ps(reinterpret_cast<float const*>(source));
        __m256i truncated = _mm256_cvttps_epi32(values);
        if (has_indefinite(truncated)) [[unlikely]]
            truncated = truncate_to_low_32_bits(values);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), truncated);
    }
};

// float32 into int64 and uint64: the 32-bit truncation, sign-extended, exact
// for -2^31 < v < 2^31; a vector outside is widened (exactly) and truncated
// as float64 values are.
template <typename Destination>
    requires(sizeof(Destination) == 8)
struct vector_row<Destination, float> {
    static constexpr std::uint64_t width = 8;
    [[NURVEL_VECTOR_STEP]] static __m256i truncate_exactly(__m128 values) noexcept {
        if constexpr (std::is_signed_v<Destination>)
            return truncate_to_int64(_mm256_cvtps_pd(values));
        else
            return truncate_to_uint64(_mm256_cvtps_pd(values));
    }
    [[NURVEL_VECTOR_STEP]] static void convert(std::byte* destination, std::byte const* source) noexcept {
        __m256 const values = _mm256_loadu_ps(reinterpret_cast<float const*>(source));
        __m256i const truncated = _mm256_cvttps_epi32(values);
        __m256i low = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(truncated));
        __m256i high = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(truncated, 1));
        if (has_indefinite(truncated)) [[unlikely]] {
            low = truncate_exactly(_mm256_castps256_ps128(values));
            high = truncate_exactly(_mm256_extractf128_ps(values, 1));
        }
        auto* const out = reinterpret_cast<__m256i*>(destination);
        _mm256_storeu_si256(out, low);
        _mm256_storeu_si256(out + 1, high);
    }
};

// float32 into int16 and uint16, exact for every input: the rule keeps the
// low half of the 32-bit truncation, indefinite integer included, which an
// unsigned pack of the masked words gives without saturating.
template <typename Destination>
    requires(sizeof(Destination) == 2)
struct vector_row<Destination, float> {
    static constexpr std::uint64_t width = 16;
    [[NURVEL_VECTOR_STEP]] static void convert(std::byte* destination, std::byte const* source) noexcept {
        auto const* const in = reinterpret_cast<float const*>(source);
        __m256i const low_half = _mm256_set1_epi32(0xFFFF);
        __m256i const a = _mm256_and_si256(_mm256_cvttps_epi32(_mm256_loadu_ps(in)), low_half);
        __m256i const b = _mm256_and_si256(_mm256_cvttps_epi32(_mm256_loadu_ps(in + 8)), low_half);
        // The pack interleaves the halves by 128-bit lane; the permute puts
        // them back in order.
        __m256i const packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), packed);
    }
};

// float64 into float32, exact for every input: one rounding by the rounding
// mode, a signalling NaN quieted, as the scalar conversion does.
template <>
struct vector_row<float, double> {
    static constexpr std::uint64_t width = 8;
    [[NURVEL_VECTOR_STEP]] static void convert(std::byte* destination, std::byte const* source) noexcept {
        // Two narrow stores: joining the halves first would take the
        // shuffle port that the conversions need.
        auto const* const in = reinterpret_cast<double const*>(source);
        auto* const out = reinterpret_cast<float*>(destination);
        _mm_storeu_ps(out, _mm256_cvtpd_ps(_mm256_loadu_pd(in)));
        _mm_storeu_ps(out + 4, _mm256_cvtpd_ps(_mm256_loadu_pd(in + 4)));
    }
};

// float64 into int64 and uint64: the 32-bit truncation, sign-extended.
template <typename Destination>
    requires(sizeof(Destination) == 8)
struct vector_row<Destination, double> {
    static constexpr std::uint64_t width = 4;
    [[NURVEL_VECTOR_STEP]] static void convert(std::byte* destination, std::byte const* source) noexcept {
        __m256d const values = _mm256_loadu_pd(reinterpret_cast<double const*>(source));
        __m128i const truncated = _mm256_cvttpd_epi32(values);
        __m256i result = _mm256_cvtepi32_epi64(truncated);
        if (has_indefinite(truncated)) [[unlikely]] {
            if constexpr (std::is_signed_v<Destination>)
                result = truncate_to_int64(values);
            else
                result = truncate_to_uint64(values);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), result);
    }
};

// float64 into uint32: the 32-bit truncation, whose bits are those of the
// 64-bit one within its range; outside it, the low halves of the 64-bit one.
template <>
struct vector_row<std::uint32_t, double> {
    static constexpr std::uint64_t width = 8;
    [[NURVEL_VECTOR_STEP]] static __m128i truncate_exactly(__m256d values) noexcept {
        __m256i const even = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
        return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(truncate_to_int64(values), even));
    }
    [[NURVEL_VECTOR_STEP]] static void convert(std::byte* destination, std::byte const* source) noexcept {
        auto const* const in = reinterpret_cast<double const*>(source);
        __m256d const a = _mm256_loadu_pd(in);
        __m256d const b = _mm256_loadu_pd(in + 4);
        __m256i truncated =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm256_cvttpd_epi32(a)), _mm256_cvttpd_epi32(b), 1);
        if (has_indefinite(truncated)) [[unlikely]]
            truncated = _mm256_inserti128_si256(_mm256_castsi128_si256(truncate_exactly(a)), truncate_exactly(b), 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), truncated);
    }
};

// uint64 into float64 by convert_uint64_to_float64, a few instructions more
// than a fast form would take, and none for a mend; so its cost is the same
// whatever the values. Into float32, below 2^52: u as the significand of
// 2^52 + u, less 2^52, is u exactly as a float64, which then rounds once
// into float32 by the rounding mode, as the scalar conversion does.
template <typename Destination>
struct vector_row<Destination, std::uint64_t> {
    static constexpr std::uint64_t width = 4;
    [[NURVEL_VECTOR_STEP]] static void convert(std::byte* destination, std::byte const* source) noexcept {
        __m256i const values = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(source));
        if constexpr (sizeof(Destination) == 8) {
            _mm256_storeu_pd(reinterpret_cast<double*>(destination), convert_uint64_to_float64(values));
        } else {
            __m256d x = place_below_2_52(values, 0x1p52);
            if (has_lane_from_2_52(values)) [[unlikely]]
                x = _mm256_blendv_pd(round_to_odd_for_float32(values), x, get_lanes_below_2_52(values));
            _mm_storeu_ps(reinterpret_cast<float*>(destination), _mm256_cvtpd_ps(x));
        }
    }
};

// int64 from -2^51 up to below 2^51 into float64, exactly: i + 2^51 is
// below 2^52, the significand of 2^52 + 2^51 + i; into float32 that float64
// rounds once, as the uint64 row's does. Outside, into float32 the magnitude
// is rounded to odd and the sign put back, which changes nothing of the
// rounding: it takes the signed value in every mode.
template <typename Destination>
struct vector_row<Destination, std::int64_t> {
    static constexpr std::uint64_t width = 4;
    [[NURVEL_VECTOR_STEP]] static void convert(std::byte* destination, std::byte const* source) noexcept {
        __m256i const values = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(source));
        __m256i const offset = _mm256_add_epi64(values, _mm256_set1_epi64x(std::int64_t{1} << 51));
        __m256i const placed = _mm256_or_si256(offset, _mm256_castpd_si256(_mm256_set1_pd(0x1p52)));
        __m256d x = _mm256_sub_pd(_mm256_castsi256_pd(placed), _mm256_set1_pd(0x1.8p52));
        if (has_lane_from_2_52(offset)) [[unlikely]] {
            if constexpr (sizeof(Destination) == 8) {
                x = convert_int64_to_float64(values);
            } else {
                __m256i const negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), values);
                __m256i const magnitude = _mm256_sub_epi64(_mm256_xor_si256(values, negative), negative);
                __m256d const sign = _mm256_and_pd(_mm256_castsi256_pd(negative), _mm256_set1_pd(-0.0));
                __m256d const rounded = _mm256_or_pd(round_to_odd_for_float32(magnitude), sign);
                x = _mm256_blendv_pd(rounded, x, get_lanes_below_2_52(offset));
            }
        }
        if constexpr (sizeof(Destination) == 4)
            _mm_storeu_ps(reinterpret_cast<float*>(destination), _mm256_cvtpd_ps(x));
        else
            _mm256_storeu_pd(reinterpret_cast<double*>(destination), x);
    }
};

// float16 into float32 by F16C, whose widening is exact but quiets a
// signalling NaN (and raises the invalid flag for it): the quiet bit is
// cleared again in those lanes, in every vector, which costs less than a test
// whose branch would go wrong wherever signalling NaNs are frequent.
template <>
struct vector_row<float, float16_value> {
    static constexpr std::uint64_t width = 16;
    static constexpr bool masks_exceptions = true;
    [[NURVEL_VECTOR_STEP]] static __m256 widen(__m128i words, __m128i signalling) noexcept {
        __m256i const quiet_bit = _mm256_and_si256(_mm256_cvtepi16_epi32(signalling), _mm256_set1_epi32(0x00400000));
        return _mm256_andnot_ps(_mm256_castsi256_ps(quiet_bit), _mm256_cvtph_ps(words));
    }
    [[NURVEL_VECTOR_STEP]] static void convert(std::byte* destination, std::byte const* source) noexcept {
        __m256i const words = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(source));
        // The signalling NaNs, magnitudes 0x7C01 to 0x7DFF, moved by 0x03FF
        // to 0x8000 to 0x81FE: the only magnitudes that become less than
        // 0x81FF as signed words (the quiet NaNs become 0x81FF to 0x83FE,
        // every other magnitude stays positive). One compare for 16 words.
        __m256i const moved = _mm256_add_epi16(_mm256_and_si256(words, _mm256_set1_epi16(0x7FFF)),
                                               _mm256_set1_epi16(0x03FF));
        __m256i const signalling = _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<short>(0x81FF)), moved);
        auto* const out = reinterpret_cast<float*>(destination);
        _mm256_storeu_ps(out, widen(_mm256_castsi256_si128(words), _mm256_castsi256_si128(signalling)));
        _mm256_storeu_ps(out + 8, widen(_mm256_extracti128_si256(words, 1), _mm256_extracti128_si256(signalling, 1)));
    }
};

template <typename Destination, typename Source>
[[gnu::target("avx2,f16c")]] void convert_vector_row(std::byte* destination, std::byte const* source,
                                                     std::uint64_t count) noexcept {
    using row = vector_row<Destination, Source>;
    constexpr std::uint64_t width = row::width;
    [[maybe_unused]] unsigned const status = masks_exceptions<row> ? _mm_getcsr() : 0u;
    if constexpr (masks_exceptions<row>) _mm_setcsr(status | 0x1F80u);
    // Four vectors a turn, each tested on its own: a test of a whole block
    // would be cheaper while no lane is outside, but then its second pass
    // would cost far more branches that go wrong, which, where memory bounds
    // the row, also throw away the loads in flight.
    constexpr std::uint64_t turn = 4 * width;
    std::uint64_t k = 0;
    for (; k + turn <= count; k += turn)
        for (std::uint64_t j = k; j < k + turn; j += width)
            row::convert(destination + j * sizeof(Destination), source + j * sizeof(Source));
    for (; k + width <= count; k += width)
        row::convert(destination + k * sizeof(Destination), source + k * sizeof(Source));
    if constexpr (masks_exceptions<row>) _mm_setcsr(status);
    convert_lanes<Destination, Source>(destination + k * sizeof(Destination), source + k * sizeof(Source), count - k);
    // The code that runs next may be legacy SSE code, which pays for upper
    // halves left in use. The compiler clears them only where a 256-bit
    // register was written: a row whose 256-bit instructions all take memory
    // and give 128 bits (float64 into float32) would return without it.
    _mm256_zeroupper();
}

#undef NURVEL_VECTOR_STEP

}  // namespace

// Only a call: a definition of its own with the target attribute would be
// taken by the compiler for another version of the declared function.
template <typename Destination, typename Source>
void convert_row_with_vectors(std::byte* destination, std::byte const* source, std::uint64_t count) noexcept {
    convert_vector_row<Destination, Source>(destination, source, count);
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
template void convert_row_with_vectors<float, std::int64_t>(std::byte*, std::byte const*, std::uint64_t) noexcept;
template void convert_row_with_vectors<std::int16_t, float>(std::byte*, std::byte const*, std::uint64_t) noexcept;
template void convert_row_with_vectors<std::uint16_t, float>(std::byte*, std::byte const*, std::uint64_t) noexcept;
template void convert_row_with_vectors<float, double>(std::byte*, std::byte const*, std::uint64_t) noexcept;

}  // namespace nurvel
