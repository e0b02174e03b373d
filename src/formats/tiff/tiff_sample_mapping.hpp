#pragma once
// How a TIFF sample description (BitsPerSample and SampleFormat) maps to the
// library's numerical types and back. Only one-sample pixels are meant; a
// type without a SampleFormat code can not be stored in a TIFF file. Internal.

#include <cstdint>

#include <nurvel/numerical_type.hpp>

namespace nurvel::tiff {

// The type of the pair, or numerical_type(-1) when the pair has none.
numerical_type get_numerical_type(std::uint16_t bits_per_sample, std::uint16_t sample_format) noexcept;

bool has_tiff_sample_format(numerical_type type) noexcept;
// 0 for a type without a code.
std::uint16_t get_sample_format(numerical_type type) noexcept;
// 8 times the element size, or 0 for a type without a code.
std::uint16_t get_bits_per_sample(numerical_type type) noexcept;

}  // namespace nurvel::tiff
