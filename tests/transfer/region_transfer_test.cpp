// The region-transfer dispatch: the choice of kernel group, the byte order,
// the refusals before any value moves, and array-to-array transfers.

#include "transfer/region_transfer.hpp"

#include <nurvel/array.hpp>
#include <nurvel/array_descriptor.hpp>
#include <nurvel/exceptions.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>
#include <nurvel/numerical_type.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "transfer/call_outcome.hpp"
#include "transfer/image_region_traversal.hpp"

namespace nurvel {
namespace {

using extents_t = std::vector<std::uint64_t>;
using strides_t = std::vector<std::int64_t>;

// Compared in full, so a reworded refusal fails the tests. The array-to-array test expects it for
// a boolean source too, because the source stands where a file would.
constexpr char const* file_type_refused = "image_region_transfer: Files are not transferred in that data type.";
// The sentence refused_conversion builds for reading complex_float32 values into float32. It is
// spelled out again here, so the two wordings have to change together.
constexpr char const* conversion_refused =
    "image_region_transfer: The values of the file can not be converted into the data type asked for: The file "
    "holds complex_float32 values, which are not converted into real float32 values: read them into "
    "complex_float32 or complex_float64, and take the part or the magnitude wanted from there";
// The writing counterpart, with the roles turned round: the array holds the complex values and the
// file is the real side. It has to stay word for word what refused_conversion gives when reading
// is false.
constexpr char const* complex_array_refused =
    "image_region_transfer: The values of the file can not be converted into the data type asked for: The array "
    "holds complex_float32 values, which are not converted into a file of real float32 values: give "
    "complex_float32 or complex_float64 as the file's type, or write the part or the magnitude wanted";
constexpr char const* not_initialized = "The array is not initialized.";
// The same text is expected whether the region leaves the source or the destination, so the
// message alone does not tell which side was too small.
constexpr char const* does_not_fit = "image_region_offsets: A region does not fit where it is placed.";

// Lets a test pass a raw number that is no usable type, such as 99 or -1. The number survives the
// cast only while the enumeration's underlying type can hold it, and the same goes for order_of,
// which is given the limits of int32.
numerical_type type_of(std::int32_t value) { return static_cast<numerical_type>(value); }
byte_order order_of(std::int32_t value) { return static_cast<byte_order>(value); }

// Where one region of a plan starts on each side; its extent comes from the shape that all regions
// of the plan share.
struct region {
    // In an array-to-array transfer this is the offset in the source array.
    extents_t file_offset;
    // In an array-to-array transfer this is the offset in the destination array. When writing a
    // file it keeps its meaning and is the offset in the array the values come from.
    extents_t array_offset;
};

// The ranks are passed apart from the shape, so a test can build a plan whose rank differs from
// that of the arrays it is used with. Regions are added in the order given, which lets tests tell
// plan order from sorted order.
image_transfer_plan make_plan(extents_t shape, std::uint64_t file_rank, std::uint64_t array_rank,
                              std::vector<region> const& regions) {
    image_transfer_plan plan(image_transfer_shape(std::move(shape), file_rank, array_rank));
    for (auto const& r : regions) plan.add(r.file_offset, r.array_offset);
    return plan;
}

using transfer_test::outcome;
using transfer_test::outcome_of;

// Element k of an array's memory, counted from its data pointer.
template <typename T>
T get_element(array const& a, std::uint64_t k) {
    T value;
    // The offset is in bytes, hence the factor sizeof(T). Copying the bytes puts no demand on
    // alignment and does not depend on the element type the descriptor names; T has to be
    // trivially copyable.
    std::memcpy(&value, a.get_data() + k * sizeof(T), sizeof(T));
    return value;
}

// k counts memory elements and ignores the descriptor's offset and strides. With an offset of 3,
// element (0, 0) of the array is therefore k = 3.
template <typename T>
void set_element(array& a, std::uint64_t k, T value) {
    std::memcpy(a.get_data() + k * sizeof(T), &value, sizeof(T));
}

// An array whose first count memory elements are f(k).
template <typename T, typename F>
array make_filled_array(array_descriptor const& descriptor, std::uint64_t count, F f) {
    // Elements from count onwards are not set here, so count has to cover each element that a test
    // reads or compares. The result of f is cast to T, which lets a lambda return k itself.
    array a = make_array(descriptor);
    for (std::uint64_t k = 0; k < count; ++k) set_element<T>(a, k, static_cast<T>(f(k)));
    return a;
}

// Gives the values in memory order, not in index order, so a comparison also covers elements in
// the gaps that the descriptor does not reach.
template <typename T>
std::vector<T> memory_of(array const& a, std::uint64_t count) {
    std::vector<T> values;
    for (std::uint64_t k = 0; k < count; ++k) values.push_back(get_element<T>(a, k));
    return values;
}

// The expected values in these tests rely on the last index running fastest: in a [3, 4] array,
// element (r, c) is at 4r + c.
array_descriptor contiguous(extents_t const& extents, numerical_type type) {
    return make_contiguous_array_descriptor(extents, type);
}

// transfer_array_regions

TEST(transfer_array_regions, copies_a_region_and_leaves_the_other_elements) {
    // Each source value is 100 plus its memory index, so a wrong value in the destination tells
    // which element it was taken from.
    auto const source = make_filled_array<float>(contiguous({4, 5}, numerical_type::float32), 20,
                                                 [](std::uint64_t k) { return 100.0f + static_cast<float>(k); });
    auto destination =
        make_filled_array<float>(contiguous({3, 4}, numerical_type::float32), 12, [](std::uint64_t) { return -1.0f; });
    // The offsets differ in the second dimension, (1, 1) against (1, 0), and the rows are 5 and 4
    // long, so mixing up the two sides gives wrong values.
    transfer_array_regions(source, destination, make_plan({2, 3}, 2, 2, {{{1, 1}, {1, 0}}}));
    std::vector<float> expected(12, -1.0f);
    // For r = 1 and c = 2 the source index is 2 * 5 + 1 + 2 = 13 and the destination index 2 * 4 +
    // 2 = 10, so expected[10] is 113.
    for (std::uint64_t r = 0; r < 2; ++r)
        for (std::uint64_t c = 0; c < 3; ++c)
            expected[(1 + r) * 4 + c] = 100.0f + static_cast<float>((1 + r) * 5 + 1 + c);
    EXPECT_EQ(memory_of<float>(destination, 12), expected);
}

TEST(transfer_array_regions, honours_the_offsets_and_strides_of_both_descriptors) {
    // Source element (i, j) at 3 + i + 2j, destination element (i, j) at
    // 5 - 4i + j; memory elements 0 and 4 of the destination are outside.
    array_descriptor const source_descriptor({2, 3}, {1, 2}, 3, numerical_type::float32);
    // The negative stride needs the offset 5: row 0 takes memory elements 5 to 7 and row 1
    // elements 1 to 3. The highest index is 7, hence the 8 elements filled below; for the source
    // it is 3 + 1 + 4 = 8, hence 9.
    array_descriptor const destination_descriptor({2, 3}, {-4, 1}, 5, numerical_type::float32);
    auto const source = make_filled_array<float>(source_descriptor, 9,
                                                 [](std::uint64_t k) { return 10.0f * static_cast<float>(k); });
    auto destination = make_filled_array<float>(destination_descriptor, 8, [](std::uint64_t) { return -1.0f; });
    transfer_array_regions(source, destination, make_plan({2, 3}, 2, 2, {{{0, 0}, {0, 0}}}));
    // Worked out, the memory is -1, 40, 60, 80, -1, 30, 50, 70. The two values of -1 show that the
    // gaps were not written.
    std::vector<float> expected(8, -1.0f);
    for (std::int64_t i = 0; i < 2; ++i)
        for (std::int64_t j = 0; j < 3; ++j) expected[5 - 4 * i + j] = 10.0f * static_cast<float>(3 + i + 2 * j);
    EXPECT_EQ(memory_of<float>(destination, 8), expected);
}

TEST(transfer_array_regions, converts_from_the_source_type) {
    // -300 and 300 do not fit into one byte, so a conversion that dropped the high byte or the
    // sign would show.
    std::vector<std::int16_t> const values{-300, -1, 0, 1, 300};
    auto const source = make_filled_array<std::int16_t>(contiguous({5}, numerical_type::int16), 5,
                                                        [&](std::uint64_t k) { return values[k]; });
    // The destination is left unfilled because the region covers all five elements, and the
    // comparison reads no others.
    auto destination = make_array(contiguous({5}, numerical_type::float64));
    transfer_array_regions(source, destination, make_plan({5}, 1, 1, {{{0}, {0}}}));
    EXPECT_EQ(memory_of<double>(destination, 5), (std::vector<double>{-300.0, -1.0, 0.0, 1.0, 300.0}));
}

TEST(transfer_array_regions, reads_complex_values_into_a_complex_array) {
    // The parts are exact in binary, so widening them to double changes nothing and they can be
    // compared for equality. Real and imaginary parts differ, which would reveal an exchange of
    // the two.
    std::vector<std::complex<float>> const values{{1.5f, -2.25f}, {3.0f, 4.0f}};
    auto const source = make_filled_array<std::complex<float>>(contiguous({2}, numerical_type::complex_float32), 2,
                                                               [&](std::uint64_t k) { return values[k]; });
    auto destination = make_array(contiguous({2}, numerical_type::complex_float64));
    transfer_array_regions(source, destination, make_plan({2}, 1, 1, {{{0}, {0}}}));
    EXPECT_EQ(memory_of<std::complex<double>>(destination, 2),
              (std::vector<std::complex<double>>{{1.5, -2.25}, {3.0, 4.0}}));
}

TEST(transfer_array_regions, leaves_the_values_of_the_region_last_in_file_order) {
    // Both regions land on the same destination elements; the one at the
    // larger source offset comes later in the sorted order, whatever the
    // plan order.
    auto const source = make_filled_array<float>(contiguous({6}, numerical_type::float32), 6,
                                                 [](std::uint64_t k) { return static_cast<float>(k); });
    auto destination = make_array(contiguous({2}, numerical_type::float32));
    // The region at source offset 4 is first in the plan but second once sorted, so it overwrites
    // the values 1 and 2 with 4 and 5. Following plan order would leave 1 and 2.
    transfer_array_regions(source, destination, make_plan({2}, 1, 1, {{{4}, {0}}, {{1}, {0}}}));
    EXPECT_EQ(memory_of<float>(destination, 2), (std::vector<float>{4.0f, 5.0f}));
}

TEST(transfer_array_regions, reads_a_whole_stack) {
    extents_t const stack{3, 40, 50};
    std::uint64_t const count = 3 * 40 * 50;
    // The largest value is 5999, which fits into uint16 and is exact in float32, so neither the
    // cast nor the conversion loses anything.
    auto const source = make_filled_array<std::uint16_t>(contiguous(stack, numerical_type::uint16), count,
                                                         [](std::uint64_t k) { return k; });
    auto destination = make_array(contiguous(stack, numerical_type::float32));
    transfer_array_regions(source, destination, make_plan(stack, 3, 3, {{{0, 0, 0}, {0, 0, 0}}}));
    std::vector<float> expected(count);
    for (std::uint64_t k = 0; k < count; ++k) expected[k] = static_cast<float>(k);
    EXPECT_EQ(memory_of<float>(destination, count), expected);
}

TEST(transfer_array_regions, refuses_before_any_value_moves) {
    struct row {
        char const* name;
        array_descriptor source;
        array_descriptor destination;
        image_transfer_plan plan;
        outcome expected;
    };
    // In both rows with a region that does not fit, the first region of the plan does fit, and the
    // second asks for elements 1 to 4 of an extent of 4. Checking each region only when its turn
    // comes could move values before the refusal. The two rank rows use regions at offset zero, so
    // nothing but the rank is wrong.
    std::vector<row> const rows{
        {"boolean source", contiguous({4}, numerical_type::boolean), contiguous({4}, numerical_type::float32),
         make_plan({4}, 1, 1, {{{0}, {0}}}), {"unsupported_operation_error", file_type_refused}},
        {"complex source, real destination", contiguous({4}, numerical_type::complex_float32),
         contiguous({4}, numerical_type::float32), make_plan({4}, 1, 1, {{{0}, {0}}}),
         {"unsupported_operation_error", conversion_refused}},
        {"region outside the source", contiguous({4}, numerical_type::float32),
         contiguous({8}, numerical_type::float32), make_plan({4}, 1, 1, {{{0}, {0}}, {{1}, {4}}}),
         {"out_of_range", does_not_fit}},
        {"region outside the destination", contiguous({8}, numerical_type::float32),
         contiguous({4}, numerical_type::float32), make_plan({4}, 1, 1, {{{4}, {0}}, {{0}, {1}}}),
         {"out_of_range", does_not_fit}},
        {"plan of another source rank", contiguous({4}, numerical_type::float32),
         contiguous({4}, numerical_type::float32), make_plan({4}, 2, 1, {{{0, 0}, {0}}}),
         {"invalid_argument", "image_region_offsets: The file extents do not have the file rank of the batch."}},
        {"plan of another destination rank", contiguous({4}, numerical_type::float32),
         contiguous({4}, numerical_type::float32), make_plan({4}, 1, 2, {{{0}, {0, 0}}}),
         {"invalid_argument", "image_region_offsets: The array extents do not have the array rank of the batch."}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        // No source byte equals the 0xA5 that fills the destination, so a byte copied over
        // unchanged would show in the comparison.
        auto const source = make_filled_array<std::uint8_t>(r.source, 64, [](std::uint64_t k) { return k + 1; });
        auto destination = make_filled_array<std::uint8_t>(r.destination, 64, [](std::uint64_t) { return 0xA5; });
        // The outcome holds the name of the exception type and its text, and both have to match.
        EXPECT_EQ(outcome_of([&] { transfer_array_regions(source, destination, r.plan); }), r.expected);
        EXPECT_EQ(memory_of<std::uint8_t>(destination, 64), std::vector<std::uint8_t>(64, 0xA5));
    }
}

// Boolean and complex_float32 sources are refused for a float32 destination as soon as the plan
// has a region, so their passing here depends on the empty plan alone. The file transfers below
// behave differently: they refuse a type even without regions.
TEST(transfer_array_regions, moves_nothing_for_a_plan_without_regions) {
    // The plan ends the call before any type is looked at.
    for (auto const type : {numerical_type::boolean, numerical_type::complex_float32, numerical_type::int8}) {
        SCOPED_TRACE(to_string(type));
        auto const source = make_array(contiguous({4}, type));
        auto destination = make_filled_array<float>(contiguous({4}, numerical_type::float32), 4,
                                                    [](std::uint64_t) { return -1.0f; });
        EXPECT_NO_THROW(transfer_array_regions(source, destination, make_plan({4}, 1, 1, {})));
        EXPECT_EQ(memory_of<float>(destination, 4), std::vector<float>(4, -1.0f));
    }
}

TEST(transfer_array_regions, refuses_uninitialized_views_whatever_the_plan) {
    auto const initialized_source = make_array(contiguous({4}, numerical_type::boolean));
    auto initialized_destination =
        make_filled_array<float>(contiguous({4}, numerical_type::float32), 4, [](std::uint64_t) { return -1.0f; });
    array const empty_source;
    array empty_destination;
    // Regions that would not fit and a boolean source: the views are checked
    // before either.
    std::vector<image_transfer_plan> const plans{make_plan({4}, 1, 1, {}),
                                                 make_plan({4}, 1, 1, {{{9}, {9}}}),
                                                 make_plan({4}, 1, 1, {{{0}, {0}}})};
    struct row {
        char const* name;
        const_array_ref source;
        array_ref destination;
    };
    // Each side is tried both as a default view and as a view of an empty array, with the other
    // side initialized, so a check of one side only would not pass.
    std::vector<row> const rows{
        {"default source view", const_array_ref{}, array_ref(initialized_destination)},
        {"empty source array", const_array_ref(empty_source), array_ref(initialized_destination)},
        {"default destination view", const_array_ref(initialized_source), array_ref{}},
        {"empty destination array", const_array_ref(initialized_source), array_ref(empty_destination)},
        {"both", const_array_ref{}, array_ref{}},
    };
    for (auto const& r : rows) {
        for (std::size_t p = 0; p < plans.size(); ++p) {
            // The plans have no names, so the trace gives their index in the list above.
            SCOPED_TRACE(::testing::Message() << r.name << ", plan " << p);
            EXPECT_EQ(outcome_of([&] { transfer_array_regions(r.source, r.destination, plans[p]); }),
                      (outcome{"invalid_argument", not_initialized}));
        }
    }
    // The destination is not refilled between rows, so this one check covers all of them.
    EXPECT_EQ(memory_of<float>(initialized_destination, 4), std::vector<float>(4, -1.0f));
}

// transfer_file_to_array, transfer_file_to_array_range, transfer_array_to_file

// A traversal of the given regions between a float32 file of 8 values and an
// array of 8.
image_region_traversal make_row_traversal(std::vector<region> const& regions, bool write) {
    // Each region is 2 values long, so offsets up to 6 fit into the extent of 8 on either side.
    auto const plan = make_plan({2}, 1, 1, regions);
    extents_t const extents{8};
    strides_t const strides{1};
    // Reading and writing take traversals from different functions, though the arguments come in
    // the same order: file extents and strides, then array extents and strides.
    return write ? make_image_region_write_traversal(plan, extents, strides, extents, strides, 0)
                 : make_image_region_read_traversal(plan, extents, strides, extents, strides, 0);
}

// The empty list shows that the refusal does not wait for a region to move.
TEST(region_transfer, refuses_file_types_without_a_kernel_group_before_anything_else) {
    std::vector<std::vector<region>> const region_lists{{}, {{{0}, {0}}}};
    for (std::int32_t const file_type : {0, 15, 99, -1}) {
        // 15 is refused as an array type too, but with another exception and text when the file
        // type is accepted. Getting the file type's refusal here shows that the file type is
        // checked first.
        for (std::int32_t const array_type : {10, 15}) {
            for (auto const& regions : region_lists) {
                SCOPED_TRACE(::testing::Message() << "file type " << file_type << ", array type " << array_type
                                                  << ", " << regions.size() << " regions");
                std::array<std::uint64_t, 8> file_values;
                std::array<std::uint64_t, 8> array_values;
                // Different fill values on the two sides, so a transfer in either direction would
                // change one of the buffers.
                file_values.fill(0x1111);
                array_values.fill(0x2222);
                outcome const expected{"unsupported_operation_error", file_type_refused};
                auto const read = make_row_traversal(regions, false);
                auto const write = make_row_traversal(regions, true);
                EXPECT_EQ(outcome_of([&] {
                              transfer_file_to_array(read, array_values.data(), type_of(array_type),
                                                     file_values.data(), type_of(file_type), byte_order::little_endian);
                          }),
                          expected);
                EXPECT_EQ(outcome_of([&] {
                              transfer_file_to_array_range(read, 0, regions.size(), array_values.data(),
                                                           type_of(array_type), file_values.data(), type_of(file_type),
                                                           byte_order::big_endian);
                          }),
                          expected);
                EXPECT_EQ(outcome_of([&] {
                              transfer_array_to_file(write, array_values.data(), type_of(array_type),
                                                     file_values.data(), type_of(file_type), byte_order::little_endian);
                          }),
                          expected);
                // Checked after all three calls, so it covers the reads and the write together.
                EXPECT_TRUE(std::all_of(file_values.begin(), file_values.end(), [](auto v) { return v == 0x1111; }));
                EXPECT_TRUE(std::all_of(array_values.begin(), array_values.end(), [](auto v) { return v == 0x2222; }));
            }
        }
    }
}

TEST(region_transfer, tops_check_the_array_type_even_without_regions) {
    struct row {
        char const* name;
        bool write;
        numerical_type file_type;
        // Kept as a number so that a row can name a type that does not exist. The expected texts
        // show that 10 is float32 and 13 is complex_float32.
        std::int32_t array_type;
        outcome expected;
    };
    // The file types here are all accepted ones, so the refusal comes from the array type or from
    // the pair. The complex rows are refused in both directions, each with its own text.
    std::vector<row> const rows{
        {"read into an unknown type", false, numerical_type::float32, 15,
         {"invalid_argument", "dispatch_numerical_type: The numerical type is unknown."}},
        {"write from an unknown type", true, numerical_type::int16, 15,
         {"invalid_argument", "dispatch_numerical_type: The numerical type is unknown."}},
        {"complex file into a real array", false, numerical_type::complex_float32, 10,
         {"unsupported_operation_error", conversion_refused}},
        {"complex array into a real file", true, numerical_type::float32, 13,
         {"unsupported_operation_error", complex_array_refused}},
    };
    std::vector<std::vector<region>> const region_lists{{}, {{{0}, {0}}}};
    for (auto const& r : rows) {
        for (auto const& regions : region_lists) {
            SCOPED_TRACE(::testing::Message() << r.name << ", " << regions.size() << " regions");
            // 128 bytes, twice what eight complex_float32 values take, so the buffers are large
            // enough for each known type in the rows.
            std::array<std::uint64_t, 16> file_values;
            std::array<std::uint64_t, 16> array_values;
            file_values.fill(0x1111);
            array_values.fill(0x2222);
            auto const traversal = make_row_traversal(regions, r.write);
            EXPECT_EQ(outcome_of([&] {
                          if (r.write)
                              transfer_array_to_file(traversal, array_values.data(), type_of(r.array_type),
                                                     file_values.data(), r.file_type, byte_order::little_endian);
                          else
                              transfer_file_to_array(traversal, array_values.data(), type_of(r.array_type),
                                                     file_values.data(), r.file_type, byte_order::little_endian);
                      }),
                      r.expected);
            EXPECT_TRUE(std::all_of(file_values.begin(), file_values.end(), [](auto v) { return v == 0x1111; }));
            EXPECT_TRUE(std::all_of(array_values.begin(), array_values.end(), [](auto v) { return v == 0x2222; }));
        }
    }
}

TEST(region_transfer, swaps_bytes_for_every_byte_order_but_little_endian) {
    auto const plan = make_plan({1}, 1, 1, {{{0}, {0}}});
    extents_t const extents{1};
    strides_t const strides{1};
    auto const read = make_image_region_read_traversal(plan, extents, strides, extents, strides, 0);
    auto const write = make_image_region_write_traversal(plan, extents, strides, extents, strides, 0);

    // 3F 80 00 00 is 1.0 in big-endian float32.
    std::array<unsigned char, 4> const float_bytes{0x3F, 0x80, 0x00, 0x00};
    // The same four bytes taken as the host stores a float, without a swap. This is what a
    // transfer in little-endian order should leave.
    float native_float;
    std::memcpy(&native_float, float_bytes.data(), 4);
    // The two bytes differ, so a swap can be seen; a value such as 0x0101 would look the same
    // either way.
    std::int16_t const short_value = 0x0102;
    std::array<unsigned char, 2> native_short_bytes;
    std::memcpy(native_short_bytes.data(), &short_value, 2);
    std::array<unsigned char, 2> const swapped_short_bytes{native_short_bytes[1], native_short_bytes[0]};

    // Only 1 stands for little-endian. The rest, including numbers far outside the enumeration,
    // have to swap, so the choice has to test for little-endian and not for big-endian.
    for (std::int32_t const order : {1, 0, 2, -1, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max()}) {
        SCOPED_TRACE(order);
        bool const swapped = order != 1;

        float value = -7.0f;
        transfer_file_to_array(read, &value, numerical_type::float32, float_bytes.data(), numerical_type::float32,
                               order_of(order));
        if (swapped)
            EXPECT_EQ(value, 1.0f);
        else
            EXPECT_EQ(std::memcmp(&value, &native_float, 4), 0);

        // Set back so that a range call that moves nothing cannot pass on the value the call
        // before it left.
        value = -7.0f;
        transfer_file_to_array_range(read, 0, 1, &value, numerical_type::float32, float_bytes.data(),
                                     numerical_type::float32, order_of(order));
        if (swapped)
            EXPECT_EQ(value, 1.0f);
        else
            EXPECT_EQ(std::memcmp(&value, &native_float, 4), 0);

        // 0xEE is neither of the two bytes of the value, so a byte that was not written would
        // show.
        std::array<unsigned char, 2> file_bytes{0xEE, 0xEE};
        transfer_array_to_file(write, &short_value, numerical_type::int16, file_bytes.data(), numerical_type::int16,
                               order_of(order));
        EXPECT_EQ(file_bytes, swapped ? swapped_short_bytes : native_short_bytes);
    }
}

TEST(region_transfer, a_range_moves_only_its_regions_of_the_sorted_order) {
    // Sorted by file offset the regions are (0 -> 1), (2 -> 3), (4 -> 5), (6 -> 0).
    auto const plan = make_plan({1}, 1, 1, {{{6}, {0}}, {{0}, {1}}, {{4}, {5}}, {{2}, {3}}});
    extents_t const extents{8};
    strides_t const strides{1};
    auto const traversal = make_image_region_read_traversal(plan, extents, strides, extents, strides, 0);
    std::vector<float> const file{10, 11, 12, 13, 14, 15, 16, 17};
    struct row {
        std::uint64_t first;
        std::uint64_t count;
        std::vector<float> array;
    };
    // The first row skips (0 -> 1) and moves (2 -> 3) and (4 -> 5), so 12 lands at 3 and 14 at 5.
    // The row 3 + 1 moves only (6 -> 0), the first region of the plan. A range of no regions is
    // accepted even where first equals the number of regions, as in 4 + 0.
    std::vector<row> const rows{
        {1, 2, {-1, -1, -1, 12, -1, 14, -1, -1}},
        {0, 4, {16, 10, -1, 12, -1, 14, -1, -1}},
        {3, 1, {16, -1, -1, -1, -1, -1, -1, -1}},
        {4, 0, {-1, -1, -1, -1, -1, -1, -1, -1}},
        {0, 0, {-1, -1, -1, -1, -1, -1, -1, -1}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.first << " + " << r.count);
        // A new array for each row, so that no row sees what an earlier range moved.
        std::vector<float> array(8, -1.0f);
        transfer_file_to_array_range(traversal, r.first, r.count, array.data(), numerical_type::float32, file.data(),
                                     numerical_type::float32, byte_order::little_endian);
        EXPECT_EQ(array, r.array);
    }
    std::vector<float> array(8, -1.0f);
    transfer_file_to_array(traversal, array.data(), numerical_type::float32, file.data(), numerical_type::float32,
                           byte_order::little_endian);
    // The whole transfer has to equal the range 0 + 4, which covers all regions.
    EXPECT_EQ(array, rows[1].array);
}

TEST(region_transfer, writes_and_reads_through_transposed_arrays) {
    // A column-major [2, 3] array, element (i, j) at i + 2j, into rows 1 and 2,
    // columns 1 to 3 of a row-major [4, 5] file, and back.
    auto const plan = make_plan({2, 3}, 2, 2, {{{1, 1}, {0, 0}}});
    extents_t const file_extents{4, 5};
    // Strides count elements, not bytes: 5 is the length of a file row. The array's strides 1 and
    // 2 make its first index run fastest, so the two sides walk memory in different orders.
    strides_t const file_strides{5, 1};
    extents_t const array_extents{2, 3};
    strides_t const array_strides{1, 2};
    std::vector<float> const array{1, 2, 3, 4, 5, 6};

    std::vector<float> file(20, -1.0f);
    transfer_array_to_file(
        make_image_region_write_traversal(plan, file_extents, file_strides, array_extents, array_strides, 0),
        array.data(), numerical_type::float32, file.data(), numerical_type::float32, byte_order::little_endian);
    std::vector<float> expected(20, -1.0f);
    // For i = 1 and j = 2 the value is array[5] = 6, and it goes to file[2 * 5 + 1 + 2], which is
    // element 13. The 14 elements outside the region keep their -1.
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t j = 0; j < 3; ++j) expected[(1 + i) * 5 + 1 + j] = array[i + 2 * j];
    EXPECT_EQ(file, expected);

    // Reading back with the same plan and strides has to restore the array exactly, which a plain
    // copy of consecutive file values would not do.
    std::vector<float> back(6, -1.0f);
    transfer_file_to_array(
        make_image_region_read_traversal(plan, file_extents, file_strides, array_extents, array_strides, 0),
        back.data(), numerical_type::float32, file.data(), numerical_type::float32, byte_order::little_endian);
    EXPECT_EQ(back, array);
}

}  // namespace
}  // namespace nurvel
