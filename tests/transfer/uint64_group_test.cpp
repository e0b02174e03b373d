// The kernel group of uint64 files (TIFF pages of 64-bit unsigned samples):
// its documented conversions in both directions, among them the single
// rounding into float32 and the split at 2^63 of floats written, the bytes
// each byte order leaves in memory, every float16 word written, region walks,
// overlapping memory and the refusals of its tops.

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

// The smallest value a signed 64-bit integer cannot hold, and also the bit pattern of the smallest
// int64. The tables use it in both senses: reading it into int64 expects the same 64 bits, and in
// the write table it is also the file value expected for NaN.
constexpr std::uint64_t two_63 = std::uint64_t{1} << 63;
// 2^64 - 1 as a file value, and the bits of -1 as an int64 element. Neither float32 nor float64
// can hold it, so reading expects 2^64 in both: 0x5F800000 and 0x43F0000000000000.
constexpr std::uint64_t all_ones = ~std::uint64_t{0};

// The float32 nearest to 1e19 lies just below it; its integer value.
constexpr std::uint64_t float32_nearest_1e19 = 9999999980506447872u;
// Between 2^63 and 2^64 neighbouring float32 values lie 2^40 apart, so the constant may miss 1e19
// by 19493552128 and still be the nearest one. The check ties the decimal literal to the float at
// compile time; the cast is defined because 1e19 is below 2^64.
static_assert(static_cast<std::uint64_t>(1.0e19f) == float32_nearest_1e19);

// The element is the bit pattern expected in the array, not a number: 200 read into int8 is given
// as 0xC8, the bits of -56, and 1 read into float16 as 0x3C00. The imaginary part keeps its
// default of 0, which complex arrays must show for a real file.
worked_row read(std::uint64_t file_value, numerical_type array_type, std::uint64_t element) {
    return read_row(uint64, file_value, array_type, element);
}

// The array type and the bits of the element come first and the file value last, following the
// data. A float64 of -1.5 is passed as f64(-1.5) and has all_ones as its file value.
worked_row write(numerical_type array_type, std::uint64_t element, std::uint64_t file_value) {
    return write_row(array_type, element, uint64, file_value);
}

