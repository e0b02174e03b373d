#pragma once
// Worked conversions of one file type's kernel group, written as rows of a
// table and run through the real dispatch: every innermost layout, both byte
// orders, rows shorter than, equal to and longer than a vector step, 3 x 37
// regions, regions without axes, file data at odd byte offsets and guard bytes
// around every destination. Also the bytes a value has in memory in each byte
// order, reads of a range of regions, and the group's refusals.

#include <nurvel/exceptions.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>
#include <nurvel/numerical_type.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/expect_error.hpp"
#include "transfer/image_region_traversal.hpp"
#include "transfer/reference_conversion.hpp"
#include "transfer/refused_conversion.hpp"
#include "transfer/region_transfer.hpp"
#include "transfer/transfer_test_support.hpp"
#include "transfer/value_pools.hpp"

namespace nurvel::transfer_test {

// Two's complement bits of a signed value, for the rows.
constexpr std::uint64_t bits_of(std::int64_t value) { return static_cast<std::uint64_t>(value); }

// A source value and what it must become, both as bit patterns of their own
// types in the host's order; a complex destination gets +0 as its imaginary
// part.
struct value_row {
    numerical_type array_type;
    direction way;
    std::uint64_t source;
    std::uint64_t expected;
};

inline value_row read_row(numerical_type array_type, std::uint64_t file_value, std::uint64_t expected) {
    return {array_type, direction::reading, file_value, expected};
}

inline value_row write_row(numerical_type array_type, std::uint64_t array_value, std::uint64_t expected) {
    return {array_type, direction::writing, array_value, expected};
}

// A value as its bytes lie in the file, in the given byte order, and the
// array element that goes with it.
struct byte_row {
    numerical_type array_type;
    direction way;
    byte_order order;
    std::vector<std::uint8_t> file_bytes;
    std::uint64_t array_value;
};

inline std::string to_hex_number(std::uint64_t value) {
    static char const digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value & 15]);
        value >>= 4;
    } while (value != 0);
    return text;
}

inline std::string describe_row(numerical_type file_type, numerical_type array_type, direction way,
                                std::uint64_t source) {
    return get_name(file_type) + " file, " + get_name(array_type) + " array, " +
           (way == direction::reading ? "reading 0x" : "writing 0x") + to_hex_number(source);
}

// Every innermost (destination, source) stride pair of the four layouts,
// negative and zero strides among them.
struct innermost_strides {
    std::int64_t destination;
    std::int64_t source;
};
inline constexpr innermost_strides row_layouts[] = {{1, 1},  {-1, 1}, {3, 1},  {1, -1},
                                                    {1, 0},  {1, 3},  {-1, 3}, {3, -1}};

// Outermost first, as transfer_case takes them; an outer axis leaves a gap.
inline std::vector<std::int64_t> make_row_strides(std::vector<std::uint64_t> const& extents, std::int64_t innermost,
                                                  std::int64_t outer_sign) {
    if (extents.size() == 1) return {innermost};
    std::int64_t const magnitude = innermost < 0 ? -innermost : innermost;
    return {outer_sign * (static_cast<std::int64_t>(extents[1]) * magnitude + 2), innermost};
}

