// The kernel group of int32 files, held to its worked values: int32 values
// read into every array type (sign extension, low bits, one rounding into
// float32 and float16) and every real array type written into int32 files
// (truncation straight from the float's own width, low bits, extension by the
// source's signedness before the four bytes are reversed).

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

// Checks the int32 conversions with rows of bit patterns, first by value, then by stored bytes,
// and last through shared checks that need only the file type. The tables differ from the int16
// ones where four bytes change the outcome: float32 can no longer hold every file value, and
// truncated floats keep all 32 bits. This constant is -1 as the file holds it, 32 one bits with
// zeros above, so a read into int64 must extend the sign to reach bits_of(-1).
constexpr std::uint64_t minus_one = 0xFFFFFFFF;
// Only bit 31 is set, so narrow integer reads of it give 0 while boolean gives 1. The write tests
// also expect this pattern wherever a float does not fit, which means a stored -2^31 may be a true
// result or the mark of a failed conversion.
constexpr std::uint64_t minimum = 0x80000000;  // -2^31

TEST(int32_group, reads_its_values_into_integer_and_boolean_arrays) {
    // Narrow targets take the low bits whatever the sign: -129 is 0xFFFFFF7F, so int8 receives
    // 0x7F = 127, and -56 ends in 0xC8 = 200 for uint8. Wide targets repeat bit 31, uint64
    // included. For boolean, 0x01000000 has its only set bit in the top byte, so the test against
    // zero has to cover all 32 bits and come before any narrowing.
    transfer_test::check_value_rows(
        int32, {
                   read_row(uint64, minus_one, 0xFFFFFFFFFFFFFFFF), read_row(int64, minus_one, bits_of(-1)),
                   read_row(uint32, minus_one, 4294967295u), read_row(int32, minus_one, minus_one),
                   read_row(uint16, minus_one, 65535), read_row(int16, minus_one, 0xFFFF),
                   read_row(uint8, minus_one, 255), read_row(int8, minus_one, 0xFF), read_row(boolean, minus_one, 1),
                   read_row(uint64, minimum, 0xFFFFFFFF80000000), read_row(int64, minimum, bits_of(-2147483648LL)),
                   read_row(uint32, minimum, 2147483648u), read_row(uint16, minimum, 0), read_row(int16, minimum, 0),
                   read_row(uint8, minimum, 0), read_row(int8, minimum, 0), read_row(boolean, minimum, 1),
                   read_row(uint8, 256, 0), read_row(int8, 256, 0), read_row(boolean, 256, 1),
                   read_row(uint16, 65536, 0), read_row(int16, 65536, 0), read_row(uint8, 255, 255),
                   read_row(int8, 255, 0xFF), read_row(uint16, 32768, 32768), read_row(int16, 32768, 0x8000),
                   read_row(boolean, 0, 0), read_row(boolean, 1, 1), read_row(boolean, 0x01000000, 1),
                   read_row(int8, 128, 0x80), read_row(int8, bits_of(-129), 127), read_row(int8, 300, 44),
                   read_row(uint8, bits_of(-56), 200), read_row(uint8, 300, 44), read_row(int16, 65535, 0xFFFF),
                   read_row(int16, 70000, 4464), read_row(uint16, 70000, 4464),
                   // the stored bytes 01 02 03 04, natively and swapped
                   read_row(uint8, 0x04030201, 1), read_row(uint8, 0x01020304, 4),
                   read_row(uint16, 0x04030201, 513), read_row(uint16, 0x01020304, 772),
                   read_row(int16, 0x04030201, 513), read_row(int16, 0x01020304, 772),
                   read_row(int64, 0xFEFFFFFF, bits_of(-16777217)), read_row(int64, 0xFFFFFFFE, bits_of(-2)),
                   read_row(uint64, 0xFEFFFFFF, 18446744073692774399u), read_row(uint64, 0xFFFFFFFE, 18446744073709551614u),
               });
}

