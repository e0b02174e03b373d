// The kernel group of uint8 files (MRC mode 0 with the imod stamp, DM and
// TIFF pages of 8-bit samples): its documented conversions in both
// directions, every byte read into every array type and every value of the
// one- and two-byte array types written, byte orders that change nothing,
// region walks, overlapping memory and the refusals of its tops; and the
// documented results of the two half-precision conversions it shares.

#include <nurvel/numerical_type.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <vector>

#include "transfer/numerical_type_names.hpp"
#include "transfer/transfer_tops.hpp"
#include "transfer/unsigned_file_rows.hpp"

namespace nurvel {
namespace {

using namespace transfer_test::worked_row_names;
using namespace transfer_test::numerical_type_names;

worked_row read(std::uint64_t file_value, numerical_type array_type, std::uint64_t element) {
    return read_row(uint8, file_value, array_type, element);
}

worked_row write(numerical_type array_type, std::uint64_t element, std::uint64_t file_value) {
    return write_row(array_type, element, uint8, file_value);
}

std::vector<worked_row> get_read_rows() {
    std::vector<worked_row> rows = {
        read(0, boolean, 0), read(1, boolean, 1), read(2, boolean, 1), read(128, boolean, 1), read(255, boolean, 1),
        read(127, int8, 127), read(128, int8, 0x80), read(255, int8, 0xFF), read(128, uint8, 128),
        read(255, uint8, 255),
        // the complex parts: real as the float, imaginary +0
        read(255, complex_float32, f32(255.0f)), read(255, complex_float16, 0x5BF8),
        read(200, complex_float64, f64(200.0)),
    };
    // Widening fills with zero bits whatever the signedness.
    for (auto type : {int16, uint16, int32, uint32, int64, uint64}) {
        rows.push_back(read(255, type, 255));
        rows.push_back(read(128, type, 128));
    }
    // A byte of 0 gives +0 everywhere, never -0.
    for (auto type : reference::all_types) rows.push_back(read(0, type, 0));
    // Every byte is an exact float; as float16, sign 0, exponent 15 + k, mantissa (v - 2^k) * 2^(10 - k).
    struct as_floats {
        std::uint64_t value;
        std::uint64_t float16;
    };
    as_floats const exact[] = {{1, 0x3C00},   {2, 0x4000},   {3, 0x4200},   {16, 0x4C00},  {100, 0x5640},
                               {127, 0x57F0}, {128, 0x5800}, {200, 0x5A40}, {255, 0x5BF8}};
    for (auto const& e : exact) {
        rows.push_back(read(e.value, float16, e.float16));
        rows.push_back(read(e.value, float32, f32(static_cast<float>(e.value))));
        rows.push_back(read(e.value, float64, f64(static_cast<double>(e.value))));
        rows.push_back(read(e.value, complex_float32, f32(static_cast<float>(e.value))));
        rows.push_back(read(e.value, complex_float64, f64(static_cast<double>(e.value))));
    }
    return rows;
}

std::vector<worked_row> get_write_rows() {
    std::vector<worked_row> rows = {
        // boolean and 8-bit arrays: the byte itself, untested
        write(boolean, 1, 1), write(boolean, 0, 0), write(boolean, 2, 2), write(boolean, 128, 128),
        write(boolean, 255, 255), write(int8, 0xFF, 255), write(int8, 0x80, 128), write(int8, 127, 127),
        write(uint8, 200, 200),
        // wider integers: the low eight bits
        write(int16, 0x1234, 0x34), write(int16, 0xFFFE, 254), write(int16, 0xFFFF, 255), write(uint16, 256, 0),
        write(uint16, 65535, 255), write(int32, 0xFFFFFF7F, 127), write(uint32, 4294967295u, 255),
        write(int64, 0xFFFFFFFFFFFFFF00, 0), write(int64, 0xFFFFFFFFFFFFFFFF, 255), write(uint64, 0x1FF, 255),
        write(uint64, 4294967297u, 1), write(uint64, 0xFFFFFFFFFFFFFFFF, 255), write(int64, 0x8000000000000000, 0),
        // floats: truncated toward zero into a signed 32-bit integer, then its low eight bits
        write(float32, f32(300.7f), 44), write(float32, f32(-3.5f), 253), write(float64, f64(255.9), 255),
        write(float64, f64(-0.5), 0), write(float64, f64(2147483647.0), 255), write(float64, f64(-2147483648.0), 0),
        write(float64, f64(2147483647.5), 255), write(float64, f64(-2147483648.9), 0),
        write(float32, 0x4EFFFFFF, 128),
        write(float16, 0x3C00, 1), write(float16, 0xBC00, 255), write(float16, 0x5BFF, 255), write(float16, 0x5C00, 0),
        write(float16, 0x5D8B, 98), write(float16, 0xD8B0, 106), write(float16, 0x7BFF, 224), write(float16, 0xFBFF, 32),
        write(float16, 0x0001, 0), write(float16, 0x8000, 0),
        // NaN, the infinities and truncations outside the 32-bit range: the x86-64 indefinite 0x80000000, so 0
        write(float32, 0x7FC00000, 0), write(float32, 0x7F800001, 0), write(float32, 0x7F800000, 0),
        write(float32, 0xFF800000, 0), write(float32, f32(3.0e9f), 0), write(float32, f32(-3.0e9f), 0),
        write(float64, 0x7FF8000000000000, 0), write(float64, 0xFFF0000000000000, 0), write(float64, f64(1.0e10), 0),
        write(float64, f64(2147483648.0), 0), write(float64, f64(-2147483649.0), 0), write(float16, 0x7C00, 0),
        write(float16, 0xFC00, 0), write(float16, 0x7E00, 0),
    };
    // The same rule for float32 and float64 values.
    struct truncated {
        double value;
        std::uint64_t byte;
    };
    truncated const both[] = {{0.0, 0},     {-0.0, 0},     {0.9, 0},      {-0.9, 0},       {255.9, 255},
                              {256.0, 0},   {300.7, 44},   {-1.5, 255},   {-128.5, 128},   {-129.0, 127},
                              {65535.5, 255}, {4.9406564584124654e-324, 0}};
    for (auto const& t : both) {
        rows.push_back(write(float64, f64(t.value), t.byte));
        rows.push_back(write(float32, f32(static_cast<float>(t.value)), t.byte));
    }
    rows.push_back(write(float32, 0x00000001, 0));  // the smallest float32 subnormal
    // The shared integer rule of the wider types.
    struct low_byte {
        std::int64_t value;
        std::uint64_t byte;
    };
    low_byte const integers[] = {{0, 0}, {255, 255}, {256, 0}, {300, 44}, {-1, 255}, {-128, 128}, {-129, 127}};
    for (auto const& i : integers)
        for (auto type : {int16, int32, int64}) rows.push_back(write(type, static_cast<std::uint64_t>(i.value), i.byte));
    for (auto type : {uint16, uint32, uint64}) rows.push_back(write(type, 65535, 255));
    return rows;
}

// The group's float32 to float16 conversion, through the real dispatch of a
// float32 file read into a float16 array (and its vector path), and the
// widening of float16 through a float16 file read into float32.
std::vector<worked_row> get_half_precision_rows() {
    auto const narrowed = [](std::uint64_t bits, std::uint64_t half) {
        return read_row(float32, bits, float16, half);
    };
    return {
        narrowed(f32(65504.0f), 0x7BFF), narrowed(0x477FEFFF, 0x7BFF), narrowed(f32(65520.0f), 0x7C00),
        narrowed(f32(65536.0f), 0x7C00), narrowed(f32(-70000.0f), 0xFC00), narrowed(0x7F800000, 0x7C00),
        narrowed(0xFF800000, 0xFC00), narrowed(0x7FC00000, 0x7E00), narrowed(0xFFC00000, 0xFE00),
        narrowed(0x7F800001, 0x7E00), narrowed(0x7FA02000, 0x7F01), narrowed(0x3F801000, 0x3C00),
        narrowed(0x3F803000, 0x3C02), narrowed(0x38800000, 0x0400), narrowed(0x33800000, 0x0001),
        narrowed(0x33000000, 0x0000), narrowed(0x33400000, 0x0001), narrowed(0x33000001, 0x0001),
        narrowed(f32(1.0e-10f), 0x0000), narrowed(f32(-1.0e-10f), 0x8000), narrowed(0x80000000, 0x8000),
        read_row(float16, 0x0001, float32, 0x33800000), read_row(float16, 0x8000, float32, 0x80000000),
        read_row(float16, 0x7C00, float32, 0x7F800000),
    };
}

TEST(uint8_group, reads_the_documented_values) { transfer_test::expect_worked_rows(get_read_rows()); }

TEST(uint8_group, writes_the_documented_values) { transfer_test::expect_worked_rows(get_write_rows()); }

TEST(uint8_group, the_shared_half_precision_conversions_give_the_documented_words) {
    transfer_test::expect_worked_rows(get_half_precision_rows());
}

TEST(uint8_group, converts_every_byte_into_every_array_type) {
    auto const every = transfer_test::get_every_pattern(uint8);
    for (auto array_type : reference::all_types)
        transfer_test::expect_every_value(uint8, array_type, direction::reading, every);
}

TEST(uint8_group, writes_every_value_of_the_one_and_two_byte_array_types) {
    for (auto array_type : {boolean, int8, uint8, int16, uint16, float16})
        transfer_test::expect_every_value(uint8, array_type, direction::writing,
                                          transfer_test::get_every_pattern(array_type));
}

TEST(uint8_group, walks_regions_without_axes_ranges_of_regions_and_rows) {
    transfer_test::expect_region_walks(uint8);
}

TEST(uint8_group, converts_one_value_at_a_time_where_source_and_destination_overlap) {
    transfer_test::expect_one_value_at_a_time_under_overlap(
        uint8, std::vector<numerical_type>(std::begin(reference::all_types), std::end(reference::all_types)));
}

TEST(uint8_group, its_tops_refuse_unknown_array_types_and_complex_arrays_to_write) {
    transfer_test::expect_real_file_tops(transfer_uint8_file_to_array, transfer_array_to_uint8_file,
                                         numerical_type::uint8);
}

}  // namespace
}  // namespace nurvel
