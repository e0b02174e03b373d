/*
 * Turns tables of expected conversions and pools of source values into transfers and compares the
 * resulting bytes with a reference conversion. Rows are kept in host order: the row builders bring
 * listed file bytes into that order, and expect_worked_rows hands a row to run_transfer_case for
 * the byte orders it names. expect_every_value does the same with a whole pool, while the region
 * walks and the overlap cases build their own plans, buffers and expected bytes. The check of the
 * tops calls a group's functions through pointers instead of the dispatch.
 */
#pragma once
// Tables of worked conversions for the kernel groups of unsigned file types,
// and the checks those groups share beyond the full matrix: every value of a
// small type through every path, regions without axes and ranges of regions,
// memory shared by source and destination, and the refusals of a group's own
// tops. Every transfer goes through the real dispatch and every destination
// byte, guard bytes included, is compared.

#include <nurvel/exceptions.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>
#include <nurvel/numerical_type.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/expect_error.hpp"
#include "transfer/image_region_traversal.hpp"
#include "transfer/reference_conversion.hpp"
#include "transfer/refused_conversion.hpp"
#include "transfer/region_transfer.hpp"
#include "transfer/transfer_test_support.hpp"
#include "transfer/value_pools.hpp"

namespace nurvel::transfer_test {

// The helpers below treat an order other than little as the swapped one. Host order is thus taken
// to be little-endian, and the expected bytes hold on such a host.
inline constexpr byte_order little = byte_order::little_endian;
inline constexpr byte_order big = byte_order::big_endian;

// One source element and the destination element it must become, both as
// meant (host order); the byte orders it holds for.
struct worked_row {
    // The file's side of the conversion in both directions; whether it is the source or the
    // destination follows from way.
    numerical_type file_type;
    numerical_type array_type;
    direction way;
    value_bytes source;
    value_bytes expected;
    // Both orders for a row given as values. A row given as file bytes names a single order,
    // because the same bytes mean another value in the other one: 01 2C at the end of a uint64 is
    // 300 in big-endian order and 0x2C01 << 48 in little-endian order.
    std::vector<byte_order> orders;
};

// The source is the file when reading and the array when writing, so the conversion can be named
// without asking for the direction again.
inline numerical_type get_source_type(worked_row const& row) {
    return row.way == direction::reading ? row.file_type : row.array_type;
}

// The mirror of get_source_type; a change to the meaning of way has to be made in both.
inline numerical_type get_destination_type(worked_row const& row) {
    return row.way == direction::reading ? row.array_type : row.file_type;
}

// A file value read into an array element, the same in both byte orders.
inline worked_row read_row(numerical_type file_type, std::uint64_t file_value, numerical_type array_type,
                           std::uint64_t element, std::uint64_t imaginary = 0) {
    // No order enters the stored bytes. Both sides are kept as host values, so one row can serve
    // for a swapped file and an unswapped one.
    return {file_type, array_type, direction::reading, make_value(file_type, file_value),
            make_value(array_type, element, imaginary), {little, big}};
}

// An array element written as a file value, the same in both byte orders.
inline worked_row write_row(numerical_type array_type, std::uint64_t element, numerical_type file_type,
                            std::uint64_t file_value) {
    // The source is now the array element and the expected value that of the file, the reverse of
    // read_row. There is no parameter for an imaginary part.
    return {file_type, array_type, direction::writing, make_value(array_type, element),
            make_value(file_type, file_value), {little, big}};
}

// The list takes unsigned because integer literals do not convert to std::byte implicitly. The
// cast keeps the low eight bits, so the entries are meant to lie between 0 and 255.
inline value_bytes to_value_bytes(std::initializer_list<unsigned> bytes) {
    value_bytes result;
    for (unsigned b : bytes) result.push_back(static_cast<std::byte>(b));
    return result;
}

// The file holds these bytes, in address order, and is read in one byte order.
inline worked_row read_bytes_row(numerical_type file_type, std::initializer_list<unsigned> file_bytes,
                                 byte_order order, numerical_type array_type, std::uint64_t element,
                                 std::uint64_t imaginary = 0) {
    // A big-endian list is reversed into the host value: 0, 0, 0, 0, 0, 0, 01, 2C becomes 2C, 01
    // and six zeros, which is 300 on a little-endian host. The list must hold exactly one element
    // of the file type, since its length is not checked here.
    value_bytes meant = to_value_bytes(file_bytes);
    if (order != little) reference::reverse_components(file_type, meant.data());
    // Restricting the row to its own order keeps the other one from being tested against an
    // element that does not belong to it.
    return {file_type, array_type, direction::reading, meant, make_value(array_type, element, imaginary), {order}};
}

// The file receives these bytes, in address order, written in one byte order.
inline worked_row write_bytes_row(numerical_type array_type, std::uint64_t element, numerical_type file_type,
                                  byte_order order, std::initializer_list<unsigned> file_bytes) {
    // The listed bytes are the file's final content, but a row stores its expected value in host
    // order. A big-endian list is therefore turned round here too: seven zeros and C8 become C8
    // and seven zeros.
    value_bytes meant = to_value_bytes(file_bytes);
    if (order != little) reference::reverse_components(file_type, meant.data());
    return {file_type, array_type, direction::writing, make_value(array_type, element), meant, {order}};
}

// The source bytes are shown as the row stores them, in host order. For a big-endian row made from
// file bytes they appear reversed against the list in the table.
inline std::string describe(worked_row const& row) {
    return get_name(get_source_type(row)) + " " + to_hex(row.source.data(), row.source.size()) + " into " +
           get_name(get_destination_type(row)) + " (" + get_name(row.file_type) + " file, " +
           (row.way == direction::reading ? "reading" : "writing") + ")";
}

// Each row: the reference (which the full matrix trusts) gives the expected
// element too; then the value fills rows of 1 to 37 values in every innermost
// layout, and a region of 3 x 37 values, at odd file addresses.
inline void expect_worked_rows(std::vector<worked_row> const& rows) {
    // Strides of the innermost axis, counted in elements. A negative one walks backwards through
    // memory.
    struct layout {
        std::int64_t destination;
        std::int64_t source;
    };
    // The pairs cover contiguous, reversed and spaced rows on either side. A source stride of 0
    // repeats one element over the whole row; a destination stride of 0 is left out, because all
    // values would land on the same element.
    constexpr layout layouts[] = {{1, 1}, {-1, 1}, {3, 1}, {1, -1}, {1, 0}, {1, 3}, {-1, 3}, {3, -1}};
    // 15, 16 and 17 lie just below, at and just above a block of 16 values; 37 is two such blocks
    // and a rest of 5, and 1 is a row with no full block.
    constexpr std::uint64_t lengths[] = {1, 15, 16, 17, 37};
    for (auto const& row : rows) {
        // The buffer takes its size from the expected element, so that element must have the size
        // of the destination type, or the reference would write past the end.
        value_bytes by_reference(row.expected.size());
        reference::convert_element(get_source_type(row), row.source.data(), get_destination_type(row),
                                   by_reference.data());
        // A failure here points at the table or the reference and not at a kernel. It does not
        // stop the row, so the transfers below still run and show which side they agree with.
        EXPECT_EQ(to_hex(by_reference.data(), by_reference.size()), to_hex(row.expected.data(), row.expected.size()))
            << "the reference, for " << describe(row);

        // The pool has a single value, so all elements of the source are alike and one expected
        // element serves for all positions.
        std::vector<value_bytes> const values{row.source};
        // The source pointer is ignored on purpose: the expectation is the element written in the
        // table, not one computed again.
        auto const expect = [&row](std::byte const*, std::byte* destination) {
            std::memcpy(destination, row.expected.data(), row.expected.size());
        };
        // Runs through 1, 3, 5, 7 and back to 1, so it stays odd. Five lengths against a cycle of
        // four shift the pairing from layout to layout, and over the eight layouts each length
        // meets all four values. After the 40 cases of one byte order it is back at 1, so the
        // second order sees the same ones.
        std::size_t misalignment = 1;
        for (byte_order order : row.orders) {
            for (auto const& l : layouts)
                for (std::uint64_t n : lengths) {
                    transfer_case const c{row.file_type, row.array_type, row.way, order, {n}, {l.destination},
                                          {l.source}, misalignment, n % 2};
                    misalignment = (misalignment + 2) % 8;
                    EXPECT_EQ(run_transfer_case(c, values, 0, expect), "") << describe(row);
                }
            // The source rows follow each other without a gap, 37 elements apart. The destination
            // rows run backwards 40 elements apart, which leaves 3 elements between them that must
            // keep their bytes.
            transfer_case const region{row.file_type, row.array_type, row.way, order, {3, 37}, {-40, 1}, {37, 1},
                                       3, 1};
            EXPECT_EQ(run_transfer_case(region, values, 0, expect), "") << describe(row);
        }
    }
}

// The two reference functions take their arguments in the order of the data, source first, so the
// types change places when writing.
inline bool is_accepted(numerical_type file_type, numerical_type array_type, direction way) {
    return way == direction::reading ? reference::is_read_accepted(file_type, array_type)
                                     : reference::is_write_accepted(array_type, file_type);
}

// Every value of the source pool through a contiguous row and a strided one,
// in both byte orders, against the reference.
inline void expect_every_value(numerical_type file_type, numerical_type array_type, direction way,
                               std::vector<value_bytes> const& values) {
    numerical_type const source_type = way == direction::reading ? file_type : array_type;
    numerical_type const destination_type = way == direction::reading ? array_type : file_type;
    auto const expect = reference_expectation(source_type, destination_type);
    // The row is as long as the pool, so that there is room for each value once.
    std::uint64_t const n = values.size();
    for (byte_order order : {little, big}) {
        // The contiguous layout first, then one with a destination running backwards in steps of 2
        // and a source in steps of 3. Values thus pass through both dense and spaced access.
        EXPECT_EQ(run_transfer_case({file_type, array_type, way, order, {n}, {1}, {1}, 3, 1}, values, 0, expect), "");
        EXPECT_EQ(run_transfer_case({file_type, array_type, way, order, {n}, {-2}, {3}, 1, 0}, values, 0, expect), "");
    }
}

// Every bit pattern of a type of one or two bytes.
inline std::vector<value_bytes> get_every_pattern(numerical_type type) {
    // The type must have one or two bytes. One byte gives 256 patterns and two give 65536; four
    // bytes would ask for 2^32 vectors, and with eight the shift by 64 would be undefined.
    std::size_t const size = reference::get_element_size(type);
    std::vector<value_bytes> values;
    for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << (8 * size)); ++bits)
        values.push_back(make_value(type, bits));
    return values;
}