TEST(int32_group, reads_its_values_into_floating_point_and_complex_arrays) {
    // Float32 has 24 significant bits, so from 2^24 on its values are 2 apart: 16777217 ties down
    // to 2^24 and 16777219 ties up to 2^24 + 4 (0x4B800002). The largest int32 rounds up to 2^31
    // (0x4F000000). Float64 holds every int32 exactly, hence the unrounded rows. Float16 ends at
    // 65504: 65519 still rounds back to it, but 65520 lies halfway to 65536 and becomes infinity
    // (0x7C00), as does anything larger. Negative values mirror this with 0xFC00.
    transfer_test::check_value_rows(
        int32, {
                   read_row(float32, minus_one, f32(-1.0f)), read_row(float64, minus_one, f64(-1.0)),
                   read_row(float16, minus_one, 0xBC00), read_row(complex_float16, minus_one, 0xBC00),
                   read_row(complex_float32, minus_one, f32(-1.0f)), read_row(complex_float64, minus_one, f64(-1.0)),
                   read_row(float32, minimum, 0xCF000000), read_row(float64, minimum, f64(-2147483648.0)),
                   read_row(float16, minimum, 0xFC00),
                   // float32 rounds once, to nearest with ties to even
                   read_row(float32, 2147483647, 0x4F000000), read_row(float64, 2147483647, f64(2147483647.0)),
                   read_row(float32, 16777217, 0x4B800000), read_row(float32, 16777219, 0x4B800002),
                   read_row(float32, 16777218, 0x4B800001), read_row(complex_float32, 16777219, 0x4B800002),
                   read_row(float64, 16777217, f64(16777217.0)),
                   read_row(float16, 65504, 0x7BFF), read_row(float16, 65519, 0x7BFF), read_row(float16, 65520, 0x7C00),
                   read_row(float16, bits_of(-65520), 0xFC00), read_row(float16, 2049, 0x6800),
                   read_row(float16, 2051, 0x6802), read_row(float16, 1, 0x3C00), read_row(float16, 0, 0x0000),
                   read_row(float16, 16777219, 0x7C00), read_row(complex_float16, 65520, 0x7C00),
                   read_row(complex_float64, 7, f64(7.0)), read_row(complex_float32, 0, 0),
                   read_row(float32, 300, f32(300.0f)),
               });
}

// What is stored here is the whole 32-bit result, where the int16 group keeps only its lower half.
// That is why 0x7BFF gives 65504 here and -32 there, and why an out-of-range float gives -2^31
// here and 0 there.
TEST(int32_group, writes_floating_point_arrays_truncated_straight_from_their_width) {
    // Truncation goes toward zero before the range matters: 2147483647.5 becomes 2147483647 and
    // -2147483648.5 becomes -2^31, both of which fit. From 2147483648.0 upward the value does not
    // fit and the result is the minimum, even for positive input; a saturating conversion would
    // give 2147483647 there, and 0 for NaN. Every finite float16 fits, so for that type only
    // infinities and NaN reach the minimum.
    transfer_test::check_value_rows(
        int32, {
                   write_row(float64, f64(2.9), 2), write_row(float64, f64(-2.9), bits_of(-2)),
                   write_row(float64, f64(-0.0), 0), write_row(float64, f64(0.99), 0),
                   // through float32 these would become 2^31, which does not fit
                   write_row(float64, f64(2147483647.5), 2147483647), write_row(float64, f64(2147483647.0), 2147483647),
                   write_row(float64, f64(-2147483648.5), minimum), write_row(float64, f64(300.7), 300),
                   write_row(float32, f32(2.9f), 2), write_row(float32, f32(-2.9f), bits_of(-2)),
                   write_row(float16, 0x4170, 2), write_row(float16, 0xC170, bits_of(-2)),
                   write_row(float16, 0x7BFF, 65504), write_row(float16, 0xFBFF, bits_of(-65504)),
                   write_row(float16, 0x0001, 0),
                   // the x86-64 truncation: -2^31 for NaN, infinities and values beyond the range
                   write_row(float32, 0x7FC00000, minimum), write_row(float32, 0x7F800001, minimum),
                   write_row(float32, 0x7F800000, minimum), write_row(float32, 0xFF800000, minimum),
                   write_row(float32, f32(3e9f), minimum), write_row(float32, f32(-3e9f), minimum),
                   write_row(float32, 0x4F000000, minimum), write_row(float64, 0x7FF8000000000000, minimum),
                   write_row(float64, f64(1e10), minimum), write_row(float64, f64(-1e10), minimum),
                   write_row(float64, f64(2147483648.0), minimum), write_row(float64, 0xFFF0000000000000, minimum),
                   write_row(float16, 0x7C00, minimum), write_row(float16, 0xFC00, minimum),
                   write_row(float16, 0x7E00, minimum),
               });
}

