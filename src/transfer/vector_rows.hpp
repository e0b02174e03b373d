#pragma once
// Hand-written vector forms of the contiguous native rows whose plain loop the
// compiler vectorises badly: x86 has no AVX2 instruction for the conversion
// itself (float to 64-bit integers, uint64 to float, float16 to float32 with
// signalling NaNs kept), or the rule's range checks cost more than the
// conversion. Each gives the bits of convert_value for every input: a vector
// holding a value outside its fast range gets the rule's result for its lanes
// computed in the vector. Picked at load time by the kernel's contiguous row;
// each returns with the upper halves of the vector registers cleared.
// Internal.

#include <cstddef>
#include <cstdint>

#include "transfer/value_types.hpp"

namespace nurvel {

// The (destination, source) pairs that have a vector row (float32 to float16
// has its own, in float16_rows.hpp, which needs F16C alone).
template <typename Destination, typename Source>
inline constexpr bool has_vector_row = false;
template <>
inline constexpr bool has_vector_row<float, float16_value> = true;
template <>
inline constexpr bool has_vector_row<std::uint32_t, float> = true;
template <>
inline constexpr bool has_vector_row<std::int64_t, float> = true;
template <>
inline constexpr bool has_vector_row<std::uint64_t, float> = true;
template <>
inline constexpr bool has_vector_row<std::uint32_t, double> = true;
template <>
inline constexpr bool has_vector_row<std::int64_t, double> = true;
template <>
inline constexpr bool has_vector_row<std::uint64_t, double> = true;
template <>
inline constexpr bool has_vector_row<float, std::uint64_t> = true;
template <>
inline constexpr bool has_vector_row<double, std::uint64_t> = true;
template <>
inline constexpr bool has_vector_row<double, std::int64_t> = true;
template <>
inline constexpr bool has_vector_row<float, std::int64_t> = true;
template <>
inline constexpr bool has_vector_row<std::int16_t, float> = true;
template <>
inline constexpr bool has_vector_row<std::uint16_t, float> = true;
template <>
inline constexpr bool has_vector_row<float, double> = true;

// True where the processor and the operating system support the vector rows.
bool has_vector_row_instructions() noexcept;

// Converts count values; the two runs must not overlap. Only for the pairs
// of has_vector_row, on a processor for which has_vector_row_instructions().
template <typename Destination, typename Source>
void convert_row_with_vectors(std::byte* destination, std::byte const* source, std::uint64_t count) noexcept;

}  // namespace nurvel
