// How the kernels walk the regions of a traversal: ranges of regions, regions
// that reach the same element, regions without axes, and overlapping source
// and destination memory.

#include <nurvel/array.hpp>
#include <nurvel/array_descriptor.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>
#include <nurvel/numerical_type.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <span>
#include <vector>

#include "transfer/image_region_traversal.hpp"
#include "transfer/reference_conversion.hpp"
#include "transfer/region_transfer.hpp"
#include "transfer/transfer_test_support.hpp"

namespace nurvel {
namespace {

using offsets_t = std::vector<std::uint64_t>;
using extents_t = std::vector<std::uint64_t>;
using strides_t = std::vector<std::int64_t>;

// No value converted in the tests below equals this pattern (23130 in decimal): the float rows
// reach at most 139.75 and the uint8 row at most 208. An element that still holds it was therefore
// not written.
constexpr std::int16_t canary16 = 0x5A5A;

// The values run -7.25, 3.25, 13.75, 24.25 and so on, all exact in float32. Truncation gives -7,
// 3, 13, 24, whereas rounding would turn 13.75 into 14. Neighbours lie 10.5 apart, so a value put
// in the wrong place stays recognisable after truncation.
std::vector<float> make_file_values(std::size_t count) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = 10.5f * static_cast<float>(i) - 7.25f;
    return values;
}

// The reference works on bit patterns, so the float goes in as its 32 bits and the low 16 bits of
// the result are taken as the int16.
std::int16_t read_as_int16(float value) {
    return static_cast<std::int16_t>(reference::convert_real_bits(
        numerical_type::float32, std::bit_cast<std::uint32_t>(value), numerical_type::int16));
}

// Five regions of three values; region k of the sorted order comes from file
// offset 3k and goes to array offset 3(4 - k); they are added out of order.
class five_regions : public ::testing::Test {
protected:
    five_regions() : plan_(image_transfer_shape({3}, 1, 1)) {
        // Region 3, added first, joins file offset 9 to array offset 3. The five regions tile all
        // 15 elements on both sides without overlap, so each array element has exactly one source.
        for (std::uint64_t k : {3u, 0u, 4u, 2u, 1u}) plan_.add(offsets_t{3 * k}, offsets_t{3 * (4 - k)});
    }

    image_region_traversal make_traversal() const {
        extents_t const extents{15};
        strides_t const strides{1};
        // File and array are both a plain row of 15 elements, so one pair of extents and strides
        // serves for both; the final 0 is the array's offset.
        return make_image_region_read_traversal(plan_, extents, strides, extents, strides, 0);
    }

