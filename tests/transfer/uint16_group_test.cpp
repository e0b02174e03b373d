// The kernel group of uint16 files (MRC mode 6, most counting-camera TIFF and
// DM images): its documented conversions in both directions, the bytes each
// byte order leaves in memory, every uint16 value into every array type,
// region walks, overlapping memory and the refusals of its tops.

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

// Fixes the file side to uint16, so a row names only the stored value, the array type and the
// expected element. The element is a bit pattern and not a number: -1 in int8 is given as 0xFF and
// 1.0 in float16 as 0x3C00, while f32 and f64 supply the bits of the wider floats.
worked_row read(std::uint64_t file_value, numerical_type array_type, std::uint64_t element) {
    return read_row(uint16, file_value, array_type, element);
}

// The mirror of read, with the source first: the array type and its element bits, then the uint16
// value expected in the file. A negative integer is therefore passed at its own width, as in
// 0xFFFE for the int16 value -2.
worked_row write(numerical_type array_type, std::uint64_t element, std::uint64_t file_value) {
    return write_row(array_type, element, uint16, file_value);
}

std::vector<worked_row> get_read_rows() {
    // The float16 rows follow its step size, which is 2 from 2048 and 4 from 4096. 2051 lies
    // midway between 2050 (0x6801) and 2052 (0x6802), and the even pattern 0x6802 wins; 4098 lies
    // midway between 4096 and 4100 and goes down to 0x6C00. 65520 is midway between 65504, the
    // largest finite value, and 65536, so it becomes infinity while 65519 still gives 0x7BFF.
    std::vector<worked_row> rows = {
        // 0 is zero everywhere, +0 in both parts of a complex element.
        read(0, boolean, 0), read(0, int8, 0), read(0, uint8, 0), read(0, int16, 0), read(0, uint16, 0),
        read(0, int32, 0), read(0, uint32, 0), read(0, int64, 0), read(0, uint64, 0), read(0, float16, 0x0000),
        read(0, float32, 0), read(0, float64, 0), read(0, complex_float16, 0), read(0, complex_float32, 0),
        read(0, complex_float64, 0),
        read(1, boolean, 1), read(1, float16, 0x3C00),
        // 65535 is zero-extended into every wider type, never -1.
        read(65535, boolean, 1), read(65535, int8, 0xFF), read(65535, uint8, 255), read(65535, int16, 0xFFFF),
        read(65535, uint16, 65535), read(65535, int32, 65535), read(65535, uint32, 65535),
        read(65535, int64, 65535), read(65535, uint64, 65535), read(65535, float32, f32(65535.0f)),
        read(65535, float64, f64(65535.0)), read(65535, float16, 0x7C00), read(65535, complex_float16, 0x7C00),
        // every one of the 16 bits is tested
        read(256, boolean, 1), read(256, uint8, 0), read(256, int8, 0),
        read(300, uint8, 44), read(300, int8, 44), read(200, uint8, 200), read(200, int8, 0xC8),
        read(32768, int16, 0x8000), read(32768, int32, 32768), read(32768, int64, 32768),
        read(32768, float16, 0x7800), read(32767, int16, 32767), read(32767, float16, 0x7800),
        // float16 rounding of integers, ties to even
        read(2049, float16, 0x6800), read(2051, float16, 0x6802), read(4097, float16, 0x6C00),
        read(4098, float16, 0x6C00), read(4099, float16, 0x6C01), read(4102, float16, 0x6C02),
        read(65504, float16, 0x7BFF), read(65519, float16, 0x7BFF), read(65520, float16, 0x7C00),
        read_row(uint16, 65520, complex_float32, f32(65520.0f)), read_row(uint16, 65520, complex_float64, f64(65520.0)),
        // the stored bytes 12 34: 0x3412 natively, 0x1234 swapped
        read_bytes_row(uint16, {0x12, 0x34}, little, uint16, 13330),
        read_bytes_row(uint16, {0x12, 0x34}, big, uint16, 4660),
        read_bytes_row(uint16, {0x12, 0x34}, little, uint8, 0x12),
        read_bytes_row(uint16, {0x12, 0x34}, big, uint8, 0x34),
        read_bytes_row(uint16, {0x12, 0x34}, little, int8, 0x12),
        read_bytes_row(uint16, {0x12, 0x34}, big, int8, 0x34),
        read_bytes_row(uint16, {0x12, 0x34}, little, boolean, 1),
        read_bytes_row(uint16, {0x12, 0x34}, big, boolean, 1),
    };
    // The stored bytes 00 01: 256 natively, 1 swapped, in every array type.
    struct by_type {
        // Array type that receives the one stored value.
        numerical_type type;
        // Expected element bits when the file is little endian, which the rows treat as the native
        // order.
        std::uint64_t native;
        // Expected element bits when the file is big endian and the two bytes have to be exchanged
        // first.
        std::uint64_t swapped;
    };
    // The order of steps shows in the narrow types. Read as 256 the low byte is 0, read as 1 it is
    // 1, so int8 and uint8 come out right only if the bytes are exchanged before the value is
    // narrowed. The boolean is 1 in both columns because it tests the whole value, not the low
    // byte that int8 keeps.
    by_type const one_or_256[] = {
        {boolean, 1, 1},
        {int8, 0, 1},
        {uint8, 0, 1},
        {int16, 256, 1},
        {uint16, 256, 1},
        {int32, 256, 1},
        {uint32, 256, 1},
        {int64, 256, 1},
        {uint64, 256, 1},
        {float16, 0x5C00, 0x3C00},
        {float32, f32(256.0f), f32(1.0f)},
        {float64, f64(256.0), f64(1.0)},
        {complex_float16, 0x5C00, 0x3C00},
        {complex_float32, f32(256.0f), f32(1.0f)},
        {complex_float64, f64(256.0), f64(1.0)},
    };
    // Both rows start from the same two bytes, so only the byte order can explain a difference
    // between their results.
    for (auto const& t : one_or_256) {
        rows.push_back(read_bytes_row(uint16, {0x00, 0x01}, little, t.type, t.native));
        rows.push_back(read_bytes_row(uint16, {0x00, 0x01}, big, t.type, t.swapped));
    }
    return rows;
}

