#include "transfer/vector_rows.hpp"

#include <immintrin.h>

#include "transfer/float16_rows.hpp"
#include "transfer/value_conversion.hpp"

namespace nurvel {

// The build without kernel clones is the baseline: its rows are the scalar
// rule throughout, so that its tests (the sanitizer build's) check that rule
// on every length and not only on tails and fallbacks.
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

// The scalar rule for the lanes of one vector.
template <typename Destination, typename Source>
inline void convert_lanes(std::byte* destination, std::byte const* source, std::uint64_t count) noexcept {
    for (std::uint64_t k = 0; k < count; ++k)
        store_value(destination + k * sizeof(Destination),
                    convert_value<Destination>(load_value<Source>(source + k * sizeof(Source))));
}

// Each row below converts one vector per step and folds into a state what
// tells whether every lane was inside its fast range; the state of a block of
// steps is tested once, and a block with a lane outside is converted again by
// the scalar rule (the runs do not overlap, so the source is still there).

// The indefinite integer of the truncating instructions, 0x80000000, marks
// their lanes out of range (and the exact -2^31, which the scalar rule then
// gives too); it is the least int32, so a minimum over the block finds it.
struct truncation_state {
    __m256i least;
};

// The rows whose state is a truncation_state.
struct truncation_row {
    using state = truncation_state;
    [[NURVEL_VECTOR_STEP]] static state start() noexcept { return {_mm256_set1_epi32(0x7FFFFFFF)}; }
    [[NURVEL_VECTOR_STEP]] static bool exact(state s) noexcept {
        __m256i const indefinite = _mm256_cmpeq_epi32(s.least, _mm256_set1_epi32(std::int32_t{-2147483647 - 1}));
        return _mm256_testz_si256(indefinite, indefinite);
    }
};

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

// float32 into uint32 in two tiers. The first is the plain signed
// truncation, exact for -2^31 < v < 2^31, which most data never leaves; its
// indefinite integer marks a block for the second, exact for -2^31 < v < 2^32:
// values from 2^31 up lose 2^31 (exactly) before the truncation and get bit
// 31 back after it, which is the low half of the 64-bit truncation.
template <>
struct vector_row<std::uint32_t, float> : truncation_row {
    static constexpr std::uint64_t width = 8;
    [[NURVEL_VECTOR_STEP]] static void convert(std::byte* destination, std::byte const* source, state& s) noexcept {
        __m256i const truncated = _mm256_cvttps_epi32(_mm256_loadu_ps(reinterpret_cast<float const*>(source)));
        s.least = _mm256_min_epi32(s.least, truncated);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), truncated);
    }
    [[NURVEL_VECTOR_STEP]] static void convert_wider(std::byte* destination, std::byte const* source,
                                                     state& s) noexcept {
        __m256 const values = _mm256_loadu_ps(reinterpret_cast<float const*>(source));
        __m256 const two_31 = _mm256_set1_ps(0x1p31f);
        __m256 const high = _mm256_cmp_ps(values, two_31, _CMP_GE_OQ);
        __m256i const truncated = _mm256_cvttps_epi32(_mm256_sub_ps(values, _mm256_and_ps(high, two_31)));
        s.least = _mm256_min_epi32(s.least, truncated);
        __m256i const bit_31 = _mm256_slli_epi32(_mm256_castps_si256(high), 31);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), _mm256_xor_si256(truncated, bit_31));
    }
};

// float32 into int64 and uint64, exact for -2^31 < v < 2^31: the 32-bit
// truncation, sign-extended.
template <typename Destination>
    requires(sizeof(Destination) == 8)