// Places every source element (bytes as they lie in memory) either in a
// region of its own, through a traversal without axes, or in one contiguous
// row, transfers, and compares the whole destination, guard elements
// included, with the destination bytes given for each element.
inline std::string run_memory_case(numerical_type file_type, numerical_type array_type, direction way,
                                   byte_order order, std::vector<value_bytes> const& sources,
                                   std::vector<value_bytes> const& destinations, bool without_axes) {
    bool const writing = way == direction::writing;
    std::size_t const count = sources.size();
    std::size_t const file_size = reference::get_element_size(file_type);
    std::size_t const array_size = reference::get_element_size(array_type);
    auto const file_position = [&](std::size_t i) { return without_axes ? 2 * i + 1 : i; };
    auto const array_position = [&](std::size_t i) { return without_axes ? 3 * (count - 1 - i) + 1 : i; };
    std::uint64_t const file_extent = without_axes ? 2 * count + 1 : count;
    std::uint64_t const array_extent = without_axes ? 3 * count + 1 : count;
    constexpr std::size_t guard = 2;  // elements before and after each side

    image_transfer_plan plan(without_axes ? image_transfer_shape({}, 1, 1)
                                          : image_transfer_shape({count}, 1, 1));
    if (without_axes)
        for (std::size_t i = 0; i < count; ++i)
            plan.add(std::vector<std::uint64_t>{file_position(i)}, std::vector<std::uint64_t>{array_position(i)});
    else
        plan.add(std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0});
    std::vector<std::uint64_t> const file_extents{file_extent};
    std::vector<std::uint64_t> const array_extents{array_extent};
    std::vector<std::int64_t> const unit{1};

    test_buffer file((file_extent + 2 * guard) * file_size, 3);
    test_buffer array((array_extent + 2 * guard) * array_size, 1);
    test_buffer& source = writing ? array : file;
    test_buffer& destination = writing ? file : array;
    for (std::size_t k = 0; k < source.size(); ++k) source.data()[k] = static_cast<std::byte>(0x3C ^ (k * 11));
    for (std::size_t k = 0; k < destination.size(); ++k)
        destination.data()[k] = static_cast<std::byte>(0xA5 ^ (k * 29));
    bytes_t expected(destination.data(), destination.data() + destination.size());
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t const file_byte = (guard + file_position(i)) * file_size;
        std::size_t const array_byte = (guard + array_position(i)) * array_size;
        std::size_t const source_byte = writing ? array_byte : file_byte;
        std::size_t const destination_byte = writing ? file_byte : array_byte;
        std::memcpy(source.data() + source_byte, sources[i].data(), sources[i].size());
        std::memcpy(expected.data() + destination_byte, destinations[i].data(), destinations[i].size());
    }
    std::byte* const file_data = file.data() + guard * file_size;
    std::byte* const array_data = array.data() + guard * array_size;
    if (writing) {
        auto const traversal = make_image_region_write_traversal(plan, file_extents, unit, array_extents, unit, 0);
        if ((traversal.get_axes().get_count() == 0) != without_axes) return "the traversal has other axes";
        transfer_array_to_file(traversal, array_data, array_type, file_data, file_type, order);
    } else {
        auto const traversal = make_image_region_read_traversal(plan, file_extents, unit, array_extents, unit, 0);
        if ((traversal.get_axes().get_count() == 0) != without_axes) return "the traversal has other axes";
        transfer_file_to_array(traversal, array_data, array_type, file_data, file_type, order);
    }
    if (std::memcmp(expected.data(), destination.data(), expected.size()) == 0) return "";
    return std::string(without_axes ? "regions without axes" : "a contiguous row") + ", byte order " +
           std::to_string(static_cast<int>(order)) + ": expected " + to_hex(expected.data(), expected.size()) +
           ", got " + to_hex(destination.data(), destination.size());
}

// Each row holds in the reference, and through the group's kernels in every
// layout, shape, byte order and misalignment.
inline void check_value_rows(numerical_type file_type, std::vector<value_row> const& rows) {
    auto const types_of = [file_type](value_row const& r) {
        return r.way == direction::reading ? std::pair{file_type, r.array_type} : std::pair{r.array_type, file_type};
    };
    // The reference agrees with every row, so the full matrix holds the
    // group to the same values.
    for (auto const& r : rows) {
        auto const [source_type, destination_type] = types_of(r);
        auto const source = make_value(source_type, r.source);
        auto const expected = make_value(destination_type, r.expected);
        value_bytes got(expected.size());
        reference::convert_element(source_type, source.data(), destination_type, got.data());
        EXPECT_EQ(to_hex(got.data(), got.size()), to_hex(expected.data(), expected.size()))
            << "the reference, " << describe_row(file_type, r.array_type, r.way, r.source);
    }

    // The rows of one pair run together, so that the lanes of a vector step
    // hold different values.
    std::map<std::pair<numerical_type, direction>, std::vector<value_row>> pairs;
    for (auto const& r : rows) pairs[{r.array_type, r.way}].push_back(r);
    std::vector<std::vector<std::uint64_t>> const shapes{{1}, {7}, {19}, {40}, {3, 37}};
    for (auto const& [pair, pair_rows] : pairs) {
        auto const [array_type, way] = pair;
        auto const [source_type, destination_type] = types_of(pair_rows.front());
        std::vector<value_bytes> pool;
        std::vector<value_bytes> pool_results;
        std::size_t const source_size = reference::get_element_size(source_type);
        std::size_t const destination_size = reference::get_element_size(destination_type);
        // Keyed by the source's bits; every source here is a real value of at most 8 bytes.
        std::map<std::uint64_t, value_bytes> wanted;
        for (auto const& r : pair_rows) {
            auto const source = make_value(source_type, r.source);
            auto const expected = make_value(destination_type, r.expected);
            auto const [found, inserted] =
                wanted.emplace(reference::load_component(source.data(), source_size), expected);
            if (inserted) {
                pool.push_back(source);
                pool_results.push_back(expected);
            } else {
                EXPECT_EQ(to_hex(found->second.data(), found->second.size()), to_hex(expected.data(), expected.size()))
                    << "two rows of one source disagree, " << describe_row(file_type, array_type, way, r.source);
            }
        }
        expectation const expect = [&wanted, source_size, destination_size](std::byte const* source,
                                                                             std::byte* destination) {
            auto const found = wanted.find(reference::load_component(source, source_size));
            if (found != wanted.end()) std::memcpy(destination, found->second.data(), destination_size);
        };
        std::string const context = get_name(file_type) + " file, " + get_name(array_type) + " array, " +
                                    (way == direction::reading ? "reading" : "writing");
        for (byte_order order : {byte_order::little_endian, byte_order::big_endian}) {
            for (std::size_t l = 0; l < std::size(row_layouts); ++l) {
                for (std::size_t s = 0; s < shapes.size(); ++s) {
                    auto const& extents = shapes[s];
                    transfer_case const c{file_type,
                                          array_type,
                                          way,
                                          order,
                                          extents,
                                          make_row_strides(extents, row_layouts[l].destination, l % 2 ? -1 : 1),
                                          make_row_strides(extents, row_layouts[l].source, s % 2 ? -1 : 1),
                                          1 + 2 * ((l + s) % 2),
                                          l % 2};
                    EXPECT_EQ(run_transfer_case(c, pool, l * 5 + s * 3, expect), "") << context;
                }
            }
            // Memory as the file has it: swapped sources read reversed, swapped
            // results written reversed.
            bool const swap = order != byte_order::little_endian;
            std::vector<value_bytes> sources = pool;
            std::vector<value_bytes> results = pool_results;
            if (swap)
                for (auto& v : way == direction::reading ? sources : results)
                    reference::reverse_components(file_type, v.data());
            EXPECT_EQ(run_memory_case(file_type, array_type, way, order, sources, results, true), "") << context;
        }
    }
}

