#pragma once
// The image reader of files whose values lie uncompressed at the strides of
// an image_file_layout: it maps the whole file read-only and converts
// straight from the mapping, advising the pages of the next batch of regions
// while it converts the current one. Made on an open file, it maps the file
// only for the reads that gain by it: a file read whole when it was opened
// is converted from those bytes, regions that are the array's bytes already
// are read by pread straight into place (short ones of a large file only on
// the reader's first read), and the regions of a small file through a
// buffer of the thread's. Unmapping costs a process of many
// threads an interrupt of every core it runs on, which a pread does not.
// Internal.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nurvel/image_reader.hpp>

#include "core/aligned_memory.hpp"
#include "formats/memory_mapping/image_file_layout.hpp"
#include "formats/memory_mapping/image_file_mapping.hpp"
#include "io/opened_image_file_identity.hpp"
#include "io/probed_image_file.hpp"
#include "transfer/image_region_traversal.hpp"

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

// Exposed for its tests. The file offsets are the traversal's, in its order;
// the region span is the bytes from a region's first value to just past its
// last. No byte of the mapping is touched.
mapped_read_limits make_mapped_read_limits(std::uint64_t region_span, std::uint64_t page_size) noexcept;
mapped_read_schedule make_mapped_read_schedule(std::span<std::int64_t const> file_offsets,
                                               std::uint64_t element_size, std::uint64_t region_span,
                                               std::uint64_t byte_offset, std::byte* mapping_data,
                                               std::uint64_t mapping_size, mapped_read_limits const& limits);

class mapped_image_reader final : public image_reader, public opened_image_file_identity_source {
public:
    // Maps the file, then refuses a layout whose values the file does not
    // hold, so that no read can reach outside the mapping.
    mapped_image_reader(std::string const& path, image_file_layout layout, image_metadata metadata);
    // Reads through a mapping made already, as of the file that a format
    // parsed the layout from.
    mapped_image_reader(image_file_mapping mapping, image_file_layout layout, image_metadata metadata);
    // Reads the open file (never null), at the size it had when it was
    // opened, mapping it on the first read that needs the mapping; the path
    // names it in messages. A file cut short after that size was taken is
    // refused by the reads it no longer serves where it is not mapped.
    mapped_image_reader(std::string path, std::shared_ptr<probed_image_file const> file, image_file_layout layout,
                        image_metadata metadata);
    ~mapped_image_reader() override = default;

    image_descriptor const& get_descriptor() const override { return layout_.get_descriptor(); }
    image_metadata const& get_metadata() const override { return metadata_; }
    void read(array_ref destination, image_transfer_plan const& plan) const override;
    // A reader made on a mapping has it from construction on.
    image_file_identity const* find_opened_file_identity() const noexcept override {
        return find_identity_of(file_ != nullptr ? file_ : mapping_->get_probed_file());
    }

private:
    void check_layout(std::uint64_t file_size, std::string const& path) const;
    image_file_mapping const& get_mapping() const;
    void read_mapped(image_region_traversal const& traversal, std::byte* array_data, numerical_type array_type,
                     std::uint64_t region_span) const;
    void read_from_contents(image_region_traversal const& traversal, std::byte* array_data,
                            numerical_type array_type) const;
    void read_in_place(image_region_traversal const& traversal, std::byte* array_data,
                       std::uint64_t region_span) const;
    void read_buffered(image_region_traversal const& traversal, std::byte* array_data, numerical_type array_type,
                       std::uint64_t region_span) const;
    // Refuses a file that ends before the bytes, as one cut short.
    void read_exactly(std::uint64_t offset, std::span<std::byte> bytes) const;

    std::string path_;
    std::shared_ptr<probed_image_file const> file_;
    std::uint64_t file_size_ = 0;
    // Made on the first read that needs it when the reader was made on a
    // file; reads may run on several threads at once.
    mutable std::once_flag mapped_;
    // Set by the first read, which reads in place what later ones map.
    mutable std::atomic<bool> was_read_{false};
    mutable std::optional<image_file_mapping> mapping_;
    image_file_layout layout_;
    image_metadata metadata_;
};

}  // namespace nurvel
