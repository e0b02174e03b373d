#pragma once
// Checks of memory against array descriptors, and the checked arithmetic
// every size computation of the library goes through. Internal.

#include <cstdint>

#include <nurvel/array.hpp>
#include <nurvel/array_descriptor.hpp>

namespace nurvel {

// The one descriptor that empty arrays and default views report.
array_descriptor const& get_default_array_descriptor();

// Bytes of memory that the descriptor's elements reach from the first byte.
std::uint64_t get_required_size(array_descriptor const& descriptor);

void check_array_memory(void const* data, std::uint64_t size, array_descriptor const& descriptor);

// True with the exact result stored, or false with the result untouched.
inline bool checked_add(std::int64_t a, std::int64_t b, std::int64_t& result) noexcept {
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return false;
    result = sum;
    return true;
}

inline bool checked_multiply(std::int64_t a, std::int64_t b, std::int64_t& result) noexcept {
    std::int64_t product;
    if (__builtin_mul_overflow(a, b, &product)) return false;
    result = product;
    return true;
}

// The data pointer of a view, refusing a view without a descriptor.
std::byte* get_initialized_data(array_ref view);
std::byte const* get_initialized_data(const_array_ref view);

}  // namespace nurvel
