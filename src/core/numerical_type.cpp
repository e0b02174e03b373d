/*
 * Gives the size in bytes and the name of an element type from two tables indexed by the
 * enumerator's value; a value past their end has size 0 and an empty name, and writes nothing to a
 * stream.
 */
#include <nurvel/numerical_type.hpp>

#include <array>
#include <ostream>

namespace nurvel {
namespace {

// Both tables follow the enumerators' values, and is_known measures this one for both.
constexpr std::array<std::uint64_t, 15> element_sizes{1, 1, 1, 2, 2, 4, 4, 8, 8, 2, 4, 8, 4, 8, 16};
constexpr std::array<char const*, 15> type_names{
    "boolean", "int8",    "uint8",   "int16",           "uint16",          "int32",
    "uint32",  "int64",   "uint64",  "float16",         "float32",         "float64",
    "complex_float16",    "complex_float32",            "complex_float64"};

// Compared as unsigned so that negative values fall outside too.
constexpr bool is_known(numerical_type type) noexcept {
    return static_cast<std::uint32_t>(type) < element_sizes.size();
}

}  // namespace

std::uint64_t get_size(numerical_type type) noexcept {
    return is_known(type) ? element_sizes[static_cast<std::uint32_t>(type)] : 0;
}

char const* to_string(numerical_type type) noexcept {
    return is_known(type) ? type_names[static_cast<std::uint32_t>(type)] : "";
}

std::ostream& operator<<(std::ostream& stream, numerical_type type) {
    if (is_known(type)) stream << to_string(type);
    return stream;
}

}  // namespace nurvel
