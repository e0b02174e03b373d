#pragma once
// The image reader of files whose values lie uncompressed at the strides of
// an image_file_layout: it maps the whole file read-only and converts
// straight from the mapping, advising the pages of the next batch of regions
// while it converts the current one. Made on an open file, it maps the file
// only once it is read again, as a held reader is: a reader made for one
// read, as a script or a batch makes it, never maps, which spares it making
// the mapping, faulting its pages in and unmapping it (an interrupt of every
// core a process of many threads runs on), and a file cut short under it
// is refused rather than a fault. Such a read takes a file read whole when
// it was opened from those bytes, regions that are the array's bytes
// already by pread straight into place, and all others through windows of
// the thread's. Internal.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nurvel/array.hpp>
#include <nurvel/image_reader.hpp>

#include "core/aligned_memory.hpp"
#include "formats/memory_mapping/image_file_layout.hpp"
#include "formats/memory_mapping/image_file_mapping.hpp"
#include "formats/memory_mapping/mapped_read_ranges.hpp"
#include "io/opened_image_file_identity.hpp"
#include "io/probed_image_file.hpp"
#include "transfer/image_region_traversal.hpp"

namespace nurvel {

// The ways a read of uncompressed values takes.
enum class mapped_read_path {
    // Converted from the bytes read when the file was opened.
    contents,
    // Each region by pread straight into place.
    in_place,
    // By pread, a window at a time, and converted from the window.
    windows,
    // Converted straight from the mapping of the file.
    mapping,
};

char const* get_name(mapped_read_path path) noexcept;

// What a read's path is chosen by.
struct mapped_read_facts {
    // The reader was made on a mapping.
    bool has_mapping;
    // The file was read whole when it was opened.
    bool is_read_whole;
    // The reader was read before: it is held.
    bool was_read;
    // The reader may map its file.
    bool may_map;
    // The regions are the array's bytes already: runs of values in the
    // array's type and the file's byte order, that of the processor.
    bool is_in_place;
    std::uint64_t region_count;
    // Bytes from a region's first value to just past its last.
    std::uint64_t region_span;
};

// The one choice of a read's path, for every reader of uncompressed values.
mapped_read_path choose_mapped_read_path(mapped_read_facts const& facts) noexcept;

// Whether every region is one run of values on both sides, as the axes of
// the traversal, merged, then show.
bool has_contiguous_regions(image_region_traversal const& traversal) noexcept;

class mapped_image_reader final : public image_reader, public opened_image_file_identity_source {
public:
    // Maps the file, then refuses a layout whose values the file does not
    // hold, so that no read can reach outside the mapping.
    mapped_image_reader(std::string const& path, image_file_layout layout, image_metadata metadata);
    // Reads through a mapping made already, as of the file that a format
    // parsed the layout from.
    mapped_image_reader(image_file_mapping mapping, image_file_layout layout, image_metadata metadata);
    // Reads the open file (never null), at the size it had when it was
    // opened, mapping it from the reader's second read on; the path names it
    // in messages. A file cut short after that size was taken is refused by
    // the reads it no longer serves, unless it is cut while it is mapped.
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

    // The path the next read of the plan into such an array would take.
    mapped_read_path get_next_read_path(array_descriptor const& array, image_transfer_plan const& plan) const;

private:
    void check_layout(std::uint64_t file_size, std::string const& path) const;
    // Null where the file was found cut short when it was to be mapped.
    image_file_mapping const* get_mapping() const;
    // Marks the reader read, and maps its file where the path is the
    // mapping, when the read is to be made.
    mapped_read_path choose_path(image_region_traversal const& traversal, numerical_type array_type,
                                 std::uint64_t region_span, bool reading) const;
    void read_mapped(image_region_traversal const& traversal, std::byte* array_data, numerical_type array_type,
                     std::uint64_t region_span) const;
    void read_from_contents(image_region_traversal const& traversal, std::byte* array_data,
                            numerical_type array_type) const;

    std::string path_;
    std::shared_ptr<probed_image_file const> file_;
    std::uint64_t file_size_ = 0;
    // Made on the first read that needs it when the reader was made on a
    // file, unless the file is cut short by then; reads may run on several
    // threads at once.
    mutable std::once_flag mapped_;
    // Set by the first read, which never maps.
    mutable std::atomic<bool> was_read_{false};
    mutable std::optional<image_file_mapping> mapping_;
    image_file_layout layout_;
    image_metadata metadata_;
};

}  // namespace nurvel
