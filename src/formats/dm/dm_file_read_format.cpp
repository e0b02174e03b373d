#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nurvel/exceptions.hpp>

#include "core/array_memory.hpp"
#include "core/message_facts.hpp"
#include "formats/dm/dm_big_endian.hpp"
#include "formats/dm/dm_file_bytes.hpp"
#include "formats/dm/dm_file_formats.hpp"
#include "formats/dm/dm_format_factories.hpp"
#include "formats/dm/dm_header.hpp"
#include "formats/dm/dm_image_location.hpp"
#include "formats/dm/dm_tag_tree.hpp"
#include "formats/memory_mapping/image_file_layout.hpp"
#include "formats/memory_mapping/image_file_mapping.hpp"
#include "formats/memory_mapping/mapped_image_reader.hpp"
#include "formats/memory_mapping/unaligned_mapped_image_reader.hpp"

namespace nurvel::dm {
namespace {

constexpr int surely_this_format = 0;
constexpr int maybe_this_format = -1024;
constexpr int not_this_format = std::numeric_limits<int>::min();

located_image locate_image_in(dm_file_bytes& bytes) {
    // The header is of at most 16 bytes.
    std::uint64_t const header_bytes = std::min<std::uint64_t>(bytes.get_size(), 16);
    dm_header const header = parse_header(bytes.get(0, header_bytes), header_bytes);
    tag_node const root = parse_tags(bytes, header);
    return locate_image(root, bytes, header.get_byte_order());
}

// The reader of the image, on the file the tree was parsed from, so that the
// values are those of the file parsed.
std::shared_ptr<image_reader> make_reader(located_image const& image, std::string const& path,
                                          std::shared_ptr<probed_image_file const> file) {
    image_descriptor const& descriptor = image.get_descriptor();
    if (image.get_data_offset() % get_size(descriptor.get_data_type()) != 0)
        return std::make_shared<unaligned_mapped_image_reader>(path, std::move(file), descriptor,
                                                               image.get_data_offset(), image.get_byte_order(),
                                                               image_metadata());
    auto const extents = descriptor.get_extents();
    std::vector<std::int64_t> strides(extents.size(), 1);
    // The byte size was checked, so a product can only overflow behind an
    // extent of zero, where no stride is ever followed.
    for (std::size_t axis = extents.size() - 1; axis > 0; --axis)
        if (!checked_multiply(strides[axis], static_cast<std::int64_t>(extents[axis]), strides[axis - 1]))
            strides[axis - 1] = std::numeric_limits<std::int64_t>::max();
    image_file_layout layout(descriptor, std::move(strides), image.get_data_offset(), image.get_byte_order());
    return std::make_shared<mapped_image_reader>(path, std::move(file), std::move(layout), image_metadata());
}

}  // namespace

bool has_dm_extension(std::string const& extension) noexcept { return extension == ".dm3" || extension == ".dm4"; }

bool has_dm_signature(unsigned char const* bytes, std::uint64_t count) noexcept {
    if (count < 4) return false;
    auto const* const data = reinterpret_cast<std::byte const*>(bytes);
    std::uint32_t const version = load_big_endian_32(data);
    if (version != 3 && version != 4) return false;
    std::uint64_t const order_offset = version == 3 ? 8 : 12;
    if (count < order_offset + 6) return false;
    std::uint32_t const order = load_big_endian_32(data + order_offset);
    return order <= 1 && bytes[order_offset + 4] <= 1 && bytes[order_offset + 5] <= 1;
}

std::string dm_file_read_format::get_name() { return "DM"; }

int dm_file_read_format::get_suitability(image_file_probe const& probe) {
    auto const bytes = probe.get_leading_bytes();
    if (!has_dm_signature(bytes.data(), bytes.size())) return not_this_format;
    return has_dm_extension(probe.get_extension()) ? surely_this_format : maybe_this_format;
}

std::shared_ptr<image_reader> dm_file_read_format::open(image_file_probe const& probe) {
    std::shared_ptr<probed_image_file const> file = take_probed_file_to_read(probe);
    // A small file is parsed from the bytes read at the open, which may be
    // fewer than the size taken before them, if the file was cut since; a
    // larger one from its own bytes, read as the parser gets to them, so
    // that a read of it maps nothing.
    // An empty file is refused as its mapping always was.
    if (file->get_size() == 0)
        throw image_file_error(display_path(probe.get_path()) + ": image_file_mapping: The file is empty.");
    std::optional<dm_file_bytes> bytes;
    if (file->is_read_whole()) {
        std::span<std::byte const> const contents = file->get_contents();
        bytes.emplace(contents.data(), contents.size());
    } else {
        bytes.emplace(probe.get_path(), file, std::as_bytes(probe.get_leading_bytes()));
    }
    located_image const image = locate_image_in(*bytes);
    return make_reader(image, probe.get_path(), std::move(file));
}

std::unique_ptr<image_file_read_format> dm_file_read_format::create() {
    return std::make_unique<dm_file_read_format>();
}

std::unique_ptr<image_file_read_format> make_dm_file_read_format() { return dm_file_read_format::create(); }

}  // namespace nurvel::dm