// The float32 rows tell one rounding from two. At 2^55 the float32 step is 2^32 and the float64
// step 8, so 2^55 + 2^31 + 1 lies just above a midpoint and must round up to 0x5B000001. Going
// through float64 first would drop the final 1, leave an exact tie and end on the even 0x5B000000.
std::vector<worked_row> get_read_rows() {
    // At the top of the range a tie goes to 2^64, the even neighbour. The largest float32 below it
    // is 2^64 - 2^40 and the midpoint 2^64 - 2^39, so one less than the midpoint still gives
    // 0x5F7FFFFF and the midpoint itself 0x5F800000. The float64 step there is 2048, which makes
    // 2^64 - 1024 such a tie too. The vector is not const because the loops below append to it.
    std::vector<worked_row> rows = {
        read(0, boolean, 0), read(0, int8, 0), read(0, uint8, 0), read(0, int16, 0), read(0, uint16, 0),
        read(0, int32, 0), read(0, uint32, 0), read(0, int64, 0), read(0, uint64, 0), read(0, float16, 0x0000),
        read(0, float32, 0), read(0, float64, 0), read(0, complex_float16, 0), read(0, complex_float32, 0),
        read(0, complex_float64, 0),
        // 2^64 - 1
        read(all_ones, boolean, 1), read(all_ones, int8, 0xFF), read(all_ones, int16, 0xFFFF),
        read(all_ones, int32, 0xFFFFFFFF), read(all_ones, int64, all_ones), read(all_ones, uint8, 255),
        read(all_ones, uint16, 65535), read(all_ones, uint32, 4294967295u), read(all_ones, uint64, all_ones),
        read(all_ones, float32, 0x5F800000), read(all_ones, float64, 0x43F0000000000000),
        read(all_ones, float16, 0x7C00), read(all_ones, complex_float16, 0x7C00),
        read(all_ones, complex_float32, 0x5F800000), read(all_ones, complex_float64, 0x43F0000000000000),
        // 2^63
        read(two_63, int64, two_63), read(two_63, int8, 0), read(two_63, uint8, 0), read(two_63, int16, 0),
        read(two_63, uint16, 0), read(two_63, int32, 0), read(two_63, uint32, 0), read(two_63, boolean, 1),
        read(two_63, float32, 0x5F000000), read(two_63, float64, 0x43E0000000000000),
        // all 64 bits are tested; narrower types keep the low bits
        read(256, boolean, 1), read(256, uint8, 0), read(256, int8, 0),
        read(0x100000000, boolean, 1), read(0x100000000, int8, 0), read(0x100000000, uint8, 0),
        read(0x100000000, int16, 0), read(0x100000000, uint16, 0), read(0x100000000, int32, 0),
        read(0x100000000, uint32, 0), read(0x100000001, uint32, 1), read(0x100000001, int32, 1),
        read(300, uint8, 44), read(300, int8, 44), read(200, uint8, 200), read(200, int8, 0xC8),
        read(65535, int16, 0xFFFF), read(65535, uint16, 65535), read(65535, int32, 65535),
        // float32 rounds once, straight from the integer
        read((1u << 24) + 1, float32, 0x4B800000),
        read((std::uint64_t{1} << 55) + (std::uint64_t{1} << 31) + 1, float32, 0x5B000001),
        read(all_ones - (std::uint64_t{1} << 39), float32, 0x5F7FFFFF),
        read(all_ones - (std::uint64_t{1} << 39) + 1, float32, 0x5F800000),
        read(two_63 + (std::uint64_t{1} << 39), float32, 0x5F000000),
        read(two_63 + (std::uint64_t{1} << 39) + 1, float32, 0x5F000001),
        read_row(uint64, two_63 + (std::uint64_t{1} << 39) + 1, complex_float32, 0x5F000001),
        read((std::uint64_t{1} << 53) + 1, float64, 0x4340000000000000),
        read((1u << 24) + 1, float64, f64(16777217.0)),
        read(all_ones - 1023, float64, 0x43F0000000000000),
        read_row(uint64, (std::uint64_t{1} << 53) + 1, complex_float64, 0x4340000000000000),
        // float16 rounding of integers, ties to even
        read(2049, float16, 0x6800), read(2051, float16, 0x6802), read(65504, float16, 0x7BFF),
        read(65519, float16, 0x7BFF), read(65520, float16, 0x7C00), read(std::uint64_t{1} << 40, float16, 0x7C00),
        read(300, float16, 0x5CB0), read(1, float16, 0x3C00), read(70000, float16, 0x7C00),
        read_row(uint64, 1, complex_float32, f32(1.0f)),
        // the big-endian 300 and the big-endian 258
        read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x01, 0x2C}, big, uint8, 44),
        read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x01, 0x2C}, big, int8, 44),
        read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x01, 0x2C}, big, float16, 0x5CB0),
        read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x01, 0x2C}, big, boolean, 1),
        read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x01, 0x02}, big, complex_float64, f64(258.0)),
        read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x01, 0x02}, little, uint64, 0x0201000000000000),
        // FF 01 00 ...: 511 natively, 0xFF01 << 48 swapped
        read_bytes_row(uint64, {0xFF, 0x01, 0, 0, 0, 0, 0, 0}, little, uint8, 255),
        read_bytes_row(uint64, {0xFF, 0x01, 0, 0, 0, 0, 0, 0}, little, int8, 0xFF),
        read_bytes_row(uint64, {0xFF, 0x01, 0, 0, 0, 0, 0, 0}, little, int16, 511),
        read_bytes_row(uint64, {0xFF, 0x01, 0, 0, 0, 0, 0, 0}, little, boolean, 1),
        read_bytes_row(uint64, {0xFF, 0x01, 0, 0, 0, 0, 0, 0}, big, uint8, 0),
        read_bytes_row(uint64, {0xFF, 0x01, 0, 0, 0, 0, 0, 0}, big, int8, 0),
        read_bytes_row(uint64, {0xFF, 0x01, 0, 0, 0, 0, 0, 0}, big, int16, 0),
        read_bytes_row(uint64, {0xFF, 0x01, 0, 0, 0, 0, 0, 0}, big, uint32, 0),
        read_bytes_row(uint64, {0xFF, 0x01, 0, 0, 0, 0, 0, 0}, big, boolean, 1),
        // ... 80 00: 32768 swapped, 2^55 natively
        read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x80, 0}, big, int16, 0x8000),
        read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x80, 0}, big, uint16, 32768),
        read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x80, 0}, big, int32, 32768),
        read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x80, 0}, little, int16, 0),
        read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x80, 0}, little, int64, std::uint64_t{1} << 55),
    };
    // The big-endian 300 read swapped; the same bytes read natively are
    // 0x2C01 << 48.
    constexpr std::uint64_t native_300 = 0x2C01000000000000;
    // 300 needs nine bits, so types of two bytes and more keep it whole. The 8-bit types have
    // their own rows in the table above, where the low byte 0x2C remains, which is 44.
    for (auto type : {int16, uint16, int32, uint32, int64, uint64})
        rows.push_back(read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x01, 0x2C}, big, type, 300));
    // In little-endian order 01 and 2C are the top two bytes of the word. Its low 32 bits are
    // therefore zero, and integer types of up to four bytes get 0.
    for (auto type : {int8, uint8, int16, uint16, int32, uint32})
        rows.push_back(read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x01, 0x2C}, little, type, 0));
    // 300 is exact in float32 and float64, so these two rows depend on the swap coming before the
    // conversion and not on rounding.
    rows.push_back(read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x01, 0x2C}, big, float32, f32(300.0f)));
    rows.push_back(read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x01, 0x2C}, big, float64, f64(300.0)));
    // The top byte 0x2C has its highest bit clear, so the value is below 2^63 and int64 and uint64
    // expect the same number as well as the same bits.
    rows.push_back(read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x01, 0x2C}, little, int64, native_300));
    rows.push_back(read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x01, 0x2C}, little, uint64, native_300));
    // Boolean is 1 although the low 32 bits are zero: a test of a narrowed word would give 0 here.
    rows.push_back(read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x01, 0x2C}, little, boolean, 1));
    // 0x2C01 is 11265, a number of 14 bits, so its product with 2^48 fits the 24-bit significand
    // of float32 and both expected values are exact.
    rows.push_back(read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x01, 0x2C}, little, float32, f32(11265.0f * 0x1p48f)));
    rows.push_back(read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x01, 0x2C}, little, float64, f64(11265.0 * 0x1p48)));
    // 258 is 01 02 in big-endian order, two different non-zero bytes, so a missing or partial swap
    // changes the result.
    for (auto type : {uint16, int32, int64, uint64})
        rows.push_back(read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x01, 0x02}, big, type, 258));
    rows.push_back(read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x01, 0x02}, big, float32, f32(258.0f)));
    rows.push_back(read_bytes_row(uint64, {0, 0, 0, 0, 0, 0, 0x01, 0x02}, big, float64, f64(258.0)));
    return rows;
}