// The bytes in the file for each row, in a contiguous row of 21 values
// (vector body and tail) and in regions without axes.
inline void check_byte_rows(numerical_type file_type, std::vector<byte_row> const& rows) {
    for (auto const& r : rows) {
        std::string const context = get_name(file_type) + " file, " + get_name(r.array_type) + " array, " +
                                    (r.way == direction::reading ? "reading " : "writing ") +
                                    to_hex(reinterpret_cast<std::byte const*>(r.file_bytes.data()),
                                           r.file_bytes.size()) +
                                    ", byte order " + std::to_string(static_cast<int>(r.order));
        ASSERT_EQ(r.file_bytes.size(), reference::get_element_size(file_type)) << context;
        value_bytes const file_value(reinterpret_cast<std::byte const*>(r.file_bytes.data()),
                                     reinterpret_cast<std::byte const*>(r.file_bytes.data()) + r.file_bytes.size());
        value_bytes const array_value = make_value(r.array_type, r.array_value);
        value_bytes const& source = r.way == direction::reading ? file_value : array_value;
        value_bytes const& destination = r.way == direction::reading ? array_value : file_value;
        for (std::size_t count : {21u, 3u}) {
            bool const without_axes = count == 3;
            std::vector<value_bytes> const sources(count, source);
            std::vector<value_bytes> const destinations(count, destination);
            EXPECT_EQ(run_memory_case(file_type, r.array_type, r.way, r.order, sources, destinations, without_axes),
                      "")
                << context;
        }
    }
}

// Reading regions first to first + count - 1 of six converts exactly those
// and leaves every other array element as it was, for every array type.
inline void check_read_ranges(numerical_type file_type) {
    constexpr std::uint64_t regions = 6;
    constexpr std::uint64_t run = 4;
    image_transfer_plan plan(image_transfer_shape({run}, 1, 1));
    for (std::uint64_t r = 0; r < regions; ++r)
        plan.add(std::vector<std::uint64_t>{run * r}, std::vector<std::uint64_t>{run * (regions - 1 - r)});
    std::vector<std::uint64_t> const extents{run * regions};
    std::vector<std::int64_t> const unit{1};
    auto const traversal = make_image_region_read_traversal(plan, extents, unit, extents, unit, 0);
    auto const pool = make_value_pool(file_type);
    std::size_t const file_size = reference::get_element_size(file_type);
    struct range {
        std::uint64_t first;
        std::uint64_t count;
    };
    for (auto array_type : reference::all_types) {
        std::size_t const array_size = reference::get_element_size(array_type);
        for (byte_order order : {byte_order::little_endian, byte_order::big_endian})
            for (range const g : {range{2, 3}, range{0, 6}, range{5, 1}, range{3, 0}, range{6, 0}}) {
                test_buffer file(run * regions * file_size, 1);
                test_buffer array(run * regions * array_size, 0);
                for (std::size_t k = 0; k < array.size(); ++k) array.data()[k] = static_cast<std::byte>(0x5A ^ k);
                bytes_t expected(array.data(), array.data() + array.size());
                for (std::size_t j = 0; j < run * regions; ++j) {
                    value_bytes const& value = pool[(j * 5 + 1) % pool.size()];
                    std::byte* const element = file.data() + j * file_size;
                    std::memcpy(element, value.data(), file_size);
                    if (order != byte_order::little_endian) reference::reverse_components(file_type, element);
                    std::uint64_t const region = j / run;
                    if (region < g.first || region >= g.first + g.count) continue;
                    std::size_t const array_element = run * (regions - 1 - region) + j % run;
                    reference::convert_element(file_type, value.data(), array_type,
                                               expected.data() + array_element * array_size);
                }
                transfer_file_to_array_range(traversal, g.first, g.count, array.data(), array_type, file.data(),
                                             file_type, order);
                EXPECT_EQ(to_hex(array.data(), array.size()), to_hex(expected.data(), expected.size()))
                    << get_name(file_type) << " file, " << get_name(array_type) << " array, regions " << g.first
                    << " to " << g.first + g.count << ", byte order " << static_cast<int>(order);
            }
    }
}

