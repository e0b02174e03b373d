// The kernel group of int16 files, held to its worked values: int16 values
// read into every array type (sign extension, low bits, single rounding into
// float16) and every real array type written into int16 files (truncation
// into 32 bits, then the low 16), with the bytes each byte order stores.

#include <nurvel/numerical_type.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "transfer/numerical_type_names.hpp"
#include "transfer/region_transfer.hpp"
#include "transfer/signed_integer_group_rows.hpp"
#include "transfer/value_pools.hpp"

namespace nurvel {
namespace {

using namespace transfer_test::value_row_names;
using namespace transfer_test::numerical_type_names;

// Holds the int16 conversions to tables of worked cases that shared checkers run against the file
// type int16. A read row gives the array type, the file's value and the bits expected in the
// array; a write row gives the array type, the array's bits and the value expected in the file.
// Byte rows add the direction, the byte order and the two stored bytes, and so settle what a value
// row leaves open. The last two tests pass only the file type and leave the cases to the checker.
// No state passes between the tests, so they can run in any order.
TEST(int16_group, reads_its_values_into_integer_and_boolean_arrays) {
    // Expected values are bit patterns, so a negative result appears as its unsigned equivalent:
    // 0x8000 read into uint32 is 2^32 - 32768 = 4294934528. Unsigned targets are sign-extended
    // too, because the source's sign decides the extension. Narrowing keeps the low byte, so 300 =
    // 0x012C gives 0x2C = 44. Boolean must test the whole value before any narrowing: 256 has a
    // zero low byte, yet reads as 1.
    transfer_test::check_value_rows(
        int16, {
                   // -1 and -32768 sign-extend into the wider types, keep their low bits in the narrower
                   read_row(uint64, 0xFFFF, 0xFFFFFFFFFFFFFFFF), read_row(int64, 0xFFFF, bits_of(-1)),
                   read_row(uint32, 0xFFFF, 0xFFFFFFFF), read_row(int32, 0xFFFF, bits_of(-1)),
                   read_row(uint16, 0xFFFF, 65535), read_row(int16, 0xFFFF, 0xFFFF), read_row(uint8, 0xFFFF, 255),
                   read_row(int8, 0xFFFF, 0xFF), read_row(boolean, 0xFFFF, 1),
                   read_row(uint64, 0x8000, 18446744073709518848u), read_row(int64, 0x8000, bits_of(-32768)),
                   read_row(uint32, 0x8000, 4294934528u), read_row(int32, 0x8000, bits_of(-32768)),
                   read_row(uint16, 0x8000, 32768), read_row(uint8, 0x8000, 0), read_row(int8, 0x8000, 0),
                   read_row(boolean, 0x8000, 1),
                   // narrowing to a byte never saturates
                   read_row(uint8, 32767, 255), read_row(int8, 32767, 0xFF), read_row(uint8, 128, 128),
                   read_row(int8, 128, 0x80), read_row(uint8, 300, 44), read_row(int8, 300, 44),
                   read_row(uint8, 256, 0), read_row(int8, 256, 0), read_row(boolean, 256, 1),
                   read_row(boolean, 0, 0), read_row(boolean, 1, 1),
                   // 0x3412 and 0x1234: the stored bytes 12 34 read natively and swapped
                   read_row(uint8, 13330, 18), read_row(uint8, 4660, 52),
                   read_row(int64, 0xFEFF, bits_of(-257)), read_row(int64, 0xFFFE, bits_of(-2)),
                   read_row(int16, 0x8001, 0x8001), read_row(int16, 384, 384),
               });
}

TEST(int16_group, reads_its_values_into_floating_point_and_complex_arrays) {
    // The float16 rows sit on the edges of rounding. Between 2048 and 4096 its values are 2 apart,
    // so 2049 is a tie that goes down to 2048 (0x6800) and 2051 a tie that goes up to 2052
    // (0x6802); rounding ties always up or always down would fail one of them. Below 32768 the
    // step is 16: 32759 falls back to 32752 (0x77FF), while the tie 32760 carries into the next
    // exponent (0x7800). For complex targets the expected bits are those of the real part alone.
    transfer_test::check_value_rows(
        int16, {
                   read_row(float32, 0, 0), read_row(float64, 0, 0), read_row(float16, 0, 0x0000),
                   read_row(complex_float16, 0, 0), read_row(complex_float32, 0, 0), read_row(complex_float64, 0, 0),
                   read_row(float32, 32767, f32(32767.0f)), read_row(float64, 32767, f64(32767.0)),
                   read_row(float16, 32767, 0x7800), read_row(float32, 0x8000, f32(-32768.0f)),
                   read_row(float64, 0x8000, f64(-32768.0)), read_row(float16, 0x8000, 0xF800),
                   // float16 rounds each value once, to nearest with ties to even
                   read_row(float16, 2049, 0x6800), read_row(float16, 2051, 0x6802), read_row(float16, 4098, 0x6C00),
                   read_row(float16, 4102, 0x6C02), read_row(float16, 32759, 0x77FF), read_row(float16, 32760, 0x7800),
                   read_row(float16, bits_of(-32759), 0xF7FF), read_row(float16, 13330, 0x7282),
                   read_row(float16, 4660, 0x6C8D), read_row(float16, 1, 0x3C00),
                   read_row(complex_float32, 5, f32(5.0f)), read_row(complex_float64, 5, f64(5.0)),
                   read_row(complex_float16, 5, 0x4500), read_row(complex_float16, 0xFFFF, 0xBC00),
                   read_row(complex_float64, 7, f64(7.0)),
               });
}

// Conversion takes two steps, and the rows tell it apart from shorter routes. 40000.5 truncates to
// 40000 = 0x9C40, whose low 16 bits read as -25536; a conversion saturating at 16 bits would give
// 32767 instead. In the same way -32769.0 wraps to 32767 and 65537.0 to 1.
TEST(int16_group, writes_floating_point_and_wide_integer_arrays_by_their_low_16_bits) {
    std::vector<transfer_test::value_row> rows;
    for (auto type : {float32, float64}) {
        // Turns the double into the bit pattern of the type under test, since rows hold bits and
        // not numbers. The narrowing to float happens here, before the kernel runs, so both types
        // share one table; 32767.9 stays below 32768 even as a float and still truncates to 32767.
        auto const v = [type](double value) {
            return type == float32 ? f32(static_cast<float>(value)) : f64(value);
        };
        // Expected results are written as signed numbers for legibility, and bits_of turns them
        // into the pattern a row needs. The temporary vector lives until the loop ends, so the
        // references bound to its pairs stay valid.
        for (auto const& [value, expected] : std::vector<std::pair<double, std::int64_t>>{
                 {2.9, 2}, {-2.9, -2}, {0.999, 0}, {-0.0, 0}, {32767.9, 32767}, {32768.0, -32768},
                 {-32768.5, -32768}, {40000.5, -25536}, {40000.0, -25536}, {65537.0, 1}, {-32769.0, 32767},
                 {258.75, 258}, {300.7, 300}})
            rows.push_back(write_row(type, v(value), bits_of(expected)));
    }
    // Float16 inputs are given directly as bits. 0x7BFF is 65504 = 0xFFE0, which as an int16 is
    // -32, and its negative 0xFBFF gives 32. Integers skip truncation and keep their low 16 bits:
    // 70000 - 65536 = 4464. The rows with 1e10 also fix the width of the truncation: through 64
    // bits 1e10 would be 0x2540BE400 and leave 0xE400, not 0.
    std::vector<transfer_test::value_row> const more{
        write_row(float16, 0x3C00, 1), write_row(float16, 0x4248, 3), write_row(float16, 0xC248, bits_of(-3)),
        write_row(float16, 0x7BFF, bits_of(-32)), write_row(float16, 0xFBFF, 32), write_row(float16, 0x0001, 0),
        write_row(float16, 0x8000, 0),
        write_row(int32, bits_of(-1), 0xFFFF), write_row(uint32, 4294967295u, 0xFFFF), write_row(uint32, 65537, 1),
        write_row(uint32, 70000, 4464), write_row(int64, bits_of(-65536), 0),
        write_row(uint64, 0x123456789ABCDEF0, 0xDEF0), write_row(int32, 4660, 4660), write_row(int32, 40000, 0x9C40),
        write_row(uint64, 40000, 0x9C40), write_row(int64, 40000, 0x9C40), write_row(uint32, 40000, 0x9C40),
        // what the x86-64 truncation gives where the value does not fit 32 bits: 0x80000000, low bits 0
        write_row(float32, 0x7FC00000, 0), write_row(float32, 0x7F800000, 0), write_row(float32, 0xFF800000, 0),
        write_row(float32, f32(1e10f), 0), write_row(float64, f64(-1e10), 0), write_row(float64, 0x7FF4000000000000, 0),
        write_row(float16, 0x7C00, 0), write_row(float16, 0x7E00, 0),
    };
    rows.insert(rows.end(), more.begin(), more.end());
    transfer_test::check_value_rows(int16, rows);
}

TEST(int16_group, writes_16_bit_8_bit_and_boolean_arrays_extended_by_their_signedness) {
    // The source's own signedness decides the upper byte: 0x80 becomes 0xFF80 from int8 but 0x0080
    // from uint8. Sixteen-bit sources keep their pattern, so uint16 0xFFFF is stored unchanged
    // although the file type reads it as -1. Boolean writing is not the mirror of reading, where a
    // nonzero value such as 256 becomes 1.
    transfer_test::check_value_rows(
        int16, {
                   write_row(int8, 0xFF, 0xFFFF), write_row(int8, 0x80, 0xFF80), write_row(int8, 127, 127),
                   write_row(int8, 0xFE, 0xFFFE), write_row(uint8, 255, 0x00FF), write_row(uint8, 128, 128),
                   write_row(uint16, 0xFFFF, 0xFFFF), write_row(uint16, 0x8000, 0x8000),
                   write_row(uint16, 0x7FFF, 0x7FFF), write_row(uint16, 0x1234, 0x1234),
                   write_row(int16, 0x8000, 0x8000), write_row(int16, 0x8001, 0x8001),
                   write_row(boolean, 0, 0), write_row(boolean, 1, 1),
                   // a byte other than 0 or 1 is written as it stands, as into the other integer files
                   write_row(boolean, 2, 2),
               });
}

// Value rows cannot show which byte comes first, so these name the stored bytes, always in file
// order, followed by the array's bits.
TEST(int16_group, stores_and_takes_its_bytes_in_the_order_of_the_file) {
    using row = transfer_test::byte_row;
    using R = direction;
    // When reading, the bytes must be put in order before the value is converted. Bytes 12 34 in a
    // big-endian file are 0x1234, whose low byte is 0x34 = 52; narrowing first would yield 0x12 =
    // 18, the little-endian answer. Sign depends on the order as well: 80 00 is -32768 in
    // big-endian and 128 in little-endian. The boolean rows place the one nonzero byte in either
    // position, so a test of a single byte fails.
    transfer_test::check_byte_rows(
        int16, {
                   row{int16, R::reading, le, {0x01, 0x80}, 0x8001}, row{int16, R::reading, be, {0x01, 0x80}, 384},
                   row{int16, R::writing, be, {0x80, 0x01}, 0x8001},
                   row{int16, R::reading, le, {0x12, 0x34}, 13330}, row{int16, R::reading, be, {0x12, 0x34}, 4660},
                   row{uint8, R::reading, le, {0x12, 0x34}, 18}, row{uint8, R::reading, be, {0x12, 0x34}, 52},
                   row{int64, R::reading, le, {0xFF, 0xFE}, bits_of(-257)},
                   row{int64, R::reading, be, {0xFF, 0xFE}, bits_of(-2)},
                   row{boolean, R::reading, le, {0x00, 0x00}, 0}, row{boolean, R::reading, be, {0x00, 0x00}, 0},
                   row{boolean, R::reading, le, {0x00, 0x01}, 1}, row{boolean, R::reading, be, {0x00, 0x01}, 1},
                   row{boolean, R::reading, le, {0x01, 0x00}, 1}, row{boolean, R::reading, be, {0x01, 0x00}, 1},
                   row{float16, R::reading, le, {0x12, 0x34}, 0x7282}, row{float16, R::reading, be, {0x12, 0x34}, 0x6C8D},
                   row{int16, R::reading, be, {0x80, 0x00}, 0x8000}, row{int16, R::reading, le, {0x80, 0x00}, 128},
                   row{float32, R::reading, be, {0x80, 0x00}, f32(-32768.0f)},
                   row{float32, R::reading, le, {0x80, 0x00}, f32(128.0f)},
                   // written: converted first, then the two bytes exchanged
                   row{int32, R::writing, be, {0x12, 0x34}, 4660}, row{int32, R::writing, le, {0x34, 0x12}, 4660},
                   row{float64, R::writing, be, {0x01, 0x02}, f64(258.75)},
                   row{float64, R::writing, le, {0x02, 0x01}, f64(258.75)},
                   row{float64, R::writing, be, {0x9C, 0x40}, f64(40000.0)},
                   row{float32, R::writing, be, {0x9C, 0x40}, f32(40000.0f)},
                   row{uint64, R::writing, be, {0x9C, 0x40}, 40000},
                   row{uint16, R::writing, le, {0x34, 0x12}, 0x1234}, row{uint16, R::writing, be, {0x12, 0x34}, 0x1234},
                   row{uint8, R::writing, be, {0x00, 0xFF}, 255}, row{int8, R::writing, be, {0xFF, 0xFE}, 0xFE},
                   row{int8, R::writing, be, {0xFF, 0xFF}, 0xFF}, row{boolean, R::writing, be, {0x00, 0x01}, 1},
                   row{boolean, R::writing, le, {0x01, 0x00}, 1},
               });
}

TEST(int16_group, reads_exactly_the_regions_of_a_range) { transfer_test::check_read_ranges(int16); }

// Complex types serve as targets only: the tables above read int16 into all three of them, and no
// write row uses one as a source.
TEST(int16_group, refuses_unknown_array_types_and_complex_arrays_written) { transfer_test::check_refusals(int16); }

}  // namespace
}  // namespace nurvel
