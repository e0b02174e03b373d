// Contiguous real rows into complex ones convert their real parts as a real
// row, a chunk at a time, and then put them beside zero imaginary parts; a
// float64 into uint32 goes through 32-bit steps so that its loop vectorises.
// Both must keep the bits of converting one value at a time: over rows long
// enough to cross every chunk boundary and a vector loop's tail, in both byte
// orders, and where source and destination share memory.

#include <nurvel/numerical_type.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "transfer/unsigned_file_rows.hpp"

namespace nurvel {
namespace {

using transfer_test::direction;
using transfer_test::value_bytes;

constexpr numerical_type complex_types[] = {numerical_type::complex_float16, numerical_type::complex_float32,
                                            numerical_type::complex_float64};

std::vector<numerical_type> get_real_types() {
    std::vector<numerical_type> types;
    for (auto type : reference::all_types)
        if (type != numerical_type::complex_float16 && type != numerical_type::complex_float32 &&
            type != numerical_type::complex_float64)
            types.push_back(type);
    return types;
}

// The pool of a type repeated to count values: the longest chunk of real
// parts is 2048 float16 values, so 4099 crosses two boundaries and ends in a
// part chunk.
std::vector<value_bytes> get_long_row(numerical_type type, std::size_t count) {
    auto const pool = transfer_test::make_value_pool(type);
    std::vector<value_bytes> values;
    while (values.size() < count) values.insert(values.end(), pool.begin(), pool.end());
    values.resize(count);
    return values;
}

TEST(real_complex_rows, equal_the_reference_over_rows_longer_than_a_chunk) {
    for (auto complex_type : complex_types)
        for (auto real_type : get_real_types()) {
            SCOPED_TRACE(std::string(to_string(real_type)) + " and " + to_string(complex_type));
            auto const values = get_long_row(real_type, 4099);
            transfer_test::expect_every_value(complex_type, real_type, direction::writing, values);
            // boolean is an array type only.
            if (real_type != numerical_type::boolean)
                transfer_test::expect_every_value(real_type, complex_type, direction::reading, values);
        }
}

TEST(real_complex_rows, equal_the_reference_for_every_float16_word) {
    auto const words = transfer_test::get_every_pattern(numerical_type::float16);
    for (auto complex_type : complex_types) {
        SCOPED_TRACE(to_string(complex_type));
        transfer_test::expect_every_value(complex_type, numerical_type::float16, direction::writing, words);
        transfer_test::expect_every_value(numerical_type::float16, complex_type, direction::reading, words);
    }
}

TEST(real_complex_rows, convert_one_value_at_a_time_where_source_and_destination_overlap) {
    std::vector<numerical_type> const complex(std::begin(complex_types), std::end(complex_types));
    auto const real = get_real_types();
    for (auto file_type : complex_types) {
        SCOPED_TRACE(to_string(file_type));
        transfer_test::expect_one_value_at_a_time_under_overlap(file_type, real);
    }
    for (auto file_type : real) {
        if (file_type == numerical_type::boolean) continue;
        SCOPED_TRACE(to_string(file_type));
        transfer_test::expect_one_value_at_a_time_under_overlap(file_type, complex);
    }
}

// Around every edge the 32-bit steps could get wrong (2^31, 2^32, 2^52, 2^53,
// 2^63, halves, both signs) a few ulps either way, then random bit patterns
// and random integers with fractions of every magnitude up to 2^64.
std::vector<value_bytes> get_float64_truncation_values() {
    std::vector<value_bytes> values = transfer_test::make_value_pool(numerical_type::float64);
    auto add = [&](double v) {
        values.push_back(transfer_test::make_value(numerical_type::float64, std::bit_cast<std::uint64_t>(v)));
    };
    for (double edge : {0.0, 0.5, 1.0, 2147483648.0, 4294967296.0, 6442450944.0, 4503599627370496.0,
                        9007199254740992.0, 9223372036854775808.0, 18446744073709551616.0})
        for (double sign : {1.0, -1.0}) {
            std::uint64_t const bits = std::bit_cast<std::uint64_t>(sign * edge);
            for (std::uint64_t step = 0; step <= 4; ++step) {
                add(std::bit_cast<double>(bits + step));
                if (edge != 0.0) add(std::bit_cast<double>(bits - step));
            }
        }
    std::mt19937_64 random(20261215);
    for (int i = 0; i < 3000; ++i) {
        std::uint64_t const bits = random();
        add(std::bit_cast<double>(bits));
        auto const integer = static_cast<std::int64_t>(bits) >> (bits % 64);
        add(static_cast<double>(integer) + static_cast<double>(bits & 3) * 0.25);
        add(static_cast<double>(bits >> (bits % 64)) * ((bits & 4) != 0 ? -1.0 : 1.0));
    }
    return values;
}

TEST(float64_uint32_rows, equal_the_reference_around_every_truncation_edge) {
    auto const values = get_float64_truncation_values();
    transfer_test::expect_every_value(numerical_type::float64, numerical_type::uint32, direction::reading, values);
    transfer_test::expect_every_value(numerical_type::uint32, numerical_type::float64, direction::writing, values);
}

}  // namespace
}  // namespace nurvel