// Regions that are single elements (a traversal without axes) or rows of four
// values, reached through a read of the whole traversal, reads of ranges of
// it, and a write: each region converts its own values at its own offsets,
// and the regions outside a range keep their bytes. The file is walked
// forwards on its last axis and the array backwards.
inline void expect_region_walks(numerical_type file_type) {
    struct range {
        std::uint64_t first;
        std::uint64_t count;
    };
    constexpr std::uint64_t region_count = 8;
    // All regions, two ranges from the middle with an odd and an even count, an empty range that
    // must change nothing, and the last region alone.
    constexpr range ranges[] = {{0, region_count}, {3, 3}, {3, 2}, {2, 0}, {7, 1}};
    for (std::uint64_t row : {0u, 4u}) {
        std::uint64_t const file_columns = 6 + row;
        // Leaves elements that no region touches. Without axes the array starts are 0, 5, 1, 6, 2,
        // 7, 3, 8, so 4 of the 9 stays free; with rows of four the starts run from 4 to 32, so 0
        // to 3 and 36 of the 37 stay free.
        std::uint64_t const array_length = row == 0 ? 9 : (region_count + 1) * row + 1;
        image_transfer_plan plan(row == 0 ? image_transfer_shape({}, 2, 1) : image_transfer_shape({row}, 2, 1));
        // The file starts repeat: regions 6 and 7 begin at (0, 0) and (2, 1), as regions 0 and 1
        // do, and rows of four overlap in further places. Reading only uses those values twice,
        // but when writing the later region must win, so the order of the regions matters.
        for (std::uint64_t i = 0; i < region_count; ++i)
            plan.add(std::vector<std::uint64_t>{(i * 5) % 3, (i * 7) % 6},
                     std::vector<std::uint64_t>{row == 0 ? (i * 5) % array_length : i * row + row});
        std::vector<std::uint64_t> const file_extents{3, file_columns};
        std::vector<std::int64_t> const file_strides{static_cast<std::int64_t>(file_columns), 1};
        std::vector<std::uint64_t> const array_extents{array_length};
        std::vector<std::int64_t> const array_strides{-1};
        // With a stride of -1 the offset points at the last element, so position p lies at index
        // array_length - 1 - p. Region 0 with rows of four starts at position 4 and so at index 32
        // of 37.
        auto const array_offset = static_cast<std::int64_t>(array_length - 1);
        auto const read_traversal = make_image_region_read_traversal(plan, file_extents, file_strides, array_extents,
                                                                     array_strides, array_offset);
        auto const write_traversal = make_image_region_write_traversal(plan, file_extents, file_strides,
                                                                       array_extents, array_strides, array_offset);
        // Guards the purpose of the two rounds: the shape must really give no axis or one. ASSERT
        // leaves the function, since the loops below would otherwise test something else than
        // their messages say.
        ASSERT_EQ(read_traversal.get_axes().get_count(), row == 0 ? 0u : 1u);
        std::uint64_t const values_per_region = row == 0 ? 1 : row;
        std::size_t const file_size = reference::get_element_size(file_type);
        std::uint64_t const file_length = 3 * file_columns;

        for (auto array_type : reference::all_types)
            for (auto way : {direction::reading, direction::writing}) {
                if (!is_accepted(file_type, array_type, way)) continue;
                std::size_t const array_size = reference::get_element_size(array_type);
                auto const pool = make_value_pool(way == direction::reading ? file_type : array_type);
                for (byte_order order : {little, big}) {
                    bool const swap = order != little;
                    test_buffer file(file_length * file_size, 3);
                    test_buffer array(array_length * array_size, 1);
                    // The source holds pool values, the destination a canary.
                    auto const fill_source = [&](test_buffer& buffer, std::size_t size, bool swapped_file) {
                        // Element j takes the pool value at (3j + 1) modulo the pool size.
                        // Neighbours thus take values three places apart, which helps an offset
                        // wrong by one element to show.
                        for (std::size_t j = 0; j < buffer.size() / size; ++j) {
                            std::memcpy(buffer.data() + j * size, pool[(j * 3 + 1) % pool.size()].data(), size);
                            // Pool values are in host order, so a file meant to be swapped needs
                            // its elements reversed after the copy. The array side is never
                            // reversed.
                            if (swapped_file) reference::reverse_components(file_type, buffer.data() + j * size);
                        }
                    };
                    auto const fill_canary = [](test_buffer& buffer) {
                        // The byte depends on its position: 0x5C at 0, 0x51 at 1. As 13 is odd,
                        // the pattern repeats only after 256 bytes, so canary bytes moved a short
                        // way no longer match.
                        for (std::size_t k = 0; k < buffer.size(); ++k)
                            buffer.data()[k] = static_cast<std::byte>(0x5Cu ^ ((k * 13u) & 0xFFu));
                    };
                    std::string const context = get_name(file_type) + " file, " + get_name(array_type) +
                                                " array, " + (swap ? "swapped, " : "") +
                                                (row == 0 ? "regions without axes" : "regions of four values");
                    // Converts element k of region i into the expected bytes.
                    auto const convert = [&](std::vector<std::byte>& expected, std::byte const* source_data,
                                             image_region_traversal const& traversal, std::uint64_t i,
                                             std::uint64_t k) {
                        auto const& offsets = traversal.get_offsets();
                        // The offsets give the first element of a region. From there the file
                        // index grows and the array index falls with k, matching the strides of 1
                        // and -1 set above: region 0 with rows of four uses array indices 32, 31,
                        // 30 and 29.
                        std::int64_t const file_index = offsets.get_file_offsets()[i] + static_cast<std::int64_t>(k);
                        std::int64_t const array_index = offsets.get_array_offsets()[i] - static_cast<std::int64_t>(k);
                        // Sixteen bytes hold the largest element, a complex number of two float64
                        // parts.
                        std::byte value[16];
                        if (way == direction::reading) {
                            std::memcpy(value, source_data + file_index * static_cast<std::int64_t>(file_size),
                                        file_size);
                            // When reading, the swap comes before the conversion and works on the
                            // local copy, so the source buffer stays as it is for the next range.
                            if (swap) reference::reverse_components(file_type, value);
                            reference::convert_element(file_type, value, array_type,
                                                       expected.data() + array_index * static_cast<std::int64_t>(array_size));
                        } else {
                            std::memcpy(value, source_data + array_index * static_cast<std::int64_t>(array_size),
                                        array_size);
                            std::byte* const target = expected.data() + file_index * static_cast<std::int64_t>(file_size);
                            reference::convert_element(array_type, value, file_type, target);
                            // When writing, the swap comes last and acts on the converted file
                            // value already in place.
                            if (swap) reference::reverse_components(file_type, target);
                        }
                    };
                    if (way == direction::reading) {
                        fill_source(file, file_size, swap);
                        for (auto const r : ranges) {
                            fill_canary(array);
                            // Starting from the canary, and not from zeros, makes the comparison
                            // cover the elements outside the range as well: they must still hold
                            // their old bytes.
                            std::vector<std::byte> expected(array.data(), array.data() + array.size());
                            for (std::uint64_t i = r.first; i < r.first + r.count; ++i)
                                for (std::uint64_t k = 0; k < values_per_region; ++k)
                                    convert(expected, file.data(), read_traversal, i, k);
                            transfer_file_to_array_range(read_traversal, r.first, r.count, array.data(), array_type,
                                                         file.data(), file_type, order);
                            EXPECT_EQ(to_hex(array.data(), array.size()), to_hex(expected.data(), expected.size()))
                                << context << ", regions " << r.first << " to " << r.first + r.count;
                        }
                        // The canary is laid again because the ranges above have changed the
                        // array; otherwise a region left out by the full read could pass on bytes
                        // from before.
                        fill_canary(array);
                        std::vector<std::byte> expected(array.data(), array.data() + array.size());
                        for (std::uint64_t i = 0; i < region_count; ++i)
                            for (std::uint64_t k = 0; k < values_per_region; ++k)
                                convert(expected, file.data(), read_traversal, i, k);
                        transfer_file_to_array(read_traversal, array.data(), array_type, file.data(), file_type,
                                               order);
                        EXPECT_EQ(to_hex(array.data(), array.size()), to_hex(expected.data(), expected.size()))
                            << context << ", every region";
                    } else {
                        fill_source(array, array_size, false);
                        fill_canary(file);
                        std::vector<std::byte> expected(file.data(), file.data() + file.size());
                        // Regions are converted in ascending order, so where two of them share
                        // file elements the expected bytes are those of the later one.
                        for (std::uint64_t i = 0; i < region_count; ++i)
                            for (std::uint64_t k = 0; k < values_per_region; ++k)
                                convert(expected, array.data(), write_traversal, i, k);
                        transfer_array_to_file(write_traversal, array.data(), array_type, file.data(), file_type,
                                               order);
                        EXPECT_EQ(to_hex(file.data(), file.size()), to_hex(expected.data(), expected.size()))
                            << context << ", written";
                    }
                }
            }
    }
}