using testing::expect_error;

// Unknown array types in both directions, complex arrays written: the exact
// exception and message before any value moves, with and without regions
// and whatever the byte order; complex arrays are read.
inline void check_refusals(numerical_type file_type) {
    constexpr char const* unknown = "dispatch_numerical_type: The numerical type is unknown.";
    std::vector<std::byte> file(16 * 8);
    std::vector<std::byte> array(16 * 8);
    for (std::size_t k = 0; k < file.size(); ++k) file[k] = static_cast<std::byte>(k * 3 + 1);
    for (std::size_t k = 0; k < array.size(); ++k) array[k] = static_cast<std::byte>(k * 5 + 2);
    auto const file_before = file;
    auto const array_before = array;
    std::vector<std::uint64_t> const extents{8};
    std::vector<std::int64_t> const unit{1};
    for (std::uint64_t regions : {2u, 0u}) {
        image_transfer_plan plan(image_transfer_shape({4}, 1, 1));
        for (std::uint64_t r = 0; r < regions; ++r)
            plan.add(std::vector<std::uint64_t>{4 * r}, std::vector<std::uint64_t>{4 - 4 * r});
        auto const read = make_image_region_read_traversal(plan, extents, unit, extents, unit, 0);
        auto const write = make_image_region_write_traversal(plan, extents, unit, extents, unit, 0);
        for (byte_order order : {byte_order::little_endian, byte_order::big_endian}) {
            std::string const context = get_name(file_type) + " file, " + std::to_string(regions) +
                                        " regions, byte order " + std::to_string(static_cast<int>(order));
            for (auto array_type : {static_cast<numerical_type>(15), static_cast<numerical_type>(255),
                                    static_cast<numerical_type>(-1)}) {
                std::string const at = context + ", array type " + std::to_string(static_cast<int>(array_type));
                expect_error<std::invalid_argument>(
                    [&] { transfer_file_to_array(read, array.data(), array_type, file.data(), file_type, order); },
                    unknown, at + ", read");
                expect_error<std::invalid_argument>(
                    [&] {
                        transfer_file_to_array_range(read, 0, 0, array.data(), array_type, file.data(), file_type,
                                                     order);
                    },
                    unknown, at + ", read of no region");
                expect_error<std::invalid_argument>(
                    [&] { transfer_array_to_file(write, array.data(), array_type, file.data(), file_type, order); },
                    unknown, at + ", write");
            }
            for (auto array_type : {numerical_type::complex_float16, numerical_type::complex_float32,
                                    numerical_type::complex_float64})
                expect_error<unsupported_operation_error>(
                    [&] { transfer_array_to_file(write, array.data(), array_type, file.data(), file_type, order); },
                    refused_conversion(file_type, array_type, false), context + ", write from " + get_name(array_type));
            EXPECT_EQ(file, file_before) << context;
            EXPECT_EQ(array, array_before) << context;
            for (auto array_type : {numerical_type::complex_float16, numerical_type::complex_float32,
                                    numerical_type::complex_float64})
                EXPECT_NO_THROW(
                    transfer_file_to_array(read, array.data(), array_type, file.data(), file_type, order))
                    << context << ", read into " << get_name(array_type);
            array = array_before;
        }
    }
}

}  // namespace nurvel::transfer_test

// The names a table of value rows is written with, for a test to bring in with one
// using-directive.
namespace nurvel::transfer_test::value_row_names {

using transfer_test::bits_of;
using transfer_test::direction;
using transfer_test::f32;
using transfer_test::f64;
using transfer_test::read_row;
using transfer_test::write_row;

inline constexpr auto le = byte_order::little_endian;
inline constexpr auto be = byte_order::big_endian;

}  // namespace nurvel::transfer_test::value_row_names
