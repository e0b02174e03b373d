// The kernel group of float64 files, held to the values that its reading and
// writing rules fix: truncation and wrapping into integers around 2^31, 2^32,
// 2^63 and 2^64, the boolean test, rounding into float32 and (twice) into
// float16, exact widening, the one rounding of 64-bit integers, NaNs kept bit
// for bit by copies and made quiet by conversions, and the file bytes of both
// byte orders; plus the contiguous rows of int8, uint8 and boolean arrays,
// whose vector steps and tails give what the one-value rule gives.

#include <nurvel/numerical_type.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "transfer/numerical_type_names.hpp"
#include "transfer/reference_conversion.hpp"
#include "transfer/region_transfer.hpp"
#include "transfer/transfer_test_support.hpp"
#include "transfer/value_pools.hpp"
#include "transfer/worked_value_support.hpp"

namespace nurvel {
namespace {

using namespace transfer_test::worked_value_names;
using namespace transfer_test::numerical_type_names;

constexpr std::uint64_t two_63 = std::uint64_t{1} << 63;
constexpr std::uint64_t two_53 = std::uint64_t{1} << 53;
constexpr std::uint64_t smallest_subnormal = 0x0000000000000001;

TEST(float64_file_read, gives_the_integer_and_boolean_elements_its_rules_fix) {
    std::vector<worked_value> rows;
    // Zeros and fractions of magnitude below 1 give 0; the boolean test
    // compares with zero.
    for (double v : {0.0, -0.0, -0.7}) {
        for (auto type : integer_types) rows.push_back(read_value(type, f64(v), 0));
        rows.push_back(read_value(boolean, f64(v), v == 0.0 ? 0 : 1));
    }
    for (auto type : integer_types) rows.push_back(read_value(type, smallest_subnormal, 0));
    for (std::uint64_t v : {smallest_subnormal, f64(-1.0), 0x7FF8000000000000u, 0xFFF8000000000000u,
                            0x7FF0000000000001u, 0x7FF0000000000000u, 0xFFF0000000000000u})
        rows.push_back(read_value(boolean, v, 1));
    // Truncation toward zero; negative values wrap in the unsigned types.
    for (auto type : signed_integer_types) {
        rows.push_back(read_value(type, f64(-1.7), as_bits(-1)));
        rows.push_back(read_value(type, f64(2.75), 2));
        rows.push_back(read_value(type, f64(-2.75), as_bits(-2)));
    }
    for (double v : {-1.7, -1.5}) {
        rows.push_back(read_value(uint8, f64(v), 255));
        rows.push_back(read_value(uint16, f64(v), 65535));
        rows.push_back(read_value(uint32, f64(v), 4294967295u));
        rows.push_back(read_value(uint64, f64(v), 18446744073709551615u));
    }
    // Near 2^63 and 2^64.
    rows.push_back(read_value(int64, f64(9223372036854774784.0), 9223372036854774784u));
    rows.push_back(read_value(uint64, f64(9223372036854774784.0), 9223372036854774784u));
    rows.push_back(read_value(uint64, f64(9223372036854775808.0), 9223372036854775808u));
    rows.push_back(read_value(uint64, f64(18446744073709549568.0), 18446744073709549568u));
    // uint32 through a 64-bit truncation; int32 at its edges.
    rows.push_back(read_value(uint32, f64(4294967295.0), 4294967295u));
    rows.push_back(read_value(uint32, f64(2147483648.0), 2147483648u));
    rows.push_back(read_value(uint32, f64(-1.0), 4294967295u));
    rows.push_back(read_value(uint32, f64(-2147483648.0), 2147483648u));
    rows.push_back(read_value(uint32, f64(3000000000.7), 3000000000u));
    rows.push_back(read_value(int32, f64(-2147483648.0), 0x80000000));
    rows.push_back(read_value(int32, f64(2147483647.9), 2147483647));
    // Inside the signed 32-bit range but outside the target's: the low bits.
    rows.push_back(read_value(uint16, f64(70000.9), 4464));
    rows.push_back(read_value(int16, f64(70000.9), 4464));
    rows.push_back(read_value(uint16, f64(40000.0), 40000));
    rows.push_back(read_value(int16, f64(40000.0), as_bits(-25536)));
    rows.push_back(read_value(uint8, f64(300.5), 44));
    rows.push_back(read_value(int8, f64(300.5), 44));
    rows.push_back(read_value(uint8, f64(200.0), 200));
    rows.push_back(read_value(int8, f64(200.0), as_bits(-56)));
    for (auto type : {uint8, int8}) {
        rows.push_back(read_value(type, f64(-129.0), 127));
        rows.push_back(read_value(type, f64(-200.0), 56));
    }
    // The values of the contiguous rows of uint8 and int8 arrays.
    rows.push_back(read_value(uint8, f64(300.7), 44));
    rows.push_back(read_value(uint8, f64(255.9), 255));
    rows.push_back(read_value(uint8, f64(256.0), 0));
    rows.push_back(read_value(uint8, f64(-0.5), 0));
    rows.push_back(read_value(int8, f64(-128.9), as_bits(-128)));
    rows.push_back(read_value(int8, f64(127.9), 127));
    rows.push_back(read_value(int8, f64(65535.0), as_bits(-1)));
    transfer_test::expect_worked_values(float64, rows);
}

// NaN, the infinities and values beyond the intermediate are left open; they
// get what x86-64's truncation gives (the integer indefinite, then its low
// bits; for uint64 2^63 is subtracted from values from 2^63 on and bit 63
// flipped after), in every layout and in the vector and one-value paths alike.
TEST(float64_file_read, gives_nans_infinities_and_huge_values_the_truncation_rule_in_every_integer_type) {
    std::vector<worked_value> rows;
    std::uint64_t const huge[] = {0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001, 0x7FF4000000000000,
                                  0x7FF0000000000000, 0xFFF0000000000000, f64(1e300),         f64(-1e300)};
    for (std::uint64_t v : huge) {
        for (auto type : {int8, uint8, int16, uint16, uint32}) rows.push_back(read_value(type, v, 0));
        rows.push_back(read_value(int32, v, 0x80000000));
        rows.push_back(read_value(int64, v, 0x8000000000000000));
        bool const from_two_63 = v == 0x7FF0000000000000 || v == f64(1e300);
        rows.push_back(read_value(uint64, v, from_two_63 ? 0 : two_63));
    }
    // Ordinary values beside them, so that a vector step holds both.
    for (auto type : integer_types) {
        rows.push_back(read_value(type, f64(1.5), 1));
        rows.push_back(read_value(type, f64(100.0), 100));
    }
    transfer_test::expect_worked_values(float64, rows);
}

TEST(float64_file_read, gives_the_float_and_complex_elements_its_rules_fix) {
    std::vector<worked_value> rows;
    auto const all_floats = [&](std::uint64_t v, std::uint64_t half, std::uint64_t single) {
        rows.push_back(read_value(float16, v, half));
        rows.push_back(read_value(complex_float16, v, half));
        rows.push_back(read_value(float32, v, single));
        rows.push_back(read_value(complex_float32, v, single));
        rows.push_back(read_value(float64, v, v));
        rows.push_back(read_value(complex_float64, v, v));
    };
    // float16: two roundings.
    rows.push_back(read_value(float16, f64(1.0 + 0x1p-11 + 0x1p-40), 0x3C00));
    rows.push_back(read_value(complex_float16, f64(1.0 + 0x1p-11 + 0x1p-40), 0x3C00));
    rows.push_back(read_value(float16, f64(65519.998046875), 0x7C00));
    rows.push_back(read_value(float16, f64(65519.99), 0x7BFF));
    rows.push_back(read_value(float16, f64(-65520.0), 0xFC00));
    rows.push_back(read_value(float16, f64(0x1p-24), 0x0001));
    rows.push_back(read_value(float16, f64(0x1p-25), 0x0000));
    rows.push_back(read_value(float16, f64(0x1p-25 + 0x1p-60), 0x0000));
    rows.push_back(read_value(float16, 0x47EFFFFFE0000000, 0x7C00));  // the largest float32
    // float32: overflow, underflow, ties.
    rows.push_back(read_value(float32, f64(0x1p128 - 0x1p103), 0x7F800000));
    rows.push_back(read_value(float32, 0x47EFFFFFEFFFFFFF, 0x7F7FFFFF));
    rows.push_back(read_value(float32, f64(1e300), 0x7F800000));
    rows.push_back(read_value(float32, f64(0x1p-150), 0x00000000));
    rows.push_back(read_value(float32, f64(0x1p-150 + 0x1p-200), 0x00000001));
    rows.push_back(read_value(complex_float32, f64(0x1p-150 + 0x1p-200), 0x00000001));
    // A float64 subnormal: +0 when rounded, unchanged when copied.
    all_floats(f64(1e-320), 0x0000, 0x00000000);
    // Signed zero and infinities.
    all_floats(f64(-0.0), 0x8000, 0x80000000);
    all_floats(0x7FF0000000000000, 0x7C00, 0x7F800000);
    all_floats(0xFFF0000000000000, 0xFC00, 0xFF800000);
    // NaNs arrive bit for bit in float64 parts and quiet, with their sign, in
    // the narrower ones (the payload the processor's rounding keeps).
    all_floats(0x7FF0000000000001, 0x7E00, 0x7FC00000);
    all_floats(0x7FF8000000000000, 0x7E00, 0x7FC00000);
    all_floats(0xFFF8000000000000, 0xFE00, 0xFFC00000);
    all_floats(0x7FF4000000000000, 0x7F00, 0x7FE00000);
    transfer_test::expect_worked_values(float64, rows);
}

TEST(float64_file_write, gives_the_file_values_its_rules_fix) {
    std::vector<worked_value> rows;
    // 64-bit integers round once, to nearest with ties to even.
    rows.push_back(write_value(int64, two_53 + 1, f64(0x1p53)));
    rows.push_back(write_value(int64, two_53 + 3, f64(0x1p53 + 4)));
    rows.push_back(write_value(int64, as_bits(-static_cast<std::int64_t>(two_53 + 1)), f64(-0x1p53)));
    rows.push_back(write_value(int64, 0x7FFFFFFFFFFFFFFF, f64(0x1p63)));
    rows.push_back(write_value(int64, 0x8000000000000000, f64(-0x1p63)));
    rows.push_back(write_value(uint64, 0xFFFFFFFFFFFFFFFF, f64(0x1p64)));
    rows.push_back(write_value(uint64, two_63, f64(0x1p63)));
    rows.push_back(write_value(uint64, two_63 + 1, f64(0x1p63)));
    rows.push_back(write_value(uint64, two_63 + 1024, f64(0x1p63)));
    rows.push_back(write_value(uint64, two_63 + 1025, f64(0x1p63 + 2048)));
    rows.push_back(write_value(uint64, two_53 + 1, f64(0x1p53)));
    // The narrower integers convert exactly; integer zero is +0.
    rows.push_back(write_value(uint32, 4294967295u, f64(4294967295.0)));
    rows.push_back(write_value(int32, 0x80000000, f64(-2147483648.0)));
    rows.push_back(write_value(int32, 2147483647, f64(2147483647.0)));
    rows.push_back(write_value(uint16, 65535, f64(65535.0)));
    rows.push_back(write_value(int16, as_bits(-32768), f64(-32768.0)));
    rows.push_back(write_value(uint8, 255, f64(255.0)));
    rows.push_back(write_value(int8, as_bits(-128), f64(-128.0)));
    for (auto type : integer_types) rows.push_back(write_value(type, 0, 0));
    rows.push_back(write_value(boolean, 0, 0));
    rows.push_back(write_value(boolean, 1, f64(1.0)));
    // Negative zero and the float16 subnormals, the largest float16, the
    // smallest float32 subnormal: exact.
    rows.push_back(write_value(float32, 0x80000000, f64(-0.0)));
    rows.push_back(write_value(float64, f64(-0.0), f64(-0.0)));
    rows.push_back(write_value(float16, 0x8000, f64(-0.0)));
    rows.push_back(write_value(float16, 0x0001, f64(0x1p-24)));
    rows.push_back(write_value(float16, 0x03FF, f64(1023 * 0x1p-24)));
    rows.push_back(write_value(float16, 0x7BFF, f64(65504.0)));
    rows.push_back(write_value(float32, 0x00000001, f64(0x1p-149)));
    rows.push_back(write_value(float32, f32(1.0f), f64(1.0)));
    // Infinities; NaNs: widened ones come out quiet with their payload,
    // float64 ones are copied as they are.
    rows.push_back(write_value(float16, 0x7C00, 0x7FF0000000000000));
    rows.push_back(write_value(float32, 0x7F800000, 0x7FF0000000000000));
    rows.push_back(write_value(float16, 0xFC00, 0xFFF0000000000000));
    rows.push_back(write_value(float32, 0xFF800000, 0xFFF0000000000000));
    rows.push_back(write_value(float16, 0x7E00, 0x7FF8000000000000));
    rows.push_back(write_value(float16, 0x7C01, 0x7FF8040000000000));
    rows.push_back(write_value(float32, 0x7F800001, 0x7FF8000020000000));
    for (std::uint64_t nan : {0x7FF0000000000001u, 0x7FF4000000000000u, 0xFFF00000DEADBEEFu})
        rows.push_back(write_value(float64, nan, nan));
    transfer_test::expect_worked_values(float64, rows);
}

// File bytes as they lie in memory, in file order.
TEST(float64_file_bytes, read_and_written_in_each_byte_order) {
    using transfer_test::read_file_bytes;
    using transfer_test::write_file_bytes;
    auto const one_swapped = to_bytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0});
    auto const bits_of = [](transfer_test::value_bytes const& element) {
        std::uint64_t value = 0;
        std::memcpy(&value, element.data(), element.size());
        return value;
    };
    // Swapped, the bytes 3F F0 00 00 00 00 00 00 are 1.0.
    for (auto type : integer_types)
        EXPECT_EQ(bits_of(read_file_bytes(float64, one_swapped, type, byte_order::big_endian)), 1u);
    EXPECT_EQ(bits_of(read_file_bytes(float64, one_swapped, boolean, byte_order::big_endian)), 1u);
    EXPECT_EQ(bits_of(read_file_bytes(float64, one_swapped, float64, byte_order::big_endian)), f64(1.0));
    EXPECT_EQ(bits_of(read_file_bytes(float64, one_swapped, float32, byte_order::big_endian)), f32(1.0f));
    // In the host's order they are the subnormal 0x000000000000F03F: 0 in every
    // integer, 1 as a boolean, +0 in float32 and float16, itself in float64.
    for (auto type : integer_types)
        EXPECT_EQ(bits_of(read_file_bytes(float64, one_swapped, type, byte_order::little_endian)), 0u);
    EXPECT_EQ(bits_of(read_file_bytes(float64, one_swapped, boolean, byte_order::little_endian)), 1u);
    EXPECT_EQ(bits_of(read_file_bytes(float64, one_swapped, float32, byte_order::little_endian)), 0u);
    EXPECT_EQ(bits_of(read_file_bytes(float64, one_swapped, float16, byte_order::little_endian)), 0u);
    EXPECT_EQ(bits_of(read_file_bytes(float64, one_swapped, float64, byte_order::little_endian)), 0x000000000000F03Fu);