// One region of n values whose source and destination lie in one buffer,
// byte offsets apart: the result must be that of converting one value at a
// time in visiting order. Returns "" or the first difference.
inline std::string run_overlapping_case(numerical_type file_type, numerical_type array_type, direction way,
                                        byte_order order, std::uint64_t n, std::int64_t destination_stride,
                                        std::int64_t source_stride, std::int64_t destination_start,
                                        std::int64_t source_start) {
    bool const reading = way == direction::reading;
    bool const swap = order != little;
    numerical_type const source_type = reading ? file_type : array_type;
    numerical_type const destination_type = reading ? array_type : file_type;
    auto const source_size = static_cast<std::int64_t>(reference::get_element_size(source_type));
    auto const destination_size = static_cast<std::int64_t>(reference::get_element_size(destination_type));
    auto const count = static_cast<std::int64_t>(n);
    // Room for the side that reaches further, plus 32 bytes in which a write past the end shows.
    // The sum assumes strides of at least 1; a negative one would make the walk leave the buffer
    // at the front.
    std::int64_t const bytes = std::max(destination_start + count * destination_stride * destination_size,
                                        source_start + count * source_stride * source_size) +
                               32;
    test_buffer buffer(static_cast<std::size_t>(bytes), 0);
    // Source values are whatever these bytes spell in the source type. The multiplier is odd, so
    // the 256 byte values all occur before the pattern repeats.
    for (std::int64_t i = 0; i < bytes; ++i) buffer.data()[i] = static_cast<std::byte>((i * 37 + 11) & 0xFF);

    std::vector<std::byte> expected(buffer.data(), buffer.data() + bytes);
    // Works in place on a copy, so a later value may read bytes that an earlier one has written.
    // With uint8 into uint8, strides 1 and the destination one byte ahead at 65, byte 64 holds
    // 0x4B and is copied onward step by step, so 7 values leave 0x4B in bytes 65 to 71.
    for (std::int64_t k = 0; k < count; ++k) {
        std::byte value[16];
        std::memcpy(value, expected.data() + source_start + k * source_stride * source_size,
                    static_cast<std::size_t>(source_size));
        if (reading && swap) reference::reverse_components(file_type, value);
        // The result goes into a separate array first, because its place in the buffer may cover
        // the source value or the next ones.
        std::byte converted[16];
        reference::convert_element(source_type, value, destination_type, converted);
        if (!reading && swap) reference::reverse_components(file_type, converted);
        std::memcpy(expected.data() + destination_start + k * destination_stride * destination_size, converted,
                    static_cast<std::size_t>(destination_size));
    }

    image_transfer_plan plan(image_transfer_shape({n}, 1, 1));
    plan.add(std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0});
    std::vector<std::uint64_t> const extents{n};
    // The strides arrive named by source and destination, while the traversal wants file and
    // array, so they change places with the direction.
    std::vector<std::int64_t> const file_strides{reading ? source_stride : destination_stride};
    std::vector<std::int64_t> const array_strides{reading ? destination_stride : source_stride};
    std::byte* const destination = buffer.data() + destination_start;
    std::byte* const source = buffer.data() + source_start;
    if (reading) {
        auto const traversal = make_image_region_read_traversal(plan, extents, file_strides, extents, array_strides, 0);
        transfer_file_to_array(traversal, destination, array_type, source, file_type, order);
    } else {
        auto const traversal =
            make_image_region_write_traversal(plan, extents, file_strides, extents, array_strides, 0);
        transfer_array_to_file(traversal, source, array_type, destination, file_type, order);
    }
    // The whole buffer is compared, including the bytes before both starts and the spare ones at
    // the end.
    for (std::int64_t i = 0; i < bytes; ++i)
        if (buffer.data()[i] != expected[static_cast<std::size_t>(i)])
            return get_name(source_type) + " into " + get_name(destination_type) + ", " +
                   (reading ? "read" : "written") + (swap ? " swapped" : "") + ", " + std::to_string(n) +
                   " values, strides " + std::to_string(destination_stride) + "/" + std::to_string(source_stride) +
                   ", destination at byte " + std::to_string(destination_start) + ", source at byte " +
                   std::to_string(source_start) + ": byte " + std::to_string(i) + " differs";
    return "";
}

