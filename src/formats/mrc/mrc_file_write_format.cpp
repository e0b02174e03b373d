#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include <nurvel/exceptions.hpp>

#include "core/image_descriptor_shape.hpp"
#include "core/message_facts.hpp"
#include "formats/memory_mapping/mapped_image_writer.hpp"
#include "formats/mrc/mrc_file_formats.hpp"
#include "formats/mrc/mrc_format_factories.hpp"
#include "formats/mrc/mrc_geometry.hpp"
#include "formats/mrc/mrc_header.hpp"
#include "io/probed_image_file.hpp"

namespace nurvel::mrc {
namespace {

constexpr std::uint64_t int32_max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// Why the shape has no place in the header's positive 32-bit fields, or
// null when every extent, and the section count of a stack of volumes, has
// one; a stack of volumes also needs a volume depth to divide by.
char const* find_header_field_refusal(image_descriptor const& descriptor) noexcept {
    auto const extents = descriptor.get_extents();
    if (std::any_of(extents.begin(), extents.end(), [](std::uint64_t extent) { return extent > int32_max; }))
        return "An extent is greater than 2147483647, the most the header's 32-bit fields hold.";
    if (extents.size() == 4 && extents[1] == 0)
        return "The volumes of the stack of volumes have no sections, and the header can't state a depth of zero.";
    if (extents.size() == 4 && extents[0] * extents[1] > int32_max)
        return "The stack of volumes has more sections in all than 2147483647, the most the header's 32-bit field "
               "holds.";
    return nullptr;
}

}  // namespace

std::string mrc_file_write_format::get_name() { return "MRC"; }

int mrc_file_write_format::get_suitability(image_file_probe const& probe) {
    return has_write_extension(probe.get_extension()) ? 0 : std::numeric_limits<int>::min();
}

std::shared_ptr<image_writer> mrc_file_write_format::open(image_file_probe const& probe,
                                                          image_descriptor const& descriptor,
                                                          image_metadata const&) {
    mrc_header const header = make_header(descriptor, probe.get_path());
    auto const refuse = [&probe](std::string const& sentence) {
        return unsupported_operation_error(display_path(probe.get_path()) + ": mrc_file_write_format: " + sentence);
    };
    // Checked before the header is read back, whose cut fields could
    // otherwise describe a stack of volumes of depth zero.
    if (char const* const sentence = find_header_field_refusal(descriptor)) throw refuse(sentence);
    bool const named_as_stack = has_stack_extension(probe.get_extension());
    image_file_layout layout = derive_file_layout(header, named_as_stack, probe.get_path());
    if (!has_same_shape(layout.get_descriptor(), descriptor)) {
        // Once the extents fit, only the stack rule of a file's name can
        // change the shape: an image named as a stack gains a stack axis,
        // a stack of one not so named loses it.
        if (named_as_stack)
            throw refuse(
                "The file would read back as another shape than it is created with, as a single image does from a "
                "file named as a stack: A file named .mrcs is read as a stack of images; name a single image .mrc, "
                "or write it as a stack of one image (write_stack of an array of extents 1 by " +
                join_extents(descriptor.get_extents()) + ")");
        throw refuse(
            "The file would read back as another shape than it is created with, as a stack of one image does from a "
            "file not named as a stack: A file named .mrc or .map that holds one image is read as a single image; "
            "name a stack of one image .mrcs");
    }

    std::array<unsigned char, header_size> preamble{};
    serialize_header(header, preamble);
    return std::make_shared<mapped_image_writer>(probe.get_path(), std::move(layout), preamble.data(),
                                                 preamble.size(), image_file_value_writer::default_buffer_bytes,
                                                 get_probed_file(probe).get(), *calls_);
}

std::unique_ptr<image_file_write_format> make_mrc_file_write_format() {
    return std::make_unique<mrc_file_write_format>();
}

}  // namespace nurvel::mrc