// The float rows agree with this arithmetic: values below 2^63, and NaN, are truncated as signed
// 64-bit integers, where x86-64 answers 2^63 for whatever does not fit; from 2^63 upwards, 2^63 is
// subtracted first and added back modulo 2^64. For 2^64 the difference 2^63 does not fit, the
// answer is 2^63, and adding 2^63 wraps to 0. For -1e19 the signed answer 2^63 stays as it is.
std::vector<worked_row> get_write_rows() {
    // The largest floats below 2^64 pin the upper half of the range: 0x43EFFFFFFFFFFFFF is 2^64 -
    // 2048 and 0x5F7FFFFF is 2^64 - 2^40. In the byte rows, uint8 200 in big-endian order must end
    // in C8; swapping the single byte before widening it would change nothing and leave C8 in
    // front.
    return {
        // integers: sign or zero extension, or the same 64 bits
        write(int8, 0xFF, all_ones), write(int32, 0xFFFFFFFE, all_ones - 1), write(int64, all_ones, all_ones),
        write(uint32, 4294967295u, 4294967295u), write(uint16, 65535, 65535), write(int16, 0x8000, 0xFFFFFFFFFFFF8000),
        write(uint64, 0x0102030405060708, 0x0102030405060708), write(boolean, 1, 1), write(boolean, 0, 0),
        // a boolean byte is widened without a test
        write(boolean, 2, 2),
        // floats truncate toward zero, split at 2^63
        write(float64, 0x43E0000000000000, two_63), write(float64, 0x43EFFFFFFFFFFFFF, 18446744073709549568u),
        write(float64, f64(1.9), 1), write(float64, f64(0.999), 0), write(float64, f64(-0.0), 0),
        write(float64, f64(123.99), 123), write(float32, f32(1.0e19f), float32_nearest_1e19),
        write(float32, f32(3.9f), 3), write(float32, f32(-0.5f), 0), write(float32, 0x5F000000, two_63),
        write(float32, 0x5F400000, two_63 + (std::uint64_t{1} << 62)), write(float32, 0x5F7FFFFF, 18446742974197923840u),
        write(float16, 0x7BFF, 65504), write(float16, 0x3E00, 1),
        // below zero: the truncation modulo 2^64
        write(float64, f64(-0.5), 0), write(float64, f64(-1.5), all_ones), write(float32, f32(-1.5f), all_ones),
        write(float16, 0xBE00, all_ones), write(float16, 0x8000, 0),
        // NaN, -infinity and values below -2^63 give 2^63; +infinity and values of 2^64 and more give 0
        write(float64, 0x7FF8000000000000, two_63), write(float64, 0xFFF8000000000000, two_63),
        write(float64, 0x7FF4000000000000, two_63), write(float64, 0xFFF0000000000000, two_63),
        write(float64, f64(-1.0e19), two_63), write(float64, f64(-1.0e300), two_63),
        write(float64, 0x7FF0000000000000, 0), write(float64, 0x43F0000000000000, 0), write(float64, f64(1.0e30), 0),
        write(float32, 0x7FC00000, two_63), write(float32, 0x7F800001, two_63), write(float32, 0xFF800000, two_63),
        write(float32, f32(-1.0e19f), two_63), write(float32, 0x7F800000, 0), write(float32, 0x5F800000, 0),
        write(float32, f32(1.0e30f), 0), write(float16, 0x7E00, two_63), write(float16, 0x7C01, two_63),
        write(float16, 0xFC00, two_63), write(float16, 0x7C00, 0),
        // the bytes each byte order leaves in the file: the swap follows the widening
        write_bytes_row(int8, 0xFE, uint64, little, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
        write_bytes_row(int8, 0xFE, uint64, big, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}),
        write_bytes_row(uint8, 200, uint64, little, {0xC8, 0, 0, 0, 0, 0, 0, 0}),
        write_bytes_row(uint8, 200, uint64, big, {0, 0, 0, 0, 0, 0, 0, 0xC8}),
        write_bytes_row(uint8, 5, uint64, big, {0, 0, 0, 0, 0, 0, 0, 0x05}),
        write_bytes_row(boolean, 1, uint64, little, {0x01, 0, 0, 0, 0, 0, 0, 0}),
        write_bytes_row(boolean, 1, uint64, big, {0, 0, 0, 0, 0, 0, 0, 0x01}),
        write_bytes_row(int16, 0xFFFE, uint64, big, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}),
        write_bytes_row(int16, 0x8000, uint64, little, {0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
        write_bytes_row(int16, 0x8000, uint64, big, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00}),
        write_bytes_row(uint16, 258, uint64, big, {0, 0, 0, 0, 0, 0, 0x01, 0x02}),
        write_bytes_row(int32, 0xFFFFFFFE, uint64, big, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}),
        write_bytes_row(uint64, 0x0102030405060708, uint64, big, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}),
        write_bytes_row(uint64, 0x0102030405060708, uint64, little, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}),
        write_bytes_row(int64, 0x0102030405060708, uint64, big, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}),
        write_bytes_row(float64, f64(258.5), uint64, big, {0, 0, 0, 0, 0, 0, 0x01, 0x02}),
        write_bytes_row(float32, 0x5F400000, uint64, big, {0xC0, 0, 0, 0, 0, 0, 0, 0}),
    };
}