TEST(int32_group, writes_integer_and_boolean_arrays_by_low_bits_or_extension) {
    // Eight-byte sources lose their upper half without saturating: 0x100000005 leaves 5, and 2^63
    // leaves 0. Four-byte sources keep their pattern, so uint32 0x80000000 is stored as the bits
    // of -2^31. Narrower sources extend by their own sign: 0x8000 becomes 0xFFFF8000 from int16,
    // while uint16 65535 stays 65535. Mixing up the two extensions would alter only values with
    // the top bit set, which is why both kinds are listed beside small ones such as 127 and 258.
    transfer_test::check_value_rows(
        int32, {
                   write_row(int64, 0x100000005, 5), write_row(int64, bits_of(-1), minus_one),
                   write_row(uint64, 0x8000000000000000, 0), write_row(int64, 4294967297, 1),
                   write_row(uint64, 0x100000102, 258),
                   write_row(uint32, 0xFFFFFFFF, minus_one), write_row(uint32, 0x80000000, minimum),
                   write_row(int32, 0x11223344, 0x11223344), write_row(int32, minimum, minimum),
                   write_row(int16, 0xFFFF, minus_one), write_row(int16, 0x8000, 0xFFFF8000),
                   write_row(int16, 0xFFFE, 0xFFFFFFFE), write_row(uint16, 65535, 65535),
                   write_row(uint16, 0x1234, 0x1234), write_row(uint16, 258, 258),
                   write_row(int8, 0x80, 0xFFFFFF80), write_row(int8, 0xFF, minus_one), write_row(int8, 127, 127),
                   write_row(uint8, 255, 255), write_row(uint8, 171, 171),
                   // a boolean byte is zero-extended, not compared with zero
                   write_row(boolean, 1, 1), write_row(boolean, 0, 0), write_row(boolean, 2, 2),
               });
}

