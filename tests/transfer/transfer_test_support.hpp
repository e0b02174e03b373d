/*
 * Builds both sides of a test transfer from one case, predicts the destination on a copy of its
 * starting bytes, then holds the real transfer to that prediction. A case gives its strides by
 * role, destination and source, and the direction decides which belongs to the file. Geometry
 * comes first because the buffers are sized from it. Source and canary bytes must be in place
 * before the copies are taken, and the copies before the transfer runs. Byte reversal is applied
 * to file values alone, so an expectation works on host-order values.
 */
#pragma once
// Runs one region transfer between a file buffer and an array buffer of
// chosen strides and compares every destination byte, canaries included, with
// what an expectation says each visited element must become.

#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_shape.hpp>
#include <nurvel/numerical_type.hpp>

#include <cstddef>
#include <cstdint>
#include <array>
#include <cstring>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "transfer/image_region_traversal.hpp"
#include "transfer/reference_conversion.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel::transfer_test {

using bytes_t = std::vector<std::byte>;

// Reading makes the file the source and the array the destination; writing exchanges the roles.
enum class direction { reading, writing };

// Memory whose first byte lies a chosen number of bytes past a 64-byte
// boundary, so that file values at odd addresses are exercised.
class test_buffer {
public:
    // The 128 spare bytes cover up to 63 for reaching the boundary plus the misalignment, which
    // may therefore be at most 65.
    test_buffer(std::size_t size, std::size_t misalignment) : storage_(size + 128), size_(size) {
        auto const address = reinterpret_cast<std::uintptr_t>(storage_.data());
        // The outer remainder turns 64 into 0 for storage that is already aligned. With address %
        // 64 = 16 and misalignment 3 the offset is 48 + 3 = 51, which lands 3 bytes past a
        // boundary.
        offset_ = (64 - address % 64) % 64 + misalignment;
    }

    std::byte* data() noexcept { return storage_.data() + offset_; }
    std::size_t size() const noexcept { return size_; }
    std::span<std::byte> bytes() noexcept { return {data(), size_}; }

private:
    // Must keep its allocation, since offset_ was worked out from this address; a copied buffer
    // would carry the offset to storage aligned differently.
    std::vector<std::byte> storage_;
    std::size_t size_;
    std::size_t offset_;
};

// One side (file or array) of a transfer: the region spans all of it.
struct side_geometry {
    std::vector<std::uint64_t> extents;
    // Counted in elements, not bytes, one per extent; negative and zero values are allowed.
    std::vector<std::int64_t> strides;
    std::int64_t origin = 0;  // buffer element that holds element 0 of the side
    // Elements to allocate, with the margins and the gaps between strided elements included.
    std::uint64_t element_count = 0;

    // Gives an element number within the buffer, so callers multiply by the element size. An empty
    // index gives the origin.
    std::int64_t get_position(std::span<std::uint64_t const> index) const noexcept {
        std::int64_t position = origin;
        for (std::size_t i = 0; i < index.size(); ++i) position += static_cast<std::int64_t>(index[i]) * strides[i];
        return position;
    }
};

// Sums the negative and positive reaches of the axes to find the lowest and highest element
// touched, then puts a margin on both ends. Extents {2, 3} with strides {-5, 1} give low -5 and
// high 2, so with margin 2 the origin is 7 and the count 12: the region touches elements 2 to 9,
// leaving 0, 1, 10 and 11 as guards.
inline side_geometry make_side(std::vector<std::uint64_t> extents, std::vector<std::int64_t> strides,
                               std::int64_t margin = 2) {
    side_geometry side{std::move(extents), std::move(strides), margin, 0};
    bool empty = false;
    std::int64_t low = 0;
    std::int64_t high = 0;
    for (std::size_t i = 0; i < side.extents.size(); ++i) {
        // A zero extent makes the reach below meaningless (-1 times the stride), so the flag
        // discards low and high afterwards.
        if (side.extents[i] == 0) empty = true;
        std::int64_t const reach = (static_cast<std::int64_t>(side.extents[i]) - 1) * side.strides[i];
        if (reach < 0) low += reach;
        if (reach > 0) high += reach;
    }
    if (empty) {
        // An empty region still gets a buffer made of margins alone, so that a stray write into it
        // shows up.
        side.element_count = static_cast<std::uint64_t>(2 * margin);
    } else {
        side.origin = margin - low;
        side.element_count = static_cast<std::uint64_t>(side.origin + high + 1 + margin);
    }
    return side;
}

// Calls visit with every index of the box, the last axis fastest.
inline void for_each_index(std::span<std::uint64_t const> extents,
                           std::function<void(std::span<std::uint64_t const>)> const& visit) {
    // One zero extent empties the whole box, so visit is not called.
    for (auto extent : extents)
        if (extent == 0) return;
    std::vector<std::uint64_t> index(extents.size(), 0);
    while (true) {
        visit(index);
        std::size_t axis = extents.size();
        // Counts like an odometer: extents {2, 3} give 00, 01, 02, 10, 11, 12. An axis that
        // overflows goes back to 0 and carries to the one before it; a carry out of axis 0 ends
        // the walk.
        while (axis > 0) {
            --axis;
            if (++index[axis] < extents[axis]) break;
            index[axis] = 0;
            if (axis == 0) return;
        }
        // Rank 0 is a box with one element: it is visited once with an empty index, and without
        // this return the loop would never end.
        if (extents.empty()) return;
    }
}

