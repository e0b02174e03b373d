/*
 * Checks the position and strides of a file's values, then measures the bytes they take, by
 * counting them and by following the strides to the last one. The constructor makes sure there is
 * one stride per extent, which later loops rely on when they index both together. Results too
 * large for their type are reported, not wrapped.
 */
#include "formats/memory_mapping/image_file_layout.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include <nurvel/exceptions.hpp>

#include "core/array_memory.hpp"

namespace nurvel {
namespace {

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

bool holds_no_value(image_descriptor const& descriptor) noexcept {
    for (std::uint64_t const extent : descriptor.get_extents())
        if (extent == 0) return true;
    return false;
}

bool to_int64(std::uint64_t value, std::int64_t& result) noexcept {
    if (value > static_cast<std::uint64_t>(int64_max)) return false;
    result = static_cast<std::int64_t>(value);
    return true;
}

}  // namespace

image_file_layout::image_file_layout(image_descriptor descriptor, std::span<std::int64_t const> strides,
                                     std::uint64_t byte_offset, byte_order order)
    : descriptor_(std::move(descriptor)), byte_offset_(byte_offset), order_(order) {
    for (std::int64_t const stride : strides) strides_.push_back(stride);
    if (strides_.size() != descriptor_.get_extents().size())
        throw std::invalid_argument("image_file_layout: The strides do not have the rank of the extents.");
    std::uint64_t const element_size = get_size(descriptor_.get_data_type());
    // A size of 0 is refused first, as the remainder would divide by it.
    if (element_size == 0 || byte_offset_ % element_size != 0)
        throw image_file_format_error(
            "image_file_layout: The values of the file do not begin at an offset their data type can be addressed "
            "at.");
}

std::uint64_t image_file_layout::get_byte_size() const noexcept {
    std::uint64_t size = get_size(descriptor_.get_data_type());
    // Tested before the product, since extents of 2^40, 2^40 and 0 would overflow at the second
    // factor and give the maximum instead of 0.
    if (holds_no_value(descriptor_)) return 0;
    for (std::uint64_t const extent : descriptor_.get_extents())
        if (__builtin_mul_overflow(size, extent, &size)) return std::numeric_limits<std::uint64_t>::max();
    return size;
}

bool has_positive_strides(image_file_layout const& layout) noexcept {
    if (holds_no_value(layout.get_descriptor())) return true;
    for (std::int64_t const stride : layout.get_strides())
        if (stride <= 0) return false;
    return true;
}

std::optional<std::int64_t> get_value_end(image_file_layout const& layout) noexcept {
    auto const& descriptor = layout.get_descriptor();
    auto const extents = descriptor.get_extents();
    auto const strides = layout.get_strides();
    std::int64_t offset;
    std::int64_t element_size;
    if (!to_int64(layout.get_byte_offset(), offset) ||
        !to_int64(get_size(descriptor.get_data_type()), element_size))
        return std::nullopt;
    // Has to come before the loop: an extent of 0 would make the step factor -1 and pull the reach
    // back.
    if (holds_no_value(descriptor)) return offset;

    // Elements from the first value to just past the last, both by counting
    // them and by following the strides to the last one.
    std::int64_t count = 1;
    // Extents 3 and 4 with strides 8 and 1 count 12 elements but reach 1 + 2 * 8 + 3 * 1 = 20, so
    // with 2-byte elements at offset 100 the end is 140.
    std::int64_t reach = 1;
    for (std::size_t i = 0; i < extents.size(); ++i) {
        std::int64_t extent;
        std::int64_t step;
        if (!to_int64(extents[i], extent) || !checked_multiply(count, extent, count) ||
            !checked_multiply(extent - 1, strides[i], step) || !checked_add(reach, step, reach))
            return std::nullopt;
    }
    // Padded rows make the reach the larger; overlapping strides, such as 1 and 1 for extents 3
    // and 4, reach 6 while the count stays 12.
    std::int64_t const elements = count > reach ? count : reach;
    std::int64_t bytes;
    std::int64_t end;
    if (!checked_multiply(elements, element_size, bytes) || !checked_add(offset, bytes, end)) return std::nullopt;
    return end;
}

}  // namespace nurvel
