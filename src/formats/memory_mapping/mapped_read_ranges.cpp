/*
 * Lists every page range a read touches, in one pass over its file offsets. The limits are made
 * first, since mapped_read_ranges merges and splits by them; the schedule then drains that
 * generator and notes where each batch starts.
 */
#include "formats/memory_mapping/mapped_read_ranges.hpp"

#include <algorithm>

namespace nurvel {
namespace {

constexpr std::uint64_t largest_merge_gap = 131072;
constexpr std::uint64_t batch_bytes = 67108864;

}  // namespace

mapped_read_limits make_mapped_read_limits(std::uint64_t region_span, std::uint64_t page_size) noexcept {
    // With pages of 4096 bytes, a span of 100 gives a merge gap of 4096, a span of 50000 gives
    // 50000, and a span of 1 MiB is held to 131072.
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
        // Never set on the first range: both lists already start with 0 for it.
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

}  // namespace nurvel
