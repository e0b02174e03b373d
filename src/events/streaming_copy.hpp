#pragma once
// A copy of a block far larger than the caches, stored past the caches so
// that the destination's lines are not first read in and the caches keep
// what the copy does not touch. Internal.

#include <cstddef>

namespace nurvel {

void copy_streaming(void* destination, void const* source, std::size_t bytes) noexcept;

}  // namespace nurvel