struct vector_row<Destination, float> : truncation_row {
    static constexpr std::uint64_t width = 8;
    [[NURVEL_VECTOR_STEP]] static void convert(std::byte* destination, std::byte const* source, state& s) noexcept {
        __m256i const truncated = _mm256_cvttps_epi32(_mm256_loadu_ps(reinterpret_cast<float const*>(source)));
        s.least = _mm256_min_epi32(s.least, truncated);
        auto* const out = reinterpret_cast<__m256i*>(destination);
        _mm256_storeu_si256(out, _mm256_cvtepi32_epi64(_mm256_castsi256_si128(truncated)));
        _mm256_storeu_si256(out + 1, _mm256_cvtepi32_epi64(_mm256_extracti128_si256(truncated, 1)));
    }
};

// Rows exact for every input, whose state tells nothing.
struct always_exact_row {
    struct state {};
    [[NURVEL_VECTOR_STEP]] static state start() noexcept { return {}; }
    [[NURVEL_VECTOR_STEP]] static bool exact(state) noexcept { return true; }
};

// float32 into int16 and uint16, exact for every input: the rule keeps the
// low half of the 32-bit truncation, indefinite integer included, which an
// unsigned pack of the masked words gives without saturating.
template <typename Destination>
    requires(sizeof(Destination) == 2)
struct vector_row<Destination, float> : always_exact_row {
    static constexpr std::uint64_t width = 16;
    [[NURVEL_VECTOR_STEP]] static void convert(std::byte* destination, std::byte const* source, state&) noexcept {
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
struct vector_row<float, double> : always_exact_row {
    static constexpr std::uint64_t width = 8;
    [[NURVEL_VECTOR_STEP]] static void convert(std::byte* destination, std::byte const* source, state&) noexcept {
        // Two narrow stores: joining the halves first would take the
        // shuffle port that the conversions need.
        auto const* const in = reinterpret_cast<double const*>(source);
        auto* const out = reinterpret_cast<float*>(destination);
        _mm_storeu_ps(out, _mm256_cvtpd_ps(_mm256_loadu_pd(in)));
        _mm_storeu_ps(out + 4, _mm256_cvtpd_ps(_mm256_loadu_pd(in + 4)));
    }
};

// float64 into int64 and uint64 likewise, four values per step.
template <typename Destination>
struct vector_row<Destination, double> : truncation_row {
    static constexpr std::uint64_t width = 4;
    [[NURVEL_VECTOR_STEP]] static void convert(std::byte* destination, std::byte const* source, state& s) noexcept {
        __m128i const truncated = _mm256_cvttpd_epi32(_mm256_loadu_pd(reinterpret_cast<double const*>(source)));
        s.least = _mm256_min_epi32(s.least, _mm256_castsi128_si256(truncated));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), _mm256_cvtepi32_epi64(truncated));
    }
};

// float64 into uint32, exact for |v| < 2^51: rounding toward zero gives an
// integer that the addition of 1.5 * 2^52 places, exactly, in the low bits of
// the sum's significand, in two's complement; their low halves are the
// element. Neither step depends on the rounding mode, and a subnormal read as
// zero truncates to the same 0.
template <>
struct vector_row<std::uint32_t, double> {
    static constexpr std::uint64_t width = 8;
    struct state {
        __m256d inside;
    };
    [[NURVEL_VECTOR_STEP]] static state start() noexcept { return {_mm256_castsi256_pd(_mm256_set1_epi32(-1))}; }
    [[NURVEL_VECTOR_STEP]] static bool exact(state s) noexcept { return _mm256_movemask_pd(s.inside) == 0xF; }
    [[NURVEL_VECTOR_STEP]] static __m256i truncate(__m256d values, state& s) noexcept {
        __m256d const magic = _mm256_set1_pd(0x1.8p52);
        __m256d const magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), values);
        // Ordered: a NaN lane is outside.
        s.inside = _mm256_and_pd(s.inside, _mm256_cmp_pd(magnitude, _mm256_set1_pd(0x1p51), _CMP_LT_OQ));
        __m256d const whole = _mm256_round_pd(values, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        return _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(whole, magic)), _mm256_castpd_si256(magic));
    }
    [[NURVEL_VECTOR_STEP]] static void convert(std::byte* destination, std::byte const* source, state& s) noexcept {
        auto const* const in = reinterpret_cast<double const*>(source);
        __m256i const even = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
        __m256i const a = _mm256_permutevar8x32_epi32(truncate(_mm256_loadu_pd(in), s), even);
        __m256i const b = _mm256_permutevar8x32_epi32(truncate(_mm256_loadu_pd(in + 4), s), even);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), _mm256_blend_epi32(a, b, 0xF0));
    }
};

