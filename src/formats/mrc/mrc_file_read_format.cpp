#include <algorithm>
#include <iterator>
#include <limits>

#include <nurvel/exceptions.hpp>

#include "core/array_memory.hpp"
#include "core/message_facts.hpp"
#include "formats/memory_mapping/mapped_image_reader.hpp"
#include "formats/memory_mapping/unaligned_mapped_image_reader.hpp"
#include "formats/mrc/mrc_file_formats.hpp"
#include "formats/mrc/mrc_format_factories.hpp"
#include "formats/mrc/mrc_geometry.hpp"
#include "formats/mrc/mrc_header.hpp"

namespace nurvel::mrc {
namespace {

constexpr int surely_this_format = 0;
constexpr int maybe_this_format = -1024;
constexpr int not_this_format = std::numeric_limits<int>::min();

// Whether the values lie row-major along the presented axes, as the reader
// of unaligned values reads them.
bool is_row_major(image_file_layout const& layout) noexcept {
    auto const extents = layout.get_descriptor().get_extents();
    auto const strides = layout.get_strides();
    // Saturated as the layout's own strides are, so that a shape too large
    // for any file is found too short rather than refused here.
    constexpr std::int64_t saturated = std::numeric_limits<std::int64_t>::max();
    std::int64_t expected = 1;
    for (std::size_t k = extents.size(); k-- > 0;) {
        if (strides[k] != expected) return false;
        if (extents[k] > static_cast<std::uint64_t>(saturated) ||
            !checked_multiply(expected, static_cast<std::int64_t>(extents[k]), expected))
            expected = saturated;
    }
    return true;
}

}  // namespace

bool has_read_extension(std::string const& extension) noexcept {
    return extension == ".mrc" || extension == ".map" || extension == ".rec" || extension == ".ali" ||
           extension == ".mrcs" || extension == ".st";
}

bool has_write_extension(std::string const& extension) noexcept {
    return std::find(std::begin(write_extensions), std::end(write_extensions), extension) != std::end(write_extensions);
}

bool has_stack_extension(std::string const& extension) noexcept { return extension == ".mrcs"; }

bool has_tiff_signature(std::span<unsigned char const> bytes) noexcept {
    if (bytes.size() < 4) return false;
    bool const little = bytes[0] == 'I' && bytes[1] == 'I' && bytes[3] == 0;
    bool const big = bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0;
    return (little && (bytes[2] == 42 || bytes[2] == 43)) || (big && (bytes[3] == 42 || bytes[3] == 43));
}

std::string mrc_file_read_format::get_name() { return "MRC"; }

int mrc_file_read_format::get_suitability(image_file_probe const& probe) {
    auto const bytes = probe.get_leading_bytes();
    // A TIFF file may hold "MAP" at 208 by chance; it is left to the TIFF
    // format, which is sure of its own signature.
    if (has_map_identifier(bytes)) return has_tiff_signature(bytes) ? maybe_this_format : surely_this_format;
    if (has_read_extension(probe.get_extension()) && bytes.size() >= header_size) return maybe_this_format;
    return not_this_format;
}

std::shared_ptr<image_reader> mrc_file_read_format::open(image_file_probe const& probe) {
    mrc_header const header = parse_header(probe.get_leading_bytes(), header_labels::passed_over);
    image_metadata metadata;
    bool const named_as_stack = has_stack_extension(probe.get_extension());
    auto const data_offset = static_cast<std::uint64_t>(get_data_offset(header));
    // The values are read from the file whose header the probe read.
    if (data_offset % get_size(get_data_type(header)) == 0) {
        image_file_layout layout = derive_file_layout(header, named_as_stack, probe.get_path());
        return std::make_shared<mapped_image_reader>(probe.get_path(), take_probed_file_to_read(probe),
                                                     std::move(layout), std::move(metadata));
    }

    // An extended header whose size is no multiple of the element size
    // leaves the values where their type can not be addressed. The shape is
    // derived as though the values began at 1024, where every type can be;
    // the values are then read from where they are, a copy of rows at a time.
    mrc_header aligned = header;
    aligned.set_nsymbt(0);
    image_file_layout const layout = derive_file_layout(aligned, named_as_stack, probe.get_path());
    auto const rank = layout.get_descriptor().get_extents().size();
    if (rank > 3 || !is_row_major(layout))
        throw image_file_format_error(display_path(probe.get_path()) +
                                      ": mrc_file_read_format: The values of the file begin at an offset their data "
                                      "type can not be addressed at, and are read from there only as images, stacks "
                                      "of images or volumes in the file's own axis order.");
    return std::make_shared<unaligned_mapped_image_reader>(probe.get_path(), take_probed_file_to_read(probe),
                                                           layout.get_descriptor(), data_offset,
                                                           layout.get_byte_order(), std::move(metadata));
}

std::unique_ptr<image_file_read_format> make_mrc_file_read_format() {
    return std::make_unique<mrc_file_read_format>();
}

}  // namespace nurvel::mrc
