#pragma once
// The image reader of files whose values lie uncompressed at the strides of
// an image_file_layout: it maps the whole file read-only and converts
// straight from the mapping, advising the pages of the next batch of regions
// while it converts the current one. Internal.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nurvel/image_reader.hpp>

#include "core/aligned_memory.hpp"
#include "formats/memory_mapping/image_file_layout.hpp"
#include "formats/memory_mapping/image_file_mapping.hpp"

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
// the first; regions_before counts the regions of the ranges before it.
struct mapped_read_range {
    std::uint64_t begin;
    std::uint64_t end;
    bool begins_batch;
    std::uint64_t regions_before;
};

// The page-aligned ranges of the mapping that one read touches, in ascending
// order, split into batches; each batch list ends with the total count.
struct mapped_read_schedule {
    std::vector<memory_range> ranges;
    std::vector<std::uint64_t> batch_first_ranges{0};
    std::vector<std::uint64_t> batch_first_regions{0};

    std::uint64_t get_batch_count() const noexcept { return batch_first_ranges.size() - 1; }
};

// Exposed for its tests. The file offsets are the traversal's, in its order;
// the region span is the bytes from a region's first value to just past its
// last. No byte of the mapping is touched.
mapped_read_limits make_mapped_read_limits(std::uint64_t region_span, std::uint64_t page_size) noexcept;
mapped_read_schedule make_mapped_read_schedule(std::span<std::int64_t const> file_offsets,
                                               std::uint64_t element_size, std::uint64_t region_span,
                                               std::uint64_t byte_offset, std::byte* mapping_data,
                                               std::uint64_t mapping_size, mapped_read_limits const& limits);

class mapped_image_reader final : public image_reader {
public:
    // Maps the file, then refuses a layout whose values the file does not
    // hold, so that no read can reach outside the mapping.
    mapped_image_reader(std::string const& path, image_file_layout layout, image_metadata metadata);
    // Reads through a mapping made already, as of the file that a format
    // parsed the layout from.
    mapped_image_reader(image_file_mapping mapping, image_file_layout layout, image_metadata metadata);
    ~mapped_image_reader() override = default;

    image_descriptor const& get_descriptor() const override { return layout_.get_descriptor(); }
    image_metadata const& get_metadata() const override { return metadata_; }
    void read(array_ref destination, image_transfer_plan const& plan) const override;

private:
    image_file_mapping mapping_;
    image_file_layout layout_;
    image_metadata metadata_;
};

}  // namespace nurvel
