#pragma once
// Holds tables of conversions that a kernel group must give for single
// values, and the group's handling of region ranges, through the
// region-transfer dispatch. Each value of a table is placed in rows of one
// value, in rows long enough for a vector body and its tail, in regions of
// 3 x 37 values and in regions without axes, in every innermost layout, at odd
// file addresses and in both byte orders; every destination byte, the guard
// bytes around it included, is compared.

#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>
#include <nurvel/numerical_type.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "transfer/image_region_traversal.hpp"
#include "transfer/reference_conversion.hpp"
#include "transfer/region_transfer.hpp"
#include "transfer/transfer_test_support.hpp"
#include "transfer/value_pools.hpp"

namespace nurvel::transfer_test {

// One value through one group. Bits are in the host's order; a complex array
// read from a real file gets `expected` as its real part and +0 as its
// imaginary part.
struct worked_value {
    numerical_type array_type;
    direction way;
    std::uint64_t source;    // the file value when reading, the array element when writing
    std::uint64_t expected;  // the array element when reading, the file value when writing
};

inline worked_value read_value(numerical_type array_type, std::uint64_t file_value, std::uint64_t element) {
    return {array_type, direction::reading, file_value, element};
}

inline worked_value write_value(numerical_type array_type, std::uint64_t element, std::uint64_t file_value) {
    return {array_type, direction::writing, element, file_value};
}

// Integers of any width as the bits that make_value stores (their low bytes).
constexpr std::uint64_t as_bits(std::int64_t value) { return static_cast<std::uint64_t>(value); }

inline constexpr numerical_type integer_types[] = {
    numerical_type::int8,  numerical_type::uint8,  numerical_type::int16, numerical_type::uint16,
    numerical_type::int32, numerical_type::uint32, numerical_type::int64, numerical_type::uint64,
};

inline constexpr numerical_type signed_integer_types[] = {numerical_type::int8, numerical_type::int16,
                                                          numerical_type::int32, numerical_type::int64};

// Innermost (destination, source) strides: contiguous, only the source
// strided (forwards, backwards, broadcast), only the destination strided,
// both strided.
struct innermost_strides {
    std::int64_t destination;
    std::int64_t source;
};

inline constexpr innermost_strides worked_layouts[] = {{1, 1},  {1, -1}, {1, 0},  {1, 3},  {-1, 1},
                                                       {2, 1},  {2, 3},  {-1, -3}, {3, 0}};

inline std::int64_t get_gap_stride(std::int64_t innermost, std::uint64_t inner_extent, std::int64_t sign) {
    std::int64_t const magnitude = innermost < 0 ? -innermost : innermost;
    return sign * (static_cast<std::int64_t>(inner_extent) * magnitude + 2);
}

inline std::string describe_pair(numerical_type file_type, numerical_type array_type, direction way) {
    return std::string(to_string(file_type)) + " file, " + to_string(array_type) + " array, " +
           (way == direction::reading ? "reading" : "writing");
}

// Runs every row of the table through the group of file_type; rows of one
// (array type, direction) pair share their rows, so that the values of a
// vector step differ from each other.
inline void expect_worked_values(numerical_type file_type, std::vector<worked_value> const& table) {
    std::map<std::pair<int, int>, std::vector<worked_value>> pairs;
    for (auto const& row : table)
        pairs[{static_cast<int>(row.array_type), static_cast<int>(row.way)}].push_back(row);

    for (auto const& [key, rows] : pairs) {
        numerical_type const array_type = rows.front().array_type;
        direction const way = rows.front().way;
        numerical_type const source_type = way == direction::reading ? file_type : array_type;
        numerical_type const destination_type = way == direction::reading ? array_type : file_type;
        std::string const pair = describe_pair(file_type, array_type, way);

        std::vector<value_bytes> sources;
        std::vector<value_bytes> results;
        for (auto const& row : rows) {
            value_bytes const source = make_value(source_type, row.source);
            value_bytes const result = make_value(destination_type, row.expected);
            value_bytes model(result.size());
            reference::convert_element(source_type, source.data(), destination_type, model.data());
            EXPECT_EQ(to_hex(model.data(), model.size()), to_hex(result.data(), result.size()))
                << pair << ": the reference model disagrees with the table for source "
                << to_hex(source.data(), source.size());
            bool known = false;
            for (std::size_t i = 0; i < sources.size(); ++i)
                if (sources[i] == source) {
                    known = true;
                    EXPECT_EQ(results[i], result) << pair << ": two rows for source "
                                                  << to_hex(source.data(), source.size());
                }
            if (!known) {
                sources.push_back(source);
                results.push_back(result);
            }
        }
        auto const expect = [&](std::byte const* source, std::byte* destination) {
            for (std::size_t i = 0; i < sources.size(); ++i)
                if (std::memcmp(sources[i].data(), source, sources[i].size()) == 0) {
                    std::memcpy(destination, results[i].data(), results[i].size());
                    return;
                }
            ADD_FAILURE() << pair << ": the harness visited a value outside the table";
        };

        std::vector<std::string> failures;
        std::size_t failure_count = 0;
        std::size_t next_start = 0;
        auto const run = [&](transfer_case const& c, std::size_t start, std::array<bool, 4>* seen) {
            std::string const difference = run_transfer_case(c, sources, start, expect, seen);
            if (difference.empty()) return;
            ++failure_count;
            if (failures.size() < 8) failures.push_back(difference);
        };
        for (byte_order order : {byte_order::little_endian, byte_order::big_endian}) {
            std::array<bool, 4> seen{};
            for (auto const& l : worked_layouts) {
                for (std::uint64_t n : {std::uint64_t{1}, std::uint64_t{37}, sources.size() + 17})
                    run({file_type, array_type, way, order, {n}, {l.destination}, {l.source}, 1, 0}, next_start++,
                        &seen);
                run({file_type, array_type, way, order, {3, 37},
                     {get_gap_stride(l.destination, 37, 1), l.destination},
                     {get_gap_stride(l.source, 37, -1), l.source}, 3, 1},
                    next_start++, &seen);
            }
            EXPECT_EQ(seen, (std::array<bool, 4>{true, true, true, true})) << pair << ": a layout was not reached";
            // Without axes every region is one value; each table value in turn.
            for (std::size_t i = 0; i < sources.size(); ++i)
                run({file_type, array_type, way, order, {}, {}, {}, 1 + 2 * (i % 2), 0}, i, nullptr);
        }
        for (auto const& failure : failures) ADD_FAILURE() << failure;
        EXPECT_EQ(failure_count, 0u) << pair << ": transfers that differ from the table";
    }
}

// A traversal of five regions of four values, file region k at file offset 4k
// and array offset 4(4 - k); reading the range [2, 3) converts region 2 alone
// and leaves every other array byte as it was; an empty range moves nothing.
inline void expect_a_range_to_move_only_its_regions(numerical_type file_type, numerical_type array_type) {
    image_transfer_plan plan(image_transfer_shape({4}, 1, 1));
    for (std::uint64_t k : {4u, 1u, 3u, 0u, 2u})
        plan.add(std::vector<std::uint64_t>{4 * k}, std::vector<std::uint64_t>{4 * (4 - k)});
    std::vector<std::uint64_t> const extents{20};
    std::vector<std::int64_t> const strides{1};
    auto const traversal = make_image_region_read_traversal(plan, extents, strides, extents, strides, 0);
    std::size_t const file_size = reference::get_element_size(file_type);
    std::size_t const array_size = reference::get_element_size(array_type);
    auto const pool = make_value_pool(file_type);
    for (byte_order order : {byte_order::little_endian, byte_order::big_endian}) {
        test_buffer file(20 * file_size, 1);
        for (std::size_t i = 0; i < 20; ++i) {
            std::memcpy(file.data() + i * file_size, pool[(i * 5 + 1) % pool.size()].data(), file_size);
            if (order != byte_order::little_endian)
                reference::reverse_components(file_type, file.data() + i * file_size);
        }
        std::vector<std::byte> array(20 * array_size);
        for (std::size_t i = 0; i < array.size(); ++i) array[i] = static_cast<std::byte>(0x5Au ^ i);
        std::vector<std::byte> expected = array;
        // An empty range moves nothing, wherever it starts.
        transfer_file_to_array_range(traversal, 3, 0, array.data(), array_type, file.data(), file_type, order);
        EXPECT_EQ(array, expected) << describe_pair(file_type, array_type, direction::reading) << ", empty range";
        for (std::size_t j = 0; j < 4; ++j)
            reference::convert_element(file_type, pool[((8 + j) * 5 + 1) % pool.size()].data(), array_type,
                                       expected.data() + (8 + j) * array_size);
        transfer_file_to_array_range(traversal, 2, 1, array.data(), array_type, file.data(), file_type, order);
        EXPECT_EQ(to_hex(array.data(), array.size()), to_hex(expected.data(), expected.size()))
            << describe_pair(file_type, array_type, direction::reading) << ", byte order "
            << static_cast<int>(order);
    }
}

// Reading with an innermost array stride of 0: every value of the row lands
// on the same element, and the one visited last stays.
inline void expect_a_destination_stride_of_zero_to_keep_the_last_value(numerical_type file_type,
                                                                        numerical_type array_type) {
    image_transfer_plan plan(image_transfer_shape({6}, 1, 1));
    plan.add(std::vector<std::uint64_t>{1}, std::vector<std::uint64_t>{0});
    std::vector<std::uint64_t> const file_extents{8};
    std::vector<std::int64_t> const file_strides{1};
    std::vector<std::uint64_t> const array_extents{6};
    std::vector<std::int64_t> const array_strides{0};
    auto const traversal =
        make_image_region_read_traversal(plan, file_extents, file_strides, array_extents, array_strides, 1);
    ASSERT_EQ(traversal.get_axes().get_count(), 1u);
    ASSERT_EQ(traversal.get_axes().get_axis(0).get_destination_stride(), 0);
    std::size_t const file_size = reference::get_element_size(file_type);
    std::size_t const array_size = reference::get_element_size(array_type);
    auto const pool = make_value_pool(file_type);
    for (byte_order order : {byte_order::little_endian, byte_order::big_endian}) {
        test_buffer file(8 * file_size, 3);
        for (std::size_t i = 0; i < 8; ++i) {
            std::memcpy(file.data() + i * file_size, pool[(i * 3 + 2) % pool.size()].data(), file_size);
            if (order != byte_order::little_endian)
                reference::reverse_components(file_type, file.data() + i * file_size);
        }
        std::vector<std::byte> array(3 * array_size, std::byte{0xC3});
        std::vector<std::byte> expected = array;
        reference::convert_element(file_type, pool[(6 * 3 + 2) % pool.size()].data(), array_type,
                                   expected.data() + array_size);
        transfer_file_to_array(traversal, array.data(), array_type, file.data(), file_type, order);
        EXPECT_EQ(to_hex(array.data(), array.size()), to_hex(expected.data(), expected.size()))
            << describe_pair(file_type, array_type, direction::reading) << ", byte order "
            << static_cast<int>(order);
    }
}

// One value moved between file bytes given in file order and one array
// element, through a traversal without axes.
inline std::vector<std::byte> to_bytes(std::initializer_list<unsigned> values) {
    std::vector<std::byte> bytes;
    for (unsigned v : values) bytes.push_back(static_cast<std::byte>(v));
    return bytes;
}

inline image_region_traversal make_single_value_traversal(direction way) {
    image_transfer_plan plan(image_transfer_shape({}, 1, 1));
    plan.add(std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0});
    std::vector<std::uint64_t> const extents{1};
    std::vector<std::int64_t> const strides{1};
    return way == direction::reading ? make_image_region_read_traversal(plan, extents, strides, extents, strides, 0)
                                     : make_image_region_write_traversal(plan, extents, strides, extents, strides, 0);
}