// Prints bytes in memory order, so a little-endian 16-bit 0x0102 reads "02 01".
inline std::string to_hex(std::byte const* data, std::size_t size) {
    static char const digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        if (i > 0) text += ' ';
        auto const value = static_cast<unsigned>(data[i]);
        text += digits[value >> 4];
        text += digits[value & 15];
    }
    return text;
}

template <typename T>
std::string to_text(std::vector<T> const& values) {
    std::ostringstream text;
    text << '[';
    for (std::size_t i = 0; i < values.size(); ++i) text << (i ? ", " : "") << values[i];
    text << ']';
    return text.str();
}

// Falls back to the number when to_string gives an empty text, so that messages can also name
// values outside the enumeration.
inline std::string get_name(numerical_type type) {
    char const* name = to_string(type);
    return *name ? name : "type " + std::to_string(static_cast<int>(type));
}

struct transfer_case {
    numerical_type file_type;
    numerical_type array_type;
    direction way;
    // Applies to the file's values only; the array holds host order.
    byte_order order;
    std::vector<std::uint64_t> extents;  // the region, outermost first; file and array have the same rank
    // Should give each region element its own place: where two share one, the expected bytes are
    // those of the last index visited.
    std::vector<std::int64_t> destination_strides;
    std::vector<std::int64_t> source_strides;
    // Bytes past a 64-byte boundary at which the buffer starts, its margin included, rather than
    // the region's first element.
    std::size_t file_misalignment = 0;
    std::size_t array_misalignment = 0;

    std::string describe() const {
        std::ostringstream text;
        text << get_name(file_type) << " file, " << get_name(array_type) << " array, "
             << (way == direction::reading ? "reading" : "writing") << ", byte order " << static_cast<int>(order)
             << ", extents " << to_text(extents) << ", destination strides " << to_text(destination_strides)
             << ", source strides " << to_text(source_strides);
        return text.str();
    }
};

// Converts one source value (host order) into the destination element (host order).
using expectation = std::function<void(std::byte const* source_value, std::byte* destination_value)>;

inline expectation reference_expectation(numerical_type source_type, numerical_type destination_type) {
    // Captures the types by value, so the function stays usable after this call returns.
    return [=](std::byte const* source, std::byte* destination) {
        reference::convert_element(source_type, source, destination_type, destination);
    };
}

// Fills every source element with values[(start + j) % size] (values of the
// source type as meant, in the host's order; a swapped file holds them with
// reversed bytes), fills the destination with a canary pattern, transfers one
// region and returns "" when every destination byte is as expected, else a
// description of the first difference.
// The innermost layout the traversal gave: 0 both strides 1 (or no axes),
// 1 only the destination's not 1, 2 only the source's not 1, 3 neither 1.
inline std::size_t get_layout_index(image_region_axes const& axes) noexcept {
    // Without axes there is no axis 0 to ask, so this case has to be settled first.
    if (axes.get_count() == 0) return 0;
    bool const destination_unit = axes.get_axis(0).get_destination_stride() == 1;
    bool const source_unit = axes.get_axis(0).get_source_stride() == 1;
    return destination_unit ? (source_unit ? 0 : 2) : (source_unit ? 1 : 3);
}