// Rows of 64-bit integers whose lanes, or lanes offset by 2^51, must lie
// below 2^52: the state is the OR of them over the block.
struct integer_below_2_52_row {
    static constexpr std::uint64_t width = 4;
    struct state {
        __m256i bits;
    };
    [[NURVEL_VECTOR_STEP]] static state start() noexcept { return {_mm256_setzero_si256()}; }
    [[NURVEL_VECTOR_STEP]] static bool exact(state s) noexcept {
        return _mm256_testz_si256(s.bits, _mm256_set1_epi64x(static_cast<long long>(0xFFF0000000000000u)));
    }
};

// uint64 below 2^52 into float32 and float64: u as the significand of
// 2^52 + u, less 2^52, is u exactly as a float64, which then rounds once into
// float32 by the rounding mode, as the scalar conversion does.
template <typename Destination>
struct vector_row<Destination, std::uint64_t> : integer_below_2_52_row {
    [[NURVEL_VECTOR_STEP]] static void convert(std::byte* destination, std::byte const* source, state& s) noexcept {
        __m256i const value = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(source));
        s.bits = _mm256_or_si256(s.bits, value);
        __m256d const two_52 = _mm256_set1_pd(0x1p52);
        __m256d const x = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(value, _mm256_castpd_si256(two_52))), two_52);
        if constexpr (sizeof(Destination) == 4)
            _mm_storeu_ps(reinterpret_cast<float*>(destination), _mm256_cvtpd_ps(x));
        else
            _mm256_storeu_pd(reinterpret_cast<double*>(destination), x);
    }
};

// int64 from -2^51 up to below 2^51 into float64, exactly: i + 2^51 is
// below 2^52, the significand of 2^52 + 2^51 + i; into float32 that float64
// rounds once, as the uint64 row's does.
template <typename Destination>
struct vector_row<Destination, std::int64_t> : integer_below_2_52_row {
    [[NURVEL_VECTOR_STEP]] static void convert(std::byte* destination, std::byte const* source, state& s) noexcept {
        __m256i const value = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(source));
        __m256i const offset = _mm256_add_epi64(value, _mm256_set1_epi64x(std::int64_t{1} << 51));
        s.bits = _mm256_or_si256(s.bits, offset);
        __m256d const two_52 = _mm256_set1_pd(0x1p52);
        __m256d const placed = _mm256_castsi256_pd(_mm256_or_si256(offset, _mm256_castpd_si256(two_52)));
        __m256d const x = _mm256_sub_pd(placed, _mm256_set1_pd(0x1.8p52));
        if constexpr (sizeof(Destination) == 4)
            _mm_storeu_ps(reinterpret_cast<float*>(destination), _mm256_cvtpd_ps(x));
        else
            _mm256_storeu_pd(reinterpret_cast<double*>(destination), x);
    }
};

