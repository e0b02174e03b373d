#pragma once
// The C++ types that stand for each numerical type inside the kernels, and
// the one dispatch from a numerical type to them.

#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include <nurvel/numerical_type.hpp>

namespace nurvel {

// A boolean element is a byte; a byte holding 2 is read as 2, so it is never
// a C++ bool.
struct boolean_value {
    std::uint8_t byte;
};

// A binary16 value kept as its bits: no arithmetic is done on it directly.
struct float16_value {
    std::uint16_t bits;
};

template <typename Component>
struct complex_value {
    Component real;
    Component imaginary;
};

template <typename T>
inline constexpr bool is_complex_value = false;
template <typename C>
inline constexpr bool is_complex_value<complex_value<C>> = true;

template <typename T>
inline constexpr bool is_float_value = std::is_same_v<T, float16_value> || std::is_floating_point_v<T>;

template <typename T>
struct component_of {
    using type = T;
};
template <typename C>
struct component_of<complex_value<C>> {
    using type = C;
};
template <typename T>
using component_t = typename component_of<T>::type;

static_assert(sizeof(boolean_value) == 1 && sizeof(float16_value) == 2);
static_assert(sizeof(complex_value<float16_value>) == 4 && sizeof(complex_value<double>) == 16);

// Loads and stores go through memcpy: file values may lie at any byte address
// (an MRC file's values start after a header of any length) and are not C++
// objects of the value type.
template <typename T>
inline T load_value(void const* address) noexcept {
    T value;
    std::memcpy(&value, address, sizeof(T));
    return value;
}

template <typename T>
inline void store_value(void* address, T value) noexcept {
    std::memcpy(address, &value, sizeof(T));
}

template <typename T>
inline T reverse_bytes(T value) noexcept {
    if constexpr (is_complex_value<T>) {
        return {reverse_bytes(value.real), reverse_bytes(value.imaginary)};
    } else if constexpr (sizeof(T) == 1) {
        return value;
    } else if constexpr (sizeof(T) == 2) {
        return std::bit_cast<T>(__builtin_bswap16(std::bit_cast<std::uint16_t>(value)));
    } else if constexpr (sizeof(T) == 4) {
        return std::bit_cast<T>(__builtin_bswap32(std::bit_cast<std::uint32_t>(value)));
    } else {
        static_assert(sizeof(T) == 8);
        return std::bit_cast<T>(__builtin_bswap64(std::bit_cast<std::uint64_t>(value)));
    }
}

template <typename T>
struct value_type_tag {
    using type = T;
};

// Calls body with the tag of the C++ type that the numerical type names.
template <typename Body>
inline decltype(auto) dispatch_numerical_type(numerical_type type, Body&& body) {
    switch (type) {
        case numerical_type::boolean: return body(value_type_tag<boolean_value>{});
        case numerical_type::int8: return body(value_type_tag<std::int8_t>{});
        case numerical_type::uint8: return body(value_type_tag<std::uint8_t>{});
        case numerical_type::int16: return body(value_type_tag<std::int16_t>{});
        case numerical_type::uint16: return body(value_type_tag<std::uint16_t>{});
        case numerical_type::int32: return body(value_type_tag<std::int32_t>{});
        case numerical_type::uint32: return body(value_type_tag<std::uint32_t>{});
        case numerical_type::int64: return body(value_type_tag<std::int64_t>{});
        case numerical_type::uint64: return body(value_type_tag<std::uint64_t>{});
        case numerical_type::float16: return body(value_type_tag<float16_value>{});
        case numerical_type::float32: return body(value_type_tag<float>{});
        case numerical_type::float64: return body(value_type_tag<double>{});
        case numerical_type::complex_float16: return body(value_type_tag<complex_value<float16_value>>{});
        case numerical_type::complex_float32: return body(value_type_tag<complex_value<float>>{});
        case numerical_type::complex_float64: return body(value_type_tag<complex_value<double>>{});
    }
    throw std::invalid_argument("dispatch_numerical_type: The numerical type is unknown.");
}

}  // namespace nurvel
