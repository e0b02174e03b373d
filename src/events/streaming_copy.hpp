#pragma once
// A copy of a block far larger than the caches, stored past the caches so
// that the destination's lines are not first read in and the caches keep
// what the copy does not touch; and the same for counts held narrower than
// the 32-bit counts they are copied into. Internal.

#include <cstddef>
#include <cstdint>

namespace nurvel {

void copy_streaming(void* destination, void const* source, std::size_t bytes) noexcept;

void widen_streaming(std::uint32_t* destination, std::uint16_t const* source, std::size_t count) noexcept;
void widen_streaming(std::uint32_t* destination, std::uint8_t const* source, std::size_t count) noexcept;

}  // namespace nurvel