// float16 into float32 by F16C, whose widening is exact but quiets a
// signalling NaN (and raises the invalid flag for it): a block holding one
// takes the scalar rule, which keeps it signalling.
template <>
struct vector_row<float, float16_value> {
    static constexpr std::uint64_t width = 16;
    static constexpr bool masks_exceptions = true;
    struct state {
        __m256i signalling;
    };
    [[NURVEL_VECTOR_STEP]] static state start() noexcept { return {_mm256_setzero_si256()}; }
    [[NURVEL_VECTOR_STEP]] static bool exact(state s) noexcept {
        return _mm256_testz_si256(s.signalling, s.signalling);
    }
    [[NURVEL_VECTOR_STEP]] static void convert(std::byte* destination, std::byte const* source, state& s) noexcept {
        __m256i const words = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(source));
        // The signalling NaNs, magnitudes 0x7C01 to 0x7DFF, moved by 0x03FF
        // to 0x8000 to 0x81FE: the only magnitudes that become less than
        // 0x81FF as signed words (the quiet NaNs become 0x81FF to 0x83FE,
        // every other magnitude stays positive). One compare for 16 words.
        __m256i const moved = _mm256_add_epi16(_mm256_and_si256(words, _mm256_set1_epi16(0x7FFF)),
                                               _mm256_set1_epi16(0x03FF));
        s.signalling = _mm256_or_si256(
            s.signalling, _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<short>(0x81FF)), moved));
        // Converted before the check, so the row runs with the environment
        // saved (see masks_exceptions); the scalar rule overwrites the block.
        auto* const out = reinterpret_cast<float*>(destination);
        _mm256_storeu_ps(out, _mm256_cvtph_ps(_mm256_castsi256_si128(words)));
        _mm256_storeu_ps(out + 8, _mm256_cvtph_ps(_mm256_extracti128_si256(words, 1)));
    }
};

// A row may have a second tier, convert_wider: slower, but exact over a wider
// range, it is tried on a block that the first could not convert before the
// scalar rule.
template <typename Row>
inline constexpr bool has_wider_tier = requires(std::byte* d, std::byte const* s, typename Row::state& t) {
    Row::convert_wider(d, s, t);
};

// Converts steps vectors by the first tier or the wider one; true where every
// lane was inside that tier's range.
template <typename Row, bool wider>
[[NURVEL_VECTOR_STEP]] inline bool convert_block(std::byte* destination, std::byte const* source,
                                                 std::uint64_t steps) noexcept {
    auto state = Row::start();
    for (std::uint64_t j = 0; j < steps; ++j) {
        std::byte* const d = destination + j * Row::width * sizeof(typename Row::destination_type);
        std::byte const* const s = source + j * Row::width * sizeof(typename Row::source_type);
        if constexpr (wider)
            Row::convert_wider(d, s, state);
        else
            Row::convert(d, s, state);
    }
    return Row::exact(state);
}

template <typename Destination, typename Source>
struct vector_row_of : vector_row<Destination, Source> {
    using destination_type = Destination;
    using source_type = Source;
};

// A block that the first tier cannot convert goes to the wider one, if any,
// then to the scalar rule.
template <typename Row>
[[NURVEL_VECTOR_STEP]] inline void convert_block_by_tiers(std::byte* destination, std::byte const* source,
                                                          std::uint64_t steps) noexcept {
    if (convert_block<Row, false>(destination, source, steps)) [[likely]]
        return;
    if constexpr (has_wider_tier<Row>)
        if (convert_block<Row, true>(destination, source, steps)) return;
    convert_lanes<typename Row::destination_type, typename Row::source_type>(destination, source, steps * Row::width);
}

template <typename Destination, typename Source>
[[gnu::target("avx2,f16c")]] void convert_vector_row(std::byte* destination, std::byte const* source,
                                                     std::uint64_t count) noexcept {
    using row = vector_row_of<Destination, Source>;
    constexpr std::uint64_t width = row::width;
    constexpr std::uint64_t block_steps = 4;
    [[maybe_unused]] unsigned const status = masks_exceptions<row> ? _mm_getcsr() : 0u;
    if constexpr (masks_exceptions<row>) _mm_setcsr(status | 0x1F80u);
    std::uint64_t k = 0;
    for (; k + block_steps * width <= count; k += block_steps * width)
        convert_block_by_tiers<row>(destination + k * sizeof(Destination), source + k * sizeof(Source), block_steps);
    for (; k + width <= count; k += width)
        convert_block_by_tiers<row>(destination + k * sizeof(Destination), source + k * sizeof(Source), 1);
    if constexpr (masks_exceptions<row>) _mm_setcsr(status);
    convert_lanes<Destination, Source>(destination + k * sizeof(Destination), source + k * sizeof(Source), count - k);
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