// Every accepted array type of a group in both directions and byte orders,
// with the destination ahead of, on and behind the source.
inline void expect_one_value_at_a_time_under_overlap(numerical_type file_type,
                                                     std::vector<numerical_type> const& array_types) {
    struct strides {
        std::int64_t destination;
        std::int64_t source;
    };
    // With equal steps the distance between the sides stays constant for types of the same size;
    // with a stride of 2 on one side that side runs ahead, and may overtake the other in the
    // middle of a row.
    constexpr strides layouts[] = {{1, 1}, {2, 1}, {1, 2}};
    // Distances in bytes, not elements. The odd ones make wider elements overlap partly and put
    // one side at an unaligned address.
    constexpr std::int64_t shifts[] = {0, 1, 2, 3, 5, 8, 13};
    std::size_t failures = 0;
    for (auto array_type : array_types)
        for (auto way : {direction::reading, direction::writing}) {
            if (!is_accepted(file_type, array_type, way)) continue;
            for (byte_order order : {little, big})
                for (auto const& l : layouts)
                    for (std::uint64_t n : {1u, 2u, 7u, 16u, 17u, 37u, 100u})
                        for (std::int64_t shift : shifts)
                            for (bool destination_ahead : {true, false}) {
                                // At distance 0 both placements are the same case, so it runs
                                // once. That leaves 13 placements, and 546 cases for each accepted
                                // type and direction.
                                if (shift == 0 && !destination_ahead) continue;
                                // Both sides start at byte 64 or later, so writes that run too far
                                // to the front still land inside the buffer and are seen.
                                std::int64_t const base = 64;
                                std::string const difference = run_overlapping_case(
                                    file_type, array_type, way, order, n, l.destination, l.source,
                                    destination_ahead ? base + shift : base, destination_ahead ? base : base + shift);
                                if (difference.empty()) continue;
                                // Prints the first 12 differences only, as one faulty kernel can
                                // fail hundreds of cases. The count goes on, and the expectation
                                // at the end reports the total.
                                if (++failures <= 12) ADD_FAILURE() << difference;
                            }
        }
    EXPECT_EQ(failures, 0u);
}

