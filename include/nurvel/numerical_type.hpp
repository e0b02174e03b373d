#pragma once
// The element type of an array or of the values in an image file.

#include <cstdint>
#include <iosfwd>

#include <nurvel/export.hpp>

namespace nurvel {

// Stored in a fixed 32 bits so that -1 (a descriptor without a type) and any
// other out-of-range value survive a round trip through files and casts.
enum class numerical_type : std::int32_t {
    boolean = 0,
    int8 = 1,
    uint8 = 2,
    int16 = 3,
    uint16 = 4,
    int32 = 5,
    uint32 = 6,
    int64 = 7,
    uint64 = 8,
    float16 = 9,
    float32 = 10,
    float64 = 11,
    complex_float16 = 12,
    complex_float32 = 13,
    complex_float64 = 14,
};

// Bytes of one element; 0 for any value outside the enumeration.
NURVEL_API std::uint64_t get_size(numerical_type type) noexcept;

// The enumerator's name; "" (never null) for any value outside the enumeration.
NURVEL_API char const* to_string(numerical_type type) noexcept;

// Writes the name; writes nothing for a value outside the enumeration.
NURVEL_API std::ostream& operator<<(std::ostream& stream, numerical_type type);

}  // namespace nurvel
