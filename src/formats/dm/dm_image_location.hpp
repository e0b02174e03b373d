#pragma once
// Where the one image of a DM file lies, besides its thumbnails: found in
// the tag tree by the names "ImageList", "Thumbnails" and "ImageData", with
// its data type, extents, first value and byte order. Internal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <nurvel/image_descriptor.hpp>
#include <nurvel/numerical_type.hpp>

#include "formats/dm/dm_file_bytes.hpp"
#include "formats/dm/dm_tag_node.hpp"
#include "transfer/byte_order.hpp"

namespace nurvel::dm {

class located_image {
public:
    located_image(image_descriptor descriptor, std::uint64_t data_offset, byte_order order)
        : descriptor_(std::move(descriptor)), data_offset_(data_offset), order_(order) {}

    // [height, width], or [images, height, width] for a stack; core rank 2.
    image_descriptor const& get_descriptor() const noexcept { return descriptor_; }
    // From the start of the file to the first value.
    std::uint64_t get_data_offset() const noexcept { return data_offset_; }
    byte_order get_byte_order() const noexcept { return order_; }

private:
    image_descriptor descriptor_;
    std::uint64_t data_offset_;
    byte_order order_;
};

// The numerical type a DM data type code is read as; codes of values that
// are not read (packed complex, RGB, unknown) are refused.
numerical_type get_data_type(std::int64_t code);

// The first child of that name when it is a group (a datum) of the node;
// refused otherwise.
tag_node const& find_group(tag_node const& group, std::string const& name);
tag_node const& find_datum(tag_node const& group, std::string const& name);

// The first image of the list that no thumbnail entry names, in the tree
// parsed from these bytes.
located_image locate_image(tag_node const& root, dm_file_bytes& bytes, byte_order order);
located_image locate_image(tag_node const& root, std::byte const* data, std::uint64_t size, byte_order order);

}  // namespace nurvel::dm