// The pool must not be empty, as its size is a divisor, and each value needs at least the source
// type's size in bytes. Entries of layouts_seen are only ever set to true, so one array can gather
// layouts over many cases.
inline std::string run_transfer_case(transfer_case const& c, std::vector<bytes_t> const& values, std::size_t start,
                                     expectation const& expect, std::array<bool, 4>* layouts_seen = nullptr) {
    bool const writing = c.way == direction::writing;
    // Takes the host to be little-endian, so any other order means reversed file bytes.
    bool const swap = c.order != byte_order::little_endian;
    side_geometry const file =
        make_side(c.extents, writing ? c.destination_strides : c.source_strides);
    // The margin of 3 against the file's 2 makes the two origins differ by one when the strides
    // are equal.
    side_geometry const array =
        make_side(c.extents, writing ? c.source_strides : c.destination_strides, 3);
    std::size_t const file_size = reference::get_element_size(c.file_type);
    std::size_t const array_size = reference::get_element_size(c.array_type);
    test_buffer file_buffer(file.element_count * file_size, c.file_misalignment);
    test_buffer array_buffer(array.element_count * array_size, c.array_misalignment);

    test_buffer& source_buffer = writing ? array_buffer : file_buffer;
    test_buffer& destination_buffer = writing ? file_buffer : array_buffer;
    std::size_t const source_size = writing ? array_size : file_size;
    std::size_t const destination_size = writing ? file_size : array_size;
    // Here j runs over buffer positions, not region indices, so margins and gaps hold pool values
    // too and a read from a wrong place picks up a plausible value.
    for (std::size_t j = 0; j < source_buffer.size() / source_size; ++j) {
        bytes_t const& value = values[(start + j) % values.size()];
        std::byte* const element = source_buffer.data() + j * source_size;
        std::memcpy(element, value.data(), source_size);
        if (!writing && swap) reference::reverse_components(c.file_type, element);
    }
    // As 29 is odd, the pattern takes 256 different values before it repeats: byte 0 is 0xA5, byte
    // 1 is 0xA5 ^ 0x1D = 0xB8.
    for (std::size_t k = 0; k < destination_buffer.size(); ++k)
        destination_buffer.data()[k] = static_cast<std::byte>(0xA5u ^ ((k * 29u) & 0xFFu));
    bytes_t const source_before(source_buffer.data(), source_buffer.data() + source_buffer.size());
    // Starts as the canary pattern, so whatever the walk below does not fill is expected to stay
    // unchanged.
    bytes_t expected(destination_buffer.data(), destination_buffer.data() + destination_buffer.size());

    bytes_t source_value(source_size);
    for_each_index(c.extents, [&](std::span<std::uint64_t const> index) {
        std::int64_t const file_position = file.get_position(index);
        std::int64_t const array_position = array.get_position(index);
        std::int64_t const source_position = writing ? array_position : file_position;
        std::int64_t const destination_position = writing ? file_position : array_position;
        // Works on a copy because the reversal is done in place and the source must keep its file
        // order for the transfer.
        std::memcpy(source_value.data(), source_buffer.data() + source_position * source_size, source_size);
        if (!writing && swap) reference::reverse_components(c.file_type, source_value.data());
        std::byte* const target = expected.data() + destination_position * destination_size;
        expect(source_value.data(), target);
        // The expectation wrote host order; the file has to hold the reversed bytes.
        if (writing && swap) reference::reverse_components(c.file_type, target);
    });

    auto const rank = c.extents.size();
    image_transfer_plan plan(image_transfer_shape(c.extents, rank, rank));
    std::vector<std::uint64_t> const zeros(rank, 0);
    plan.add(zeros, zeros);
    // The file's origin is applied to the pointer, while the array's is handed to the traversal
    // and its pointer stays at the buffer's start. Applying either in both places would count it
    // twice.
    std::byte* const file_origin = file_buffer.data() + file.origin * static_cast<std::int64_t>(file_size);
    if (writing) {
        auto const traversal = make_image_region_write_traversal(plan, file.extents, file.strides, array.extents,
                                                                 array.strides, array.origin);
        transfer_array_to_file(traversal, array_buffer.data(), c.array_type, file_origin, c.file_type, c.order);
        // Recorded from the axes the traversal ended up with, not from the strides the case asked
        // for.
        if (layouts_seen) (*layouts_seen)[get_layout_index(traversal.get_axes())] = true;
    } else {
        auto const traversal = make_image_region_read_traversal(plan, file.extents, file.strides, array.extents,
                                                                array.strides, array.origin);
        transfer_file_to_array(traversal, array_buffer.data(), c.array_type, file_origin, c.file_type, c.order);
        if (layouts_seen) (*layouts_seen)[get_layout_index(traversal.get_axes())] = true;
    }

    std::string difference;
    for_each_index(c.extents, [&](std::span<std::uint64_t const> index) {
        // The walk cannot be stopped early, so after the first difference the remaining visits do
        // nothing.
        if (!difference.empty()) return;
        std::int64_t const file_position = file.get_position(index);
        std::int64_t const array_position = array.get_position(index);
        std::int64_t const source_position = writing ? array_position : file_position;
        std::int64_t const destination_position = writing ? file_position : array_position;
        std::byte const* const want = expected.data() + destination_position * destination_size;
        std::byte const* const got = destination_buffer.data() + destination_position * destination_size;
        if (std::memcmp(want, got, destination_size) == 0) return;
        std::ostringstream text;
        text << c.describe() << ": element " << to_text(std::vector<std::uint64_t>(index.begin(), index.end()))
             << " from source bytes "
             << to_hex(source_buffer.data() + source_position * source_size, source_size) << ": expected "
             << to_hex(want, destination_size) << ", got " << to_hex(got, destination_size);
        difference = text.str();
    });
    if (!difference.empty()) return difference;
    // Must follow the element check: with every region element already matching, a byte that
    // differs here can only lie in a margin or a gap.
    for (std::size_t k = 0; k < expected.size(); ++k)
        if (expected[k] != destination_buffer.data()[k])
            return c.describe() + ": destination byte " + std::to_string(k) + " outside the region changed";
    if (std::memcmp(source_before.data(), source_buffer.data(), source_before.size()) != 0)
        return c.describe() + ": the source changed";
    return "";
}

}  // namespace nurvel::transfer_test
