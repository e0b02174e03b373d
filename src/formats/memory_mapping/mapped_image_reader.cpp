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
    // The shape's axes are the innermost of the file's; the leading ones
    // have extent 1 and add no step.
    auto const extents = shape.get_extents();
    std::uint64_t const leading = strides.size() - extents.size();
    for (std::uint64_t const extent : extents)
        if (extent == 0) return 0;
    std::uint64_t elements = 1;
    for (std::uint64_t i = 0; i < extents.size(); ++i) {
        std::uint64_t step;
        if (__builtin_mul_overflow(extents[i] - 1, static_cast<std::uint64_t>(strides[leading + i]), &step) ||
            __builtin_add_overflow(elements, step, &elements))
            return ~std::uint64_t{0};
    }
    std::uint64_t bytes;
    if (__builtin_mul_overflow(elements, element_size, &bytes)) return ~std::uint64_t{0};
    return bytes;
}

// The ranges of one read, merged and split into batches as they are found,
// so that a read needs no list of them, however many regions it has.
class mapped_read_ranges {
public:
    mapped_read_ranges(std::span<std::int64_t const> file_offsets, std::uint64_t element_size,
                       std::uint64_t region_span, std::uint64_t byte_offset, std::uint64_t mapping_size,
                       mapped_read_limits const& limits) noexcept
        : file_offsets_(region_span == 0 ? std::span<std::int64_t const>() : file_offsets),
          element_size_(element_size),
          region_span_(region_span),
          byte_offset_(byte_offset),
          mapping_size_(mapping_size),
          limits_(limits) {}

    // False after the last range.
    bool next(mapped_read_range& found) noexcept {
        while (next_offset_ < file_offsets_.size()) {
            std::int64_t const file_offset = file_offsets_[next_offset_++];
            // The traversal and the reader's constructor keep every region
            // inside the mapping; the checks below keep a stray one harmless.
            std::uint64_t start;
            if (file_offset < 0 ||
                __builtin_mul_overflow(static_cast<std::uint64_t>(file_offset), element_size_, &start) ||
                __builtin_add_overflow(start, byte_offset_, &start) || start >= mapping_size_)
                continue;
            // Pages are a power of two in size: a mask, not a division,
            // which would cost more than the rest of a small read's range.
            std::uint64_t const begin = start & ~(limits_.page_size - 1);
            std::uint64_t const end = mapping_size_ - start < region_span_ ? mapping_size_ : start + region_span_;
            if (pending_regions_ != 0) {
                std::uint64_t const merged_end = std::max(pending_end_, end);
                if (begin <= pending_end_ + limits_.merge_gap &&
                    merged_end - pending_begin_ <= std::max(pending_end_ - pending_begin_, limits_.batch_size)) {
                    pending_end_ = merged_end;
                    ++pending_regions_;
                    continue;
                }
                emit(found);
                start_pending(begin, end);
                return true;
            }
            start_pending(begin, end);
        }
        if (pending_regions_ == 0) return false;
        emit(found);
        pending_regions_ = 0;
        return true;
    }

private:
    void start_pending(std::uint64_t begin, std::uint64_t end) noexcept {
        pending_begin_ = begin;
        pending_end_ = end;
        pending_regions_ = 1;
    }

    // Hands out the pending range, closing the batch before it when the
    // range does not fit in it; a batch holds at least one range.
    void emit(mapped_read_range& found) noexcept {
        std::uint64_t const size = pending_end_ - pending_begin_;
        found.begin = pending_begin_;
        found.end = pending_end_;
        found.begins_batch = batch_bytes_ + size > limits_.batch_size && batch_has_ranges_;
        batch_bytes_ = found.begins_batch ? size : batch_bytes_ + size;
        batch_has_ranges_ = true;
        found.regions_before = regions_before_;
        regions_before_ += pending_regions_;
    }

    std::span<std::int64_t const> file_offsets_;
    std::uint64_t element_size_;
    std::uint64_t region_span_;
    std::uint64_t byte_offset_;
    std::uint64_t mapping_size_;
    mapped_read_limits limits_;
    std::size_t next_offset_ = 0;
    std::uint64_t pending_begin_ = 0;
    std::uint64_t pending_end_ = 0;
    // 0 when no range is pending.
    std::uint64_t pending_regions_ = 0;
    std::uint64_t batch_bytes_ = 0;
    bool batch_has_ranges_ = false;
    std::uint64_t regions_before_ = 0;
};

}  // namespace

