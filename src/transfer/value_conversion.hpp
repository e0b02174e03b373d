#pragma once
// What one value becomes on its way between two numerical types; the same
// rules in every kernel group.
//
// - Integers to integers keep the low bits (two's complement), never saturate.
// - Integers to floats round once, to nearest with ties to even, from the
//   integer's own width (never through float64); unsigned stays unsigned.
// - Floats to integers truncate toward zero. Where the value does not fit the
//   intermediate integer (NaN, infinities, out of range) the result is that of
//   x86-64's cvttss2si/cvttsd2si: the "integer indefinite" 0x80000000 for a
//   32-bit intermediate, 0x8000000000000000 for a 64-bit one. 8-, 16- and
//   32-bit targets truncate into 32 bits and keep the low bits (so 0 for the
//   8- and 16-bit ones); uint32 truncates into 64 bits and keeps the low 32
//   (so 0); int64 gets 0x8000000000000000; uint64 truncates values from 2^63
//   on as (v - 2^63) and flips bit 63 (so NaN gives 2^63 and +inf 0). The rule
//   is written without undefined behaviour, so vector loops, scalar tails and
//   every compiler agree.
// - Anything to boolean is 1 when it is not equal to zero (NaN gives 1, -0 0).
//   A boolean source is its byte read as an unsigned number.
// - float16 is reached and left through float32; real to complex sets the
//   imaginary part to +0; complex to complex converts each part.

#include <cstdint>
#include <limits>
#include <type_traits>

#include "transfer/half_precision.hpp"
#include "transfer/value_types.hpp"

namespace nurvel {

// Truncation toward zero into a signed intermediate I, with the indefinite
// value for anything that does not fit.
template <typename I, typename F>
inline I truncate_or_indefinite(F value) noexcept {
    constexpr F low = -static_cast<F>(std::uint64_t{1} << (8 * sizeof(I) - 1));
    constexpr F high = static_cast<F>(std::uint64_t{1} << (8 * sizeof(I) - 1));
    return (value >= low && value < high) ? static_cast<I>(value) : std::numeric_limits<I>::min();
}

template <typename T>
inline constexpr bool is_integer_value =
    std::is_integral_v<T> || std::is_same_v<T, boolean_value>;

// A float or double into an integer target.
template <typename Target, typename F>
inline Target truncate_float(F value) noexcept {
    if constexpr (std::is_same_v<Target, std::uint64_t>) {
        constexpr F two_63 = static_cast<F>(std::uint64_t{1} << 63);
        if (value >= two_63)
            return static_cast<std::uint64_t>(truncate_or_indefinite<std::int64_t>(value - two_63)) ^
                   (std::uint64_t{1} << 63);
        return static_cast<std::uint64_t>(truncate_or_indefinite<std::int64_t>(value));
    } else if constexpr (sizeof(Target) == 8 || std::is_same_v<Target, std::uint32_t>) {
        return static_cast<Target>(truncate_or_indefinite<std::int64_t>(value));
    } else {
        return static_cast<Target>(truncate_or_indefinite<std::int32_t>(value));
    }
}

// Exact for every integer, so the rounding of a uint32 into float32 happens
// once, in the addition; the halves are what lets the loop vectorise.
inline float convert_uint32_to_float32(std::uint32_t value) noexcept {
    return static_cast<float>(static_cast<std::int32_t>(value >> 16)) * 65536.0f +
           static_cast<float>(static_cast<std::int32_t>(value & 0xFFFFu));
}

template <typename Target, typename Source>
inline Target convert_value(Source value) noexcept;

// A real (non-complex) source into a real target.
template <typename Target, typename Source>
inline Target convert_real(Source value) noexcept {
    if constexpr (std::is_same_v<Source, boolean_value>) {
        return convert_real<Target>(value.byte);
    } else if constexpr (std::is_same_v<Source, float16_value>) {
        if constexpr (std::is_same_v<Target, float16_value>)
            return value;
        else
            return convert_real<Target>(convert_float16_to_float32(value.bits));
    } else if constexpr (std::is_same_v<Target, Source>) {
        return value;
    } else if constexpr (std::is_same_v<Target, boolean_value>) {
        return boolean_value{static_cast<std::uint8_t>(value != 0)};
    } else if constexpr (std::is_same_v<Target, float16_value>) {
        return float16_value{convert_float32_to_float16(convert_real<float>(value))};
    } else if constexpr (std::is_floating_point_v<Target>) {
        if constexpr (std::is_same_v<Target, float> && std::is_same_v<Source, std::uint32_t>)
            return convert_uint32_to_float32(value);
        else
            return static_cast<Target>(value);
    } else if constexpr (std::is_floating_point_v<Source>) {
        return truncate_float<Target>(value);
    } else {
        return static_cast<Target>(value);
    }
}

template <typename Target, typename Source>
inline Target convert_value(Source value) noexcept {
    if constexpr (is_complex_value<Target>) {
        using component = component_t<Target>;
        if constexpr (is_complex_value<Source>)
            return {convert_real<component>(value.real), convert_real<component>(value.imaginary)};
        else
            return {convert_real<component>(value), component{}};
    } else {
        static_assert(!is_complex_value<Source>, "complex values never go into real ones");
        return convert_real<Target>(value);
    }
}

}  // namespace nurvel
