#include "formats/memory_mapping/windowed_image_read.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nurvel/exceptions.hpp>

#include "core/array_memory.hpp"
#include "core/inline_vector.hpp"
#include "core/message_facts.hpp"
#include "core/system_error_text.hpp"
#include "formats/memory_mapping/mapped_read_ranges.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel {
namespace {

// Regions, and rows of a region, closer than this are read by one copy with
// the bytes between them: a pread costs about as much as copying this many
// bytes more.
constexpr std::uint64_t window_gap_bytes = 16384;

// How the regions of a traversal are read. Whole: several to a window, the
// regions spanning span elements each. In parts: the levels below the split
// level whole (spanning span elements), the split level part_extent indices
// at a time, and the outer levels, in the order of their file strides, one
// index at a time.
struct region_parts {
    bool whole = true;
    std::uint64_t span = 1;
    std::size_t split_level = 0;
    std::uint64_t part_extent = 0;
    inline_vector<std::size_t, 4> outer_levels;
};

// The file strides of a read are positive, and every region lies in the
// file, so no sum below can overflow.
region_parts plan_region_parts(image_region_axes const& axes, std::uint64_t element_size) {
    std::uint64_t const window_elements = read_window_bytes / element_size;
    std::uint64_t const gap_elements = window_gap_bytes / element_size;
    inline_vector<std::size_t, 4> levels;
    for (std::size_t level = 0; level < axes.get_count(); ++level)
        if (axes.get_axis(level).get_extent() > 1) levels.push_back(level);
    std::stable_sort(levels.begin(), levels.end(), [&axes](std::size_t a, std::size_t b) {
        return axes.get_axis(a).get_source_stride() < axes.get_axis(b).get_source_stride();
    });
    region_parts parts;
    for (std::size_t k = 0; k < levels.size(); ++k) {
        auto const& axis = axes.get_axis(levels[k]);
        auto const stride = static_cast<std::uint64_t>(axis.get_source_stride());
        std::uint64_t const gap = stride > parts.span ? stride - parts.span : 0;
        std::uint64_t const reach = (axis.get_extent() - 1) * stride;
        if (gap > gap_elements || parts.span + reach > window_elements) {
            parts.whole = false;
            parts.split_level = levels[k];
            // Steps far apart are read one at a time; near ones as many as fit.
            parts.part_extent = gap > gap_elements
                                    ? 1
                                    : std::min(axis.get_extent(), (window_elements - parts.span) / stride + 1);
            for (std::size_t j = k + 1; j < levels.size(); ++j) parts.outer_levels.push_back(levels[j]);
            return parts;
        }
        parts.span += reach;
    }
    return parts;
}

// The axes of a part: the outer levels of extent 1, the split level of the
// given extent.
image_region_axes make_part_axes(image_region_axes const& axes, region_parts const& parts, std::uint64_t extent) {
    image_region_axes::levels levels;
    levels.reserve(axes.get_count());
    for (std::size_t level = 0; level < axes.get_count(); ++level) {
        auto const& axis = axes.get_axis(level);
        bool const outer =
            std::find(parts.outer_levels.begin(), parts.outer_levels.end(), level) != parts.outer_levels.end();
        std::uint64_t const part_extent = outer ? 1 : level == parts.split_level ? extent : axis.get_extent();
        levels.emplace_back(part_extent, axis.get_destination_stride(), axis.get_source_stride());
    }
    return image_region_axes(std::move(levels));
}

// Offsets step with wrapping sums: each part's offsets address elements of
// the region, whatever the signs of the array's strides on the way.
std::int64_t step(std::int64_t offset, std::uint64_t index, std::int64_t stride) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(offset) + index * static_cast<std::uint64_t>(stride));
}

void read_region_in_parts(image_region_axes const& axes, region_parts const& parts, std::int64_t array_offset,
                          std::int64_t file_offset, file_values const& values, std::byte* array_data,
                          numerical_type array_type, image_file_byte_source const& source, std::byte* window) {
    std::uint64_t const element_size = get_size(values.type);
    auto const& split = axes.get_axis(parts.split_level);
    std::uint64_t const split_extent = split.get_extent();
    std::uint64_t const last_extent = (split_extent - 1) % parts.part_extent + 1;
    image_region_axes const full_part = make_part_axes(axes, parts, parts.part_extent);
    image_region_axes const last_part = make_part_axes(axes, parts, last_extent);
    inline_vector<std::uint64_t, 4> index;
    index.resize(parts.outer_levels.size(), 0);
    for (;;) {
        std::int64_t array_origin = array_offset;
        std::int64_t file_origin = file_offset;
        for (std::size_t j = 0; j < index.size(); ++j) {
            auto const& axis = axes.get_axis(parts.outer_levels[j]);
            array_origin = step(array_origin, index[j], axis.get_destination_stride());
            file_origin = step(file_origin, index[j], axis.get_source_stride());
        }
        for (std::uint64_t first = 0; first < split_extent; first += parts.part_extent) {
            bool const last = split_extent - first <= parts.part_extent;
            std::uint64_t const extent = last ? last_extent : parts.part_extent;
            std::int64_t const part_array = step(array_origin, first, split.get_destination_stride());
            std::int64_t const part_file = step(file_origin, first, split.get_source_stride());
            std::uint64_t const span =
                (parts.span + (extent - 1) * static_cast<std::uint64_t>(split.get_source_stride())) * element_size;
            source.copy(static_cast<std::uint64_t>(part_file) * element_size + values.byte_offset,
                        std::span<std::byte>(window, span));
            transfer_file_regions_to_array(last ? last_part : full_part, std::span(&part_array, 1),
                                           std::span(&part_file, 1), part_file, array_data, array_type, window,
                                           values.type, values.order);
        }
        // The next index of the outer levels, the one of the smallest stride
        // fastest, so that the parts come in file order.
        std::size_t j = 0;
        for (; j < index.size(); ++j) {
            if (++index[j] < axes.get_axis(parts.outer_levels[j]).get_extent()) break;
            index[j] = 0;
        }
        if (j == index.size()) return;
    }
}

}  // namespace