mapped_read_limits make_mapped_read_limits(std::uint64_t region_span, std::uint64_t page_size) noexcept {
    return {std::min(std::max(region_span, page_size), largest_merge_gap), batch_bytes, page_size};
}

mapped_read_schedule make_mapped_read_schedule(std::span<std::int64_t const> file_offsets,
                                               std::uint64_t element_size, std::uint64_t region_span,
                                               std::uint64_t byte_offset, std::byte* mapping_data,
                                               std::uint64_t mapping_size, mapped_read_limits const& limits) {
    mapped_read_schedule schedule;
    if (file_offsets.empty()) return schedule;
    mapped_read_ranges ranges(file_offsets, element_size, region_span, byte_offset, mapping_size, limits);
    mapped_read_range range;
    while (ranges.next(range)) {
        if (range.begins_batch) {
            schedule.batch_first_ranges.push_back(schedule.ranges.size());
            schedule.batch_first_regions.push_back(range.regions_before);
        }
        schedule.ranges.emplace_back(mapping_data + range.begin, range.end - range.begin);
    }
    schedule.batch_first_ranges.push_back(schedule.ranges.size());
    schedule.batch_first_regions.push_back(file_offsets.size());
    return schedule;
}

mapped_image_reader::mapped_image_reader(std::string const& path, image_file_layout layout,
                                         image_metadata metadata)
    : mapped_image_reader(image_file_mapping(path, 0), std::move(layout), std::move(metadata)) {}

mapped_image_reader::mapped_image_reader(image_file_mapping mapping, image_file_layout layout,
                                         image_metadata metadata)
    : mapping_(std::move(mapping)), layout_(std::move(layout)), metadata_(std::move(metadata)) {
    // Formats build layouts with positive strides; anything else would let
    // the traversal's offsets point before the values.
    if (!has_positive_strides(layout_))
        throw std::invalid_argument("mapped_image_reader: The strides of the layout must be positive.");
    auto const end = get_value_end(layout_);
    if (!end || static_cast<std::uint64_t>(*end) > mapping_.get_size())
        throw image_file_format_error(mapping_.get_path() +
                                      ": mapped_image_reader: The file is shorter than the values it is said to hold.");
}

void mapped_image_reader::read(array_ref destination, image_transfer_plan const& plan) const {
    std::byte* const array_data = get_initialized_data(destination);
    auto const& array = destination.get_descriptor();
    auto const& descriptor = layout_.get_descriptor();
    auto const traversal =
        make_image_region_read_traversal(plan, descriptor.get_extents(), layout_.get_strides(), array.get_extents(),
                                         array.get_strides(), array.get_offset());

    std::uint64_t const region_count = plan.get_region_count();
    if (region_count == 0) return;
    std::uint64_t const element_size = get_size(descriptor.get_data_type());
    std::uint64_t const region_span = get_region_span(plan.get_shape(), layout_.get_strides(), element_size);
    mapped_read_ranges ranges(traversal.get_offsets().get_file_offsets(), element_size, region_span,
                              layout_.get_byte_offset(), mapping_.get_size(),
                              make_mapped_read_limits(region_span, get_page_size()));

    std::byte const* const file_data = mapping_.get_data() + layout_.get_byte_offset();
    auto const convert = [&](std::uint64_t first, std::uint64_t end) {
        transfer_file_to_array_range(traversal, first, end - first, array_data, array.get_data_type(), file_data,
                                     descriptor.get_data_type(), layout_.get_byte_order());
    };
    // The pages of each batch are advised before the batch before it is
    // converted, so that reading ahead overlaps the conversion.
    std::uint64_t previous_batch = 0;
    std::uint64_t current_batch = 0;
    bool has_previous_batch = false;
    mapped_read_range range;
    while (ranges.next(range)) {
        if (range.begins_batch) {
            if (has_previous_batch) convert(previous_batch, current_batch);
            previous_batch = current_batch;
            has_previous_batch = true;
            current_batch = range.regions_before;
        }
        memory_range const pages(mapping_.get_data() + range.begin, range.end - range.begin);
        advise_will_need(&pages, 1);
    }
    if (has_previous_batch) convert(previous_batch, current_batch);
    convert(current_batch, region_count);
}

}  // namespace nurvel
