// The kernel group of int8 files (MRC mode 0 without the imod stamp): its
// documented conversions in both directions (sign extension into every wider
// type, unsigned ones included; the low 8 bits of integers and of the 32-bit
// truncation of floats), a byte order that changes nothing, every byte into
// every array type, single-value regions, deep and empty regions, memory
// shared by source and destination, and the refusals of its tops.

#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>
#include <nurvel/numerical_type.hpp>

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "transfer/half_precision.hpp"
#include "transfer/half_precision_tables.hpp"
#include "transfer/image_region_traversal.hpp"
#include "transfer/numerical_type_names.hpp"
#include "transfer/reference_conversion.hpp"
#include "transfer/region_transfer.hpp"
#include "transfer/transfer_test_support.hpp"
#include "transfer/transfer_tops.hpp"
#include "transfer/unsigned_file_rows.hpp"
#include "transfer/value_pools.hpp"
#include "transfer/worked_value_support.hpp"

namespace nurvel {
namespace {

using namespace transfer_test::worked_row_names;
using transfer_test::make_value_pool;

using namespace transfer_test::numerical_type_names;

// Checks conversions between one-byte signed file values and the array types in both directions.
// Two functions build tables of worked rows, one per direction, which run through a shared helper
// and then again through traversals without axes. The other tests lay known bytes in source and
// destination, transfer them over chosen strides, alignments, extents or overlaps, and compare the
// result with a reference, a listed outcome or a second run. Loops over array types ask
// is_accepted first where a direction may be refused. The tests share constant tables and helpers
// without state, so their order does not matter.
constexpr std::uint64_t bits(std::int64_t value) { return static_cast<std::uint64_t>(value); }

// Takes the stored byte as an unsigned pattern, so -128 is passed as 0x80, and the expected
// element as the bits of the array type.
worked_row read(std::uint64_t file_byte, numerical_type array_type, std::uint64_t element) {
    return read_row(int8, file_byte, array_type, element);
}

// Takes the expected file value as a signed number, unlike read, which takes the file byte as a
// pattern. The conversion to unsigned keeps the two's complement bits, so -1 becomes all ones and
// its low byte is the 0xFF to be stored.
worked_row write(numerical_type array_type, std::uint64_t element, std::int64_t file_value) {
    return write_row(array_type, element, int8, bits(file_value));
}

// The five edge bytes and what every array type receives from each: the
// integers sign-extended whatever their signedness, the floats exact, complex
// elements with a +0 imaginary part.
struct read_edge {
    unsigned byte;
    // The signed meaning of the byte. The expected int8, int16, int32, int64, float32 and float64
    // elements and their complex counterparts are derived from it, so it must agree with the byte.
    std::int64_t value;
    // 1 for each byte other than 0, whatever its sign.
    std::uint64_t boolean_element;
    std::uint64_t uint8_element;
    // The sign-extended bits read as unsigned: -128 becomes 65536 - 128 = 65408 here and 2^32 -
    // 128 = 4294967168 in the uint32 field.
    std::uint64_t uint16_element;
    std::uint64_t uint32_element;
    std::uint64_t uint64_element;
    // A bit pattern, not a number: 0xD800 is -128, with exponent field 22 for 2^7, and 0x57F0 is
    // 127, which is 64 * 1.984375.
    std::uint64_t float16_element;
};

// The two ends of the range, the values next to zero, and zero. 0x7F and 0x80 are neighbours as
// patterns but 127 and -128 as values, so a missing sign extension shows between them.
constexpr read_edge read_edges[] = {
    {0x80, -128, 1, 128, 65408, 4294967168u, 18446744073709551488u, 0xD800},
    {0xFF, -1, 1, 255, 65535, 4294967295u, 18446744073709551615u, 0xBC00},
    {0x00, 0, 0, 0, 0, 0, 0, 0x0000},
    {0x01, 1, 1, 1, 1, 1, 1, 0x3C00},
    {0x7F, 127, 1, 127, 127, 127, 127, 0x57F0},
};

// Builds 15 rows for each edge byte, one per array type, then adds a few single rows and the rows
// that run in both byte orders. Two tests use the result.
std::vector<worked_row> get_read_rows() {
    std::vector<worked_row> rows;
    for (auto const& e : read_edges) {
        // Every int8 value fits the 24-bit precision of float32, so this cast is exact and the
        // same holds for float64.
        auto const v = static_cast<float>(e.value);
        rows.push_back(read(e.byte, boolean, e.boolean_element));
        // The 64-bit pattern is wider than the element; for -128 it is 0xFFFFFFFFFFFFFF80, and its
        // low 8, 16 or 32 bits are the right answer for each signed type.
        rows.push_back(read(e.byte, int8, bits(e.value)));
        rows.push_back(read(e.byte, uint8, e.uint8_element));
        rows.push_back(read(e.byte, int16, bits(e.value)));
        rows.push_back(read(e.byte, uint16, e.uint16_element));
        rows.push_back(read(e.byte, int32, bits(e.value)));
        rows.push_back(read(e.byte, uint32, e.uint32_element));
        rows.push_back(read(e.byte, int64, bits(e.value)));
        rows.push_back(read(e.byte, uint64, e.uint64_element));
        rows.push_back(read(e.byte, float16, e.float16_element));
        rows.push_back(read(e.byte, float32, f32(v)));
        rows.push_back(read(e.byte, float64, f64(e.value)));
        // The same word as for the real type is enough, because a +0 imaginary part has only zero
        // bits.
        rows.push_back(read(e.byte, complex_float16, e.float16_element));
        rows.push_back(read(e.byte, complex_float32, f32(v)));
        rows.push_back(read(e.byte, complex_float64, f64(e.value)));
    }
    // Signed and unsigned arrays of one width get the same bits.
    rows.push_back(read(0xFE, uint32, 0xFFFFFFFE));
    rows.push_back(read(0xFE, int32, 0xFFFFFFFE));
    rows.push_back(read(0xFE, uint64, 0xFFFFFFFFFFFFFFFE));
    rows.push_back(read(0xFE, int64, 0xFFFFFFFFFFFFFFFE));
    // 0x40 has its top bit clear, so the extension fills with zeros and the value stays 64.
    rows.push_back(read(0x40, uint16, 64));
    // A stored byte means the same in either byte order.
    for (auto order : {little, big}) {
        // 0x9C is 156 unsigned and 156 - 256 = -100 signed, hence 0xFF9C in int16 and 65536 - 100
        // = 65436 in uint16.
        rows.push_back(read_bytes_row(int8, {0x9C}, order, int16, 0xFF9C));
        rows.push_back(read_bytes_row(int8, {0x9C}, order, uint16, 65436));
        rows.push_back(read_bytes_row(int8, {0x9C}, order, float32, f32(-100.0f)));
        rows.push_back(read_bytes_row(int8, {0x9C}, order, complex_float64, f64(-100.0)));
        rows.push_back(read_bytes_row(int8, {0x9C}, order, boolean, 1));
    }
    return rows;
}

// The expected file value is the element's low byte read as signed. For integers that is the value
// modulo 256, moved into -128 to 127: 300 - 256 = 44, and 200 - 256 = -56. Floats are first
// truncated to a 32-bit integer whose low byte is then taken, so they wrap as well and do not
// saturate.
std::vector<worked_row> get_write_rows() {
    // The float16 rows can be traced the same way: 0x7BFF is 65504, or 0xFFE0, whose low byte 0xE0
    // is -32, and its negative ends in 0x20, which is 32. 2147483520 is 0x7FFFFF80 and so gives
    // -128, and 16777217 is 0x01000001 and gives 1, where rounding through float32 would give 0.
    std::vector<worked_row> rows = {
        // one-byte arrays: the byte itself
        write(int8, 0x00, 0), write(int8, 0x01, 1), write(int8, 0x7F, 127), write(int8, 0x80, -128),
        write(int8, 0xFF, -1), write(uint8, 0, 0), write(uint8, 1, 1), write(uint8, 127, 127),
        write(uint8, 128, -128), write(uint8, 200, -56), write(uint8, 255, -1), write(boolean, 0, 0),
        write(boolean, 1, 1),
        // a boolean byte is neither tested nor normalised
        write(boolean, 2, 2), write(boolean, 255, -1),
        // int16: the low 8 bits, congruent modulo 256
        write(int16, 0, 0), write(int16, 127, 127), write(int16, 128, -128), write(int16, 255, -1),
        write(int16, 256, 0), write(int16, 300, 44), write(int16, bits(-1), -1), write(int16, bits(-128), -128),
        write(int16, bits(-129), 127), write(int16, bits(-256), 0), write(int16, 32767, -1),
        write(int16, bits(-32768), 0),
        // the wider integers
        write(uint16, 127, 127), write(uint16, 128, -128), write(uint16, 255, -1), write(uint16, 256, 0),
        write(uint16, 383, 127), write(uint16, 384, -128), write(uint16, 32768, 0), write(uint16, 65535, -1),
        write(int32, bits(-1), -1), write(int32, bits(-128), -128), write(int32, bits(-129), 127),
        write(int32, 128, -128), write(int32, 200, -56), write(int32, bits(-256), 0), write(int32, 2147483647, -1),
        write(int32, bits(-2147483648LL), 0), write(uint32, 511, -1), write(uint32, 4294967168u, -128),
        write(uint32, 4294967295u, -1), write(int64, bits(-129), 127), write(int64, bits(-256), 0),
        write(int64, 0x7FFFFFFFFFFFFFFF, -1), write(int64, 0x8000000000000000, 0),
        write(int64, (std::uint64_t{1} << 40) + 7, 7), write(uint64, 4294967301u, 5),
        write(uint64, 0x8000000000000080, -128), write(uint64, 0xFFFFFFFFFFFFFFFF, -1),
        // float16: widened exactly, then truncated into 32 bits
        write(float16, 0x3C00, 1), write(float16, 0xBE00, -1), write(float16, 0x5800, -128),
        write(float16, 0x5BF8, -1), write(float16, 0x5C00, 0), write(float16, 0x7BFF, -32),
        write(float16, 0xFBFF, 32), write(float16, 0x0001, 0), write(float16, 0x8000, 0),
        // the truncation of the largest values below and at 2^31
        write(float64, f64(2147483647.5), -1), write(float64, f64(-2147483648.9), 0),
        write(float32, f32(2147483520.0f), -128),
        // float64 values truncate from their own width: through float32 these
        // would round to 2^24 and 256 first
        write(float64, f64(16777217.0), 1), write(float64, f64(255.99999999), -1),
        // NaN, infinities and values beyond the 32-bit range: x86-64's
        // indefinite 0x80000000, whose low byte is 0
        write(float32, 0x7FC00000, 0), write(float32, 0xFFC00000, 0), write(float32, 0x7F800001, 0),
        write(float32, 0x7F800000, 0), write(float32, 0xFF800000, 0), write(float32, f32(1e30f), 0),
        write(float32, f32(-1e30f), 0), write(float32, f32(2147483648.0f), 0), write(float32, f32(3e9f), 0),
        write(float64, 0x7FF8000000000000, 0), write(float64, 0x7FF4000000000000, 0),
        write(float64, 0x7FF0000000000000, 0), write(float64, 0xFFF0000000000000, 0), write(float64, f64(1e30), 0),
        write(float64, f64(-1e30), 0), write(float64, f64(2147483648.0), 0), write(float64, f64(-2147483649.0), 0),
        write(float16, 0x7C00, 0), write(float16, 0xFC00, 0), write(float16, 0x7E00, 0), write(float16, 0x7C01, 0),
    };
    // float32 and float64 alike: truncation toward zero, then the low 8 bits.
    struct truncated {
        // Need not be exact in float32, but the cast to float must not move it across an integer,
        // since both widths share one expected result. 127.99 stays below 128 after the cast,
        // while 255.99999999 would become 256 and therefore has its own float64 row above.
        double value;
        std::int64_t file_value;
    };
    // -200 is ...FF38 in two's complement, and 0x38 is 56; -129 ends in 0x7F and gives 127. 0.9999
    // and -0.9999 both truncate to 0, which a rounding conversion would turn into 1 and -1.
    truncated const both[] = {{300.0, 44},  {200.0, -56},  {-200.0, 56},   {-1.9, -1},    {0.9999, 0},
                              {-0.0, 0},    {127.99, 127}, {128.0, -128},  {-128.7, -128}, {-129.0, 127},
                              {255.5, -1},  {256.0, 0},    {511.0, -1},    {0.0, 0},      {-0.9999, 0}};
    for (auto const& t : both) {
        rows.push_back(write(float64, f64(t.value), t.file_value));
        rows.push_back(write(float32, f32(static_cast<float>(t.value)), t.file_value));
    }
    // The stored byte does not depend on the byte order.
    for (auto order : {little, big}) {
        // The expected bytes are the low bytes: 300 is 0x012C, and -100.5 truncates to -100, which
        // is 0x9C. The float16 word 0xD640 is -64 * 1.5625 = -100 and so stores the same byte.
        rows.push_back(write_bytes_row(int16, 300, int8, order, {0x2C}));
        rows.push_back(write_bytes_row(uint64, 0x1234567890ABCDEF, int8, order, {0xEF}));
        rows.push_back(write_bytes_row(float64, f64(-100.5), int8, order, {0x9C}));
        rows.push_back(write_bytes_row(float16, 0xD640, int8, order, {0x9C}));
    }
    return rows;
}

TEST(int8_group, reads_the_documented_values) { transfer_test::expect_worked_rows(get_read_rows()); }

TEST(int8_group, writes_the_documented_values) { transfer_test::expect_worked_rows(get_write_rows()); }

// Each row once more through traversals without axes: three regions of one
// value each, at scattered offsets, converted by the region loop itself.
TEST(int8_group, converts_the_documented_values_in_regions_without_axes) {
    // Rows of both directions go into one list, so the loop below has to ask each row for its way
    // before it picks source and destination.
    std::vector<worked_row> rows = get_read_rows();
    auto const written = get_write_rows();
    rows.insert(rows.end(), written.begin(), written.end());
    // An empty list of extents makes each region a single value; each offset still has one
    // coordinate for the file and one for the array.
    image_transfer_plan plan(image_transfer_shape({}, 1, 1));
    // The file positions are 1, 3 and 5 while the array positions are 7, 4 and 1. One side ascends
    // as the other descends, with unequal gaps, so a loop that confuses the two offset lists or
    // steps evenly puts values in the wrong place.
    for (std::uint64_t i = 0; i < 3; ++i)
        plan.add(std::vector<std::uint64_t>{2 * i + 1}, std::vector<std::uint64_t>{3 * (2 - i) + 1});
    // Seven file values and eight array values hold the positions above and leave untouched values
    // between them. The buffer sizes below repeat these numbers and must change with them.
    std::vector<std::uint64_t> const file_extents{7};
    std::vector<std::uint64_t> const array_extents{8};
    std::vector<std::int64_t> const unit{1};
    auto const read_traversal = make_image_region_read_traversal(plan, file_extents, unit, array_extents, unit, 0);
    auto const write_traversal = make_image_region_write_traversal(plan, file_extents, unit, array_extents, unit, 0);
    // Makes sure the traversals really have no axes. With an axis left, the rows could pass
    // without ever reaching the loop this test is meant for.
    ASSERT_EQ(read_traversal.get_axes().get_count(), 0u);
    ASSERT_EQ(write_traversal.get_axes().get_count(), 0u);
    for (auto const& row : rows) {
        std::size_t const array_size = reference::get_element_size(row.array_type);
        // A row may name more than one byte order, and each gets fresh buffers so that no result
        // carries over.
        for (auto order : row.orders) {
            transfer_test::test_buffer file(7, 1);
            transfer_test::test_buffer array(8 * array_size, 3);
            bool const reading = row.way == direction::reading;
            auto& source = reading ? file : array;
            auto& destination = reading ? array : file;
            std::size_t const source_size = row.source.size();
            std::size_t const destination_size = row.expected.size();
            // The filler lies at the source positions that belong to no region, so a read from a
            // wrong offset brings in 0x5A bytes instead of the row's value.
            for (std::size_t k = 0; k < source.size(); ++k) source.data()[k] = std::byte{0x5A};
            // The filler changes with the position, so a stray or shifted write is visible in the
            // comparison of the whole buffer.
            for (std::size_t k = 0; k < destination.size(); ++k)
                destination.data()[k] = static_cast<std::byte>(0xC3 ^ k);
            // Copied after the fill and before the transfer; the bytes that no region covers are
            // thereby expected to stay as they are.
            std::vector<std::byte> expected(destination.data(), destination.data() + destination.size());
            // Repeats the index formulas of the plan. They must stay in step with it, or the
            // expected values land elsewhere than the transferred ones.
            for (std::uint64_t i = 0; i < 3; ++i) {
                std::size_t const file_index = 2 * i + 1;
                std::size_t const array_index = 3 * (2 - i) + 1;
                std::size_t const source_index = reading ? file_index : array_index;
                std::size_t const destination_index = reading ? array_index : file_index;
                // Each region gets the same source value, and the expected bytes go to the
                // matching destination position, both scaled by the size of one value.
                std::memcpy(source.data() + source_index * source_size, row.source.data(), source_size);
                std::memcpy(expected.data() + destination_index * destination_size, row.expected.data(),
                            destination_size);
            }
            if (reading)
                transfer_file_to_array(read_traversal, array.data(), row.array_type, file.data(), int8, order);
            else
                transfer_array_to_file(write_traversal, array.data(), row.array_type, file.data(), int8, order);
            EXPECT_EQ(transfer_test::to_hex(destination.data(), destination.size()),
                      transfer_test::to_hex(expected.data(), expected.size()))
                << transfer_test::describe(row) << ", byte order " << static_cast<int>(order);
        }
    }
}

// A one-byte file has only 256 patterns, so the reading direction can be covered completely for
// each array type.
TEST(int8_group, converts_every_byte_into_every_array_type) {
    auto const every = transfer_test::get_every_pattern(int8);
    for (auto array_type : reference::all_types)
        transfer_test::expect_every_value(int8, array_type, direction::reading, every);
}

// One and two-byte elements have at most 65536 patterns and can be tried in full. The 32 and
// 64-bit types cannot, and rely on the worked rows and the value pools.
TEST(int8_group, writes_every_value_of_the_one_and_two_byte_array_types) {
    for (auto array_type : {boolean, int8, uint8, int16, uint16, float16})
        transfer_test::expect_every_value(int8, array_type, direction::writing,
                                          transfer_test::get_every_pattern(array_type));
}

// A one-byte value has no byte order: every order, the host's and any other,
// leaves the same bytes, in every layout, for every array type.
TEST(int8_group, gives_the_same_bytes_whatever_the_byte_order) {
    // Besides the big-endian order, the numbers 2 and -1 are cast to the enumeration, so a kernel
    // that branches on the order must not change its result for such values either.
    constexpr byte_order others[] = {byte_order::big_endian, static_cast<byte_order>(2),
                                     static_cast<byte_order>(-1)};
    struct strides {
        // Both strides count values, not bytes; for the file the two are the same.
        std::int64_t file;
        std::int64_t array;
    };
    // Contiguous on both sides, a gap on the array side, a gap on the file side, and both sides
    // walked backwards.
    constexpr strides layouts[] = {{1, 1}, {1, 3}, {2, 1}, {-1, -2}};
    // An odd length leaves a remainder after blocks of any even size, so both a block loop and its
    // tail take part.
    constexpr std::uint64_t n = 41;
    for (auto array_type : reference::all_types)
        for (auto way : {direction::reading, direction::writing}) {
            if (!transfer_test::is_accepted(int8, array_type, way)) continue;
            bool const reading = way == direction::reading;
            std::size_t const array_size = reference::get_element_size(array_type);
            auto const pool = make_value_pool(reading ? int8 : array_type);
            for (auto const& l : layouts) {
                image_transfer_plan plan(image_transfer_shape({n}, 1, 1));
                plan.add(std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0});
                std::vector<std::uint64_t> const extents{n};
                std::vector<std::int64_t> const file_strides{l.file};
                std::vector<std::int64_t> const array_strides{l.array};
                // With a negative stride the walk starts at the highest address, so the origin is
                // moved up to keep it inside the buffer: stride -1 over 41 values starts at 40,
                // and the array's stride -2 starts at 80 and ends at 0.
                std::int64_t const file_origin = l.file < 0 ? static_cast<std::int64_t>(n - 1) : 0;
                std::int64_t const array_origin = l.array < 0 ? 2 * static_cast<std::int64_t>(n - 1) : 0;
                // Room for the widest stride of each side: the last file value at stride 2 lies at
                // index 80 of 86, and the last array value at stride 3 at index 120 of 127.
                std::size_t const file_length = 2 * n + 4;
                std::size_t const array_length = 3 * n + 4;
                // Builds both buffers anew with the same bytes on each call, so two results can
                // differ only through the byte order passed in.
                auto const run = [&](byte_order order) {
                    std::vector<std::byte> file(file_length);
                    std::vector<std::byte> array(array_length * array_size);
                    auto& source = reading ? file : array;
                    auto& destination = reading ? array : file;
                    std::size_t const source_size = reading ? 1 : array_size;
                    for (std::size_t j = 0; j < source.size() / source_size; ++j)
                        std::memcpy(source.data() + j * source_size, pool[(j * 5 + 2) % pool.size()].data(),
                                    source_size);
                    // The bytes between strided values are compared too, so their filler has to be
                    // the same in each run.
                    for (std::size_t k = 0; k < destination.size(); ++k)
                        destination[k] = static_cast<std::byte>(0x96 ^ (k * 7));
                    // The file's origin is applied by moving the pointer, while the array's origin
                    // goes to the traversal as its last argument. Applying either in both places
                    // would shift the walk out of the buffer.
                    std::byte* const file_data = file.data() + file_origin;
                    if (reading) {
                        auto const traversal = make_image_region_read_traversal(plan, extents, file_strides, extents,
                                                                                array_strides, array_origin);
                        transfer_file_to_array(traversal, array.data(), array_type, file_data, int8, order);
                    } else {
                        auto const traversal = make_image_region_write_traversal(plan, extents, file_strides,
                                                                                 extents, array_strides, array_origin);
                        transfer_array_to_file(traversal, array.data(), array_type, file_data, int8, order);
                    }
                    // The reference names a vector local to the lambda; the deduced return type is
                    // a value, so the bytes are copied before that vector is destroyed.
                    return destination;
                };
                // The other orders are compared with this run and not with a reference, so this
                // test proves sameness only; whether the values are right is left to the other
                // tests.
                auto const native = run(byte_order::little_endian);
                for (auto order : others)
                    EXPECT_EQ(native, run(order))
                        << transfer_test::get_name(array_type) << (reading ? " read" : " written") << ", strides "
                        << l.file << "/" << l.array << ", byte order " << static_cast<int>(order);
            }
        }
}

TEST(int8_group, walks_regions_without_axes_ranges_of_regions_and_rows) { transfer_test::expect_region_walks(int8); }

// Contiguous rows of every length from 0 to 70 at every alignment of both
// sides, so that any block or vector copy meets its head, body and tail.
TEST(int8_group, converts_rows_of_every_length_at_every_alignment) {
    auto const every = transfer_test::get_every_pattern(int8);
    std::size_t failures = 0;
    for (auto array_type : reference::all_types)
        for (auto way : {direction::reading, direction::writing}) {
            if (!transfer_test::is_accepted(int8, array_type, way)) continue;
            bool const reading = way == direction::reading;
            // Reading draws on all the int8 patterns. Writing takes a pool, because the wider
            // array types have too many patterns to list.
            auto const values = reading ? every : make_value_pool(array_type);
            // The reference converts from source type to destination type, so the two arguments
            // change places with the direction.
            auto const expect = transfer_test::reference_expectation(reading ? int8 : array_type,
                                                                     reading ? array_type : int8);
            // The length 0 is part of the range and has to leave the destination alone.
            for (std::uint64_t n = 0; n <= 70; ++n)
                for (std::size_t file_misalignment : {0u, 1u, 3u, 7u})
                    for (std::size_t array_misalignment : {0u, 1u}) {
                        // The strides stand as destination first, then source; both are 1 here, so
                        // only length and alignment vary.
                        transfer_test::transfer_case const c{int8, array_type, way, little, {n}, {1}, {1},
                                                             file_misalignment, array_misalignment};
                        std::string const difference =
                            transfer_test::run_transfer_case(c, values, n * 3 + file_misalignment, expect);
                        // Counts each difference but reports only the first eight, so a broken
                        // kernel does not flood the log. The increment sits behind the test for a
                        // non-empty text, and the check after the loops still fails on the full
                        // count.
                        if (!difference.empty() && ++failures <= 8) ADD_FAILURE() << difference;
                    }
        }
    EXPECT_EQ(failures, 0u);
}

// Ten axes of two values each, with strides that don't merge: every value
// lands where the strides address it, in every layout of the innermost axis.
TEST(int8_group, walks_regions_of_ten_axes) {
    // Ten axes of two values make 1024 values per region.
    std::vector<std::uint64_t> const extents(10, 2);
    std::vector<std::int64_t> ascending(10);
    std::vector<std::int64_t> descending(10);
    std::int64_t stride = 1;
    // Fills the strides from the innermost axis outwards as 1, 3, 9 and so on up to 3^9 = 19683.
    // Two axes can merge only when the outer stride equals extent times inner stride, here 2
    // times, and the factor 3 prevents that.
    for (std::size_t i = 10; i-- > 0;) {
        ascending[i] = stride;
        descending[i] = -stride;
        stride *= 3;
    }
    struct innermost {
        std::int64_t destination;
        std::int64_t source;
    };
    constexpr innermost layouts[] = {{1, 1}, {2, 1}, {1, 2}, {-2, 2}};
    for (auto array_type : reference::all_types)
        for (auto way : {direction::reading, direction::writing}) {
            if (!transfer_test::is_accepted(int8, array_type, way)) continue;
            bool const reading = way == direction::reading;
            auto const values = make_value_pool(reading ? int8 : array_type);
            auto const expect = transfer_test::reference_expectation(reading ? int8 : array_type,
                                                                     reading ? array_type : int8);
            // Collects the layouts met by the runs for one array type and direction; it starts
            // empty for each such pair and is filled by all four runs.
            std::array<bool, 4> layouts_seen{};
            for (auto const& l : layouts) {
                // The innermost axis scaled so that it stays apart from the outer ones.
                auto destination = ascending;
                auto source = descending;
                // Doubling the outer axes makes the next stride 6. The innermost axis reaches at
                // most 2 places, and its extent times stride is 2 or 4 in size, so it neither
                // touches its neighbours nor merges with them.
                for (std::size_t i = 0; i < 9; ++i) {
                    destination[i] *= 2;
                    source[i] *= 2;
                }
                destination[9] = l.destination;
                source[9] = l.source;
                // Checks that no pair of axes was merged; otherwise the walk would be shallower
                // than the ten levels this test is about.
                ASSERT_EQ(make_image_region_axes(extents, destination, source).get_count(), 10u);
                transfer_test::transfer_case const c{int8, array_type, way, little, extents, destination, source, 1,
                                                     0};
                EXPECT_EQ(transfer_test::run_transfer_case(c, values, 5, expect, &layouts_seen), "");
            }
            // Fails when a change in the strides or in how layouts are chosen leaves one of the
            // four untried, even if the values were all right.
            EXPECT_EQ(layouts_seen, (std::array<bool, 4>{true, true, true, true}))
                << transfer_test::get_name(array_type) << (reading ? " read" : " written");
        }
}

// An extent of 0 on any axis moves nothing, in any layout.
TEST(int8_group, moves_nothing_for_an_empty_axis) {
    // Puts the zero on the only axis, the outermost, the innermost and a middle one, since a loop
    // may skip an empty level in one place and still enter it in another.
    std::vector<std::vector<std::uint64_t>> const shapes{{0}, {0, 5}, {5, 0}, {3, 0, 4}};
    for (auto array_type : reference::all_types)
        for (auto way : {direction::reading, direction::writing}) {
            if (!transfer_test::is_accepted(int8, array_type, way)) continue;
            bool const reading = way == direction::reading;
            auto const values = make_value_pool(reading ? int8 : array_type);
            auto const expect = transfer_test::reference_expectation(reading ? int8 : array_type,
                                                                     reading ? array_type : int8);
            for (auto const& extents : shapes)
                for (std::int64_t innermost : {1, 3, -1}) {
                    std::vector<std::int64_t> strides(extents.size(), 1);
                    // Each outer stride is 40 times the next, so three axes get 1600, 40 and 1.
                    // With a single axis the condition is false at once and the stride stays 1.
                    for (std::size_t i = extents.size() - 1; i-- > 0;) strides[i] = 40 * strides[i + 1];
                    auto source = strides;
                    // Only the source's innermost stride changes, which selects contiguous, spaced
                    // and backward walks while the destination stays contiguous.
                    source.back() = innermost;
                    transfer_test::transfer_case const c{int8, array_type, way, big, extents, strides, source, 1, 1};
                    EXPECT_EQ(transfer_test::run_transfer_case(c, values, 0, expect), "");
                }
        }
}

// With a stride of zero the values of a row all go to one element, so the result shows the order
// of conversion: a loop running backwards or storing blocks out of turn would leave a different
// value.
TEST(int8_group, a_destination_stride_of_zero_keeps_the_last_value) {
    for (auto array_type : reference::all_types)
        transfer_test::expect_a_destination_stride_of_zero_to_keep_the_last_value(int8, array_type);
}

// Regions that share their destination: they are converted in the order of
// the traversal's offset lists, so the last one's values remain.
TEST(int8_group, keeps_the_values_of_the_later_region_where_regions_share_a_destination) {
    constexpr std::uint64_t run = 5;
    for (auto array_type : reference::all_types)
        for (auto way : {direction::reading, direction::writing}) {
            if (!transfer_test::is_accepted(int8, array_type, way)) continue;
            bool const reading = way == direction::reading;
            image_transfer_plan plan(image_transfer_shape({run}, 1, 1));
            // Regions are added as 2, 0, 1, so their distinct side starts at 20, 0 and 10. The
            // order is neither ascending nor descending, which keeps an order by position apart
            // from the order of adding.
            for (std::uint64_t k : {2u, 0u, 1u}) {
                // Reading, three file rows go into one array row; writing, three array rows into one file row.
                std::uint64_t const apart = 2 * run * k;
                plan.add(std::vector<std::uint64_t>{reading ? apart : 0},
                         std::vector<std::uint64_t>{reading ? 0 : apart});
            }
            // 30 values hold the farthest region, which covers 20 to 24, and leave a gap of five
            // after each one.
            std::vector<std::uint64_t> const extents{6 * run};
            std::vector<std::int64_t> const unit{1};
            auto const traversal = reading
                                       ? make_image_region_read_traversal(plan, extents, unit, extents, unit, 0)
                                       : make_image_region_write_traversal(plan, extents, unit, extents, unit, 0);
            std::size_t const array_size = reference::get_element_size(array_type);
            auto const pool = make_value_pool(reading ? int8 : array_type);
            std::vector<std::byte> file(6 * run);
            std::vector<std::byte> array(6 * run * array_size);
            auto& source = reading ? file : array;
            auto& destination = reading ? array : file;
            std::size_t const source_size = reading ? 1 : array_size;
            std::size_t const destination_size = reading ? array_size : 1;
            for (std::size_t j = 0; j < source.size() / source_size; ++j)
                std::memcpy(source.data() + j * source_size, pool[(j * 7 + 4) % pool.size()].data(), source_size);
            for (std::size_t k = 0; k < destination.size(); ++k) destination[k] = static_cast<std::byte>(0x3B ^ k);
            auto expected = destination;
            // The expectation takes the offsets from the traversal and not from the plan, so it
            // remains right if the traversal lists regions in another order than they were added.
            auto const& offsets = traversal.get_offsets();
            auto const source_offsets = reading ? offsets.get_file_offsets() : offsets.get_array_offsets();
            auto const destination_offsets = reading ? offsets.get_array_offsets() : offsets.get_file_offsets();
            // All three regions must still be listed; if some were dropped or joined, there would
            // be no contest for the destination.
            ASSERT_EQ(source_offsets.size(), 3u);
            // Goes through the regions in list order and lets each overwrite the one before it, as
            // the transfer has to do. Converting them in another order, or at the same time, could
            // leave the values of an earlier region.
            for (std::size_t r = 0; r < 3; ++r)
                for (std::uint64_t k = 0; k < run; ++k)
                    reference::convert_element(
                        reading ? int8 : array_type,
                        source.data() + (static_cast<std::size_t>(source_offsets[r]) + k) * source_size,
                        reading ? array_type : int8,
                        expected.data() + (static_cast<std::size_t>(destination_offsets[r]) + k) * destination_size);
            if (reading)
                transfer_file_to_array(traversal, array.data(), array_type, file.data(), int8, big);
            else
                transfer_array_to_file(traversal, array.data(), array_type, file.data(), int8, big);
            EXPECT_EQ(transfer_test::to_hex(destination.data(), destination.size()),
                      transfer_test::to_hex(expected.data(), expected.size()))
                << transfer_test::get_name(array_type) << (reading ? " read" : " written");
        }
}

// One region whose source and destination share memory, as rows: the buffer
// holds the bytes 0x10, 0x11, ... before the transfer and the listed bytes
// after it; a source one byte behind the destination spreads its first byte.
struct overlap_row {
    numerical_type array_type;
    direction way;
    std::uint64_t count;
    // Strides count values, and the destination's comes before the source's whatever the
    // direction.
    std::int64_t destination_stride;
    std::int64_t source_stride;
    // A byte index into the one shared buffer, as is the source's start; the rows use one-byte
    // array types, so bytes and values coincide.
    std::size_t destination_start;
    std::size_t source_start;
    // The buffer from its first byte on, including bytes before and after the destination that
    // must not change.
    std::vector<unsigned> expected;
};

std::vector<unsigned> repeat(unsigned byte, std::size_t count) { return std::vector<unsigned>(count, byte); }

// Strings the parts together in order, so a row can be written as a changed stretch followed by
// its untouched tail.
std::vector<unsigned> join(std::initializer_list<std::vector<unsigned>> parts) {
    std::vector<unsigned> all;
    for (auto const& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The shared buffer counts up from 0x10, so its bytes from index 1 on, as left by a move down by
// one, are ascending_from(0x11, count).
std::vector<unsigned> ascending_from(unsigned first, std::size_t count) {
    std::vector<unsigned> bytes;
    for (std::size_t i = 0; i < count; ++i) bytes.push_back(first + static_cast<unsigned>(i));
    return bytes;
}

// The rule tested is that each value is read after all earlier ones were written. A kernel that
// loads a block before storing it would give other bytes when the destination lies a little ahead
// of the source, so such a path has to detect overlap and step aside.
TEST(int8_group, converts_one_value_at_a_time_where_source_and_destination_overlap) {
    constexpr auto R = direction::reading;
    constexpr auto W = direction::writing;
    // With strides 2 and 1, destination 1 and source 0, the four steps are: byte 1 takes 0x10 from
    // byte 0, byte 3 takes 0x10 from byte 1 as just written, byte 5 takes 0x12 from byte 2, and
    // byte 7 takes 0x10 from byte 3, also rewritten. Reading all sources first would leave 0x11 in
    // byte 3 and 0x13 in byte 7.
    std::vector<overlap_row> const rows = {
        // the destination one byte ahead: the first byte fills the row
        {int8, R, 8, 1, 1, 1, 0, join({repeat(0x10, 9), {0x19, 0x1A}})},
        {uint8, R, 8, 1, 1, 1, 0, join({repeat(0x10, 9), {0x19, 0x1A}})},
        {int8, W, 8, 1, 1, 1, 0, join({repeat(0x10, 9), {0x19, 0x1A}})},
        {uint8, W, 8, 1, 1, 1, 0, join({repeat(0x10, 9), {0x19, 0x1A}})},
        {boolean, W, 8, 1, 1, 1, 0, join({repeat(0x10, 9), {0x19, 0x1A}})},
        {int8, R, 40, 1, 1, 1, 0, join({repeat(0x10, 41), {0x39, 0x3A}})},
        {uint8, W, 100, 1, 1, 1, 0, join({repeat(0x10, 101), {0x75}})},
        // the destination one byte behind: every byte moves down by one
        {int8, R, 8, 1, 1, 0, 1, join({ascending_from(0x11, 8), {0x18, 0x19}})},
        {uint8, W, 40, 1, 1, 0, 1, join({ascending_from(0x11, 40), {0x38, 0x39}})},
        // three bytes ahead: a pattern of three repeats
        {int8, W, 9, 1, 1, 3, 0, join({{0x10, 0x11, 0x12, 0x10, 0x11, 0x12, 0x10, 0x11, 0x12, 0x10, 0x11, 0x12},
                                       {0x1C}})},
        // the one-stride copies of uint8 arrays written
        {uint8, W, 4, 2, 1, 1, 0, {0x10, 0x10, 0x12, 0x10, 0x14, 0x12, 0x16, 0x10, 0x18}},
        {uint8, W, 4, 1, 2, 0, 1, {0x11, 0x13, 0x15, 0x17, 0x14, 0x15, 0x16, 0x17, 0x18}},
        // a test against zero rather than a copy: 0x10 becomes 1, and 1 stays 1
        {boolean, R, 6, 1, 1, 1, 0, {0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x17}},
    };
    for (auto const& row : rows)
        for (auto order : {little, big}) {
            bool const reading = row.way == direction::reading;
            // Eight bytes past the listed ones catch a write that runs beyond the row.
            std::size_t const size = row.expected.size() + 8;
            transfer_test::test_buffer buffer(size, 0);
            for (std::size_t i = 0; i < size; ++i) buffer.data()[i] = static_cast<std::byte>(0x10 + i);
            // Starts from the untouched buffer, so the positions beyond the listed bytes are
            // expected to keep their counting values.
            std::vector<std::byte> expected(buffer.data(), buffer.data() + size);
            for (std::size_t i = 0; i < row.expected.size(); ++i) expected[i] = static_cast<std::byte>(row.expected[i]);

            image_transfer_plan plan(image_transfer_shape({row.count}, 1, 1));
            plan.add(std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0});
            std::vector<std::uint64_t> const extents{row.count};
            // The file is the source when reading and the destination when writing, so the row's
            // two strides change sides here.
            std::vector<std::int64_t> const file_strides{reading ? row.source_stride : row.destination_stride};
            std::vector<std::int64_t> const array_strides{reading ? row.destination_stride : row.source_stride};
            // Both pointers lead into the same buffer and already include the row's starts, which
            // is why the plan's coordinates and the array origin below stay 0.
            std::byte* const destination = buffer.data() + row.destination_start;
            std::byte* const source = buffer.data() + row.source_start;
            if (reading) {
                auto const traversal =
                    make_image_region_read_traversal(plan, extents, file_strides, extents, array_strides, 0);
                transfer_file_to_array(traversal, destination, row.array_type, source, int8, order);
            } else {
                auto const traversal =
                    make_image_region_write_traversal(plan, extents, file_strides, extents, array_strides, 0);
                transfer_array_to_file(traversal, source, row.array_type, destination, int8, order);
            }
            EXPECT_EQ(transfer_test::to_hex(buffer.data(), size), transfer_test::to_hex(expected.data(), size))
                << transfer_test::get_name(row.array_type) << (reading ? " read" : " written") << ", " << row.count
                << " values, destination at " << row.destination_start << ", source at " << row.source_start
                << ", strides " << row.destination_stride << "/" << row.source_stride << ", byte order "
                << static_cast<int>(order);
        }
    // And every array type at many shifts and lengths, against the reference one value at a time.
    transfer_test::expect_one_value_at_a_time_under_overlap(
        int8, std::vector<numerical_type>(std::begin(reference::all_types), std::end(reference::all_types)));
}

// Passes the group's two entry functions themselves, where the other tests go through
// transfer_file_to_array and transfer_array_to_file.
TEST(int8_group, its_tops_refuse_unknown_array_types_and_complex_arrays_to_write) {
    transfer_test::expect_real_file_tops(transfer_int8_file_to_array, transfer_array_to_int8_file,
                                         numerical_type::int8);
}

// The two half-precision conversions that the float16 paths of the group use.
TEST(int8_group, the_half_precision_conversions_give_the_documented_words) {
    struct narrowing {
        // Both fields hold bit patterns, so NaN payloads and signed zeros can be listed and
        // compared exactly.
        std::uint32_t float32;
        std::uint16_t float16;
    };
    // Ties go to the even word: 0x477FF000 is 65520, halfway past the largest finite 65504, and
    // becomes infinity; 0x33000000 is 2^-25, half the smallest subnormal, and becomes 0, while the
    // next float32 up gives 1. 0x387FFFFF rounds up out of the subnormals to 0x0400. A signalling
    // NaN such as 0x7F800001 comes back quiet, as 0x7E00.
    narrowing const narrowed[] = {
        {0x477FE000, 0x7BFF}, {0x477FF000, 0x7C00}, {0x477FFFFF, 0x7C00}, {0x7F7FFFFF, 0x7C00},
        {0x7F800000, 0x7C00}, {0xFF800000, 0xFC00}, {0x38800000, 0x0400}, {0x387FFFFF, 0x0400},
        {0x33800000, 0x0001}, {0x33C00000, 0x0002}, {0x33000000, 0x0000}, {0x33000001, 0x0001},
        {0x80000000, 0x8000}, {0x7FC00000, 0x7E00}, {0xFFC00000, 0xFE00}, {0x7F800001, 0x7E00},
        {0x7FFFFFFF, 0x7FFF},
        // every int8 value lands exactly
        {0xC3000000, 0xD800}, {0xBF800000, 0xBC00}, {0x00000000, 0x0000}, {0x3F800000, 0x3C00},
        {0x42FE0000, 0x57F0},
    };
    for (auto const& n : narrowed)
        EXPECT_EQ(convert_float32_to_float16(std::bit_cast<float>(n.float32)), n.float16)
            << std::hex << n.float32;
    // An int8 value needs at most 8 significant bits and float16 has 11, so the way there and back
    // must return the same float32 bits.
    for (int v = -128; v <= 127; ++v) {
        std::uint16_t const half = convert_float32_to_float16(static_cast<float>(v));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(convert_float16_to_float32(half)),
                  std::bit_cast<std::uint32_t>(static_cast<float>(v)))
            << v;
    }

    struct widening {
        std::uint16_t float16;
        std::uint32_t float32;
    };
    // 0x0001 is subnormal in float16 but the normal number 2^-24 in float32. Widening shifts a
    // NaN's payload up by 13 bits and leaves it signalling, so 0x7C01 gives 0x7F802000; the
    // narrowing above does make such a NaN quiet.
    widening const widened[] = {{0x3C00, 0x3F800000}, {0xC000, 0xC0000000}, {0x7BFF, 0x477FE000},
                                {0x0001, 0x33800000}, {0x8000, 0x80000000}, {0x7C00, 0x7F800000},
                                {0xFC00, 0xFF800000}, {0x7E00, 0x7FC00000}, {0x7C01, 0x7F802000}};
    for (auto const& w : widened) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(convert_float16_to_float32(w.float16)), w.float32)
            << std::hex << w.float16;
        // The table-based conversion must give the same words as the function above it, NaNs
        // included, so that either can stand in for the other.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(convert_float16_to_float32_by_tables(w.float16)), w.float32)
            << std::hex << w.float16;
    }
    using namespace half_precision_tables;
    struct entry {
        std::size_t index;
        std::uint32_t value;
    };
    // Entries 1 to 1023 are subnormals already normalised, and from 1024 on the entry is
    // 0x38000000 plus the mantissa shifted left by 13: 2047 gives 0x38000000 + 0x7FE000.
    for (auto const& e : {entry{1, 0x33800000}, entry{1023, 0x387FC000}, entry{1024, 0x38000000},
                          entry{2047, 0x387FE000}})
        EXPECT_EQ(float16_mantissa_table[e.index], e.value) << "mantissa " << e.index;
    // The index is the sign bit followed by the five exponent bits, so 32 is negative zero. The
    // word is added to a mantissa entry: for 1.0 the exponent is 15, and 0x07800000 + 0x38000000 =
    // 0x3F800000. Entry 31 is larger than the even steps would give, so that the sum becomes
    // 0x7F800000, infinity.
    for (auto const& e : {entry{1, 0x00800000}, entry{15, 0x07800000}, entry{31, 0x47800000}, entry{32, 0x80000000},
                          entry{63, 0xC7800000}})
        EXPECT_EQ(float16_exponent_table[e.index], e.value) << "exponent " << e.index;
    // The shift rule for the subnormal entries gives the table's words.
    for (std::uint32_t index = 1; index < 1024; ++index) {
        // Finds the shift that brings the leading one to bit 10; the exponent drops by one for
        // each step. Index 1 needs 10 steps, so the exponent field is 113 - 10 = 103 and the word
        // 0x33800000, which is 2^-24. Index 1023 needs one step and gives 0x387FC000.
        std::uint32_t s = 1;
        while (((index << s) & 0x400u) == 0) ++s;
        EXPECT_EQ(float16_mantissa_table[index], ((113u - s) << 23) | (((index << s) & 0x3FFu) << 13)) << index;
    }
}

}  // namespace
}  // namespace nurvel