std::vector<worked_row> get_write_rows() {
    // Out-of-range floats pin down the width of the intermediate integer. 70000 fits 32 bits and
    // leaves 70000 - 65536 = 4464. 1e10 does not fit, and 0 is expected; going through a 64-bit
    // integer would leave its true low 16 bits, 0xE400, instead. Signed integers are extended by
    // their sign, so int8 0x80 becomes 0xFF80, which is 65408 in the file.
    std::vector<worked_row> rows = {
        // truncation toward zero, never rounding to nearest
        write(float64, f64(65535.9), 65535), write(float32, f32(65535.9f), 65535), write(float64, f64(1.9), 1),
        write(float32, f32(1.9f), 1), write(float64, f64(-0.9), 0), write(float32, f32(-0.9f), 0),
        write(float64, f64(-0.0), 0), write(float32, f32(-0.0f), 0), write(float64, f64(0.5), 0),
        write(float32, f32(0.5f), 0),
        // float16: widened exactly, then truncated
        write(float16, 0x4100, 2), write(float16, 0x7BFF, 65504), write(float16, 0x0001, 0),
        write(float16, 0x8001, 0),
        // integers keep their low 16 bits
        write(int32, 70000, 4464), write(int32, 0xFFFFFFFF, 65535), write(uint32, 65536, 0),
        write(int64, 0xFFFFFFFFFFFFFFFE, 65534), write(uint64, 0x100000007, 7),
        write(int16, 0xFFFE, 65534), write(int16, 0x8000, 32768), write(uint16, 0x1234, 0x1234),
        write(int8, 0xFF, 65535), write(int8, 0x80, 0xFF80), write(int8, 127, 127), write(uint8, 255, 255),
        write(boolean, 1, 1), write(boolean, 0, 0),
        // the truncation through a 32-bit integer and its low 16 bits, also where it does not fit
        write(float32, f32(70000.0f), 4464), write(float64, f64(70000.0), 4464), write(float32, f32(-1.0f), 65535),
        write(float64, f64(-1.0), 65535), write(float32, f32(1.0e10f), 0), write(float64, f64(1.0e10), 0),
        write(float32, 0x7FC00000, 0), write(float32, 0xFFC00000, 0), write(float32, 0x7F800001, 0),
        write(float32, 0x7F800000, 0), write(float32, 0xFF800000, 0), write(float64, 0x7FF8000000000000, 0),
        write(float64, 0x7FF0000000000000, 0), write(float64, 0xFFF0000000000000, 0),
        write(float16, 0x7C00, 0), write(float16, 0xFC00, 0), write(float16, 0x7E00, 0), write(float16, 0x7C01, 0),
        // a boolean byte is widened without a test
        write(boolean, 2, 2), write_bytes_row(boolean, 2, uint16, big, {0x00, 0x02}),
        // the bytes each byte order leaves in the file
        write_bytes_row(int16, 0xFFFE, uint16, little, {0xFE, 0xFF}),
        write_bytes_row(int16, 0xFFFE, uint16, big, {0xFF, 0xFE}),
        write_bytes_row(int16, 0x8000, uint16, little, {0x00, 0x80}),
        write_bytes_row(int16, 0x8000, uint16, big, {0x80, 0x00}),
        write_bytes_row(uint16, 0x1234, uint16, little, {0x34, 0x12}),
        write_bytes_row(uint16, 0x1234, uint16, big, {0x12, 0x34}),
        write_bytes_row(uint16, 65535, uint16, little, {0xFF, 0xFF}),
        write_bytes_row(uint16, 65535, uint16, big, {0xFF, 0xFF}),
        write_bytes_row(int8, 0xFF, uint16, little, {0xFF, 0xFF}),
        write_bytes_row(int8, 0xFF, uint16, big, {0xFF, 0xFF}),
        write_bytes_row(int8, 0x80, uint16, little, {0x80, 0xFF}),
        write_bytes_row(int8, 0x80, uint16, big, {0xFF, 0x80}),
        write_bytes_row(int8, 127, uint16, big, {0x00, 0x7F}),
        write_bytes_row(uint8, 255, uint16, little, {0xFF, 0x00}),
        write_bytes_row(uint8, 255, uint16, big, {0x00, 0xFF}),
        write_bytes_row(boolean, 1, uint16, little, {0x01, 0x00}),
        write_bytes_row(boolean, 1, uint16, big, {0x00, 0x01}),
        write_bytes_row(boolean, 0, uint16, big, {0x00, 0x00}),
        write_bytes_row(int32, 258, uint16, big, {0x01, 0x02}),
        write_bytes_row(float32, f32(1.0f), uint16, big, {0x00, 0x01}),
    };
    // 258 from every type that holds it: 02 01 natively, 01 02 swapped.
    struct source_of_258 {
        // Array type the value is written from; int8, uint8 and boolean are left out because 258
        // is above their range.
        numerical_type type;
        // Element bits in that type, which the float types may hold with a fraction as long as it
        // truncates to 258.
        std::uint64_t bits;
    };
    // 258 is 0x0102, two different nonzero bytes, so a missing or doubled exchange cannot go
    // unnoticed. In float16 the step from 256 is 0.25, and 0x5C08 is 8 steps above 0x5C00: 256 + 8
    // * 0.25 = 258. The float64 source 258.7 adds the truncation to the same check.
    source_of_258 const sources[] = {{float64, f64(258.7)}, {float32, f32(258.0f)}, {float16, 0x5C08},
                                     {int16, 258},          {uint16, 258},          {int32, 258},
                                     {uint32, 258},         {int64, 258},           {uint64, 258}};
    // The expected bytes do not depend on the source type, since the conversion to uint16 comes
    // before the byte order is applied.
    for (auto const& s : sources) {
        rows.push_back(write_bytes_row(s.type, s.bits, uint16, little, {0x02, 0x01}));
        rows.push_back(write_bytes_row(s.type, s.bits, uint16, big, {0x01, 0x02}));
    }
    return rows;
}