// A row of plain values runs in both byte orders, a row of file bytes in the one it names. The
// byte rows are therefore what pins which end of the file word comes first.
TEST(uint64_group, reads_the_documented_values) { transfer_test::expect_worked_rows(get_read_rows()); }

// No complex array type appears among these rows, because writing one into a real file is refused;
// the test of the tops at the end covers that.
TEST(uint64_group, writes_the_documented_values) { transfer_test::expect_worked_rows(get_write_rows()); }

// Through float32 exactly, then the split at 2^63 in single precision.
TEST(uint64_group, writes_every_float16_word) {
    // All 65536 words are tried, NaNs and infinities included. The largest finite float16 is
    // 65504, so +infinity is the one word at or above 2^63, and it must give 0.
    transfer_test::expect_every_value(uint64, float16, direction::writing, transfer_test::get_every_pattern(float16));
}

// The walks cover each array type the reference accepts for this file type, which leaves complex
// arrays out when writing.
TEST(uint64_group, walks_regions_without_axes_ranges_of_regions_and_rows) {
    transfer_test::expect_region_walks(uint64);
}

// Pinned for the contiguous int8 and uint8 kernels in the host's order;
// every kernel of the group gives the same.
TEST(uint64_group, converts_one_value_at_a_time_where_source_and_destination_overlap) {
    // The whole list of types can be passed for both directions, since the check itself skips the
    // pairs that the reference does not accept.
    transfer_test::expect_one_value_at_a_time_under_overlap(
        uint64, std::vector<numerical_type>(std::begin(reference::all_types), std::end(reference::all_types)));
}

// These are the group's own functions, called without the dispatch in front of them, so the
// refusals must come from the group. The file type is passed as well because the expected text of
// a refused complex write is built from it.
TEST(uint64_group, its_tops_refuse_unknown_array_types_and_complex_arrays_to_write) {
    transfer_test::expect_real_file_tops(transfer_uint64_file_to_array, transfer_array_to_uint64_file,
                                         numerical_type::uint64);
}

}  // namespace
}  // namespace nurvel
