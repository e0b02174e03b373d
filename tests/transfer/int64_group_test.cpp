// The kernel group of int64 files, held to its worked values: int64 values
// read into every array type (low bits, one rounding straight from 64 bits
// into float32 and float64) and every real array type written into int64
// files (extension before the eight bytes are reversed, truncation straight
// from the float's own width).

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

// Holds conversions between int64 file values and the array types to literal expected results, in
// both directions. Each test builds a table of rows and hands it, with int64 as the file type, to
// a shared checker that carries out the transfers. Value rows put the source before the result, so
// a reading row gives the file value and then the element, and a writing row the reverse. Byte
// rows spell out the eight stored bytes instead. Floating-point elements are given as bit
// patterns, not as numbers. The tests share only three constants and do not depend on their order.
constexpr std::uint64_t minus_one = 0xFFFFFFFFFFFFFFFF;
// Its low 32 bits are all zero, so a 16 or 32-bit integer array reads it as 0 while a boolean
// array gets 1. It is also the result expected for float inputs that int64 cannot hold.
constexpr std::uint64_t minimum = 0x8000000000000000;  // -2^63
// 2^63 - 1 has 63 significant bits, more than the 24 of float32 or the 53 of float64, so both read
// it as 2^63. Its low 16 and 32 bits are all ones, which is -1 in int16 and int32 arrays and 65535
// in uint16 arrays.
constexpr std::uint64_t maximum = 0x7FFFFFFFFFFFFFFF;

// Integer arrays keep the low bits of the value whatever their signedness: 300 is 0x012C, so a
// one-byte array gets 0x2C, which is 44, and -129 ends in 0x7F, which is 127. Boolean arrays test
// all 64 bits instead: 256 and 0x0100000000000000 have a low byte of zero and still give 1.
TEST(int64_group, reads_its_values_into_integer_and_boolean_arrays) {
    // 0x2C01000000000000 is 300 with its eight bytes reversed; its low 16 bits are 0, so a byte
    // order mistake shows as 0 where 300 belongs. An expected element may be written wider than
    // its type, as bits_of(-4464) is for int16: -70000 + 65536 = -4464, and only the low 16 bits
    // count.
    transfer_test::check_value_rows(
        int64, {
                   read_row(boolean, 0, 0), read_row(boolean, 256, 1), read_row(boolean, minimum, 1),
                   read_row(boolean, 0x0100000000000000, 1), read_row(uint8, 256, 0), read_row(int8, 128, 0x80),
                   read_row(int8, 255, 0xFF), read_row(int8, bits_of(-129), 127), read_row(uint8, 300, 44),
                   read_row(int8, 300, 44), read_row(int8, 200, 0xC8), read_row(uint8, minus_one, 255),
                   read_row(int16, bits_of(-32769), 32767), read_row(int16, bits_of(-70000), bits_of(-4464)),
                   read_row(int16, maximum, 0xFFFF), read_row(int16, 70000, 4464), read_row(int16, 32768, 0x8000),
                   read_row(int16, 300, 300), read_row(uint8, 0x2C01000000000000, 0), read_row(int16, 0x2C01000000000000, 0),
                   read_row(uint16, minus_one, 65535), read_row(int32, minus_one, 0xFFFFFFFF),
                   read_row(uint32, minus_one, 4294967295u), read_row(int64, minus_one, minus_one),
                   read_row(uint64, minus_one, 18446744073709551615u), read_row(uint16, 4294967298, 2),
                   read_row(int32, 4294967298, 2), read_row(uint32, 4294967298, 2),
                   read_row(int32, 2147483648, 0x80000000), read_row(uint32, 2147483648, 2147483648u),
                   read_row(uint16, 2147483648, 0), read_row(uint16, maximum, 65535), read_row(int32, maximum, 0xFFFFFFFF),
                   read_row(uint32, maximum, 4294967295u), read_row(uint64, maximum, maximum),
                   read_row(uint16, minimum, 0), read_row(int32, minimum, 0), read_row(uint32, minimum, 0),
                   read_row(uint64, minimum, 9223372036854775808u), read_row(int64, minimum, minimum),
                   read_row(uint16, 65543, 7),
                   // the stored bytes 01 02 ... 08, natively and swapped
                   read_row(int64, 0x0807060504030201, 578437695752307201),
                   read_row(uint32, 0x0102030405060708, 84281096), read_row(uint16, 0x0102030405060708, 1800),
                   read_row(uint32, 0x0807060504030201, 67305985), read_row(uint16, 0x0807060504030201, 513),
               });
}