TEST(uint16_group, reads_the_documented_values) { transfer_test::expect_worked_rows(get_read_rows()); }

TEST(uint16_group, writes_the_documented_values) { transfer_test::expect_worked_rows(get_write_rows()); }

// Each uint16 value, in particular every float16 rounding of an integer, and
// every 16-bit source written back.
TEST(uint16_group, converts_every_uint16_value_into_every_array_type) {
    // The file is the source when reading, so one set of uint16 patterns serves all array types
    // and is built once, before the loop.
    auto const every = transfer_test::get_every_pattern(uint16);
    // No type is skipped here: a uint16 file can be read into complex elements too, unlike the
    // writing direction.
    for (auto array_type : reference::all_types)
        transfer_test::expect_every_value(uint16, array_type, direction::reading, every);
}

TEST(uint16_group, writes_every_value_of_the_16_bit_array_types) {
    // When writing, the array is the source, so the patterns are made anew from array_type. For
    // float16 they include subnormals, infinities and NaNs, whose result is 0, and negative
    // values, which wrap: -1.0 gives 65535.
    for (auto array_type : {int16, uint16, float16})
        transfer_test::expect_every_value(uint16, array_type, direction::writing,
                                          transfer_test::get_every_pattern(array_type));
}

TEST(uint16_group, walks_regions_without_axes_ranges_of_regions_and_rows) {
    transfer_test::expect_region_walks(uint16);
}

TEST(uint16_group, converts_one_value_at_a_time_where_source_and_destination_overlap) {
    // The list of array types is copied whole from the reference, so a type added there takes part
    // here without a change to this test.
    transfer_test::expect_one_value_at_a_time_under_overlap(
        uint16, std::vector<numerical_type>(std::begin(reference::all_types), std::end(reference::all_types)));
}

TEST(uint16_group, its_tops_refuse_unknown_array_types_and_complex_arrays_to_write) {
    // The reading top comes first and the writing top second, followed by the file type both
    // belong to. The two differ in what they accept: complex elements are a valid destination for
    // a real file value but are refused as a source.
    transfer_test::expect_real_file_tops(transfer_uint16_file_to_array, transfer_array_to_uint16_file,
                                         numerical_type::uint16);
}

}  // namespace
}  // namespace nurvel
