#pragma once
// The library's one pair of conversions between IEEE binary16 and binary32.
// Both are pure functions of their argument, independent of the rounding mode
// and the exception flags, so every kernel group gets the same bits.

#include <bit>
#include <cstdint>

namespace nurvel {

// All ones when the condition holds, else zero. Masks rather than branches or
// ternaries, which the vectoriser does not always if-convert.
inline std::uint32_t select_mask(bool condition) noexcept { return std::uint32_t{0} - condition; }

inline std::uint32_t select_bits(bool condition, std::uint32_t when_true, std::uint32_t when_false) noexcept {
    std::uint32_t const mask = select_mask(condition);
    return (when_true & mask) | (when_false & ~mask);
}

// Exact for every input: NaNs keep their sign and payload, signalling ones stay
// signalling, subnormal halves become normal floats. Selects instead of
// branches so that the kernels' loops vectorise.
inline float convert_float16_to_float32(std::uint16_t h) noexcept {
    std::uint32_t const sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t const magnitude = h & 0x7FFFu;
    std::uint32_t const exponent = magnitude & 0x7C00u;
    // Rebias the exponent from 15 to 127; infinities and NaNs go to 255.
    std::uint32_t const shifted = magnitude << 13;
    std::uint32_t const normal = shifted + 0x38000000u + (select_mask(exponent == 0x7C00u) & 0x38000000u);
    // A subnormal half is magnitude * 2^-24; both steps are exact, so no
    // rounding mode or flush setting can change the result.
    std::uint32_t const subnormal =
        std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<std::int32_t>(magnitude)) * 0x1p-24f);
    return std::bit_cast<float>(sign | select_bits(exponent == 0, subnormal, normal));
}

// Round to nearest, ties to even, overflow to infinity; NaNs come out quiet.
// Integer operations only, so no floating-point state is read or changed;
// every case is computed and one selected, so that the loops vectorise.
inline std::uint16_t convert_float32_to_float16(float value) noexcept {
    std::uint32_t const x = std::bit_cast<std::uint32_t>(value);
    std::uint32_t const a = x & 0x7FFFFFFFu;
    std::uint32_t const s = (x >> 16) & 0x8000u;

    std::uint32_t const nan = 0x7E00u | ((a >> 13) & 0x01FFu);

    // Normal halves: rebias the exponent from 127 to 15 and round the 13
    // dropped bits to nearest, ties to even, by adding 0xFFF plus the kept
    // lowest bit; a carry runs into the exponent, up to infinity at 65520.
    std::uint32_t const normal = (a - 0x38000000u + 0xFFFu + ((a >> 13) & 1u)) >> 13;

    // Halves below 2^-14: the 24-bit significand shifted right by 14 to 24
    // places, rounded the same way. Clamping the shift at 25 turns everything
    // below 2^-25 into zero (2^-25 itself ties to the even zero); the clamp at
    // 1 only keeps the unused lanes of larger values defined.
    std::int32_t const unclamped_shift = 126 - static_cast<std::int32_t>(a >> 23);
    std::uint32_t const shift =
        static_cast<std::uint32_t>(unclamped_shift > 25 ? 25 : (unclamped_shift < 1 ? 1 : unclamped_shift));
    std::uint32_t const m = (a & 0x7FFFFFu) | 0x800000u;
    std::uint32_t const subnormal = (m + ((1u << (shift - 1)) - 1u) + ((m >> shift) & 1u)) >> shift;

    std::uint32_t magnitude = select_bits(a >= 0x38800000u, normal, subnormal);
    magnitude = select_bits(a >= 0x47800000u, 0x7C00u, magnitude);
    magnitude = select_bits(a > 0x7F800000u, nan, magnitude);
    return static_cast<std::uint16_t>(s | magnitude);
}

}  // namespace nurvel