// Values between two floats go to the nearer one, and ties go to the even mantissa. 16777217 lies
// halfway between 2^24 and 2^24 + 2 and goes down to 0x4B800000; 16777219 lies halfway between
// 2^24 + 2 and 2^24 + 4 and goes up to 0x4B800002. Complex rows list the word of the real
// component.
TEST(int64_group, reads_its_values_into_floating_point_arrays_rounded_once) {
    // At 2^60 neighbouring float32 values are 2^37 apart, so 2^36 is exactly half a step and the
    // final 1 decides for rounding up. Float64 steps there are 256 wide and would drop that 1. For
    // float16, 65519 still rounds to 65504, the largest finite value, while 65520 is halfway to
    // 65536 and becomes infinity.
    transfer_test::check_value_rows(
        int64,
        {
            read_row(float32, 0, 0), read_row(float64, 0, 0), read_row(float16, 0, 0x0000),
            read_row(complex_float16, 0, 0), read_row(complex_float32, 0, 0), read_row(complex_float64, 0, 0),
            read_row(float16, 1, 0x3C00), read_row(float64, 1, f64(1.0)),
            read_row(float64, 0x0100000000000000, f64(72057594037927936.0)),
            read_row(float16, 0x0100000000000000, 0x7C00),
            read_row(float64, 9007199254740993, f64(9007199254740992.0)),
            read_row(float64, 9007199254740995, f64(9007199254740996.0)),
            read_row(float32, 16777217, 0x4B800000), read_row(float32, 16777219, 0x4B800002),
            // 2^60 + 2^36 + 1 and 2^55 + 2^31 + 1: through float64 they would tie and round down
            read_row(float32, 0x1000001000000001, 0x5D800001), read_row(complex_float32, 0x1000001000000001, 0x5D800001),
            read_row(float32, 0x0080000080000001, 0x5B000001), read_row(complex_float32, 0x0080000080000001, 0x5B000001),
            read_row(float32, maximum, 0x5F000000), read_row(float64, maximum, f64(9223372036854775808.0)),
            read_row(float32, minimum, 0xDF000000), read_row(float64, minimum, f64(-9223372036854775808.0)),
            read_row(float16, minimum, 0xFC00), read_row(float16, maximum, 0x7C00),
            read_row(float16, 2049, 0x6800), read_row(float16, 2050, 0x6801), read_row(float16, 2051, 0x6802),
            read_row(float16, 65504, 0x7BFF), read_row(float16, 65519, 0x7BFF), read_row(float16, 65520, 0x7C00),
            read_row(float16, bits_of(-65520), 0xFC00), read_row(float16, minus_one, 0xBC00),
            read_row(complex_float16, 65520, 0x7C00), read_row(complex_float64, maximum, f64(9223372036854775808.0)),
        });
}

// The array type, not the file type, decides how the upper bytes are filled: 0xFF in an int8 array
// is stored as -1, and 255 in a uint8 array stays 255. A boolean byte is widened like an unsigned
// one and not reduced to 0 or 1, so 2 is stored as 2.
TEST(int64_group, writes_integer_and_boolean_arrays_widened_by_their_signedness) {
    // A uint64 element of 2^63 or more has no int64 equal; its 64 bits are stored unchanged, so
    // 18446744073709551615 reads back from the file as -1.
    transfer_test::check_value_rows(
        int64, {
                   write_row(int8, 0x80, bits_of(-128)), write_row(int8, 0xFF, minus_one),
                   write_row(int8, 127, 127), write_row(uint8, 255, 255), write_row(uint8, 128, 128),
                   write_row(int16, 0x8000, bits_of(-32768)), write_row(int16, 4660, 4660),
                   write_row(int16, 0xFF00, bits_of(-256)), write_row(boolean, 1, 1), write_row(boolean, 0, 0),
                   write_row(boolean, 2, 2), write_row(uint16, 65535, 65535), write_row(uint16, 0x1234, 0x1234),
                   write_row(int32, 0xFFFFFFFF, minus_one), write_row(int32, 0xFFFFFFFE, bits_of(-2)),
                   write_row(int32, 0x7FFFFFFF, 0x7FFFFFFF), write_row(uint32, 4294967295u, 4294967295u),
                   write_row(uint32, 0x01020304, 0x01020304), write_row(uint64, minus_one, minus_one),
                   write_row(uint64, minimum, minimum), write_row(int64, minimum, minimum),
                   write_row(int64, 0x0102030405060708, 0x0102030405060708),
               });
}

