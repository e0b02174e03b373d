#pragma once
// The image reader of row-major images, or stacks of them, whose values begin
// at a byte offset their type can not be addressed at: the values a read
// needs are copied a window at a time into a buffer of the thread's, where
// they lie at addresses their type can be addressed at, and converted from
// there; values read as they are stored are copied straight into place.
// Made on an open file, it copies them by pread, and never maps the file.
// Internal.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nurvel/image_reader.hpp>

#include "formats/memory_mapping/image_file_mapping.hpp"
#include "io/opened_image_file_identity.hpp"
#include "io/probed_image_file.hpp"
#include "transfer/byte_order.hpp"

namespace nurvel {

class unaligned_mapped_image_reader final : public image_reader, public opened_image_file_identity_source {
public:
    // The descriptor is of rank 2 (rows, columns) or 3 (images, rows,
    // columns); the file is mapped before the descriptor is looked at.
    unaligned_mapped_image_reader(std::string const& path, image_descriptor descriptor, std::uint64_t byte_offset,
                                  byte_order order, image_metadata metadata);
    // Reads through a mapping made already, as of the file that a format
    // found the values in.
    unaligned_mapped_image_reader(image_file_mapping mapping, image_descriptor descriptor,
                                  std::uint64_t byte_offset, byte_order order, image_metadata metadata);
    // Reads the rows of the open file (never null) by pread, at the size the
    // file had when it was opened; the path names it in messages. A file cut
    // short after that is refused by the reads it no longer serves.
    unaligned_mapped_image_reader(std::string path, std::shared_ptr<probed_image_file const> file,
                                  image_descriptor descriptor, std::uint64_t byte_offset, byte_order order,
                                  image_metadata metadata);
    ~unaligned_mapped_image_reader() override = default;

    image_descriptor const& get_descriptor() const override { return descriptor_; }
    image_metadata const& get_metadata() const override { return metadata_; }
    void read(array_ref destination, image_transfer_plan const& plan) const override;
    image_file_identity const* find_opened_file_identity() const noexcept override {
        return find_identity_of(mapping_ ? mapping_->get_probed_file() : file_);
    }

private:
    unaligned_mapped_image_reader(std::string path, std::optional<image_file_mapping> mapping,
                                  std::shared_ptr<probed_image_file const> file, image_descriptor descriptor,
                                  std::uint64_t byte_offset, byte_order order, image_metadata metadata);

    std::string path_;
    // One of the two.
    std::optional<image_file_mapping> mapping_;
    std::shared_ptr<probed_image_file const> file_;
    image_descriptor descriptor_;
    std::uint64_t byte_offset_;
    byte_order order_;
    image_metadata metadata_;
    // Row-major, in elements.
    std::vector<std::int64_t> strides_;
    std::uint64_t file_size_ = 0;
};

}  // namespace nurvel
