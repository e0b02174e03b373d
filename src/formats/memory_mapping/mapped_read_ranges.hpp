#pragma once
// The ranges of the file that one read touches, found from the regions of a
// traversal in their file order: regions close to each other merge into one
// range, and the ranges are split into batches of a given size. A mapped
// read advises them ahead of its conversions; a read through windows reads
// each range into its window. Internal.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/aligned_memory.hpp"

namespace nurvel {

// The constants of one read's schedule.
struct mapped_read_limits {
    // Ranges closer than this are advised as one.
    std::uint64_t merge_gap;
    // Bytes of ranges advised ahead of one batch of conversions.
    std::uint64_t batch_size;
    // A power of two, as the system's are.
    std::uint64_t page_size;
};

// One page-aligned range of the mapping that a read touches, as offsets into
// the mapping. begins_batch is set on the first range of every batch after
// the first; regions_before counts the regions of the ranges before it, and
// region_count those the range holds.
struct mapped_read_range {
    std::uint64_t begin;
    std::uint64_t end;
    bool begins_batch;
    std::uint64_t regions_before;
    std::uint64_t region_count;
};

// The page-aligned ranges of the mapping that one read touches, in ascending
// order, split into batches; each batch list ends with the total count.
struct mapped_read_schedule {
    std::vector<memory_range> ranges;
    std::vector<std::uint64_t> batch_first_ranges{0};
    std::vector<std::uint64_t> batch_first_regions{0};

    std::uint64_t get_batch_count() const noexcept { return batch_first_ranges.size() - 1; }
};

// The file offsets are the traversal's, in its order; the region span is the
// bytes from a region's first value to just past its last. The schedule is
// the whole list, for the tests; no byte of the mapping is touched.
mapped_read_limits make_mapped_read_limits(std::uint64_t region_span, std::uint64_t page_size) noexcept;
mapped_read_schedule make_mapped_read_schedule(std::span<std::int64_t const> file_offsets,
                                               std::uint64_t element_size, std::uint64_t region_span,
                                               std::uint64_t byte_offset, std::byte* mapping_data,
                                               std::uint64_t mapping_size, mapped_read_limits const& limits);

// The ranges of one read, merged and split into batches as they are found,
// so that a read needs no list of them, however many regions it has. The
// mapping size is the size of the bytes the ranges lie in: of the mapping,
// or of the file read through windows.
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
        found.region_count = pending_regions_;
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

}  // namespace nurvel