// Truncation goes toward zero, so 2.75 gives 2 and -2.75 gives -2. The largest float64 below 2^63
// is 2^63 - 1024 and must arrive exactly; a detour through float32 would round it to 2^63, which
// is out of range. 3e9 does not fit a signed 32-bit integer, so that row also rules out a 32-bit
// truncation.
TEST(int64_group, writes_floating_point_arrays_truncated_straight_from_their_width) {
    // C++ leaves a cast undefined when the truncated value does not fit, so the later rows pin the
    // processor's own result and hold only where that result is produced. -2^63 itself is in range
    // and gives the same bits, so a stored minimum does not tell a real value from a NaN.
    transfer_test::check_value_rows(
        int64, {
                   write_row(float64, f64(1.0), 1), write_row(float64, f64(2.75), 2),
                   write_row(float64, f64(-2.75), bits_of(-2)), write_row(float64, f64(0.5), 0),
                   write_row(float64, f64(-0.0), 0), write_row(float64, f64(-9223372036854775808.0), minimum),
                   write_row(float64, 0x43DFFFFFFFFFFFFF, 9223372036854774784),
                   write_row(float32, 0x5EFFFFFF, 9223371487098961920), write_row(float32, f32(16777216.0f), 16777216),
                   write_row(float32, f32(-3.9f), bits_of(-3)), write_row(float32, f32(-2.9f), bits_of(-2)),
                   write_row(float32, f32(3e9f), 3000000000), write_row(float16, 0x7BFF, 65504),
                   write_row(float16, 0xFBFF, bits_of(-65504)), write_row(float16, 0x3BFF, 0),
                   write_row(float16, 0xBE00, bits_of(-1)), write_row(float16, 0x0001, 0), write_row(float16, 0x8000, 0),
                   write_row(float16, 0x3C00, 1),
                   // the x86-64 truncation: -2^63 for NaN, infinities and values beyond the range
                   write_row(float64, 0x7FF8000000000000, minimum), write_row(float64, 0x7FF0000000000000, minimum),
                   write_row(float64, 0xFFF0000000000000, minimum), write_row(float64, f64(9223372036854775808.0), minimum),
                   write_row(float64, f64(1e19), minimum), write_row(float64, f64(-1e19), minimum),
                   write_row(float64, 0xC3E0000000000001, minimum), write_row(float32, 0x7FC00000, minimum),
                   write_row(float32, 0x7F800001, minimum), write_row(float32, 0x5F000000, minimum),
                   write_row(float32, 0xDF000001, minimum), write_row(float16, 0x7C00, minimum),
                   write_row(float16, 0xFC00, minimum), write_row(float16, 0x7E00, minimum),
               });
}

