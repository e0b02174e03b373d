#pragma once
// float32 to float16 is the one conversion whose plain loop the compiler
// vectorises badly; processors with F16C convert eight values in one
// instruction, with the same bits as convert_float32_to_float16 for every
// input, whatever the rounding mode and flush settings, and leave the
// floating-point exception flags as they found them. Internal.

#include <cstddef>
#include <cstdint>

namespace nurvel {

bool has_float16_instructions() noexcept;

// The source and destination runs must not overlap.
void convert_float32_to_float16_row_with_f16c(std::byte* destination, std::byte const* source,
                                              std::uint64_t count) noexcept;

}  // namespace nurvel
