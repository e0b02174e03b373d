#include <limits>

#include "formats/memory_mapping/mapped_image_reader.hpp"
#include "formats/mrc/mrc_file_formats.hpp"
#include "formats/mrc/mrc_format_factories.hpp"
#include "formats/mrc/mrc_geometry.hpp"
#include "formats/mrc/mrc_header.hpp"

namespace nurvel::mrc {
namespace {

constexpr int surely_this_format = 0;
constexpr int maybe_this_format = -1024;
constexpr int not_this_format = std::numeric_limits<int>::min();

}  // namespace

bool has_read_extension(std::string const& extension) noexcept {
    return extension == ".mrc" || extension == ".map" || extension == ".rec" || extension == ".ali" ||
           extension == ".mrcs" || extension == ".st";
}

bool has_write_extension(std::string const& extension) noexcept {
    return extension == ".mrc" || extension == ".map" || extension == ".mrcs";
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
    mrc_header const header = parse_header(probe.get_leading_bytes());
    image_metadata metadata;
    bool const named_as_stack = has_stack_extension(probe.get_extension());
    return std::make_shared<mapped_image_reader>(probe.get_path(), derive_file_layout(header, named_as_stack),
                                                 std::move(metadata));
}

std::unique_ptr<image_file_read_format> make_mrc_file_read_format() {
    return std::make_unique<mrc_file_read_format>();
}

}  // namespace nurvel::mrc
