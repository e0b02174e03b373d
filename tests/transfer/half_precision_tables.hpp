#pragma once
// The table form of float16 widening (offset, exponent and mantissa tables),
// kept beside the tests as a second, independent definition to hold the
// library's conversion against.

#include <array>
#include <bit>
#include <cstdint>

namespace nurvel {

namespace half_precision_tables {

constexpr std::array<std::uint16_t, 64> make_offset_table() {
    std::array<std::uint16_t, 64> table{};
    for (unsigned i = 0; i < 64; ++i) table[i] = (i == 0 || i == 32) ? 0 : 1024;
    return table;
}

constexpr std::array<std::uint32_t, 64> make_exponent_table() {
    std::array<std::uint32_t, 64> table{};
    for (std::uint32_t i = 1; i < 31; ++i) table[i] = i << 23;
    table[31] = 0x47800000u;
    table[32] = 0x80000000u;
    for (std::uint32_t i = 33; i < 63; ++i) table[i] = 0x80000000u + ((i - 32) << 23);
    table[63] = 0xC7800000u;
    return table;
}

constexpr std::array<std::uint32_t, 2048> make_mantissa_table() {
    std::array<std::uint32_t, 2048> table{};
    for (std::uint32_t i = 1; i < 1024; ++i) {
        // Subnormal halves become normal floats: shift the fraction up to the
        // leading one and take the exponent down by as much.
        std::uint32_t m = i << 13;
        std::uint32_t e = 0;
        while ((m & 0x00800000u) == 0) {
            m <<= 1;
            e -= 0x00800000u;
        }
        m &= ~0x00800000u;
        table[i] = m | (e + 0x38800000u);
    }
    for (std::uint32_t i = 1024; i < 2048; ++i) table[i] = 0x38000000u + ((i - 1024) << 13);
    return table;
}

inline constexpr std::array<std::uint16_t, 64> float16_offset_table = make_offset_table();
inline constexpr std::array<std::uint32_t, 64> float16_exponent_table = make_exponent_table();
inline constexpr std::array<std::uint32_t, 2048> float16_mantissa_table = make_mantissa_table();

}  // namespace half_precision_tables

// The published table method, which the library's arithmetic form must match
// for every word.
inline float convert_float16_to_float32_by_tables(std::uint16_t h) noexcept {
    using namespace half_precision_tables;
    unsigned const high = h >> 10;
    return std::bit_cast<float>(float16_mantissa_table[float16_offset_table[high] + (h & 0x3FFu)] +
                                float16_exponent_table[high]);
}

}  // namespace nurvel
