/*
 * Finds the image to read in a parsed tag tree and describes it as a located_image. locate_image
 * collects the list indices that thumbnails claim, takes the first other group of "ImageList",
 * then reads its type code and extents through read_integer. The pixel values are not read: only
 * their stated size is compared with what extents and type make. A tree of the wrong shape ends in
 * image_file_format_error, a type or rank that is not read in unsupported_operation_error.
 */
#include "formats/dm/dm_image_location.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include <nurvel/exceptions.hpp>

#include "core/array_memory.hpp"
#include "formats/dm/dm_tag_tree.hpp"

namespace nurvel::dm {
namespace {

// The index in "ImageList" of each image that a thumbnail entry names.
std::unordered_set<std::int64_t> get_thumbnail_indices(tag_node const& root, dm_file_bytes& bytes,
                                                       byte_order order) {
    std::unordered_set<std::int64_t> indices;
    tag_node const* const thumbnails = root.find_child("Thumbnails");
    // Thumbnails are optional: without a group of that name the set is empty and find_image may
    // take the first group of the list.
    if (thumbnails == nullptr || !thumbnails->is_group()) return indices;
    for (std::uint64_t i = 0; i < thumbnails->get_child_count(); ++i) {
        tag_node const& thumbnail = thumbnails->get_child(i);
        if (!thumbnail.is_group()) continue;
        tag_node const* const index = thumbnail.find_child("ImageIndex");
        // A thumbnail without an index is passed over, but an index that is no single integer
        // makes read_integer throw, which refuses the file. A negative index is kept and matches
        // nothing.
        if (index != nullptr) indices.insert(read_integer(*index, bytes, order));
    }
    return indices;
}

// Children that are not groups are skipped but still count towards the index. With thumbnails {0}
// and two groups in the list, child 1 is returned. The reference points into the tree, which must
// outlive it.
tag_node const& find_image(tag_node const& images, std::unordered_set<std::int64_t> const& thumbnails) {
    for (std::uint64_t i = 0; i < images.get_child_count(); ++i) {
        tag_node const& image = images.get_child(i);
        // The list can not hold more children than a signed index reaches.
        if (thumbnails.contains(static_cast<std::int64_t>(i)) || !image.is_group()) continue;
        return image;
    }
    throw image_file_format_error("dm::locate_image: The file holds no image but thumbnails.");
}

}  // namespace

numerical_type get_data_type(std::int64_t code) {
    switch (code) {
    case 1: return numerical_type::int16;
    case 2: return numerical_type::float32;
    case 3: return numerical_type::complex_float32;
    case 5: throw unsupported_operation_error("dm::get_data_type: The image holds packed complex values, which are not read.");
    case 6: return numerical_type::uint8;
    case 7: return numerical_type::int32;
    case 8:
    case 23: throw unsupported_operation_error("dm::get_data_type: The image holds RGB values, which are not read.");
    case 9: return numerical_type::int8;
    case 10: return numerical_type::uint16;
    case 11: return numerical_type::uint32;
    case 12: return numerical_type::float64;
    case 13: return numerical_type::complex_float64;
    // Like code 6, one byte a value, which the size check in locate_image then expects.
    case 14: return numerical_type::uint8;
    default:
        throw unsupported_operation_error("dm::get_data_type: The image states a data type that is not read: " +
                                          std::to_string(code) + ".");
    }
}

// Only the first child of the name is looked at, so a datum standing before a group of the same
// name gets the file refused.
tag_node const& find_group(tag_node const& group, std::string const& name) {
    tag_node const* const child = group.find_child(name);
    if (child == nullptr || !child->is_group())
        throw image_file_format_error("dm::locate_image: The file has no group " + name + ".");
    return *child;
}

tag_node const& find_datum(tag_node const& group, std::string const& name) {
    tag_node const* const child = group.find_child(name);
    if (child == nullptr || child->is_group())
        throw image_file_format_error("dm::locate_image: The image has no datum " + name + ".");
    return *child;
}

// The dm_file_bytes made here may end with the call, since the result keeps an offset into the
// file and no pointer.
located_image locate_image(tag_node const& root, std::byte const* data, std::uint64_t size, byte_order order) {
    dm_file_bytes bytes(data, size);
    return locate_image(root, bytes, order);
}

located_image locate_image(tag_node const& root, dm_file_bytes& bytes, byte_order order) {
    tag_node const& images = find_group(root, "ImageList");
    tag_node const& image = find_image(images, get_thumbnail_indices(root, bytes, order));
    tag_node const& image_data = find_group(image, "ImageData");
    numerical_type const type = get_data_type(read_integer(find_datum(image_data, "DataType"), bytes, order));

    tag_node const& dimensions = find_group(image_data, "Dimensions");
    // The rank is tested before the vector is sized by it, so a long list of dimensions allocates
    // nothing here.
    std::uint64_t const rank = dimensions.get_child_count();
    if (rank != 2 && rank != 3)
        throw unsupported_operation_error("dm::locate_image: The image is of " + std::to_string(rank) +
                                          " axes, where only images of two and stacks of them of three are read.");
    std::vector<std::uint64_t> extents(rank);
    for (std::uint64_t j = 0; j < rank; ++j) {
        // Dimensions are taken by position, whatever their names; a group among them is refused by
        // read_integer. Children of 4096, 3000 and 10 give the extents [10, 3000, 4096].
        std::int64_t const extent = read_integer(dimensions.get_child(j), bytes, order);
        if (extent < 0) throw image_file_format_error("dm::locate_image: The image states a negative extent.");
        // The first dimension is the innermost axis.
        extents[rank - 1 - j] = static_cast<std::uint64_t>(extent);
    }

    tag_node const& values = find_datum(image_data, "Data");
    // Grows from the size of one value to that of the whole block: float32 with extents [3, 4]
    // goes 4, 12, 48. Once a product overflows, fits stays false and no further one is formed.
    std::int64_t byte_size = static_cast<std::int64_t>(get_size(type));
    bool fits = true;
    for (std::uint64_t const extent : extents)
        fits = fits && checked_multiply(byte_size, static_cast<std::int64_t>(extent), byte_size);
    // The sizes must be equal, so a longer block is refused as well as a shorter one. For a parsed
    // tree, parse_datum has already found the block to lie within the file, so the extents
    // accepted here do too.
    if (!fits || static_cast<std::uint64_t>(byte_size) != values.get_data_size())
        throw image_file_format_error(
            "dm::locate_image: The values of the image are not the size its extents and data type make.");
    return located_image(image_descriptor(extents, 2, type), values.get_data_offset(), order);
}

}  // namespace nurvel::dm
