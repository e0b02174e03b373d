#pragma once
// Short names of the element types, so that tables of worked values read as
// the types they name (a test brings them in with a using-directive).

#include <nurvel/numerical_type.hpp>

namespace nurvel::transfer_test::numerical_type_names {

inline constexpr auto boolean = numerical_type::boolean;
inline constexpr auto int8 = numerical_type::int8;
inline constexpr auto uint8 = numerical_type::uint8;
inline constexpr auto int16 = numerical_type::int16;
inline constexpr auto uint16 = numerical_type::uint16;
inline constexpr auto int32 = numerical_type::int32;
inline constexpr auto uint32 = numerical_type::uint32;
inline constexpr auto int64 = numerical_type::int64;
inline constexpr auto uint64 = numerical_type::uint64;
inline constexpr auto float16 = numerical_type::float16;
inline constexpr auto float32 = numerical_type::float32;
inline constexpr auto float64 = numerical_type::float64;
inline constexpr auto complex_float16 = numerical_type::complex_float16;
inline constexpr auto complex_float32 = numerical_type::complex_float32;
inline constexpr auto complex_float64 = numerical_type::complex_float64;

}  // namespace nurvel::transfer_test::numerical_type_names