image_file_format_error make_file_too_short_error(std::string const& path, char const* reader_name,
                                                  std::uint64_t file_size, std::optional<std::uint64_t> value_end) {
    std::string const reach = value_end ? "reach over " + count_of(*value_end, "byte")
                                        : std::string("reach past the largest offset a file can have");
    return image_file_format_error(display_path(path) + ": " + reader_name +
                                   ": The file is shorter than the values it is said to hold: It holds " +
                                   count_of(file_size, "byte") + ", and the values " + reach + ".");
}

void probed_file_byte_source::copy(std::uint64_t offset, std::span<std::byte> bytes) const {
    std::int64_t const count = file_.read_values_at(offset, bytes);
    if (count < 0)
        throw image_file_error(
            give_system_reason(display_path(path_) + ": " + reader_name_ + ": The file could not be read.", errno));
    // Cut short since it was opened, or since its size was taken.
    if (static_cast<std::uint64_t>(count) != bytes.size())
        throw make_file_too_short_error(path_, reader_name_, std::min(file_.get_current_size(), offset + static_cast<std::uint64_t>(count)),
                                        offset + bytes.size());
}

void memory_byte_source::copy(std::uint64_t offset, std::span<std::byte> bytes) const {
    std::memcpy(bytes.data(), data_ + offset, bytes.size());
}

std::uint64_t get_file_span(image_region_axes const& axes, std::uint64_t element_size) noexcept {
    std::uint64_t elements = 1;
    for (std::size_t level = 0; level < axes.get_count(); ++level) {
        auto const& axis = axes.get_axis(level);
        if (axis.get_extent() == 0) return 0;
        elements += (axis.get_extent() - 1) * static_cast<std::uint64_t>(axis.get_source_stride());
    }
    return elements * element_size;
}

void read_regions_in_place(image_region_traversal const& traversal, file_values const& values,
                           std::byte* array_data, std::uint64_t region_span, image_file_byte_source const& source) {
    std::uint64_t const element_size = get_size(values.type);
    auto const file_offsets = traversal.get_offsets().get_file_offsets();
    auto const array_offsets = traversal.get_offsets().get_array_offsets();
    // The traversal placed every region inside both sides.
    for (std::uint64_t i = 0; i < file_offsets.size(); ++i)
        source.copy(static_cast<std::uint64_t>(file_offsets[i]) * element_size + values.byte_offset,
                    std::span<std::byte>(array_data + array_offsets[i] * static_cast<std::int64_t>(element_size),
                                         region_span));
}

void read_regions_through_windows(image_region_traversal const& traversal, file_values const& values,
                                  std::byte* array_data, numerical_type array_type,
                                  image_file_byte_source const& source) {
    auto const& offsets = traversal.get_offsets();
    if (offsets.get_region_count() == 0) return;
    auto const& axes = traversal.get_axes();
    // A level of extent 0 empties every region.
    for (std::size_t level = 0; level < axes.get_count(); ++level)
        if (axes.get_axis(level).get_extent() == 0) return;
    std::uint64_t const element_size = get_size(values.type);
    region_parts const parts = plan_region_parts(axes, element_size);
    read_buffer& buffer = get_thread_read_buffer();
    buffer.resize(read_window_bytes);
    std::byte* const window = buffer.data();
    auto const file_offsets = offsets.get_file_offsets();
    if (!parts.whole) {
        auto const array_offsets = offsets.get_array_offsets();
        for (std::size_t i = 0; i < file_offsets.size(); ++i)
            read_region_in_parts(axes, parts, array_offsets[i], file_offsets[i], values, array_data, array_type,
                                 source, window);
        return;
    }
    // Ranges begin at their first region's first byte, so that the window
    // holds that region's first value at its own start.
    mapped_read_ranges ranges(file_offsets, element_size, parts.span * element_size, values.byte_offset,
                              values.file_size, mapped_read_limits{window_gap_bytes, read_window_bytes, 1});
    mapped_read_range range;
    while (ranges.next(range)) {
        source.copy(range.begin, std::span<std::byte>(window, range.end - range.begin));
        transfer_file_to_array_range(traversal, range.regions_before, range.region_count, array_data, array_type,
                                     window, values.type, values.order, file_offsets[range.regions_before]);
    }
}

}  // namespace nurvel