    struct written {
        numerical_type array_type;
        std::uint64_t element;
        std::vector<std::byte> native;
        std::vector<std::byte> swapped;
    };
    written const rows[] = {
        {int32, 0, to_bytes({0, 0, 0, 0, 0, 0, 0, 0}), to_bytes({0, 0, 0, 0, 0, 0, 0, 0})},
        {float32, 0x80000000, to_bytes({0, 0, 0, 0, 0, 0, 0, 0x80}), to_bytes({0x80, 0, 0, 0, 0, 0, 0, 0})},
        {float64, f64(-0.0), to_bytes({0, 0, 0, 0, 0, 0, 0, 0x80}), to_bytes({0x80, 0, 0, 0, 0, 0, 0, 0})},
        {float16, 0x8000, to_bytes({0, 0, 0, 0, 0, 0, 0, 0x80}), to_bytes({0x80, 0, 0, 0, 0, 0, 0, 0})},
        {float16, 0x7C00, to_bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x7F}), to_bytes({0x7F, 0xF0, 0, 0, 0, 0, 0, 0})},
        {float32, 0x7F800000, to_bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x7F}), to_bytes({0x7F, 0xF0, 0, 0, 0, 0, 0, 0})},
        {float16, 0xFC00, to_bytes({0, 0, 0, 0, 0, 0, 0xF0, 0xFF}), to_bytes({0xFF, 0xF0, 0, 0, 0, 0, 0, 0})},
        {float32, 0xFF800000, to_bytes({0, 0, 0, 0, 0, 0, 0xF0, 0xFF}), to_bytes({0xFF, 0xF0, 0, 0, 0, 0, 0, 0})},
        {float16, 0x7E00, to_bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x7F}), to_bytes({0x7F, 0xF8, 0, 0, 0, 0, 0, 0})},
        {float16, 0x7C01, to_bytes({0, 0, 0, 0, 0, 0x04, 0xF8, 0x7F}), to_bytes({0x7F, 0xF8, 0x04, 0, 0, 0, 0, 0})},
        {float32, 0x7F800001, to_bytes({0, 0, 0, 0x20, 0, 0, 0xF8, 0x7F}),
         to_bytes({0x7F, 0xF8, 0, 0, 0x20, 0, 0, 0})},
        {float64, 0x7FF0000000000001, to_bytes({1, 0, 0, 0, 0, 0, 0xF0, 0x7F}),
         to_bytes({0x7F, 0xF0, 0, 0, 0, 0, 0, 1})},
        {boolean, 1, to_bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}), to_bytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
        {float32, f32(1.0f), to_bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}), to_bytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
        {uint8, 255, to_bytes({0, 0, 0, 0, 0, 0xE0, 0x6F, 0x40}), to_bytes({0x40, 0x6F, 0xE0, 0, 0, 0, 0, 0})},
    };
    for (auto const& r : rows) {
        std::string const context = std::string(to_string(r.array_type)) + " " + std::to_string(r.element);
        EXPECT_EQ(write_file_bytes(r.array_type, r.element, float64, byte_order::little_endian), r.native) << context;
        EXPECT_EQ(write_file_bytes(r.array_type, r.element, float64, byte_order::big_endian), r.swapped) << context;
    }
}