// The byte list is what the file holds in either direction, and the last field is the array
// element. Reading has to restore the byte order before it takes the low bits: the bytes 0 ...
// 0x01 0x2C are 300 in one order and 0x2C01000000000000 in the other, whose low 16 bits are 0.
TEST(int64_group, stores_and_takes_its_bytes_in_the_order_of_the_file) {
    using row = transfer_test::byte_row;
    using R = direction;
    // An int8 element of 0x80 widens to 0xFFFFFFFFFFFFFF80, so its 0x80 is the first byte of a
    // little-endian file and the last of a big-endian one. Swapping before widening would leave
    // 0x80 first in both.
    transfer_test::check_byte_rows(
        int64,
        {
            row{int64, R::reading, be, {1, 2, 3, 4, 5, 6, 7, 8}, 72623859790382856},
            row{int64, R::reading, le, {1, 2, 3, 4, 5, 6, 7, 8}, 578437695752307201},
            row{uint32, R::reading, be, {1, 2, 3, 4, 5, 6, 7, 8}, 84281096},
            row{uint16, R::reading, be, {1, 2, 3, 4, 5, 6, 7, 8}, 1800},
            row{uint32, R::reading, le, {1, 2, 3, 4, 5, 6, 7, 8}, 67305985},
            row{uint16, R::reading, le, {1, 2, 3, 4, 5, 6, 7, 8}, 513},
            row{uint8, R::reading, be, {0, 0, 0, 0, 0, 0, 0x01, 0x2C}, 44},
            row{int16, R::reading, be, {0, 0, 0, 0, 0, 0, 0x01, 0x2C}, 300},
            row{boolean, R::reading, be, {0, 0, 0, 0, 0, 0, 0x01, 0x2C}, 1},
            row{uint8, R::reading, le, {0, 0, 0, 0, 0, 0, 0x01, 0x2C}, 0},
            row{int16, R::reading, le, {0, 0, 0, 0, 0, 0, 0x01, 0x2C}, 0},
            row{boolean, R::reading, le, {0, 0, 0, 0, 0, 0, 0x01, 0x2C}, 1},
            row{float16, R::reading, be, {0, 0, 0, 0, 0, 0, 0, 1}, 0x3C00},
            row{float64, R::reading, le, {0, 0, 0, 0, 0, 0, 0, 1}, f64(72057594037927936.0)},
            row{float16, R::reading, le, {0, 0, 0, 0, 0, 0, 0, 1}, 0x7C00},
            // written: widened first, then all eight bytes reversed
            row{int8, R::writing, le, {0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x80},
            row{int8, R::writing, be, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}, 0x80},
            row{int8, R::writing, be, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFF},
            row{int8, R::writing, le, {0x7F, 0, 0, 0, 0, 0, 0, 0}, 127},
            row{int8, R::writing, be, {0, 0, 0, 0, 0, 0, 0, 0x7F}, 127},
            row{uint8, R::writing, le, {0xFF, 0, 0, 0, 0, 0, 0, 0}, 255},
            row{uint8, R::writing, be, {0, 0, 0, 0, 0, 0, 0, 0xFF}, 255},
            row{uint8, R::writing, be, {0, 0, 0, 0, 0, 0, 0, 0x80}, 128},
            row{int16, R::writing, le, {0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x8000},
            row{int16, R::writing, be, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00}, 0x8000},
            row{int16, R::writing, le, {0x34, 0x12, 0, 0, 0, 0, 0, 0}, 4660},
            row{int16, R::writing, be, {0, 0, 0, 0, 0, 0, 0x12, 0x34}, 4660},
            row{int16, R::writing, le, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFF00},
            row{int16, R::writing, be, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, 0xFF00},
            row{boolean, R::writing, le, {0x01, 0, 0, 0, 0, 0, 0, 0}, 1},
            row{boolean, R::writing, be, {0, 0, 0, 0, 0, 0, 0, 0x01}, 1},
            row{boolean, R::writing, be, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
            row{boolean, R::writing, le, {0x02, 0, 0, 0, 0, 0, 0, 0}, 2},
            row{int32, R::writing, be, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 0xFFFFFFFE},
            row{int32, R::writing, be, {0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}, 0x7FFFFFFF},
            row{int32, R::writing, le, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
            row{uint16, R::writing, be, {0, 0, 0, 0, 0, 0, 0x12, 0x34}, 0x1234},
            row{uint16, R::writing, le, {0x34, 0x12, 0, 0, 0, 0, 0, 0}, 0x1234},
            row{uint32, R::writing, be, {0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04}, 0x01020304},
            row{uint32, R::writing, le, {0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0}, 0x01020304},
            row{uint64, R::writing, be, {0x80, 0, 0, 0, 0, 0, 0, 0}, minimum},
            row{uint64, R::writing, le, {1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201},
            row{uint64, R::writing, be, {8, 7, 6, 5, 4, 3, 2, 1}, 0x0807060504030201},
            row{float64, R::writing, be, {0, 0, 0, 0, 0, 0, 0, 0x01}, f64(1.0)},
            row{float64, R::writing, le, {0x01, 0, 0, 0, 0, 0, 0, 0}, f64(1.0)},
        });
}

TEST(int64_group, reads_exactly_the_regions_of_a_range) { transfer_test::check_read_ranges(int64); }

// Complex arrays are refused in the writing direction only; the floating-point reading test above
// expects them to be filled.
TEST(int64_group, refuses_unknown_array_types_and_complex_arrays_written) { transfer_test::check_refusals(int64); }

}  // namespace
}  // namespace nurvel
