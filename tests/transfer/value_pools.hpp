/*
 * Turns a numerical type into a list of elements as raw bytes, ready to be placed in a buffer and
 * converted. Until the last step a value is a bit pattern in a 64-bit integer, whatever its width,
 * so the same functions serve floats, integers and the parts of complex numbers. make_value_pool
 * resolves the component type, get_component_values collects the patterns for it, and make_value
 * writes them out as bytes.
 */
#pragma once
// Values of each numerical type that conversions get wrong first: zeros of
// both signs, the edges of every integer width, ties of every rounding, the
// 2^31 / 2^32 / 2^63 / 2^64 boundaries of truncation, NaNs (signalling too),
// infinities, subnormals and out-of-range magnitudes; plus a few random bit
// patterns.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "transfer/reference_conversion.hpp"

namespace nurvel::transfer_test {

using value_bytes = std::vector<std::byte>;

// The 32 bits are zero-extended, so f32(1.0f) is 0x3F800000 with an empty upper half.
constexpr std::uint64_t f32(float value) { return std::bit_cast<std::uint32_t>(value); }
constexpr std::uint64_t f64(double value) { return std::bit_cast<std::uint64_t>(value); }

// 0x477FF000 is 65520, halfway between the largest float16, 65504, and 65536, so rounding to even
// gives infinity, while 0x477FEFFF just below gives 65504. 0x33000000 is 2^-25, a tie that goes to
// zero; 0x33000001 goes up to 2^-24. 0x3F801000 is 1 + 2^-11 and ties down to 1, but 0x3F803000
// ties up to 1 + 2^-9.
inline std::vector<std::uint64_t> get_float32_values() {
    return {0x00000000, 0x80000000, f32(1.0f), f32(-1.0f), f32(2.9f), f32(-2.9f), f32(200.0f), f32(300.7f),
            f32(70000.0f), f32(40000.0f), f32(-1.5f), f32(3e9f),
            0x4F000000,  // 2^31
            0xCF000000,  // -2^31
            0x4EFFFFFF, 0xCEFFFFFF, 0xCF000001,
            0x4F800000,  // 2^32
            0x4F7FFFFF,
            0x5F000000,  // 2^63
            0xDF000000, 0x5EFFFFFF, 0xDF000001,
            0x5F800000,  // 2^64
            0x5F7FFFFF, 0x5F800001, f32(1e30f), f32(-1e30f), f32(1e10f), f32(-1e10f), f32(5e9f), f32(-3e9f),
            f32(1e19f), f32(-1e19f),
            0x7FC00000, 0xFFC00000, 0x7F800001, 0x7FA00000, 0xFFFFFFFF, 0x7FBFFFFF, 0xFF800001,  // NaNs
            0x7F800000, 0xFF800000,                                                               // infinities
            0x00000001, 0x807FFFFF, 0x00800000, 0x7F7FFFFF, 0xFF7FFFFF,  // subnormals, extremes
            f32(65504.0f), 0x477FEFFF, 0x477FF000, f32(65536.0f), f32(-65520.0f),
            0x4B800000, 0x4B800001,  // 16777216, 16777218
            f32(0.1f), f32(0.5f), f32(-0.5f), f32(0.99999f), f32(-0.99999f), f32(127.5f), f32(128.0f),
            f32(255.9f), f32(256.0f), f32(-128.5f), f32(-129.0f), f32(32767.9f), f32(32768.0f), f32(-32769.0f),
            f32(65535.5f), f32(65536.5f),
            0x38800000, 0x33800000, 0x33000000, 0x33000001, 0xB3000000, 0x387FFFFF, 0x32FFFFFF,  // float16 edges
            0x3F801000, 0x3F803000, 0x3F801001};
}

// Some entries tell a direct narrowing from one through float32: 65519.999999 rounds to 65504 in
// float16, but float32 makes it 65520 first, which then becomes infinity. The NaN
// 0x7FF0000000000001 has only its lowest fraction bit set, so a narrowing that merely shifts the
// fraction would turn it into infinity.
inline std::vector<std::uint64_t> get_float64_values() {
    return {f64(0.0), f64(-0.0), f64(1.0), f64(-1.0), f64(2.9), f64(-2.9), f64(200.0), f64(300.7),
            f64(70000.0), f64(40000.0), f64(-1.5), f64(3e9),
            f64(2147483648.0), f64(-2147483648.0), f64(2147483647.5), f64(2147483647.0), f64(-2147483648.5),
            f64(-2147483649.0), f64(4294967295.7), f64(4294967296.0), f64(-4294967295.0), f64(1e10), f64(-1e10),
            0x43DFFFFFFFFFFFFF,  // largest below 2^63
            f64(9223372036854775808.0), f64(-9223372036854775808.0),
            0xC3E0000000000001,  // just below -2^63
            0x43EFFFFFFFFFFFFF,  // largest below 2^64
            f64(18446744073709551616.0), f64(1e19), f64(-1e19), f64(1e30), f64(-1e30), f64(1e300), f64(-1e300),
            f64(1e39), f64(-1e39),
            0x47EFFFFFF0000000,  // halfway between the largest float32 and 2^128
            0x47EFFFFFEFFFFFFF, f64(1e-46), f64(-1e-46),
            0x3690000000000000,  // 2^-150
            0x3698000000000000,  // 3 * 2^-151
            0x7FF8000000000000, 0xFFF8000000000000, 0x7FF4000000000000, 0x7FF0000000000001,
            0xFFFFFFFFFFFFFFFF, 0x7FF00000FFFFFFFF,                  // NaNs
            0x7FF0000000000000, 0xFFF0000000000000,                  // infinities
            0x0000000000000001, 0x800FFFFFFFFFFFFF, 0x7FEFFFFFFFFFFFFF,  // subnormals, largest
            f64(16777217.0), f64(16777219.0), f64(65520.0), f64(65519.999999), f64(65504.0), f64(0.1),
            f64(127.5), f64(255.5), f64(32767.5), f64(65535.5), f64(-128.5), f64(-32768.5),
            f64(6.103515625e-05), f64(2.98023223876953125e-08), 0x3E60000000000001};
}

// 0x57FF and 0x5800 are 127.9375 and 128, either side of the int8 limit; 0x5BFF and 0x5C00 are
// 255.875 and 256, which do the same for uint8.
inline std::vector<std::uint64_t> get_float16_values() {
    return {0x0000, 0x8000, 0x3C00, 0xBC00, 0x4170, 0xC170, 0x5A40, 0x5CB2, 0x7BFF, 0xFBFF, 0x7C00, 0xFC00,
            0x7C01, 0x7E00, 0xFE00, 0x7FFF, 0xFFFF, 0x7D00, 0xFD01, 0x0001, 0x8001, 0x03FF, 0x0400, 0x3800,
            0xB800, 0x57FF, 0x5800, 0x5BFF, 0x5C00, 0xD800, 0xD808, 0x7800, 0x77FF, 0xF800, 0xF801, 0x3555,
            0x2E66, 0x6400};
}

// 0x1000001000000001 is 2^60 + 2^36 + 1, where float32 steps by 2^37. Directly it lies just above
// a tie and rounds up; float64 drops the final 1, leaving a tie that goes down to 2^60.
inline std::vector<std::uint64_t> get_integer_candidates() {
    std::vector<std::uint64_t> values = {0, 1, 2, 3, 127, 128, 200, 255, 256, 300, 32767, 32768, 40000, 65535,
                                         65536, 70000, 16777215, 16777216, 16777217, 16777218, 16777219,
                                         33554435, 0x7FFFFFC0, 0x7FFFFFFF, 0x80000000, 0x80000001, 3000000000,
                                         0xFFFFFF7F, 0xFFFFFF80, 0xFFFFFFFF, 0x100000000, 0x20000000000001,
                                         0x1000001000000001,  // rounds differently through float64
                                         0x7FFFFF8000000000, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000,
                                         0x8000000000000001, 0x8000008000000000, 0x8000008000000001,
                                         0xFFFFFF7FFFFFFFFF, 0xFFFFFF8000000000, 0xFFFFFFFFFFFFFFFF};
    // The cast works modulo 2^64, so -2 becomes 0xFFFFFFFFFFFFFFFE, and its low bytes still read
    // as -2 in a narrower signed type.
    for (std::int64_t negative : {-2LL, -127LL, -128LL, -129LL, -200LL, -32768LL, -32769LL, -65536LL,
                                  -16777217LL, -16777219LL, -2147483648LL, -2147483649LL, -9007199254740993LL,
                                  -0x1000001000000001LL})
        values.push_back(static_cast<std::uint64_t>(negative));
    return values;
}

// Values of one real (component) type as bit patterns.
inline std::vector<std::uint64_t> get_component_values(numerical_type type) {
    std::vector<std::uint64_t> values;
    // The seed comes from the enumerator, so a type gets the same patterns on every run until the
    // enum is renumbered.
    std::mt19937_64 random(static_cast<std::uint64_t>(type) * 7919 + 1);
    switch (type) {
        // Returns early, so this list keeps its repeats and gets neither random patterns nor a
        // mask.
        case numerical_type::boolean: return {0, 1, 2, 255, 128, 1, 0, 3};
        case numerical_type::float16: values = get_float16_values(); break;
        case numerical_type::float32: values = get_float32_values(); break;
        case numerical_type::float64: values = get_float64_values(); break;
        // Complex types would land here too, so callers must pass the component type, as
        // make_value_pool does.
        default: values = get_integer_candidates(); break;
    }
    for (int i = 0; i < 8; ++i) values.push_back(random());
    std::uint64_t const mask = reference::get_mask(reference::get_component_size(type));
    std::vector<std::uint64_t> distinct;
    std::set<std::uint64_t> seen;
    // Candidates can collapse once cut to the type: under a mask of 0xFF, 256 becomes 0, which was
    // already seen. The set only detects repeats; the vector keeps the order of first appearance,
    // which decides the pairs in make_value_pool.
    for (auto value : values)
        if (seen.insert(value & mask).second) distinct.push_back(value & mask);
    return distinct;
}

// second is ignored unless the type is complex; then it follows directly behind first.
inline value_bytes make_value(numerical_type type, std::uint64_t first, std::uint64_t second = 0) {
    std::size_t const size = reference::get_component_size(type);
    value_bytes bytes(reference::get_element_size(type));
    reference::store_component(bytes.data(), first, size);
    if (reference::is_complex(type)) reference::store_component(bytes.data() + size, second, size);
    return bytes;
}

// Elements of any type; complex ones pair differing values of their component type.
inline std::vector<value_bytes> make_value_pool(numerical_type type) {
    auto const components = get_component_values(reference::get_component_type(type));
    std::vector<value_bytes> pool;
    // Index 0 is paired with 3 and index 1 with 10, wrapping past the end. For complex_float32 the
    // first element is therefore 0 with -1.
    for (std::size_t i = 0; i < components.size(); ++i)
        pool.push_back(make_value(type, components[i], components[(i * 7 + 3) % components.size()]));
    return pool;
}

}  // namespace nurvel::transfer_test
