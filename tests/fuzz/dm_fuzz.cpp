// libFuzzer target over DM files: the header parser, the tag tree, the image
// search, the read format's scoring and opening, and a small read from each
// corner of the values. Any input must end in a value or an exception of the
// library, never in a crash, a read outside the file or an unbounded
// allocation.

#include <nurvel/array.hpp>
#include <nurvel/exceptions.hpp>
#include <nurvel/image_file_probe.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "formats/dm/dm_file_formats.hpp"
#include "formats/dm/dm_header.hpp"
#include "formats/dm/dm_image_location.hpp"
#include "formats/dm/dm_tag_tree.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace nurvel;

// Every datum of the tree lies inside the file.
void check_tree(dm::tag_node const& node, std::uint64_t size) {
    if (!node.is_group()) {
        if (node.get_data_offset() > size || node.get_data_size() > size - node.get_data_offset()) std::abort();
        return;
    }
    for (std::uint64_t i = 0; i < node.get_child_count(); ++i) check_tree(node.get_child(i), size);
}

void fuzz_one(std::uint8_t const* data, std::size_t size) {
    auto const* const bytes = reinterpret_cast<std::byte const*>(data);
    try {
        dm::dm_header const header = dm::parse_header(bytes, size);
        dm::tag_node const root = dm::parse_tags(bytes, size, header);
        check_tree(root, size);
        dm::located_image const image = dm::locate_image(root, bytes, size, header.get_byte_order());
        if (image.get_data_offset() > size) std::abort();
    } catch (image_file_format_error const&) {
        return;
    } catch (unsupported_operation_error const&) {
        return;
    }

    fuzz::memory_file const file("dm-fuzz", data, size);
    try {
        image_file_probe const probe(file.get_path());
        dm::dm_file_read_format format;
        (void)format.get_suitability(probe);
        fuzz::read_corners(*format.open(probe));
    } catch (std::exception const&) {
        // Every refusal is an exception of the library or the standard
        // library; anything else would escape and be reported.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    fuzz_one(data, size);
    return 0;
}