// The contiguous native rows of int8, uint8 and boolean arrays, in both
// directions: each value at every position of rows of 1 to 40 values (the
// vector steps and the tail) gets the bits of the one-value rule, which a
// traversal without axes applies, NaN, infinities and +-1e300 included.
TEST(float64_file_rows, give_int8_uint8_and_boolean_values_the_one_value_result_at_every_position) {
    std::vector<std::uint64_t> const file_values = {
        0x7FF8000000000000, f64(300.7),  0xFFF0000000000000, f64(-1.5),  f64(1e300),  f64(255.9),
        0x7FF0000000000001, f64(256.0),  f64(-1e300),        f64(-0.5),  0x7FF0000000000000, f64(200.0),
        f64(-128.9),        f64(127.9),  f64(65535.0),       f64(-0.0),  smallest_subnormal, f64(-3e9),
        f64(4294967296.5),  f64(-1.0)};
    std::vector<transfer_test::value_bytes> pool;
    for (auto v : file_values) pool.push_back(transfer_test::make_value(float64, v));
    auto const one_value = transfer_test::make_single_value_traversal(direction::reading);
    for (auto array_type : {int8, uint8, boolean}) {
        std::vector<std::uint8_t> results;
        for (auto const& value : pool) {
            std::uint8_t element = 0xEE;
            transfer_file_to_array(one_value, &element, array_type, value.data(), float64, byte_order::little_endian);
            results.push_back(element);
        }
        // What x86-64 truncation gives where no other rule decides: 0.
        if (array_type != boolean) {
            EXPECT_EQ(results[0], 0u) << "NaN";
            EXPECT_EQ(results[2], 0u) << "-infinity";
            EXPECT_EQ(results[4], 0u) << "1e300";
            EXPECT_EQ(results[8], 0u) << "-1e300";
        }
        auto const expect = [&](std::byte const* source, std::byte* destination) {
            for (std::size_t i = 0; i < pool.size(); ++i)
                if (std::memcmp(pool[i].data(), source, 8) == 0) {
                    std::memcpy(destination, &results[i], 1);
                    return;
                }
            ADD_FAILURE() << "a value outside the pool";
        };
        for (std::uint64_t n = 1; n <= 40; ++n)
            for (std::size_t start = 0; start < pool.size(); start += 3)
                EXPECT_EQ(transfer_test::run_transfer_case({float64, array_type, direction::reading,
                                                            byte_order::little_endian, {n}, {1}, {1}, n % 8, 0},
                                                           pool, start, expect),
                          "");
        // The other layouts, swapped too, agree with the contiguous rows.
        for (auto const& l : transfer_test::worked_layouts)
            for (byte_order order : {byte_order::little_endian, byte_order::big_endian})
                EXPECT_EQ(transfer_test::run_transfer_case(
                              {float64, array_type, direction::reading, order, {3, 37},
                               {transfer_test::get_gap_stride(l.destination, 37, 1), l.destination},
                               {transfer_test::get_gap_stride(l.source, 37, 1), l.source}, 5, 0},
                              pool, 7, expect),
                          "");
    }
    // Writing: every int8, uint8 and boolean byte, at every position of the rows.
    for (auto array_type : {int8, uint8, boolean}) {
        std::vector<transfer_test::value_bytes> bytes;
        for (unsigned b = 0; b < (array_type == boolean ? 2u : 256u); ++b)
            bytes.push_back(transfer_test::make_value(array_type, b));
        auto const expect = transfer_test::reference_expectation(array_type, float64);
        for (std::uint64_t n = 1; n <= 40; ++n)
            EXPECT_EQ(transfer_test::run_transfer_case({float64, array_type, direction::writing,
                                                        byte_order::little_endian, {n}, {1}, {1}, n % 8, 0},
                                                       bytes, n * 5, expect),
                      "");
    }
}

TEST(float64_file_regions, a_range_moves_only_its_regions) {
    for (auto array_type : {float64, float32, int8, uint64, boolean, complex_float64, float16})
        transfer_test::expect_a_range_to_move_only_its_regions(float64, array_type);
}

TEST(float64_file_regions, a_destination_stride_of_zero_keeps_the_value_visited_last) {
    for (auto array_type : {float64, int32, uint8, complex_float16})
        transfer_test::expect_a_destination_stride_of_zero_to_keep_the_last_value(float64, array_type);
}

}  // namespace
}  // namespace nurvel
