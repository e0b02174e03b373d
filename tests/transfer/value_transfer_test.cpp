// Every (file type, array type) pair in both directions, held against the
// reference conversion in every innermost layout, length, rank and byte
// order; the documented conversion examples; identity transfers.

#include <nurvel/numerical_type.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "transfer/numerical_type_names.hpp"
#include "transfer/reference_conversion.hpp"
#include "transfer/region_transfer.hpp"
#include "transfer/transfer_test_support.hpp"
#include "transfer/value_pools.hpp"

namespace nurvel {
namespace {

using transfer_test::direction;
using transfer_test::run_transfer_case;
using transfer_test::transfer_case;
using transfer_test::value_bytes;

// Boolean is missing because these tests use it as an array type only. The list drives both the
// matrix parameters and the identity test, so a type added here is tested in both.
constexpr numerical_type file_types[] = {
    numerical_type::int8,    numerical_type::uint8,   numerical_type::int16,           numerical_type::uint16,
    numerical_type::int32,   numerical_type::uint32,  numerical_type::int64,           numerical_type::uint64,
    numerical_type::float16, numerical_type::float32, numerical_type::float64,         numerical_type::complex_float16,
    numerical_type::complex_float32, numerical_type::complex_float64,
};

// The two reference predicates take their arguments source first, so file and array type change
// places with the direction.
bool is_accepted(numerical_type file_type, numerical_type array_type, direction way) {
    return way == direction::reading ? reference::is_read_accepted(file_type, array_type)
                                     : reference::is_write_accepted(array_type, file_type);
}

std::vector<value_bytes> const& get_pool(numerical_type type) {
    // Built once, on the first call, and kept until the program ends, so the returned references
    // stay valid. The pools are indexed by the numeric value of the type: each value in all_types
    // must be below 15, and a further type needs a larger array in both places.
    static std::array<std::vector<value_bytes>, 15> const pools = [] {
        std::array<std::vector<value_bytes>, 15> made;
        for (auto t : reference::all_types) made[static_cast<std::size_t>(t)] = transfer_test::make_value_pool(t);
        return made;
    }();
    return pools[static_cast<std::size_t>(type)];
}

// The strides of one side, outermost first: innermost as given; each outer
// level either exactly continues the levels inside it (the traversal then
// merges them) or leaves a gap, walking in the given direction.
std::vector<std::int64_t> make_strides(std::vector<std::uint64_t> const& extents, std::int64_t innermost,
                                       bool continuing, std::int64_t sign) {
    // Extents must not be empty, since back() is used on the strides. With extents {2, 3, 5} and
    // innermost 1, the continuing form gives {15, 5, 1}; the form with gaps and sign -1 gives
    // {-23, -7, 1}, from 5 * 1 + 2 = 7 and 3 * 7 + 2 = 23.
    std::vector<std::int64_t> strides(extents.size());
    strides.back() = innermost;
    // Each stride is built from the one inside it, so the loop must run from the inner levels
    // outwards. The decrement in the condition makes it start at the second innermost level; with
    // a single extent the body does not run.
    for (std::size_t i = extents.size() - 1; i-- > 0;) {
        auto const inner_extent = static_cast<std::int64_t>(extents[i + 1]);
        std::int64_t const exact = inner_extent * strides[i + 1];
        // The gap is computed from the magnitude, so that a negative inner stride still yields an
        // outer step longer than the inner level, whichever way the two walk.
        std::int64_t const magnitude = strides[i + 1] < 0 ? -strides[i + 1] : strides[i + 1];
        // The exact step is 0 when the innermost stride or an inner extent is 0. The gap form then
        // takes over even when continuing is asked for: an innermost stride of 0 gets an outer
        // stride of 2 or -2, and the outer rows keep distinct places.
        strides[i] = continuing && exact != 0 ? exact : sign * (inner_extent * magnitude + 2);
    }
    return strides;
}

constexpr std::int64_t destination_innermost[] = {1, -1, 3, 0};
// A source stride of 0 feeds one value to the whole row, which is harmless at any length because
// the source is just read. Together with the destination strides this makes 16 combinations.
constexpr std::int64_t source_innermost[] = {1, -1, 0, 3};
constexpr std::uint64_t longest_row = 37;

struct matrix_parameter {
    numerical_type file_type;
    direction way;
};

// Makes GoogleTest name the type and direction in its messages instead of printing the struct's
// bytes.
void PrintTo(matrix_parameter const& parameter, std::ostream* stream) {
    *stream << to_string(parameter.file_type) << (parameter.way == direction::reading ? " read" : " written");
}

class value_transfer_matrix : public ::testing::TestWithParam<matrix_parameter> {};

TEST_P(value_transfer_matrix, equals_the_reference_in_every_layout_length_rank_and_byte_order) {
    auto const [file_type, way] = GetParam();
    // The messages are collected and limited to 12, while the counter takes in each failing case,
    // so a broken kernel does not flood the log with thousands of lines.
    std::vector<std::string> failures;
    std::size_t failure_count = 0;
    std::size_t case_count = 0;
    // Every swapped byte order value is tried; each pair gets one of them.
    constexpr byte_order swapped_orders[] = {byte_order::big_endian, static_cast<byte_order>(2),
                                             static_cast<byte_order>(-1)};
    for (auto array_type : reference::all_types) {
        if (!is_accepted(file_type, array_type, way)) continue;
        // The type in the file is the source when reading and the destination when writing. The
        // pool and the expected result follow the source, so both are chosen after this swap.
        numerical_type const source_type = way == direction::reading ? file_type : array_type;
        numerical_type const destination_type = way == direction::reading ? array_type : file_type;
        auto const& pool = get_pool(source_type);
        auto const expect = transfer_test::reference_expectation(source_type, destination_type);
        // The choice depends on the array type's numeric value, so the three swapped orders are
        // spread over the array types without tripling the number of cases.
        byte_order const swapped = swapped_orders[static_cast<std::size_t>(array_type) % 3];
        for (byte_order order : {byte_order::little_endian, swapped}) {
            // Filled in by run_transfer_case and started afresh for each array type and byte
            // order, so a layout reached for one pair cannot stand in for another.
            std::array<bool, 4> layouts_seen{};
            std::size_t combination = 0;
            for (std::int64_t d : destination_innermost) {
                for (std::int64_t s : source_innermost) {
                    ++combination;
                    for (std::uint64_t n = 0; n <= longest_row; ++n) {
                        // With more than one element, several source values would land in the same
                        // destination element. Lengths 0 and 1 still run with this stride.
                        if (d == 0 && n > 1) break;  // a destination stride 0 only for one element
                        // Rank depends on the sum of n and combination modulo 3 and the continuing
                        // flag on the same sum modulo 4, so the two vary independently over twelve
                        // steps: sums 3, 7 and 11 give continuing strides at ranks 1, 2 and 3. For
                        // example, n = 4 with combination 1 gives rank 3, extents {2, 3, 4}, with
                        // gaps.
                        std::size_t const rank = 1 + (n + combination) % 3;
                        std::vector<std::uint64_t> extents;
                        if (rank == 3) extents = {2, 3, n};
                        if (rank == 2) extents = {2, n};
                        if (rank == 1) extents = {n};
                        bool const continuing = (n + combination) % 4 == 3;
                        // The sign of the outer destination strides follows the parity of n and
                        // that of the source strides the parity of combination. The two sides thus
                        // walk their outer levels in the same direction in some cases and in
                        // opposite directions in others.
                        transfer_case const c{
                            file_type,
                            array_type,
                            way,
                            order,
                            extents,
                            make_strides(extents, d, continuing, n % 2 == 0 ? 1 : -1),
                            make_strides(extents, s, continuing, combination % 2 == 0 ? -1 : 1),
                            (n + combination) % 4,
                            n % 2,
                        };
                        ++case_count;
                        // The starting value moves with n and combination, so that the same pool
                        // values do not sit at the same place in each row. An empty result means
                        // that the transfer matched the reference.
                        std::string const difference =
                            run_transfer_case(c, pool, n * 7 + combination * 13, expect, &layouts_seen);
                        if (difference.empty()) continue;
                        ++failure_count;
                        if (failures.size() < 12) failures.push_back(difference);
                    }
                }
            }
            // This checks the test itself. If a change to the strides or to the choice of layout
            // left one of the four unreached, the comparisons above could still all pass.
            EXPECT_EQ(layouts_seen, (std::array<bool, 4>{true, true, true, true}))
                << "not every innermost layout was reached with a " << to_string(array_type) << " array";
        }
    }
    for (auto const& failure : failures) ADD_FAILURE() << failure;
    // Reports the full count, including failures beyond the 12 messages kept.
    EXPECT_EQ(failure_count, 0u) << "transfers that differ from the reference, of " << case_count;
}

// Fourteen file types in two directions give 28 parameters. The array types are looped over inside
// the test, not made into parameters.
std::vector<matrix_parameter> get_matrix_parameters() {
    std::vector<matrix_parameter> parameters;
    for (auto type : file_types) {
        parameters.push_back({type, direction::reading});
        parameters.push_back({type, direction::writing});
    }
    return parameters;
}

INSTANTIATE_TEST_SUITE_P(every_file_type, value_transfer_matrix, ::testing::ValuesIn(get_matrix_parameters()),
                         [](::testing::TestParamInfo<matrix_parameter> const& info) {
                             // GoogleTest requires unique names made of letters, digits and
                             // underscores. Each file type occurs twice, so the direction has to
                             // be part of the name.
                             return std::string(to_string(info.param.file_type)) +
                                    (info.param.way == direction::reading ? "_file_read" : "_file_written");
                         });

// Documented conversions, each run over a whole row in several layouts and
// both byte orders, and held against the reference as well.
struct example {
    numerical_type file_type;
    numerical_type array_type;
    direction way;
    // Source and expected are bit patterns in the low bits of the word, in the source and the
    // destination type: -2 as int8 is 0xFE, and 1.0 as float32 is 0x3F800000.
    std::uint64_t source;
    std::uint64_t expected;
    // The zero defaults let read and write leave out the imaginary parts. Examples where a complex
    // type takes part are spelled out with braces instead.
    std::uint64_t source_imaginary = 0;
    std::uint64_t expected_imaginary = 0;
};

// The arguments run source first, then destination, so an entry reads in the direction of the
// conversion.
example read(numerical_type file_type, std::uint64_t source, numerical_type array_type, std::uint64_t expected) {
    return {file_type, array_type, direction::reading, source, expected};
}

// Here the array is the source, so the two types change places on their way into the struct, whose
// first member is the file type. The braced entries in the table use the struct's own order, file
// type first, even when writing.
example write(numerical_type array_type, std::uint64_t source, numerical_type file_type, std::uint64_t expected) {
    return {file_type, array_type, direction::writing, source, expected};
}

using namespace transfer_test::numerical_type_names;

using transfer_test::f32;
using transfer_test::f64;

// Truncation goes towards zero and then keeps the low bits: 300.7 as uint8 is 300 - 256 = 44,
// 70000 as uint16 is 70000 - 65536 = 4464, and -2.9 as uint8 is -2, stored as 254. For uint32 the
// range before the cut is wider than 32 bits: 1e10 gives 10000000000 - 2 * 4294967296 =
// 1410065408.
std::vector<example> get_examples() {
    // A quiet NaN. It becomes 1 as a boolean, because it is not equal to zero, and it keeps its
    // pattern in the real part of a complex_float32.
    std::uint64_t const nan32 = 0x7FC00000;
    // Some entries pin down the rounding. The int64 0x1000001000000001 lies just above a tie
    // between two float32 values and must round up to 0x5D800001; going through float64 first
    // would lose the last bit and give 0x5D800000. The float64 65519.999999 becomes infinity in
    // float16 because it first rounds to 65520 as a float32; a single rounding would give 65504. A
    // signalling NaN becomes quiet when the width changes, but passes unchanged from float32 to
    // float32.
    return {
        // float32 files read into arrays
        read(float32, f32(2.9f), int8, 2), read(float32, f32(2.9f), uint8, 2), read(float32, f32(2.9f), int16, 2),
        read(float32, f32(2.9f), uint16, 2), read(float32, f32(2.9f), int32, 2), read(float32, f32(2.9f), int64, 2),
        read(float32, f32(-2.9f), int8, 0xFE), read(float32, f32(-2.9f), uint8, 254),
        read(float32, f32(-2.9f), int16, 0xFFFE), read(float32, f32(-2.9f), uint16, 65534),
        read(float32, f32(-2.9f), int32, 0xFFFFFFFE), read(float32, f32(200.0f), int8, 0xC8),
        read(float32, f32(300.7f), uint8, 44), read(float32, f32(-1.0f), uint8, 255),
        read(float32, f32(70000.0f), uint16, 4464), read(float32, f32(40000.0f), int16, 0x9C40),
        read(float32, f32(3e9f), uint32, 3000000000u), read(float32, f32(-1.5f), uint32, 4294967295u),
        read(float32, 0x5F000000, uint64, 9223372036854775808u),
        read(float32, 0x5F7FFFFF, uint64, 18446742974197923840u),
        read(float32, f32(-1.0f), uint64, 18446744073709551615u),
        read(float32, 0x80000000, boolean, 0), read(float32, 0x00000000, boolean, 0),
        read(float32, 0x00000001, boolean, 1), read(float32, nan32, boolean, 1),
        read(float32, 0xFF800000, boolean, 1), read(float32, 0x7F800001, boolean, 1),
        read(float32, f32(0.1f), float64, 0x3FB99999A0000000), read(float32, 0x7FA00000, float64, 0x7FFC000000000000),
        read(float32, 0xFFC00001, float64, 0xFFF8000020000000), read(float32, 0x80000000, float64, 0x8000000000000000),
        read(float32, f32(65520.0f), float16, 0x7C00), read(float32, 0x33000000, float16, 0x0000),
        {float32, complex_float16, direction::reading, f32(65520.0f), 0x7C00, 0, 0},
        {float32, complex_float32, direction::reading, nan32, nan32, 0, 0},
        {float32, complex_float64, direction::reading, nan32, 0x7FF8000000000000, 0, 0},
        {float32, complex_float64, direction::reading, 0x80000000, 0x8000000000000000, 0, 0},
        // what a truncation that does not fit gives (x86-64's integer indefinite, then the low bits)
        read(float32, nan32, int8, 0), read(float32, nan32, uint16, 0), read(float32, nan32, int32, 0x80000000),
        read(float32, nan32, uint32, 0), read(float32, nan32, int64, 0x8000000000000000),
        read(float32, nan32, uint64, 0x8000000000000000), read(float32, 0x7F800000, uint64, 0),
        read(float32, 0xFF800000, uint64, 0x8000000000000000), read(float32, f32(1e30f), int32, 0x80000000),
        read(float32, f32(-1e30f), int16, 0), read(float32, f32(1e30f), uint32, 0),
        read(float32, f32(-1e30f), uint64, 0x8000000000000000), read(float32, f32(1e30f), uint64, 0),
        read(float32, 0x4F000000, int32, 0x80000000), read(float32, 0x4F000000, uint8, 0),
        read(float32, 0xCF000000, int32, 0x80000000), read(float32, f32(1e10f), uint32, 1410065408u),
        read(float32, 0x5F000000, int64, 0x8000000000000000), read(float32, 0x5F800000, uint64, 0),
        // other file types read
        read(float64, f64(2147483647.5), int32, 2147483647), read(float64, f64(-2147483648.9), int32, 0x80000000),
        read(float64, f64(-2147483649.0), int32, 0x80000000), read(float64, f64(4294967295.7), uint32, 4294967295u),
        read(float64, 0x43EFFFFFFFFFFFFF, uint64, 18446744073709549568u),
        read(float64, f64(18446744073709551616.0), uint64, 0), read(float64, f64(65519.999999), float16, 0x7C00),
        read(float64, f64(-0.0), boolean, 0), read(float64, 0x7FF4000000000000, float32, 0x7FE00000),
        read(float16, 0x7C01, float32, 0x7F802000), read(float16, 0x7C01, float64, 0x7FF8040000000000),
        read(float16, 0x7BFF, int16, 0xFFE0), read(float16, 0xFC00, int32, 0x80000000),
        read(float16, 0x8000, boolean, 0), read(float16, 0x7E00, boolean, 1), read(float16, 0x0001, boolean, 1),
        read(uint64, 0xFFFFFFFFFFFFFFFF, float32, 0x5F800000), read(int64, 0x1000001000000001, float32, 0x5D800001),
        read(uint32, 4294967295u, float32, 0x4F800000), read(int32, 16777219, float16, 0x7C00),
        read(int32, 65519, float16, 0x7BFF), read(uint16, 65535, int8, 0xFF), read(int8, 0x80, uint64, 0xFFFFFFFFFFFFFF80),
        read(int8, 0x80, float64, f64(-128.0)), read(uint8, 0, boolean, 0), read(int16, 0x8000, boolean, 1),
        {int16, complex_float16, direction::reading, 0x8000, 0xF800, 0, 0},
        {complex_float16, complex_float64, direction::reading, 0x7C01, 0x7FF8040000000000, 0xBC00,
         f64(-1.0)},
        {complex_float64, complex_float16, direction::reading, f64(65519.999999), 0x7C00, f64(1e-46), 0x0000},
        // arrays written into float32 files
        write(boolean, 1, float32, 0x3F800000), write(boolean, 0, float32, 0), write(boolean, 2, float32, 0x40000000),
        write(float64, f64(0.1), float32, 0x3DCCCCCD), write(float64, f64(1e39), float32, 0x7F800000),
        write(float64, f64(-1e39), float32, 0xFF800000), write(float64, 0x47EFFFFFF0000000, float32, 0x7F800000),
        write(float64, 0x47EFFFFFEFFFFFFF, float32, 0x7F7FFFFF), write(float64, f64(1e-46), float32, 0),
        write(float64, f64(-1e-46), float32, 0x80000000), write(float64, 0x3690000000000000, float32, 0),
        write(float64, 0x3698000000000000, float32, 1), write(float64, f64(-0.0), float32, 0x80000000),
        write(float32, 0x80000000, float32, 0x80000000), write(float16, 0x8000, float32, 0x80000000),
        write(float64, 0x7FF8000000000000, float32, 0x7FC00000), write(float64, 0xFFF8000000000000, float32, 0xFFC00000),
        write(float64, 0x7FF4000000000000, float32, 0x7FE00000), write(float32, 0x7F800001, float32, 0x7F800001),
        write(float16, 0x7C01, float32, 0x7F802000), write(float16, 0x7E00, float32, 0x7FC00000),
        write(float16, 0x0001, float32, 0x33800000), write(float16, 0x7BFF, float32, 0x477FE000),
        write(float16, 0xFC00, float32, 0xFF800000), write(int32, 16777217, float32, 0x4B800000),
        write(int32, 16777219, float32, 0x4B800002), write(int32, 2147483647, float32, 0x4F000000),
        write(int32, 0x80000000, float32, 0xCF000000), write(uint32, 4294967295u, float32, 0x4F800000),
        write(uint32, 2147483648u, float32, 0x4F000000), write(uint32, 16777217, float32, 0x4B800000),
        write(int64, 0x7FFFFFFFFFFFFFFF, float32, 0x5F000000), write(int64, 0x8000000000000000, float32, 0xDF000000),
        write(int64, 0x1000001000000001, float32, 0x5D800001),
        write(uint64, 0xFFFFFFFFFFFFFFFF, float32, 0x5F800000), write(uint64, 0x8000000000000001, float32, 0x5F000000),
        write(uint64, 0x8000008000000001, float32, 0x5F000001), write(uint8, 255, float32, 0x437F0000),
        write(int8, 0x80, float32, 0xC3000000), write(uint16, 65535, float32, 0x477FFF00),
        write(int16, 0x8000, float32, 0xC7000000),
        // arrays written into other files
        write(float32, f32(65520.0f), float16, 0x7C00), write(float32, f32(65504.0f), float16, 0x7BFF),
        write(float64, f64(65519.999999), float16, 0x7C00), write(float32, nan32, int8, 0),
        write(float32, f32(-1e30f), int32, 0x80000000), write(float64, f64(1e300), int64, 0x8000000000000000),
        write(float64, f64(-1e300), uint64, 0x8000000000000000), write(float64, 0x7FF0000000000000, uint64, 0),
        write(boolean, 2, uint8, 2), write(boolean, 255, int8, 0xFF), write(boolean, 2, float16, 0x4000),
        write(int32, 0xFFFFFFFF, uint64, 0xFFFFFFFFFFFFFFFF), write(uint32, 0xFFFFFFFF, int64, 0xFFFFFFFF),
        write(float16, 0x7E00, int16, 0),
        {complex_float64, complex_float32, direction::writing, 0x7F800001, 0x7FF8000020000000, 0x80000000,
         0x8000000000000000},
        {complex_float32, float16, direction::writing, 0x3C00, 0x3F800000, 0, 0},
        {complex_float64, uint8, direction::writing, 200, f64(200.0), 0, 0},
        {complex_float16, boolean, direction::writing, 2, 0x4000, 0, 0},
    };
}

// The source appears as the decimal value of its bit pattern, so a float32 1.0 is shown as
// 1065353216.
std::string describe(example const& e) {
    return std::string(to_string(e.file_type)) + " file, " + to_string(e.array_type) + " array, " +
           (e.way == direction::reading ? "reading " : "writing ") + std::to_string(e.source);
}

// The matrix test trusts the reference for its expected results, so this test ties the reference
// to fixed numbers, one element at a time and without any kernel.
TEST(value_transfer_examples, the_reference_gives_the_documented_results) {
    for (auto const& e : get_examples()) {
        numerical_type const source_type = e.way == direction::reading ? e.file_type : e.array_type;
        numerical_type const destination_type = e.way == direction::reading ? e.array_type : e.file_type;
        auto const source = transfer_test::make_value(source_type, e.source, e.source_imaginary);
        auto const expected = transfer_test::make_value(destination_type, e.expected, e.expected_imaginary);
        value_bytes got(expected.size());
        reference::convert_element(source_type, source.data(), destination_type, got.data());
        // Comparing bytes lets NaNs match by pattern and tells -0.0 from 0.0; comparing
        // floating-point values would do neither.
        EXPECT_EQ(transfer_test::to_hex(got.data(), got.size()), transfer_test::to_hex(expected.data(), expected.size()))
            << describe(e);
    }
}

TEST(value_transfer_examples, hold_in_every_layout_and_both_byte_orders) {
    struct layout {
        std::int64_t destination;
        std::int64_t source;
    };
    // A destination stride of 0 is absent because the rows below are up to 35 elements long and
    // would write one element repeatedly.
    constexpr layout layouts[] = {{1, 1}, {-1, 1}, {3, 1}, {1, -1}, {1, 0}, {1, 3}, {-1, 3}, {3, -1}};
    for (auto const& e : get_examples()) {
        numerical_type const source_type = e.way == direction::reading ? e.file_type : e.array_type;
        numerical_type const destination_type = e.way == direction::reading ? e.array_type : e.file_type;
        // The pool holds a single value, so the whole row repeats it and every destination element
        // has the same expected bytes.
        std::vector<value_bytes> const values{transfer_test::make_value(source_type, e.source, e.source_imaginary)};
        auto const expected = transfer_test::make_value(destination_type, e.expected, e.expected_imaginary);
        // The source argument is ignored: the result is held against the documented bytes, not
        // against the reference, so an error shared by kernel and reference would still show.
        auto const expect = [&](std::byte const*, std::byte* destination) {
            std::memcpy(destination, expected.data(), expected.size());
        };
        for (byte_order order : {byte_order::little_endian, byte_order::big_endian})
            for (auto const& l : layouts)
                for (std::uint64_t n : {1u, 19u, 35u}) {
                    transfer_case const c{e.file_type, e.array_type, e.way, order, {n}, {l.destination},
                                          {l.source},  1,           0};
                    // The byte order is not part of the description, but the two orders run one
                    // after the other for the same example and layouts.
                    EXPECT_EQ(run_transfer_case(c, values, 0, expect), "") << describe(e);
                }
    }
}

// A contiguous uint32 row whose values change within the vector part and the tail.
TEST(value_transfer_examples, a_uint32_row_converts_alike_in_its_vector_part_and_its_tail) {
    // Two values have the top bit set, which a signed conversion would turn negative. The other
    // two are ties in float32 and round to even in opposite directions: 16777217 down to 16777216
    // and 16777219 up to 16777220.
    std::vector<value_bytes> const values{transfer_test::make_value(uint32, 4294967295u),
                                          transfer_test::make_value(uint32, 16777217),
                                          transfer_test::make_value(uint32, 2147483648u),
                                          transfer_test::make_value(uint32, 16777219)};
    auto const expect = transfer_test::reference_expectation(uint32, float32);
    // Four starts for four values bring each value to each position of the row, so the point where
    // the vector part ends meets all of them, whatever the length.
    for (std::uint64_t n = 1; n <= 23; ++n)
        for (std::size_t start = 0; start < 4; ++start)
            EXPECT_EQ(run_transfer_case({float32, uint32, direction::writing, byte_order::little_endian, {n}, {1}, {1}},
                                        values, start, expect),
                      "");
}

// Same type on both sides: every bit arrives, NaN payloads and signalling
// NaNs included, reversed per component exactly when the byte order swaps.
TEST(value_transfer_identity, keeps_every_bit_for_every_file_type) {
    // The fixed seed makes the random patterns the same in each run, so a failure can be repeated.
    std::mt19937_64 random(12345);
    for (auto type : file_types) {
        // A copy, because random patterns are appended and the shared pool must stay as it is for
        // the other tests.
        std::vector<value_bytes> values = get_pool(type);
        std::size_t const size = reference::get_element_size(type);
        for (int i = 0; i < 300; ++i) {
            value_bytes bytes(size);
            for (auto& b : bytes) b = static_cast<std::byte>(random());
            values.push_back(bytes);
        }
        // The expected bytes are a plain copy even for swapped orders, since the expectation is
        // stated in native order and the harness takes care of the order in the file.
        auto const copy = [size](std::byte const* source, std::byte* destination) {
            std::memcpy(destination, source, size);
        };
        for (auto way : {direction::reading, direction::writing})
            for (byte_order order : {byte_order::little_endian, byte_order::big_endian, static_cast<byte_order>(2),
                                     static_cast<byte_order>(-1)}) {
                // One contiguous row holding the complete list, so each pool value and each random
                // pattern is moved at least once per direction and order.
                EXPECT_EQ(run_transfer_case({type, type, way, order, {values.size()}, {1}, {1}, 1, 0}, values, 0, copy),
                          "");
                // Seven rows of 45. The destination rows start 50 apart and walk backwards,
                // leaving 5 elements between them. The source rows start 45 apart but span 3 * 44
                // + 1 = 133 elements, so they share elements, which is possible because they are
                // just read.
                EXPECT_EQ(run_transfer_case({type, type, way, order, {7, 45}, {-50, 1}, {45, 3}, 2, 0}, values, 5, copy),
                          "");
            }
    }
}

TEST(value_transfer_identity, moves_the_bits_of_every_float16_word) {
    std::vector<value_bytes> values;
    // The counter is wider than the word it makes: a 16-bit counter would wrap to 0 after 65535
    // and the loop would not end.
    for (std::uint32_t word = 0; word < 65536; ++word) values.push_back(transfer_test::make_value(float16, word));
    auto const copy = [](std::byte const* source, std::byte* destination) { std::memcpy(destination, source, 2); };
    // The outer stride of 256 exactly continues rows of 256, so the two levels form one gapless
    // run of 65536 words, which includes every float16 NaN pattern.
    for (auto way : {direction::reading, direction::writing})
        for (byte_order order : {byte_order::little_endian, byte_order::big_endian})
            EXPECT_EQ(run_transfer_case({float16, float16, way, order, {256, 256}, {256, 1}, {256, 1}}, values, 0, copy),
                      "");
}

// The bytes as they lie in the file, not as the harness would place them.
TEST(value_transfer_identity, reads_big_endian_and_little_endian_float32_bytes_as_one) {
    struct row {
        std::array<std::uint8_t, 4> bytes;
        byte_order order;
    };
    // All four rows encode 0x3F800000, which is 1.0. The first three hold the most significant
    // byte first and name a different order value each; any of these must make the kernel swap.
    row const rows[] = {{{0x3F, 0x80, 0x00, 0x00}, byte_order::big_endian},
                        {{0x3F, 0x80, 0x00, 0x00}, static_cast<byte_order>(2)},
                        {{0x3F, 0x80, 0x00, 0x00}, static_cast<byte_order>(-1)},
                        {{0x00, 0x00, 0x80, 0x3F}, byte_order::little_endian}};
    image_transfer_plan plan(image_transfer_shape({1}, 1, 1));
    plan.add(std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0});
    std::vector<std::uint64_t> const extents{1};
    std::vector<std::int64_t> const strides{1};
    // Extents and strides count elements, not bytes, so this one traversal serves float32, float64
    // and int32 arrays alike.
    auto const traversal = make_image_region_read_traversal(plan, extents, strides, extents, strides, 0);
    for (auto const& r : rows) {
        // The targets start at 0, so a transfer that wrote nothing would fail the checks below.
        float as_float32 = 0;
        double as_float64 = 0;
        std::int32_t as_int32 = 0;
        transfer_file_to_array(traversal, &as_float32, float32, r.bytes.data(), float32, r.order);
        // This read and the next change the type, so the bytes have to be put in order before the
        // conversion; converting the unswapped pattern would not give 1.
        transfer_file_to_array(traversal, &as_float64, float64, r.bytes.data(), float32, r.order);
        transfer_file_to_array(traversal, &as_int32, int32, r.bytes.data(), float32, r.order);
        EXPECT_EQ(as_float32, 1.0f) << static_cast<int>(r.order);
        EXPECT_EQ(as_float64, 1.0) << static_cast<int>(r.order);
        EXPECT_EQ(as_int32, 1) << static_cast<int>(r.order);
    }
    // The signalling NaN 0x7FA00000 arrives unchanged from either byte order.
    std::array<std::uint8_t, 4> const little{0x00, 0x00, 0xA0, 0x7F};
    std::array<std::uint8_t, 4> const big{0x7F, 0xA0, 0x00, 0x00};
    // The result is kept as an integer because a NaN never compares equal to itself, and because
    // the check is about the exact bits.
    std::uint32_t bits = 0;
    transfer_file_to_array(traversal, &bits, float32, little.data(), float32, byte_order::little_endian);
    EXPECT_EQ(bits, 0x7FA00000u);
    // Cleared again, since the result of the first read would otherwise satisfy the second check
    // even if nothing were written.
    bits = 0;
    transfer_file_to_array(traversal, &bits, float32, big.data(), float32, byte_order::big_endian);
    EXPECT_EQ(bits, 0x7FA00000u);
    // Written: a boolean 1 gives 00 00 80 3F natively and 3F 80 00 00 swapped.
    auto const write_traversal = make_image_region_write_traversal(plan, extents, strides, extents, strides, 0);
    // The boolean is supplied as a single byte, the size of its array element.
    std::uint8_t const one = 1;
    std::array<std::uint8_t, 4> file{};
    transfer_array_to_file(write_traversal, &one, boolean, file.data(), float32, byte_order::little_endian);
    EXPECT_EQ(file, (std::array<std::uint8_t, 4>{0x00, 0x00, 0x80, 0x3F}));
    // The file still holds the native bytes 00 00 80 3F, which differ from the expected ones, so
    // no clearing is needed to notice a missing write.
    transfer_array_to_file(write_traversal, &one, boolean, file.data(), float32, byte_order::big_endian);
    EXPECT_EQ(file, (std::array<std::uint8_t, 4>{0x3F, 0x80, 0x00, 0x00}));
    double const tenth = 0.1;
    // Here the swap comes after the conversion: 0.1 rounds up to 0x3DCCCCCD in float32, and then
    // its bytes are stored with the most significant first.
    transfer_array_to_file(write_traversal, &tenth, float64, file.data(), float32, byte_order::big_endian);
    EXPECT_EQ(file, (std::array<std::uint8_t, 4>{0x3D, 0xCC, 0xCC, 0xCD}));
}

}  // namespace
}  // namespace nurvel
