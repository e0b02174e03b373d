// The kernel group of uint32 files (32-bit TIFF and DM images, and the count
// images of the event renderer): its documented conversions in both
// directions, the single rounding into float32 and float16, the truncation
// of floats modulo 2^32, the bytes each byte order leaves in memory, a table
// of boundary values through every rank, stride, run length and alignment,
// region walks, overlapping memory and the refusals of its tops.

#include <nurvel/numerical_type.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "transfer/numerical_type_names.hpp"
#include "transfer/transfer_tops.hpp"
#include "transfer/unsigned_file_rows.hpp"

namespace nurvel {
namespace {

using namespace transfer_test::worked_row_names;
using transfer_test::transfer_case;
using transfer_test::value_bytes;

using namespace transfer_test::numerical_type_names;

// Shifted from a 64-bit one, because two_32 needs bit 32, which a 32-bit operand cannot be shifted
// to. As uint32 this is 2147483648, the first value whose top bit makes it negative as int32.
constexpr std::uint64_t two_31 = std::uint64_t{1} << 31;
constexpr std::uint64_t two_32 = std::uint64_t{1} << 32;
// 4294967295, the largest file value. Float32 cannot hold it: its neighbours there are 2^32 - 256
// and 2^32, so it rounds up to 4294967296.
constexpr std::uint64_t max_uint32 = two_32 - 1;

// Two's complement bits of a negative value, as make_value stores them.
constexpr std::uint64_t bits(std::int64_t value) { return static_cast<std::uint64_t>(value); }

// Fixes the file side to uint32. The element is given by its bits, widened to 64, so an int32
// result of -1 is written 0xFFFFFFFF and not as a 64-bit -1.
worked_row read(std::uint64_t file_value, numerical_type array_type, std::uint64_t element) {
    return read_row(uint32, file_value, array_type, element);
}

// Source type and element bits first, then the uint32 value expected in the file. Float sources
// need f32, f64 or a literal pattern, since a plain number would be taken as bits.
worked_row write(numerical_type array_type, std::uint64_t element, std::uint64_t file_value) {
    return write_row(array_type, element, uint32, file_value);
}

std::vector<worked_row> get_read_rows() {
    // Between 2^31 and 2^32 the float32 step is 256. 2^32 - 128 is a tie and goes to 2^32, while
    // 2^32 - 129 stays at 2^32 - 256, pattern 0x4F7FFFFF. The detour through float32 adds no
    // second rounding to float16: integers up to 2^24 are exact in float32, and from 65520 on the
    // float16 result is infinity anyway. So 32784, a tie between 32768 and 32800, still goes to
    // the even 0x7800.
    std::vector<worked_row> rows = {
        // 2^32 - 1 into every array type: low bits, zero extension, one rounding
        read(max_uint32, boolean, 1), read(max_uint32, int8, 0xFF), read(max_uint32, uint8, 255),
        read(max_uint32, int16, 0xFFFF), read(max_uint32, uint16, 65535), read(max_uint32, int32, 0xFFFFFFFF),
        read(max_uint32, uint32, max_uint32), read(max_uint32, int64, max_uint32),
        read(max_uint32, uint64, max_uint32), read(max_uint32, float32, f32(4294967296.0f)),
        read(max_uint32, float64, f64(4294967295.0)), read(max_uint32, float16, 0x7C00),
        read(max_uint32, complex_float16, 0x7C00), read(max_uint32, complex_float32, f32(4294967296.0f)),
        read(max_uint32, complex_float64, f64(4294967295.0)),
        // 2^31 is negative only as int32
        read(two_31, int32, 0x80000000), read(two_31, int64, two_31), read(two_31, uint64, two_31),
        read(two_31, float32, 0x4F000000), read(two_31, float64, f64(2147483648.0)), read(two_31, boolean, 1),
        read(two_31 - 1, int32, 0x7FFFFFFF), read(two_31 - 1, float32, 0x4F000000),
        // narrowing keeps the low bits, never saturates
        read(256, uint8, 0), read(256, int8, 0), read(256, boolean, 1), read(65536, uint16, 0),
        read(65536, int16, 0), read(65536, boolean, 1), read(32768, int16, 0x8000), read(384, uint8, 128),
        read(384, int8, 0x80), read(300, uint8, 44), read(300, int8, 44), read(two_32 - 128, uint8, 128),
        read(two_32 - 128, int8, 0x80), read(255, int8, 0xFF), read(255, uint8, 255), read(0, boolean, 0),
        read(0x01000000, boolean, 1), read(0x01000000, uint8, 0), read(0x01000000, uint16, 0),
        // float32: to nearest, ties to even, once (exact below 2^24)
        read(16777216, float32, 0x4B800000), read(16777217, float32, 0x4B800000),
        read(16777219, float32, 0x4B800002), read(16777215, float32, f32(16777215.0f)),
        read(16777217, float64, f64(16777217.0)), read(16777219, float64, f64(16777219.0)),
        read(two_32 - 128, float32, 0x4F800000), read(two_32 - 129, float32, 0x4F7FFFFF),
        read(two_31 + 128, float32, 0x4F000000), read(two_31 + 129, float32, 0x4F000001),
        read(3000000001u, float32, f32(3000000000.0f)), read(3000000001u, float64, f64(3000000001.0)),
        // float16: through float32, exact to 2048, then multiples of 2, 4, ... 32, infinity from 65520
        read(0, float16, 0x0000), read(1, float16, 0x3C00), read(2047, float16, 0x67FF), read(2048, float16, 0x6800),
        read(2049, float16, 0x6800), read(2051, float16, 0x6802), read(4097, float16, 0x6C00),
        read(4098, float16, 0x6C00), read(4099, float16, 0x6C01), read(32784, float16, 0x7800),
        read(32785, float16, 0x7801), read(32816, float16, 0x7802), read(65504, float16, 0x7BFF),
        read(65519, float16, 0x7BFF), read(65520, float16, 0x7C00), read(65536, float16, 0x7C00),
        read(16777217, float16, 0x7C00), read(two_31, float16, 0x7C00),
        // the imaginary part of every complex element is +0
        read(0, complex_float16, 0), read(0, complex_float32, 0), read(0, complex_float64, 0),
        read(2049, complex_float16, 0x6800), read(16777217, complex_float32, 0x4B800000),
        read(16777217, complex_float64, f64(16777217.0)), read(65519, complex_float16, 0x7BFF),
    };
    // The stored bytes 01 02 03 04: 0x04030201 natively, 0x01020304 swapped.
    struct by_order {
        // Array type that receives the four stored bytes.
        numerical_type type;
        // Expected element bits for a little endian file, the order the rows call native.
        std::uint64_t native;
        // Expected element bits for a big endian file, after the four bytes are reversed.
        std::uint64_t swapped;
    };
    // Narrow types take the low bytes of the value after reversal, so int8 sees 01 natively and 04
    // swapped, and int16 sees 0x0201 = 513 and 0x0304 = 772. As float32, 67305985 lies where the
    // step is 8 and rounds to 67305984, while 16909060 is even, lies where the step is 2, and is
    // exact. Both values are above 65520, hence infinity in float16.
    by_order const one_to_four[] = {
        {boolean, 1, 1},
        {int8, 1, 4},
        {uint8, 1, 4},
        {int16, 513, 772},
        {uint16, 513, 772},
        {int32, 0x04030201, 0x01020304},
        {uint32, 0x04030201, 0x01020304},
        {int64, 0x04030201, 0x01020304},
        {uint64, 0x04030201, 0x01020304},
        {float64, f64(67305985.0), f64(16909060.0)},
        {float32, f32(67305984.0f), f32(16909060.0f)},
        {float16, 0x7C00, 0x7C00},
        {complex_float32, f32(67305984.0f), f32(16909060.0f)},
    };
    // Four distinct bytes also reveal a partial exchange, such as one that reverses only within
    // each 16-bit half.
    for (auto const& t : one_to_four) {
        rows.push_back(read_bytes_row(uint32, {0x01, 0x02, 0x03, 0x04}, little, t.type, t.native));
        rows.push_back(read_bytes_row(uint32, {0x01, 0x02, 0x03, 0x04}, big, t.type, t.swapped));
    }
    // The stored bytes 00 00 01 00: 65536 natively, 256 swapped.
    by_order const sixty_five_thousand_or_256[] = {
        {boolean, 1, 1},
        {uint8, 0, 0},
        {int8, 0, 0},
        {uint16, 0, 256},
        {uint32, 65536, 256},
        {float16, 0x7C00, 0x5C00},
        {float32, f32(65536.0f), f32(256.0f)},
        {complex_float16, 0x7C00, 0x5C00},
    };
    // Here the low byte is 0 in both orders, and natively the low 16 bits are 0 as well, yet the
    // boolean has to be 1. That holds only if all 32 bits are tested before the value is narrowed.
    for (auto const& t : sixty_five_thousand_or_256) {
        rows.push_back(read_bytes_row(uint32, {0x00, 0x00, 0x01, 0x00}, little, t.type, t.native));
        rows.push_back(read_bytes_row(uint32, {0x00, 0x00, 0x01, 0x00}, big, t.type, t.swapped));
    }
    // Four zero bytes are the one file value that gives a false boolean, whatever the byte order.
    rows.push_back(read_bytes_row(uint32, {0x00, 0x00, 0x00, 0x00}, little, boolean, 0));
    rows.push_back(read_bytes_row(uint32, {0x00, 0x00, 0x00, 0x00}, big, boolean, 0));
    // These bytes are 256 natively and 65536 swapped. The low byte is 0 either way, so uint8 gives
    // 0 while the boolean gives 1.
    rows.push_back(read_bytes_row(uint32, {0x00, 0x01, 0x00, 0x00}, little, uint8, 0));
    rows.push_back(read_bytes_row(uint32, {0x00, 0x01, 0x00, 0x00}, little, boolean, 1));
    rows.push_back(read_bytes_row(uint32, {0x00, 0x01, 0x00, 0x00}, big, boolean, 1));
    rows.push_back(read_bytes_row(uint32, {0x00, 0x01, 0x00, 0x00}, big, uint8, 0));
    return rows;
}

std::vector<worked_row> get_write_rows() {
    std::vector<worked_row> rows;
    // float64 and float32 truncate toward zero and wrap modulo 2^32 inside
    // -2^31 - 1 < v < 2^32; outside it, the low 32 bits of the truncation to
    // a signed 64-bit integer (0 for NaN, infinities and magnitudes from 2^63).
    struct truncated {
        // Source number, held as double for both float tables; the float32 table narrows it when
        // its rows are built.
        double value;
        // Value expected in the file, already wrapped into 0 to 2^32 - 1.
        std::uint64_t file_value;
    };
    // Wrapping is worked out on the truncated value: 4294967301.5 becomes 4294967301 and leaves 5,
    // and -1e10 + 3 * 2^32 = 2884901888. From 2^63 on the rule changes: 1e19 gives 0 although its
    // own low 32 bits are not zero, so these rows tell the out-of-range result from a plain wrap.
    truncated const float64_values[] = {
        {0.0, 0},
        {-0.0, 0},
        {0.99, 0},
        {2147483647.9, two_31 - 1},
        {2147483648.0, two_31},
        {4294967295.5, max_uint32},
        {-0.5, 0},
        {-1.0, max_uint32},
        {-1.9, max_uint32},
        {-2147483648.0, two_31},
        {-2147483648.9, two_31},
        {3.75, 3},
        {0.5, 0},
        {258.7, 258},
        {16777217.0, 16777217},
        {4294967296.0, 0},
        {4294967301.5, 5},
        {-2147483649.0, two_31 - 1},
        {1e10, 1410065408},
        {-1e10, 2884901888u},
        {9e18, 3800301568u},
        {1e19, 0},
        {1e30, 0},
        {-1e30, 0},
        {1e300, 0},
    };
    // f64 turns the number into its bit pattern, which also keeps the sign of -0.0 in the source
    // element.
    for (auto const& t : float64_values) rows.push_back(write(float64, f64(t.value), t.file_value));
    // 4294967040 is 2^32 - 256, the largest float32 below 2^32, so the next float32 already wraps
    // to 0. There is no float32 counterpart to 4294967295.5.
    truncated const float32_values[] = {
        {3.75, 3},
        {0.5, 0},
        {-0.5, 0},
        {-1.0, max_uint32},
        {-0.0, 0},
        {16777216.0, 16777216},
        {3.5e9, 3500000000u},
        {2147483648.0, two_31},
        {-2147483648.0, two_31},
        {4294967040.0, 4294967040u},
        {4294967296.0, 0},
        {1e10, 1410065408},
        {-1e10, 2884901888u},
        {1e30, 0},
        {-1e30, 0},
    };
    // The cast is exact for the entries below 2^63, for instance 1e10 = 9765625 * 2^10 with a
    // factor below 2^24. The +-1e30 entries do round, but give 0 whatever their last bits are. An
    // entry that rounds and is in range would need its expected value worked out from the rounded
    // number.
    for (auto const& t : float32_values)
        rows.push_back(write(float32, f32(static_cast<float>(t.value)), t.file_value));
    // Negative sources show the extension: int8 0x80 is -128 and becomes 2^32 - 128, whereas uint8
    // 200 stays 200. Float16 0xFBFF is -65504 and becomes 2^32 - 65504. Boolean 2 has to stay 2,
    // since a test for nonzero would store 1.
    std::vector<worked_row> const more = {
        // NaN and infinities of every float width give 0
        write(float64, 0x7FF8000000000000, 0), write(float64, 0xFFF8000000000000, 0),
        write(float64, 0x7FF0000000000001, 0), write(float64, 0x7FF0000000000000, 0),
        write(float64, 0xFFF0000000000000, 0), write(float32, 0x7FC00000, 0), write(float32, 0xFFC00000, 0),
        write(float32, 0x7F800001, 0), write(float32, 0x7F800000, 0), write(float32, 0xFF800000, 0),
        write(float16, 0x7C00, 0), write(float16, 0xFC00, 0), write(float16, 0x7E00, 0), write(float16, 0x7C01, 0),
        write(float16, 0xFE00, 0),
        // float16: widened exactly, then truncated and wrapped
        write(float16, 0x7BFF, 65504), write(float16, 0xFBFF, two_32 - 65504), write(float16, 0x3A00, 0),
        write(float16, 0xBC00, max_uint32), write(float16, 0x3E00, 1), write(float16, 0x3C00, 1),
        write(float16, 0x0001, 0), write(float16, 0x8001, 0), write(float16, 0x8000, 0),
        // integers keep their low 32 bits or are extended by their signedness
        write(int64, two_32 + 5, 5), write(int64, bits(-1), max_uint32), write(uint64, 0xFFFFFFFF00000000, 0),
        write(uint64, 0x123456789ABCDEF0, 0x9ABCDEF0), write(int32, 0x80000000, two_31),
        write(int32, 0xFFFFFFFF, max_uint32), write(uint32, max_uint32, max_uint32), write(uint32, 5, 5),
        write(int16, 0xFFFE, two_32 - 2), write(int16, 0x8000, two_32 - 32768), write(uint16, 65535, 65535),
        write(int8, 0x80, two_32 - 128), write(int8, 0xFF, max_uint32), write(int8, 127, 127),
        write(uint8, 255, 255), write(uint8, 200, 200), write(boolean, 1, 1), write(boolean, 0, 0),
        // a boolean byte is widened without a test
        write(boolean, 2, 2),
    };
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
}

// The four bytes in the file, in address order, for each byte order:
// converted first, then reversed.
std::vector<worked_row> get_written_byte_rows() {
    // The int64 row shows why converting comes first: 2^32 + 0x0102 is cut to 0x00000102 and then
    // stored as 00 00 01 02, while reversing the eight bytes first and cutting afterwards would
    // keep the wrong half. In the last row -65504 wraps to 0xFFFF0020, which gives FF FF 00 20.
    return {
        write_bytes_row(int8, 0xFF, uint32, little, {0xFF, 0xFF, 0xFF, 0xFF}),
        write_bytes_row(int8, 0xFF, uint32, big, {0xFF, 0xFF, 0xFF, 0xFF}),
        write_bytes_row(int8, 0xFE, uint32, little, {0xFE, 0xFF, 0xFF, 0xFF}),
        write_bytes_row(int8, 0xFE, uint32, big, {0xFF, 0xFF, 0xFF, 0xFE}),
        write_bytes_row(int8, 0x80, uint32, little, {0x80, 0xFF, 0xFF, 0xFF}),
        write_bytes_row(int8, 127, uint32, big, {0x00, 0x00, 0x00, 0x7F}),
        write_bytes_row(uint8, 200, uint32, little, {0xC8, 0x00, 0x00, 0x00}),
        write_bytes_row(uint8, 200, uint32, big, {0x00, 0x00, 0x00, 0xC8}),
        write_bytes_row(uint8, 0x12, uint32, big, {0x00, 0x00, 0x00, 0x12}),
        write_bytes_row(int16, 258, uint32, little, {0x02, 0x01, 0x00, 0x00}),
        write_bytes_row(int16, 258, uint32, big, {0x00, 0x00, 0x01, 0x02}),
        write_bytes_row(int16, 0xFFFE, uint32, big, {0xFF, 0xFF, 0xFF, 0xFE}),
        write_bytes_row(uint16, 258, uint32, little, {0x02, 0x01, 0x00, 0x00}),
        write_bytes_row(uint16, 258, uint32, big, {0x00, 0x00, 0x01, 0x02}),
        write_bytes_row(boolean, 1, uint32, little, {0x01, 0x00, 0x00, 0x00}),
        write_bytes_row(boolean, 1, uint32, big, {0x00, 0x00, 0x00, 0x01}),
        write_bytes_row(int32, 1, uint32, big, {0x00, 0x00, 0x00, 0x01}),
        write_bytes_row(int32, 0x80000000, uint32, little, {0x00, 0x00, 0x00, 0x80}),
        write_bytes_row(int32, 0x80000000, uint32, big, {0x80, 0x00, 0x00, 0x00}),
        write_bytes_row(uint32, 0x01020304, uint32, little, {0x04, 0x03, 0x02, 0x01}),
        write_bytes_row(uint32, 0x01020304, uint32, big, {0x01, 0x02, 0x03, 0x04}),
        write_bytes_row(int64, two_32 + 0x0102, uint32, big, {0x00, 0x00, 0x01, 0x02}),
        write_bytes_row(float64, f64(258.7), uint32, big, {0x00, 0x00, 0x01, 0x02}),
        write_bytes_row(float64, f64(258.7), uint32, little, {0x02, 0x01, 0x00, 0x00}),
        write_bytes_row(float32, f32(258.7f), uint32, big, {0x00, 0x00, 0x01, 0x02}),
        write_bytes_row(float16, 0x3E00, uint32, big, {0x00, 0x00, 0x00, 0x01}),
        write_bytes_row(float16, 0x3E00, uint32, little, {0x01, 0x00, 0x00, 0x00}),
        write_bytes_row(float16, 0xBC00, uint32, little, {0xFF, 0xFF, 0xFF, 0xFF}),
        write_bytes_row(float16, 0xBC00, uint32, big, {0xFF, 0xFF, 0xFF, 0xFF}),
        write_bytes_row(float16, 0x7C00, uint32, big, {0x00, 0x00, 0x00, 0x00}),
        write_bytes_row(float16, 0xFC00, uint32, big, {0x00, 0x00, 0x00, 0x00}),
        write_bytes_row(float16, 0x7E00, uint32, big, {0x00, 0x00, 0x00, 0x00}),
        write_bytes_row(float16, 0xFBFF, uint32, big, {0xFF, 0xFF, 0x00, 0x20}),
    };
}

TEST(uint32_group, reads_the_documented_values) { transfer_test::expect_worked_rows(get_read_rows()); }

TEST(uint32_group, writes_the_documented_values) { transfer_test::expect_worked_rows(get_write_rows()); }

// Kept apart from the value rows so that a fault in the byte order alone fails under its own name.
TEST(uint32_group, stores_the_bytes_of_each_byte_order_after_converting) {
    transfer_test::expect_worked_rows(get_written_byte_rows());
}

// uint32 file values where a rule changes: the low byte and the low half
// wrapping, the sign bit of int32, float16's steps and its overflow at
// 65520, float32's steps and ties near 2^24, 2^31 and 2^32.
std::vector<value_bytes> get_file_boundaries() {
    // Values sit on both sides of a change as well as on it. 0x7FFFFFC0 is 2^31 - 64, a tie at the
    // float32 step of 128 that rounds up to 2^31, and 33554435 is 2^25 + 3, which goes to 2^25 +
    // 4. The 50 entries are more than the longest run of 33, so a run need not repeat a value.
    std::vector<std::uint64_t> const values = {
        0,          1,          2,          127,        128,        255,        256,        300,
        384,        2047,       2048,       2049,       2051,       4097,       4098,       4099,
        32767,      32768,      32784,      32785,      65503,      65504,      65505,      65519,
        65520,      65521,      65535,      65536,      65537,      16777215,   16777216,   16777217,
        16777218,   16777219,   33554435,   0x01020304, 0x7FFFFF7F, 0x7FFFFFC0, two_31 - 1, two_31,
        two_31 + 1, two_31 + 128, two_31 + 129, 3000000001u, two_32 - 256, two_32 - 129, two_32 - 128,
        two_32 - 127, two_32 - 2, max_uint32};
    std::vector<value_bytes> pool;
    for (auto v : values) pool.push_back(transfer_test::make_value(uint32, v));
    return pool;
}

// The array values written: the pool of every type, and for the float types
// the edges of the truncation rule, NaNs, infinities and +-1e30 as well.
std::vector<value_bytes> get_array_boundaries(numerical_type type) {
    // These are source values for writing, so the pool is made in the array type. Integer and
    // boolean types leave extra empty and get the shared pool alone.
    std::vector<value_bytes> pool = transfer_test::make_value_pool(type);
    std::vector<std::uint64_t> extra;
    // Pairs that straddle the edges: 4294967295.5 still gives 2^32 - 1 while 4294967296.0 wraps to
    // 0, and -2147483648.9 gives 2^31 while -2147483649.0 gives 2^31 - 1.
    if (type == float64)
        for (double v : {0.99, 2147483647.9, 4294967295.5, -1.9, -2147483648.9, -2147483649.0, 4294967296.0,
                         1e30, -1e30, 258.7})
            extra.push_back(f64(v));
    // The loop variable is a float, so f32 receives each literal at its final precision.
    if (type == float32)
        for (float v : {3.75f, 16777216.0f, 3.5e9f, 4294967040.0f, 1e30f, -1e30f, -0.5f, -1.0f})
            extra.push_back(f32(v));
    // Given as patterns directly. 0x3A00 is 0.75 and 0x3E00 is 1.5, whose fractions are dropped,
    // and the last four are the infinities and two NaNs, which give 0.
    if (type == float16) extra = {0x7BFF, 0xFBFF, 0x3A00, 0xBC00, 0x3E00, 0x7C00, 0xFC00, 0x7E00, 0x7C01};
    for (auto v : extra) pool.push_back(transfer_test::make_value(type, v));
    return pool;
}

// Outermost first; each outer axis clears the reach of the axes inside it
// and walks in the direction of sign.
std::vector<std::int64_t> make_gapped_strides(std::vector<std::uint64_t> const& extents, std::int64_t innermost,
                                              std::int64_t sign) {
    // Works from the innermost axis outward, keeping the farthest offset used so far in reach.
    // Extents {2, 3, 5} with innermost 2 and sign -1 start at reach (5 - 1) * 2 = 8; the middle
    // stride is -10 and raises reach to 28; the outer stride is -30. The result is {-30, -10, 2}.
    std::vector<std::int64_t> strides(extents.size());
    // A region of rank 0 has no axis, and back() on an empty vector is undefined, as is the size
    // minus one below meaningless for it.
    if (extents.empty()) return strides;
    strides.back() = innermost;
    // The absolute stride is used because reach is a distance, whatever the direction. Stride 0
    // gives reach 0, since the whole run stays on one position. The gaps hold for extents of at
    // least 1; an extent of 0 makes reach negative, which matters only for regions that hold no
    // element.
    std::int64_t reach = (static_cast<std::int64_t>(extents.back()) - 1) * (innermost < 0 ? -innermost : innermost);
    // The test comes before the decrement, so the body starts at the second innermost axis, ends
    // at index 0 and is skipped for rank 1. The unsigned index is never compared after passing
    // below zero.
    for (std::size_t i = extents.size() - 1; i-- > 0;) {
        // One more than reach would already keep rows apart; the second extra step leaves at least
        // one position between neighbouring rows untouched, where a stray write can show.
        std::int64_t const magnitude = reach + 2;
        strides[i] = sign * magnitude;
        reach += (static_cast<std::int64_t>(extents[i]) - 1) * magnitude;
    }
    return strides;
}

// Every accepted array type in both directions and byte orders, against the
// scalar reference: ranks 0 to 3, innermost strides 1, -1, 0, 2 and 3 on
// either side, run lengths 1 to 33, the file and the array at varying
// distances from a 64-byte boundary; and contiguous rows of every length at
// every pair of misalignments, where the vector bodies and their tails run.
TEST(uint32_group, converts_its_boundary_values_in_every_rank_stride_run_length_and_alignment) {
    // 1 is a contiguous run, -1 a reversed one, 0 stays on a single element, and 2 and 3 leave
    // holes between elements. They are combined freely, 25 pairs for the two sides.
    constexpr std::int64_t innermost[] = {1, -1, 0, 2, 3};
    auto const file_pool = get_file_boundaries();
    for (auto array_type : reference::all_types)
        for (auto way : {direction::reading, direction::writing}) {
            // Combinations the group refuses have no expected result to compare with; the test of
            // the tops covers them.
            if (!transfer_test::is_accepted(uint32, array_type, way)) continue;
            bool const reading = way == direction::reading;
            // The pool always belongs to the source side: uint32 values when reading, array
            // elements when writing.
            auto const pool = reading ? file_pool : get_array_boundaries(array_type);
            // The arguments are source type and then destination type, so they trade places with
            // the direction.
            auto const expect = reading ? transfer_test::reference_expectation(uint32, array_type)
                                        : transfer_test::reference_expectation(array_type, uint32);
            std::size_t failures = 0;
            std::size_t cases = 0;
            // start selects where in the pool a case begins, so equal shapes meet different
            // values. It runs up to 33 * 7 + 25 = 256, past the 50 file values, so
            // run_transfer_case has to accept a start beyond the pool's end. Only the first six
            // differences are printed for a type and direction, but the count goes on.
            auto const run = [&](transfer_case const& c, std::size_t start) {
                ++cases;
                std::string const difference = transfer_test::run_transfer_case(c, pool, start, expect);
                if (!difference.empty() && ++failures <= 6) ADD_FAILURE() << difference;
            };
            for (byte_order order : {little, big}) {
                // Rank 0 moves one value, so each pool entry is converted by itself here, and i %
                // 4 moves the file side through its first four shifts.
                for (std::size_t i = 0; i < pool.size(); ++i)
                    run({uint32, array_type, way, order, {}, {}, {}, i % 4, 0}, i);
                std::size_t combination = 0;
                for (std::int64_t d : innermost)
                    for (std::int64_t s : innermost) {
                        ++combination;
                        for (std::uint64_t n = 1; n <= 33; ++n) {
                            // The rank rotates with both the length and the stride pair instead of
                            // adding a loop. For one stride pair the 33 lengths give 11 cases of
                            // each rank; n = 5 with combination 1 gives 1 + 6 % 3 = 1.
                            std::size_t const rank = 1 + (n + combination) % 3;
                            std::vector<std::uint64_t> extents(rank - 1, 2);
                            // Outer extents 2 and 3 differ, so exchanging the two outer axes
                            // changes the result.
                            if (rank == 3) extents[1] = 3;
                            extents.push_back(n);
                            // The outer directions depend on n for one side and on combination for
                            // the other, so the sides walk the same way in some cases and opposite
                            // ways in others. The shifts differ by 2n modulo 8, which varies the
                            // alignment of the sides relative to each other: n = 5 with
                            // combination 1 gives 6 and 0.
                            run({uint32, array_type, way, order, extents,
                                 make_gapped_strides(extents, d, n % 2 == 0 ? 1 : -1),
                                 make_gapped_strides(extents, s, combination % 2 == 0 ? -1 : 1),
                                 (n + combination) % 8, (3 * n + combination) % 8},
                                n * 7 + combination);
                        }
                    }
                // Stride 1 on both sides with all 16 pairs of shifts, for 33 * 16 = 528 cases per
                // byte order. The lengths reach 33 so that runs too short for a vector body, exact
                // multiples of its width and leftovers all occur.
                for (std::uint64_t n = 1; n <= 33; ++n)
                    for (std::size_t file_shift = 0; file_shift < 4; ++file_shift)
                        for (std::size_t array_shift = 0; array_shift < 4; ++array_shift)
                            run({uint32, array_type, way, order, {n}, {1}, {1}, file_shift, array_shift},
                                n + file_shift * 5 + array_shift);
            }
            // Reports the total once per type and direction, including failures beyond the six
            // printed. For reading, the count is 2 * (50 + 25 * 33 + 528) = 2806 cases.
            EXPECT_EQ(failures, 0u) << transfer_test::get_name(array_type)
                                    << (reading ? " array read" : " array written") << ", failing cases of " << cases;
        }
}

// An axis of extent 0 anywhere empties the region: no destination byte moves.
TEST(uint32_group, writes_nothing_for_an_axis_of_extent_zero) {
    // The zero stands outermost, in the middle and innermost in turn. With {3, 0} the outer loop
    // would still run three times, so the inner length has to be honoured as well, not just the
    // first extent.
    std::vector<std::vector<std::uint64_t>> const shapes = {{0}, {0, 5}, {3, 0}, {3, 0, 4}, {2, 3, 0}, {0, 2, 2}};
    for (auto array_type : reference::all_types)
        for (auto way : {direction::reading, direction::writing}) {
            if (!transfer_test::is_accepted(uint32, array_type, way)) continue;
            // Nothing from the pool should arrive anywhere, but the case still needs source values
            // in the right type.
            auto const pool = transfer_test::make_value_pool(way == direction::reading ? uint32 : array_type);
            auto const expect = way == direction::reading ? transfer_test::reference_expectation(uint32, array_type)
                                                          : transfer_test::reference_expectation(array_type, uint32);
            // A negative reach can turn the outer strides around: {3, 0} with innermost -3 and
            // sign -1 gives -1 * (-3 + 2) = 1. An empty string means no difference was found, so
            // any destination byte that moved would fail the comparison.
            for (byte_order order : {little, big})
                for (auto const& extents : shapes)
                    for (std::int64_t d : {1, 2})
                        for (std::int64_t s : {1, -3})
                            EXPECT_EQ(transfer_test::run_transfer_case({uint32, array_type, way, order, extents,
                                                                        make_gapped_strides(extents, d, 1),
                                                                        make_gapped_strides(extents, s, -1), 1, 0},
                                                                       pool, 0, expect),
                                      "");
        }
}

// Every 16-bit word of the 16-bit array types written: every float16 through
// float32 and the truncation, every int16 sign-extended.
TEST(uint32_group, writes_every_value_of_the_16_bit_array_types) {
    // The 16-bit types are small enough to go through all 65536 patterns; wider sources rely on
    // the boundary pools above. Negative elements wrap modulo 2^32 here, so int16 -1 gives
    // 4294967295 and not 65535 as in a 16-bit file.
    for (auto array_type : {int16, uint16, float16})
        transfer_test::expect_every_value(uint32, array_type, direction::writing,
                                          transfer_test::get_every_pattern(array_type));
}

TEST(uint32_group, walks_regions_without_axes_ranges_of_regions_and_rows) {
    transfer_test::expect_region_walks(uint32);
}

TEST(uint32_group, converts_one_value_at_a_time_where_source_and_destination_overlap) {
    // The iterator pair copies the reference list into the vector the helper expects, without
    // leaving out any type.
    transfer_test::expect_one_value_at_a_time_under_overlap(
        uint32, std::vector<numerical_type>(std::begin(reference::all_types), std::end(reference::all_types)));
}

TEST(uint32_group, its_tops_refuse_unknown_array_types_and_complex_arrays_to_write) {
    // Reading top, writing top, file type: exchanging the first two would test each against the
    // other's rules, and only the writing one refuses complex arrays.
    transfer_test::expect_real_file_tops(transfer_uint32_file_to_array, transfer_array_to_uint32_file,
                                         numerical_type::uint32);
}

}  // namespace
}  // namespace nurvel
