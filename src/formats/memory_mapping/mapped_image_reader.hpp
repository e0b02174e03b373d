#pragma once
// The image reader of files whose values lie uncompressed at the strides of
// an image_file_layout. Made on an open file, it reads as the one rule of
// mapped_read_path decides: a file read whole when it was opened from those
// bytes, regions that are the array's bytes already by pread straight into
// place, and all others through the thread's window; only a held reader
// maps its file, for regions of short runs of values and once it has read
// the file over and over, and never a file it finds cut short, which pread
// then refuses by what it no longer holds. A mapping that can not be made
// leaves the reader reading by pread. Made on a mapping, it converts straight
// from it, advising the pages of the next batch of regions while it converts
// the current one. Internal.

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
#include "formats/memory_mapping/mapped_page_dropping_read.hpp"
#include "formats/memory_mapping/mapped_read_path.hpp"
#include "formats/memory_mapping/mapped_read_state.hpp"
#include "formats/memory_mapping/mapped_read_ranges.hpp"
#include "formats/memory_mapping/windowed_image_read.hpp"
#include "io/opened_image_file_identity.hpp"
#include "io/probed_image_file.hpp"
#include "transfer/image_region_traversal.hpp"

namespace nurvel {

// Whether every region is one run of values on both sides, as the axes of
// the traversal, merged, then show.
bool has_contiguous_regions(image_region_traversal const& traversal) noexcept;

// Bytes of the longest run of a region's values that lie next to each other
// in the file, from its first: the axes, innermost first, whose values
// follow on from those of the axes inside them.
std::uint64_t get_run_bytes(image_region_axes const& axes, std::uint64_t element_size) noexcept;

class mapped_image_reader final : public image_reader,
                                  public opened_image_file_identity_source,
                                  public mapped_page_dropping_read {
public:
    // Maps the file, then refuses a layout whose values the file does not
    // hold, so that no read can reach outside the mapping.
    mapped_image_reader(std::string const& path, image_file_layout layout, image_metadata metadata);
    // Reads through a mapping made already, as of the file that a format
    // parsed the layout from.
    mapped_image_reader(image_file_mapping mapping, image_file_layout layout, image_metadata metadata);
    // Reads the open file (never null), at the size it had when it was
    // opened; the path names it in messages. A file cut short after that
    // size was taken is refused by the reads it no longer serves, unless it
    // is cut while it is mapped.
    mapped_image_reader(std::string path, std::shared_ptr<probed_image_file const> file, image_file_layout layout,
                        image_metadata metadata);
    ~mapped_image_reader() override = default;

    image_descriptor const& get_descriptor() const override { return layout_.get_descriptor(); }
    image_metadata const& get_metadata() const override { return metadata_; }
    void read(array_ref destination, image_transfer_plan const& plan) const override;
    void read_dropping_pages(array_ref destination, image_transfer_plan const& plan) const override;
    // A reader made on a mapping has it from construction on.
    image_file_identity const* find_opened_file_identity() const noexcept override {
        return find_identity_of(file_ != nullptr ? file_ : given_mapping_->get_probed_file());
    }

    // The path the next read of the plan into such an array would take.
    mapped_read_path get_next_read_path(array_descriptor const& array, image_transfer_plan const& plan) const;

private:
    void check_layout(std::uint64_t file_size, std::string const& path) const;
    // Marks the reader read, and maps its file where the path is the
    // mapping, when the read is to be made; where the open placed the values
    // it asks for, the path is placed, and they lie at placed. The facts
    // the path was chosen by go to chosen, where given.
    mapped_read_path choose_path(image_region_traversal const& traversal, std::byte const* array_data,
                                 numerical_type array_type, std::uint64_t region_span, bool reading,
                                 std::byte const** placed = nullptr, mapped_read_facts* chosen = nullptr) const;
    // Where dropping, the pages a read through the mapping took are
    // dropped once it has converted them, where the faults it took show
    // that they were mapped in small pages (mapped_page_drop_payoff).
    void read_regions(array_ref destination, image_transfer_plan const& plan, bool dropping) const;
    void read_mapped(image_region_traversal const& traversal, std::byte* array_data, numerical_type array_type,
                     std::uint64_t region_span) const;
    void drop_read_pages(image_region_traversal const& traversal, std::uint64_t region_span) const noexcept;
    void drop_region_pages(image_file_mapping const& mapping, std::span<std::int64_t const> file_offsets,
                           std::uint64_t element_size, std::uint64_t region_span) const noexcept;
    void add_bytes_read(image_region_traversal const& traversal, std::uint64_t region_span) const;
    // Copies or converts into the array the values the open placed.
    void read_placed(image_region_traversal const& traversal, file_values const& values, std::byte const* placed,
                     std::uint64_t region_span, std::byte* array_data, array_descriptor const& array) const;
    void read_from_contents(image_region_traversal const& traversal, std::byte* array_data,
                            numerical_type array_type) const;

    image_file_mapping const& get_mapping() const noexcept {
        return given_mapping_ ? *given_mapping_ : read_state_->get_mapping();
    }

    std::string path_;
    std::shared_ptr<probed_image_file const> file_;
    std::uint64_t file_size_ = 0;
    // Of a reader made on a mapping.
    std::optional<image_file_mapping> given_mapping_;
    // Of a reader made on a file.
    std::optional<mapped_read_state> read_state_;
    image_file_layout layout_;
    image_metadata metadata_;
};

}  // namespace nurvel