    image_transfer_plan plan_;
};

TEST_F(five_regions, a_range_converts_exactly_its_regions_of_the_sorted_order) {
    auto const traversal = make_traversal();
    auto const values = make_file_values(15);
    for (bool swapped : {false, true}) {
        // The file is kept as integers because a byte-reversed float pattern may be a NaN, which
        // should not pass through a float variable.
        std::vector<std::uint32_t> file(15);
        for (std::size_t i = 0; i < 15; ++i) {
            std::uint32_t bits = std::bit_cast<std::uint32_t>(values[i]);
            file[i] = swapped ? __builtin_bswap32(bits) : bits;
        }
        struct range {
            std::uint64_t first;
            std::uint64_t count;
        };
        // The ranges cover the middle, an empty range, the last region, the whole order and an
        // inner run. Each one gets a fresh canary array, so nothing carries over from the range
        // before.
        for (auto const r : {range{2, 2}, range{0, 0}, range{4, 1}, range{0, 5}, range{1, 3}}) {
            std::vector<std::int16_t> array(15, canary16);
            transfer_file_to_array_range(traversal, r.first, r.count, array.data(), numerical_type::int16, file.data(),
                                         numerical_type::float32,
                                         swapped ? byte_order::big_endian : byte_order::little_endian);
            // Regions outside the range are checked too. For range 2+2, file values 6 to 8 land at
            // array 6 to 8 and file values 9 to 11 at array 3 to 5, while array 0 to 2 and 9 to 14
            // must keep the canary.
            for (std::uint64_t k = 0; k < 5; ++k)
                for (std::uint64_t j = 0; j < 3; ++j) {
                    bool const inside = k >= r.first && k < r.first + r.count;
                    std::int16_t const expected = inside ? read_as_int16(values[3 * k + j]) : canary16;
                    EXPECT_EQ(array[3 * (4 - k) + j], expected)
                        << "region " << k << " of range " << r.first << "+" << r.count << (swapped ? ", swapped" : "");
                }
        }
    }
}

// Reading: the array element keeps the value of the region with the larger
// file offset, whatever the order of the plan.
TEST(overlapping_regions, the_later_region_of_the_sorted_order_wins_when_reading) {
    image_transfer_plan plan(image_transfer_shape({4}, 1, 1));
    // This region fills array elements 1 to 4 and the next one 2 to 5, so they share 2, 3 and 4.
    // The one with the larger file offset is added first on purpose: working in plan order would
    // leave 100, 101 and 102 in the shared elements.
    plan.add(offsets_t{8}, offsets_t{1});
    plan.add(offsets_t{0}, offsets_t{2});
    extents_t const file_extents{12};
    extents_t const array_extents{7};
    strides_t const strides{1};
    auto const traversal = make_image_region_read_traversal(plan, file_extents, strides, array_extents, strides, 0);
    std::vector<std::int32_t> file(12);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::int32_t>(100 + i);
    std::vector<double> array(7, -1.0);
    transfer_file_to_array(traversal, array.data(), numerical_type::float64, file.data(), numerical_type::int32,
                           byte_order::little_endian);
    // Element 5 is reached by the region at file offset 0 alone and keeps that region's last
    // value, 103. Elements 0 and 6 belong to no region and keep -1.
    EXPECT_EQ(array, (std::vector<double>{-1.0, 108.0, 109.0, 110.0, 111.0, 3.0 + 100.0, -1.0}));
}

// Writing: both regions reach the same file elements; the sort puts the one
// with the larger array offset last.
TEST(overlapping_regions, the_later_region_of_the_sorted_order_wins_when_writing) {
    image_transfer_plan plan(image_transfer_shape({4}, 1, 1));
    // Added first but sorted last, since a write traversal orders by array offset. Working in plan
    // order would leave 200 to 203 in the file instead of 205 to 208.
    plan.add(offsets_t{2}, offsets_t{5});
    plan.add(offsets_t{2}, offsets_t{0});
    extents_t const file_extents{8};
    extents_t const array_extents{9};
    strides_t const strides{1};
    auto const traversal = make_image_region_write_traversal(plan, file_extents, strides, array_extents, strides, 0);
    std::vector<std::uint8_t> array(9);
    for (std::size_t i = 0; i < array.size(); ++i) array[i] = static_cast<std::uint8_t>(200 + i);
    std::vector<std::int16_t> file(8, canary16);
    transfer_array_to_file(traversal, array.data(), numerical_type::uint8, file.data(), numerical_type::int16,
                           byte_order::little_endian);
    EXPECT_EQ(file, (std::vector<std::int16_t>{canary16, canary16, 205, 206, 207, 208, canary16, canary16}));
}

// A shape without extents: every region is one element at its two offsets.
TEST(regions_without_axes, convert_one_value_per_region_in_both_directions_and_byte_orders) {
    image_transfer_plan plan(image_transfer_shape({}, 2, 1));
    // File offsets have two components and array offsets one, matching the ranks given to the
    // shape. With file strides 4 and 1, [2, 3] is element 2 * 4 + 3 = 11 and [1, 2] is element 6.
    plan.add(offsets_t{2, 3}, offsets_t{0});
    plan.add(offsets_t{0, 0}, offsets_t{4});
    plan.add(offsets_t{1, 2}, offsets_t{2});
    extents_t const file_extents{3, 4};
    strides_t const file_strides{4, 1};
    extents_t const array_extents{5};
    strides_t const array_strides{-1};
    std::int64_t const array_offset = 4;  // the array runs backwards
    auto const read_traversal =
        make_image_region_read_traversal(plan, file_extents, file_strides, array_extents, array_strides, array_offset);
    auto const write_traversal =
        make_image_region_write_traversal(plan, file_extents, file_strides, array_extents, array_strides, array_offset);
    // Without this check a traversal that supplied an axis of its own would pass the value checks
    // below while leaving the case without axes untested.
    ASSERT_EQ(read_traversal.get_axes().get_count(), 0u);
    ASSERT_EQ(write_traversal.get_axes().get_count(), 0u);

    for (bool swapped : {false, true}) {
        byte_order const order = swapped ? byte_order::big_endian : byte_order::little_endian;
        std::vector<std::int32_t> file(12);
        for (std::size_t i = 0; i < file.size(); ++i) {
            // The multiplication is done in signed arithmetic and the result turned unsigned for
            // the byte swap. Negative values also show that the widening to int64 extends the
            // sign.
            auto const value = static_cast<std::uint32_t>(-1000 * static_cast<std::int32_t>(i) - 7);
            file[i] = static_cast<std::int32_t>(swapped ? __builtin_bswap32(value) : value);
        }
        std::vector<std::int64_t> array(5, 77);
        transfer_file_to_array(read_traversal, array.data(), numerical_type::int64, file.data(), numerical_type::int32,
                               order);
        // Array element e lies at memory index 4 - e.
        EXPECT_EQ(array, (std::vector<std::int64_t>{-7, 77, -6007, 77, -11007})) << swapped;

        std::vector<std::int32_t> written(12, 55);
        // The last value needs more than 32 bits; its low 32 bits are 1, which is what the int32
        // file must receive.
        std::vector<std::int64_t> const source{10, 11, 12, 13, 0x100000001};
        transfer_array_to_file(write_traversal, source.data(), numerical_type::int64, written.data(),
                               numerical_type::int32, order);
        // Only written elements take the file's byte order. The untouched 55s stay as they were
        // filled and so are not passed through here.
        auto const stored = [swapped](std::int32_t value) {
            auto const bits = static_cast<std::uint32_t>(value);
            return static_cast<std::int32_t>(swapped ? __builtin_bswap32(bits) : bits);
        };
        std::vector<std::int32_t> expected(12, 55);
        expected[11] = stored(1);   // file [2, 3] from array element 0, memory index 4
        expected[0] = stored(10);   // file [0, 0] from array element 4, memory index 0
        expected[6] = stored(12);   // file [1, 2] from array element 2
        EXPECT_EQ(written, expected) << swapped;
    }
}

// Overlapping memory between two arrays in one buffer: the result is that of
// converting one value at a time in visiting order, whether the destination
// runs ahead of the source or behind it.
struct overlap_case {
    numerical_type source_type;
    numerical_type destination_type;
    std::int64_t source_offset;       // in source elements
    std::int64_t destination_offset;  // in destination elements
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter
// instead of its raw bytes.
void PrintTo(overlap_case const& c, std::ostream* stream) {
    *stream << to_string(c.source_type) << " at " << c.source_offset << " into " << to_string(c.destination_type)
            << " at " << c.destination_offset;
}

class overlapping_memory : public ::testing::TestWithParam<overlap_case> {};

TEST_P(overlapping_memory, gives_the_result_of_one_value_at_a_time_in_visiting_order) {
    auto const c = GetParam();
    std::size_t const source_size = reference::get_element_size(c.source_type);
    std::size_t const destination_size = reference::get_element_size(c.destination_type);
    for (std::uint64_t n : {1u, 2u, 5u, 16u, 37u, 100u, 257u}) {
        // Room for the largest offset of either side plus spare bytes at the end. The whole buffer
        // is compared afterwards, so a write past the row shows up as well.
        std::size_t const bytes = (n + 2) * std::max(source_size, destination_size) + 64;
        transfer_test::test_buffer buffer(bytes, 0);
        // Clearing the top bit of each byte keeps the initial float32 patterns finite: the
        // exponent's lowest bit is the top bit of the third byte, so the exponent cannot reach
        // 255.
        for (std::size_t i = 0; i < bytes; ++i) buffer.data()[i] = static_cast<std::byte>((i * 37 + 11) & 0x7F);

        // The copy must be taken before the transfer. The loop then converts inside it, so later
        // reads see earlier writes: with int16 at 0 into int32 at 1, value 0 is written to bytes 4
        // to 7, which are source elements 2 and 3.
        std::vector<std::byte> expected(buffer.data(), buffer.data() + bytes);
        for (std::uint64_t k = 0; k < n; ++k) {
            // The source is copied out first because source and destination of a single value may
            // share bytes, as in the float32 to float16 case at offsets 0 and 0. Sixteen bytes
            // hold the largest element, a complex_float64.
            std::byte value[16];
            std::memcpy(value, expected.data() + (c.source_offset + static_cast<std::int64_t>(k)) * source_size,
                        source_size);
            reference::convert_element(c.source_type, value, c.destination_type,
                                       expected.data() + (c.destination_offset + static_cast<std::int64_t>(k)) *
                                                             destination_size);
        }

        extents_t const extents{n};
        strides_t const strides{1};
        array_descriptor const source(extents, strides, c.source_offset, c.source_type);
        array_descriptor const destination(extents, strides, c.destination_offset, c.destination_type);
        // Both views span the same bytes. Each descriptor counts its offset in elements of its own
        // type, so offset 1 means byte 2 for int16 but byte 4 for int32.
        const_array_ref const source_view(std::span<std::byte const>(buffer.data(), bytes), source);
        array_ref const destination_view(std::span<std::byte>(buffer.data(), bytes), destination);
        image_transfer_plan plan(image_transfer_shape({n}, 1, 1));
        plan.add(offsets_t{0}, offsets_t{0});
        transfer_array_regions(source_view, destination_view, plan);
        EXPECT_EQ(transfer_test::to_hex(buffer.data(), bytes), transfer_test::to_hex(expected.data(), bytes))
            << to_string(c.source_type) << " at " << c.source_offset << " into " << to_string(c.destination_type)
            << " at " << c.destination_offset << ", " << n << " values";
    }
}

// With float32 at 0 into 1, each value reads what the previous one wrote, so the first value
// spreads over the whole row; a memmove would give a different result. From 1 into 0 each value is
// read before it is overwritten. With uint8 at 4 into float32 at 0, value 1 overwrites bytes 4 to
// 7 after reading byte 5, so value 2 reads a converted byte. The last three cases narrow.
INSTANTIATE_TEST_SUITE_P(
    identity_and_widening, overlapping_memory,
    ::testing::Values(overlap_case{numerical_type::float32, numerical_type::float32, 0, 1},
                      overlap_case{numerical_type::float32, numerical_type::float32, 1, 0},
                      overlap_case{numerical_type::int16, numerical_type::int32, 0, 1},
                      overlap_case{numerical_type::int16, numerical_type::int32, 1, 0},
                      overlap_case{numerical_type::uint8, numerical_type::float32, 0, 1},
                      overlap_case{numerical_type::uint8, numerical_type::float32, 4, 0},
                      overlap_case{numerical_type::uint8, numerical_type::uint8, 0, 1},
                      overlap_case{numerical_type::uint8, numerical_type::uint8, 1, 0},
                      overlap_case{numerical_type::float32, numerical_type::float16, 0, 1},
                      overlap_case{numerical_type::float32, numerical_type::float16, 1, 0},
                      overlap_case{numerical_type::float32, numerical_type::float16, 0, 0}));

}  // namespace
}  // namespace nurvel