using read_top_function = void (*)(image_region_axes const&, std::span<std::int64_t const>,
                                   std::span<std::int64_t const>, std::int64_t, void*, numerical_type, void const*,
                                   bool);
using write_top_function = void (*)(image_region_traversal const&, void const*, numerical_type, void*, bool);

// Reading and writing share this text, so both tops must refuse an unknown type through the same
// wording.
inline constexpr char const* unknown_type_message = "dispatch_numerical_type: The numerical type is unknown.";

using testing::expect_error;

// The tops of a real file type's group, called directly: reading refuses only
// unknown array types, writing also the complex ones; both throw before any
// byte moves, for every swap flag and whether there are regions or not, and
// reading throws also for an empty range. Every accepted type is accepted.
inline void expect_real_file_tops(read_top_function read_top, write_top_function write, numerical_type file_type) {
    // Regions first to first + count - 1 of the traversal, as the dispatch
    // hands them on.
    auto const read = [read_top](image_region_traversal const& traversal, std::uint64_t first, std::uint64_t count,
                                 void* array_data, numerical_type array_type, void const* file_data, bool swap) {
        // Cuts the same range out of both offset lists, so that entry i of one still belongs to
        // entry i of the other. An empty range gives two empty spans and must reach the type check
        // all the same.
        auto const& offsets = traversal.get_offsets();
        read_top(traversal.get_axes(), offsets.get_array_offsets().subspan(first, count),
                 offsets.get_file_offsets().subspan(first, count), 0, array_data, array_type, file_data, swap);
    };
    // The negative values catch a check that tests the upper bound alone. The smallest one is
    // written as -0x7FFFFFFF - 1 because 0x80000000 is an unsigned literal, and negating it would
    // stay positive.
    constexpr numerical_type unknown[] = {static_cast<numerical_type>(15), static_cast<numerical_type>(-1),
                                          static_cast<numerical_type>(16),
                                          static_cast<numerical_type>(-0x7FFFFFFF - 1)};
    // With no regions there is nothing to convert, so an exception shows that the type is checked
    // before the loop over regions.
    for (std::uint64_t regions : {0u, 4u}) {
        // Four regions of 3 values fill the 12 elements exactly. The array takes them in reverse:
        // file starts 0, 3, 6, 9 go with array starts 9, 6, 3, 0.
        image_transfer_plan plan(image_transfer_shape({3}, 1, 1));
        for (std::uint64_t i = 0; i < regions; ++i)
            plan.add(std::vector<std::uint64_t>{3 * i}, std::vector<std::uint64_t>{3 * (3 - i)});
        std::vector<std::uint64_t> const extents{12};
        std::vector<std::int64_t> const strides{1};
        auto const read_traversal = make_image_region_read_traversal(plan, extents, strides, extents, strides, 0);
        auto const write_traversal = make_image_region_write_traversal(plan, extents, strides, extents, strides, 0);
        // Twelve elements of 16 bytes, enough for the largest type, so the same buffers serve for
        // all of them.
        std::vector<std::byte> file(12 * 16);
        std::vector<std::byte> array(12 * 16);
        for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::byte>(i * 7 + 1);
        for (std::size_t i = 0; i < array.size(); ++i) array[i] = static_cast<std::byte>(i * 11 + 3);
        auto const file_before = file;
        auto const array_before = array;
        for (bool swap : {false, true}) {
            std::string const context = std::to_string(regions) + " regions" + (swap ? ", swapped" : "");
            for (auto type : unknown) {
                std::string const what = context + ", array type " + std::to_string(static_cast<int>(type));
                expect_error<std::invalid_argument>(
                    [&] { read(read_traversal, 0, regions, array.data(), type, file.data(), swap); },
                    unknown_type_message, what + ", read");
                // With four regions this is the empty range starting at region 2.
                expect_error<std::invalid_argument>(
                    [&] { read(read_traversal, regions / 2, 0, array.data(), type, file.data(), swap); },
                    unknown_type_message, what + ", read of no region");
                expect_error<std::invalid_argument>(
                    [&] { write(write_traversal, array.data(), type, file.data(), swap); }, unknown_type_message,
                    what + ", written");
            }
            for (auto type : reference::all_types) {
                if (!reference::is_complex(type)) continue;
                expect_error<unsupported_operation_error>(
                    [&] { write(write_traversal, array.data(), type, file.data(), swap); },
                    refused_conversion(file_type, type, false), context + ", " + get_name(type) + " written");
            }
            // Must stand after all refused calls and before the accepted ones, which change both
            // buffers.
            EXPECT_EQ(file, file_before) << context;
            EXPECT_EQ(array, array_before) << context;
            for (auto type : reference::all_types) {
                // Only the absence of an exception is checked here; the converted values are the
                // concern of the other checks.
                EXPECT_NO_THROW(read(read_traversal, 0, regions, array.data(), type, file.data(), swap))
                    << context << ", " << get_name(type);
                if (!reference::is_complex(type)) {
                    EXPECT_NO_THROW(write(write_traversal, array.data(), type, file.data(), swap))
                        << context << ", " << get_name(type);
                }
            }
            // The accepted calls have overwritten the buffers. Without this the comparison in the
            // second round, with the swap on, would fail although nothing was moved by a refused
            // call.
            file = file_before;
            array = array_before;
        }
    }
}

}  // namespace nurvel::transfer_test

// The names a table of worked rows is written with, for a test to bring in with one
// using-directive.
namespace nurvel::transfer_test::worked_row_names {

using transfer_test::big;
using transfer_test::direction;
using transfer_test::f32;
using transfer_test::f64;
using transfer_test::little;
using transfer_test::read_bytes_row;
using transfer_test::read_row;
using transfer_test::worked_row;
using transfer_test::write_bytes_row;
using transfer_test::write_row;

}  // namespace nurvel::transfer_test::worked_row_names