// Each row reads as array type, direction, file order, the four bytes as they lie in the file, and
// the array's bits. Most values appear in both orders, so that a missing reversal and a needless
// one both show.
TEST(int32_group, stores_and_takes_its_bytes_in_the_order_of_the_file) {
    using row = transfer_test::byte_row;
    using R = direction;
    // The order of steps matters most for narrow sources. Writing int16 0x8000 big-endian widens
    // it to 0xFFFF8000 and then reverses all four bytes, giving FF FF 80 00; swapping the two
    // bytes first would make it 0x0080 and lose the sign. Reading runs the other way, reversal
    // before narrowing: 01 02 03 04 in big-endian is 0x01020304, so uint8 gets 4 and uint16 gets
    // 0x0304 = 772. Rows of four equal bytes, such as FF FF FF FF, check the extension but cannot
    // reveal a wrong byte order.
    transfer_test::check_byte_rows(
        int32,
        {
            row{int32, R::reading, le, {0x01, 0x00, 0x00, 0x00}, 1},
            row{int32, R::reading, be, {0x01, 0x00, 0x00, 0x00}, 0x01000000},
            row{int32, R::reading, le, {0x00, 0x00, 0x00, 0x01}, 0x01000000},
            row{int32, R::reading, be, {0x00, 0x00, 0x00, 0x01}, 1},
            row{uint8, R::reading, le, {0x01, 0x02, 0x03, 0x04}, 1},
            row{uint8, R::reading, be, {0x01, 0x02, 0x03, 0x04}, 4},
            row{int8, R::reading, be, {0x01, 0x02, 0x03, 0x04}, 4},
            row{uint16, R::reading, le, {0x01, 0x02, 0x03, 0x04}, 513},
            row{uint16, R::reading, be, {0x01, 0x02, 0x03, 0x04}, 772},
            row{int16, R::reading, le, {0x01, 0x02, 0x03, 0x04}, 513},
            row{int16, R::reading, be, {0x01, 0x02, 0x03, 0x04}, 772},
            row{int64, R::reading, be, {0xFF, 0xFF, 0xFF, 0xFE}, bits_of(-2)},
            row{int64, R::reading, le, {0xFF, 0xFF, 0xFF, 0xFE}, bits_of(-16777217)},
            row{uint64, R::reading, be, {0xFF, 0xFF, 0xFF, 0xFE}, 18446744073709551614u},
            row{uint64, R::reading, le, {0xFF, 0xFF, 0xFF, 0xFE}, 18446744073692774399u},
            row{float32, R::reading, be, {0x00, 0x00, 0x01, 0x2C}, f32(300.0f)},
            row{boolean, R::reading, be, {0x00, 0x00, 0x00, 0x80}, 1},
            row{boolean, R::reading, le, {0x00, 0x00, 0x00, 0x80}, 1},
            row{boolean, R::reading, be, {0x00, 0x01, 0x00, 0x00}, 1},
            row{boolean, R::reading, be, {0x00, 0x00, 0x00, 0x00}, 0},
            row{uint64, R::reading, be, {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFFFFFFFFF},
            // written: converted and widened first, then the four bytes reversed
            row{float64, R::writing, le, {0x2C, 0x01, 0x00, 0x00}, f64(300.7)},
            row{float64, R::writing, be, {0x00, 0x00, 0x01, 0x2C}, f64(300.7)},
            row{uint64, R::writing, be, {0x00, 0x00, 0x01, 0x02}, 0x100000102},
            row{int8, R::writing, le, {0x80, 0xFF, 0xFF, 0xFF}, 0x80},
            row{int8, R::writing, be, {0xFF, 0xFF, 0xFF, 0x80}, 0x80},
            row{int8, R::writing, le, {0xFF, 0xFF, 0xFF, 0xFF}, 0xFF},
            row{int8, R::writing, be, {0xFF, 0xFF, 0xFF, 0xFF}, 0xFF},
            row{int8, R::writing, le, {0x7F, 0x00, 0x00, 0x00}, 127},
            row{uint8, R::writing, le, {0xFF, 0x00, 0x00, 0x00}, 255},
            row{uint8, R::writing, be, {0x00, 0x00, 0x00, 0xFF}, 255},
            row{uint8, R::writing, be, {0x00, 0x00, 0x00, 0xAB}, 171},
            row{int16, R::writing, le, {0x00, 0x80, 0xFF, 0xFF}, 0x8000},
            row{int16, R::writing, be, {0xFF, 0xFF, 0x80, 0x00}, 0x8000},
            row{int16, R::writing, be, {0xFF, 0xFF, 0xFF, 0xFE}, 0xFFFE},
            row{uint16, R::writing, be, {0x00, 0x00, 0x12, 0x34}, 0x1234},
            row{uint16, R::writing, be, {0x00, 0x00, 0x01, 0x02}, 258},
            row{uint16, R::writing, le, {0x02, 0x01, 0x00, 0x00}, 258},
            row{boolean, R::writing, le, {0x01, 0x00, 0x00, 0x00}, 1},
            row{boolean, R::writing, be, {0x00, 0x00, 0x00, 0x01}, 1},
            row{boolean, R::writing, le, {0x00, 0x00, 0x00, 0x00}, 0},
            row{boolean, R::writing, be, {0x00, 0x00, 0x00, 0x00}, 0},
            row{boolean, R::writing, le, {0x02, 0x00, 0x00, 0x00}, 2},
            row{int32, R::writing, le, {0x44, 0x33, 0x22, 0x11}, 0x11223344},
            row{int32, R::writing, be, {0x11, 0x22, 0x33, 0x44}, 0x11223344},
            row{uint32, R::writing, be, {0x11, 0x22, 0x33, 0x44}, 0x11223344},
        });
}

// The file type is the only thing chosen here; the int16 group calls the same check, so a change
// to it affects both groups.
TEST(int32_group, reads_exactly_the_regions_of_a_range) { transfer_test::check_read_ranges(int32); }

// Complex arrays appear above only as targets of reads. A write kernel added for them would need
// rows of its own in the tables and a change to what this check expects.
TEST(int32_group, refuses_unknown_array_types_and_complex_arrays_written) { transfer_test::check_refusals(int32); }

}  // namespace
}  // namespace nurvel
