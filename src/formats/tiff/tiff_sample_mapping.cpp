/*
 * Translates between numerical types and TIFF sample descriptions through a single table. The
 * reverse lookup searches with the same functions that serve the forward direction, so the two can
 * not disagree.
 */
#include "formats/tiff/tiff_sample_mapping.hpp"

#include <array>

namespace nurvel::tiff {
namespace {

constexpr std::uint16_t unsigned_integer = 1;
constexpr std::uint16_t signed_integer = 2;
constexpr std::uint16_t ieee_float = 3;
constexpr std::uint16_t complex_ieee_float = 6;

// Indexed by the type's value minus 1, int8 first; complex_float16 has no
// code, and boolean, outside the table, none either.
constexpr std::array<std::uint16_t, 14> sample_formats = {
    signed_integer, unsigned_integer, signed_integer, unsigned_integer, signed_integer,
    unsigned_integer, signed_integer, unsigned_integer, ieee_float, ieee_float,
    ieee_float, 0, complex_ieee_float, complex_ieee_float,
};

}  // namespace

std::uint16_t get_sample_format(numerical_type type) noexcept {
    auto const value = static_cast<std::int32_t>(type);
    // Keeps the index inside the table, also for the unknown type's -1.
    if (value < 1 || value > 14) return 0;
    return sample_formats[static_cast<std::size_t>(value - 1)];
}

bool has_tiff_sample_format(numerical_type type) noexcept { return get_sample_format(type) != 0; }

std::uint16_t get_bits_per_sample(numerical_type type) noexcept {
    if (!has_tiff_sample_format(type)) return 0;
    return static_cast<std::uint16_t>(8 * get_size(type));
}

numerical_type get_numerical_type(std::uint16_t bits_per_sample, std::uint16_t sample_format) noexcept {
    // A type without a code yields 0 for both its format and its bits, so without this test the
    // pair 0, 0 would match value 12, whose table entry is 0.
    if (sample_format != 0) {
        for (std::int32_t value = 1; value <= 14; ++value) {
            auto const type = static_cast<numerical_type>(value);
            if (get_sample_format(type) == sample_format && get_bits_per_sample(type) == bits_per_sample) return type;
        }
    }
    return static_cast<numerical_type>(-1);
}

}  // namespace nurvel::tiff