// The array element that the file bytes read as; the file bytes lie at an odd address.
inline value_bytes read_file_bytes(numerical_type file_type, std::vector<std::byte> const& file_bytes,
                                   numerical_type array_type, byte_order order) {
    test_buffer file(file_bytes.size(), 1);
    std::memcpy(file.data(), file_bytes.data(), file_bytes.size());
    value_bytes element(reference::get_element_size(array_type), std::byte{0xEE});
    transfer_file_to_array(make_single_value_traversal(direction::reading), element.data(), array_type, file.data(),
                           file_type, order);
    return element;
}

// The file bytes (in file order) that one array element is written as.
inline std::vector<std::byte> write_file_bytes(numerical_type array_type, std::uint64_t element,
                                               numerical_type file_type, byte_order order) {
    value_bytes const source = make_value(array_type, element);
    test_buffer file(reference::get_element_size(file_type), 1);
    std::memset(file.data(), 0xEE, file.size());
    transfer_array_to_file(make_single_value_traversal(direction::writing), source.data(), array_type, file.data(),
                           file_type, order);
    return {file.data(), file.data() + file.size()};
}

}  // namespace nurvel::transfer_test

// The names a table of worked values is written with, for a test to bring in with one
// using-directive.
namespace nurvel::transfer_test::worked_value_names {

using transfer_test::as_bits;
using transfer_test::direction;
using transfer_test::f32;
using transfer_test::f64;
using transfer_test::integer_types;
using transfer_test::read_value;
using transfer_test::signed_integer_types;
using transfer_test::to_bytes;
using transfer_test::worked_value;
using transfer_test::write_value;

}  // namespace nurvel::transfer_test::worked_value_names
