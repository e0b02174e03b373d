#include "formats/memory_mapping/mapped_image_reader.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <nurvel/exceptions.hpp>

#include "core/array_memory.hpp"
#include "transfer/image_region_traversal.hpp"
#include "transfer/region_transfer.hpp"

namespace nurvel {
namespace {

constexpr std::uint64_t largest_merge_gap = 131072;
constexpr std::uint64_t batch_bytes = 67108864;

// Bytes from the first value of a region to just past its last; saturated,
// as only a plan without regions can have a shape that does not fit.
std::uint64_t get_region_span(image_transfer_shape const& shape, std::span<std::int64_t const> strides,
                              std::uint64_t element_size) noexcept {
    std::uint64_t const rank = strides.size();
    for (std::uint64_t i = 0; i < rank; ++i)
        if (shape.get_extent(rank, i) == 0) return 0;
    std::uint64_t elements = 1;
    for (std::uint64_t i = 0; i < rank; ++i) {
        std::uint64_t const extent = shape.get_extent(rank, i);
        std::uint64_t step;
        if (__builtin_mul_overflow(extent - 1, static_cast<std::uint64_t>(strides[i]), &step) ||
            __builtin_add_overflow(elements, step, &elements))
            return ~std::uint64_t{0};
    }
    std::uint64_t bytes;
    if (__builtin_mul_overflow(elements, element_size, &bytes)) return ~std::uint64_t{0};
    return bytes;
}

}  // namespace

mapped_read_limits make_mapped_read_limits(std::uint64_t region_span, std::uint64_t page_size) noexcept {
    return {std::min(std::max(region_span, page_size), largest_merge_gap), batch_bytes, page_size};
}

mapped_read_schedule make_mapped_read_schedule(std::span<std::int64_t const> file_offsets,
                                               std::uint64_t element_size, std::uint64_t region_span,
                                               std::uint64_t byte_offset, std::byte* mapping_data,
                                               std::uint64_t mapping_size, mapped_read_limits const& limits) {
    mapped_read_schedule schedule;
    std::uint64_t const region_count = file_offsets.size();
    if (region_count == 0) return schedule;

    // Ranges are kept as offsets into the mapping while they are merged.
    struct range {
        std::uint64_t begin;
        std::uint64_t end;
        std::uint64_t regions;
    };
    std::vector<range> ranges;
    if (region_span != 0) {
        for (std::int64_t const file_offset : file_offsets) {
            // The traversal and the reader's constructor keep every region
            // inside the mapping; the checks below keep a stray one harmless.
            std::uint64_t start;
            if (file_offset < 0 ||
                __builtin_mul_overflow(static_cast<std::uint64_t>(file_offset), element_size, &start) ||
                __builtin_add_overflow(start, byte_offset, &start) || start >= mapping_size)
                continue;
            std::uint64_t const begin = start - start % limits.page_size;
            std::uint64_t const end = mapping_size - start < region_span ? mapping_size : start + region_span;
            if (!ranges.empty()) {
                range& previous = ranges.back();
                std::uint64_t const merged_end = std::max(previous.end, end);
                if (begin <= previous.end + limits.merge_gap &&
                    merged_end - previous.begin <= std::max(previous.end - previous.begin, limits.batch_size)) {
                    previous.end = merged_end;
                    ++previous.regions;
                    continue;
                }
            }
            ranges.push_back({begin, end, 1});
        }
    }

    schedule.ranges.reserve(ranges.size());
    std::uint64_t batch_sum = 0;
    std::uint64_t regions_before = 0;
    for (std::uint64_t k = 0; k < ranges.size(); ++k) {
        std::uint64_t const size = ranges[k].end - ranges[k].begin;
        if (batch_sum + size > limits.batch_size && k != schedule.batch_first_ranges.back()) {
            schedule.batch_first_ranges.push_back(k);
            schedule.batch_first_regions.push_back(regions_before);
            batch_sum = size;
        } else {
            batch_sum += size;
        }
        regions_before += ranges[k].regions;
        schedule.ranges.emplace_back(mapping_data + ranges[k].begin, size);
    }
    schedule.batch_first_ranges.push_back(ranges.size());
    schedule.batch_first_regions.push_back(region_count);
    return schedule;
}

mapped_image_reader::mapped_image_reader(std::string const& path, image_file_layout layout,
                                         image_metadata metadata)
    : mapping_(path, 0), layout_(std::move(layout)), metadata_(std::move(metadata)) {
    // Formats build layouts with positive strides; anything else would let
    // the traversal's offsets point before the values.
    if (!has_positive_strides(layout_))
        throw std::invalid_argument("mapped_image_reader: The strides of the layout must be positive.");
    auto const end = get_value_end(layout_);
    if (!end || static_cast<std::uint64_t>(*end) > mapping_.get_size())
        throw image_file_format_error(path +
                                      ": mapped_image_reader: The file is shorter than the values it is said to hold.");
}

void mapped_image_reader::read(array_ref destination, image_transfer_plan const& plan) const {
    std::byte* const array_data = get_initialized_data(destination);
    auto const& array = destination.get_descriptor();
    auto const& descriptor = layout_.get_descriptor();
    auto const traversal =
        make_image_region_read_traversal(plan, descriptor.get_extents(), layout_.get_strides(), array.get_extents(),
                                         array.get_strides(), array.get_offset());

    std::uint64_t const element_size = get_size(descriptor.get_data_type());
    std::uint64_t const region_span = plan.get_region_count() == 0
                                          ? 0
                                          : get_region_span(plan.get_shape(), layout_.get_strides(), element_size);
    auto const limits = make_mapped_read_limits(region_span, get_page_size());
    auto const schedule =
        make_mapped_read_schedule(traversal.get_offsets().get_file_offsets(), element_size, region_span,
                                  layout_.get_byte_offset(), mapping_.get_data(), mapping_.get_size(), limits);

    std::uint64_t const batch_count = schedule.get_batch_count();
    if (batch_count == 0) return;
    std::byte const* const file_data = mapping_.get_data() + layout_.get_byte_offset();
    auto const advise = [&](std::uint64_t batch) {
        std::uint64_t const first = schedule.batch_first_ranges[batch];
        advise_will_need(schedule.ranges.data() + first, schedule.batch_first_ranges[batch + 1] - first);
    };
    auto const convert = [&](std::uint64_t batch) {
        std::uint64_t const first = schedule.batch_first_regions[batch];
        transfer_file_to_array_range(traversal, first, schedule.batch_first_regions[batch + 1] - first, array_data,
                                     array.get_data_type(), file_data, descriptor.get_data_type(),
                                     layout_.get_byte_order());
    };
    advise(0);
    for (std::uint64_t b = 1; b < batch_count; ++b) {
        advise(b);
        convert(b - 1);
    }
    convert(batch_count - 1);
}

}  // namespace nurvel
