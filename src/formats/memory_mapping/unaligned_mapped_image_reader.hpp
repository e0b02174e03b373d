#pragma once
// The image reader of row-major images, or stacks of them, whose values begin
// at a byte offset their type can not be addressed at: the rows a read needs
// are copied, one image at a time, into an aligned buffer and converted from
// there. Internal.

#include <cstdint>
#include <string>

#include <nurvel/image_reader.hpp>

#include "formats/memory_mapping/image_file_mapping.hpp"
#include "transfer/byte_order.hpp"

namespace nurvel {

class unaligned_mapped_image_reader final : public image_reader {
public:
    // The descriptor is of rank 2 (rows, columns) or 3 (images, rows,
    // columns); the file is mapped before the descriptor is looked at.
    unaligned_mapped_image_reader(std::string const& path, image_descriptor descriptor, std::uint64_t byte_offset,
                                  byte_order order, image_metadata metadata);
    // Reads through a mapping made already, as of the file that a format
    // found the values in.
    unaligned_mapped_image_reader(image_file_mapping mapping, image_descriptor descriptor,
                                  std::uint64_t byte_offset, byte_order order, image_metadata metadata);
    ~unaligned_mapped_image_reader() override = default;

    image_descriptor const& get_descriptor() const override { return descriptor_; }
    image_metadata const& get_metadata() const override { return metadata_; }
    void read(array_ref destination, image_transfer_plan const& plan) const override;

private:
    image_file_mapping mapping_;
    image_descriptor descriptor_;
    std::uint64_t byte_offset_;
    byte_order order_;
    image_metadata metadata_;
    std::uint64_t row_bytes_ = 0;
    std::uint64_t page_bytes_ = 0;
};

}  // namespace nurvel
